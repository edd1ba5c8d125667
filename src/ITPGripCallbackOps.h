// The wire table of ITPGripCallback, in a header of its own as ITouchscreenOps.h is, so that tpctl's description of the
// interface comes from it.
#pragma once

#include <aidl/vendor/quarn/hardware/tp/ITPGripCallback.h>

#include "Transaction.h"

namespace aidl::vendor::quarn::hardware::tp {
namespace {

// The callback's operations, one-way, each with its code; the request follows from the signature.
using TPGripCallbackOps = Operations<ITPGripCallback, /*oneway=*/true, Op<1, &ITPGripCallback::notifyGripEvents>>;

}  // namespace
}  // namespace aidl::vendor::quarn::hardware::tp
