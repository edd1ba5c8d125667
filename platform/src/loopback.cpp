// The loopback: a simulated process boundary inside one process. Requests and replies cross as bytes, and the
// binder objects in them are translated as a real boundary would: a local binder becomes its loopback remote
// (one per local binder while it lives), and a loopback remote becomes its local binder again.
#include <binder_host.h>

#include <mutex>
#include <unordered_map>

#include "binder.h"

namespace binder_host {
namespace {

class Loopback final : public Transport {
   public:
    // A strong reference to the live loopback remote of local, made when there is none.
    AIBinder* remoteFor(AIBinder* local) {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mRemotes.find(local);
        if (it != mRemotes.end() && it->second->tryIncStrong()) return it->second;
        local->incStrong();  // the remote keeps its object alive, as a handle keeps a node
        auto* remote = new RemoteBinder(this, reinterpret_cast<uintptr_t>(local));
        mRemotes[local] = remote;
        return remote;
    }

    void forget(AIBinder* local, AIBinder* remote) {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mRemotes.find(local);
        if (it != mRemotes.end() && it->second == remote) mRemotes.erase(it);
    }

    binder_status_t transact(uintptr_t handle, transaction_code_t code, const AParcel& request, AParcel* reply,
                             binder_flags_t flags) override {
        AIBinder* target = reinterpret_cast<AIBinder*>(handle);
        AParcel in;
        in.copyFrom(request, &translate);
        AParcel out;
        binder_status_t status = target->transact(code, in, &out, flags);
        if ((flags & FLAG_ONEWAY) != 0) return STATUS_OK;
        if (status == STATUS_OK) reply->copyFrom(out, &translate);
        return status;
    }

    binder_status_t interfaceDescriptor(uintptr_t handle, std::string* descriptor) override {
        const AIBinder_Class* clazz = reinterpret_cast<AIBinder*>(handle)->getClass();
        if (clazz == nullptr) return STATUS_UNKNOWN_TRANSACTION;
        *descriptor = clazz->descriptor;
        return STATUS_OK;
    }

    binder_status_t dump(uintptr_t handle, int fd, const char** args, uint32_t numArgs) override {
        return reinterpret_cast<AIBinder*>(handle)->dump(fd, args, numArgs);
    }

    void release(uintptr_t handle, AIBinder* remote) override {
        AIBinder* local = reinterpret_cast<AIBinder*>(handle);
        forget(local, remote);
        local->decStrong();  // outside the lock: the object's teardown may cross the loopback itself
    }

   private:
    static AIBinder* translate(AIBinder* binder);

    std::mutex mMutex;
    std::unordered_map<AIBinder*, AIBinder*> mRemotes;
};

Loopback& loopback() {
    static Loopback* const instance = new Loopback;  // never destroyed: binders may outlive static teardown
    return *instance;
}

AIBinder* Loopback::translate(AIBinder* binder) {
    if (AIBinder* local = loopbackTarget(binder)) {
        local->incStrong();
        return local;
    }
    if (!binder->isRemote()) return loopback().remoteFor(binder);
    binder->incStrong();
    return binder;
}

}  // namespace

AIBinder* loopbackTarget(AIBinder* remote) {
    if (remote == nullptr || !remote->isRemote()) return nullptr;
    auto* handle = static_cast<RemoteBinder*>(remote);
    if (handle->transport() != &loopback()) return nullptr;
    return reinterpret_cast<AIBinder*>(handle->handle());
}

}  // namespace binder_host

AIBinder* ABinderHost_newLoopback(AIBinder* local) {
    if (local == nullptr || local->isRemote()) return nullptr;
    return binder_host::loopback().remoteFor(local);
}

void ABinderHost_killLoopback(AIBinder* remote) {
    AIBinder* local = binder_host::loopbackTarget(remote);
    if (local == nullptr) return;
    static_cast<binder_host::RemoteBinder*>(remote)->markDead();
    binder_host::loopback().forget(local, remote);
}
