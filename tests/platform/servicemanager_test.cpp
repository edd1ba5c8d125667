// The registry daemon's policy and registry, in one process: loopback remotes stand for services of other
// processes, and killing a loopback stands for a service's process dying.
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <binder_host.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "policy.h"
#include "probe.h"
#include "registry.h"

namespace {

using servicemanager::Policy;
using servicemanager::Registry;

constexpr uid_t kRegistryUid = 1234;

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
    RegistryEntries() : registry(makePolicy(), kRegistryUid) {}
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

    // Declared first: the registry holds their binders until it goes.
    probe::Probe first;
    probe::Probe second;
    Registry registry;
    std::string message;
};

TEST_F(RegistryEntries, AddingChecksNameBinderPolicyAndHolder) {
    ndk::SpAIBinder a = newService(&first);
    ndk::SpAIBinder b = newService(&second);
    EXPECT_EQ(registry.add("bad name", a.get(), 0, &message), EX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(registry.add(std::string(128, 'n'), a.get(), 0, &message), EX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(registry.add("tp.a.one", nullptr, 0, &message), EX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(registry.add("tp.b", a.get(), 1000, &message), EX_SECURITY);
    EXPECT_NE(message.find("1000"), std::string::npos) << message;

    ASSERT_EQ(registry.add("tp.a.shared", a.get(), 1000, &message), EX_NONE);
    // Another uid, even one the policy allows the name, cannot take it while the holder lives.
    EXPECT_EQ(registry.add("tp.a.shared", b.get(), 1001, &message), EX_SECURITY);
    EXPECT_EQ(registry.add("tp.a.shared", b.get(), 0, &message), EX_SECURITY);
    EXPECT_EQ(registry.check("tp.a.shared").get(), a.get());
    // The holder's own uid may replace it.
    EXPECT_EQ(registry.add("tp.a.shared", b.get(), 1000, &message), EX_NONE);
    EXPECT_EQ(registry.check("tp.a.shared").get(), b.get());
    EXPECT_EQ(registry.check("tp.none").get(), nullptr);
}

TEST_F(RegistryEntries, AServiceWhoseProcessDiesIsDroppedAndItsNameFreed) {
    ndk::SpAIBinder a = newService(&first);
    ndk::SpAIBinder b = newService(&second);
    ASSERT_EQ(registry.add("tp.a.one", a.get(), 1000, &message), EX_NONE);
    ASSERT_EQ(registry.add("tp.a.two", b.get(), 1000, &message), EX_NONE);
    ABinderHost_killLoopback(a.get());
    // The notice comes on the runtime's thread.
    while (registry.check("tp.a.one").get() != nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(registry.list(), std::vector<std::string>({"tp.a.two"}));
    // The name is free for another uid now.
    EXPECT_EQ(registry.add("tp.a.one", b.get(), 0, &message), EX_NONE);
    // A dead service cannot be registered.
    EXPECT_EQ(registry.add("tp.a.three", a.get(), 1000, &message), EX_ILLEGAL_ARGUMENT);
}

TEST_F(RegistryEntries, AReplacedServicesDeathNoLongerDropsTheName) {
    probe::Probe third;
    ndk::SpAIBinder a = newService(&first);
    ndk::SpAIBinder b = newService(&second);
    ndk::SpAIBinder c = newService(&third);
    ASSERT_EQ(registry.add("tp.a.one", a.get(), 1000, &message), EX_NONE);
    ASSERT_EQ(registry.add("tp.a.one", b.get(), 1000, &message), EX_NONE);
    ASSERT_EQ(registry.add("tp.a.marker", c.get(), 1000, &message), EX_NONE);
    ABinderHost_killLoopback(a.get());
    // Notices are handled in order: once c's is, a's has been too.
    ABinderHost_killLoopback(c.get());
    while (registry.check("tp.a.marker").get() != nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(registry.check("tp.a.one").get(), b.get());
    // The registry dropped c with its entry, so its object goes before third does.
    c.set(nullptr);
    EXPECT_EQ(third.destroyed, 1);
}

}  // namespace
