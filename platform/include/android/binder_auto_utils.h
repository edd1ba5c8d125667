// Owning handles for the runtime's C objects (binders, weak binders, parcels and status objects) and for file
// descriptors.
//
// Each handle owns what it holds and releases it when it is destroyed or given something else. A handle is
// changed by one thread at a time; SpAIBinder stops the process when it sees that it was not. Copying an
// SpAIBinder shares the binder (one more strong reference); the other handles are move-only.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <string>

namespace ndk {

// The platform's assertion call: writes "file:line: message" to standard error and aborts. It takes the
// device C library's parameters; being a C++ function in this namespace, it cannot clash with the host C
// library's __assert, whose parameters differ.
[[noreturn]] void __assert(const char* file, int line, const char* message);

// Owns one strong reference to a binder, or null.
class SpAIBinder {
   public:
    SpAIBinder() = default;
    SpAIBinder(std::nullptr_t) {}
    // Adopts the caller's strong reference; takes none of its own.
    explicit SpAIBinder(AIBinder* binder) : mBinder(binder) {}
    SpAIBinder(const SpAIBinder& other) {
        AIBinder_incStrong(other.mBinder);
        mBinder = other.mBinder;
    }
    SpAIBinder(SpAIBinder&& other) noexcept : mBinder(other.release()) {}
    SpAIBinder& operator=(const SpAIBinder& other) {
        if (this != &other) {
            AIBinder_incStrong(other.mBinder);
            set(other.mBinder);
        }
        return *this;
    }
    SpAIBinder& operator=(SpAIBinder&& other) noexcept {
        if (this != &other) set(other.release());
        return *this;
    }
    ~SpAIBinder() { set(nullptr); }

    AIBinder* get() const { return mBinder; }

    // Drops the held reference, then holds binder (adopting its reference).
    void set(AIBinder* binder) {
        AIBinder* old = __atomic_load_n(&mBinder, __ATOMIC_RELAXED);
        if (old != nullptr) AIBinder_decStrong(old);
        if (old != __atomic_load_n(&mBinder, __ATOMIC_RELAXED)) {
            __assert("frameworks/native/libs/binder/ndk/include_cpp/android/binder_auto_utils", 93, "Race detected.");
        }
        __atomic_store_n(&mBinder, binder, __ATOMIC_RELAXED);
    }

    // Gives up the reference without releasing it.
    AIBinder* release() {
        AIBinder* binder = mBinder;
        mBinder = nullptr;
        return binder;
    }

    // For out-parameters of the C API; the held binder must be null.
    AIBinder** getR() { return &mBinder; }

    friend bool operator==(const SpAIBinder& a, const SpAIBinder& b) { return a.mBinder == b.mBinder; }
    friend bool operator!=(const SpAIBinder& a, const SpAIBinder& b) { return a.mBinder != b.mBinder; }
    friend bool operator<(const SpAIBinder& a, const SpAIBinder& b) { return a.mBinder < b.mBinder; }

   private:
    AIBinder* mBinder = nullptr;
};

namespace impl {

// Owns one T, released with Destroy; move-only.
template <typename T, void (*Destroy)(T), T kDefault>
class ScopedAResource {
   public:
    explicit ScopedAResource(T t = kDefault) : mT(t) {}
    ~ScopedAResource() { set(kDefault); }
    ScopedAResource(const ScopedAResource&) = delete;
    ScopedAResource& operator=(const ScopedAResource&) = delete;
    ScopedAResource(ScopedAResource&& other) noexcept : mT(other.release()) {}
    ScopedAResource& operator=(ScopedAResource&& other) noexcept {
        if (this != &other) set(other.release());
        return *this;
    }

    T get() const { return mT; }
    // Releases the held resource, then holds t.
    void set(T t) {
        if (mT != kDefault) Destroy(mT);
        mT = t;
    }
    T release() {
        T t = mT;
        mT = kDefault;
        return t;
    }
    // For out-parameters of the C API; the held resource must be the default.
    T* getR() { return &mT; }

   private:
    T mT;
};

}  // namespace impl

class ScopedAParcel : public impl::ScopedAResource<AParcel*, AParcel_delete, nullptr> {
   public:
    explicit ScopedAParcel(AParcel* parcel = nullptr) : ScopedAResource(parcel) {}
};

namespace impl {
inline void closeFileDescriptor(int fd) { ::close(fd); }
}  // namespace impl

// An owned file descriptor, or -1.
class ScopedFileDescriptor : public impl::ScopedAResource<int, impl::closeFileDescriptor, -1> {
   public:
    explicit ScopedFileDescriptor(int fd = -1) : ScopedAResource(fd) {}
    // A descriptor of its own for the same open file (close-on-exec), or -1 when there is none or the
    // duplication fails.
    ScopedFileDescriptor dup() const { return ScopedFileDescriptor(get() < 0 ? -1 : fcntl(get(), F_DUPFD_CLOEXEC, 0)); }
    bool operator==(const ScopedFileDescriptor& other) const { return get() == other.get(); }
    bool operator!=(const ScopedFileDescriptor& other) const { return get() != other.get(); }
};

class ScopedAIBinder_Weak : public impl::ScopedAResource<AIBinder_Weak*, AIBinder_Weak_delete, nullptr> {
   public:
    explicit ScopedAIBinder_Weak(AIBinder_Weak* weak = nullptr) : ScopedAResource(weak) {}
    SpAIBinder promote() const { return SpAIBinder(AIBinder_Weak_promote(get())); }
};

// An owned status; an empty one reads as success.
class [[nodiscard]] ScopedAStatus : public impl::ScopedAResource<AStatus*, AStatus_delete, nullptr> {
   public:
    explicit ScopedAStatus(AStatus* status = nullptr) : ScopedAResource(status) {}

    bool isOk() const { return get() == nullptr || AStatus_isOk(get()); }
    binder_exception_t getExceptionCode() const { return get() ? AStatus_getExceptionCode(get()) : EX_NONE; }
    int32_t getServiceSpecificError() const { return get() ? AStatus_getServiceSpecificError(get()) : 0; }
    binder_status_t getStatus() const { return get() ? AStatus_getStatus(get()) : STATUS_OK; }
    const char* getMessage() const { return get() ? AStatus_getMessage(get()) : ""; }
    std::string getDescription() const {
        AStatus* status = get() ? get() : AStatus_newOk();
        const char* description = AStatus_getDescription(status);
        std::string copy = description != nullptr ? description : "";
        AStatus_deleteDescription(description);
        if (status != get()) AStatus_delete(status);
        return copy;
    }

    static ScopedAStatus ok() { return ScopedAStatus(AStatus_newOk()); }
    static ScopedAStatus fromStatus(binder_status_t status) { return ScopedAStatus(AStatus_fromStatus(status)); }
    static ScopedAStatus fromExceptionCode(binder_exception_t exception) {
        return ScopedAStatus(AStatus_fromExceptionCode(exception));
    }
    static ScopedAStatus fromExceptionCodeWithMessage(binder_exception_t exception, const char* message) {
        return ScopedAStatus(AStatus_fromExceptionCodeWithMessage(exception, message));
    }
    static ScopedAStatus fromServiceSpecificError(int32_t error) {
        return ScopedAStatus(AStatus_fromServiceSpecificError(error));
    }
    static ScopedAStatus fromServiceSpecificErrorWithMessage(int32_t error, const char* message) {
        return ScopedAStatus(AStatus_fromServiceSpecificErrorWithMessage(error, message));
    }
};

}  // namespace ndk

namespace ndk {

// Owns one death recipient, deleted (and so unlinked from every binder) with the handle.
class ScopedAIBinder_DeathRecipient
    : public impl::ScopedAResource<AIBinder_DeathRecipient*, AIBinder_DeathRecipient_delete, nullptr> {
   public:
    explicit ScopedAIBinder_DeathRecipient(AIBinder_DeathRecipient* recipient = nullptr) : ScopedAResource(recipient) {}
};

}  // namespace ndk
