// Binder objects behind the C API.
//
// An AIBinder is reference counted: strong references keep the object usable, weak ones keep its memory. When
// the last strong reference goes, the binder's own teardown runs (a local binder's class destroys its user
// data; a remote binder lets its transport go), then the memory goes with the last weak reference.
#pragma once

#include <android/binder_ibinder.h>

#include <atomic>
#include <mutex>
#include <string>

#include "parcel.h"

struct AIBinder_Class {
    std::string descriptor;
    AIBinder_Class_onCreate onCreate = nullptr;
    AIBinder_Class_onDestroy onDestroy = nullptr;
    AIBinder_Class_onTransact onTransact = nullptr;
    AIBinder_onDump onDump = nullptr;
    AIBinder_handleShellCommand handleShellCommand = nullptr;
};

struct AIBinder {
   public:
    AIBinder(const AIBinder&) = delete;
    AIBinder& operator=(const AIBinder&) = delete;

    void incStrong() { mStrong.fetch_add(1, std::memory_order_relaxed); }
    void decStrong();
    // Takes a strong reference unless the last one has already gone.
    bool tryIncStrong();
    void incWeak() { mWeak.fetch_add(1, std::memory_order_relaxed); }
    void decWeak();
    int32_t strongCount() const { return mStrong.load(std::memory_order_relaxed); }

    const AIBinder_Class* getClass() const { return mClass.load(std::memory_order_acquire); }

    virtual bool isRemote() const = 0;
    virtual bool isAlive() const = 0;
    virtual bool associateClass(const AIBinder_Class* clazz) = 0;
    // Runs a transaction; request is positioned at its start, reply is empty.
    virtual binder_status_t transact(transaction_code_t code, const AParcel& request, AParcel* reply,
                                     binder_flags_t flags) = 0;
    virtual binder_status_t ping() = 0;
    virtual binder_status_t dump(int fd, const char** args, uint32_t numArgs) = 0;
    virtual void* userData() const { return nullptr; }

   protected:
    explicit AIBinder(const AIBinder_Class* clazz) : mClass(clazz) {}
    virtual ~AIBinder() = default;
    // The last strong reference has gone.
    virtual void onLastStrongRef() = 0;

    std::atomic<const AIBinder_Class*> mClass;

   private:
    std::atomic<int32_t> mStrong{1};
    std::atomic<int32_t> mWeak{1};  // one held by all strong references together
};

namespace binder_host {

// Codes the runtime answers itself, outside the range of interface codes.
constexpr transaction_code_t kPingTransaction = ('_' << 24) | ('P' << 16) | ('N' << 8) | 'G';
constexpr transaction_code_t kInterfaceTransaction = ('_' << 24) | ('N' << 16) | ('T' << 8) | 'F';

inline void incStrong(AIBinder* binder) { binder->incStrong(); }
inline void decStrong(AIBinder* binder) { binder->decStrong(); }

class LocalBinder final : public AIBinder {
   public:
    LocalBinder(const AIBinder_Class* clazz, void* args);

    bool isRemote() const override { return false; }
    bool isAlive() const override { return true; }
    bool associateClass(const AIBinder_Class* clazz) override { return clazz == getClass(); }
    // Interface codes go to the class's transaction function once the interface token matches.
    binder_status_t transact(transaction_code_t code, const AParcel& request, AParcel* reply,
                             binder_flags_t flags) override;
    binder_status_t ping() override { return STATUS_OK; }
    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override;
    void* userData() const override { return mUserData; }
    void markVintfStability() { mVintf = true; }

   private:
    void onLastStrongRef() override;

    void* mUserData;
    bool mVintf = false;
};

// How a remote binder reaches its object. One transport serves many remote binders, each known to it by a
// handle of its own choosing.
class Transport {
   public:
    virtual binder_status_t transact(uintptr_t handle, transaction_code_t code, const AParcel& request,
                                     AParcel* reply, binder_flags_t flags) = 0;
    virtual binder_status_t interfaceDescriptor(uintptr_t handle, std::string* descriptor) = 0;
    virtual binder_status_t dump(uintptr_t handle, int fd, const char** args, uint32_t numArgs) = 0;
    // The remote binder for handle has lost its last strong reference.
    virtual void release(uintptr_t handle, AIBinder* remote) = 0;

   protected:
    ~Transport() = default;
};

class RemoteBinder final : public AIBinder {
   public:
    RemoteBinder(Transport* transport, uintptr_t handle) : AIBinder(nullptr), mTransport(transport), mHandle(handle) {}

    Transport* transport() const { return mTransport; }
    uintptr_t handle() const { return mHandle; }
    void markDead() { mDead.store(true, std::memory_order_release); }

    bool isRemote() const override { return true; }
    bool isAlive() const override { return !mDead.load(std::memory_order_acquire); }
    // Asks the far side's descriptor once, then remembers the class it matched.
    bool associateClass(const AIBinder_Class* clazz) override;
    binder_status_t transact(transaction_code_t code, const AParcel& request, AParcel* reply,
                             binder_flags_t flags) override;
    binder_status_t ping() override;
    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override;

   private:
    void onLastStrongRef() override { mTransport->release(mHandle, this); }

    Transport* const mTransport;
    const uintptr_t mHandle;
    std::atomic<bool> mDead{false};
    std::once_flag mDescriptorOnce;
    bool mDescriptorKnown = false;
    std::string mDescriptor;
};

// The loopback's handle on remote, or 0 when remote is not a loopback binder.
AIBinder* loopbackTarget(AIBinder* remote);

}  // namespace binder_host
