// Recording implementations of the package's three interfaces: the callbacks are the installed mocks, recording
// each call unless a test sets expectations of its own; the service is the installed recording service.
#pragma once

#include <aidl/vendor/quarn/hardware/tp/testing/Mocks.h>
#include <aidl/vendor/quarn/hardware/tp/testing/RecordingTouchscreen.h>

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace tptest {

using aidl::vendor::quarn::hardware::tp::BnTouchscreen;
using aidl::vendor::quarn::hardware::tp::BnTPCallback;
using aidl::vendor::quarn::hardware::tp::BnTPGripCallback;
using aidl::vendor::quarn::hardware::tp::ITouchscreen;
using aidl::vendor::quarn::hardware::tp::ITPCallback;
using aidl::vendor::quarn::hardware::tp::ITPGripCallback;
using aidl::vendor::quarn::hardware::tp::ITPIntString;

// What an implementation was called with, one line per call, and the status it answers with.
class Recorder {
   public:
    void record(const std::string& call) {
        std::lock_guard<std::mutex> lock(mMutex);
        mCalls.push_back(call);
    }
    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls;
    }
    std::string last() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls.empty() ? "" : mCalls.back();
    }
    size_t count() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls.size();
    }
    // The status the implementation returns from now on: success (0), or a service-specific error.
    void answerWith(int32_t serviceError) { mError = serviceError; }
    ndk::ScopedAStatus answer() const {
        return mError == 0 ? ndk::ScopedAStatus::ok() : ndk::ScopedAStatus::fromServiceSpecificError(mError);
    }

   private:
    mutable std::mutex mMutex;
    std::vector<std::string> mCalls;
    std::atomic<int32_t> mError{0};
};

std::string join(const std::vector<int32_t>& values);

// By default each records "name(arguments)" and answers as the Recorder says.
class RecordingCallback : public ::testing::NiceMock<aidl::vendor::quarn::hardware::tp::testing::MockTPCallback>,
                          public Recorder,
                          public Counted<RecordingCallback> {
   public:
    RecordingCallback();
    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override;
};

class RecordingGripCallback
    : public ::testing::NiceMock<aidl::vendor::quarn::hardware::tp::testing::MockTPGripCallback>,
      public Recorder,
      public Counted<RecordingGripCallback> {
   public:
    RecordingGripCallback();
    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override;
};

// The installed recording service (testing/RecordingTouchscreen.h), counted, its dump answering kDumpAnswer.
class RecordingTouchscreen : public aidl::vendor::quarn::hardware::tp::testing::RecordingTouchscreen,
                             public Counted<RecordingTouchscreen> {
   public:
    RecordingTouchscreen();
};

// The value dump answers with, to show that a dump reached the object.
constexpr binder_status_t kDumpAnswer = 4242;

}  // namespace tptest
