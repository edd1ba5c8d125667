/*
 * Implements both ends of a two-way service with 23 operations. A proxy method passes its
 * arguments to TouchscreenOps::call, which sends them and waits. The stub's transaction function
 * decodes them, calls the implementation and writes a status, then the result, then any out array,
 * and the proxy reads them back in that order. The parameter order of each signature is the wire
 * format, so both ends have to change together. When the remote does not know a code, the
 * implementation in the default slot answers, if there is one.
 */
#include <aidl/vendor/quarn/hardware/tp/BnTouchscreen.h>
#include <aidl/vendor/quarn/hardware/tp/BpTouchscreen.h>
#include <aidl/vendor/quarn/hardware/tp/ITouchscreen.h>

#include "ITouchscreenOps.h"

namespace aidl::vendor::quarn::hardware::tp {
namespace {

// Codes 1 to 23 pick table entries 0 to 22, and 24 is unknown. An error from the implementation
// travels in the reply's status header, while this return value reports a call that could not be
// dispatched, decoded or encoded.
binder_status_t _aidl_vendor_quarn_hardware_tp_ITouchscreen_onTransact(AIBinder* binder, transaction_code_t code,
                                                                       const AParcel* in, AParcel* out) {
    return TouchscreenOps::onTransact(binder, code, in, out);
}

}  // namespace

// Defined at load, in this order: the hash, the binder class, then the default slot, so that at exit the slot
// is released before the hash.
const char* ITouchscreen::descriptor = "vendor.quarn.hardware.tp.ITouchscreen";
const std::string ITouchscreen::hash = kInterfaceHash;
// defineClass also installs the callbacks that tie a binder to its object, which onTransact relies
// on to find the implementation.
static AIBinder_Class* const binder_class =
        ndk::ICInterface::defineClass(ITouchscreen::descriptor, _aidl_vendor_quarn_hardware_tp_ITouchscreen_onTransact);
std::shared_ptr<ITouchscreen> ITouchscreen::default_impl = nullptr;

ITouchscreen::ITouchscreen() = default;
ITouchscreen::~ITouchscreen() = default;

// Gives null when the binder is null or belongs to another interface; otherwise the local object
// itself or, for a remote one, a new proxy on each call.
std::shared_ptr<ITouchscreen> ITouchscreen::fromBinder(const ndk::SpAIBinder& binder) {
    return tp::fromBinder<ITouchscreen, BpTouchscreen>(binder, binder_class);
}
binder_status_t ITouchscreen::writeToParcel(AParcel* parcel, const std::shared_ptr<ITouchscreen>& instance) {
    return writeInterface(parcel, instance);
}
binder_status_t ITouchscreen::readFromParcel(const AParcel* parcel, std::shared_ptr<ITouchscreen>* instance) {
    return readInterface(parcel, instance);
}
bool ITouchscreen::setDefaultImpl(const std::shared_ptr<ITouchscreen>& impl) { return setDefault(default_impl, impl); }
const std::shared_ptr<ITouchscreen>& ITouchscreen::getDefaultImpl() { return default_impl; }

BpTouchscreen::BpTouchscreen(const ndk::SpAIBinder& binder) : BpCInterface(binder) {}
BpTouchscreen::~BpTouchscreen() = default;

// The last pointer is the result. It is written only after a success status has been read, so an
// error in the reply's status header leaves it as it was.
ndk::ScopedAStatus BpTouchscreen::hwSetFeatureConfig(int32_t feature, const std::string& config, int32_t* result) {
    return TouchscreenOps::call<&ITouchscreen::hwSetFeatureConfig>(*this, feature, config, result);
}
// Fields that the reply's record lacks keep what the caller's record already held, so pass a fresh
// one rather than reuse an old one.
ndk::ScopedAStatus BpTouchscreen::hwTsCalibrationTest(int32_t testType, ITPIntString* result) {
    return TouchscreenOps::call<&ITouchscreen::hwTsCalibrationTest>(*this, testType, result);
}
ndk::ScopedAStatus BpTouchscreen::hwTsCapacitanceMmiTest(ITPIntString* result) {
    return TouchscreenOps::call<&ITouchscreen::hwTsCapacitanceMmiTest>(*this, result);
}
ndk::ScopedAStatus BpTouchscreen::hwTsCapacitanceRunningTest(int32_t runningTestType, ITPIntString* result) {
    return TouchscreenOps::call<&ITouchscreen::hwTsCapacitanceRunningTest>(*this, runningTestType, result);
}
ndk::ScopedAStatus BpTouchscreen::hwTsGetChipInfo(ITPIntString* result) {
    return TouchscreenOps::call<&ITouchscreen::hwTsGetChipInfo>(*this, result);
}
// A pointer before the last is an out array: for six elements the request carries only the count
// 6, and the stub gives the implementation six zeros to fill. The reply's array replaces the
// caller's, at the length the implementation left. The vector is read to build the request, so
// gestureData must not be null, and the stub refuses a count above 1000000 with STATUS_NO_MEMORY.
ndk::ScopedAStatus BpTouchscreen::hwTsGetEasyWakeupGestureData(std::vector<int32_t>* gestureData, bool* result) {
    return TouchscreenOps::call<&ITouchscreen::hwTsGetEasyWakeupGestureData>(*this, gestureData, result);
}
// The flag is read before the array, so a failed array read can return an error with *result
// already set.
ndk::ScopedAStatus BpTouchscreen::hwTsGetGripData(std::vector<int32_t>* gripData, bool* result) {
    return TouchscreenOps::call<&ITouchscreen::hwTsGetGripData>(*this, gripData, result);
}
ndk::ScopedAStatus BpTouchscreen::hwTsGetRoiData(std::vector<int32_t>* roiData, bool* result) {
    return TouchscreenOps::call<&ITouchscreen::hwTsGetRoiData>(*this, roiData, result);
}
// Both inputs are strings, so swapping them would still compile and show only on the wire, where
// command goes first.
ndk::ScopedAStatus BpTouchscreen::hwTsRunCommand(const std::string& command, const std::string& argument,
                                                 ITPIntString* result) {
    return TouchscreenOps::call<&ITouchscreen::hwTsRunCommand>(*this, command, argument, result);
}
// The code is found by adding 10 for the matching table entry and 0 for the other 22; a method
// missing from the table adds up to 0 and stops the build.
ndk::ScopedAStatus BpTouchscreen::hwTsSetAftAlgoOrientation(int32_t orientation, int32_t* result) {
    return TouchscreenOps::call<&ITouchscreen::hwTsSetAftAlgoOrientation>(*this, orientation, result);
}
ndk::ScopedAStatus BpTouchscreen::hwTsSetAftAlgoState(int32_t state, int32_t* result) {
    return TouchscreenOps::call<&ITouchscreen::hwTsSetAftAlgoState>(*this, state, result);
}
ndk::ScopedAStatus BpTouchscreen::hwTsSetAftConfig(const std::string& config, int32_t* result) {
    return TouchscreenOps::call<&ITouchscreen::hwTsSetAftConfig>(*this, config, result);
}
// A local callback is sent as its own binder, which a service in another process wraps in a proxy.
// A null one reaches the implementation as a null pointer, with no decoding error.
ndk::ScopedAStatus BpTouchscreen::hwTsSetCallback(const std::shared_ptr<ITPCallback>& callback, int32_t* result) {
    return TouchscreenOps::call<&ITouchscreen::hwTsSetCallback>(*this, callback, result);
}
ndk::ScopedAStatus BpTouchscreen::hwTsSetCoverMode(bool enable, bool* result) {
    return TouchscreenOps::call<&ITouchscreen::hwTsSetCoverMode>(*this, enable, result);
}
// The four coordinates are sent unchecked and in this order, even when enable is false.
ndk::ScopedAStatus BpTouchscreen::hwTsSetCoverWindowSize(bool enable, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                                                         bool* result) {
    return TouchscreenOps::call<&ITouchscreen::hwTsSetCoverWindowSize>(*this, enable, x0, y0, x1, y1, result);
}
ndk::ScopedAStatus BpTouchscreen::hwTsSetDozeMode(int32_t mode, int32_t arg1, int32_t arg2, bool* result) {
    return TouchscreenOps::call<&ITouchscreen::hwTsSetDozeMode>(*this, mode, arg1, arg2, result);
}
ndk::ScopedAStatus BpTouchscreen::hwTsSetEasyWakeupGesture(int32_t gestures, bool* result) {
    return TouchscreenOps::call<&ITouchscreen::hwTsSetEasyWakeupGesture>(*this, gestures, result);
}
ndk::ScopedAStatus BpTouchscreen::hwTsSetEasyWakeupGestureReportEnable(bool enable, bool* result) {
    return TouchscreenOps::call<&ITouchscreen::hwTsSetEasyWakeupGestureReportEnable>(*this, enable, result);
}
ndk::ScopedAStatus BpTouchscreen::hwTsSetGloveMode(bool enable, bool* result) {
    return TouchscreenOps::call<&ITouchscreen::hwTsSetGloveMode>(*this, enable, result);
}
ndk::ScopedAStatus BpTouchscreen::hwTsSetGripCallback(const std::shared_ptr<ITPGripCallback>& callback,
                                                      int32_t* result) {
    return TouchscreenOps::call<&ITouchscreen::hwTsSetGripCallback>(*this, callback, result);
}
ndk::ScopedAStatus BpTouchscreen::hwTsSetRoiEnable(bool enable, bool* result) {
    return TouchscreenOps::call<&ITouchscreen::hwTsSetRoiEnable>(*this, enable, result);
}
// With no inputs, the request holds just what AIBinder_prepareTransaction puts there.
ndk::ScopedAStatus BpTouchscreen::hwTsSnrTest(int32_t* result) {
    return TouchscreenOps::call<&ITouchscreen::hwTsSnrTest>(*this, result);
}
ndk::ScopedAStatus BpTouchscreen::hwTsStylusCalibrationMmiTest(ITPIntString* result) {
    return TouchscreenOps::call<&ITouchscreen::hwTsStylusCalibrationMmiTest>(*this, result);
}
// A cachedVersion of -1 means that no answer has been stored. One from the default implementation
// is returned but not stored, so the next call asks the remote again.
ndk::ScopedAStatus BpTouchscreen::getInterfaceVersion(int32_t* version) {
    return remoteVersion<ITouchscreen>(*this, cachedVersion, version);
}
ndk::ScopedAStatus BpTouchscreen::getInterfaceHash(std::string* hash) {
    return remoteHash<ITouchscreen>(*this, cachedHashMutex, cachedHash, hash);
}

BnTouchscreen::BnTouchscreen() = default;
BnTouchscreen::~BnTouchscreen() = default;

// The binder is marked as VINTF stable before it is handed out; a failed AIBinder_new gives an
// empty handle.
ndk::SpAIBinder BnTouchscreen::createBinder() { return newLocalBinder(binder_class, this); }
// Serves callers that hold the object itself; a remote request is answered from the same constant
// without coming here.
ndk::ScopedAStatus BnTouchscreen::getInterfaceVersion(int32_t* version) {
    return answer(ITouchscreen::version, version);
}
ndk::ScopedAStatus BnTouchscreen::getInterfaceHash(std::string* hash) { return answer(ITouchscreen::hash, hash); }

// *result is left untouched, here and in the other table operations below, so callers must go by
// the status.
ndk::ScopedAStatus ITouchscreenDefault::hwSetFeatureConfig(int32_t, const std::string&, int32_t*) {
    return unknownTransaction();
}
ndk::ScopedAStatus ITouchscreenDefault::hwTsCalibrationTest(int32_t, ITPIntString*) { return unknownTransaction(); }
ndk::ScopedAStatus ITouchscreenDefault::hwTsCapacitanceMmiTest(ITPIntString*) { return unknownTransaction(); }
ndk::ScopedAStatus ITouchscreenDefault::hwTsCapacitanceRunningTest(int32_t, ITPIntString*) {
    return unknownTransaction();
}
ndk::ScopedAStatus ITouchscreenDefault::hwTsGetChipInfo(ITPIntString*) { return unknownTransaction(); }
ndk::ScopedAStatus ITouchscreenDefault::hwTsGetEasyWakeupGestureData(std::vector<int32_t>*, bool*) {
    return unknownTransaction();
}
ndk::ScopedAStatus ITouchscreenDefault::hwTsGetGripData(std::vector<int32_t>*, bool*) { return unknownTransaction(); }
ndk::ScopedAStatus ITouchscreenDefault::hwTsGetRoiData(std::vector<int32_t>*, bool*) { return unknownTransaction(); }
ndk::ScopedAStatus ITouchscreenDefault::hwTsRunCommand(const std::string&, const std::string&, ITPIntString*) {
    return unknownTransaction();
}
ndk::ScopedAStatus ITouchscreenDefault::hwTsSetAftAlgoOrientation(int32_t, int32_t*) { return unknownTransaction(); }
ndk::ScopedAStatus ITouchscreenDefault::hwTsSetAftAlgoState(int32_t, int32_t*) { return unknownTransaction(); }
ndk::ScopedAStatus ITouchscreenDefault::hwTsSetAftConfig(const std::string&, int32_t*) { return unknownTransaction(); }
ndk::ScopedAStatus ITouchscreenDefault::hwTsSetCallback(const std::shared_ptr<ITPCallback>&, int32_t*) {
    return unknownTransaction();
}
ndk::ScopedAStatus ITouchscreenDefault::hwTsSetCoverMode(bool, bool*) { return unknownTransaction(); }
ndk::ScopedAStatus ITouchscreenDefault::hwTsSetCoverWindowSize(bool, int32_t, int32_t, int32_t, int32_t, bool*) {
    return unknownTransaction();
}
ndk::ScopedAStatus ITouchscreenDefault::hwTsSetDozeMode(int32_t, int32_t, int32_t, bool*) {
    return unknownTransaction();
}
ndk::ScopedAStatus ITouchscreenDefault::hwTsSetEasyWakeupGesture(int32_t, bool*) { return unknownTransaction(); }
ndk::ScopedAStatus ITouchscreenDefault::hwTsSetEasyWakeupGestureReportEnable(bool, bool*) {
    return unknownTransaction();
}
ndk::ScopedAStatus ITouchscreenDefault::hwTsSetGloveMode(bool, bool*) { return unknownTransaction(); }
ndk::ScopedAStatus ITouchscreenDefault::hwTsSetGripCallback(const std::shared_ptr<ITPGripCallback>&, int32_t*) {
    return unknownTransaction();
}
ndk::ScopedAStatus ITouchscreenDefault::hwTsSetRoiEnable(bool, bool*) { return unknownTransaction(); }
ndk::ScopedAStatus ITouchscreenDefault::hwTsSnrTest(int32_t*) { return unknownTransaction(); }
ndk::ScopedAStatus ITouchscreenDefault::hwTsStylusCalibrationMmiTest(ITPIntString*) { return unknownTransaction(); }
// Succeeds, unlike the operations above, and gives 0 in place of a remote version.
ndk::ScopedAStatus ITouchscreenDefault::getInterfaceVersion(int32_t* version) { return answer(0, version); }
ndk::ScopedAStatus ITouchscreenDefault::getInterfaceHash(std::string* hash) { return answer("", hash); }
ndk::SpAIBinder ITouchscreenDefault::asBinder() { return ndk::SpAIBinder(); }
bool ITouchscreenDefault::isRemote() { return false; }

}  // namespace aidl::vendor::quarn::hardware::tp
