// The touchscreen tools' plain functions: the operation table and its argument parsing, the number syntax,
// tpctl's commands against the reference service through a loopback (its errors, exit codes and time-outs; dump
// and shell through descriptors, against it and a service of another interface), the event script, tp-service's
// options, caller policy, registration across registry restarts and reading of a shell command's input, and the
// JSON and terminal output; writing to a caller's descriptor with a deadline; and the reference service's callback
// list, limits and dumps into descriptors nobody reads.
#include <aidl/vendor/quarn/hardware/tp/BnTPCallback.h>
#include <aidl/vendor/quarn/hardware/tp/BnTPGripCallback.h>
#include <aidl/vendor/quarn/hardware/tp/testing/FakeTouchscreen.h>
#include <binder_host.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <streambuf>
#include <thread>

#include "CallerOutput.h"
#include "ExampleTouchscreen.h"
#include "callers.h"
#include "capture.h"
#include "cli.h"
#include "command_line.h"
#include "fuzz.h"
#include "json.h"
#include "monitor.h"
#include "numbers.h"
#include "operations.h"
#include "options.h"
#include "printable.h"
#include "registration.h"
#include "script.h"
#include "shell_input.h"

namespace {

using namespace tptools;
using aidl::vendor::quarn::hardware::tp::BnTPCallback;
using aidl::vendor::quarn::hardware::tp::BnTPGripCallback;
using aidl::vendor::quarn::hardware::tp::ITPCallback;
using aidl::vendor::quarn::hardware::tp::ITPGripCallback;
using example::CallerWrite;

// Whether text is one JSON value, as a strict reader (nlohmann's) sees it: UTF-8 checked, no trailing bytes.
bool validJson(const std::string& text) { return Json::accept(text); }

// text with each event time (UTC, ISO 8601 with milliseconds) as TIME.
std::string withoutTimes(const std::string& text) {
    // Static, so the pattern is compiled only at the first call. It wants exactly three digits of
    // milliseconds and the closing Z: a time ending in "09.123Z" becomes TIME, while one ending in
    // "09.12Z" stays in the text and fails the caller's comparison, so the format is checked as
    // well.
    static const std::regex kTime("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z");
    return std::regex_replace(text, kTime, "TIME");
}

// Good arguments for every operation, and a word that its results must show.
struct GoodCall {
    // The operation's name comes first, then one word for each argument. A callback parameter
    // takes no word, so hwTsSetCallback's row holds the name alone.
    std::vector<std::string> words;
    // Searched for as a part of what tpctl prints for the call. The tests that call the operations
    // without tpctl use only the words.
    std::string expect;
};
// Several tests share this table and rely on its effects: after one pass the service holds one
// touch callback, one grip callback and one feature configuration, and the doze mode is 1 2 3.
// There must be one row for each operation, since the caller policy test compares the table's size
// with the number of operations; a second row for an operation would break that count and those
// totals.
const std::vector<GoodCall> kGoodCalls = {
        {{"hwSetFeatureConfig", "7", "mode=fast"}, "result = 0"},
        {{"hwTsCalibrationTest", "2"}, "calibration type 2"},
        {{"hwTsCapacitanceMmiTest"}, "capacitance"},
        {{"hwTsCapacitanceRunningTest", "0x10"}, "running test 16"},
        {{"hwTsGetChipInfo"}, "firmware"},
        {{"hwTsGetEasyWakeupGestureData", "5"}, "gestureData = [1, 540, 1200, 540, 600]"},
        {{"hwTsGetGripData", "2"}, "gripData = [0, 0]"},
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

// The list and the set of names having the same size shows that no name occurs twice. Comparing
// the set of names with the set the good calls cover works both ways: an operation without a row
// fails, and so does a row whose name is not an operation.
TEST(OperationTable, NamesEveryOperationOnceAndEachHasAGoodCall) {
    std::set<std::string> names;
    for (const Operation& op : operations()) names.insert(op.name);
    EXPECT_EQ(operations().size(), 23u);
    EXPECT_EQ(names.size(), 23u);
    std::set<std::string> covered;
    for (const GoodCall& c : kGoodCalls) covered.insert(c.words[0]);
    EXPECT_EQ(covered, names);
    // Compares addresses, not contents: the lookup must hand out the table's own entry, so callers
    // may keep the pointer. Index 4 also pins the table's order, in which hwTsGetChipInfo is the
    // fifth operation. The lookup tells upper from lower case, as the next check shows.
    EXPECT_EQ(findOperation("hwTsGetChipInfo"), &operations()[4]);
    EXPECT_EQ(findOperation("hwtsgetchipinfo"), nullptr);
}

// The operation a good call names and its arguments parsed; null (with a failure) when either fails.
const Operation* parseGoodCall(const GoodCall& c, std::vector<Value>* args) {
    const Operation* op = findOperation(c.words[0]);
    // Set before the lookup because parseArgs, which fills it in on failure, does not run when the
    // name is unknown. The failure message then still says something.
    std::string error = "no such operation";
    // The name is cut off, as parseArgs takes the arguments alone. The null check must stay on the
    // left: the operation is dereferenced on the right. The caller has to test for null too, since
    // ADD_FAILURE does not end the test.
    if (op == nullptr || !parseArgs(*op, std::vector<std::string>(c.words.begin() + 1, c.words.end()), args, &error)) {
        ADD_FAILURE() << c.words[0] << ": " << error;
        return nullptr;
    }
    return op;
}

// Parsing is checked by the type each argument ends up with, not by its value; the limits and
// values have a test of their own further down.
TEST(OperationTable, ParsesTheTypedArgumentsOfEveryOperation) {
    for (const GoodCall& c : kGoodCalls) {
        SCOPED_TRACE(c.words[0]);
        std::vector<Value> args;
        const Operation* op = parseGoodCall(c, &args);
        ASSERT_NE(op, nullptr);
        // Parameters that take a word, callbacks left out, so that words[n] describes args[n] and
        // c.words[n + 1]. For hwTsSetCallback this list is empty although the operation has one
        // parameter, and no arguments are expected.
        std::vector<Param> words;
        for (const Param& p : op->params) {
            if (p.kind != Kind::Callback) words.push_back(p);
        }
        ASSERT_EQ(args.size(), words.size());
        for (size_t n = 0; n < args.size(); ++n) {
            // A length is kept as an int32_t like a plain number and differs only in the range it
            // accepts, so the two kinds share a branch.
            switch (words[n].kind) {
                case Kind::Int32:
                case Kind::Length:
                    EXPECT_TRUE(std::holds_alternative<int32_t>(args[n]));
                    break;
                case Kind::Bool:
                    EXPECT_TRUE(std::holds_alternative<bool>(args[n]));
                    break;
                case Kind::String:
                    // A string must arrive unchanged, quotes and blanks included. Should the value
                    // hold another type, std::get throws and the test fails there.
                    EXPECT_EQ(std::get<std::string>(args[n]), c.words[n + 1]);
                    break;
                case Kind::Callback:
                    ADD_FAILURE() << "a callback takes no word";
                    break;
            }
        }
    }
}

// Checks what the table derives from the interface's signatures: the text shown to users, whether
// a call registers a callback, and the names and order of the results.
TEST(OperationTable, KindsResultsAndOutArraysFollowFromTheSignatures) {
    struct Case {
        std::string name;
        std::string signature;
        bool registersCallback;
    };
    // The signature text is the name followed by name:kind for each parameter that takes a word. A
    // callback parameter shows only in registersCallback, so hwTsSetCallback reads the same as an
    // operation without parameters.
    const std::vector<Case> cases = {
            {"hwSetFeatureConfig", "hwSetFeatureConfig feature:int32 config:string", false},
            {"hwTsGetGripData", "hwTsGetGripData gripData:length", false},
            {"hwTsSetCoverWindowSize", "hwTsSetCoverWindowSize enable:bool x0:int32 y0:int32 x1:int32 y1:int32", false},
            {"hwTsSetCallback", "hwTsSetCallback", true},
            {"hwTsSetGripCallback", "hwTsSetGripCallback", true},
            {"hwTsSnrTest", "hwTsSnrTest", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Operation* op = findOperation(c.name);
        ASSERT_NE(op, nullptr);
        EXPECT_EQ(signature(*op), c.signature);
        EXPECT_EQ(op->registersCallback, c.registersCallback);
    }
    // The callback is still in the parameter list, though the signature text leaves it out. Code
    // that counts words must therefore skip it, as the test above does.
    EXPECT_EQ(findOperation("hwTsSetCallback")->params.size(), 1u);
    EXPECT_EQ(findOperation("hwTsSetCallback")->params[0].kind, Kind::Callback);
    // An out array's results are named after its parameter, before the result; a record gives its two fields.
    auto service = ndk::SharedRefBase::make<example::ExampleTouchscreen>();
    std::vector<Result> results;
    const Operation* grip = findOperation("hwTsGetGripData");
    // Called on the service object itself, with no binder between. The one argument is the length
    // of the out array, so 3 gives three zeros. The callbacks pointer may be null here because
    // this operation registers none.
    ASSERT_TRUE(grip->call(*grip, *service, {int32_t{3}}, nullptr, &results).isOk());
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].name, "gripData");
    EXPECT_EQ(results[0].value, Value(std::vector<int32_t>{0, 0, 0}));
    EXPECT_EQ(results[1].name, "result");
    // Emptied so that the size checked after the next call counts the results of that call alone.
    results.clear();
    const Operation* chip = findOperation("hwTsGetChipInfo");
    ASSERT_TRUE(chip->call(*chip, *service, {}, nullptr, &results).isOk());
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].name, "intValue");
    EXPECT_EQ(results[1].name, "stringValue");
}

// Each row is a word, whether its kind accepts it and the value it must give. Most rows sit on an
// edge: 2147483647 passes and 2147483648 fails, length 4096 passes and 4097 fails.
TEST(OperationTable, ValuesParseByKindWithTheirLimits) {
    struct Case {
        Kind kind;
        std::string word;
        bool ok;
        // Compared only when ok is true; the refused rows leave it empty.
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
            // One syntax: a sign on either form, no leading zeros (010 is neither ten nor eight).
            {Kind::Int32, "+7", true, int32_t{7}},
            {Kind::Int32, "-0x1", true, int32_t{-1}},
            {Kind::Int32, "+0xffffffff", true, int32_t{-1}},
            {Kind::Int32, "0", true, int32_t{0}},
            {Kind::Int32, "-0", true, int32_t{0}},
            {Kind::Int32, "010", false, {}},
            {Kind::Int32, "-007", false, {}},
            {Kind::Int32, "+", false, {}},
            {Kind::Int32, "--1", false, {}},
            {Kind::Int32, "0x-1", false, {}},
            {Kind::Int32, "0x00000000000000001", false, {}},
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
        const Param param{"p", c.kind, ""};
        // The message is printed when acceptance differs from the row, so a word wrongly refused
        // shows its reason. ASSERT rather than EXPECT, since after a mismatch neither the value
        // nor the error is worth looking at.
        ASSERT_EQ(parseValue(param, c.word, &value, &error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        } else {
            // A refusal must name the parameter, which is called p here, and quote the word as it
            // was typed, the empty word and the one with a leading blank included.
            EXPECT_NE(error.find("p: '" + c.word + "'"), std::string::npos) << error;
        }
    }
    // A refused number says which rule it breaks.
    const std::vector<std::pair<std::string, std::string>> why = {
            {"010", "a number has no leading zeros (write 10)"},
            {"-007", "a number has no leading zeros (write -7)"},
            {"1.5", "not a whole number"},
            {"12abc", "not a number"},
            {"2147483648", "out of range (-2147483648 to 2147483647, or 0x80000000 to 0xffffffff)"},
    };
    // The whole message is compared, not a part of it. For 010 and -007 it also offers the number
    // without its zeros, with the sign kept: "write 10" and "write -7".
    for (const auto& [word, reason] : why) {
        Value value;
        std::string error;
        EXPECT_FALSE(parseValue(Param{"p", Kind::Int32, ""}, word, &value, &error));
        EXPECT_EQ(error, "p: '" + word + "' is not an int32: " + reason);
    }
}

// Covers both ways a call's words can be wrong: their number, and a single word that its
// parameter's kind refuses. The count is always given against the operation's own, with "argument"
// in the singular for one.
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
            {{"hwTsGetGripData", "-3"}, "gripData: '-3' is not a length"},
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
        // Nothing half parsed may be handed back: in the row with 1, x and 3 the first word is
        // good, yet the list must be empty after the second is refused.
        EXPECT_TRUE(args.empty());
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
        // Every refusal carries the operation's usage, built from the same signature text that the
        // help prints, so the two cannot drift apart.
        EXPECT_NE(error.find("usage: tpctl call " + signature(*op)), std::string::npos) << error;
    }
    EXPECT_EQ(signature(*findOperation("hwTsSetDozeMode")), "hwTsSetDozeMode mode:int32 arg1:int32 arg2:int32");
}

// The command line and the event script must accept the same numbers. Each word is parsed as an
// int32 argument and as the X of a touch line, and the two answers are compared with each other
// and not with a fixed list.
TEST(Numbers, TpctlAndEventScriptsReadEveryWordAlike) {
    const std::vector<std::string> words = {"0",           "-0",   "+12",  "2147483647", "2147483648",
                                            "-2147483648", "0x10", "0X1f", "0xffffffff", "-0x80000000",
                                            "0x100000000", "010",  "1e3",  "0x",         "-",
                                            "0b101",       "+"};
    // The words have no blanks and none is empty, because in the script line blanks separate X
    // from Y and such a word would change the line's shape instead of its number.
    for (const std::string& word : words) {
        SCOPED_TRACE("'" + word + "'");
        Value value;
        std::string error;
        const bool tpctl = parseValue(Param{"x", Kind::Int32, ""}, word, &value, &error);
        std::istringstream in("after 0 touch " + word + " 0\n");
        std::vector<ScriptEvent> events;
        // Both parts are needed for the script to count as having read the word: the line parses,
        // and it yields exactly one event.
        const bool script = parseScript(in, "s", &events, &error) && events.size() == 1;
        EXPECT_EQ(tpctl, script);
        // Values can be compared only when both sides took the word. For 0xffffffff both must give
        // -1, for 0x10 both must give 16.
        if (tpctl && script) {
            EXPECT_EQ(std::get<int32_t>(value), events[0].first);
        }
    }
    // Delays and option values take the same syntax with their own limits.
    int64_t v = 0;
    // The limits are the caller's and are inclusive. 0x10 is 16 and lies within them, while
    // 3600001 is one past the upper one.
    EXPECT_TRUE(parseInteger("0x10", 0, 3600000, &v));
    EXPECT_EQ(v, 16);
    EXPECT_FALSE(parseInteger("3600001", 0, 3600000, &v));
    // One below the smallest int64: it has to be refused, not wrapped round. The next line takes
    // the smallest value itself.
    EXPECT_FALSE(parseInteger("-9223372036854775809", INT64_MIN, INT64_MAX, &v));
    EXPECT_TRUE(parseInteger("-9223372036854775808", INT64_MIN, INT64_MAX, &v));
    EXPECT_EQ(v, INT64_MIN);
}

// The reference service pushes to every callback and drops those whose process died.
class Counter : public BnTPCallback {
   public:
    // Only counts. The counters are atomic so that a test may read them whatever thread delivers
    // the event.
    ndk::ScopedAStatus notifyTHPEvents(int32_t, int32_t) override {
        ++touches;
        return ndk::ScopedAStatus::ok();
    }
    // Counted apart from touches, because the service also sends these when a mode changes, as the
    // glove mode does, without a touch having been pushed.
    ndk::ScopedAStatus notifyTPEvents(int32_t, int32_t, const std::string&) override {
        ++tp;
        return ndk::ScopedAStatus::ok();
    }
    std::atomic<int> touches{0}, tp{0};
};

class GripCounter : public BnTPGripCallback {
   public:
    // The values are ignored; what matters to the tests is how many grip events arrived.
    ndk::ScopedAStatus notifyGripEvents(const std::vector<int32_t>&) override {
        ++grips;
        return ndk::ScopedAStatus::ok();
    }
    std::atomic<int> grips{0};
};

// Opens once and for all: what a blocked call waits on.
class Gate {
   public:
    // The caller is counted before it blocks, and the count never goes down, so waiting() gives
    // the number of calls that ever came here, released ones included. The predicate lets a caller
    // through at once when the gate is already open and sends it back to sleep after a spurious
    // wake-up.
    void wait() {
        std::unique_lock<std::mutex> lock(mMutex);
        ++mWaiting;
        mChanged.notify_all();
        mChanged.wait(lock, [this] { return mOpen; });
    }
    // Releases everyone who waits and everyone who comes later; there is no way to shut the gate
    // again. Teardown depends on that, since a late call must not block once the fixture is going
    // away.
    void open() {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = true;
        mChanged.notify_all();
    }
    // Takes the lock because calls on other threads may be counting themselves in at the same
    // moment.
    int waiting() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mWaiting;
    }

   private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mOpen = false;
    int mWaiting = 0;
};

// The reference service with hooks: after each grip-callback registration (before the reply), and in place of
// hwTsSnrTest's and hwTsSetCallback's answers.
class HookedService : public example::ExampleTouchscreen {
   public:
    // The registration is done first, then the hook runs, then the status goes back. A test that
    // kills the service in the hook therefore hits the moment when the callback is registered but
    // the caller has not been answered.
    ndk::ScopedAStatus hwTsSetGripCallback(const std::shared_ptr<ITPGripCallback>& callback, int32_t* result) override {
        ndk::ScopedAStatus status = ExampleTouchscreen::hwTsSetGripCallback(callback, result);
        if (afterGripRegistration) afterGripRegistration();
        return status;
    }
    // The hook runs before anything is registered, so a call that blocks in it leaves the callback
    // list as it was until the gate opens.
    ndk::ScopedAStatus hwTsSetCallback(const std::shared_ptr<ITPCallback>& callback, int32_t* result) override {
        if (beforeCallback) beforeCallback();
        return ExampleTouchscreen::hwTsSetCallback(callback, result);
    }
    // With an answer set, the base class is not asked and the result is left alone. With none, the
    // reference service's own answer comes back, which is 42 in the table of good calls.
    ndk::ScopedAStatus hwTsSnrTest(int32_t* result) override {
        if (snrAnswer) return snrAnswer();
        return ExampleTouchscreen::hwTsSnrTest(result);
    }
    // An empty function means no hook; each override tests for that before calling. Set them
    // between calls, as they have no lock of their own.
    std::function<void()> afterGripRegistration, beforeCallback;
    std::function<ndk::ScopedAStatus()> snrAnswer;
};

// A pipe whose ends close with it.
struct Pipe {
    // A constructor cannot fail a test with ASSERT, so running out of descriptors ends the
    // process. O_CLOEXEC keeps the ends out of programs started from here, where a stray copy of
    // the write end would hold back the end of the input.
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
        read.set(fds[0]);
        write.set(fds[1]);
    }
    // Everything until every writer has closed.
    std::string drain() {
        // The pipe's own write end has to go first, otherwise the read below would wait for ever
        // for an end that this object itself holds back. A duplicate held elsewhere still delays
        // the end until it is closed. After draining, the pipe can no longer be written.
        write.set(-1);
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(read.get(), buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<size_t>(n));
        return text;
    }
    // Both own their descriptors, so assigning a new Pipe over an old one closes the old ends. The
    // tests use that to start each case with fresh pipes, and set(-1) closes one end early.
    ndk::ScopedFileDescriptor read, write;
};

// A service of another interface that only has a dump and a shell command: the dump writes its arguments, the
// shell command copies its input to its output, writes its arguments to its error and answers STATUS_OK when the
// first is "ok", STATUS_PERMISSION_DENIED when it is "refuse", STATUS_INVALID_OPERATION otherwise.
class OwnService {
   public:
    OwnService() : mBinder(AIBinder_new(ownClass(), nullptr)) {}
    AIBinder* binder() const { return mBinder.get(); }

   private:
    // One blank between arguments and none at the ends; no arguments give an empty text. This is
    // why the dump of own/x without arguments is "own dump: " followed directly by the newline.
    static std::string joined(const char** args, uint32_t count) {
        std::string text;
        for (uint32_t n = 0; n < count; ++n) text += (n ? " " : "") + std::string(args[n]);
        return text;
    }
    static void writeAll(int fd, const std::string& text) {
        // A short write counts as a failure too. ASSERT returns only from this helper, so the dump
        // or shell command that called it goes on.
        ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
    }
    // The class is defined once per process and shared by every OwnService, since the static is
    // set up at the first call. The handlers are lambdas without captures because the binder
    // interface takes plain function pointers.
    static const AIBinder_Class* ownClass() {
        static const AIBinder_Class* clazz = [] {
            AIBinder_Class* c = AIBinder_Class_define(
                    "test.tools.Own", [](void*) -> void* { return nullptr; }, [](void*) {},
                    [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
                        // Every ordinary call is answered as unknown, which leaves the dump and
                        // the shell command as the only things this service can do.
                        return STATUS_UNKNOWN_TRANSACTION;
                    });
            AIBinder_Class_setOnDump(c, [](AIBinder*, int fd, const char** args, uint32_t count) -> binder_status_t {
                writeAll(fd, "own dump: " + joined(args, count) + "\n");
                return STATUS_OK;
            });
            AIBinder_Class_setHandleShellCommand(
                    c, [](AIBinder*, int in, int out, int err, const char** args, uint32_t count) -> binder_status_t {
                        char buffer[256];
                        // Copies until the input ends, so a caller that keeps its write end open
                        // keeps the command running. Only after that are the arguments written to
                        // the error output.
                        for (ssize_t n; (n = ::read(in, buffer, sizeof buffer)) > 0;) {
                            writeAll(out, std::string(buffer, static_cast<size_t>(n)));
                        }
                        writeAll(err, joined(args, count));
                        // Without arguments the word is empty and the command falls through to
                        // STATUS_INVALID_OPERATION.
                        const std::string first = count > 0 ? args[0] : "";
                        if (first == "ok") return STATUS_OK;
                        return first == "refuse" ? STATUS_PERMISSION_DENIED : STATUS_INVALID_OPERATION;
                    });
            return c;
        }();
        return clazz;
    }
    ndk::SpAIBinder mBinder;
};

// tpctl against the reference service, which lives in this process behind a loopback.
class TpctlTest : public ::testing::Test {
   protected:
    class Access : public ServiceAccess {
       public:
        // Stands between tpctl and the fixture: whatever tpctl would ask of the device or the
        // registry is answered from the fixture's fields. The pointer is borrowed, and the access
        // lives inside the fixture, so it cannot outlive it.
        explicit Access(TpctlTest* test) : mTest(test) {}
        // The hook comes first, so a test can block the lookup or act during it. Then a registry
        // failure wins over any name. A name that is simply not registered gives STATUS_OK with a
        // null binder, and tpctl has to tell that apart from a failing registry.
        ndk::SpAIBinder find(const std::string& name, binder_status_t* status) override {
            if (mTest->whileAskingTheRegistry) mTest->whileAskingTheRegistry();
            *status = mTest->registryStatus;
            if (*status != STATUS_OK) return ndk::SpAIBinder();
            if (name == "own/x") return mTest->ownRemote;
            if (name == "bare/x") return mTest->bareRemote;
            return name == kDefaultService ? mTest->remote : ndk::SpAIBinder();
        }
        // Two ways to block: listingStuck holds up listings alone, while the hook also holds up
        // lookups. On a registry failure the entries are left as they were.
        binder_status_t list(std::vector<ServiceEntry>* entries) override {
            if (mTest->listingStuck) mTest->gate.wait();
            if (mTest->whileAskingTheRegistry) mTest->whileAskingTheRegistry();
            if (mTest->registryStatus != STATUS_OK) return mTest->registryStatus;
            *entries = mTest->registered;
            return STATUS_OK;
        }
        std::string deviceProblem() override { return "/dev/binder does not exist: is the binder driver loaded?"; }
        std::string noRegistry() override {
            return "no service registry runs on the binder device (start servicemanager)";
        }
        std::string transport() override { return "binder driver /dev/binder"; }
        std::string registryNote() override { return mTest->registryNote; }
        // Only noted, in the order of the commands. An empty list proves that a command ended
        // before it chose a registry at all, which the usage test relies on.
        void useEndpoint(const Endpoint& endpoint) override { mTest->endpoints.push_back(endpoint); }
        // Gives the death test a point before either callback is registered.
        void serveCallbacks() override {
            if (mTest->beforeRegistering) mTest->beforeRegistering();
        }
        void onListening() override {
            if (mTest->whileListening) mTest->whileListening();
        }
        // Hands out raw descriptors that the fixture's pipes still own. The same input is read by
        // call with --json-args -, not only by shell.
        ShellDescriptors shellDescriptors() override {
            return {mTest->shellIn.read.get(), mTest->shellOut.write.get(), mTest->shellErr.write.get()};
        }

       private:
        TpctlTest* mTest;
    };

    void TearDown() override {
        // Calls a time-out gave up on end once their gate opens; they use this fixture until then.
        gate.open();
        // Must come after the gate is opened: the calls a time-out left behind sit in that gate,
        // and waiting for them first would never end. Once this returns, none of them can touch
        // the fixture's fields any more.
        waitForAbandonedCallsForTesting();
    }

    // Clears both streams before running, so that what a test reads afterwards belongs to the last
    // command alone. The result is tpctl's exit code.
    int run(const std::vector<std::string>& args) {
        out.str("");
        err.str("");
        return runTpctl(args, access, out, err);
    }

    // The order of these members matters: the loopback below is made from this service's binder,
    // and members are initialised in the order they are declared.
    std::shared_ptr<HookedService> service = ndk::SharedRefBase::make<HookedService>();
    ndk::SpAIBinder remote{ABinderHost_newLoopback(service->asBinder().get())};
    OwnService own;
    ndk::SpAIBinder ownRemote{ABinderHost_newLoopback(own.binder())};
    // A service of the interface with neither a dump nor a shell command of its own.
    std::shared_ptr<aidl::vendor::quarn::hardware::tp::testing::FakeTouchscreen> bare =
            ndk::SharedRefBase::make<aidl::vendor::quarn::hardware::tp::testing::FakeTouchscreen>();
    ndk::SpAIBinder bareRemote{ABinderHost_newLoopback(bare->asBinder().get())};
    // Stand for the standard input, output and error of tpctl as a shell command sees them. What
    // tpctl prints itself goes to the string streams instead, so the two can be checked apart.
    Pipe shellIn, shellOut, shellErr;
    Access access{this};
    // Anything but STATUS_OK makes both lookups and listings fail with that status.
    binder_status_t registryStatus = STATUS_OK;
    // The second name carries an escape sequence that would clear a terminal, so every listing has
    // to show that it is printed harmlessly. Its holder is marked stopped to give both states a
    // line.
    std::vector<ServiceEntry> registered = {
            {kDefaultService, 321, 1000, "tp-service", ABINDERHOST_HOLDER_ALIVE},
            {"other/x", 7, 0, "other\x1b[2J", ABINDERHOST_HOLDER_STOPPED},
    };
    std::string registryNote;
    std::vector<Endpoint> endpoints;  // what each command gave useEndpoint
    Gate gate;
    std::function<void()> beforeRegistering, whileListening, whileAskingTheRegistry;
    // Separate from the hook because a wait for a name must keep looking it up freely while only
    // the listing that follows is held up.
    std::atomic<bool> listingStuck{false};  // a listing waits at the gate
    std::ostringstream out, err;
};

// Runs the whole table in turn against one service, so settings build up and can be checked
// together at the end. The first line must be the name with ": ok"; the results follow it.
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
    // The state text shows the configuration's quotes as they are, without escapes, which is why
    // the inner pair stands bare between the outer ones.
    EXPECT_NE(state.find("AFT orientation -90, state 1, config \"a b \"c\"\""), std::string::npos) << state;
}

// Whole lines are compared, so the order of the fields and the absence of blanks are part of what
// callers may count on.
TEST_F(TpctlTest, JsonPrintsOneObjectPerResult) {
    // The length of 2 cuts the gesture data to [1,540]; with 5 in the table of good calls the same
    // array goes on with 1200, 540 and 600.
    ASSERT_EQ(run({"--json", "call", "hwTsGetEasyWakeupGestureData", "2"}), kExitOk) << err.str();
    EXPECT_EQ(out.str(),
              "{\"operation\":\"hwTsGetEasyWakeupGestureData\",\"status\":\"ok\",\"results\":{\"gestureData\":[1,540],"
              "\"result\":true}}\n");
    // The option is taken after the command as well as before it. The newline in the command must
    // come back as an escape, or the output would no longer be one object on one line.
    ASSERT_EQ(run({"call", "--json", "hwTsRunCommand", "say\nhi", ""}), kExitOk) << err.str();
    EXPECT_EQ(out.str(),
              "{\"operation\":\"hwTsRunCommand\",\"status\":\"ok\",\"results\":{\"intValue\":-1,\"stringValue\":"
              "\"unknown command: say\\nhi\"}}\n");
    ASSERT_EQ(run({"list", "--json"}), kExitOk);
    EXPECT_EQ(out.str(),
              "{\"service\":\"vendor.quarn.hardware.tp.ITouchscreen/default\",\"pid\":321,\"uid\":1000,\"process\":"
              "\"tp-service\",\"state\":\"alive\"}\n"
              "{\"service\":\"other/x\",\"pid\":7,\"uid\":0,\"process\":\"other\\u001b[2J\",\"state\":\"stopped\"}\n");
}

TEST_F(TpctlTest, ListGivesNamesOrWithLongTheirHolders) {
    ASSERT_EQ(run({"list"}), kExitOk) << err.str();
    EXPECT_EQ(out.str(), "vendor.quarn.hardware.tp.ITouchscreen/default\nother/x\n");
    // The process name is made printable before the column is padded: the escape byte takes four
    // characters in the table, and the state still lines up.
    ASSERT_EQ(run({"list", "--long"}), kExitOk) << err.str();
    EXPECT_EQ(out.str(),
              "NAME                                               PID    UID  PROCESS          STATE\n"
              "vendor.quarn.hardware.tp.ITouchscreen/default      321   1000  tp-service       alive\n"
              "other/x                                              7      0  other\\x1b[2J     stopped\n");
    // The option belongs to list alone, and another command refuses it instead of ignoring it.
    EXPECT_EQ(run({"version", "--long"}), kExitUsage);
    // An empty registry is said beside the output, which stays empty (no header either).
    registered.clear();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list"}, {"list", "--long"}, {"--json", "list"}}) {
        SCOPED_TRACE(args.back());
        EXPECT_EQ(run(args), kExitOk);
        EXPECT_EQ(out.str(), "");
        // The note goes to standard error in every form, --json included. A program reading
        // standard output sees no lines, which is a correct empty list.
        EXPECT_EQ(err.str(), "tpctl: no service is registered with the service registry (binder driver /dev/binder)\n");
    }
}

// What a failure says: its exit code, its message on stderr (or one JSON object on stdout with --json).
struct ErrorCase {
    // Shared by the test of failures and the test of time-outs. It names the row in the trace when
    // a check fails.
    std::string what;
    std::vector<std::string> args;
    int code;
    std::string message;  // the whole first line on stderr, without "tpctl: "
    std::string error;    // the JSON object's "error"
};

// Each row breaks one thing, runs the command twice, as text and as JSON, and checks that both
// tell the same cause with the same exit code. Text goes to standard error with standard output
// empty, JSON the other way round.
TEST_F(TpctlTest, ErrorsNameTheCauseInTextAndJsonWithTheirExitCodes) {
    const std::string name = "'" + std::string(kDefaultService) + "'";
    struct Case {
        ErrorCase c;
        std::function<void()> setUp;
    };
    // A binder object whose interface is the callback's, not the touchscreen's. The row that needs
    // it captures the pointer, which keeps the object alive as long as the rows.
    auto other = ndk::SharedRefBase::make<Counter>();
    // The rows follow the path of a command: the device, the registry, the name, the process
    // behind it, its interface and at last the call's own answer. The earliest thing that is wrong
    // has to be the one reported.
    const std::vector<Case> cases = {
            {{"no binder device",
              {"list"},
              kExitUnavailable,
              "/dev/binder does not exist: is the binder driver loaded?",
              "no binder device"},
             [this] { registryStatus = STATUS_NO_INIT; }},
            {{"no registry",
              {"call", "hwTsSnrTest"},
              kExitUnavailable,
              "no service registry runs on the binder device (start servicemanager)",
              "no registry"},
             [this] { registryStatus = STATUS_DEAD_OBJECT; }},
            {{"a registry that fails",
              {"version"},
              kExitTransaction,
              "the service registry cannot be asked: STATUS_FAILED_TRANSACTION (-2147483646)",
              "transaction error"},
             [this] { registryStatus = STATUS_FAILED_TRANSACTION; }},
            {{"a name not registered",
              {"--service", "none/x", "call", "hwTsSnrTest"},
              kExitNotFound,
              "'none/x' is not registered; registered: " + std::string(kDefaultService) + ", other/x",
              "not found"},
             [] {}},
            {{"a name close to one registered",
              {"--service", "vendor.quarn.hardware.tp.ITouchscreen/defualt", "version"},
              kExitNotFound,
              "'vendor.quarn.hardware.tp.ITouchscreen/defualt' is not registered (did you mean " + name + "?)",
              "not found"},
             [] {}},
            {{"a name, with nothing registered",
              {"dump", "x/y"},
              kExitNotFound,
              "'x/y' is not registered; nothing is registered",
              "not found"},
             [this] { registered.clear(); }},
            {{"a dead service", {"dump"}, kExitTransaction, name + " is dead: its process has ended", "dead"},
             [this] { ABinderHost_killLoopback(remote.get()); }},
            {{"a dead service the registry still lists",
              {"version"},
              kExitTransaction,
              name + " is dead: its process 321 (tp-service) has ended",
              "dead"},
             [this] {
                 // Here the registry still lists the holder but knows that it is dead, so the
                 // message can give the process number and name. In the row before, the entry says
                 // alive and the message does without them.
                 registered[0].state = ABINDERHOST_HOLDER_DEAD;
                 ABinderHost_killLoopback(remote.get());
             }},
            {{"a service that does not answer",
              {"version"},
              kExitTransaction,
              name + " does not answer: STATUS_FAILED_TRANSACTION (-2147483646)",
              "transaction error"},
             [this] { ABinderHost_failLoopback(remote.get(), STATUS_FAILED_TRANSACTION, 1000); }},
            {{"another interface",
              {"listen"},
              kExitNotFound,
              name + " is not a " + std::string(aidl::vendor::quarn::hardware::tp::ITouchscreen::descriptor),
              "wrong interface"},
             [this, other] { remote = ndk::SpAIBinder(ABinderHost_newLoopback(other->asBinder().get())); }},
            {{"an error status",
              {"call", "hwTsRunCommand", "inject_touch", "1"},
              kExitRemote,
              "hwTsRunCommand: the service answered EX_ILLEGAL_ARGUMENT (-3): inject_touch takes x,y",
              "remote error"},
             [] {}},
            {{"a service-specific error",
              {"call", "hwTsSnrTest"},
              kExitRemote,
              "hwTsSnrTest: the service answered EX_SERVICE_SPECIFIC (-8) with error 12: panel busy",
              "remote error"},
             [this] {
                 service->snrAnswer = [] {
                     return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(12, "panel busy");
                 };
             }},
            {{"a death the call finds",
              {"call", "hwTsSnrTest"},
              kExitTransaction,
              "hwTsSnrTest: " + name + " is dead, its process has ended: STATUS_DEAD_OBJECT (-32)",
              "dead"},
             [this] {
                 // The interface is known by then (the query is not asked again); the call is the next crossing.
                 ASSERT_NE(aidl::vendor::quarn::hardware::tp::ITouchscreen::fromBinder(remote), nullptr);
                 // The last argument limits the failure to one crossing, so it is the call itself
                 // that finds the death and not a query before it.
                 ABinderHost_failLoopback(remote.get(), STATUS_DEAD_OBJECT, 1);
             }},
    };
    for (const Case& row : cases) {
        const ErrorCase& c = row.c;
        SCOPED_TRACE(c.what);
        for (bool json : {false, true}) {
            SCOPED_TRACE(json ? "json" : "text");
            // Everything a row may have changed is put back before each run, not just before each
            // row, as the same setup runs once for the text and once more for the JSON.
            registryStatus = STATUS_OK;
            registered = {{kDefaultService, 321, 1000, "tp-service", ABINDERHOST_HOLDER_ALIVE},
                          {"other/x", 7, 0, "", 0}};
            service->snrAnswer = nullptr;
            // A fresh loopback is needed because a row may have killed the last one or replaced it
            // by a service of another interface.
            remote = ndk::SpAIBinder(ABinderHost_newLoopback(service->asBinder().get()));
            row.setUp();
            std::vector<std::string> args = c.args;
            if (json) args.insert(args.begin(), "--json");
            EXPECT_EQ(run(args), c.code);
            if (!json) {
                EXPECT_EQ(err.str(), "tpctl: " + c.message + "\n");
                EXPECT_EQ(out.str(), "");
                continue;
            }
            EXPECT_EQ(err.str(), "");
            ASSERT_TRUE(validJson(out.str())) << out.str();
            const Json j = Json::parse(out.str());
            EXPECT_EQ(j["error"], c.error);
            EXPECT_EQ(j["message"], c.message);
            EXPECT_EQ(j["exitCode"], c.code);
            // Only an answer from the service carries an exception; the other failures have none
            // to show.
            if (c.code == kExitRemote) {
                EXPECT_TRUE(j.contains("exceptionName")) << out.str();
            }
        }
    }
    // The status's numbers beside their names.
    ASSERT_EQ(run({"--json", "call", "hwTsRunCommand", "inject_touch", "1"}), kExitRemote);
    EXPECT_EQ(out.str(),
              "{\"error\":\"remote error\",\"service\":\"vendor.quarn.hardware.tp.ITouchscreen/default\","
              "\"operation\":\"hwTsRunCommand\",\"exception\":-3,\"exceptionName\":\"EX_ILLEGAL_ARGUMENT\","
              "\"statusCode\":0,\"statusName\":\"STATUS_OK\",\"serviceSpecific\":0,\"statusMessage\":\"inject_touch "
              "takes x,y\",\"message\":\"hwTsRunCommand: the service answered EX_ILLEGAL_ARGUMENT (-3): "
              "inject_touch takes x,y\",\"exitCode\":5}\n");
}

// Covers the faults found while reading the command line: an unknown word, a missing or malformed
// value, options that exclude each other and too many arguments. A suggestion appears only when a
// known name is close.
TEST_F(TpctlTest, UsageErrorsExitWith2AndCallNothing) {
    // The whole of standard error: the fault, then where the commands and options are listed.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
            {{}, "missing COMMAND"},
            {{"frobnicate"}, "unknown command 'frobnicate'"},
            {{"foo", "list"}, "unknown command 'foo'"},
            {{"lsit"}, "unknown command 'lsit' (did you mean 'list'?)"},
            {{"call"}, "call needs an OPERATION"},
            {{"call", "hwTsNoSuch"}, "unknown operation 'hwTsNoSuch' (tpctl describe lists the operations)"},
            {{"call", "hwTsSetDozeMod", "1", "2", "3"},
             "unknown operation 'hwTsSetDozeMod' (did you mean "
             "'hwTsSetDozeMode'?)"},
            {{"call", "hwtssnrtest"}, "unknown operation 'hwtssnrtest' (did you mean 'hwTsSnrTest'?)"},
            {{"dump", "some/x", "extra"}, "dump takes [SERVICE] [-- ARGS...], not 'extra' as well"},
            {{"shell", "some/x", "--json", "extra", "--", "help"},
             "shell takes [SERVICE] [-- ARGS...], not 'extra' as well"},
            {{"shell", "--seconds", "1"}, "unknown option '--seconds'"},
            {{"list", "--jsno"}, "unknown option '--jsno' (did you mean '--json'?)"},
            {{"list", "-x"}, "unknown option '-x'"},
            {{"list", "--json=yes"}, "--json takes no value"},
            {{"version", "extra"}, "version takes no argument, not 'extra'"},
            {{"listen", "--count", "-1"},
             "--count takes a count from 0 to 1000000000, not '-1': out of range (0 to "
             "1000000000)"},
            {{"listen", "--count=010"},
             "--count takes a count from 0 to 1000000000, not '010': a number has no "
             "leading zeros (write 10)"},
            {{"listen", "--seconds", "010"},
             "--seconds takes a time from 0 s to 86400 s (such as 10, 2.5, 500ms, "
             "1m), not '010'"},
            {{"version", "--count", "1"}, "unknown option '--count'"},
            {{"--timeout", "0", "list"}, "--timeout takes a time from 0.001 s to 86400 s, not '0'"},
            {{"-t", "1.5ms", "list"},
             "--timeout takes a time from 0.001 s to 86400 s (such as 10, 2.5, 500ms, 1m), "
             "not '1.5ms'"},
            {{"--timeout=86401", "list"}, "--timeout takes a time from 0.001 s to 86400 s, not '86401'"},
            {{"--service"}, "--service needs a value"},
            {{"--service="}, "--service needs a name"},
            {{"--transport", "binder", "list"}, "--transport takes driver or socket, not 'binder'"},
            {{"--socket", "/s", "--device", "/d", "list"},
             "--device and --socket choose different transports: "
             "give one"},
            {{"--transport=driver", "--socket=/s", "list"},
             "--socket is the registry's socket: it goes with "
             "--transport socket, not driver"},
            {{"fuzz", "--seed", "-1"},
             "--seed takes a seed from 0 to 9223372036854775807, not '-1': out of range (0 to 9223372036854775807)"},
            {{"fuzz", "a/x", "b/x"}, "fuzz takes [NAME], not 'b/x' as well"},
            {{"fuzz", "--replay", "version now"},
             "--replay takes a step, not 'version now': a step is call, transact, dump, shell or version"},
            {{"fuzz", "--json"}, "fuzz reports in text, not JSON"},
            {{"fuzz", "--seconds", "x"},
             "--seconds takes a time from 0 s to 86400 s (such as 10, 2.5, 500ms, 1m), not 'x'"},
    };
    for (const auto& [args, text] : cases) {
        std::string line;
        for (const auto& a : args) line += a + " ";
        SCOPED_TRACE(line);
        EXPECT_EQ(run(args), kExitUsage);
        // The whole text is compared, so nothing else may be printed on such a fault, and the hint
        // at the end must name where the commands are listed.
        EXPECT_EQ(err.str(), "tpctl: " + text + "\n(tpctl --help lists the commands and options)\n");
        EXPECT_EQ(out.str(), "");
    }
    // Not one of the runs got as far as choosing an endpoint, so neither the registry nor a
    // service was asked anything.
    EXPECT_TRUE(endpoints.empty());
}

// Four spellings of one command line: values as the next word, after an equals sign or joined to
// the short option, and options on either side of the command. All must reach the same service.
TEST_F(TpctlTest, OptionsTakeTheirValueAsTheNextWordOrAfterAnEqualsSignAndShortAliases) {
    const std::vector<std::vector<std::string>> spellings = {
            {"--service", "own/x", "--timeout", "2", "--json", "dump"},
            {"--service=own/x", "--timeout=2s", "-j", "dump"},
            {"dump", "own/x", "-t", "2000ms", "--json"},
            {"-t2", "dump", "--service=own/x", "-j"},
    };
    for (const auto& args : spellings) {
        std::string line;
        for (const auto& a : args) line += a + " ";
        SCOPED_TRACE(line);
        ASSERT_EQ(run(args), kExitOk) << err.str();
        ASSERT_TRUE(validJson(out.str())) << out.str();
        EXPECT_EQ(Json::parse(out.str())["service"], "own/x");
    }
    // What selects the endpoint reaches the access before anything is asked.
    endpoints.clear();
    // Two ways of choosing the registry, one per run, with the options once before the command and
    // once after it. The list was emptied above, since the runs before left an entry each.
    ASSERT_EQ(run({"--socket", "/run/x/servicemanager", "list"}), kExitOk);
    ASSERT_EQ(run({"list", "--transport=driver", "--device", "/dev/binder2"}), kExitOk);
    ASSERT_EQ(endpoints.size(), 2u);
    EXPECT_EQ(endpoints[0].socket, "/run/x/servicemanager");
    EXPECT_EQ(endpoints[1].transport, "driver");
    EXPECT_EQ(endpoints[1].device, "/dev/binder2");
    ASSERT_EQ(run({"-V"}), kExitOk);
    EXPECT_EQ(out.str(), std::string("tpctl ") + TP_VERSION + "\n");
    // After a command other than call, -h gives the general help; only call with an operation's
    // name has a help text of its own.
    ASSERT_EQ(run({"list", "-h"}), kExitOk);
    EXPECT_EQ(out.str(), tpctlUsage());
}

// Every row is run with a time-out of 500 ms, and the message must name the service or registry
// that kept silent and what it was asked. A name that never turns up counts as not found and not
// as a time-out.
TEST_F(TpctlTest, ACallThatDoesNotAnswerEndsAfterTheTimeoutNamingServiceAndOperation) {
    const std::string name = "'" + std::string(kDefaultService) + "'";
    struct Case {
        ErrorCase c;
        std::function<void()> setUp;
    };
    // The hooks are set once each, in this order, and stay: the calls blocked in them run until the teardown.
    const std::vector<Case> cases = {
            {{"a name that is not registered in time",
              {"--wait", "--service", "late/x", "dump"},
              kExitNotFound,
              "'late/x' was not registered within 0.5 s",
              "not found"},
             [] {}},
            // Waited out, the name is known not to be there: a listing of the others that the deadline cuts short
            // leaves that said.
            {{"a name that is not registered in time, the names registered listed too late",
              {"--wait", "--service", "late/x", "dump"},
              kExitNotFound,
              "'late/x' was not registered within 0.5 s",
              "not found"},
             [this] { listingStuck = true; }},
            // The registry's word on the holder tells why it does not answer.
            {{"a stopped service",
              {"call", "hwTsSnrTest"},
              kExitTimeout,
              name + " did not answer hwTsSnrTest within 0.5 s: its process 321 (tp-service) is stopped",
              "timeout"},
             [this] {
                 // The listing is freed again because from here on tpctl asks the registry about
                 // the silent process, and the answer is part of the message.
                 listingStuck = false;
                 registered[0].state = ABINDERHOST_HOLDER_STOPPED;
                 // Blocks until teardown opens the gate. The answer it then gives reaches nobody,
                 // as the run that asked has long ended.
                 service->snrAnswer = [this] {
                     gate.wait();
                     return ndk::ScopedAStatus::ok();
                 };
             }},
            {{"a stopped service, listened to",
              {"listen"},
              kExitTimeout,
              name + " did not answer hwTsSetCallback within 0.5 s: its process 321 (tp-service) is stopped",
              "timeout"},
             [this] { service->beforeCallback = [this] { gate.wait(); }; }},
            {{"a stopped registry, listed",
              {"list"},
              kExitTimeout,
              "the service registry did not answer listServices within 0.5 s: its process 55 (servicemanager) is "
              "stopped",
              "timeout"},
             [this] {
                 // The registry cannot be asked about itself, so the note about its process comes
                 // from the access. The hook set next stays in place for the last row too, which
                 // therefore has no setup of its own.
                 registryNote = "its process 55 (servicemanager) is stopped";
                 whileAskingTheRegistry = [this] { gate.wait(); };
             }},
            {{"a stopped registry, asked for the service",
              {"version"},
              kExitTimeout,
              "the service registry did not answer the lookup of " + name +
                      " within 0.5 s: its process 55 (servicemanager) is stopped",
              "timeout"},
             [] {}},
    };
    for (const Case& row : cases) {
        const ErrorCase& c = row.c;
        SCOPED_TRACE(c.what);
        // Once for both forms, unlike in the test of failures: calls left blocked by the first run
        // may still be using the hooks, so they must not be set anew between the runs.
        row.setUp();
        for (bool json : {false, true}) {
            SCOPED_TRACE(json ? "json" : "text");
            // Given in milliseconds but reported as 0.5 s, since messages write times in seconds.
            std::vector<std::string> args = {"--timeout", "500ms"};
            if (json) args.push_back("--json");
            args.insert(args.end(), c.args.begin(), c.args.end());
            EXPECT_EQ(run(args), c.code);
            // A wait for the name ends with the poll's message or the time-out's, whichever comes first.
            const std::string message =
                    c.code == kExitNotFound &&
                                    (json ? out.str() : err.str()).find("(waited 0.5 s)") != std::string::npos
                            ? "'late/x' is not registered; registered: " + std::string(kDefaultService) +
                                      ", other/x (waited 0.5 s)"
                            : c.message;
            if (json) {
                ASSERT_TRUE(validJson(out.str())) << out.str();
                const Json j = Json::parse(out.str());
                EXPECT_EQ(j["error"], c.error);
                EXPECT_EQ(j["message"], message);
                EXPECT_EQ(j["exitCode"], c.code);
            } else {
                EXPECT_EQ(err.str(), "tpctl: " + message + "\n");
            }
        }
    }
    // The calls given up on were blocked, not finished.
    EXPECT_EQ(gate.waiting(), 10);
}

// The help is checked against the operation table itself, so a new operation that the help forgets
// fails here without a change to this test.
TEST_F(TpctlTest, HelpListsEveryOperationWithItsParameters) {
    ASSERT_EQ(run({"--help"}), kExitOk);
    for (const Operation& op : operations()) EXPECT_NE(out.str().find(signature(op) + "\n"), std::string::npos);
    EXPECT_NE(out.str().find("6 no answer within --timeout"), std::string::npos);
    EXPECT_NE(out.str().find(kNumberSyntax), std::string::npos);
    // The help option stands between the command and the operation and still gives that
    // operation's usage, not the general help.
    ASSERT_EQ(run({"call", "--help", "hwTsSetDozeMode"}), kExitOk);
    EXPECT_EQ(out.str(), "usage: tpctl call hwTsSetDozeMode mode:int32 arg1:int32 arg2:int32\n");
    EXPECT_EQ(run({"listen", "--help"}), kExitOk);
    ASSERT_EQ(run({"--version"}), kExitOk);
    EXPECT_EQ(out.str(), std::string("tpctl ") + TP_VERSION + "\n");
    EXPECT_EQ(run({"list", "--version"}), kExitOk);
    EXPECT_EQ(out.str(), std::string("tpctl ") + TP_VERSION + "\n");
}

// The reference service must pass a short run, and the fixed seed makes the run choose the same
// steps each time. The rest checks that fuzz reports a missing name, another interface and an
// absent registry just as the other commands do.
TEST_F(TpctlTest, FuzzFindsNothingInTheReferenceServiceOrWhatCannotBeFuzzed) {
    ASSERT_EQ(run({"fuzz", "--seconds", "1", "--seed", "5", "--timeout", "5"}), kExitOk) << err.str();
    // Only the start of the output is compared, as the number of steps a second allows differs
    // from machine to machine.
    EXPECT_EQ(out.str().rfind("fuzzing vendor.quarn.hardware.tp.ITouchscreen/default for 1 s with seed 5, each step "
                              "bounded by 5 s\ntpctl fuzz: vendor.quarn.hardware.tp.ITouchscreen/default: no fault in ",
                              0),
              0u)
            << out.str();
    EXPECT_EQ(run({"fuzz", "none/x"}), kExitNotFound);
    EXPECT_EQ(err.str(),
              "tpctl: 'none/x' is not registered; registered: " + std::string(kDefaultService) + ", other/x\n");
    EXPECT_EQ(run({"fuzz", "own/x"}), kExitNotFound);
    EXPECT_EQ(err.str(), "tpctl: 'own/x' is not a vendor.quarn.hardware.tp.ITouchscreen\n");
    registryStatus = STATUS_DEAD_OBJECT;
    EXPECT_EQ(run({"fuzz"}), kExitUnavailable);
    EXPECT_EQ(err.str(), "tpctl: no service registry runs on the binder device (start servicemanager)\n");
    ASSERT_EQ(run({"fuzz", "--help"}), kExitOk);
    EXPECT_NE(out.str().find("8 fuzz found a crash, 9 a hang, 10 a contract violation"), std::string::npos);
}

TEST_F(TpctlTest, FuzzReportsAViolationAsTheFewestCommandLinesThatReplayIt) {
    // An exception code that is for the binder runtime's own use and that no service should answer
    // with, so the fuzzer has something to find in one operation while the rest behave.
    service->snrAnswer = [] { return ndk::ScopedAStatus::fromExceptionCode(EX_HAS_REPLY_HEADER); };
    // The 30 seconds are a bound, not the expected length. The exit code already says what kind of
    // fault it was.
    ASSERT_EQ(run({"fuzz", "--seconds", "30", "--seed", "2", "--timeout", "5"}), kExitViolation) << err.str();
    const std::string found = out.str();
    EXPECT_NE(found.find("hwTsSnrTest answered EX_HAS_REPLY_HEADER (-128), which ITouchscreen does not answer"),
              std::string::npos)
            << found;
    // Whatever else the run did, the one call shows it.
    const std::string t = "tpctl --service 'vendor.quarn.hardware.tp.ITouchscreen/default' --timeout 5 ";
    // The reproduction has to be a single call, however many steps came before it, with every
    // option needed to run it as it stands. The seed and the time-out are repeated so the whole
    // run can be done again.
    EXPECT_NE(found.find("\nreproduction (the last command shows the fault):\n  " + t +
                         "call hwTsSnrTest --\nthe same "
                         "runs again, against the service started afresh: tpctl fuzz "
                         "'vendor.quarn.hardware.tp.ITouchscreen/default' --seed 2 --timeout 5\n"),
              std::string::npos)
            << found;
    // Its steps replay it.
    ASSERT_EQ(run({"fuzz", "--replay", "call hwTsSetGloveMode true", "--replay", "call hwTsSnrTest"}), kExitViolation);
    EXPECT_NE(out.str().find(": violation replaying the steps: hwTsSnrTest answered EX_HAS_REPLY_HEADER"),
              std::string::npos)
            << out.str();
    // With the hook gone the same step finds nothing, which shows that the fault came from the
    // service's answer and not from the replay.
    service->snrAnswer = nullptr;
    ASSERT_EQ(run({"fuzz", "--replay", "call hwTsSnrTest"}), kExitOk);
    EXPECT_EQ(out.str(), "tpctl fuzz: vendor.quarn.hardware.tp.ITouchscreen/default: no fault in 1 step\n");
}

// Events are pushed from inside the hook that runs once tpctl listens, so they arrive in a known
// order without a second thread or any waiting.
TEST_F(TpctlTest, ListenPrintsEventsInOrderUntilTheCount) {
    // In one process an earlier listen's callbacks stay registered: each listen adds its own pair.
    size_t listens = 0;
    // Also checks that both callbacks are registered by the time listening begins. The counts grow
    // by one with each listen, because the earlier ones are still registered in the same process.
    whileListening = [this, &listens] {
        ++listens;
        EXPECT_EQ(service->touchCallbackCount(), listens);
        EXPECT_EQ(service->gripCallbackCount(), listens);
        service->pushTouch(10, 20);
        service->pushGrip({1, -2, 3});
        // Quotes, a newline and an escape sequence in one text: printed raw, it would break the
        // line in two and clear a terminal.
        service->pushTPEvent(4, 5, "say \"hi\"\n\x1b[2J");
        service->pushTouch(99, 99);  // past the count
    };
    // Standard output holds the events alone: the header and the footer go to standard error.
    ASSERT_EQ(run({"listen", "--count", "3"}), kExitOk) << err.str();
    EXPECT_EQ(out.str(),
              "touch x=10 y=20\n"
              "grip [1, -2, 3]\n"
              "tp 4 5 \"say \\\"hi\\\"\\n\\x1b[2J\"\n");
    EXPECT_EQ(err.str(), "listening to vendor.quarn.hardware.tp.ITouchscreen/default, 3 events\n3 events received\n");
    // JSON events carry their time; --timestamps puts it before each text line.
    ASSERT_EQ(run({"listen", "--json", "--count", "3"}), kExitOk) << err.str();
    EXPECT_EQ(
            withoutTimes(out.str()),
            "{\"event\":\"touch\",\"x\":10,\"y\":20,\"time\":\"TIME\"}\n"
            "{\"event\":\"grip\",\"data\":[1,-2,3],\"time\":\"TIME\"}\n"
            "{\"event\":\"tp\",\"first\":4,\"second\":5,\"text\":\"say \\\"hi\\\"\\n\\u001b[2J\",\"time\":\"TIME\"}\n");
    // With --json neither header nor footer is printed, so standard error stays empty on success.
    EXPECT_EQ(err.str(), "");
    // The limit of 2 also shows that the later events of the hook, the tp text and both touches
    // past it, are left out.
    ASSERT_EQ(run({"listen", "--timestamps", "--count=2"}), kExitOk) << err.str();
    EXPECT_EQ(withoutTimes(out.str()), "TIME touch x=10 y=20\nTIME grip [1, -2, 3]\n");
}

TEST_F(TpctlTest, ListenRecordsTheEventsAsAScriptWithTheirDelaysAndSaysWhatNoLineHolds) {
    const std::string path = ::testing::TempDir() + "tpctl-listen.script";
    // A static constant needs no capture, so the hook below can use it beside this.
    static constexpr int kPauseMs = 120;
    whileListening = [this] {
        // Four events with two pauses: the touch, a pause, the grip data, a pause, then two texts
        // at once. The first text has a newline and cannot be written as a script line; the second
        // has quotes and a hash that must not be taken for a comment.
        service->pushTouch(10, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
        service->pushGrip({1, -2, 3});
        std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
        service->pushTPEvent(4, 5, "two\nlines");
        service->pushTPEvent(6, 7, "glove \"on\" # kept");
    };
    ASSERT_EQ(run({"listen", "--count", "4", "--record=" + path}), kExitOk) << err.str();
    // Standard output is as without --record; what no line holds is said once, on standard error.
    EXPECT_EQ(out.str(),
              "touch x=10 y=20\ngrip [1, -2, 3]\ntp 4 5 \"two\\nlines\"\ntp 6 7 \"glove \\\"on\\\" # kept\"\n");
    // The left-out event is named by its place among those received, which is 3, and not by a line
    // of the file.
    EXPECT_NE(err.str().find("tpctl: --record " + path +
                             ": event 3 is left out: a script has no line for a tp text with a newline"),
              std::string::npos)
            << err.str();
    std::vector<ScriptEvent> events;
    std::string error;
    ASSERT_TRUE(loadScript(path, &events, &error)) << error;
    // Four events counted towards --count, but only three are in the script: being left out of the
    // file does not mean being left out of the listen.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].type, ScriptEvent::Touch);
    EXPECT_EQ(events[0].first, 10);
    EXPECT_EQ(events[1].values, (std::vector<int32_t>{1, -2, 3}));
    EXPECT_EQ(events[2].text, "glove \"on\" # kept");
    // Each delay counts from the event before it that was written: the pauses are in them, and the left-out event
    // takes none of the second pause from the event after it.
    EXPECT_GE(events[1].afterMs, uint32_t(kPauseMs));
    // The second text comes right after the left-out one, yet its delay must cover the pause that
    // follows the grip data. Counted from the left-out event instead, it would be close to 0 ms.
    EXPECT_GE(events[2].afterMs, uint32_t(kPauseMs));
    std::ifstream file(path);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The file starts with a comment line that tells how to send the events again, and the parser
    // above skipped it.
    EXPECT_EQ(text.rfind("# the events tpctl listen received from vendor.quarn.hardware.tp.ITouchscreen/default; "
                         "tp-service --script " +
                                 path + " sends them again\n",
                         0),
              0u)
            << text;
    EXPECT_NE(text.find("\n# left out: tp 4 5 \"two\\nlines\"\n"), std::string::npos) << text;

    // A file that cannot be written fails the listen before anything is registered.
    whileListening = nullptr;
    const size_t touch = service->touchCallbackCount();
    // The count of callbacks is taken before this and compared after it, which proves that the
    // file was opened before the service was asked to register anything.
    EXPECT_EQ(run({"listen", "--count", "1", "--record", "/nonexistent/x.script"}), kExitUsage);
    EXPECT_EQ(err.str(), "tpctl: --record /nonexistent/x.script: cannot be written: No such file or directory\n");
    EXPECT_EQ(service->touchCallbackCount(), touch);
    // One that opens but takes nothing likewise: its first line is flushed before anything is registered.
    EXPECT_EQ(run({"listen", "--count", "1", "--record", "/dev/full"}), kExitUsage);
    EXPECT_EQ(err.str(), "tpctl: --record /dev/full: cannot be written: No space left on device\n");
    EXPECT_EQ(service->touchCallbackCount(), touch);
    EXPECT_EQ(run({"listen", "--record="}), kExitUsage);
    EXPECT_NE(err.str().find("--record needs a file"), std::string::npos) << err.str();
}

// Without --count, reaching the end of the time is a success however many events came. With it,
// too few events is a time-out, and the message gives both numbers.
TEST_F(TpctlTest, ListenEndsAfterItsSecondsAndFailsWhenTheCountDidNotArrive) {
    whileListening = [this] { service->pushTouch(1, 2); };
    ASSERT_EQ(run({"listen", "--seconds", "0"}), kExitOk) << err.str();
    EXPECT_EQ(out.str(), "touch x=1 y=2\n");
    EXPECT_EQ(err.str(), "listening to vendor.quarn.hardware.tp.ITouchscreen/default, 0 s at most\n1 event received\n");
    whileListening = nullptr;
    // A twentieth of a second in which nothing arrives. The header prints both limits, the time
    // and the count.
    EXPECT_EQ(run({"listen", "--seconds", "0.05", "--count", "1"}), kExitTimeout);
    EXPECT_EQ(err.str(),
              "listening to vendor.quarn.hardware.tp.ITouchscreen/default, 1 event, 0.05 s at most\n"
              "tpctl: 0 of 1 event arrived within 0.05 s\n");
    whileListening = [this] { service->pushTouch(1, 2); };
    // The event that did arrive is printed before the error object, so a reader of the JSON lines
    // gets the data as well as the failure.
    EXPECT_EQ(run({"--json", "listen", "--seconds", "0", "--count", "2"}), kExitTimeout);
    EXPECT_NE(withoutTimes(out.str()).find(
                      "{\"event\":\"touch\",\"x\":1,\"y\":2,\"time\":\"TIME\"}\n{\"error\":\"timeout\""),
              std::string::npos)
            << out.str();
    EXPECT_NE(out.str().find("\"received\":1,\"message\":\"1 of 2 events arrived within 0 s\""), std::string::npos)
            << out.str();
}

// The dump reflects a setting made by a call just before, which shows that it comes from the live
// service and not from a fixed text.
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

// Follows a dump from no arguments to its largest size. Output written before a refusal is still
// shown, so the service's own explanation stands on standard output and the status on standard
// error.
TEST_F(TpctlTest, DumpWritesThroughThePipeWithItsArgumentsWhateverItsSize) {
    ASSERT_EQ(run({"dump", "--", "callbacks"}), kExitOk) << err.str();
    EXPECT_EQ(out.str(), "callbacks: touch 0, grip 0\n");
    // The service's own refusal: what it wrote, then its status.
    EXPECT_EQ(run({"dump", "--", "modes", "--nonsense"}), kExitRemote);
    EXPECT_EQ(out.str(), "unknown dump section '--nonsense' (modes, features, callbacks)\n");
    EXPECT_EQ(err.str(), "tpctl: dump: the service answered STATUS_BAD_VALUE (-22)\n");
    // A service of another interface, named in place of --service.
    ASSERT_EQ(run({"dump", "own/x", "--", "a", "b c", "--json"}), kExitOk) << err.str();
    EXPECT_EQ(out.str(), "own dump: a b c --json\n");
    ASSERT_EQ(run({"--json", "dump", "own/x"}), kExitOk) << err.str();
    EXPECT_EQ(out.str(), "{\"service\":\"own/x\",\"dump\":\"own dump: \\n\"}\n");
    // Every configuration the limits allow, each at its largest: many times a pipe's buffer and more than any
    // transaction could carry back.
    int32_t result = 0;
    // Fills the service directly, without the loopback: 64 configurations of 16384 bytes make
    // 1048576 bytes, many times what a pipe holds. The dump can only succeed if tpctl reads while
    // the service writes.
    for (int32_t feature = 0; feature < static_cast<int32_t>(example::kMaxFeatureConfigs); ++feature) {
        ASSERT_TRUE(
                service->hwSetFeatureConfig(feature, std::string(example::kMaxConfigBytes, 'a' + feature % 26), &result)
                        .isOk());
    }
    ASSERT_EQ(run({"dump", "--", "features"}), kExitOk) << err.str();
    // Cuts the same stretch out of the full state text, from the first feature on, for as many
    // bytes as were printed. The section must match it byte for byte.
    EXPECT_EQ(out.str(), service->describe().substr(service->describe().find("feature 0:"), out.str().size()));
    EXPECT_GT(out.str().size(), example::kMaxFeatureConfigs * example::kMaxConfigBytes);
    // Each configuration is one letter repeated, chosen by the feature's number: 63 % 26 is 11,
    // and the letter 11 places after a is l.
    EXPECT_NE(out.str().find("feature 63: \"" + std::string(example::kMaxConfigBytes, 'l') + "\"\n"),
              std::string::npos);
}

// Follows a shell command's three descriptors all the way through. What the command writes must
// arrive there untouched, while tpctl's own streams hold only its verdict.
TEST_F(TpctlTest, ShellRunsTheCommandWithTheThreeDescriptorsAndFailsWithIt) {
    // One client of each kind is registered first, so that commands which send events have
    // somebody to reach and the counters can show later what was really sent.
    auto touch = ndk::SharedRefBase::make<Counter>();
    auto grip = ndk::SharedRefBase::make<GripCounter>();
    ndk::SpAIBinder touchRemote(ABinderHost_newLoopback(touch->asBinder().get()));
    ndk::SpAIBinder gripRemote(ABinderHost_newLoopback(grip->asBinder().get()));
    int32_t registered = -1;
    ASSERT_TRUE(service->hwTsSetCallback(ITPCallback::fromBinder(touchRemote), &registered).isOk());
    ASSERT_TRUE(service->hwTsSetGripCallback(ITPGripCallback::fromBinder(gripRemote), &registered).isOk());
    bool on = false;
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int code;
        std::string out;    // the command's output, whole
        std::string err;    // the command's error, a part of it
        std::string tpctl;  // tpctl's own error line
    };
    const std::string failed = "tpctl: shell: the command answered STATUS_BAD_VALUE (-22)\n";
    // Built after the registrations, because the row for state takes its expected text from the
    // service at this point and must already include both callbacks. The second row for events
    // holds a good line before a bad one, and nothing of it may be sent.
    const std::vector<Case> cases = {
            {{"shell", "--", "touch", "1", "2"}, "", kExitOk, "touch sent to 1 callback\n", "", ""},
            {{"shell", "--", "events"},
             "touch 3 4\n\ntp 5 6 hi  there\ngrip 7,8\n",
             kExitOk,
             "3 events sent\n",
             "",
             ""},
            {{"shell", "--", "events"},
             "touch 3 4\ngrip 7,x\n",
             kExitRemote,
             "",
             "events: line 2: usage: grip V1,V2,... (int32s)\n",
             failed},
            {{"shell", "--", "tp", "1"}, "", kExitRemote, "", "usage: tp A B [TEXT...]", failed},
            {{"shell", "--", "frob", "x"},
             "",
             kExitRemote,
             "",
             "unknown command 'frob'; 'help' lists the commands",
             failed},
            {{"shell", "--", "events", "x"},
             "",
             kExitRemote,
             "",
             "events takes no arguments: it reads its standard input",
             failed},
            {{"shell", "--", "state", "x"}, "", kExitRemote, "", "state takes no arguments\n", failed},
            {{"shell", "--", "state"}, "", kExitOk, service->describe(), "", ""},
            {{"shell", "own/x", "--", "ok", "--help"}, "copied\x01", kExitOk, "copied\x01", "ok --help", ""},
            {{"shell", "own/x", "--", "no"},
             "",
             kExitRemote,
             "",
             "no",
             "tpctl: shell: 'own/x' answered STATUS_INVALID_OPERATION (-38): it has no shell command, or refused "
             "this one\n"},
            {{"shell", "own/x", "--", "refuse"},
             "",
             kExitRemote,
             "",
             "refuse",
             "tpctl: shell: the command answered STATUS_PERMISSION_DENIED (-1): uid " + std::to_string(geteuid()) +
                     " is refused (tp-service trusts a uid given with --allow-uid)\n"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        // Each case gets new pipes, since the last ones were drained and their write ends are
        // closed.
        shellIn = Pipe();
        shellOut = Pipe();
        shellErr = Pipe();
        // Written before tpctl runs, with nobody reading yet. That works only because the inputs
        // here are far smaller than a pipe's buffer; the large input further down uses a file for
        // that reason.
        ASSERT_EQ(::write(shellIn.write.get(), c.input.data(), c.input.size()), ssize_t(c.input.size()));
        // Closing the write end is what ends the command's input. Left open, commands that read to
        // the end would run until the time-out.
        shellIn.write.set(-1);
        EXPECT_EQ(run(c.args), c.code);
        EXPECT_EQ(shellOut.drain(), c.out);
        const std::string commandErr = shellErr.drain();
        EXPECT_NE(commandErr.find(c.err), std::string::npos) << commandErr;
        // Finding an empty text succeeds whatever the error holds, so the rows that expect no
        // error need this exact comparison as well.
        if (c.err.empty()) {
            EXPECT_EQ(commandErr, "");
        }
        EXPECT_EQ(err.str(), c.tpctl);
        EXPECT_EQ(out.str(), "");
    }
    // Input past its bound is refused whole (a file, as more than a pipe's buffer is written before tpctl runs).
    shellOut = Pipe();
    shellErr = Pipe();
    // The stream is only a convenient way to write the file; the descriptor taken from it below
    // becomes the command's input.
    FILE* big = std::tmpfile();
    ASSERT_NE(big, nullptr);
    const std::string touchLine = "touch 9 9\n";
    // Each line has 10 bytes and the bound is 1048576, so the loop writes 104858 lines, which is
    // 1048580 bytes: 4 past the bound.
    for (size_t n = 0; n <= example::kMaxShellInput / touchLine.size(); ++n) std::fputs(touchLine.c_str(), big);
    // The text must leave the stream's buffer and the position must go back to the start before
    // the descriptor is duplicated, as the duplicate shares the position and would otherwise read
    // nothing.
    std::fflush(big);
    std::rewind(big);
    // A duplicate, so that closing the stream on the next line leaves this one open.
    shellIn.read.set(dup(fileno(big)));
    std::fclose(big);
    EXPECT_EQ(run({"shell", "--", "events"}), kExitRemote);
    EXPECT_EQ(shellErr.drain(), "events: more than 1048576 bytes of input; nothing was sent\n");
    EXPECT_EQ(shellOut.drain(), "");
    // Two touches: one from the touch command and one from the good events input. Neither the
    // input with a bad second line nor the one past the bound added to it, although both begin
    // with valid touches.
    EXPECT_EQ(touch->touches, 2);
    EXPECT_EQ(touch->tp, 1);
    EXPECT_EQ(grip->grips, 1);
    // Pipes whose input is already at its end, for commands that need none.
    auto freshPipes = [this] {
        shellIn = Pipe();
        shellOut = Pipe();
        shellErr = Pipe();
        shellIn.write.set(-1);
    };
    // help lists every command; reset forgets the settings and keeps the callbacks.
    ASSERT_TRUE(service->hwTsSetGloveMode(true, &on).isOk());
    // The order is meant: help must leave the settings alone, and reset comes last so that the
    // glove mode switched on above is seen to be off afterwards.
    for (const std::string command : {"help", "reset"}) {
        freshPipes();
        ASSERT_EQ(run({"shell", "--", command}), kExitOk) << err.str();
        const std::string text = shellOut.drain();
        if (command == "help") {
            for (const char* name : {"help", "touch X Y", "tp A B", "grip V1", "events", "state", "reset"}) {
                EXPECT_NE(text.find("\n  " + std::string(name)), std::string::npos) << name << "\n" << text;
            }
        }
    }
    EXPECT_EQ(service->describe().rfind("glove mode: off\n", 0), 0u) << service->describe();
    EXPECT_NE(service->describe().find("callbacks: touch 1, grip 1"), std::string::npos) << service->describe();
    // The result in JSON, on success and on failure, with the command's output in it: standard output holds JSON
    // alone, and the output descriptor is not written.
    shellIn = Pipe();
    shellOut = Pipe();
    shellErr = Pipe();
    // A control byte is part of the input, so the copy in the JSON output has to be escaped.
    ASSERT_EQ(::write(shellIn.write.get(), "in\x01", 3), 3);
    shellIn.write.set(-1);
    ASSERT_EQ(run({"--json", "shell", "own/x", "--", "ok"}), kExitOk);
    EXPECT_EQ(out.str(),
              "{\"service\":\"own/x\",\"result\":0,\"resultName\":\"STATUS_OK\",\"output\":\"in\\u0001\"}\n");
    EXPECT_EQ(shellOut.drain(), "");
    // Only the output moves into the JSON object. What the command writes to its error still goes
    // to the error descriptor.
    EXPECT_EQ(shellErr.drain(), "ok");
    freshPipes();
    EXPECT_EQ(run({"--json", "shell", "own/x", "--", "no"}), kExitRemote);
    ASSERT_TRUE(validJson(out.str())) << out.str();
    const Json j = Json::parse(out.str());
    EXPECT_EQ(j["error"], "command failed");
    EXPECT_EQ(j["result"], STATUS_INVALID_OPERATION);
    EXPECT_EQ(j["resultName"], "STATUS_INVALID_OPERATION");
    EXPECT_EQ(j["exitCode"], kExitRemote);
}

// tpctl relays its input to the shell command and stops at the time-out: the command reads the end of its input
// there, and what comes to tpctl's input later stays where it is, read by no one.
TEST_F(TpctlTest, AShellCommandsInputEndsAtTheTimeoutAndTpctlsInputIsNotReadAfter) {
    // The test keeps the input open: only the time-out ends it.
    const std::string first = "touch 1 2\n", later = "touch 3 4\n";
    // The first line alone is not the end of the input, so the command keeps reading until tpctl
    // closes its side at the time-out.
    ASSERT_EQ(::write(shellIn.write.get(), first.data(), first.size()), ssize_t(first.size()));
    EXPECT_EQ(run({"--timeout", "1", "shell", "--", "events"}), kExitTimeout);
    // The message names what the service does with the call: serving it, for about the time-out.
    const std::regex told(
            "tpctl: '" + std::string(kDefaultService) +
            "' did not answer shell within 1 s: it is serving shellCommand for (0\\.9|1|1\\.[0-9]) s; its "
            "input ended there\n");
    // The whole message must match. The serving time is measured, so from 0.9 s up to just under 2
    // s is let through for a time-out of 1 s.
    EXPECT_TRUE(std::regex_match(err.str(), told)) << err.str();
    // The command had what came before, then its input's end.
    EXPECT_EQ(shellOut.drain(), "1 event sent\n");
    ASSERT_EQ(::write(shellIn.write.get(), later.data(), later.size()), ssize_t(later.size()));
    int pending = 0;
    // Asks the pipe how many bytes are waiting in it. A relay thread still reading after the
    // time-out would have taken them, and fewer than the 10 written would be left.
    ASSERT_EQ(ioctl(shellIn.read.get(), FIONREAD, &pending), 0);
    EXPECT_EQ(pending, int(later.size()));
}

// The description comes from tables built into the tool. With the registry set to fail, an attempt
// to ask it would end the command with an error.
TEST_F(TpctlTest, DescribeListsEachInterfaceFromItsWireTableWithoutAskingTheService) {
    registryStatus = STATUS_DEAD_OBJECT;  // nothing is asked of the registry either
    ASSERT_EQ(run({"describe"}), kExitOk) << err.str();
    const std::string text = out.str();
    for (const std::string& line : {
                 "interface vendor.quarn.hardware.tp.ITouchscreen version 1, hash " +
                         aidl::vendor::quarn::hardware::tp::ITouchscreen::hash + "\n",
                 std::string("    1  int hwSetFeatureConfig(int feature, String config)\n"),
                 std::string("    7  boolean hwTsGetGripData(out int[] gripData)\n"),
                 std::string("    9  ITPIntString hwTsRunCommand(String command, String argument)\n"),
                 std::string("   13  int hwTsSetCallback(ITPCallback callback)\n"),
                 std::string("   23  ITPIntString hwTsStylusCalibrationMmiTest()\n"),
                 std::string("interface vendor.quarn.hardware.tp.ITPCallback version 1"),
                 std::string("    2  oneway void notifyTPEvents(int first, int second, String text)\n"),
                 std::string("    1  oneway void notifyGripEvents(int[] data)\n"),
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    ASSERT_EQ(run({"describe", "--json"}), kExitOk) << err.str();
    // The JSON form is one object per interface on a line of its own, in the order of the
    // touchscreen, its callback and the grip callback.
    std::istringstream lines(out.str());
    std::vector<Json> described;
    for (std::string line; std::getline(lines, line);) {
        ASSERT_TRUE(validJson(line)) << line;
        described.push_back(Json::parse(line));
    }
    ASSERT_EQ(described.size(), 3u);
    EXPECT_EQ(described[0]["descriptor"], aidl::vendor::quarn::hardware::tp::ITouchscreen::descriptor);
    EXPECT_EQ(described[0]["hash"], aidl::vendor::quarn::hardware::tp::ITouchscreen::hash);
    EXPECT_EQ(described[0]["version"], aidl::vendor::quarn::hardware::tp::ITouchscreen::version);
    // The number of operations expected of each interface in that order. The first is taken from
    // the operation table, so both tables have to agree.
    const std::vector<size_t> counts = {operations().size(), 2, 1};
    for (size_t i = 0; i < described.size(); ++i) {
        const Json& ops = described[i]["operations"];
        ASSERT_EQ(ops.size(), counts[i]);
        for (size_t n = 0; n < ops.size(); ++n) {
            // Codes are numbered from 1 without gaps, in the table's order, so the entry at index
            // n has the code n + 1.
            EXPECT_EQ(ops[n]["code"], n + 1) << ops[n];
            // Only the callbacks are one-way.
            EXPECT_EQ(ops[n]["oneway"], i > 0) << ops[n];
            if (i == 0) {
                EXPECT_EQ(ops[n]["name"], operations()[n].name);
            }
        }
    }
    // Index 6 is the operation with code 7, hwTsGetGripData. Its array is marked as going out, and
    // the boolean answer is listed apart from it.
    EXPECT_EQ(described[0]["operations"][6]["params"],
              Json::parse("[{\"name\":\"gripData\",\"type\":\"int[]\",\"direction\":\"out\"}]"));
    EXPECT_EQ(described[0]["operations"][6]["result"], "boolean");
}

// The three sources of JSON arguments in turn: an object by name, an array by position and
// standard input. The service's state afterwards shows that each value reached the right
// parameter.
TEST_F(TpctlTest, CallTakesItsArgumentsAsJsonByNameInOrderOrFromStandardInput) {
    // The keys are out of order on purpose, and one number is given as a string, which is read
    // with the same syntax as a word on the command line: 0x2 arrives as 2.
    ASSERT_EQ(run({"call", "hwTsSetDozeMode", "--json-args", "{\"arg2\":3,\"mode\":1,\"arg1\":\"0x2\"}"}), kExitOk)
            << err.str();
    EXPECT_NE(service->describe().find("doze mode: 1 2 3"), std::string::npos) << service->describe();
    ASSERT_EQ(run({"call", "--json-args=[true,0,0,-1,10]", "hwTsSetCoverWindowSize"}), kExitOk) << err.str();
    EXPECT_NE(service->describe().find("cover window: on (0,0)-(-1,10)"), std::string::npos) << service->describe();
    const std::string config = "{\"config\": \"a \\\"b\\\"\"}";
    // The dash makes call read the arguments from the same input that the shell command uses. It
    // has to be closed, because the JSON is complete only once the input ends.
    ASSERT_EQ(::write(shellIn.write.get(), config.data(), config.size()), ssize_t(config.size()));
    shellIn.write.set(-1);
    ASSERT_EQ(run({"call", "hwTsSetAftConfig", "--json-args", "-"}), kExitOk) << err.str();
    EXPECT_NE(service->describe().find("config \"a \"b\"\""), std::string::npos) << service->describe();
    const std::string usage = "\nusage: tpctl call hwTsSetDozeMode mode:int32 arg1:int32 arg2:int32\n";
    // Each of these must be refused before the service is called. A number written as a string
    // still obeys the rule on leading zeros, and a plain JSON number may have neither a fraction
    // nor a size past int32.
    const std::vector<std::pair<std::string, std::string>> bad = {
            {"{\"mode\":1,\"arg1\":2}", "hwTsSetDozeMode: arg2 is missing" + usage},
            {"{\"mdoe\":1,\"arg1\":2,\"arg2\":3}",
             "hwTsSetDozeMode has no parameter 'mdoe' (did you mean 'mode'?)" + usage},
            {"{\"mode\":1.5,\"arg1\":2,\"arg2\":3}",
             "hwTsSetDozeMode: mode: 1.5 is not an int32 (an integer from -2147483648 to 2147483647)" + usage},
            {"{\"mode\":2147483648,\"arg1\":2,\"arg2\":3}", "mode: 2147483648 is not an int32"},
            {"{\"mode\":true,\"arg1\":2,\"arg2\":3}", "mode: true is not an int32"},
            {"{\"mode\":\"010\",\"arg1\":2,\"arg2\":3}", "mode: '010' is not an int32: a number has no leading zeros"},
            {"[1,2]", "hwTsSetDozeMode takes 3 arguments, the array has 2" + usage},
            {"{\"mode\":", "--json-args takes a JSON object of the parameters by name"},
            {"7", "--json-args takes a JSON object"},
    };
    for (const auto& [json, why] : bad) {
        SCOPED_TRACE(json);
        EXPECT_EQ(run({"call", "hwTsSetDozeMode", "--json-args", json}), kExitUsage);
        EXPECT_NE(err.str().find(why), std::string::npos) << err.str();
        EXPECT_EQ(out.str(), "");
    }
    // JSON values keep their own types: the number 1 is no bool here, although the word 0 is taken
    // as one on the command line.
    EXPECT_EQ(run({"call", "hwTsSetGloveMode", "--json-args", "{\"enable\":1}"}), kExitUsage);
    EXPECT_EQ(err.str(),
              "tpctl: hwTsSetGloveMode: enable: 1 is not a bool (true or false)\nusage: tpctl call "
              "hwTsSetGloveMode enable:bool\n");
    // Words and JSON together are refused even though they agree, so there is no question of which
    // one counts.
    EXPECT_EQ(run({"call", "hwTsSetGloveMode", "on", "--json-args", "{\"enable\":true}"}), kExitUsage);
    EXPECT_NE(err.str().find("takes its arguments as words or --json-args, not both"), std::string::npos);
}

// The option asks for JSON by itself, without --json beside it, and lays out errors the same way
// as results.
TEST_F(TpctlTest, PrettyJsonIsIndentedAndStillOneValue) {
    ASSERT_EQ(run({"--pretty", "call", "hwTsSnrTest"}), kExitOk) << err.str();
    EXPECT_EQ(out.str(),
              "{\n  \"operation\": \"hwTsSnrTest\",\n  \"status\": \"ok\",\n  \"results\": {\n    \"result\": 42\n  "
              "}\n}\n");
    EXPECT_EQ(run({"--pretty", "--service", "x/y", "version"}), kExitNotFound);
    ASSERT_TRUE(validJson(out.str())) << out.str();
    EXPECT_NE(out.str().find("\n  \"error\": \"not found\",\n"), std::string::npos) << out.str();
}

// Such a service answers a dump with success and writes nothing. tpctl must not pass that off as
// an empty dump, so it reports exit code 5 as it does for a refusal.
TEST_F(TpctlTest, AServiceWithoutADumpOrAShellCommandIsToldSoWithExit5) {
    // Ends the input beforehand, so the shell run below does not wait for more of it.
    shellIn.write.set(-1);
    EXPECT_EQ(run({"dump", "bare/x"}), kExitRemote);
    EXPECT_EQ(err.str(), "tpctl: 'bare/x' has no dump: it answered STATUS_OK and wrote nothing\n");
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(run({"shell", "bare/x", "--", "help"}), kExitRemote);
    EXPECT_EQ(err.str(),
              "tpctl: shell: 'bare/x' answered STATUS_INVALID_OPERATION (-38): it has no shell command, or refused "
              "this one\n");
    EXPECT_EQ(run({"--json", "dump", "bare/x"}), kExitRemote);
    ASSERT_TRUE(validJson(out.str())) << out.str();
    EXPECT_EQ(Json::parse(out.str())["error"], "no dump");
}

TEST_F(TpctlTest, ListenEndsWithExit4WhenTheServiceDies) {
    // The service's process ends before tpctl links to its death, right after both registrations (their replies
    // still arrive), or while it listens.
    const std::vector<std::pair<std::string, std::function<void()>*>> cases = {
            {"before the registrations", &beforeRegistering},
            {"right after the registrations", &service->afterGripRegistration},
            {"while listening", &whileListening},
    };
    // Each row holds a pointer to the hook it uses, as the hooks belong to different objects, two
    // to the fixture and one to the service. The hook is taken out again at the end of the round,
    // so that it cannot kill the next round's loopback.
    for (const auto& [when, hook] : cases) {
        SCOPED_TRACE(when);
        // The previous round killed its loopback, so each one needs a new one around the same
        // service.
        remote = ndk::SpAIBinder(ABinderHost_newLoopback(service->asBinder().get()));
        // The hook gets the bare pointer by value. The fixture's remote keeps the object alive
        // through the whole round.
        AIBinder* dying = remote.get();
        *hook = [dying] { ABinderHost_killLoopback(dying); };
        // The bound only ends a listen that missed the death; one that sees it ends as soon as it is told.
        EXPECT_EQ(run({"listen", "--seconds", "30"}), kExitTransaction) << out.str() << err.str();
        EXPECT_NE(err.str().find("tpctl: '" + std::string(kDefaultService) + "' died\n"), std::string::npos)
                << out.str() << err.str();
        *hook = nullptr;
    }
}

// Help wins wherever it stands among the arguments, also when all of them are there and the call
// could be made. The state checked afterwards has to be that of a new service.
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
    // Includes the start of the line that follows, so the doze mode is seen to be exactly 0 0 0
    // and not merely to begin so.
    EXPECT_NE(service->describe().find("doze mode: 0 0 0\nwake"), std::string::npos) << service->describe();
    EXPECT_NE(service->describe().find("config \"\"\n"), std::string::npos) << service->describe();
    // After "--" every word is an argument as it is.
    ASSERT_EQ(run({"call", "hwTsSetAftConfig", "--", "--help"}), kExitOk) << err.str();
    EXPECT_EQ(out.str(), "hwTsSetAftConfig: ok\n  result = 0\n");
    EXPECT_NE(service->describe().find("config \"--help\"\n"), std::string::npos) << service->describe();
    // The first double dash ends the options, the second is the command argument itself and -h the
    // next one. The service then complains about a command named --.
    ASSERT_EQ(run({"call", "hwTsRunCommand", "--", "--", "-h"}), kExitOk) << err.str();
    EXPECT_NE(out.str().find("unknown command: --\""), std::string::npos) << out.str();
    EXPECT_EQ(run({"call", "hwTsSetAftConfig", "--", "a", "b"}), kExitUsage);
    EXPECT_NE(err.str().find("takes 1 argument, got 2"), std::string::npos) << err.str();
}

TEST_F(TpctlTest, DumpShowsControlBytesEscapedAndItsJsonIsOneValidObject) {
    // A setting with quotes, a newline, control bytes (a terminal's clear-screen among them) and bytes that are
    // not UTF-8, all of which dump shows.
    ASSERT_EQ(run({"call", "hwTsSetAftConfig", std::string("say \"hi\"\n\x01 \x1b[2J\xc2\x9b \xff\xc3( \xe2\x82\xac")}),
              kExitOk);
    ASSERT_EQ(run({"dump"}), kExitOk) << err.str();
    // Control bytes appear as \x escapes, the two-byte control character as both of its bytes.
    // Quotes, the newline and bytes that are not UTF-8 pass through unchanged, so the layout of
    // the dump is kept.
    EXPECT_NE(out.str().find("config \"say \"hi\"\n\\x01 \\x1b[2J\\xc2\\x9b \xff\xc3( \xe2\x82\xac\"\n"),
              std::string::npos)
            << out.str();
    ASSERT_EQ(run({"--json", "dump"}), kExitOk) << err.str();
    const std::string text = out.str();
    ASSERT_FALSE(text.empty());
    // The only newline is the one that ends the output; those inside the dump are escaped, which
    // keeps the object on one line.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
    ASSERT_TRUE(validJson(text)) << text;
    const std::string dump = Json::parse(text)["dump"];
    // The JSON string keeps the control characters themselves and replaces what is not UTF-8: the
    // byte ff, and the c3 that is followed by a bracket, each become one U+FFFD. The euro sign
    // after them is well formed and stays.
    EXPECT_NE(dump.find("config \"say \"hi\"\n\x01 \x1b[2J\xc2\x9b \xef\xbf\xbd\xef\xbf\xbd( \xe2\x82\xac\"\n"),
              std::string::npos)
            << text;
}

// ---- The tap: records of real calls, decoded from the wire tables; captures ----

// A monitor attached to this process through a local binder: the records of the calls that cross a loopback.
class TapTest : public ::testing::Test {
   protected:
    void SetUp() override {
        // A socket that keeps message borders, so that one receive gives one whole record and no
        // record has to be cut out of a stream.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, mPair), 0);
        ASSERT_EQ(ABinderHost_attachMonitor(mService->asBinder().get(), mPair[1]), STATUS_OK);
        ::close(mPair[1]);
        // The calls go through a loopback, so each one is seen from both of its sides in this one
        // process: once as made and once as served.
        mRemote = ndk::SpAIBinder(ABinderHost_newLoopback(mService->asBinder().get()));
        mProxy = aidl::vendor::quarn::hardware::tp::ITouchscreen::fromBinder(mRemote);
        ASSERT_NE(mProxy, nullptr);
    }
    void TearDown() override {
        // A test that closes the socket itself sets the field to -1, which keeps this from closing
        // a number that may already belong to something else.
        if (mPair[0] >= 0) ::close(mPair[0]);
    }
    // The records waiting, as monitor shows them in text.
    std::vector<TapEvent> records() {
        // Takes what is waiting and does not block. That is enough because the records are written
        // while the call is under way, so they are all there once the call has returned.
        std::vector<TapEvent> events;
        // As large as a record can be: on this kind of socket, whatever does not fit the buffer is
        // lost.
        std::vector<char> buffer(ABINDERHOST_TAP_MAX_RECORD);
        for (ssize_t n; (n = recv(mPair[0], buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0;) {
            TapEvent event;
            std::string error;
            EXPECT_TRUE(parseTapRecord(buffer.data(), static_cast<size_t>(n), &event, &error)) << error;
            events.push_back(event);
        }
        return events;
    }
    // The text of each record, its time, pids and duration as X.
    std::vector<std::string> shown() {
        std::vector<std::string> lines;
        // What differs from run to run is blanked out: the time, a process number with its word
        // and the duration in brackets. A line that begins with a time and a pid therefore begins
        // with "X X".
        static const std::regex kNumbers("[0-9-]+T[0-9:.]+Z|pid [0-9]+|\\[[0-9.]+ ms\\]");
        for (const TapEvent& event : records())
            lines.push_back(std::regex_replace(showEvent(event).text, kNumbers, "X"));
        return lines;
    }
    int mPair[2] = {-1, -1};
    std::shared_ptr<example::ExampleTouchscreen> mService = ndk::SharedRefBase::make<example::ExampleTouchscreen>();
    ndk::SpAIBinder mRemote;
    std::shared_ptr<aidl::vendor::quarn::hardware::tp::ITouchscreen> mProxy;
};

// Three calls cover an argument with a result, an out array and a refusal. An out array shows up
// among the arguments only by its length, which is 0 here, and with its contents among the
// results.
TEST_F(TapTest, EachCallIsRecordedWhereServedAndWhereMadeAndDecodedFromTheWireTable) {
    bool on = false;
    ASSERT_TRUE(mProxy->hwTsSetGloveMode(true, &on).isOk());
    std::vector<int32_t> gestures;
    bool ok = false;
    ASSERT_TRUE(mProxy->hwTsGetEasyWakeupGestureData(&gestures, &ok).isOk());
    aidl::vendor::quarn::hardware::tp::ITPIntString chip;
    EXPECT_FALSE(mProxy->hwTsRunCommand("inject_grip", "", &chip).isOk());
    const std::string uid = " from X uid " + std::to_string(getuid());
    // The served record is written when the service returns, inside the call the made one times.
    const std::vector<std::string> expected = {
            "X X served ITouchscreen.hwTsSetGloveMode(enable=true)" + uid + " -> ok result=true X",
            "X X made ITouchscreen.hwTsSetGloveMode(enable=true) -> ok result=true X",
            "X X served ITouchscreen.hwTsGetEasyWakeupGestureData(gestureData.length=0)" + uid +
                    " -> ok result=true, gestureData=[1, 540, 1200, 540, 600] X",
            "X X made ITouchscreen.hwTsGetEasyWakeupGestureData(gestureData.length=0) -> ok result=true, "
            "gestureData=[1, 540, 1200, 540, 600] X",
            "X X served ITouchscreen.hwTsRunCommand(command=\"inject_grip\", argument=\"\")" + uid +
                    " -> EX_ILLEGAL_ARGUMENT: \"inject_grip takes v1,v2,...\" X",
            "X X made ITouchscreen.hwTsRunCommand(command=\"inject_grip\", argument=\"\") -> EX_ILLEGAL_ARGUMENT: "
            "\"inject_grip takes v1,v2,...\" X",
    };
    EXPECT_EQ(shown(), expected);
}

// The calls are put together by hand, as the generated proxy could not send them. The record must
// show as much as the table can decode and give the rest as raw bytes.
TEST_F(TapTest, UnknownCodesAndBytesTheTableDoesNotTakeAreShownRawNotDropped) {
    struct Case {
        const char* what;
        transaction_code_t code;
        std::function<void(AParcel*)> write;
        std::string served;  // the served record's text
    };
    const std::string uid = " from X uid " + std::to_string(getuid());
    // FIRST_CALL_TRANSACTION is 1, so the unknown code is 101, shown as 0x65, and the offsets 18
    // and 15 stand for codes 19 and 16. Integers appear in the byte order they have in the parcel:
    // 0x01020304 as 04030201 and 7 as 07000000.
    const std::vector<Case> cases = {
            {"an unknown code", FIRST_CALL_TRANSACTION + 100, [](AParcel* p) { AParcel_writeInt32(p, 0x01020304); },
             "ITouchscreen.code 0x65(raw 04030201)" + uid + " -> STATUS_UNKNOWN_TRANSACTION X"},
            {"bytes after the arguments", FIRST_CALL_TRANSACTION + 18,  // hwTsSetGloveMode
             [](AParcel* p) {
                 AParcel_writeBool(p, false);
                 AParcel_writeInt32(p, 7);
             },
             "ITouchscreen.hwTsSetGloveMode(enable=false, undecoded 07000000)" + uid + " -> ok result=true X"},
            {"arguments cut short", FIRST_CALL_TRANSACTION + 15,  // hwTsSetDozeMode
             [](AParcel* p) { AParcel_writeInt32(p, 1); },
             "ITouchscreen.hwTsSetDozeMode(mode=1, cut short)" + uid + " -> STATUS_NOT_ENOUGH_DATA X"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AParcel* in = nullptr;
        ASSERT_EQ(AIBinder_prepareTransaction(mRemote.get(), &in), STATUS_OK);
        c.write(in);
        AParcel* out = nullptr;
        // The status is not looked at, since two of these calls are meant to fail and the record
        // tells how. The call takes over the input parcel; only the reply is left to delete here.
        AIBinder_transact(mRemote.get(), c.code, &in, &out, 0);
        AParcel_delete(out);
        const std::vector<std::string> lines = shown();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "X X served " + c.served);
    }
}

TEST_F(TapTest, AGoneMonitorTurnsTheTapOffAndAProcessTakesAtMostItsLimit) {
    std::vector<int> far;
    // The fixture's monitor, and as many more as the limit allows.
    for (int n = 1; n < ABINDERHOST_TAP_MONITORS; ++n) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
        EXPECT_EQ(ABinderHost_attachMonitor(mRemote.get(), pair[1]), STATUS_OK);
        ::close(pair[1]);
        // The far ends have to stay open in this list: closing one is what tells the tap that its
        // monitor has left.
        far.push_back(pair[0]);
    }
    int extra[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, extra), 0);
    EXPECT_EQ(ABinderHost_attachMonitor(mRemote.get(), extra[1]), STATUS_NO_MEMORY);
    // A monitor that has left frees its place; a socket of another kind is refused.
    ::close(far.back());
    far.pop_back();
    // The socket just refused is taken now, as soon as one place is free. No call was needed in
    // between for the tap to notice the closed one.
    EXPECT_EQ(ABinderHost_attachMonitor(mRemote.get(), extra[1]), STATUS_OK);
    int stream[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, stream), 0);
    ::close(mPair[0]);
    // Tells the teardown that the socket has been closed already.
    mPair[0] = -1;
    // A stream socket would lose the borders between records, so it is refused as a bad value and
    // not as a lack of room, even though the fixture's place has just come free. The same goes for
    // a descriptor of -1.
    EXPECT_EQ(ABinderHost_attachMonitor(mRemote.get(), stream[1]), STATUS_BAD_VALUE);
    EXPECT_EQ(ABinderHost_attachMonitor(mRemote.get(), -1), STATUS_BAD_VALUE);
    for (int fd : {extra[0], extra[1], stream[0], stream[1]}) ::close(fd);
    for (int fd : far) ::close(fd);
    // Every monitor gone: the next call finds out, and every place is free again.
    bool on = false;
    ASSERT_TRUE(mProxy->hwTsSetGloveMode(true, &on).isOk());
    // As many sockets as the limit are taken in turn, so none of the earlier monitors still
    // counts.
    for (int n = 0; n < ABINDERHOST_TAP_MONITORS; ++n) {
        int again[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, again), 0);
        EXPECT_EQ(ABinderHost_attachMonitor(mRemote.get(), again[1]), STATUS_OK) << n;
        ::close(again[0]);
        ::close(again[1]);
    }
}

// A capture must give back each record byte for byte. Afterwards the same file is damaged in
// several places, and the reader has to name the file and the fault.
TEST_F(TapTest, ACaptureReadsBackEveryRecordAsWrittenAndABadOneIsNamed) {
    bool on = false;
    ASSERT_TRUE(mProxy->hwTsSetGloveMode(true, &on).isOk());
    int32_t result = 0;
    // Refused by the service (too long), recorded all the same.
    EXPECT_FALSE(mProxy->hwTsSetAftConfig(std::string(70000, 'c'), &result).isOk());
    const std::vector<TapEvent> written = records();
    // Two calls, each recorded as served and as made. Index 2 is thus the served side of the
    // second call, the one with the long configuration.
    ASSERT_EQ(written.size(), 4u);
    EXPECT_EQ(written[2].header.truncated & 1, 1);  // the configuration is longer than a record keeps
    // The request is cut at the limit rather than dropped, and the lowest bit of the field checked
    // above says so.
    EXPECT_EQ(written[2].request.size(), size_t{ABINDERHOST_TAP_KEPT});
    // The process number is part of the name so that two runs of the tests at once do not write
    // the same file.
    const std::string path = ::testing::TempDir() + "tap-capture-" + std::to_string(getpid()) + ".pcapng";
    CaptureWriter writer;
    std::string error;
    ASSERT_TRUE(writer.open(path, &error)) << error;
    for (const TapEvent& e : written) ASSERT_TRUE(writer.write(e, &error)) << error;
    ASSERT_TRUE(writer.close(&error)) << error;
    std::vector<std::string> read;
    // The callback's answer tells the reader whether to go on. The comma first stores the record
    // and then yields true.
    ASSERT_TRUE(readCapture(
            path, [&](const TapEvent& e) { return read.push_back(e.raw), true; }, &error))
            << error;
    ASSERT_EQ(read.size(), written.size());
    for (size_t n = 0; n < read.size(); ++n) EXPECT_EQ(read[n], written[n].raw) << n;

    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The interface block begins after the section's; its link type is its body's first two bytes.
    uint32_t sectionLength = 0;
    // A pcapng block begins with its type and its total length, four bytes each, so the length
    // stands at offset 4. It leads to the interface block that comes next.
    std::memcpy(&sectionLength, bytes.data() + 4, 4);
    struct Bad {
        const char* what;
        std::string bytes;
        std::string error;  // what the message ends with
    };
    std::string otherLink = bytes;
    // Skips the 8 bytes of type and length at the head of the interface block and changes the
    // first byte of its link type. The packets that follow then belong to an interface that has no
    // tap records.
    otherLink[sectionLength + 8] = 1;
    std::string badRecord = bytes;
    // The last 4 bytes of the file repeat the block's length. Stepping 40 more back lands in data,
    // where a changed byte alters no size, so this file must still be readable.
    badRecord[badRecord.size() - 4 - 40] ^= 0x55;  // inside the last record's kept bytes: still a record
    std::string shortRecord = bytes;
    // The first packet's captured length, one less: its record's parts no longer fill it.
    uint32_t interfaceLength = 0;
    std::memcpy(&interfaceLength, bytes.data() + sectionLength + 4, 4);
    // Past the packet block's type and length come the interface number and the two halves of the
    // time, 12 bytes in all, and then the captured length. One less there makes the record one
    // byte too short for the sizes it states.
    shortRecord[sectionLength + interfaceLength + 8 + 12] -= 1;
    const std::vector<Bad> bad = {
            {"empty", "", " is empty"},
            {"no pcapng", "not a capture at all", "has a bad length"},
            {"cut short", bytes.substr(0, bytes.size() - 10), " is cut short"},
            {"another link type", otherLink, "a packet of an interface that holds no tap records"},
            {"a record whose sizes do not add up", shortRecord, "do not fill its "},
    };
    // The same path is overwritten for each damaged copy, and every message must begin with it.
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << b.bytes;
        }
        error.clear();
        EXPECT_FALSE(readCapture(
                path, [](const TapEvent&) { return true; }, &error));
        EXPECT_NE(error.find(b.error), std::string::npos) << error;
        EXPECT_EQ(error.rfind(path, 0), 0u) << error;
    }
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << badRecord;
    }
    EXPECT_TRUE(readCapture(
            path, [](const TapEvent&) { return true; }, &error))
            << error;
    unlink(path.c_str());
}

// The registration call itself must notice that the client is gone. The call succeeds as a call,
// and the result of -1 says that nothing was registered.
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
    // Killed only after the proxies exist, so the service is given a proxy that looks sound and
    // has to find out for itself.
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
    // The push returns how many callbacks it reached, so 1 here means that the dead clients were
    // not even tried with success.
    EXPECT_EQ(service->pushTouch(1, 2), 1u);
    EXPECT_EQ(live->touches, 1);
    EXPECT_EQ(touch->touches, 0);
}

// Two clients go through the whole life of a registration: added, added twice, served, dead and
// dropped. The counters on the client's side and the count from the service must agree throughout.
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
    // Changing a mode sends each touch callback a tp event. That is why both tp counters stand at
    // 1 below without any such event having been pushed.
    ASSERT_TRUE(service->hwTsSetGloveMode(true, &on).isOk());
    EXPECT_EQ(service->pushTouch(1, 1), 2u);
    EXPECT_EQ(a->touches, 1);
    EXPECT_EQ(b->touches, 1);
    EXPECT_EQ(a->tp, 1);
    EXPECT_EQ(b->tp, 1);

    ABinderHost_killLoopback(remoteA.get());
    // Gives up the test's own reference to the dead loopback as well.
    remoteA = ndk::SpAIBinder();
    // Whether the death notice or the failed push drops it first, A is gone and B still served.
    EXPECT_LE(service->pushTouch(2, 2), 1u);
    EXPECT_EQ(service->touchCallbackCount(), 1u);
    // The third push of the test. The living client has had all three, the dead one only the
    // first.
    EXPECT_EQ(service->pushTouch(3, 3), 1u);
    EXPECT_EQ(a->touches, 1);
    EXPECT_EQ(b->touches, 3);
    EXPECT_NE(service->describe().find("callbacks: touch 1, grip 0"), std::string::npos);

    // A null callback does not clear the list. The call succeeds with the result -1 and the
    // registered client stays.
    EXPECT_TRUE(service->hwTsSetCallback(nullptr, &result).isOk());
    EXPECT_EQ(result, -1);
    EXPECT_EQ(service->touchCallbackCount(), 1u);
}

// Limits what callers can make the service store. Each refusal names the limit, and what was
// stored before must still be there unchanged.
TEST(ReferenceService, RefusesStoredStatePastItsLimitsAndKeepsWhatItHad) {
    using aidl::vendor::quarn::hardware::tp::ITouchscreen;
    auto service = ndk::SharedRefBase::make<example::ExampleTouchscreen>();
    ndk::SpAIBinder remote(ABinderHost_newLoopback(service->asBinder().get()));
    std::shared_ptr<ITouchscreen> proxy = ITouchscreen::fromBinder(remote);
    ASSERT_NE(proxy, nullptr);
    int32_t result = 0;
    // Compares the kind of exception exactly and the message by a part of it. An argument that is
    // too large is an illegal argument; a full store is an illegal state.
    auto refused = [](const ndk::ScopedAStatus& status, binder_exception_t exception, const std::string& why) {
        EXPECT_EQ(status.getExceptionCode(), exception) << status.getDescription();
        EXPECT_NE(std::string(status.getMessage()).find(why), std::string::npos) << status.getMessage();
    };
    // Exactly the 16384 bytes allowed; the refusals add one more.
    const std::string largest(example::kMaxConfigBytes, 'c');
    refused(proxy->hwSetFeatureConfig(1, largest + "c", &result), EX_ILLEGAL_ARGUMENT,
            "a feature configuration of 16385 bytes is over the limit of 16384");
    refused(proxy->hwTsSetAftConfig(largest + "c", &result), EX_ILLEGAL_ARGUMENT,
            "an AFT configuration of 16385 bytes is over the limit of 16384");
    // A refused configuration must not leave an entry behind, not even an empty one.
    EXPECT_TRUE(service->modes().features.empty());
    ASSERT_TRUE(proxy->hwTsSetAftConfig(largest, &result).isOk());
    // Fills all 64 places with the numbers 0, 3, 6 up to 189. The gaps are needed: 1 is free to be
    // refused as new, and 3 is there to be replaced while the store is full.
    for (int32_t feature = 0; feature < static_cast<int32_t>(example::kMaxFeatureConfigs); ++feature) {
        ASSERT_TRUE(proxy->hwSetFeatureConfig(feature * 3, largest, &result).isOk()) << feature;
    }
    refused(proxy->hwSetFeatureConfig(1, "new", &result), EX_ILLEGAL_STATE,
            "64 feature configurations are stored, the limit");
    // A stored one may still be replaced.
    ASSERT_TRUE(proxy->hwSetFeatureConfig(3, "replaced", &result).isOk());
    const auto modes = service->modes();
    EXPECT_EQ(modes.features.size(), example::kMaxFeatureConfigs);
    EXPECT_EQ(modes.features.count(1), 0u);
    EXPECT_EQ(modes.features.at(3), "replaced");
    EXPECT_EQ(modes.aftConfig, largest);

    // Callbacks, each of a client of its own.
    std::vector<ndk::SpAIBinder> clients;
    // Every call makes another client, since registering the same callback again does not count as
    // a second one. The list holds the loopbacks until the test ends.
    auto touchClient = [&clients] {
        auto c = ndk::SharedRefBase::make<Counter>();
        clients.emplace_back(ABinderHost_newLoopback(c->asBinder().get()));
        return ITPCallback::fromBinder(clients.back());
    };
    auto gripClient = [&clients] {
        auto c = ndk::SharedRefBase::make<GripCounter>();
        clients.emplace_back(ABinderHost_newLoopback(c->asBinder().get()));
        return ITPGripCallback::fromBinder(clients.back());
    };
    // Touch and grip callbacks are filled side by side, and each kind reaches 64, so the two
    // limits are counted apart.
    for (size_t n = 0; n < example::kMaxCallbacks; ++n) {
        ASSERT_TRUE(proxy->hwTsSetCallback(touchClient(), &result).isOk());
        ASSERT_TRUE(proxy->hwTsSetGripCallback(gripClient(), &result).isOk());
    }
    refused(proxy->hwTsSetCallback(touchClient(), &result), EX_ILLEGAL_STATE, "64 touch callbacks are registered");
    refused(proxy->hwTsSetGripCallback(gripClient(), &result), EX_ILLEGAL_STATE, "64 grip callbacks are registered");
    EXPECT_EQ(service->touchCallbackCount(), example::kMaxCallbacks);
    EXPECT_EQ(service->gripCallbackCount(), example::kMaxCallbacks);
}

// A pipe of 1 + freePages pages, all but freePages of them full, that nobody reads: a writer gets freePages pages
// in, then waits for a reader that never comes. Its ends have the flags pipe2 gave them (no O_NONBLOCK).
struct StalledPipe : Pipe {
    explicit StalledPipe(size_t freePages = 0) {
        // The kernel may make the pipe larger than asked, and the call returns the size it chose.
        // The filler is worked out from that: asked for two pages with one free, it fills exactly
        // all but the last page.
        const size_t size = static_cast<size_t>(fcntl(write.get(), F_SETPIPE_SZ, (1 + freePages) * kPage));
        filler = std::string(size - freePages * kPage, 'f');
        // Fits: a blocking write that does not block.
        if (::write(write.get(), filler.data(), filler.size()) != static_cast<ssize_t>(filler.size())) std::abort();
    }
    // What the pipe holds now.
    size_t held() const {
        // Asks for the bytes waiting without taking them out, so a test can follow the writer
        // without making room for it.
        int n = 0;
        return ioctl(read.get(), FIONREAD, &n) == 0 ? static_cast<size_t>(n) : 0;
    }
    static inline const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::string filler;
};

// Text no two pages of which are alike, so that a page out of place shows.
std::string patterned(size_t size) {
    std::string text(size, '\0');
    // The factor 7 and the modulus 251 make a run that repeats every 251 bytes, which does not
    // divide a page. The page at 4096 starts with (28672 + 1) % 251 = 59 where the first starts
    // with 0.
    for (size_t n = 0; n < size; ++n) text[n] = static_cast<char>((n * 7 + n / 4093) % 251);
    return text;
}

// What fd gives until its end.
std::string readAll(int fd) {
    std::string got;
    char buffer[65536];
    // Stops at the end and at an error alike. A terminal reports the closing of its other side as
    // an error, so for it that is the normal end.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
    return got;
}

// Puts blocks, each as small as the last one taken or smaller, until not even a byte is taken; the bytes taken.
size_t fillUp(const std::function<ssize_t(const std::string&)>& put) {
    size_t taken = 0;
    // Halves the block from 65536 down to 1 because a nearly full descriptor may refuse a large
    // block and still take a small one. The function given must not block, or the first block that
    // does not fit would hang the test.
    for (size_t size = 65536; size > 0; size /= 2) {
        for (ssize_t n; (n = put(std::string(size, 'f'))) > 0;) taken += static_cast<size_t>(n);
    }
    return taken;
}

// A terminal in raw mode (what is written is what is read), its two sides.
struct Terminal {
    Terminal() {
        // O_NOCTTY here and below keeps the test process from getting this terminal as its
        // controlling one, which could bring it signals.
        master.set(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (master.get() < 0 || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) std::abort();
        // Copied into a string at once, since ptsname may reuse its buffer for the next terminal.
        path = ptsname(master.get());
        side.set(open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        termios raw{};
        if (side.get() < 0 || tcgetattr(side.get(), &raw) != 0) std::abort();
        // Raw mode turns off echo and the translation of newlines and control characters. Without
        // it the bytes read would differ from those written.
        cfmakeraw(&raw);
        if (tcsetattr(side.get(), TCSANOW, &raw) != 0) std::abort();
    }
    // Writes through a non-blocking description of the test's own until the terminal takes no more, even once the
    // other side has moved what it moves on a thread of the kernel's.
    void fill() const {
        // Opening the path again gives a description with flags of its own. A duplicate of side
        // would share them, and the very tests that check that the flags stay alone would see it
        // non-blocking.
        const ndk::ScopedFileDescriptor own(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        auto put = [&own](const std::string& block) { return ::write(own.get(), block.data(), block.size()); };
        while (fillUp(put) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ndk::ScopedFileDescriptor master, side;
    std::string path;
};

// Runs a write on a thread of its own and gives its outcome, failing the test when it has not returned well past
// its deadline (then release, which must make it return, is called first).
CallerWrite writeOnAThread(int fd, const std::string& text, std::chrono::steady_clock::time_point deadline,
                           const std::function<void()>& whileWriting, const std::function<void()>& release) {
    // On a thread of its own because the write may hang, which is the fault being looked for. The
    // references are good for as long as this function runs, and it does not return before the
    // thread has ended.
    auto written = std::async(std::launch::async, [&] { return example::writeToCaller(fd, text, deadline); });
    whileWriting();
    // Ten seconds of grace keep a slow machine from failing the test. Past that the release must
    // unblock the writer, or the get below would wait for ever.
    if (written.wait_until(deadline + std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the write did not return at its deadline";
        release();
    }
    return written.get();
}

// Looks at both sides of the matter: no such signal may be left waiting for this thread, and the
// thread's mask must not still block it. Otherwise it could strike later, or a later one go
// unnoticed.
void expectNoSigpipeLeft() {
    sigset_t pending, mask;
    sigpending(&pending);
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
}

// Each kind of descriptor needs its own way of writing without hanging, and each must deliver the
// whole text in order and keep its flags.
TEST(CallerOutput, EveryKindOfDescriptorTakesAllOfATextManyTimesItsBuffer) {
    // 307200 bytes, more than the usual 64 KiB of a pipe, so the writer has to wait for the reader
    // several times.
    const std::string text = patterned(300 * 1024);
    // Each kind: the descriptor to write to, and a reader of everything written to it once the writer has gone.
    struct Kind {
        const char* name;
        std::function<std::pair<ndk::ScopedFileDescriptor, std::function<std::string()>>()> make;
    };
    const std::string fifoPath = ::testing::TempDir() + "caller-output-fifo";
    const std::vector<Kind> kinds = {
            {"a pipe",
             [&] {
                 auto pipe = std::make_shared<Pipe>();
                 // The writer gets a duplicate and the pipe's own end is closed, which leaves the
                 // duplicate as the last one. Closing it later is what ends the reading.
                 ndk::ScopedFileDescriptor to = pipe->write.dup();
                 pipe->write.set(-1);
                 return std::make_pair(std::move(to),
                                       std::function<std::string()>([pipe] { return readAll(pipe->read.get()); }));
             }},
            {"a FIFO",
             [&] {
                 unlink(fifoPath.c_str());
                 if (mkfifo(fifoPath.c_str(), 0600) != 0) std::abort();
                 // The reader is opened first and without blocking, since opening either side of a
                 // FIFO normally waits for the other and one thread cannot do both.
                 auto from = std::make_shared<ndk::ScopedFileDescriptor>(
                         open(fifoPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
                 ndk::ScopedFileDescriptor to(open(fifoPath.c_str(), O_WRONLY | O_CLOEXEC));
                 // The reader waits from now on (its flags are its own: the FIFO opened twice).
                 fcntl(from->get(), F_SETFL, 0);
                 return std::make_pair(std::move(to),
                                       std::function<std::string()>([from] { return readAll(from->get()); }));
             }},
            {"a stream socket",
             [&] {
                 int pair[2];
                 if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
                 auto from = std::make_shared<ndk::ScopedFileDescriptor>(pair[1]);
                 return std::make_pair(ndk::ScopedFileDescriptor(pair[0]),
                                       std::function<std::string()>([from] { return readAll(from->get()); }));
             }},
            {"a regular file",
             [&] {
                 FILE* file = std::tmpfile();
                 auto from = std::make_shared<ndk::ScopedFileDescriptor>(dup(fileno(file)));
                 std::fclose(file);
                 // A duplicate shares the file position with the reader's descriptor. After the
                 // write the position is at the end, so the reader goes back to the start first.
                 ndk::ScopedFileDescriptor to = from->dup();
                 return std::make_pair(std::move(to), std::function<std::string()>([from] {
                                           lseek(from->get(), 0, SEEK_SET);
                                           return readAll(from->get());
                                       }));
             }},
            {"a terminal",
             [&] {
                 auto terminal = std::make_shared<Terminal>();
                 // Moves the terminal's side out of the object. The descriptor under test is then
                 // the only one, and closing it gives the reader its end.
                 ndk::ScopedFileDescriptor to = std::move(terminal->side);
                 return std::make_pair(std::move(to), std::function<std::string()>([terminal] {
                                           // The other side reads EIO once this side's last description closed.
                                           return readAll(terminal->master.get());
                                       }));
             }},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        auto [to, reader] = kind.make();
        // Taken before the write to compare afterwards: the descriptor belongs to a caller who
        // must not find it changed.
        const int flags = fcntl(to.get(), F_GETFL);
        // A regular file is read once written; every other kind as it is written.
        const bool file = std::string(kind.name) == "a regular file";
        std::future<std::string> read;
        // The reader has to run at the same time, as the text does not fit any of these buffers.
        if (!file) read = std::async(std::launch::async, reader);
        const CallerWrite w =
                example::writeToCaller(to.get(), text, std::chrono::steady_clock::now() + std::chrono::seconds(20));
        EXPECT_EQ(w.status, STATUS_OK) << strerror(w.error);
        EXPECT_EQ(w.written, text.size());
        EXPECT_EQ(fcntl(to.get(), F_GETFL), flags);
        // Closes the last writing side; before that the reader would not come to an end.
        to.set(-1);
        const std::string got = file ? reader() : read.get();
        EXPECT_EQ(got.size(), text.size());
        // Compared as a plain bool so that a difference does not print both texts of 300 KB.
        EXPECT_TRUE(got == text);
    }
    unlink(fifoPath.c_str());
    expectNoSigpipeLeft();
}

TEST(CallerOutput, ADescriptorNobodyReadsTimesOutAtTheDeadlineItsFlagsNeverChanged) {
    using Clock = std::chrono::steady_clock;
    // Long enough to watch the flags while the writer waits, short enough to spend on several
    // kinds of descriptor.
    const auto wait = std::chrono::milliseconds(300);
    // Each kind, full: the descriptor to write to, and what frees it.
    struct Kind {
        const char* name;
        int fd;
        std::function<void()> release;
    };
    StalledPipe pipe;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const ndk::ScopedFileDescriptor to(pair[0]), from(pair[1]);
    // Sends with MSG_DONTWAIT, which applies to the one call alone and leaves the socket itself
    // blocking, as the test needs it.
    fillUp([&to](const std::string& block) { return send(to.get(), block.data(), block.size(), MSG_DONTWAIT); });
    Terminal terminal;
    terminal.fill();
    // Reads what comes until nothing has for a second: a writer stuck on fd gets all of its text in.
    auto drain = [](int fd) {
        return [fd] {
            char buffer[65536];
            // Waits up to a second for data, reads it and starts over, until a whole second brings
            // nothing. The body is empty because the condition does the work.
            for (pollfd p{fd, POLLIN, 0}; poll(&p, 1, 1000) > 0 && ::read(fd, buffer, sizeof buffer) > 0;) {
            }
        };
    };
    for (const Kind& kind : std::vector<Kind>{{"a pipe", pipe.write.get(), drain(pipe.read.get())},
                                              {"a stream socket", to.get(), drain(from.get())},
                                              {"a terminal", terminal.side.get(), drain(terminal.master.get())}}) {
        SCOPED_TRACE(kind.name);
        const int flags = fcntl(kind.fd, F_GETFL);
        // The descriptor must start out blocking, otherwise a write that returns in time would
        // prove nothing.
        ASSERT_EQ(flags & O_NONBLOCK, 0);
        const Clock::time_point start = Clock::now();
        bool sharedNonBlocking = false;
        const CallerWrite w = writeOnAThread(
                kind.fd, "more", start + wait,
                [&] {
                    // The flags belong to the caller's open file description too: never changed, even for a while.
                    while (Clock::now() < start + wait) {
                        // Sampled over and over until the deadline while the other thread writes.
                        // One sighting is enough to keep the variable true.
                        sharedNonBlocking |= (fcntl(kind.fd, F_GETFL) & O_NONBLOCK) != 0;
                    }
                },
                kind.release);
        // Timed out with nothing written, and not before the time was up: an early return would
        // mean that the writer had given up at the first refusal.
        EXPECT_EQ(w.status, STATUS_TIMED_OUT) << strerror(w.error);
        EXPECT_EQ(w.written, 0u);
        EXPECT_GE(Clock::now() - start, wait);
        EXPECT_FALSE(sharedNonBlocking);
        EXPECT_EQ(fcntl(kind.fd, F_GETFL), flags);
    }
    // A pipe with room for one page of three takes that page, the start of the text, and says so.
    StalledPipe room(1);
    // Three pages with no two alike, so it can be told which one got in.
    const std::string text = patterned(3 * StalledPipe::kPage);
    const CallerWrite w = writeOnAThread(
            room.write.get(), text, Clock::now() + wait, [] {}, drain(room.read.get()));
    EXPECT_EQ(w.status, STATUS_TIMED_OUT);
    // Part of the text is in the pipe when the time runs out, and the count must say exactly how
    // much, so that a caller knows where the output breaks off.
    EXPECT_EQ(w.written, StalledPipe::kPage);
    EXPECT_TRUE(room.drain() == room.filler + text.substr(0, StalledPipe::kPage));
}

// Each descriptor here fails for good. That must come back as an error with its errno and not as a
// time-out, and no byte may be counted as written.
TEST(CallerOutput, AGoneReaderOrADescriptorThatCannotBeWrittenIsRefusedWithoutASignal) {
    // SIGPIPE is left at its default here: one raised would end the test.
    Pipe pipe;
    // With the only read end gone, a write to this pipe gives EPIPE, and by default the signal
    // that goes with it.
    pipe.read.set(-1);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const ndk::ScopedFileDescriptor socket(pair[0]);
    close(pair[1]);
    Pipe readOnly;
    Terminal terminal;
    const ndk::ScopedFileDescriptor terminalReadOnly(open(terminal.path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    const struct {
        const char* name;
        int fd;
        int error;
    } cases[] = {
            {"a pipe whose reader has gone", pipe.write.get(), EPIPE},
            {"a socket whose peer has gone", socket.get(), EPIPE},
            {"a pipe's read end", readOnly.read.get(), EBADF},
            {"a terminal opened for reading", terminalReadOnly.get(), EBADF},
            {"no descriptor", -1, EBADF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The deadline is far off on purpose: what is expected here is a refusal, not the time
        // running out.
        const CallerWrite w =
                example::writeToCaller(c.fd, "text", std::chrono::steady_clock::now() + std::chrono::seconds(20));
        EXPECT_EQ(w.status, STATUS_UNKNOWN_ERROR);
        EXPECT_EQ(w.error, c.error) << strerror(w.error);
        EXPECT_EQ(w.written, 0u);
        // Checked after every row, since a signal left pending by one kind of descriptor would
        // otherwise be blamed on the next.
        expectNoSigpipeLeft();
    }
}

// A dump whose reader has stopped must neither hang for ever nor hold a lock that the operations
// need. It does take its caller's one place for a dump until its budget is used up.
TEST(ReferenceService, ADumpIntoAPipeNobodyReadsEndsAtItsBudgetAndHoldsUpNoOtherCall) {
    using aidl::vendor::quarn::hardware::tp::ITouchscreen;
    using Clock = std::chrono::steady_clock;
    auto service = ndk::SharedRefBase::make<example::ExampleTouchscreen>();
    ndk::SpAIBinder remote(ABinderHost_newLoopback(service->asBinder().get()));
    std::shared_ptr<ITouchscreen> proxy = ITouchscreen::fromBinder(remote);
    ASSERT_NE(proxy, nullptr);
    // A dump of many pages, so that it is seen in the middle of writing.
    int32_t result = 0;
    // Eight configurations of 16384 bytes make 131072 bytes, far more than the one free page, so
    // the dump is sure to get stuck.
    for (int32_t feature = 0; feature < 8; ++feature) {
        ASSERT_TRUE(proxy->hwSetFeatureConfig(feature, std::string(example::kMaxConfigBytes, 'x'), &result).isOk());
    }
    StalledPipe stalled(1);
    const Clock::time_point start = Clock::now();
    auto first = std::async(std::launch::async,
                            [&] { return AIBinder_dump(remote.get(), stalled.write.get(), nullptr, 0); });
    // In the middle of writing once the free page is taken.
    while (stalled.held() < stalled.filler.size() + StalledPipe::kPage &&
           Clock::now() < start + std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The pipe is full now, so the dump is known to be waiting in the middle of its text. Without
    // this, the checks below might run before it had begun.
    ASSERT_EQ(stalled.held(), stalled.filler.size() + StalledPipe::kPage);
    // Meanwhile the operations are answered, and another dump of the same uid is refused at once, writing nothing.
    bool on = false;
    EXPECT_TRUE(proxy->hwTsSetGloveMode(true, &on).isOk());
    Pipe second;
    // Only a second dump is turned away, and it is told to try again instead of being made to wait
    // behind the first.
    EXPECT_EQ(AIBinder_dump(remote.get(), second.write.get(), nullptr, 0), STATUS_WOULD_BLOCK);
    EXPECT_EQ(second.drain(), "");
    // A dump that overruns is reported here, and emptying the pipe lets it finish so that the get
    // below can return.
    if (first.wait_until(start + example::kCallerWriteBudget + std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the dump did not end at its budget";
        stalled.drain();
    }
    EXPECT_EQ(first.get(), STATUS_TIMED_OUT);
    EXPECT_GE(Clock::now() - start, example::kCallerWriteBudget);
    // Still only the filler and one page: after the time-out nothing more was written.
    EXPECT_EQ(stalled.held(), stalled.filler.size() + StalledPipe::kPage);
    // The place is given back: the next dump writes it all.
    Pipe third;
    // Read at the same time, because this dump too is larger than the pipe and would otherwise run
    // into the budget as the first did.
    auto text = std::async(std::launch::async, [&third] { return readAll(third.read.get()); });
    EXPECT_EQ(AIBinder_dump(remote.get(), third.write.get(), nullptr, 0), STATUS_OK);
    third.write.set(-1);
    EXPECT_TRUE(text.get() == service->describe());
}

// Registers tpctl-style callbacks for the operation table's calls.
class CountingCallbacks : public Callbacks {
   public:
    // A new object for every call. Its counter is not kept, as these tests look only at how many
    // callbacks the service holds.
    std::shared_ptr<ITPCallback> touch() override { return ndk::SharedRefBase::make<Counter>(); }
    std::shared_ptr<ITPGripCallback> grip() override { return ndk::SharedRefBase::make<GripCounter>(); }
};

// The same calls are made twice, once to a service that trusts this process and once to one that
// does not. The difference must be complete: all of the operations or none.
TEST(CallerPolicy, AnUntrustedCallerGetsOnlyTheVersionTheHashAndTheDump) {
    using aidl::vendor::quarn::hardware::tp::ITouchscreen;
    const uid_t self = getuid();
    const CallerPolicy standard = CallerPolicy::standard({1234});
    // The standard policy trusts the uid it runs under, root and those it is given. 1235 is next
    // to the one given and is still refused.
    EXPECT_TRUE(standard.trusts(self));
    EXPECT_TRUE(standard.trusts(0));
    EXPECT_TRUE(standard.trusts(1234));
    EXPECT_FALSE(standard.trusts(1235));
    for (bool trusted : {true, false}) {
        SCOPED_TRACE(trusted ? "trusted" : "not trusted");
        // Over the loopback the caller is this process.
        const uid_t other = self + 1;
        // The policy is built with a single uid, which is this process's own or its neighbour. The
        // loopback cannot change who calls, so the policy is varied instead.
        auto service = ndk::SharedRefBase::make<TrustedTouchscreen>(CallerPolicy({trusted ? self : other}));
        ndk::SpAIBinder remote(ABinderHost_newLoopback(service->asBinder().get()));
        std::shared_ptr<ITouchscreen> proxy = ITouchscreen::fromBinder(remote);
        ASSERT_NE(proxy, nullptr);
        CountingCallbacks callbacks;
        for (const GoodCall& c : kGoodCalls) {
            SCOPED_TRACE(c.words[0]);
            std::vector<Value> args;
            const Operation* op = parseGoodCall(c, &args);
            ASSERT_NE(op, nullptr);
            std::vector<Result> results;
            // The call itself is well formed in both rounds, so a failure can only come from the
            // policy.
            const ndk::ScopedAStatus status = op->call(*op, *proxy, args, &callbacks, &results);
            if (trusted) {
                EXPECT_TRUE(status.isOk()) << status.getDescription();
                continue;
            }
            EXPECT_EQ(status.getExceptionCode(), EX_SECURITY);
            EXPECT_EQ(std::string(status.getMessage()),
                      "uid " + std::to_string(self) +
                              " may not use the touchscreen's operations: tp-service answers "
                              "only uids " +
                              std::to_string(other) + " (start it with --allow-uid " + std::to_string(self) +
                              " to trust this one)");
            EXPECT_TRUE(results.empty());
        }
        // Makes sure that the loop above left out no operation, so a new one cannot slip past the
        // policy unchecked.
        EXPECT_EQ(kGoodCalls.size(), operations().size());
        // Nothing an untrusted caller asked for was done.
        EXPECT_EQ(service->touchCallbackCount(), trusted ? 1u : 0u);
        EXPECT_EQ(service->gripCallbackCount(), trusted ? 1u : 0u);
        // The table has one call that stores a feature configuration, so a trusted pass leaves one
        // and a refused pass none.
        EXPECT_EQ(service->modes().features.size(), trusted ? 1u : 0u);

        int32_t version = 0;
        std::string hash;
        // These two and the dump are answered in both rounds: they tell what the service is and
        // change nothing.
        EXPECT_TRUE(proxy->getInterfaceVersion(&version).isOk());
        EXPECT_TRUE(proxy->getInterfaceHash(&hash).isOk());
        EXPECT_EQ(hash, ITouchscreen::hash);
        Pipe dump;
        EXPECT_EQ(AIBinder_dump(remote.get(), dump.write.get(), nullptr, 0), STATUS_OK);
        EXPECT_EQ(dump.drain(), service->describe());

        Pipe in, out, err;
        in.write.set(-1);
        const char* args[] = {"state"};
        binder_status_t result = STATUS_OK;
        // Two answers come back. The returned status says that the command was delivered, which
        // holds for a refused caller too; result is the command's own.
        ASSERT_EQ(ABinderHost_shellCommand(remote.get(), in.read.get(), out.write.get(), err.write.get(), args, 1,
                                           &result),
                  STATUS_OK);
        // A refused caller's descriptors get nothing: the status says why.
        EXPECT_EQ(result, trusted ? STATUS_OK : STATUS_PERMISSION_DENIED);
        EXPECT_EQ(out.drain(), trusted ? service->describe() : "");
        EXPECT_EQ(err.drain(), "");
    }
}

// tp-service's fake behaviour over the loopback, where the caller is this process.
TEST(FakeService, AnswersChosenOperationsServesTheOthersAndEndsAtTheCallPastTheCount) {
    using aidl::vendor::quarn::hardware::tp::ITouchscreen;
    // Collects the reasons given for ending the process. The fake is handed a function that writes
    // here, so the test goes on where the real service would stop.
    std::vector<std::string> deaths;
    auto serve = [&deaths](const FakeBehaviour& behaviour, const std::vector<uid_t>& trusted) {
        auto service = ndk::SharedRefBase::make<TrustedTouchscreen>(
                CallerPolicy(std::set<uid_t>(trusted.begin(), trusted.end())),
                std::make_unique<Fake>(behaviour, [&deaths](const std::string& why) { deaths.push_back(why); }));
        return service;
    };
    // Finds the good call for the name and makes it, so every operation gets sound arguments. A
    // name without a row fails the test, and the ok returned then only satisfies the signature.
    auto call = [](ITouchscreen& proxy, const std::string& name, std::vector<Result>* results) {
        for (const GoodCall& c : kGoodCalls) {
            if (c.words[0] != name) continue;
            std::vector<Value> args;
            const Operation* op = parseGoodCall(c, &args);
            CountingCallbacks callbacks;
            if (op != nullptr) return op->call(*op, proxy, args, &callbacks, results);
        }
        ADD_FAILURE() << name;
        return ndk::ScopedAStatus::ok();
    };
    // Every operation answered by its name: each arrives under the code the fake took for it, and none does its work.
    FakeBehaviour every;
    std::string error;
    // Each answer carries the operation's own name in its message, so an answer given under the
    // wrong code would show.
    for (const Operation& op : operations()) {
        ASSERT_TRUE(
                parseFakeAnswer(std::string(op.name) + "=EX_UNSUPPORTED_OPERATION:faked " + op.name, &every, &error))
                << error;
    }
    auto faked = serve(every, {getuid()});
    ndk::SpAIBinder fakedRemote(ABinderHost_newLoopback(faked->asBinder().get()));
    std::shared_ptr<ITouchscreen> proxy = ITouchscreen::fromBinder(fakedRemote);
    ASSERT_NE(proxy, nullptr);
    for (const Operation& op : operations()) {
        SCOPED_TRACE(op.name);
        std::vector<Result> results;
        const ndk::ScopedAStatus status = call(*proxy, op.name, &results);
        EXPECT_EQ(status.getExceptionCode(), EX_UNSUPPORTED_OPERATION);
        EXPECT_EQ(std::string(status.getMessage()), std::string("faked ") + op.name);
        EXPECT_TRUE(results.empty());
    }
    // The calls were answered without being done: no callback was registered and nothing was
    // stored.
    EXPECT_EQ(faked->touchCallbackCount() + faked->gripCallbackCount() + faked->modes().features.size(), 0u);
    EXPECT_TRUE(deaths.empty());

    // A service-specific error and a transport status; the other operations are the service's own. The fourth
    // call ends the process and does nothing; an untrusted caller is refused before anything is counted.
    FakeBehaviour some;
    ASSERT_TRUE(parseFakeAnswer("hwTsSnrTest=EX_SERVICE_SPECIFIC:7:no: not now", &some, &error)) << error;
    ASSERT_TRUE(parseFakeAnswer("hwTsGetChipInfo=STATUS_BAD_VALUE", &some, &error)) << error;
    // Three calls are served and the fourth ends the process. Calls answered with a chosen failure
    // count as well, which the sequence below relies on.
    some.dieAfter = 3;
    auto refusing = serve(some, {getuid() + 1});
    ndk::SpAIBinder refusingRemote(ABinderHost_newLoopback(refusing->asBinder().get()));
    std::shared_ptr<ITouchscreen> refused = ITouchscreen::fromBinder(refusingRemote);
    std::vector<Result> results;
    // Five refused calls are more than the three allowed, and still no end is reported: the policy
    // comes before the count.
    for (int n = 0; n < 5; ++n) EXPECT_EQ(call(*refused, "hwTsSnrTest", &results).getExceptionCode(), EX_SECURITY);
    EXPECT_TRUE(deaths.empty());

    auto service = serve(some, {getuid()});
    ndk::SpAIBinder remote(ABinderHost_newLoopback(service->asBinder().get()));
    proxy = ITouchscreen::fromBinder(remote);
    // The first call counted. The text after the code 7 is the message up to its end, with its own
    // colon kept.
    ndk::ScopedAStatus status = call(*proxy, "hwTsSnrTest", &results);
    EXPECT_EQ(status.getExceptionCode(), EX_SERVICE_SPECIFIC);
    EXPECT_EQ(status.getServiceSpecificError(), 7);
    EXPECT_EQ(std::string(status.getMessage()), "no: not now");
    status = call(*proxy, "hwTsGetChipInfo", &results);
    // A transport status has no exception of its own, so it arrives as a failed transaction with
    // the status beside it.
    EXPECT_EQ(status.getExceptionCode(), EX_TRANSACTION_FAILED);
    EXPECT_EQ(status.getStatus(), STATUS_BAD_VALUE);
    EXPECT_TRUE(results.empty());
    // The third call has no chosen answer and does its real work, as the callback count on the
    // next line shows.
    EXPECT_TRUE(call(*proxy, "hwTsSetCallback", &results).isOk());
    EXPECT_EQ(service->touchCallbackCount(), 1u);
    EXPECT_TRUE(deaths.empty());
    // The fourth call. It gets the status of a dead process, the cover mode stays off, and the
    // reason gives the number of the call and its name.
    status = call(*proxy, "hwTsSetCoverMode", &results);
    EXPECT_EQ(status.getStatus(), STATUS_DEAD_OBJECT);
    EXPECT_FALSE(service->modes().cover);
    EXPECT_EQ(deaths, (std::vector<std::string>{"ending at call 4 (hwTsSetCoverMode), as --die-after 3 asks"}));
}

// tp-service's registration against registries of the test's own: each is a loopback of an object of its own,
// killed to end it; between them none answers, then one refuses the name, then one takes it.
class FakeRegistries {
   public:
    // The values are also the indexes of the attempt counters, so a new mode needs one more
    // counter.
    enum class Mode { kNone, kRefusing, kTaking };

    RegistryCalls calls() {
        RegistryCalls calls;
        // Counts the attempt under the mode in force and wakes whoever waits for it, then answers
        // by that mode: dead, refused or accepted.
        calls.add = [this](AIBinder*, const char*, uint32_t, ABinderHost_ServiceHolder*) {
            std::lock_guard<std::mutex> lock(mMutex);
            ++mAttempts[static_cast<int>(mMode)];
            mChanged.notify_all();
            if (mMode == Mode::kNone) return ndk::ScopedAStatus::fromStatus(STATUS_DEAD_OBJECT);
            if (mMode == Mode::kRefusing) {
                return ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_SECURITY, "the policy says no");
            }
            return ndk::ScopedAStatus::ok();
        };
        // The registry's binder is given out only while it takes names. In the other modes there
        // is none, so there is nothing whose death could be watched.
        calls.registry = [this] {
            std::lock_guard<std::mutex> lock(mMutex);
            return mMode == Mode::kTaking ? mRemote : ndk::SpAIBinder();
        };
        return calls;
    }
    // A new registry that takes the name.
    void start() {
        // Local object, loopback and mode change under one lock, so a registration on another
        // thread never sees the new mode with the old registry.
        std::lock_guard<std::mutex> lock(mMutex);
        mLocal = ndk::SpAIBinder(AIBinder_new(registryClass(), nullptr));
        mRemote = ndk::SpAIBinder(ABinderHost_newLoopback(mLocal.get()));
        mMode = Mode::kTaking;
    }
    // The registry ends; none answers until set otherwise.
    void end() {
        ndk::SpAIBinder ended;
        {
            // The lock is held only to change the mode and copy the binder. The kill comes after
            // it, since the death notice may lead straight back to the functions above, which take
            // the same lock.
            std::lock_guard<std::mutex> lock(mMutex);
            mMode = Mode::kNone;
            ended = mRemote;
        }
        ABinderHost_killLoopback(ended.get());
    }
    void set(Mode mode) {
        std::lock_guard<std::mutex> lock(mMutex);
        mMode = mode;
    }
    // Waits until the registration has tried count times in mode.
    void waitForAttempts(Mode mode, int count) {
        // Counts since the start of the test, not since the mode was set, so a caller adds its
        // wish to the number read before.
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait(lock, [&] { return mAttempts[static_cast<int>(mode)] >= count; });
    }
    int attempts(Mode mode) {
        std::lock_guard<std::mutex> lock(mMutex);
        return mAttempts[static_cast<int>(mode)];
    }

   private:
    static const AIBinder_Class* registryClass() {
        static const AIBinder_Class* clazz = AIBinder_Class_define(
                "test.tools.Registry", [](void* args) { return args; }, [](void*) {},
                [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t { return STATUS_OK; });
        return clazz;
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    Mode mMode = Mode::kNone;
    int mAttempts[3] = {0, 0, 0};
    ndk::SpAIBinder mLocal, mRemote;
};

// Two rounds of losing the registry, being refused and being accepted again. The second shows that
// the registration keeps watching after it has recovered once.
TEST(Registration, RegistersAgainWithEachRegistryThatAnswersAfterTheLastEnded) {
    FakeRegistries registries;
    registries.start();
    Pipe log;
    FILE* logFile = fdopen(dup(log.write.get()), "w");
    ASSERT_NE(logFile, nullptr);
    // Leaves the stream as the only writer, so that closing it at the end gives the reader its
    // "(end)".
    log.write.set(-1);
    FILE* lines = fdopen(dup(log.read.get()), "r");
    ASSERT_NE(lines, nullptr);
    // Blocks until the registration's thread has written a line. This is how the test keeps step
    // with it, with no sleeping and no guessing at times.
    auto next = [lines] {
        char text[512];
        return std::fgets(text, sizeof text, lines) != nullptr ? std::string(text) : std::string("(end)");
    };
    // Classes live for the process, as the runtime keeps them: defined once.
    static AIBinder_Class* const serviceClass = AIBinder_Class_define(
            "test.tools.Service", [](void* args) { return args; }, [](void*) {},
            [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t { return STATUS_OK; });
    ndk::SpAIBinder service(AIBinder_new(serviceClass, nullptr));
    {
        // Lives only in this block: its end stops the keeping, after which the log can be closed
        // and checked for further lines.
        Registration registration(service, "tp.kept", 0, logFile, registries.calls());
        std::string why;
        // The first registration is made by the test's own thread and must succeed before the
        // keeping begins; there is no registry to lose until then.
        ASSERT_TRUE(registration.add(nullptr, &why)) << why;
        registration.keep();
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            registries.end();
            EXPECT_EQ(next(),
                      "tp-service: the service registry has ended; tp.kept is registered again once one answers\n");
            // Only the beginning is fixed, as the reason that follows comes from the status of the
            // attempt.
            EXPECT_EQ(next().rfind("tp-service: waiting for a service registry: ", 0), 0u);
            // A refusal is told once, however often it is tried.
            registries.set(FakeRegistries::Mode::kRefusing);
            const int refused = registries.attempts(FakeRegistries::Mode::kRefusing);
            EXPECT_EQ(next(),
                      "tp-service: cannot register tp.kept again (trying on): the policy says no (EX_SECURITY (-1))\n");
            // Waits for at least two more refused attempts. As the next line read must be the
            // successful one, the refusal cannot have been logged again in between.
            registries.waitForAttempts(FakeRegistries::Mode::kRefusing, refused + 2);
            registries.start();
            EXPECT_EQ(next(), "tp-service: registered tp.kept again\n");
        }
    }
    // Stopped with the registration: nothing more is told, and the log ends.
    std::fclose(logFile);
    EXPECT_EQ(next(), "(end)");
    std::fclose(lines);
}

// The reading of a shell command's input in tp-service: to its end, bounded by its size, its time and its caller.
TEST(ShellInput, IsReadToItsEndOnlyWhileItsCallerIsThereAndWithinItsBounds) {
    // A caller that ends a moment after its reading starts (a zombie until reaped: gone all the same).
    const pid_t ending = fork();
    ASSERT_GE(ending, 0);
    // The child leaves with _exit, so that it does not run the test program's own clean-up or
    // flush its buffers a second time.
    if (ending == 0) {
        usleep(200 * 1000);
        _exit(0);
    }
    struct Case {
        const char* what;
        std::string input;
        bool ends;  // the test closes the input after writing it
        pid_t caller;
        size_t maxBytes;
        std::chrono::milliseconds maxTime;
        std::string read, why;  // the input read, or why not
    };
    // Long enough that in most rows the time cannot be what ends the reading; only the last row
    // has a short one.
    const std::chrono::milliseconds minute = std::chrono::minutes(1);
    const std::vector<Case> cases = {
            {"its caller gone", "touch", false, ending, 100, minute, "",
             "the caller (pid " + std::to_string(ending) + ") went away before its input ended"},
            {"to its end", "touch 1 2\n", true, getpid(), 100, minute, "touch 1 2\n", ""},
            {"its end at once", "", true, getpid(), 100, minute, "", ""},
            {"past its size", "touch 1 2\n", true, getpid(), 9, minute, "", "more than 9 bytes of input"},
            {"past its time", "touch", false, getpid(), 100, std::chrono::seconds(1), "",
             "the input did not end within 1 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pipe in;
        ASSERT_EQ(::write(in.write.get(), c.input.data(), c.input.size()), ssize_t(c.input.size()));
        if (c.ends) in.write.set(-1);
        // Starts with a leftover text: after a refusal it must be empty, so that a caller cannot
        // mistake old or partial input for a whole one.
        std::string read = "left", why;
        // Success is expected exactly when the row gives no reason. In the row on size the input
        // has 10 bytes against a limit of 9 and is refused whole, not cut.
        EXPECT_EQ(readCallerInput(in.read.get(), CallerProcess(c.caller), c.maxBytes, c.maxTime, &read, &why),
                  c.why.empty());
        EXPECT_EQ(read, c.read);
        EXPECT_EQ(why, c.why);
    }
    // Reaped only now, so that the child stayed a zombie during the first row and its number could
    // not be given to another process.
    EXPECT_EQ(waitpid(ending, nullptr, 0), ending);
    // One of another pid namespace (pid 0) cannot be watched: only the bounds end it.
    EXPECT_FALSE(CallerProcess(0).gone());
}

// One line of each kind, with a comment, a blank line, leading blanks and a carriage return among
// them.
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
    // The carriage return is dropped as part of the line's end, while the two blanks before it
    // belong to the text.
    EXPECT_EQ(events[1].text, "glove mode on  ");
    EXPECT_EQ(events[2].text, "");
    EXPECT_EQ(events[3].type, ScriptEvent::Grip);
    EXPECT_EQ(events[3].values, (std::vector<int32_t>{1, -2, 3}));
    EXPECT_EQ(events[3].afterMs, 3600000u);
}

// Each row is one faulty line and a part of the message it must cause. The faults go from the
// first word of a line to its last value.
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
        // The faulty line is always the third, with good ones before and after it. A single bad
        // line spoils the whole script, so the good event before it must not be handed out.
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

// The event script example of the tools' reference (docs/tools.md, tp-service's section), as it stands there.
std::string documentedScriptExample() {
    const std::string here = __FILE__;
    // Found from this source file's own place, so the tests have to run where the sources can
    // still be read under the path they were compiled with.
    const std::string path = here.substr(0, here.rfind('/')) + "/../docs/tools.md";
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string doc = text.str();
    const size_t section = doc.find("\n## tp-service\n");
    // Each search starts where the last one ended. When one finds nothing, the next starts at the
    // end of the text and fails too, so the check below catches any missing part.
    const size_t intro = doc.find("The script has one event per line", section == std::string::npos ? 0 : section);
    const size_t open = doc.find("\n```\n", intro == std::string::npos ? doc.size() : intro);
    const size_t close = doc.find("\n```\n", open == std::string::npos ? doc.size() : open + 1);
    if (section == std::string::npos || intro == std::string::npos || open == std::string::npos ||
        close == std::string::npos) {
        ADD_FAILURE() << "no event script example in " << path;
        return "";
    }
    // The opening mark is 5 characters with its two newlines. The newline before the closing mark
    // is kept, as it ends the example's last line.
    return doc.substr(open + 5, close + 1 - (open + 5));
}

// Ties the documentation to the parser: an example changed in only one of the two places fails
// here.
TEST(EventScript, TheDocumentedExampleParsesToTheEventsItDescribes) {
    const std::string example = documentedScriptExample();
    ASSERT_FALSE(example.empty());
    std::istringstream in(example);
    std::vector<ScriptEvent> events;
    std::string error;
    ASSERT_TRUE(parseScript(in, "docs/tools.md", &events, &error)) << error << "\n" << example;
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
    // The first call hands out the whole text at once and the second throws. An istream catches
    // that and marks itself bad, which is how a read error looks to the parser. The text must not
    // be empty, since its first character is returned.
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
    // Both lines are complete and valid, and the fault comes only after them. Handing them out
    // would make a broken file look like a short script.
    FailingAfter broken("after 1 touch 1 1\nafter 1 touch 2 2\n");
    std::istream in(&broken);
    EXPECT_FALSE(parseScript(in, "s.txt", &events, &error));
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(error.rfind("s.txt: cannot be read", 0), 0u) << error;

    // A directory is the everyday case of something that may be opened for reading and then gives
    // an error at the first read.
    const std::string directory = ::testing::TempDir();
    EXPECT_FALSE(loadScript(directory, &events, &error));
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(error.rfind(directory + ": cannot be read", 0), 0u) << error;
}

TEST(EventScript, ALineHasAtMost65536GripValuesAndATextOfAtMost65536Bytes) {
    // Writes 0,1,2 and so on up to count - 1, so each value is valid and only their number is
    // tested.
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
        // Only the first 20 bytes go into the trace, and errors are cut as well, since a line here
        // can be over a megabyte long.
        SCOPED_TRACE(c.line.substr(0, 20) + "... (" + std::to_string(c.line.size()) + " bytes)");
        std::istringstream in("after 1 touch 1 1\n" + c.line + "\n");
        std::vector<ScriptEvent> events;
        std::string error;
        if (c.why.empty()) {
            ASSERT_TRUE(parseScript(in, "events.txt", &events, &error)) << error.substr(0, 200);
            ASSERT_EQ(events.size(), 2u);
            // One of the two is exactly at the limit, depending on the kind of line, so nothing
            // was cut off.
            EXPECT_TRUE(events[1].values.size() == 65536 || events[1].text.size() == 65536);
        } else {
            ASSERT_FALSE(parseScript(in, "events.txt", &events, &error));
            EXPECT_EQ(error.rfind("events.txt:2: " + c.why, 0), 0u) << error.substr(0, 200);
        }
    }
}

// What listen --record writes: every event a line can hold reads back as itself; the others are refused.
TEST(EventScript, AnEventWrittenAsALineReadsBackAsItselfOrIsRefused) {
    auto event = [](ScriptEvent::Type type, uint32_t after, int32_t first, int32_t second, std::string text,
                    std::vector<int32_t> values) {
        ScriptEvent e;
        e.type = type;
        e.afterMs = after;
        e.first = first;
        e.second = second;
        e.text = std::move(text);
        e.values = std::move(values);
        return e;
    };
    std::vector<int32_t> most(65536);
    // Spreads the values over the whole range: 65537 times the index gives 0 first, turns negative
    // from index 32768 on and ends with 0xffffffff, which is -1.
    for (size_t n = 0; n < most.size(); ++n) most[n] = static_cast<int32_t>(n * 65537u);
    // Values at the edges of what a line can hold. The long text is 9 + 65527 = 65536 bytes,
    // exactly the limit, and its length is given by hand because it contains a NUL.
    const std::vector<ScriptEvent> good = {
            event(ScriptEvent::Touch, 0, INT32_MIN, INT32_MAX, "", {}),
            event(ScriptEvent::TP, 3600000, -1, 0, "# not a comment, \"quoted\"  trailing blanks \t ", {}),
            event(ScriptEvent::TP, 7, 1, 2, "", {}),
            event(ScriptEvent::TP, 7, 1, 2, std::string("\x1b[2J\0nul", 9) + std::string(65527, 'x'), {}),
            event(ScriptEvent::Grip, 1, 0, 0, "", {-5}),
            event(ScriptEvent::Grip, 1, 0, 0, "", most),
    };
    // There and back: the event is written as a line, the line is parsed, and every part that its
    // kind uses has to be the same.
    for (const ScriptEvent& e : good) {
        std::string line, why;
        ASSERT_TRUE(scriptLine(e, &line, &why)) << why;
        SCOPED_TRACE(line.substr(0, 60));
        std::istringstream in(line + "\n");
        std::vector<ScriptEvent> back;
        std::string error;
        ASSERT_TRUE(parseScript(in, "recorded", &back, &error)) << error;
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0].type, e.type);
        EXPECT_EQ(back[0].afterMs, e.afterMs);
        EXPECT_EQ(back[0].text, e.text);
        EXPECT_EQ(back[0].values, e.values);
        // A grip event has no first and second number; its line carries only the values.
        if (e.type != ScriptEvent::Grip) {
            EXPECT_EQ(back[0].first, e.first);
            EXPECT_EQ(back[0].second, e.second);
        }
    }
    std::string line;
    // The same string serves for the line and the reason. On success only the line may be written,
    // otherwise the text would be spoilt.
    EXPECT_TRUE(scriptLine(good[0], &line, &line));
    EXPECT_EQ(line, "after 0 touch -2147483648 2147483647");
    // What a line cannot hold is refused: a newline would start another line, and blanks at the
    // start or a carriage return at the end would be lost in reading. A blank at the end is fine,
    // as a row above shows.
    const std::vector<std::pair<ScriptEvent, std::string>> bad = {
            {event(ScriptEvent::TP, 0, 1, 2, "two\nlines", {}), "a tp text with a newline"},
            {event(ScriptEvent::TP, 0, 1, 2, "carriage\r", {}), "a carriage return at its end"},
            {event(ScriptEvent::TP, 0, 1, 2, " leading", {}), "a blank at its start"},
            {event(ScriptEvent::TP, 0, 1, 2, "\tleading", {}), "a blank at its start"},
            {event(ScriptEvent::TP, 0, 1, 2, std::string(65537, 'x'), {}), "a tp text over 65536 bytes"},
            {event(ScriptEvent::Grip, 0, 0, 0, "", {}), "grip data without values"},
            {event(ScriptEvent::Grip, 0, 0, 0, "", std::vector<int32_t>(65537)), "grip data of over 65536 values"},
            {event(ScriptEvent::Touch, 3600001, 0, 0, "", {}), "a delay over 3600000 ms"},
    };
    for (const auto& [e, reason] : bad) {
        SCOPED_TRACE(reason);
        std::string written = "untouched", why;
        EXPECT_FALSE(scriptLine(e, &written, &why));
        // A refused event must not touch the line, so that a caller may go on using what it had.
        EXPECT_EQ(written, "untouched");
        EXPECT_NE(why.find(reason), std::string::npos) << why;
    }
}

TEST(ServiceOptions, ScheduledEventsStayOnThePanelForAnyCount) {
    int32_t x = 0, y = 0;
    // The first touch is fixed exactly, so a change of the sequence is noticed. For the large
    // counts below only the bounds of the panel are checked.
    scheduledTouch(1, &x, &y);
    EXPECT_EQ(x, 137);
    EXPECT_EQ(y, 253);
    EXPECT_EQ(scheduledGrip(9), (std::vector<int32_t>{9, 1, 20, 0}));
    // Past 2^31 / 53 touches a product in int32 would overflow.
    for (uint32_t n : {2u, 40518559u, 40518560u, 58040099u, 0x7fffffffu, 0x80000000u, 0xfffffffeu, 0xffffffffu}) {
        SCOPED_TRACE(n);
        // The counts sit on the edges of int32 products: 53 x 40518559 is 2147483627 and fits, one
        // more gives 2147483680 and does not, and 37 x 58040099 is 2147483663. The last counts
        // check the unsigned range up to its end.
        scheduledTouch(n, &x, &y);
        EXPECT_GE(x, 100);
        EXPECT_LT(x, 980);
        EXPECT_GE(y, 200);
        EXPECT_LT(y, 2200);
        const std::vector<int32_t> grip = scheduledGrip(n);
        ASSERT_EQ(grip.size(), 4u);
        EXPECT_GE(grip[0], 0);
        EXPECT_GE(grip[1], 0);
        // The ranges hold for every count, so a negative value here would point to an overflow in
        // the arithmetic.
        EXPECT_LT(grip[1], 4);
        EXPECT_GE(grip[2], 0);
        EXPECT_LE(grip[2], 60);
    }
}

// Events are held back until each kind of callback they go to has as many listeners as asked for.
// Touches and tp texts both go to the touch callbacks, grip data to the grip callbacks.
TEST(ServiceOptions, WaitCallbacksHoldsTheEventsUntilEveryKindTheyGoToIsRegistered) {
    auto event = [](ScriptEvent::Type type) {
        ScriptEvent e;
        e.type = type;
        return e;
    };
    struct Case {
        std::string what;
        // The number of callbacks to wait for, then the two intervals of the scheduled events,
        // where 0 means none.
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
        // Both the script and the schedule count. A grip script with scheduled touches needs both
        // kinds, so one touch callback alone is not enough; with a wait of 0 nothing is waited
        // for.
        EXPECT_EQ(listenersReady(o, c.script, c.touch, c.grip), c.ready);
    }
}

TEST(ServiceOptions, ParseValuesAndRejectBadOnes) {
    ServiceOptions o;
    std::string error;
    ASSERT_TRUE(parseServiceOptions({"--touch-every",
                                     "0x64",
                                     "--grip-every=0",
                                     "--script",
                                     "f",
                                     "--name=a/b",
                                     "--wait-callbacks",
                                     "2",
                                     "--check",
                                     "--replace",
                                     "--allow-uid",
                                     "1000",
                                     "--allow-uid=0x10",
                                     "--socket=/run/s",
                                     "--answer",
                                     "hwTsSnrTest=EX_ILLEGAL_STATE:busy: try later",
                                     "--answer=hwTsGetChipInfo=STATUS_DEAD_OBJECT",
                                     "--answer",
                                     "hwTsRunCommand=EX_SERVICE_SPECIFIC:-0x10",
                                     "--answer",
                                     "hwTsSetGloveMode=EX_SECURITY:a\nb",
                                     "--delay",
                                     "hwTsSnrTest=1.5s",
                                     "--delay=hwTsSetDozeMode=0",
                                     "--die-after",
                                     "3"},
                                    &o, &error))
            << error;
    // By transaction code, as the wire table numbers them; a message runs to the end, colons and all.
    const FakeBehaviour& fake = o.fake;
    ASSERT_EQ(fake.answers.size(), 4u);
    // Looked up instead of written as numbers, so the checks follow the wire table.
    const uint32_t snr = findOperation("hwTsSnrTest")->code, chip = findOperation("hwTsGetChipInfo")->code,
                   run = findOperation("hwTsRunCommand")->code, glove = findOperation("hwTsSetGloveMode")->code;
    EXPECT_EQ(fake.answers.at(snr).exception, EX_ILLEGAL_STATE);
    EXPECT_EQ(fake.answers.at(snr).message, "busy: try later");
    EXPECT_EQ(fake.answers.at(chip).exception, EX_NONE);
    // An answer is either an exception or a status. With a status the exception stays EX_NONE,
    // which tells the two apart.
    EXPECT_EQ(fake.answers.at(chip).status, STATUS_DEAD_OBJECT);
    EXPECT_EQ(fake.answers.at(run).exception, EX_SERVICE_SPECIFIC);
    EXPECT_EQ(fake.answers.at(run).serviceSpecific, -16);
    EXPECT_EQ(fake.answers.at(run).message, "");
    EXPECT_EQ(fake.answers.at(glove).exception, EX_SECURITY);
    // Kept in milliseconds, so 1.5s becomes 1500. A delay of 0 is stored too and not treated as
    // missing.
    EXPECT_EQ(fake.delaysMs, (std::map<uint32_t, int64_t>{{snr, 1500}, {findOperation("hwTsSetDozeMode")->code, 0}}));
    EXPECT_EQ(fake.dieAfter, 3);
    // The answers come first and then the delays, each group in the order of the codes and not as
    // given. The last part names the call that ends the service, one after the three allowed.
    EXPECT_EQ(
            fakeSummary(fake),
            "hwTsGetChipInfo answers STATUS_DEAD_OBJECT; hwTsRunCommand answers EX_SERVICE_SPECIFIC -16; "
            "hwTsSetGloveMode answers EX_SECURITY \"a\\nb\"; hwTsSnrTest answers EX_ILLEGAL_STATE \"busy: try later\"; "
            "hwTsSetDozeMode waits 0 s; hwTsSnrTest waits 1.5 s; ends at call 4");
    EXPECT_TRUE(ServiceOptions().fake.empty());
    // Every name the runtime prints is taken, but those that are no failure a service answers.
    const std::vector<std::string> names = fakeAnswerNames();
    for (const char* name : {"EX_SECURITY", "EX_UNSUPPORTED_OPERATION", "EX_SERVICE_SPECIFIC", "STATUS_DEAD_OBJECT",
                             "STATUS_UNKNOWN_ERROR", "STATUS_UNEXPECTED_NULL", "STATUS_UNKNOWN_TRANSACTION"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }
    // These name no failure of their own: two mean success, one is given through its status
    // instead, and the last belongs to the binder runtime.
    for (const char* name : {"EX_NONE", "STATUS_OK", "EX_TRANSACTION_FAILED", "EX_HAS_REPLY_HEADER"}) {
        EXPECT_EQ(std::find(names.begin(), names.end(), name), names.end()) << name;
    }
    EXPECT_EQ(o.endpoint.socket, "/run/s");
    EXPECT_EQ(o.touchEveryMs, 100u);
    EXPECT_TRUE(o.replace);
    EXPECT_FALSE(o.version);
    EXPECT_EQ(o.script, "f");
    EXPECT_EQ(o.name, "a/b");
    EXPECT_EQ(o.waitCallbacks, 2u);
    EXPECT_TRUE(o.check);
    // Both forms of the option add to the list in the order given, and 0x10 is read as 16.
    EXPECT_EQ(o.allowUids, (std::vector<uint32_t>{1000, 16}));
    // Every way an option can be wrong, each with a part of its message. The highest uid is
    // refused because that number stands for no uid at all, which leaves 4294967294 as the
    // largest.
    const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
            {{"--touch-every"}, "--touch-every needs a value"},
            {{"--touch-every", "-5"}, "--touch-every takes milliseconds from 0 to 3600000, not '-5'"},
            {{"--grip-every", "1x"}, "not '1x'"},
            {{"--grip-every", "010"}, "not '010'"},
            {{"--wait-callbacks", "1001"}, "--wait-callbacks takes a count from 0 to 1000, not '1001'"},
            {{"--frob"}, "unknown option '--frob'"},
            {{"--check"}, "--check needs --script"},
            {{"--name", ""}, "non-empty"},
            {{"--allow-uid", "-1"}, "--allow-uid takes a uid from 0 to 4294967294, not '-1'"},
            {{"--allow-uid", "4294967295"}, "not '4294967295'"},
            {{"--allow-uid"}, "--allow-uid needs a value"},
            {{"extra"}, "takes no argument 'extra'"},
            {{"--replace=yes"}, "--replace takes no value"},
            {{"--socket", "/s", "--transport", "driver"}, "--socket is the registry's socket"},
            {{"--answer", "hwTsSnrTst=EX_SECURITY"},
             "--answer names no operation 'hwTsSnrTst' (did you mean 'hwTsSnrTest'?)"},
            {{"--answer", "frobnicate=EX_SECURITY"},
             "--answer names no operation 'frobnicate' (tpctl describe lists the operations)"},
            {{"--answer", "hwTsSnrTest"},
             "--answer takes OPERATION=ANSWER (such as hwTsSnrTest=EX_ILLEGAL_STATE:busy)"},
            {{"--answer", "=EX_SECURITY"}, "--answer takes OPERATION=ANSWER"},
            {{"--answer", "hwTsSnrTest=EX_ILEGAL_STATE:x"},
             "--answer takes an exception or a status (such as EX_ILLEGAL_STATE or STATUS_DEAD_OBJECT), not "
             "'EX_ILEGAL_STATE' (did you mean 'EX_ILLEGAL_STATE'?)"},
            {{"--answer", "hwTsSnrTest=status_dead_object"}, "(did you mean 'STATUS_DEAD_OBJECT'?)"},
            {{"--answer", "hwTsSnrTest="}, "--answer takes an exception or a status"},
            {{"--answer", "hwTsSnrTest=EX_NONE"}, "--answer EX_NONE is no failure"},
            {{"--answer", "hwTsSnrTest=STATUS_OK"}, "--answer STATUS_OK is no failure"},
            {{"--answer", "hwTsSnrTest=EX_TRANSACTION_FAILED"}, "given by its status (such as STATUS_DEAD_OBJECT)"},
            {{"--answer", "hwTsSnrTest=STATUS_DEAD_OBJECT:gone"}, "carries no message: only an exception does"},
            {{"--answer", "hwTsSnrTest=EX_SERVICE_SPECIFIC"},
             "--answer EX_SERVICE_SPECIFIC takes its error code (hwTsSnrTest=EX_SERVICE_SPECIFIC:CODE[:MESSAGE])"},
            {{"--answer", "hwTsSnrTest=EX_SERVICE_SPECIFIC:07:x"}, "not '07': a number has no leading zeros"},
            {{"--answer", "hwTsSnrTest=EX_SECURITY:" + std::string(4097, 'm')},
             "--answer takes a message of at most 4096 bytes, not 4097"},
            {{"--answer", "hwTsSnrTest=EX_SECURITY", "--answer", "hwTsSnrTest=EX_SECURITY:again"},
             "--answer gives hwTsSnrTest one answer, not two"},
            {{"--delay", "hwTsSnrTest=soon"}, "--delay of hwTsSnrTest takes a time from 0 s to 3600 s"},
            {{"--delay", "hwTsSnrTest=3601"}, "not '3601'"},
            {{"--delay", "hwTsSnrTst=1"}, "--delay names no operation 'hwTsSnrTst' (did you mean 'hwTsSnrTest'?)"},
            {{"--delay", "1s"}, "--delay takes OPERATION=TIME (such as hwTsSnrTest=15s), not '1s'"},
            {{"--delay", "hwTsSnrTest=1", "--delay=hwTsSnrTest=2"}, "--delay gives hwTsSnrTest one delay, not two"},
            {{"--die-after", "-1"}, "--die-after takes a count of calls from 0 to 1000000000, not '-1'"},
            {{"--die-after", "many"}, "--die-after takes a count of calls"},
            {{"--die-after"}, "--die-after needs a value"},
    };
    for (const auto& [args, why] : bad) {
        SCOPED_TRACE(why);
        // New for each row, so that an option taken before the fault cannot affect the next row.
        ServiceOptions options;
        EXPECT_FALSE(parseServiceOptions(args, &options, &error));
        EXPECT_NE(error.find(why), std::string::npos) << error;
    }
}

// The one option syntax of the three tools.
TEST(CommandLine, OptionsTakeBothFormsShortAliasesAndStopAtTheFirstWord) {
    bool flag = false;
    std::string value;
    OptionParser parser;
    // The function for a value gets the word and says whether it is good. Its message lacks the
    // option's name, which the parser puts in front: "takes no 'bad'" becomes "--value takes no
    // 'bad'".
    parser.flag("flag", 'f', &flag).value("value", 'x', [&value](const std::string& v, std::string* error) {
        *error = "takes no 'bad', not '" + v + "'";
        value = v;
        return v != "bad";
    });
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::string value;  // or the error
        // Where the next reader of the words goes on. A double dash is left in place for it, and
        // so is a single dash, which counts as a word.
        size_t stop;        // where the options ended
    };
    // Only the first equals sign divides, so --value=a=b gives a=b. A word after an option that
    // needs a value is that value even when it begins with a dash. Short options cannot be joined
    // into a group, so -fx is a flag given a value.
    const std::vector<Case> cases = {
            {{"--value", "a", "word"}, true, "a", 2},
            {{"--value=a=b", "-f"}, true, "a=b", 2},
            {{"-x", "-5", "--", "-f"}, true, "-5", 2},
            {{"-xc"}, true, "c", 1},
            {{"--value="}, true, "", 1},
            {{"-", "-f"}, true, "", 0},
            {{"--value"}, false, "--value needs a value", 0},
            {{"-x"}, false, "--value needs a value", 0},
            {{"--flag=1"}, false, "--flag takes no value", 0},
            {{"-fx"}, false, "--flag takes no value", 0},
            {{"--vlaue", "a"}, false, "unknown option '--vlaue' (did you mean '--value'?)", 0},
            {{"--zzz=1"}, false, "unknown option '--zzz'", 0},
            {{"-q"}, false, "unknown option '-q'", 0},
            {{"-x", "bad"}, false, "--value takes no 'bad', not 'bad'", 1},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        // Both targets are cleared because one parser serves all rows and writes to the same two
        // variables.
        flag = false;
        value.clear();
        size_t at = 0;
        std::string error;
        ASSERT_EQ(parser.take(c.args, &at, &error), c.ok) << error;
        EXPECT_EQ(c.ok ? value : error, c.value);
        // For a refused value the position is that of the word with the value, which is 1 when it
        // stands apart; the other faults leave it at the option.
        EXPECT_EQ(at, c.stop);
    }
    EXPECT_EQ(usageErrorText("tool", "no good"), "tool: no good\n(tool --help lists the options)\n");
}

// A plain number means seconds. Fractions go down to a millisecond, so 0.25s is 250 ms and 1.5m is
// 90000 ms.
TEST(CommandLine, TimesTakeSecondsFractionsAndUnitsWithinTheirLimits) {
    const std::vector<std::pair<std::string, int64_t>> good = {
            {"2", 2000},   {"0.5", 500},    {"0.25s", 250}, {"500ms", 500},
            {"1m", 60000}, {"1.5m", 90000}, {"0", 0},       {"86400", 86400000},
    };
    for (const auto& [word, ms] : good) {
        int64_t value = -1;
        std::string error;
        EXPECT_TRUE(parseDuration(word, 0, 86400000, &value, &error)) << word << ": " << error;
        EXPECT_EQ(value, ms) << word;
    }
    // Among the refused are fractions finer than a millisecond, a point without digits on both
    // sides, leading zeros, hexadecimal and 86401, one second past the limit.
    for (const char* word : {"", ".5", "1.", "1.2345", "010", "1.5ms", "5h", "-1", "1e3", "86401", "0x10"}) {
        int64_t value = -1;
        std::string error;
        EXPECT_FALSE(parseDuration(word, 0, 86400000, &value, &error)) << word;
        // A refused word must leave the value as it was.
        EXPECT_EQ(value, -1) << word;
        EXPECT_NE(error.find("not '" + std::string(word) + "'"), std::string::npos) << error;
    }
    EXPECT_EQ(durationText(10000), "10 s");
    // Always in seconds and without trailing zeros, so 1250 ms is 1.25 s and the smallest time
    // 0.001 s.
    EXPECT_EQ(durationText(500), "0.5 s");
    EXPECT_EQ(durationText(1250), "1.25 s");
    EXPECT_EQ(durationText(1), "0.001 s");
}

TEST(CommandLine, TheClosestNameIsOfferedOnlyWhenItIsClose) {
    const std::vector<std::string> names = {"list", "listen", "dump", "describe"};
    // Close means two letters swapped, another case or an unfinished word, as these four lines
    // show. A single letter is too little to suggest anything.
    EXPECT_EQ(closestName("lsit", names), "list");
    EXPECT_EQ(closestName("LISTEN", names), "listen");
    EXPECT_EQ(closestName("desc", names), "describe");
    EXPECT_EQ(closestName("dmup", names), "dump");
    EXPECT_EQ(closestName("frobnicate", names), "");
    EXPECT_EQ(closestName("x", names), "");
    // Comes with its leading blank, ready to be put behind a message; the error messages tested
    // above end in this way.
    EXPECT_EQ(didYouMean("lisst", names), " (did you mean 'list'?)");
}

TEST(Json, EscapesControlCharactersAndKeepsFieldOrder) {
    const std::vector<std::pair<std::string, std::string>> cases = {
            {"plain", "\"plain\""},
            {"q\"b\\", "\"q\\\"b\\\\\""},
            {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
            {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
            {std::string("nul\0x", 5), "\"nul\\u0000x\""},
            {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
    };
    for (const auto& [text, json] : cases) {
        SCOPED_TRACE(json);
        EXPECT_EQ(jsonLine(Json(text)), json);
    }
    // The fields come out in the order they were given, b before a, and not sorted. The tests that
    // compare whole lines rest on this.
    EXPECT_EQ(jsonLine(Json{{"b", int32_t{-1}}, {"a", true}, {"c", std::vector<int32_t>{}}}),
              "{\"b\":-1,\"a\":true,\"c\":[]}");
}

TEST(Json, AnyBytesGiveValidJsonAndWellFormedTextComesBackUnchanged) {
    std::mt19937 random(8);
    // Bytes that make up multi-byte sequences, and letters, in random strings of a fixed seed: whatever they are,
    // the line is JSON and its string holds U+FFFD where a sequence was bad.
    const std::vector<unsigned char> alphabet = {'a',  0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0,
                                                 0xe1, 0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xff};
    // The generator has a fixed seed, so a failure comes back with the same text on the next run.
    for (int round = 0; round < 20000; ++round) {
        // Between 1 and 9 bytes; the letter is only a filler, as every byte is replaced on the
        // next line.
        std::string text(1 + random() % 9, 'a');
        for (char& c : text) c = static_cast<char>(alphabet[random() % alphabet.size()]);
        const std::string line = jsonLine(Json{{"text", text}});
        ASSERT_TRUE(validJson(line)) << ::testing::PrintToString(text);
    }
    // Code points of every length, either side of the surrogates, come back as they went.
    const std::vector<uint32_t> points = {0x41, 0x7f, 0x80, 0x7ff, 0x800, 0xd7ff, 0xe000, 0xfffd, 0x10000, 0x10ffff};
    for (int round = 0; round < 2000; ++round) {
        // Six code points put together, each encoded by hand below so that the expected bytes do
        // not depend on the code under test.
        std::string text;
        for (int n = 0; n < 6; ++n) {
            const uint32_t p = points[random() % points.size()];
            // The code point's size decides the number of bytes: one below 0x80, two below 0x800,
            // three below 0x10000, otherwise four. For example 0x7ff becomes df bf, 0xd7ff becomes
            // ed 9f bf and 0x10ffff becomes f4 8f bf bf.
            if (p < 0x80) {
                text += static_cast<char>(p);
            } else if (p < 0x800) {
                text += {static_cast<char>(0xc0 | (p >> 6)), static_cast<char>(0x80 | (p & 0x3f))};
            } else if (p < 0x10000) {
                text += {static_cast<char>(0xe0 | (p >> 12)), static_cast<char>(0x80 | ((p >> 6) & 0x3f)),
                         static_cast<char>(0x80 | (p & 0x3f))};
            } else {
                text += {static_cast<char>(0xf0 | (p >> 18)), static_cast<char>(0x80 | ((p >> 12) & 0x3f)),
                         static_cast<char>(0x80 | ((p >> 6) & 0x3f)), static_cast<char>(0x80 | (p & 0x3f))};
            }
        }
        const std::string line = jsonLine(Json(text));
        ASSERT_EQ(Json::parse(line).get<std::string>(), text) << ::testing::PrintToString(text);
    }
    // Bad sequences: overlong, surrogates, past U+10FFFF, cut short; each replaced, the good text around kept.
    for (const std::string bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\xff"}) {
        SCOPED_TRACE(::testing::PrintToString(bad));
        // Letters on both sides show whether the replacement swallowed a neighbour: a sequence cut
        // short must not take the b that follows it.
        const std::string back = Json::parse(jsonLine(Json("a" + bad + "b"))).get<std::string>();
        EXPECT_EQ(back.front(), 'a');
        EXPECT_EQ(back.back(), 'b');
        EXPECT_NE(back.find("\xef\xbf\xbd"), std::string::npos);
        // Nothing of the bad sequence may be left as a whole, besides at least one replacement
        // character being there.
        EXPECT_EQ(back.find(bad), std::string::npos);
    }
}

TEST(Printable, ControlCharactersAreShownNotObeyed) {
    // Each row gives the text, how it is shown alone and how it is shown in quotes. Alone,
    // newlines, tabs and quotes stay; in quotes they are escaped too. Some literals are split
    // because a hexadecimal escape would otherwise swallow the digits 31 after it.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
            {"plain text\n\tindented", "plain text\n\tindented", "\"plain text\\n\\tindented\""},
            {"\x1b[2J\x07\x7f\r", "\\x1b[2J\\x07\\x7f\\x0d", "\"\\x1b[2J\\x07\\x7f\\r\""},
            {"\xc2\x9b"
             "31m \xc2\xa0",
             "\\xc2\\x9b"
             "31m \xc2\xa0",
             "\"\\xc2\\x9b"
             "31m \xc2\xa0\""},
            {"say \"a\\b\"", "say \"a\\b\"", "\"say \\\"a\\\\b\\\"\""},
            {"\xff\xe2\x82\xac", "\xff\xe2\x82\xac", "\"\xff\xe2\x82\xac\""},
    };
    for (const auto& [text, shown, inQuotes] : cases) {
        SCOPED_TRACE(::testing::PrintToString(text));
        EXPECT_EQ(printable(text), shown);
        EXPECT_EQ(quoted(text), inQuotes);
    }
}

}  // namespace
