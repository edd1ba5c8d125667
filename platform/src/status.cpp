// Status objects. Success is one immortal object, so that the common outcome allocates nothing.
#include "status.h"

#include <binder_host.h>

#include <cstring>
#include <new>
#include <utility>

namespace {

// Allocates a status that AStatus_delete later frees. A null message becomes an empty string,
// because a std::string cannot be built from a null pointer. Callers rule out EX_NONE beforehand;
// passing it would create a second success object beside the shared one.
AStatus* make(binder_exception_t exception, int32_t errorCode, binder_status_t status, const char* message) {
    return new AStatus{exception, errorCode, status, message != nullptr ? message : ""};
}

// Returns string literals, so nobody frees the result. An unlisted code still gives text instead
// of null, which AStatus_getDescription needs when it appends the name to a string.
const char* exceptionNameOf(binder_exception_t exception) {
    switch (exception) {
        case EX_NONE:
            return "EX_NONE";
        case EX_SECURITY:
            return "EX_SECURITY";
        case EX_BAD_PARCELABLE:
            return "EX_BAD_PARCELABLE";
        case EX_ILLEGAL_ARGUMENT:
            return "EX_ILLEGAL_ARGUMENT";
        case EX_NULL_POINTER:
            return "EX_NULL_POINTER";
        case EX_ILLEGAL_STATE:
            return "EX_ILLEGAL_STATE";
        case EX_NETWORK_MAIN_THREAD:
            return "EX_NETWORK_MAIN_THREAD";
        case EX_UNSUPPORTED_OPERATION:
            return "EX_UNSUPPORTED_OPERATION";
        case EX_SERVICE_SPECIFIC:
            return "EX_SERVICE_SPECIFIC";
        case EX_PARCELABLE:
            return "EX_PARCELABLE";
        case EX_HAS_REPLY_HEADER:
            return "EX_HAS_REPLY_HEADER";
        case EX_TRANSACTION_FAILED:
            return "EX_TRANSACTION_FAILED";
        default:
            return "unknown exception";
    }
}

// Literals again, with a fallback for unlisted values; the description prints the number beside
// the name, so an unlisted status can still be told apart there.
const char* statusNameOf(binder_status_t status) {
    switch (status) {
        case STATUS_OK:
            return "STATUS_OK";
        case STATUS_UNKNOWN_ERROR:
            return "STATUS_UNKNOWN_ERROR";
        case STATUS_NO_MEMORY:
            return "STATUS_NO_MEMORY";
        case STATUS_INVALID_OPERATION:
            return "STATUS_INVALID_OPERATION";
        case STATUS_BAD_VALUE:
            return "STATUS_BAD_VALUE";
        case STATUS_BAD_TYPE:
            return "STATUS_BAD_TYPE";
        case STATUS_NAME_NOT_FOUND:
            return "STATUS_NAME_NOT_FOUND";
        case STATUS_PERMISSION_DENIED:
            return "STATUS_PERMISSION_DENIED";
        case STATUS_NO_INIT:
            return "STATUS_NO_INIT";
        case STATUS_ALREADY_EXISTS:
            return "STATUS_ALREADY_EXISTS";
        case STATUS_DEAD_OBJECT:
            return "STATUS_DEAD_OBJECT";
        case STATUS_FAILED_TRANSACTION:
            return "STATUS_FAILED_TRANSACTION";
        case STATUS_BAD_INDEX:
            return "STATUS_BAD_INDEX";
        case STATUS_NOT_ENOUGH_DATA:
            return "STATUS_NOT_ENOUGH_DATA";
        case STATUS_WOULD_BLOCK:
            return "STATUS_WOULD_BLOCK";
        case STATUS_TIMED_OUT:
            return "STATUS_TIMED_OUT";
        case STATUS_UNKNOWN_TRANSACTION:
            return "STATUS_UNKNOWN_TRANSACTION";
        case STATUS_FDS_NOT_ALLOWED:
            return "STATUS_FDS_NOT_ALLOWED";
        case STATUS_UNEXPECTED_NULL:
            return "STATUS_UNEXPECTED_NULL";
        default:
            return "unknown status";
    }
}

}  // namespace

namespace hostbinder {

// Every call returns the same pointer, which is how AStatus_delete recognises the object. All
// holders share it, so its fields must not be written.
AStatus* sharedOkStatus() {
    // Built in static storage and never destroyed, so that it outlives every user, even at exit.
    alignas(AStatus) static unsigned char storage[sizeof(AStatus)];
    // The initialiser runs once even when several threads make the first call together. The
    // default member values are what make the object a success.
    static AStatus* const ok = new (storage) AStatus();
    return ok;
}

// Stores the fields as given, even those that do not belong to the exception; the getters filter
// them. An errorCode of 7 with EX_ILLEGAL_STATE is kept, yet AStatus_getServiceSpecificError
// returns 0 for it.
AStatus* makeStatus(binder_exception_t exception, int32_t errorCode, binder_status_t status, std::string message) {
    if (exception == EX_NONE) return sharedOkStatus();
    return new AStatus{exception, errorCode, status, std::move(message)};
}

}  // namespace hostbinder

using hostbinder::sharedOkStatus;

AStatus* AStatus_newOk() { return sharedOkStatus(); }

AStatus* AStatus_fromExceptionCode(binder_exception_t exception) {
    return AStatus_fromExceptionCodeWithMessage(exception, nullptr);
}

// Success carries no message: EX_NONE gives the shared object whatever the message.
AStatus* AStatus_fromExceptionCodeWithMessage(binder_exception_t exception, const char* message) {
    if (exception == EX_NONE) return sharedOkStatus();
    // EX_TRANSACTION_FAILED given as a bare code brings no transport status, so a general one is
    // filled in. With STATUS_OK there, AStatus_getStatus would report no error for a failed
    // transaction.
    const binder_status_t status = exception == EX_TRANSACTION_FAILED ? STATUS_FAILED_TRANSACTION : STATUS_OK;
    return make(exception, 0, status, message);
}

AStatus* AStatus_fromServiceSpecificError(int32_t serviceSpecific) {
    return AStatus_fromServiceSpecificErrorWithMessage(serviceSpecific, nullptr);
}

// The error number is not examined: 0 still makes a failure, for which AStatus_isOk is false while
// AStatus_getServiceSpecificError returns 0. Success must therefore be tested with AStatus_isOk,
// not by comparing the number with 0.
AStatus* AStatus_fromServiceSpecificErrorWithMessage(int32_t serviceSpecific, const char* message) {
    return make(EX_SERVICE_SPECIFIC, serviceSpecific, STATUS_OK, message);
}

// STATUS_DEAD_OBJECT, for example, becomes EX_TRANSACTION_FAILED carrying that status, and
// AStatus_getStatus returns it unchanged.
AStatus* AStatus_fromStatus(binder_status_t status) {
    if (status == STATUS_OK) return sharedOkStatus();
    return make(EX_TRANSACTION_FAILED, 0, status, nullptr);
}

// A null status reads as success everywhere.
bool AStatus_isOk(const AStatus* status) { return status == nullptr || status->exception == EX_NONE; }

binder_exception_t AStatus_getExceptionCode(const AStatus* status) {
    return status == nullptr ? EX_NONE : status->exception;
}

int32_t AStatus_getServiceSpecificError(const AStatus* status) {
    return status != nullptr && status->exception == EX_SERVICE_SPECIFIC ? status->errorCode : 0;
}

// STATUS_OK here does not mean success: a status with EX_SECURITY also gives it, because only
// EX_TRANSACTION_FAILED has a transport status to report.
binder_status_t AStatus_getStatus(const AStatus* status) {
    return status != nullptr && status->exception == EX_TRANSACTION_FAILED ? status->status : STATUS_OK;
}

// The pointer refers into the status and is invalid once the status is deleted; a null status
// gives a literal.
const char* AStatus_getMessage(const AStatus* status) { return status == nullptr ? "" : status->message.c_str(); }

// "Status(<exception>, <name>)", then for a failure a quoted detail: "<error>: <message>" for a
// service-specific error, "<status name> (<status>): <message>" for a transport failure, else the message.
const char* AStatus_getDescription(const AStatus* status) {
    std::string text;
    if (AStatus_isOk(status)) {
        text = "Status(0, EX_NONE)";
    } else {
        text = "Status(" + std::to_string(status->exception) + ", " + exceptionNameOf(status->exception) + ")";
        std::string detail;
        if (status->exception == EX_SERVICE_SPECIFIC) {
            detail = std::to_string(status->errorCode);
        } else if (status->exception == EX_TRANSACTION_FAILED) {
            detail = std::string(statusNameOf(status->status)) + " (" + std::to_string(status->status) + ")";
        }
        // The separator appears only between two parts. Service error 5 with message "busy" gives
        // '5: busy', and without a message just '5'. For EX_SECURITY the detail starts empty, so
        // the message stands alone, and with no message either, the quotes are left out.
        if (!detail.empty() && !status->message.empty()) detail += ": ";
        detail += status->message;
        if (!detail.empty()) text += ": '" + detail + "'";
    }
    // The caller gets a copy of its own, terminating zero included, independent of the status. It
    // must go back through AStatus_deleteDescription, whose delete[] matches this new[].
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

void AStatus_deleteDescription(const char* description) { delete[] description; }

void AStatus_delete(AStatus* status) {
    // The shared object lives in static storage, so passing it to delete would be undefined
    // behaviour. Comparing pointers is enough, since it is the only status not made with plain new
    // here.
    if (status != nullptr && status != sharedOkStatus()) delete status;
}

// Unlike a description, the returned name is a literal and must not be freed; the same holds for
// ABinderHost_exceptionName.
const char* ABinderHost_statusName(binder_status_t status) { return statusNameOf(status); }

const char* ABinderHost_exceptionName(binder_exception_t exception) { return exceptionNameOf(exception); }
