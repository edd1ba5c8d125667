/*
 * Holds the tables that describe each operation by letter codes, and the code that turns those
 * letters into parcel reads, parcel writes and calls. On the receiving side, decodeRequest and the
 * recording implementations each build a name(arguments) text from the same formatting helpers, so
 * one transaction gives equal texts when both saw the same values. Each implementation stores its
 * text in a shared Received and takes its results and status from a shared Answer, which has to be
 * filled in before the call. On the calling side, callOperation passes a CallerValues to an
 * interface object, while encodeResults and decodeResults write and read the matching reply.
 */
#include "wire.h"

#include <android/binder_parcel_utils.h>

#include "fuzz_support.h"

namespace tpfuzz {

const char* descriptorOf(Family family) {
    switch (family) {
        case Family::kTouchscreen:
            return ITouchscreen::descriptor;
        case Family::kCallback:
            return ITPCallback::descriptor;
        case Family::kGripCallback:
            return ITPGripCallback::descriptor;
    }
    // Reached only with a value that is not an enumerator. The switch has no default label, so
    // compilers that warn about unhandled enumerators can point here when a family is added.
    return "";
}

// The tables are built on first use and live until the process ends, so callers may keep the
// reference or a pointer to a row. A row has to agree with two other places: its code with the
// case in callOperation, and its name and input order with the text the implementation records.
const std::vector<Operation>& operationsOf(Family family) {
    // The input letters are read from left to right. For code 15, "biiii" means one bool and then
    // four int32 values, which callOperation supplies from flag and ints[0] to ints[3].
    static const std::vector<Operation> touchscreen = {
            {1, "hwSetFeatureConfig", "is", 'i', false},
            {2, "hwTsCalibrationTest", "i", 'r', false},
            {3, "hwTsCapacitanceMmiTest", "", 'r', false},
            {4, "hwTsCapacitanceRunningTest", "i", 'r', false},
            {5, "hwTsGetChipInfo", "", 'r', false},
            {6, "hwTsGetEasyWakeupGestureData", "o", 'b', true},
            {7, "hwTsGetGripData", "o", 'b', true},
            {8, "hwTsGetRoiData", "o", 'b', true},
            {9, "hwTsRunCommand", "ss", 'r', false},
            {10, "hwTsSetAftAlgoOrientation", "i", 'i', false},
            {11, "hwTsSetAftAlgoState", "i", 'i', false},
            {12, "hwTsSetAftConfig", "s", 'i', false},
            {13, "hwTsSetCallback", "c", 'i', false},
            {14, "hwTsSetCoverMode", "b", 'b', false},
            {15, "hwTsSetCoverWindowSize", "biiii", 'b', false},
            {16, "hwTsSetDozeMode", "iii", 'b', false},
            {17, "hwTsSetEasyWakeupGesture", "i", 'b', false},
            {18, "hwTsSetEasyWakeupGestureReportEnable", "b", 'b', false},
            {19, "hwTsSetGloveMode", "b", 'b', false},
            {20, "hwTsSetGripCallback", "g", 'i', false},
            {21, "hwTsSetRoiEnable", "b", 'b', false},
            {22, "hwTsSnrTest", "", 'i', false},
            {23, "hwTsStylusCalibrationMmiTest", "", 'r', false},
    };
    // A result of 0 matches no letter in encodeResults or decodeResults, and outArray is false, so
    // both leave the reply parcel untouched for these rows.
    static const std::vector<Operation> callback = {
            {1, "notifyTHPEvents", "ii", 0, false},
            {2, "notifyTPEvents", "iis", 0, false},
    };
    static const std::vector<Operation> grip = {
            {1, "notifyGripEvents", "a", 0, false},
    };
    switch (family) {
        case Family::kTouchscreen:
            return touchscreen;
        case Family::kCallback:
            return callback;
        case Family::kGripCallback:
            return grip;
    }
    return touchscreen;
}

std::string format(int32_t value) { return std::to_string(value); }
// Without this overload a bool would be promoted to int32_t and printed as 1 or 0.
std::string format(bool value) { return value ? "true" : "false"; }
// The bytes are not escaped, so the length in front keeps texts with quotes, commas or zero bytes
// distinct: ab becomes "2:ab" and an empty string "0:", quotes included.
std::string format(const std::string& value) { return "\"" + std::to_string(value.size()) + ":" + value + "\""; }
// {1, -2} gives [1,-2] and an empty array gives [].
std::string format(const std::vector<int32_t>& value) {
    std::string out = "[";
    for (size_t i = 0; i < value.size(); ++i) out += (i ? "," : "") + std::to_string(value[i]);
    return out + "]";
}
std::string format(const ITPIntString& value) {
    return "{" + format(value.intValue) + "," + format(value.stringValue) + "}";
}
// Three zeros give o3, the same text decodeRequest makes from a requested size of 3. With {0, 5}
// the result is o2(not zero-filled), which cannot equal the decoder's o2, so stale contents show
// up as a difference.
std::string formatOut(const std::vector<int32_t>& value) {
    for (int32_t element : value) {
        if (element != 0) return "o" + std::to_string(value.size()) + "(not zero-filled)";
    }
    return "o" + std::to_string(value.size());
}

namespace {

// Used by the decoder and the implementations alike, so their punctuation cannot drift apart. No
// arguments gives name().
std::string joinCall(const char* name, const std::vector<std::string>& arguments) {
    std::string out = std::string(name) + "(";
    for (size_t i = 0; i < arguments.size(); ++i) out += (i ? "," : "") + arguments[i];
    return out + ")";
}

// Each argument's static type picks its format overload, and the braced list keeps the arguments
// in order. An empty pack makes an empty list, so call("hwTsSnrTest") returns hwTsSnrTest().
template <typename... A>
std::string call(const char* name, const A&... arguments) {
    return joinCall(name, {format(arguments)...});
}

}  // namespace

// Reading starts at the parcel's current position, and the interface token is not handled here, so
// it must already have been consumed. On failure *arguments keeps its old content, because it is
// assigned only after the last read succeeds.
binder_status_t decodeRequest(const Operation& op, const AParcel* request, std::string* arguments) {
    std::vector<std::string> values;
    for (const char* kind = op.inputs; *kind != '\0'; ++kind) {
        binder_status_t status = STATUS_OK;
        switch (*kind) {
            case 'i': {
                int32_t value = 0;
                status = AParcel_readInt32(request, &value);
                values.push_back(format(value));
                break;
            }
            case 'b': {
                bool value = false;
                status = AParcel_readBool(request, &value);
                values.push_back(format(value));
                break;
            }
            case 's': {
                std::string value;
                // The allocator refuses a null string, so a null fails the read, while an empty
                // string succeeds and is formatted as "0:".
                status = AParcel_readString(request, &value, ndk::AParcel_stdStringAllocator);
                values.push_back(format(value));
                break;
            }
            case 'a': {
                std::vector<int32_t> value;
                // A null array is refused in the same way as a null string. An empty one is
                // accepted and formatted as [].
                status = AParcel_readInt32Array(request, &value, ndk::AParcel_stdVectorAllocator<int32_t>);
                values.push_back(format(value));
                break;
            }
            case 'o': {
                int32_t size = 0;
                status = AParcel_readInt32(request, &size);
                // For an out array the request carries only a length, and the callee creates the
                // elements. A negative length stands for a null array and is refused. The upper
                // bound is inclusive: 1000000 passes and 1000001 gives STATUS_NO_MEMORY. Both
                // checks first test status, so a failed read keeps its own error.
                if (status == STATUS_OK && size < 0) status = STATUS_UNEXPECTED_NULL;
                if (status == STATUS_OK && size > kMaxOutArray) status = STATUS_NO_MEMORY;
                values.push_back("o" + std::to_string(size));
                break;
            }
            case 'c':
            case 'g': {
                // The SpAIBinder takes over the strong reference that the read hands out and drops
                // it at the end of the case.
                ndk::SpAIBinder binder;
                status = AParcel_readStrongBinder(request, binder.getR());
                // The two letters differ only in the interface the binder is converted to. The
                // text says null, proxy or local and nothing about identity, so two different
                // remote binders format alike.
                values.push_back(*kind == 'c' ? format(ITPCallback::fromBinder(binder))
                                              : format(ITPGripCallback::fromBinder(binder)));
                break;
            }
            default:
                // The letters come from the tables above and not from the request, so arriving
                // here means a table row uses a letter this switch does not know.
                fail(__FILE__, __LINE__, std::string("unknown parameter kind ") + *kind);
        }
        // Values are pushed before this check, so a failed read may have added a placeholder.
        // Returning here discards it along with the rest of the list.
        if (status != STATUS_OK) return status;
    }
    *arguments = joinCall(op.name, values);
    return STATUS_OK;
}

// The meaning of value depends on kind: an error code for kServiceSpecific, a selector into the
// table for kException and a binder status for kTransport. message is passed as a C string, so it
// ends at its first zero byte.
ndk::ScopedAStatus Answer::status() const {
    static const binder_exception_t kExceptions[] = {
            EX_SECURITY,      EX_BAD_PARCELABLE,      EX_ILLEGAL_ARGUMENT,      EX_NULL_POINTER,
            EX_ILLEGAL_STATE, EX_NETWORK_MAIN_THREAD, EX_UNSUPPORTED_OPERATION, EX_SERVICE_SPECIFIC,
            EX_PARCELABLE,    EX_TRANSACTION_FAILED,
    };
    switch (kind) {
        case kOk:
            return ndk::ScopedAStatus::ok();
        case kServiceSpecific:
            return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(value, message.c_str());
        case kException: {
            const size_t count = sizeof kExceptions / sizeof kExceptions[0];
            // The cast to unsigned keeps the index in range for negative values too. With 10
            // entries, -1 becomes 4294967295, and the remainder 5 selects EX_NETWORK_MAIN_THREAD.
            return ndk::ScopedAStatus::fromExceptionCodeWithMessage(kExceptions[static_cast<uint32_t>(value) % count],
                                                                    message.c_str());
        }
        case kTransport:
            return ndk::ScopedAStatus::fromStatus(value);
        // Takes kEmpty and also any kind number without a case of its own, such as kKinds.
        default:
            return ndk::ScopedAStatus();  // an empty status, which the dispatch takes for success
    }
}

// Common end of the ITouchscreen methods. if constexpr drops the assignments whose type does not
// match R, which would not compile otherwise; an R other than these three would compile but leave
// *result unset. The result is written whatever the status is, so an error answer comes with a
// filled result as well.
template <typename R>
ndk::ScopedAStatus FuzzTouchscreen::answer(std::string call, R* result) {
    ++mReceived->calls;
    mReceived->last = std::move(call);
    if constexpr (std::is_same_v<R, int32_t>) *result = mAnswer->intResult;
    if constexpr (std::is_same_v<R, bool>) *result = mAnswer->boolResult;
    if constexpr (std::is_same_v<R, ITPIntString>) *result = mAnswer->record;
    return mAnswer->status();
}

ndk::ScopedAStatus FuzzTouchscreen::answerArray(const char* name, std::vector<int32_t>* data, bool* result) {
    // The text has to be made before the next line overwrites *data; afterwards it would describe
    // the answer and not what arrived. The answer's array may have a different size from the one
    // requested.
    std::string received = joinCall(name, {formatOut(*data)});
    *data = mAnswer->array;
    return answer(std::move(received), result);
}

// As in the methods below, the name and argument order must repeat the table row. A feature of 7
// with config ab records hwSetFeatureConfig(7,"2:ab"), which is what decodeRequest builds from
// "is".
ndk::ScopedAStatus FuzzTouchscreen::hwSetFeatureConfig(int32_t feature, const std::string& config, int32_t* result) {
    return answer(call("hwSetFeatureConfig", feature, config), result);
}
ndk::ScopedAStatus FuzzTouchscreen::hwTsCalibrationTest(int32_t testType, ITPIntString* result) {
    return answer(call("hwTsCalibrationTest", testType), result);
}
ndk::ScopedAStatus FuzzTouchscreen::hwTsCapacitanceMmiTest(ITPIntString* result) {
    return answer(call("hwTsCapacitanceMmiTest"), result);
}
ndk::ScopedAStatus FuzzTouchscreen::hwTsCapacitanceRunningTest(int32_t runningTestType, ITPIntString* result) {
    return answer(call("hwTsCapacitanceRunningTest", runningTestType), result);
}
ndk::ScopedAStatus FuzzTouchscreen::hwTsGetChipInfo(ITPIntString* result) {
    return answer(call("hwTsGetChipInfo"), result);
}
ndk::ScopedAStatus FuzzTouchscreen::hwTsGetEasyWakeupGestureData(std::vector<int32_t>* gestureData, bool* result) {
    return answerArray("hwTsGetEasyWakeupGestureData", gestureData, result);
}
ndk::ScopedAStatus FuzzTouchscreen::hwTsGetGripData(std::vector<int32_t>* gripData, bool* result) {
    return answerArray("hwTsGetGripData", gripData, result);
}
ndk::ScopedAStatus FuzzTouchscreen::hwTsGetRoiData(std::vector<int32_t>* roiData, bool* result) {
    return answerArray("hwTsGetRoiData", roiData, result);
}
ndk::ScopedAStatus FuzzTouchscreen::hwTsRunCommand(const std::string& command, const std::string& argument,
                                                   ITPIntString* result) {
    return answer(call("hwTsRunCommand", command, argument), result);
}
ndk::ScopedAStatus FuzzTouchscreen::hwTsSetAftAlgoOrientation(int32_t orientation, int32_t* result) {
    return answer(call("hwTsSetAftAlgoOrientation", orientation), result);
}
ndk::ScopedAStatus FuzzTouchscreen::hwTsSetAftAlgoState(int32_t state, int32_t* result) {
    return answer(call("hwTsSetAftAlgoState", state), result);
}
ndk::ScopedAStatus FuzzTouchscreen::hwTsSetAftConfig(const std::string& config, int32_t* result) {
    return answer(call("hwTsSetAftConfig", config), result);
}
// The callback is only formatted. It is neither stored nor called, so this object holds no
// reference to it after returning.
ndk::ScopedAStatus FuzzTouchscreen::hwTsSetCallback(const std::shared_ptr<ITPCallback>& callback, int32_t* result) {
    return answer(call("hwTsSetCallback", callback), result);
}
ndk::ScopedAStatus FuzzTouchscreen::hwTsSetCoverMode(bool enable, bool* result) {
    return answer(call("hwTsSetCoverMode", enable), result);
}
ndk::ScopedAStatus FuzzTouchscreen::hwTsSetCoverWindowSize(bool enable, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                                                           bool* result) {
    return answer(call("hwTsSetCoverWindowSize", enable, x0, y0, x1, y1), result);
}
ndk::ScopedAStatus FuzzTouchscreen::hwTsSetDozeMode(int32_t mode, int32_t arg1, int32_t arg2, bool* result) {
    return answer(call("hwTsSetDozeMode", mode, arg1, arg2), result);
}
ndk::ScopedAStatus FuzzTouchscreen::hwTsSetEasyWakeupGesture(int32_t gestures, bool* result) {
    return answer(call("hwTsSetEasyWakeupGesture", gestures), result);
}
ndk::ScopedAStatus FuzzTouchscreen::hwTsSetEasyWakeupGestureReportEnable(bool enable, bool* result) {
    return answer(call("hwTsSetEasyWakeupGestureReportEnable", enable), result);
}
ndk::ScopedAStatus FuzzTouchscreen::hwTsSetGloveMode(bool enable, bool* result) {
    return answer(call("hwTsSetGloveMode", enable), result);
}
ndk::ScopedAStatus FuzzTouchscreen::hwTsSetGripCallback(const std::shared_ptr<ITPGripCallback>& callback,
                                                        int32_t* result) {
    return answer(call("hwTsSetGripCallback", callback), result);
}
ndk::ScopedAStatus FuzzTouchscreen::hwTsSetRoiEnable(bool enable, bool* result) {
    return answer(call("hwTsSetRoiEnable", enable), result);
}
ndk::ScopedAStatus FuzzTouchscreen::hwTsSnrTest(int32_t* result) { return answer(call("hwTsSnrTest"), result); }
ndk::ScopedAStatus FuzzTouchscreen::hwTsStylusCalibrationMmiTest(ITPIntString* result) {
    return answer(call("hwTsStylusCalibrationMmiTest"), result);
}

// The callback methods have no result to fill, so they record the call directly and return the
// answer's status without going through answer.
ndk::ScopedAStatus FuzzCallback::notifyTHPEvents(int32_t first, int32_t second) {
    ++mReceived->calls;
    mReceived->last = call("notifyTHPEvents", first, second);
    return mAnswer->status();
}
ndk::ScopedAStatus FuzzCallback::notifyTPEvents(int32_t first, int32_t second, const std::string& text) {
    ++mReceived->calls;
    mReceived->last = call("notifyTPEvents", first, second, text);
    return mAnswer->status();
}
ndk::ScopedAStatus FuzzGripCallback::notifyGripEvents(const std::vector<int32_t>& data) {
    ++mReceived->calls;
    mReceived->last = call("notifyGripEvents", data);
    return mAnswer->status();
}

// The casts are unchecked: object must really implement the interface that family names, and op
// must come from operationsOf(family). Inputs are taken from the lowest slot up, so the second
// int32 of an operation is ints[1] and its second string texts[1].
ndk::ScopedAStatus callOperation(Family family, const Operation& op, ndk::ICInterface& object, CallerValues* v) {
    if (family == Family::kCallback) {
        auto& callback = static_cast<ITPCallback&>(object);
        if (op.code == 1) return callback.notifyTHPEvents(v->ints[0], v->ints[1]);
        // Any code other than 1 ends up here, which fits a callback table that holds only codes 1
        // and 2.
        return callback.notifyTPEvents(v->ints[0], v->ints[1], v->texts[0]);
    }
    if (family == Family::kGripCallback) return static_cast<ITPGripCallback&>(object).notifyGripEvents(v->inputArray);
    auto& ts = static_cast<ITouchscreen&>(object);
    // outArray works in both directions for codes 6 to 8: its size on entry is what the callee is
    // asked to fill, and on return it holds the answer. A caller that reuses the same CallerValues
    // therefore has to set it again before the next call.
    switch (op.code) {
        case 1:
            return ts.hwSetFeatureConfig(v->ints[0], v->texts[0], &v->intResult);
        case 2:
            return ts.hwTsCalibrationTest(v->ints[0], &v->record);
        case 3:
            return ts.hwTsCapacitanceMmiTest(&v->record);
        case 4:
            return ts.hwTsCapacitanceRunningTest(v->ints[0], &v->record);
        case 5:
            return ts.hwTsGetChipInfo(&v->record);
        case 6:
            return ts.hwTsGetEasyWakeupGestureData(&v->outArray, &v->boolResult);
        case 7:
            return ts.hwTsGetGripData(&v->outArray, &v->boolResult);
        case 8:
            return ts.hwTsGetRoiData(&v->outArray, &v->boolResult);
        case 9:
            return ts.hwTsRunCommand(v->texts[0], v->texts[1], &v->record);
        case 10:
            return ts.hwTsSetAftAlgoOrientation(v->ints[0], &v->intResult);
        case 11:
            return ts.hwTsSetAftAlgoState(v->ints[0], &v->intResult);
        case 12:
            return ts.hwTsSetAftConfig(v->texts[0], &v->intResult);
        case 13:
            return ts.hwTsSetCallback(v->callback, &v->intResult);
        case 14:
            return ts.hwTsSetCoverMode(v->flag, &v->boolResult);
        case 15:
            return ts.hwTsSetCoverWindowSize(v->flag, v->ints[0], v->ints[1], v->ints[2], v->ints[3], &v->boolResult);
        case 16:
            return ts.hwTsSetDozeMode(v->ints[0], v->ints[1], v->ints[2], &v->boolResult);
        case 17:
            return ts.hwTsSetEasyWakeupGesture(v->ints[0], &v->boolResult);
        case 18:
            return ts.hwTsSetEasyWakeupGestureReportEnable(v->flag, &v->boolResult);
        case 19:
            return ts.hwTsSetGloveMode(v->flag, &v->boolResult);
        case 20:
            return ts.hwTsSetGripCallback(v->gripCallback, &v->intResult);
        case 21:
            return ts.hwTsSetRoiEnable(v->flag, &v->boolResult);
        case 22:
            return ts.hwTsSnrTest(&v->intResult);
        case 23:
            return ts.hwTsStylusCalibrationMmiTest(&v->record);
    }
    fail(__FILE__, __LINE__, "no operation " + std::to_string(op.code));
}

// The status header must already have been read. The array is read only if the result was, and a
// result that was read stays in values even when the array then fails.
binder_status_t decodeResults(const Operation& op, const AParcel* reply, CallerValues* values) {
    binder_status_t status = STATUS_OK;
    switch (op.result) {
        case 'i':
            status = AParcel_readInt32(reply, &values->intResult);
            break;
        case 'b':
            status = AParcel_readBool(reply, &values->boolResult);
            break;
        case 'r':
            status = ndk::AParcel_readData(reply, &values->record);
            break;
        default:
            break;
    }
    if (status == STATUS_OK && op.outArray) {
        status = AParcel_readInt32Array(reply, &values->outArray, ndk::AParcel_stdVectorAllocator<int32_t>);
    }
    return status;
}

// Writes in the order decodeResults reads: first the result, then the array. The status header has
// to be in the parcel already, since nothing here writes it.
void encodeResults(const Operation& op, AParcel* reply, const CallerValues& values) {
    switch (op.result) {
        case 'i':
            AParcel_writeInt32(reply, values.intResult);
            break;
        case 'b':
            AParcel_writeBool(reply, values.boolResult);
            break;
        case 'r':
            ndk::AParcel_writeData(reply, values.record);
            break;
        default:
            break;
    }
    if (op.outArray) {
        // An empty vector is written with length 0, so it reads back as an empty array and not as
        // a null one, which the reader's allocator would refuse.
        AParcel_writeInt32Array(reply, values.outArray.data(), static_cast<int32_t>(values.outArray.size()));
    }
}

}  // namespace tpfuzz
