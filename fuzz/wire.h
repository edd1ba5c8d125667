// The package's operations as the fuzz targets see them: each operation's parameter kinds, a reference decoder
// built from the runtime's readers alone, recording implementations that format what they receive the way the
// decoder formats what it reads, and a way to call any operation through an interface object.
#pragma once

#include <aidl/vendor/quarn/hardware/tp/BnTPCallback.h>
#include <aidl/vendor/quarn/hardware/tp/BnTPGripCallback.h>
#include <aidl/vendor/quarn/hardware/tp/BnTouchscreen.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tpfuzz {

using aidl::vendor::quarn::hardware::tp::BnTouchscreen;
using aidl::vendor::quarn::hardware::tp::BnTPCallback;
using aidl::vendor::quarn::hardware::tp::BnTPGripCallback;
using aidl::vendor::quarn::hardware::tp::ITouchscreen;
using aidl::vendor::quarn::hardware::tp::ITPCallback;
using aidl::vendor::quarn::hardware::tp::ITPGripCallback;
using aidl::vendor::quarn::hardware::tp::ITPIntString;

constexpr transaction_code_t kVersionCode = 0xFFFFFF;
constexpr transaction_code_t kHashCode = 0xFFFFFE;
constexpr binder_flags_t kTwoWay = FLAG_PRIVATE_VENDOR;
constexpr binder_flags_t kOneWay = FLAG_PRIVATE_VENDOR | FLAG_ONEWAY;
constexpr int32_t kMaxOutArray = 1000000;

enum class Family { kTouchscreen, kCallback, kGripCallback };
const char* descriptorOf(Family family);

// One operation. inputs lists the request's values in order: i int32, b bool, s string, a int32 array,
// o out-array size, c ITPCallback reference, g ITPGripCallback reference. result is the reply's first value
// after the status header: i int32, b bool, r ITPIntString record, 0 for a one-way operation; an out array
// follows it when outArray is set.
struct Operation {
    transaction_code_t code;
    const char* name;
    const char* inputs;
    char result;
    bool outArray;
};
const std::vector<Operation>& operationsOf(Family family);

// Formatting shared by the decoder and the implementations.
std::string format(int32_t value);
std::string format(bool value);
std::string format(const std::string& value);
std::string format(const std::vector<int32_t>& value);
std::string format(const ITPIntString& value);
// An out array as the callee receives it: its size, and whether it arrived zero-filled.
std::string formatOut(const std::vector<int32_t>& value);
template <typename I>
std::string format(const std::shared_ptr<I>& value) {
    return value == nullptr ? "null" : value->isRemote() ? "proxy" : "local";
}

// Reads op's inputs from request with the runtime's readers and the helper layer's allocators, in order, as the
// dispatch must; *arguments receives them formatted. Returns the first failing read's status.
binder_status_t decodeRequest(const Operation& op, const AParcel* request, std::string* arguments);

// What an implementation answers and puts into its results; set by a target before each call.
struct Answer {
    enum Kind : uint8_t { kOk, kServiceSpecific, kException, kTransport, kEmpty, kKinds };
    Kind kind = kOk;
    int32_t value = 0;
    std::string message;
    int32_t intResult = 0;
    bool boolResult = false;
    ITPIntString record;
    std::vector<int32_t> array;

    ndk::ScopedAStatus status() const;
};

// What the implementations of one process received.
struct Received {
    int calls = 0;
    std::string last;  // name(arguments), formatted
};

// Implementations that record each call into a Received and answer from an Answer.
class FuzzTouchscreen : public BnTouchscreen {
   public:
    FuzzTouchscreen(const Answer* answer, Received* received) : mAnswer(answer), mReceived(received) {}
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

   private:
    template <typename R>
    ndk::ScopedAStatus answer(std::string call, R* result);
    ndk::ScopedAStatus answerArray(const char* name, std::vector<int32_t>* data, bool* result);

    const Answer* mAnswer;
    Received* mReceived;
};

class FuzzCallback : public BnTPCallback {
   public:
    FuzzCallback(const Answer* answer, Received* received) : mAnswer(answer), mReceived(received) {}
    ndk::ScopedAStatus notifyTHPEvents(int32_t first, int32_t second) override;
    ndk::ScopedAStatus notifyTPEvents(int32_t first, int32_t second, const std::string& text) override;

   private:
    const Answer* mAnswer;
    Received* mReceived;
};

class FuzzGripCallback : public BnTPGripCallback {
   public:
    FuzzGripCallback(const Answer* answer, Received* received) : mAnswer(answer), mReceived(received) {}
    ndk::ScopedAStatus notifyGripEvents(const std::vector<int32_t>& data) override;

   private:
    const Answer* mAnswer;
    Received* mReceived;
};

// A caller's variables for any operation: the inputs it passes and the results it gets.
struct CallerValues {
    int32_t ints[4] = {};
    bool flag = false;
    std::string texts[2];
    std::vector<int32_t> inputArray;
    std::shared_ptr<ITPCallback> callback;
    std::shared_ptr<ITPGripCallback> gripCallback;
    // Results.
    int32_t intResult = 0;
    bool boolResult = false;
    ITPIntString record;
    std::vector<int32_t> outArray;
};

// Calls op on object with values' inputs, its results going into values.
ndk::ScopedAStatus callOperation(Family family, const Operation& op, ndk::ICInterface& object, CallerValues* values);

// Reads op's results from reply after the status header, as a proxy must: the result, then the out array, up
// to the first failing read, into values.
binder_status_t decodeResults(const Operation& op, const AParcel* reply, CallerValues* values);

// Writes op's results from values, as the dispatch does after a success header.
void encodeResults(const Operation& op, AParcel* reply, const CallerValues& values);

}  // namespace tpfuzz
