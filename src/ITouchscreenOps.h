// The wire table of ITouchscreen, in a header of its own so that whatever else lists the operations can check
// at build time that it lists the same members in the same order (Operations::codeOf).
#pragma once

#include <aidl/vendor/quarn/hardware/tp/ITouchscreen.h>

#include "Transaction.h"

namespace aidl::vendor::quarn::hardware::tp {
namespace {

// The wire table of the service: each operation's code; its request and reply follow from its signature.
using TouchscreenOps =
        Operations<ITouchscreen, /*oneway=*/false, Op<1, &ITouchscreen::hwSetFeatureConfig>,
                   Op<2, &ITouchscreen::hwTsCalibrationTest>, Op<3, &ITouchscreen::hwTsCapacitanceMmiTest>,
                   Op<4, &ITouchscreen::hwTsCapacitanceRunningTest>, Op<5, &ITouchscreen::hwTsGetChipInfo>,
                   Op<6, &ITouchscreen::hwTsGetEasyWakeupGestureData>, Op<7, &ITouchscreen::hwTsGetGripData>,
                   Op<8, &ITouchscreen::hwTsGetRoiData>, Op<9, &ITouchscreen::hwTsRunCommand>,
                   Op<10, &ITouchscreen::hwTsSetAftAlgoOrientation>, Op<11, &ITouchscreen::hwTsSetAftAlgoState>,
                   Op<12, &ITouchscreen::hwTsSetAftConfig>, Op<13, &ITouchscreen::hwTsSetCallback>,
                   Op<14, &ITouchscreen::hwTsSetCoverMode>, Op<15, &ITouchscreen::hwTsSetCoverWindowSize>,
                   Op<16, &ITouchscreen::hwTsSetDozeMode>, Op<17, &ITouchscreen::hwTsSetEasyWakeupGesture>,
                   Op<18, &ITouchscreen::hwTsSetEasyWakeupGestureReportEnable>, Op<19, &ITouchscreen::hwTsSetGloveMode>,
                   Op<20, &ITouchscreen::hwTsSetGripCallback>, Op<21, &ITouchscreen::hwTsSetRoiEnable>,
                   Op<22, &ITouchscreen::hwTsSnrTest>, Op<23, &ITouchscreen::hwTsStylusCalibrationMmiTest>>;

}  // namespace
}  // namespace aidl::vendor::quarn::hardware::tp
