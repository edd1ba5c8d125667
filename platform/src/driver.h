// The Linux binder driver as the runtime's second transport.
//
// The process opens the device on first need (DriverProcess): the environment variable BINDER_DEVICE names it,
// /dev/binder by default. Each handle the driver gives this process has at most one live RemoteBinder (the
// handle table), which holds one strong driver reference on the handle for its whole life; handle 0, the context
// manager, needs none to be called and holds a weak one only while a death notice is registered. A local binder
// sent through the driver becomes a node keyed by its address; the driver's BR_INCREFS/BR_ACQUIRE and
// BR_RELEASE/BR_DECREFS become weak and strong references on it, so it lives while a remote holds a handle.
//
// Parcels keep their in-process format; at the boundary the wire buffer is the parcel's bytes as they are and,
// when the parcel holds binders, after them (8-aligned) one flat_binder_object per binder, the offset in the
// parcel of each binder's record, and a trailer {uint64 data size, uint32 count, uint32 magic}. The driver's
// offsets array points at the flat objects, so the driver translates them and nothing else.
//
// A forked child starts with no driver state of its own: it opens the device anew on first need, and binders
// it inherited from its parent answer STATUS_DEAD_OBJECT.
#pragma once

#include <android/binder_ibinder.h>

#include <atomic>
#include <cstdint>

#include "binder.h"
#include "transport.h"

namespace hostbinder {

class DriverTransport final : public Transport {
   public:
    DriverTransport(uint32_t handle, uint64_t generation) : mHandle(handle), mGeneration(generation) {}

    uint32_t handle() const { return mHandle; }
    // False for a handle of the parent of a forked process.
    bool current() const;
    // Set by the driver's death notice.
    void markDead() { mDead.store(true, std::memory_order_release); }
    bool knownDead() const { return mDead.load(std::memory_order_acquire); }

    binder_status_t transact(transaction_code_t code, const AParcel& request, AParcel* reply,
                             binder_flags_t flags) override;
    // Pings the far process unless its death is already known.
    bool isAlive() const override;
    binder_status_t ping() override;
    // File descriptors do not cross the driver here: STATUS_INVALID_OPERATION.
    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override;
    binder_status_t queryDescriptor(std::string* descriptor) override;
    // Registers one driver death notice for the handle, on the first call.
    binder_status_t watchForDeath(RemoteBinder& owner) override;
    // Drops the handle from the table and releases the driver reference (and the death notice).
    void onLastStrongRef(RemoteBinder& owner) override;

    // The death-notice cookie, 0 while none is registered.
    uint64_t deathCookie() const { return mDeathCookie; }

   private:
    const uint32_t mHandle;
    const uint64_t mGeneration;
    std::atomic<bool> mDead{false};
    std::atomic<bool> mWatching{false};
    uint64_t mDeathCookie = 0;  // written once, under the process lock
};

// STATUS_OK when the device is open (opening it now if needed), STATUS_NO_INIT when it cannot be used.
binder_status_t driverStatus();

// The remote binder for handle 0, the context manager (one strong reference for the caller), or the manager
// itself when this process is the manager. Null (with *status set) without a usable device.
AIBinder* contextObject(binder_status_t* status);

}  // namespace hostbinder
