// The status object behind AStatus and the constructors the runtime uses internally.
#pragma once

#include <android/binder_status.h>

#include <string>

struct AStatus {
    binder_exception_t exception = EX_NONE;
    // The service-specific error, meaningful for EX_SERVICE_SPECIFIC only.
    int32_t errorCode = 0;
    // The transport status, meaningful for EX_TRANSACTION_FAILED only.
    binder_status_t status = STATUS_OK;
    std::string message;
};

namespace hostbinder {

// The process-wide success object. It is never freed: AStatus_delete ignores it.
AStatus* sharedOkStatus();

// A status holding exactly these fields; success (EX_NONE) gives the shared object whatever the other fields.
AStatus* makeStatus(binder_exception_t exception, int32_t errorCode, binder_status_t status, std::string message);

}  // namespace hostbinder
