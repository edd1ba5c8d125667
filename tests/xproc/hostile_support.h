// What the hostile-peer programs share, whichever transport their peers speak: the suite's programs run with their
// output captured, what a server process holds (descriptors, threads), and the normal clients that must be served
// promptly while the peers are there. Used from the test's main thread; the clients run in processes of their own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "xproc_support.h"

namespace xproc {

// How long a normal client or a peer may take before it counts as not served: far beyond what any of them needs
// under TCG, far below the suite's per-test timeout.
constexpr auto kPatience = std::chrono::seconds(30);

// Operation codes of the interfaces, as their wire tables number them.
constexpr uint32_t kRunCommand = 9;             // ITouchscreen.hwTsRunCommand
constexpr uint32_t kSetAftConfig = 12;          // ITouchscreen.hwTsSetAftConfig
constexpr uint32_t kSetCallback = 13;           // ITouchscreen.hwTsSetCallback
constexpr uint32_t kSnrTest = 22;               // ITouchscreen.hwTsSnrTest
constexpr uint32_t kVersionQuery = 0x00ffffff;  // every interface's getInterfaceVersion
constexpr uint32_t kNotifyTHPEvents = 1;        // ITPCallback.notifyTHPEvents

// The interface tokens.
extern const std::string kTouchscreen;
extern const std::string kCallback;
extern const std::string kRegistry;

// A program of the suite in a child process, its standard output and error in one pipe that this object reads.
// Killed with the object.
class Program {
   public:
    explicit Program(const std::vector<std::string>& args);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return mChild.pid(); }
    // The next line it wrote, without its newline; false at the end of its output.
    bool line(std::string* text);
    // As line(), but false too when no whole line came within the time given.
    bool line(std::string* text, std::chrono::milliseconds within);
    // Whether its output has ended (it has exited, or closed it) within the time given; what it wrote meanwhile
    // is kept for line().
    bool endsWithin(std::chrono::milliseconds within);
    // Sends it sig (see Child::signal).
    bool signal(int sig) { return mChild.signal(sig); }
    // Reaps it: its exit status, or 128 + the signal that ended it (see Child::wait).
    int wait() { return mChild.wait(); }
    // Kills it and returns what it wrote that was not read as lines.
    std::string stop();

   private:
    // Reads what came, waiting at most timeoutMs (-1: without a bound); false at the end or when nothing came.
    bool readMore(int timeoutMs = -1);

    Child mChild;
    int mOut = -1;
    std::string mPending;
};

// Code run alongside the test in a process of its own, as uid (another uid than this process's only when this
// process is root): an attack that holds while the test looks at the servers. The body tells the test once its
// attack is under way, goes on until the test asks it to stop, and returns "" or what it found wrong. Killed with
// the object. The test's side (underWayWithin, stop) is for the test's thread only; the body's side (underWay,
// stopAsked) for the body's.
class Attacker {
   public:
    Attacker(uid_t uid, const std::function<std::string(Attacker&)>& body);
    ~Attacker();
    Attacker(const Attacker&) = delete;
    Attacker& operator=(const Attacker&) = delete;

    // The body's side: its attack holds now.
    void underWay();
    // The body's side: whether the test asked it to stop (or has gone) within the time given.
    bool stopAsked(std::chrono::milliseconds within);

    // The test's side: whether the body said its attack holds within the time given.
    bool underWayWithin(std::chrono::milliseconds within);
    // The test's side: asks the body to stop; its report within kPatience, else that none came or how it ended.
    std::string stop();

   private:
    Child mChild;
    int mControl = -1;  // a stream socket to the other side
    int mReport = -1;   // the test's: the body's report, read to its end
};

// The descriptors process pid has open now.
size_t openDescriptors(pid_t pid);
// The threads process pid runs now; 0 when it cannot be read.
size_t threadCount(pid_t pid);
// The bytes of memory process pid has resident now (VmRSS); 0 when it cannot be read.
size_t residentBytes(pid_t pid);

// Runs calls in a process of its own that uses the runtime as any client does; "" when it reported "" within
// kPatience and ended well, else what it reported, that it was not served in time, or how it ended.
std::string servedPromptly(const std::function<std::string()>& calls);

// A normal client of the registry and tp-service: lists and looks up, calls, and (with dump) reads the service's
// count of touch callbacks in its dump, which must be touchCallbacks. tp-service refuses a dump while another of
// the same uid writes: a client of a peer's uid may have to go without. "" or what failed.
std::string tpServiceClient(size_t touchCallbacks, bool dump = true);

// A normal client of the test service: an echo, then it drops the callbacks the service holds (TestTouchscreen
// keeps its last callback, dead or not, until told). "" or what failed.
std::string testServiceClient();

}  // namespace xproc
