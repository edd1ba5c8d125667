/*
 * Forks the processes that a cross-process test needs and ties their lives to the test. A Child
 * holds a pid from fork until waitpid has dealt with it, and both servicemanager runners build on
 * it, with a pipe bringing back a readiness byte or the daemon's standard error. In those runners
 * the parent closes its own writing end before it reads, because end of file comes only when no
 * writer is left. The uid helpers give up root in the calling process, so whatever needs root has
 * to come first.
 */
#include "xproc_support.h"

#include <binder_host.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace xproc {

Child::Child(std::function<int()> body) {
    // Fork copies unwritten stdio buffers, so text left in them would be printed by both
    // processes.
    std::fflush(nullptr);
    const pid_t parent = getpid();
    mPid = fork();
    if (mPid == 0) {
        // The death signal covers only a parent that dies after prctl. One that died earlier shows
        // as a changed getppid(), hence the pid taken before the fork.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0 || getppid() != parent) _exit(120);
        const int rc = body();
        // _exit does not flush stdio, so the body's output would be lost without this.
        std::fflush(nullptr);
        _exit(rc);
    }
    if (mPid < 0) {
        std::perror("fork");
        mPid = -1;
    }
}

Child::Child(Child&& other) noexcept : mPid(std::exchange(other.mPid, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The child held so far must be killed and reaped before its pid is overwritten, or
        // nothing could reap it later.
        kill();
        mPid = std::exchange(other.mPid, -1);
    }
    return *this;
}

Child::~Child() { kill(); }

bool Child::signal(int sig) {
    if (!held()) {
        ADD_FAILURE() << "signal " << sig << " for a child that is not held (pid " << mPid << "): not sent";
        return false;
    }
    return ::kill(mPid, sig) == 0;
}

int Child::wait() {
    if (!held()) return -1;
    int status = 0;
    pid_t done;
    while ((done = waitpid(mPid, &status, 0)) < 0 && errno == EINTR) {
    }
    // Reaped, or not ours to reap: either way the pid may now name another process.
    mPid = -1;
    if (done < 0) return -1;
    // A child ended by SIGKILL (9) gives 128 + 9 = 137, the way a shell reports it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Child::kill() {
    if (!held()) return;
    ::kill(mPid, SIGKILL);
    wait();
}

Signal::Signal() {
    // Close-on-exec keeps a program started by a forked child from holding the writing end open,
    // which would hide the end of file from wait().
    if (pipe2(mFds, O_CLOEXEC) < 0) {
        std::perror("pipe2");
        std::abort();
    }
}

Signal::~Signal() {
    close(mFds[0]);
    if (mFds[1] >= 0) close(mFds[1]);
}

void Signal::post(char byte) {
    while (write(mFds[1], &byte, 1) < 0 && errno == EINTR) {
    }
}

int Signal::wait() {
    char byte;
    ssize_t n;
    while ((n = read(mFds[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    // The cast keeps byte 0xFF as 255, distinct from the -1 that stands for end of file or an
    // error.
    return n == 1 ? static_cast<unsigned char>(byte) : -1;
}

int Signal::waitFor(std::chrono::milliseconds within) {
    pollfd ready{mFds[0], POLLIN, 0};
    // A fixed deadline means that a poll restarted after EINTR waits only for the time left, not
    // the whole span again.
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Clamped at 0 because poll takes a negative timeout as no limit.
        const int n = poll(&ready, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        // poll also reports a hang-up, and wait() then returns -1 at once instead of blocking.
        if (n > 0) return wait();
        if (n == 0) return -2;
        if (errno != EINTR) return -1;
    }
}

void Signal::closeWriter() {
    // The -1 set below stops a second call, and the destructor, from closing a number that may by
    // then belong to another descriptor.
    if (mFds[1] >= 0) close(mFds[1]);
    mFds[1] = -1;
}

std::string programDir() {
    char path[PATH_MAX];
    // readlink adds no terminating null, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string self(path, static_cast<size_t>(n));
    const size_t slash = self.rfind('/');
    return slash == std::string::npos ? "." : self.substr(0, slash);
}

std::string writeFile(const std::string& name, const std::string& text) {
    const std::string path = "/tmp/xproc-" + std::to_string(getpid()) + "-" + name;
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) return "";
    const bool written = std::fputs(text.c_str(), file) >= 0;
    // fclose comes first so that the file is closed even after a failed fputs; buffered text may
    // also fail to reach the disk only here.
    return std::fclose(file) == 0 && written ? path : "";
}

namespace {

[[noreturn]] void execServiceManager(const std::vector<std::string>& args) {
    const std::string program = programDir() + "/servicemanager";
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    std::perror("exec servicemanager");
    _exit(127);
}

}  // namespace

Child startServiceManager(const std::vector<std::string>& args, bool* ready) {
    int fds[2];
    // Made without close-on-exec: the writing end must stay open across exec, since the daemon
    // gets its number in --ready-fd.
    if (pipe(fds) < 0) std::abort();
    Child child([&] {
        close(fds[0]);
        std::vector<std::string> all = args;
        all.push_back("--ready-fd=" + std::to_string(fds[1]));
        execServiceManager(all);
        return 127;
    });
    // With this copy open, a daemon that died before writing its byte would leave the read below
    // blocked forever.
    close(fds[1]);
    char byte = 0;
    ssize_t n;
    while ((n = read(fds[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    close(fds[0]);
    if (ready != nullptr) *ready = n == 1;
    if (n == 1 && overSockets() && geteuid() == 0) {
        const char* socket = std::getenv("BINDER_SOCKET");
        if (socket != nullptr) chmod(socket, 0666);
    }
    return child;
}

void WithRegistry::SetUp() {
    bool ready = false;
    mRegistry = startServiceManager({}, &ready);
    ASSERT_TRUE(ready) << "the registry did not start: status " << mRegistry.wait();
}

int runServiceManagerCapturing(const std::vector<std::string>& args, std::string* standardError) {
    int fds[2];
    if (pipe(fds) < 0) std::abort();
    Child child([&] {
        close(fds[0]);
        dup2(fds[1], STDERR_FILENO);
        close(fds[1]);
        execServiceManager(args);
        return 127;
    });
    close(fds[1]);
    char buffer[512];
    ssize_t n;
    // Reads to the end before reaping: a daemon blocked on a full pipe would never exit, and
    // wait() would never return.
    while ((n = read(fds[0], buffer, sizeof buffer)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        standardError->append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    return child.wait();
}

bool overSockets() { return std::strncmp(ABinderHost_transport(), "sockets ", 8) == 0; }

bool openDriverThenBecome(uid_t uid) {
    if (overSockets()) return becomeUid(uid);
    // Any answer but STATUS_NO_INIT means the device is open.
    if (ABinderHost_pingServiceManager() == STATUS_NO_INIT) return false;
    return becomeUid(uid);
}

// The group goes first, because a process that has given up root may no longer change its gid.
bool becomeUid(uid_t uid) { return setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0; }

namespace {

constexpr uid_t kSquatter = 65534;

void removeTree(const std::string& path) {
    if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
}

}  // namespace

// Far above any account's uid, and one per test process, so that runs side by side do not meet.
SquattedUser::SquattedUser() : mUid(static_cast<uid_t>(2000000000 + getpid() % 1000000)) {
    if (geteuid() != 0) return;
    const std::string squat = squatted();
    // A directory may be left from an earlier process with the same uid: pids 234567 and 1234567
    // both give 2000234567.
    removeTree(squat);
    char home[] = "/tmp/xproc-home.XXXXXX";
    if (mkdtemp(home) == nullptr) return;
    mHome = home;
    mReady = mkdir(squat.c_str(), 0700) == 0 && chown(squat.c_str(), kSquatter, kSquatter) == 0 &&
             chown(home, mUid, mUid) == 0;
}

SquattedUser::~SquattedUser() {
    // A process that has called become() is no longer root, so it leaves both directories in
    // place.
    if (geteuid() != 0) return;
    removeTree(squatted());
    removeTree(mHome);
}

std::string SquattedUser::squatted() const { return "/tmp/hostbinder-" + std::to_string(mUid); }

std::string SquattedUser::fallbackSocket() const {
    char host[256] = {};
    // The last byte of the zeroed buffer is kept back, so even a truncated name ends in a null.
    gethostname(host, sizeof host - 1);
    return mHome + "/.cache/hostbinder-" + host + "/servicemanager";
}

std::vector<std::string> SquattedUser::environment(const std::string& home) const {
    return {"BINDER_TRANSPORT=socket", "BINDER_SOCKET=", "XDG_RUNTIME_DIR=", "HOME=" + home};
}

bool SquattedUser::become() const {
    for (const std::string& setting : environment(mHome)) {
        const size_t equals = setting.find('=');
        setenv(setting.substr(0, equals).c_str(), setting.c_str() + equals + 1, 1);
    }
    return becomeUid(mUid);
}

}  // namespace xproc
