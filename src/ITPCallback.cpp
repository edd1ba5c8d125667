/*
 * Connects the two one-way ITPCallback notifications to the shared call machinery. A proxy method
 * passes its arguments to Ops::call, which writes them in parameter order and transacts. On the
 * receiving side the transaction function looks the code up in the same table and calls the
 * implementation. One class object, binder_class, serves both createBinder and fromBinder, which
 * is how a binder is recognised as this interface.
 */
#include <aidl/vendor/quarn/hardware/tp/BnTPCallback.h>
#include <aidl/vendor/quarn/hardware/tp/BpTPCallback.h>
#include <aidl/vendor/quarn/hardware/tp/ITPCallback.h>

#include "ITPCallbackOps.h"
#include "Transaction.h"

namespace aidl::vendor::quarn::hardware::tp {
namespace {

using Ops = TPCallbackOps;

// Code 1 runs kDispatch[0] and code 2 runs kDispatch[1]; code 3 is above kCount and gives
// STATUS_UNKNOWN_TRANSACTION. The version and hash codes are answered before that range check.
binder_status_t _aidl_vendor_quarn_hardware_tp_ITPCallback_onTransact(AIBinder* binder, transaction_code_t code,
                                                                      const AParcel* in, AParcel* out) {
    return Ops::onTransact(binder, code, in, out);
}

}  // namespace

// Defined at load, in this order: the hash, the binder class, then the default slot, so that at exit the slot
// is released before the hash.
const char* ITPCallback::descriptor = "vendor.quarn.hardware.tp.ITPCallback";
const std::string ITPCallback::hash = kInterfaceHash;
static AIBinder_Class* const binder_class =
        ndk::ICInterface::defineClass(ITPCallback::descriptor, _aidl_vendor_quarn_hardware_tp_ITPCallback_onTransact);
std::shared_ptr<ITPCallback> ITPCallback::default_impl = nullptr;

ITPCallback::ITPCallback() = default;
ITPCallback::~ITPCallback() = default;

// Returns null when the class cannot be associated, the original object when the binder is local,
// and otherwise a new proxy whose version and hash caches start unfilled.
std::shared_ptr<ITPCallback> ITPCallback::fromBinder(const ndk::SpAIBinder& binder) {
    return tp::fromBinder<ITPCallback, BpTPCallback>(binder, binder_class);
}
binder_status_t ITPCallback::writeToParcel(AParcel* parcel, const std::shared_ptr<ITPCallback>& instance) {
    return writeInterface(parcel, instance);
}
binder_status_t ITPCallback::readFromParcel(const AParcel* parcel, std::shared_ptr<ITPCallback>* instance) {
    return readInterface(parcel, instance);
}
// A null impl is refused with false and leaves the slot as it was, so an installed default can be
// replaced but not cleared.
bool ITPCallback::setDefaultImpl(const std::shared_ptr<ITPCallback>& impl) { return setDefault(default_impl, impl); }
const std::shared_ptr<ITPCallback>& ITPCallback::getDefaultImpl() { return default_impl; }

BpTPCallback::BpTPCallback(const ndk::SpAIBinder& binder) : BpCInterface(binder) {}
BpTPCallback::~BpTPCallback() = default;

// An OK status means only that the one-way call was sent; the implementation's own status never
// comes back.
ndk::ScopedAStatus BpTPCallback::notifyTHPEvents(int32_t first, int32_t second) {
    return Ops::call<&ITPCallback::notifyTHPEvents>(*this, first, second);
}
ndk::ScopedAStatus BpTPCallback::notifyTPEvents(int32_t first, int32_t second, const std::string& text) {
    return Ops::call<&ITPCallback::notifyTPEvents>(*this, first, second, text);
}
// Sent two-way although the notifications are one-way, because it needs a reply. A cachedVersion
// of -1 means not yet known.
ndk::ScopedAStatus BpTPCallback::getInterfaceVersion(int32_t* version) {
    return remoteVersion<ITPCallback>(*this, cachedVersion, version);
}
ndk::ScopedAStatus BpTPCallback::getInterfaceHash(std::string* hash) {
    return remoteHash<ITPCallback>(*this, cachedHashMutex, cachedHash, hash);
}

BnTPCallback::BnTPCallback() = default;
BnTPCallback::~BnTPCallback() = default;

ndk::SpAIBinder BnTPCallback::createBinder() { return newLocalBinder(binder_class, this); }
ndk::ScopedAStatus BnTPCallback::getInterfaceVersion(int32_t* version) { return answer(ITPCallback::version, version); }
ndk::ScopedAStatus BnTPCallback::getInterfaceHash(std::string* hash) { return answer(ITPCallback::hash, hash); }

// Returns the status that led transact to the default, so a subclass may override just some
// operations and leave the others failing as before.
ndk::ScopedAStatus ITPCallbackDefault::notifyTHPEvents(int32_t, int32_t) { return unknownTransaction(); }
ndk::ScopedAStatus ITPCallbackDefault::notifyTPEvents(int32_t, int32_t, const std::string&) {
    return unknownTransaction();
}
ndk::ScopedAStatus ITPCallbackDefault::getInterfaceVersion(int32_t* version) { return answer(0, version); }
ndk::ScopedAStatus ITPCallbackDefault::getInterfaceHash(std::string* hash) { return answer("", hash); }
ndk::SpAIBinder ITPCallbackDefault::asBinder() { return ndk::SpAIBinder(); }
bool ITPCallbackDefault::isRemote() { return false; }

}  // namespace aidl::vendor::quarn::hardware::tp
