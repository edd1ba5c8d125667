// The package's operations as the fuzz targets see them: each operation's parameter kinds, a reference decoder
// built from the runtime's readers alone, recording callbacks that format what they receive the way the decoder
// formats what it reads (the service's is the installed recording service, which formats alike), and a way to call
// any operation through an interface object.
#pragma once

#include <aidl/vendor/quarn/hardware/tp/BnTPCallback.h>
#include <aidl/vendor/quarn/hardware/tp/BnTPGripCallback.h>
#include <aidl/vendor/quarn/hardware/tp/BnTouchscreen.h>
#include <aidl/vendor/quarn/hardware/tp/testing/RecordingTouchscreen.h>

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
using aidl::vendor::quarn::hardware::tp::testing::CallText;
using aidl::vendor::quarn::hardware::tp::testing::RecordingTouchscreen;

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

// A record as messages show it.
std::string format(const ITPIntString& value);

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
    // Makes service answer every call with this status and these results.
    void applyTo(RecordingTouchscreen& service) const;
};

// What the implementations of one process received.
struct Received {
    int calls = 0;
    std::string last;  // name(arguments), formatted
};

// Callbacks that record each call into a Received and answer from an Answer.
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
