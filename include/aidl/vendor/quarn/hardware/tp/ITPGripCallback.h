// The grip event callback: the service reports grip data, an array of int32, to a client through it.
//
// Ownership: every object is shared-owned (create it with ndk::SharedRefBase::make). A client implements it by
// deriving from BnTPGripCallback; the service holds a BpTPGripCallback proxy obtained from readFromParcel or
// fromBinder. Threads: every member may be called from any thread; an implementation is entered on the
// runtime's binder threads, several at once, without serialisation. Errors: operations return an
// ndk::ScopedAStatus; notifyGripEvents is one-way, so a proxy's status only says whether the runtime accepted
// the call.
#pragma once

#include <android/binder_interface_utils.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace aidl::vendor::quarn::hardware::tp {

class ITPGripCallback : public ndk::ICInterface {
   public:
    static const char* descriptor;
    static constexpr int32_t version = 1;
    static const std::string hash;

    ITPGripCallback();
    virtual ~ITPGripCallback();

    // The local object for a binder made in this process for this interface, a new proxy for a remote binder
    // of this interface, null otherwise (a null binder included).
    static std::shared_ptr<ITPGripCallback> fromBinder(const ndk::SpAIBinder& binder);
    // Writes instance's binder; null, or an object without a binder, is written as a null reference.
    static binder_status_t writeToParcel(AParcel* parcel, const std::shared_ptr<ITPGripCallback>& instance);
    // On failure *instance keeps its value; a null reference or a foreign binder reads as null.
    static binder_status_t readFromParcel(const AParcel* parcel, std::shared_ptr<ITPGripCallback>* instance);
    // The process-wide fallback for operations a remote object does not know. Install it before making calls
    // that may fall back to it, and do not replace it while such calls run. False (slot unchanged) for null.
    static bool setDefaultImpl(const std::shared_ptr<ITPGripCallback>& impl);
    static const std::shared_ptr<ITPGripCallback>& getDefaultImpl();

    virtual ndk::ScopedAStatus notifyGripEvents(const std::vector<int32_t>& data) = 0;
    virtual ndk::ScopedAStatus getInterfaceVersion(int32_t* version) = 0;
    virtual ndk::ScopedAStatus getInterfaceHash(std::string* hash) = 0;

   private:
    static std::shared_ptr<ITPGripCallback> default_impl;
};

// Answers every operation with STATUS_UNKNOWN_TRANSACTION and has no binder, so it cannot be sent.
class ITPGripCallbackDefault : public ITPGripCallback {
   public:
    ndk::ScopedAStatus notifyGripEvents(const std::vector<int32_t>& data) override;
    // 0, success.
    ndk::ScopedAStatus getInterfaceVersion(int32_t* version) override;
    // The empty string, success.
    ndk::ScopedAStatus getInterfaceHash(std::string* hash) override;
    ndk::SpAIBinder asBinder() override;
    bool isRemote() override;
};

}  // namespace aidl::vendor::quarn::hardware::tp
