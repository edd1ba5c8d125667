// The loopback boundary: bytes crossing, answers, deaths, binder translation, reference balance and concurrency.
#include <android/binder_ibinder.h>
#include <binder_host.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "probe.h"

namespace {

using probe::Probe;

// A local probe binder (the far object) and its loopback remote, associated with the probe class.
class LoopbackBoundary : public ::testing::Test {
   protected:
    // AIBinder_new hands the fixture one strong reference on far, and the remote takes a second
    // one of its own. A test that leaves either count out of balance fails in the destructor, even
    // if its own checks pass.
    LoopbackBoundary() {
        far = AIBinder_new(probe::probeClass(), &farObject);
        remote = ABinderHost_newLoopback(far);
        // Preparing a transaction needs a class on the binder, so this has to come before a test
        // calls through remote.
        EXPECT_TRUE(AIBinder_associateClass(remote, probe::probeClass()));
    }
    // The order matters: the remote goes first and drops its reference on far, which leaves
    // exactly the fixture's own. Dropping that one then destroys the object once. farObject is a
    // member, so its counter can still be read after the binder is gone.
    ~LoopbackBoundary() override {
        AIBinder_decStrong(remote);
        EXPECT_EQ(1, AIBinder_debugGetRefCount(far)) << "the remote's reference went with it";
        AIBinder_decStrong(far);
        EXPECT_EQ(1, farObject.destroyed);
    }

    // Sends binders to the far side, which sends them back; returns what came back.
    std::vector<AIBinder*> echo(const std::vector<AIBinder*>& binders, binder_status_t* status) {
        // The request is a count followed by that many binders, and the reply is read back in the
        // same layout. If a step before the reply fails, the list stays empty and status tells
        // why. Every binder returned carries a reference that the caller must drop.
        std::vector<AIBinder*> back;
        AParcel* in = nullptr;
        *status = AIBinder_prepareTransaction(remote, &in);
        if (*status != STATUS_OK) return back;
        AParcel_writeInt32(in, static_cast<int32_t>(binders.size()));
        // The parcel takes references of its own here, so the caller's stay untouched. The
        // transaction takes over the request parcel, which is why only the reply is deleted below.
        for (AIBinder* binder : binders) AParcel_writeStrongBinder(in, binder);
        AParcel* out = nullptr;
        *status = AIBinder_transact(remote, probe::kEchoBinders, &in, &out, 0);
        if (*status != STATUS_OK) return back;
        int32_t count = 0;
        AParcel_readInt32(out, &count);
        for (int32_t i = 0; i < count; ++i) {
            AIBinder* binder = nullptr;
            *status = AParcel_readStrongBinder(out, &binder);
            back.push_back(binder);
        }
        // The binders read out hold their own references, so they outlive the reply parcel.
        AParcel_delete(out);
        return back;
    }

    // The user data of far. It belongs to the fixture and not to the binder, so tests can read its
    // counters and records at any time.
    Probe farObject;
    AIBinder* far;
    AIBinder* remote;
};

TEST_F(LoopbackBoundary, TheReceiverGetsItsOwnParcelWithTheSameBytes) {
    AParcel* in = nullptr;
    ASSERT_EQ(STATUS_OK, AIBinder_prepareTransaction(remote, &in));
    AParcel_writeInt32(in, 0x0badf00d);
    AParcel_writeString(in, "over there", 10);
    // Both the bytes and the address are saved before the call, because the transaction consumes
    // the request. The address is only compared afterwards, never followed.
    const std::vector<uint8_t> sent = probe::bytesOf(in);
    const AParcel* request = in;
    AParcel* out = nullptr;
    ASSERT_EQ(STATUS_OK, AIBinder_transact(remote, probe::kRecordRequest, &in, &out, 0));
    EXPECT_NE(request, farObject.lastRequest);
    EXPECT_EQ(sent, farObject.lastRequestBytes);
    // The probe answers this code with the int32 7, which is 7, 0, 0, 0 in little-endian order.
    const std::vector<uint8_t> seven = {7, 0, 0, 0};
    EXPECT_EQ(seven, probe::bytesOf(out)) << "the reply crossed back as written";
    EXPECT_EQ(0, AParcel_getDataPosition(out));
    AParcel_delete(out);
}

// The answer is what the far object returns and status is what the caller must see. Two-way calls
// pass the answer through. For a one-way call the answer is lost: with STATUS_BAD_VALUE and
// FLAG_ONEWAY the caller still gets STATUS_OK.
TEST_F(LoopbackBoundary, TwoWayCallsGetTheFarAnswerAndOneWayCallsOk) {
    struct Case {
        binder_status_t answer;
        binder_flags_t flags;
        binder_status_t status;
    };
    const Case cases[] = {
            {STATUS_OK, 0, STATUS_OK},
            {STATUS_NO_MEMORY, 0, STATUS_NO_MEMORY},
            {STATUS_BAD_VALUE, 0, STATUS_BAD_VALUE},
            {STATUS_OK, FLAG_ONEWAY, STATUS_OK},
            {STATUS_BAD_VALUE, FLAG_ONEWAY, STATUS_OK},
            {STATUS_UNKNOWN_ERROR, FLAG_ONEWAY, STATUS_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "answer " << c.answer << ", flags " << c.flags);
        farObject.answer = c.answer;
        // The counter runs on through all cases, so each case compares with its value just before
        // the call.
        const int before = farObject.transactions;
        AParcel* reply = nullptr;
        EXPECT_EQ(c.status, probe::call(remote, probe::kRecordRequest, 1, &reply, c.flags));
        EXPECT_EQ(before + 1, farObject.transactions) << "delivered before the call returned";
        if (c.status != STATUS_OK) {
            // A failed call must leave the reply null, so there is nothing to delete before going
            // on.
            EXPECT_EQ(nullptr, reply);
            continue;
        }
        ASSERT_NE(nullptr, reply);
        // A one-way caller gets an empty reply, whatever the far side wrote.
        EXPECT_EQ(c.flags == FLAG_ONEWAY ? 0 : 4, AParcel_getDataSize(reply));
        AParcel_delete(reply);
    }
}

TEST_F(LoopbackBoundary, OnlyALocalBinderHasALoopbackRemote) {
    EXPECT_TRUE(AIBinder_isRemote(remote));
    EXPECT_EQ(nullptr, AIBinder_getUserData(remote)) << "the far object's data stays on its side";
    // A remote cannot be wrapped in a second remote, and null has no object to connect to. Both
    // are answered with null.
    EXPECT_EQ(nullptr, ABinderHost_newLoopback(remote));
    EXPECT_EQ(nullptr, ABinderHost_newLoopback(nullptr));
}

TEST_F(LoopbackBoundary, AKilledRemoteAnswersDeadObjectAndTheObjectGetsANewOne) {
    // One kind of crossing each. The same table runs three times: on the live remote, on the
    // killed one and on its successor.
    struct Case {
        const char* name;
        std::function<binder_status_t(AIBinder*)> call;
    };
    const Case cases[] = {
            {"ping", [](AIBinder* b) { return AIBinder_ping(b); }},
            {"dump", [](AIBinder* b) { return AIBinder_dump(b, 1, nullptr, 0); }},
            {"two-way",
             [](AIBinder* b) {
                 int32_t result = 0;
                 return probe::addOne(b, 1, &result);
             }},
            {"one-way",
             [](AIBinder* b) {
                 AParcel* reply = nullptr;
                 binder_status_t status = probe::call(b, probe::kAddOne, 1, &reply, FLAG_ONEWAY);
                 // The lambda serves live and dead remotes alike, so it ties the reply to the
                 // status instead of expecting one outcome: a reply exists exactly when the call
                 // succeeded.
                 EXPECT_EQ(status == STATUS_OK, reply != nullptr);
                 AParcel_delete(reply);
                 return status;
             }},
    };
    EXPECT_TRUE(AIBinder_isAlive(remote));
    for (const Case& c : cases) EXPECT_EQ(STATUS_OK, c.call(remote)) << c.name;
    // Taken after the live round, so that an unchanged count below proves that no call on the dead
    // remote reached the object.
    const int before = farObject.transactions;
    ABinderHost_killLoopback(remote);
    ABinderHost_killLoopback(far);  // not a loopback remote: nothing happens
    ABinderHost_killLoopback(nullptr);
    EXPECT_FALSE(AIBinder_isAlive(remote));
    for (const Case& c : cases) EXPECT_EQ(STATUS_DEAD_OBJECT, c.call(remote)) << c.name;
    EXPECT_EQ(before, farObject.transactions);

    // Killing ends the connection, not the object. The dead remote is still held by the fixture
    // here, and yet the lookup must not hand it out again.
    AIBinder* fresh = ABinderHost_newLoopback(far);
    EXPECT_NE(remote, fresh) << "a new connection after the death";
    EXPECT_TRUE(AIBinder_isAlive(fresh));
    EXPECT_TRUE(AIBinder_associateClass(fresh, probe::probeClass()));
    for (const Case& c : cases) EXPECT_EQ(STATUS_OK, c.call(fresh)) << c.name;
    AIBinder_decStrong(fresh);
}

TEST_F(LoopbackBoundary, AskedForFailuresAreAnsweredWithoutReachingTheFarSide) {
    // Two crossings fail, whatever kind they are; the third goes through again.
    ABinderHost_failLoopback(remote, STATUS_FAILED_TRANSACTION, 2);
    int32_t result = 0;
    EXPECT_EQ(STATUS_FAILED_TRANSACTION, probe::addOne(remote, 1, &result));
    AParcel* reply = nullptr;
    EXPECT_EQ(STATUS_FAILED_TRANSACTION, probe::call(remote, probe::kAddOne, 1, &reply, FLAG_ONEWAY));
    EXPECT_EQ(nullptr, reply);
    // Both failures were produced on the near side: the object counted nothing and result kept its
    // starting value.
    EXPECT_EQ(0, farObject.transactions);
    EXPECT_EQ(0, result);
    EXPECT_EQ(STATUS_OK, probe::addOne(remote, 1, &result));
    EXPECT_EQ(2, result);

    ABinderHost_failLoopback(remote, STATUS_NO_MEMORY, 1);
    // A ping is a crossing too, so it uses up the single failure asked for, and the next ping
    // succeeds.
    EXPECT_EQ(STATUS_NO_MEMORY, AIBinder_ping(remote));
    EXPECT_EQ(STATUS_OK, AIBinder_ping(remote));

    // STATUS_OK, or a count of 0, ends what was asked.
    for (binder_status_t ending : {STATUS_OK, STATUS_NO_MEMORY}) {
        ABinderHost_failLoopback(remote, STATUS_FAILED_TRANSACTION, 5);
        // The first pass cancels with STATUS_OK and a count of 5, the second with an error and a
        // count of 0. Either must wipe out the five failures asked for just before.
        ABinderHost_failLoopback(remote, ending, ending == STATUS_OK ? 5 : 0);
        EXPECT_EQ(STATUS_OK, probe::addOne(remote, 1, &result));
    }
    // One call got through after the two failures, and one in each of the two passes above. Pings
    // do not count as transactions of the probe.
    EXPECT_EQ(3, farObject.transactions);

    // A binder that is not a loopback remote is left alone; a dead remote stays dead.
    ABinderHost_failLoopback(far, STATUS_FAILED_TRANSACTION, 1);
    EXPECT_EQ(STATUS_OK, probe::addOne(far, 1, &result));
    ABinderHost_failLoopback(nullptr, STATUS_FAILED_TRANSACTION, 1);
    // A separate pair, so that the fixture's remote stays alive. The failure is asked for after
    // the death, and the death must win.
    Probe deadObject;
    AIBinder* deadLocal = AIBinder_new(probe::probeClass(), &deadObject);
    AIBinder* dead = ABinderHost_newLoopback(deadLocal);
    ASSERT_TRUE(AIBinder_associateClass(dead, probe::probeClass()));
    ABinderHost_killLoopback(dead);
    ABinderHost_failLoopback(dead, STATUS_FAILED_TRANSACTION, 1);
    EXPECT_EQ(STATUS_DEAD_OBJECT, probe::addOne(dead, 1, &result));
    AIBinder_decStrong(dead);
    AIBinder_decStrong(deadLocal);
}

TEST_F(LoopbackBoundary, TheTokenIsCheckedOnTheFarSide) {
    Probe otherObject;
    AIBinder* other = AIBinder_new(probe::otherClass(), &otherObject);
    AParcel* in = nullptr;
    // The request is prepared on a binder of another class, so it carries that class's token, and
    // is then sent through remote. It must be refused before the probe counts a transaction.
    ASSERT_EQ(STATUS_OK, AIBinder_prepareTransaction(other, &in));
    AParcel* out = nullptr;
    EXPECT_EQ(STATUS_BAD_TYPE, AIBinder_transact(remote, probe::kAddOne, &in, &out, 0));
    EXPECT_EQ(0, farObject.transactions);
    AIBinder_decStrong(other);
}

TEST_F(LoopbackBoundary, BindersAreTranslatedEachWay) {
    Probe nearObject;
    AIBinder* near = AIBinder_new(probe::probeClass(), &nearObject);
    binder_status_t status;

    // The same local twice in one request: both arrive as one remote, and both come back as the local.
    std::vector<AIBinder*> back = echo({near, near, nullptr}, &status);
    ASSERT_EQ(STATUS_OK, status);
    ASSERT_EQ(3u, back.size());
    EXPECT_EQ(near, back[0]);
    EXPECT_EQ(near, back[1]);
    EXPECT_EQ(nullptr, back[2]);
    ASSERT_EQ(3u, farObject.received.size());
    EXPECT_TRUE(farObject.received[0].remote) << "the far side sees a remote";
    // These recorded addresses are only compared. The remote they name existed for the call alone,
    // as the reference count below shows.
    EXPECT_EQ(farObject.received[0].binder, farObject.received[1].binder) << "one remote for one local";
    EXPECT_EQ(nullptr, farObject.received[2].binder);
    for (AIBinder* binder : back) AIBinder_decStrong(binder);
    EXPECT_EQ(1, AIBinder_debugGetRefCount(near)) << "the remote made for the call went with it";

    // While a loopback remote of near lives, crossing yields that one; the far side sees it as a remote.
    AIBinder* nearRemote = ABinderHost_newLoopback(near);
    EXPECT_EQ(2, AIBinder_debugGetRefCount(near));
    // Each entry changes form twice: near goes over as nearRemote and returns as near, nearRemote
    // goes over as near and returns as nearRemote, and remote goes over as far and returns as
    // remote. The probe appends to its records, so this call fills entries 3 to 5.
    back = echo({near, nearRemote, remote}, &status);
    ASSERT_EQ(STATUS_OK, status);
    ASSERT_EQ(3u, back.size());
    EXPECT_EQ(near, back[0]);
    EXPECT_EQ(nearRemote, back[1]) << "a remote crossed to its object's side and back";
    EXPECT_EQ(remote, back[2]) << "far crossed as itself and came back as its remote";
    ASSERT_EQ(6u, farObject.received.size());
    EXPECT_EQ(nearRemote, farObject.received[3].binder) << "near crossed as its live remote";
    EXPECT_EQ(near, farObject.received[4].binder) << "its remote crossed as near";
    EXPECT_EQ(far, farObject.received[5].binder) << "far's remote crossed as far";
    EXPECT_FALSE(farObject.received[5].remote);
    // Entry 1 of back holds nearRemote, not near, so it adds nothing to this count.
    EXPECT_EQ(3, AIBinder_debugGetRefCount(near)) << "ours, the held remote's and the one read back";
    for (AIBinder* binder : back) AIBinder_decStrong(binder);
    EXPECT_EQ(2, AIBinder_debugGetRefCount(near));
    EXPECT_EQ(1, AIBinder_debugGetRefCount(nearRemote));
    AIBinder_decStrong(nearRemote);
    AIBinder_decStrong(near);
    EXPECT_EQ(1, nearObject.destroyed);
}

TEST_F(LoopbackBoundary, ALocalHeldOnlyByItsRemoteLivesAsLongAsTheRemote) {
    Probe object;
    AIBinder* local = AIBinder_new(probe::probeClass(), &object);
    AIBinder_Weak* weak = AIBinder_Weak_new(local);
    AIBinder* localRemote = ABinderHost_newLoopback(local);
    // From here on the remote holds the only strong reference, so the object must survive and the
    // weak reference must still promote.
    AIBinder_decStrong(local);
    EXPECT_EQ(0, object.destroyed);
    AIBinder* promoted = AIBinder_Weak_promote(weak);
    EXPECT_EQ(local, promoted);
    // Without this the promoted reference would keep the object alive past the release of the
    // remote.
    AIBinder_decStrong(promoted);
    // The object's teardown deletes the last weak reference while the binder is being destroyed.
    object.weakToDeleteOnDestroy = weak;
    // One release sets off the whole chain: the remote goes, with it the last reference on the
    // local binder, and the object's teardown then deletes the weak reference. The test therefore
    // does not delete it itself.
    AIBinder_decStrong(localRemote);
    EXPECT_EQ(1, object.destroyed);
    EXPECT_EQ(nullptr, object.weakToDeleteOnDestroy);
}

TEST_F(LoopbackBoundary, ADeadRemoteCanStillBeSentAndReleased) {
    Probe object;
    AIBinder* local = AIBinder_new(probe::probeClass(), &object);
    AIBinder* dead = ABinderHost_newLoopback(local);
    ABinderHost_killLoopback(dead);
    ABinderHost_killLoopback(dead);  // twice is harmless
    binder_status_t status;
    // The dead remote still leads to its object, so it crosses as local and comes back as a fresh
    // remote. The local crosses as a live remote and comes back as itself.
    std::vector<AIBinder*> back = echo({dead, local}, &status);
    ASSERT_EQ(STATUS_OK, status);
    ASSERT_EQ(2u, back.size());
    ASSERT_EQ(2u, farObject.received.size());
    EXPECT_EQ(local, farObject.received[0].binder) << "the dead remote crossed as its object";
    EXPECT_TRUE(farObject.received[1].remote);
    EXPECT_NE(dead, farObject.received[1].binder) << "the object crossed as a new, live remote";
    // ... and each came back the other way.
    EXPECT_NE(dead, back[0]);
    EXPECT_TRUE(AIBinder_isRemote(back[0]));
    EXPECT_TRUE(AIBinder_isAlive(back[0]));
    EXPECT_EQ(local, back[1]) << "the object crossed as that remote and came back as itself";
    for (AIBinder* binder : back) AIBinder_decStrong(binder);
    AIBinder_decStrong(dead);
    // The dead remote kept its reference on the object until it was released, just as a live one
    // does. Now only the test's own is left.
    EXPECT_EQ(1, AIBinder_debugGetRefCount(local));
    AIBinder_decStrong(local);
    EXPECT_EQ(1, object.destroyed);
}

TEST_F(LoopbackBoundary, ConcurrentCallsTranslateTheirOwnBinders) {
    constexpr int kThreads = 4;
    constexpr int kCalls = 1000;
    Probe objects[kThreads];
    std::atomic<int> wrong{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            AIBinder* mine = AIBinder_new(probe::probeClass(), &objects[t]);
            ++ready;
            // Spins until all threads have made their binder, so that the calls of all four
            // overlap instead of running one after the other.
            while (ready.load() < kThreads) {
            }
            for (int i = 0; i < kCalls; ++i) {
                binder_status_t status;
                std::vector<AIBinder*> back = echo({mine}, &status);
                if (status != STATUS_OK || back.size() != 1 || back[0] != mine) ++wrong;
                for (AIBinder* binder : back) AIBinder_decStrong(binder);
                int32_t result = 0;
                // Each thread sends numbers from its own range, so an answer meant for another
                // thread shows up. Thread 2 in round 5 sends 2005 and accepts only 2006.
                if (probe::addOne(remote, t * kCalls + i, &result) != STATUS_OK || result != t * kCalls + i + 1) {
                    ++wrong;
                }
            }
            if (AIBinder_debugGetRefCount(mine) != 1) ++wrong;
            AIBinder_decStrong(mine);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(0, wrong);
    // Every round makes two calls, one echo and one addition: 2 * 4 * 1000 = 8000.
    EXPECT_EQ(2 * kThreads * kCalls, farObject.transactions);
    for (const Probe& object : objects) EXPECT_EQ(1, object.destroyed);
}

TEST_F(LoopbackBoundary, RemotesMadeAndDroppedConcurrentlyStayOnePerLocal) {
    // Threads take and drop the loopback remote of one local, so that a lookup may meet a remote whose last
    // reference is going: it must make a new one then, and every remote must be the live one when taken.
    constexpr int kThreads = 4;
    constexpr int kRounds = 3000;
    // The fixture's remote would keep one connection alive throughout, and no lookup would ever
    // meet a remote that is going away.
    AIBinder_decStrong(remote);
    remote = nullptr;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                AIBinder* taken = ABinderHost_newLoopback(far);
                if (taken == nullptr || !AIBinder_isRemote(taken) || AIBinder_ping(taken) != STATUS_OK) ++wrong;
                // While taken is held its remote cannot go, so a second lookup must find that same
                // one, whatever the other threads drop meanwhile.
                AIBinder* again = ABinderHost_newLoopback(far);
                if (again != taken) ++wrong;
                AIBinder_decStrong(again);
                AIBinder_decStrong(taken);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(0, wrong);
    EXPECT_EQ(1, AIBinder_debugGetRefCount(far));
    // The destructor releases remote and checks the count after it, so the fixture gets one back.
    remote = ABinderHost_newLoopback(far);
}

}  // namespace
