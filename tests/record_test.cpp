// The integer-and-string record: its size-prefixed layout, forward-compatible reading and presence marker.
#include <aidl/vendor/quarn/hardware/tp/ITPIntString.h>
#include <android/binder_parcel_utils.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "support.h"

namespace tptest {
namespace {

using aidl::vendor::quarn::hardware::tp::ITPIntString;

constexpr int32_t kLead = 0x11111111;      // written before a record, so that it starts past 0
constexpr int32_t kSentinel = 0x5e7e5e7e;  // written after a record, to see where the reader stopped

// Copies the half-open range [from, to) without moving the parcel's position. to must not be below
// from, since the difference is cast to size_t and a negative one would become a huge length.
std::vector<uint8_t> bytes(const AParcel* parcel, int32_t from, int32_t to) {
    std::vector<uint8_t> out(static_cast<size_t>(to - from));
    EXPECT_EQ(STATUS_OK, AParcel_marshal(parcel, out.data(), static_cast<size_t>(from), out.size()));
    return out;
}

ITPIntString record(int32_t value, std::string text) {
    ITPIntString r;
    r.intValue = value;
    r.stringValue = std::move(text);
    return r;
}

// A parcel holding kLead, then what body writes, then kSentinel; positioned at the start of the body.
ndk::ScopedAParcel crafted(const std::function<void(AParcel*)>& body) {
    ndk::ScopedAParcel parcel(AParcel_create());
    AParcel_writeInt32(parcel.get(), kLead);
    body(parcel.get());
    AParcel_writeInt32(parcel.get(), kSentinel);
    // Skips the 4 bytes of kLead. A record of size 8 therefore ends at position 12, and a reader
    // that took the size for an absolute position would stop at 8 and miss the sentinel.
    AParcel_setDataPosition(parcel.get(), 4);
    return parcel;
}

// Reads from wherever the previous reader stopped, so the result equals kSentinel only if that
// reader ended exactly at the record's end. A failed read fails the test and gives 0.
int32_t readSentinel(const AParcel* parcel) {
    int32_t value = 0;
    EXPECT_EQ(STATUS_OK, AParcel_readInt32(parcel, &value));
    return value;
}

TEST(ITPIntString, Defaults) {
    ITPIntString r;
    EXPECT_EQ(0, r.intValue);
    EXPECT_EQ("", r.stringValue);
    EXPECT_STREQ("vendor.quarn.hardware.tp.ITPIntString", ITPIntString::descriptor);
}

TEST(ITPIntString, LayoutIsSizeThenIntThenString) {
    // Strings travel as UTF-16 with a terminator, padded to 4 bytes. Lengths 0, 4 and 16 need two
    // bytes of padding and length 1 needs none, so both cases are covered.
    for (const char* text : {"", "a", "four", "touch panel chip"}) {
        SCOPED_TRACE(text);
        ndk::ScopedAParcel parcel(AParcel_create());
        AParcel_writeInt32(parcel.get(), kLead);
        const int32_t start = AParcel_getDataPosition(parcel.get());
        ASSERT_EQ(STATUS_OK, record(7, text).writeToParcel(parcel.get()));
        const int32_t end = AParcel_getDataPosition(parcel.get());

        ndk::ScopedAParcel expected(AParcel_create());
        // The size counts its own 4 bytes. For "a" that is 4 for the size, 4 for the int, 4 for
        // the string length and 4 for two UTF-16 units, 16 in all.
        AParcel_writeInt32(expected.get(), end - start);
        AParcel_writeInt32(expected.get(), 7);
        AParcel_writeString(expected.get(), text, static_cast<int32_t>(strlen(text)));
        EXPECT_EQ(bytes(expected.get(), 0, AParcel_getDataSize(expected.get())), bytes(parcel.get(), start, end));
        // The position after the write must also be the end of the data, so that whatever is
        // written next follows the record instead of overwriting part of it.
        EXPECT_EQ(end, AParcel_getDataSize(parcel.get()));
    }
}

TEST(ITPIntString, RoundTripEndsAtTheRecordsEnd) {
    const ITPIntString written = record(-5, "chip v2, firmware 0x3a");
    ndk::ScopedAParcel parcel = crafted([&](AParcel* p) { ASSERT_EQ(STATUS_OK, written.writeToParcel(p)); });
    ITPIntString read;
    ASSERT_EQ(STATUS_OK, read.readFromParcel(parcel.get()));
    EXPECT_EQ(written, read);
    EXPECT_EQ(kSentinel, readSentinel(parcel.get()));
}

TEST(ITPIntString, ShorterAndLongerRecordsAreRead) {
    struct Case {
        const char* name;
        std::function<void(AParcel*)> body;
        ITPIntString expected;
    };
    // The target is filled in before reading, so a field that the reader does not reach shows as
    // 99 or "before" and cannot be mistaken for one reset to its default.
    const ITPIntString before = record(99, "before");
    const Case cases[] = {
            {"size 4: no field", [](AParcel* p) { AParcel_writeInt32(p, 4); }, before},
            {"size 8: the int only",
             [](AParcel* p) {
                 // 8 bytes cover the size field and the int. The record ends before the string,
                 // which must keep its old value and must not be read from the sentinel.
                 AParcel_writeInt32(p, 8);
                 AParcel_writeInt32(p, 12);
             },
             record(12, "before")},
            {"longer: fields then unknown bytes",
             [](AParcel* p) {
                 AParcel_writeInt32(p, 4 + 4 + 12 + 8);  // size, int, "abc" (4 + 4 + 4), two unknown int32
                 AParcel_writeInt32(p, 13);
                 AParcel_writeString(p, "abcd", 4);
                 AParcel_writeInt32(p, -1);
                 AParcel_writeInt32(p, -1);
             },
             record(13, "abcd")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ndk::ScopedAParcel parcel = crafted(c.body);
        ITPIntString read = before;
        ASSERT_EQ(STATUS_OK, read.readFromParcel(parcel.get()));
        EXPECT_EQ(c.expected, read);
        EXPECT_EQ(kSentinel, readSentinel(parcel.get())) << "the reader ends at the record's end";
    }
}

TEST(ITPIntString, BadSizesAreRefused) {
    // 3 is one less than the size field itself takes. INT32_MAX is refused for another reason: the
    // record starts at 4, and 4 + INT32_MAX does not fit in an int32.
    for (int32_t size : {3, 0, -1, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(size);
        ndk::ScopedAParcel parcel = crafted([&](AParcel* p) {
            AParcel_writeInt32(p, size);
            AParcel_writeInt32(p, 1);
        });
        ITPIntString read = record(99, "before");
        EXPECT_EQ(STATUS_BAD_VALUE, read.readFromParcel(parcel.get()));
        EXPECT_EQ(record(99, "before"), read);
        // 4 bytes of kLead and 4 of size. A refused record is not skipped, so the parcel cannot
        // simply be read on from the next value.
        EXPECT_EQ(8, AParcel_getDataPosition(parcel.get())) << "just after the size field";
    }
}

TEST(ITPIntString, AFailedFieldReadKeepsWhatWasRead) {
    ndk::ScopedAParcel truncated(AParcel_create());
    AParcel_writeInt32(truncated.get(), 16);
    ITPIntString read = record(99, "before");
    EXPECT_EQ(STATUS_NOT_ENOUGH_DATA, read.readFromParcel(truncated.get()));
    EXPECT_EQ(record(99, "before"), read);

    // The 12 bytes are the size, the int and the length -1 that stands for a null string. The size
    // is valid, so reading fails only at the string field.
    ndk::ScopedAParcel nullString = crafted([](AParcel* p) {
        AParcel_writeInt32(p, 12);
        AParcel_writeInt32(p, 5);
        AParcel_writeString(p, nullptr, -1);
    });
    EXPECT_NE(STATUS_OK, read.readFromParcel(nullString.get()));
    // Fields are stored as they are read, with no rollback: 5 has replaced 99 by the time the
    // string fails. Callers must not take the target for unchanged after an error.
    EXPECT_EQ(record(5, "before"), read);
}

// The marker is an int32 that ndk::AParcel_writeData puts before the record; writeToParcel alone
// does not write it, which is why the tests above find the size first.
TEST(ITPIntString, ThePresenceMarker) {
    ndk::ScopedAParcel parcel(AParcel_create());
    ASSERT_EQ(STATUS_OK, ndk::AParcel_writeData(parcel.get(), record(3, "x")));
    AParcel_setDataPosition(parcel.get(), 0);
    int32_t marker = 0;
    ASSERT_EQ(STATUS_OK, AParcel_readInt32(parcel.get(), &marker));
    EXPECT_EQ(1, marker);

    // Only zero means absent. Writers put 1, but a reader has to accept 2 and -1 as present too.
    for (int32_t present : {1, 2, -1}) {
        SCOPED_TRACE(present);
        ndk::ScopedAParcel p = crafted([&](AParcel* out) {
            AParcel_writeInt32(out, present);
            ASSERT_EQ(STATUS_OK, record(8, "eight").writeToParcel(out));
        });
        ITPIntString read;
        ASSERT_EQ(STATUS_OK, ndk::AParcel_readData(p.get(), &read));
        EXPECT_EQ(record(8, "eight"), read);
        EXPECT_EQ(kSentinel, readSentinel(p.get()));
    }
    // A whole record follows the zero marker, so the error can come only from the marker, and the
    // unchanged target shows that the record was not read.
    ndk::ScopedAParcel absent = crafted([](AParcel* out) {
        AParcel_writeInt32(out, 0);
        ASSERT_EQ(STATUS_OK, record(8, "eight").writeToParcel(out));
    });
    ITPIntString read = record(99, "before");
    EXPECT_EQ(STATUS_UNEXPECTED_NULL, ndk::AParcel_readData(absent.get(), &read));
    EXPECT_EQ(record(99, "before"), read);
}

}  // namespace
}  // namespace tptest
