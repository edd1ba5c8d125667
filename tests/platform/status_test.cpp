// Status objects: the shared success object, distinct failures, and descriptions.
#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Sharing is checked by comparing pointers, not codes: each way of making a success here must
// return the very object that the first AStatus_newOk gave.
TEST(StatusObjects, SuccessIsOneSharedObjectThatDeleteLeavesAlone) {
    AStatus* ok = AStatus_newOk();
    EXPECT_EQ(ok, AStatus_fromStatus(STATUS_OK));
    EXPECT_EQ(ok, AStatus_fromExceptionCode(EX_NONE));
    EXPECT_EQ(ok, AStatus_fromExceptionCodeWithMessage(EX_NONE, "ignored"));
    // Freeing the shared object would abort in the allocator or break the next user.
    AStatus_delete(ok);
    // ok is used again further down, after two deletes, so deleting the success object must leave
    // the pointer valid.
    AStatus_delete(AStatus_newOk());
    EXPECT_TRUE(AStatus_isOk(AStatus_newOk()));
    EXPECT_STREQ("", AStatus_getMessage(AStatus_newOk()));

    // An EX_NONE header reads back as the same object.
    AParcel* parcel = AParcel_create();
    ASSERT_EQ(STATUS_OK, AParcel_writeStatusHeader(parcel, ok));
    // A success header is the int32 exception code alone, hence 4 bytes with no message or error
    // code after it.
    EXPECT_EQ(4, AParcel_getDataSize(parcel));
    // Reading starts at the current position, which the write left at 4, so it has to go back to 0
    // first.
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(parcel, 0));
    AStatus* read = nullptr;
    ASSERT_EQ(STATUS_OK, AParcel_readStatusHeader(parcel, &read));
    EXPECT_EQ(ok, read);
    AStatus_delete(read);
    AParcel_delete(parcel);
}

TEST(StatusObjects, FailuresAreDistinctObjects) {
    AStatus* first = AStatus_fromStatus(STATUS_DEAD_OBJECT);
    AStatus* second = AStatus_fromStatus(STATUS_DEAD_OBJECT);
    AStatus* specific = AStatus_fromServiceSpecificErrorWithMessage(5, "five");
    EXPECT_NE(first, second);
    EXPECT_NE(AStatus_newOk(), first);
    // first goes before second is queried, so storage shared by the two would show up here.
    AStatus_delete(first);
    EXPECT_EQ(STATUS_DEAD_OBJECT, AStatus_getStatus(second)) << "deleting one leaves the other";
    EXPECT_EQ(5, AStatus_getServiceSpecificError(specific));
    EXPECT_STREQ("five", AStatus_getMessage(specific));
    // The failure is held as an exception, so the transport status stays STATUS_OK; a caller
    // testing only that would miss error 5.
    EXPECT_EQ(STATUS_OK, AStatus_getStatus(specific));
    AStatus_delete(second);
    AStatus_delete(specific);
}

TEST(StatusObjects, DescriptionsNameTheExceptionCodesAndMessage) {
    struct Case {
        const char* name;
        AStatus* status;
        // Substrings that must occur somewhere in the description; their order and the text
        // between them are left open.
        std::vector<std::string> parts;
    };
    Case cases[] = {
            {"success", AStatus_newOk(), {"EX_NONE"}},
            {"service specific",
             AStatus_fromServiceSpecificErrorWithMessage(42, "message"),
             {"-8", "EX_SERVICE_SPECIFIC", "42", "message"}},
            {"transport", AStatus_fromStatus(STATUS_DEAD_OBJECT), {"-129", "EX_TRANSACTION_FAILED", "-32"}},
            {"exception with message",
             AStatus_fromExceptionCodeWithMessage(EX_ILLEGAL_ARGUMENT, "bad index"),
             {"-3", "EX_ILLEGAL_ARGUMENT", "bad index"}},
            {"unknown exception", AStatus_fromExceptionCode(-1000), {"-1000"}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* description = AStatus_getDescription(c.status);
        // The second copy is taken while the status still exists and is compared with the first
        // after the status has been deleted.
        const char* again = AStatus_getDescription(c.status);
        ASSERT_NE(nullptr, description);
        EXPECT_NE(description, again) << "each description is the caller's own copy";
        AStatus_delete(c.status);
        // Still readable after the status has gone.
        const std::string text = description;
        for (const std::string& part : c.parts) {
            EXPECT_NE(std::string::npos, text.find(part)) << text << " lacks " << part;
        }
        // text is a std::string, so this compares contents, where the check above compared
        // addresses.
        EXPECT_EQ(text, again);
        AStatus_deleteDescription(description);
        AStatus_deleteDescription(again);
    }
    AStatus_deleteDescription(nullptr);
}

}  // namespace
