// The touchscreen tools' plain functions: the operation table and its argument parsing, tpctl's commands against
// the reference service through a loopback, the event script, tp-service's options and the JSON output; and the
// reference service's callback list.
#include <aidl/vendor/quarn/hardware/tp/BnTPCallback.h>
#include <aidl/vendor/quarn/hardware/tp/BnTPGripCallback.h>
#include <binder_host.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <streambuf>

#include "ExampleTouchscreen.h"
#include "cli.h"
#include "json.h"
#include "operations.h"
#include "options.h"
#include "script.h"

namespace {

using namespace tptools;
using aidl::vendor::quarn::hardware::tp::BnTPCallback;
using aidl::vendor::quarn::hardware::tp::BnTPGripCallback;
using aidl::vendor::quarn::hardware::tp::ITPCallback;
using aidl::vendor::quarn::hardware::tp::ITPGripCallback;

// Length of the UTF-8 sequence at text[at], 0 when there is none: decoded, then checked for the shortest form,
// surrogates and the Unicode range (a reading of its own, not the one the JSON writer uses).
size_t utf8SequenceAt(const std::string& text, size_t at) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    size_t length = 0;
    uint32_t point = 0;
    if (lead < 0x80) return 1;
    if ((lead & 0xe0) == 0xc0) {
        length = 2;
        point = lead & 0x1fu;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3;
        point = lead & 0x0fu;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4;
        point = lead & 0x07u;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        const unsigned char c = static_cast<unsigned char>(text[at + k]);
        if ((c & 0xc0) != 0x80) return 0;
        point = (point << 6) | (c & 0x3fu);
    }
    static const uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kShortest[length] || (point >= 0xd800 && point <= 0xdfff) || point > 0x10ffff) return 0;
    return length;
}

// A strict reader of one JSON text (RFC 8259): true when text is exactly one value, of kind first ('{', say)
// unless first is 0. Raw bytes in strings must be UTF-8 and no control character may appear unescaped.
class JsonReader {
   public:
    static bool valid(const std::string& text, char first = 0) {
        JsonReader r(text);
        r.space();
        if (r.mAt >= text.size() || (first != 0 && text[r.mAt] != first)) return false;
        if (!r.value(0)) return false;
        r.space();
        return r.mAt == text.size();
    }

   private:
    explicit JsonReader(const std::string& text) : mText(text) {}
    bool more() const { return mAt < mText.size(); }
    char peek() const { return more() ? mText[mAt] : '\0'; }
    void space() {
        while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++mAt;
    }
    bool take(char c) {
        if (peek() != c || !more()) return false;
        ++mAt;
        return true;
    }
    bool value(int depth) {
        if (depth > 32 || !more()) return false;
        switch (peek()) {
            case '{':
                return object(depth);
            case '[':
                return array(depth);
            case '"':
                return string();
            case 't':
                return word("true");
            case 'f':
                return word("false");
            case 'n':
                return word("null");
            default:
                return number();
        }
    }
    bool object(int depth) {
        take('{');
        space();
        if (take('}')) return true;
        for (;;) {
            space();
            if (!string()) return false;
            space();
            if (!take(':')) return false;
            space();
            if (!value(depth + 1)) return false;
            space();
            if (take('}')) return true;
            if (!take(',')) return false;
        }
    }
    bool array(int depth) {
        take('[');
        space();
        if (take(']')) return true;
        for (;;) {
            space();
            if (!value(depth + 1)) return false;
            space();
            if (take(']')) return true;
            if (!take(',')) return false;
        }
    }
    bool string() {
        if (!take('"')) return false;
        while (more()) {
            const unsigned char c = static_cast<unsigned char>(mText[mAt]);
            if (c == '"') {
                ++mAt;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                ++mAt;
                const char e = peek();
                if (!more()) return false;
                ++mAt;
                if (e == 'u') {
                    for (int k = 0; k < 4; ++k, ++mAt) {
                        if (!more() || !std::isxdigit(static_cast<unsigned char>(mText[mAt]))) return false;
                    }
                } else if (std::string("\"\\/bfnrt").find(e) == std::string::npos) {
                    return false;
                }
                continue;
            }
            const size_t length = utf8SequenceAt(mText, mAt);
            if (length == 0) return false;
            mAt += length;
        }
        return false;
    }
    bool word(const char* w) {
        const std::string expected(w);
        if (mText.compare(mAt, expected.size(), expected) != 0) return false;
        mAt += expected.size();
        return true;
    }
    bool digits() {
        const size_t start = mAt;
        while (more() && std::isdigit(static_cast<unsigned char>(peek()))) ++mAt;
        return mAt > start;
    }
    bool number() {
        take('-');
        if (take('0')) {
            if (std::isdigit(static_cast<unsigned char>(peek()))) return false;
        } else if (!digits()) {
            return false;
        }
        if (take('.') && !digits()) return false;
        if (peek() == 'e' || peek() == 'E') {
            ++mAt;
            if (!take('+')) take('-');
            if (!digits()) return false;
        }
        return true;
    }

    const std::string& mText;
    size_t mAt = 0;
};

// Good arguments for every operation, and a word that its results must show.
struct GoodCall {
    std::vector<std::string> words;
    std::string expect;
};
const std::vector<GoodCall> kGoodCalls = {
    {{"hwSetFeatureConfig", "7", "mode=fast"}, "result = 0"},
    {{"hwTsCalibrationTest", "2"}, "calibration type 2"},
    {{"hwTsCapacitanceMmiTest"}, "capacitance"},
    {{"hwTsCapacitanceRunningTest", "0x10"}, "running test 16"},
    {{"hwTsGetChipInfo"}, "firmware"},
    {{"hwTsGetEasyWakeupGestureData", "5"}, "data = [1, 540, 1200, 540, 600]"},
    {{"hwTsGetGripData", "2"}, "data = [0, 0]"},
    {{"hwTsGetRoiData", "0"}, "result = false"},
    {{"hwTsRunCommand", "unknown", ""}, "unknown command: unknown"},
    {{"hwTsSetAftAlgoOrientation", "-90"}, "result = 0"},
    {{"hwTsSetAftAlgoState", "1"}, "result = 0"},
    {{"hwTsSetAftConfig", "a b \"c\""}, "result = 0"},
    {{"hwTsSetCallback"}, "result = 0"},
    {{"hwTsSetCoverMode", "on"}, "result = true"},
    {{"hwTsSetCoverWindowSize", "true", "0", "0", "-1", "10"}, "result = false"},
    {{"hwTsSetDozeMode", "1", "2", "3"}, "result = true"},
    {{"hwTsSetEasyWakeupGesture", "0xff"}, "result = true"},
    {{"hwTsSetEasyWakeupGestureReportEnable", "1"}, "result = true"},
    {{"hwTsSetGloveMode", "false"}, "result = true"},
    {{"hwTsSetGripCallback"}, "result = 0"},
    {{"hwTsSetRoiEnable", "off"}, "result = true"},
    {{"hwTsSnrTest"}, "result = 42"},
    {{"hwTsStylusCalibrationMmiTest"}, "stylus"},
};

TEST(OperationTable, NamesEveryOperationOnceAndEachHasAGoodCall) {
    std::set<std::string> names;
    for (const Operation& op : operations()) names.insert(op.name);
    EXPECT_EQ(operations().size(), 23u);
    EXPECT_EQ(names.size(), 23u);
    std::set<std::string> covered;
    for (const GoodCall& c : kGoodCalls) covered.insert(c.words[0]);
    EXPECT_EQ(covered, names);
    EXPECT_EQ(findOperation("hwTsGetChipInfo"), &operations()[4]);
    EXPECT_EQ(findOperation("hwtsgetchipinfo"), nullptr);
}

TEST(OperationTable, ParsesTheTypedArgumentsOfEveryOperation) {
    for (const GoodCall& c : kGoodCalls) {
        SCOPED_TRACE(c.words[0]);
        const Operation* op = findOperation(c.words[0]);
        ASSERT_NE(op, nullptr);
        std::vector<Value> args;
        std::string error;
        ASSERT_TRUE(parseArgs(*op, std::vector<std::string>(c.words.begin() + 1, c.words.end()), &args, &error))
            << error;
        ASSERT_EQ(args.size(), op->params.size());
        for (size_t n = 0; n < args.size(); ++n) {
            switch (op->params[n].kind) {
                case Kind::Int32:
                case Kind::Length: EXPECT_TRUE(std::holds_alternative<int32_t>(args[n])); break;
                case Kind::Bool: EXPECT_TRUE(std::holds_alternative<bool>(args[n])); break;
                case Kind::String: EXPECT_EQ(std::get<std::string>(args[n]), c.words[n + 1]); break;
            }
        }
    }
}

TEST(OperationTable, ValuesParseByKindWithTheirLimits) {
    struct Case {
        Kind kind;
        std::string word;
        bool ok;
        Value value;
    };
    const std::vector<Case> cases = {
            {Kind::Int32, "2147483647", true, int32_t{2147483647}},
            {Kind::Int32, "-2147483648", true, int32_t{INT32_MIN}},
            {Kind::Int32, "2147483648", false, {}},
            {Kind::Int32, "0x7fffffff", true, int32_t{0x7fffffff}},
            // Hexadecimal above 0x7fffffff is the 32-bit pattern, as dump prints masks; decimal keeps its range.
            {Kind::Int32, "0x80000000", true, int32_t{INT32_MIN}},
            {Kind::Int32, "0xffffffff", true, int32_t{-1}},
            {Kind::Int32, "0XFFFFFFFE", true, int32_t{-2}},
            {Kind::Int32, "0x100000000", false, {}},
            {Kind::Int32, "4294967295", false, {}},
            {Kind::Int32, "-0x10", true, int32_t{-16}},
            {Kind::Int32, "-0x80000000", true, int32_t{INT32_MIN}},
            {Kind::Int32, "-0x80000001", false, {}},
            {Kind::Int32, "-0xffffffff", false, {}},
            {Kind::Int32, "0x", false, {}},
            {Kind::Int32, "12abc", false, {}},
            {Kind::Int32, "", false, {}},
            {Kind::Int32, " 1", false, {}},
            {Kind::Int32, "1.5", false, {}},
            {Kind::Length, "4096", true, int32_t{4096}},
            {Kind::Length, "4097", false, {}},
            {Kind::Length, "-1", false, {}},
            {Kind::Length, "0x1000", true, int32_t{4096}},
            {Kind::Length, "0xffffffff", false, {}},
            {Kind::Bool, "on", true, true},
            {Kind::Bool, "0", true, false},
            {Kind::Bool, "yes", false, {}},
            {Kind::Bool, "TRUE", false, {}},
            {Kind::String, "", true, std::string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(kindName(c.kind)) + " '" + c.word + "'");
        Value value;
        std::string error;
        const Param param{"p", c.kind};
        ASSERT_EQ(parseValue(param, c.word, &value, &error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        } else {
            EXPECT_NE(error.find("p: '" + c.word + "'"), std::string::npos) << error;
        }
    }
}

TEST(OperationTable, BadOrMissingArgumentsNameTheOperationsParameters) {
    struct Case {
        std::vector<std::string> words;
        std::string why;
    };
    const std::vector<Case> cases = {
        {{"hwTsSetDozeMode", "1", "2"}, "takes 3 arguments, got 2"},
        {{"hwTsSetDozeMode", "1", "2", "3", "4"}, "takes 3 arguments, got 4"},
        {{"hwTsSetDozeMode", "1", "x", "3"}, "arg1: 'x' is not an int32"},
        {{"hwTsSetGloveMode"}, "takes 1 argument, got 0"},
        {{"hwTsSetGloveMode", "maybe"}, "enable: 'maybe' is not a bool"},
        {{"hwTsGetGripData", "-3"}, "length: '-3' is not a length"},
        {{"hwTsSnrTest", "1"}, "takes 0 arguments, got 1"},
        {{"hwTsSetCoverWindowSize", "true", "0", "0", "1", "99999999999"}, "y1: '99999999999'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0] + " " + c.why);
        const Operation* op = findOperation(c.words[0]);
        ASSERT_NE(op, nullptr);
        std::vector<Value> args;
        std::string error;
        ASSERT_FALSE(parseArgs(*op, std::vector<std::string>(c.words.begin() + 1, c.words.end()), &args, &error));
        EXPECT_TRUE(args.empty());
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
        EXPECT_NE(error.find("usage: tpctl call " + signature(*op)), std::string::npos) << error;
    }
    EXPECT_EQ(signature(*findOperation("hwTsSetDozeMode")),
              "hwTsSetDozeMode mode:int32 arg1:int32 arg2:int32");
}

// The reference service with a hook that runs after each grip-callback registration, before the reply.
class HookedService : public example::ExampleTouchscreen {
   public:
    ndk::ScopedAStatus hwTsSetGripCallback(const std::shared_ptr<ITPGripCallback>& callback, int32_t* result) override {
        ndk::ScopedAStatus status = ExampleTouchscreen::hwTsSetGripCallback(callback, result);
        if (afterGripRegistration) afterGripRegistration();
        return status;
    }
    std::function<void()> afterGripRegistration;
};

// tpctl against the reference service, which lives in this process behind a loopback.
class TpctlTest : public ::testing::Test {
   protected:
    class Access : public ServiceAccess {
       public:
        explicit Access(TpctlTest* test) : mTest(test) {}
        ndk::SpAIBinder find(const std::string& name, bool) override {
            return name == kDefaultService ? mTest->remote : ndk::SpAIBinder();
        }
        binder_status_t list(std::vector<std::string>* names) override {
            names->push_back(kDefaultService);
            names->push_back("other/x");
            return STATUS_OK;
        }
        void serveCallbacks() override {
            if (mTest->beforeRegistering) mTest->beforeRegistering();
        }
        void onListening() override {
            if (mTest->whileListening) mTest->whileListening();
        }

       private:
        TpctlTest* mTest;
    };

    int run(const std::vector<std::string>& args) {
        out.str("");
        err.str("");
        return runTpctl(args, access, out, err);
    }

    std::shared_ptr<HookedService> service = ndk::SharedRefBase::make<HookedService>();
    ndk::SpAIBinder remote{ABinderHost_newLoopback(service->asBinder().get())};
    Access access{this};
    std::function<void()> beforeRegistering, whileListening;
    std::ostringstream out, err;
};

TEST_F(TpctlTest, CallsEveryOperationByNameAndPrintsItsResults) {
    for (const GoodCall& c : kGoodCalls) {
        SCOPED_TRACE(c.words[0]);
        std::vector<std::string> args = {"call"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        ASSERT_EQ(run(args), kExitOk) << err.str();
        EXPECT_EQ(out.str().rfind(c.words[0] + ": ok\n", 0), 0u) << out.str();
        EXPECT_NE(out.str().find(c.expect), std::string::npos) << out.str();
    }
    // The settings were kept by the service.
    const std::string state = service->describe();
    EXPECT_NE(state.find("doze mode: 1 2 3"), std::string::npos) << state;
    EXPECT_NE(state.find("feature 7: \"mode=fast\""), std::string::npos) << state;
    EXPECT_NE(state.find("AFT orientation -90, state 1, config \"a b \"c\"\""), std::string::npos) << state;
}

TEST_F(TpctlTest, JsonPrintsOneObjectPerResult) {
    ASSERT_EQ(run({"--json", "call", "hwTsGetEasyWakeupGestureData", "2"}), kExitOk) << err.str();
    EXPECT_EQ(out.str(),
              "{\"operation\":\"hwTsGetEasyWakeupGestureData\",\"status\":\"ok\",\"results\":{\"data\":[1,540],"
              "\"result\":true}}\n");
    ASSERT_EQ(run({"call", "--json", "hwTsRunCommand", "dump", ""}), kExitOk) << err.str();
    EXPECT_NE(out.str().find("\"stringValue\":\"glove mode: off\\ncover mode: off\\n"), std::string::npos)
        << out.str();
    ASSERT_EQ(run({"list", "--json"}), kExitOk);
    EXPECT_EQ(out.str(), "{\"service\":\"vendor.quarn.hardware.tp.ITouchscreen/default\"}\n{\"service\":\"other/x\"}\n");
}

TEST_F(TpctlTest, ExitCodesTellUsageNotFoundRemoteAndTransactionErrors) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string text;  // in out or err
    };
    const std::vector<Case> cases = {
        {{}, kExitUsage, "missing COMMAND"},
        {{"frobnicate"}, kExitUsage, "unknown command 'frobnicate'"},
        {{"call"}, kExitUsage, "call needs an OPERATION"},
        {{"call", "hwTsNoSuch"}, kExitUsage, "unknown operation 'hwTsNoSuch'"},
        {{"call", "hwTsSetGloveMode", "2"}, kExitUsage, "usage: tpctl call hwTsSetGloveMode enable:bool"},
        {{"dump", "extra"}, kExitUsage, "dump takes no argument 'extra'"},
        {{"listen", "--count", "-1"}, kExitUsage, "--count takes a whole number"},
        {{"version", "--count", "1"}, kExitUsage, "unknown option '--count'"},
        {{"--service"}, kExitUsage, "--service needs a value"},
        {{"--service", "none/x", "call", "hwTsSnrTest"}, kExitNotFound, "service 'none/x' not found"},
        {{"--service", "none/x", "version"}, kExitNotFound, "not found"},
        {{"call", "hwTsRunCommand", "inject_touch", "1"}, kExitRemote, "remote error"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        EXPECT_EQ(run(c.args), c.code);
        EXPECT_NE((out.str() + err.str()).find(c.text), std::string::npos) << out.str() << err.str();
    }
    ASSERT_EQ(run({"--json", "call", "hwTsRunCommand", "inject_touch", "1"}), kExitRemote);
    EXPECT_NE(out.str().find("\"status\":\"remote error\",\"exception\":-3"), std::string::npos) << out.str();

    ABinderHost_killLoopback(remote.get());
    EXPECT_EQ(run({"call", "hwTsSnrTest"}), kExitTransaction);
    EXPECT_NE(out.str().find("hwTsSnrTest: transaction error"), std::string::npos) << out.str();
}

TEST_F(TpctlTest, HelpListsEveryOperationWithItsParameters) {
    ASSERT_EQ(run({"--help"}), kExitOk);
    for (const Operation& op : operations()) EXPECT_NE(out.str().find(signature(op) + "\n"), std::string::npos);
    EXPECT_NE(out.str().find("3 service not found"), std::string::npos);
    ASSERT_EQ(run({"call", "--help", "hwTsSetDozeMode"}), kExitOk);
    EXPECT_EQ(out.str(), "usage: tpctl call hwTsSetDozeMode mode:int32 arg1:int32 arg2:int32\n");
    EXPECT_EQ(run({"listen", "--help"}), kExitOk);
}

TEST_F(TpctlTest, ListenPrintsEventsInOrderUntilTheCount) {
    // In one process an earlier listen's callbacks stay registered: each listen adds its own pair.
    size_t listens = 0;
    whileListening = [this, &listens] {
        ++listens;
        EXPECT_EQ(service->touchCallbackCount(), listens);
        EXPECT_EQ(service->gripCallbackCount(), listens);
        service->pushTouch(10, 20);
        service->pushGrip({1, -2, 3});
        service->pushTPEvent(4, 5, "say \"hi\"\n");
        service->pushTouch(99, 99);  // past the count
    };
    ASSERT_EQ(run({"listen", "--count", "3"}), kExitOk) << err.str();
    EXPECT_EQ(out.str(),
              "listening to vendor.quarn.hardware.tp.ITouchscreen/default, 3 events\n"
              "touch x=10 y=20\n"
              "grip [1, -2, 3]\n"
              "tp 4 5 \"say \\\"hi\\\"\\n\"\n"
              "3 events received\n");
    ASSERT_EQ(run({"listen", "--json", "--count", "3"}), kExitOk) << err.str();
    EXPECT_EQ(out.str(),
              "{\"event\":\"touch\",\"x\":10,\"y\":20}\n"
              "{\"event\":\"grip\",\"data\":[1,-2,3]}\n"
              "{\"event\":\"tp\",\"first\":4,\"second\":5,\"text\":\"say \\\"hi\\\"\\n\"}\n");
}

TEST_F(TpctlTest, ListenEndsAfterItsSecondsWithWhatArrived) {
    whileListening = [this] { service->pushTouch(1, 2); };
    ASSERT_EQ(run({"listen", "--seconds", "0"}), kExitOk) << err.str();
    EXPECT_NE(out.str().find("touch x=1 y=2\n1 event received\n"), std::string::npos) << out.str();
}

TEST_F(TpctlTest, DumpAndVersionAskTheService) {
    ASSERT_EQ(run({"call", "hwTsSetGloveMode", "true"}), kExitOk);
    ASSERT_EQ(run({"dump"}), kExitOk) << err.str();
    EXPECT_EQ(out.str().rfind("glove mode: on\n", 0), 0u) << out.str();
    ASSERT_EQ(run({"version", "--json"}), kExitOk) << err.str();
    EXPECT_EQ(out.str(), "{\"service\":\"vendor.quarn.hardware.tp.ITouchscreen/default\",\"descriptor\":\"" +
                             std::string(aidl::vendor::quarn::hardware::tp::ITouchscreen::descriptor) +
                             "\",\"version\":1,\"hash\":\"" +
                             aidl::vendor::quarn::hardware::tp::ITouchscreen::hash + "\"}\n");
}

// The reference service pushes to every callback and drops those whose process died.
class Counter : public BnTPCallback {
   public:
    ndk::ScopedAStatus notifyTHPEvents(int32_t, int32_t) override {
        ++touches;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus notifyTPEvents(int32_t, int32_t, const std::string&) override {
        ++tp;
        return ndk::ScopedAStatus::ok();
    }
    std::atomic<int> touches{0}, tp{0};
};

class GripCounter : public BnTPGripCallback {
   public:
    ndk::ScopedAStatus notifyGripEvents(const std::vector<int32_t>&) override {
        ++grips;
        return ndk::ScopedAStatus::ok();
    }
    std::atomic<int> grips{0};
};

TEST_F(TpctlTest, ListenEndsWithExit4WhenTheServiceDies) {
    // The service's process ends before tpctl links to its death, right after both registrations (their replies
    // still arrive), or while it listens.
    const std::vector<std::pair<std::string, std::function<void()>*>> cases = {
            {"before the registrations", &beforeRegistering},
            {"right after the registrations", &service->afterGripRegistration},
            {"while listening", &whileListening},
    };
    for (const auto& [when, hook] : cases) {
        SCOPED_TRACE(when);
        remote = ndk::SpAIBinder(ABinderHost_newLoopback(service->asBinder().get()));
        AIBinder* dying = remote.get();
        *hook = [dying] { ABinderHost_killLoopback(dying); };
        // The bound only ends a listen that missed the death; one that sees it ends as soon as it is told.
        EXPECT_EQ(run({"listen", "--seconds", "30"}), kExitTransaction) << out.str() << err.str();
        EXPECT_NE(err.str().find("tpctl: the service died\n"), std::string::npos) << out.str() << err.str();
        *hook = nullptr;
    }
}

TEST_F(TpctlTest, AServiceThatDoesNotAnswerIsATransactionErrorAndAnotherInterfaceIsNotFound) {
    auto other = ndk::SharedRefBase::make<Counter>();
    struct Case {
        std::string what;
        std::function<void()> setUp;
        int code;
        std::string text;
    };
    const std::vector<Case> cases = {
            {"every crossing fails",
             [this] { ABinderHost_failLoopback(remote.get(), STATUS_FAILED_TRANSACTION, 1000); }, kExitTransaction,
             "tpctl: service '" + std::string(kDefaultService) + "' does not answer"},
            {"its process died", [this] { ABinderHost_killLoopback(remote.get()); }, kExitTransaction,
             "tpctl: service '" + std::string(kDefaultService) + "' does not answer"},
            {"another interface",
             [this, other] { remote = ndk::SpAIBinder(ABinderHost_newLoopback(other->asBinder().get())); },
             kExitNotFound, "is not an " + std::string(aidl::vendor::quarn::hardware::tp::ITouchscreen::descriptor)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A remote of its own, whose interface nobody has asked yet.
        remote = ndk::SpAIBinder();
        remote = ndk::SpAIBinder(ABinderHost_newLoopback(service->asBinder().get()));
        c.setUp();
        for (const char* command : {"call", "dump", "version", "listen"}) {
            SCOPED_TRACE(command);
            std::vector<std::string> args = {command};
            if (args[0] == "call") args.push_back("hwTsSnrTest");
            EXPECT_EQ(run(args), c.code) << out.str() << err.str();
            EXPECT_NE(err.str().find(c.text), std::string::npos) << err.str();
            EXPECT_EQ(out.str(), "");
        }
        ABinderHost_failLoopback(remote.get(), STATUS_OK, 0);
    }
}

TEST_F(TpctlTest, HelpAfterTheOperationPrintsItsUsageAndCallsNothing) {
    const std::string doze = "usage: tpctl call hwTsSetDozeMode mode:int32 arg1:int32 arg2:int32\n";
    const std::string aft = "usage: tpctl call hwTsSetAftConfig config:string\n";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
            {{"call", "hwTsSetDozeMode", "--help"}, doze},
            {{"call", "hwTsSetDozeMode", "1", "2", "-h"}, doze},
            {{"call", "hwTsSetDozeMode", "1", "2", "3", "--help"}, doze},
            {{"call", "hwTsSetAftConfig", "--help"}, aft},
            {{"--json", "call", "hwTsSetAftConfig", "-h"}, aft},
    };
    for (const auto& [args, usage] : cases) {
        SCOPED_TRACE(args[1] + " " + args.back());
        EXPECT_EQ(run(args), kExitOk) << err.str();
        EXPECT_EQ(out.str(), usage);
    }
    EXPECT_NE(service->describe().find("doze mode: 0 0 0\nwake"), std::string::npos) << service->describe();
    EXPECT_NE(service->describe().find("config \"\"\n"), std::string::npos) << service->describe();
    // After "--" every word is an argument as it is.
    ASSERT_EQ(run({"call", "hwTsSetAftConfig", "--", "--help"}), kExitOk) << err.str();
    EXPECT_EQ(out.str(), "hwTsSetAftConfig: ok\n  result = 0\n");
    EXPECT_NE(service->describe().find("config \"--help\"\n"), std::string::npos) << service->describe();
    ASSERT_EQ(run({"call", "hwTsRunCommand", "--", "--", "-h"}), kExitOk) << err.str();
    EXPECT_NE(out.str().find("unknown command: --\""), std::string::npos) << out.str();
    EXPECT_EQ(run({"call", "hwTsSetAftConfig", "--", "a", "b"}), kExitUsage);
    EXPECT_NE(err.str().find("takes 1 argument, got 2"), std::string::npos) << err.str();
}

TEST_F(TpctlTest, DumpJsonIsOneValidObject) {
    // A setting with quotes, a newline, a control byte and bytes that are not UTF-8, all of which dump shows.
    ASSERT_EQ(run({"call", "hwTsSetAftConfig", std::string("say \"hi\"\n\x01 \xff\xc3( \xe2\x82\xac")}), kExitOk);
    ASSERT_EQ(run({"--json", "dump"}), kExitOk) << err.str();
    const std::string text = out.str();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
    EXPECT_TRUE(JsonReader::valid(text.substr(0, text.size() - 1), '{')) << text;
    EXPECT_NE(text.find("config \\\"say \\\"hi\\\"\\n\\u0001 \\ufffd\\ufffd( \xe2\x82\xac\\\"\\n"), std::string::npos)
            << text;
}

TEST(ReferenceService, ACallbackWhoseClientIsAlreadyDeadIsNotKept) {
    auto service = ndk::SharedRefBase::make<example::ExampleTouchscreen>();
    auto touch = ndk::SharedRefBase::make<Counter>();
    auto grip = ndk::SharedRefBase::make<GripCounter>();
    ndk::SpAIBinder touchRemote(ABinderHost_newLoopback(touch->asBinder().get()));
    ndk::SpAIBinder gripRemote(ABinderHost_newLoopback(grip->asBinder().get()));
    // Proxies made while the clients live; the clients die before they are registered.
    std::shared_ptr<ITPCallback> touchProxy = ITPCallback::fromBinder(touchRemote);
    std::shared_ptr<ITPGripCallback> gripProxy = ITPGripCallback::fromBinder(gripRemote);
    ASSERT_NE(touchProxy, nullptr);
    ASSERT_NE(gripProxy, nullptr);
    ABinderHost_killLoopback(touchRemote.get());
    ABinderHost_killLoopback(gripRemote.get());
    int32_t result = 0;
    ASSERT_TRUE(service->hwTsSetCallback(touchProxy, &result).isOk());
    EXPECT_EQ(result, -1);
    ASSERT_TRUE(service->hwTsSetGripCallback(gripProxy, &result).isOk());
    EXPECT_EQ(result, -1);
    // Dropped at once, before any event could find them dead: they do not count as listeners.
    EXPECT_EQ(service->touchCallbackCount(), 0u);
    EXPECT_EQ(service->gripCallbackCount(), 0u);
    EXPECT_NE(service->describe().find("callbacks: touch 0, grip 0"), std::string::npos);

    // A live client registers as before.
    auto live = ndk::SharedRefBase::make<Counter>();
    ndk::SpAIBinder liveRemote(ABinderHost_newLoopback(live->asBinder().get()));
    ASSERT_TRUE(service->hwTsSetCallback(ITPCallback::fromBinder(liveRemote), &result).isOk());
    EXPECT_EQ(result, 0);
    EXPECT_EQ(service->pushTouch(1, 2), 1u);
    EXPECT_EQ(live->touches, 1);
    EXPECT_EQ(touch->touches, 0);
}

TEST(ReferenceService, PushesToEveryCallbackAndDropsADeadOne) {
    auto service = ndk::SharedRefBase::make<example::ExampleTouchscreen>();
    auto a = ndk::SharedRefBase::make<Counter>();
    auto b = ndk::SharedRefBase::make<Counter>();
    ndk::SpAIBinder remoteA(ABinderHost_newLoopback(a->asBinder().get()));
    ndk::SpAIBinder remoteB(ABinderHost_newLoopback(b->asBinder().get()));
    int32_t result = -1;
    ASSERT_TRUE(service->hwTsSetCallback(aidl::vendor::quarn::hardware::tp::ITPCallback::fromBinder(remoteA), &result)
                    .isOk());
    ASSERT_TRUE(service->hwTsSetCallback(aidl::vendor::quarn::hardware::tp::ITPCallback::fromBinder(remoteB), &result)
                    .isOk());
    // The same callback again is not a second subscriber.
    ASSERT_TRUE(service->hwTsSetCallback(aidl::vendor::quarn::hardware::tp::ITPCallback::fromBinder(remoteB), &result)
                    .isOk());
    EXPECT_EQ(service->touchCallbackCount(), 2u);
    bool on = false;
    ASSERT_TRUE(service->hwTsSetGloveMode(true, &on).isOk());
    EXPECT_EQ(service->pushTouch(1, 1), 2u);
    EXPECT_EQ(a->touches, 1);
    EXPECT_EQ(b->touches, 1);
    EXPECT_EQ(a->tp, 1);
    EXPECT_EQ(b->tp, 1);

    ABinderHost_killLoopback(remoteA.get());
    remoteA = ndk::SpAIBinder();
    // Whether the death notice or the failed push drops it first, A is gone and B still served.
    EXPECT_LE(service->pushTouch(2, 2), 1u);
    EXPECT_EQ(service->touchCallbackCount(), 1u);
    EXPECT_EQ(service->pushTouch(3, 3), 1u);
    EXPECT_EQ(a->touches, 1);
    EXPECT_EQ(b->touches, 3);
    EXPECT_NE(service->describe().find("callbacks: touch 1, grip 0"), std::string::npos);

    EXPECT_TRUE(service->hwTsSetCallback(nullptr, &result).isOk());
    EXPECT_EQ(result, -1);
    EXPECT_EQ(service->touchCallbackCount(), 1u);
}

TEST(EventScript, ParsesEveryKindOfLine) {
    std::istringstream in(
        "# a comment\n"
        "\n"
        "after 0 touch 10 -20\n"
        "  after 250 tp 1 2 glove mode on  \r\n"
        "after 5 tp 3 4\n"
        "after 3600000 grip 1,-2,3\n");
    std::vector<ScriptEvent> events;
    std::string error;
    ASSERT_TRUE(parseScript(in, "s.txt", &events, &error)) << error;
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].type, ScriptEvent::Touch);
    EXPECT_EQ(events[0].first, 10);
    EXPECT_EQ(events[0].second, -20);
    EXPECT_EQ(events[0].line, 3);
    EXPECT_EQ(events[1].type, ScriptEvent::TP);
    EXPECT_EQ(events[1].afterMs, 250u);
    EXPECT_EQ(events[1].text, "glove mode on  ");
    EXPECT_EQ(events[2].text, "");
    EXPECT_EQ(events[3].type, ScriptEvent::Grip);
    EXPECT_EQ(events[3].values, (std::vector<int32_t>{1, -2, 3}));
    EXPECT_EQ(events[3].afterMs, 3600000u);
}

TEST(EventScript, ABadLineIsNamedWithItsFileAndNumber) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"before 1 touch 1 2", "expected 'after MS EVENT...', not 'before'"},
        {"after", "'after' needs a delay"},
        {"after -1 touch 1 2", "delay '-1' is not a number"},
        {"after 3600001 touch 1 2", "delay '3600001'"},
        {"after 10", "missing event"},
        {"after 10 swipe 1 2", "unknown event 'swipe'"},
        {"after 10 touch 1", "touch takes X Y"},
        {"after 10 touch 1 2 3", "and no more ('3')"},
        {"after 10 touch 1 y", "touch Y 'y' is not an int32"},
        {"after 10 touch 2147483648 1", "touch X '2147483648'"},
        {"after 10 tp 1", "tp takes A B TEXT"},
        {"after 10 tp x 1 t", "tp A 'x'"},
        {"after 10 grip", "grip takes V1,V2"},
        {"after 10 grip 1,,2", "grip value ''"},
        {"after 10 grip 1,2,", "ends with a comma"},
        {"after 10 grip 1, 2", "without spaces"},
    };
    for (const auto& [line, why] : cases) {
        SCOPED_TRACE(line);
        std::istringstream in("# first\nafter 1 touch 1 1\n" + line + "\nafter 1 touch 2 2\n");
        std::vector<ScriptEvent> events;
        std::string error;
        ASSERT_FALSE(parseScript(in, "events.txt", &events, &error));
        EXPECT_TRUE(events.empty());
        EXPECT_EQ(error.rfind("events.txt:3: ", 0), 0u) << error;
        EXPECT_NE(error.find(why), std::string::npos) << error;
    }
    std::vector<ScriptEvent> events;
    std::string error;
    EXPECT_FALSE(loadScript("/nonexistent/events.txt", &events, &error));
    EXPECT_EQ(error.rfind("/nonexistent/events.txt: cannot be read", 0), 0u) << error;
}

// The event script example of README.md's tools section, as it stands there.
std::string readmeScriptExample() {
    const std::string here = __FILE__;
    const std::string path = here.substr(0, here.rfind('/')) + "/../README.md";
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string readme = text.str();
    const size_t section = readme.find("\n## Touchscreen tools\n");
    const size_t intro = readme.find("The script has one event per line", section == std::string::npos ? 0 : section);
    const size_t open = readme.find("\n```\n", intro == std::string::npos ? readme.size() : intro);
    const size_t close = readme.find("\n```\n", open == std::string::npos ? readme.size() : open + 1);
    if (section == std::string::npos || intro == std::string::npos || open == std::string::npos ||
        close == std::string::npos) {
        ADD_FAILURE() << "no event script example in " << path;
        return "";
    }
    return readme.substr(open + 5, close + 1 - (open + 5));
}

TEST(EventScript, TheReadmeExampleParsesToTheEventsItDescribes) {
    const std::string example = readmeScriptExample();
    ASSERT_FALSE(example.empty());
    std::istringstream in(example);
    std::vector<ScriptEvent> events;
    std::string error;
    ASSERT_TRUE(parseScript(in, "README.md", &events, &error)) << error << "\n" << example;
    ASSERT_EQ(events.size(), 3u) << example;
    EXPECT_EQ(events[0].type, ScriptEvent::Touch);
    EXPECT_EQ(events[0].first, 540);
    EXPECT_EQ(events[0].second, 1200);
    EXPECT_EQ(events[1].type, ScriptEvent::TP);
    EXPECT_EQ(events[1].text, "glove mode on");
    EXPECT_EQ(events[2].type, ScriptEvent::Grip);
    EXPECT_EQ(events[2].values, (std::vector<int32_t>{3, 1, 4, 1}));
}

// Gives text, then fails as a device does when a read goes wrong.
class FailingAfter : public std::streambuf {
   public:
    explicit FailingAfter(std::string text) : mText(std::move(text)) {}

   protected:
    int_type underflow() override {
        if (mGiven) throw std::ios_base::failure("read error");
        mGiven = true;
        setg(&mText[0], &mText[0], &mText[0] + mText.size());
        return traits_type::to_int_type(mText[0]);
    }

   private:
    std::string mText;
    bool mGiven = false;
};

TEST(EventScript, AFileThatCannotBeReadIsAnErrorNotAShorterScript) {
    std::vector<ScriptEvent> events;
    std::string error;
    FailingAfter broken("after 1 touch 1 1\nafter 1 touch 2 2\n");
    std::istream in(&broken);
    EXPECT_FALSE(parseScript(in, "s.txt", &events, &error));
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(error.rfind("s.txt: cannot be read", 0), 0u) << error;

    const std::string directory = ::testing::TempDir();
    EXPECT_FALSE(loadScript(directory, &events, &error));
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(error.rfind(directory + ": cannot be read", 0), 0u) << error;
}

TEST(EventScript, ALineHasAtMost65536GripValuesAndATextOfAtMost65536Bytes) {
    auto list = [](size_t count) {
        std::string text;
        for (size_t n = 0; n < count; ++n) text += (n ? "," : "") + std::to_string(n);
        return text;
    };
    struct Case {
        std::string line;
        std::string why;  // empty: good
    };
    const std::vector<Case> cases = {
            {"after 0 grip " + list(65536), ""},
            {"after 0 grip " + list(65537), "grip takes at most 65536 values"},
            {"after 0 grip " + list(200000), "grip takes at most 65536 values"},
            {"after 0 tp 1 2 " + std::string(65536, 'x'), ""},
            {"after 0 tp 1 2 " + std::string(65537, 'x'), "tp text takes at most 65536 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 20) + "... (" + std::to_string(c.line.size()) + " bytes)");
        std::istringstream in("after 1 touch 1 1\n" + c.line + "\n");
        std::vector<ScriptEvent> events;
        std::string error;
        if (c.why.empty()) {
            ASSERT_TRUE(parseScript(in, "events.txt", &events, &error)) << error.substr(0, 200);
            ASSERT_EQ(events.size(), 2u);
            EXPECT_TRUE(events[1].values.size() == 65536 || events[1].text.size() == 65536);
        } else {
            ASSERT_FALSE(parseScript(in, "events.txt", &events, &error));
            EXPECT_EQ(error.rfind("events.txt:2: " + c.why, 0), 0u) << error.substr(0, 200);
        }
    }
}

TEST(ServiceOptions, ScheduledEventsStayOnThePanelForAnyCount) {
    int32_t x = 0, y = 0;
    scheduledTouch(1, &x, &y);
    EXPECT_EQ(x, 137);
    EXPECT_EQ(y, 253);
    EXPECT_EQ(scheduledGrip(9), (std::vector<int32_t>{9, 1, 20, 0}));
    // Past 2^31 / 53 touches a product in int32 would overflow.
    for (uint32_t n : {2u, 40518559u, 40518560u, 58040099u, 0x7fffffffu, 0x80000000u, 0xfffffffeu, 0xffffffffu}) {
        SCOPED_TRACE(n);
        scheduledTouch(n, &x, &y);
        EXPECT_GE(x, 100);
        EXPECT_LT(x, 980);
        EXPECT_GE(y, 200);
        EXPECT_LT(y, 2200);
        const std::vector<int32_t> grip = scheduledGrip(n);
        ASSERT_EQ(grip.size(), 4u);
        EXPECT_GE(grip[0], 0);
        EXPECT_GE(grip[1], 0);
        EXPECT_LT(grip[1], 4);
        EXPECT_GE(grip[2], 0);
        EXPECT_LE(grip[2], 60);
    }
}

TEST(ServiceOptions, WaitCallbacksHoldsTheEventsUntilEveryKindTheyGoToIsRegistered) {
    auto event = [](ScriptEvent::Type type) {
        ScriptEvent e;
        e.type = type;
        return e;
    };
    struct Case {
        std::string what;
        uint32_t wait, touchEvery, gripEvery;
        std::vector<ScriptEvent> script;
        size_t touch, grip;
        bool ready;
    };
    const std::vector<ScriptEvent> both = {event(ScriptEvent::Touch), event(ScriptEvent::Grip)};
    const std::vector<Case> cases = {
            {"touch and grip, only touch registered", 1, 0, 0, both, 1, 0, false},
            {"touch and grip, only grip registered", 1, 0, 0, both, 0, 1, false},
            {"touch and grip, both registered", 1, 0, 0, both, 1, 1, true},
            {"tp only, grip does not matter", 2, 0, 0, {event(ScriptEvent::TP)}, 2, 0, true},
            {"tp only, one touch short", 2, 0, 0, {event(ScriptEvent::TP)}, 1, 5, false},
            {"scheduled touches", 1, 20, 0, {}, 1, 0, true},
            {"scheduled grip data", 1, 0, 20, {}, 1, 0, false},
            {"scheduled grip data, registered", 1, 0, 20, {}, 0, 1, true},
            {"a grip script and scheduled touches", 1, 20, 0, {event(ScriptEvent::Grip)}, 1, 0, false},
            {"no waiting", 0, 20, 20, both, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServiceOptions o;
        o.waitCallbacks = c.wait;
        o.touchEveryMs = c.touchEvery;
        o.gripEveryMs = c.gripEvery;
        EXPECT_EQ(listenersReady(o, c.script, c.touch, c.grip), c.ready);
    }
}

TEST(ServiceOptions, ParseValuesAndRejectBadOnes) {
    ServiceOptions o;
    std::string error;
    ASSERT_TRUE(parseServiceOptions({"--touch-every", "100", "--grip-every", "0", "--script", "f", "--name", "a/b",
                                     "--wait-callbacks", "2", "--check"},
                                    &o, &error))
        << error;
    EXPECT_EQ(o.touchEveryMs, 100u);
    EXPECT_EQ(o.script, "f");
    EXPECT_EQ(o.name, "a/b");
    EXPECT_EQ(o.waitCallbacks, 2u);
    EXPECT_TRUE(o.check);
    const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
        {{"--touch-every"}, "--touch-every needs a value"},
        {{"--touch-every", "-5"}, "--touch-every takes a whole number"},
        {{"--grip-every", "1x"}, "not '1x'"},
        {{"--frob"}, "unknown option '--frob'"},
        {{"--check"}, "--check needs --script"},
        {{"--name", ""}, "non-empty"},
    };
    for (const auto& [args, why] : bad) {
        SCOPED_TRACE(why);
        ServiceOptions options;
        EXPECT_FALSE(parseServiceOptions(args, &options, &error));
        EXPECT_NE(error.find(why), std::string::npos) << error;
    }
}

TEST(Json, EscapesStringsAndBuildsObjects) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "\"plain\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
        {"\xc3\xa9", "\"\xc3\xa9\""},
    };
    for (const auto& [text, json] : cases) {
        SCOPED_TRACE(json);
        EXPECT_EQ(jsonString(text), json);
    }
    EXPECT_EQ(JsonObject().add("a", int32_t{-1}).add("b", true).add("c", std::vector<int32_t>{}).str(),
              "{\"a\":-1,\"b\":true,\"c\":[]}");
}

TEST(Json, KeepsValidUtf8AndReplacesEachInvalidByte) {
    const std::string r = "\\ufffd";
    const std::vector<std::pair<std::string, std::string>> cases = {
            // Well formed, from the smallest to the largest of each length, and either side of the surrogates.
            {"\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbf \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf",
             "\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbf \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf"},
            {"\xe2\x82\xac\xf0\x9f\x98\x80", "\xe2\x82\xac\xf0\x9f\x98\x80"},
            // A byte that cannot lead.
            {"a\x80"
             "b",
             "a" + r + "b"},
            {"\xbf\xff\xfe", r + r + r},
            {"\xf8\x88\x80\x80\x80", r + r + r + r + r},
            // A lead whose continuation is not one.
            {"\xc3(", r + "("},
            {"\xe2\x82(", r + r + "("},
            {"\xf0\x9f\x98\xc3\xa9", r + r + r + "\xc3\xa9"},
            // Overlong forms.
            {"\xc0\xaf", r + r},
            {"\xc1\xbf", r + r},
            {"\xe0\x80\xaf", r + r + r},
            {"\xe0\x9f\xbf", r + r + r},
            {"\xf0\x8f\xbf\xbf", r + r + r + r},
            // Surrogates.
            {"\xed\xa0\x80", r + r + r},
            {"\xed\xbf\xbf", r + r + r},
            // Past U+10FFFF.
            {"\xf4\x90\x80\x80", r + r + r + r},
            {"\xf5\x80\x80\x80", r + r + r + r},
            // Cut short at the end.
            {"x\xc3", "x" + r},
            {"\xe2\x82", r + r},
            {"\xf0\x9f\x98", r + r + r},
            // Control bytes are escaped as before, in the middle of either.
            {"\xc3\xa9\n\xff\x01", "\xc3\xa9\\n" + r + "\\u0001"},
    };
    for (const auto& [text, body] : cases) {
        SCOPED_TRACE(::testing::PrintToString(text));
        EXPECT_EQ(jsonString(text), "\"" + body + "\"");
        EXPECT_TRUE(JsonReader::valid(jsonString(text), '"'));
    }
}

TEST(Json, AnyBytesGiveAValidStringThatKeepsEveryWellFormedSequence) {
    // Letters and the bytes that make up multi-byte sequences, in random strings of a fixed seed.
    std::mt19937 random(8);
    const std::vector<unsigned char> alphabet = {'a',  0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0,
                                                 0xe1, 0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xff};
    for (int round = 0; round < 20000; ++round) {
        std::string text(1 + random() % 9, 'a');
        for (char& c : text) c = static_cast<char>(alphabet[random() % alphabet.size()]);
        std::string expected = "\"";
        for (size_t at = 0; at < text.size();) {
            const size_t length = utf8SequenceAt(text, at);
            expected += length == 0 ? "\\ufffd" : text.substr(at, length);
            at += length == 0 ? 1 : length;
        }
        expected += "\"";
        const std::string json = jsonString(text);
        ASSERT_EQ(json, expected) << ::testing::PrintToString(text);
        ASSERT_TRUE(JsonReader::valid(json, '"')) << ::testing::PrintToString(text);
    }
}

// The reader above must tell JSON from what is not, or the checks that use it say nothing.
TEST(Json, TheTestsReaderRejectsWhatIsNotJson) {
    for (const std::string good : {"{}", " {\"a\":[1,-2.5e3,0,true,null,\"\\u00e9\\n\"],\"b\":{}} ", "\"\xc3\xa9\""}) {
        EXPECT_TRUE(JsonReader::valid(good, 0)) << good;
    }
    for (const std::string bad : {"", "{", "{\"a\":1,}", "{\"a\" 1}", "[1 2]", "{}{}", "01", "\"\\q\"", "\"\\u12\"",
                                  "\"a", "\"\xff\"", "\"\xed\xa0\x80\"", "\"\x01\"", "{'a':1}", "tru"}) {
        EXPECT_FALSE(JsonReader::valid(bad, 0)) << ::testing::PrintToString(bad);
    }
    EXPECT_FALSE(JsonReader::valid("[]", '{'));
}

}  // namespace
