// The Linux binder driver as one of the runtime's transports: a remote binder whose far object is a handle of
// this process's connection to the driver.
//
// The pieces, each in a unit of its own: driver_io.h (the system calls, replaceable by tests),
// driver_wire.h (parcels to transaction buffers and back), driver_thread.h (one thread's command loop) and
// driver_process.h (the open device and the tables of handles, nodes and death notices). The process opens the
// device on first need: the environment variable BINDER_DEVICE names it, /dev/binder by default.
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
    // False for a handle of an earlier connection (the parent's, in a forked process).
    bool current() const;
    // Set by the driver's death notice.
    void markDead() { mDead.store(true, std::memory_order_release); }
    bool knownDead() const { return mDead.load(std::memory_order_acquire); }

    binder_status_t transact(transaction_code_t code, const AParcel& request, AParcel* reply,
                             binder_flags_t flags) override;
    // Pings the far process unless its death is already known.
    bool isAlive() const override;
    binder_status_t ping() override;
    binder_status_t queryDescriptor(std::string* descriptor) override;
    // Registers one driver death notice for the handle, on the first call; the driver's failure otherwise.
    binder_status_t watchForDeath(RemoteBinder& owner) override;
    // Drops the handle from the table and releases the driver reference (and the death notice).
    void onLastStrongRef(RemoteBinder& owner) override;

   private:
    const uint32_t mHandle;
    const uint64_t mGeneration;
    std::atomic<bool> mDead{false};
    std::mutex mWatchMutex;     // guards the cookie; never held across a transaction
    uint64_t mDeathCookie = 0;  // 0 while no death notice is registered
};

// STATUS_OK when the device is open (opening it now if needed), STATUS_NO_INIT when it cannot be used.
binder_status_t driverStatus();
// The device the transport opens: $BINDER_DEVICE, else /dev/binder.
const char* binderDeviceName();

class ProcessTransport;
// The driver's side of the process: the open device, its pool and handle 0.
ProcessTransport& driverProcessTransport();

}  // namespace hostbinder
