#include "ExampleTouchscreen.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <sstream>

namespace example {
namespace {

ITPIntString record(int32_t value, std::string text) {
    ITPIntString r;
    r.intValue = value;
    r.stringValue = std::move(text);
    return r;
}

// "1,2,3" as numbers; false when a field is not a 32-bit number.
bool parseList(const std::string& text, std::vector<int32_t>* values) {
    values->clear();
    std::istringstream in(text);
    std::string field;
    while (std::getline(in, field, ',')) {
        char* end = nullptr;
        errno = 0;
        long long value = std::strtoll(field.c_str(), &end, 10);
        if (field.empty() || *end != '\0' || errno != 0 || value < INT32_MIN || value > INT32_MAX) return false;
        values->push_back(static_cast<int32_t>(value));
    }
    return !values->empty();
}

// Fills an out array of the caller's length (a whole default sample when it asked for none).
void fill(const std::vector<int32_t>& source, std::vector<int32_t>* out) {
    if (out->empty()) out->resize(source.size());
    for (size_t i = 0; i < out->size(); ++i) (*out)[i] = i < source.size() ? source[i] : 0;
}

// What a death notice needs: the list to drop from, and the dead binder (its identity only).
struct DeathLink {
    std::weak_ptr<ExampleTouchscreen::Subscribers> subscribers;
    AIBinder* binder;
};

void onCallbackDied(void* cookie) {
    auto* link = static_cast<DeathLink*>(cookie);
    if (auto subscribers = link->subscribers.lock()) subscribers->drop(link->binder);
}

void onCallbackUnlinked(void* cookie) { delete static_cast<DeathLink*>(cookie); }

}  // namespace

void ExampleTouchscreen::Subscribers::drop(AIBinder* binder) {
    // Released outside the lock: the last reference may end a death link, which calls back into the runtime.
    std::vector<std::shared_ptr<ITPCallback>> goneTouch;
    std::vector<std::shared_ptr<ITPGripCallback>> goneGrip;
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = touch.begin(); it != touch.end();) {
        if ((*it)->asBinder().get() == binder) {
            goneTouch.push_back(std::move(*it));
            it = touch.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = grip.begin(); it != grip.end();) {
        if ((*it)->asBinder().get() == binder) {
            goneGrip.push_back(std::move(*it));
            it = grip.erase(it);
        } else {
            ++it;
        }
    }
}

ExampleTouchscreen::ExampleTouchscreen() {
    mDeath = AIBinder_DeathRecipient_new(onCallbackDied);
    AIBinder_DeathRecipient_setOnUnlinked(mDeath, onCallbackUnlinked);
}

ExampleTouchscreen::~ExampleTouchscreen() { AIBinder_DeathRecipient_delete(mDeath); }

bool ExampleTouchscreen::watch(const ndk::SpAIBinder& binder) {
    if (binder.get() == nullptr || !AIBinder_isRemote(binder.get())) return true;
    auto* link = new DeathLink{mSubscribers, binder.get()};
    // A failed link calls onCallbackUnlinked, which frees the cookie. It fails for a client that is dead already,
    // whose death no notice will report: drop it now rather than count it as a listener until a push fails.
    if (AIBinder_linkToDeath(binder.get(), mDeath, link) == STATUS_OK) return true;
    mSubscribers->drop(binder.get());
    return false;
}

template <typename Callback>
int32_t ExampleTouchscreen::subscribe(std::vector<std::shared_ptr<Callback>>& list,
                                      const std::shared_ptr<Callback>& callback) {
    if (callback == nullptr) return -1;
    {
        std::lock_guard<std::mutex> lock(mSubscribers->mutex);
        for (const auto& known : list) {
            if (known->asBinder().get() == callback->asBinder().get()) return 0;
        }
        list.push_back(callback);
    }
    return watch(callback->asBinder()) ? 0 : -1;
}

namespace {

// Calls send on each subscriber outside the lock and drops those whose process is gone; how many took it.
template <typename Callback, typename Send>
size_t pushToAll(ExampleTouchscreen::Subscribers& subscribers, std::vector<std::shared_ptr<Callback>>& list,
                 Send send) {
    std::vector<std::shared_ptr<Callback>> targets;
    {
        std::lock_guard<std::mutex> lock(subscribers.mutex);
        targets = list;
    }
    size_t delivered = 0;
    for (const auto& callback : targets) {
        ndk::ScopedAStatus status = send(*callback);
        if (status.isOk()) {
            ++delivered;
        } else if (status.getStatus() == STATUS_DEAD_OBJECT) {
            subscribers.drop(callback->asBinder().get());
        }
    }
    return delivered;
}

}  // namespace

size_t ExampleTouchscreen::pushTouch(int32_t x, int32_t y) {
    return pushToAll(*mSubscribers, mSubscribers->touch,
                     [&](ITPCallback& callback) { return callback.notifyTHPEvents(x, y); });
}

size_t ExampleTouchscreen::pushTPEvent(int32_t first, int32_t second, const std::string& text) {
    return pushToAll(*mSubscribers, mSubscribers->touch,
                     [&](ITPCallback& callback) { return callback.notifyTPEvents(first, second, text); });
}

size_t ExampleTouchscreen::pushGrip(const std::vector<int32_t>& values) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mGripData = values;
    }
    return pushToAll(*mSubscribers, mSubscribers->grip,
                     [&](ITPGripCallback& callback) { return callback.notifyGripEvents(values); });
}

size_t ExampleTouchscreen::touchCallbackCount() const {
    std::lock_guard<std::mutex> lock(mSubscribers->mutex);
    return mSubscribers->touch.size();
}

size_t ExampleTouchscreen::gripCallbackCount() const {
    std::lock_guard<std::mutex> lock(mSubscribers->mutex);
    return mSubscribers->grip.size();
}

void ExampleTouchscreen::pushModeEvent(ModeEvent event, int32_t value, const std::string& text) {
    (void)pushTPEvent(event, value, text);
}

ndk::ScopedAStatus ExampleTouchscreen::hwSetFeatureConfig(int32_t feature, const std::string& config,
                                                          int32_t* result) {
    std::lock_guard<std::mutex> lock(mMutex);
    mFeatures[feature] = config;
    *result = 0;
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsCalibrationTest(int32_t testType, ITPIntString* result) {
    *result = record(0, "calibration type " + std::to_string(testType) + ": pass, offset 3/255");
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsCapacitanceMmiTest(ITPIntString* result) {
    *result = record(0, "capacitance: 1P-rawdata pass, 2P-noise pass, 3P-open/short pass");
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsCapacitanceRunningTest(int32_t runningTestType, ITPIntString* result) {
    *result = record(0, "running test " + std::to_string(runningTestType) + ": pass");
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsGetChipInfo(ITPIntString* result) {
    *result = record(0, "example-ts-ic rev 2, firmware 0x0312, 36x18 channels");
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsGetEasyWakeupGestureData(std::vector<int32_t>* gestureData,
                                                                    bool* result) {
    std::lock_guard<std::mutex> lock(mMutex);
    fill(mLastGesture, gestureData);
    *result = true;
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsGetGripData(std::vector<int32_t>* gripData, bool* result) {
    std::lock_guard<std::mutex> lock(mMutex);
    fill(mGripData, gripData);
    *result = true;
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsGetRoiData(std::vector<int32_t>* roiData, bool* result) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mRoi) {
        *result = false;
        roiData->clear();
        return ndk::ScopedAStatus::ok();
    }
    fill({12, 18, 40, 95, 40, 12}, roiData);
    *result = true;
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsRunCommand(const std::string& command, const std::string& argument,
                                                      ITPIntString* result) {
    std::vector<int32_t> values;
    if (command == "inject_touch") {
        if (!parseList(argument, &values) || values.size() != 2) {
            return ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_ARGUMENT, "inject_touch takes x,y");
        }
        (void)pushTouch(values[0], values[1]);
        *result = record(0, "touch injected");
        return ndk::ScopedAStatus::ok();
    }
    if (command == "inject_grip") {
        if (!parseList(argument, &values)) {
            return ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_ARGUMENT,
                                                                    "inject_grip takes v1,v2,...");
        }
        (void)pushGrip(values);
        *result = record(0, "grip injected");
        return ndk::ScopedAStatus::ok();
    }
    if (command == "dump") {
        *result = record(0, describe());
        return ndk::ScopedAStatus::ok();
    }
    *result = record(-1, "unknown command: " + command);
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsSetAftAlgoOrientation(int32_t orientation, int32_t* result) {
    std::lock_guard<std::mutex> lock(mMutex);
    mAftOrientation = orientation;
    *result = 0;
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsSetAftAlgoState(int32_t state, int32_t* result) {
    std::lock_guard<std::mutex> lock(mMutex);
    mAftState = state;
    *result = 0;
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsSetAftConfig(const std::string& config, int32_t* result) {
    std::lock_guard<std::mutex> lock(mMutex);
    mAftConfig = config;
    *result = 0;
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsSetCallback(const std::shared_ptr<ITPCallback>& callback,
                                                       int32_t* result) {
    *result = subscribe(mSubscribers->touch, callback);
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsSetCoverMode(bool enable, bool* result) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mCover = enable;
    }
    pushModeEvent(kCoverMode, enable, enable ? "cover closed" : "cover open");
    *result = true;
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsSetCoverWindowSize(bool enable, int32_t x0, int32_t y0, int32_t x1,
                                                              int32_t y1, bool* result) {
    std::lock_guard<std::mutex> lock(mMutex);
    mCoverWindowEnabled = enable;
    mCoverWindow[0] = x0;
    mCoverWindow[1] = y0;
    mCoverWindow[2] = x1;
    mCoverWindow[3] = y1;
    *result = x0 <= x1 && y0 <= y1;
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsSetDozeMode(int32_t mode, int32_t arg1, int32_t arg2, bool* result) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mDoze[0] = mode;
        mDoze[1] = arg1;
        mDoze[2] = arg2;
    }
    pushModeEvent(kDozeMode, mode, "doze mode " + std::to_string(mode));
    *result = true;
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsSetEasyWakeupGesture(int32_t gestures, bool* result) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mGestures = gestures;
    }
    pushModeEvent(kEasyWakeupGesture, gestures, "wake-up gestures set");
    *result = true;
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsSetEasyWakeupGestureReportEnable(bool enable, bool* result) {
    std::lock_guard<std::mutex> lock(mMutex);
    mGestureReport = enable;
    *result = true;
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsSetGloveMode(bool enable, bool* result) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mGlove = enable;
    }
    pushModeEvent(kGloveMode, enable, enable ? "glove mode on" : "glove mode off");
    *result = true;
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsSetGripCallback(const std::shared_ptr<ITPGripCallback>& callback,
                                                           int32_t* result) {
    *result = subscribe(mSubscribers->grip, callback);
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsSetRoiEnable(bool enable, bool* result) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mRoi = enable;
    }
    pushModeEvent(kRoiEnable, enable, enable ? "ROI reporting on" : "ROI reporting off");
    *result = true;
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsSnrTest(int32_t* result) {
    *result = 42;  // dB
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsStylusCalibrationMmiTest(ITPIntString* result) {
    *result = record(0, "stylus calibration: pass, tilt error 0.8 deg");
    return ndk::ScopedAStatus::ok();
}

binder_status_t ExampleTouchscreen::dump(int fd, const char**, uint32_t) {
    std::string text = describe();
    return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? STATUS_OK : STATUS_UNKNOWN_ERROR;
}

std::string ExampleTouchscreen::describe() const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::ostringstream out;
    auto onOff = [](bool b) { return b ? "on" : "off"; };
    out << "glove mode: " << onOff(mGlove) << "\n"
        << "cover mode: " << onOff(mCover) << "\n"
        << "cover window: " << onOff(mCoverWindowEnabled) << " (" << mCoverWindow[0] << "," << mCoverWindow[1]
        << ")-(" << mCoverWindow[2] << "," << mCoverWindow[3] << ")\n"
        << "doze mode: " << mDoze[0] << " " << mDoze[1] << " " << mDoze[2] << "\n"
        << "wake-up gestures: 0x" << std::hex << mGestures << std::dec << ", reporting " << onOff(mGestureReport)
        << "\n"
        << "ROI reporting: " << onOff(mRoi) << "\n"
        << "AFT orientation " << mAftOrientation << ", state " << mAftState << ", config \"" << mAftConfig
        << "\"\n";
    for (const auto& [feature, config] : mFeatures) out << "feature " << feature << ": \"" << config << "\"\n";
    std::lock_guard<std::mutex> subscribersLock(mSubscribers->mutex);
    out << "callbacks: touch " << mSubscribers->touch.size() << ", grip " << mSubscribers->grip.size() << "\n";
    return out.str();
}

}  // namespace example
