// The registry daemon's policy and registry, in one process: loopback remotes stand for services of other
// processes, and killing a loopback stands for a service's process dying. The loopback is also this process's
// transport, so the runtime's client calls reach a registry here as bytes, as they would another process's.
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <binder_host.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "policy.h"
#include "probe.h"
#include "registry.h"

namespace {

using servicemanager::Limits;
using servicemanager::Policy;
using servicemanager::Registry;

constexpr uid_t kRegistryUid = 1234;

// Chosen before the runtime first looks, by the client calls of ServedRegistry.
const bool kLoopbackChosen = setenv("BINDER_TRANSPORT", "loopback", 1) == 0;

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

// Uid 1000 may register tp.a*, 1001 tp.a.shared.
Policy testPolicy() {
    Policy policy;
    std::string error;
    EXPECT_TRUE(policy.parse("1000 tp.a*\n1001 tp.a.shared\n", &error)) << error;
    return policy;
}

class RegistryEntries : public ::testing::Test {
   protected:
    RegistryEntries() : RegistryEntries(Limits{}) {}
    explicit RegistryEntries(Limits limits)
        : registry(testPolicy(), kRegistryUid, limits, [this](const std::string& line) {
              std::lock_guard<std::mutex> lock(logMutex);
              logged.push_back(line);
          }) {}
    // A remote binder standing for a service in another process, and its object here.
    ndk::SpAIBinder newService(probe::Probe* object) {
        ndk::SpAIBinder local(AIBinder_new(probe::probeClass(), object));
        return ndk::SpAIBinder(ABinderHost_newLoopback(local.get()));
    }
    // The same, with an object of the fixture's.
    ndk::SpAIBinder newService() { return newService(&objects.emplace_back()); }
    // A registration from pid (this process's by default, which lives).
    binder_exception_t add(const std::string& name, AIBinder* binder, uid_t uid, bool replace = false,
                           pid_t pid = getpid()) {
        return registry.add(name, binder, uid, pid, replace, &added);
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
    std::deque<probe::Probe> objects;
    std::mutex logMutex;
    std::vector<std::string> logged;
    Registry registry;
    Registry::Added added;  // of the last add
};

TEST_F(RegistryEntries, AddingChecksNameBinderPolicyAndHolder) {
    ndk::SpAIBinder a = newService(&first);
    ndk::SpAIBinder b = newService(&second);
    EXPECT_EQ(add("bad name", a.get(), 0), EX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(add(std::string(128, 'n'), a.get(), 0), EX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(add("tp.a.one", nullptr, 0), EX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(add("tp.b", a.get(), 1000), EX_SECURITY);
    EXPECT_NE(added.message.find("1000"), std::string::npos) << added.message;

    ASSERT_EQ(add("tp.a.shared", a.get(), 1000), EX_NONE);
    EXPECT_EQ(added.replaced.pid, 0);
    // Another uid, even one the policy allows the name, cannot take it while the holder lives, asked or not.
    EXPECT_EQ(add("tp.a.shared", b.get(), 1001), EX_SECURITY);
    EXPECT_EQ(add("tp.a.shared", b.get(), 1001, true), EX_SECURITY);
    EXPECT_EQ(add("tp.a.shared", b.get(), 0, true), EX_SECURITY);
    EXPECT_EQ(added.message, "'tp.a.shared' is held by a live service of another uid: pid " + std::to_string(getpid()) +
                                     " (" + processName() + "), uid 1000");
    // The holder's own uid only when it asks to replace; the same service again changes nothing.
    EXPECT_EQ(add("tp.a.shared", b.get(), 1000), EX_ILLEGAL_STATE);
    EXPECT_EQ(added.message.rfind("'tp.a.shared' is held by a live service: pid " + std::to_string(getpid()), 0), 0u)
            << added.message;
    EXPECT_EQ(add("tp.a.shared", a.get(), 1000), EX_NONE);
    EXPECT_EQ(added.replaced.pid, 0);
    EXPECT_EQ(registry.check("tp.a.shared").get(), a.get());
    EXPECT_TRUE(log().empty());
    EXPECT_EQ(add("tp.a.shared", b.get(), 1000, true), EX_NONE);
    EXPECT_EQ(added.replaced.pid, getpid());
    EXPECT_EQ(added.replaced.uid, 1000u);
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
        bool more = true;
        const std::vector<Registry::Listed> entries = registry.listHolders("", 2, &more);
        EXPECT_FALSE(more);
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
    EXPECT_EQ(added.replaced.pid, 0);
    EXPECT_EQ(registry.check("tp.a.child").get(), b.get());
    const pid_t gone = child.pid();
    child.end();
    EXPECT_EQ(servicemanager::processState(gone, nullptr), hostbinder::kHolderDead);
    EXPECT_EQ(servicemanager::processState(0, nullptr), hostbinder::kHolderUnknown);
}

// ---- Limits per uid ----

class RegistryLimits : public RegistryEntries {
   protected:
    RegistryLimits() : RegistryEntries(Limits{3, 5}) {}
};

TEST_F(RegistryLimits, AUidPastItsLimitsIsRefusedWhileOtherUidsRegister) {
    std::vector<ndk::SpAIBinder> services;
    for (int i = 0; i < 9; ++i) services.push_back(newService());
    const std::string namesFull = "uid 1000 has as many names as one uid may (3, servicemanager --max-names-per-uid)";
    for (int i = 0; i < 3; ++i) ASSERT_EQ(add("tp.a." + std::to_string(i), services[i].get(), 1000), EX_NONE);
    EXPECT_EQ(add("tp.a.3", services[3].get(), 1000), EX_SERVICE_SPECIFIC);
    EXPECT_EQ(added.serviceError, hostbinder::kErrorNamesPerUid);
    EXPECT_EQ(added.message, namesFull);
    EXPECT_EQ(registry.check("tp.a.3").get(), nullptr);
    // Each uid counts on its own.
    EXPECT_EQ(add("tp.a.3", services[3].get(), 0), EX_NONE);

    // A replacement keeps the names and adds a holder: two reach the holders' limit.
    ASSERT_EQ(add("tp.a.0", services[4].get(), 1000, true), EX_NONE);
    ASSERT_EQ(add("tp.a.0", services[5].get(), 1000, true), EX_NONE);
    EXPECT_EQ(add("tp.a.1", services[6].get(), 1000, true), EX_SERVICE_SPECIFIC);
    EXPECT_EQ(added.serviceError, hostbinder::kErrorHoldersPerUid);
    EXPECT_EQ(added.message,
              "uid 1000 has as many holders, replaced ones included, as one uid may (5, servicemanager "
              "--max-holders-per-uid)");
    EXPECT_EQ(registry.check("tp.a.1").get(), services[1].get());

    // What goes gives its share back: a holder that dies, one holder; a name's last holder, a name.
    ABinderHost_killLoopback(services[5].get());
    waitUntil("tp.a.0", services[4].get());
    EXPECT_EQ(add("tp.a.1", services[6].get(), 1000, true), EX_NONE);
    ABinderHost_killLoopback(services[2].get());
    waitUntil("tp.a.2", nullptr);
    EXPECT_EQ(add("tp.a.4", services[7].get(), 1000), EX_NONE);
    EXPECT_EQ(add("tp.a.5", services[8].get(), 1000), EX_SERVICE_SPECIFIC);
    EXPECT_EQ(added.message, namesFull);
}

TEST(RegistryLimitsOfAFullName, AReplacementThatForgetsTheOldestHolderAddsNone) {
    std::deque<probe::Probe> objects;
    Registry registry(Policy{}, kRegistryUid, Limits{1, Registry::kMaxHolders});
    std::vector<ndk::SpAIBinder> services;
    Registry::Added added;
    for (size_t n = 0; n <= Registry::kMaxHolders; ++n) {
        SCOPED_TRACE(n);
        ndk::SpAIBinder local(AIBinder_new(probe::probeClass(), &objects.emplace_back()));
        services.emplace_back(ABinderHost_newLoopback(local.get()));
        EXPECT_EQ(registry.add("tp.full", services.back().get(), 0, getpid(), true, &added), EX_NONE) << added.message;
    }
    EXPECT_EQ(registry.check("tp.full").get(), services.back().get());
}

// ---- Death links made without the lock ----

// A death linker that makes the link, then keeps the first registration of one binder inside it until let go: the
// registry's view of a binder whose process is slow to answer the link.
class HeldLink {
   public:
    binder_status_t link(AIBinder* binder, AIBinder_DeathRecipient* recipient, void* cookie) {
        const binder_status_t status = AIBinder_linkToDeath(binder, recipient, cookie);
        std::unique_lock<std::mutex> lock(mMutex);
        if (binder != mHeld) return status;
        mHeld = nullptr;
        mInside = true;
        mChanged.notify_all();
        mChanged.wait(lock, [this] { return mLetGo; });
        return status;
    }
    void hold(AIBinder* binder) {
        std::lock_guard<std::mutex> lock(mMutex);
        mHeld = binder;
    }
    void waitInside() {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait(lock, [this] { return mInside; });
    }
    void letGo() {
        std::lock_guard<std::mutex> lock(mMutex);
        mLetGo = true;
        mChanged.notify_all();
    }

   private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    AIBinder* mHeld = nullptr;
    bool mInside = false;
    bool mLetGo = false;
};

// A registry whose link to slow's death is held, two services, and a thread that registers slow.
class HeldRegistration {
   public:
    explicit HeldRegistration(Limits limits = {})
        : registry(testPolicy(), kRegistryUid, limits, {},
                   [this](AIBinder* binder, AIBinder_DeathRecipient* recipient, void* cookie) {
                       return held.link(binder, recipient, cookie);
                   }) {}
    ~HeldRegistration() {
        held.letGo();
        if (mAdding.joinable()) mAdding.join();
    }
    // Registers slow under name as uid on a thread of its own; returns once that registration is inside the link.
    void start(const std::string& name, uid_t uid, bool replace) {
        held.hold(slow.get());
        mAdding = std::thread([this, name, uid, replace] {
            mResult = registry.add(name, slow.get(), uid, getpid(), replace, &heldAdded);
        });
        held.waitInside();
    }
    // Lets the registration go on and returns what it answered.
    binder_exception_t finish() {
        held.letGo();
        mAdding.join();
        return mResult;
    }

    // In this order: the binders go before their objects, the registry before the binders.
    probe::Probe slowObject;
    probe::Probe otherObject;
    HeldLink held;
    ndk::SpAIBinder slow{
            ABinderHost_newLoopback(ndk::SpAIBinder(AIBinder_new(probe::probeClass(), &slowObject)).get())};
    ndk::SpAIBinder other{
            ABinderHost_newLoopback(ndk::SpAIBinder(AIBinder_new(probe::probeClass(), &otherObject)).get())};
    Registry registry;
    Registry::Added heldAdded;  // of the held registration, once finished

   private:
    std::thread mAdding;
    binder_exception_t mResult = EX_NONE;
};

TEST(RegistryDeathLinks, ARegistrationInsideItsLinkKeepsNoOtherCallWaiting) {
    HeldRegistration h;
    h.start("tp.a.slow", 1000, false);
    struct Seen {
        binder_exception_t added;
        AIBinder* found;
        AIBinder* slowFound;
        std::vector<std::string> listed;
    };
    // Were the lock held across the link, these would wait for it: ten seconds tell a wait from no wait.
    std::future<Seen> others = std::async(std::launch::async, [&h] {
        Seen seen{};
        Registry::Added added;
        seen.added = h.registry.add("tp.other", h.other.get(), 0, getpid(), false, &added);
        seen.found = h.registry.check("tp.other").get();
        seen.slowFound = h.registry.check("tp.a.slow").get();
        bool more = true;
        for (const Registry::Listed& entry : h.registry.listHolders("", 10, &more)) seen.listed.push_back(entry.name);
        return seen;
    });
    const bool answered = others.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!answered) h.finish();
    ASSERT_TRUE(answered) << "a registration inside its death link kept the registry's other calls waiting";
    const Seen seen = others.get();
    EXPECT_EQ(seen.added, EX_NONE);
    EXPECT_EQ(seen.found, h.other.get());
    // Not registered until its link is made.
    EXPECT_EQ(seen.slowFound, nullptr);
    EXPECT_EQ(seen.listed, std::vector<std::string>({"tp.other"}));
    EXPECT_EQ(h.finish(), EX_NONE) << h.heldAdded.message;
    EXPECT_EQ(h.registry.check("tp.a.slow").get(), h.slow.get());
}

TEST(RegistryDeathLinks, WhatChangedWhileTheLinkWasMadeIsCheckedAgain) {
    struct Case {
        const char* what;
        std::string name;
        bool replace;
        // Done while the registration of slow is inside its link; other and slow as h has them.
        std::function<binder_exception_t(Registry&, AIBinder* other, AIBinder* slow)> meanwhile;
        binder_exception_t expected;
        bool slowHolds;  // whether slow holds the name in the end, else other
    };
    auto addAs = [](const std::string& name, uid_t uid, bool replace = false) {
        return [=](Registry& registry, AIBinder* other, AIBinder*) {
            Registry::Added added;
            return registry.add(name, other, uid, getpid(), replace, &added);
        };
    };
    const Case cases[] = {
            {"the name taken by the same uid", "tp.a.slow", false, addAs("tp.a.slow", 1000), EX_ILLEGAL_STATE, false},
            {"the same, replace asked", "tp.a.slow", true, addAs("tp.a.slow", 1000), EX_NONE, true},
            {"the name taken by another uid", "tp.a.shared", true, addAs("tp.a.shared", 1001), EX_SECURITY, false},
            {"the uid's last name taken", "tp.a.slow", false, addAs("tp.a.last", 1000), EX_SERVICE_SPECIFIC, false},
            {"the same binder registered", "tp.a.slow", false,
             [](Registry& registry, AIBinder*, AIBinder* slow) {
                 Registry::Added added;
                 return registry.add("tp.a.slow", slow, 1000, getpid(), false, &added);
             },
             EX_NONE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HeldRegistration h(Limits{1, 8});
        h.start(c.name, 1000, c.replace);
        ASSERT_EQ(c.meanwhile(h.registry, h.other.get(), h.slow.get()), EX_NONE);
        EXPECT_EQ(h.finish(), c.expected) << h.heldAdded.message;
        const std::string holding = c.expected == EX_SERVICE_SPECIFIC ? "tp.a.last" : c.name;
        EXPECT_EQ(h.registry.check(holding).get(), c.slowHolds ? h.slow.get() : h.other.get());
        // The uid holds one name whatever happened: one name more is past its limit.
        Registry::Added added;
        EXPECT_EQ(h.registry.add("tp.a.more", h.other.get(), 1000, getpid(), false, &added),
                  c.expected == EX_SECURITY ? EX_NONE : EX_SERVICE_SPECIFIC)
                << added.message;
    }
}

TEST(RegistryDeathLinks, AUidWaitingOnAsManyLinksAsItMayIsRefusedMoreWhileOtherUidsLink) {
    HeldRegistration h(Limits{256, 512, 1});
    h.start("tp.a.slow", 1000, false);
    Registry::Added added;
    EXPECT_EQ(h.registry.add("tp.a.two", h.other.get(), 1000, getpid(), false, &added), EX_SERVICE_SPECIFIC);
    EXPECT_EQ(added.serviceError, hostbinder::kErrorLinkingPerUid);
    EXPECT_EQ(added.message,
              "uid 1000 has as many registrations waiting on their death links as one uid may (1, servicemanager "
              "--max-linking-per-uid)");
    EXPECT_EQ(h.registry.add("tp.a.shared", h.other.get(), 1001, getpid(), false, &added), EX_NONE) << added.message;
    EXPECT_EQ(h.finish(), EX_NONE) << h.heldAdded.message;
    // Its link made, the uid may link again.
    EXPECT_EQ(h.registry.add("tp.a.two", h.other.get(), 1000, getpid(), false, &added), EX_NONE) << added.message;
}

// Told of a death once the recipients linked before it were.
struct DeathHeard {
    static void onDied(void* cookie) {
        auto* heard = static_cast<DeathHeard*>(cookie);
        std::lock_guard<std::mutex> lock(heard->mutex);
        heard->died = true;
        heard->changed.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return died; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool died = false;
};

TEST(RegistryDeathLinks, AServiceThatDiesWhileItsLinkIsMadeIsNotRegistered) {
    HeldRegistration h(Limits{1, 8});
    h.start("tp.a.slow", 1000, false);
    // Linked after the registry's link, so told after it: once this hears of the death, so has the registry.
    DeathHeard heard;
    ndk::ScopedAIBinder_DeathRecipient recipient(AIBinder_DeathRecipient_new(DeathHeard::onDied));
    ASSERT_EQ(AIBinder_linkToDeath(h.slow.get(), recipient.get(), &heard), STATUS_OK);
    ABinderHost_killLoopback(h.slow.get());
    heard.wait();
    EXPECT_EQ(h.finish(), EX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(h.heldAdded.message, "the service died before it was registered");
    EXPECT_EQ(h.registry.check("tp.a.slow").get(), nullptr);
    EXPECT_TRUE(h.registry.list().empty());
    // It counts for nothing against the uid's one name.
    Registry::Added added;
    EXPECT_EQ(h.registry.add("tp.a.other", h.other.get(), 1000, getpid(), false, &added), EX_NONE) << added.message;
}

// ---- Listing in pages ----

TEST_F(RegistryEntries, APageStartsAfterTheNameGivenWhetherOrNotItIsStillThere) {
    ndk::SpAIBinder a = newService(&first);
    for (const char* name : {"tp.a.b", "tp.a.d", "tp.a.a", "tp.a.c"}) ASSERT_EQ(add(name, a.get(), 1000), EX_NONE);
    struct Case {
        const char* after;
        size_t max;
        std::vector<std::string> names;
        bool more;
    };
    const Case cases[] = {
            {"", 2, {"tp.a.a", "tp.a.b"}, true},
            {"tp.a.b", 2, {"tp.a.c", "tp.a.d"}, false},
            {"tp.a.bb", 10, {"tp.a.c", "tp.a.d"}, false},
            {"tp.a.c", 1, {"tp.a.d"}, false},
            {"tp.a.d", 5, {}, false},
            {"", 4, {"tp.a.a", "tp.a.b", "tp.a.c", "tp.a.d"}, false},
            {"", 3, {"tp.a.a", "tp.a.b", "tp.a.c"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("after '") + c.after + "', " + std::to_string(c.max));
        bool more = !c.more;
        std::vector<std::string> names;
        for (const Registry::Listed& entry : registry.listHolders(c.after, c.max, &more)) names.push_back(entry.name);
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(more, c.more);
    }
}

// This process's context manager, reached through the loopback: hands each request to what the running test serves
// it with (nothing: STATUS_DEAD_OBJECT).
class Manager {
   public:
    using Serve = std::function<binder_status_t(transaction_code_t, const AParcel*, AParcel*)>;

    static void serveWith(Serve serve) {
        static const bool became = [] {
            const AIBinder_Class* clazz = AIBinder_Class_define(
                    hostbinder::kRegistryDescriptor, [](void*) -> void* { return nullptr; }, [](void*) {}, onTransact);
            ndk::SpAIBinder manager(AIBinder_new(clazz, nullptr));
            return ABinderHost_becomeContextManager(manager.get()) == STATUS_OK;
        }();
        ASSERT_TRUE(kLoopbackChosen && became);
        std::lock_guard<std::mutex> lock(sMutex);
        sServe = std::move(serve);
    }

   private:
    static binder_status_t onTransact(AIBinder*, transaction_code_t code, const AParcel* in, AParcel* out) {
        Serve serve;
        {
            std::lock_guard<std::mutex> lock(sMutex);
            serve = sServe;
        }
        return serve ? serve(code, in, out) : STATUS_DEAD_OBJECT;
    }

    static std::mutex sMutex;
    static Serve sServe;
};
std::mutex Manager::sMutex;
Manager::Serve Manager::sServe;

void collect(const char* name, void* context) { static_cast<std::vector<std::string>*>(context)->push_back(name); }

// A registry of its own served as this process's manager, with a service to register under many names.
class ServedRegistry : public ::testing::Test {
   protected:
    ServedRegistry() {
        Manager::serveWith([this](transaction_code_t code, const AParcel* in, AParcel* out) {
            return registry.serve(code, in, out);
        });
    }
    ~ServedRegistry() override { Manager::serveWith({}); }

    // Registers count names in all, from tp.0 up: in another order than the list's.
    void growTo(size_t count) {
        Registry::Added added;
        while (registered.size() < count) {
            const std::string name = "tp." + std::to_string(registered.size());
            ASSERT_EQ(registry.add(name, service.get(), 0, getpid(), false, &added), EX_NONE) << added.message;
            registered.push_back(name);
        }
    }
    std::vector<std::string> sorted() const {
        std::vector<std::string> names = registered;
        std::sort(names.begin(), names.end());
        return names;
    }

    probe::Probe object;
    ndk::SpAIBinder service{AIBinder_new(probe::probeClass(), &object)};
    Registry registry{Policy{}, kRegistryUid, Limits{4096, 4096}};
    std::vector<std::string> registered;
};

TEST_F(ServedRegistry, AListOfManyPagesGivesEveryNameOnceInOrder) {
    const size_t page = hostbinder::kMaxListPage;
    for (size_t count : {size_t{0}, size_t{1}, page - 1, page, page + 1, 2 * page + 1}) {
        SCOPED_TRACE(count);
        growTo(count);
        std::vector<std::string> names;
        ASSERT_EQ(ABinderHost_listServices(collect, &names), STATUS_OK);
        EXPECT_EQ(names, sorted());
    }
}

// The reply to a list request of after and max, read as far as it goes; count -1 for an exception.
struct Page {
    binder_exception_t exception = EX_NONE;
    int32_t count = -1;
    int32_t more = -1;
};
Page askPage(Registry& registry, const std::string& after, int32_t max) {
    Page page;
    AParcel* in = AParcel_create();
    AParcel* out = AParcel_create();
    EXPECT_EQ(AParcel_writeString(in, after.c_str(), static_cast<int32_t>(after.size())), STATUS_OK);
    EXPECT_EQ(AParcel_writeInt32(in, max), STATUS_OK);
    AParcel_setDataPosition(in, 0);
    EXPECT_EQ(registry.serve(hostbinder::kListServices, in, out), STATUS_OK);
    AParcel_setDataPosition(out, 0);
    AStatus* header = nullptr;
    if (AParcel_readStatusHeader(out, &header) == STATUS_OK) {
        page.exception = AStatus_getExceptionCode(header);
        AStatus_delete(header);
        if (page.exception == EX_NONE && AParcel_readInt32(out, &page.count) == STATUS_OK) {
            // Past the entries: each a name, pid, uid, process and state.
            for (int32_t i = 0; i < page.count; ++i) {
                std::string text;
                auto allocate = [](void* data, int32_t length, char** buffer) {
                    static_cast<std::string*>(data)->resize(static_cast<size_t>(std::max(length, 1)));
                    *buffer = static_cast<std::string*>(data)->data();
                    return length >= 0;
                };
                int32_t value = 0;
                AParcel_readString(out, &text, allocate);
                AParcel_readInt32(out, &value);
                AParcel_readInt32(out, &value);
                AParcel_readString(out, &text, allocate);
                AParcel_readInt32(out, &value);
            }
            AParcel_readInt32(out, &page.more);
        }
    }
    AParcel_delete(in);
    AParcel_delete(out);
    return page;
}

TEST_F(ServedRegistry, APageIsBoundedWhateverTheRequestAsks) {
    const int32_t page = hostbinder::kMaxListPage;
    growTo(static_cast<size_t>(page) + 2);
    struct Case {
        int32_t max;
        binder_exception_t exception;
        int32_t count;
        int32_t more;
    };
    const Case cases[] = {
            {INT32_MAX, EX_NONE, page, 1},    {page + 1, EX_NONE, page, 1},      {3, EX_NONE, 3, 1},
            {0, EX_ILLEGAL_ARGUMENT, -1, -1}, {-5, EX_ILLEGAL_ARGUMENT, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.max);
        const Page got = askPage(registry, "", c.max);
        EXPECT_EQ(got.exception, c.exception);
        EXPECT_EQ(got.count, c.count);
        EXPECT_EQ(got.more, c.more);
    }
    // The last page says none follow.
    const Page last = askPage(registry, sorted()[static_cast<size_t>(page) - 1], page);
    EXPECT_EQ(last.count, 2);
    EXPECT_EQ(last.more, 0);
}

TEST_F(ServedRegistry, ARegistryThatAnswersOutOfOrderEndsTheListWithBadValue) {
    struct Reply {
        std::vector<std::string> names;
        int32_t more;
        int32_t count = INT32_MIN;  // INT32_MIN: as many as names
    };
    struct Case {
        const char* what;
        std::vector<Reply> replies;  // one per request, the last one for any after it
        std::vector<std::string> given;
    };
    const Case cases[] = {
            {"a page larger than asked", {{{}, 0, hostbinder::kMaxListPage + 1}}, {}},
            {"a negative count", {{{}, 0, -1}}, {}},
            {"names out of order", {{{"tp.b", "tp.a"}, 0}}, {"tp.b"}},
            {"a page that repeats the last name", {{{"tp.a"}, 1}, {{"tp.a"}, 0}}, {"tp.a"}},
            {"an empty page that says more follow", {{{"tp.a"}, 1}, {{}, 1}}, {"tp.a"}},
            {"a name that is no service name", {{{"has space"}, 0}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        size_t asked = 0;
        Manager::serveWith([&c, &asked](transaction_code_t, const AParcel*, AParcel* out) {
            const Reply& reply = c.replies[std::min(asked++, c.replies.size() - 1)];
            ndk::ScopedAStatus ok(AStatus_newOk());
            AParcel_writeStatusHeader(out, ok.get());
            AParcel_writeInt32(out, reply.count == INT32_MIN ? static_cast<int32_t>(reply.names.size()) : reply.count);
            for (const std::string& name : reply.names) {
                AParcel_writeString(out, name.c_str(), static_cast<int32_t>(name.size()));
                AParcel_writeInt32(out, 1);
                AParcel_writeInt32(out, 0);
                AParcel_writeString(out, "p", 1);
                AParcel_writeInt32(out, hostbinder::kHolderAlive);
            }
            return AParcel_writeInt32(out, reply.more);
        });
        std::vector<std::string> given;
        EXPECT_EQ(ABinderHost_listServices(collect, &given), STATUS_BAD_VALUE);
        EXPECT_EQ(given, c.given);
        // Each reply was asked for once: the list stopped at the first one out of order.
        EXPECT_EQ(asked, c.replies.size());
    }
}

}  // namespace
