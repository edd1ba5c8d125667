// A recording touchscreen service for tests of the runtime, the interface and its callers: every call is kept as
// one line, "name(arguments)" (CallText formats each argument, so a test can write the line it expects), and each
// operation answers with values derived from its inputs, so that a value carried in the wrong place or of the wrong
// kind shows in the result. A test may set the status every operation answers, and the results, instead. Header-only,
// over the interface library alone (no GoogleMock).
//
// Derived answers: an int32 result is 1000 plus the sum of the int32 inputs and the string lengths, as 32 bits
// wrap (so INT32_MAX gives -2147482649; the two
// registrations answer 1013 and 1020, the operations' codes plus 1000; hwTsSnrTest 1022); a bool result is the
// first bool input, or whether the first int32 input is even; a record is {a number, "answer to <call>"} (the
// first int32 input, else the code; hwTsRunCommand the command's length); an out array takes the length that
// arrived (or the one setArrayAnswerLength says), element i being 3 i + 1, and its bool result is true.
//
// Ownership: make it with ndk::SharedRefBase::make; it holds the last callback registered of each kind (a null one
// replaces it), linked to its death when remote. Threads: any member from any thread; one mutex guards the record
// and the answers, none is held while the implementation calls out. Errors: every operation answers the status
// set with answerWith (success by default), its results written either way, as a service may.
#pragma once

#include <aidl/vendor/quarn/hardware/tp/BnTouchscreen.h>
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace aidl::vendor::quarn::hardware::tp::testing {

// How a recorded call is written: name(a,b,...), each argument as below. Pure functions, for the doubles and for
// the tests that write the lines they expect.
struct CallText {
    static std::string text(int32_t value) { return std::to_string(value); }
    static std::string text(bool value) { return value ? "true" : "false"; }
    // Quoted; a quote, a backslash and bytes outside printable ASCII escaped (\", \\, \xNN).
    static std::string text(const std::string& value) {
        std::string out = "\"";
        for (unsigned char c : value) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c < 0x20 || c > 0x7e) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
        return out + "\"";
    }
    static std::string text(const std::vector<int32_t>& values) {
        std::string out = "[";
        for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + std::to_string(values[i]);
        return out + "]";
    }
    // An out array as it arrived: "size N", then its elements when any is not zero.
    static std::string outText(const std::vector<int32_t>& values) {
        for (int32_t v : values) {
            if (v != 0) return "size " + std::to_string(values.size()) + " " + text(values);
        }
        return "size " + std::to_string(values.size());
    }
    // null, local (an object of this process) or proxy.
    template <typename I>
    static std::string text(const std::shared_ptr<I>& value) {
        return value == nullptr ? "null" : value->isRemote() ? "proxy" : "local";
    }
    template <typename... A>
    static std::string call(const char* name, const A&... args) {
        std::string out = std::string(name) + "(";
        int n = 0;
        ((out += (n++ ? "," : "") + text(args)), ...);
        return out + ")";
    }
};

class RecordingTouchscreen : public BnTouchscreen {
   public:
    // What every operation answers, when set, in place of the derived values.
    struct Results {
        int32_t number = 0;          // an int32 result
        bool flag = false;           // a bool result
        ITPIntString record;         // a record result
        std::vector<int32_t> array;  // an out array, whatever length arrived
    };

    RecordingTouchscreen() : mRecipient(AIBinder_DeathRecipient_new(&RecordingTouchscreen::onCallbackDied)) {}

    // ---- What arrived ----

    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls;
    }
    std::string last() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls.empty() ? "" : mCalls.back();
    }
    size_t count() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls.size();
    }
    // Forgets the calls that arrived (how it answers stays), as between the cases of one long-lived double.
    void clearCalls() {
        std::lock_guard<std::mutex> lock(mMutex);
        mCalls.clear();
    }

    // ---- How it answers ----

    // The status of every operation from now on, made anew for each call; null is success.
    void answerWith(std::function<ndk::ScopedAStatus()> status) {
        std::lock_guard<std::mutex> lock(mMutex);
        mStatus = std::move(status);
    }
    // A service-specific error from now on; 0 is success.
    void answerWith(int32_t serviceError) {
        answerWith(serviceError == 0 ? std::function<ndk::ScopedAStatus()>() : [serviceError] {
            return ndk::ScopedAStatus::fromServiceSpecificError(serviceError);
        });
    }
    // The results of every operation from now on; nullopt is the derived ones.
    void answerResults(std::optional<Results> results) {
        std::lock_guard<std::mutex> lock(mMutex);
        mResults = std::move(results);
    }
    // The length the derived out arrays take, whatever length arrived; SIZE_MAX is the length that arrived.
    void setArrayAnswerLength(size_t length) {
        std::lock_guard<std::mutex> lock(mMutex);
        mArrayLength = length;
    }
    // What dump answers (it writes nothing).
    void setDumpAnswer(binder_status_t status) {
        std::lock_guard<std::mutex> lock(mMutex);
        mDumpAnswer = status;
    }

    // ---- The callbacks it keeps ----

    std::shared_ptr<ITPCallback> callback() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCallback;
    }
    std::shared_ptr<ITPGripCallback> gripCallback() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mGripCallback;
    }
    // Forgets both callbacks.
    void dropCallbacks() {
        std::shared_ptr<ITPCallback> touch;
        std::shared_ptr<ITPGripCallback> grip;
        std::lock_guard<std::mutex> lock(mMutex);
        touch.swap(mCallback);
        grip.swap(mGripCallback);
    }
    // How many deaths of remote callbacks it was told of; waitForDeaths waits for at least count, or timeout.
    int deaths() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mDeaths;
    }
    bool waitForDeaths(int count, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mDied.wait_for(lock, timeout, [&] { return mDeaths >= count; });
    }

    // ---- The operations ----

    ndk::ScopedAStatus hwSetFeatureConfig(int32_t feature, const std::string& config, int32_t* result) override {
        return answer(CallText::call("hwSetFeatureConfig", feature, config), result, plus1000(feature, config.size()));
    }
    ndk::ScopedAStatus hwTsCalibrationTest(int32_t testType, ITPIntString* result) override {
        return answer(CallText::call("hwTsCalibrationTest", testType), result, testType);
    }
    ndk::ScopedAStatus hwTsCapacitanceMmiTest(ITPIntString* result) override {
        return answer(CallText::call("hwTsCapacitanceMmiTest"), result, 3);
    }
    ndk::ScopedAStatus hwTsCapacitanceRunningTest(int32_t runningTestType, ITPIntString* result) override {
        return answer(CallText::call("hwTsCapacitanceRunningTest", runningTestType), result, runningTestType);
    }
    ndk::ScopedAStatus hwTsGetChipInfo(ITPIntString* result) override {
        return answer(CallText::call("hwTsGetChipInfo"), result, 5);
    }
    ndk::ScopedAStatus hwTsGetEasyWakeupGestureData(std::vector<int32_t>* gestureData, bool* result) override {
        return answerArray("hwTsGetEasyWakeupGestureData", gestureData, result);
    }
    ndk::ScopedAStatus hwTsGetGripData(std::vector<int32_t>* gripData, bool* result) override {
        return answerArray("hwTsGetGripData", gripData, result);
    }
    ndk::ScopedAStatus hwTsGetRoiData(std::vector<int32_t>* roiData, bool* result) override {
        return answerArray("hwTsGetRoiData", roiData, result);
    }
    ndk::ScopedAStatus hwTsRunCommand(const std::string& command, const std::string& argument,
                                      ITPIntString* result) override {
        return answer(CallText::call("hwTsRunCommand", command, argument), result, size(command),
                      "hwTsRunCommand " + command + " " + argument);
    }
    ndk::ScopedAStatus hwTsSetAftAlgoOrientation(int32_t orientation, int32_t* result) override {
        return answer(CallText::call("hwTsSetAftAlgoOrientation", orientation), result, plus1000(orientation));
    }
    ndk::ScopedAStatus hwTsSetAftAlgoState(int32_t state, int32_t* result) override {
        return answer(CallText::call("hwTsSetAftAlgoState", state), result, plus1000(state));
    }
    ndk::ScopedAStatus hwTsSetAftConfig(const std::string& config, int32_t* result) override {
        return answer(CallText::call("hwTsSetAftConfig", config), result, plus1000(0, config.size()));
    }
    ndk::ScopedAStatus hwTsSetCallback(const std::shared_ptr<ITPCallback>& callback, int32_t* result) override {
        keep(&mCallback, callback);
        return answer(CallText::call("hwTsSetCallback", callback), result, 1013);
    }
    ndk::ScopedAStatus hwTsSetCoverMode(bool enable, bool* result) override {
        return answer(CallText::call("hwTsSetCoverMode", enable), result, enable);
    }
    ndk::ScopedAStatus hwTsSetCoverWindowSize(bool enable, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                                              bool* result) override {
        return answer(CallText::call("hwTsSetCoverWindowSize", enable, x0, y0, x1, y1), result, enable);
    }
    ndk::ScopedAStatus hwTsSetDozeMode(int32_t mode, int32_t arg1, int32_t arg2, bool* result) override {
        return answer(CallText::call("hwTsSetDozeMode", mode, arg1, arg2), result, mode % 2 == 0);
    }
    ndk::ScopedAStatus hwTsSetEasyWakeupGesture(int32_t gestures, bool* result) override {
        return answer(CallText::call("hwTsSetEasyWakeupGesture", gestures), result, gestures % 2 == 0);
    }
    ndk::ScopedAStatus hwTsSetEasyWakeupGestureReportEnable(bool enable, bool* result) override {
        return answer(CallText::call("hwTsSetEasyWakeupGestureReportEnable", enable), result, enable);
    }
    ndk::ScopedAStatus hwTsSetGloveMode(bool enable, bool* result) override {
        return answer(CallText::call("hwTsSetGloveMode", enable), result, enable);
    }
    ndk::ScopedAStatus hwTsSetGripCallback(const std::shared_ptr<ITPGripCallback>& callback, int32_t* result) override {
        keep(&mGripCallback, callback);
        return answer(CallText::call("hwTsSetGripCallback", callback), result, 1020);
    }
    ndk::ScopedAStatus hwTsSetRoiEnable(bool enable, bool* result) override {
        return answer(CallText::call("hwTsSetRoiEnable", enable), result, enable);
    }
    ndk::ScopedAStatus hwTsSnrTest(int32_t* result) override {
        return answer(CallText::call("hwTsSnrTest"), result, 1022);
    }
    ndk::ScopedAStatus hwTsStylusCalibrationMmiTest(ITPIntString* result) override {
        return answer(CallText::call("hwTsStylusCalibrationMmiTest"), result, 23);
    }
    binder_status_t dump(int, const char**, uint32_t) override {
        std::lock_guard<std::mutex> lock(mMutex);
        return mDumpAnswer;
    }

   private:
    static int32_t size(const std::string& s) { return static_cast<int32_t>(s.size()); }
    // 1000 + value + length as 32 bits wrap: an extreme input is an answer, not an overflow.
    static int32_t plus1000(int32_t value, size_t length = 0) {
        return static_cast<int32_t>(1000u + static_cast<uint32_t>(value) + static_cast<uint32_t>(length));
    }

    // Records line and takes the answer's status and results under the lock; the status is made outside it.
    std::function<ndk::ScopedAStatus()> note(std::string line, std::optional<Results>* results) {
        std::lock_guard<std::mutex> lock(mMutex);
        mCalls.push_back(std::move(line));
        *results = mResults;
        return mStatus;
    }
    static ndk::ScopedAStatus statusOf(const std::function<ndk::ScopedAStatus()>& status) {
        return status ? status() : ndk::ScopedAStatus::ok();
    }

    ndk::ScopedAStatus answer(std::string line, int32_t* result, int32_t derived) {
        std::optional<Results> set;
        auto status = note(std::move(line), &set);
        *result = set ? set->number : derived;
        return statusOf(status);
    }
    ndk::ScopedAStatus answer(std::string line, bool* result, bool derived) {
        std::optional<Results> set;
        auto status = note(std::move(line), &set);
        *result = set ? set->flag : derived;
        return statusOf(status);
    }
    ndk::ScopedAStatus answer(std::string line, ITPIntString* result, int32_t number, std::string about = "") {
        std::optional<Results> set;
        const std::string call = about.empty() ? line.substr(0, line.find('(')) : about;
        auto status = note(std::move(line), &set);
        if (set) {
            *result = set->record;
        } else {
            result->intValue = number;
            result->stringValue = "answer to " + call;
        }
        return statusOf(status);
    }
    ndk::ScopedAStatus answerArray(const char* name, std::vector<int32_t>* data, bool* result) {
        std::optional<Results> set;
        auto status = note(std::string(name) + "(" + CallText::outText(*data) + ")", &set);
        if (set) {
            *data = set->array;
            *result = set->flag;
            return statusOf(status);
        }
        size_t length = data->size();
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mArrayLength != SIZE_MAX) length = mArrayLength;
        }
        data->resize(length);
        for (size_t i = 0; i < length; ++i) (*data)[i] = static_cast<int32_t>(i * 3 + 1);
        *result = true;
        return statusOf(status);
    }

    // Keeps callback in *slot, linked to its death when remote; the one it replaces goes outside the lock.
    template <typename Callback>
    void keep(std::shared_ptr<Callback>* slot, const std::shared_ptr<Callback>& callback) {
        if (callback != nullptr && callback->isRemote()) {
            AIBinder_linkToDeath(callback->asBinder().get(), mRecipient.get(), this);
        }
        std::shared_ptr<Callback> replaced = callback;
        std::lock_guard<std::mutex> lock(mMutex);
        slot->swap(replaced);
    }
    static void onCallbackDied(void* cookie) {
        auto* self = static_cast<RecordingTouchscreen*>(cookie);
        std::lock_guard<std::mutex> lock(self->mMutex);
        ++self->mDeaths;
        self->mDied.notify_all();
    }

    mutable std::mutex mMutex;
    std::condition_variable mDied;
    std::vector<std::string> mCalls;
    std::function<ndk::ScopedAStatus()> mStatus;
    std::optional<Results> mResults;
    size_t mArrayLength = SIZE_MAX;
    binder_status_t mDumpAnswer = STATUS_OK;
    std::shared_ptr<ITPCallback> mCallback;
    std::shared_ptr<ITPGripCallback> mGripCallback;
    int mDeaths = 0;
    // Last: deleting it unlinks every death link before the members the notices touch go.
    ndk::ScopedAIBinder_DeathRecipient mRecipient;
};

}  // namespace aidl::vendor::quarn::hardware::tp::testing
