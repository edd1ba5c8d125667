/*
 * Implements the touchscreen service and the recording callbacks that the cross-process tests run
 * against each other. The plain operations answer with values computed from their arguments, while
 * hwTsRunCommand picks an action by a command word and may call the client back, wait or publish a
 * binder. The registered callbacks and the death count are shared under mMutex. Commands copy a
 * callback out under that lock and call the client only after letting it go. The recorders append
 * what arrives under a lock of their own and wake waitFor, and serveTouchscreen puts the service
 * on the binder thread pool under a name.
 */
#include "test_touchscreen.h"

#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>

#include <cstdlib>

namespace xproc {
namespace {

ndk::ScopedAStatus ok() { return ndk::ScopedAStatus::ok(); }

ITPIntString record(int32_t value, std::string text) {
    ITPIntString result;
    result.intValue = value;
    result.stringValue = std::move(text);
    return result;
}

// The caller decides the size: the elements are overwritten but the vector never grows or shrinks,
// so an empty one stays empty. Three elements with factor 6 become 0, 6, 12.
void fill(std::vector<int32_t>* data, int32_t factor) {
    for (size_t i = 0; i < data->size(); ++i) (*data)[i] = static_cast<int32_t>(i) * factor;
}

}  // namespace

TestTouchscreen::TestTouchscreen(std::function<void()> onBlock)
    : mOnBlock(std::move(onBlock)), mRecipient(AIBinder_DeathRecipient_new(onCallbackDied)) {}

TestTouchscreen::~TestTouchscreen() = default;

// Static because the death recipient takes a plain function; the cookie is the object that
// hwTsSetCallback passed when linking. The count changes under the mutex that "wait-death" waits
// with, so a wake-up cannot slip between its test and its sleep. mCallback is left in place, so
// "callback-status" can still be asked after the death.
void TestTouchscreen::onCallbackDied(void* cookie) {
    auto* self = static_cast<TestTouchscreen*>(cookie);
    std::lock_guard<std::mutex> lock(self->mMutex);
    ++self->mDeaths;
    self->mChanged.notify_all();
}

// Feature 7 with "fast" gives 7 * 10 + 4 = 74.
ndk::ScopedAStatus TestTouchscreen::hwSetFeatureConfig(int32_t feature, const std::string& config, int32_t* result) {
    *result = feature * 10 + static_cast<int32_t>(config.size());
    return ok();
}
ndk::ScopedAStatus TestTouchscreen::hwTsCalibrationTest(int32_t testType, ITPIntString* result) {
    *result = record(testType + 100, "calibration " + std::to_string(testType));
    return ok();
}
ndk::ScopedAStatus TestTouchscreen::hwTsCapacitanceMmiTest(ITPIntString* result) {
    *result = record(3, "mmi");
    return ok();
}
ndk::ScopedAStatus TestTouchscreen::hwTsCapacitanceRunningTest(int32_t runningTestType, ITPIntString* result) {
    *result = record(runningTestType * 2, "running");
    return ok();
}
ndk::ScopedAStatus TestTouchscreen::hwTsGetChipInfo(ITPIntString* result) {
    *result = record(5, "chip");
    return ok();
}
ndk::ScopedAStatus TestTouchscreen::hwTsGetEasyWakeupGestureData(std::vector<int32_t>* gestureData, bool* result) {
    fill(gestureData, 6);
    *result = true;
    return ok();
}
ndk::ScopedAStatus TestTouchscreen::hwTsGetGripData(std::vector<int32_t>* gripData, bool* result) {
    fill(gripData, 7);
    *result = true;
    return ok();
}
// Unlike the gesture and grip calls, the result here depends on the size asked for: two elements
// give 0, 8 and true, none gives false.
ndk::ScopedAStatus TestTouchscreen::hwTsGetRoiData(std::vector<int32_t>* roiData, bool* result) {
    fill(roiData, 8);
    *result = !roiData->empty();
    return ok();
}

ndk::ScopedAStatus TestTouchscreen::hwTsRunCommand(const std::string& command, const std::string& argument,
                                                   ITPIntString* result) {
    if (command == "echo") {
        *result = record(static_cast<int32_t>(argument.size()), argument);
    } else if (command == "caller") {
        *result = record(static_cast<int32_t>(AIBinder_getCallingUid()), std::to_string(AIBinder_getCallingPid()));
    } else if (command == "fire-tp" || command == "fire-grip") {
        // Text that is no number counts as 0: the loop is then skipped and the answer is {0, "0"},
        // even with no callback registered, since the null checks are inside the loop.
        const int32_t count = std::atoi(argument.c_str());
        std::shared_ptr<ITPCallback> callback;
        std::shared_ptr<ITPGripCallback> grip;
        {
            // The copied pointers keep the callbacks alive through the loop even if a client
            // replaces them meanwhile, and sending without the lock leaves registrations and death
            // notices free to proceed.
            std::lock_guard<std::mutex> lock(mMutex);
            callback = mCallback;
            grip = mGripCallback;
        }
        int32_t sent = 0;
        binder_status_t status = STATUS_OK;
        // sent also counts the call that failed, which is why the result subtracts one on an
        // error: a failure at event 2 leaves sent at 3 and reports 2 delivered.
        for (; sent < count && status == STATUS_OK; ++sent) {
            if (command == "fire-tp") {
                if (callback == nullptr) return ndk::ScopedAStatus::fromExceptionCode(EX_ILLEGAL_STATE);
                status = callback->notifyTPEvents(sent, count, "event " + std::to_string(sent)).getStatus();
            } else {
                if (grip == nullptr) return ndk::ScopedAStatus::fromExceptionCode(EX_ILLEGAL_STATE);
                status = grip->notifyGripEvents({sent, count}).getStatus();
            }
        }
        *result = record(status == STATUS_OK ? sent : sent - 1, std::to_string(status));
    } else if (command == "wait-death") {
        std::unique_lock<std::mutex> lock(mMutex);
        // Deaths are counted and never reset, so a death that came before this command lets it
        // return at once.
        mChanged.wait(lock, [this] { return mDeaths > 0; });
        *result = record(mDeaths, "");
    } else if (command == "callback-status") {
        std::shared_ptr<ITPCallback> callback;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            callback = mCallback;
        }
        if (callback == nullptr) return ndk::ScopedAStatus::fromExceptionCode(EX_ILLEGAL_STATE);
        *result = record(callback->notifyTHPEvents(0, 0).getStatus(), "");
    } else if (command == "drop-callbacks") {
        // Swapped into locals that outlive the inner block, so the references are released after
        // the lock is.
        std::shared_ptr<ITPCallback> callback;
        std::shared_ptr<ITPGripCallback> grip;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            callback.swap(mCallback);
            grip.swap(mGripCallback);
        }
        *result = record(0, "");
    } else if (command == "publish-callback" || command == "publish-grip-callback") {
        // A strong reference of its own keeps the binder valid for addService once the lock is
        // gone.
        ndk::SpAIBinder binder;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (command == "publish-callback" && mCallback != nullptr) binder = mCallback->asBinder();
            if (command != "publish-callback" && mGripCallback != nullptr) binder = mGripCallback->asBinder();
        }
        if (binder.get() == nullptr) return ndk::ScopedAStatus::fromExceptionCode(EX_ILLEGAL_STATE);
        *result = record(AServiceManager_addService(binder.get(), argument.c_str()), "");
    } else if (command == "callback-version") {
        std::shared_ptr<ITPCallback> callback;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            callback = mCallback;
        }
        if (callback == nullptr) return ndk::ScopedAStatus::fromExceptionCode(EX_ILLEGAL_STATE);
        int32_t version = -1;
        const binder_status_t status = callback->getInterfaceVersion(&version).getStatus();
        *result = record(version, std::to_string(status));
    } else if (command == "block") {
        // Told before the wait, so a test learns that the request has reached the service and is
        // being held.
        if (mOnBlock) mOnBlock();
        std::unique_lock<std::mutex> lock(mMutex);
        // The condition is never true, so this thread stays here for good. The wait gives mMutex
        // up, so other commands still run on the remaining threads.
        mChanged.wait(lock, [] { return false; });
    } else {
        return ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_UNSUPPORTED_OPERATION, command.c_str());
    }
    return ok();
}

ndk::ScopedAStatus TestTouchscreen::hwTsSetAftAlgoOrientation(int32_t orientation, int32_t* result) {
    *result = orientation + 1000;
    return ok();
}
ndk::ScopedAStatus TestTouchscreen::hwTsSetAftAlgoState(int32_t state, int32_t* result) {
    *result = state + 2000;
    return ok();
}
ndk::ScopedAStatus TestTouchscreen::hwTsSetAftConfig(const std::string& config, int32_t* result) {
    *result = static_cast<int32_t>(config.size());
    return ok();
}
// Only a callback from another process is linked to death, as a local one cannot die separately. A
// null callback clears the stored one and answers 0.
ndk::ScopedAStatus TestTouchscreen::hwTsSetCallback(const std::shared_ptr<ITPCallback>& callback, int32_t* result) {
    if (callback != nullptr && callback->isRemote()) {
        AIBinder_linkToDeath(callback->asBinder().get(), mRecipient.get(), this);
    }
    std::lock_guard<std::mutex> lock(mMutex);
    mCallback = callback;
    *result = callback != nullptr ? 13 : 0;
    return ok();
}
ndk::ScopedAStatus TestTouchscreen::hwTsSetCoverMode(bool enable, bool* result) {
    *result = !enable;
    return ok();
}
ndk::ScopedAStatus TestTouchscreen::hwTsSetCoverWindowSize(bool enable, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                                                           bool* result) {
    *result = enable && x1 > x0 && y1 > y0;
    return ok();
}
ndk::ScopedAStatus TestTouchscreen::hwTsSetDozeMode(int32_t mode, int32_t arg1, int32_t arg2, bool* result) {
    *result = mode + arg1 + arg2 > 0;
    return ok();
}
// True for odd positive values: 3 gives true and 4 false. The remainder takes the sign of the
// operand, so -1 gives false.
ndk::ScopedAStatus TestTouchscreen::hwTsSetEasyWakeupGesture(int32_t gestures, bool* result) {
    *result = gestures % 2 == 1;
    return ok();
}
ndk::ScopedAStatus TestTouchscreen::hwTsSetEasyWakeupGestureReportEnable(bool enable, bool* result) {
    *result = enable;
    return ok();
}
ndk::ScopedAStatus TestTouchscreen::hwTsSetGloveMode(bool enable, bool* result) {
    *result = enable;
    return ok();
}
// Not linked to death, so the deaths "wait-death" counts come from touch callbacks alone.
ndk::ScopedAStatus TestTouchscreen::hwTsSetGripCallback(const std::shared_ptr<ITPGripCallback>& callback,
                                                        int32_t* result) {
    std::lock_guard<std::mutex> lock(mMutex);
    mGripCallback = callback;
    *result = callback != nullptr ? 20 : 0;
    return ok();
}
ndk::ScopedAStatus TestTouchscreen::hwTsSetRoiEnable(bool enable, bool* result) {
    *result = !enable;
    return ok();
}
ndk::ScopedAStatus TestTouchscreen::hwTsSnrTest(int32_t* result) {
    *result = 22;
    return ok();
}
ndk::ScopedAStatus TestTouchscreen::hwTsStylusCalibrationMmiTest(ITPIntString* result) {
    *result = record(23, "stylus");
    return ok();
}

// The order matters: the thread limit is set before the pool starts, and onReady runs only after
// the name is registered, so whoever it wakes can look the service up. Exceptions are negative, so
// EX_ILLEGAL_STATE (-5) becomes status 15, apart from the 3 given when the pool is left.
int serveTouchscreen(const char* name, std::function<void()> onReady, std::function<void()> onBlock) {
    // "wait-death" and "block" each hold a thread while they wait, so other requests need further
    // ones.
    ABinderProcess_setThreadPoolMaxThreadCount(4);
    ABinderProcess_startThreadPool();
    auto service = ndk::SharedRefBase::make<TestTouchscreen>(std::move(onBlock));
    const binder_exception_t added = AServiceManager_addService(service->asBinder().get(), name);
    if (added != EX_NONE) return 10 + (-added);
    if (onReady) onReady();
    ABinderProcess_joinThreadPool();
    return 3;
}

// Notified with the lock held, so a waiter cannot return before the notification is made. The
// Destruction must outlive the recorder.
RecordingCallback::~RecordingCallback() {
    if (mDestruction == nullptr) return;
    std::lock_guard<std::mutex> lock(mDestruction->mutex);
    mDestruction->destroyed = true;
    mDestruction->changed.notify_all();
}

ndk::ScopedAStatus RecordingCallback::notifyTHPEvents(int32_t first, int32_t second) {
    return notifyTPEvents(first, second, "thp");
}

// The caller's uid and pid are read here because they belong to the transaction this thread is
// serving.
ndk::ScopedAStatus RecordingCallback::notifyTPEvents(int32_t first, int32_t second, const std::string& text) {
    std::lock_guard<std::mutex> lock(mMutex);
    mEvents.push_back(Event{first, second, text, AIBinder_getCallingUid(), AIBinder_getCallingPid()});
    mArrived.notify_all();
    return ok();
}

// Counts from the object's creation, as events are never removed, and returns a copy that may hold
// more than count.
std::vector<RecordingCallback::Event> RecordingCallback::waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);
    mArrived.wait(lock, [&] { return mEvents.size() >= count; });
    return mEvents;
}

ndk::ScopedAStatus RecordingGripCallback::notifyGripEvents(const std::vector<int32_t>& data) {
    std::lock_guard<std::mutex> lock(mMutex);
    mEvents.push_back(data);
    mArrived.notify_all();
    return ok();
}

std::vector<std::vector<int32_t>> RecordingGripCallback::waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);
    mArrived.wait(lock, [&] { return mEvents.size() >= count; });
    return mEvents;
}

}  // namespace xproc
