// The service registry's interface, shared by the runtime's client calls and the servicemanager daemon.
//
// Every request starts with the interface token kRegistryDescriptor. Replies start with a status header.
//   kAddService:   string name, binder service, int32 flags (kAddReplace)
//                                                     -> header; on success the replaced holder: int32 pid (0 for
//                                                        none), int32 uid, string process
//   kCheckService: string name                        -> header, binder (null when not registered)
//   kListServices: string after, int32 max            -> header, int32 count, count times: string name, int32 pid,
//                                                        int32 uid, string process, int32 state (kHolder*); then
//                                                        int32 more (1 when names after the last one follow)
// A request without the flags is read as flags 0. A list is read in pages: the names after `after` (empty for the
// first page) in byte order, at most min(max, kMaxListPage) of them; max below 1 is EX_ILLEGAL_ARGUMENT. A page
// is at most about 40 KiB whatever the number of names, far below the 1 MiB a reply may take. A refusal for a uid
// at one of the registry's limits per uid is EX_SERVICE_SPECIFIC with one of kError*.
#pragma once

#include <android/binder_ibinder.h>

#include <cstddef>
#include <cstdint>

namespace hostbinder {

constexpr char kRegistryDescriptor[] = "hostbinder.IServiceRegistry";
constexpr transaction_code_t kAddService = FIRST_CALL_TRANSACTION;
constexpr transaction_code_t kCheckService = FIRST_CALL_TRANSACTION + 1;
constexpr transaction_code_t kListServices = FIRST_CALL_TRANSACTION + 2;

constexpr int32_t kAddReplace = 1;

// The most names one kListServices reply carries: each entry is at most 164 bytes on the wire.
constexpr int32_t kMaxListPage = 256;

// The service-specific errors of kAddService: the caller's uid holds as many names, or as many holders (the
// replaced ones included), or has as many registrations waiting on their services, as the registry allows one uid.
constexpr int32_t kErrorNamesPerUid = 1;
constexpr int32_t kErrorHoldersPerUid = 2;
constexpr int32_t kErrorLinkingPerUid = 3;

// What the registry can see of a holder's process (binder_host.h names them for clients).
enum HolderState : int32_t { kHolderUnknown = 0, kHolderAlive = 1, kHolderStopped = 2, kHolderDead = 3 };

constexpr size_t kMaxServiceNameLength = 127;
// The kernel's process names are at most 15 bytes.
constexpr size_t kMaxProcessNameLength = 15;

// 1 to 127 printable ASCII characters, none of them a space.
inline bool isValidServiceName(const char* name, size_t length) {
    if (name == nullptr || length == 0 || length > kMaxServiceNameLength) return false;
    for (size_t i = 0; i < length; ++i) {
        if (name[i] <= ' ' || name[i] > '~') return false;
    }
    return true;
}

}  // namespace hostbinder
