// libFuzzer target: every parcel reader of the runtime, and the record's, over bytes put into a parcel with
// AParcel_unmarshal, among which a few writes put binder objects and values. A model of the parcel (its bytes,
// its binder records) says what each read must give: the value the bytes hold and the position after it, or the
// documented failure with the target and the position untouched; an allocator is called only once the whole
// item is known to be present. With --write-seeds=DIR it writes its seed corpus into DIR instead.
//
// Input: a count of steps, two bytes per step (what to do, a parameter), then the parcel's bytes.
#include <aidl/vendor/quarn/hardware/tp/ITPIntString.h>
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel_utils.h>

#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace tpfuzz {
namespace {

using aidl::vendor::quarn::hardware::tp::ITPIntString;

// A plan byte modulo kSteps picks the step, so 25 % 20 = 5 is kString. kSteps must stay last, and
// inserting or moving a step changes what every stored input does.
enum Step : uint8_t {
    kInt32,
    kUint32,
    kInt64,
    kUint64,
    kBool,
    kString,
    kStringRefused,
    kStringNoBuffer,
    kArray,
    kArrayRefused,
    kArrayNoBuffer,
    kBinder,
    kStatusHeader,
    kRecord,
    kRecordWithMarker,
    kPosition,
    kMarshal,
    kWriteInt32,
    kWriteString,
    kWriteBinder,
    kSteps
};

// Rounds up to a multiple of four: 5 gives 8 and 8 stays 8. A string of n bytes passes n + 1 for
// its terminator, so 3 bytes take 4 and 4 bytes take 8.
constexpr size_t pad4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }
constexpr size_t kBinderRecordSize = 16;  // a flat binder record, whose layout is the runtime's own
// Parcel sizes and positions are int32_t, so no write may end beyond this.
constexpr size_t kMaxData = static_cast<size_t>(std::numeric_limits<int32_t>::max());

// Two binders of a class of the target's own, which the writes may put into the parcel.
AIBinder* sampleBinder(int which) {
    // Created on first use and never released. The one reference held here is the 1 that the
    // reference count checks in LLVMFuzzerTestOneInput start from. which is 0 or 1.
    static AIBinder* binders[2] = {};
    if (binders[which] == nullptr) {
        static AIBinder_Class* clazz = AIBinder_Class_define(
                "tpfuzz.Sample", [](void* args) { return args; }, [](void*) {},
                [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t { return STATUS_OK; });
        binders[which] = AIBinder_new(clazz, nullptr);  // kept for the whole process
    }
    return binders[which];
}

// The parcel under test and what it must hold.
struct Model {
    // Borrowed from the ScopedAParcel in LLVMFuzzerTestOneInput, and valid only while that lives.
    AParcel* parcel = nullptr;
    std::vector<uint8_t> bytes;
    // One flag per byte, so it must keep the same length as bytes.
    std::vector<bool> opaque;             // bytes of binder records, whose values are the runtime's business
    // Keyed by the first byte of the record. The pointers hold no reference of their own; the
    // parcel's references are what the final count check measures.
    std::map<size_t, AIBinder*> binders;  // binder records, by offset
    std::set<size_t> nullBinders;         // null binder records, by offset
    // Where the parcel's position should be. It may lie beyond the end of the data, where reads
    // must fail and a write fills the gap.
    size_t position = 0;

    size_t size() const { return bytes.size(); }
    // The offset is compared first so that the subtraction cannot wrap. With 6 bytes, 4 bytes at
    // offset 4 are absent, because only 2 are left; zero bytes at offset 6 are present.
    bool present(size_t offset, size_t length) const { return offset <= size() && length <= size() - offset; }
    // False both for missing bytes and for opaque ones, so callers that must tell a short parcel
    // from an unpredictable one ask present first.
    bool known(size_t offset, size_t length) const {
        if (!present(offset, length)) return false;
        for (size_t i = offset; i < offset + length; ++i) {
            if (opaque[i]) return false;
        }
        return true;
    }
    // Leaves *value alone when it returns false. The bytes are copied because setPosition can put
    // the offset at any alignment.
    template <typename T>
    bool valueAt(size_t offset, T* value) const {
        if (!known(offset, sizeof(T))) return false;
        std::memcpy(value, bytes.data() + offset, sizeof(T));
        return true;
    }
    size_t actualPosition() const { return static_cast<size_t>(AParcel_getDataPosition(parcel)); }
    void checkPosition(const std::string& what) const {
        TPFUZZ_CHECK(actualPosition() == position, what + ": position " + std::to_string(actualPosition()) +
                                                           ", expected " + std::to_string(position));
    }
    // A write of data (or of an opaque record of its size) at the position, as the runtime documents writes.
    void write(const std::vector<uint8_t>& data, bool isOpaque) {
        // The caller has to rule out a write past kMaxData beforehand, as written does.
        const size_t end = position + data.size();
        // A record covers 16 bytes from its key, and any overlap with the range from position to
        // end destroys it. For a record at 4, a write at 16 drops it, while a write at 20 leaves
        // it. The bytes of a dropped record outside the range stay opaque, so their values are
        // still not predicted.
        for (auto it = binders.begin(); it != binders.end();) {
            it = it->first < end && it->first + kBinderRecordSize > position ? binders.erase(it) : std::next(it);
        }
        for (auto it = nullBinders.begin(); it != nullBinders.end();) {
            it = *it<end&& * it + kBinderRecordSize> position ? nullBinders.erase(it) : std::next(it);
        }
        // A write starting beyond the old end leaves a gap, which reads as zeros. Those bytes are
        // marked known, so later reads there are checked.
        if (end > size()) {
            bytes.resize(end, 0);
            opaque.resize(end, false);
        }
        std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(position));
        std::fill(opaque.begin() + static_cast<std::ptrdiff_t>(position),
                  opaque.begin() + static_cast<std::ptrdiff_t>(end), isOpaque);
        position = end;
    }
};

// Allocators that check, when called, that the whole item is already known to be present.
struct AllocatorProbe {
    // The model must not move on while the read runs, since check looks at its bytes from inside
    // the callback.
    const Model* model;
    size_t start;   // the item's position
    size_t unit;    // 1 for a string (the length counts the terminator), 4 for an int32 array
    bool refuse;    // return false
    bool noBuffer;  // return true without a buffer
    // Storage handed to the runtime through *buffer, so the probe has to outlive the read call.
    std::string text;
    std::vector<int32_t> array;
    // Compared after the read with one call for a whole, well-formed item and none for any other.
    int calls = 0;

    void check(int32_t length) {
        ++calls;
        // A null item has only its length word, so there are no further bytes to look for.
        if (length == -1) return;
        TPFUZZ_CHECK(length >= 0, "the allocator got a negative length other than -1: " + std::to_string(length));
        // The leading 4 is the length word. A string length of 5, terminator included, needs 4 + 8
        // = 12 bytes; an array length of 3 needs 4 + 12 = 16.
        const size_t needed = 4 + (unit == 1 ? pad4(static_cast<size_t>(length)) : 4 * static_cast<size_t>(length));
        TPFUZZ_CHECK(model->present(start, needed), "the allocator was called for " + std::to_string(length) + " at " +
                                                            std::to_string(start) + " of " +
                                                            std::to_string(model->size()) + " bytes");
    }
    // data is the probe that stringRead passes as the read's target. The check comes before the
    // refusal, so refused calls are counted and checked too.
    static bool string(void* data, int32_t length, char** buffer) {
        auto* probe = static_cast<AllocatorProbe*>(data);
        probe->check(length);
        if (probe->refuse) return false;
        // A null item succeeds without a buffer even in the plain case. A string that is not null
        // has a length of at least 1, because the terminator counts.
        if (probe->noBuffer || length <= 0) {
            *buffer = nullptr;
            return true;
        }
        probe->text.assign(static_cast<size_t>(length), '\x55');
        *buffer = &probe->text[0];
        return true;
    }
    static bool int32s(void* data, int32_t length, int32_t** buffer) {
        auto* probe = static_cast<AllocatorProbe*>(data);
        probe->check(length);
        if (probe->refuse) return false;
        // Unlike a string, an empty array arrives with length 0, and it gets no buffer either.
        if (probe->noBuffer || length <= 0) {
            *buffer = nullptr;
            return true;
        }
        probe->array.assign(static_cast<size_t>(length), 0x55555555);
        *buffer = probe->array.data();
        return true;
    }
};

// Compares the parcel's position with the model's, so callers must leave m.position at the start
// of the item until this has run.
void expectFailure(Model& m, binder_status_t status, binder_status_t expected, const std::string& what) {
    TPFUZZ_CHECK(status == expected,
                 what + ": status " + std::to_string(status) + ", expected " + std::to_string(expected));
    m.checkPosition(what + " (failed)");
}

// Checks one read of a plain number in three cases: bytes missing, bytes known, and bytes
// belonging to a binder record. In the last case only success and the new position are checked,
// since valueAt gives nothing to compare.
template <typename T>
void fixedRead(Model& m, binder_status_t (*read)(const AParcel*, T*), const char* name) {
    // The cast keeps the low bytes, so a 32-bit type starts as 0x5a5a5a5a and a write to the
    // target on failure shows up.
    const T sentinel = static_cast<T>(0x5a5a5a5a5a5a5a5aULL);
    T value = sentinel;
    const binder_status_t status = read(m.parcel, &value);
    if (!m.present(m.position, sizeof(T))) {
        expectFailure(m, status, STATUS_NOT_ENOUGH_DATA, name);
        TPFUZZ_CHECK(value == sentinel, std::string(name) + " touched its target on failure");
        return;
    }
    TPFUZZ_CHECK(status == STATUS_OK, std::string(name) + " failed with the value present");
    T expected{};
    if (m.valueAt(m.position, &expected)) TPFUZZ_CHECK(value == expected, std::string(name) + " read another value");
    m.position += sizeof(T);
    m.checkPosition(name);
}

void boolRead(Model& m) {
    // Starts as true so that a false stored by a failing read is noticed.
    bool value = true;
    const binder_status_t status = AParcel_readBool(m.parcel, &value);
    if (!m.present(m.position, 4)) {
        expectFailure(m, status, STATUS_NOT_ENOUGH_DATA, "readBool");
        TPFUZZ_CHECK(value, "readBool touched its target on failure");
        return;
    }
    int32_t word = 0;
    TPFUZZ_CHECK(status == STATUS_OK, "readBool failed with the value present");
    // A bool takes a whole 32-bit word, and any word other than zero is true, so 2 and -1 both
    // read as true.
    if (m.valueAt(m.position, &word)) TPFUZZ_CHECK(value == (word != 0), "readBool read another value");
    m.position += 4;
    m.checkPosition("readBool");
}

// What a string or array item at the position must give, from the model: the status, or STATUS_OK with the
// allocator's length (the element count, or the byte length plus one) in *length. False when the model cannot
// tell (binder records in the way).
bool expectItem(const Model& m, bool isString, binder_status_t* status, int32_t* length, size_t* itemSize) {
    // Works at m.position and changes nothing in the model. *length is meaningful only when this
    // returns true with STATUS_OK. Callers that need an item elsewhere move the position for the
    // call and put it back.
    int32_t header = 0;
    if (!m.present(m.position, 4)) {
        *status = STATUS_NOT_ENOUGH_DATA;
        return true;
    }
    if (!m.valueAt(m.position, &header)) return false;
    *status = STATUS_OK;
    if (header == -1) {
        *length = -1;
        *itemSize = 4;
        return true;
    }
    // Only -1 stands for null. Any lower length is a bad value, whatever number of bytes follows.
    if (header < -1) {
        *status = STATUS_BAD_VALUE;
        return true;
    }
    // For the 11 bytes of "touch panel" the item takes 4 + pad4(12) = 16 bytes; an array of 3
    // elements also takes 4 + 12 = 16.
    const size_t n = static_cast<size_t>(header);
    *itemSize = 4 + (isString ? pad4(n + 1) : 4 * n);
    // This has to come before known, which would also return false for missing bytes and turn a
    // predictable failure into an unpredictable one.
    if (!m.present(m.position, *itemSize)) {
        *status = STATUS_NOT_ENOUGH_DATA;
        return true;
    }
    // Padding counts here too, so an item whose padding overlaps a binder record is left
    // unpredicted.
    if (!m.known(m.position, *itemSize)) return false;
    // The byte right after the text must be zero. The padding behind it is not looked at.
    if (isString && m.bytes[m.position + 4 + n] != 0) {
        *status = STATUS_BAD_VALUE;
        return true;
    }
    *length = isString ? header + 1 : header;
    return true;
}

// Runs one string read with the helper layer's allocator or with the probe, then compares it with
// expectItem's prediction adjusted for how that allocator behaves. Unless the item cannot be
// predicted, the model moves on only after a success.
void stringRead(Model& m, Step step) {
    binder_status_t expected = STATUS_OK;
    int32_t length = 0;
    size_t itemSize = 0;
    const bool predictable = expectItem(m, true, &expected, &length, &itemSize);
    // Keeps what the bytes alone say before expected is changed for the allocator. The call count
    // depends on this: a refused allocator is still called once, though the read fails.
    const binder_status_t whole = expected;
    const size_t start = m.position;
    binder_status_t status;
    std::string value = "sentinel";
    AllocatorProbe probe{&m, start, 1, step == kStringRefused, step == kStringNoBuffer, {}, {}, 0};
    if (step == kString) {
        status = AParcel_readString(m.parcel, &value, ndk::AParcel_stdStringAllocator);
        // The helper layer's allocator refuses a null string.
        if (predictable && expected == STATUS_OK && length == -1) expected = STATUS_UNEXPECTED_NULL;
    } else {
        status = AParcel_readString(m.parcel, &probe, &AllocatorProbe::string);
        if (predictable && expected == STATUS_OK) {
            // Refusing a null string gives STATUS_UNEXPECTED_NULL, and refusing any other gives
            // STATUS_NO_MEMORY.
            if (step == kStringRefused) expected = length == -1 ? STATUS_UNEXPECTED_NULL : STATUS_NO_MEMORY;
            // A null string needs no buffer, so it succeeds here. An empty one has length 1 for
            // its terminator, so a missing buffer is a failure.
            if (step == kStringNoBuffer && length != -1) expected = STATUS_NO_MEMORY;
        }
    }
    // The allocator is called exactly when the item is whole and well formed.
    if (predictable && step != kString) {
        TPFUZZ_CHECK(probe.calls == (whole == STATUS_OK ? 1 : 0),
                     "the string allocator was called " + std::to_string(probe.calls) + " times");
    }
    if (!predictable) {
        // With a binder record in the way, a failure must still leave the position alone. After a
        // success the model adopts the runtime's position, or each later check would compare
        // against a stale one.
        if (status != STATUS_OK) m.checkPosition("a failed string read");
        m.position = m.actualPosition();
        return;
    }
    if (expected != STATUS_OK) {
        expectFailure(m, status, expected, "readString");
        if (step == kString) TPFUZZ_CHECK(value == "sentinel", "a failed string read touched its target");
        return;
    }
    TPFUZZ_CHECK(status == STATUS_OK, "readString failed with status " + std::to_string(status));
    if (step == kString) {
        // Drops the terminator: "touch panel" has length 12 and n = 11. length is at least 1 here,
        // because a null string was turned into a failure above.
        const size_t n = static_cast<size_t>(length - 1);
        // The string is built with an explicit count, so zero bytes inside the text are compared
        // as well.
        TPFUZZ_CHECK(value == std::string(reinterpret_cast<const char*>(m.bytes.data() + start + 4), n),
                     "a string read gave other bytes than the data's");
    }
    m.position = start + itemSize;
    m.checkPosition("readString");
}

// Follows the same course as stringRead, with element counts in place of byte lengths and no
// terminator to check.
void arrayRead(Model& m, Step step) {
    binder_status_t expected = STATUS_OK;
    int32_t length = 0;
    size_t itemSize = 0;
    const bool predictable = expectItem(m, false, &expected, &length, &itemSize);
    const binder_status_t whole = expected;
    const size_t start = m.position;
    binder_status_t status;
    // One odd element, so that a failed read which clears or resizes the vector is noticed.
    std::vector<int32_t> value = {-7};
    AllocatorProbe probe{&m, start, 4, step == kArrayRefused, step == kArrayNoBuffer, {}, {}, 0};
    if (step == kArray) {
        status = AParcel_readInt32Array(m.parcel, &value, ndk::AParcel_stdVectorAllocator<int32_t>);
        if (predictable && expected == STATUS_OK && length == -1) expected = STATUS_UNEXPECTED_NULL;
    } else {
        status = AParcel_readInt32Array(m.parcel, &probe, &AllocatorProbe::int32s);
        if (predictable && expected == STATUS_OK) {
            if (step == kArrayRefused) expected = length == -1 ? STATUS_UNEXPECTED_NULL : STATUS_NO_MEMORY;
            // The test is length > 0 and not != -1 as for strings: an empty array has nothing to
            // store, so it succeeds without a buffer.
            if (step == kArrayNoBuffer && length > 0) expected = STATUS_NO_MEMORY;
        }
    }
    if (predictable && step != kArray) {
        TPFUZZ_CHECK(probe.calls == (whole == STATUS_OK ? 1 : 0),
                     "the array allocator was called " + std::to_string(probe.calls) + " times");
    }
    if (!predictable) {
        if (status != STATUS_OK) m.checkPosition("a failed array read");
        m.position = m.actualPosition();
        return;
    }
    if (expected != STATUS_OK) {
        expectFailure(m, status, expected, "readInt32Array");
        if (step == kArray) TPFUZZ_CHECK(value == std::vector<int32_t>{-7}, "a failed array read touched its target");
        return;
    }
    TPFUZZ_CHECK(status == STATUS_OK, "readInt32Array failed with status " + std::to_string(status));
    if (step == kArray) {
        TPFUZZ_CHECK(value.size() == static_cast<size_t>(length), "an array read gave another count");
        for (size_t i = 0; i < value.size(); ++i) {
            int32_t element = 0;
            // This cannot fail, as expectItem has already found every byte of the item known.
            m.valueAt(start + 4 + 4 * i, &element);
            TPFUZZ_CHECK(value[i] == element, "an array read gave another element");
        }
    }
    m.position = start + itemSize;
    m.checkPosition("readInt32Array");
}

// Compares the result with the records the model has at exactly this offset. Bytes that merely
// look like a record, because they came from the input, must not yield a binder.
void binderRead(Model& m) {
    // A marker that is only compared and never dereferenced.
    AIBinder* binder = reinterpret_cast<AIBinder*>(0x1);
    const binder_status_t status = AParcel_readStrongBinder(m.parcel, &binder);
    // A successful read hands over a strong reference, released when this goes out of scope; a
    // kept one would upset the final reference counts. After a failure binder is still the marker,
    // which must not be released.
    ndk::SpAIBinder owned(status == STATUS_OK ? binder : nullptr);
    if (!m.present(m.position, kBinderRecordSize)) {
        expectFailure(m, status, STATUS_NOT_ENOUGH_DATA, "readStrongBinder");
        TPFUZZ_CHECK(binder == reinterpret_cast<AIBinder*>(0x1), "a failed binder read touched its target");
        return;
    }
    if (auto found = m.binders.find(m.position); found != m.binders.end()) {
        TPFUZZ_CHECK(status == STATUS_OK && binder == found->second, "a binder written here reads back");
    } else if (m.nullBinders.count(m.position) != 0) {
        TPFUZZ_CHECK(status == STATUS_OK && binder == nullptr, "a null binder written here reads back null");
    } else if (status == STATUS_OK) {
        // Outside the recorded offsets the bytes may still pass for a null record. Success is
        // accepted there only with a null binder, and the position then moves on as usual.
        TPFUZZ_CHECK(binder == nullptr, "a binder was read where none was written");
    } else {
        expectFailure(m, status, STATUS_BAD_TYPE, "readStrongBinder where none was written");
        TPFUZZ_CHECK(binder == reinterpret_cast<AIBinder*>(0x1), "a failed binder read touched its target");
        return;
    }
    m.position += kBinderRecordSize;
    m.checkPosition("readStrongBinder");
}

// Walks a header in the model: a 32-bit exception code, then, unless it is EX_NONE, a message
// string and a 32-bit error code. The parcel is read first, and the result is judged piece by
// piece against those bytes.
void statusHeaderRead(Model& m) {
    AStatus* status = reinterpret_cast<AStatus*>(0x1);
    const binder_status_t result = AParcel_readStatusHeader(m.parcel, &status);
    // Owns the status only after a success, so the 0x1 marker never reaches the deleter.
    ndk::ScopedAStatus owned(result == STATUS_OK ? status : nullptr);
    const size_t start = m.position;
    int32_t exception = 0;
    if (!m.present(start, 4)) {
        expectFailure(m, result, STATUS_NOT_ENOUGH_DATA, "readStatusHeader");
        TPFUZZ_CHECK(status == reinterpret_cast<AStatus*>(0x1), "a failed header read gave a status");
        return;
    }
    if (!m.valueAt(start, &exception)) {
        if (result != STATUS_OK) m.checkPosition("a failed header read");
        m.position = m.actualPosition();
        return;
    }
    // A success header is this one word, with no message or code behind it.
    if (exception == EX_NONE) {
        TPFUZZ_CHECK(result == STATUS_OK && owned.isOk(), "an EX_NONE header reads as success");
        m.position = start + 4;
        m.checkPosition("readStatusHeader");
        return;
    }
    // The message, then the code.
    m.position = start + 4;
    binder_status_t expected = STATUS_OK;
    int32_t length = 0;
    size_t itemSize = 0;
    const bool predictable = expectItem(m, true, &expected, &length, &itemSize);
    // Restored before any failure check, because a failed header read must leave the parcel at the
    // start of the header, not at its message.
    m.position = start;
    int32_t code = 0;
    // Missing bytes are settled here first; otherwise valueAt below would return false for them
    // and the case would pass as unpredictable.
    if (predictable && expected == STATUS_OK && !m.present(start + 4 + itemSize, 4)) expected = STATUS_NOT_ENOUGH_DATA;
    // valueAt also fills code, which the error checks below use. It runs only when the message is
    // sound, since itemSize means nothing otherwise.
    if (!predictable || (expected == STATUS_OK && !m.valueAt(start + 4 + itemSize, &code))) {
        if (result != STATUS_OK) m.checkPosition("a failed header read");
        m.position = m.actualPosition();
        return;
    }
    if (expected != STATUS_OK) {
        expectFailure(m, result, expected, "readStatusHeader");
        TPFUZZ_CHECK(status == reinterpret_cast<AStatus*>(0x1), "a failed header read gave a status");
        return;
    }
    TPFUZZ_CHECK(result == STATUS_OK, "readStatusHeader failed with status " + std::to_string(result));
    // The text starts 8 bytes in, after the exception and the length word. A null message is
    // treated as an empty one.
    const std::string message =
            length == -1 ? "" : std::string(reinterpret_cast<const char*>(m.bytes.data() + start + 8), length - 1);
    TPFUZZ_CHECK(owned.getExceptionCode() == exception && !owned.isOk(), "the header's exception");
    // The one code word goes to a different getter depending on the exception. A service-specific
    // -6 shows up here as -6, while getStatus must then give STATUS_OK.
    TPFUZZ_CHECK(owned.getServiceSpecificError() == (exception == EX_SERVICE_SPECIFIC ? code : 0),
                 "the header's error");
    TPFUZZ_CHECK(owned.getStatus() == (exception == EX_TRANSACTION_FAILED ? code : STATUS_OK), "the header's status");
    // getMessage gives a C string, so the expected text is cut at its first zero byte too.
    TPFUZZ_CHECK(std::string(owned.getMessage()) == message.c_str(), "the header's message");
    TPFUZZ_CHECK(!owned.getDescription().empty(), "a status has a description");
    // For the message "busy" this is 4 + 12 + 4 = 20 bytes from the start of the header.
    m.position = start + 4 + itemSize + 4;
    m.checkPosition("readStatusHeader");
}

// Checks a record read with or without the leading presence marker. It follows the marker, the
// size and the two fields in the order they lie in the parcel, and returns early wherever opaque
// bytes make the outcome unpredictable.
void recordRead(Model& m, bool withMarker) {
    const size_t start = m.position;
    // Values other than the defaults, so that a field that was reset can be told from one that was
    // left as it was.
    ITPIntString before;
    before.intValue = 0x13579bdf;
    before.stringValue = "before";
    ITPIntString record = before;
    const binder_status_t status =
            withMarker ? ndk::AParcel_readData(m.parcel, &record) : record.readFromParcel(m.parcel);
    // The record reader sets the position itself; the model follows it from here.
    const size_t after = m.actualPosition();
    // Adopted before the early returns, so the model stays in step with the parcel whichever way
    // this ends.
    m.position = after;
    size_t at = start;
    if (withMarker) {
        int32_t marker = 0;
        if (!m.present(start, 4)) {
            TPFUZZ_CHECK(status == STATUS_NOT_ENOUGH_DATA && record == before && after == start,
                         "a record without its marker");
            return;
        }
        // An opaque marker could mean either, so nothing more is claimed about this read.
        if (!m.valueAt(start, &marker)) return;
        if (marker == 0) {
            TPFUZZ_CHECK(status == STATUS_UNEXPECTED_NULL && record == before, "a record marked absent");
            return;
        }
        // Any marker other than zero means present, and the size word follows it.
        at += 4;
    }
    int32_t size = 0;
    if (!m.present(at, 4)) {
        TPFUZZ_CHECK(status == STATUS_NOT_ENOUGH_DATA && record == before, "a record without its size");
        return;
    }
    if (!m.valueAt(at, &size)) return;
    // The size counts its own 4 bytes, so 4 is the smallest. The sum is made in 64 bits because it
    // can pass the int32_t range: the largest int32_t is accepted as a size at offset 0 but
    // refused at offset 4.
    if (size < 4 || static_cast<int64_t>(at) + size > std::numeric_limits<int32_t>::max()) {
        TPFUZZ_CHECK(status == STATUS_BAD_VALUE && record == before, "a record of a bad size was read");
        TPFUZZ_CHECK(after == at + 4, "a record of a bad size: the position is just after its size");
        return;
    }
    // The fields that start inside the record are read in order; a failing one ends the read with its status,
    // the fields before it written and the rest as they were.
    const size_t end = at + static_cast<size_t>(size);
    ITPIntString expected = before;
    binder_status_t expectedStatus = STATUS_OK;
    size_t field = at + 4;
    // A field counts when it starts before the end, even if it runs past it. With size 5 the
    // integer is read in full, the string is skipped, and the position still ends 5 bytes after
    // at. With size 4 no field is read and the record stays as it was.
    if (field < end) {
        if (!m.present(field, 4)) {
            // Stores the integer straight into expected, so it is already there if the string
            // after it fails.
            expectedStatus = STATUS_NOT_ENOUGH_DATA;
        } else if (!m.valueAt(field, &expected.intValue)) {
            return;  // a binder record in the way: the model cannot tell
        }
        field += 4;
        if (expectedStatus == STATUS_OK && field < end) {
            // Lends the model's position to expectItem and puts it back straight after, as
            // statusHeaderRead does.
            const size_t resume = m.position;
            m.position = field;
            int32_t length = 0;
            size_t itemSize = 0;
            const bool predictable = expectItem(m, true, &expectedStatus, &length, &itemSize);
            m.position = resume;
            if (!predictable) return;
            // The helper layer's allocator refuses a null string.
            if (expectedStatus == STATUS_OK && length == -1) expectedStatus = STATUS_UNEXPECTED_NULL;
            if (expectedStatus == STATUS_OK) {
                expected.stringValue.assign(reinterpret_cast<const char*>(m.bytes.data() + field + 4),
                                            static_cast<size_t>(length - 1));
            }
        }
    }
    TPFUZZ_CHECK(status == expectedStatus,
                 "a record read gave " + std::to_string(status) + ", its bytes say " + std::to_string(expectedStatus));
    // Also checked after a failure, where an integer that was read must be kept while the string
    // still says "before".
    TPFUZZ_CHECK(record == expected, "the record holds what its bytes say");
    if (status != STATUS_OK) return;
    // The stated size decides the final position, not the bytes the fields used, so extra bytes at
    // the end of a record are skipped.
    TPFUZZ_CHECK(after == end, "a record read ends at the record's end");
    // What was read writes and reads back the same.
    ndk::ScopedAParcel copy(AParcel_create());
    TPFUZZ_CHECK(record.writeToParcel(copy.get()) == STATUS_OK, "write a record back");
    // Writing leaves the position after the record, so it is rewound for the read.
    AParcel_setDataPosition(copy.get(), 0);
    ITPIntString again;
    TPFUZZ_CHECK(again.readFromParcel(copy.get()) == STATUS_OK && again == record, "a record round trip");
}

void marshalRange(Model& m, uint8_t param) {
    const size_t size = m.size();
    // The low four bits pick a start from 0 to size, the high four a length from 0 to size + 8.
    // With 30 bytes, 0x73 gives start 3 * 30 / 15 = 6 and length 7 * 38 / 15 = 17, which fits;
    // 0xf0 gives length 38, which does not.
    const size_t start = (param & 0x0f) * size / 15;
    const size_t length = (param >> 4) * (size + 8) / 15;
    // The extra byte at the end is a guard: it must still be 0xee after a successful copy of
    // length bytes.
    std::vector<uint8_t> out(length + 1, 0xee);
    const binder_status_t status = AParcel_marshal(m.parcel, out.data(), start, length);
    // Tested before the range, so a parcel with binders gives this status even for a range outside
    // its data. Null records do not count.
    if (!m.binders.empty()) {
        TPFUZZ_CHECK(status == STATUS_INVALID_OPERATION, "marshal of a parcel that holds binders");
        return;
    }
    if (start > size || length > size - start) {
        TPFUZZ_CHECK(status == STATUS_BAD_VALUE, "marshal of a range outside the data");
        return;
    }
    TPFUZZ_CHECK(status == STATUS_OK && out[length] == 0xee, "marshal of a range inside the data");
    for (size_t i = 0; i < length; ++i) {
        // Bytes of binder records are skipped, since the model only holds placeholders for them.
        TPFUZZ_CHECK(m.opaque[start + i] || out[i] == m.bytes[start + i], "marshal copies the data");
    }
}

void setPosition(Model& m, uint8_t param) {
    int32_t position = 0;
    if (param == 255) {
        position = -1;
    } else if (param == 254) {
        position = std::numeric_limits<int32_t>::max();
    } else {
        // 127 gives 508, the highest aligned offset; 128 gives 0, 130 gives 2 and 253 gives 125.
        position = param < 128 ? 4 * param : param - 128;  // aligned, or any offset
    }
    const binder_status_t status = AParcel_setDataPosition(m.parcel, position);
    if (position < 0) {
        expectFailure(m, status, STATUS_BAD_VALUE, "a negative position");
        return;
    }
    // Any position from zero up is accepted, even beyond the data; it is the later read or write
    // that has to deal with it.
    TPFUZZ_CHECK(status == STATUS_OK, "a position is accepted");
    m.position = static_cast<size_t>(position);
    m.checkPosition("setDataPosition");
}

// Whether a write of length bytes is tried: not one far beyond the end, which would only zero-fill memory,
// unless it is refused for passing the largest size.
bool worthWriting(const Model& m, size_t length) {
    // With 100 bytes of data, a write at 1124 is tried and one at 1125 is skipped. At the largest
    // position a 4-byte write is tried again, as it must be refused without filling anything. The
    // caller has to ask before touching the parcel.
    return m.position <= m.size() + 1024 || m.position > kMaxData - length;
}

// A write, done whole or not at all.
void written(Model& m, binder_status_t status, const std::vector<uint8_t>& data, bool isOpaque, const char* what) {
    // The runtime's write has already happened when this is called, while the model still shows
    // the state before it. That is why m.position is the start of the write, and why the model is
    // changed only after the status has been checked.
    if (m.position > kMaxData - data.size()) {
        TPFUZZ_CHECK(status == STATUS_NO_MEMORY, std::string(what) + " beyond the largest size");
        TPFUZZ_CHECK(AParcel_getDataSize(m.parcel) == static_cast<int32_t>(m.size()),
                     std::string(what) + ": nothing written");
        m.checkPosition(std::string(what) + " refused");
        return;
    }
    TPFUZZ_CHECK(status == STATUS_OK, std::string(what) + " failed with status " + std::to_string(status));
    m.write(data, isOpaque);
    TPFUZZ_CHECK(AParcel_getDataSize(m.parcel) == static_cast<int32_t>(m.size()), std::string(what) + ": the size");
    m.checkPosition(what);
}

void writeInt32(Model& m, uint8_t param) {
    // The parameter is repeated in all four bytes, so 7 gives 0x07070707. 1 gives -1 instead,
    // which is the length word of a null string or array.
    const int32_t value = param == 1 ? -1 : static_cast<int32_t>(param * 0x01010101u);
    std::vector<uint8_t> data(4);
    if (!worthWriting(m, data.size())) return;
    std::memcpy(data.data(), &value, 4);
    written(m, AParcel_writeInt32(m.parcel, value), data, false, "writeInt32");
}

void writeString(Model& m, uint8_t param) {
    // Up to 8 equal letters: 3 gives "ddd", which takes 4 + pad4(4) = 8 bytes.
    const std::string text(param % 9, static_cast<char>('a' + param % 26));
    // Zero-filled, so the terminator and the padding are already in place and the model expects
    // the runtime to write zeros there.
    std::vector<uint8_t> data(4 + pad4(text.size() + 1), 0);
    if (!worthWriting(m, data.size())) return;
    const int32_t length = static_cast<int32_t>(text.size());
    std::memcpy(data.data(), &length, 4);
    std::memcpy(data.data() + 4, text.data(), text.size());
    written(m, AParcel_writeString(m.parcel, text.data(), length), data, false, "writeString");
}

void writeBinder(Model& m, uint8_t param) {
    if (!worthWriting(m, kBinderRecordSize)) return;
    // A remainder of 0 writes a null binder, 1 the first sample and 2 the second.
    AIBinder* binder = param % 3 == 0 ? nullptr : sampleBinder(param % 3 - 1);
    // Taken before written moves the position past the record.
    const size_t offset = m.position;
    // The same limit that written applies. When it is not met nothing was written, so no record
    // may be noted.
    const bool fits = offset <= kMaxData - kBinderRecordSize;
    written(m, AParcel_writeStrongBinder(m.parcel, binder), std::vector<uint8_t>(kBinderRecordSize), true,
            "writeStrongBinder");
    if (!fits) return;
    if (binder != nullptr) {
        // Noted only after written, because Model::write drops every record overlapping the range
        // and would remove this one as well.
        m.binders[offset] = binder;
    } else {
        m.nullBinders.insert(offset);
    }
}

}  // namespace
}  // namespace tpfuzz

using namespace tpfuzz;

// Reads the plan, loads the remaining bytes into a parcel and a model, then runs each step on
// both. Every step leaves the two at the same position, so the next one can start from the model
// alone.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    // At most 32 steps; a count byte of 33 wraps to 0.
    const size_t steps = in.byte() % 33;
    std::vector<std::pair<uint8_t, uint8_t>> plan;
    for (size_t i = 0; i < steps; ++i) {
        // Read in a statement of its own because the order in which function arguments are
        // evaluated is not fixed. An input that ends early gives zeros, which run as kInt32.
        const uint8_t step = in.byte();
        plan.emplace_back(step, in.byte());
    }
    Model m;
    // Taken only after the whole plan, since rest uses up everything that is left.
    m.bytes = in.rest();
    m.opaque.assign(m.bytes.size(), false);
    {
        // The inner block ends the parcel's life before the last reference count check below.
        ndk::ScopedAParcel parcel(AParcel_create());
        m.parcel = parcel.get();
        TPFUZZ_CHECK(AParcel_unmarshal(m.parcel, m.bytes.data(), m.bytes.size()) == STATUS_OK, "unmarshal");
        TPFUZZ_CHECK(AParcel_getDataSize(m.parcel) == static_cast<int32_t>(m.size()), "the size after unmarshal");
        m.checkPosition("unmarshal");
        // Asks for 8 bytes more than the parcel has. No binder has been written yet, so this has
        // to fail for its range.
        marshalRange(m, 0xf0);

        for (const auto& [step, param] : plan) {
            switch (static_cast<Step>(step % kSteps)) {
                case kInt32:
                    fixedRead<int32_t>(m, &AParcel_readInt32, "readInt32");
                    break;
                case kUint32:
                    fixedRead<uint32_t>(m, &AParcel_readUint32, "readUint32");
                    break;
                case kInt64:
                    fixedRead<int64_t>(m, &AParcel_readInt64, "readInt64");
                    break;
                case kUint64:
                    fixedRead<uint64_t>(m, &AParcel_readUint64, "readUint64");
                    break;
                case kBool:
                    boolRead(m);
                    break;
                case kString:
                case kStringRefused:
                case kStringNoBuffer:
                    stringRead(m, static_cast<Step>(step % kSteps));
                    break;
                case kArray:
                case kArrayRefused:
                case kArrayNoBuffer:
                    arrayRead(m, static_cast<Step>(step % kSteps));
                    break;
                case kBinder:
                    binderRead(m);
                    break;
                case kStatusHeader:
                    statusHeaderRead(m);
                    break;
                case kRecord:
                    recordRead(m, false);
                    break;
                case kRecordWithMarker:
                    recordRead(m, true);
                    break;
                case kPosition:
                    setPosition(m, param);
                    break;
                case kMarshal:
                    marshalRange(m, param);
                    break;
                case kWriteInt32:
                    writeInt32(m, param);
                    break;
                case kWriteString:
                    writeString(m, param);
                    break;
                case kWriteBinder:
                    writeBinder(m, param);
                    break;
                default:
                    break;
            }
        }
        // The parcel holds one reference to each binder record it still has.
        for (int which = 0; which < 2; ++which) {
            int records = 0;
            for (const auto& [offset, binder] : m.binders) records += binder == sampleBinder(which);
            // The 1 is the reference sampleBinder keeps. A record that was overwritten must have
            // given its reference back, and those taken by binderRead are already released.
            TPFUZZ_CHECK(AIBinder_debugGetRefCount(sampleBinder(which)) == 1 + records,
                         "a parcel holds one reference per binder record");
        }
    }
    // Deleted, it holds none.
    for (int which = 0; which < 2; ++which) {
        TPFUZZ_CHECK(AIBinder_debugGetRefCount(sampleBinder(which)) == 1, "a deleted parcel still holds a binder");
    }
    return 0;
}

namespace {

// Lays out an input as LLVMFuzzerTestOneInput reads it: the count, the step pairs, then the
// parcel's bytes. steps may hold at most 32 entries, or the count would wrap, and write may not
// put a real binder into the parcel, because bytesOf could not marshal it.
std::vector<uint8_t> seed(const std::vector<std::pair<Step, uint8_t>>& steps,
                          const std::function<void(AParcel*)>& write) {
    InputWriter in;
    in.byte(static_cast<uint8_t>(steps.size()));
    for (const auto& [step, param] : steps) in.byte(step).byte(param);
    ndk::ScopedAParcel parcel(AParcel_create());
    write(parcel.get());
    in.bytes(bytesOf(parcel.get()));
    return in.data();
}

void writeSeeds(const std::string& dir) {
    // The five values take 4 + 4 + 8 + 8 + 4 = 28 bytes, so the sixth step reads at the very end
    // and covers the failure for missing data.
    writeSeed(dir, "numbers",
              seed({{kInt32, 0}, {kUint32, 0}, {kInt64, 0}, {kUint64, 0}, {kBool, 0}, {kInt32, 0}}, [](AParcel* p) {
                  AParcel_writeInt32(p, -5);
                  AParcel_writeUint32(p, 0xfffffff0u);
                  AParcel_writeInt64(p, -1234567890123);
                  AParcel_writeUint64(p, 42);
                  AParcel_writeBool(p, true);
              }));
    // The first string ends at 16. The refused read of the empty string fails there, position 4 *
    // 4 = 16 selects the same place, the read without a buffer fails too, and the last step reads
    // the string.
    writeSeed(dir, "strings",
              seed({{kString, 0}, {kStringRefused, 0}, {kPosition, 4}, {kStringNoBuffer, 0}, {kString, 0}},
                   [](AParcel* p) {
                       AParcel_writeString(p, "touch panel", 11);
                       AParcel_writeString(p, "", 0);
                       AParcel_writeString(p, nullptr, -1);
                   }));
    // After the 16 bytes of the first array, the null one is refused and the position stays.
    // Without a buffer the same null array succeeds, which leads the last step to the empty array
    // at 20.
    writeSeed(dir, "arrays", seed({{kArray, 0}, {kArrayRefused, 0}, {kArrayNoBuffer, 0}, {kArray, 0}}, [](AParcel* p) {
                  const int32_t values[] = {1, -2, 3};
                  AParcel_writeInt32Array(p, values, 3);
                  AParcel_writeInt32Array(p, nullptr, -1);
                  AParcel_writeInt32Array(p, values, 0);
              }));
    writeSeed(dir, "binder-and-header", seed({{kBinder, 0}, {kStatusHeader, 0}, {kStatusHeader, 0}}, [](AParcel* p) {
                  // A null binder, as a real one cannot be carried over in marshalled bytes.
                  AParcel_writeStrongBinder(p, nullptr);
                  ndk::ScopedAStatus ok = ndk::ScopedAStatus::ok();
                  AParcel_writeStatusHeader(p, ok.get());
                  ndk::ScopedAStatus error = ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(-6, "busy");
                  AParcel_writeStatusHeader(p, error.get());
              }));
    writeSeed(dir, "records",
              seed({{kRecord, 0}, {kRecordWithMarker, 0}, {kPosition, 0}, {kMarshal, 0x73}}, [](AParcel* p) {
                  ITPIntString record;
                  record.intValue = 9;
                  record.stringValue = "chip A1";
                  // Without the marker, to match kRecord; the writeData call after it adds the
                  // marker that kRecordWithMarker expects.
                  record.writeToParcel(p);
                  ndk::AParcel_writeData(p, record);
              }));
    // The binders go to 4 and 20 and the integer to 36, and all of it is read back from 0.
    // Position 5 then selects 20, where "ddd" overwrites the start of the second record. Reading
    // from 4 again finds the first binder but no longer the second, and the marshal is refused
    // because one binder is left.
    writeSeed(dir, "binders-among-values",
              seed({{kPosition, 1},
                    {kWriteBinder, 1},
                    {kWriteBinder, 2},
                    {kWriteInt32, 7},
                    {kPosition, 0},
                    {kInt32, 0},
                    {kBinder, 0},
                    {kBinder, 0},
                    {kInt32, 0},
                    {kPosition, 5},
                    {kWriteString, 3},
                    {kPosition, 1},
                    {kBinder, 0},
                    {kBinder, 0},
                    {kMarshal, 0xf0}},
                   [](AParcel* p) {
                       AParcel_writeInt32(p, 3);
                       AParcel_writeInt32(p, 4);
                   }));
}

}  // namespace

// libFuzzer calls this once before the first input. When the seed flag is given, handleWriteSeeds
// exits the process and no fuzzing starts.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    handleWriteSeeds(argc, argv, &writeSeeds);
    return 0;
}
