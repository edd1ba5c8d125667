/*
 * Carries a single one-way notification, a vector of int32 values, between a grip callback's proxy
 * and its implementation. Outgoing calls and incoming transactions share one operation table, so
 * the code and the parameter encoding agree on both sides. The remaining methods hand this
 * interface's class object, default slot and caches to the shared templates. The default slot is
 * consulted when a transaction returns STATUS_UNKNOWN_TRANSACTION.
 */
#include <aidl/vendor/quarn/hardware/tp/BnTPGripCallback.h>
#include <aidl/vendor/quarn/hardware/tp/BpTPGripCallback.h>
#include <aidl/vendor/quarn/hardware/tp/ITPGripCallback.h>

#include "ITPGripCallbackOps.h"
#include "Transaction.h"

namespace aidl::vendor::quarn::hardware::tp {
namespace {

using Ops = TPGripCallbackOps;

binder_status_t _aidl_vendor_quarn_hardware_tp_ITPGripCallback_onTransact(AIBinder* binder, transaction_code_t code,
                                                                          const AParcel* in, AParcel* out) {
    return Ops::onTransact(binder, code, in, out);
}

}  // namespace

// Defined at load, in this order: the hash, the binder class, then the default slot, so that at exit the slot
// is released before the hash.
const char* ITPGripCallback::descriptor = "vendor.quarn.hardware.tp.ITPGripCallback";
const std::string ITPGripCallback::hash = kInterfaceHash;
static AIBinder_Class* const binder_class = ndk::ICInterface::defineClass(
        ITPGripCallback::descriptor, _aidl_vendor_quarn_hardware_tp_ITPGripCallback_onTransact);
// Proxy calls read this slot without a lock, so install the default before other threads start
// calling.
std::shared_ptr<ITPGripCallback> ITPGripCallback::default_impl = nullptr;

ITPGripCallback::ITPGripCallback() = default;
ITPGripCallback::~ITPGripCallback() = default;

std::shared_ptr<ITPGripCallback> ITPGripCallback::fromBinder(const ndk::SpAIBinder& binder) {
    return tp::fromBinder<ITPGripCallback, BpTPGripCallback>(binder, binder_class);
}
binder_status_t ITPGripCallback::writeToParcel(AParcel* parcel, const std::shared_ptr<ITPGripCallback>& instance) {
    return writeInterface(parcel, instance);
}
// STATUS_OK does not promise an object: a null binder, or one that refuses this class, leaves
// *instance null, so callers must check it.
binder_status_t ITPGripCallback::readFromParcel(const AParcel* parcel, std::shared_ptr<ITPGripCallback>* instance) {
    return readInterface(parcel, instance);
}
bool ITPGripCallback::setDefaultImpl(const std::shared_ptr<ITPGripCallback>& impl) {
    return setDefault(default_impl, impl);
}
const std::shared_ptr<ITPGripCallback>& ITPGripCallback::getDefaultImpl() { return default_impl; }

BpTPGripCallback::BpTPGripCallback(const ndk::SpAIBinder& binder) : BpCInterface(binder) {}
BpTPGripCallback::~BpTPGripCallback() = default;

// The vector is encoded before anything is sent; a length beyond the int32 range returns
// STATUS_BAD_VALUE and no transaction takes place.
ndk::ScopedAStatus BpTPGripCallback::notifyGripEvents(const std::vector<int32_t>& data) {
    return Ops::call<&ITPGripCallback::notifyGripEvents>(*this, data);
}
ndk::ScopedAStatus BpTPGripCallback::getInterfaceVersion(int32_t* version) {
    return remoteVersion<ITPGripCallback>(*this, cachedVersion, version);
}
// The mutex is held across the remote call, so concurrent first callers wait for one answer. A
// hash supplied by the default implementation is not cached, since answered stays false.
ndk::ScopedAStatus BpTPGripCallback::getInterfaceHash(std::string* hash) {
    return remoteHash<ITPGripCallback>(*this, cachedHashMutex, cachedHash, hash);
}

BnTPGripCallback::BnTPGripCallback() = default;
BnTPGripCallback::~BnTPGripCallback() = default;

// The new binder's user data owns this object, and the binder is marked with VINTF stability
// before it is handed out.
ndk::SpAIBinder BnTPGripCallback::createBinder() { return newLocalBinder(binder_class, this); }
// Serves callers holding the object directly; a transaction asking for the version is answered
// from the same constant without reaching this method.
ndk::ScopedAStatus BnTPGripCallback::getInterfaceVersion(int32_t* version) {
    return answer(ITPGripCallback::version, version);
}
ndk::ScopedAStatus BnTPGripCallback::getInterfaceHash(std::string* hash) { return answer(ITPGripCallback::hash, hash); }

ndk::ScopedAStatus ITPGripCallbackDefault::notifyGripEvents(const std::vector<int32_t>&) {
    return unknownTransaction();
}
ndk::ScopedAStatus ITPGripCallbackDefault::getInterfaceVersion(int32_t* version) { return answer(0, version); }
ndk::ScopedAStatus ITPGripCallbackDefault::getInterfaceHash(std::string* hash) { return answer("", hash); }
// With no binder behind it, a default instance written to a parcel travels as a null reference.
ndk::SpAIBinder ITPGripCallbackDefault::asBinder() { return ndk::SpAIBinder(); }
bool ITPGripCallbackDefault::isRemote() { return false; }

}  // namespace aidl::vendor::quarn::hardware::tp
