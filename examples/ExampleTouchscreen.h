// An example touchscreen service, built on the fake service of the test doubles, which keeps the panel's modes and
// settings and the registered callbacks. On top of it the example answers the tests and the chip information with
// plausible records, pushes a touch-panel event to every touch callback for each mode change, and takes touch or
// grip events injected with hwTsRunCommand("inject_touch", "x,y") or hwTsRunCommand("inject_grip",
// "v1,v2,..."). hwTsRunCommand("dump", "") answers the state as dump() writes it, for transports that cannot pass
// a descriptor.
//
// Callbacks are kept in registration order (registering one again does nothing). A callback whose process died is
// dropped, on its death notice or when a push answers STATUS_DEAD_OBJECT; one whose process is dead when it is
// registered is not kept (the registration answers -1, as for a null callback).
//
// Threads: any binder thread may call it; events are pushed with no lock held.
#pragma once

#include <aidl/vendor/quarn/hardware/tp/testing/FakeTouchscreen.h>

#include <string>
#include <vector>

namespace example {

using aidl::vendor::quarn::hardware::tp::ITPCallback;
using aidl::vendor::quarn::hardware::tp::ITPGripCallback;
using aidl::vendor::quarn::hardware::tp::ITPIntString;

// Event codes of notifyTPEvents: the first argument names what changed, the second its new value.
enum ModeEvent : int32_t {
    kGloveMode = 1,
    kCoverMode = 2,
    kDozeMode = 3,
    kRoiEnable = 4,
    kEasyWakeupGesture = 5,
};

class ExampleTouchscreen : public aidl::vendor::quarn::hardware::tp::testing::FakeTouchscreen {
   public:
    ExampleTouchscreen();

    ndk::ScopedAStatus hwTsCalibrationTest(int32_t testType, ITPIntString* result) override;
    ndk::ScopedAStatus hwTsCapacitanceMmiTest(ITPIntString* result) override;
    ndk::ScopedAStatus hwTsCapacitanceRunningTest(int32_t runningTestType, ITPIntString* result) override;
    ndk::ScopedAStatus hwTsGetChipInfo(ITPIntString* result) override;
    ndk::ScopedAStatus hwTsRunCommand(const std::string& command, const std::string& argument,
                                      ITPIntString* result) override;
    ndk::ScopedAStatus hwTsSetCoverMode(bool enable, bool* result) override;
    ndk::ScopedAStatus hwTsSetDozeMode(int32_t mode, int32_t arg1, int32_t arg2, bool* result) override;
    ndk::ScopedAStatus hwTsSetEasyWakeupGesture(int32_t gestures, bool* result) override;
    ndk::ScopedAStatus hwTsSetGloveMode(bool enable, bool* result) override;
    ndk::ScopedAStatus hwTsSetRoiEnable(bool enable, bool* result) override;
    ndk::ScopedAStatus hwTsSnrTest(int32_t* result) override;
    ndk::ScopedAStatus hwTsStylusCalibrationMmiTest(ITPIntString* result) override;
    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override;

    // The current state, one "name: value" line each.
    std::string describe() const;

   private:
    void pushModeEvent(ModeEvent event, int32_t value, const std::string& text);
};

}  // namespace example
