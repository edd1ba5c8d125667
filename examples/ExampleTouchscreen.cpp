#include "ExampleTouchscreen.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <sstream>

namespace example {
namespace {

ITPIntString record(int32_t value, std::string text) {
    ITPIntString r;
    r.intValue = value;
    r.stringValue = std::move(text);
    return r;
}

// "1,2,3" as numbers; false when a field is not a 32-bit number.
bool parseList(const std::string& text, std::vector<int32_t>* values) {
    values->clear();
    std::istringstream in(text);
    std::string field;
    while (std::getline(in, field, ',')) {
        char* end = nullptr;
        errno = 0;
        long long value = std::strtoll(field.c_str(), &end, 10);
        if (field.empty() || *end != '\0' || errno != 0 || value < INT32_MIN || value > INT32_MAX) return false;
        values->push_back(static_cast<int32_t>(value));
    }
    return !values->empty();
}

// Fills an out array of the caller's length (a whole default sample when it asked for none).
void fill(const std::vector<int32_t>& source, std::vector<int32_t>* out) {
    if (out->empty()) out->resize(source.size());
    for (size_t i = 0; i < out->size(); ++i) (*out)[i] = i < source.size() ? source[i] : 0;
}

}  // namespace

void ExampleTouchscreen::pushModeEvent(ModeEvent event, int32_t value, const std::string& text) {
    std::shared_ptr<ITPCallback> callback;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        callback = mCallback;
    }
    if (callback != nullptr) (void)callback->notifyTPEvents(event, value, text);
}

ndk::ScopedAStatus ExampleTouchscreen::hwSetFeatureConfig(int32_t feature, const std::string& config,
                                                          int32_t* result) {
    std::lock_guard<std::mutex> lock(mMutex);
    mFeatures[feature] = config;
    *result = 0;
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsCalibrationTest(int32_t testType, ITPIntString* result) {
    *result = record(0, "calibration type " + std::to_string(testType) + ": pass, offset 3/255");
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsCapacitanceMmiTest(ITPIntString* result) {
    *result = record(0, "capacitance: 1P-rawdata pass, 2P-noise pass, 3P-open/short pass");
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsCapacitanceRunningTest(int32_t runningTestType, ITPIntString* result) {
    *result = record(0, "running test " + std::to_string(runningTestType) + ": pass");
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsGetChipInfo(ITPIntString* result) {
    *result = record(0, "example-ts-ic rev 2, firmware 0x0312, 36x18 channels");
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsGetEasyWakeupGestureData(std::vector<int32_t>* gestureData,
                                                                    bool* result) {
    std::lock_guard<std::mutex> lock(mMutex);
    fill(mLastGesture, gestureData);
    *result = true;
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsGetGripData(std::vector<int32_t>* gripData, bool* result) {
    std::lock_guard<std::mutex> lock(mMutex);
    fill(mGripData, gripData);
    *result = true;
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsGetRoiData(std::vector<int32_t>* roiData, bool* result) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mRoi) {
        *result = false;
        roiData->clear();
        return ndk::ScopedAStatus::ok();
    }
    fill({12, 18, 40, 95, 40, 12}, roiData);
    *result = true;
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsRunCommand(const std::string& command, const std::string& argument,
                                                      ITPIntString* result) {
    std::vector<int32_t> values;
    if (command == "inject_touch") {
        if (!parseList(argument, &values) || values.size() != 2) {
            return ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_ARGUMENT, "inject_touch takes x,y");
        }
        std::shared_ptr<ITPCallback> callback;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            callback = mCallback;
        }
        if (callback != nullptr) (void)callback->notifyTHPEvents(values[0], values[1]);
        *result = record(0, "touch injected");
        return ndk::ScopedAStatus::ok();
    }
    if (command == "inject_grip") {
        if (!parseList(argument, &values)) {
            return ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_ARGUMENT,
                                                                    "inject_grip takes v1,v2,...");
        }
        std::shared_ptr<ITPGripCallback> callback;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mGripData = values;
            callback = mGripCallback;
        }
        if (callback != nullptr) (void)callback->notifyGripEvents(values);
        *result = record(0, "grip injected");
        return ndk::ScopedAStatus::ok();
    }
    *result = record(-1, "unknown command: " + command);
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsSetAftAlgoOrientation(int32_t orientation, int32_t* result) {
    std::lock_guard<std::mutex> lock(mMutex);
    mAftOrientation = orientation;
    *result = 0;
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsSetAftAlgoState(int32_t state, int32_t* result) {
    std::lock_guard<std::mutex> lock(mMutex);
    mAftState = state;
    *result = 0;
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsSetAftConfig(const std::string& config, int32_t* result) {
    std::lock_guard<std::mutex> lock(mMutex);
    mAftConfig = config;
    *result = 0;
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsSetCallback(const std::shared_ptr<ITPCallback>& callback,
                                                       int32_t* result) {
    std::lock_guard<std::mutex> lock(mMutex);
    mCallback = callback;
    *result = 0;
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsSetCoverMode(bool enable, bool* result) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mCover = enable;
    }
    pushModeEvent(kCoverMode, enable, enable ? "cover closed" : "cover open");
    *result = true;
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsSetCoverWindowSize(bool enable, int32_t x0, int32_t y0, int32_t x1,
                                                              int32_t y1, bool* result) {
    std::lock_guard<std::mutex> lock(mMutex);
    mCoverWindowEnabled = enable;
    mCoverWindow[0] = x0;
    mCoverWindow[1] = y0;
    mCoverWindow[2] = x1;
    mCoverWindow[3] = y1;
    *result = x0 <= x1 && y0 <= y1;
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsSetDozeMode(int32_t mode, int32_t arg1, int32_t arg2, bool* result) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mDoze[0] = mode;
        mDoze[1] = arg1;
        mDoze[2] = arg2;
    }
    pushModeEvent(kDozeMode, mode, "doze mode " + std::to_string(mode));
    *result = true;
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsSetEasyWakeupGesture(int32_t gestures, bool* result) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mGestures = gestures;
    }
    pushModeEvent(kEasyWakeupGesture, gestures, "wake-up gestures set");
    *result = true;
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsSetEasyWakeupGestureReportEnable(bool enable, bool* result) {
    std::lock_guard<std::mutex> lock(mMutex);
    mGestureReport = enable;
    *result = true;
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsSetGloveMode(bool enable, bool* result) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mGlove = enable;
    }
    pushModeEvent(kGloveMode, enable, enable ? "glove mode on" : "glove mode off");
    *result = true;
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsSetGripCallback(const std::shared_ptr<ITPGripCallback>& callback,
                                                           int32_t* result) {
    std::lock_guard<std::mutex> lock(mMutex);
    mGripCallback = callback;
    *result = 0;
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsSetRoiEnable(bool enable, bool* result) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mRoi = enable;
    }
    pushModeEvent(kRoiEnable, enable, enable ? "ROI reporting on" : "ROI reporting off");
    *result = true;
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsSnrTest(int32_t* result) {
    *result = 42;  // dB
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsStylusCalibrationMmiTest(ITPIntString* result) {
    *result = record(0, "stylus calibration: pass, tilt error 0.8 deg");
    return ndk::ScopedAStatus::ok();
}

binder_status_t ExampleTouchscreen::dump(int fd, const char**, uint32_t) {
    std::string text = describe();
    return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? STATUS_OK : STATUS_UNKNOWN_ERROR;
}

std::string ExampleTouchscreen::describe() const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::ostringstream out;
    auto onOff = [](bool b) { return b ? "on" : "off"; };
    out << "glove mode: " << onOff(mGlove) << "\n"
        << "cover mode: " << onOff(mCover) << "\n"
        << "cover window: " << onOff(mCoverWindowEnabled) << " (" << mCoverWindow[0] << "," << mCoverWindow[1]
        << ")-(" << mCoverWindow[2] << "," << mCoverWindow[3] << ")\n"
        << "doze mode: " << mDoze[0] << " " << mDoze[1] << " " << mDoze[2] << "\n"
        << "wake-up gestures: 0x" << std::hex << mGestures << std::dec << ", reporting " << onOff(mGestureReport)
        << "\n"
        << "ROI reporting: " << onOff(mRoi) << "\n"
        << "AFT orientation " << mAftOrientation << ", state " << mAftState << ", config \"" << mAftConfig
        << "\"\n";
    for (const auto& [feature, config] : mFeatures) out << "feature " << feature << ": \"" << config << "\"\n";
    out << "callbacks: touch " << (mCallback ? "registered" : "none") << ", grip "
        << (mGripCallback ? "registered" : "none") << "\n";
    return out.str();
}

}  // namespace example
