// Processes for the cross-process tests: forked children that run a function, the registry daemon, and one-byte
// signals between processes over pipes.
//
// A child is killed with its parent (so nothing outlives a failed test) and ends with _exit, never returning into
// the test framework. Waits block without a clock (a test that hangs is ended by the suite's per-test timeout),
// except Signal::waitFor, for a test that must tell a peer that never answers from one that is slow.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace xproc {

// A forked child running body; its exit status is body's result. The handle owns the child's pid from the fork
// until it reaps the child, and forgets it then: it signals no process but the one it holds. A handle that holds
// none (fork failed, moved from, or reaped) has pid -1.
class Child {
   public:
    Child() = default;
    explicit Child(std::function<int()> body);
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Kills a child that is still running.
    ~Child();

    // For naming the child (in /proc, or as a caller seen by a server); it is signalled only through signal().
    pid_t pid() const { return mPid; }
    // Whether a child is held: started and not yet reaped.
    bool held() const { return mPid > 0; }
    // Sends sig to the child held. Without one, it fails the test and signals nothing: a pid of -1 or 0 would
    // signal every process the test may reach, or its whole group.
    bool signal(int sig);
    // Reaps the child: its exit status, or 128 + the signal that ended it; -1 when none is held.
    int wait();
    // Kills the child with SIGKILL and reaps it; nothing when none is held.
    void kill();

   private:
    pid_t mPid = -1;
};

// Stops a child for the time of a scope, then lets it go on (if it is still held then).
class Stopped {
   public:
    explicit Stopped(Child& child) : mChild(child) { mChild.signal(SIGSTOP); }
    ~Stopped() {
        if (mChild.held()) mChild.signal(SIGCONT);
    }
    Stopped(const Stopped&) = delete;
    Stopped& operator=(const Stopped&) = delete;

   private:
    Child& mChild;
};

// A pipe: one side posts bytes, the other waits for them. Both ends survive fork, so either process may use either.
class Signal {
   public:
    Signal();
    ~Signal();
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    void post(char byte = '!');
    // The next byte, or -1 once every writer has closed (a process that died before posting).
    int wait();
    // As wait(), or -2 when nothing came within the time given.
    int waitFor(std::chrono::milliseconds within);
    // Closes the writing end in this process, so that wait() sees the others' end of file.
    void closeWriter();
    int writer() const { return mFds[1]; }

   private:
    int mFds[2];
};

// The directory of the running program, where the suite's other programs are. Not for the tests' own files: the
// suite may run as a user who cannot write there.
std::string programDir();

// Writes text to a file of this process's own in /tmp, named after name: its path, or "" when it cannot be
// written.
std::string writeFile(const std::string& name, const std::string& text);

// Starts the registry daemon with extra arguments and waits until it is the device's context manager. A
// child that could not start reports its exit status through wait(). Over sockets, run by root, its socket is
// opened to every uid, so that the suite's clients of other uids reach it.
Child startServiceManager(const std::vector<std::string>& args = {}, bool* ready = nullptr);

// A test with a registry daemon of its own: started before the test, killed after it. A fixture that starts
// processes of its own kills them in its TearDown before it calls this one's.
class WithRegistry : public ::testing::Test {
   protected:
    void SetUp() override;
    void TearDown() override { mRegistry.kill(); }

    Child mRegistry;
};

// Runs servicemanager with args and captures its standard error; returns its exit status.
int runServiceManagerCapturing(const std::vector<std::string>& args, std::string* standardError);

// Whether the suite runs over sockets rather than the binder driver.
bool overSockets();

// Opens the binder device in this process now (it is 0600 root, so a process must open it before it gives up
// root) and becomes uid in all three ids. False if either fails. Over sockets only becomes uid: a connection
// belongs to the uid that makes it, so this process's first call connects as uid.
bool openDriverThenBecome(uid_t uid);

// Becomes uid, and its group of the same number, in all three ids; false when the process may not.
bool becomeUid(uid_t uid);

// A uid of the test's own (no other process has it) whose /tmp/hostbinder-UID nobody (65534) made first, as
// another user may, and a private home for it; both removed when it goes. Only root can make it: ready() is false
// otherwise.
class SquattedUser {
   public:
    SquattedUser();
    ~SquattedUser();
    SquattedUser(const SquattedUser&) = delete;
    SquattedUser& operator=(const SquattedUser&) = delete;

    bool ready() const { return mReady; }
    uid_t uid() const { return mUid; }
    // The squatter's directory, and where the user's registry goes instead: servicemanager in
    // $HOME/.cache/hostbinder-HOST.
    std::string squatted() const;
    std::string fallbackSocket() const;
    // What the user's processes run with, as NAME=VALUE: sockets, HOME as given, and no BINDER_SOCKET or
    // XDG_RUNTIME_DIR (set empty, which counts as unset).
    std::vector<std::string> environment(const std::string& home) const;
    // Sets environment(home()) in this process and becomes the user; false when it cannot.
    bool become() const;

   private:
    uid_t mUid;
    std::string mHome;
    bool mReady = false;
};

}  // namespace xproc
