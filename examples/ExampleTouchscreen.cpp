#include "ExampleTouchscreen.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace example {
namespace {

using Modes = aidl::vendor::quarn::hardware::tp::testing::TouchscreenModes;

ITPIntString record(int32_t value, std::string text) {
    ITPIntString r;
    r.intValue = value;
    r.stringValue = std::move(text);
    return r;
}

ndk::ScopedAStatus reply(ITPIntString* result, int32_t value, std::string text) {
    *result = record(value, std::move(text));
    return ndk::ScopedAStatus::ok();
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

}  // namespace

ExampleTouchscreen::ExampleTouchscreen() {
    setData(Data::Gesture, {0x01, 540, 1200, 540, 600});
    setData(Data::Grip, {0, 0, 0, 0});
    setData(Data::Roi, {12, 18, 40, 95, 40, 12});
}

void ExampleTouchscreen::pushModeEvent(ModeEvent event, int32_t value, const std::string& text) {
    (void)pushTPEvent(event, value, text);
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsCalibrationTest(int32_t testType, ITPIntString* result) {
    return reply(result, 0, "calibration type " + std::to_string(testType) + ": pass, offset 3/255");
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsCapacitanceMmiTest(ITPIntString* result) {
    return reply(result, 0, "capacitance: 1P-rawdata pass, 2P-noise pass, 3P-open/short pass");
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsCapacitanceRunningTest(int32_t runningTestType, ITPIntString* result) {
    return reply(result, 0, "running test " + std::to_string(runningTestType) + ": pass");
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsGetChipInfo(ITPIntString* result) {
    return reply(result, 0, "example-ts-ic rev 2, firmware 0x0312, 36x18 channels");
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsRunCommand(const std::string& command, const std::string& argument,
                                                      ITPIntString* result) {
    std::vector<int32_t> values;
    if (command == "inject_touch") {
        if (!parseList(argument, &values) || values.size() != 2) {
            return ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_ARGUMENT, "inject_touch takes x,y");
        }
        (void)pushTouch(values[0], values[1]);
        return reply(result, 0, "touch injected");
    }
    if (command == "inject_grip") {
        if (!parseList(argument, &values)) {
            return ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_ARGUMENT, "inject_grip takes v1,v2,...");
        }
        (void)pushGrip(values);
        return reply(result, 0, "grip injected");
    }
    if (command == "dump") return reply(result, 0, describe());
    return reply(result, -1, "unknown command: " + command);
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsSetCoverMode(bool enable, bool* result) {
    ndk::ScopedAStatus status = FakeTouchscreen::hwTsSetCoverMode(enable, result);
    pushModeEvent(kCoverMode, enable, enable ? "cover closed" : "cover open");
    return status;
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsSetDozeMode(int32_t mode, int32_t arg1, int32_t arg2, bool* result) {
    ndk::ScopedAStatus status = FakeTouchscreen::hwTsSetDozeMode(mode, arg1, arg2, result);
    pushModeEvent(kDozeMode, mode, "doze mode " + std::to_string(mode));
    return status;
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsSetEasyWakeupGesture(int32_t gestures, bool* result) {
    ndk::ScopedAStatus status = FakeTouchscreen::hwTsSetEasyWakeupGesture(gestures, result);
    pushModeEvent(kEasyWakeupGesture, gestures, "wake-up gestures set");
    return status;
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsSetGloveMode(bool enable, bool* result) {
    ndk::ScopedAStatus status = FakeTouchscreen::hwTsSetGloveMode(enable, result);
    pushModeEvent(kGloveMode, enable, enable ? "glove mode on" : "glove mode off");
    return status;
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsSetRoiEnable(bool enable, bool* result) {
    ndk::ScopedAStatus status = FakeTouchscreen::hwTsSetRoiEnable(enable, result);
    pushModeEvent(kRoiEnable, enable, enable ? "ROI reporting on" : "ROI reporting off");
    return status;
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsSnrTest(int32_t* result) {
    *result = 42;  // dB
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsStylusCalibrationMmiTest(ITPIntString* result) {
    return reply(result, 0, "stylus calibration: pass, tilt error 0.8 deg");
}

binder_status_t ExampleTouchscreen::dump(int fd, const char**, uint32_t) {
    std::string text = describe();
    return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? STATUS_OK : STATUS_UNKNOWN_ERROR;
}

std::string ExampleTouchscreen::describe() const {
    const Modes m = modes();
    std::ostringstream out;
    auto onOff = [](bool b) { return b ? "on" : "off"; };
    out << "glove mode: " << onOff(m.glove) << "\n"
        << "cover mode: " << onOff(m.cover) << "\n"
        << "cover window: " << onOff(m.coverWindowEnabled) << " (" << m.coverWindow[0] << "," << m.coverWindow[1]
        << ")-(" << m.coverWindow[2] << "," << m.coverWindow[3] << ")\n"
        << "doze mode: " << m.doze[0] << " " << m.doze[1] << " " << m.doze[2] << "\n"
        << "wake-up gestures: 0x" << std::hex << m.gestures << std::dec << ", reporting " << onOff(m.gestureReport)
        << "\n"
        << "ROI reporting: " << onOff(m.roi) << "\n"
        << "AFT orientation " << m.aftOrientation << ", state " << m.aftState << ", config \"" << m.aftConfig << "\"\n";
    for (const auto& [feature, config] : m.features) out << "feature " << feature << ": \"" << config << "\"\n";
    out << "callbacks: touch " << touchCallbackCount() << ", grip " << gripCallbackCount() << "\n";
    return out.str();
}

}  // namespace example
