// The service registry of the binder driver's context: named binders, published by services and looked up by
// clients. The registry is a daemon of its own (servicemanager), the context manager of the device (over sockets,
// the one listening on the registry's socket); without a usable device or without a running registry these calls
// fail at once as described, and ABinderHost_registryProblem (binder_host.h) tells why.
//
// Names are 1 to 127 printable ASCII characters without spaces.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_status.h>

#ifdef __cplusplus
extern "C" {
#endif

// Publishes binder under instance. EX_NONE on success; EX_ILLEGAL_ARGUMENT for an invalid name or a null binder;
// EX_SECURITY when the registry's policy does not allow the caller's uid that name, or a live service of
// another uid holds it; EX_ILLEGAL_STATE when a live service of the same uid holds it; EX_SERVICE_SPECIFIC when
// the caller's uid is at one of the registry's limits per uid; EX_TRANSACTION_FAILED when the registry cannot be
// reached (no device, no registry).
__attribute__((warn_unused_result)) binder_exception_t AServiceManager_addService(AIBinder* binder,
                                                                                  const char* instance);
// The binder registered under instance (one strong reference for the caller) or null, without waiting.
AIBinder* AServiceManager_checkService(const char* instance);
// Like checkService, waiting up to 5 seconds for the name to be registered with the registry that runs; null at
// once for an invalid name, without a device, or without a registry (none is waited for).
AIBinder* AServiceManager_getService(const char* instance);
// Blocks until a binder is registered under instance with the registry that runs; null at once for an invalid
// name, without a device, or without a registry (none is waited for), and as soon as the registry it waits on
// ends.
AIBinder* AServiceManager_waitForService(const char* instance);

#ifdef __cplusplus
}
#endif
