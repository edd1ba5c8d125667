#include "binder.h"

#include <android/binder_stability.h>

#include <memory>

#include "status.h"

using binder_host::LocalBinder;
using binder_host::RemoteBinder;

void AIBinder::decStrong() {
    if (mStrong.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        onLastStrongRef();
        decWeak();
    }
}

bool AIBinder::tryIncStrong() {
    int32_t count = mStrong.load(std::memory_order_relaxed);
    while (count > 0) {
        if (mStrong.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

void AIBinder::decWeak() {
    if (mWeak.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

struct AIBinder_Weak {
    AIBinder* binder;
};

namespace binder_host {

LocalBinder::LocalBinder(const AIBinder_Class* clazz, void* args) : AIBinder(clazz), mUserData(clazz->onCreate(args)) {}

void LocalBinder::onLastStrongRef() { getClass()->onDestroy(mUserData); }

binder_status_t LocalBinder::transact(transaction_code_t code, const AParcel& request, AParcel* reply,
                                      binder_flags_t) {
    const AIBinder_Class* clazz = getClass();
    if (code >= FIRST_CALL_TRANSACTION && code <= LAST_CALL_TRANSACTION) {
        if (!request.readStringEquals(clazz->descriptor)) return STATUS_BAD_TYPE;
        return clazz->onTransact(this, code, &request, reply);
    }
    switch (code) {
        case kPingTransaction:
            return STATUS_OK;
        case kInterfaceTransaction:
            return reply->writeString(clazz->descriptor.data(), static_cast<int32_t>(clazz->descriptor.size()));
        default:
            return STATUS_UNKNOWN_TRANSACTION;
    }
}

binder_status_t LocalBinder::dump(int fd, const char** args, uint32_t numArgs) {
    AIBinder_onDump onDump = getClass()->onDump;
    return onDump != nullptr ? onDump(this, fd, args, numArgs) : STATUS_OK;
}

bool RemoteBinder::associateClass(const AIBinder_Class* clazz) {
    std::call_once(mDescriptorOnce,
                   [this] { mDescriptorKnown = mTransport->interfaceDescriptor(mHandle, &mDescriptor) == STATUS_OK; });
    if (!mDescriptorKnown || mDescriptor != clazz->descriptor) return false;
    const AIBinder_Class* expected = nullptr;
    if (mClass.compare_exchange_strong(expected, clazz, std::memory_order_acq_rel)) return true;
    return expected->descriptor == clazz->descriptor;
}

binder_status_t RemoteBinder::transact(transaction_code_t code, const AParcel& request, AParcel* reply,
                                       binder_flags_t flags) {
    if (!isAlive()) return STATUS_DEAD_OBJECT;
    return mTransport->transact(mHandle, code, request, reply, flags);
}

binder_status_t RemoteBinder::ping() {
    if (!isAlive()) return STATUS_DEAD_OBJECT;
    AParcel request;
    AParcel reply;
    return mTransport->transact(mHandle, kPingTransaction, request, &reply, 0);
}

binder_status_t RemoteBinder::dump(int fd, const char** args, uint32_t numArgs) {
    if (!isAlive()) return STATUS_DEAD_OBJECT;
    return mTransport->dump(mHandle, fd, args, numArgs);
}

}  // namespace binder_host

// ---- C API ---------------------------------------------------------------------------------------------------

AIBinder_Class* AIBinder_Class_define(const char* interfaceDescriptor, AIBinder_Class_onCreate onCreate,
                                      AIBinder_Class_onDestroy onDestroy, AIBinder_Class_onTransact onTransact) {
    if (interfaceDescriptor == nullptr || *interfaceDescriptor == '\0' || onCreate == nullptr ||
        onDestroy == nullptr || onTransact == nullptr) {
        return nullptr;
    }
    // Classes live for the rest of the process.
    return new AIBinder_Class{interfaceDescriptor, onCreate, onDestroy, onTransact, nullptr, nullptr};
}

void AIBinder_Class_setOnDump(AIBinder_Class* clazz, AIBinder_onDump onDump) {
    if (clazz != nullptr) clazz->onDump = onDump;
}

void AIBinder_Class_setHandleShellCommand(AIBinder_Class* clazz, AIBinder_handleShellCommand handleShellCommand) {
    if (clazz != nullptr) clazz->handleShellCommand = handleShellCommand;
}

const char* AIBinder_Class_getDescriptor(const AIBinder_Class* clazz) {
    return clazz != nullptr ? clazz->descriptor.c_str() : nullptr;
}

AIBinder* AIBinder_new(const AIBinder_Class* clazz, void* args) {
    if (clazz == nullptr) return nullptr;
    return new LocalBinder(clazz, args);
}

bool AIBinder_isRemote(const AIBinder* binder) { return binder != nullptr && binder->isRemote(); }

bool AIBinder_isAlive(const AIBinder* binder) { return binder != nullptr && binder->isAlive(); }

binder_status_t AIBinder_ping(AIBinder* binder) {
    return binder != nullptr ? binder->ping() : STATUS_UNEXPECTED_NULL;
}

binder_status_t AIBinder_dump(AIBinder* binder, int fd, const char** args, uint32_t numArgs) {
    return binder != nullptr ? binder->dump(fd, args, numArgs) : STATUS_UNEXPECTED_NULL;
}

void AIBinder_incStrong(AIBinder* binder) {
    if (binder != nullptr) binder->incStrong();
}

void AIBinder_decStrong(AIBinder* binder) {
    if (binder != nullptr) binder->decStrong();
}

int32_t AIBinder_debugGetRefCount(AIBinder* binder) { return binder != nullptr ? binder->strongCount() : -1; }

bool AIBinder_associateClass(AIBinder* binder, const AIBinder_Class* clazz) {
    return binder != nullptr && clazz != nullptr && binder->associateClass(clazz);
}

const AIBinder_Class* AIBinder_getClass(AIBinder* binder) { return binder != nullptr ? binder->getClass() : nullptr; }

void* AIBinder_getUserData(AIBinder* binder) { return binder != nullptr ? binder->userData() : nullptr; }

void AIBinder_markVintfStability(AIBinder* binder) {
    if (binder != nullptr && !binder->isRemote()) static_cast<LocalBinder*>(binder)->markVintfStability();
}

binder_status_t AIBinder_prepareTransaction(AIBinder* binder, AParcel** in) {
    if (binder == nullptr || in == nullptr) return STATUS_UNEXPECTED_NULL;
    const AIBinder_Class* clazz = binder->getClass();
    if (clazz == nullptr) return STATUS_INVALID_OPERATION;
    auto parcel = std::make_unique<AParcel>();
    if (binder_status_t status =
                parcel->writeString(clazz->descriptor.data(), static_cast<int32_t>(clazz->descriptor.size()));
        status != STATUS_OK) {
        return status;
    }
    *in = parcel.release();
    return STATUS_OK;
}

binder_status_t AIBinder_transact(AIBinder* binder, transaction_code_t code, AParcel** in, AParcel** out,
                                  binder_flags_t flags) {
    std::unique_ptr<AParcel> request;
    if (in != nullptr) {
        request.reset(*in);
        *in = nullptr;
    }
    if (out != nullptr) *out = nullptr;
    if (binder == nullptr || request == nullptr || out == nullptr) return STATUS_UNEXPECTED_NULL;
    constexpr binder_flags_t kKnownFlags = FLAG_ONEWAY | FLAG_PRIVATE_VENDOR | 0x20 /* clear buffer */;
    if ((flags & ~kKnownFlags) != 0) return STATUS_BAD_VALUE;

    request->setPosition(0);
    auto reply = std::make_unique<AParcel>();
    binder_status_t status = binder->transact(code, *request, reply.get(), flags);
    if (status != STATUS_OK) return status;
    if ((flags & FLAG_ONEWAY) != 0 && reply->size() > 0) reply->assign(nullptr, 0);
    reply->setPosition(0);
    *out = reply.release();
    return STATUS_OK;
}

AIBinder_Weak* AIBinder_Weak_new(AIBinder* binder) {
    if (binder == nullptr) return nullptr;
    binder->incWeak();
    return new AIBinder_Weak{binder};
}

void AIBinder_Weak_delete(AIBinder_Weak* weakBinder) {
    if (weakBinder == nullptr) return;
    weakBinder->binder->decWeak();
    delete weakBinder;
}

AIBinder* AIBinder_Weak_promote(AIBinder_Weak* weakBinder) {
    if (weakBinder == nullptr || !weakBinder->binder->tryIncStrong()) return nullptr;
    return weakBinder->binder;
}
