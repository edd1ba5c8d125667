// Binder classes and binder objects behind the C API.
//
// An AIBinder counts strong and weak references. It starts with one strong reference (the creator's) and one
// weak reference held by all strong references together. When the last strong reference goes, the subclass's
// teardown runs (a local binder's class destroys its user data; a remote binder lets its transport release the
// object), then the collective weak reference goes; the memory is freed with the last weak reference, so a
// teardown may still delete weak references of its own binder. A strong reference is never taken again once
// the count has reached zero.
#pragma once

#include <android/binder_ibinder.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "death.h"
#include "parcel.h"
#include "process.h"
#include "transport.h"

// Lives for the rest of the process once defined.
struct AIBinder_Class {
    std::string descriptor;
    AIBinder_Class_onCreate onCreate;
    AIBinder_Class_onDestroy onDestroy;
    AIBinder_Class_onTransact onTransact;
    AIBinder_onDump onDump = nullptr;
    AIBinder_handleShellCommand handleShellCommand = nullptr;
};

namespace hostbinder {
class LocalBinder;
class RemoteBinder;
struct DeathLink;
}  // namespace hostbinder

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

    virtual hostbinder::LocalBinder* asLocal() { return nullptr; }
    virtual hostbinder::RemoteBinder* asRemote() { return nullptr; }
    virtual bool isRemote() const = 0;
    virtual const AIBinder_Class* getClass() const = 0;
    virtual bool associateClass(const AIBinder_Class* clazz) = 0;
    // Runs a transaction on the calling thread; reply is empty on entry. The request is read from its start.
    virtual binder_status_t transact(transaction_code_t code, const AParcel& request, AParcel* reply,
                                     binder_flags_t flags) = 0;
    virtual bool isAlive() const = 0;
    virtual binder_status_t ping() = 0;
    virtual binder_status_t dump(int fd, const char** args, uint32_t numArgs) = 0;
    // Runs a shell command on the object with the three descriptors (borrowed for the call) and the arguments:
    // the transport's status, and on STATUS_OK the command's own in *result.
    virtual binder_status_t shellCommand(int in, int out, int err, const char** args, uint32_t numArgs,
                                         binder_status_t* result) = 0;

   protected:
    AIBinder() = default;
    virtual ~AIBinder() = default;
    // The last strong reference has gone; the memory stays until the last weak reference goes.
    virtual void onLastStrongRef() = 0;

   private:
    std::atomic<int32_t> mStrong{1};
    std::atomic<int32_t> mWeak{1};
};

struct AIBinder_Weak {
    AIBinder* binder;  // holds one weak reference
};

namespace hostbinder {

constexpr transaction_code_t packChars(char a, char b, char c, char d) {
    return (static_cast<transaction_code_t>(a) << 24) | (static_cast<transaction_code_t>(b) << 16) |
           (static_cast<transaction_code_t>(c) << 8) | static_cast<transaction_code_t>(d);
}

// Codes the runtime answers itself, outside the range of interface codes: ping answers STATUS_OK with an empty
// reply; the interface query answers the class descriptor as a string.
constexpr transaction_code_t kPingTransaction = packChars('_', 'P', 'N', 'G');
constexpr transaction_code_t kInterfaceTransaction = packChars('_', 'N', 'T', 'F');
// Dump: a descriptor, int32 count, count strings -> the class's dump callback's status.
constexpr transaction_code_t kDumpTransaction = packChars('_', 'D', 'M', 'P');
// Shell command: three descriptors (in, out, err), int32 count, count strings -> int32 the command's result.
constexpr transaction_code_t kShellCommandTransaction = packChars('_', 'C', 'M', 'D');
// Monitoring (process.h): a descriptor -> nothing; nothing -> the calls being served.
constexpr transaction_code_t kTapTransaction = packChars('_', 'T', 'A', 'P');
constexpr transaction_code_t kCallsTransaction = packChars('_', 'C', 'L', 'S');

// The flags a transaction may carry.
constexpr binder_flags_t kFlagClearBuffer = 0x20;
constexpr binder_flags_t kKnownFlags = FLAG_ONEWAY | FLAG_PRIVATE_VENDOR | kFlagClearBuffer;

class LocalBinder final : public AIBinder {
   public:
    // Runs the class's onCreate with args; its result is the user data.
    LocalBinder(const AIBinder_Class* clazz, void* args);

    LocalBinder* asLocal() override { return this; }
    bool isRemote() const override { return false; }
    const AIBinder_Class* getClass() const override { return mClass; }
    bool associateClass(const AIBinder_Class* clazz) override { return clazz == mClass; }
    // An interface code reaches the class's transaction function, positioned after the interface token, only
    // when the token equals the class descriptor (STATUS_BAD_TYPE otherwise). The runtime's own codes are
    // answered here; any other code gives STATUS_UNKNOWN_TRANSACTION.
    binder_status_t transact(transaction_code_t code, const AParcel& request, AParcel* reply,
                             binder_flags_t flags) override;
    bool isAlive() const override { return true; }
    binder_status_t ping() override { return STATUS_OK; }
    // The class's dump callback, or STATUS_OK without one.
    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override;
    // The class's shell-command callback; a class without one answers STATUS_INVALID_OPERATION as its result.
    binder_status_t shellCommand(int in, int out, int err, const char** args, uint32_t numArgs,
                                 binder_status_t* result) override;

    void* userData() const { return mUserData; }
    void markVintfStability() { mVintf = true; }
    bool isVintfStable() const { return mVintf; }

   private:
    void onLastStrongRef() override { mClass->onDestroy(mUserData); }

    const AIBinder_Class* const mClass;
    void* const mUserData;
    bool mVintf = false;
};

// A handle onto an object beyond a boundary, reached through its transport.
class RemoteBinder final : public AIBinder {
   public:
    explicit RemoteBinder(std::unique_ptr<Transport> transport) : mTransport(std::move(transport)) {}

    Transport& transport() const { return *mTransport; }

    RemoteBinder* asRemote() override { return this; }
    bool isRemote() const override { return true; }
    ~RemoteBinder() override;

    // Null until a class has been associated.
    const AIBinder_Class* getClass() const override { return mClass.load(std::memory_order_acquire); }
    // With a class already associated: whether the descriptors are equal. Otherwise the far object's descriptor
    // as known (see learnDescriptor) or, for a binder that did not arrive in a parcel, as the far object answers
    // when asked (asked again after a failure, then kept); on equality the class is remembered. No lock is held
    // while asking, so nested and concurrent associations are safe.
    bool associateClass(const AIBinder_Class* clazz) override;
    // What a parcel that brought this binder says of its class: its descriptor, several separated by zero bytes
    // (see knownDescriptors), or "" when it came without one. A list that holds no name that can be learnt (only
    // empty names, or names longer than kMaxDescriptorLearnt) counts as none.
    // A binder that came without one is never asked (that would block on the process that sent it) and
    // associates with no class until a parcel brings its descriptor. Up to kDescriptorsKept different descriptors
    // are kept for the binder's life, and a class matching any of them associates: a process that passes the
    // binder on with a false descriptor cannot shut out the honest ones that come with it later.
    void learnDescriptor(std::string_view descriptor);
    // What to pass on with the binder: its class's descriptor once associated, else every descriptor learnt,
    // each followed by a zero byte ("" when none is known).
    std::string knownDescriptors() const;
    static constexpr size_t kDescriptorsKept = 4;
    // Longer descriptors are not learnt, so that all that are kept can always be passed on together.
    static constexpr size_t kMaxDescriptorLearnt = 255;

   private:
    void learnOne(std::string_view descriptor);

   public:
    binder_status_t transact(transaction_code_t code, const AParcel& request, AParcel* reply,
                             binder_flags_t flags) override {
        if (tapOn()) return transactTapped(*this, code, request, reply, flags);
        return mTransport->transact(code, request, reply, flags);
    }
    bool isAlive() const override { return mTransport->isAlive(); }
    binder_status_t ping() override { return mTransport->ping(); }
    // Both cross as transactions, so the far class's callback runs with descriptors of its own for the same open
    // files, and sees this process as its caller.
    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override;
    binder_status_t shellCommand(int in, int out, int err, const char** args, uint32_t numArgs,
                                 binder_status_t* result) override;

    // Death links (death.cpp). The caller of linkToDeath, unlinkToDeath and deliverDeath holds a strong
    // reference.
    binder_status_t linkToDeath(AIBinder_DeathRecipient* recipient, void* cookie);
    binder_status_t unlinkToDeath(AIBinder_DeathRecipient* recipient, void* cookie);
    // Tells every linked recipient once and refuses new links from now on. Called by the transport.
    void deliverDeath();
    // Removes link if it is still one of this binder's; true when it was.
    bool removeLink(const DeathLink* link);

   private:
    void onLastStrongRef() override;

    const std::unique_ptr<Transport> mTransport;
    DeathLinks mDeathLinks;
    std::atomic<const AIBinder_Class*> mClass{nullptr};
    // Each null until filled, then owned and never replaced, so readers need no lock. The first may also be
    // kNoDescriptor: a parcel brought the binder without one.
    std::atomic<const std::string*> mDescriptors[kDescriptorsKept] = {};
};

}  // namespace hostbinder
