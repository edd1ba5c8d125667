/*
 * Turns each interface operation on the test doubles into one line of text, appends it to the
 * object's Recorder and returns the status that Recorder holds at that moment. The text comes from
 * format, which picks a put overload for each argument; the touchscreen reaches it through note,
 * and the callback mocks through default actions set in their constructors. Out parameters are
 * filled whether the status is success or an error, so a test can tell a dropped result from a
 * missing one. The dump methods stand apart: they record nothing and answer a constant.
 */
#include "doubles.h"

namespace tptest {

// Index 0 gets no comma, so {1,4,7} gives "[1,4,7]" and an empty vector gives "[]".
std::string join(const std::vector<int32_t>& values) {
    std::ostringstream out;
    out << "[";
    for (size_t i = 0; i < values.size(); ++i) out << (i ? "," : "") << values[i];
    out << "]";
    return out.str();
}

namespace {
// The put overloads must stay above format, because argument-dependent lookup does not find them
// for int32_t or bool. Pass text as std::string: a plain character pointer would convert to bool
// and print "true".
void put(std::ostringstream& out, const std::string& value) { out << '"' << value << '"'; }
// An exact match for bool keeps a flag from being promoted to an integer, so a bool and an int32
// in swapped places read differently in the record.
void put(std::ostringstream& out, bool value) { out << (value ? "true" : "false"); }
void put(std::ostringstream& out, int32_t value) { out << value; }
template <typename I>
void put(std::ostringstream& out, const std::shared_ptr<I>& value) {
    // Null is tested first because isRemote needs an object. The words show how a reference
    // arrived without depending on an address that changes from run to run.
    out << (value == nullptr ? "null" : value->isRemote() ? "proxy" : "local");
}

template <typename... A>
std::string format(const char* name, const A&... args) {
    std::ostringstream out;
    out << name << "(";
    // The fold handles the arguments left to right and i++ is zero only for the first, so
    // format("f", 1, true) gives "f(1,true)" and an empty pack gives "f()".
    int i = 0;
    ((out << (i++ ? "," : ""), put(out, args)), ...);
    out << ")";
    return out.str();
}
}  // namespace

// ON_CALL sets what happens by default without expecting a call. A test's EXPECT_CALL with an
// action of its own therefore replaces the recording, while one without an action still records.
// The actions belong to the mock, so the captured this stays valid for as long as they exist.
RecordingCallback::RecordingCallback() {
    ON_CALL(*this, notifyTHPEvents).WillByDefault([this](int32_t first, int32_t second) {
        record(format("notifyTHPEvents", first, second));
        return answer();
    });
    ON_CALL(*this, notifyTPEvents).WillByDefault([this](int32_t first, int32_t second, const std::string& text) {
        record(format("notifyTPEvents", first, second, text));
        return answer();
    });
}
// Leaves the record untouched, so a dump does not disturb a test that counts calls.
binder_status_t RecordingCallback::dump(int, const char**, uint32_t) { return kDumpAnswer; }

RecordingGripCallback::RecordingGripCallback() {
    ON_CALL(*this, notifyGripEvents).WillByDefault([this](const std::vector<int32_t>& data) {
        // join makes the whole array a single argument, so {1,2} is recorded as
        // "notifyGripEvents([1,2])".
        record("notifyGripEvents(" + join(data) + ")");
        return answer();
    });
}
binder_status_t RecordingGripCallback::dump(int, const char**, uint32_t) { return kDumpAnswer; }

template <typename... A>
ndk::ScopedAStatus RecordingTouchscreen::note(const char* name, const A&... args) {
    record(format(name, args...));
    return answer();
}

// Results: an int32 result is 1000 plus the sum of the int inputs and the string lengths; a bool result is
// the first bool input, or whether the first int32 input is even (true for the out-array operations); a record
// carries the call's text.
namespace {
// The value goes in unchanged, without the 1000 that plain int32 results carry: a test type of 7
// gives intValue 7 and the text "answer to hwTsCalibrationTest".
ITPIntString recordFor(const std::string& call, int32_t value) {
    ITPIntString record;
    record.intValue = value;
    record.stringValue = "answer to " + call;
    return record;
}
}  // namespace

ndk::ScopedAStatus RecordingTouchscreen::fillArray(const char* name, std::vector<int32_t>* data, bool* result) {
    // The text is built before the vector is overwritten, since data carries the input as well as
    // the answer. For {5,6} passed to hwTsGetGripData it is "hwTsGetGripData(size 2 [5,6])".
    std::string call = std::string(name) + "(size " + std::to_string(data->size()) + " " + join(*data) + ")";
    record(call);
    // SIZE_MAX marks that no answer length was set, and the array then keeps the length it arrived
    // with. Zero is a real setting and gives an empty answer.
    size_t length = mArrayLength == SIZE_MAX ? data->size() : mArrayLength.load();
    data->resize(length);
    // Elements that survive the resize are overwritten too, so no input value passes for an
    // answer. A length of 4 gives 1, 4, 7, 10.
    for (size_t i = 0; i < length; ++i) (*data)[i] = static_cast<int32_t>(i * 3 + 1);
    *result = true;
    return answer();
}

// Feature 7 with config "abc" gives 1000 + 7 + 3 = 1010.
ndk::ScopedAStatus RecordingTouchscreen::hwSetFeatureConfig(int32_t feature, const std::string& config,
                                                            int32_t* result) {
    *result = 1000 + feature + static_cast<int32_t>(config.size());
    return note("hwSetFeatureConfig", feature, config);
}
ndk::ScopedAStatus RecordingTouchscreen::hwTsCalibrationTest(int32_t testType, ITPIntString* result) {
    *result = recordFor("hwTsCalibrationTest", testType);
    return note("hwTsCalibrationTest", testType);
}
// With no input to derive a value from, the fixed 3 tells this answer apart from the 5 of
// hwTsGetChipInfo and the 23 of hwTsStylusCalibrationMmiTest.
ndk::ScopedAStatus RecordingTouchscreen::hwTsCapacitanceMmiTest(ITPIntString* result) {
    *result = recordFor("hwTsCapacitanceMmiTest", 3);
    return note("hwTsCapacitanceMmiTest");
}
ndk::ScopedAStatus RecordingTouchscreen::hwTsCapacitanceRunningTest(int32_t runningTestType, ITPIntString* result) {
    *result = recordFor("hwTsCapacitanceRunningTest", runningTestType);
    return note("hwTsCapacitanceRunningTest", runningTestType);
}
ndk::ScopedAStatus RecordingTouchscreen::hwTsGetChipInfo(ITPIntString* result) {
    *result = recordFor("hwTsGetChipInfo", 5);
    return note("hwTsGetChipInfo");
}
ndk::ScopedAStatus RecordingTouchscreen::hwTsGetEasyWakeupGestureData(std::vector<int32_t>* gestureData, bool* result) {
    return fillArray("hwTsGetEasyWakeupGestureData", gestureData, result);
}
ndk::ScopedAStatus RecordingTouchscreen::hwTsGetGripData(std::vector<int32_t>* gripData, bool* result) {
    return fillArray("hwTsGetGripData", gripData, result);
}
ndk::ScopedAStatus RecordingTouchscreen::hwTsGetRoiData(std::vector<int32_t>* roiData, bool* result) {
    return fillArray("hwTsGetRoiData", roiData, result);
}
// Command "ab" with argument "c" gives intValue 2 and the text "answer to hwTsRunCommand ab c",
// while the recorded line quotes both strings. Swapped strings show in either text.
ndk::ScopedAStatus RecordingTouchscreen::hwTsRunCommand(const std::string& command, const std::string& argument,
                                                        ITPIntString* result) {
    *result = recordFor("hwTsRunCommand " + command + " " + argument, static_cast<int32_t>(command.size()));
    return note("hwTsRunCommand", command, argument);
}
ndk::ScopedAStatus RecordingTouchscreen::hwTsSetAftAlgoOrientation(int32_t orientation, int32_t* result) {
    *result = 1000 + orientation;
    return note("hwTsSetAftAlgoOrientation", orientation);
}
ndk::ScopedAStatus RecordingTouchscreen::hwTsSetAftAlgoState(int32_t state, int32_t* result) {
    *result = 1000 + state;
    return note("hwTsSetAftAlgoState", state);
}
ndk::ScopedAStatus RecordingTouchscreen::hwTsSetAftConfig(const std::string& config, int32_t* result) {
    *result = 1000 + static_cast<int32_t>(config.size());
    return note("hwTsSetAftConfig", config);
}
ndk::ScopedAStatus RecordingTouchscreen::hwTsSetCallback(const std::shared_ptr<ITPCallback>& callback,
                                                         int32_t* result) {
    {
        // The lock covers the store alone and is released before note takes the Recorder's own
        // mutex, so the two are never held together here. The stored reference keeps the callback
        // alive until another registration replaces it; a null one clears it.
        std::lock_guard<std::mutex> lock(mCallbackMutex);
        mCallback = callback;
    }
    *result = 1013;
    return note("hwTsSetCallback", callback);
}
ndk::ScopedAStatus RecordingTouchscreen::hwTsSetCoverMode(bool enable, bool* result) {
    *result = enable;
    return note("hwTsSetCoverMode", enable);
}
// The result follows enable alone, so the order of the four coordinates can be checked only in the
// recorded line.
ndk::ScopedAStatus RecordingTouchscreen::hwTsSetCoverWindowSize(bool enable, int32_t x0, int32_t y0, int32_t x1,
                                                                int32_t y1, bool* result) {
    *result = enable;
    return note("hwTsSetCoverWindowSize", enable, x0, y0, x1, y1);
}
// Mode 4 gives true and mode 3 false; a negative odd mode is false as well, since its remainder is
// -1. The two further arguments show only in the record.
ndk::ScopedAStatus RecordingTouchscreen::hwTsSetDozeMode(int32_t mode, int32_t arg1, int32_t arg2, bool* result) {
    *result = mode % 2 == 0;
    return note("hwTsSetDozeMode", mode, arg1, arg2);
}
ndk::ScopedAStatus RecordingTouchscreen::hwTsSetEasyWakeupGesture(int32_t gestures, bool* result) {
    *result = gestures % 2 == 0;
    return note("hwTsSetEasyWakeupGesture", gestures);
}
ndk::ScopedAStatus RecordingTouchscreen::hwTsSetEasyWakeupGestureReportEnable(bool enable, bool* result) {
    *result = enable;
    return note("hwTsSetEasyWakeupGestureReportEnable", enable);
}
ndk::ScopedAStatus RecordingTouchscreen::hwTsSetGloveMode(bool enable, bool* result) {
    *result = enable;
    return note("hwTsSetGloveMode", enable);
}
// Answers 1020 where hwTsSetCallback answers 1013, so a registration sent to the wrong operation
// shows in the result.
ndk::ScopedAStatus RecordingTouchscreen::hwTsSetGripCallback(const std::shared_ptr<ITPGripCallback>& callback,
                                                             int32_t* result) {
    {
        std::lock_guard<std::mutex> lock(mCallbackMutex);
        mGripCallback = callback;
    }
    *result = 1020;
    return note("hwTsSetGripCallback", callback);
}
ndk::ScopedAStatus RecordingTouchscreen::hwTsSetRoiEnable(bool enable, bool* result) {
    *result = enable;
    return note("hwTsSetRoiEnable", enable);
}
ndk::ScopedAStatus RecordingTouchscreen::hwTsSnrTest(int32_t* result) {
    *result = 1022;
    return note("hwTsSnrTest");
}
ndk::ScopedAStatus RecordingTouchscreen::hwTsStylusCalibrationMmiTest(ITPIntString* result) {
    *result = recordFor("hwTsStylusCalibrationMmiTest", 23);
    return note("hwTsStylusCalibrationMmiTest");
}
binder_status_t RecordingTouchscreen::dump(int, const char**, uint32_t) { return kDumpAnswer; }

// Returns a copy made under the lock, so the caller's reference stays valid even if another
// registration replaces the member right after.
std::shared_ptr<ITPCallback> RecordingTouchscreen::callback() const {
    std::lock_guard<std::mutex> lock(mCallbackMutex);
    return mCallback;
}
std::shared_ptr<ITPGripCallback> RecordingTouchscreen::gripCallback() const {
    std::lock_guard<std::mutex> lock(mCallbackMutex);
    return mGripCallback;
}

}  // namespace tptest
