// The loopback: a simulated process boundary inside one process.
//
// A loopback remote is a RemoteBinder whose LoopbackTransport holds a strong reference to one local binder,
// its target, for the remote's whole life. One process-wide boundary maps each local binder to its live
// loopback remote, so that a local binder crossing the loopback always yields the same remote while that
// remote lives. Requests and replies cross as bytes copied once each way into parcels on the stack, with
// binder objects translated as a real boundary would: a loopback remote becomes its target again, a local
// binder becomes its loopback remote (made on demand), anything else crosses unchanged. Only that translation
// takes a lock; the rest of a transaction runs lock-free on the calling thread.
#pragma once

#include <atomic>

#include "binder.h"
#include "transport.h"

namespace hostbinder {

class LoopbackTransport final : public Transport {
   public:
    // Takes a strong reference to target.
    explicit LoopbackTransport(LocalBinder* target);

    LocalBinder* target() const { return mTarget; }
    // Marks the object dead and removes owner from the boundary, so that target crossing again gets a new
    // remote. Later calls through this transport give STATUS_DEAD_OBJECT. The owner's death recipients are
    // told on the runtime's notice thread.
    void kill(RemoteBinder& owner);
    // The next count crossings answer status without reaching the target.
    void failNext(binder_status_t status, uint32_t count);

    // Delivers a one-way call before returning and answers STATUS_OK whatever the target answered.
    binder_status_t transact(transaction_code_t code, const AParcel& request, AParcel* reply,
                             binder_flags_t flags) override;
    bool isAlive() const override { return !mDead.load(std::memory_order_acquire); }
    binder_status_t ping() override;
    binder_status_t queryDescriptor(std::string* descriptor) override;
    binder_status_t watchForDeath(RemoteBinder&) override { return isAlive() ? STATUS_OK : STATUS_DEAD_OBJECT; }
    void onLastStrongRef(RemoteBinder& owner) override;

   private:
    // Why a crossing cannot reach the target (the object is dead, or a failure was asked for and is used up
    // now), or STATUS_OK when it can.
    binder_status_t refusal();

    LocalBinder* const mTarget;
    std::atomic<bool> mDead{false};
    std::atomic<uint32_t> mFailuresLeft{0};
    std::atomic<binder_status_t> mFailure{STATUS_OK};
};

// The live loopback remote of local, made when there is none; one strong reference for the caller.
RemoteBinder* loopbackRemoteFor(LocalBinder* local);

// The loopback transport behind binder, or null when binder is not a loopback remote.
LoopbackTransport* loopbackTransportOf(AIBinder* binder);

class ProcessTransport;
// The loopback as the process's transport ($BINDER_TRANSPORT=loopback), for tests: handle 0 is a loopback remote
// of the manager this process made itself, so the registry's calls cross as bytes with no other process. Calls
// run on the calling thread, so the pool has nothing to serve: joining it blocks for good.
ProcessTransport& loopbackProcessTransport();

}  // namespace hostbinder
