// The service registry's interface, shared by the runtime's client calls and the servicemanager daemon.
//
// Every request starts with the interface token kRegistryDescriptor. Replies start with a status header.
//   kAddService:   string name, binder service        -> header
//   kCheckService: string name                        -> header, binder (null when not registered)
//   kListServices: (nothing)                          -> header, int32 count, count strings in order
#pragma once

#include <android/binder_ibinder.h>

#include <cstddef>

namespace hostbinder {

constexpr char kRegistryDescriptor[] = "hostbinder.IServiceRegistry";
constexpr transaction_code_t kAddService = FIRST_CALL_TRANSACTION;
constexpr transaction_code_t kCheckService = FIRST_CALL_TRANSACTION + 1;
constexpr transaction_code_t kListServices = FIRST_CALL_TRANSACTION + 2;

constexpr size_t kMaxServiceNameLength = 127;

// 1 to 127 printable ASCII characters, none of them a space.
inline bool isValidServiceName(const char* name, size_t length) {
    if (name == nullptr || length == 0 || length > kMaxServiceNameLength) return false;
    for (size_t i = 0; i < length; ++i) {
        if (name[i] <= ' ' || name[i] > '~') return false;
    }
    return true;
}

}  // namespace hostbinder
