// The wire table of ITPCallback, in a header of its own as ITouchscreenOps.h is, so that tpctl's description of the
// interface comes from it.
#pragma once

#include <aidl/vendor/quarn/hardware/tp/ITPCallback.h>

#include "Transaction.h"

namespace aidl::vendor::quarn::hardware::tp {
namespace {

// The callback's operations, one-way, each with its code; the request follows from the signature.
using TPCallbackOps = Operations<ITPCallback, /*oneway=*/true, Op<1, &ITPCallback::notifyTHPEvents>,
                                 Op<2, &ITPCallback::notifyTPEvents>>;

}  // namespace
}  // namespace aidl::vendor::quarn::hardware::tp
