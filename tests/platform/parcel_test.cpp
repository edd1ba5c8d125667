// Parcels and status objects of the host runtime: encodings, bounds, null items, binder records.
#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_status.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Marshals the whole parcel from offset 0, wherever its position stands, so a test can compare
// exact bytes. A parcel that holds descriptors refuses to be marshalled, so this works for plain
// data alone.
std::vector<uint8_t> bytesOf(const AParcel* parcel) {
    std::vector<uint8_t> out(static_cast<size_t>(AParcel_getDataSize(parcel)));
    EXPECT_EQ(STATUS_OK, AParcel_marshal(parcel, out.data(), 0, out.size()));
    return out;
}

// The tests read from the result straight away, without rewinding, so they count on the position
// being 0 after the unmarshal.
ndk::ScopedAParcel fromBytes(const std::vector<uint8_t>& bytes) {
    ndk::ScopedAParcel parcel(AParcel_create());
    EXPECT_EQ(STATUS_OK, AParcel_unmarshal(parcel.get(), bytes.data(), bytes.size()));
    return parcel;
}

// Spells each word lowest byte first, so the expected encoding does not depend on the byte order
// of the machine: le32({-2}) is fe ff ff ff.
std::vector<uint8_t> le32(std::initializer_list<int32_t> words) {
    std::vector<uint8_t> out;
    for (int32_t w : words) {
        // Going through uint32_t makes the shift bring in zeros for negative words too. For
        // 0x40000001 the four rounds give 01, 00, 00, 40.
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(w) >> (8 * i)));
    }
    return out;
}

TEST(Parcel, ValuesAreLittleEndianAndFourByteAligned) {
    ndk::ScopedAParcel p(AParcel_create());
    AParcel_writeInt32(p.get(), 0x01020304);
    AParcel_writeBool(p.get(), true);
    AParcel_writeUint32(p.get(), 0xfffffffeu);
    AParcel_writeInt64(p.get(), 0x0102030405060708LL);
    AParcel_writeString(p.get(), "abc", 3);
    AParcel_writeString(p.get(), "abcd", 4);
    AParcel_writeString(p.get(), nullptr, -1);
    const int32_t array[] = {7, -1};
    AParcel_writeInt32Array(p.get(), array, 2);
    AParcel_writeInt32Array(p.get(), nullptr, -1);
    AParcel_writeInt32Array(p.get(), nullptr, 0);
    // The bool fills a whole word, 1 0 0 0. A string is its length without the terminator, then
    // the characters and a zero, padded to a multiple of four: "abc" takes 4 + 4 bytes, while
    // "abcd" needs five after its length and so takes 4 + 8. This part makes 40 bytes.
    std::vector<uint8_t> expected = {4, 3, 2, 1, 1,   0,   0,   0,   0xfe, 0xff, 0xff, 0xff, 8,   7,
                                     6, 5, 4, 3, 2,   1,   3,   0,   0,    0,    'a',  'b',  'c', 0,
                                     4, 0, 0, 0, 'a', 'b', 'c', 'd', 0,    0,    0,    0};
    // In order: the null string (-1), the array of two (2, 7, -1), the null array (-1) and the
    // empty array (0). Null and empty thus stay distinguishable in the bytes.
    for (int32_t w : {-1, 2, 7, -1, -1, 0}) {
        std::vector<uint8_t> word = le32({w});
        expected.insert(expected.end(), word.begin(), word.end());
    }
    EXPECT_EQ(expected, bytesOf(p.get()));
    EXPECT_EQ(static_cast<int32_t>(expected.size()), AParcel_getDataPosition(p.get()));
}

TEST(Parcel, EveryKindRoundTrips) {
    ndk::ScopedAParcel p(AParcel_create());
    // The explicit length 8 keeps the embedded zero, so the text has 308 characters and a reader
    // that stopped at the first zero would return just "tap".
    const std::string text = std::string("tap\0hold", 8) + std::string(300, 'x');  // beyond any inline buffer
    std::vector<int32_t> values(5000);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int32_t>(i * 7919);
    ASSERT_EQ(STATUS_OK, AParcel_writeInt32(p.get(), INT32_MIN));
    ASSERT_EQ(STATUS_OK, AParcel_writeUint32(p.get(), UINT32_MAX));
    ASSERT_EQ(STATUS_OK, AParcel_writeInt64(p.get(), INT64_MIN));
    ASSERT_EQ(STATUS_OK, AParcel_writeUint64(p.get(), UINT64_MAX));
    ASSERT_EQ(STATUS_OK, AParcel_writeBool(p.get(), false));
    ASSERT_EQ(STATUS_OK, AParcel_writeString(p.get(), text.data(), static_cast<int32_t>(text.size())));
    ASSERT_EQ(STATUS_OK, AParcel_writeString(p.get(), "", 0));
    ASSERT_EQ(STATUS_OK, AParcel_writeInt32Array(p.get(), values.data(), static_cast<int32_t>(values.size())));
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(p.get(), 0));

    int32_t i32 = 0;
    uint32_t u32 = 0;
    int64_t i64 = 0;
    uint64_t u64 = 0;
    // b starts as true and s2 as "x", unlike what was written, so a read that reported success
    // without storing would show.
    bool b = true;
    std::string s1, s2 = "x";
    std::vector<int32_t> v;
    EXPECT_EQ(STATUS_OK, AParcel_readInt32(p.get(), &i32));
    EXPECT_EQ(STATUS_OK, AParcel_readUint32(p.get(), &u32));
    EXPECT_EQ(STATUS_OK, AParcel_readInt64(p.get(), &i64));
    EXPECT_EQ(STATUS_OK, AParcel_readUint64(p.get(), &u64));
    EXPECT_EQ(STATUS_OK, AParcel_readBool(p.get(), &b));
    EXPECT_EQ(STATUS_OK, AParcel_readString(p.get(), &s1, ndk::AParcel_stdStringAllocator));
    EXPECT_EQ(STATUS_OK, AParcel_readString(p.get(), &s2, ndk::AParcel_stdStringAllocator));
    EXPECT_EQ(STATUS_OK, AParcel_readInt32Array(p.get(), &v, ndk::AParcel_stdVectorAllocator<int32_t>));
    EXPECT_EQ(INT32_MIN, i32);
    EXPECT_EQ(UINT32_MAX, u32);
    EXPECT_EQ(INT64_MIN, i64);
    EXPECT_EQ(UINT64_MAX, u64);
    EXPECT_FALSE(b);
    EXPECT_EQ(text, s1);
    EXPECT_EQ("", s2);
    EXPECT_EQ(values, v);
    EXPECT_EQ(AParcel_getDataSize(p.get()), AParcel_getDataPosition(p.get()));
}

// Allocator stand-ins that count their calls.
struct Target {
    int calls = 0;
    // Differs from the lengths expected below, 6 and 0, so an allocator that was not called cannot
    // pass for one that was.
    int32_t length = 12345;
    std::string storage = "untouched";
};
// Gets the length with the terminator included, or -1 for a null string. Returning false refuses
// the item, which the read reports as STATUS_UNEXPECTED_NULL. On success the buffer points into
// storage, where the read then puts the characters.
bool countingString(void* data, int32_t length, char** buffer) {
    auto* t = static_cast<Target*>(data);
    ++t->calls;
    t->length = length;
    // Has to come before the cast: -1 as size_t would ask for an impossibly large string.
    if (length < 0) return false;
    t->storage.assign(static_cast<size_t>(length), '?');
    *buffer = &t->storage[0];
    return true;
}
// Here length counts elements, so an array of two gets 2 * 4 + 1 = 9 bytes and an empty one still
// gets 1. Null arrives as -1 and is refused as in countingString.
bool countingArray(void* data, int32_t length, int32_t** buffer) {
    auto* t = static_cast<Target*>(data);
    ++t->calls;
    t->length = length;
    if (length < 0) return false;
    t->storage.assign(4 * static_cast<size_t>(length) + 1, '?');
    *buffer = reinterpret_cast<int32_t*>(&t->storage[0]);
    return true;
}

// Length checks come before allocation, so a false length in the data does not make the caller
// reserve memory.
TEST(Parcel, BadOrShortItemsFailWithoutTouchingTheTarget) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool isString;
        binder_status_t status;
        // True just for the null items: there the allocator is asked, with -1, and its refusal is
        // what gives the status.
        bool allocatorCalled;
    };
    // -1 means null, other negative lengths are STATUS_BAD_VALUE, and lengths reaching beyond the
    // data are STATUS_NOT_ENOUGH_DATA. "String cut short" claims 5 characters, which need 6 bytes
    // with the terminator, and has 4. In "string without terminator" the byte after "abc" is 'd'
    // instead of zero. The count 0x40000001 times 4 is 0x100000004, which wraps to 4 in 32 bits,
    // exactly the bytes that follow, so a check made in 32 bits would let it through.
    const Case cases[] = {
            {"empty string", {}, true, STATUS_NOT_ENOUGH_DATA, false},
            {"string length only", le32({3}), true, STATUS_NOT_ENOUGH_DATA, false},
            {"string cut short", {5, 0, 0, 0, 'a', 'b', 'c', 0}, true, STATUS_NOT_ENOUGH_DATA, false},
            {"string without terminator", {3, 0, 0, 0, 'a', 'b', 'c', 'd'}, true, STATUS_BAD_VALUE, false},
            {"string length -2", le32({-2, 0}), true, STATUS_BAD_VALUE, false},
            {"string length INT32_MAX", le32({INT32_MAX, 0}), true, STATUS_NOT_ENOUGH_DATA, false},
            {"null string refused", le32({-1}), true, STATUS_UNEXPECTED_NULL, true},
            {"empty array", {}, false, STATUS_NOT_ENOUGH_DATA, false},
            {"array cut short", le32({3, 1, 2}), false, STATUS_NOT_ENOUGH_DATA, false},
            {"array count overflowing", le32({0x40000001, 1}), false, STATUS_NOT_ENOUGH_DATA, false},
            {"array count INT32_MAX", le32({INT32_MAX}), false, STATUS_NOT_ENOUGH_DATA, false},
            {"array count -7", le32({-7}), false, STATUS_BAD_VALUE, false},
            {"null array refused", le32({-1}), false, STATUS_UNEXPECTED_NULL, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ndk::ScopedAParcel p = fromBytes(c.bytes);
        Target target;
        binder_status_t status = c.isString ? AParcel_readString(p.get(), &target, countingString)
                                            : AParcel_readInt32Array(p.get(), &target, countingArray);
        EXPECT_EQ(c.status, status);
        EXPECT_EQ(c.allocatorCalled ? 1 : 0, target.calls);
        if (!c.allocatorCalled) {
            EXPECT_EQ("untouched", target.storage);
        }
    }
}

TEST(Parcel, StringAllocatorGetsTheLengthPlusOne) {
    ndk::ScopedAParcel p(AParcel_create());
    AParcel_writeString(p.get(), "hello", 5);
    AParcel_writeInt32Array(p.get(), nullptr, 0);
    AParcel_setDataPosition(p.get(), 0);
    Target string;
    ASSERT_EQ(STATUS_OK, AParcel_readString(p.get(), &string, countingString));
    // The parcel stores 5; the extra one makes room for the terminator, which the read stores too,
    // as the next line checks.
    EXPECT_EQ(6, string.length);
    EXPECT_EQ(std::string("hello\0", 6), string.storage);
    Target array;
    ASSERT_EQ(STATUS_OK, AParcel_readInt32Array(p.get(), &array, countingArray));
    EXPECT_EQ(0, array.length);
}

TEST(Parcel, ReadsPastTheEndLeaveTheirTargetAlone) {
    // Two bytes are too few for each of the three reads, the bool included, since it takes a whole
    // word.
    ndk::ScopedAParcel p = fromBytes({1, 2});
    int32_t i32 = 9;
    int64_t i64 = 9;
    bool b = true;
    EXPECT_EQ(STATUS_NOT_ENOUGH_DATA, AParcel_readInt32(p.get(), &i32));
    EXPECT_EQ(STATUS_NOT_ENOUGH_DATA, AParcel_readInt64(p.get(), &i64));
    EXPECT_EQ(STATUS_NOT_ENOUGH_DATA, AParcel_readBool(p.get(), &b));
    EXPECT_EQ(9, i32);
    EXPECT_EQ(9, i64);
    EXPECT_TRUE(b);
    EXPECT_EQ(0, AParcel_getDataPosition(p.get()));
}

TEST(Parcel, Positions) {
    ndk::ScopedAParcel p(AParcel_create());
    EXPECT_EQ(STATUS_BAD_VALUE, AParcel_setDataPosition(p.get(), -1));
    AParcel_writeInt32(p.get(), 1);
    AParcel_writeInt32(p.get(), 2);
    // Overwriting in the middle keeps the size; writing past the end fills the gap with zeros.
    AParcel_setDataPosition(p.get(), 0);
    AParcel_writeInt32(p.get(), 5);
    EXPECT_EQ(8, AParcel_getDataSize(p.get()));
    // Skips bytes 8 to 15, so the next write ends at 20 and the gap becomes the two zero words
    // expected below.
    AParcel_setDataPosition(p.get(), 16);
    AParcel_writeInt32(p.get(), 6);
    EXPECT_EQ(le32({5, 2, 0, 0, 6}), bytesOf(p.get()));
    // Reading beyond the data fails.
    AParcel_setDataPosition(p.get(), 100);
    int32_t value = 0;
    EXPECT_EQ(STATUS_NOT_ENOUGH_DATA, AParcel_readInt32(p.get(), &value));
    std::vector<uint8_t> out(4);
    // Bytes 18 to 21 would run past the size of 20. Moving the position to 100 has thus not made
    // the data longer.
    EXPECT_EQ(STATUS_BAD_VALUE, AParcel_marshal(p.get(), out.data(), 18, 4));
}

// A parcel holds descriptors of its own: a read gives the caller another one for the same file, null reads back as
// -1, and a record of another kind is refused either way.
TEST(Parcel, FileDescriptorsAreCopiesOfTheParcelsOwn) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    ndk::ScopedAParcel parcel(AParcel_create());
    AIBinder* none = nullptr;
    ASSERT_EQ(STATUS_OK, AParcel_writeParcelFileDescriptor(parcel.get(), fds[1]));
    ASSERT_EQ(STATUS_OK, AParcel_writeParcelFileDescriptor(parcel.get(), -1));
    ASSERT_EQ(STATUS_OK, AParcel_writeStrongBinder(parcel.get(), nullptr));
    ASSERT_EQ(STATUS_OK, AParcel_writeInt32(parcel.get(), 7));
    // The caller's descriptor stays the caller's.
    ASSERT_EQ(0, close(fds[1]));
    uint8_t bytes[64];
    // A descriptor number means something only in a process that has it open, so such a parcel
    // cannot be flattened to bytes.
    EXPECT_EQ(STATUS_INVALID_OPERATION, AParcel_marshal(parcel.get(), bytes, 0, 16)) << "a parcel with descriptors";

    AParcel_setDataPosition(parcel.get(), 0);
    int first = -1;
    ASSERT_EQ(STATUS_OK, AParcel_readParcelFileDescriptor(parcel.get(), &first));
    ASSERT_GE(first, 0);
    EXPECT_TRUE(fcntl(first, F_GETFD) & FD_CLOEXEC);
    // Proves that the copy still reaches the pipe although the caller has closed its own write
    // end. The byte waits there for the first read at the end.
    ASSERT_EQ(1, write(first, "x", 1));
    ASSERT_EQ(0, close(first));
    int null = 0;
    EXPECT_EQ(STATUS_OK, AParcel_readParcelFileDescriptor(parcel.get(), &null));
    EXPECT_EQ(-1, null);
    EXPECT_EQ(STATUS_OK, AParcel_readStrongBinder(parcel.get(), &none));
    int32_t seven = 0;
    EXPECT_EQ(STATUS_OK, AParcel_readInt32(parcel.get(), &seven));
    EXPECT_EQ(7, seven);

    // Each record is only what it was written as.
    AParcel_setDataPosition(parcel.get(), 0);
    EXPECT_EQ(STATUS_BAD_TYPE, AParcel_readStrongBinder(parcel.get(), &none));
    // Offset 32 is where the null binder's record starts, behind the two descriptor records.
    AParcel_setDataPosition(parcel.get(), 32);
    int notOne = -1;
    EXPECT_EQ(STATUS_OK, AParcel_readParcelFileDescriptor(parcel.get(), &notOne)) << "a null binder reads as none";
    EXPECT_EQ(-1, notOne);
    EXPECT_EQ(STATUS_NOT_ENOUGH_DATA, AParcel_readParcelFileDescriptor(parcel.get(), &notOne));

    // The parcel's own copy goes with it: the pipe then has no writer left.
    parcel.set(nullptr);
    char got[2] = {};
    EXPECT_EQ(1, read(fds[0], got, sizeof got));
    // 0 means end of file, which a pipe reports only when no write end is open: the caller's, the
    // one read out and the parcel's own must all be gone. With one still open this read would
    // block.
    EXPECT_EQ(0, read(fds[0], got, sizeof got));
    close(fds[0]);
}

TEST(Parcel, FileDescriptorErrorsAndTheHelpers) {
    ndk::ScopedAParcel parcel(AParcel_create());
    int closed[2];
    ASSERT_EQ(0, pipe(closed));
    close(closed[0]);
    close(closed[1]);
    EXPECT_EQ(STATUS_BAD_VALUE, AParcel_writeParcelFileDescriptor(parcel.get(), closed[0]));
    EXPECT_EQ(0, AParcel_getDataSize(parcel.get())) << "nothing written";
    EXPECT_EQ(STATUS_UNEXPECTED_NULL, AParcel_writeParcelFileDescriptor(nullptr, 0));
    EXPECT_EQ(STATUS_UNEXPECTED_NULL, AParcel_readParcelFileDescriptor(parcel.get(), nullptr));

    ndk::ScopedFileDescriptor none;
    // The required form refuses an empty holder and adds nothing, while the nullable form writes a
    // null record, so that null is the first record in the parcel.
    EXPECT_EQ(STATUS_UNEXPECTED_NULL, ndk::AParcel_writeRequiredParcelFileDescriptor(parcel.get(), none));
    ASSERT_EQ(STATUS_OK, ndk::AParcel_writeNullableParcelFileDescriptor(parcel.get(), none));
    // Duplicates descriptor 0 because the holder closes what it owns; handing it 0 itself would
    // close the standard input of the test process.
    ndk::ScopedFileDescriptor stdinCopy(fcntl(0, F_DUPFD_CLOEXEC, 0));
    ASSERT_EQ(STATUS_OK, ndk::AParcel_writeRequiredParcelFileDescriptor(parcel.get(), stdinCopy));
    AParcel_setDataPosition(parcel.get(), 0);
    ndk::ScopedFileDescriptor read;
    EXPECT_EQ(STATUS_UNEXPECTED_NULL, ndk::AParcel_readRequiredParcelFileDescriptor(parcel.get(), &read));
    // The refused read above still moved past the null record, so this one finds the copy of
    // stdinCopy.
    ASSERT_EQ(STATUS_OK, ndk::AParcel_readRequiredParcelFileDescriptor(parcel.get(), &read));
    EXPECT_GE(read.get(), 0);
    EXPECT_NE(stdinCopy.get(), read.get());
    ndk::ScopedFileDescriptor again = read.dup();
    EXPECT_GE(again.get(), 0);
    EXPECT_NE(again, read);
    EXPECT_EQ(-1, none.dup().get());
}

TEST(Status, HeaderRoundTripKeepsEveryField) {
    struct Case {
        const char* name;
        // A factory instead of a status, so that each round makes its own object, owned by the
        // ScopedAStatus below.
        std::function<AStatus*()> make;
    };
    const Case cases[] = {
            {"ok", [] { return AStatus_newOk(); }},
            {"exception", [] { return AStatus_fromExceptionCode(EX_SECURITY); }},
            {"exception with message", [] { return AStatus_fromExceptionCodeWithMessage(EX_NULL_POINTER, "np"); }},
            {"service specific", [] { return AStatus_fromServiceSpecificErrorWithMessage(-17, "busy"); }},
            {"transport", [] { return AStatus_fromStatus(STATUS_DEAD_OBJECT); }},
            {"transport -74", [] { return AStatus_fromStatus(STATUS_UNKNOWN_TRANSACTION); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ndk::ScopedAStatus written(c.make());
        ndk::ScopedAParcel p(AParcel_create());
        ASSERT_EQ(STATUS_OK, AParcel_writeStatusHeader(p.get(), written.get()));
        // The marker after the header shows whether the reader stops exactly where the header
        // ends.
        AParcel_writeInt32(p.get(), 77);
        AParcel_setDataPosition(p.get(), 0);
        ndk::ScopedAStatus read;
        // getR hands out the address of the held pointer for the read to fill; the scoped object
        // then owns the result.
        ASSERT_EQ(STATUS_OK, AParcel_readStatusHeader(p.get(), read.getR()));
        EXPECT_EQ(written.isOk(), read.isOk());
        EXPECT_EQ(written.getExceptionCode(), read.getExceptionCode());
        EXPECT_EQ(written.getServiceSpecificError(), read.getServiceSpecificError());
        EXPECT_EQ(written.getStatus(), read.getStatus());
        EXPECT_STREQ(written.getMessage(), read.getMessage());
        int32_t after = 0;
        EXPECT_EQ(STATUS_OK, AParcel_readInt32(p.get(), &after));
        EXPECT_EQ(77, after);

        // Every cut of the header fails and gives no status.
        std::vector<uint8_t> bytes = bytesOf(p.get());
        // bytes ends with the marker, so size minus 4 is the header's length and the cuts stay
        // below it. With a header of 12 bytes they would be 0, 4 and 8.
        for (size_t cut = 0; cut + 4 < bytes.size(); cut += 4) {
            if (cut >= 4 && written.isOk()) break;
            ndk::ScopedAParcel shorter = fromBytes(std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut));
            AStatus* none = nullptr;
            EXPECT_EQ(STATUS_NOT_ENOUGH_DATA, AParcel_readStatusHeader(shorter.get(), &none)) << cut;
            EXPECT_EQ(nullptr, none);
        }
    }
}

TEST(Status, ConstructorsAndGetters) {
    AStatus* unknown = AStatus_fromStatus(-74);
    EXPECT_EQ(STATUS_UNKNOWN_TRANSACTION, AStatus_getStatus(unknown));
    AStatus_delete(unknown);
    struct Case {
        const char* name;
        // Made when the table is built and deleted once, at the end of its round.
        AStatus* status;
        bool ok;
        binder_exception_t exception;
        int32_t error;
        // STATUS_OK here does not mean success: an exception such as EX_ILLEGAL_STATE reports it
        // as well, so success has to be asked of AStatus_isOk.
        binder_status_t transport;
        const char* message;
    };
    // Zero and EX_NONE both make an ok status. EX_TRANSACTION_FAILED given as an exception code
    // comes without a transport status, so STATUS_FAILED_TRANSACTION is reported for it.
    Case cases[] = {
            {"newOk", AStatus_newOk(), true, EX_NONE, 0, STATUS_OK, ""},
            {"fromStatus(0)", AStatus_fromStatus(0), true, EX_NONE, 0, STATUS_OK, ""},
            {"fromStatus(-74)", AStatus_fromStatus(-74), false, EX_TRANSACTION_FAILED, 0, -74, ""},
            {"fromStatus(UNEXPECTED_NULL)", AStatus_fromStatus(STATUS_UNEXPECTED_NULL), false, EX_TRANSACTION_FAILED, 0,
             STATUS_UNEXPECTED_NULL, ""},
            {"fromExceptionCode(EX_NONE)", AStatus_fromExceptionCode(EX_NONE), true, EX_NONE, 0, STATUS_OK, ""},
            {"fromExceptionCode(TRANSACTION_FAILED)", AStatus_fromExceptionCode(EX_TRANSACTION_FAILED), false,
             EX_TRANSACTION_FAILED, 0, STATUS_FAILED_TRANSACTION, ""},
            {"with message", AStatus_fromExceptionCodeWithMessage(EX_ILLEGAL_STATE, "off"), false, EX_ILLEGAL_STATE, 0,
             STATUS_OK, "off"},
            {"service specific", AStatus_fromServiceSpecificError(3), false, EX_SERVICE_SPECIFIC, 3, STATUS_OK, ""},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.ok, AStatus_isOk(c.status));
        EXPECT_EQ(c.exception, AStatus_getExceptionCode(c.status));
        EXPECT_EQ(c.error, AStatus_getServiceSpecificError(c.status));
        EXPECT_EQ(c.transport, AStatus_getStatus(c.status));
        EXPECT_STREQ(c.message, AStatus_getMessage(c.status));
        const char* description = AStatus_getDescription(c.status);
        ASSERT_NE(nullptr, description);
        // An empty message is found in any string, so this tells something for the "off" row
        // alone.
        EXPECT_NE(nullptr, std::strstr(description, c.message));
        // The description is the caller's to free, with its own function; the message belongs to
        // the status and lives as long as it.
        AStatus_deleteDescription(description);
        AStatus_delete(c.status);
    }
    AStatus_delete(nullptr);
}

}  // namespace
