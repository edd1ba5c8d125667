// The touchscreen service: 23 two-way operations that set the panel's modes and settings, run its tests, read
// its data and register the two event callbacks.
//
// Ownership: every object is shared-owned (create it with ndk::SharedRefBase::make). A service implements it by
// deriving from BnTouchscreen; a client holds the object that fromBinder gives: the service object itself when
// it lives in this process, a BpTouchscreen proxy otherwise. Threads: every member may be called from any
// thread; a service is entered on the runtime's binder threads, several at once, without serialisation.
// Errors: operations return an ndk::ScopedAStatus; results are written through the pointers only on success.
#pragma once

#include <aidl/vendor/quarn/hardware/tp/ITPCallback.h>
#include <aidl/vendor/quarn/hardware/tp/ITPGripCallback.h>
#include <aidl/vendor/quarn/hardware/tp/ITPIntString.h>
#include <android/binder_interface_utils.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace aidl::vendor::quarn::hardware::tp {

class ITouchscreen : public ndk::ICInterface {
   public:
    static const char* descriptor;
    static constexpr int32_t version = 1;
    static const std::string hash;

    ITouchscreen();
    virtual ~ITouchscreen();

    // The local object for a binder made in this process for this interface, a new proxy for a remote binder
    // of this interface, null otherwise (a null binder included).
    static std::shared_ptr<ITouchscreen> fromBinder(const ndk::SpAIBinder& binder);
    // Writes instance's binder; null, or an object without a binder, is written as a null reference.
    static binder_status_t writeToParcel(AParcel* parcel, const std::shared_ptr<ITouchscreen>& instance);
    // On failure *instance keeps its value; a null reference or a foreign binder reads as null.
    static binder_status_t readFromParcel(const AParcel* parcel, std::shared_ptr<ITouchscreen>* instance);
    // The process-wide fallback for operations a remote object does not know. Install it before making calls
    // that may fall back to it, and do not replace it while such calls run. False (slot unchanged) for null.
    static bool setDefaultImpl(const std::shared_ptr<ITouchscreen>& impl);
    static const std::shared_ptr<ITouchscreen>& getDefaultImpl();

    // In transaction-code order. The last pointer receives the result; in hwTsGet*Data the vector is an
    // out-parameter whose current length is sent to the service and which takes the length of the answer.
    virtual ndk::ScopedAStatus hwSetFeatureConfig(int32_t feature, const std::string& config, int32_t* result) = 0;
    virtual ndk::ScopedAStatus hwTsCalibrationTest(int32_t testType, ITPIntString* result) = 0;
    virtual ndk::ScopedAStatus hwTsCapacitanceMmiTest(ITPIntString* result) = 0;
    virtual ndk::ScopedAStatus hwTsCapacitanceRunningTest(int32_t runningTestType, ITPIntString* result) = 0;
    virtual ndk::ScopedAStatus hwTsGetChipInfo(ITPIntString* result) = 0;
    virtual ndk::ScopedAStatus hwTsGetEasyWakeupGestureData(std::vector<int32_t>* gestureData, bool* result) = 0;
    virtual ndk::ScopedAStatus hwTsGetGripData(std::vector<int32_t>* gripData, bool* result) = 0;
    virtual ndk::ScopedAStatus hwTsGetRoiData(std::vector<int32_t>* roiData, bool* result) = 0;
    virtual ndk::ScopedAStatus hwTsRunCommand(const std::string& command, const std::string& argument,
                                              ITPIntString* result) = 0;
    virtual ndk::ScopedAStatus hwTsSetAftAlgoOrientation(int32_t orientation, int32_t* result) = 0;
    virtual ndk::ScopedAStatus hwTsSetAftAlgoState(int32_t state, int32_t* result) = 0;
    virtual ndk::ScopedAStatus hwTsSetAftConfig(const std::string& config, int32_t* result) = 0;
    // Registers callback for touch-panel events (hwTsSetGripCallback: for grip data). Across the binder driver the
    // events are calls into the client's process, served by its binder thread pool: a client calls
    // ABinderProcess_startThreadPool (android/binder_process.h) before registering, or receives no events.
    // A service keeps its clients' callbacks in a CallbackList (CallbackList.h).
    virtual ndk::ScopedAStatus hwTsSetCallback(const std::shared_ptr<ITPCallback>& callback, int32_t* result) = 0;
    virtual ndk::ScopedAStatus hwTsSetCoverMode(bool enable, bool* result) = 0;
    virtual ndk::ScopedAStatus hwTsSetCoverWindowSize(bool enable, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                                                      bool* result) = 0;
    virtual ndk::ScopedAStatus hwTsSetDozeMode(int32_t mode, int32_t arg1, int32_t arg2, bool* result) = 0;
    virtual ndk::ScopedAStatus hwTsSetEasyWakeupGesture(int32_t gestures, bool* result) = 0;
    virtual ndk::ScopedAStatus hwTsSetEasyWakeupGestureReportEnable(bool enable, bool* result) = 0;
    virtual ndk::ScopedAStatus hwTsSetGloveMode(bool enable, bool* result) = 0;
    virtual ndk::ScopedAStatus hwTsSetGripCallback(const std::shared_ptr<ITPGripCallback>& callback,
                                                   int32_t* result) = 0;
    virtual ndk::ScopedAStatus hwTsSetRoiEnable(bool enable, bool* result) = 0;
    virtual ndk::ScopedAStatus hwTsSnrTest(int32_t* result) = 0;
    virtual ndk::ScopedAStatus hwTsStylusCalibrationMmiTest(ITPIntString* result) = 0;
    virtual ndk::ScopedAStatus getInterfaceVersion(int32_t* version) = 0;
    virtual ndk::ScopedAStatus getInterfaceHash(std::string* hash) = 0;

   private:
    static std::shared_ptr<ITouchscreen> default_impl;
};

// Answers every operation with STATUS_UNKNOWN_TRANSACTION, leaving the out-parameters untouched, and has no
// binder, so it cannot be sent.
class ITouchscreenDefault : public ITouchscreen {
   public:
    ndk::ScopedAStatus hwSetFeatureConfig(int32_t feature, const std::string& config, int32_t* result) override;
    ndk::ScopedAStatus hwTsCalibrationTest(int32_t testType, ITPIntString* result) override;
    ndk::ScopedAStatus hwTsCapacitanceMmiTest(ITPIntString* result) override;
    ndk::ScopedAStatus hwTsCapacitanceRunningTest(int32_t runningTestType, ITPIntString* result) override;
    ndk::ScopedAStatus hwTsGetChipInfo(ITPIntString* result) override;
    ndk::ScopedAStatus hwTsGetEasyWakeupGestureData(std::vector<int32_t>* gestureData, bool* result) override;
    ndk::ScopedAStatus hwTsGetGripData(std::vector<int32_t>* gripData, bool* result) override;
    ndk::ScopedAStatus hwTsGetRoiData(std::vector<int32_t>* roiData, bool* result) override;
    ndk::ScopedAStatus hwTsRunCommand(const std::string& command, const std::string& argument,
                                      ITPIntString* result) override;
    ndk::ScopedAStatus hwTsSetAftAlgoOrientation(int32_t orientation, int32_t* result) override;
    ndk::ScopedAStatus hwTsSetAftAlgoState(int32_t state, int32_t* result) override;
    ndk::ScopedAStatus hwTsSetAftConfig(const std::string& config, int32_t* result) override;
    ndk::ScopedAStatus hwTsSetCallback(const std::shared_ptr<ITPCallback>& callback, int32_t* result) override;
    ndk::ScopedAStatus hwTsSetCoverMode(bool enable, bool* result) override;
    ndk::ScopedAStatus hwTsSetCoverWindowSize(bool enable, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                                              bool* result) override;
    ndk::ScopedAStatus hwTsSetDozeMode(int32_t mode, int32_t arg1, int32_t arg2, bool* result) override;
    ndk::ScopedAStatus hwTsSetEasyWakeupGesture(int32_t gestures, bool* result) override;
    ndk::ScopedAStatus hwTsSetEasyWakeupGestureReportEnable(bool enable, bool* result) override;
    ndk::ScopedAStatus hwTsSetGloveMode(bool enable, bool* result) override;
    ndk::ScopedAStatus hwTsSetGripCallback(const std::shared_ptr<ITPGripCallback>& callback, int32_t* result) override;
    ndk::ScopedAStatus hwTsSetRoiEnable(bool enable, bool* result) override;
    ndk::ScopedAStatus hwTsSnrTest(int32_t* result) override;
    ndk::ScopedAStatus hwTsStylusCalibrationMmiTest(ITPIntString* result) override;
    // 0, success.
    ndk::ScopedAStatus getInterfaceVersion(int32_t* version) override;
    // The empty string, success.
    ndk::ScopedAStatus getInterfaceHash(std::string* hash) override;
    ndk::SpAIBinder asBinder() override;
    bool isRemote() override;
};

}  // namespace aidl::vendor::quarn::hardware::tp
