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

std::string format(const ITPIntString& value) {
    return "{" + CallText::text(value.intValue) + "," + CallText::text(value.stringValue) + "}";
}

binder_status_t decodeRequest(const Operation& op, const AParcel* request, std::string* arguments) {
    std::vector<std::string> values;
    for (const char* kind = op.inputs; *kind != '\0'; ++kind) {
        binder_status_t status = STATUS_OK;
        switch (*kind) {
            case 'i': {
                int32_t value = 0;
                status = AParcel_readInt32(request, &value);
                values.push_back(CallText::text(value));
                break;
            }
            case 'b': {
                bool value = false;
                status = AParcel_readBool(request, &value);
                values.push_back(CallText::text(value));
                break;
            }
            case 's': {
                std::string value;
                status = AParcel_readString(request, &value, ndk::AParcel_stdStringAllocator);
                values.push_back(CallText::text(value));
                break;
            }
            case 'a': {
                std::vector<int32_t> value;
                status = AParcel_readInt32Array(request, &value, ndk::AParcel_stdVectorAllocator<int32_t>);
                values.push_back(CallText::text(value));
                break;
            }
            case 'o': {
                int32_t size = 0;
                status = AParcel_readInt32(request, &size);
                if (status == STATUS_OK && size < 0) status = STATUS_UNEXPECTED_NULL;
                if (status == STATUS_OK && size > kMaxOutArray) status = STATUS_NO_MEMORY;
                // As the callee receives it: zero-filled.
                values.push_back(
                        status == STATUS_OK ? CallText::outText(std::vector<int32_t>(static_cast<size_t>(size))) : "");
                break;
            }
            case 'c':
            case 'g': {
                ndk::SpAIBinder binder;
                status = AParcel_readStrongBinder(request, binder.getR());
                values.push_back(*kind == 'c' ? CallText::text(ITPCallback::fromBinder(binder))
                                              : CallText::text(ITPGripCallback::fromBinder(binder)));
                break;
            }
            default:
                fail(__FILE__, __LINE__, std::string("unknown parameter kind ") + *kind);
        }
        if (status != STATUS_OK) return status;
    }
    *arguments = std::string(op.name) + "(";
    for (size_t i = 0; i < values.size(); ++i) *arguments += (i ? "," : "") + values[i];
    *arguments += ")";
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

void Answer::applyTo(RecordingTouchscreen& service) const {
    Answer copy = *this;
    service.answerWith([copy] { return copy.status(); });
    service.answerResults(RecordingTouchscreen::Results{intResult, boolResult, record, array});
}

ndk::ScopedAStatus FuzzCallback::notifyTHPEvents(int32_t first, int32_t second) {
    ++mReceived->calls;
    mReceived->last = CallText::call("notifyTHPEvents", first, second);
    return mAnswer->status();
}
ndk::ScopedAStatus FuzzCallback::notifyTPEvents(int32_t first, int32_t second, const std::string& text) {
    ++mReceived->calls;
    mReceived->last = CallText::call("notifyTPEvents", first, second, text);
    return mAnswer->status();
}
ndk::ScopedAStatus FuzzGripCallback::notifyGripEvents(const std::vector<int32_t>& data) {
    ++mReceived->calls;
    mReceived->last = CallText::call("notifyGripEvents", data);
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
