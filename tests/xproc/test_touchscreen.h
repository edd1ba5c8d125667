// The touchscreen service and the callbacks of the cross-process tests.
//
// TestTouchscreen is the installed recording service (testing/RecordingTouchscreen.h: answers derived from the
// inputs, so a client can check every answer; the last callback of each kind kept, its death counted), whose
// hwTsRunCommand drives the tests from a client:
//   "echo" ARG          -> {size of ARG, ARG}
//   "caller"            -> {calling uid, calling pid as text}
//   "fire-tp" N         -> sends N one-way notifyTPEvents(i, N, "event i") to the callback; {sent, status}
//   "fire-grip" N       -> sends N one-way notifyGripEvents({i, N}) to the grip callback; {sent, status}
//   "wait-death"        -> waits until a registered callback's process has died; {deaths, ""}
//   "callback-status"   -> one notifyTHPEvents(0, 0) to the callback; {its status, ""}
//   "drop-callbacks"    -> forgets both callbacks; {0, ""}
//   "publish-callback" NAME -> registers the callback's binder under NAME; {exception, ""}
//   "publish-grip-callback" NAME -> the same for the grip callback
//   "callback-version"  -> asks the callback's version, a two-way call back into the client; {version, status}
//   "block"             -> posts on the block signal, then never answers
#pragma once

#include <aidl/vendor/quarn/hardware/tp/BnTPCallback.h>
#include <aidl/vendor/quarn/hardware/tp/BnTPGripCallback.h>
#include <aidl/vendor/quarn/hardware/tp/testing/RecordingTouchscreen.h>
#include <android/binder_auto_utils.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace xproc {

using aidl::vendor::quarn::hardware::tp::ITouchscreen;
using aidl::vendor::quarn::hardware::tp::ITPCallback;
using aidl::vendor::quarn::hardware::tp::ITPGripCallback;
using aidl::vendor::quarn::hardware::tp::ITPIntString;

class TestTouchscreen : public aidl::vendor::quarn::hardware::tp::testing::RecordingTouchscreen {
   public:
    // onBlock runs when a "block" command starts (from the serving thread).
    explicit TestTouchscreen(std::function<void()> onBlock = nullptr) : mOnBlock(std::move(onBlock)) {}

    ndk::ScopedAStatus hwTsRunCommand(const std::string& command, const std::string& argument,
                                      ITPIntString* result) override;

   private:
    std::function<void()> mOnBlock;
};

// The service's registered name in these tests.
constexpr char kServiceName[] = "vendor.quarn.hardware.tp.ITouchscreen/default";

// Adds a TestTouchscreen under name, posts on ready (when given) and serves until killed. Returns only on
// failure, with a nonzero status.
int serveTouchscreen(const char* name, std::function<void()> onReady, std::function<void()> onBlock = nullptr);

// A client's callback: it records every event, in arrival order, and tells its destruction.
class RecordingCallback : public aidl::vendor::quarn::hardware::tp::BnTPCallback {
   public:
    struct Event {
        int32_t first;
        int32_t second;
        std::string text;
        uid_t callingUid;
        pid_t callingPid;
    };
    // destroyed (when given) is set under the recorder's own lock when the object goes.
    struct Destruction {
        std::mutex mutex;
        std::condition_variable changed;
        bool destroyed = false;
        void waitDestroyed() {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [this] { return destroyed; });
        }
    };
    explicit RecordingCallback(Destruction* destruction = nullptr) : mDestruction(destruction) {}
    ~RecordingCallback() override;

    ndk::ScopedAStatus notifyTHPEvents(int32_t first, int32_t second) override;
    ndk::ScopedAStatus notifyTPEvents(int32_t first, int32_t second, const std::string& text) override;

    // Blocks until count events have arrived; returns all of them.
    std::vector<Event> waitFor(size_t count);

   private:
    Destruction* const mDestruction;
    std::mutex mMutex;
    std::condition_variable mArrived;
    std::vector<Event> mEvents;
};

class RecordingGripCallback : public aidl::vendor::quarn::hardware::tp::BnTPGripCallback {
   public:
    ndk::ScopedAStatus notifyGripEvents(const std::vector<int32_t>& data) override;
    std::vector<std::vector<int32_t>> waitFor(size_t count);

   private:
    std::mutex mMutex;
    std::condition_variable mArrived;
    std::vector<std::vector<int32_t>> mEvents;
};

}  // namespace xproc
