// Shared ownership, binder handles, owned statuses and the parcel allocators.
#include <android/binder_auto_utils.h>
#include <android/binder_interface_utils.h>
#include <android/binder_parcel_utils.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime_calls.h"
#include "support.h"

namespace {

// Exercises the C++ helper headers of the NDK against the runtime: shared ownership through
// SharedRefBase, the SpAIBinder handle, ScopedAStatus and the parcel allocators. The ownership
// tests read Owned::live to see when an object is destroyed, so each must leave it at zero for the
// next. The handle tests use binders whose user data is a Tamper, which can rewrite a handle from
// inside the binder's destruction. Fatal checks run as death tests in a child process and are
// matched by their message.
struct Owned : ndk::SharedRefBase, tptest::Counted<Owned> {
    int value = 7;
};
struct Derived : Owned {};

TEST(SharedRefBase, MakeGivesTheFirstOwnerAndRefSharesIt) {
    std::shared_ptr<Owned> first = ndk::SharedRefBase::make<Owned>();
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(1, first.use_count());
    std::shared_ptr<ndk::SharedRefBase> second = first->ref();
    std::shared_ptr<Owned> typed = first->ref<Owned>();
    EXPECT_EQ(first.get(), typed.get());
    EXPECT_EQ(static_cast<ndk::SharedRefBase*>(first.get()), second.get());
    // first, second and typed share one control block, 1 + 1 + 1 = 3. Separate blocks would each
    // try to delete the object.
    EXPECT_EQ(3, first.use_count());
}

TEST(SharedRefBase, TheObjectGoesWithItsLastOwner) {
    // The count belongs to the type, so an object leaked by an earlier test would falsify the
    // numbers below.
    ASSERT_EQ(0, Owned::live);
    std::shared_ptr<Owned> a = ndk::SharedRefBase::make<Derived>();
    std::shared_ptr<ndk::SharedRefBase> b = a->ref();
    a.reset();
    EXPECT_EQ(1, Owned::live);
    b.reset();
    EXPECT_EQ(0, Owned::live);
}

TEST(SharedRefBase, ConcurrentFirstRefsShareOneCount) {
    // One round may miss the moment when both threads find the object without an owner, so the
    // race is repeated on a fresh object.
    for (int round = 0; round < 200; ++round) {
        Owned* object = new Owned;  // owned below, by the first ref() that wins
        std::atomic<bool> go{false};
        std::shared_ptr<ndk::SharedRefBase> owners[2];
        std::thread threads[2];
        for (int i = 0; i < 2; ++i) {
            // i is captured by value because the loop changes it while the thread runs; the rest
            // outlives the join and is taken by reference.
            threads[i] = std::thread([&, i] {
                while (!go.load()) {
                }
                owners[i] = object->ref();
            });
        }
        go = true;
        for (auto& t : threads) t.join();
        ASSERT_NE(nullptr, owners[0]);
        ASSERT_EQ(owners[0].get(), owners[1].get());
        // Two owners on one count. Had each thread made its own control block, both counts would
        // be 1.
        EXPECT_EQ(2, owners[0].use_count());
        owners[0].reset();
        EXPECT_EQ(1, Owned::live);
        owners[1].reset();
        EXPECT_EQ(0, Owned::live);
    }
}

using SharedRefBaseDeathTest = ::testing::Test;

TEST(SharedRefBaseDeathTest, DestroyedWithoutAnOwnerStops) {
    // A plain new creates no owner and ref() is not called, so the destructor finds that no
    // reference ever existed.
    EXPECT_DEATH(delete new Owned,
                 "^frameworks/native/libs/binder/ndk/include_cpp/android/binder_interface_utils:58: "
                 "SharedRefBase: no ref created during lifetime\n");
}

TEST(SharedRefBaseDeathTest, DestroyedWhileStillOwnedStops) {
    // The delete runs while owner still holds the object, so the destructor can still lock its
    // weak pointer and aborts before owner releases it a second time.
    EXPECT_DEATH(
            {
                std::shared_ptr<Owned> owner = ndk::SharedRefBase::make<Owned>();
                delete owner.get();
            },
            "^frameworks/native/libs/binder/ndk/include_cpp/android/binder_interface_utils:62: "
            "SharedRefBase: destructed but still able to lock weak_ptr\\. Is this object double-owned\\?\n");
}

// A binder whose destruction writes through a pointer held in its user data: it lets a test change a
// handle while the handle is dropping its binder.
struct Tamper {
    // Null leaves the destruction without any side effect.
    ndk::SpAIBinder* handle = nullptr;
    AIBinder* replacement = nullptr;
};
// The static defines the class once, so all binders made here share it. onCreate returns its
// argument, which makes the caller's Tamper the user data; it must outlive the binder, because
// onDestroy reads it.
const AIBinder_Class* tamperClass() {
    static const AIBinder_Class* clazz = AIBinder_Class_define(
            "tptest.Tamper", [](void* args) { return args; },
            [](void* data) {
                auto* tamper = static_cast<Tamper*>(data);
                // getR() gives the address of the handle's raw pointer, so this write bypasses
                // set() and its reference counting.
                if (tamper->handle != nullptr) *tamper->handle->getR() = tamper->replacement;
            },
            [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t { return STATUS_OK; });
    return clazz;
}

TEST(SpAIBinder, CopiesShareAndDropTheirReference) {
    Tamper quiet;
    // The handle takes over the one reference AIBinder_new returns and adds none.
    ndk::SpAIBinder a(AIBinder_new(tamperClass(), &quiet));
    EXPECT_EQ(1, AIBinder_debugGetRefCount(a.get()));
    {
        ndk::SpAIBinder b = a;
        EXPECT_EQ(a, b);
        EXPECT_EQ(2, AIBinder_debugGetRefCount(a.get()));
        // The move hands over b's reference, so b becomes null and the count stays at 2.
        ndk::SpAIBinder c = std::move(b);
        EXPECT_EQ(nullptr, b.get());
        EXPECT_EQ(2, AIBinder_debugGetRefCount(a.get()));
    }
    EXPECT_EQ(1, AIBinder_debugGetRefCount(a.get()));
    ndk::SpAIBinder empty;
    ndk::SpAIBinder emptyCopy = empty;
    EXPECT_EQ(nullptr, emptyCopy.get());
}

TEST(SpAIBinder, AnEmptyHandleMakesNoPlatformCall) {
    tptest::RuntimeCalls calls;
    {
        // The inner block ends before the count is read, so the destructors of these handles are
        // included.
        ndk::SpAIBinder empty;
        empty.set(nullptr);
        ndk::SpAIBinder other;
        other = std::move(empty);
        ndk::SpAIBinder moved = std::move(other);
    }
    EXPECT_EQ(0, calls.decStrongCalls());
    Tamper quiet;
    { ndk::SpAIBinder held(AIBinder_new(tamperClass(), &quiet)); }
    EXPECT_EQ(1, calls.decStrongCalls()) << "a handle that holds a binder drops it once";
}

// Drops the last reference to a binder whose destruction rewrites the handle that is dropping it.
void dropWhileTampered() {
    ndk::SpAIBinder handle;
    // The replacement is an arbitrary address that is not dereferenced; it only has to differ from
    // the pointer being dropped.
    Tamper tamper{&handle, reinterpret_cast<AIBinder*>(0x1000)};
    handle.set(AIBinder_new(tamperClass(), &tamper));
    // This drops the last reference, so onDestroy overwrites the handle's pointer during the call.
    // The handle then finds a pointer other than the one it released and aborts.
    handle.set(nullptr);
}

TEST(SpAIBinderDeathTest, AHandleChangedWhileItDropsItsBinderStops) {
    EXPECT_DEATH(dropWhileTampered(), "^frameworks/native/libs/binder/ndk/include_cpp/android/binder_auto_utils:93: Race detected\\.\n");
}

TEST(ScopedAStatus, CarriesWhatItWasMadeFrom) {
    struct Case {
        const char* name;
        ndk::ScopedAStatus status;
        bool ok;
        binder_exception_t exception;
        int32_t serviceError;
        binder_status_t transport;
        std::string message;
    };
    // A transport failure such as -74 turns into EX_TRANSACTION_FAILED and keeps its status, while
    // a service error such as 42 or -5 has its own field and leaves the transport at STATUS_OK.
    Case cases[] = {
            {"empty", ndk::ScopedAStatus(), true, EX_NONE, 0, STATUS_OK, ""},
            {"ok", ndk::ScopedAStatus::ok(), true, EX_NONE, 0, STATUS_OK, ""},
            {"fromStatus(0)", ndk::ScopedAStatus::fromStatus(STATUS_OK), true, EX_NONE, 0, STATUS_OK, ""},
            {"fromStatus(-74)", ndk::ScopedAStatus::fromStatus(STATUS_UNKNOWN_TRANSACTION), false,
             EX_TRANSACTION_FAILED, 0, STATUS_UNKNOWN_TRANSACTION, ""},
            {"exception", ndk::ScopedAStatus::fromExceptionCode(EX_ILLEGAL_ARGUMENT), false, EX_ILLEGAL_ARGUMENT, 0,
             STATUS_OK, ""},
            {"exception with message",
             ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_STATE, "panel asleep"), false,
             EX_ILLEGAL_STATE, 0, STATUS_OK, "panel asleep"},
            {"service specific", ndk::ScopedAStatus::fromServiceSpecificError(42), false, EX_SERVICE_SPECIFIC, 42,
             STATUS_OK, ""},
            {"service specific with message",
             ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(-5, "no chip"), false, EX_SERVICE_SPECIFIC, -5,
             STATUS_OK, "no chip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.ok, c.status.isOk());
        EXPECT_EQ(c.exception, c.status.getExceptionCode());
        EXPECT_EQ(c.serviceError, c.status.getServiceSpecificError());
        EXPECT_EQ(c.transport, c.status.getStatus());
        EXPECT_EQ(c.message, c.status.getMessage());
        EXPECT_FALSE(c.status.getDescription().empty());
        // Searching for an empty string succeeds in any text, so that check would prove nothing.
        if (!c.message.empty()) {
            EXPECT_NE(std::string::npos, c.status.getDescription().find(c.message));
        }
    }
}

TEST(ParcelAllocators, StringAllocatorSizesForTheTerminatorAndRefusesNull) {
    // The length includes the terminator, so even an empty string has length 1. Smaller values are
    // refused and must leave both target and buffer untouched.
    for (int32_t refused : {0, -1, -7}) {
        SCOPED_TRACE(refused);
        std::string target = "kept";
        char* buffer = nullptr;
        EXPECT_FALSE(ndk::AParcel_stdStringAllocator(&target, refused, &buffer));
        EXPECT_EQ("kept", target);
        EXPECT_EQ(nullptr, buffer);
    }
    std::string target = "longer than five";
    char* buffer = nullptr;
    // Length 6 means five characters and the terminator, so the string shrinks to 5 and buffer
    // points into its storage.
    ASSERT_TRUE(ndk::AParcel_stdStringAllocator(&target, 6, &buffer));
    EXPECT_EQ(5u, target.size());
    EXPECT_EQ(target.data(), buffer);
    std::string empty = "x";
    ASSERT_TRUE(ndk::AParcel_stdStringAllocator(&empty, 1, &buffer));
    EXPECT_TRUE(empty.empty());
}

TEST(ParcelAllocators, VectorAllocatorTakesTheLengthAndRefusesNull) {
    std::vector<int32_t> target = {1, 2, 3};
    int32_t* buffer = nullptr;
    EXPECT_FALSE(ndk::AParcel_stdVectorAllocator<int32_t>(&target, -1, &buffer));
    EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), target);
    // Vector lengths count elements, without a terminator. Growing from 3 to 5 keeps the old
    // elements and sets the two new ones to 0.
    ASSERT_TRUE(ndk::AParcel_stdVectorAllocator<int32_t>(&target, 5, &buffer));
    EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 0, 0}), target);
    EXPECT_EQ(target.data(), buffer);
    ASSERT_TRUE(ndk::AParcel_stdVectorAllocator<int32_t>(&target, 1, &buffer));
    EXPECT_EQ((std::vector<int32_t>{1}), target);
    // Unlike a string, a vector accepts length 0, which means empty rather than null.
    ASSERT_TRUE(ndk::AParcel_stdVectorAllocator<int32_t>(&target, 0, &buffer));
    EXPECT_TRUE(target.empty());
}

}  // namespace
