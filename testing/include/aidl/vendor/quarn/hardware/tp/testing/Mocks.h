// GoogleMock classes of the three interfaces, for tests of clients and services. Each derives from the stub base,
// so a mock can be called directly, sit behind a loopback or be published over the binder driver; every operation
// is a MOCK_METHOD and answers success with its out-parameters untouched until the test says otherwise
// (ON_CALL / EXPECT_CALL).
//
// Ownership: make them with ndk::SharedRefBase::make, as any binder object. Threads: GoogleMock's own rules; a
// mock entered on binder threads records calls from any of them, and expectations are set before it is shared.
#pragma once

#include <aidl/vendor/quarn/hardware/tp/BnTPCallback.h>
#include <aidl/vendor/quarn/hardware/tp/BnTPGripCallback.h>
#include <aidl/vendor/quarn/hardware/tp/BnTouchscreen.h>
#include <gmock/gmock.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace aidl::vendor::quarn::hardware::tp::testing {

namespace detail {
// The default answer of every mocked operation, whatever its arguments.
struct AnswerOk {
    // The forwarding pack binds to argument lists of every length and value category, so one
    // functor serves signatures as different as hwTsSnrTest(result) and the six-argument
    // hwTsSetCoverWindowSize. The pack is unnamed, hence nothing can be written through a result
    // pointer here.
    template <typename... Args>
    ndk::ScopedAStatus operator()(Args&&...) const {
        // Builds a fresh status per call because ScopedAStatus can only be moved: a stored one, as
        // with Return(ByMove(...)), would serve a single call.
        return ndk::ScopedAStatus::ok();
    }
};
}  // namespace detail

// An operation appears twice, as a MOCK_METHOD and as an ON_CALL in the constructor. With the
// ON_CALL left out, GoogleMock would return a default-constructed ScopedAStatus, which holds no
// status and is not OK.
class MockTouchscreen : public BnTouchscreen {
   public:
    // Set in the constructor, these defaults exist before a test can reach the mock. GoogleMock
    // tries the newest ON_CALL first, so one added by a test wins. They expect nothing: a
    // StrictMock still fails on a call without an EXPECT_CALL.
    MockTouchscreen() {
        // Naming the method without an argument list matches all arguments; this form works only
        // while the method is not overloaded.
        ON_CALL(*this, hwSetFeatureConfig).WillByDefault(detail::AnswerOk());
        ON_CALL(*this, hwTsCalibrationTest).WillByDefault(detail::AnswerOk());
        ON_CALL(*this, hwTsCapacitanceMmiTest).WillByDefault(detail::AnswerOk());
        ON_CALL(*this, hwTsCapacitanceRunningTest).WillByDefault(detail::AnswerOk());
        ON_CALL(*this, hwTsGetChipInfo).WillByDefault(detail::AnswerOk());
        // A caller that passes an empty vector and false gets an OK status with both unchanged,
        // whereas FakeTouchscreen would answer true here.
        ON_CALL(*this, hwTsGetEasyWakeupGestureData).WillByDefault(detail::AnswerOk());
        ON_CALL(*this, hwTsGetGripData).WillByDefault(detail::AnswerOk());
        ON_CALL(*this, hwTsGetRoiData).WillByDefault(detail::AnswerOk());
        ON_CALL(*this, hwTsRunCommand).WillByDefault(detail::AnswerOk());
        ON_CALL(*this, hwTsSetAftAlgoOrientation).WillByDefault(detail::AnswerOk());
        ON_CALL(*this, hwTsSetAftAlgoState).WillByDefault(detail::AnswerOk());
        ON_CALL(*this, hwTsSetAftConfig).WillByDefault(detail::AnswerOk());
        // The callback is neither kept nor called by default; a test that wants to send events
        // through it must save the argument in its own action.
        ON_CALL(*this, hwTsSetCallback).WillByDefault(detail::AnswerOk());
        ON_CALL(*this, hwTsSetCoverMode).WillByDefault(detail::AnswerOk());
        ON_CALL(*this, hwTsSetCoverWindowSize).WillByDefault(detail::AnswerOk());
        ON_CALL(*this, hwTsSetDozeMode).WillByDefault(detail::AnswerOk());
        ON_CALL(*this, hwTsSetEasyWakeupGesture).WillByDefault(detail::AnswerOk());
        ON_CALL(*this, hwTsSetEasyWakeupGestureReportEnable).WillByDefault(detail::AnswerOk());
        ON_CALL(*this, hwTsSetGloveMode).WillByDefault(detail::AnswerOk());
        ON_CALL(*this, hwTsSetGripCallback).WillByDefault(detail::AnswerOk());
        ON_CALL(*this, hwTsSetRoiEnable).WillByDefault(detail::AnswerOk());
        ON_CALL(*this, hwTsSnrTest).WillByDefault(detail::AnswerOk());
        ON_CALL(*this, hwTsStylusCalibrationMmiTest).WillByDefault(detail::AnswerOk());
    }

    // The result pointer is an ordinary argument, here index 2, so an action sets it with
    // SetArgPointee<2>. The override qualifier stops the build if the interface's signature
    // changes.
    MOCK_METHOD(ndk::ScopedAStatus, hwSetFeatureConfig, (int32_t feature, const std::string& config, int32_t* result),
                (override));
    MOCK_METHOD(ndk::ScopedAStatus, hwTsCalibrationTest, (int32_t testType, ITPIntString* result), (override));
    MOCK_METHOD(ndk::ScopedAStatus, hwTsCapacitanceMmiTest, (ITPIntString * result), (override));
    MOCK_METHOD(ndk::ScopedAStatus, hwTsCapacitanceRunningTest, (int32_t runningTestType, ITPIntString* result),
                (override));
    MOCK_METHOD(ndk::ScopedAStatus, hwTsGetChipInfo, (ITPIntString * result), (override));
    // SetArgPointee<0> replaces the whole vector, its length included. FakeTouchscreen instead
    // keeps a non-empty caller's length: two stored values read into four slots give two values
    // and two zeros.
    MOCK_METHOD(ndk::ScopedAStatus, hwTsGetEasyWakeupGestureData, (std::vector<int32_t> * gestureData, bool* result),
                (override));
    MOCK_METHOD(ndk::ScopedAStatus, hwTsGetGripData, (std::vector<int32_t> * gripData, bool* result), (override));
    MOCK_METHOD(ndk::ScopedAStatus, hwTsGetRoiData, (std::vector<int32_t> * roiData, bool* result), (override));
    MOCK_METHOD(ndk::ScopedAStatus, hwTsRunCommand,
                (const std::string& command, const std::string& argument, ITPIntString* result), (override));
    MOCK_METHOD(ndk::ScopedAStatus, hwTsSetAftAlgoOrientation, (int32_t orientation, int32_t* result), (override));
    MOCK_METHOD(ndk::ScopedAStatus, hwTsSetAftAlgoState, (int32_t state, int32_t* result), (override));
    MOCK_METHOD(ndk::ScopedAStatus, hwTsSetAftConfig, (const std::string& config, int32_t* result), (override));
    // Matching on the pointer compares object identity, and a callback that crossed a proxy need
    // not be the client's own object.
    MOCK_METHOD(ndk::ScopedAStatus, hwTsSetCallback, (const std::shared_ptr<ITPCallback>& callback, int32_t* result),
                (override));
    MOCK_METHOD(ndk::ScopedAStatus, hwTsSetCoverMode, (bool enable, bool* result), (override));
    // An expectation with arguments needs a matcher for result too, as in (true, 0, 0, 10, 20, _).
    MOCK_METHOD(ndk::ScopedAStatus, hwTsSetCoverWindowSize,
                (bool enable, int32_t x0, int32_t y0, int32_t x1, int32_t y1, bool* result), (override));
    MOCK_METHOD(ndk::ScopedAStatus, hwTsSetDozeMode, (int32_t mode, int32_t arg1, int32_t arg2, bool* result),
                (override));
    MOCK_METHOD(ndk::ScopedAStatus, hwTsSetEasyWakeupGesture, (int32_t gestures, bool* result), (override));
    MOCK_METHOD(ndk::ScopedAStatus, hwTsSetEasyWakeupGestureReportEnable, (bool enable, bool* result), (override));
    MOCK_METHOD(ndk::ScopedAStatus, hwTsSetGloveMode, (bool enable, bool* result), (override));
    MOCK_METHOD(ndk::ScopedAStatus, hwTsSetGripCallback,
                (const std::shared_ptr<ITPGripCallback>& callback, int32_t* result), (override));
    MOCK_METHOD(ndk::ScopedAStatus, hwTsSetRoiEnable, (bool enable, bool* result), (override));
    MOCK_METHOD(ndk::ScopedAStatus, hwTsSnrTest, (int32_t * result), (override));
    MOCK_METHOD(ndk::ScopedAStatus, hwTsStylusCalibrationMmiTest, (ITPIntString * result), (override));
};

// The OK default matters to CallbackList::broadcast, which counts a callback that answers OK,
// leaves out one that fails and drops one that answers STATUS_DEAD_OBJECT.
class MockTPCallback : public BnTPCallback {
   public:
    MockTPCallback() {
        ON_CALL(*this, notifyTHPEvents).WillByDefault(detail::AnswerOk());
        ON_CALL(*this, notifyTPEvents).WillByDefault(detail::AnswerOk());
    }

    // FakeTouchscreen::pushTouch(7, 0) arrives here as first 7 and second 0.
    MOCK_METHOD(ndk::ScopedAStatus, notifyTHPEvents, (int32_t first, int32_t second), (override));
    MOCK_METHOD(ndk::ScopedAStatus, notifyTPEvents, (int32_t first, int32_t second, const std::string& text),
                (override));
};

class MockTPGripCallback : public BnTPGripCallback {
   public:
    // With this default, a registered mock counts as having taken the event in
    // FakeTouchscreen::pushGrip without further setup.
    MockTPGripCallback() { ON_CALL(*this, notifyGripEvents).WillByDefault(detail::AnswerOk()); }

    // The data is passed by reference, so a test that looks at it after the call should copy it,
    // for example with SaveArg<0>.
    MOCK_METHOD(ndk::ScopedAStatus, notifyGripEvents, (const std::vector<int32_t>& data), (override));
};

}  // namespace aidl::vendor::quarn::hardware::tp::testing
