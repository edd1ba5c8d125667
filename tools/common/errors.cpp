#include "errors.h"

#include <binder_host.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tptools {

const char* statusName(binder_status_t status) {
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
    }
    return "unknown status";
}

const char* exceptionName(binder_exception_t exception) {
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
    }
    return "unknown exception";
}

std::string statusText(binder_status_t status) {
    return std::string(statusName(status)) + " (" + std::to_string(status) + ")";
}

std::string exceptionText(binder_exception_t exception) {
    return std::string(exceptionName(exception)) + " (" + std::to_string(exception) + ")";
}

namespace {

constexpr char kSockets[] = "sockets ";

// The registry's socket when this process uses sockets, else empty.
std::string registrySocket() {
    const std::string used = transport();
    return used.rfind(kSockets, 0) == 0 ? used.substr(sizeof kSockets - 1) : std::string();
}

std::string ownerAndMode(const struct stat& info) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return " (owner " + std::to_string(info.st_uid) + ":" + std::to_string(info.st_gid) + ", mode " + mode + ")";
}

}  // namespace

std::string transport() { return ABinderHost_transport(); }

std::string noRegistry() {
    if (transport().rfind(kSockets, 0) == 0) {
        const std::string socket = registrySocket();
        return "no service registry listens on " + (socket.empty() ? std::string("its socket") : socket) +
               " (start servicemanager)";
    }
    return "no service registry runs on the binder device (start servicemanager)";
}

std::string deviceProblem() {
    if (transport().rfind(kSockets, 0) == 0) {
        const std::string socket = registrySocket();
        if (socket.empty()) {
            return "no directory of this user's alone can hold the registry's socket ($XDG_RUNTIME_DIR/hostbinder or "
                   "/tmp/hostbinder-" +
                   std::to_string(geteuid()) + "); set BINDER_SOCKET";
        }
        std::string text = socket + " cannot be reached by uid " + std::to_string(geteuid());
        struct stat info;
        if (stat(socket.c_str(), &info) == 0) text += ": Permission denied" + ownerAndMode(info);
        return text;
    }
    const char* device = std::getenv("BINDER_DEVICE");
    if (device == nullptr || *device == '\0') device = "/dev/binder";
    const std::string name = device;
    const int fd = open(device, O_RDWR | O_CLOEXEC);
    const int error = errno;
    if (fd >= 0) {
        close(fd);
        return name +
               " opens, but is not a binder device this runtime can use (another protocol version, or it "
               "cannot be mapped)";
    }
    if (error == ENOENT) return name + " does not exist: is the binder driver loaded?";
    std::string text = name + " cannot be opened by uid " + std::to_string(geteuid()) + ": " + std::strerror(error);
    struct stat info;
    if ((error == EACCES || error == EPERM) && stat(device, &info) == 0) text += ownerAndMode(info);
    return text;
}

}  // namespace tptools
