// The package's three interface families as type parameters, for the typed tests that every family must pass.
#pragma once

#include <aidl/vendor/quarn/hardware/tp/BpTPCallback.h>
#include <aidl/vendor/quarn/hardware/tp/BpTPGripCallback.h>
#include <aidl/vendor/quarn/hardware/tp/BpTouchscreen.h>
#include <gtest/gtest.h>

#include "doubles.h"

namespace tptest {

namespace tp = aidl::vendor::quarn::hardware::tp;

// A family's classes, its implementation of the tests' own and its first code past the operations.
template <typename Interface, typename Proxy, typename DefaultImpl, typename Recording, transaction_code_t firstUnknown>
struct FamilyOf {
    using I = Interface;
    using Bp = Proxy;
    using Default = DefaultImpl;
    using Impl = Recording;
    static constexpr transaction_code_t kFirstUnknown = firstUnknown;
};

// Each descriptor is written out here, so that a test can hold the interface's own against it.
struct TouchscreenFamily
    : FamilyOf<tp::ITouchscreen, tp::BpTouchscreen, tp::ITouchscreenDefault, RecordingTouchscreen, 24> {
    static constexpr const char* kDescriptor = "vendor.quarn.hardware.tp.ITouchscreen";
};
struct CallbackFamily : FamilyOf<tp::ITPCallback, tp::BpTPCallback, tp::ITPCallbackDefault, RecordingCallback, 3> {
    static constexpr const char* kDescriptor = "vendor.quarn.hardware.tp.ITPCallback";
};
struct GripCallbackFamily
    : FamilyOf<tp::ITPGripCallback, tp::BpTPGripCallback, tp::ITPGripCallbackDefault, RecordingGripCallback, 2> {
    static constexpr const char* kDescriptor = "vendor.quarn.hardware.tp.ITPGripCallback";
};

using Families = ::testing::Types<TouchscreenFamily, CallbackFamily, GripCallbackFamily>;

}  // namespace tptest
