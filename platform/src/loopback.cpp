#include "loopback.h"

#include <binder_host.h>

#include <mutex>
#include <unordered_map>

#include "death.h"
#include "process.h"

namespace hostbinder {
namespace {

// The map from each local binder to its live loopback remote. The map holds no references: a remote removes
// itself when its last strong reference goes, and a remote found with no strong reference left is dying and
// counts as absent.
class Boundary {
   public:
    RemoteBinder* remoteFor(LocalBinder* local) {
        std::lock_guard<std::mutex> lock(mMutex);
        auto found = mRemotes.find(local);
        if (found != mRemotes.end() && found->second->tryIncStrong()) return found->second;
        auto* remote = new RemoteBinder(std::make_unique<LoopbackTransport>(local));
        mRemotes.insert_or_assign(local, remote);
        return remote;
    }

    // Removes local's entry if it is still remote's: a newer remote may have replaced a dying or killed one.
    void forget(LocalBinder* local, RemoteBinder* remote) {
        std::lock_guard<std::mutex> lock(mMutex);
        auto found = mRemotes.find(local);
        if (found != mRemotes.end() && found->second == remote) mRemotes.erase(found);
    }

   private:
    std::mutex mMutex;
    std::unordered_map<LocalBinder*, RemoteBinder*> mRemotes;
};

Boundary& boundary() {
    // Never destroyed: binders may outlive static destruction.
    static Boundary* const instance = new Boundary;
    return *instance;
}

AIBinder* translateAcross(AIBinder* binder, void*) {
    if (LoopbackTransport* transport = loopbackTransportOf(binder)) {
        transport->target()->incStrong();
        return transport->target();
    }
    if (LocalBinder* local = binder->asLocal()) return loopbackRemoteFor(local);
    binder->incStrong();
    return binder;
}

}  // namespace

LoopbackTransport::LoopbackTransport(LocalBinder* target) : mTarget(target) { mTarget->incStrong(); }

binder_status_t LoopbackTransport::refusal() {
    if (!isAlive()) return STATUS_DEAD_OBJECT;
    uint32_t left = mFailuresLeft.load(std::memory_order_relaxed);
    while (left > 0) {
        if (mFailuresLeft.compare_exchange_weak(left, left - 1, std::memory_order_acquire)) {
            return mFailure.load(std::memory_order_relaxed);
        }
    }
    return STATUS_OK;
}

void LoopbackTransport::failNext(binder_status_t status, uint32_t count) {
    mFailure.store(status, std::memory_order_relaxed);
    mFailuresLeft.store(status == STATUS_OK ? 0 : count, std::memory_order_release);
}

binder_status_t LoopbackTransport::transact(transaction_code_t code, const AParcel& request, AParcel* reply,
                                            binder_flags_t flags) {
    if (binder_status_t refused = refusal(); refused != STATUS_OK) return refused;
    AParcel received;
    if (binder_status_t status = received.copyFrom(request, &translateAcross, nullptr); status != STATUS_OK) {
        return status;
    }
    AParcel answer;
    // Served as a call from another process is, so that the tap and the calls in flight see it too; its caller is
    // this process (no scope: the identity calls answer this process's, and nothing is asked of the kernel).
    const binder_status_t status = serveIncoming(mTarget, code, received, &answer, flags);
    if ((flags & FLAG_ONEWAY) != 0) return STATUS_OK;
    if (status != STATUS_OK) return status;
    return reply->copyFrom(answer, &translateAcross, nullptr);
}

binder_status_t LoopbackTransport::ping() {
    if (binder_status_t refused = refusal(); refused != STATUS_OK) return refused;
    AParcel request;
    AParcel reply;
    return mTarget->transact(kPingTransaction, request, &reply, 0);
}

binder_status_t LoopbackTransport::queryDescriptor(std::string* descriptor) {
    if (binder_status_t refused = refusal(); refused != STATUS_OK) return refused;
    *descriptor = mTarget->getClass()->descriptor;
    return STATUS_OK;
}

void LoopbackTransport::kill(RemoteBinder& owner) {
    if (mDead.exchange(true, std::memory_order_acq_rel)) return;
    boundary().forget(mTarget, &owner);
    // The notice thread holds the owner's memory; recipients are only told while the owner still lives.
    owner.incWeak();
    RemoteBinder* remote = &owner;
    postNotice([remote] {
        if (remote->tryIncStrong()) {
            remote->deliverDeath();
            remote->decStrong();
        }
        remote->decWeak();
    });
}

void LoopbackTransport::onLastStrongRef(RemoteBinder& owner) {
    boundary().forget(mTarget, &owner);
    // Outside the boundary's lock: the target's teardown may cross the loopback itself.
    mTarget->decStrong();
}

RemoteBinder* loopbackRemoteFor(LocalBinder* local) { return boundary().remoteFor(local); }

LoopbackTransport* loopbackTransportOf(AIBinder* binder) {
    RemoteBinder* remote = binder != nullptr ? binder->asRemote() : nullptr;
    return remote != nullptr ? dynamic_cast<LoopbackTransport*>(&remote->transport()) : nullptr;
}

namespace {

class LoopbackProcessTransport final : public ProcessTransport {
   public:
    AIBinder* contextObject(binder_status_t* status, std::string* why) override {
        LocalBinder* manager = mManager.load(std::memory_order_acquire);
        *status = manager != nullptr ? STATUS_OK : STATUS_DEAD_OBJECT;
        if (manager == nullptr) *why = contextCallProblem(STATUS_DEAD_OBJECT);
        return manager != nullptr ? loopbackRemoteFor(manager) : nullptr;
    }

    std::string contextCallProblem(binder_status_t status) override {
        return status == STATUS_DEAD_OBJECT
                       ? "no service registry runs in this process (the loopback has no other)"
                       : std::string("the service registry did not take the call: ") + ABinderHost_statusName(status);
    }

    binder_status_t becomeContextManager(LocalBinder* manager, std::string*) override {
        LocalBinder* none = nullptr;
        if (!mManager.compare_exchange_strong(none, manager, std::memory_order_acq_rel)) return STATUS_ALREADY_EXISTS;
        manager->incStrong();
        return STATUS_OK;
    }

    void startThreadPool() override { mPoolStarted.store(true, std::memory_order_release); }
    bool setThreadPoolMaxThreadCount(uint32_t) override { return true; }
    bool isThreadPoolStarted() override { return mPoolStarted.load(std::memory_order_acquire); }

    void joinThreadPool() override { blockForever(); }

    const char* description() override { return "loopback"; }

   private:
    std::atomic<LocalBinder*> mManager{nullptr};
    std::atomic<bool> mPoolStarted{false};
};

}  // namespace

ProcessTransport& loopbackProcessTransport() {
    static LoopbackProcessTransport* transport = new LoopbackProcessTransport;  // never destroyed
    return *transport;
}

}  // namespace hostbinder

AIBinder* ABinderHost_newLoopback(AIBinder* local) {
    hostbinder::LocalBinder* target = local != nullptr ? local->asLocal() : nullptr;
    return target != nullptr ? hostbinder::loopbackRemoteFor(target) : nullptr;
}

void ABinderHost_failLoopback(AIBinder* remote, binder_status_t status, uint32_t count) {
    if (hostbinder::LoopbackTransport* transport = hostbinder::loopbackTransportOf(remote)) {
        transport->failNext(status, count);
    }
}

void ABinderHost_killLoopback(AIBinder* remote) {
    if (hostbinder::LoopbackTransport* transport = hostbinder::loopbackTransportOf(remote)) {
        transport->kill(*remote->asRemote());
    }
}
