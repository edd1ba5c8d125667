// Binder objects entered from many threads at once: calls through one proxy, the first meta calls of a fresh
// proxy of each family, the first asBinder, owners dropped while calls run, callbacks registered while they are
// notified, and loopback remotes of one local binder made and dropped together. Threads start together at
// barriers (atomics, no sleeps); the suites are named Concurrent* so that the ThreadSanitizer run picks them up.
#include <aidl/vendor/quarn/hardware/tp/BpTouchscreen.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "doubles.h"
#include "families.h"
#include "support.h"

namespace tptest {
namespace {

using namespace aidl::vendor::quarn::hardware::tp;

// Holds each of n threads until all of them have arrived; reusable round after round.
class Barrier {
   public:
    // n has to equal the number of threads that call arriveAndWait in each round. With fewer, the
    // threads that did arrive would spin forever.
    explicit Barrier(int n) : mCount(n) {}
    void arriveAndWait() {
        // The generation has to be read before arriving. Read afterwards, it might already be the
        // new one, if the last thread had come in between, and this thread would then wait for a
        // round that may not come.
        const int generation = mGeneration.load();
        // fetch_add returns the old value, so with n = 3 the arrivals compute 1, 2 and 3, and just
        // the third opens the barrier.
        if (mArrived.fetch_add(1) + 1 == mCount) {
            // The count is cleared before the generation moves. In the other order a released
            // thread could arrive for the next round first, and this store would wipe out its
            // arrival.
            mArrived.store(0);
            mGeneration.fetch_add(1);
            return;
        }
        while (mGeneration.load() == generation) std::this_thread::yield();
    }

   private:
    const int mCount;
    std::atomic<int> mArrived{0};
    std::atomic<int> mGeneration{0};
};

// There is no time limit: a condition that never becomes true hangs the test. The condition is
// evaluated again and again while other threads run, so it should read only atomics or locked
// state.
void waitUntil(const std::function<bool()>& condition) {
    while (!condition()) std::this_thread::yield();
}

// Runs body(0) ... body(n - 1) on n threads and joins them.
void onThreads(int n, const std::function<void(int)>& body) {
    // Each thread gets its own copy of body, but what body captured by reference is shared. That
    // is sound because the joins come before the return, and they also let the caller read plain
    // arrays the threads have filled, without locks.
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) threads.emplace_back(body, i);
    for (std::thread& thread : threads) thread.join();
}

// The first mismatch a thread saw, kept for the report after the join.
class Mismatches {
   public:
    // May be called from several threads at once; the lock keeps the count and the first text
    // consistent with each other. Later texts are counted but dropped.
    void note(const std::string& what) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mCount++ == 0) mFirst = what;
    }
    // Reads without the lock, as does first(), so both are for use after the noting threads have
    // been joined.
    int count() const { return mCount; }
    std::string first() const { return mFirst; }

   private:
    std::mutex mMutex;
    int mCount = 0;
    std::string mFirst;
};

// The data expected for a region of the given length, element i being 3 * i + 1: length 3 gives 1,
// 4, 7 and length 0 an empty list.
std::string expectedRoi(size_t length) {
    std::vector<int32_t> data(length);
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<int32_t>(i * 3 + 1);
    return join(data);
}

// Code 22 (hwTsSnrTest) sent straight to binder, its int32 answer read back.
binder_status_t snrThroughBinder(AIBinder* binder, int32_t* snr) {
    AParcel* in = nullptr;
    ndk::ScopedAParcel reply;
    binder_status_t status = AIBinder_prepareTransaction(binder, &in);
    // The transaction takes the request over and clears the pointer, so the delete below then has
    // nothing to free. It matters for the paths on which the parcel was prepared but not handed
    // on.
    if (status == STATUS_OK) status = AIBinder_transact(binder, 22, &in, reply.getR(), kTwoWay);
    AParcel_delete(in);
    if (status != STATUS_OK) return status;
    ndk::ScopedAStatus remote;
    // A reply starts with the status header, and the int32 follows only if that header carries no
    // exception, so the order of these reads is fixed.
    status = AParcel_readStatusHeader(reply.get(), remote.getR());
    // An exception sent by the service becomes a plain status, so that callers have a single value
    // to check. In that case *snr is left as it was.
    if (status == STATUS_OK && !remote.isOk()) status = STATUS_FAILED_TRANSACTION;
    if (status == STATUS_OK) status = AParcel_readInt32(reply.get(), snr);
    return status;
}

// ---- Calls through one proxy --------------------------------------------------------------------------------

class ConcurrentCalls : public ::testing::Test {
   protected:
    // Declaration order matters: the loopback needs the service's binder, and the proxy needs the
    // loopback.
    std::shared_ptr<RecordingTouchscreen> service = ndk::SharedRefBase::make<RecordingTouchscreen>();
    ndk::SpAIBinder remote{ABinderHost_newLoopback(service->asBinder().get())};
    std::shared_ptr<ITouchscreen> proxy = ITouchscreen::fromBinder(remote);
};

TEST_F(ConcurrentCalls, ManyThreadsThroughOneProxyGetTheirOwnAnswers) {
    constexpr int kThreads = 8;
    constexpr int kCalls = 60;
    ASSERT_TRUE(proxy->isRemote());
    Barrier start(kThreads);
    Mismatches wrong;
    onThreads(kThreads, [&](int t) {
        start.arriveAndWait();
        for (int i = 0; i < kCalls; ++i) {
            const std::string where = "thread " + std::to_string(t) + " call " + std::to_string(i);
            // Every call gets arguments and an expected sum of its own, so an answer delivered to
            // the wrong caller is noticed. Thread 3, call 12 sends feature 300012 and a config of
            // 3 + 12 % 3 = 3 characters, and expects 1000 + 300012 + 3 = 301015.
            const int32_t feature = t * 100000 + i;
            const std::string config(static_cast<size_t>(t + i % 3), 'c');
            int32_t sum = 0;
            if (!proxy->hwSetFeatureConfig(feature, config, &sum).isOk() ||
                sum != 1000 + feature + static_cast<int32_t>(config.size())) {
                wrong.note(where + ": hwSetFeatureConfig gave " + std::to_string(sum));
            }
            const std::string command = "cmd" + std::to_string(t);
            const std::string argument = std::to_string(i);
            ITPIntString record;
            // The integer is the command's length, 4 for "cmd0" to "cmd7", so it cannot tell the
            // callers apart; the text, which repeats both command and argument, does.
            if (!proxy->hwTsRunCommand(command, argument, &record).isOk() ||
                record.intValue != static_cast<int32_t>(command.size()) ||
                record.stringValue != "answer to hwTsRunCommand " + command + " " + argument) {
                wrong.note(where + ": hwTsRunCommand gave " + record.stringValue);
            }
            // The vector goes in and comes back through the same argument. It starts as -1, a
            // value the expected data does not contain, and its length is saved before the call
            // because the answer replaces the contents. Lengths run from 0 to 6.
            std::vector<int32_t> roi(static_cast<size_t>((t + i) % 7), -1);
            const size_t length = roi.size();
            bool done = false;
            if (!proxy->hwTsGetRoiData(&roi, &done).isOk() || !done || join(roi) != expectedRoi(length)) {
                wrong.note(where + ": hwTsGetRoiData gave " + join(roi));
            }
        }
    });
    EXPECT_EQ(0, wrong.count()) << wrong.first();
    // 8 threads with 60 rounds of three calls make 1440, so a call that was lost or made twice
    // shows up even if its answer looked right.
    EXPECT_EQ(static_cast<size_t>(kThreads * kCalls * 3), service->count());
}

TEST(ConcurrentCallbackCalls, EachThreadsEventsArriveCompleteAndInItsOrder) {
    constexpr int kThreads = 6;
    constexpr int kEvents = 80;
    auto touch = ndk::SharedRefBase::make<RecordingCallback>();
    auto grip = ndk::SharedRefBase::make<RecordingGripCallback>();
    std::shared_ptr<ITPCallback> touchProxy =
            ITPCallback::fromBinder(ndk::SpAIBinder(ABinderHost_newLoopback(touch->asBinder().get())));
    std::shared_ptr<ITPGripCallback> gripProxy =
            ITPGripCallback::fromBinder(ndk::SpAIBinder(ABinderHost_newLoopback(grip->asBinder().get())));
    ASSERT_TRUE(touchProxy->isRemote());
    ASSERT_TRUE(gripProxy->isRemote());
    Barrier start(kThreads);
    std::atomic<int> refused{0};
    onThreads(kThreads, [&](int t) {
        start.arriveAndWait();
        for (int i = 0; i < kEvents; ++i) {
            // Thread and sequence number travel in each event, which lets the recorded calls be
            // sorted by sender afterwards. Assertions stay out of the threads; failures are only
            // counted.
            if (!touchProxy->notifyTPEvents(t, i, "event " + std::to_string(i)).isOk()) ++refused;
            if (!gripProxy->notifyGripEvents({t, i, -i}).isOk()) ++refused;
        }
    });
    EXPECT_EQ(0, refused.load());

    // One-way events are delivered before the call returns, so each thread's events keep its order.
    std::map<int, std::vector<std::string>> touchByThread;
    for (const std::string& call : touch->calls()) {
        int thread = -1;
        // Reads the number after the bracket and stops at the comma: "notifyTPEvents(2,17,..."
        // belongs to thread 2. Grip events are recorded as a list, so their number follows the
        // square bracket instead.
        std::istringstream(call.substr(call.find('(') + 1)) >> thread;
        touchByThread[thread].push_back(call);
    }
    std::map<int, std::vector<std::string>> gripByThread;
    for (const std::string& call : grip->calls()) {
        int thread = -1;
        std::istringstream(call.substr(call.find('[') + 1)) >> thread;
        gripByThread[thread].push_back(call);
    }
    // Checked before the loop below, since indexing a map with a missing thread would quietly add
    // an empty entry.
    ASSERT_EQ(static_cast<size_t>(kThreads), touchByThread.size());
    ASSERT_EQ(static_cast<size_t>(kThreads), gripByThread.size());
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        std::vector<std::string> touchExpected;
        std::vector<std::string> gripExpected;
        // The comparison covers each thread's whole list, so a missing, repeated, damaged or
        // reordered event fails it. How the events of different threads interleave is left open.
        for (int i = 0; i < kEvents; ++i) {
            touchExpected.push_back("notifyTPEvents(" + std::to_string(t) + "," + std::to_string(i) + ",\"event " +
                                    std::to_string(i) + "\")");
            gripExpected.push_back("notifyGripEvents(" + join({t, i, -i}) + ")");
        }
        EXPECT_EQ(touchExpected, touchByThread[t]);
        EXPECT_EQ(gripExpected, gripByThread[t]);
    }
}

// ---- First meta calls of a fresh proxy ----------------------------------------------------------------------

// A remote service of family F that answers the meta codes. The first hash answer of a round waits until every
// caller of the round has started its call, so that they all contend for the first answer.
template <typename F>
class ConcurrentFirstCalls : public ::testing::Test {
   protected:
    // The scripted hash answer waits for exactly this many started calls, so a test that asks for
    // the hash through the remote has to start this many threads and count each of them in
    // started.
    static constexpr int kThreads = 6;
    static constexpr int kRounds = 20;
    // Both counters are declared before remote because its handler uses them through this; they
    // are therefore constructed earlier and destroyed later than the remote.
    std::atomic<int> started{0};
    std::atomic<int> hashFailuresLeft{0};
    ScriptedRemote remote{F::kDescriptor, [this](transaction_code_t code, const AParcel*, AParcel* out) {
                              if (code == kVersionCode) {
                                  return replyOk(out, [](AParcel* p) { AParcel_writeInt32(p, 1); });
                              }
                              // The lambda's return type is deduced, so all its returns must
                              // agree; the cast turns the enumerator into the status type of the
                              // others.
                              if (code != kHashCode) return static_cast<binder_status_t>(STATUS_UNKNOWN_TRANSACTION);
                              waitUntil([this] { return started.load() == kThreads; });
                              // fetch_sub returns the value before the subtraction. Starting from
                              // 1, the first answer fails and the next sees 0 and succeeds.
                              // Further answers push the counter below zero, which still counts as
                              // no failure left.
                              if (hashFailuresLeft.fetch_sub(1) > 0) return replyError(out, EX_ILLEGAL_STATE);
                              return replyOk(out, [](AParcel* p) { AParcel_writeString(p, kHash, 40); });
                          }};
    // Each call builds another proxy on the same remote, so its cached version and hash start out
    // empty while the remote's transaction counts go on. The tests therefore compare differences
    // of counts.
    std::shared_ptr<typename F::I> freshProxy() { return F::I::fromBinder(remote.binder()); }
};
TYPED_TEST_SUITE(ConcurrentFirstCalls, Families);

TYPED_TEST(ConcurrentFirstCalls, GetInterfaceHashOfAFreshProxyTransactsOnce) {
    constexpr int kThreads = TestFixture::kThreads;
    for (int round = 0; round < TestFixture::kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto proxy = this->freshProxy();
        ASSERT_NE(nullptr, proxy);
        // Back to zero before the threads exist. The previous round left it at kThreads, and the
        // handler would then answer at once, without waiting for the callers to contend.
        this->started = 0;
        const int before = this->remote.count(kHashCode);
        std::string hashes[kThreads];
        // A plain array gives each thread a separate object to write. The elements of a
        // std::vector<bool> may share a byte, and writing those from several threads would be a
        // data race.
        bool ok[kThreads] = {};
        Barrier start(kThreads);
        onThreads(kThreads, [&](int t) {
            start.arriveAndWait();
            // This has to come before the call: the handler inside the first call waits for all
            // six increments, so counting afterwards would leave it waiting forever.
            ++this->started;
            ok[t] = proxy->getInterfaceHash(&hashes[t]).isOk();
        });
        for (int t = 0; t < kThreads; ++t) {
            EXPECT_TRUE(ok[t]);
            EXPECT_EQ(kHash, hashes[t]);
        }
        // Six callers and one transaction: the others have to wait for the first answer and take
        // it from the proxy's cache.
        EXPECT_EQ(1, this->remote.count(kHashCode) - before);
    }
}

TYPED_TEST(ConcurrentFirstCalls, AFailedFirstHashIsAskedAgainByOneOtherCaller) {
    constexpr int kThreads = TestFixture::kThreads;
    for (int round = 0; round < TestFixture::kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto proxy = this->freshProxy();
        this->started = 0;
        // Just the first hash answer of the round fails. Of the six callers one gets the error,
        // one asks again and succeeds, and the other four are served from what that one stored.
        this->hashFailuresLeft = 1;
        const int before = this->remote.count(kHashCode);
        std::string hashes[kThreads];
        binder_exception_t exceptions[kThreads] = {};
        Barrier start(kThreads);
        onThreads(kThreads, [&](int t) {
            start.arriveAndWait();
            ++this->started;
            // A marker in the output string shows that the failing call leaves its argument alone.
            hashes[t] = "untouched";
            exceptions[t] = proxy->getInterfaceHash(&hashes[t]).getExceptionCode();
        });
        int failed = 0;
        for (int t = 0; t < kThreads; ++t) {
            if (exceptions[t] == EX_ILLEGAL_STATE) {
                ++failed;
                EXPECT_EQ("untouched", hashes[t]);
            } else {
                EXPECT_EQ(EX_NONE, exceptions[t]);
                EXPECT_EQ(kHash, hashes[t]);
            }
        }
        EXPECT_EQ(1, failed);
        EXPECT_EQ(2, this->remote.count(kHashCode) - before) << "the failure, then one success that is kept";
    }
}

TYPED_TEST(ConcurrentFirstCalls, GetInterfaceVersionGivesEveryCallerTheVersionAndIsThenCached) {
    constexpr int kThreads = TestFixture::kThreads;
    for (int round = 0; round < TestFixture::kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto proxy = this->freshProxy();
        const int before = this->remote.count(kVersionCode);
        int32_t versions[kThreads] = {};
        bool ok[kThreads] = {};
        Barrier start(kThreads);
        onThreads(kThreads, [&](int t) {
            start.arriveAndWait();
            ok[t] = proxy->getInterfaceVersion(&versions[t]).isOk();
        });
        for (int t = 0; t < kThreads; ++t) {
            EXPECT_TRUE(ok[t]);
            EXPECT_EQ(1, versions[t]);
        }
        // The version handler does not hold anyone back, so how many callers ask before the value
        // is cached depends on timing: anything from 1 to 6 is accepted. What must hold is that
        // the call after the join adds no transaction.
        const int asked = this->remote.count(kVersionCode) - before;
        EXPECT_GE(asked, 1);
        EXPECT_LE(asked, kThreads) << "each first caller asks at most once";
        int32_t again = 0;
        ASSERT_TRUE(proxy->getInterfaceVersion(&again).isOk());
        EXPECT_EQ(1, again);
        EXPECT_EQ(asked, this->remote.count(kVersionCode) - before) << "served from the cache";
    }
}

// ---- The first asBinder ---------------------------------------------------------------------------------

// A service that keeps every callback binder it is given, so that a test can compare them.
class CollectingTouchscreen : public RecordingTouchscreen {
   public:
    // Adds an entry for each call, an empty binder standing for a null callback, and then leaves
    // the recording and the answer to the base class. The lock covers the list alone and is
    // released before the base class runs.
    ndk::ScopedAStatus hwTsSetCallback(const std::shared_ptr<ITPCallback>& callback, int32_t* result) override {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mBinders.push_back(callback != nullptr ? callback->asBinder() : ndk::SpAIBinder());
        }
        return RecordingTouchscreen::hwTsSetCallback(callback, result);
    }
    // Returns a copy, whose references keep the binders alive even after forget has emptied the
    // list.
    std::vector<ndk::SpAIBinder> binders() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mBinders;
    }
    void forget() {
        std::lock_guard<std::mutex> lock(mMutex);
        mBinders.clear();
    }

   private:
    std::mutex mMutex;
    std::vector<ndk::SpAIBinder> mBinders;
};

TEST(ConcurrentFirstAsBinder, AFreshCallbackSentFromManyThreadsArrivesAsOneBinder) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 15;
    auto service = ndk::SharedRefBase::make<CollectingTouchscreen>();
    std::shared_ptr<ITouchscreen> proxy =
            ITouchscreen::fromBinder(ndk::SpAIBinder(ABinderHost_newLoopback(service->asBinder().get())));
    // The counter of live callbacks is static and may not be zero when the test starts, so the end
    // of the test is compared with this value.
    const int callbacksBefore = RecordingCallback::live;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // No one has asked this object for its binder yet. The first asBinder calls happen while
        // the six threads send it, which is the race under test.
        auto callback = ndk::SharedRefBase::make<RecordingCallback>();
        Barrier start(kThreads);
        std::atomic<int> refused{0};
        onThreads(kThreads, [&](int) {
            start.arriveAndWait();
            int32_t result = 0;
            if (!proxy->hwTsSetCallback(callback, &result).isOk() || result != 1013) ++refused;
        });
        EXPECT_EQ(0, refused.load());
        std::vector<ndk::SpAIBinder> arrived = service->binders();
        // Has to stop the test on a mismatch, because the checks below read arrived[0].
        ASSERT_EQ(static_cast<size_t>(kThreads), arrived.size());
        for (const ndk::SpAIBinder& binder : arrived) {
            EXPECT_EQ(arrived[0], binder) << "every registration reaches the service as the same binder";
            EXPECT_TRUE(AIBinder_isRemote(binder.get()));
        }
        // While a loopback remote of a local binder is alive, asking for another gives the same
        // one. The references in arrived keep it alive here, so equality proves that the callback
        // has a single local binder.
        ndk::SpAIBinder expected(ABinderHost_newLoopback(callback->asBinder().get()));
        EXPECT_EQ(expected, arrived[0]) << "the loopback remote of the callback's one binder";
        service->forget();
        int32_t result = 0;
        // Registering null makes the service drop this round's callback. The call adds an empty
        // entry of its own to the list, so the list is cleared a second time; otherwise the next
        // round would find 7 entries instead of 6.
        ASSERT_TRUE(proxy->hwTsSetCallback(nullptr, &result).isOk());
        service->forget();
    }
    EXPECT_EQ(callbacksBefore, RecordingCallback::live);
}

TEST(ConcurrentFirstAsBinder, AsBinderWhileThePreviousBinderDiesGivesALiveOne) {
    constexpr int kRounds = 200;
    auto object = ndk::SharedRefBase::make<RecordingTouchscreen>();
    const int live = RecordingTouchscreen::live;
    Barrier barrier(2);
    // Shared by the lambda but touched only by thread 0, as wrong is only by thread 1. Both can
    // therefore be plain variables, with wrong read after the join.
    ndk::SpAIBinder dying;
    int wrong = 0;
    onThreads(2, [&](int t) {
        for (int round = 0; round < kRounds; ++round) {
            if (t == 0) dying = object->asBinder();
            // The first barrier of a round makes sure that a binder exists before one thread drops
            // it and the other asks for it. The second lets both finish, and by then thread 1's
            // own binder is gone as well, so each round starts afresh.
            barrier.arriveAndWait();
            if (t == 0) {
                dying = ndk::SpAIBinder();  // very likely the last reference
            } else {
                ndk::SpAIBinder binder = object->asBinder();
                // Whether it is the old binder (promoted in time) or a new one, it serves the object.
                int32_t snr = 0;
                // Two independent checks: a transaction through the binder reaches the
                // implementation and gives 1022, and fromBinder leads back to this very object.
                if (snrThroughBinder(binder.get(), &snr) != STATUS_OK || snr != 1022 ||
                    ITouchscreen::fromBinder(binder).get() != object.get()) {
                    ++wrong;
                }
            }
            barrier.arriveAndWait();
        }
    });
    EXPECT_EQ(0, wrong);
    EXPECT_EQ(live, RecordingTouchscreen::live) << "the object outlives its binders";
    // One transaction per round arrived, 200 in all, so none was answered without the object.
    EXPECT_EQ(static_cast<size_t>(kRounds), object->count());
}

// ---- Owners dropped while calls run -------------------------------------------------------------------------

struct Lifetime {
    // These counters live outside the implementation so that the test can still read them after
    // its destruction. The value -1 further down means that it has not been destroyed yet.
    std::atomic<int> inside{0};        // calls that have entered the implementation
    std::atomic<bool> release{false};  // lets the held calls go on
    std::atomic<int> completed{0};     // calls that have finished in the implementation
    std::atomic<int> destroyed{0};
    std::atomic<int> completedAtDestruction{-1};
};

// Holds every call until the test releases them, and notes when it is destroyed.
class HeldTouchscreen : public RecordingTouchscreen {
   public:
    explicit HeldTouchscreen(Lifetime* lifetime) : mLifetime(lifetime) {}
    ~HeldTouchscreen() override {
        // Stored before destroyed is raised, so whoever sees the new count also finds the number
        // of calls finished by then.
        mLifetime->completedAtDestruction = mLifetime->completed.load();
        ++mLifetime->destroyed;
    }
    // Counts the entry first, then holds the call, and counts the completion after the recording
    // base class has answered. Once release is set, later calls pass straight through.
    ndk::ScopedAStatus hwTsSnrTest(int32_t* result) override {
        ++mLifetime->inside;
        waitUntil([this] { return mLifetime->release.load(); });
        ndk::ScopedAStatus status = RecordingTouchscreen::hwTsSnrTest(result);
        ++mLifetime->completed;
        return status;
    }

   private:
    Lifetime* const mLifetime;
};

TEST(ConcurrentLifetime, TheImplementationGoesOnceAfterTheLastCallWhateverDropsFirst) {
    // Callers: two proxies, a direct reference to the local binder, and the object itself (a local call).
    // Each caller keeps its own reference until after its last call, so what this shows is the release order
    // of those references; the dispatch frame's own hold on the implementation cannot be seen through this
    // runtime, where a binder cannot go while one of its transactions runs.
    constexpr int kCallers = 4;
    constexpr int kCalls = 30;
    const int liveBefore = RecordingTouchscreen::live;
    // Declared before the object, whose destructor writes to it.
    Lifetime lifetime;
    std::shared_ptr<HeldTouchscreen> object = ndk::SharedRefBase::make<HeldTouchscreen>(&lifetime);
    ndk::SpAIBinder binder = object->asBinder();
    ndk::SpAIBinder remote(ABinderHost_newLoopback(binder.get()));
    // Two proxies over one remote, each owned by a single caller, so that each can be released
    // separately.
    std::shared_ptr<ITouchscreen> proxies[2] = {ITouchscreen::fromBinder(remote), ITouchscreen::fromBinder(remote)};
    ndk::SpAIBinder direct = binder;
    std::shared_ptr<ITouchscreen> local = ITouchscreen::fromBinder(binder);
    ASSERT_TRUE(proxies[0]->isRemote());
    ASSERT_EQ(static_cast<ITouchscreen*>(object.get()), local.get());

    Mismatches wrong;
    std::thread callers[kCallers];
    for (int c = 0; c < kCallers; ++c) {
        // c is copied because the loop goes on changing it; everything else is shared by
        // reference. Each thread touches only its own proxy, binder or object reference, so these
        // need no lock.
        callers[c] = std::thread([&, c] {
            for (int i = 0; i < kCalls; ++i) {
                int32_t snr = 0;
                binder_status_t status = STATUS_OK;
                if (c < 2) {
                    status = proxies[c]->hwTsSnrTest(&snr).getStatus();
                } else if (c == 2) {
                    status = snrThroughBinder(direct.get(), &snr);
                } else {
                    status = local->hwTsSnrTest(&snr).getStatus();
                }
                if (status != STATUS_OK || snr != 1022) wrong.note("caller " + std::to_string(c));
            }
            // Each caller lets go of its own reference when it is done.
            if (c < 2) proxies[c].reset();
            if (c == 2) direct = ndk::SpAIBinder();
            if (c == 3) local.reset();
        });
    }

    // Every caller is inside its first call: the test's own owner and references go, each on its own thread.
    waitUntil([&] { return lifetime.inside.load() == kCallers; });
    Barrier dropTogether(3);
    onThreads(3, [&](int d) {
        dropTogether.arriveAndWait();
        if (d == 0) object.reset();
        if (d == 1) binder = ndk::SpAIBinder();
        if (d == 2) remote = ndk::SpAIBinder();
    });
    // The release flag must still be unset here. With the calls running freely, the callers could
    // finish and let the object go before this check.
    EXPECT_EQ(0, lifetime.destroyed.load()) << "calls are still running";
    lifetime.release = true;
    for (std::thread& caller : callers) caller.join();

    EXPECT_EQ(0, wrong.count()) << wrong.first();
    EXPECT_EQ(1, lifetime.destroyed.load());
    // 4 callers with 30 calls each: all 120 had finished when the destructor ran. A smaller number
    // would mean that the object went while a call was still under way.
    EXPECT_EQ(kCallers * kCalls, lifetime.completedAtDestruction.load()) << "destroyed after the last call";
    EXPECT_EQ(liveBefore, RecordingTouchscreen::live);
}

TEST(ConcurrentLifetime, ACallbackDroppedByItsClientWhileTheServiceNotifiesStaysUntilTheServiceLetsGo) {
    constexpr int kNotifiers = 3;
    constexpr int kEvents = 40;
    const int liveBefore = RecordingCallback::live;
    auto service = ndk::SharedRefBase::make<RecordingTouchscreen>();
    std::shared_ptr<ITouchscreen> proxy =
            ITouchscreen::fromBinder(ndk::SpAIBinder(ABinderHost_newLoopback(service->asBinder().get())));
    auto client = ndk::SharedRefBase::make<RecordingCallback>();
    // Used after the client has dropped its owner. It stays valid because the registered proxy's
    // remote keeps the callback alive, so the count below has to be read before registered is
    // reset.
    RecordingCallback* const raw = client.get();
    int32_t result = 0;
    ASSERT_TRUE(proxy->hwTsSetCallback(client, &result).isOk());
    std::shared_ptr<ITPCallback> registered = service->callback();
    ASSERT_NE(nullptr, registered);

    // The additional thread drops the client's reference and starts together with the three
    // notifiers, so the drop falls among their events.
    Barrier start(kNotifiers + 1);
    std::atomic<int> refused{0};
    onThreads(kNotifiers + 1, [&](int t) {
        start.arriveAndWait();
        if (t == kNotifiers) {
            client.reset();  // the client's own owner and binder go while events arrive
            return;
        }
        for (int i = 0; i < kEvents; ++i) {
            if (!registered->notifyTHPEvents(t, i).isOk()) ++refused;
        }
    });
    EXPECT_EQ(0, refused.load());
    EXPECT_EQ(liveBefore + 1, RecordingCallback::live) << "the service's proxy keeps the callback";
    EXPECT_EQ(static_cast<size_t>(kNotifiers * kEvents), raw->count());
    // Two references hold the proxy now, this one and the service's own. The callback goes only
    // when both are gone, which is why the null registration follows.
    registered.reset();
    ASSERT_TRUE(proxy->hwTsSetCallback(nullptr, &result).isOk());
    EXPECT_EQ(liveBefore, RecordingCallback::live);
}

// ---- Callbacks registered while they are notified -----------------------------------------------------------

TEST(ConcurrentCallbacks, RegistrationsAndNotificationsInterleaveWithoutLosingAnEvent) {
    constexpr int kRegistrars = 2;
    constexpr int kNotifiers = 3;
    constexpr int kRounds = 60;
    const int touchBefore = RecordingCallback::live;
    const int gripBefore = RecordingGripCallback::live;
    auto service = ndk::SharedRefBase::make<RecordingTouchscreen>();
    std::shared_ptr<ITouchscreen> proxy =
            ITouchscreen::fromBinder(ndk::SpAIBinder(ABinderHost_newLoopback(service->asBinder().get())));
    std::vector<std::shared_ptr<RecordingCallback>> touches;
    std::vector<std::shared_ptr<RecordingGripCallback>> grips;
    for (int i = 0; i < 3; ++i) {
        touches.push_back(ndk::SharedRefBase::make<RecordingCallback>());
        grips.push_back(ndk::SharedRefBase::make<RecordingGripCallback>());
    }

    Barrier start(kRegistrars + kNotifiers);
    std::atomic<int> refused{0};
    std::atomic<int> touchSent{0};
    std::atomic<int> gripSent{0};
    onThreads(kRegistrars + kNotifiers, [&](int t) {
        start.arriveAndWait();
        for (int i = 0; i < kRounds; ++i) {
            if (t < kRegistrars) {
                // Cycles through three callbacks and an empty registration: thread 1 in round 2
                // gets 3 and clears both callbacks. The two registrars are one step apart, so they
                // keep replacing each other's choice.
                const size_t which = static_cast<size_t>(t + i) % 4;  // 3: an empty reference
                int32_t result = 0;
                if (!proxy->hwTsSetCallback(which < 3 ? touches[which] : nullptr, &result).isOk() ||
                    !proxy->hwTsSetGripCallback(which < 3 ? grips[which] : nullptr, &result).isOk()) {
                    ++refused;
                }
            } else {
                // The local shared pointer keeps the proxy alive for the whole notification even
                // if a registrar replaces it meanwhile. With nothing registered there is no event,
                // and nothing is counted.
                if (std::shared_ptr<ITPCallback> touch = service->callback()) {
                    if (touch->notifyTPEvents(t, i, "n").isOk())
                        ++touchSent;
                    else
                        ++refused;
                }
                if (std::shared_ptr<ITPGripCallback> grip = service->gripCallback()) {
                    if (grip->notifyGripEvents({t, i}).isOk())
                        ++gripSent;
                    else
                        ++refused;
                }
            }
        }
    });
    EXPECT_EQ(0, refused.load());
    // Any of the three callbacks may have received an event, depending on timing, so only the
    // totals can be compared. Equality excludes both lost and duplicated events.
    size_t touchArrived = 0;
    size_t gripArrived = 0;
    for (const auto& touch : touches) touchArrived += touch->count();
    for (const auto& grip : grips) gripArrived += grip->count();
    EXPECT_EQ(static_cast<size_t>(touchSent.load()), touchArrived);
    EXPECT_EQ(static_cast<size_t>(gripSent.load()), gripArrived);
    // 2 registrars, 60 rounds and two registrations each make 240; notifications go to the
    // callbacks and do not count here.
    EXPECT_EQ(static_cast<size_t>(kRegistrars * kRounds * 2), service->count());

    int32_t result = 0;
    // The service may still hold the callbacks registered last. Clearing them, and then the test's
    // own lists, has to bring both live counts back to where they began.
    ASSERT_TRUE(proxy->hwTsSetCallback(nullptr, &result).isOk());
    ASSERT_TRUE(proxy->hwTsSetGripCallback(nullptr, &result).isOk());
    touches.clear();
    grips.clear();
    EXPECT_EQ(touchBefore, RecordingCallback::live);
    EXPECT_EQ(gripBefore, RecordingGripCallback::live);
}

// ---- Loopback remotes of one local binder -------------------------------------------------------------------

class ConcurrentLoopback : public ::testing::Test {
   protected:
    static constexpr int kThreads = 6;
    std::shared_ptr<RecordingTouchscreen> service = ndk::SharedRefBase::make<RecordingTouchscreen>();
    // Holds the local binder for the whole test, so that only the remotes come and go. It accounts
    // for the single reference both tests expect at the end.
    ndk::SpAIBinder local = service->asBinder();
};

TEST_F(ConcurrentLoopback, RemotesMadeTogetherAreOneBinderAndGoTogether) {
    constexpr int kRounds = 60;
    Barrier barrier(kThreads);
    // Each thread writes its own slot before the second barrier and reads slot 0 after it, so the
    // barriers alone order these accesses.
    AIBinder* made[kThreads] = {};
    std::atomic<int> wrong{0};
    onThreads(kThreads, [&](int t) {
        for (int round = 0; round < kRounds; ++round) {
            barrier.arriveAndWait();  // no remote of local exists now
            ndk::SpAIBinder remote(ABinderHost_newLoopback(local.get()));
            made[t] = remote.get();
            int32_t snr = 0;
            std::shared_ptr<ITouchscreen> proxy = ITouchscreen::fromBinder(remote);
            if (proxy == nullptr || !proxy->hwTsSnrTest(&snr).isOk() || snr != 1022) ++wrong;
            barrier.arriveAndWait();  // every thread holds its remote
            // All remotes are still held at this point. If one had already been released, its
            // address could be used again and the comparison would prove nothing.
            if (made[t] != made[0]) ++wrong;
            // Remote and proxy go at the end of the loop body, before the thread arrives at the
            // first barrier again. That is what makes every round begin without a remote.
            barrier.arriveAndWait();  // compared; now all of them go
        }
    });
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(1, AIBinder_debugGetRefCount(local.get())) << "no remote keeps the local binder any more";
    EXPECT_EQ(static_cast<size_t>(kThreads * kRounds), service->count());
}

TEST_F(ConcurrentLoopback, RemotesMadeWhileOthersGoAlwaysReachTheObject) {
    constexpr int kIterations = 150;
    Barrier start(kThreads);
    std::atomic<int> wrong{0};
    onThreads(kThreads, [&](int t) {
        // Threads meet only at the start. Afterwards they drift apart, so that one may release the
        // last remote just as another asks for one, and that one must be alive and usable.
        start.arriveAndWait();
        for (int i = 0; i < kIterations; ++i) {
            ndk::SpAIBinder remote(ABinderHost_newLoopback(local.get()));
            if (!AIBinder_isRemote(remote.get()) || !AIBinder_isAlive(remote.get())) ++wrong;
            // Even sums make a real call and odd ones a ping, which the service does not record.
            // With 150 iterations each thread makes 75 calls, 450 in all, as the last check
            // expects.
            if ((t + i) % 2 == 0) {
                std::shared_ptr<ITouchscreen> proxy = ITouchscreen::fromBinder(remote);
                // Starts as false, so a call that left the result unset could not pass as an
                // answer.
                bool on = false;
                if (proxy == nullptr || !proxy->hwTsSetGloveMode(true, &on).isOk() || !on) ++wrong;
            } else if (AIBinder_ping(remote.get()) != STATUS_OK) {
                ++wrong;
            }
        }
    });
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(1, AIBinder_debugGetRefCount(local.get()));
    EXPECT_EQ(static_cast<size_t>(kThreads * kIterations / 2), service->count());
}

}  // namespace
}  // namespace tptest
