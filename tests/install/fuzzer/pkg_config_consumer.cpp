// Builds against the installed service fuzzer with pkg-config alone (no CMake, no libFuzzer): one call runs an
// input's steps against the fake service, which passes, then against a planted hang, which is found.
#include <aidl/vendor/quarn/hardware/tp/testing/FakeTouchscreen.h>
#include <aidl/vendor/quarn/hardware/tp/testing/ServiceFuzzer.h>

#include <cstdio>
#include <cstdlib>

#include "planted_touchscreen.h"

using namespace aidl::vendor::quarn::hardware::tp::testing;

int main() {
    // Glove mode on, the version, then hwTsSetAftConfig("").
    const uint8_t data[] = {18, 1, 240, 11, 0};
    const FuzzReport sound = fuzzTouchscreen(ndk::SharedRefBase::make<FakeTouchscreen>(), data, sizeof data);
    const FuzzReport hang = fuzzTouchscreen(ndk::SharedRefBase::make<planted::HangingTouchscreen>(), data, sizeof data);
    std::printf("%s%s", describe(sound).c_str(), describe(hang).c_str());
    // The hung call stays behind: leave without running static destructors under it.
    std::fflush(stdout);
    std::_Exit(sound.fault == FuzzFault::kNone && hang.fault == FuzzFault::kHang ? 0 : 1);
}
