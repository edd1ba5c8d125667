// Binder objects of the host runtime: classes, lifetimes, weak references, transactions and the loopback.
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel_utils.h>
#include <binder_host.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// A local object whose transaction function echoes an int32 plus one, or the binder it was sent, and counts
// what happened to it.
struct Object {
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> transactions{0};
    // A plain field, unlike the counters, so tests change it only while no call is running.
    binder_status_t answer = STATUS_OK;
    // Owned by the object once set: onDestroy deletes it, so the test must not.
    AIBinder_Weak* weakToDropOnDestroy = nullptr;
    // Kept only to compare addresses. The parcel may be gone once the call returns, so it is never
    // read through.
    std::atomic<const AParcel*> lastRequest{nullptr};
};

constexpr transaction_code_t kAddOne = 1;
constexpr transaction_code_t kEchoBinder = 2;

// The user data is the Object the test gave to AIBinder_new, because onCreate returns its argument
// unchanged. The interface token has been checked and passed by the time this runs, so the first
// read gets the argument itself. Any code but kEchoBinder is treated as kAddOne.
binder_status_t onTransact(AIBinder* binder, transaction_code_t code, const AParcel* in, AParcel* out) {
    auto* object = static_cast<Object*>(AIBinder_getUserData(binder));
    // Counted before answer is looked at, so a call that answer turns into a failure still counts.
    // A test that expects 0 therefore proves the runtime stopped the request earlier.
    ++object->transactions;
    object->lastRequest = in;
    if (object->answer != STATUS_OK) return object->answer;
    if (code == kEchoBinder) {
        // Holds the reference the read hands over and drops it on return. The reply has its own by
        // then.
        ndk::SpAIBinder received;
        binder_status_t status = AParcel_readStrongBinder(in, received.getR());
        return status != STATUS_OK ? status : AParcel_writeStrongBinder(out, received.get());
    }
    int32_t value = 0;
    binder_status_t status = AParcel_readInt32(in, &value);
    // The value must stay below INT32_MAX, as signed overflow is undefined; the largest sent here
    // is 7999.
    return status != STATUS_OK ? status : AParcel_writeInt32(out, value + 1);
}

// Each class is defined once, on the first call that needs it, and the same pointer is returned
// from then on, which lets tests compare classes by address. Any descriptor other than
// "test.Object" gives the "test.Other" class. The lambdas capture nothing, so they convert to the
// plain function pointers that the definition takes.
const AIBinder_Class* objectClass(const char* descriptor = "test.Object") {
    auto onCreate = [](void* args) -> void* {
        ++static_cast<Object*>(args)->created;
        return args;
    };
    // The Object belongs to the test, so this only records the destruction and frees nothing but
    // the weak reference. The Object must outlive its binder for these writes to be valid.
    auto onDestroy = [](void* data) {
        auto* object = static_cast<Object*>(data);
        ++object->destroyed;
        // Null for most objects, which AIBinder_Weak_delete accepts. Clearing the field afterwards
        // shows the test that this ran.
        AIBinder_Weak_delete(object->weakToDropOnDestroy);
        object->weakToDropOnDestroy = nullptr;
    };
    if (std::string(descriptor) == "test.Object") {
        static const AIBinder_Class* clazz = AIBinder_Class_define("test.Object", onCreate, onDestroy, onTransact);
        return clazz;
    }
    static const AIBinder_Class* other = AIBinder_Class_define("test.Other", onCreate, onDestroy, onTransact);
    return other;
}

// A request with the token of binder's class and one int32.
binder_status_t addOne(AIBinder* binder, int32_t value, int32_t* result, binder_flags_t flags = 0) {
    AParcel* in = nullptr;
    // Fails for a remote binder that has no class yet, since the class supplies the token. No
    // parcel exists then, so there is nothing to delete.
    if (binder_status_t status = AIBinder_prepareTransaction(binder, &in); status != STATUS_OK) return status;
    AParcel_writeInt32(in, value);
    AParcel* out = nullptr;
    // Takes the request over whether or not the call succeeds and sets in to null, so in is not
    // deleted here.
    binder_status_t status = AIBinder_transact(binder, kAddOne, &in, &out, flags);
    EXPECT_EQ(nullptr, in) << "the request is always consumed";
    // One-way callers pass a null result, because such a call brings no answer to read.
    if (status == STATUS_OK && result != nullptr) status = AParcel_readInt32(out, result);
    if (status != STATUS_OK) {
        // A failed call must leave no reply. A reply that arrives but cannot be read also gets
        // here with out set, and so fails the test too.
        EXPECT_EQ(nullptr, out);
    }
    AParcel_delete(out);
    return status;
}

// Each call leaves out one required part and keeps the others valid, so a refusal can only come
// from that part. An empty descriptor is refused like a null one.
TEST(Class, DefineRefusesIncompleteClasses) {
    auto create = [](void* a) { return a; };
    auto destroy = [](void*) {};
    EXPECT_EQ(nullptr, AIBinder_Class_define(nullptr, create, destroy, onTransact));
    EXPECT_EQ(nullptr, AIBinder_Class_define("", create, destroy, onTransact));
    EXPECT_EQ(nullptr, AIBinder_Class_define("x", nullptr, destroy, onTransact));
    EXPECT_EQ(nullptr, AIBinder_Class_define("x", create, nullptr, onTransact));
    EXPECT_EQ(nullptr, AIBinder_Class_define("x", create, destroy, nullptr));
    EXPECT_STREQ("test.Object", AIBinder_Class_getDescriptor(objectClass()));
    EXPECT_EQ(nullptr, AIBinder_new(nullptr, nullptr));
}

// The count goes from 1 at creation to 2 with the promoted reference, back to 1, then to 0, where
// onDestroy runs within the last decStrong. The weak reference is never counted.
TEST(LocalBinder, LivesUntilItsLastStrongReference) {
    Object object;
    AIBinder* binder = AIBinder_new(objectClass(), &object);
    EXPECT_EQ(1, object.created);
    EXPECT_EQ(&object, AIBinder_getUserData(binder));
    EXPECT_EQ(objectClass(), AIBinder_getClass(binder));
    EXPECT_FALSE(AIBinder_isRemote(binder));
    EXPECT_TRUE(AIBinder_isAlive(binder));
    EXPECT_EQ(STATUS_OK, AIBinder_ping(binder));
    EXPECT_EQ(1, AIBinder_debugGetRefCount(binder));

    AIBinder_Weak* weak = AIBinder_Weak_new(binder);
    AIBinder* promoted = AIBinder_Weak_promote(weak);
    EXPECT_EQ(binder, promoted);
    EXPECT_EQ(2, AIBinder_debugGetRefCount(binder));
    AIBinder_decStrong(promoted);
    // Null is accepted and does nothing.
    AIBinder_incStrong(nullptr);
    AIBinder_decStrong(binder);
    EXPECT_EQ(1, object.destroyed);
    EXPECT_EQ(nullptr, AIBinder_Weak_promote(weak)) << "a destroyed binder never comes back";
    AIBinder_Weak_delete(weak);
    AIBinder_Weak_delete(nullptr);
    EXPECT_EQ(nullptr, AIBinder_Weak_new(nullptr));
    EXPECT_EQ(-1, AIBinder_debugGetRefCount(nullptr));
}

// onDestroy deletes a weak reference to the very binder being destroyed. What the weak reference
// points to must therefore stay valid until the callback has returned.
TEST(LocalBinder, AWeakReferenceMayBeDroppedWhileItsBinderIsDestroyed) {
    Object object;
    AIBinder* binder = AIBinder_new(objectClass(), &object);
    object.weakToDropOnDestroy = AIBinder_Weak_new(binder);
    AIBinder_decStrong(binder);
    EXPECT_EQ(1, object.destroyed);
    EXPECT_EQ(nullptr, object.weakToDropOnDestroy);
}

TEST(Transact, ALocalCallRunsOnTheCallersThreadWithItsOwnReply) {
    // Declared before the binder, so it goes after it: onDestroy still writes to it. The other
    // tests keep the same order.
    Object object;
    ndk::SpAIBinder binder(AIBinder_new(objectClass(), &object));
    int32_t result = 0;
    EXPECT_EQ(STATUS_OK, addOne(binder.get(), 41, &result));
    EXPECT_EQ(42, result);
    object.answer = STATUS_PERMISSION_DENIED;
    EXPECT_EQ(STATUS_PERMISSION_DENIED, addOne(binder.get(), 1, &result));
    // A local call returns the function's own result even when one-way. Over the loopback the same
    // call gives STATUS_OK.
    EXPECT_EQ(STATUS_PERMISSION_DENIED, addOne(binder.get(), 1, nullptr, FLAG_ONEWAY));
}

// The requests are built with AParcel_create instead of AIBinder_prepareTransaction, so they hold
// no token but what each case writes.
TEST(Transact, TheInterfaceTokenIsChecked) {
    Object object;
    ndk::SpAIBinder binder(AIBinder_new(objectClass(), &object));
    struct Case {
        const char* name;
        std::function<void(AParcel*)> write;
    };
    // "test.Object2" starts with the right descriptor, so a comparison of the prefix alone would
    // wrongly accept it. The numbers are the string lengths without a terminator.
    const Case cases[] = {
            {"no token", [](AParcel* p) { AParcel_writeInt32(p, 1); }},
            {"another descriptor", [](AParcel* p) { AParcel_writeString(p, "test.Other", 10); }},
            {"a longer descriptor", [](AParcel* p) { AParcel_writeString(p, "test.Object2", 12); }},
            {"null token", [](AParcel* p) { AParcel_writeString(p, nullptr, -1); }},
            {"empty request", [](AParcel*) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AParcel* in = AParcel_create();
        c.write(in);
        AParcel* out = nullptr;
        // Refused requests are consumed as well, so in needs no deletion.
        EXPECT_EQ(STATUS_BAD_TYPE, AIBinder_transact(binder.get(), kAddOne, &in, &out, 0));
        EXPECT_EQ(nullptr, out);
    }
    EXPECT_EQ(0, object.transactions) << "a refused request never reaches the transaction function";
}

TEST(Transact, BadArgumentsAndCodes) {
    Object object;
    ndk::SpAIBinder binder(AIBinder_new(objectClass(), &object));
    AParcel* in = nullptr;
    AParcel* out = nullptr;
    EXPECT_EQ(STATUS_UNEXPECTED_NULL, AIBinder_prepareTransaction(nullptr, &in));
    // The failed prepare left in null, so this is a transaction without a request.
    EXPECT_EQ(STATUS_UNEXPECTED_NULL, AIBinder_transact(binder.get(), kAddOne, &in, &out, 0));
    // Valid codes run from 1 to 0x00ffffff: 0 lies just below, 0x01000000 just above, and the last
    // is the largest value the type holds.
    for (transaction_code_t code : {0u, 0x01000000u, 0xffffffffu}) {
        // Each round needs a new request, as the refused one is consumed.
        ASSERT_EQ(STATUS_OK, AIBinder_prepareTransaction(binder.get(), &in));
        EXPECT_EQ(STATUS_UNKNOWN_TRANSACTION, AIBinder_transact(binder.get(), code, &in, &out, 0)) << code;
    }
    ASSERT_EQ(STATUS_OK, AIBinder_prepareTransaction(binder.get(), &in));
    // FLAG_ONEWAY is the flag used here; an unknown bit is refused, not ignored.
    EXPECT_EQ(STATUS_BAD_VALUE, AIBinder_transact(binder.get(), kAddOne, &in, &out, 0x4));
    EXPECT_EQ(nullptr, in);
    EXPECT_EQ(0, object.transactions);
}

// A local binder has its class from creation, so associating only confirms it. A remote one starts
// without a class and takes the first that matches its object's descriptor.
TEST(AssociateClass, Table) {
    Object object;
    ndk::SpAIBinder local(AIBinder_new(objectClass(), &object));
    ndk::SpAIBinder remote(ABinderHost_newLoopback(local.get()));
    ndk::SpAIBinder remote2(ABinderHost_newLoopback(local.get()));
    EXPECT_FALSE(AIBinder_associateClass(nullptr, objectClass()));
    EXPECT_FALSE(AIBinder_associateClass(local.get(), nullptr));
    EXPECT_TRUE(AIBinder_associateClass(local.get(), objectClass()));
    EXPECT_FALSE(AIBinder_associateClass(local.get(), objectClass("test.Other")));

    EXPECT_EQ(nullptr, AIBinder_getClass(remote.get()));
    AParcel* in = nullptr;
    EXPECT_EQ(STATUS_INVALID_OPERATION, AIBinder_prepareTransaction(remote.get(), &in));
    // A refused class leaves the remote without one, so the right class can still be associated
    // next.
    EXPECT_FALSE(AIBinder_associateClass(remote.get(), objectClass("test.Other")));
    EXPECT_TRUE(AIBinder_associateClass(remote.get(), objectClass()));
    EXPECT_EQ(objectClass(), AIBinder_getClass(remote.get()));
    EXPECT_FALSE(AIBinder_associateClass(remote.get(), objectClass("test.Other")));
    EXPECT_EQ(remote, remote2) << "one remote binder per local binder while it lives";
}

TEST(Loopback, CallsCrossAsBytes) {
    Object object;
    ndk::SpAIBinder local(AIBinder_new(objectClass(), &object));
    ndk::SpAIBinder remote(ABinderHost_newLoopback(local.get()));
    ASSERT_TRUE(AIBinder_associateClass(remote.get(), objectClass()));
    EXPECT_TRUE(AIBinder_isRemote(remote.get()));
    // User data belongs to the object on the far side and is not reachable through a remote.
    EXPECT_EQ(nullptr, AIBinder_getUserData(remote.get()));
    EXPECT_EQ(nullptr, ABinderHost_newLoopback(remote.get()));
    EXPECT_EQ(nullptr, ABinderHost_newLoopback(nullptr));

    AParcel* in = nullptr;
    ASSERT_EQ(STATUS_OK, AIBinder_prepareTransaction(remote.get(), &in));
    AParcel_writeInt32(in, 9);
    // Saved because the transaction sets in to null. Only the address is compared later, as the
    // parcel itself is gone.
    const AParcel* sent = in;
    AParcel* out = nullptr;
    ASSERT_EQ(STATUS_OK, AIBinder_transact(remote.get(), kAddOne, &in, &out, 0));
    EXPECT_NE(sent, object.lastRequest.load()) << "the receiver reads its own copy";
    int32_t result = 0;
    EXPECT_EQ(STATUS_OK, AParcel_readInt32(out, &result));
    EXPECT_EQ(10, result);
    AParcel_delete(out);

    object.answer = STATUS_NO_MEMORY;
    EXPECT_EQ(STATUS_NO_MEMORY, addOne(remote.get(), 1, &result)) << "two-way: the receiver's result";
    EXPECT_EQ(STATUS_OK, addOne(remote.get(), 1, nullptr, FLAG_ONEWAY)) << "one-way: accepted is all it says";
    // The add and both refused calls. The one-way call is counted too, so it has run by the time
    // it returns.
    EXPECT_EQ(3, object.transactions);
}

TEST(Loopback, BindersAreTranslatedBothWays) {
    Object far;
    Object near;
    ndk::SpAIBinder farLocal(AIBinder_new(objectClass(), &far));
    ndk::SpAIBinder nearLocal(AIBinder_new(objectClass(), &near));
    ndk::SpAIBinder remote(ABinderHost_newLoopback(farLocal.get()));
    ASSERT_TRUE(AIBinder_associateClass(remote.get(), objectClass()));

    // The far side receives nearLocal as a remote of its own and sends it back: it arrives as nearLocal.
    // While a remote of nearLocal is held, every crossing uses that one.
    ndk::SpAIBinder nearRemote(ABinderHost_newLoopback(nearLocal.get()));
    // The second round shows that the first left no reference behind and that the same remote
    // serves again.
    for (int round = 0; round < 2; ++round) {
        AParcel* in = nullptr;
        ASSERT_EQ(STATUS_OK, AIBinder_prepareTransaction(remote.get(), &in));
        AParcel_writeStrongBinder(in, nearLocal.get());
        AParcel* out = nullptr;
        ASSERT_EQ(STATUS_OK, AIBinder_transact(remote.get(), kEchoBinder, &in, &out, 0));
        ndk::SpAIBinder back;
        ASSERT_EQ(STATUS_OK, AParcel_readStrongBinder(out, back.getR()));
        EXPECT_EQ(nearLocal, back);
        // Deleted before the count below, because the binder record in the reply holds a reference
        // of its own and would make it 4.
        AParcel_delete(out);
        // Gives back the remote already held, so it adds no reference to nearLocal.
        ndk::SpAIBinder again(ABinderHost_newLoopback(nearLocal.get()));
        EXPECT_EQ(nearRemote, again);
        EXPECT_EQ(3, AIBinder_debugGetRefCount(nearLocal.get())) << "ours, the held remote's and the one read back";
    }
    // A remote sent back to the side of its object arrives as the object.
    AParcel* in = nullptr;
    ASSERT_EQ(STATUS_OK, AIBinder_prepareTransaction(remote.get(), &in));
    // The far side reads this as farLocal, its own object, and onTransact writes that into the
    // reply, which turns it into a remote again on the way back.
    AParcel_writeStrongBinder(in, remote.get());
    AParcel* out = nullptr;
    ASSERT_EQ(STATUS_OK, AIBinder_transact(remote.get(), kEchoBinder, &in, &out, 0));
    ndk::SpAIBinder back;
    ASSERT_EQ(STATUS_OK, AParcel_readStrongBinder(out, back.getR()));
    EXPECT_EQ(remote, back) << "farLocal went out as itself and came back as its remote";
    AParcel_delete(out);
}

TEST(Loopback, ADeadRemote) {
    Object object;
    ndk::SpAIBinder local(AIBinder_new(objectClass(), &object));
    ndk::SpAIBinder remote(ABinderHost_newLoopback(local.get()));
    ASSERT_TRUE(AIBinder_associateClass(remote.get(), objectClass()));
    EXPECT_TRUE(AIBinder_isAlive(remote.get()));
    EXPECT_EQ(STATUS_OK, AIBinder_ping(remote.get()));
    ABinderHost_killLoopback(remote.get());
    ABinderHost_killLoopback(local.get());  // not a loopback: nothing happens
    ABinderHost_killLoopback(nullptr);
    EXPECT_FALSE(AIBinder_isAlive(remote.get()));
    EXPECT_EQ(STATUS_DEAD_OBJECT, AIBinder_ping(remote.get()));
    // The dead remote answers before anything is written to the descriptor.
    EXPECT_EQ(STATUS_DEAD_OBJECT, AIBinder_dump(remote.get(), 1, nullptr, 0));
    int32_t result = 0;
    EXPECT_EQ(STATUS_DEAD_OBJECT, addOne(remote.get(), 1, &result));
    EXPECT_EQ(STATUS_DEAD_OBJECT, addOne(remote.get(), 1, nullptr, FLAG_ONEWAY));
    EXPECT_EQ(0, object.transactions);
    ndk::SpAIBinder fresh(ABinderHost_newLoopback(local.get()));
    EXPECT_NE(remote, fresh) << "a new connection after the death";
    EXPECT_TRUE(AIBinder_isAlive(fresh.get()));
}

// Raw pointers make the order of release explicit. After the first decStrong only the remote's
// reference keeps the object, so dropping the remote destroys it.
TEST(Loopback, TheRemoteKeepsItsObjectAlive) {
    Object object;
    AIBinder* local = AIBinder_new(objectClass(), &object);
    AIBinder* remote = ABinderHost_newLoopback(local);
    AIBinder_decStrong(local);
    EXPECT_EQ(0, object.destroyed);
    AIBinder_decStrong(remote);
    EXPECT_EQ(1, object.destroyed);
}

TEST(Loopback, ConcurrentCallsAllAnswer) {
    Object object;
    ndk::SpAIBinder local(AIBinder_new(objectClass(), &object));
    ndk::SpAIBinder remote(ABinderHost_newLoopback(local.get()));
    ASSERT_TRUE(AIBinder_associateClass(remote.get(), objectClass()));
    constexpr int kThreads = 4;
    constexpr int kCalls = 2000;
    std::atomic<int> ready{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop changes it while threads start. The rest is captured by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            ++ready;
            // Spins until all threads have started, so that their calls overlap.
            while (ready.load() < kThreads) {
            }
            for (int i = 0; i < kCalls; ++i) {
                int32_t result = 0;
                // Different for every call, so a reply delivered to the wrong caller shows up:
                // thread 1 at i = 5 sends 2005 and accepts only 2006.
                const int32_t value = t * kCalls + i;
                if (addOne(remote.get(), value, &result) != STATUS_OK || result != value + 1) ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, wrong);
    EXPECT_EQ(kThreads * kCalls, object.transactions);
}

TEST(Parcel, BinderRecordsHoldAReferenceAndCannotBeForged) {
    Object object;
    ndk::SpAIBinder binder(AIBinder_new(objectClass(), &object));
    {
        ndk::ScopedAParcel p(AParcel_create());
        ASSERT_EQ(STATUS_OK, AParcel_writeStrongBinder(p.get(), binder.get()));
        ASSERT_EQ(STATUS_OK, AParcel_writeStrongBinder(p.get(), nullptr));
        // The test's reference and the parcel's; the null record adds none.
        EXPECT_EQ(2, AIBinder_debugGetRefCount(binder.get()));
        std::vector<uint8_t> bytes(static_cast<size_t>(AParcel_getDataSize(p.get())));
        // A parcel that holds binders cannot be turned into bytes, since a reference means nothing
        // outside its parcel.
        EXPECT_EQ(STATUS_INVALID_OPERATION, AParcel_marshal(p.get(), bytes.data(), 0, bytes.size()));

        AParcel_setDataPosition(p.get(), 0);
        ndk::SpAIBinder read;
        ASSERT_EQ(STATUS_OK, AParcel_readStrongBinder(p.get(), read.getR()));
        EXPECT_EQ(binder, read);
        // Starts non-null, so the check below proves that the read cleared it. It owns no
        // reference.
        AIBinder* null = binder.get();
        ASSERT_EQ(STATUS_OK, AParcel_readStrongBinder(p.get(), &null));
        EXPECT_EQ(nullptr, null);
        // The test's, the parcel's and the one in read: reading leaves the parcel's record in
        // place.
        EXPECT_EQ(3, AIBinder_debugGetRefCount(binder.get()));

        // Overwriting the record releases the parcel's reference.
        AParcel_setDataPosition(p.get(), 0);
        // Four bytes at the start of the record are enough to end it. The test's reference and the
        // one in read remain.
        AParcel_writeInt32(p.get(), 0);
        EXPECT_EQ(2, AIBinder_debugGetRefCount(binder.get()));
    }
    EXPECT_EQ(1, AIBinder_debugGetRefCount(binder.get()));

    // The same bytes without the parcel's own record are refused.
    ndk::ScopedAParcel source(AParcel_create());
    // Three values of 4, 4 and 8 bytes, 16 in all, with the binder's real address last. They are
    // plain numbers, so this parcel can be marshalled where the one above could not.
    AParcel_writeInt32(source.get(), 0x62696e64);
    AParcel_writeInt32(source.get(), 0);
    AIBinder* raw = binder.get();
    AParcel_writeInt64(source.get(), static_cast<int64_t>(reinterpret_cast<uintptr_t>(raw)));
    std::vector<uint8_t> forged(16);
    ASSERT_EQ(STATUS_OK, AParcel_marshal(source.get(), forged.data(), 0, 16));
    ndk::ScopedAParcel p(AParcel_create());
    ASSERT_EQ(STATUS_OK, AParcel_unmarshal(p.get(), forged.data(), forged.size()));
    AIBinder* out = nullptr;
    // Refused without using the address: out stays null and the count stays 1.
    EXPECT_EQ(STATUS_BAD_TYPE, AParcel_readStrongBinder(p.get(), &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(1, AIBinder_debugGetRefCount(binder.get()));
}

namespace ndkassert = ndk;
// The assertion ends the process, so EXPECT_DEATH runs it in a child and matches the pattern
// against what the child wrote to standard error.
TEST(AssertDeathTest, WritesPathLineAndMessage) {
    EXPECT_DEATH(ndkassert::__assert("some/path", 12, "a broken rule"), "^some/path:12: a broken rule\n");
}

}  // namespace
