// Status objects. Success is one immortal object, so that the common outcome allocates nothing.
#include "status.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

AStatus* make(binder_exception_t exception, int32_t errorCode, binder_status_t status, const char* message) {
    return new AStatus{exception, errorCode, status, message != nullptr ? message : ""};
}

const char* exceptionName(binder_exception_t exception) {
    switch (exception) {
        case EX_NONE: return "EX_NONE";
        case EX_SECURITY: return "EX_SECURITY";
        case EX_BAD_PARCELABLE: return "EX_BAD_PARCELABLE";
        case EX_ILLEGAL_ARGUMENT: return "EX_ILLEGAL_ARGUMENT";
        case EX_NULL_POINTER: return "EX_NULL_POINTER";
        case EX_ILLEGAL_STATE: return "EX_ILLEGAL_STATE";
        case EX_NETWORK_MAIN_THREAD: return "EX_NETWORK_MAIN_THREAD";
        case EX_UNSUPPORTED_OPERATION: return "EX_UNSUPPORTED_OPERATION";
        case EX_SERVICE_SPECIFIC: return "EX_SERVICE_SPECIFIC";
        case EX_PARCELABLE: return "EX_PARCELABLE";
        case EX_HAS_REPLY_HEADER: return "EX_HAS_REPLY_HEADER";
        case EX_TRANSACTION_FAILED: return "EX_TRANSACTION_FAILED";
        default: return "EX_UNKNOWN";
    }
}

}  // namespace

namespace binder_host {

AStatus* okStatus() {
    static AStatus* const ok = new AStatus{EX_NONE, 0, STATUS_OK, ""};
    return ok;
}

AStatus* newStatus(binder_exception_t exception, int32_t errorCode, binder_status_t status, const char* message) {
    if (exception == EX_NONE) return okStatus();
    return make(exception, errorCode, status, message);
}

}  // namespace binder_host

using binder_host::okStatus;

AStatus* AStatus_newOk() { return okStatus(); }

AStatus* AStatus_fromExceptionCode(binder_exception_t exception) {
    return AStatus_fromExceptionCodeWithMessage(exception, nullptr);
}

AStatus* AStatus_fromExceptionCodeWithMessage(binder_exception_t exception, const char* message) {
    if (exception == EX_NONE) return okStatus();
    binder_status_t status = exception == EX_TRANSACTION_FAILED ? STATUS_FAILED_TRANSACTION : STATUS_OK;
    return make(exception, 0, status, message);
}

AStatus* AStatus_fromServiceSpecificError(int32_t serviceSpecific) {
    return AStatus_fromServiceSpecificErrorWithMessage(serviceSpecific, nullptr);
}

AStatus* AStatus_fromServiceSpecificErrorWithMessage(int32_t serviceSpecific, const char* message) {
    return make(EX_SERVICE_SPECIFIC, serviceSpecific, STATUS_OK, message);
}

AStatus* AStatus_fromStatus(binder_status_t status) {
    if (status == STATUS_OK) return okStatus();
    return make(EX_TRANSACTION_FAILED, 0, status, nullptr);
}

bool AStatus_isOk(const AStatus* status) { return status == nullptr || status->exception == EX_NONE; }

binder_exception_t AStatus_getExceptionCode(const AStatus* status) {
    return status == nullptr ? EX_NONE : status->exception;
}

int32_t AStatus_getServiceSpecificError(const AStatus* status) {
    return status != nullptr && status->exception == EX_SERVICE_SPECIFIC ? status->errorCode : 0;
}

binder_status_t AStatus_getStatus(const AStatus* status) {
    return status != nullptr && status->exception == EX_TRANSACTION_FAILED ? status->status : STATUS_OK;
}

const char* AStatus_getMessage(const AStatus* status) { return status == nullptr ? "" : status->message.c_str(); }

const char* AStatus_getDescription(const AStatus* status) {
    std::string text;
    if (AStatus_isOk(status)) {
        text = "Status(0, EX_NONE)";
    } else {
        text = "Status(" + std::to_string(status->exception) + ", " + exceptionName(status->exception) + ")";
        if (status->exception == EX_SERVICE_SPECIFIC) text += ": error " + std::to_string(status->errorCode);
        if (status->exception == EX_TRANSACTION_FAILED) text += ": status " + std::to_string(status->status);
        if (!status->message.empty()) text += ": '" + status->message + "'";
    }
    char* copy = new (std::nothrow) char[text.size() + 1];
    if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

void AStatus_deleteDescription(const char* description) { delete[] description; }

void AStatus_delete(AStatus* status) {
    if (status != nullptr && status != okStatus()) delete status;
}
