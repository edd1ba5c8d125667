// A fake touchscreen service for client tests: it keeps every mode and setting it is given (modes() reads them
// back), answers the data reads from what the test set, registers callbacks in a CallbackList each, and pushes
// events to them when the test asks. Tests, chip information and commands answer {0, "<operation>"}; derive
// from it to answer otherwise. Header-only, over the interface library alone (no GoogleMock).
//
// Ownership: make it with ndk::SharedRefBase::make; it holds the callbacks registered with it. Threads: any
// thread may call any member, binder threads included; one mutex guards the modes and none is held while a
// callback is called. Errors: every operation succeeds; a null or dead callback's registration answers -1.
#pragma once

#include <aidl/vendor/quarn/hardware/tp/BnTouchscreen.h>
#include <aidl/vendor/quarn/hardware/tp/CallbackList.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace aidl::vendor::quarn::hardware::tp::testing {

// What the set operations were last given.
struct TouchscreenModes {
    bool glove = false;
    bool cover = false;
    bool coverWindowEnabled = false;
    std::array<int32_t, 4> coverWindow{};  // x0, y0, x1, y1
    std::array<int32_t, 3> doze{};         // mode, arg1, arg2
    int32_t gestures = 0;
    bool gestureReport = false;
    bool roi = false;
    int32_t aftOrientation = 0;
    int32_t aftState = 0;
    std::string aftConfig;
    std::map<int32_t, std::string> features;  // hwSetFeatureConfig, by feature
};

class FakeTouchscreen : public BnTouchscreen {
   public:
    TouchscreenModes modes() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mModes;
    }
    // Back to the modes of a new fake: every setting off or zero, no feature configuration.
    void resetModes() {
        std::lock_guard<std::mutex> lock(mMutex);
        mModes = TouchscreenModes{};
    }

    // What hwTsGet*Data answer. Each fills the caller's length (padding with zeros), or the whole array when the
    // caller asked for none; hwTsGetRoiData answers false and nothing while ROI reporting is off.
    enum class Data { Gesture, Grip, Roi };
    void setData(Data data, std::vector<int32_t> values) {
        std::lock_guard<std::mutex> lock(mMutex);
        mData[static_cast<size_t>(data)] = std::move(values);
    }

    // Events to every registered callback of the kind; each returns how many callbacks took it. pushGrip also
    // becomes what hwTsGetGripData answers.
    size_t pushTouch(int32_t x, int32_t y) {
        return mTouch.broadcast([&](ITPCallback& callback) { return callback.notifyTHPEvents(x, y); });
    }
    size_t pushTPEvent(int32_t first, int32_t second, const std::string& text) {
        return mTouch.broadcast([&](ITPCallback& callback) { return callback.notifyTPEvents(first, second, text); });
    }
    size_t pushGrip(const std::vector<int32_t>& values) {
        setData(Data::Grip, values);
        return mGrip.broadcast([&](ITPGripCallback& callback) { return callback.notifyGripEvents(values); });
    }

    size_t touchCallbackCount() const { return mTouch.count(); }
    size_t gripCallbackCount() const { return mGrip.count(); }
    // Waits until at least touch and grip callbacks have been registered, or timeout: whether they were.
    bool waitForCallbacks(size_t touch, size_t grip, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mRegistered.wait_for(lock, timeout, [&] { return mTouch.count() >= touch && mGrip.count() >= grip; });
    }

    ndk::ScopedAStatus hwSetFeatureConfig(int32_t feature, const std::string& config, int32_t* result) override {
        return set([&](TouchscreenModes& m) { m.features[feature] = config; }, result, 0);
    }
    ndk::ScopedAStatus hwTsCalibrationTest(int32_t, ITPIntString* result) override {
        return answer("hwTsCalibrationTest", result);
    }
    ndk::ScopedAStatus hwTsCapacitanceMmiTest(ITPIntString* result) override {
        return answer("hwTsCapacitanceMmiTest", result);
    }
    ndk::ScopedAStatus hwTsCapacitanceRunningTest(int32_t, ITPIntString* result) override {
        return answer("hwTsCapacitanceRunningTest", result);
    }
    ndk::ScopedAStatus hwTsGetChipInfo(ITPIntString* result) override { return answer("hwTsGetChipInfo", result); }
    ndk::ScopedAStatus hwTsGetEasyWakeupGestureData(std::vector<int32_t>* gestureData, bool* result) override {
        return read(Data::Gesture, gestureData, result);
    }
    ndk::ScopedAStatus hwTsGetGripData(std::vector<int32_t>* gripData, bool* result) override {
        return read(Data::Grip, gripData, result);
    }
    ndk::ScopedAStatus hwTsGetRoiData(std::vector<int32_t>* roiData, bool* result) override {
        return read(Data::Roi, roiData, result);
    }
    ndk::ScopedAStatus hwTsRunCommand(const std::string&, const std::string&, ITPIntString* result) override {
        return answer("hwTsRunCommand", result);
    }
    ndk::ScopedAStatus hwTsSetAftAlgoOrientation(int32_t orientation, int32_t* result) override {
        return set([&](TouchscreenModes& m) { m.aftOrientation = orientation; }, result, 0);
    }
    ndk::ScopedAStatus hwTsSetAftAlgoState(int32_t state, int32_t* result) override {
        return set([&](TouchscreenModes& m) { m.aftState = state; }, result, 0);
    }
    ndk::ScopedAStatus hwTsSetAftConfig(const std::string& config, int32_t* result) override {
        return set([&](TouchscreenModes& m) { m.aftConfig = config; }, result, 0);
    }
    ndk::ScopedAStatus hwTsSetCallback(const std::shared_ptr<ITPCallback>& callback, int32_t* result) override {
        return subscribe(mTouch, callback, result);
    }
    ndk::ScopedAStatus hwTsSetCoverMode(bool enable, bool* result) override {
        return set([&](TouchscreenModes& m) { m.cover = enable; }, result, true);
    }
    // Answers whether the window is well formed (x0 <= x1 and y0 <= y1); kept either way.
    ndk::ScopedAStatus hwTsSetCoverWindowSize(bool enable, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                                              bool* result) override {
        return set(
                [&](TouchscreenModes& m) {
                    m.coverWindowEnabled = enable;
                    m.coverWindow = {x0, y0, x1, y1};
                },
                result, x0 <= x1 && y0 <= y1);
    }
    ndk::ScopedAStatus hwTsSetDozeMode(int32_t mode, int32_t arg1, int32_t arg2, bool* result) override {
        return set([&](TouchscreenModes& m) { m.doze = {mode, arg1, arg2}; }, result, true);
    }
    ndk::ScopedAStatus hwTsSetEasyWakeupGesture(int32_t gestures, bool* result) override {
        return set([&](TouchscreenModes& m) { m.gestures = gestures; }, result, true);
    }
    ndk::ScopedAStatus hwTsSetEasyWakeupGestureReportEnable(bool enable, bool* result) override {
        return set([&](TouchscreenModes& m) { m.gestureReport = enable; }, result, true);
    }
    ndk::ScopedAStatus hwTsSetGloveMode(bool enable, bool* result) override {
        return set([&](TouchscreenModes& m) { m.glove = enable; }, result, true);
    }
    ndk::ScopedAStatus hwTsSetGripCallback(const std::shared_ptr<ITPGripCallback>& callback, int32_t* result) override {
        return subscribe(mGrip, callback, result);
    }
    ndk::ScopedAStatus hwTsSetRoiEnable(bool enable, bool* result) override {
        return set([&](TouchscreenModes& m) { m.roi = enable; }, result, true);
    }
    ndk::ScopedAStatus hwTsSnrTest(int32_t* result) override {
        *result = 0;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus hwTsStylusCalibrationMmiTest(ITPIntString* result) override {
        return answer("hwTsStylusCalibrationMmiTest", result);
    }

   private:
    template <typename Change, typename Result>
    ndk::ScopedAStatus set(Change change, Result* result, Result value) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            change(mModes);
        }
        *result = value;
        return ndk::ScopedAStatus::ok();
    }
    static ndk::ScopedAStatus answer(const char* operation, ITPIntString* result) {
        result->intValue = 0;
        result->stringValue = operation;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus read(Data data, std::vector<int32_t>* out, bool* result) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (data == Data::Roi && !mModes.roi) {
            out->clear();
            *result = false;
            return ndk::ScopedAStatus::ok();
        }
        const std::vector<int32_t>& source = mData[static_cast<size_t>(data)];
        if (out->empty()) out->resize(source.size());
        for (size_t i = 0; i < out->size(); ++i) (*out)[i] = i < source.size() ? source[i] : 0;
        *result = true;
        return ndk::ScopedAStatus::ok();
    }
    template <typename Callback>
    ndk::ScopedAStatus subscribe(CallbackList<Callback>& list, const std::shared_ptr<Callback>& callback,
                                 int32_t* result) {
        *result = list.add(callback) == STATUS_OK ? 0 : -1;
        // Taken and released so that a waiter cannot miss the change between its check and its wait.
        { std::lock_guard<std::mutex> lock(mMutex); }
        mRegistered.notify_all();
        return ndk::ScopedAStatus::ok();
    }

    CallbackList<ITPCallback> mTouch;
    CallbackList<ITPGripCallback> mGrip;
    mutable std::mutex mMutex;
    std::condition_variable mRegistered;
    TouchscreenModes mModes;
    std::array<std::vector<int32_t>, 3> mData;
};

}  // namespace aidl::vendor::quarn::hardware::tp::testing
