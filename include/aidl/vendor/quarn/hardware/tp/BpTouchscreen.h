// Proxy of a remote ITouchscreen. It owns one strong reference to the remote binder for its whole life; the
// version and hash are asked once and then served from the proxy. Obtain it through ITouchscreen::fromBinder.
// Any thread may call it, several at once; only getInterfaceHash takes a lock.
#pragma once

#include <aidl/vendor/quarn/hardware/tp/ITouchscreen.h>

#include <atomic>
#include <mutex>

namespace aidl::vendor::quarn::hardware::tp {

// Lets a client use a touchscreen service in another process through the same ITouchscreen calls
// it would make on a local object. The binder itself is held by the BpCInterface base. The device
// operations keep nothing here: the only fields are the remembered answers of getInterfaceVersion
// and getInterfaceHash, each starting from a marker that means "not asked yet".
class BpTouchscreen : public ndk::BpCInterface<ITouchscreen> {
   public:
    // Explicit, so that an SpAIBinder never turns into a proxy by implicit conversion, which would
    // bypass the check of the binder's interface that fromBinder makes.
    explicit BpTouchscreen(const ndk::SpAIBinder& binder);
    virtual ~BpTouchscreen();

    ndk::ScopedAStatus hwSetFeatureConfig(int32_t feature, const std::string& config, int32_t* result) override;
    ndk::ScopedAStatus hwTsCalibrationTest(int32_t testType, ITPIntString* result) override;
    ndk::ScopedAStatus hwTsCapacitanceMmiTest(ITPIntString* result) override;
    ndk::ScopedAStatus hwTsCapacitanceRunningTest(int32_t runningTestType, ITPIntString* result) override;
    ndk::ScopedAStatus hwTsGetChipInfo(ITPIntString* result) override;
    // Size the vector before the call: one of 8 elements sends the length 8, and an answer of 6
    // leaves it with 6.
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
    ndk::ScopedAStatus hwTsSetGripCallback(const std::shared_ptr<ITPGripCallback>& callback,
            int32_t* result) override;
    ndk::ScopedAStatus hwTsSetRoiEnable(bool enable, bool* result) override;
    ndk::ScopedAStatus hwTsSnrTest(int32_t* result) override;
    ndk::ScopedAStatus hwTsStylusCalibrationMmiTest(ITPIntString* result) override;
    ndk::ScopedAStatus getInterfaceVersion(int32_t* version) override;
    ndk::ScopedAStatus getInterfaceHash(std::string* hash) override;

   private:
    // The marker cannot be taken for an answer: this interface's version is 1 and
    // ITouchscreenDefault reports 0. Atomic, because concurrent callers reach it without a lock.
    std::atomic<int32_t> cachedVersion{-1};
    // Not empty at the start, since the empty string is what ITouchscreenDefault gives as its
    // hash.
    std::string cachedHash = "-1";
    // Guards cachedHash: a std::string, unlike the version, must not be read while another thread
    // assigns it.
    std::mutex cachedHashMutex;
};

}  // namespace aidl::vendor::quarn::hardware::tp
