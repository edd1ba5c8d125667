// The touchscreen tools' plain functions: the operation table and its argument parsing, tpctl's commands against
// the reference service through a loopback, the event script, tp-service's options and the JSON output; and the
// reference service's callback list.
#include <aidl/vendor/quarn/hardware/tp/BnTPCallback.h>
#include <aidl/vendor/quarn/hardware/tp/BnTPGripCallback.h>
#include <binder_host.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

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
        {Kind::Int32, "-0x10", true, int32_t{-16}},
        {Kind::Int32, "12abc", false, {}},
        {Kind::Int32, "", false, {}},
        {Kind::Int32, " 1", false, {}},
        {Kind::Int32, "1.5", false, {}},
        {Kind::Length, "4096", true, int32_t{4096}},
        {Kind::Length, "4097", false, {}},
        {Kind::Length, "-1", false, {}},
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

    std::shared_ptr<example::ExampleTouchscreen> service = ndk::SharedRefBase::make<example::ExampleTouchscreen>();
    ndk::SpAIBinder remote{ABinderHost_newLoopback(service->asBinder().get())};
    Access access{this};
    std::function<void()> whileListening;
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

}  // namespace
