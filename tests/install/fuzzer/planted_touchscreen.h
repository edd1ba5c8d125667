// Touchscreen services with one fault planted in each, for the tests that the service fuzzer finds them, in one
// process (the libFuzzer template, built against an install) and across processes (tpctl fuzz): the fake service
// of the test doubles, but
//   CrashingTouchscreen: hwTsSetDozeMode aborts the process when its mode is INT32_MIN, an extreme argument;
//   HangingTouchscreen: hwTsSetAftConfig never answers an empty configuration.
// Header-only, over the installed headers alone.
#pragma once

#include <aidl/vendor/quarn/hardware/tp/testing/FakeTouchscreen.h>

#include <climits>
#include <cstdlib>
#include <future>
#include <string>

namespace planted {

class CrashingTouchscreen : public aidl::vendor::quarn::hardware::tp::testing::FakeTouchscreen {
   public:
    ndk::ScopedAStatus hwTsSetDozeMode(int32_t mode, int32_t arg1, int32_t arg2, bool* result) override {
        if (mode == INT32_MIN) std::abort();
        return FakeTouchscreen::hwTsSetDozeMode(mode, arg1, arg2, result);
    }
};

class HangingTouchscreen : public aidl::vendor::quarn::hardware::tp::testing::FakeTouchscreen {
   public:
    ndk::ScopedAStatus hwTsSetAftConfig(const std::string& config, int32_t* result) override {
        if (config.empty()) std::promise<void>().get_future().wait();
        return FakeTouchscreen::hwTsSetAftConfig(config, result);
    }
};

}  // namespace planted
