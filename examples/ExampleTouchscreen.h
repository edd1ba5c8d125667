// An example touchscreen service: it keeps the panel's modes and settings in memory, answers the tests and
// the chip information with plausible records, and pushes events to every registered callback: a touch-panel
// event for each mode change, and touch or grip events injected with hwTsRunCommand("inject_touch", "x,y"),
// hwTsRunCommand("inject_grip", "v1,v2,...") or the push* members. hwTsRunCommand("dump", "") answers the
// state as dump() writes it, for transports that cannot pass a descriptor.
//
// Callbacks are kept in registration order (registering one again does nothing). A callback whose process
// died is dropped, on its death notice or when a push answers STATUS_DEAD_OBJECT; one whose process is dead when
// it is registered is not kept (the registration answers -1, as for a null callback).
//
// Threads: any binder thread may call it; one mutex guards the state, and events are pushed outside it.
#pragma once

#include <aidl/vendor/quarn/hardware/tp/BnTouchscreen.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace example {

using aidl::vendor::quarn::hardware::tp::ITPCallback;
using aidl::vendor::quarn::hardware::tp::ITPGripCallback;
using aidl::vendor::quarn::hardware::tp::ITPIntString;

// Event codes of notifyTPEvents: the first argument names what changed, the second its new value.
enum ModeEvent : int32_t {
    kGloveMode = 1,
    kCoverMode = 2,
    kDozeMode = 3,
    kRoiEnable = 4,
    kEasyWakeupGesture = 5,
};

class ExampleTouchscreen : public aidl::vendor::quarn::hardware::tp::BnTouchscreen {
   public:
    ExampleTouchscreen();
    ~ExampleTouchscreen() override;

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
    ndk::ScopedAStatus hwTsSetGripCallback(const std::shared_ptr<ITPGripCallback>& callback,
                                           int32_t* result) override;
    ndk::ScopedAStatus hwTsSetRoiEnable(bool enable, bool* result) override;
    ndk::ScopedAStatus hwTsSnrTest(int32_t* result) override;
    ndk::ScopedAStatus hwTsStylusCalibrationMmiTest(ITPIntString* result) override;
    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override;

    // The current state, one "name: value" line each.
    std::string describe() const;

    // Events to every registered callback of the kind; each returns how many callbacks took it.
    size_t pushTouch(int32_t x, int32_t y);
    size_t pushTPEvent(int32_t first, int32_t second, const std::string& text);
    size_t pushGrip(const std::vector<int32_t>& values);

    size_t touchCallbackCount() const;
    size_t gripCallbackCount() const;

    // What the death notices share with the service; it outlives the service while links remain.
    struct Subscribers {
        std::mutex mutex;
        std::vector<std::shared_ptr<ITPCallback>> touch;
        std::vector<std::shared_ptr<ITPGripCallback>> grip;
        void drop(AIBinder* binder);
    };

   private:
    void pushModeEvent(ModeEvent event, int32_t value, const std::string& text);
    // Adds callback to list once and watches its death: 0, or -1 for an empty callback or a dead client.
    template <typename Callback>
    int32_t subscribe(std::vector<std::shared_ptr<Callback>>& list, const std::shared_ptr<Callback>& callback);
    // Links the callback's death notice; false (and the callback dropped) when its client is dead already.
    bool watch(const ndk::SpAIBinder& binder);

    mutable std::mutex mMutex;
    std::shared_ptr<Subscribers> mSubscribers = std::make_shared<Subscribers>();
    AIBinder_DeathRecipient* mDeath = nullptr;
    std::map<int32_t, std::string> mFeatures;
    bool mGlove = false;
    bool mCover = false;
    bool mCoverWindowEnabled = false;
    int32_t mCoverWindow[4] = {0, 0, 0, 0};
    int32_t mDoze[3] = {0, 0, 0};
    int32_t mGestures = 0;
    bool mGestureReport = false;
    bool mRoi = false;
    int32_t mAftOrientation = 0;
    int32_t mAftState = 0;
    std::string mAftConfig;
    std::vector<int32_t> mGripData = {0, 0, 0, 0};
    std::vector<int32_t> mLastGesture = {0x01, 540, 1200, 540, 600};
};

}  // namespace example
