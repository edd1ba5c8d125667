/*
 * Runs scripted commands inside a binder service and records, on the client's side, the callbacks
 * those commands set off. A command string picks one branch, which calls out through the last
 * registered touch or grip callback and packs what happened into a number and a text. The
 * recorders append each event under a mutex and wake their waiters, so a test thread can block
 * until enough have come. The serving function ties the service to a registry name and gives its
 * thread to the pool.
 */
#include "test_touchscreen.h"

#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>

#include <chrono>
#include <cstdlib>
#include <future>

namespace xproc {
namespace {

ITPIntString record(int32_t value, std::string text) {
    ITPIntString result;
    result.intValue = value;
    result.stringValue = std::move(text);
    return result;
}

}  // namespace

// A failed call to a callback still answers ok here, with the failing status inside the result.
// Exceptions are for a missing callback or binder and for an unknown command, and they leave the
// result unwritten.
ndk::ScopedAStatus TestTouchscreen::hwTsRunCommand(const std::string& command, const std::string& argument,
                                                   ITPIntString* result) {
    if (command == "echo") {
        *result = record(static_cast<int32_t>(argument.size()), argument);
    } else if (command == "caller") {
        *result = record(static_cast<int32_t>(AIBinder_getCallingUid()), std::to_string(AIBinder_getCallingPid()));
    } else if (command == "fire-tp" || command == "fire-grip") {
        const int32_t count = std::atoi(argument.c_str());
        // Both references are held for the whole loop, so every event goes to the same callback
        // even if another is registered meanwhile.
        std::shared_ptr<ITPCallback> touch = callback();
        std::shared_ptr<ITPGripCallback> grip = gripCallback();
        int32_t sent = 0;
        binder_status_t status = STATUS_OK;
        // The increment also runs after a failed send, hence the subtraction below: a failure at
        // index 2 leaves sent at 3 and reports 2. Text that is no number counts as 0 and sends
        // nothing, even without a callback.
        for (; sent < count && status == STATUS_OK; ++sent) {
            if (command == "fire-tp") {
                if (touch == nullptr) return ndk::ScopedAStatus::fromExceptionCode(EX_ILLEGAL_STATE);
                status = touch->notifyTPEvents(sent, count, "event " + std::to_string(sent)).getStatus();
            } else {
                if (grip == nullptr) return ndk::ScopedAStatus::fromExceptionCode(EX_ILLEGAL_STATE);
                status = grip->notifyGripEvents({sent, count}).getStatus();
            }
        }
        *result = record(status == STATUS_OK ? sent : sent - 1, std::to_string(status));
    } else if (command == "wait-death") {
        // Long enough for any test: the suite's per-test timeout ends one that waits in vain.
        waitForDeaths(1, std::chrono::hours(1));
        *result = record(deaths(), "");
    } else if (command == "callback-status") {
        std::shared_ptr<ITPCallback> touch = callback();
        if (touch == nullptr) return ndk::ScopedAStatus::fromExceptionCode(EX_ILLEGAL_STATE);
        *result = record(touch->notifyTHPEvents(0, 0).getStatus(), "");
    } else if (command == "drop-callbacks") {
        dropCallbacks();
        *result = record(0, "");
    } else if (command == "publish-callback" || command == "publish-grip-callback") {
        ndk::SpAIBinder binder;
        if (command == "publish-callback" && callback() != nullptr) binder = callback()->asBinder();
        if (command != "publish-callback" && gripCallback() != nullptr) binder = gripCallback()->asBinder();
        if (binder.get() == nullptr) return ndk::ScopedAStatus::fromExceptionCode(EX_ILLEGAL_STATE);
        *result = record(AServiceManager_addService(binder.get(), argument.c_str()), "");
    } else if (command == "callback-version") {
        std::shared_ptr<ITPCallback> touch = callback();
        if (touch == nullptr) return ndk::ScopedAStatus::fromExceptionCode(EX_ILLEGAL_STATE);
        int32_t version = -1;
        const binder_status_t status = touch->getInterfaceVersion(&version).getStatus();
        *result = record(version, std::to_string(status));
    } else if (command == "block") {
        if (mOnBlock) mOnBlock();
        // The temporary promise lives until the end of this statement and is never fulfilled, so
        // the wait never returns and keeps its serving thread.
        std::promise<void>().get_future().wait();
    } else {
        return ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_UNSUPPORTED_OPERATION, command.c_str());
    }
    return ndk::ScopedAStatus::ok();
}

int serveTouchscreen(const char* name, std::function<void()> onReady, std::function<void()> onBlock) {
    // Must precede the pool's start. Commands that wait each hold a thread, so other calls need
    // spare ones.
    ABinderProcess_setThreadPoolMaxThreadCount(4);
    ABinderProcess_startThreadPool();
    auto service = ndk::SharedRefBase::make<TestTouchscreen>(std::move(onBlock));
    const binder_exception_t added = AServiceManager_addService(service->asBinder().get(), name);
    // Binder exceptions are negative, so EX_ILLEGAL_STATE (-5) gives 15, distinct from the 3
    // below.
    if (added != EX_NONE) return 10 + (-added);
    if (onReady) onReady();
    ABinderProcess_joinThreadPool();
    return 3;
}

RecordingCallback::~RecordingCallback() {
    if (mDestruction == nullptr) return;
    // Notifying under the lock keeps a waiter from returning before notify_all is done. The
    // Destruction must outlive this object.
    std::lock_guard<std::mutex> lock(mDestruction->mutex);
    mDestruction->destroyed = true;
    mDestruction->changed.notify_all();
}

ndk::ScopedAStatus RecordingCallback::notifyTHPEvents(int32_t first, int32_t second) {
    return notifyTPEvents(first, second, "thp");
}

ndk::ScopedAStatus RecordingCallback::notifyTPEvents(int32_t first, int32_t second, const std::string& text) {
    std::lock_guard<std::mutex> lock(mMutex);
    // The caller's ids belong to the call this thread is serving, so they are read here, not in
    // waitFor.
    mEvents.push_back(Event{first, second, text, AIBinder_getCallingUid(), AIBinder_getCallingPid()});
    mArrived.notify_all();
    return ndk::ScopedAStatus::ok();
}

// Returns a copy, possibly longer than count. There is no time-out; events already recorded count.
std::vector<RecordingCallback::Event> RecordingCallback::waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);
    mArrived.wait(lock, [&] { return mEvents.size() >= count; });
    return mEvents;
}

ndk::ScopedAStatus RecordingGripCallback::notifyGripEvents(const std::vector<int32_t>& data) {
    std::lock_guard<std::mutex> lock(mMutex);
    mEvents.push_back(data);
    mArrived.notify_all();
    return ndk::ScopedAStatus::ok();
}

std::vector<std::vector<int32_t>> RecordingGripCallback::waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);
    mArrived.wait(lock, [&] { return mEvents.size() >= count; });
    return mEvents;
}

}  // namespace xproc
