// The registry daemon's policy and registry, in one process: loopback remotes stand for services of other
// processes, and killing a loopback stands for a service's process dying.
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <binder_host.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "policy.h"
#include "probe.h"
#include "registry.h"

namespace {

using servicemanager::Policy;
using servicemanager::Registry;

constexpr uid_t kRegistryUid = 1234;

// This process's name as the kernel keeps it.
std::string processName() {
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

TEST(RegistryPolicy, RulesGrantNamesAndPrefixesToOneUidEach) {
    Policy policy;
    std::string error;
    ASSERT_TRUE(policy.parse("# comment\n\n  1000   tp.name  # trailing\n1001 tp.prefix*\n1002 *\n", &error)) << error;
    EXPECT_EQ(policy.ruleCount(), 3u);
    struct Case {
        uid_t uid;
        const char* name;
        bool allowed;
    };
    const Case cases[] = {
            {0, "anything", true},          {kRegistryUid, "anything", true}, {1000, "tp.name", true},
            {1000, "tp.name2", false},      {1000, "tp.prefix.x", false},     {1001, "tp.prefix", true},
            {1001, "tp.prefix.more", true}, {1001, "tp.name", false},         {1002, "x", true},
            {999, "tp.name", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.uid) + " " + c.name);
        EXPECT_EQ(policy.allows(c.uid, c.name, kRegistryUid), c.allowed);
    }
    // Deny by default: an empty policy leaves root and the registry's own uid only.
    Policy empty;
    EXPECT_FALSE(empty.allows(1000, "tp.name", kRegistryUid));
    EXPECT_TRUE(empty.allows(kRegistryUid, "tp.name", kRegistryUid));
}

TEST(RegistryPolicy, ABadLineIsNamedAndKeepsTheOldRules) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
            {"1000 a\nx1000 b\n", "line 2: 'x1000' is not a uid"},
            {"1000\n", "line 1: a uid without a name"},
            {"1000 a b\n", "line 1: more than a uid and a name"},
            {"\n\n1000 a*b\n", "line 3: 'a*b' is not a service name or prefix"},
            {"1000 **\n", "line 1: '**' is not a service name or prefix"},
            {"-1 a\n", "line 1: '-1' is not a uid"},
            {"4294967295 a\n", "line 1: '4294967295' is not a uid"},
            {"1000 \x7fname\n", "line 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Policy policy;
        std::string error;
        ASSERT_TRUE(policy.parse("7 kept\n", &error));
        EXPECT_FALSE(policy.parse(c.text, &error));
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_TRUE(policy.allows(7, "kept", kRegistryUid));
    }
    Policy policy;
    std::string error;
    EXPECT_FALSE(policy.load("/nonexistent/policy", &error));
    EXPECT_EQ(error.rfind("/nonexistent/policy: ", 0), 0u) << error;
}

class RegistryEntries : public ::testing::Test {
   protected:
    RegistryEntries()
        : registry(makePolicy(), kRegistryUid, [this](const std::string& line) {
              std::lock_guard<std::mutex> lock(logMutex);
              logged.push_back(line);
          }) {}
    static Policy makePolicy() {
        Policy policy;
        std::string error;
        EXPECT_TRUE(policy.parse("1000 tp.a*\n1001 tp.a.shared\n", &error)) << error;
        return policy;
    }
    // A remote binder standing for a service in another process, and its object here.
    ndk::SpAIBinder newService(probe::Probe* object) {
        ndk::SpAIBinder local(AIBinder_new(probe::probeClass(), object));
        return ndk::SpAIBinder(ABinderHost_newLoopback(local.get()));
    }
    // A registration from pid (this process's by default, which lives).
    binder_exception_t add(const std::string& name, AIBinder* binder, uid_t uid, bool replace = false,
                           pid_t pid = getpid()) {
        return registry.add(name, binder, uid, pid, replace, &replaced, &message);
    }
    // Waits for the death notices to be handled: until name points at binder.
    void waitUntil(const std::string& name, AIBinder* binder) {
        while (registry.check(name).get() != binder) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<std::string> log() {
        std::lock_guard<std::mutex> lock(logMutex);
        return logged;
    }

    // Declared first: the registry holds their binders until it goes.
    probe::Probe first;
    probe::Probe second;
    std::mutex logMutex;
    std::vector<std::string> logged;
    Registry registry;
    std::string message;
    Registry::Holder replaced;
};

TEST_F(RegistryEntries, AddingChecksNameBinderPolicyAndHolder) {
    ndk::SpAIBinder a = newService(&first);
    ndk::SpAIBinder b = newService(&second);
    EXPECT_EQ(add("bad name", a.get(), 0), EX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(add(std::string(128, 'n'), a.get(), 0), EX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(add("tp.a.one", nullptr, 0), EX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(add("tp.b", a.get(), 1000), EX_SECURITY);
    EXPECT_NE(message.find("1000"), std::string::npos) << message;

    ASSERT_EQ(add("tp.a.shared", a.get(), 1000), EX_NONE);
    EXPECT_EQ(replaced.pid, 0);
    // Another uid, even one the policy allows the name, cannot take it while the holder lives, asked or not.
    EXPECT_EQ(add("tp.a.shared", b.get(), 1001), EX_SECURITY);
    EXPECT_EQ(add("tp.a.shared", b.get(), 1001, true), EX_SECURITY);
    EXPECT_EQ(add("tp.a.shared", b.get(), 0, true), EX_SECURITY);
    EXPECT_EQ(message, "'tp.a.shared' is held by a live service of another uid: pid " + std::to_string(getpid()) +
                               " (" + processName() + "), uid 1000");
    // The holder's own uid only when it asks to replace; the same service again changes nothing.
    EXPECT_EQ(add("tp.a.shared", b.get(), 1000), EX_ILLEGAL_STATE);
    EXPECT_EQ(message.rfind("'tp.a.shared' is held by a live service: pid " + std::to_string(getpid()), 0), 0u)
            << message;
    EXPECT_EQ(add("tp.a.shared", a.get(), 1000), EX_NONE);
    EXPECT_EQ(replaced.pid, 0);
    EXPECT_EQ(registry.check("tp.a.shared").get(), a.get());
    EXPECT_TRUE(log().empty());
    EXPECT_EQ(add("tp.a.shared", b.get(), 1000, true), EX_NONE);
    EXPECT_EQ(replaced.pid, getpid());
    EXPECT_EQ(replaced.uid, 1000u);
    EXPECT_EQ(registry.check("tp.a.shared").get(), b.get());
    EXPECT_EQ(registry.check("tp.none").get(), nullptr);
}

TEST_F(RegistryEntries, AServiceWhoseProcessDiesIsDroppedAndItsNameFreed) {
    ndk::SpAIBinder a = newService(&first);
    ndk::SpAIBinder b = newService(&second);
    ASSERT_EQ(add("tp.a.one", a.get(), 1000), EX_NONE);
    ASSERT_EQ(add("tp.a.two", b.get(), 1000), EX_NONE);
    ABinderHost_killLoopback(a.get());
    // The notice comes on the runtime's thread.
    waitUntil("tp.a.one", nullptr);
    EXPECT_EQ(registry.list(), std::vector<std::string>({"tp.a.two"}));
    // The name is free for another uid now.
    EXPECT_EQ(add("tp.a.one", b.get(), 0), EX_NONE);
    // A dead service cannot be registered.
    EXPECT_EQ(add("tp.a.three", a.get(), 1000), EX_ILLEGAL_ARGUMENT);
}

TEST_F(RegistryEntries, AReplacedHolderGetsTheNameBackWhenTheNewerOneDies) {
    probe::Probe third;
    ndk::SpAIBinder a = newService(&first);
    ndk::SpAIBinder b = newService(&second);
    ndk::SpAIBinder c = newService(&third);
    ASSERT_EQ(add("tp.a.one", a.get(), 1000), EX_NONE);
    ASSERT_EQ(add("tp.a.one", b.get(), 1000, true), EX_NONE);
    ASSERT_EQ(add("tp.a.one", c.get(), 1000, true), EX_NONE);
    const std::string holder = "pid " + std::to_string(getpid()) + " (" + processName() + "), uid 1000";
    EXPECT_EQ(log(), std::vector<std::string>(
                             {"'tp.a.one': pid " + std::to_string(getpid()) + ", uid 1000 replaces " + holder,
                              "'tp.a.one': pid " + std::to_string(getpid()) + ", uid 1000 replaces " + holder}));
    // A replaced holder's death leaves the name where it is; the current one's gives it to the one before.
    ABinderHost_killLoopback(b.get());
    ABinderHost_killLoopback(c.get());
    waitUntil("tp.a.one", a.get());
    EXPECT_EQ(log().back(), "'tp.a.one' is back with " + holder);
    ABinderHost_killLoopback(a.get());
    waitUntil("tp.a.one", nullptr);
    EXPECT_TRUE(registry.list().empty());
    // The registry dropped c with its entry, so its object goes before third does.
    c.set(nullptr);
    EXPECT_EQ(third.destroyed, 1);
}

TEST_F(RegistryEntries, ANameKeepsAtMostEightHoldersForgettingTheOldest) {
    std::vector<std::unique_ptr<probe::Probe>> objects;
    std::vector<ndk::SpAIBinder> holders;
    for (size_t n = 0; n <= Registry::kMaxHolders; ++n) {
        objects.push_back(std::make_unique<probe::Probe>());
        holders.push_back(newService(objects.back().get()));
        ASSERT_EQ(add("tp.a.many", holders.back().get(), 1000, true), EX_NONE);
    }
    // From the newest down, each death gives the name to the one before, until the oldest, which was forgotten.
    for (size_t n = Registry::kMaxHolders; n >= 2; --n) {
        SCOPED_TRACE(n);
        ABinderHost_killLoopback(holders[n].get());
        waitUntil("tp.a.many", holders[n - 1].get());
    }
    ABinderHost_killLoopback(holders[1].get());
    waitUntil("tp.a.many", nullptr);
    holders.clear();
}

// A child of this process in a state of its own: running, stopped, or ended and not reaped (a zombie).
class ChildProcess {
   public:
    ChildProcess() {
        mPid = fork();
        if (mPid == 0) {
            for (;;) pause();
        }
    }
    ~ChildProcess() { end(); }
    pid_t pid() const { return mPid; }
    // Waits until /proc shows the state a signal asked for. Without a child held (fork failed, or end() reaped it) it
    // fails and signals nothing: a pid of -1 would signal every process this one may reach.
    void signalAndWait(int signal, hostbinder::HolderState state) {
        ASSERT_GT(mPid, 0) << "no child to signal";
        ASSERT_EQ(kill(mPid, signal), 0);
        while (servicemanager::processState(mPid, nullptr) != state) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void end() {
        if (mPid <= 0) return;
        kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
        mPid = -1;
    }

   private:
    pid_t mPid = -1;
};

TEST_F(RegistryEntries, ListingShowsEachHoldersProcessAsItIsNow) {
    ndk::SpAIBinder a = newService(&first);
    ChildProcess child;
    ASSERT_GT(child.pid(), 0);
    ASSERT_EQ(add("tp.a.child", a.get(), 1000, false, child.pid()), EX_NONE);
    auto listed = [this] {
        const std::vector<Registry::Listed> entries = registry.listHolders();
        EXPECT_EQ(entries.size(), 1u);
        return entries.empty() ? Registry::Holder{} : entries[0].holder;
    };
    Registry::Holder holder = listed();
    EXPECT_EQ(holder.pid, child.pid());
    EXPECT_EQ(holder.uid, 1000u);
    EXPECT_EQ(holder.process, processName());
    EXPECT_EQ(holder.state, hostbinder::kHolderAlive);
    child.signalAndWait(SIGSTOP, hostbinder::kHolderStopped);
    EXPECT_EQ(listed().state, hostbinder::kHolderStopped);
    // A stopped holder is live: the name is not free.
    ndk::SpAIBinder b = newService(&second);
    EXPECT_EQ(add("tp.a.child", b.get(), 1000), EX_ILLEGAL_STATE);
    child.signalAndWait(SIGKILL, hostbinder::kHolderDead);
    EXPECT_EQ(listed().state, hostbinder::kHolderDead);
    // Ended (a zombie here) before any notice could say so: the next registration takes the name, no replace asked.
    EXPECT_EQ(add("tp.a.child", b.get(), 1000), EX_NONE);
    EXPECT_EQ(replaced.pid, 0);
    EXPECT_EQ(registry.check("tp.a.child").get(), b.get());
    const pid_t gone = child.pid();
    child.end();
    EXPECT_EQ(servicemanager::processState(gone, nullptr), hostbinder::kHolderDead);
    EXPECT_EQ(servicemanager::processState(0, nullptr), hostbinder::kHolderUnknown);
}

}  // namespace
