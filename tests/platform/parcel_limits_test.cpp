// Parcels at their limits: the size cap, allocator outcomes, failed reads, and the binder object table.
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "probe.h"

namespace {

using probe::bytesOf;

// Spells words out as parcel bytes, lowest byte first: 7 becomes 7, 0, 0, 0. The cast to unsigned
// keeps the shift well defined for negative words, so -1 becomes four bytes of 0xff.
std::vector<uint8_t> le32(std::initializer_list<int32_t> words) {
    std::vector<uint8_t> out;
    for (int32_t w : words) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(w) >> (8 * i)));
    }
    return out;
}

// A parcel owned by the fixture, with helpers to fill it from raw bytes.
class ParcelLimits : public ::testing::Test {
   protected:
    ~ParcelLimits() override { AParcel_delete(parcel); }
    // Replaces whatever the parcel held, and reading starts at position 0 again. A failed ASSERT
    // in here leaves only this helper, not the test that called it.
    void load(const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(STATUS_OK, AParcel_unmarshal(parcel, bytes.data(), bytes.size()));
    }
    AParcel* parcel = AParcel_create();
};

TEST_F(ParcelLimits, AWriteBeyondTheSizeCapFailsAndWritesNothing) {
    probe::Probe object;
    AIBinder* binder = AIBinder_new(probe::probeClass(), &object);
    // The lengths claimed in the cases are far larger than these arrays, so a write has to be
    // refused before it reads its source.
    const char text[] = "abc";
    const int32_t values[] = {1, 2};
    AStatus* status = AStatus_fromServiceSpecificErrorWithMessage(1, "message");
    struct Case {
        const char* name;
        int32_t position;
        std::function<binder_status_t()> write;
    };
    // Each item would end past INT32_MAX. An int32 at INT32_MAX - 2 ends at INT32_MAX + 2, and a
    // bool takes a whole word, so from INT32_MAX - 3 it ends one byte too far. The string one byte
    // too long needs 4 bytes before it, 4 for its length, INT32_MAX - 8 for the text and 1 for the
    // terminator, which makes INT32_MAX + 1. The 2^30 elements need 2^32 bytes, which is 0 in
    // 32-bit arithmetic. A binder record takes 16 bytes.
    const Case cases[] = {
            {"int32 past INT32_MAX", INT32_MAX - 2, [&] { return AParcel_writeInt32(parcel, 1); }},
            {"int64 past INT32_MAX", INT32_MAX - 6, [&] { return AParcel_writeInt64(parcel, 1); }},
            {"bool past INT32_MAX", INT32_MAX - 3, [&] { return AParcel_writeBool(parcel, true); }},
            {"string of INT32_MAX bytes", 4, [&] { return AParcel_writeString(parcel, text, INT32_MAX); }},
            {"string one byte too long", 4, [&] { return AParcel_writeString(parcel, text, INT32_MAX - 8); }},
            {"array of INT32_MAX elements", 4, [&] { return AParcel_writeInt32Array(parcel, values, INT32_MAX); }},
            {"array of 2^30 elements", 4, [&] { return AParcel_writeInt32Array(parcel, values, 1 << 30); }},
            {"binder past INT32_MAX", INT32_MAX - 14, [&] { return AParcel_writeStrongBinder(parcel, binder); }},
            {"status header past INT32_MAX", INT32_MAX - 16, [&] { return AParcel_writeStatusHeader(parcel, status); }},
    };
    // One known word, so that the checks can tell an untouched parcel from an emptied one.
    ASSERT_EQ(STATUS_OK, AParcel_writeInt32(parcel, 7));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The position may lie far beyond the end. Moving it does not grow the parcel, only a
        // write there would.
        ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(parcel, c.position));
        const binder_status_t result = c.write();
        // Either code is accepted. What counts is that size, position and content are as they were
        // before the write.
        EXPECT_TRUE(result == STATUS_NO_MEMORY || result == STATUS_BAD_VALUE) << result;
        EXPECT_EQ(4, AParcel_getDataSize(parcel));
        EXPECT_EQ(c.position, AParcel_getDataPosition(parcel));
        EXPECT_EQ(le32({7}), bytesOf(parcel));
    }
    EXPECT_EQ(1, AIBinder_debugGetRefCount(binder)) << "a refused binder write keeps no reference";
    AStatus_delete(status);
    AIBinder_decStrong(binder);
}

TEST_F(ParcelLimits, RefusedWritesOfMalformedItems) {
    const int32_t values[] = {1};
    // A length of -1 stands for a null item, so -2 is the first length below it that has no
    // meaning.
    EXPECT_EQ(STATUS_BAD_VALUE, AParcel_writeString(parcel, "a", -2));
    EXPECT_EQ(STATUS_BAD_VALUE, AParcel_writeInt32Array(parcel, values, -2));
    EXPECT_NE(STATUS_OK, AParcel_writeString(parcel, nullptr, 3));
    EXPECT_NE(STATUS_OK, AParcel_writeInt32Array(parcel, nullptr, 1));
    EXPECT_EQ(0, AParcel_getDataSize(parcel));
    // A null pointer is fine for an empty item.
    EXPECT_EQ(STATUS_OK, AParcel_writeString(parcel, nullptr, 0));
    // An empty string is a length word of 0 and then its terminator, padded to a full word: eight
    // zero bytes.
    EXPECT_EQ(le32({0, 0}), bytesOf(parcel));
}

// An allocator whose answer each case chooses; it records its calls.
struct Allocation {
    // False makes the callback refuse. With nullBuffer it agrees but hands out no memory, which a
    // reader has to treat differently.
    bool accept = true;
    bool nullBuffer = false;
    int calls = 0;
    // The length of the last request as the reader passed it, with -1 for a null item.
    int32_t length = 0;
    // Backs the buffer handed out, so the Allocation must stay alive until the read has returned.
    std::vector<char> storage;
};

bool allocateString(void* data, int32_t length, char** buffer) {
    auto* a = static_cast<Allocation*>(data);
    ++a->calls;
    a->length = length;
    if (!a->accept) return false;
    // A null item asks with -1, which becomes an empty storage here instead of a huge size.
    a->storage.assign(length > 0 ? static_cast<size_t>(length) : 0, 'x');
    *buffer = a->nullBuffer ? nullptr : a->storage.data();
    return true;
}

bool allocateArray(void* data, int32_t length, int32_t** buffer) {
    auto* a = static_cast<Allocation*>(data);
    ++a->calls;
    a->length = length;
    if (!a->accept) return false;
    // The storage counts in chars, so each int32 element needs four of them.
    a->storage.assign(length > 0 ? 4 * static_cast<size_t>(length) : 0, 'x');
    *buffer = a->nullBuffer ? nullptr : reinterpret_cast<int32_t*>(a->storage.data());
    return true;
}

// A string asks for its length plus a terminator, 4 for "abc" and 1 for an empty string, so even
// the empty one fails without a buffer. An array asks for its number of elements, and an empty one
// has nothing to store. A read that fails leaves the position at 0.
TEST_F(ParcelLimits, AllocatorOutcomes) {
    struct Case {
        const char* name;
        bool isString;
        std::vector<uint8_t> bytes;
        bool accept;
        bool nullBuffer;
        binder_status_t status;
        int32_t lengthAsked;
        int32_t positionAfter;
    };
    // A string of three: the length without its terminator, the text, and the terminator that
    // fills the last word.
    const std::vector<uint8_t> abc = {3, 0, 0, 0, 'a', 'b', 'c', 0};
    const Case cases[] = {
            {"null string accepted", true, le32({-1}), true, false, STATUS_OK, -1, 4},
            {"null string refused", true, le32({-1}), false, false, STATUS_UNEXPECTED_NULL, -1, 0},
            {"string refused", true, abc, false, false, STATUS_NO_MEMORY, 4, 0},
            {"string given no buffer", true, abc, true, true, STATUS_NO_MEMORY, 4, 0},
            {"empty string given no buffer", true, le32({0, 0}), true, true, STATUS_NO_MEMORY, 1, 0},
            {"null array accepted", false, le32({-1}), true, false, STATUS_OK, -1, 4},
            {"null array refused", false, le32({-1}), false, false, STATUS_UNEXPECTED_NULL, -1, 0},
            {"array refused", false, le32({2, 5, 6}), false, false, STATUS_NO_MEMORY, 2, 0},
            {"array given no buffer", false, le32({2, 5, 6}), true, true, STATUS_NO_MEMORY, 2, 0},
            {"empty array needs no buffer", false, le32({0}), true, true, STATUS_OK, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        load(c.bytes);
        Allocation allocation;
        allocation.accept = c.accept;
        allocation.nullBuffer = c.nullBuffer;
        const binder_status_t status = c.isString ? AParcel_readString(parcel, &allocation, allocateString)
                                                  : AParcel_readInt32Array(parcel, &allocation, allocateArray);
        EXPECT_EQ(c.status, status);
        // The allocator hears of null items and refused ones too, and is asked exactly once in
        // each case.
        EXPECT_EQ(1, allocation.calls);
        EXPECT_EQ(c.lengthAsked, allocation.length);
        EXPECT_EQ(c.positionAfter, AParcel_getDataPosition(parcel));
    }
}

TEST_F(ParcelLimits, AFailedReadLeavesThePositionForTheNextRead) {
    // A truncated string after an int32: the failed read does not move, so the int32 before can be reread.
    load(le32({11, 40, 'a'}));
    int32_t value = 0;
    ASSERT_EQ(STATUS_OK, AParcel_readInt32(parcel, &value));
    Allocation allocation;
    // The string claims 40 bytes and only 4 follow. The length is checked against the data before
    // the allocator is asked, so a false length cannot cause an allocation.
    EXPECT_EQ(STATUS_NOT_ENOUGH_DATA, AParcel_readString(parcel, &allocation, allocateString));
    EXPECT_EQ(0, allocation.calls);
    EXPECT_EQ(4, AParcel_getDataPosition(parcel));
    // The length word of the string is read again, this time as a plain int32.
    EXPECT_EQ(STATUS_OK, AParcel_readInt32(parcel, &value));
    EXPECT_EQ(40, value);
}

TEST_F(ParcelLimits, AGapLeftBeyondTheEndIsZeroFilled) {
    // Storage that held other bytes: shrinking the content keeps them there until the gap is written.
    load(le32({-1, -1, -1, -1, -1}));
    load(le32({1}));
    // The content ends at 4, so writing at 12 leaves bytes 4 to 11 as a gap, where the storage
    // last held 0xff.
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(parcel, 12));
    ASSERT_EQ(STATUS_OK, AParcel_writeInt32(parcel, 5));
    EXPECT_EQ(le32({1, 0, 0, 5}), bytesOf(parcel));
}

TEST_F(ParcelLimits, AnyNonZeroWordReadsAsTrue) {
    // INT32_MIN has only its top bit set, so a reader that looked at the lowest byte alone would
    // call it false.
    for (int32_t word : {1, 7, -1, INT32_MIN}) {
        SCOPED_TRACE(word);
        load(le32({word}));
        bool value = false;
        ASSERT_EQ(STATUS_OK, AParcel_readBool(parcel, &value));
        EXPECT_TRUE(value);
    }
}

TEST_F(ParcelLimits, GrowingBeyondTheInlineBufferKeepsEarlierData) {
    // That makes 4000 bytes, written in steps of one word. The values differ from each other, so a
    // word lost or moved while growing is noticed.
    for (int32_t i = 0; i < 1000; ++i) ASSERT_EQ(STATUS_OK, AParcel_writeInt32(parcel, i * 3));
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(parcel, 0));
    for (int32_t i = 0; i < 1000; ++i) {
        // No value written is negative, so a read that stores nothing cannot pass for a match.
        int32_t value = -1;
        ASSERT_EQ(STATUS_OK, AParcel_readInt32(parcel, &value));
        ASSERT_EQ(i * 3, value);
    }
}

// Binders written into a parcel: references held and released, and reads only at the table's entries.
class ParcelBinders : public ParcelLimits {
   protected:
    ParcelBinders() {
        // Each binder starts with one reference, held by the fixture. The counts in the tests
        // build on that: 2 means the parcel holds one as well, 3 that a reader does too.
        for (auto& probe : probes) binders.push_back(AIBinder_new(probe::probeClass(), &probe));
    }
    // The parcel has to go before the counts are checked, because it may still hold binders. A
    // test must have dropped what it read by then.
    ~ParcelBinders() override {
        AParcel_delete(parcel);
        // The base destructor deletes parcel again, and null makes that harmless.
        parcel = nullptr;
        for (AIBinder* binder : binders) {
            EXPECT_EQ(1, AIBinder_debugGetRefCount(binder)) << "the parcel released every reference";
            AIBinder_decStrong(binder);
        }
    }
    // The caller owns the binder returned and must drop it. A failed read returns null, with the
    // reason in status.
    AIBinder* readAt(int32_t position, binder_status_t* status) {
        AParcel_setDataPosition(parcel, position);
        AIBinder* binder = nullptr;
        *status = AParcel_readStrongBinder(parcel, &binder);
        return binder;
    }

    // The user data of the binders. The destructor body releases the binders, so the probes are
    // still there when each is torn down.
    probe::Probe probes[10];
    std::vector<AIBinder*> binders;
};

TEST_F(ParcelBinders, ManyBindersRoundTripInOrder) {
    for (AIBinder* binder : binders) ASSERT_EQ(STATUS_OK, AParcel_writeStrongBinder(parcel, binder));
    for (AIBinder* binder : binders) EXPECT_EQ(2, AIBinder_debugGetRefCount(binder));
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(parcel, 0));
    for (AIBinder* binder : binders) {
        AIBinder* read = nullptr;
        ASSERT_EQ(STATUS_OK, AParcel_readStrongBinder(parcel, &read));
        EXPECT_EQ(binder, read);
        EXPECT_EQ(3, AIBinder_debugGetRefCount(binder)) << "the reader receives its own reference";
        AIBinder_decStrong(read);
    }
}

TEST_F(ParcelBinders, ARecordHoldsAReferenceAndKeepsItsParcelFromBeingMarshalled) {
    ASSERT_EQ(STATUS_OK, AParcel_writeStrongBinder(parcel, binders[0]));
    ASSERT_EQ(STATUS_OK, AParcel_writeStrongBinder(parcel, nullptr));
    EXPECT_EQ(2, AIBinder_debugGetRefCount(binders[0]));
    std::vector<uint8_t> bytes(static_cast<size_t>(AParcel_getDataSize(parcel)));
    // A record is only good together with the reference its parcel holds, so plain bytes of it
    // must not leave the parcel.
    EXPECT_EQ(STATUS_INVALID_OPERATION, AParcel_marshal(parcel, bytes.data(), 0, bytes.size()));

    binder_status_t status;
    AIBinder* read = readAt(0, &status);
    EXPECT_EQ(STATUS_OK, status);
    EXPECT_EQ(binders[0], read);
    EXPECT_EQ(3, AIBinder_debugGetRefCount(binders[0]));
    AIBinder_decStrong(read);
    // The null record reads as null, over whatever the target held.
    AIBinder* null = binders[1];
    // The read at 0 left the position at 16, where the null record starts. The pointer overwritten
    // is only a copy, so binders[1] keeps its count.
    ASSERT_EQ(STATUS_OK, AParcel_readStrongBinder(parcel, &null));
    EXPECT_EQ(nullptr, null);

    // One word over the record's kind word releases the reference.
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(parcel, 0));
    ASSERT_EQ(STATUS_OK, AParcel_writeInt32(parcel, 0));
    EXPECT_EQ(1, AIBinder_debugGetRefCount(binders[0]));
}

TEST_F(ParcelBinders, ABinderWrittenBetweenOthersIsFoundAtItsOffset) {
    ASSERT_EQ(STATUS_OK, AParcel_writeStrongBinder(parcel, binders[0]));  // at 0
    // The first record ends at 16, so this leaves room for exactly one record, which the third
    // write fills.
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(parcel, 32));
    ASSERT_EQ(STATUS_OK, AParcel_writeStrongBinder(parcel, binders[1]));  // at 32, after a zero-filled gap
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(parcel, 16));
    ASSERT_EQ(STATUS_OK, AParcel_writeStrongBinder(parcel, binders[2]));  // at 16, between them
    binder_status_t status;
    // Position and index into binders. The order of writing differs from the order in the parcel,
    // so a lookup that relied on the order of writing would mix up the last two.
    const std::pair<int32_t, size_t> expectations[] = {{0, 0}, {16, 2}, {32, 1}};
    for (auto [position, expected] : expectations) {
        SCOPED_TRACE(position);
        AIBinder* read = readAt(position, &status);
        EXPECT_EQ(STATUS_OK, status);
        EXPECT_EQ(binders[expected], read);
        AIBinder_decStrong(read);
    }
}

TEST_F(ParcelBinders, OverwritingARecordReleasesItsBinder) {
    ASSERT_EQ(STATUS_OK, AParcel_writeStrongBinder(parcel, binders[0]));
    ASSERT_EQ(STATUS_OK, AParcel_writeStrongBinder(parcel, binders[1]));
    ASSERT_EQ(STATUS_OK, AParcel_writeStrongBinder(parcel, binders[2]));
    // The three records fill bytes 0 to 47. These 16 more give the read at 40 below enough data,
    // so it fails for where it starts and not for want of bytes.
    ASSERT_EQ(STATUS_OK, AParcel_writeInt64(parcel, 0));
    ASSERT_EQ(STATUS_OK, AParcel_writeInt64(parcel, 0));

    // Another binder over the first record: it replaces the entry.
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(parcel, 0));
    ASSERT_EQ(STATUS_OK, AParcel_writeStrongBinder(parcel, binders[3]));
    EXPECT_EQ(1, AIBinder_debugGetRefCount(binders[0]));
    binder_status_t status;
    AIBinder* read = readAt(0, &status);
    EXPECT_EQ(binders[3], read);
    AIBinder_decStrong(read);

    // Eight bytes over the second record's address field: the kind word stays, but it names nothing now.
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(parcel, 24));
    ASSERT_EQ(STATUS_OK, AParcel_writeInt64(parcel, 0));
    // Damage to part of a record ends the whole entry: the reference goes at once, and a later
    // read at 16 finds no binder.
    EXPECT_EQ(1, AIBinder_debugGetRefCount(binders[1]));
    EXPECT_EQ(nullptr, readAt(16, &status));
    EXPECT_EQ(STATUS_BAD_TYPE, status);

    // The third record is intact, but a read that starts inside it is no binder.
    EXPECT_EQ(nullptr, readAt(40, &status));
    EXPECT_EQ(STATUS_BAD_TYPE, status);
    // The refused read inside the record did it no harm.
    read = readAt(32, &status);
    EXPECT_EQ(binders[2], read);
    AIBinder_decStrong(read);

    // New content releases everything.
    const std::vector<uint8_t> bytes = le32({1, 2});
    ASSERT_EQ(STATUS_OK, AParcel_unmarshal(parcel, bytes.data(), bytes.size()));
    // The records at 32 and 0 were the last two the parcel held, and loading plain bytes drops
    // both references.
    EXPECT_EQ(1, AIBinder_debugGetRefCount(binders[2]));
    EXPECT_EQ(1, AIBinder_debugGetRefCount(binders[3]));
    EXPECT_EQ(bytes, bytesOf(parcel)) << "and marshalling is allowed again";
}

TEST_F(ParcelBinders, ForgedRecordsNameNoBinder) {
    // A record copied byte for byte from a real one, into a parcel that never held the binder.
    ASSERT_EQ(STATUS_OK, AParcel_writeStrongBinder(parcel, binders[0]));
    AParcel* copy = AParcel_create();
    // The layout of a record: the kind in the first 4 bytes, the address from byte 8 on, and zeros
    // between them.
    std::vector<uint8_t> record(16);
    const AIBinder* address = binders[0];
    const int32_t kind = 1;
    std::memcpy(record.data(), &kind, 4);
    std::memcpy(record.data() + 8, &address, sizeof address);
    // The first kind makes an exact copy of a real record and the others vary it. The binder is
    // alive all along, so a reader that trusted the address would succeed and be caught here.
    for (int32_t forgedKind : {1, 2, 0x62696e64, -1}) {
        SCOPED_TRACE(forgedKind);
        std::memcpy(record.data(), &forgedKind, 4);
        ASSERT_EQ(STATUS_OK, AParcel_unmarshal(copy, record.data(), record.size()));
        AIBinder* read = nullptr;
        // The copy has no entry for this offset in its table, and bytes alone cannot make one, so
        // the address is never used.
        EXPECT_EQ(STATUS_BAD_TYPE, AParcel_readStrongBinder(copy, &read));
        EXPECT_EQ(nullptr, read);
        EXPECT_EQ(0, AParcel_getDataPosition(copy));
    }
    AParcel_delete(copy);
    // Ours and that of the first parcel. Neither the forged reads nor deleting the copy took or
    // dropped a reference.
    EXPECT_EQ(2, AIBinder_debugGetRefCount(binders[0]));
}

}  // namespace
