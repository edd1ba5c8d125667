// What the three interface families share: fromBinder, interface references in parcels, local binders and
// their lifetime, the meta operations, the proxy's caches, the default slot and the dead remote.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>

#include "doubles.h"
#include "families.h"
#include "support.h"

namespace tptest {
namespace {

using namespace aidl::vendor::quarn::hardware::tp;

// The tests on this fixture run once for each type in Families, with a new impl every time. The
// base class depends on the type parameter, so test bodies must reach its members through this->.
template <typename F>
class Family : public ::testing::Test {
   protected:
    using I = typename F::I;
    std::shared_ptr<typename F::Impl> impl = ndk::SharedRefBase::make<typename F::Impl>();
};
TYPED_TEST_SUITE(Family, Families);

// The descriptor is compared with the text written out in families.h, not with another use of the
// same constant, so a change to the interface's own string fails here.
TYPED_TEST(Family, ClassLevelData) {
    using I = typename TypeParam::I;
    EXPECT_STREQ(TypeParam::kDescriptor, I::descriptor);
    EXPECT_EQ(kHash, I::hash);
    EXPECT_EQ(1, I::version);
}

TYPED_TEST(Family, FromBinderOfAnEmptyHandleIsNull) { EXPECT_EQ(nullptr, TypeParam::I::fromBinder(ndk::SpAIBinder())); }

// The cast gives the address of the interface part of the implementation, which is what fromBinder
// returns. The recording classes have several bases, so the pointers must be compared as the same
// type.
TYPED_TEST(Family, FromBinderOfALocalBinderIsTheObjectItself) {
    std::shared_ptr<typename TypeParam::I> object = TypeParam::I::fromBinder(this->impl->asBinder());
    EXPECT_EQ(static_cast<typename TypeParam::I*>(this->impl.get()), object.get());
    EXPECT_FALSE(object->isRemote());
}

// The proxies are separate objects over one shared binder: the interface pointers differ while
// asBinder gives back the same remote. Code that needs to recognise a remote party must therefore
// compare binders, not interface pointers.
TYPED_TEST(Family, FromBinderOfARemoteBinderMakesANewProxyEachTime) {
    ndk::SpAIBinder remote(ABinderHost_newLoopback(this->impl->asBinder().get()));
    auto first = TypeParam::I::fromBinder(remote);
    auto second = TypeParam::I::fromBinder(remote);
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    EXPECT_NE(first.get(), second.get());
    EXPECT_TRUE(first->isRemote());
    EXPECT_NE(nullptr, dynamic_cast<typename TypeParam::Bp*>(first.get()));
    EXPECT_EQ(remote, first->asBinder());
}

TYPED_TEST(Family, FromBinderRefusesABinderOfAnotherInterface) {
    // The other implementation must never be of the family under test. CallbackFamily gets the
    // grip callback, and the remaining two families get the touch callback.
    auto other = ndk::SharedRefBase::make<typename std::conditional_t<std::is_same_v<TypeParam, CallbackFamily>,
                                                                      RecordingGripCallback, RecordingCallback>>();
    ndk::SpAIBinder local = other->asBinder();
    ndk::SpAIBinder remote(ABinderHost_newLoopback(local.get()));
    EXPECT_EQ(nullptr, TypeParam::I::fromBinder(local));
    EXPECT_EQ(nullptr, TypeParam::I::fromBinder(remote));
}

TYPED_TEST(Family, ReferencesInAParcel) {
    using I = typename TypeParam::I;
    ndk::ScopedAParcel parcel(AParcel_create());
    std::shared_ptr<I> local = this->impl;
    ASSERT_EQ(STATUS_OK, I::writeToParcel(parcel.get(), local));
    ASSERT_EQ(STATUS_OK, I::writeToParcel(parcel.get(), nullptr));
    // The default implementation has no binder of its own, its asBinder being null, so it is
    // written like a null reference and comes back as null.
    ASSERT_EQ(STATUS_OK, I::writeToParcel(parcel.get(), ndk::SharedRefBase::make<typename TypeParam::Default>()));
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(parcel.get(), 0));

    // The target starts out holding an unrelated object, so the read has to replace it to pass. In
    // the loop below, the first null likewise has to clear the local object read here.
    std::shared_ptr<I> read = ndk::SharedRefBase::make<typename TypeParam::Default>();
    ASSERT_EQ(STATUS_OK, I::readFromParcel(parcel.get(), &read));
    EXPECT_EQ(local.get(), read.get());
    for (const char* what : {"null reference", "default implementation"}) {
        SCOPED_TRACE(what);
        ASSERT_EQ(STATUS_OK, I::readFromParcel(parcel.get(), &read));
        EXPECT_EQ(nullptr, read);
    }
    // Nothing left to read: the failure is returned and the target keeps its value.
    read = local;
    EXPECT_NE(STATUS_OK, I::readFromParcel(parcel.get(), &read));
    EXPECT_EQ(local.get(), read.get());
}

TYPED_TEST(Family, AReferenceSentAcrossAndBackArrivesAsTheSameObject) {
    using I = typename TypeParam::I;
    // The far side sends back the binder it received.
    ScriptedRemote echo("tptest.Echo", [](transaction_code_t, const AParcel* in, AParcel* out) {
        ndk::SpAIBinder binder;
        binder_status_t status = AParcel_readStrongBinder(in, binder.getR());
        if (status == STATUS_OK) status = AParcel_writeStrongBinder(out, binder.get());
        return status;
    });
    // The NDK prepares a transaction only on a binder that has a class. Nothing else in this test
    // gives the echo's binder one, so newRequest depends on this call coming first.
    ASSERT_TRUE(AIBinder_associateClass(echo.binder().get(), echo.clazz()));
    ndk::ScopedAParcel request = newRequest(echo.binder().get());
    ASSERT_EQ(STATUS_OK, I::writeToParcel(request.get(), this->impl));
    Reply reply = transact(echo.binder().get(), 1, std::move(request));
    ASSERT_EQ(STATUS_OK, reply.status);
    std::shared_ptr<I> back;
    ASSERT_EQ(STATUS_OK, I::readFromParcel(reply.parcel.get(), &back));
    // The implementation's binder crossed the loopback twice. Had it come back as a remote binder,
    // the read would have made a proxy and this pointer would differ.
    EXPECT_EQ(static_cast<I*>(this->impl.get()), back.get());
}

TYPED_TEST(Family, AsBinderKeepsOneBinderWhileItLivesAndMakesANewOneAfter) {
    ndk::SpAIBinder first = this->impl->asBinder();
    ASSERT_NE(nullptr, first.get());
    EXPECT_EQ(first, this->impl->asBinder());
    EXPECT_FALSE(AIBinder_isRemote(first.get()));
    // The weak handle watches the binder without keeping it alive. Once first is cleared, no
    // strong reference is left and the promotion must fail. The binder owns the object, so a
    // strong reference the other way would form a cycle and neither would be freed.
    ndk::ScopedAIBinder_Weak weak(AIBinder_Weak_new(first.get()));
    first = ndk::SpAIBinder();
    EXPECT_EQ(nullptr, weak.promote().get()) << "the object must not keep its own binder alive";
    // The old binder is gone, so asBinder has to build another, and it must lead back to the same
    // object.
    ndk::SpAIBinder second = this->impl->asBinder();
    ASSERT_NE(nullptr, second.get());
    EXPECT_EQ(static_cast<typename TypeParam::I*>(this->impl.get()), TypeParam::I::fromBinder(second).get());
}

TYPED_TEST(Family, ConcurrentFirstAsBinderCallsMakeOneBinder) {
    for (int round = 0; round < 50; ++round) {
        auto object = ndk::SharedRefBase::make<typename TypeParam::Impl>();
        constexpr int kThreads = 4;
        std::atomic<int> ready{0};
        ndk::SpAIBinder binders[kThreads];
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                // The threads count themselves in and spin until all four are there, so that their
                // first asBinder calls overlap as closely as possible. Without this gate the first
                // thread could finish before the last one started, and the race would go untried.
                ++ready;
                while (ready.load() < kThreads) {
                }
                binders[i] = object->asBinder();
            });
        }
        for (auto& t : threads) t.join();
        for (int i = 1; i < kThreads; ++i) ASSERT_EQ(binders[0], binders[i]);
        // One strong reference for each of the four entries of binders. A higher count would mean
        // that the object, or a call that lost the race, still held one.
        EXPECT_EQ(kThreads, AIBinder_debugGetRefCount(binders[0].get()));
    }
}

TYPED_TEST(Family, TheObjectLivesAsLongAsItsLastOwnerOrBinder) {
    using Impl = typename TypeParam::Impl;
    // The fixture's own impl is of this type and already counted, so the test compares with a
    // snapshot and not with zero.
    int before = Impl::live;
    auto object = ndk::SharedRefBase::make<Impl>();
    ndk::SpAIBinder binder = object->asBinder();
    ndk::SpAIBinder remote(ABinderHost_newLoopback(binder.get()));
    auto proxy = TypeParam::I::fromBinder(remote);
    // The handles are dropped one by one until just the proxy is left. It holds the loopback, the
    // loopback holds the local binder, and that binder holds the object, so the object dies with
    // proxy.reset().
    object.reset();
    binder = ndk::SpAIBinder();
    remote = ndk::SpAIBinder();
    EXPECT_EQ(before + 1, Impl::live) << "the proxy's binder keeps the object";
    proxy.reset();
    EXPECT_EQ(before, Impl::live);
}

TYPED_TEST(Family, MetaCodesAreAnsweredByTheStub) {
    ndk::SpAIBinder binder = this->impl->asBinder();
    Reply version = transact(binder.get(), kVersionCode, newRequest(binder.get()));
    ASSERT_EQ(STATUS_OK, version.status);
    // A two-way reply begins with a status header. It has to be read before the value, or the
    // int32 read would take the header for the version.
    EXPECT_TRUE(readStatus(version.parcel.get()).isOk());
    int32_t value = 0;
    EXPECT_EQ(STATUS_OK, AParcel_readInt32(version.parcel.get(), &value));
    EXPECT_EQ(TypeParam::I::version, value) << "the interface's own constant, pinned by ClassLevelData";

    Reply hash = transact(binder.get(), kHashCode, newRequest(binder.get()));
    ASSERT_EQ(STATUS_OK, hash.status);
    EXPECT_TRUE(readStatus(hash.parcel.get()).isOk());
    std::string text;
    EXPECT_EQ(STATUS_OK, AParcel_readString(hash.parcel.get(), &text, ndk::AParcel_stdStringAllocator));
    EXPECT_EQ(kHash, text);
    EXPECT_EQ(0u, this->impl->count()) << "the implementation is not consulted";
}

TYPED_TEST(Family, UnknownCodesAreRefused) {
    ndk::SpAIBinder binder = this->impl->asBinder();
    // Code 0 lies below the first operation, and kFirstUnknown is the one just after the last: 3
    // for CallbackFamily, whose events are 1 and 2. A family that gains an operation must raise
    // its number in families.h, or this test fails.
    for (transaction_code_t code : {0u, TypeParam::kFirstUnknown, 16777213u}) {
        SCOPED_TRACE(code);
        Reply reply = transact(binder.get(), code, newRequest(binder.get()));
        EXPECT_EQ(STATUS_UNKNOWN_TRANSACTION, reply.status);
        EXPECT_EQ(nullptr, reply.parcel.get());
    }
    EXPECT_EQ(0u, this->impl->count());
}

TYPED_TEST(Family, TheStubAnswersVersionAndHashDirectly) {
    int32_t version = 0;
    std::string hash;
    EXPECT_TRUE(this->impl->getInterfaceVersion(&version).isOk());
    EXPECT_TRUE(this->impl->getInterfaceHash(&hash).isOk());
    EXPECT_EQ(TypeParam::I::version, version);
    EXPECT_EQ(kHash, hash);
}

TYPED_TEST(Family, AProxyAsksVersionAndHashOnceOverALoopback) {
    ndk::SpAIBinder remote(ABinderHost_newLoopback(this->impl->asBinder().get()));
    auto proxy = TypeParam::I::fromBinder(remote);
    for (int i = 0; i < 3; ++i) {
        int32_t version = 0;
        std::string hash;
        ASSERT_TRUE(proxy->getInterfaceVersion(&version).isOk());
        ASSERT_TRUE(proxy->getInterfaceHash(&hash).isOk());
        EXPECT_EQ(TypeParam::I::version, version);
        EXPECT_EQ(kHash, hash);
    }
}

TYPED_TEST(Family, DumpReachesTheObjectLocallyAndThroughAProxy) {
    ndk::SpAIBinder binder = this->impl->asBinder();
    EXPECT_EQ(kDumpAnswer, AIBinder_dump(binder.get(), 1, nullptr, 0));
    ndk::SpAIBinder remote(ABinderHost_newLoopback(binder.get()));
    EXPECT_EQ(kDumpAnswer, TypeParam::I::fromBinder(remote)->dump(1, nullptr, 0));
    // A proxy has none of its own either: ABinderHost_shellCommand is what reaches the remote's.
    EXPECT_EQ(STATUS_INVALID_OPERATION, TypeParam::I::fromBinder(remote)->handleShellCommand(0, 1, 2, nullptr, 0));
}

TYPED_TEST(Family, DumpWithoutAnObjectIsADeadObject) {
    ndk::SpAIBinder remote(ABinderHost_newLoopback(this->impl->asBinder().get()));
    using Data = ndk::ICInterface::ICInterfaceData;
    // Neither binder leads to an object in this process: one is null, and the other is remote and
    // carries no user data here. The cast gives both list elements the same type, which the loop's
    // initialiser list needs.
    for (AIBinder* binder : {static_cast<AIBinder*>(nullptr), remote.get()}) {
        EXPECT_EQ(STATUS_DEAD_OBJECT, Data::onDump(binder, 1, nullptr, 0));
        EXPECT_EQ(STATUS_DEAD_OBJECT, Data::handleShellCommand(binder, 0, 1, 2, nullptr, 0));
    }
}

TYPED_TEST(Family, TheDefaultImplementationAnswersTheMetaOperationsEmpty) {
    auto object = ndk::SharedRefBase::make<typename TypeParam::Default>();
    // The values start at 5 and "x", so that 0 and the empty string show that the default
    // implementation wrote both results.
    int32_t version = 5;
    std::string hash = "x";
    EXPECT_TRUE(object->getInterfaceVersion(&version).isOk());
    EXPECT_TRUE(object->getInterfaceHash(&hash).isOk());
    EXPECT_EQ(0, version);
    EXPECT_EQ("", hash);
    EXPECT_EQ(nullptr, object->asBinder().get());
    EXPECT_FALSE(object->isRemote());
    EXPECT_EQ(STATUS_OK, object->dump(1, nullptr, 0));
    EXPECT_EQ(STATUS_INVALID_OPERATION, object->handleShellCommand(0, 1, 2, nullptr, 0));
}

// A remote object of the family's descriptor whose answers the test scripts.
template <typename F>
class ScriptedFamily : public ::testing::Test {
   protected:
    using I = typename F::I;
    // These switches are read by the remote's handler each time it answers, so a test can change
    // them between calls. They are declared before the remote, and so exist before the handler
    // that captures this and outlive it.
    std::atomic<int> versionAnswer{1};
    std::atomic<int> failuresLeft{0};
    std::atomic<bool> knowsNothing{false};
    // While set, the next answer is an OK header followed by this body in place of the result.
    void (*unreadableBody)(AParcel*) = nullptr;
    ScriptedRemote remote{F::kDescriptor, [this](transaction_code_t code, const AParcel*, AParcel* out) {
                              // The order of the checks sets which switch wins: knowsNothing hides
                              // the others and leaves them unspent, a pending failure comes next,
                              // and the unreadable body is used after that.
                              if (knowsNothing) return static_cast<binder_status_t>(STATUS_UNKNOWN_TRANSACTION);
                              if (failuresLeft > 0) {
                                  --failuresLeft;
                                  return replyError(out, EX_ILLEGAL_STATE);
                              }
                              // The exchange clears the pointer as it hands the body over, so
                              // exactly one answer is spoiled and the next call gets a proper one.
                              if (unreadableBody != nullptr)
                                  return replyOk(out, std::exchange(unreadableBody, nullptr));
                              if (code == kVersionCode) {
                                  return replyOk(out, [this](AParcel* p) { AParcel_writeInt32(p, versionAnswer); });
                              }
                              if (code == kHashCode) {
                                  // The length comes from the caller, so 40 must stay equal to the
                                  // length of kHash.
                                  return replyOk(out, [](AParcel* p) { AParcel_writeString(p, kHash, 40); });
                              }
                              return static_cast<binder_status_t>(STATUS_UNKNOWN_TRANSACTION);
                          }};
    std::shared_ptr<I> proxy = I::fromBinder(remote.binder());
};
TYPED_TEST_SUITE(ScriptedFamily, Families);

TYPED_TEST(ScriptedFamily, VersionIsCachedAfterTheFirstSuccess) {
    ASSERT_NE(nullptr, this->proxy);
    // Four calls cost two transactions: the first fails and is not cached, the second succeeds and
    // is kept, and the last two are answered from the cache.
    this->failuresLeft = 1;
    int32_t version = 77;
    ndk::ScopedAStatus failed = this->proxy->getInterfaceVersion(&version);
    EXPECT_EQ(EX_ILLEGAL_STATE, failed.getExceptionCode());
    EXPECT_EQ(77, version) << "a failed call leaves the result untouched";
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(this->proxy->getInterfaceVersion(&version).isOk());
        EXPECT_EQ(1, version);
    }
    EXPECT_EQ(2, this->remote.count(kVersionCode));
}

// Bodies after an OK header that hold no readable version or hash.
const struct {
    const char* what;
    transaction_code_t code;
    void (*write)(AParcel*);
} kUnreadableBodies[] = {
        {"a version that is not there", kVersionCode, [](AParcel*) {}},
        {"a hash that is not there", kHashCode, [](AParcel*) {}},
        {"a hash whose length runs past the end", kHashCode,
         [](AParcel* p) {
             // The first int32 is read as a length of 100, and the second leaves just 4 bytes
             // behind it. The null hash below uses a length of -1, which a plain string result
             // cannot hold.
             AParcel_writeInt32(p, 100);
             AParcel_writeInt32(p, 0);
         }},
        {"a null hash", kHashCode, [](AParcel* p) { AParcel_writeInt32(p, -1); }},
};

TYPED_TEST(ScriptedFamily, AnOkAnswerWithAnUnreadableBodyFailsAndIsAskedAgain) {
    ASSERT_NE(nullptr, this->proxy);
    for (const auto& body : kUnreadableBodies) {
        SCOPED_TRACE(body.what);
        // The count is taken again for each body. The hash bodies follow one another, and each
        // must cost one more transaction, which shows that the unreadable answer before it was not
        // cached.
        const int before = this->remote.count(body.code);
        this->unreadableBody = body.write;
        if (body.code == kVersionCode) {
            int32_t version = 77;
            EXPECT_NE(STATUS_OK, this->proxy->getInterfaceVersion(&version).getStatus());
            EXPECT_EQ(77, version);
        } else {
            std::string hash = "untouched";
            EXPECT_NE(STATUS_OK, this->proxy->getInterfaceHash(&hash).getStatus());
            EXPECT_EQ("untouched", hash);
        }
        EXPECT_EQ(before + 1, this->remote.count(body.code));
    }
    // The next call asks again, and only its fully read answer is kept.
    const int versions = this->remote.count(kVersionCode);
    // Two rounds follow, yet the counts may rise by just one: the first round asks the remote and
    // the second uses the cache.
    const int hashes = this->remote.count(kHashCode);
    for (int i = 0; i < 2; ++i) {
        int32_t version = 0;
        std::string hash;
        ASSERT_TRUE(this->proxy->getInterfaceVersion(&version).isOk());
        ASSERT_TRUE(this->proxy->getInterfaceHash(&hash).isOk());
        EXPECT_EQ(1, version);
        EXPECT_EQ(kHash, hash);
    }
    EXPECT_EQ(versions + 1, this->remote.count(kVersionCode));
    EXPECT_EQ(hashes + 1, this->remote.count(kHashCode));
}

// The proxy takes a stored version of -1 to mean that nothing is cached. A remote that really
// answers -1 is therefore asked on all three calls, and each call still succeeds.
TYPED_TEST(ScriptedFamily, AnAnswerOfMinusOneIsAskedAgain) {
    this->versionAnswer = -1;
    int32_t version = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(this->proxy->getInterfaceVersion(&version).isOk());
        EXPECT_EQ(-1, version);
    }
    EXPECT_EQ(3, this->remote.count(kVersionCode));
}

TYPED_TEST(ScriptedFamily, AnUnknownMetaCodeFallsBackWithoutCaching) {
    this->knowsNothing = true;
    int32_t version = 9;
    ndk::ScopedAStatus status = this->proxy->getInterfaceVersion(&version);
    // Tests share the process-wide slot, so a default may already be installed. The failing
    // answer, which leaves version at 9, is checked just when there is none.
    if (TypeParam::I::getDefaultImpl() == nullptr) {
        EXPECT_EQ(STATUS_UNKNOWN_TRANSACTION, status.getStatus());
        EXPECT_EQ(9, version);
    }
    ASSERT_TRUE(TypeParam::I::setDefaultImpl(ndk::SharedRefBase::make<typename TypeParam::Default>()));
    std::string hash = "untouched";
    EXPECT_TRUE(this->proxy->getInterfaceVersion(&version).isOk());
    EXPECT_TRUE(this->proxy->getInterfaceHash(&hash).isOk());
    EXPECT_EQ(0, version) << "the default implementation's answer";
    EXPECT_EQ("", hash);
    // The remote now knows the codes. Had the default's 0 and empty hash been cached, the next two
    // calls would repeat them instead of asking the remote.
    this->knowsNothing = false;
    EXPECT_TRUE(this->proxy->getInterfaceVersion(&version).isOk());
    EXPECT_TRUE(this->proxy->getInterfaceHash(&hash).isOk());
    EXPECT_EQ(1, version) << "a fallback answer is not cached";
    EXPECT_EQ(kHash, hash);
}

TYPED_TEST(ScriptedFamily, ADeadRemoteAnswersDeadObjectWithoutFallback) {
    // The default is installed so that a wrong fallback would show: it would return OK and set
    // version to 0. The proxy must fall back on an unknown transaction and not on a dead object,
    // so version stays 9.
    ASSERT_TRUE(TypeParam::I::setDefaultImpl(ndk::SharedRefBase::make<typename TypeParam::Default>()));
    ABinderHost_killLoopback(this->remote.binder().get());
    EXPECT_FALSE(AIBinder_isAlive(this->remote.binder().get()));
    int32_t version = 9;
    EXPECT_EQ(STATUS_DEAD_OBJECT, this->proxy->getInterfaceVersion(&version).getStatus());
    EXPECT_EQ(9, version);
}

// The default slot is process-wide; these run in a fresh process so that nothing installed it before.
using DefaultSlotDeathTest = ::testing::Test;

// Runs in a child process and reports through its exit code: 0 for success, and 1 to 5 for the
// step that failed. The first check needs an empty slot. After that a null is refused and leaves
// the current default in place, while a second object replaces the first.
template <typename I, typename Default>
void exerciseTheSlot() {
    if (I::getDefaultImpl() != nullptr) _exit(1);
    if (I::setDefaultImpl(nullptr)) _exit(2);
    auto first = ndk::SharedRefBase::make<Default>();
    auto second = ndk::SharedRefBase::make<Default>();
    if (!I::setDefaultImpl(first) || I::getDefaultImpl() != first) _exit(3);
    if (I::setDefaultImpl(nullptr) || I::getDefaultImpl() != first) _exit(4);
    if (!I::setDefaultImpl(second) || I::getDefaultImpl() != second) _exit(5);
    _exit(0);
}

TEST(DefaultSlotDeathTest, SetAndGetPerFamily) {
    // The threadsafe style starts the test binary anew for each child, so the slot is empty there
    // whatever earlier tests installed. A child that was merely forked would inherit a filled slot
    // and exit with 1.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's first argument.
    EXPECT_EXIT((exerciseTheSlot<ITouchscreen, ITouchscreenDefault>()), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT((exerciseTheSlot<ITPCallback, ITPCallbackDefault>()), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT((exerciseTheSlot<ITPGripCallback, ITPGripCallbackDefault>()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tptest
