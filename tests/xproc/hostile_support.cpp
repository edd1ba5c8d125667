#include "hostile_support.h"

#include <aidl/vendor/quarn/hardware/tp/ITPCallback.h>
#include <aidl/vendor/quarn/hardware/tp/ITouchscreen.h>
#include <android/binder_manager.h>
#include <binder_host.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <utility>

#include "registry_protocol.h"
#include "test_touchscreen.h"

namespace xproc {

const std::string kTouchscreen = ITouchscreen::descriptor;
const std::string kCallback = ITPCallback::descriptor;
const std::string kRegistry = hostbinder::kRegistryDescriptor;

Program::Program(const std::vector<std::string>& args) {
    int out[2];
    // O_CLOEXEC closes both pipe ends at exec, while the dup2 copies lack the flag, so the program
    // keeps the pipe only as its standard output and error.
    if (pipe2(out, O_CLOEXEC) < 0) std::abort();
    mChild = Child([&] {
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        const std::string path = programDir() + "/" + args[0];
        std::vector<char*> argv;
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        // execv returns only on failure; the message then goes into the pipe and reaches the
        // reader as output.
        execv(path.c_str(), argv.data());
        std::perror("exec");
        return 127;
    });
    close(out[1]);
    mOut = out[0];
}

Program::~Program() { close(mOut); }

bool Program::line(std::string* text) {
    for (;;) {
        if (const size_t end = mPending.find('\n'); end != std::string::npos) {
            *text = mPending.substr(0, end);
            mPending.erase(0, end + 1);
            return true;
        }
        if (!readMore()) return false;
    }
}

bool Program::line(std::string* text, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        if (const size_t end = mPending.find('\n'); end != std::string::npos) return line(text);
        const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readMore(static_cast<int>(left.count()))) return false;
    }
}

bool Program::endsWithin(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{mOut, POLLIN, 0};
        const int n = poll(&ready, 1, static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR) return false;
        if (n > 0 && !readMore()) return true;
    }
}

std::string Program::stop() {
    mChild.kill();
    while (readMore()) {
    }
    return std::exchange(mPending, std::string());
}

bool Program::readMore(int timeoutMs) {
    if (timeoutMs >= 0) {
        pollfd ready{mOut, POLLIN, 0};
        int n;
        while ((n = poll(&ready, 1, timeoutMs)) < 0 && errno == EINTR) {
        }
        if (n <= 0) return false;
    }
    char buffer[4096];
    ssize_t n;
    while ((n = read(mOut, buffer, sizeof buffer)) < 0 && errno == EINTR) {
    }
    if (n <= 0) return false;
    mPending.append(buffer, static_cast<size_t>(n));
    return true;
}

namespace {

// Reads fd to its end within kPatience: false when it did not end in time.
bool readToEnd(int fd, std::string* text) {
    pollfd ready{fd, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
        const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) == 0) return false;
        char buffer[512];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;
        text->append(buffer, static_cast<size_t>(n));
    }
}

bool waitReadable(int fd, std::chrono::milliseconds within) {
    pollfd ready{fd, POLLIN, 0};
    int n;
    while ((n = poll(&ready, 1, static_cast<int>(within.count()))) < 0 && errno == EINTR) {
    }
    return n > 0;
}

}  // namespace

Attacker::Attacker(uid_t uid, const std::function<std::string(Attacker&)>& body) {
    int report[2];
    int control[2];
    if (pipe2(report, O_CLOEXEC) < 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) < 0) std::abort();
    mChild = Child([&] {
        close(report[0]);
        close(control[0]);
        mControl = control[1];
        std::string failures;
        // A change of uid clears the parent-death signal: set again, so that the attacker dies with the test.
        if (uid != geteuid() && (!becomeUid(uid) || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)) {
            failures = "cannot become uid " + std::to_string(uid);
        } else {
            failures = body(*this);
        }
        for (size_t sent = 0; sent < failures.size();) {
            const ssize_t n = write(report[1], failures.data() + sent, failures.size() - sent);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return 2;
            sent += static_cast<size_t>(n);
        }
        return 0;
    });
    close(report[1]);
    close(control[1]);
    mReport = report[0];
    mControl = control[0];
}

Attacker::~Attacker() {
    mChild.kill();
    close(mControl);
    close(mReport);
}

void Attacker::underWay() { send(mControl, "u", 1, MSG_NOSIGNAL); }

bool Attacker::stopAsked(std::chrono::milliseconds within) { return waitReadable(mControl, within); }

bool Attacker::underWayWithin(std::chrono::milliseconds within) {
    char byte = 0;
    return waitReadable(mControl, within) && recv(mControl, &byte, 1, MSG_DONTWAIT) == 1 && byte == 'u';
}

std::string Attacker::stop() {
    // Gone already is no failure here: its report and exit status tell.
    send(mControl, "s", 1, MSG_NOSIGNAL);
    std::string report;
    if (!readToEnd(mReport, &report)) {
        return "the attacker did not end within " + std::to_string(kPatience.count()) + " s: " + report;
    }
    const int exited = mChild.wait();
    if (exited != 0) report += "the attacker ended with " + std::to_string(exited);
    return report;
}

// Skips "." and ".."; gives 0 when the directory cannot be opened. Asked about the calling
// process, it also counts the descriptor opendir holds.
size_t openDescriptors(pid_t pid) {
    size_t descriptors = 0;
    if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (const dirent* entry = readdir(dir)) descriptors += entry->d_name[0] != '.' ? 1 : 0;
        closedir(dir);
    }
    return descriptors;
}

namespace {

// The number after field (such as "Threads:") in /proc/PID/status; 0 when it cannot be read.
size_t statusField(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field, 0) == 0) return std::strtoul(line.c_str() + field.size(), nullptr, 10);
    }
    return 0;
}

}  // namespace

size_t threadCount(pid_t pid) { return statusField(pid, "Threads:"); }

size_t residentBytes(pid_t pid) { return statusField(pid, "VmRSS:") * 1024; }

std::string servedPromptly(const std::function<std::string()>& calls) {
    int result[2];
    if (pipe2(result, O_CLOEXEC) < 0) std::abort();
    Child client([&] {
        const std::string failures = calls();
        if (write(result[1], failures.data(), failures.size()) < 0) return 2;
        return 0;
    });
    close(result[1]);
    std::string report;
    if (!readToEnd(result[0], &report)) {
        report = "a normal client was not served within " + std::to_string(kPatience.count()) + " s";
    }
    close(result[0]);
    if (report.empty()) {
        // A client that died said nothing either.
        if (const int exited = client.wait(); exited != 0)
            report = "the normal client ended with " + std::to_string(exited);
    }
    return report;
}

namespace {

void listName(const char* name, void* names) { static_cast<std::vector<std::string>*>(names)->push_back(name); }

}  // namespace

std::string tpServiceClient(size_t touchCallbacks, bool dump) {
    std::string failures;
    std::vector<std::string> names;
    if (ABinderHost_listServices(listName, &names) != STATUS_OK ||
        std::find(names.begin(), names.end(), kServiceName) == names.end()) {
        failures += "the registry does not list the service; ";
    }
    std::shared_ptr<ITouchscreen> ts =
            ITouchscreen::fromBinder(ndk::SpAIBinder(AServiceManager_checkService(kServiceName)));
    if (ts == nullptr) return failures + "no service";
    int32_t snr = 0;
    bool glove = false;
    if (!ts->hwTsSnrTest(&snr).isOk() || snr != 42) failures += "hwTsSnrTest; ";
    if (!ts->hwTsSetGloveMode(true, &glove).isOk() || !glove) failures += "hwTsSetGloveMode; ";
    if (!dump) return failures;
    // The service's dump, through a pipe; a dump is far smaller than the pipe's buffer.
    int fds[2];
    if (pipe(fds) != 0) return failures + "no pipe";
    const binder_status_t dumped = AIBinder_dump(ts->asBinder().get(), fds[1], nullptr, 0);
    close(fds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    const std::string expected = "callbacks: touch " + std::to_string(touchCallbacks) + ",";
    if (dumped != STATUS_OK || text.find(expected) == std::string::npos) {
        failures += "the dump does not say '" + expected + "' (status " + std::to_string(dumped) + "): " + text;
    }
    return failures;
}

std::string testServiceClient() {
    std::shared_ptr<ITouchscreen> ts =
            ITouchscreen::fromBinder(ndk::SpAIBinder(AServiceManager_checkService(kServiceName)));
    if (ts == nullptr) return "no service";
    ITPIntString echo;
    if (!ts->hwTsRunCommand("echo", "normal", &echo).isOk() || echo.stringValue != "normal") return "echo";
    if (!ts->hwTsRunCommand("drop-callbacks", "", &echo).isOk()) return "drop-callbacks";
    return "";
}

}  // namespace xproc
