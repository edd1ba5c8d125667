// tpctl against tp-service through the registry, each a process of its own: every operation by name, scripted
// events to a listener in order, a killed listener dropped while another is served, a listener told of the
// service's death, a grip event of the largest size a script allows, the tools' usage and script errors with
// their exit codes, dump and shell through descriptors (against tp-service and a service of no interface of the
// package), the limits on what a client stores, an untrusted uid refused all but the version and the dump, and
// the errors only other processes can cause: a stopped service or registry (time-outs), no registry, a device this
// uid cannot open, a name held by another interface or by a live tp-service. This process opens the binder device
// only in the children that register a binder of their own.
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <binder_host.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "planted_touchscreen.h"
#include "test_touchscreen.h"
#include "xproc_support.h"

namespace xproc {
namespace {

const std::string kName = "vendor.quarn.hardware.tp.ITouchscreen/default";

// A running tool whose standard output this process reads line by line.
class Tool {
   public:
    explicit Tool(const std::vector<std::string>& args) {
        int out[2];
        if (pipe(out) < 0) std::abort();
        mChild = Child([&] {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            exec(args);
            return 127;
        });
        close(out[1]);
        mOut = fdopen(out[0], "r");
    }
    ~Tool() {
        if (mOut != nullptr) fclose(mOut);
    }
    // The next line without its newline; false at end of output.
    bool line(std::string* text) {
        char buffer[4096];
        if (fgets(buffer, sizeof buffer, mOut) == nullptr) return false;
        *text = buffer;
        if (!text->empty() && text->back() == '\n') text->pop_back();
        return true;
    }
    Child& child() { return mChild; }

    // args[0] is a program of the suite's, or a path.
    [[noreturn]] static void exec(const std::vector<std::string>& args) {
        const std::string program = args[0][0] == '/' ? args[0] : programDir() + "/" + args[0];
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (size_t n = 1; n < args.size(); ++n) argv.push_back(const_cast<char*>(args[n].c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        std::perror("exec");
        _exit(127);
    }

   private:
    Child mChild;
    FILE* mOut = nullptr;
};

struct Outcome {
    int code;
    std::string out;
    std::string err;
};

// How a tool is run: extra environment, and the uid it runs as (root's by default).
struct As {
    std::vector<std::string> env;
    uid_t uid = 0;
};

// Runs a tool to its end with input on its standard input, capturing both outputs.
Outcome run(const std::vector<std::string>& args, const As& as = {}, const std::string& input = "") {
    int in[2], out[2], err[2];
    if (pipe(in) < 0 || pipe(out) < 0 || pipe(err) < 0) std::abort();
    Child child([&] {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        for (const std::string& setting : as.env) putenv(const_cast<char*>(setting.c_str()));
        if (as.uid != 0 && (setresgid(as.uid, as.uid, as.uid) != 0 || setresuid(as.uid, as.uid, as.uid) != 0)) {
            return 126;
        }
        Tool::exec(args);
        return 127;
    });
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Small enough for the pipe's buffer: written whole before the tool reads.
    if (write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) std::abort();
    close(in[1]);
    auto drain = [](int fd) {
        std::string text;
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) text.append(buffer, static_cast<size_t>(n));
        }
        close(fd);
        return text;
    };
    Outcome result;
    result.out = drain(out[0]);
    result.err = drain(err[0]);
    result.code = child.wait();
    return result;
}

struct ErrorCase {
    std::string what;
    std::vector<std::string> args;
    As as;
    int code;
    std::string err;  // how standard error starts (a whole line, where it ends with a newline)
};

void expectErrors(const std::vector<ErrorCase>& cases) {
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome r = run(c.args, c.as);
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    }
}

class ToolsAcrossProcesses : public WithRegistry {
   protected:
    void TearDown() override {
        mService.reset();
        WithRegistry::TearDown();
    }

    // Starts tp-service with extra options and waits for its "serving" line (printed once it is registered).
    void startService(std::vector<std::string> options = {}) {
        options.insert(options.begin(), "tp-service");
        mService = std::make_unique<Tool>(options);
        std::string line;
        ASSERT_TRUE(mService->line(&line)) << "tp-service ended: status " << mService->child().wait();
        ASSERT_EQ(line.rfind("tp-service: serving vendor.quarn.hardware.tp.ITouchscreen/default", 0), 0u) << line;
    }

    std::unique_ptr<Tool> mService;
};

TEST_F(ToolsAcrossProcesses, EveryOperationRoundTripsByName) {
    startService();
    const std::vector<std::pair<std::vector<std::string>, std::string>> calls = {
            {{"hwSetFeatureConfig", "7", "fast"}, "result = 0"},
            {{"hwTsCalibrationTest", "2"}, "calibration type 2"},
            {{"hwTsCapacitanceMmiTest"}, "capacitance"},
            {{"hwTsCapacitanceRunningTest", "3"}, "running test 3"},
            {{"hwTsGetChipInfo"}, "firmware"},
            {{"hwTsGetEasyWakeupGestureData", "3"}, "gestureData = [1, 540, 1200]"},
            {{"hwTsGetGripData", "4"}, "gripData = [0, 0, 0, 0]"},
            {{"hwTsGetRoiData", "2"}, "result = false"},
            {{"hwTsRunCommand", "inject_grip", "5,6"}, "grip injected"},
            {{"hwTsSetAftAlgoOrientation", "90"}, "result = 0"},
            {{"hwTsSetAftAlgoState", "2"}, "result = 0"},
            {{"hwTsSetAftConfig", "cfg"}, "result = 0"},
            {{"hwTsSetCallback"}, "result = 0"},
            {{"hwTsSetCoverMode", "on"}, "result = true"},
            {{"hwTsSetCoverWindowSize", "1", "0", "0", "100", "200"}, "result = true"},
            {{"hwTsSetDozeMode", "1", "2", "3"}, "result = true"},
            {{"hwTsSetEasyWakeupGesture", "0x3"}, "result = true"},
            {{"hwTsSetEasyWakeupGestureReportEnable", "true"}, "result = true"},
            {{"hwTsSetGloveMode", "true"}, "result = true"},
            {{"hwTsSetGripCallback"}, "result = 0"},
            {{"hwTsSetRoiEnable", "1"}, "result = true"},
            {{"hwTsSnrTest"}, "result = 42"},
            {{"hwTsStylusCalibrationMmiTest"}, "stylus"},
    };
    for (const auto& [words, expect] : calls) {
        SCOPED_TRACE(words[0]);
        std::vector<std::string> args = {"tpctl", "call"};
        args.insert(args.end(), words.begin(), words.end());
        const Outcome r = run(args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out.rfind(words[0] + ": ok\n", 0), 0u) << r.out;
        EXPECT_NE(r.out.find(expect), std::string::npos) << r.out;
    }
    // The service kept what it was given, and the ROI data now answers.
    const Outcome roi = run({"tpctl", "--json", "call", "hwTsGetRoiData", "2"});
    EXPECT_EQ(
            roi.out,
            "{\"operation\":\"hwTsGetRoiData\",\"status\":\"ok\",\"results\":{\"roiData\":[12,18],\"result\":true}}\n");
    const Outcome dump = run({"tpctl", "dump"});
    ASSERT_EQ(dump.code, 0) << dump.err;
    for (const char* line : {"glove mode: on\n", "doze mode: 1 2 3\n", "feature 7: \"fast\"\n",
                             "AFT orientation 90, state 2, config \"cfg\"\n"}) {
        EXPECT_NE(dump.out.find(line), std::string::npos) << dump.out;
    }
    const Outcome version = run({"tpctl", "version", "--json"});
    EXPECT_EQ(version.code, 0) << version.err;
    EXPECT_NE(version.out.find("\"version\":1,\"hash\":\""), std::string::npos) << version.out;
    const Outcome list = run({"tpctl", "list"});
    EXPECT_EQ(list.code, 0) << list.err;
    EXPECT_NE(list.out.find("vendor.quarn.hardware.tp.ITouchscreen/default\n"), std::string::npos) << list.out;
}

TEST_F(ToolsAcrossProcesses, DumpAndShellReachTpServiceThroughTheirDescriptors) {
    startService();
    ASSERT_EQ(run({"tpctl", "call", "hwTsSetGloveMode", "on"}).code, 0);
    const Outcome dump = run({"tpctl", "dump", "--", "callbacks", "modes"});
    ASSERT_EQ(dump.code, 0) << dump.err;
    EXPECT_EQ(dump.out.rfind("callbacks: touch 0, grip 0\nglove mode: on\n", 0), 0u) << dump.out;
    const Outcome bad = run({"tpctl", "dump", kName, "--", "nonsense"});
    EXPECT_EQ(bad.code, 5);
    EXPECT_EQ(bad.out, "unknown dump section 'nonsense' (modes, features, callbacks)\n");
    EXPECT_EQ(bad.err, "tpctl: dump: the service answered STATUS_BAD_VALUE (-22)\n");

    // Events from the shell's standard input reach a listener in another process.
    Tool listener({"tpctl", "listen", "--count", "3"});
    std::string line;
    ASSERT_TRUE(listener.line(&line));
    ASSERT_EQ(line.rfind("listening to ", 0), 0u) << line;
    const Outcome events = run({"tpctl", "shell", "--", "events"}, {}, "touch 10 20\ntp 1 2 from the shell\n");
    EXPECT_EQ(events.code, 0) << events.err;
    EXPECT_EQ(events.out, "2 events sent\n");
    const Outcome grip = run({"tpctl", "shell", kName, "--", "grip", "3,4"});
    EXPECT_EQ(grip.code, 0) << grip.err;
    EXPECT_EQ(grip.out, "grip data sent to 1 callback\n");
    for (const char* expected : {"touch x=10 y=20", "tp 1 2 \"from the shell\"", "grip [3, 4]"}) {
        ASSERT_TRUE(listener.line(&line));
        EXPECT_EQ(line, expected);
    }
    EXPECT_EQ(listener.child().wait(), 0);

    const Outcome state = run({"tpctl", "shell", "--", "state"});
    EXPECT_EQ(state.code, 0) << state.err;
    EXPECT_EQ(state.out.rfind("glove mode: on\n", 0), 0u) << state.out;
    const Outcome unknown = run({"tpctl", "shell", "--", "frob"});
    EXPECT_EQ(unknown.code, 5);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err,
              "unknown command 'frob'; 'help' lists the commands\n"
              "tpctl: shell: the command answered STATUS_BAD_VALUE (-22)\n");
    EXPECT_EQ(run({"tpctl", "shell", "--", "reset"}).out, "state reset\n");
    EXPECT_EQ(run({"tpctl", "dump", "--", "modes"}).out.rfind("glove mode: off\n", 0), 0u);
}

// A child that registers what make gives under name and serves it; returned once it is registered.
Child serving(const std::string& name, std::function<ndk::SpAIBinder()> make) {
    Signal registered;
    Child child([&] {
        ndk::SpAIBinder binder = make();
        if (AServiceManager_addService(binder.get(), name.c_str()) != EX_NONE) return 2;
        ABinderProcess_startThreadPool();
        registered.post();
        pause();
        return 0;
    });
    registered.closeWriter();
    EXPECT_EQ(registered.wait(), '!') << "the child serving " << name << " ended: status " << child.wait();
    return child;
}

// A service of no interface of the package, with only a dump (its arguments and caller's uid) and a shell command
// (its input to its output, its arguments to its error, STATUS_OK for a first argument "ok").
std::string joined(const char** args, uint32_t count) {
    std::string text;
    for (uint32_t n = 0; n < count; ++n) text += (n ? " " : "") + std::string(args[n]);
    return text;
}
void writeAll(int fd, const std::string& text) {
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
}
const AIBinder_Class* dumpOnlyClass() {
    static const AIBinder_Class* clazz = [] {
        AIBinder_Class* c = AIBinder_Class_define(
                "test.tools.DumpOnly", [](void* args) { return args; }, [](void*) {},
                [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
                    return STATUS_UNKNOWN_TRANSACTION;
                });
        AIBinder_Class_setOnDump(c, [](AIBinder*, int fd, const char** args, uint32_t count) -> binder_status_t {
            writeAll(fd, "uid " + std::to_string(AIBinder_getCallingUid()) + ": " + joined(args, count) + "\n");
            return STATUS_OK;
        });
        AIBinder_Class_setHandleShellCommand(
                c, [](AIBinder*, int in, int out, int err, const char** args, uint32_t count) -> binder_status_t {
                    char buffer[256];
                    for (ssize_t n; (n = read(in, buffer, sizeof buffer)) > 0;) {
                        writeAll(out, std::string(buffer, static_cast<size_t>(n)));
                    }
                    writeAll(err, joined(args, count) + "\n");
                    return count > 0 && std::string(args[0]) == "ok" ? STATUS_OK : STATUS_INVALID_OPERATION;
                });
        return c;
    }();
    return clazz;
}

TEST_F(ToolsAcrossProcesses, DumpAndShellWorkWithAServiceOfAnyInterface) {
    Child own = serving("test.own", [] { return ndk::SpAIBinder(AIBinder_new(dumpOnlyClass(), nullptr)); });
    const Outcome dump = run({"tpctl", "dump", "test.own", "--", "-a", "b c"});
    EXPECT_EQ(dump.code, 0) << dump.err;
    EXPECT_EQ(dump.out, "uid " + std::to_string(getuid()) + ": -a b c\n");
    const Outcome json = run({"tpctl", "--json", "--service", "test.own", "dump"});
    EXPECT_EQ(json.out, "{\"service\":\"test.own\",\"dump\":\"uid " + std::to_string(getuid()) + ": \\n\"}\n");
    const Outcome ok = run({"tpctl", "shell", "test.own", "--", "ok", "--help"}, {}, "in\x01put");
    EXPECT_EQ(ok.code, 0) << ok.err;
    EXPECT_EQ(ok.out, "in\x01put");
    EXPECT_EQ(ok.err, "ok --help\n");
    const Outcome failed = run({"tpctl", "shell", "test.own", "--", "no"});
    EXPECT_EQ(failed.code, 5);
    EXPECT_EQ(failed.err, "no\ntpctl: shell: the command answered STATUS_INVALID_OPERATION (-38)\n");
}

TEST_F(ToolsAcrossProcesses, TheLimitsBoundWhatAClientStoresAndTheDumpCarriesItAll) {
    startService();
    // As many configurations as the limits allow, each at its largest, from one client.
    Child client([] {
        std::shared_ptr<ITouchscreen> ts =
                ITouchscreen::fromBinder(ndk::SpAIBinder(AServiceManager_checkService(kName.c_str())));
        if (ts == nullptr) return 2;
        int32_t result = 0;
        for (int32_t feature = 0; feature < 64; ++feature) {
            if (!ts->hwSetFeatureConfig(feature, std::string(16384, 'a' + feature % 26), &result).isOk()) return 3;
        }
        return 0;
    });
    ASSERT_EQ(client.wait(), 0);
    expectErrors({
            {"a 65th configuration",
             {"tpctl", "call", "hwSetFeatureConfig", "64", "x"},
             {},
             5,
             "tpctl: hwSetFeatureConfig: the service answered EX_ILLEGAL_STATE (-5): 64 feature configurations are "
             "stored, the limit: replace one rather than add feature 64\n"},
            {"a configuration too large",
             {"tpctl", "call", "hwSetFeatureConfig", "1", std::string(16385, 'y')},
             {},
             5,
             "tpctl: hwSetFeatureConfig: the service answered EX_ILLEGAL_ARGUMENT (-3): a feature configuration of "
             "16385 bytes is over the limit of 16384\n"},
    });
    EXPECT_EQ(run({"tpctl", "call", "hwSetFeatureConfig", "1", "replaced"}).code, 0);
    // More than a megabyte of dump, far over any transaction's reply, through the descriptor.
    const Outcome dump = run({"tpctl", "dump", "--", "features"});
    ASSERT_EQ(dump.code, 0) << dump.err;
    EXPECT_GT(dump.out.size(), size_t{63 * 16384});
    EXPECT_NE(dump.out.find("feature 1: \"replaced\"\nfeature 2: \"" + std::string(16384, 'c') + "\"\n"),
              std::string::npos);
    EXPECT_NE(dump.out.find("feature 63: \"" + std::string(16384, 'l') + "\"\n"), std::string::npos);
    EXPECT_EQ(dump.out.find("feature 64"), std::string::npos);
}

// What an untrusted client in another process gets: each check's outcome, one line each.
std::string askAsAnotherUid(uid_t uid) {
    if (!openDriverThenBecome(uid)) return "cannot become uid " + std::to_string(uid);
    std::shared_ptr<ITouchscreen> ts =
            ITouchscreen::fromBinder(ndk::SpAIBinder(AServiceManager_checkService(kName.c_str())));
    if (ts == nullptr) return "no service";
    std::string report;
    bool on = false;
    ndk::ScopedAStatus status = ts->hwTsSetGloveMode(true, &on);
    report += "operation: " + std::to_string(status.getExceptionCode()) + " " + status.getMessage() + "\n";
    int32_t registered = 0;
    status = ts->hwTsSetCallback(ndk::SharedRefBase::make<RecordingCallback>(), &registered);
    report += "callback: " + std::to_string(status.getExceptionCode()) + " " + status.getMessage() + "\n";
    int32_t version = 0;
    status = ts->getInterfaceVersion(&version);
    report += "version: " + std::to_string(version) + "\n";
    int dump[2], in[2], out[2], err[2];
    if (pipe(dump) != 0 || pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return "no pipes";
    close(in[1]);
    const binder_status_t dumped = AIBinder_dump(ts->asBinder().get(), dump[1], nullptr, 0);
    close(dump[1]);
    char buffer[4096];
    const ssize_t n = read(dump[0], buffer, sizeof buffer);
    report += "dump: " + std::to_string(dumped) + " " +
              std::string(buffer, n > 0 ? std::min<size_t>(static_cast<size_t>(n), 16) : 0) + "\n";
    const char* args[] = {"touch", "1", "2"};
    binder_status_t result = STATUS_OK;
    const binder_status_t sent =
            ABinderHost_shellCommand(ts->asBinder().get(), in[0], out[1], err[1], args, 3, &result);
    close(out[1]);
    close(err[1]);
    const ssize_t e = read(err[0], buffer, sizeof buffer);
    report += "shell: " + std::to_string(sent) + " " + std::to_string(result) + " " +
              std::string(buffer, e > 0 ? static_cast<size_t>(e) : 0);
    return report;
}

TEST_F(ToolsAcrossProcesses, AnUntrustedCallerGetsOnlyTheVersionAndTheDump) {
    if (geteuid() != 0) GTEST_SKIP() << "running a client as another uid needs root";
    constexpr uid_t kOther = 4321;
    auto ask = [] {
        Signal answer;
        Child other([&] {
            const std::string report = askAsAnotherUid(kOther);
            for (char c : report) answer.post(c);
            return 0;
        });
        answer.closeWriter();
        std::string report;
        for (int c; (c = answer.wait()) >= 0;) report += static_cast<char>(c);
        EXPECT_EQ(other.wait(), 0);
        return report;
    };
    startService();
    const std::string why =
            "uid 4321 may not use the touchscreen's operations: tp-service answers only uids 0 "
            "(start it with --allow-uid 4321 to trust this one)";
    EXPECT_EQ(ask(), "operation: -1 " + why +
                             "\n"
                             "callback: -1 " +
                             why +
                             "\n"
                             "version: 1\n"
                             "dump: 0 glove mode: off\n\n"
                             "shell: 0 -1 tp-service: uid 4321 may not use its shell commands: tp-service answers "
                             "only uids 0 (start it with --allow-uid 4321 to trust this one)\n");
    EXPECT_EQ(run({"tpctl", "dump", "--", "callbacks"}).out, "callbacks: touch 0, grip 0\n");
    EXPECT_EQ(run({"tpctl", "dump", "--", "modes"}).out.rfind("glove mode: off\n", 0), 0u);

    // Trusted with --allow-uid, the same client is answered.
    mService.reset();
    startService({"--replace", "--allow-uid", "4321"});
    EXPECT_EQ(ask(),
              "operation: 0 \n"
              "callback: 0 \n"
              "version: 1\n"
              "dump: 0 glove mode: on\nc\n"
              "shell: 0 0 ");
}

TEST_F(ToolsAcrossProcesses, AListenerReceivesTheScriptedEventsInOrder) {
    // The events wait for a touch and a grip callback (the script sends to both), which tpctl registers one after
    // the other: the first event, 0 ms after the start, finds both there however slowly the second one came.
    const std::string script = writeFile("ordered.script",
                                         "# three events, then a fourth past the listener's count\n"
                                         "after 0 touch 10 20\n"
                                         "after 5 grip 1,2,3\n"
                                         "after 5 tp 7 8 hello \"there\"\n"
                                         "after 5 touch 30 40\n");
    startService({"--script", script, "--wait-callbacks", "1"});
    const Outcome r = run({"tpctl", "listen", "--json", "--count", "3", "--seconds", "60"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"event\":\"touch\",\"x\":10,\"y\":20}\n"
              "{\"event\":\"grip\",\"data\":[1,2,3]}\n"
              "{\"event\":\"tp\",\"first\":7,\"second\":8,\"text\":\"hello \\\"there\\\"\"}\n");
}

// The service's "callbacks: ..." line of its dump.
std::string callbackLine() {
    const Outcome dump = run({"tpctl", "dump"});
    EXPECT_EQ(dump.code, 0) << dump.err;
    const size_t at = dump.out.find("callbacks: ");
    return at == std::string::npos ? dump.out : dump.out.substr(at, dump.out.find('\n', at) - at);
}

TEST_F(ToolsAcrossProcesses, AKilledListenerIsDroppedAndTheOthersStillReceive) {
    startService({"--touch-every", "20"});
    // Two listeners at once; each has registered both callbacks once it printed an event.
    Tool doomed({"tpctl", "listen"});
    Tool survivor({"tpctl", "listen"});
    std::string line;
    for (Tool* listener : {&doomed, &survivor}) {
        ASSERT_TRUE(listener->line(&line));  // "listening to ..."
        ASSERT_TRUE(listener->line(&line));
        EXPECT_EQ(line.rfind("touch x=", 0), 0u) << line;
    }
    EXPECT_EQ(callbackLine(), "callbacks: touch 2, grip 2");
    // Killed while both are registered and events are flowing to both.
    doomed.child().kill();
    // The death notice reaches the service asynchronously: ask its state until the callbacks are gone.
    std::string callbacks;
    for (int tries = 0; tries < 1000 && callbacks != "callbacks: touch 1, grip 1"; ++tries) callbacks = callbackLine();
    ASSERT_EQ(callbacks, "callbacks: touch 1, grip 1");
    // The other one still receives: the schedule's touches, then an event sent only after the drop.
    const Outcome injected = run({"tpctl", "call", "hwTsRunCommand", "inject_touch", "4321,8765"});
    ASSERT_EQ(injected.code, 0) << injected.err;
    bool received = false;
    while (!received && survivor.line(&line)) {
        EXPECT_EQ(line.rfind("touch x=", 0), 0u) << line;
        received = line == "touch x=4321 y=8765";
    }
    EXPECT_TRUE(received);
}

TEST_F(ToolsAcrossProcesses, AListenerExitsWith4WhenTheServiceDies) {
    startService({"--touch-every", "20"});
    Tool listener({"tpctl", "listen"});
    std::string line;
    ASSERT_TRUE(listener.line(&line));  // "listening to ..."
    ASSERT_TRUE(listener.line(&line));  // an event: registered and linked to the service's death
    mService->child().kill();
    while (listener.line(&line)) {
    }
    EXPECT_EQ(listener.child().wait(), 4);
}

TEST_F(ToolsAcrossProcesses, AGripLineAtTheLimitReachesAListener) {
    std::string values;
    for (int n = 0; n < 65536; ++n) values += (n ? "," : "") + std::to_string(n - 32768);
    const std::string script = writeFile("limit.script", "after 0 grip " + values + "\n");
    startService({"--script", script, "--wait-callbacks", "1"});
    const Outcome r = run({"tpctl", "--json", "listen", "--count", "1", "--seconds", "60"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.out == "{\"event\":\"grip\",\"data\":[" + values + "]}\n")
            << r.out.size() << " bytes: " << r.out.substr(0, 200);
}

TEST_F(ToolsAcrossProcesses, AGoodScriptPassesTheCheck) {
    const std::string good = writeFile("good.script",
                                       "# a comment line\n"
                                       "after 0 touch 540 1200\n"
                                       "\n"
                                       "after 100 tp 1 1 glove mode on # the text runs to the end of the line\n"
                                       "after 100 grip 3,1,4,1\n");
    const Outcome r = run({"tp-service", "--script", good, "--check"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "tp-service: " + good + ": 3 events, good\n");
}

TEST_F(ToolsAcrossProcesses, BadArgumentsAndBadScriptsGiveTheDocumentedErrors) {
    startService();
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    const std::string bad = writeFile("bad.script", "after 1 touch 1 2\nafter 1 swipe 3 4\n");
    const std::vector<Case> cases = {
            {{"tpctl", "call", "hwTsSetDozeMode", "1"},
             2,
             "usage: tpctl call hwTsSetDozeMode mode:int32 arg1:int32 arg2:int32"},
            {{"tpctl", "call", "hwTsSetGloveMode", "perhaps"}, 2, "enable: 'perhaps' is not a bool"},
            {{"tpctl", "call", "hwTsNothing"}, 2, "unknown operation 'hwTsNothing'"},
            {{"tpctl", "--service", "no.such/x", "call", "hwTsSnrTest"}, 3, "tpctl: 'no.such/x' is not registered\n"},
            {{"tpctl", "call", "hwTsRunCommand", "inject_touch", "1"},
             5,
             "tpctl: hwTsRunCommand: the service answered EX_ILLEGAL_ARGUMENT (-3): inject_touch takes x,y\n"},
            {{"tpctl", "listen", "--seconds", "1", "--count", "1"}, 6, "tpctl: 0 of 1 event arrived within 1 s\n"},
            {{"tp-service", "--script", bad, "--check"}, 2, bad + ":2: unknown event 'swipe'"},
            {{"tp-service", "--script", bad}, 2, bad + ":2: unknown event 'swipe'"},
            {{"tp-service", "--script", programDir(), "--check"}, 2, programDir() + ": cannot be read"},
            {{"tp-service", "--script", programDir()}, 2, programDir() + ": cannot be read"},
            {{"tp-service", "--touch-every", "soon"}, 2, "--touch-every takes milliseconds from 0 to 3600000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args.back());
        const Outcome r = run(c.args);
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

TEST_F(ToolsAcrossProcesses, TheServiceStopsOnSigterm) {
    startService({"--touch-every", "10"});
    ASSERT_TRUE(mService->child().signal(SIGTERM));
    std::string line;
    ASSERT_TRUE(mService->line(&line));
    EXPECT_EQ(line, "tp-service: stopping on SIGTERM");
    EXPECT_EQ(mService->child().wait(), 0);
}

TEST_F(ToolsAcrossProcesses, AStoppedServiceOrRegistryEndsAfterTheTimeoutNamingWhatDidNotAnswer) {
    startService();
    {
        Stopped service(mService->child());
        const Outcome list = run({"tpctl", "list", "--long"});
        EXPECT_EQ(list.code, 0) << list.err;
        EXPECT_NE(list.out.find(kName + "  "), std::string::npos) << list.out;
        EXPECT_NE(list.out.find(" tp-service       stopped\n"), std::string::npos) << list.out;
        expectErrors({
                {"call",
                 {"tpctl", "--timeout", "1", "call", "hwTsSnrTest"},
                 {},
                 6,
                 "tpctl: '" + kName + "' did not answer hwTsSnrTest within 1 s\n"},
                {"version",
                 {"tpctl", "version", "--timeout", "1"},
                 {},
                 6,
                 "tpctl: '" + kName + "' did not answer getInterfaceVersion within 1 s\n"},
        });
        const Outcome json = run({"tpctl", "--json", "--timeout", "1", "call", "hwTsSnrTest"});
        EXPECT_EQ(json.code, 6);
        EXPECT_NE(json.out.find("{\"error\":\"timeout\",\"service\":\"" + kName + "\",\"operation\":\"hwTsSnrTest\""),
                  std::string::npos)
                << json.out;
    }
    {
        Stopped registry(mRegistry);
        expectErrors({
                {"list",
                 {"tpctl", "--timeout", "1", "list"},
                 {},
                 6,
                 "tpctl: the service registry did not answer listServices within 1 s\n"},
                {"call",
                 {"tpctl", "--timeout", "1", "call", "hwTsSnrTest"},
                 {},
                 6,
                 "tpctl: the service registry did not answer the lookup of '" + kName + "' within 1 s\n"},
        });
    }
    // Both go on as before.
    const Outcome list = run({"tpctl", "list", "--long"});
    EXPECT_NE(list.out.find(" tp-service       alive\n"), std::string::npos) << list.out;
    EXPECT_EQ(run({"tpctl", "call", "hwTsSnrTest"}).code, 0);
}

TEST_F(ToolsAcrossProcesses, ANameHeldByAnotherInterfaceOrNotRegisteredIsNamed) {
    Child other = serving("tp.other", [] { return ndk::SharedRefBase::make<RecordingCallback>()->asBinder(); });
    expectErrors({
            {"another interface",
             {"tpctl", "--service", "tp.other", "version"},
             {},
             3,
             "tpctl: 'tp.other' is not a vendor.quarn.hardware.tp.ITouchscreen\n"},
            {"not registered",
             {"tpctl", "--service", "tp.none", "dump"},
             {},
             3,
             "tpctl: 'tp.none' is not registered\n"},
            {"not registered in time",
             {"tpctl", "--wait", "--timeout", "1", "--service", "tp.none", "dump"},
             {},
             3,
             "tpctl: 'tp.none' "},
    });
}

TEST_F(ToolsAcrossProcesses, ALiveServicesNameIsTakenOnlyWithReplaceAndComesBack) {
    startService();
    const std::string first = std::to_string(mService->child().pid());
    const std::string uid = std::to_string(geteuid());
    const Outcome refused = run({"tp-service"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, "tp-service: cannot register " + kName + ": '" + kName +
                                   "' is held by a live service: pid " + first + " (tp-service), uid " + uid +
                                   " (EX_ILLEGAL_STATE (-5)); --replace takes it over\n");
    Tool second({"tp-service", "--replace", "--touch-every", "10"});
    std::string line;
    ASSERT_TRUE(second.line(&line));
    EXPECT_EQ(line, "tp-service: serving " + kName + ", a touch every 10 ms, in place of pid " + first +
                            " (tp-service, uid " + uid + "), which gets the name back should this one end first");
    const Outcome list = run({"tpctl", "--json", "list"});
    EXPECT_NE(list.out.find("\"pid\":" + std::to_string(second.child().pid())), std::string::npos) << list.out;
    // The replacement ends: the name points at the first again, once the registry has the death notice.
    second.child().kill();
    std::string holders;
    for (int tries = 0; tries < 1000 && holders.find("\"pid\":" + first + ",") == std::string::npos; ++tries) {
        holders = run({"tpctl", "--json", "list"}).out;
    }
    EXPECT_NE(holders.find("\"pid\":" + first + ","), std::string::npos) << holders;
    EXPECT_EQ(run({"tpctl", "call", "hwTsSnrTest"}).code, 0);
}

TEST_F(ToolsAcrossProcesses, EveryToolTellsItsVersion) {
    for (const char* tool : {"tpctl", "tp-service", "servicemanager"}) {
        SCOPED_TRACE(tool);
        const Outcome r = run({tool, "--version"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out.rfind(std::string(tool) + " " + TP_VERSION + "\n", 0), 0u) << r.out;
    }
}

// tpctl fuzz against services in processes of their own: tp-service passes; a service with a crash planted on an
// extreme argument and one with a hang planted on an empty string are each found within two minutes, and the
// command lines printed replay the fault against the service started afresh; what cannot be fuzzed is named.
class ToolsFuzzing : public ToolsAcrossProcesses {
   protected:
    template <typename Service>
    static Child planted() {
        return serving(kName, [] { return ndk::SharedRefBase::make<Service>()->asBinder(); });
    }
    // Fuzzes the default name with a fixed seed, long enough to find a planted fault.
    static Outcome fuzz() { return run({"tpctl", "fuzz", "--seconds", "100", "--seed", "1", "--timeout", "3"}); }
    // The command lines a finding printed, after its "reproduction" line.
    static std::vector<std::string> reproduction(const std::string& out) {
        std::vector<std::string> lines;
        const size_t at = out.find("\nreproduction ");
        if (at == std::string::npos) return lines;
        size_t line = out.find('\n', at + 1) + 1;
        while (out.compare(line, 8, "  tpctl ") == 0 || out.compare(line, 9, "  printf ") == 0) {
            const size_t end = out.find('\n', line);
            lines.push_back(out.substr(line + 2, end - line - 2));
            line = end + 1;
        }
        return lines;
    }
    // Runs the lines in a shell with the suite's programs first on the PATH; the last one's outcome.
    static Outcome replay(const std::vector<std::string>& lines) {
        const char* path = getenv("PATH");
        const As env{{"PATH=" + programDir() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}};
        Outcome last{-1, "", ""};
        for (const std::string& line : lines) last = run({"/bin/sh", "-c", line}, env);
        return last;
    }
};

TEST_F(ToolsFuzzing, TpServicePasses) {
    startService();
    const Outcome r = run({"tpctl", "fuzz", "--seconds", "20", "--seed", "1", "--timeout", "5"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(": no fault in "), std::string::npos) << r.out;
    EXPECT_EQ(run({"tpctl", "call", "hwTsSnrTest"}).code, 0) << "it still serves";
}

TEST_F(ToolsFuzzing, ACrashOnAnExtremeArgumentIsFoundAndReplayed) {
    Child service = planted<planted::CrashingTouchscreen>();
    const Outcome found = fuzz();
    ASSERT_EQ(found.code, 8) << found.out << found.err;
    EXPECT_NE(found.out.find(": crash in run "), std::string::npos) << found.out;
    EXPECT_EQ(service.wait(), 128 + SIGABRT);
    const std::vector<std::string> lines = reproduction(found.out);
    ASSERT_FALSE(lines.empty()) << found.out;
    Child again = planted<planted::CrashingTouchscreen>();
    const Outcome last = replay(lines);
    // The last call does not get through (4), or a fuzz replay finds the crash again (8).
    EXPECT_TRUE(last.code == 4 || last.code == 8) << found.out << last.code << " " << last.out << last.err;
    EXPECT_EQ(again.wait(), 128 + SIGABRT) << found.out;
}

TEST_F(ToolsFuzzing, AHangOnAnEmptyStringIsFoundAndReplayed) {
    Child service = planted<planted::HangingTouchscreen>();
    const Outcome found = fuzz();
    ASSERT_EQ(found.code, 9) << found.out << found.err;
    EXPECT_NE(found.out.find("hwTsSetAftConfig \"\") did not end within 3000 ms"), std::string::npos) << found.out;
    const std::vector<std::string> lines = reproduction(found.out);
    ASSERT_FALSE(lines.empty()) << found.out;
    service.kill();
    Child again = planted<planted::HangingTouchscreen>();
    const Outcome last = replay(lines);
    // The last call is not answered within the timeout (6), or a fuzz replay finds the hang again (9).
    EXPECT_TRUE(last.code == 6 || last.code == 9) << found.out << last.code << " " << last.out << last.err;
}

TEST_F(ToolsFuzzing, WhatCannotBeFuzzedIsNamed) {
    Child other = serving("tp.other", [] { return ndk::SharedRefBase::make<RecordingCallback>()->asBinder(); });
    expectErrors({
            {"not registered", {"tpctl", "fuzz", "tp.none"}, {}, 3, "tpctl: 'tp.none' is not registered\n"},
            {"another interface",
             {"tpctl", "fuzz", "tp.other"},
             {},
             3,
             "tpctl: 'tp.other' is not a vendor.quarn.hardware.tp.ITouchscreen\n"},
            {"a bad option",
             {"tpctl", "fuzz", "--seconds", "x"},
             {},
             2,
             "tpctl: fuzz: --seconds takes seconds from 0 to 86400, not 'x'\n"},
            {"a bad step",
             {"tpctl", "fuzz", "--replay", "call nothing"},
             {},
             2,
             "tpctl: fuzz: --replay 'call nothing': call takes an operation of ITouchscreen first\n"},
    });
    // A service that dies as soon as it has registered: dead, or already dropped by the registry.
    Child dead =
            serving("tp.dead", [] { return ndk::SharedRefBase::make<planted::CrashingTouchscreen>()->asBinder(); });
    dead.kill();
    const Outcome r = run({"tpctl", "fuzz", "tp.dead", "--seconds", "1"});
    EXPECT_TRUE((r.code == 4 && r.err == "tpctl: 'tp.dead' is dead: its process has ended\n") ||
                (r.code == 3 && r.err == "tpctl: 'tp.dead' is not registered\n"))
            << r.code << " " << r.err;
    EXPECT_EQ(r.out, "");
}

// No registry runs in these, and the device (or over sockets, the socket) may not be usable at all.
TEST(ToolsWithoutARegistry, SayWhyTheyCannotReachOne) {
    if (overSockets()) {
        const std::string socket = std::getenv("BINDER_SOCKET");
        const std::string noRegistry = "no service registry listens on " + socket + " (start servicemanager)";
        const std::string missing = "/nonexistent/hostbinder/servicemanager";
        std::vector<ErrorCase> cases = {
                {"list", {"tpctl", "list"}, {}, 7, "tpctl: " + noRegistry + "\n"},
                {"tp-service",
                 {"tp-service"},
                 {},
                 1,
                 "tp-service: cannot register " + kName + ": " + noRegistry + "\n"},
                {"a socket in a missing directory",
                 {"tpctl", "version"},
                 {{"BINDER_SOCKET=" + missing}},
                 7,
                 "tpctl: no service registry listens on " + missing + " (start servicemanager)\n"},
        };
        // A registry's socket of root's, mode 0660: uid 1000 may not connect. And a user whose directory in /tmp
        // another uid made first, without a home to go on to: the tools and the registry name each directory's
        // fault.
        SquattedUser user;
        if (geteuid() == 0) {
            ASSERT_TRUE(user.ready());
            char host[256] = {};
            gethostname(host, sizeof host - 1);
            const std::string why = user.squatted() + " belongs to uid 65534, not " + std::to_string(user.uid()) +
                                    "; /nonexistent/.cache/hostbinder-" + host +
                                    ": /nonexistent does not exist; set XDG_RUNTIME_DIR or BINDER_SOCKET\n";
            const As squatted{user.environment("/nonexistent"), user.uid()};
            cases.push_back(
                    {"no directory for the registry's socket", {"tpctl", "list"}, squatted, 7, "tpctl: " + why});
            cases.push_back({"no directory for the registry's socket, tp-service",
                             {"tp-service"},
                             squatted,
                             1,
                             "tp-service: cannot register " + kName + ": " + why});
            cases.push_back({"no directory for the registry's socket, servicemanager",
                             {"servicemanager"},
                             squatted,
                             1,
                             "servicemanager: " + why});
            const std::string owned = socket + ".owned";
            bool ready = false;
            Child registry = startServiceManager({"--socket=" + owned}, &ready);
            ASSERT_TRUE(ready);
            cases.push_back({"a socket this uid cannot reach",
                             {"tpctl", "list"},
                             {{"BINDER_SOCKET=" + owned}, 1000},
                             7,
                             "tpctl: " + owned +
                                     " cannot be reached by uid 1000: Permission denied (owner 0:0, "
                                     "mode 0660)\n"});
            expectErrors(cases);
            registry.kill();
            return;
        }
        expectErrors(cases);
        return;
    }
    const std::string noRegistry = "no service registry runs on the binder device (start servicemanager)";
    std::vector<ErrorCase> cases = {
            {"list", {"tpctl", "list"}, {}, 7, "tpctl: " + noRegistry + "\n"},
            {"call", {"tpctl", "call", "hwTsSnrTest"}, {}, 7, "tpctl: " + noRegistry + "\n"},
            {"tp-service", {"tp-service"}, {}, 1, "tp-service: cannot register " + kName + ": " + noRegistry + "\n"},
            {"a missing device",
             {"tpctl", "version"},
             {{"BINDER_DEVICE=/dev/tp-missing"}},
             7,
             "tpctl: /dev/tp-missing does not exist: is the binder driver loaded?\n"},
            {"a missing device, tp-service",
             {"tp-service"},
             {{"BINDER_DEVICE=/dev/tp-missing"}},
             1,
             "tp-service: cannot register " + kName +
                     ": /dev/tp-missing does not exist: is the binder driver loaded?\n"},
    };
    // The devices belong to root, usable by its group at most; uid 1000 is in neither.
    struct stat device {};
    if (geteuid() == 0 && stat("/dev/binder", &device) == 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(device.st_mode & 07777));
        cases.push_back({"a device this uid cannot open",
                         {"tpctl", "list"},
                         {{}, 1000},
                         7,
                         "tpctl: /dev/binder cannot be opened by uid 1000: Permission denied (owner " +
                                 std::to_string(device.st_uid) + ":" + std::to_string(device.st_gid) + ", mode " +
                                 mode + ")\n"});
    }
    expectErrors(cases);
    const Outcome json = run({"tpctl", "--json", "list"});
    EXPECT_EQ(json.code, 7);
    EXPECT_NE(json.out.find("{\"error\":\"no registry\","), std::string::npos) << json.out;
}

}  // namespace
}  // namespace xproc
