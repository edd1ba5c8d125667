// Death recipients, on the loopback's simulated deaths: who is told, how often, on which thread, and how links end.
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <binder_host.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "probe.h"

namespace {

// What the callbacks of every recipient in a test saw, per cookie.
struct Journal {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<char, void*>> calls;  // 'd' died, 'u' unlinked
    std::vector<std::thread::id> diedOn;

    void add(char what, void* cookie) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.emplace_back(what, cookie);
        if (what == 'd') diedOn.push_back(std::this_thread::get_id());
        changed.notify_all();
    }
    // Waits until count calls have been made; returns them.
    std::vector<std::pair<char, void*>> waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return calls.size() >= count; });
        return calls;
    }
    // Waits until count calls of one kind have been made.
    void waitForEach(char what, size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] {
            size_t n = 0;
            for (const auto& call : calls) n += call.first == what;
            return n >= count;
        });
    }
    size_t count(char what, void* cookie) {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (const auto& call : calls) n += call.first == what && call.second == cookie;
        return n;
    }
};

// Cookies point at a Mark, which names the journal.
struct Mark {
    Journal* journal;
};

void onDied(void* cookie) { static_cast<Mark*>(cookie)->journal->add('d', cookie); }
void onUnlinked(void* cookie) { static_cast<Mark*>(cookie)->journal->add('u', cookie); }

// Returns once every notice posted before it has run, as the notice thread runs them in order.
void drainNotices() {
    probe::Probe object;
    AIBinder* far = AIBinder_new(probe::probeClass(), &object);
    AIBinder* remote = ABinderHost_newLoopback(far);
    Journal journal;
    Mark mark{&journal};
    AIBinder_DeathRecipient* witness = AIBinder_DeathRecipient_new(onDied);
    EXPECT_EQ(AIBinder_linkToDeath(remote, witness, &mark), STATUS_OK);
    ABinderHost_killLoopback(remote);
    journal.waitFor(1);
    AIBinder_DeathRecipient_delete(witness);
    AIBinder_decStrong(remote);
    AIBinder_decStrong(far);
}

// Far objects with a loopback remote each, as a service sees its clients.
struct ManyRemotes {
    explicit ManyRemotes(size_t n) : objects(n) {
        for (probe::Probe& object : objects) {
            AIBinder* far = AIBinder_new(probe::probeClass(), &object);
            remotes.push_back(ABinderHost_newLoopback(far));
            AIBinder_decStrong(far);
        }
    }
    ~ManyRemotes() {
        for (AIBinder* remote : remotes) AIBinder_decStrong(remote);
    }
    // Drops the test's reference, the last one, to remote i.
    void drop(size_t i) {
        AIBinder_decStrong(remotes[i]);
        remotes[i] = nullptr;
    }

    std::deque<probe::Probe> objects;
    std::vector<AIBinder*> remotes;
};

class DeathRecipients : public ::testing::Test {
   protected:
    DeathRecipients() {
        far = AIBinder_new(probe::probeClass(), &farObject);
        remote = ABinderHost_newLoopback(far);
        recipient = AIBinder_DeathRecipient_new(onDied);
        AIBinder_DeathRecipient_setOnUnlinked(recipient, onUnlinked);
    }
    ~DeathRecipients() override {
        AIBinder_DeathRecipient_delete(recipient);
        if (remote != nullptr) AIBinder_decStrong(remote);
        AIBinder_decStrong(far);
    }

    probe::Probe farObject;
    AIBinder* far;
    AIBinder* remote;
    AIBinder_DeathRecipient* recipient;
    Journal journal;
    Mark first{&journal};
    Mark second{&journal};
};

TEST_F(DeathRecipients, EachLinkIsToldOnceOnAnotherThreadThenUnlinked) {
    AIBinder_DeathRecipient* other = AIBinder_DeathRecipient_new(onDied);
    ASSERT_EQ(AIBinder_linkToDeath(remote, recipient, &first), STATUS_OK);
    ASSERT_EQ(AIBinder_linkToDeath(remote, recipient, &second), STATUS_OK);
    ASSERT_EQ(AIBinder_linkToDeath(remote, other, &first), STATUS_OK);
    // A lock the caller holds across the kill, which onDied would need if it ran inside the call.
    std::mutex held;
    {
        std::lock_guard<std::mutex> lock(held);
        ABinderHost_killLoopback(remote);
        // Killing again tells nobody again.
        ABinderHost_killLoopback(remote);
    }
    // Three deaths; the two links of the recipient with onUnlinked are then unlinked too.
    journal.waitFor(5);
    EXPECT_EQ(journal.count('d', &first), 2u);
    EXPECT_EQ(journal.count('d', &second), 1u);
    EXPECT_EQ(journal.count('u', &first), 1u);
    EXPECT_EQ(journal.count('u', &second), 1u);
    {
        std::lock_guard<std::mutex> lock(journal.mutex);
        for (const std::thread::id& id : journal.diedOn) EXPECT_NE(id, std::this_thread::get_id());
        // A link's onUnlinked follows its own onBinderDied.
        for (Mark* mark : {&first, &second}) {
            int died = -1;
            int unlinked = -1;
            for (size_t i = 0; i < journal.calls.size(); ++i) {
                if (journal.calls[i].second != mark) continue;
                if (journal.calls[i].first == 'd' && died < 0) died = static_cast<int>(i);
                if (journal.calls[i].first == 'u') unlinked = static_cast<int>(i);
            }
            EXPECT_LT(died, unlinked);
        }
    }
    // The links have ended: unlinking finds nothing, and a dead binder takes no new link.
    EXPECT_EQ(AIBinder_unlinkToDeath(remote, recipient, &first), STATUS_NAME_NOT_FOUND);
    EXPECT_EQ(AIBinder_linkToDeath(remote, recipient, &first), STATUS_DEAD_OBJECT);
    // The refused link is unlinked at once.
    EXPECT_EQ(journal.waitFor(6).back(), std::make_pair('u', static_cast<void*>(&first)));
    AIBinder_DeathRecipient_delete(other);
    EXPECT_EQ(journal.count('d', &first), 2u);
}

TEST_F(DeathRecipients, UnlinkingEndsOneLinkAndItIsNeverTold) {
    ASSERT_EQ(AIBinder_linkToDeath(remote, recipient, &first), STATUS_OK);
    ASSERT_EQ(AIBinder_linkToDeath(remote, recipient, &second), STATUS_OK);
    ASSERT_EQ(AIBinder_unlinkToDeath(remote, recipient, &first), STATUS_OK);
    EXPECT_EQ(journal.count('u', &first), 1u) << "onUnlinked runs within the unlink";
    EXPECT_EQ(AIBinder_unlinkToDeath(remote, recipient, &first), STATUS_NAME_NOT_FOUND);
    ABinderHost_killLoopback(remote);
    journal.waitFor(3);
    EXPECT_EQ(journal.count('d', &first), 0u);
    EXPECT_EQ(journal.count('d', &second), 1u);
}

TEST_F(DeathRecipients, DeletingTheRecipientOrDroppingTheBinderEndsItsLinks) {
    AIBinder_DeathRecipient* doomed = AIBinder_DeathRecipient_new(onDied);
    AIBinder_DeathRecipient_setOnUnlinked(doomed, onUnlinked);
    ASSERT_EQ(AIBinder_linkToDeath(remote, doomed, &first), STATUS_OK);
    ASSERT_EQ(AIBinder_linkToDeath(remote, recipient, &second), STATUS_OK);
    AIBinder_DeathRecipient_delete(doomed);
    EXPECT_EQ(journal.count('u', &first), 1u);
    // The binder's last reference goes: its remaining link is unlinked, never told.
    AIBinder_decStrong(remote);
    remote = nullptr;
    EXPECT_EQ(journal.count('u', &second), 1u);
    EXPECT_EQ(journal.count('d', &second), 0u);
    // The recipient outlives the binder it was linked to.
    AIBinder_DeathRecipient_delete(recipient);
    recipient = nullptr;
}

TEST_F(DeathRecipients, AScopedRecipientUnlinksWhenItGoes) {
    {
        ndk::ScopedAIBinder_DeathRecipient scoped(AIBinder_DeathRecipient_new(onDied));
        AIBinder_DeathRecipient_setOnUnlinked(scoped.get(), onUnlinked);
        ASSERT_EQ(AIBinder_linkToDeath(remote, scoped.get(), &first), STATUS_OK);
    }
    EXPECT_EQ(journal.count('u', &first), 1u);
    ABinderHost_killLoopback(remote);
    // Only the fixture's recipient could be told now, and it has no link: a probe link shows the notice is done.
    EXPECT_EQ(AIBinder_linkToDeath(remote, recipient, &second), STATUS_DEAD_OBJECT);
    EXPECT_EQ(journal.count('d', &first), 0u);
}

TEST_F(DeathRecipients, LocalBinderAndNullArgumentsAreRefused) {
    struct Case {
        const char* what;
        AIBinder* binder;
        AIBinder_DeathRecipient* recipient;
        binder_status_t expected;
    };
    const Case cases[] = {
            {"local binder", far, recipient, STATUS_INVALID_OPERATION},
            {"null binder", nullptr, recipient, STATUS_UNEXPECTED_NULL},
            {"null recipient", remote, nullptr, STATUS_UNEXPECTED_NULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(AIBinder_linkToDeath(c.binder, c.recipient, &first), c.expected);
        EXPECT_EQ(AIBinder_unlinkToDeath(c.binder, c.recipient, &first), c.expected);
    }
    EXPECT_EQ(AIBinder_DeathRecipient_new(nullptr), nullptr);
    AIBinder_DeathRecipient_delete(nullptr);
    AIBinder_DeathRecipient_setOnUnlinked(nullptr, onUnlinked);
    EXPECT_TRUE(journal.calls.empty());
}

TEST_F(DeathRecipients, ConcurrentLinksAndAKillTellEveryLinkThatWasMadeExactlyOnce) {
    constexpr int kThreads = 4;
    constexpr int kLinks = 50;
    std::vector<Mark> marks(kThreads * kLinks, Mark{&journal});
    std::atomic<int> linked{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLinks; ++i) {
                const binder_status_t status = AIBinder_linkToDeath(remote, recipient, &marks[t * kLinks + i]);
                (status == STATUS_OK ? linked : refused)++;
            }
        });
    }
    ABinderHost_killLoopback(remote);
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(linked + refused, kThreads * kLinks);
    // Every link ends with one onUnlinked; those made before the notice were told first.
    journal.waitFor(static_cast<size_t>(2 * linked + refused));
    for (Mark& mark : marks) {
        EXPECT_LE(journal.count('d', &mark), 1u);
        EXPECT_EQ(journal.count('u', &mark), 1u);
    }
    size_t told = 0;
    for (Mark& mark : marks) told += journal.count('d', &mark);
    EXPECT_EQ(told, static_cast<size_t>(linked.load()));
}

TEST_F(DeathRecipients, OneRecipientOnManyBindersEndsEachLinkOnceWhicheverWayItEnds) {
    ManyRemotes many(6);
    std::vector<Mark> marks(6, Mark{&journal});
    for (size_t i = 0; i < 6; ++i) ASSERT_EQ(AIBinder_linkToDeath(many.remotes[i], recipient, &marks[i]), STATUS_OK);
    // A second link alike on remote 3: one unlink ends one of the two.
    ASSERT_EQ(AIBinder_linkToDeath(many.remotes[3], recipient, &marks[3]), STATUS_OK);

    ASSERT_EQ(AIBinder_unlinkToDeath(many.remotes[0], recipient, &marks[0]), STATUS_OK);
    many.drop(1);
    ABinderHost_killLoopback(many.remotes[2]);
    journal.waitFor(4);
    ASSERT_EQ(AIBinder_unlinkToDeath(many.remotes[3], recipient, &marks[3]), STATUS_OK);
    EXPECT_EQ(AIBinder_unlinkToDeath(many.remotes[0], recipient, &marks[0]), STATUS_NAME_NOT_FOUND);
    EXPECT_EQ(AIBinder_unlinkToDeath(many.remotes[4], recipient, &marks[5]), STATUS_NAME_NOT_FOUND)
            << "a cookie linked to another binder";
    const size_t unlinkedBefore[] = {1, 1, 1, 1, 0, 0};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(journal.count('u', &marks[i]), unlinkedBefore[i]) << i;

    // Deleting the recipient ends the links still open, and only those.
    AIBinder_DeathRecipient_delete(recipient);
    recipient = nullptr;
    const size_t unlinkedAfter[] = {1, 1, 1, 2, 1, 1};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(journal.count('u', &marks[i]), unlinkedAfter[i]) << i;

    // Their binders' deaths then tell nobody.
    for (size_t i = 3; i < 6; ++i) ABinderHost_killLoopback(many.remotes[i]);
    drainNotices();
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(journal.count('d', &marks[i]), i == 2 ? 1u : 0u) << i;
    EXPECT_EQ(journal.calls.size(), 8u) << "seven unlinks and one death";
}

TEST_F(DeathRecipients, DeletingARecipientWhileItsBindersDieOrGoEndsEachLinkOnce) {
    constexpr size_t kRemotes = 48;
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        Journal own;
        std::vector<Mark> marks(kRemotes, Mark{&own});
        ManyRemotes many(kRemotes);
        AIBinder_DeathRecipient* doomed = AIBinder_DeathRecipient_new(onDied);
        AIBinder_DeathRecipient_setOnUnlinked(doomed, onUnlinked);
        for (size_t i = 0; i < kRemotes; ++i) {
            ASSERT_EQ(AIBinder_linkToDeath(many.remotes[i], doomed, &marks[i]), STATUS_OK);
        }
        // The first half die, the second half lose their last reference, while the recipient is deleted.
        std::atomic<int> ready{0};
        auto together = [&] {
            ++ready;
            while (ready.load() < 3) {
            }
        };
        std::thread killer([&] {
            together();
            for (size_t i = 0; i < kRemotes / 2; ++i) ABinderHost_killLoopback(many.remotes[i]);
        });
        std::thread dropper([&] {
            together();
            for (size_t i = kRemotes / 2; i < kRemotes; ++i) many.drop(i);
        });
        together();
        AIBinder_DeathRecipient_delete(doomed);
        killer.join();
        dropper.join();
        own.waitForEach('u', kRemotes);
        drainNotices();
        for (size_t i = 0; i < kRemotes; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(own.count('u', &marks[i]), 1u);
            EXPECT_LE(own.count('d', &marks[i]), i < kRemotes / 2 ? 1u : 0u);
        }
    }
}

}  // namespace
