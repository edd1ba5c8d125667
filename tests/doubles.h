// Recording implementations of the package's three interfaces: the callbacks are the installed mocks, recording
// each call unless a test sets expectations of its own.
#pragma once

#include <aidl/vendor/quarn/hardware/tp/BnTouchscreen.h>
#include <aidl/vendor/quarn/hardware/tp/testing/Mocks.h>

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

// Records each call as "name(arguments)" and answers with values derived from its inputs, so that a value
// carried in the wrong place or of the wrong kind shows in the result. Keeps the registered callbacks.
class RecordingTouchscreen : public BnTouchscreen, public Recorder, public Counted<RecordingTouchscreen> {
   public:
    ndk::ScopedAStatus hwSetFeatureConfig(int32_t feature, const std::string& config, int32_t* result) override;
    ndk::ScopedAStatus hwTsCalibrationTest(int32_t testType, ITPIntString* result) override;
    ndk::ScopedAStatus hwTsCapacitanceMmiTest(ITPIntString* result) override;
    ndk::ScopedAStatus hwTsCapacitanceRunningTest(int32_t runningTestType, ITPIntString* result) override;
    ndk::ScopedAStatus hwTsGetChipInfo(ITPIntString* result) override;
    ndk::ScopedAStatus hwTsGetEasyWakeupGestureData(std::vector<int32_t>* gestureData, bool* result) override;
    ndk::ScopedAStatus hwTsGetGripData(std::vector<int32_t>* gripData, bool* result) override;
    ndk::ScopedAStatus hwTsGetRoiData(std::vector<int32_t>* roiData, bool* result) override;
    ndk::ScopedAStatus hwTsRunCommand(const std::string& command, const std::string& argument,
                                      ITPIntString* result) override;
    ndk::ScopedAStatus hwTsSetAftAlgoOrientation(int32_t orientation, int32_t* result) override;
    ndk::ScopedAStatus hwTsSetAftAlgoState(int32_t state, int32_t* result) override;
    ndk::ScopedAStatus hwTsSetAftConfig(const std::string& config, int32_t* result) override;
    ndk::ScopedAStatus hwTsSetCallback(const std::shared_ptr<ITPCallback>& callback, int32_t* result) override;
    ndk::ScopedAStatus hwTsSetCoverMode(bool enable, bool* result) override;
    ndk::ScopedAStatus hwTsSetCoverWindowSize(bool enable, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                                              bool* result) override;
    ndk::ScopedAStatus hwTsSetDozeMode(int32_t mode, int32_t arg1, int32_t arg2, bool* result) override;
    ndk::ScopedAStatus hwTsSetEasyWakeupGesture(int32_t gestures, bool* result) override;
    ndk::ScopedAStatus hwTsSetEasyWakeupGestureReportEnable(bool enable, bool* result) override;
    ndk::ScopedAStatus hwTsSetGloveMode(bool enable, bool* result) override;
    ndk::ScopedAStatus hwTsSetGripCallback(const std::shared_ptr<ITPGripCallback>& callback, int32_t* result) override;
    ndk::ScopedAStatus hwTsSetRoiEnable(bool enable, bool* result) override;
    ndk::ScopedAStatus hwTsSnrTest(int32_t* result) override;
    ndk::ScopedAStatus hwTsStylusCalibrationMmiTest(ITPIntString* result) override;
    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override;

    std::shared_ptr<ITPCallback> callback() const;
    std::shared_ptr<ITPGripCallback> gripCallback() const;
    // The length the out arrays take in the answer, whatever length arrived.
    void setArrayAnswerLength(size_t length) { mArrayLength = length; }

   private:
    template <typename... A>
    ndk::ScopedAStatus note(const char* name, const A&... args);
    ndk::ScopedAStatus fillArray(const char* name, std::vector<int32_t>* data, bool* result);

    mutable std::mutex mCallbackMutex;
    std::shared_ptr<ITPCallback> mCallback;
    std::shared_ptr<ITPGripCallback> mGripCallback;
    std::atomic<size_t> mArrayLength{SIZE_MAX};
};

// The value dump answers with, to show that a dump reached the object.
constexpr binder_status_t kDumpAnswer = 4242;

}  // namespace tptest
