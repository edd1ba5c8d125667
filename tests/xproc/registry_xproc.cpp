// The service registry daemon between real processes: who may register what, names, lookups, listing, waiting,
// and services whose process dies. Each test starts a registry of its own.
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <binder_host.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "test_touchscreen.h"
#include "xproc_support.h"

namespace xproc {
namespace {

// A local binder to register: a callback object, alive while the returned handle lives.
ndk::SpAIBinder newServiceBinder() { return ndk::SharedRefBase::make<RecordingCallback>()->asBinder(); }

// Nothing starts in a SetUp: each test calls start() with its own daemon arguments, because
// policies and limits are fixed on the command line. A test that needs no serving registry leaves
// the call out and still gets the same TearDown.
class Registry : public ::testing::Test {
   protected:
    // ASSERT_TRUE in a helper returns from the helper, not from the test that called it; the
    // failure is recorded, but the test body runs on. The wait() in the message is evaluated just
    // when the assertion fails, so a registry that came up is not waited for here.
    void start(const std::vector<std::string>& args = {}) {
        bool ready = false;
        mRegistry = startServiceManager(args, &ready);
        ASSERT_TRUE(ready) << "the registry did not start: status " << mRegistry.wait();
    }
    // Runs after a failed ASSERT too, and after tests that never called start(). Child::kill()
    // therefore has to accept a default-constructed Child, and one whose process has already
    // ended.
    void TearDown() override { mRegistry.kill(); }

    // Holds no started registry until start() assigns one. A test may also pass it on, as the one
    // that stops the daemon for a while does.
    Child mRegistry;
};

TEST_F(Registry, ThePolicyDecidesWhichUidRegistersWhichName) {
    if (geteuid() != 0) GTEST_SKIP() << "running clients as other uids needs root";
    const std::string policy = writeFile("policy",
                                         "# uid name-or-prefix\n"
                                         "1000 tp.allowed*   # any name under the prefix\n"
                                         "\n"
                                         "1001 tp.exact\n");
    ASSERT_FALSE(policy.empty());
    start({"--policy=" + policy});
    // This process, running as root, has no line in the policy and may still register. The
    // children look up "tp.public" later, so it has to be in place before they start, and mine has
    // to stay alive while they run.
    ndk::SpAIBinder mine = newServiceBinder();
    ASSERT_EQ(AServiceManager_addService(mine.get(), "tp.public"), EX_NONE);

    struct Case {
        uid_t uid;
        const char* name;
        binder_exception_t expected;
    };
    // The star matches an empty rest as well, so "tp.allowed*" admits both "tp.allowed" and
    // "tp.allowed.one". Without a star the whole name must match: 1001 gets "tp.exact" but not
    // "tp.exact.more". Uid 1002 has no line, so it may register nothing.
    const Case cases[] = {
            {1000, "tp.allowed.one", EX_NONE},     {1000, "tp.allowed", EX_NONE},
            {1000, "tp.exact", EX_SECURITY},       {1000, "tp.other", EX_SECURITY},
            {1001, "tp.exact", EX_NONE},           {1001, "tp.exact.more", EX_SECURITY},
            {1001, "tp.allowed.two", EX_SECURITY}, {1002, "tp.anything", EX_SECURITY},
    };
    // Each uid's registrations come from one process, which stays alive holding its names.
    Signal done;
    std::vector<Child> holders;
    // One signal per uid, so that a bad verdict can be traced to its process. The unique_ptr keeps
    // each Signal at a fixed address: the raw pointer the lambda captures stays valid when
    // push_back reallocates the vector.
    std::vector<std::unique_ptr<Signal>> registered;
    for (uid_t uid : {1000u, 1001u, 1002u}) {
        registered.push_back(std::make_unique<Signal>());
        Signal* reported = registered.back().get();
        // reported and uid are captured by value because they change with every turn of the loop;
        // cases and done are shared by all three children and outlive them.
        holders.emplace_back([&cases, &done, reported, uid] {
            if (!openDriverThenBecome(uid)) return 2;
            ndk::SpAIBinder binder = newServiceBinder();
            int wrong = 0;
            // A mismatch is counted and the loop goes on, so one run reports every wrong case of
            // this uid. Uid 1000 tries four names, 1001 three and 1002 one. The names do not clash
            // between uids: 1000 is refused "tp.exact" whether or not 1001 already holds it.
            for (const Case& c : cases) {
                if (c.uid != uid) continue;
                const binder_exception_t got = AServiceManager_addService(binder.get(), c.name);
                if (got != c.expected) {
                    std::fprintf(stderr, "uid %u registering %s: exception %d, expected %d\n", uid, c.name, got,
                                 c.expected);
                    ++wrong;
                }
            }
            // Lookups are open to every uid.
            ndk::SpAIBinder found(AServiceManager_checkService("tp.public"));
            if (found.get() == nullptr) ++wrong;
            reported->post(wrong == 0 ? '+' : '-');
            // The parent's checks that a held name cannot be taken need the holder alive. If the
            // process returned here at once, its names would be freed and root could register
            // them.
            done.wait();
            return wrong;
        });
    }
    for (size_t i = 0; i < registered.size(); ++i) {
        // The index maps back to the uid because the children were started in the order 1000,
        // 1001, 1002.
        SCOPED_TRACE("uid " + std::to_string(1000 + i));
        EXPECT_EQ(registered[i]->wait(), '+');
    }

    // A name held by a live service of another uid cannot be taken, by root neither.
    EXPECT_EQ(AServiceManager_addService(mine.get(), "tp.allowed.one"), EX_SECURITY);
    // The exception alone says little: the registry's reason reaches the service through the library.
    const std::string why = ABinderHost_registryProblem();
    // rfind with position 0 can match at the very start alone, so this is a prefix test. Whatever
    // the registry adds after the prefix may vary from run to run, and why is printed if the test
    // fails.
    EXPECT_EQ(why.rfind("the service registry refused 'tp.allowed.one': 'tp.allowed.one' is held by a live service "
                        "of another uid",
                        0),
              0u)
            << why;
    EXPECT_EQ(AServiceManager_addService(mine.get(), "tp.exact"), EX_SECURITY);
    // Root may register any free name.
    EXPECT_EQ(AServiceManager_addService(mine.get(), "tp.rooted"), EX_NONE);

    // All holders wait on the same signal, so it takes one post for each of them. The posts come
    // before the waits for exit, which would otherwise block on children still held at
    // done.wait().
    for (size_t i = 0; i < holders.size(); ++i) done.post();
    for (size_t i = 0; i < holders.size(); ++i) {
        SCOPED_TRACE("uid " + std::to_string(1000 + i));
        EXPECT_EQ(holders[i].wait(), 0);
    }
    unlink(policy.c_str());
}

TEST_F(Registry, ANameIsFreedWhenItsServiceDies) {
    start();
    Signal registered;
    // The child stays in pause() after registering, so the name has a live holder until the parent
    // kills it. Its early return of 2 comes before the post and so never looks like success.
    Child service([&] {
        ndk::SpAIBinder binder = newServiceBinder();
        if (AServiceManager_addService(binder.get(), "tp.short-lived") != EX_NONE) return 2;
        registered.post();
        pause();
        return 0;
    });
    // Called after the child was started, since the child still needs its own writer to post. A
    // post without an argument arrives as '!'.
    registered.closeWriter();
    ASSERT_EQ(registered.wait(), '!');
    ndk::SpAIBinder found(AServiceManager_checkService("tp.short-lived"));
    ASSERT_NE(found.get(), nullptr);
    EXPECT_TRUE(AIBinder_isRemote(found.get()));
    // Gives up this process's reference to the remote binder before its host is killed. In the
    // loop below, set() likewise takes over the reference that checkService returns and releases
    // the one before.
    found.set(nullptr);

    // The kill and the registry's clean-up are not in step: a lookup just afterwards may still
    // find the dead service. Hence the polling every 5 ms until the lookup returns null, instead
    // of a single check.
    service.kill();
    // The registry drops the name when the death notice reaches it.
    for (;;) {
        found.set(AServiceManager_checkService("tp.short-lived"));
        if (found.get() == nullptr) break;
        found.set(nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A failed lookup shows that the name is gone from view; registering it again shows that it is
    // free for another process to take.
    ndk::SpAIBinder mine = newServiceBinder();
    EXPECT_EQ(AServiceManager_addService(mine.get(), "tp.short-lived"), EX_NONE);
}

TEST_F(Registry, NamesAreValidated) {
    start();
    ndk::SpAIBinder binder = newServiceBinder();
    // 127 characters pass and 128 do not, which pins the length limit from both sides.
    const std::string longest(127, 'n');
    const std::string tooLong(128, 'n');
    struct Case {
        std::string name;
        binder_exception_t expected;
    };
    // The accepted names cover the longest, the shortest and some punctuation. The refused ones
    // cover one character too many, an empty name, a space, a control character, DEL (0x7f) and
    // bytes above ASCII, here the two UTF-8 bytes of an accented letter.
    const Case cases[] = {
            {longest, EX_NONE},
            {"a", EX_NONE},
            {"x/y:z@1", EX_NONE},
            {tooLong, EX_ILLEGAL_ARGUMENT},
            {"", EX_ILLEGAL_ARGUMENT},
            {"has space", EX_ILLEGAL_ARGUMENT},
            {"tab\there", EX_ILLEGAL_ARGUMENT},
            {"del\x7f", EX_ILLEGAL_ARGUMENT},
            {"caf\xc3\xa9", EX_ILLEGAL_ARGUMENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.name + "'");
        EXPECT_EQ(AServiceManager_addService(binder.get(), c.name.c_str()), c.expected);
        ndk::SpAIBinder found(AServiceManager_checkService(c.name.c_str()));
        // One comparison covers both directions: an accepted name must be found, and a refused one
        // must not have been stored in spite of the error.
        EXPECT_EQ(found.get() != nullptr, c.expected == EX_NONE);
    }
    EXPECT_EQ(AServiceManager_addService(nullptr, "tp.null"), EX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(AServiceManager_addService(binder.get(), nullptr), EX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(AServiceManager_checkService(nullptr), nullptr);
}

// Callback for ABinderHost_listServices. The context must point to a vector of strings, as the
// cast checks nothing. push_back makes a std::string of the name, so the caller's buffer need not
// outlive the call.
void collect(const char* name, void* context) { static_cast<std::vector<std::string>*>(context)->push_back(name); }

TEST_F(Registry, ListsLooksUpAndHandsALocalServiceBackAsItself) {
    start();
    ndk::SpAIBinder binder = newServiceBinder();
    // Registered as b, c, a, so the sorted result below cannot come from registration order.
    for (const char* name : {"tp.b", "tp.c", "tp.a"})
        ASSERT_EQ(AServiceManager_addService(binder.get(), name), EX_NONE);
    std::vector<std::string> names;
    ASSERT_EQ(ABinderHost_listServices(collect, &names), STATUS_OK);
    EXPECT_EQ(names, std::vector<std::string>({"tp.a", "tp.b", "tp.c"}));

    // Registered from this process, it comes back as the local binder itself, not a handle.
    ndk::SpAIBinder found(AServiceManager_checkService("tp.a"));
    EXPECT_EQ(found.get(), binder.get());
    EXPECT_EQ(AServiceManager_checkService("tp.unknown"), nullptr);
    EXPECT_EQ(ABinderHost_pingServiceManager(), STATUS_OK);
}

TEST_F(Registry, WaitingForAServiceEndsWhenItIsRegistered) {
    start();
    Signal waiting;
    Child client([&] {
        // Posted before the wait, since waitForService blocks and nothing could be posted from
        // inside it. The test holds in either order: if the parent registers first, the client
        // finds the service at once. isRemote confirms that the client got a handle to the
        // parent's binder.
        waiting.post();
        ndk::SpAIBinder found(AServiceManager_waitForService("tp.late"));
        return found.get() != nullptr && AIBinder_isRemote(found.get()) ? 0 : 1;
    });
    ASSERT_EQ(waiting.wait(), '!');
    ndk::SpAIBinder binder = newServiceBinder();
    ASSERT_EQ(AServiceManager_addService(binder.get(), "tp.late"), EX_NONE);
    EXPECT_EQ(client.wait(), 0);
    // getService waits a bounded time, then gives up.
    EXPECT_EQ(AServiceManager_getService("tp.never"), nullptr);
}

TEST_F(Registry, WithoutARegistryTheCallsFailWithAStatus) {
    // No registry runs in this test.
    EXPECT_EQ(ABinderHost_pingServiceManager(), STATUS_DEAD_OBJECT);
    ndk::SpAIBinder binder = newServiceBinder();
    // addService returns an exception code, so the missing registry shows here as a failed
    // transaction, while the ping and the listing return the status STATUS_DEAD_OBJECT itself.
    EXPECT_EQ(AServiceManager_addService(binder.get(), "tp.nowhere"), EX_TRANSACTION_FAILED);
    EXPECT_EQ(AServiceManager_checkService("tp.nowhere"), nullptr);
    std::vector<std::string> names;
    EXPECT_EQ(ABinderHost_listServices(collect, &names), STATUS_DEAD_OBJECT);
    EXPECT_TRUE(names.empty());
    // No registry can register the name: neither lookup waits (getService would for 5 s, waitForService for ever),
    // and the reason is there for the program to tell.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(AServiceManager_waitForService("tp.nowhere"), nullptr);
    EXPECT_EQ(AServiceManager_getService("tp.nowhere"), nullptr);
    // The bound of 4 s lies below the 5 s that getService alone would spend, so a getService that
    // waited would fail this check.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    const std::string why = ABinderHost_registryProblem();
    EXPECT_EQ(why.rfind("no service registry ", 0), 0u) << why;
    EXPECT_NE(why.find(" (start servicemanager)"), std::string::npos) << why;
}

TEST_F(Registry, ABadPolicyStopsTheDaemonNamingTheLine) {
    struct Case {
        const char* text;
        const char* line;
    };
    const Case cases[] = {
            {"1000 tp.a\nroot tp.b\n", "line 2"}, {"# fine\n\n1000\n", "line 3"},      {"1000 tp.a extra\n", "line 1"},
            {"1000 tp.a\n1000 tp*x\n", "line 2"}, {"1000 has\x01control\n", "line 1"}, {"4294967295 tp.a\n", "line 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string policy = writeFile("bad-policy", c.text);
        ASSERT_FALSE(policy.empty());
        std::string errors;
        // The daemon has to exit by itself for this call to return. Status 2 marks bad
        // configuration, as it does for bad options, whereas a second manager ends with 1.
        EXPECT_EQ(runServiceManagerCapturing({"--policy=" + policy}, &errors), 2);
        EXPECT_NE(errors.find(c.line), std::string::npos) << errors;
        unlink(policy.c_str());
    }
    std::string errors;
    EXPECT_EQ(runServiceManagerCapturing({"--policy=/nonexistent/policy"}, &errors), 2);
    EXPECT_NE(errors.find("/nonexistent/policy"), std::string::npos) << errors;
}

TEST_F(Registry, ASecondManagerIsRefusedAtOnceNamingTheOneThatServes) {
    start();
    // Over sockets the registry's socket is what has the manager.
    const std::string where = overSockets() ? std::getenv("BINDER_SOCKET") : "/dev/binder";
    std::string errors;
    EXPECT_EQ(runServiceManagerCapturing({}, &errors), 1);
    EXPECT_EQ(errors, "servicemanager: " + where +
                              " already has a context manager (another servicemanager serves it); exiting\n");
    errors.clear();
    {
        // The first registry is held still for this block alone. It must be running again once
        // registry goes out of scope, because the ping at the end of the test needs its answer.
        Stopped registry(mRegistry);
        EXPECT_EQ(runServiceManagerCapturing({}, &errors), 1);
    }
    EXPECT_EQ(errors,
              "servicemanager: " + where + " already has a context manager (it does not answer: stopped?); exiting\n");
    // The first one serves on.
    EXPECT_EQ(ABinderHost_pingServiceManager(), STATUS_OK);
}

TEST(RegistryDaemon, HelpIsNoErrorAndABadOptionIs) {
    std::string errors;
    EXPECT_EQ(runServiceManagerCapturing({"--help"}, &errors), 0);
    EXPECT_EQ(errors, "");
    // error is the middle of the expected text; the loop adds the program name in front and the
    // hint line behind. The range cases sit just outside the limits: 0 and 1048577 for a range of
    // 1 to 1048576.
    struct Case {
        const char* option;
        const char* error;
    };
    // The whole of standard error: the fault in one line, then the hint (not the usage).
    const Case cases[] = {
            {"--frob", "unknown option '--frob'"},
            {"--max-names-per-uid=0",
             "--max-names-per-uid takes a number from 1 to 1048576, not '0': out of range (1 "
             "to 1048576)"},
            {"--max-holders-per-uid=1048577",
             "--max-holders-per-uid takes a number from 1 to 1048576, not '1048577': "
             "out of range (1 to 1048576)"},
            {"--max-linking-per-uid=", "--max-linking-per-uid takes a number from 1 to 1048576, not '': not a number"},
            {"--max-names-per-uid=05",
             "--max-names-per-uid takes a number from 1 to 1048576, not '05': a number has "
             "no leading zeros (write 5)"},
            {"--ready-fd=x", "--ready-fd takes a number from 0 to 1048576, not 'x': not a number"},
            {"--ready-fd", "--ready-fd needs a value"},
            {"--transport=binder", "--transport takes driver or socket, not 'binder'"},
            {"stray", "takes no argument 'stray'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        errors.clear();
        EXPECT_EQ(runServiceManagerCapturing({c.option}, &errors), 2);
        EXPECT_EQ(errors, "servicemanager: " + std::string(c.error) + "\n(servicemanager --help lists the options)\n");
    }
}

TEST_F(Registry, AUidPastItsNamesIsRefusedWhileAnotherUidRegisters) {
    // Lets uid 1000 use names under "tp.other", so that its third registration below is refused
    // for the count and not by the policy.
    const std::string policy = writeFile("limit-policy", "1000 tp.other*\n");
    ASSERT_FALSE(policy.empty());
    start({"--max-names-per-uid=2", "--policy=" + policy});
    ndk::SpAIBinder binder = newServiceBinder();
    ASSERT_EQ(AServiceManager_addService(binder.get(), "tp.one"), EX_NONE);
    ASSERT_EQ(AServiceManager_addService(binder.get(), "tp.two"), EX_NONE);
    // AServiceManager_addService returns just the exception code. This call returns a status whose
    // message can be compared too, and ScopedAStatus frees it.
    ndk::ScopedAStatus status(ABinderHost_addService(binder.get(), "tp.three", 0, nullptr));
    EXPECT_EQ(status.getExceptionCode(), EX_SERVICE_SPECIFIC);
    EXPECT_STREQ(status.getMessage(), ("uid " + std::to_string(geteuid()) +
                                       " has as many names as one uid may (2, servicemanager --max-names-per-uid)")
                                              .c_str());
    EXPECT_EQ(AServiceManager_checkService("tp.three"), nullptr);
    // Run by root, another uid has names of its own: the registry counts by the uid the transport gives.
    if (geteuid() == 0) {
        Child other([] {
            if (!openDriverThenBecome(1000)) return 2;
            ndk::SpAIBinder mine = newServiceBinder();
            // Both succeed although the parent's uid is already at its limit of 2, which shows
            // that the counts are separate. The third name then meets uid 1000's own limit. The
            // codes 2, 3 and 4 tell which step failed.
            for (const char* name : {"tp.other.one", "tp.other.two"}) {
                if (AServiceManager_addService(mine.get(), name) != EX_NONE) return 3;
            }
            return AServiceManager_addService(mine.get(), "tp.other.three") == EX_SERVICE_SPECIFIC ? 0 : 4;
        });
        EXPECT_EQ(other.wait(), 0);
    }
    unlink(policy.c_str());
}

TEST_F(Registry, AListOfManyPagesGivesEveryNameInOrder) {
    // The test registers 513 names from one uid, each with a holder, so both limits are set above
    // that number.
    start({"--max-names-per-uid=1024", "--max-holders-per-uid=1024"});
    ndk::SpAIBinder binder = newServiceBinder();
    // Two pages of the registry's and one name more, registered in another order than the list's.
    std::vector<std::string> expected;
    // 2 * 256 + 1 = 513 names fill two pages of 256 and leave one name for a third, so the listing
    // has to continue past a full page twice.
    for (int i = 0; i < 2 * 256 + 1; ++i) {
        expected.push_back("tp.page." + std::to_string(i));
        ASSERT_EQ(AServiceManager_addService(binder.get(), expected.back().c_str()), EX_NONE);
    }
    // Text order differs from counting order: "tp.page.10" comes before "tp.page.2". Comparing
    // whole vectors also catches a name lost or repeated where two pages meet.
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> names;
    ASSERT_EQ(ABinderHost_listServices(collect, &names), STATUS_OK);
    EXPECT_EQ(names, expected);
}

TEST_F(Registry, ALiveHolderKeepsItsNameUnlessReplacedAndGetsItBack) {
    start();
    // Two processes of one uid, each registering under the same name; the first stays.
    Signal firstIn, secondIn, secondGo;
    Child firstHolder([&] {
        ndk::SpAIBinder binder = newServiceBinder();
        if (AServiceManager_addService(binder.get(), "tp.shared") != EX_NONE) return 2;
        firstIn.post();
        pause();
        return 0;
    });
    firstIn.closeWriter();
    ASSERT_EQ(firstIn.wait(), '!');
    // Started after firstHolder has registered, so the name is taken for certain and
    // firstHolder.pid() is known to this child. Each step has its own return code from 3 to 6.
    Child secondHolder([&] {
        ndk::SpAIBinder binder = newServiceBinder();
        // A live holder of the same uid gives EX_ILLEGAL_STATE, not the EX_SECURITY that a holder
        // of another uid gives. This refusal can be overridden with the replace flag, as the last
        // call below does.
        if (AServiceManager_addService(binder.get(), "tp.shared") != EX_ILLEGAL_STATE) return 3;
        ABinderHost_ServiceHolder replaced{};
        ndk::ScopedAStatus status(ABinderHost_addService(binder.get(), "tp.shared", 0, &replaced));
        if (status.getExceptionCode() != EX_ILLEGAL_STATE) return 4;
        const std::string expected = "'tp.shared' is held by a live service: pid " + std::to_string(firstHolder.pid()) +
                                     " (registry_xproc), uid " + std::to_string(geteuid());
        if (status.getMessage() != expected) {
            std::fprintf(stderr, "got '%s'\n", status.getMessage());
            return 5;
        }
        // set() frees the earlier refusal and takes the new status. The registration now succeeds,
        // and replaced must describe the holder that was pushed aside, the first process.
        status.set(ABinderHost_addService(binder.get(), "tp.shared", ABINDERHOST_ADD_REPLACE, &replaced));
        if (!status.isOk() || replaced.pid != firstHolder.pid() || replaced.uid != geteuid()) return 6;
        secondIn.post();
        secondGo.wait();
        return 0;
    });
    secondIn.closeWriter();
    ASSERT_EQ(secondIn.wait(), '!');
    // Asks the registry anew on each call. Unless exactly one name is listed it returns a zeroed
    // struct, whose pid 0 matches neither child: the checks then fail, and the polling loop below
    // simply goes round again.
    auto holder = [] {
        std::vector<std::pair<std::string, ABinderHost_ServiceHolder>> listed;
        EXPECT_EQ(ABinderHost_listServiceHolders(
                          [](const char* name, const ABinderHost_ServiceHolder* h, void* context) {
                              static_cast<decltype(listed)*>(context)->push_back({name, *h});
                          },
                          &listed),
                  STATUS_OK);
        return listed.size() == 1 ? listed[0].second : ABinderHost_ServiceHolder{};
    };
    EXPECT_EQ(holder().pid, secondHolder.pid());
    EXPECT_EQ(holder().state, ABINDERHOST_HOLDER_ALIVE);
    EXPECT_STREQ(holder().process, "registry_xproc");
    // The first process is still in pause() and does not register again, so if its pid comes back
    // in the listing, the registry must have remembered it while it was replaced.
    secondHolder.kill();
    // The registry gives the name back once the death notice reaches it.
    while (holder().pid != firstHolder.pid()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(holder().state, ABINDERHOST_HOLDER_ALIVE);
    firstHolder.kill();
}

}  // namespace
}  // namespace xproc
