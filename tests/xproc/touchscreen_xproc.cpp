// The touchscreen interface between real processes over the binder driver: a registry daemon, a service process
// serving TestTouchscreen and client processes, all started afresh by each test.
#include <aidl/vendor/quarn/hardware/tp/ITouchscreen.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "test_touchscreen.h"
#include "xproc_support.h"

namespace xproc {
namespace {

// Drives the ITouchscreen interface from separate processes and compares each answer with values
// worked out from the inputs. The fixture's base class provides the registry; a test then calls
// startService(), which returns once the service has posted that it is up, and connect(), which
// looks the service up by name. Processes coordinate through Signal objects, which must exist
// before the Child that captures them, and wait() gives '!' for a post. A child reports through
// its exit code: 0 for success, another number for the step that failed. TearDown() ends the
// service before the base class cleans up.
class TouchscreenAcrossProcesses : public WithRegistry {
   protected:
    // Runs once, before the suite's first test. The pool's threads let this process receive
    // callbacks while the test thread is blocked in waitFor(). Child processes that need a pool
    // start their own.
    static void SetUpTestSuite() { ABinderProcess_startThreadPool(); }

    void TearDown() override {
        // The service goes first, while what the base class set up still exists for it.
        mService.kill();
        WithRegistry::TearDown();
    }

    // The first lambda passed to serveTouchscreen() runs in the service process and posts
    // readiness, so a test that continues from here finds the service up. onBlock also runs over
    // there, so it can reach this process only through something shared, such as a Signal.
    void startService(std::function<void()> onBlock = nullptr) {
        Signal up;
        mService = Child([&] {
            return serveTouchscreen(
                    kServiceName, [&] { up.post(); }, onBlock);
        });
        // This process never posts on the signal. Giving up its writing end lets wait() finish if
        // the service exits without posting, and the message can then show the exit status.
        up.closeWriter();
        ASSERT_EQ(up.wait(), '!') << "the service did not start: status " << mService.wait();
    }

    // waitForService blocks until the name is registered and returns a reference that SpAIBinder
    // takes over. fromBinder gives null for a null binder or one of another interface, so callers
    // check the result before using it.
    static std::shared_ptr<ITouchscreen> connect() {
        ndk::SpAIBinder binder(AServiceManager_waitForService(kServiceName));
        return ITouchscreen::fromBinder(binder);
    }

    // Assigned by startService(). The test that kills the service itself is followed by
    // TearDown(), which kills it again, so kill() must tolerate being repeated.
    Child mService;
};

// Runs every operation once with inputs derived from salt and checks every answer; "" when all matched. Without
// callbacks, the two registrations (which clear the service's callbacks) are left out.
std::string exerciseEveryOperation(ITouchscreen& ts, int32_t salt, bool callbacks = true) {
    // Mismatches are collected rather than ending the run, so one result names each failed
    // operation.
    std::string failures;
    auto expect = [&failures](bool ok, const char* what) {
        if (!ok) failures += std::string(what) + "; ";
    };
    // These outputs are reused from call to call. The checks below test isOk() first, so a value
    // is compared only after a successful call.
    int32_t number = 0;
    bool flag = false;
    ITPIntString record;
    std::vector<int32_t> data;
    // The length of the text enters some answers. Salt 7 gives "config 7", 8 characters, so
    // operation 1 must return 1000 + 7 + 8 = 1015 and operation 12 must return 1008.
    const std::string text = "config " + std::to_string(salt);

    // The recording service's answers (testing/RecordingTouchscreen.h).
    auto answered = [&record](int32_t value, const char* operation) {
        // The operation's name is compared too. Operations 2 and 4 both return salt, so the number
        // alone could not tell their answers apart.
        return record.intValue == value && record.stringValue == std::string("answer to ") + operation;
    };
    // Checks both the length and the pattern 3i + 1: five elements must be 1, 4, 7, 10, 13.
    auto filled = [&data](size_t length) {
        if (data.size() != length) return false;
        for (size_t i = 0; i < length; ++i) {
            if (data[i] != static_cast<int32_t>(3 * i + 1)) return false;
        }
        return true;
    };
    expect(ts.hwSetFeatureConfig(salt, text, &number).isOk() && number == 1000 + salt + int32_t(text.size()),
           "1 hwSetFeatureConfig");
    expect(ts.hwTsCalibrationTest(salt, &record).isOk() && answered(salt, "hwTsCalibrationTest"),
           "2 hwTsCalibrationTest");
    // Operations without an input have fixed answers built from the number in their label: 3 here,
    // 5 and 23 for the other records, and 1000 more for plain numbers, as in 1022 for operation
    // 22.
    expect(ts.hwTsCapacitanceMmiTest(&record).isOk() && answered(3, "hwTsCapacitanceMmiTest"),
           "3 hwTsCapacitanceMmiTest");
    expect(ts.hwTsCapacitanceRunningTest(salt, &record).isOk() && answered(salt, "hwTsCapacitanceRunningTest"),
           "4 hwTsCapacitanceRunningTest");
    expect(ts.hwTsGetChipInfo(&record).isOk() && answered(5, "hwTsGetChipInfo"), "5 hwTsGetChipInfo");
    // The array's size tells the service how many elements are wanted. The filler -1 is not in the
    // expected pattern, so elements left untouched make the check fail.
    data.assign(5, -1);
    expect(ts.hwTsGetEasyWakeupGestureData(&data, &flag).isOk() && flag && filled(5), "6 hwTsGetEasyWakeupGestureData");
    data.assign(3, -1);
    expect(ts.hwTsGetGripData(&data, &flag).isOk() && flag && filled(3), "7 hwTsGetGripData");
    data.assign(2, -1);
    expect(ts.hwTsGetRoiData(&data, &flag).isOk() && flag && filled(2), "8 hwTsGetRoiData");
    expect(ts.hwTsRunCommand("echo", text, &record).isOk() && record.intValue == int32_t(text.size()) &&
                   record.stringValue == text,
           "9 hwTsRunCommand");
    expect(ts.hwTsSetAftAlgoOrientation(salt, &number).isOk() && number == salt + 1000, "10 hwTsSetAftAlgoOrientation");
    expect(ts.hwTsSetAftAlgoState(salt, &number).isOk() && number == salt + 1000, "11 hwTsSetAftAlgoState");
    expect(ts.hwTsSetAftConfig(text, &number).isOk() && number == 1000 + int32_t(text.size()), "12 hwTsSetAftConfig");
    if (callbacks) expect(ts.hwTsSetCallback(nullptr, &number).isOk() && number == 1013, "13 hwTsSetCallback");
    expect(ts.hwTsSetCoverMode(true, &flag).isOk() && flag, "14 hwTsSetCoverMode");
    // Operation 14 left flag true, so the false expected here has to come from this reply.
    expect(ts.hwTsSetCoverWindowSize(false, 0, 0, salt + 1, 9, &flag).isOk() && !flag, "15 hwTsSetCoverWindowSize");
    // For salt 7 this expects false and the next check, which sends 8, expects true; for salt 100
    // it is the reverse. Salts should not be negative, because -1 % 2 is -1 in C++ and the next
    // check's test for 1 would not recognise an odd number.
    expect(ts.hwTsSetDozeMode(salt, 1, 1, &flag).isOk() && flag == (salt % 2 == 0), "16 hwTsSetDozeMode");
    expect(ts.hwTsSetEasyWakeupGesture(salt + 1, &flag).isOk() && flag == (salt % 2 == 1),
           "17 hwTsSetEasyWakeupGesture");
    expect(ts.hwTsSetEasyWakeupGestureReportEnable(true, &flag).isOk() && flag,
           "18 hwTsSetEasyWakeupGestureReportEnable");
    expect(ts.hwTsSetGloveMode(true, &flag).isOk() && flag, "19 hwTsSetGloveMode");
    if (callbacks) expect(ts.hwTsSetGripCallback(nullptr, &number).isOk() && number == 1020, "20 hwTsSetGripCallback");
    expect(ts.hwTsSetRoiEnable(false, &flag).isOk() && !flag, "21 hwTsSetRoiEnable");
    expect(ts.hwTsSnrTest(&number).isOk() && number == 1022, "22 hwTsSnrTest");
    expect(ts.hwTsStylusCalibrationMmiTest(&record).isOk() && answered(23, "hwTsStylusCalibrationMmiTest"),
           "23 hwTsStylusCalibrationMmiTest");
    std::string hash;
    // The version is a literal, so raising the interface version means changing it here. The hash
    // below is compared with the constant this test was built with.
    expect(ts.getInterfaceVersion(&number).isOk() && number == 1, "getInterfaceVersion");
    expect(ts.getInterfaceHash(&hash).isOk() && hash == ITouchscreen::hash, "getInterfaceHash");
    return failures;
}

TEST_F(TouchscreenAcrossProcesses, EveryOperationIsAnsweredByTheServiceProcess) {
    startService();
    std::shared_ptr<ITouchscreen> ts = connect();
    ASSERT_NE(ts, nullptr);
    // Shows that the object is a proxy; a local implementation could pass the checks below without
    // crossing a process boundary.
    EXPECT_TRUE(ts->isRemote());
    EXPECT_EQ(exerciseEveryOperation(*ts, 7), "");
    // An empty out-array and an exception from the service cross as well.
    std::vector<int32_t> none;
    bool flag = false;
    ASSERT_TRUE(ts->hwTsGetRoiData(&none, &flag).isOk());
    EXPECT_TRUE(flag);
    EXPECT_TRUE(none.empty());
    ITPIntString record;
    ndk::ScopedAStatus unknown = ts->hwTsRunCommand("no-such-command", "", &record);
    // The service's exception arrives with both its code and its message, and the message names
    // the rejected command.
    EXPECT_EQ(unknown.getExceptionCode(), EX_UNSUPPORTED_OPERATION);
    EXPECT_STREQ(unknown.getMessage(), "no-such-command");
}

TEST_F(TouchscreenAcrossProcesses, SeveralClientProcessesAtOnce) {
    startService();
    constexpr int kClients = 3;
    constexpr int kRounds = 15;
    Signal go;
    std::vector<Child> clients;
    for (int c = 0; c < kClients; ++c) {
        // Each client connects first and then waits for go, so that the clients' calls overlap
        // instead of following one another's start-up.
        clients.emplace_back([&go, c] {
            std::shared_ptr<ITouchscreen> ts = connect();
            if (ts == nullptr) return 2;
            if (go.wait() != '!') return 3;
            for (int round = 0; round < kRounds; ++round) {
                // The clients use separate salt ranges: 0 to 14, 100 to 114 and 200 to 214. An
                // answer delivered to the wrong client therefore shows up as a mismatch in the
                // operations that depend on salt.
                const std::string failures = exerciseEveryOperation(*ts, c * 100 + round);
                if (!failures.empty()) {
                    std::fprintf(stderr, "client %d round %d: %s\n", c, round, failures.c_str());
                    return 1;
                }
            }
            return 0;
        });
    }
    // One post for each client, since each of them waits once.
    for (int c = 0; c < kClients; ++c) go.post();
    for (int c = 0; c < kClients; ++c) {
        SCOPED_TRACE("client " + std::to_string(c));
        EXPECT_EQ(clients[c].wait(), 0);
    }
}

TEST_F(TouchscreenAcrossProcesses, CallbacksReachTheClientsOwnObjects) {
    startService();
    std::shared_ptr<ITouchscreen> ts = connect();
    ASSERT_NE(ts, nullptr);
    auto callback = ndk::SharedRefBase::make<RecordingCallback>();
    auto grip = ndk::SharedRefBase::make<RecordingGripCallback>();
    int32_t result = 0;
    ASSERT_TRUE(ts->hwTsSetCallback(callback, &result).isOk());
    EXPECT_EQ(result, 1013);
    ASSERT_TRUE(ts->hwTsSetGripCallback(grip, &result).isOk());
    EXPECT_EQ(result, 1020);

    ITPIntString sent;
    ASSERT_TRUE(ts->hwTsRunCommand("fire-tp", "5", &sent).isOk());
    EXPECT_EQ(sent.intValue, 5);
    ASSERT_TRUE(ts->hwTsRunCommand("fire-grip", "3", &sent).isOk());
    EXPECT_EQ(sent.intValue, 3);
    // The reply to fire-tp says how many events were sent, not that they have arrived. One-way
    // calls are delivered separately on pool threads, so the test has to wait for them.
    const std::vector<RecordingCallback::Event> events = callback->waitFor(5);
    ASSERT_EQ(events.size(), 5u);
    for (int32_t i = 0; i < 5; ++i) {
        SCOPED_TRACE("event " + std::to_string(i));
        EXPECT_EQ(events[i].first, i);
        EXPECT_EQ(events[i].second, 5);
        EXPECT_EQ(events[i].text, "event " + std::to_string(i));
        // A one-way call carries the sender's uid but no pid.
        EXPECT_EQ(events[i].callingUid, geteuid());
        EXPECT_EQ(events[i].callingPid, 0);
    }
    const std::vector<std::vector<int32_t>> grips = grip->waitFor(3);
    ASSERT_EQ(grips.size(), 3u);
    for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(grips[i], std::vector<int32_t>({i, 3}));

    // The service publishes the callback it holds; back in this process it is this very object.
    ASSERT_TRUE(ts->hwTsRunCommand("publish-callback", "tp.client-callback", &sent).isOk());
    ASSERT_EQ(sent.intValue, EX_NONE);
    // checkService does not wait for a name to appear. That is enough here, because the publishing
    // call has already returned with EX_NONE.
    ndk::SpAIBinder back(AServiceManager_checkService("tp.client-callback"));
    ASSERT_NE(back.get(), nullptr);
    EXPECT_FALSE(AIBinder_isRemote(back.get()));
    EXPECT_EQ(back.get(), callback->asBinder().get());
    // For a binder that lives in this process, fromBinder returns the implementation itself rather
    // than a proxy, so the pointers can be compared.
    EXPECT_EQ(ITPCallback::fromBinder(back).get(), callback.get());
    ASSERT_TRUE(ts->hwTsRunCommand("publish-grip-callback", "tp.client-grip", &sent).isOk());
    ASSERT_EQ(sent.intValue, EX_NONE);
    ndk::SpAIBinder gripBack(AServiceManager_checkService("tp.client-grip"));
    EXPECT_EQ(ITPGripCallback::fromBinder(gripBack).get(), grip.get());
}

TEST_F(TouchscreenAcrossProcesses, ACallBackIntoAWaitingClientIsServedByTheWaitingThread) {
    // The callback-version command makes the service call back while the client is still blocked
    // in its own call. The driver hands such a nested call to the blocked thread; otherwise each
    // side would wait for the other.
    startService();
    // No thread pool in this client: only the thread waiting for the service's reply can serve the call back.
    Child client([] {
        std::shared_ptr<ITouchscreen> ts = connect();
        if (ts == nullptr) return 2;
        auto callback = ndk::SharedRefBase::make<RecordingCallback>();
        int32_t result = 0;
        if (!ts->hwTsSetCallback(callback, &result).isOk()) return 3;
        // The service's proxy asks once and then keeps the answer, so one call is the test.
        ITPIntString version;
        if (!ts->hwTsRunCommand("callback-version", "", &version).isOk()) return 4;
        return version.intValue == ITPCallback::version && version.stringValue == "0" ? 0 : 5;
    });
    EXPECT_EQ(client.wait(), 0);
}

TEST_F(TouchscreenAcrossProcesses, OneWayEventsToOneCallbackArriveInOrderUnderLoad) {
    startService();
    constexpr int kEvents = 2000;
    // Two other clients keep the service's threads busy with two-way calls meanwhile, until told to stop.
    Signal stop;
    std::vector<Child> load;
    for (int c = 0; c < 2; ++c) {
        load.emplace_back([&stop, c] {
            std::shared_ptr<ITouchscreen> ts = connect();
            if (ts == nullptr) return 2;
            // Written by the watcher thread and read by the loop, hence atomic.
            std::atomic<bool> stopping{false};
            // stop.wait() blocks, so it needs a thread of its own while the main loop keeps
            // calling. The loop looks at the flag between rounds and finishes the round it is in.
            std::thread watcher([&] {
                stop.wait();
                stopping = true;
            });
            int rc = 0;
            for (int round = 0; !stopping && rc == 0; ++round) {
                // Leaving the registrations in would replace the test's callback with null while
                // its events are being sent.
                if (!exerciseEveryOperation(*ts, c * 1000 + round, /*callbacks=*/false).empty()) rc = 1;
            }
            // The watcher returns only after a post, so a client that failed early also stays
            // until the test posts stop.
            watcher.join();
            return rc;
        });
    }
    std::shared_ptr<ITouchscreen> ts = connect();
    ASSERT_NE(ts, nullptr);
    auto callback = ndk::SharedRefBase::make<RecordingCallback>();
    int32_t result = 0;
    ASSERT_TRUE(ts->hwTsSetCallback(callback, &result).isOk());
    ITPIntString sent;
    ndk::ScopedAStatus fired = ts->hwTsRunCommand("fire-tp", std::to_string(kEvents), &sent);
    ASSERT_TRUE(fired.isOk()) << fired.getDescription();
    // Checked before waiting: if fewer events were sent than asked for, waitFor(kEvents) would be
    // waiting for events that cannot come.
    ASSERT_EQ(sent.intValue, kEvents) << "the service's one-way calls stopped with status " << sent.stringValue;
    const std::vector<RecordingCallback::Event> events = callback->waitFor(kEvents);
    ASSERT_EQ(events.size(), size_t(kEvents));
    int outOfOrder = 0;
    // Each comparison adds 0 or 1, which gives one count instead of up to 2000 separate failures.
    for (int32_t i = 0; i < kEvents; ++i) outOfOrder += events[i].first != i;
    EXPECT_EQ(outOfOrder, 0);
    for (size_t c = 0; c < load.size(); ++c) stop.post();
    for (size_t c = 0; c < load.size(); ++c) {
        SCOPED_TRACE("load client " + std::to_string(c));
        EXPECT_EQ(load[c].wait(), 0);
    }
}

TEST_F(TouchscreenAcrossProcesses, AClientKilledWhileRegisteredIsSeenThroughADeathNotice) {
    startService();
    Signal registered;
    Child client([&] {
        ABinderProcess_startThreadPool();
        std::shared_ptr<ITouchscreen> ts = connect();
        if (ts == nullptr) return 2;
        auto callback = ndk::SharedRefBase::make<RecordingCallback>();
        int32_t result = 0;
        if (!ts->hwTsSetCallback(callback, &result).isOk()) return 3;
        // Posted after the registration call has returned, so the service already holds the
        // callback when the test goes on.
        registered.post();
        // Keeps the process, and with it the callback, alive until the test kills it.
        pause();
        return 0;
    });
    registered.closeWriter();
    ASSERT_EQ(registered.wait(), '!');
    std::shared_ptr<ITouchscreen> ts = connect();
    ASSERT_NE(ts, nullptr);
    ITPIntString answer;
    ASSERT_TRUE(ts->hwTsRunCommand("callback-status", "", &answer).isOk());
    EXPECT_EQ(answer.intValue, STATUS_OK);

    client.kill();
    // Process death is reported asynchronously. This call waits until the service has counted the
    // notice, so the status query after it cannot run too early.
    ASSERT_TRUE(ts->hwTsRunCommand("wait-death", "", &answer).isOk());
    EXPECT_EQ(answer.intValue, 1);
    ASSERT_TRUE(ts->hwTsRunCommand("callback-status", "", &answer).isOk());
    EXPECT_EQ(answer.intValue, STATUS_DEAD_OBJECT);
    // The service itself carries on.
    EXPECT_EQ(exerciseEveryOperation(*ts, 1), "");
}

// What a client process reports about the service's death.
struct DeathWatch {
    std::mutex mutex;
    std::condition_variable changed;
    int notices = 0;
    // Runs on a binder pool thread, with the pointer given to AIBinder_linkToDeath as cookie; the
    // DeathWatch must therefore outlive the link.
    static void onDied(void* cookie) {
        auto* watch = static_cast<DeathWatch*>(cookie);
        std::lock_guard<std::mutex> lock(watch->mutex);
        ++watch->notices;
        // Notifying under the lock keeps the waiter from seeing the new count, returning and
        // destroying this object before notify_all() has finished.
        watch->changed.notify_all();
    }
};

TEST_F(TouchscreenAcrossProcesses, AServiceKilledMidCallFailsItsClientsWithOneDeathNoticeEach) {
    Signal blocked;
    startService([&] { blocked.post(); });
    constexpr int kClients = 2;
    std::vector<Child> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([] {
            // The notice needs a thread to arrive on, as the main thread will be waiting on the
            // condition variable.
            ABinderProcess_startThreadPool();
            std::shared_ptr<ITouchscreen> ts = connect();
            if (ts == nullptr) return 2;
            // Declared before the recipient so that it is destroyed after it: the cookie stays
            // valid as long as the recipient exists.
            DeathWatch watch;
            ndk::ScopedAIBinder_DeathRecipient recipient(AIBinder_DeathRecipient_new(DeathWatch::onDied));
            if (AIBinder_linkToDeath(ts->asBinder().get(), recipient.get(), &watch) != STATUS_OK) return 3;
            ITPIntString answer;
            const binder_status_t status = ts->hwTsRunCommand("block", "", &answer).getStatus();
            if (status != STATUS_DEAD_OBJECT) {
                std::fprintf(stderr, "the blocked call ended with %d\n", status);
                return 4;
            }
            {
                std::unique_lock<std::mutex> lock(watch.mutex);
                // The blocked call may fail before the notice has been handled on the other
                // thread, so its return alone proves nothing about the count.
                watch.changed.wait(lock, [&] { return watch.notices > 0; });
            }
            // Dead from now on, and the link has ended: nothing more can be told.
            int32_t number = 0;
            if (ts->hwTsSnrTest(&number).getStatus() != STATUS_DEAD_OBJECT) return 5;
            if (AIBinder_isAlive(ts->asBinder().get()) || AIBinder_ping(ts->asBinder().get()) != STATUS_DEAD_OBJECT) {
                return 6;
            }
            // Delivering the notice used up the link, so there is nothing left to remove. The
            // attempt to link again is refused, which leaves the count at one.
            if (AIBinder_unlinkToDeath(ts->asBinder().get(), recipient.get(), &watch) != STATUS_NAME_NOT_FOUND)
                return 7;
            if (AIBinder_linkToDeath(ts->asBinder().get(), recipient.get(), &watch) != STATUS_DEAD_OBJECT) return 8;
            std::lock_guard<std::mutex> lock(watch.mutex);
            return watch.notices == 1 ? 0 : 9;
        });
    }
    // One post arrives per blocked call. Killing the service only after both makes sure each
    // client is inside its call rather than still connecting or linking.
    for (int c = 0; c < kClients; ++c) ASSERT_EQ(blocked.wait(), '!') << "a client's call did not reach the service";
    mService.kill();
    for (int c = 0; c < kClients; ++c) {
        SCOPED_TRACE("client " + std::to_string(c));
        EXPECT_EQ(clients[c].wait(), 0);
    }
}

TEST_F(TouchscreenAcrossProcesses, TheImplementationGoesWithTheLastRemoteHandle) {
    startService();
    std::shared_ptr<ITouchscreen> ts = connect();
    ASSERT_NE(ts, nullptr);
    // Declared outside the block because the callback refers to it until its destruction, which
    // happens after the block has ended.
    RecordingCallback::Destruction destruction;
    std::weak_ptr<RecordingCallback> weak;
    {
        auto callback = ndk::SharedRefBase::make<RecordingCallback>(&destruction);
        weak = callback;
        int32_t result = 0;
        ASSERT_TRUE(ts->hwTsSetCallback(callback, &result).isOk());
    }
    // Only the service's handle keeps it now, and it still serves.
    std::shared_ptr<RecordingCallback> alive = weak.lock();
    ASSERT_NE(alive, nullptr);
    // The probe is itself a strong reference and would keep the object alive after the service
    // lets go.
    alive.reset();
    ITPIntString sent;
    ASSERT_TRUE(ts->hwTsRunCommand("fire-tp", "1", &sent).isOk());
    ASSERT_EQ(sent.intValue, 1);
    {
        std::lock_guard<std::mutex> lock(destruction.mutex);
        EXPECT_FALSE(destruction.destroyed);
    }
    alive = weak.lock();
    ASSERT_NE(alive, nullptr);
    EXPECT_EQ(alive->waitFor(1).size(), 1u);
    alive.reset();

    ASSERT_TRUE(ts->hwTsRunCommand("drop-callbacks", "", &sent).isOk());
    // The release reaches this process separately from the reply to drop-callbacks, so the test
    // waits for it before looking at the weak pointer.
    destruction.waitDestroyed();
    EXPECT_EQ(weak.lock(), nullptr);
}

// The thread that sent the callback stays idle afterwards: what it owes the driver for the new node (the answers
// to the driver's reference requests, which arrive with the reply) must not wait for that thread's next call, or
// the node is never released.
TEST_F(TouchscreenAcrossProcesses, TheImplementationGoesWithTheLastRemoteHandleThoughItsSenderIdles) {
    startService();
    std::shared_ptr<ITouchscreen> ts = connect();
    ASSERT_NE(ts, nullptr);
    RecordingCallback::Destruction destruction;
    std::mutex mutex;
    std::condition_variable changed;
    int stage = 0;  // 1: registered, 2: the sender may end
    // A plain bool is enough: the sender writes it before setting stage to 1 under the mutex, and
    // the main thread reads it after seeing that stage under the same mutex.
    bool registered = false;
    std::thread sender([&] {
        {
            auto callback = ndk::SharedRefBase::make<RecordingCallback>(&destruction);
            int32_t result = 0;
            // A thread's first read returns at once, before the reply; after this ping its reads wait for it.
            registered = AIBinder_ping(ts->asBinder().get()) == STATUS_OK &&
                         ts->hwTsSetCallback(callback, &result).isOk() && result == 1013;
        }
        // The sender's own reference ended with the block above. From here it sleeps on the
        // condition variable and makes no further binder call.
        std::unique_lock<std::mutex> lock(mutex);
        stage = 1;
        changed.notify_all();
        changed.wait(lock, [&] { return stage == 2; });
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return stage == 1; });
    }
    // EXPECT rather than ASSERT from here on: returning early would destroy a thread that is still
    // joinable, which terminates the process.
    EXPECT_TRUE(registered);
    ITPIntString dropped;
    EXPECT_TRUE(ts->hwTsRunCommand("drop-callbacks", "", &dropped).isOk());
    destruction.waitDestroyed();
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set only after the destruction has been seen, so the sender was idle throughout.
        stage = 2;
    }
    changed.notify_all();
    sender.join();
}

TEST_F(TouchscreenAcrossProcesses, AnOversizedTransactionIsRefusedAndNothingElseBreaks) {
    startService();
    std::shared_ptr<ITouchscreen> ts = connect();
    ASSERT_NE(ts, nullptr);
    int32_t number = 0;
    // Larger than the service's whole mapping: the driver refuses the request.
    EXPECT_EQ(ts->hwTsSetAftConfig(std::string(2 << 20, 'x'), &number).getStatus(), STATUS_FAILED_TRANSACTION);
    // A small request whose reply does not fit in this process's mapping: the reply is refused.
    std::vector<int32_t> huge(600000);
    bool flag = false;
    // The request carries just the length, while the reply would carry 600000 elements of 4 bytes,
    // 2400000 bytes in total.
    EXPECT_EQ(ts->hwTsGetRoiData(&huge, &flag).getStatus(), STATUS_FAILED_TRANSACTION);
    EXPECT_EQ(exerciseEveryOperation(*ts, 3), "");
    // Large but fitting requests still go through.
    ASSERT_TRUE(ts->hwTsSetAftConfig(std::string(256 << 10, 'y'), &number).isOk());
    // 256 << 10 is 262144 characters, so the answer is 263144. Binder strings travel as UTF-16,
    // which makes the request about twice that many bytes.
    EXPECT_EQ(number, 1000 + (256 << 10));
}

TEST_F(TouchscreenAcrossProcesses, AWrongInterfaceTokenIsRefused) {
    startService();
    std::shared_ptr<ITouchscreen> ts = connect();
    ASSERT_NE(ts, nullptr);
    struct Case {
        const char* token;
        transaction_code_t code;
    };
    const Case cases[] = {{"vendor.quarn.hardware.tp.ITPCallback", 22}, {"", 1}, {nullptr, 22}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token != nullptr ? c.token : "(null)");
        // The token is written by hand, because AIBinder_prepareTransaction would put in the
        // proper one. A null token is written with length -1, an empty one with length 0.
        AParcel* in = AParcel_create();
        ASSERT_EQ(AParcel_writeString(in, c.token, c.token != nullptr ? int32_t(strlen(c.token)) : -1), STATUS_OK);
        AParcel* out = nullptr;
        // The call takes ownership of the input parcel even when it fails, so there is nothing to
        // delete afterwards.
        EXPECT_EQ(AIBinder_transact(ts->asBinder().get(), c.code, &in, &out, FLAG_PRIVATE_VENDOR), STATUS_BAD_TYPE);
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(exerciseEveryOperation(*ts, 4), "");
}

TEST_F(TouchscreenAcrossProcesses, TheServiceSeesTheCallersUidAndPid) {
    startService();
    std::shared_ptr<ITouchscreen> ts = connect();
    ASSERT_NE(ts, nullptr);
    ITPIntString caller;
    ASSERT_TRUE(ts->hwTsRunCommand("caller", "", &caller).isOk());
    EXPECT_EQ(caller.intValue, static_cast<int32_t>(geteuid()));
    EXPECT_EQ(caller.stringValue, std::to_string(getpid()));

    // The checks above have already run for the current uid; without root the test ends here and
    // is reported as skipped.
    if (geteuid() != 0) GTEST_SKIP() << "running a client as another uid needs root";
    constexpr uid_t kOther = 4321;
    Child other([] {
        // The change of uid is confined to this child, so the test process keeps its own identity.
        if (!openDriverThenBecome(kOther)) return 2;
        std::shared_ptr<ITouchscreen> ts = connect();
        if (ts == nullptr) return 3;
        // Many first calls at once: none may reach the service as anyone but this process (a process that passed
        // the object on, such as the registry, must not make them in its own name).
        constexpr int kCallers = 16;
        std::atomic<int> wrong{0};
        std::vector<std::thread> callers;
        for (int i = 0; i < kCallers; ++i) {
            callers.emplace_back([&ts, &wrong] {
                ITPIntString caller;
                // getpid() here is the child's pid. An answer naming the test process or the
                // registry would count as wrong.
                if (!ts->hwTsRunCommand("caller", "", &caller).isOk() ||
                    caller.intValue != static_cast<int32_t>(kOther) || caller.stringValue != std::to_string(getpid())) {
                    ++wrong;
                }
            });
        }
        for (std::thread& caller : callers) caller.join();
        // Read after the joins, so the results of the 16 threads are complete.
        return wrong.load() == 0 ? 0 : 4;
    });
    EXPECT_EQ(other.wait(), 0);
}

}  // namespace
}  // namespace xproc
