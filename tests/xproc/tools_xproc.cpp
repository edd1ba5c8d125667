// tpctl against tp-service through the registry, each a process of its own: every operation by name, scripted
// events to a listener in order, a killed listener dropped while another is served, a listener told of the
// service's death, a grip event of the largest size a script allows, the tools' usage and script errors with
// their exit codes, dump and shell through descriptors (against tp-service and a service of no interface of the
// package), the limits on what a client stores, an untrusted uid refused all but the version and the dump, dumps
// into pipes nobody reads ended at their budget while other callers are served, and the errors only other
// processes can cause: a stopped service or registry (time-outs), no registry, a device this uid cannot open, a
// name held by another interface or by a live tp-service; tp-service registered again with each registry that
// comes back; a shell command's input read no longer than its caller lives, and typed at the terminal of a
// tp-service in its background. This process opens the binder device only in the children that register a binder
// of their own.
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <binder_host.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CallerOutput.h"
#include "cli.h"
#include "planted_touchscreen.h"
#include "test_touchscreen.h"
#include "xproc_support.h"

namespace xproc {
namespace {

// A std::string, so that expected messages can be put together with +.
const std::string kName = "vendor.quarn.hardware.tp.ITouchscreen/default";

// A running tool whose standard output (and with withErrors its standard error too) this process reads line by
// line.
class Tool {
   public:
    explicit Tool(const std::vector<std::string>& args, bool withErrors = false) {
        int out[2];
        if (pipe(out) < 0) std::abort();
        mChild = Child([&] {
            dup2(out[1], 1);
            if (withErrors) dup2(out[1], 2);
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

// text with each event time (UTC, ISO 8601 with milliseconds) as TIME.
std::string withoutTimes(const std::string& text) {
    static const std::regex kTime("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z");
    return std::regex_replace(text, kTime, "TIME");
}

struct Outcome {
    int code;
    std::string out;
    std::string err;
};

// How a tool is run: extra environment, and the uid it runs as (root's by default).
struct As {
    // Entries of the form NAME=value, as putenv takes them.
    std::vector<std::string> env;
    // 0 leaves the child's ids as they are, so in a test run without root the tool runs as the
    // test's own uid.
    uid_t uid = 0;
};

// Runs a tool to its end with input on its standard input, capturing both outputs.
Outcome run(const std::vector<std::string>& args, const As& as = {}, const std::string& input = "") {
    // One pipe per standard stream. The parent feeds the input whole, reads both outputs to their
    // ends and only then collects the exit status.
    int in[2], out[2], err[2];
    if (pipe(in) < 0 || pipe(out) < 0 || pipe(err) < 0) std::abort();
    Child child([&] {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The child must also drop its copy of in[1]: while it held a write end of its own input,
        // the tool would wait for an end of input that never comes.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        // putenv keeps the pointer instead of copying, which works here because as outlives the
        // call to exec. Only the child's environment changes.
        for (const std::string& setting : as.env) putenv(const_cast<char*>(setting.c_str()));
        // The group goes first, since a process that has given up uid 0 may no longer change its
        // group ids. Real, effective and saved ids are all set, so nothing of root is left to
        // return to. Status 126 tells this failure from the 127 of a program that did not start.
        if (as.uid != 0 && (setresgid(as.uid, as.uid, as.uid) != 0 || setresuid(as.uid, as.uid, as.uid) != 0)) {
            return 126;
        }
        Tool::exec(args);
        return 127;
    });
    // The parent keeps only its own ends. An open copy of out[1] or err[1] here would keep drain
    // from ever reaching the end.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Small enough for the pipe's buffer: written whole before the tool reads.
    if (write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) std::abort();
    // Gives the tool its end of input; with the default empty input it sees that at once.
    close(in[1]);
    // Reads until the writers are gone, going on after an interrupted read, and closes the
    // descriptor.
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
    // The outputs are read before the child is waited for: a tool with more output than a pipe
    // holds, such as the dump of over a megabyte below, could not end while nobody reads.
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

// rfind(text, 0) tries position 0 only, so it returns 0 exactly when standard error starts with
// the expected text. The checks do not end the loop, so one failing case leaves the later ones
// running.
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
    // The service's Tool is let go first, while the registry it registered with is still up.
    void TearDown() override {
        mService.reset();
        WithRegistry::TearDown();
    }

    // Starts tp-service with extra options and waits for its "serving" line (printed once it is registered); with
    // errors, its standard error comes with its output.
    void startService(std::vector<std::string> options = {}, bool errors = false) {
        options.insert(options.begin(), "tp-service");
        mService = std::make_unique<Tool>(options, errors);
        std::string line;
        ASSERT_TRUE(mService->line(&line)) << "tp-service ended: status " << mService->child().wait();
        ASSERT_EQ(line.rfind("tp-service: serving vendor.quarn.hardware.tp.ITouchscreen/default", 0), 0u) << line;
    }

    // Null until startService. A test may reset it and start another service in its place.
    std::unique_ptr<Tool> mService;
};

TEST_F(ToolsAcrossProcesses, EveryOperationRoundTripsByName) {
    startService();
    // Each entry pairs the words after "tpctl call" with text that must appear somewhere in the
    // output. The order counts: hwTsGetRoiData is asked before hwTsSetRoiEnable and answers false,
    // and the same question after the loop answers true. The calls also leave the state that the
    // dump below is checked for.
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
        // The human-readable output opens with the operation and its status; the value is looked
        // for separately, wherever it stands.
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
    // These lines come from calls in the table: the doze mode from hwTsSetDozeMode 1 2 3, feature
    // 7 from hwSetFeatureConfig, and the AFT line from three separate calls.
    for (const char* line : {"glove mode: on\n", "doze mode: 1 2 3\n", "feature 7: \"fast\"\n",
                             "AFT orientation 90, state 2, config \"cfg\"\n"}) {
        EXPECT_NE(dump.out.find(line), std::string::npos) << dump.out;
    }
    const Outcome version = run({"tpctl", "version", "--json"});
    EXPECT_EQ(version.code, 0) << version.err;
    // Only the presence of a hash is checked, not its value.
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
    // Its header, on standard error, is written once both callbacks are registered.
    Tool listener({"tpctl", "listen", "--count", "3"}, true);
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
        // Made in the child, so the object belongs to that process and this one does not open the
        // binder device for it.
        ndk::SpAIBinder binder = make();
        if (AServiceManager_addService(binder.get(), name.c_str()) != EX_NONE) return 2;
        ABinderProcess_startThreadPool();
        registered.post();
        // Keeps the process alive while the pool's threads serve.
        pause();
        return 0;
    });
    // With the parent's writing end closed, a child that ends before posting makes the wait return
    // instead of hanging.
    registered.closeWriter();
    // The message is built only when the check fails; otherwise its child.wait() would block on a
    // child that is meant to keep running.
    EXPECT_EQ(registered.wait(), '!') << "the child serving " << name << " ended: status " << child.wait();
    return child;
}

// A service of no interface of the package, with only a dump (its arguments and caller's uid) and a shell command
// (its input to its output, its arguments to its error, STATUS_OK for a first argument "ok").
std::string joined(const char** args, uint32_t count) {
    std::string text;
    // The separator goes before each argument but the first: {"-a", "b c"} gives "-a b c", and no
    // arguments give an empty string.
    for (uint32_t n = 0; n < count; ++n) text += (n ? " " : "") + std::string(args[n]);
    return text;
}
void writeAll(int fd, const std::string& text) {
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
}
// The class is defined and given its dump and shell handlers inside the initializer of a static,
// so this happens once per process and no caller gets the class without its handlers.
const AIBinder_Class* dumpOnlyClass() {
    static const AIBinder_Class* clazz = [] {
        AIBinder_Class* c = AIBinder_Class_define(
                "test.tools.DumpOnly", [](void* args) { return args; }, [](void*) {},
                [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
                    // Ordinary transactions are refused, so the tools' dump and shell cannot
                    // depend on calling an operation of the service.
                    return STATUS_UNKNOWN_TRANSACTION;
                });
        // Reports the uid that the service sees, which lets a test check whose call reached it.
        AIBinder_Class_setOnDump(c, [](AIBinder*, int fd, const char** args, uint32_t count) -> binder_status_t {
            writeAll(fd, "uid " + std::to_string(AIBinder_getCallingUid()) + ": " + joined(args, count) + "\n");
            return STATUS_OK;
        });
        AIBinder_Class_setHandleShellCommand(
                c, [](AIBinder*, int in, int out, int err, const char** args, uint32_t count) -> binder_status_t {
                    char buffer[256];
                    // Copies until the end of input, so the command ends only once the sender has
                    // closed its side. Chunks are written by length, so bytes that are not text
                    // pass unchanged.
                    for (ssize_t n; (n = read(in, buffer, sizeof buffer)) > 0;) {
                        writeAll(out, std::string(buffer, static_cast<size_t>(n)));
                    }
                    writeAll(err, joined(args, count) + "\n");
                    // The status depends on the first argument alone, so a test can choose success
                    // or failure.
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
    EXPECT_EQ(failed.err,
              "no\ntpctl: shell: 'test.own' answered STATUS_INVALID_OPERATION (-38): it has no shell command, or "
              "refused this one\n");
    // A class with neither: each is told missing, with exit status 5, where both used to succeed silently.
    Child bare = serving("test.bare", [] {
        static const AIBinder_Class* const clazz = AIBinder_Class_define(
                "test.tools.Bare", [](void* args) { return args; }, [](void*) {},
                [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
                    return STATUS_UNKNOWN_TRANSACTION;
                });
        return ndk::SpAIBinder(AIBinder_new(clazz, nullptr));
    });
    const Outcome noDump = run({"tpctl", "dump", "test.bare"});
    EXPECT_EQ(noDump.code, 5);
    EXPECT_EQ(noDump.out, "");
    EXPECT_EQ(noDump.err, "tpctl: 'test.bare' has no dump: it answered STATUS_OK and wrote nothing\n");
    const Outcome noShell = run({"tpctl", "shell", "test.bare", "--", "help"});
    EXPECT_EQ(noShell.code, 5);
    EXPECT_EQ(noShell.err,
              "tpctl: shell: 'test.bare' answered STATUS_INVALID_OPERATION (-38): it has no shell command, or "
              "refused this one\n");
}

// A caller that goes away while its shell command reads its input (here its own pipe, which this process keeps
// open): tp-service stops reading that input then, says why and sends nothing; what is written after is read by no
// one.
TEST_F(ToolsAcrossProcesses, AShellCommandReadsItsInputNoLongerThanItsCallerLives) {
    startService();
    int in[2], err[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(err), 0);
    Child caller([&] {
        ndk::SpAIBinder service(AServiceManager_checkService(kName.c_str()));
        if (service.get() == nullptr) return 2;
        const char* args[] = {"events"};
        binder_status_t result = STATUS_OK;
        return ABinderHost_shellCommand(service.get(), in[0], err[1], err[1], args, 1, &result) == STATUS_OK ? 0 : 3;
    });
    const pid_t pid = caller.pid();
    close(err[1]);
    // Half a line: taken once the command reads, which then waits for the rest.
    writeAll(in[1], "touch 1");
    for (int pending = 1; pending > 0;) {
        ASSERT_EQ(ioctl(in[0], FIONREAD, &pending), 0);
        if (pending > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    caller.kill();
    // Until every writer has closed: the caller's went with it, the service's once the command returned.
    std::string said;
    char buffer[256];
    for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
    EXPECT_EQ(said, "events: the caller (pid " + std::to_string(pid) +
                            ") went away before its input ended; nothing was sent\n");
    writeAll(in[1], " 2\n");
    int pending = 0;
    ASSERT_EQ(ioctl(in[0], FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 3);
    for (int fd : {in[0], in[1], err[0]}) close(fd);
    EXPECT_NE(run({"tpctl", "dump", "--", "modes"}).code, 6) << "tp-service still answers";
}

// Reads the terminal's side of master until text has come; false when it has not within a minute.
bool terminalShows(int master, const std::string& text, std::string* seen) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (seen->find(text) == std::string::npos) {
        const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{master, POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[1024];
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) return false;
        seen->append(buffer, static_cast<size_t>(n));
    }
    return true;
}

// A person's session: tp-service in the background of a terminal, tpctl shell in its foreground, the events
// typed. tpctl relays them, so tp-service never reads (nor is stopped by) the terminal; and as a person types, no
// time-out applies by default: the line comes after tpctl's default time-out has passed.
TEST_F(ToolsAcrossProcesses, AShellCommandTypedAtTheTerminalOfABackgroundTpServiceWaitsForThePerson) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0) << std::strerror(errno);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);
    Signal typing;
    Child session([&] {
        // A session of its own with the terminal as its controlling one, as a login shell has.
        const int tty = setsid() < 0 ? -1 : open(terminal.c_str(), O_RDWR);
        if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) return 10;
        // A job, as a shell starts one: a process group of its own, in the foreground or not.
        auto job = [&](const std::vector<std::string>& args, bool foreground) {
            const pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                setpgid(0, 0);
                signal(SIGTTOU, SIG_IGN);
                if (foreground) tcsetpgrp(tty, getpid());
                signal(SIGTTOU, SIG_DFL);
                for (int fd = 0; fd < 3; ++fd) dup2(tty, fd);
                Tool::exec(args);
            }
            setpgid(pid, pid);
            signal(SIGTTOU, SIG_IGN);
            if (foreground) tcsetpgrp(tty, pid);
            return pid;
        };
        const pid_t service = job({"tp-service"}, false);
        if (typing.wait() != '!') return 11;
        int status = 0;
        waitpid(job({"tpctl", "shell", "--", "events"}, true), &status, 0);
        int serviceStatus = 0;
        const bool stopped =
                waitpid(service, &serviceStatus, WNOHANG | WUNTRACED) == service && WIFSTOPPED(serviceStatus);
        kill(service, SIGKILL);
        waitpid(service, nullptr, 0);
        if (stopped) return 20;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    });
    std::string seen;
    ASSERT_TRUE(terminalShows(master, "tp-service: serving " + kName, &seen)) << seen;
    typing.post();
    std::this_thread::sleep_for(std::chrono::seconds(tptools::kDefaultTimeoutSeconds + 1));
    writeAll(master, "touch 1 2\n\x04");
    EXPECT_TRUE(terminalShows(master, "1 event sent", &seen)) << seen;
    EXPECT_EQ(session.wait(), 0) << "20: tp-service was stopped; 6: tpctl timed out\n" << seen;
    close(master);
}

TEST_F(ToolsAcrossProcesses, TheLimitsBoundWhatAClientStoresAndTheDumpCarriesItAll) {
    startService();
    // As many configurations as the limits allow, each at its largest, from one client.
    Child client([] {
        std::shared_ptr<ITouchscreen> ts =
                ITouchscreen::fromBinder(ndk::SpAIBinder(AServiceManager_checkService(kName.c_str())));
        if (ts == nullptr) return 2;
        int32_t result = 0;
        // Each feature is filled with a letter of its own, repeating after 26, so the dump can be
        // checked for mix-ups: feature 2 gets 'c', and feature 63 gets 'l', as 63 % 26 is 11.
        for (int32_t feature = 0; feature < 64; ++feature) {
            if (!ts->hwSetFeatureConfig(feature, std::string(16384, 'a' + feature % 26), &result).isOk()) return 3;
        }
        return 0;
    });
    ASSERT_EQ(client.wait(), 0);
    // The two limits are separate: the first case adds a feature number when 64 are stored, the
    // second goes one byte over the size for a feature that is already there.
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
    // Feature 1 is already stored, so a full store still accepts a new value for it.
    EXPECT_EQ(run({"tpctl", "call", "hwSetFeatureConfig", "1", "replaced"}).code, 0);
    // More than a megabyte of dump, far over any transaction's reply, through the descriptor.
    const Outcome dump = run({"tpctl", "dump", "--", "features"});
    ASSERT_EQ(dump.code, 0) << dump.err;
    // Feature 1 is now short, which leaves 63 configurations of full size, or 1,032,192 bytes
    // before any labels.
    EXPECT_GT(dump.out.size(), size_t{63 * 16384});
    // Feature 1 directly followed by feature 2 shows both that the replacement stayed in its place
    // and that the next value is whole.
    EXPECT_NE(dump.out.find("feature 1: \"replaced\"\nfeature 2: \"" + std::string(16384, 'c') + "\"\n"),
              std::string::npos);
    EXPECT_NE(dump.out.find("feature 63: \"" + std::string(16384, 'l') + "\"\n"), std::string::npos);
    // The refused 65th configuration must not have been stored.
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
    // Until the service's copies close too.
    auto written = [](int fd) {
        size_t size = 0;
        char buffer[4096];
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR);) {
            size += n > 0 ? static_cast<size_t>(n) : 0;
        }
        return std::to_string(size);
    };
    report += "shell: " + std::to_string(sent) + " " + std::to_string(result) + ", bytes out " + written(out[0]) +
              ", err " + written(err[0]) + "\n";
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
                             "shell: 0 -1, bytes out 0, err 0\n");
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
              "shell: 0 0, bytes out 25, err 0\n");
}

// A caller of uid that never reads: kStallers threads dump into full pipes of their own over and over until stop
// is posted (one refused tries again 50 ms later). Posts 'r' on progress once one of its dumps was refused, 't'
// once one timed out, and then, once stopped, what its dumps answered.
constexpr int kStallers = 6;
void stallDumps(uid_t uid, Signal& progress, Signal& stop) {
    using Clock = std::chrono::steady_clock;
    auto say = [&progress](const std::string& text) {
        for (char c : text) progress.post(c);
    };
    if (!openDriverThenBecome(uid)) return say("cannot become uid " + std::to_string(uid));
    const ndk::SpAIBinder service(AServiceManager_checkService(kName.c_str()));
    if (service.get() == nullptr) return say("no service");
    // Over sockets the binder reaches the service through the registry until a first call attaches it: the dumps
    // are to come from this uid, not the registry's.
    if (AIBinder_ping(service.get()) != STATUS_OK) return say("no answer");
    std::mutex lock;
    std::set<std::string> answers;
    bool refused = false, timedOut = false;
    std::atomic<bool> stopping{false};
    std::vector<std::thread> stallers;
    for (int n = 0; n < kStallers; ++n) {
        stallers.emplace_back([&] {
            int fds[2];
            if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
            const long size = fcntl(fds[1], F_SETPIPE_SZ, 4096);
            const std::string full(size > 0 ? static_cast<size_t>(size) : 0, 'f');
            if (size <= 0 || write(fds[1], full.data(), full.size()) != size) std::abort();
            while (!stopping) {
                const Clock::time_point start = Clock::now();
                const binder_status_t status = AIBinder_dump(service.get(), fds[1], nullptr, 0);
                const auto took = Clock::now() - start;
                {
                    std::lock_guard<std::mutex> hold(lock);
                    if (status == STATUS_WOULD_BLOCK) {
                        if (!refused) progress.post('r');
                        refused = true;
                    } else if (status == STATUS_TIMED_OUT) {
                        if (!timedOut) progress.post('t');
                        timedOut = true;
                    } else {
                        answers.insert("answered " + std::to_string(status));
                    }
                    if (took > example::kCallerWriteBudget + std::chrono::seconds(10)) answers.insert("took too long");
                    if ((fcntl(fds[1], F_GETFL) & O_NONBLOCK) != 0) answers.insert("its flags changed");
                }
                if (status == STATUS_WOULD_BLOCK) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            close(fds[0]);
            close(fds[1]);
        });
    }
    stop.wait();
    stopping = true;
    for (std::thread& t : stallers) t.join();
    std::string report =
            std::string(timedOut ? "timed out" : "never timed out") + ", " + (refused ? "refused" : "never refused");
    for (const std::string& a : answers) report += ", " + a;
    say(report);
}

TEST_F(ToolsAcrossProcesses, DumpsIntoPipesNobodyReadsEndAtTheirBudgetAndHoldUpNoOtherCaller) {
    if (geteuid() != 0) GTEST_SKIP() << "running clients as other uids needs root";
    startService();
    struct Staller {
        Signal progress, stop;
        Child child;
        bool timedOut = false;
    };
    // Starts a caller of uid that never reads and waits until one of its dumps is refused: then another of its own
    // holds a thread of the service until its budget ends.
    auto stalling = [](uid_t uid) {
        auto s = std::make_unique<Staller>();
        Staller& staller = *s;
        staller.child = Child([uid, &staller] {
            stallDumps(uid, staller.progress, staller.stop);
            return 0;
        });
        staller.progress.closeWriter();
        for (int c; (c = staller.progress.waitFor(std::chrono::seconds(30))) != 'r';) {
            if (c != 't') {
                ADD_FAILURE() << "uid " << uid << "'s dumps are never refused";
                break;
            }
            staller.timedOut = true;
        }
        return s;
    };
    auto dumpCallbacks = [] { return run({"tpctl", "dump", "--", "callbacks"}); };
    // One uid takes one thread at most: another's dump and every call are answered meanwhile.
    const std::unique_ptr<Staller> first = stalling(4321);
    const Outcome chip = run({"tpctl", "call", "hwTsGetChipInfo"});
    EXPECT_EQ(chip.code, 0) << chip.err;
    const Outcome served = dumpCallbacks();
    EXPECT_EQ(served.code, 0) << served.err;
    EXPECT_EQ(served.out, "callbacks: touch 0, grip 0\n");
    // Two take all the dumps may: a third uid's is refused at once, and the calls are still answered.
    const std::unique_ptr<Staller> second = stalling(4322);
    const Outcome refused = dumpCallbacks();
    EXPECT_EQ(refused.code, 5);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "tpctl: dump: the service answered STATUS_WOULD_BLOCK (-11)\n");
    EXPECT_EQ(run({"tpctl", "call", "hwTsSnrTest"}).code, 0);
    // Each has had a dump end at its budget; stopped, it tells what its dumps answered.
    for (Staller* staller : {first.get(), second.get()}) {
        if (!staller->timedOut) {
            EXPECT_EQ(staller->progress.waitFor(std::chrono::seconds(30)), 't');
        }
        staller->stop.post();
        std::string report;
        for (int c; (c = staller->progress.wait()) >= 0;) report += static_cast<char>(c);
        EXPECT_EQ(report, "timed out, refused");
        EXPECT_EQ(staller->child.wait(), 0);
    }
    // Their places are given back.
    EXPECT_EQ(dumpCallbacks().out, "callbacks: touch 0, grip 0\n");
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
    EXPECT_EQ(withoutTimes(r.out),
              "{\"event\":\"touch\",\"x\":10,\"y\":20,\"time\":\"TIME\"}\n"
              "{\"event\":\"grip\",\"data\":[1,2,3],\"time\":\"TIME\"}\n"
              "{\"event\":\"tp\",\"first\":7,\"second\":8,\"text\":\"hello \\\"there\\\"\",\"time\":\"TIME\"}\n");
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A listen recorded from one tp-service, replayed from another with tp-service --script: the same events, the
// pauses between them in the recording.
TEST_F(ToolsAcrossProcesses, AListenRecordedFromOneServiceReplaysFromAnotherWithTheSameEvents) {
    constexpr uint32_t kPauseMs = 300;
    const std::string script = writeFile("played.script",
                                         "after 0 touch 10 20\n"
                                         "after 5 grip 1,-2,0x7fffffff\n"
                                         "after " +
                                                 std::to_string(kPauseMs) +
                                                 " tp 7 8 hello \"there\" # kept\n"
                                                 "after 5 tp -1 0\n"
                                                 "after 5 touch -30 40\n");
    const std::string recorded = writeFile("recorded.script", "");
    startService({"--script", script, "--wait-callbacks", "1"});
    const Outcome first = run({"tpctl", "listen", "--count", "5", "--seconds", "60", "--record", recorded});
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(first.out,
              "touch x=10 y=20\n"
              "grip [1, -2, 2147483647]\n"
              "tp 7 8 \"hello \\\"there\\\" # kept\"\n"
              "tp -1 0 \"\"\n"
              "touch x=-30 y=40\n");
    // The recording is a script tp-service takes, of the events received with the delays between them: the pause
    // is there, less at most what the event before it was late by (well under 100 ms).
    const Outcome check = run({"tp-service", "--script", recorded, "--check"});
    EXPECT_EQ(check.out, "tp-service: " + recorded + ": 5 events, good\n") << check.err;
    const std::string text = readFile(recorded);
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        if (text[at] != '#')
            lines.push_back(std::regex_replace(text.substr(at, end - at), std::regex("^after [0-9]+ "), ""));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"touch 10 20", "grip 1,-2,2147483647", "tp 7 8 hello \"there\" # kept",
                                               "tp -1 0", "touch -30 40"}))
            << text;
    std::smatch pause;
    ASSERT_TRUE(std::regex_search(text, pause, std::regex("\nafter ([0-9]+) tp 7 8 "))) << text;
    EXPECT_GE(std::stoul(pause[1]), kPauseMs - 100) << text;

    mService->child().kill();
    startService({"--script", recorded, "--wait-callbacks", "1", "--replace"});
    const Outcome replayed = run({"tpctl", "listen", "--count", "5", "--seconds", "60"});
    ASSERT_EQ(replayed.code, 0) << replayed.err;
    EXPECT_EQ(replayed.out, first.out);
}

// The service's "callbacks: ..." line of its dump.
std::string callbackLine() {
    const Outcome dump = run({"tpctl", "dump"});
    EXPECT_EQ(dump.code, 0) << dump.err;
    const size_t at = dump.out.find("callbacks: ");
    // Cuts from the label up to its newline. When the label is missing the whole dump is returned,
    // so that the failed comparison shows it.
    return at == std::string::npos ? dump.out : dump.out.substr(at, dump.out.find('\n', at) - at);
}

TEST_F(ToolsAcrossProcesses, AKilledListenerIsDroppedAndTheOthersStillReceive) {
    startService({"--touch-every", "20"});
    // Two listeners at once; each has registered both callbacks once it printed an event.
    Tool doomed({"tpctl", "listen"});
    Tool survivor({"tpctl", "listen"});
    std::string line;
    for (Tool* listener : {&doomed, &survivor}) {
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
    EXPECT_TRUE(withoutTimes(r.out) == "{\"event\":\"grip\",\"data\":[" + values + "],\"time\":\"TIME\"}\n")
            << r.out.size() << " bytes: " << r.out.substr(0, 200);
}

TEST_F(ToolsAcrossProcesses, AGoodScriptPassesTheCheck) {
    const std::string good = writeFile("good.script",
                                       "# a comment line\n"
                                       "after 0 touch 540 1200\n"
                                       "\n"
                                       "after 100 tp 1 1 glove mode on # the text runs to the end of the line\n"
                                       "after 100 grip 3,1,4,1\n");
    // The comment and the blank line are not events, so the count is 3.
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
            {{"tpctl", "--service", "no.such/x", "call", "hwTsSnrTest"},
             3,
             "tpctl: 'no.such/x' is not registered; registered: " + kName + "\n"},
            {{"tpctl", "call", "hwTsRunCommand", "inject_touch", "1"},
             5,
             "tpctl: hwTsRunCommand: the service answered EX_ILLEGAL_ARGUMENT (-3): inject_touch takes x,y\n"},
            {{"tpctl", "listen", "--seconds", "1", "--count", "1"}, 6, "tpctl: 0 of 1 event arrived within 1 s\n"},
            {{"tp-service", "--script", bad, "--check"}, 2, bad + ":2: unknown event 'swipe'"},
            {{"tp-service", "--script", bad}, 2, bad + ":2: unknown event 'swipe'"},
            {{"tp-service", "--script", programDir(), "--check"}, 2, programDir() + ": cannot be read"},
            {{"tp-service", "--script", programDir()}, 2, programDir() + ": cannot be read"},
            {{"tp-service", "--touch-every", "soon"}, 2, "--touch-every takes milliseconds from 0 to 3600000"},
            {{"tp-service", "--answer", "hwTsSnrTst=EX_SECURITY"},
             2,
             "tp-service: --answer names no operation 'hwTsSnrTst' (did you mean 'hwTsSnrTest'?)\n"},
            {{"tp-service", "--answer=hwTsSnrTest=EX_SECURTY"}, 2, "not 'EX_SECURTY' (did you mean 'EX_SECURITY'?)\n"},
            {{"tp-service", "--delay", "hwTsSnrTest=soon"},
             2,
             "--delay of hwTsSnrTest takes a time from 0 s to 3600 s"},
            {{"tp-service", "--die-after=-1"}, 2, "--die-after takes a count of calls from 0 to 1000000000"},
            {{"tpctl", "listen", "--record", "/nonexistent/x"},
             2,
             "tpctl: --record /nonexistent/x: cannot be written: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args.back());
        const Outcome r = run(c.args);
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // A bad option is one line and a hint in every tool, not the whole usage.
    for (const char* tool : {"tpctl", "tp-service", "servicemanager"}) {
        SCOPED_TRACE(tool);
        const Outcome r = run({tool, "--frob=1"});
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, std::string(tool) + ": unknown option '--frob'\n(" + tool + " --help lists " +
                                 (std::string(tool) == "tpctl" ? "the commands and options" : "the options") + ")\n");
        EXPECT_EQ(r.out, "");
    }
}

// tp-service as a fake, with tpctl its client: each scripted answer, a delay, and the end at the call past the
// count, as a client sees them (the calls counted are those of operations: tpctl's lookups are not).
TEST_F(ToolsAcrossProcesses, AScriptedFakeAnswersDelaysAndEndsAsTpctlSees) {
    using Clock = std::chrono::steady_clock;
    constexpr int kDelayMs = 400;
    startService({"--answer", "hwTsSnrTest=EX_ILLEGAL_STATE:busy", "--answer=hwTsGetChipInfo=STATUS_BAD_VALUE",
                  "--answer", "hwTsRunCommand=EX_SERVICE_SPECIFIC:7:no such command", "--delay",
                  "hwTsSetGloveMode=" + std::to_string(kDelayMs) + "ms", "--die-after", "5"},
                 true);
    const std::vector<ErrorCase> answers = {
            {"an exception with its message",
             {"tpctl", "call", "hwTsSnrTest"},
             {},
             5,
             "tpctl: hwTsSnrTest: the service answered EX_ILLEGAL_STATE (-5): busy\n"},
            {"a transport status",
             {"tpctl", "call", "hwTsGetChipInfo"},
             {},
             4,
             "tpctl: hwTsGetChipInfo: the call did not get through: STATUS_BAD_VALUE (-22)\n"},
            {"a delay past the client's timeout",
             {"tpctl", "--timeout", "100ms", "call", "hwTsSetGloveMode", "on"},
             {},
             6,
             // What the service does with the call, as its runtime tells (for how long: about the time-out).
             "tpctl: '" + kName +
                     "' did not answer hwTsSetGloveMode within 0.1 s: it is serving hwTsSetGloveMode for "},
    };
    expectErrors(answers);
    const Outcome specific = run({"tpctl", "--json", "call", "hwTsRunCommand", "a", "b"});
    EXPECT_EQ(specific.code, 5);
    for (const char* field : {"\"exceptionName\":\"EX_SERVICE_SPECIFIC\"", "\"serviceSpecific\":7",
                              "\"statusMessage\":\"no such command\""}) {
        EXPECT_NE(specific.out.find(field), std::string::npos) << field << " in " << specific.out;
    }
    // The delayed operation is then the service's own.
    const Clock::time_point start = Clock::now();
    const Outcome delayed = run({"tpctl", "call", "hwTsSetGloveMode", "on"});
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kDelayMs));
    EXPECT_EQ(delayed.code, 0) << delayed.err;
    EXPECT_EQ(delayed.out, "hwTsSetGloveMode: ok\n  result = true\n");
    // Five calls answered: the sixth finds the process ending.
    const Outcome last = run({"tpctl", "call", "hwTsSetCoverMode", "on"});
    EXPECT_EQ(last.code, 4);
    EXPECT_EQ(last.err.rfind("tpctl: hwTsSetCoverMode: '" + kName + "' is dead", 0), 0u) << last.err;
    std::string line;
    ASSERT_TRUE(mService->line(&line));
    EXPECT_EQ(line, "tp-service: ending at call 6 (hwTsSetCoverMode), as --die-after 5 asks");
    EXPECT_EQ(mService->child().wait(), 3);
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
        // The registry's word on the holder says why it does not answer.
        const std::string stopped =
                ": its process " + std::to_string(mService->child().pid()) + " (tp-service) is stopped\n";
        expectErrors({
                {"call",
                 {"tpctl", "--timeout", "1", "call", "hwTsSnrTest"},
                 {},
                 6,
                 "tpctl: '" + kName + "' did not answer hwTsSnrTest within 1 s" + stopped},
                {"version",
                 {"tpctl", "version", "--timeout=500ms"},
                 {},
                 6,
                 "tpctl: '" + kName + "' did not answer getInterfaceVersion within 0.5 s" + stopped},
        });
        const Outcome json = run({"tpctl", "--json", "--timeout", "1", "call", "hwTsSnrTest"});
        EXPECT_EQ(json.code, 6);
        EXPECT_NE(json.out.find("{\"error\":\"timeout\",\"service\":\"" + kName + "\",\"operation\":\"hwTsSnrTest\""),
                  std::string::npos)
                << json.out;
    }
    {
        Stopped registry(mRegistry);
        // Over sockets the process listening on the registry's socket is known, and said to be stopped.
        const std::string stopped =
                overSockets() ? ": its process " + std::to_string(mRegistry.pid()) + " (servicemanager) is stopped\n"
                              : "\n";
        expectErrors({
                {"list",
                 {"tpctl", "--timeout", "1", "list"},
                 {},
                 6,
                 "tpctl: the service registry did not answer listServices within 1 s" + stopped},
                {"call",
                 {"tpctl", "-t", "1", "call", "hwTsSnrTest"},
                 {},
                 6,
                 "tpctl: the service registry did not answer the lookup of '" + kName + "' within 1 s" + stopped},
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
             "tpctl: 'tp.none' is not registered; registered: tp.other\n"},
            {"not registered in time",
             {"tpctl", "--wait", "--timeout", "1", "--service", "tp.none", "dump"},
             {},
             3,
             "tpctl: 'tp.none' "},
    });
}

TEST_F(ToolsAcrossProcesses, ALiveServicesNameIsTakenOnlyWithReplaceAndComesBack) {
    startService();
    // Both messages below must name this pid as the holder, so it is kept before anything else is
    // started.
    const std::string first = std::to_string(mService->child().pid());
    const std::string uid = std::to_string(geteuid());
    // Without --replace the second service gives up with status 1, and the first keeps the name.
    const Outcome refused = run({"tp-service"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, "tp-service: cannot register " + kName + ": '" + kName +
                                   "' is held by a live service: pid " + first + " (tp-service), uid " + uid +
                                   " (EX_ILLEGAL_STATE (-5)); --replace takes it over\n");
    Tool second({"tp-service", "--replace", "--touch-every", "10"});
    std::string line;
    // Waiting for this line ensures that the name has changed hands before the list is read.
    ASSERT_TRUE(second.line(&line));
    EXPECT_EQ(line, "tp-service: serving " + kName + ", a touch every 10 ms, in place of pid " + first +
                            " (tp-service, uid " + uid + "), which gets the name back should this one end first");
    const Outcome list = run({"tpctl", "--json", "list"});
    EXPECT_NE(list.out.find("\"pid\":" + std::to_string(second.child().pid())), std::string::npos) << list.out;
    // The replacement ends: the name points at the first again, once the registry has the death notice.
    second.child().kill();
    std::string holders;
    // The comma after the pid belongs to the search: without it, pid 12 would also be found in
    // 123. The registry hears of the death some time after the kill, hence the repeated asking.
    for (int tries = 0; tries < 1000 && holders.find("\"pid\":" + first + ",") == std::string::npos; ++tries) {
        holders = run({"tpctl", "--json", "list"}).out;
    }
    EXPECT_NE(holders.find("\"pid\":" + first + ","), std::string::npos) << holders;
    // The first service must not only be listed again but also answer.
    EXPECT_EQ(run({"tpctl", "call", "hwTsSnrTest"}).code, 0);
}

// A registry that ends and one that starts after it: tp-service tells both and registers again with the new one,
// each time; tpctl list tells an empty registry apart from its output.
TEST_F(ToolsAcrossProcesses, TpServiceRegistersAgainWithEachRegistryThatComesBack) {
    const Outcome empty = run({"tpctl", "list", "--long"});
    EXPECT_EQ(empty.code, 0) << empty.err;
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.err.rfind("tpctl: no service is registered with the service registry (", 0), 0u) << empty.err;
    startService({}, true);
    for (int restart = 0; restart < 2; ++restart) {
        SCOPED_TRACE("restart " + std::to_string(restart));
        mRegistry.kill();
        std::string line;
        ASSERT_TRUE(mService->line(&line));
        EXPECT_EQ(line,
                  "tp-service: the service registry has ended; " + kName + " is registered again once one answers");
        ASSERT_TRUE(mService->line(&line));
        EXPECT_EQ(line.rfind("tp-service: waiting for a service registry: no service registry ", 0), 0u) << line;
        EXPECT_EQ(run({"tpctl", "list"}).code, 7);
        bool ready = false;
        mRegistry = startServiceManager({}, &ready);
        ASSERT_TRUE(ready);
        ASSERT_TRUE(mService->line(&line));
        EXPECT_EQ(line, "tp-service: registered " + kName + " again");
        const Outcome list = run({"tpctl", "list", "--long"});
        EXPECT_NE(list.out.find(kName + "  "), std::string::npos) << list.out << list.err;
        EXPECT_NE(list.out.find(" tp-service       alive\n"), std::string::npos) << list.out;
        EXPECT_EQ(run({"tpctl", "call", "hwTsSnrTest"}).code, 0);
    }
}

TEST_F(ToolsAcrossProcesses, EveryToolTellsItsVersion) {
    for (const char* tool : {"tpctl", "tp-service", "servicemanager"}) {
        for (const char* option : {"--version", "-V"}) {
            SCOPED_TRACE(std::string(tool) + " " + option);
            const Outcome r = run({tool, option});
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(r.out, std::string(tool) + " " + TP_VERSION + "\n");
        }
    }
}

// --transport, --device and --socket choose what BINDER_TRANSPORT, BINDER_DEVICE and BINDER_SOCKET would: every
// tool reaches a registry on a socket of its own given --socket alone, whatever the environment says; and a
// transport that the environment names wrong is an error that every tool names.
TEST(ToolsChoosingTheirEndpoint, TheSocketOptionLeadsToARegistryAndABadTransportIsNamed) {
    const std::string socket = "/tmp/xproc-" + std::to_string(getpid()) + "-endpoint";
    unlink(socket.c_str());
    bool ready = false;
    Child registry = startServiceManager({"--transport", "socket", "--socket", socket}, &ready);
    ASSERT_TRUE(ready);
    Tool service({"tp-service", "--socket=" + socket});
    std::string line;
    ASSERT_TRUE(service.line(&line)) << "tp-service ended: status " << service.child().wait();
    EXPECT_EQ(line, "tp-service: serving " + kName);
    // The environment points elsewhere: only the option leads to the registry.
    const As elsewhere{
            {"BINDER_TRANSPORT=driver", "BINDER_DEVICE=/dev/tp-missing", "BINDER_SOCKET=/nonexistent/servicemanager"}};
    const Outcome reached = run({"tpctl", "--socket", socket, "call", "hwTsSnrTest"}, elsewhere);
    EXPECT_EQ(reached.code, 0) << reached.err;
    EXPECT_EQ(reached.out, "hwTsSnrTest: ok\n  result = 42\n");
    EXPECT_EQ(run({"tpctl", "call", "hwTsSnrTest"}, elsewhere).code, 7);
    const std::string bad = "BINDER_TRANSPORT is 'sockets', which names no transport (driver, socket, loopback)\n";
    const As misnamed{{"BINDER_TRANSPORT=sockets"}};
    expectErrors({
            {"tpctl", {"tpctl", "list"}, misnamed, 7, "tpctl: " + bad},
            {"tp-service", {"tp-service"}, misnamed, 1, "tp-service: cannot register " + kName + ": " + bad},
            {"servicemanager", {"servicemanager"}, misnamed, 1, "servicemanager: " + bad},
    });
    service.child().kill();
    registry.kill();
    unlink(socket.c_str());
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
            {"not registered", {"tpctl", "fuzz", "tp.none"}, {}, 3, "tpctl: 'tp.none' is not registered"},
            {"another interface",
             {"tpctl", "fuzz", "tp.other"},
             {},
             3,
             "tpctl: 'tp.other' is not a vendor.quarn.hardware.tp.ITouchscreen\n"},
            {"a bad option",
             {"tpctl", "fuzz", "--seconds", "x"},
             {},
             2,
             "tpctl: --seconds takes a time from 0 s to 86400 s"},
            {"a bad step",
             {"tpctl", "fuzz", "--replay", "call nothing"},
             {},
             2,
             "tpctl: --replay takes a step, not 'call nothing': call takes an operation of ITouchscreen first\n"
             "(tpctl --help lists the commands and options)\n"},
    });
    // A service that dies as soon as it has registered: dead, or already dropped by the registry.
    Child dead =
            serving("tp.dead", [] { return ndk::SharedRefBase::make<planted::CrashingTouchscreen>()->asBinder(); });
    dead.kill();
    const Outcome r = run({"tpctl", "fuzz", "tp.dead", "--seconds", "1"});
    EXPECT_TRUE((r.code == 4 && r.err == "tpctl: 'tp.dead' is dead: its process has ended\n") ||
                (r.code == 3 && r.err.rfind("tpctl: 'tp.dead' is not registered", 0) == 0))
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
    const std::string noRegistry = "no service registry runs on /dev/binder (start servicemanager)";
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

// A registry's socket in a directory that the uid may not search: the message names the error and the directory
// in the way, with its owner and mode.
TEST(ToolsChoosingTheirEndpoint, ASocketOutOfReachNamesTheDirectoryInTheWay) {
    if (!overSockets() || geteuid() != 0) GTEST_SKIP() << "over sockets, run by root: another uid is shut out";
    char directory[] = "/tmp/xproc-closed.XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    ASSERT_EQ(chmod(directory, 0700), 0);
    const std::string socket = std::string(directory) + "/servicemanager";
    bool ready = false;
    Child registry = startServiceManager({"--socket", socket}, &ready);
    ASSERT_TRUE(ready);
    expectErrors({{"a directory in the way",
                   {"tpctl", "--socket", socket, "list"},
                   {{}, 1000},
                   7,
                   "tpctl: " + socket + " cannot be reached by uid 1000: Permission denied (" + directory +
                           " may not be searched: owner 0:0, mode 0700)\n"}});
    registry.kill();
    unlink(socket.c_str());
    rmdir(directory);
}

// ---- Watching a service: tpctl monitor, calls and replay over the runtime's tap ----

// A monitor of the service, started and attached (its "monitoring" line read), its records read line by line.
std::unique_ptr<Tool> startMonitor(std::vector<std::string> options) {
    options.insert(options.begin(), {"tpctl", "monitor"});
    auto monitor = std::make_unique<Tool>(options, true);
    std::string line;
    EXPECT_TRUE(monitor->line(&line));
    EXPECT_EQ(line.rfind("tpctl: monitoring " + kName + " (pid ", 0), 0u) << line;
    return monitor;
}

std::vector<std::string> linesOf(Tool& tool) {
    std::vector<std::string> lines;
    for (std::string line; tool.line(&line);) lines.push_back(line);
    return lines;
}

// The line for "pid N served ...", its time, pids and duration as X.
std::string withoutNumbers(const std::string& line) {
    static const std::regex kPid("pid [0-9]+");
    static const std::regex kDuration("\\[[0-9.]+ ms\\]");
    return std::regex_replace(std::regex_replace(withoutTimes(line), kPid, "pid X"), kDuration, "[X]");
}

TEST_F(ToolsAcrossProcesses, MonitorShowsEveryCallDecodedInTextAndJsonAndItsCaptureReadsBackAlike) {
    startService();
    const std::string capture = "/tmp/xproc-monitor-" + std::to_string(getpid()) + ".pcapng";
    // Both monitors see the calls below and nothing else (not each other's attach).
    std::unique_ptr<Tool> json = startMonitor({"--json", "--count", "9", "--write", capture});
    std::unique_ptr<Tool> text = startMonitor({"--count", "9"});
    for (const std::vector<std::string>& call :
         std::vector<std::vector<std::string>>{{"hwTsSetDozeMode", "1", "2", "-3"},
                                               {"hwTsGetChipInfo"},
                                               {"hwTsGetRoiData", "4"},
                                               {"hwTsRunCommand", "inject_touch", "nowhere"},
                                               {"hwTsSetAftConfig", std::string("a\x01z")}}) {
        std::vector<std::string> args = {"tpctl", "call"};
        args.insert(args.end(), call.begin(), call.end());
        run(args);
    }
    ASSERT_EQ(run({"tpctl", "dump", "--", "modes"}).code, 0);
    // A listen: its two registrations, then the service's one-way call to its callback.
    Tool listen({"tpctl", "listen", "--count", "1"}, true);
    std::string listening;
    ASSERT_TRUE(listen.line(&listening));  // both callbacks registered
    ASSERT_EQ(run({"tpctl", "call", "hwTsRunCommand", "inject_touch", "3,4"}).code, 0);
    EXPECT_EQ(listen.child().wait(), 0);

    std::vector<std::string> lines = linesOf(*text);
    EXPECT_EQ(text->child().wait(), 0);
    ASSERT_EQ(lines.size(), 9u);
    std::string uid = " from pid X uid " + std::to_string(geteuid()) + " -> ";
    const std::vector<std::string> expected = {
            "TIME pid X served ITouchscreen.hwTsSetDozeMode(mode=1, arg1=2, arg2=-3)" + uid + "ok result=true [X]",
            "TIME pid X served ITouchscreen.hwTsGetChipInfo()" + uid +
                    "ok intValue=0, stringValue=\"example-ts-ic rev 2, firmware 0x0312, 36x18 channels\" [X]",
            "TIME pid X served ITouchscreen.hwTsGetRoiData(roiData.length=4)" + uid + "ok result=false, roiData=[] [X]",
            "TIME pid X served ITouchscreen.hwTsRunCommand(command=\"inject_touch\", argument=\"nowhere\")" + uid +
                    "EX_ILLEGAL_ARGUMENT: \"inject_touch takes x,y\" [X]",
            "TIME pid X served ITouchscreen.hwTsSetAftConfig(config=\"a\\x01z\")" + uid + "ok result=0 [X]",
            "TIME pid X served ITouchscreen.hwTsSetCallback(callback=binder)" + uid + "ok result=0 [X]",
            "TIME pid X served ITouchscreen.hwTsSetGripCallback(callback=binder)" + uid + "ok result=0 [X]",
    };
    for (size_t n = 0; n < 5; ++n) EXPECT_EQ(withoutNumbers(lines[n]), expected[n]);
    // The dump's request is the runtime's own (shown raw), its descriptor counted.
    EXPECT_EQ(withoutNumbers(lines[5]).rfind("TIME pid X served dump(raw 02000000", 0), 0u) << lines[5];
    EXPECT_EQ(lines[5].substr(lines[5].size() - 8), " fds 1/0") << lines[5];
    EXPECT_EQ(withoutNumbers(lines[6]), expected[5]);
    EXPECT_EQ(withoutNumbers(lines[7]), expected[6]);
    // The event the listen got was the service's own one-way call, made before the injecting call returned.
    EXPECT_EQ(withoutNumbers(lines[8]),
              "TIME pid X made ITPCallback.notifyTHPEvents(first=3, second=4) one-way -> ok [X]");

    std::vector<std::string> objects = linesOf(*json);
    EXPECT_EQ(json->child().wait(), 0);
    ASSERT_EQ(objects.size(), 9u);
    EXPECT_NE(objects[5].find("\"operation\":\"dump\""), std::string::npos) << objects[5];
    EXPECT_NE(objects[5].find("\"requestFds\":1"), std::string::npos) << objects[5];
    EXPECT_NE(objects[0].find("\"direction\":\"served\",\"callerPid\":"), std::string::npos) << objects[0];
    EXPECT_NE(objects[0].find("\"operation\":\"ITouchscreen.hwTsSetDozeMode\",\"code\":16,\"oneway\":false,"
                              "\"arguments\":{\"mode\":1,\"arg1\":2,\"arg2\":-3},\"status\":\"ok\",\"results\":"
                              "{\"result\":true}"),
              std::string::npos)
            << objects[0];
    EXPECT_NE(objects[3].find("\"exception\":\"EX_ILLEGAL_ARGUMENT\",\"message\":\"inject_touch takes x,y\""),
              std::string::npos)
            << objects[3];

    // The capture holds what the JSON monitor printed, and reads back as it was seen, with the same filters as
    // live.
    const Outcome read = run({"tpctl", "--json", "monitor", "--read", capture});
    EXPECT_EQ(read.code, 0) << read.err;
    std::string seen;
    for (const std::string& object : objects) seen += object + "\n";
    EXPECT_EQ(read.out, seen);
    const Outcome filtered = run(
            {"tpctl", "monitor", "--read", capture, "--op", "hwTsGetRoiData", "--op", "ITouchscreen.hwTsSetDozeMode"});
    EXPECT_EQ(filtered.code, 0) << filtered.err;
    EXPECT_EQ(withoutNumbers(filtered.out), expected[0] + "\n" + expected[2] + "\n");
    EXPECT_EQ(run({"tpctl", "monitor", "--read", capture, "--uid", "4321"}).out, "");
    unlink(capture.c_str());
}

TEST_F(ToolsAcrossProcesses, AMonitorThatStopsReadingNeverHoldsUpTheServiceAndLearnsWhatItLost) {
    startService();
    // Only the last call is shown: the count of what was lost comes with it all the same.
    std::unique_ptr<Tool> monitor =
            startMonitor({"--json", "--op", "hwTsRunCommand", "--count", "1", "--buffer", "65536"});
    // Each record keeps its call's 16000-byte configuration: a few fill the stopped monitor's 64 KiB, the rest are
    // dropped, and every call is answered as if nobody watched.
    constexpr int kCalls = 60;
    {
        const Stopped stopped(monitor->child());
        for (int n = 0; n < kCalls; ++n) {
            const Outcome call = run({"tpctl", "call", "hwTsSetAftConfig", std::string(16000, 'x')});
            ASSERT_EQ(call.code, 0) << call.err;
        }
    }
    ASSERT_EQ(run({"tpctl", "call", "hwTsRunCommand", "inject_touch", "1,2"}).code, 0);
    const std::vector<std::string> lines = linesOf(*monitor);
    EXPECT_EQ(monitor->child().wait(), 0);
    ASSERT_EQ(lines.size(), 1u);
    const size_t at = lines[0].find("\"dropped\":");
    ASSERT_NE(at, std::string::npos) << lines[0];
    const int dropped = std::stoi(lines[0].substr(at + 10));
    EXPECT_GT(dropped, 0);
    EXPECT_LT(dropped, kCalls);
    EXPECT_NE(lines[0].find("\"argument\":\"1,2\""), std::string::npos) << lines[0];
}

TEST_F(ToolsAcrossProcesses, AMonitorEndsWhenTheProcessItWatchesEnds) {
    startService();
    std::unique_ptr<Tool> monitor = startMonitor({});
    ASSERT_EQ(run({"tpctl", "call", "hwTsSnrTest"}).code, 0);
    mService.reset();
    const std::vector<std::string> lines = linesOf(*monitor);
    EXPECT_EQ(monitor->child().wait(), 0);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" served ITouchscreen.hwTsSnrTest() from pid "), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].rfind("tpctl: monitor: '" + kName + "' (pid ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[1].substr(lines[1].size() - 10), " has ended") << lines[1];
}

TEST_F(ToolsAcrossProcesses, AnotherUidCanNeitherMonitorNorListTheCallsOfAService) {
    if (geteuid() != 0) GTEST_SKIP() << "running a client as another uid needs root";
    startService();
    // The runtime refuses the uid, however the client asks (a program of its own here: over the driver, tpctl
    // as another uid could not open the device at all).
    Child other([] {
        if (!openDriverThenBecome(4321)) return 10;
        ndk::SpAIBinder service(AServiceManager_checkService(kName.c_str()));
        if (service.get() == nullptr) return 11;
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) return 12;
        if (ABinderHost_attachMonitor(service.get(), pair[1]) != STATUS_PERMISSION_DENIED) return 13;
        auto count = [](const ABinderHost_CallInFlight*, void*) {};
        if (ABinderHost_listCalls(service.get(), count, nullptr) != STATUS_PERMISSION_DENIED) return 14;
        // Nothing came, nor comes: the socket's far end is this process's alone.
        char byte;
        return recv(pair[0], &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN ? 0 : 15;
    });
    EXPECT_EQ(other.wait(), 0);
    if (!overSockets()) return;
    // And tpctl as that uid says so.
    expectErrors({
            {"monitor by name", {"tpctl", "monitor", kName}, {{}, 4321}, 4, "tpctl: monitor: '" + kName + "' (pid "},
            {"monitor of all of its own",
             {"tpctl", "monitor"},
             {{}, 4321},
             3,
             "tpctl: monitor: no process of this uid holds a registered name\n"},
            {"calls",
             {"tpctl", "calls"},
             {{}, 4321},
             5,
             "tpctl: '" + kName + "' belongs to another uid: only its own uid and root may list its calls\n"},
    });
    const Outcome refused = run({"tpctl", "monitor", kName}, {{}, 4321});
    EXPECT_NE(refused.err.find(") belongs to another uid: only its own uid and root may watch it\n"), std::string::npos)
            << refused.err;
}

TEST_F(ToolsAcrossProcesses, CallsListsALongCallAndATimeOutNamesWhatTheServiceDoesWithIt) {
    startService();
    EXPECT_EQ(run({"tpctl", "calls"}).err, "tpctl: '" + kName + "' is serving no call now\n");
    // A shell command reads its input until it ends: the service serves the call for as long as that is open.
    auto longCall = [](const std::string& tpctl) {
        return Child([tpctl] {
            execl("/bin/sh", "sh", "-c", ("sleep 2 | " + tpctl).c_str(), static_cast<char*>(nullptr));
            return 127;
        });
    };
    Child shell = longCall(programDir() + "/tpctl shell -- events >/dev/null 2>&1");
    std::string table;
    for (int tries = 0; tries < 100 && table.find("shellCommand") == std::string::npos; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        table = run({"tpctl", "calls"}).out;
    }
    static const std::regex kRow(
            "AGE +THREAD +CALLER PID +CALLER UID +OPERATION\n[0-9.]+ s +[0-9]+ +[0-9]+ +[0-9]+ +shellCommand\n");
    EXPECT_TRUE(std::regex_match(table, kRow)) << table;
    const Outcome json = run({"tpctl", "--json", "calls"});
    EXPECT_NE(json.out.find("{\"operation\":\"shellCommand\",\"interface\":\"vendor.quarn.hardware.tp.ITouchscreen\""),
              std::string::npos)
            << json.out;
    EXPECT_EQ(shell.wait(), 0);

    const std::string err = "/tmp/xproc-calls-" + std::to_string(getpid());
    Child timed = longCall(programDir() + "/tpctl --timeout 0.5 shell -- events 2>" + err);
    EXPECT_EQ(timed.wait(), 6);
    std::string message;
    if (FILE* file = fopen(err.c_str(), "r")) {
        char buffer[4096];
        message.assign(buffer, fread(buffer, 1, sizeof buffer, file));
        fclose(file);
    }
    unlink(err.c_str());
    static const std::regex kNamed(
            "tpctl: '" + kName + "' did not answer shell within 0.5 s: it is serving shellCommand for 0.[0-9]+ s.*\n");
    EXPECT_TRUE(std::regex_search(message, kNamed)) << message;
}

TEST_F(ToolsAcrossProcesses, ReplaySendsACapturesCallsAgainAndReportsEachReplyThatDiffers) {
    startService();
    const std::string capture = "/tmp/xproc-replay-" + std::to_string(getpid()) + ".pcapng";
    std::unique_ptr<Tool> monitor = startMonitor({"--count", "4", "--write", capture});
    for (const std::vector<std::string>& call : std::vector<std::vector<std::string>>{
                 {"hwTsGetRoiData", "4"}, {"hwTsGetChipInfo"}, {"hwTsRunCommand", "inject_touch", "nowhere"}}) {
        std::vector<std::string> args = {"tpctl", "call"};
        args.insert(args.end(), call.begin(), call.end());
        run(args);
    }
    Tool listen({"tpctl", "listen", "--count", "0"});  // registers a callback: not replayed
    EXPECT_EQ(listen.child().wait(), 0);
    linesOf(*monitor);
    EXPECT_EQ(monitor->child().wait(), 0);

    const Outcome same = run({"tpctl", "replay", capture});
    EXPECT_EQ(same.code, 0) << same.err;
    EXPECT_EQ(same.out, "replayed 3 calls to '" + kName +
                                "': 0 replies differ, 1 not replayed (they carry binders or descriptors, or were cut "
                                "short)\n");
    ASSERT_EQ(run({"tpctl", "call", "hwTsSetRoiEnable", "on"}).code, 0);
    const Outcome differs = run({"tpctl", "replay", capture, "--to", kName});
    EXPECT_EQ(differs.code, 5) << differs.err;
    EXPECT_EQ(differs.out.substr(0, differs.out.find('\n') + 1),
              "call 1 ITouchscreen.hwTsGetRoiData(roiData.length=4): recorded ok result=false, roiData=[], now ok "
              "result=true, roiData=[12, 18, 40, 95]\n");
    const Outcome json = run({"tpctl", "--json", "replay", capture});
    EXPECT_NE(json.out.find("\"recorded\":{\"status\":\"ok\",\"results\":{\"result\":false,\"roiData\":[]}},"
                            "\"now\":{\"status\":\"ok\",\"results\":{\"result\":true,\"roiData\":[12,18,40,95]}}"),
              std::string::npos)
            << json.out;
    EXPECT_NE(json.out.find("{\"replayed\":3,\"differ\":1,\"skipped\":1}"), std::string::npos) << json.out;
    // A service that is gone answers every call differently.
    mService.reset();
    EXPECT_EQ(run({"tpctl", "replay", capture}).code, 3);
    unlink(capture.c_str());
}

}  // namespace
}  // namespace xproc
