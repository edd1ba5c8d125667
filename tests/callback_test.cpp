// The two one-way event callbacks: what a proxy sends, what the stub delivers and what it refuses.
#include <aidl/vendor/quarn/hardware/tp/BpTPCallback.h>
#include <aidl/vendor/quarn/hardware/tp/BpTPGripCallback.h>
#include <gtest/gtest.h>

#include <numeric>

#include "doubles.h"
#include "runtime_calls.h"
#include "support.h"

namespace tptest {
namespace {

using namespace aidl::vendor::quarn::hardware::tp;

// A client's callbacks and the service's proxies for them, across a loopback.
class Callbacks : public ::testing::Test {
   protected:
    // The members initialise in declaration order, and later ones read earlier ones: a loopback
    // needs the object's binder, and a proxy needs the loopback. A proxy moved above its remote
    // would be made from a handle not yet constructed.
    std::shared_ptr<RecordingCallback> touch = ndk::SharedRefBase::make<RecordingCallback>();
    std::shared_ptr<RecordingGripCallback> grip = ndk::SharedRefBase::make<RecordingGripCallback>();
    ndk::SpAIBinder touchRemote{ABinderHost_newLoopback(touch->asBinder().get())};
    ndk::SpAIBinder gripRemote{ABinderHost_newLoopback(grip->asBinder().get())};
    std::shared_ptr<ITPCallback> touchProxy = ITPCallback::fromBinder(touchRemote);
    std::shared_ptr<ITPGripCallback> gripProxy = ITPGripCallback::fromBinder(gripRemote);
};

// The recorded calls are read back straight after the notifies, with no wait, so the test counts
// on the loopback having delivered a one-way event by the time the notify returns.
TEST_F(Callbacks, TouchEventsArriveUnchangedAndInOrder) {
    ASSERT_TRUE(touchProxy->isRemote());
    EXPECT_TRUE(touchProxy->notifyTHPEvents(1, -2).isOk());
    EXPECT_TRUE(touchProxy->notifyTPEvents(INT32_MIN, INT32_MAX, "swipe up").isOk());
    EXPECT_TRUE(touchProxy->notifyTPEvents(3, 4, "").isOk());
    // The length is given because a plain C string would end at the NUL and send just "nul". Here
    // 3 + 1 + 6 = 10 characters cross, and the recorder prints the NUL as \x00.
    EXPECT_TRUE(touchProxy->notifyTPEvents(5, 6, std::string("nul\0inside", 10)).isOk());
    EXPECT_EQ((std::vector<std::string>{"notifyTHPEvents(1,-2)", "notifyTPEvents(-2147483648,2147483647,\"swipe up\")",
                                        "notifyTPEvents(3,4,\"\")", "notifyTPEvents(5,6,\"nul\\x00inside\")"}),
              touch->calls());
}

TEST_F(Callbacks, GripEventsArriveUnchangedAndInOrder) {
    // 100000 values from -50000 to 49999, about 400 kB of payload, so that a long array crosses
    // whole as well as the empty and the one-element ones.
    std::vector<int32_t> many(100000);
    std::iota(many.begin(), many.end(), -50000);
    EXPECT_TRUE(gripProxy->notifyGripEvents({}).isOk());
    EXPECT_TRUE(gripProxy->notifyGripEvents({7}).isOk());
    EXPECT_TRUE(gripProxy->notifyGripEvents(many).isOk());
    EXPECT_EQ((std::vector<std::string>{"notifyGripEvents([])", "notifyGripEvents([7])",
                                        "notifyGripEvents(" + join(many) + ")"}),
              grip->calls());
}

// A one-way call carries no answer back, so the -9 that both objects return is lost to the sender
// and the proxy reports success. The counts show that the three events did arrive: two on touch
// and one on grip.
TEST_F(Callbacks, ANotifySucceedsWhateverTheImplementationAnswers) {
    touch->answerWith(-9);
    grip->answerWith(-9);
    EXPECT_TRUE(touchProxy->notifyTHPEvents(1, 2).isOk());
    EXPECT_TRUE(touchProxy->notifyTPEvents(1, 2, "x").isOk());
    EXPECT_TRUE(gripProxy->notifyGripEvents({1}).isOk());
    EXPECT_EQ(2u, touch->count());
    EXPECT_EQ(1u, grip->count());
}

// For a local binder fromBinder returns the object and not a proxy. The notify is then a plain
// virtual call, and the implementation's -9 reaches the caller, unlike across the loopback.
TEST_F(Callbacks, InOneProcessTheObjectItselfAnswers) {
    touch->answerWith(-9);
    grip->answerWith(-9);
    std::shared_ptr<ITPCallback> sameTouch = ITPCallback::fromBinder(touch->asBinder());
    std::shared_ptr<ITPGripCallback> sameGrip = ITPGripCallback::fromBinder(grip->asBinder());
    EXPECT_EQ(-9, sameTouch->notifyTHPEvents(1, 2).getServiceSpecificError());
    EXPECT_EQ(-9, sameGrip->notifyGripEvents({1}).getServiceSpecificError());
}

// The proxies were made before the kill and still hold the same remote binders. Both recorders
// must stay at zero, since a dead loopback delivers nothing even though the client objects are
// still alive here.
TEST_F(Callbacks, ANotifyToADeadClientIsADeadObject) {
    ABinderHost_killLoopback(touchRemote.get());
    ABinderHost_killLoopback(gripRemote.get());
    EXPECT_EQ(STATUS_DEAD_OBJECT, touchProxy->notifyTHPEvents(1, 2).getStatus());
    EXPECT_EQ(STATUS_DEAD_OBJECT, touchProxy->notifyTPEvents(1, 2, "x").getStatus());
    EXPECT_EQ(STATUS_DEAD_OBJECT, gripProxy->notifyGripEvents({1}).getStatus());
    EXPECT_EQ(0u, touch->count() + grip->count());
}

// Flags 0x10000001 are the vendor flag 0x10000000 with the one-way bit 1 added, which events
// carry. The meta calls wait for a reply and so carry the vendor flag alone.
TEST_F(Callbacks, EventsAreOneWayAndTheMetaCallsTwoWayWithTheVendorFlag) {
    RuntimeCalls calls;
    EXPECT_TRUE(touchProxy->notifyTHPEvents(1, 2).isOk());
    EXPECT_TRUE(touchProxy->notifyTPEvents(3, 4, "five").isOk());
    EXPECT_TRUE(gripProxy->notifyGripEvents({6}).isOk());
    int32_t version = 0;
    std::string hash;
    // The fixture's proxies are new in this test, so their version and hash caches are empty and
    // both calls really send a transaction. A proxy that had been asked before would leave the
    // meta entry out of the list.
    EXPECT_TRUE(touchProxy->getInterfaceVersion(&version).isOk());
    EXPECT_TRUE(gripProxy->getInterfaceHash(&hash).isOk());
    AIBinder* t = touchRemote.get();
    AIBinder* g = gripRemote.get();
    EXPECT_EQ((std::vector<SentTransaction>{{t, 1, 0x10000001}, {t, 2, 0x10000001}, {t, kVersionCode, 0x10000000}}),
              calls.transactionsOn(t));
    EXPECT_EQ((std::vector<SentTransaction>{{g, 1, 0x10000001}, {g, kHashCode, 0x10000000}}), calls.transactionsOn(g));
}

// Crafted requests on the local binders: refused ones never reach the implementation.
TEST_F(Callbacks, MalformedRequestsAreRefusedBeforeTheImplementation) {
    // One crafted request: the target family, the transaction code, a writer for the body after
    // the header, and the status expected from the first read that fails.
    struct Case {
        const char* name;
        bool gripFamily;
        transaction_code_t code;
        std::function<void(AParcel*)> write;
        binder_status_t status;  // the failing read's
    };
    const Case cases[] = {
            {"THP, empty", false, 1, [](AParcel*) {}, STATUS_NOT_ENOUGH_DATA},
            {"THP, one int32", false, 1, [](AParcel* p) { AParcel_writeInt32(p, 1); }, STATUS_NOT_ENOUGH_DATA},
            {"TP, no string", false, 2,
             [](AParcel* p) {
                 AParcel_writeInt32(p, 1);
                 AParcel_writeInt32(p, 2);
             },
             STATUS_NOT_ENOUGH_DATA},
            {"TP, null string", false, 2,
             [](AParcel* p) {
                 AParcel_writeInt32(p, 1);
                 AParcel_writeInt32(p, 2);
                 // A null pointer with length -1 writes a null string, which is different from an
                 // empty one. The stub reads into a string that cannot be null, so it answers
                 // STATUS_UNEXPECTED_NULL.
                 AParcel_writeString(p, nullptr, -1);
             },
             STATUS_UNEXPECTED_NULL},
            {"TP, string cut short", false, 2,
             [](AParcel* p) {
                 AParcel_writeInt32(p, 1);
                 AParcel_writeInt32(p, 2);
                 // This int32 stands where the string's length is read. It promises 100
                 // characters, but nothing follows it, so the read runs out of data.
                 AParcel_writeInt32(p, 100);
             },
             STATUS_NOT_ENOUGH_DATA},
            {"grip, empty", true, 1, [](AParcel*) {}, STATUS_NOT_ENOUGH_DATA},
            {"grip, null array", true, 1, [](AParcel* p) { AParcel_writeInt32Array(p, nullptr, -1); },
             STATUS_UNEXPECTED_NULL},
            {"grip, count beyond the data", true, 1,
             [](AParcel* p) {
                 // The first int32 is read as the element count. Three elements need 12 bytes and
                 // just one int32, 4 bytes, follows.
                 AParcel_writeInt32(p, 3);
                 AParcel_writeInt32(p, 1);
             },
             STATUS_NOT_ENOUGH_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ndk::SpAIBinder binder = c.gripFamily ? grip->asBinder() : touch->asBinder();
        // The request goes straight to the local binder, which reports the stub's status for
        // one-way calls too. The parcel is moved into transact, so a fresh one is written for each
        // flag.
        for (binder_flags_t flags : {kOneWay, kTwoWay}) {
            ndk::ScopedAParcel request = newRequest(binder.get());
            c.write(request.get());
            Reply reply = transact(binder.get(), c.code, std::move(request), flags);
            EXPECT_EQ(c.status, reply.status);
        }
    }
    EXPECT_EQ(0u, touch->count());
    EXPECT_EQ(0u, grip->count());
}

// The reply must hold zero bytes even for the two-way flag: the stub writes no status header for a
// one-way method, so the implementation's -9 has nowhere to go. The two recorded calls are one per
// flag.
TEST_F(Callbacks, ACraftedEventIsDeliveredWithAnEmptyReply) {
    touch->answerWith(-9);
    ndk::SpAIBinder binder = touch->asBinder();
    for (binder_flags_t flags : {kOneWay, kTwoWay}) {
        ndk::ScopedAParcel request = newRequest(binder.get());
        AParcel_writeInt32(request.get(), 10);
        AParcel_writeInt32(request.get(), 20);
        AParcel_writeString(request.get(), "tap", 3);
        Reply reply = transact(binder.get(), 2, std::move(request), flags);
        EXPECT_EQ(STATUS_OK, reply.status) << "the implementation's error does not change the result";
        ASSERT_NE(nullptr, reply.parcel.get());
        EXPECT_EQ(0, reply.size());
    }
    EXPECT_EQ((std::vector<std::string>{"notifyTPEvents(10,20,\"tap\")", "notifyTPEvents(10,20,\"tap\")"}),
              touch->calls());
}

// A proxy whose far side does not know the codes. One-way calls over a loopback never report the receiver's
// answer, so the proxy is put directly on the far side's local binder, which reports it.
TEST(CallbackFallback, AnUnknownNotifyGoesToTheDefaultImplementation) {
    ScriptedRemote touchSide(ITPCallback::descriptor, [](transaction_code_t, const AParcel*, AParcel*) {
        return static_cast<binder_status_t>(STATUS_UNKNOWN_TRANSACTION);
    });
    ScriptedRemote gripSide(ITPGripCallback::descriptor, [](transaction_code_t, const AParcel*, AParcel*) {
        return static_cast<binder_status_t>(STATUS_UNKNOWN_TRANSACTION);
    });
    auto touchProxy = ndk::SharedRefBase::make<BpTPCallback>(touchSide.local());
    auto gripProxy = ndk::SharedRefBase::make<BpTPGripCallback>(gripSide.local());
    // The default slot is process-wide, so the plain unknown-transaction answer can be seen only
    // while no earlier test in this process has installed a default.
    if (ITPCallback::getDefaultImpl() == nullptr) {
        EXPECT_EQ(STATUS_UNKNOWN_TRANSACTION, touchProxy->notifyTHPEvents(1, 2).getStatus());
        EXPECT_EQ(STATUS_UNKNOWN_TRANSACTION, gripProxy->notifyGripEvents({1}).getStatus());
    }

    // Taken after the guarded block, which may or may not have sent a touch call already.
    // Comparing with this count keeps the later check at exactly the two touch calls that fall
    // back.
    const size_t sentBefore = touchSide.codes().size();
    auto touchDefault = ndk::SharedRefBase::make<RecordingCallback>();
    auto gripDefault = ndk::SharedRefBase::make<RecordingGripCallback>();
    // Different errors for the two families, so that the answer shows which default produced it.
    touchDefault->answerWith(-3);
    gripDefault->answerWith(-4);
    ASSERT_TRUE(ITPCallback::setDefaultImpl(touchDefault));
    ASSERT_TRUE(ITPGripCallback::setDefaultImpl(gripDefault));
    EXPECT_EQ(-3, touchProxy->notifyTHPEvents(1, 2).getServiceSpecificError());
    EXPECT_EQ(-3, touchProxy->notifyTPEvents(3, 4, "five").getServiceSpecificError());
    EXPECT_EQ(-4, gripProxy->notifyGripEvents({6, 7}).getServiceSpecificError());
    EXPECT_EQ((std::vector<std::string>{"notifyTHPEvents(1,2)", "notifyTPEvents(3,4,\"five\")"}),
              touchDefault->calls());
    EXPECT_EQ((std::vector<std::string>{"notifyGripEvents([6,7])"}), gripDefault->calls());
    EXPECT_EQ(sentBefore + 2, touchSide.codes().size()) << "each call was sent once before falling back";

    // The library's own default implementations answer -74 again.
    ASSERT_TRUE(ITPCallback::setDefaultImpl(ndk::SharedRefBase::make<ITPCallbackDefault>()));
    // A null default is refused, so the slots can be overwritten but not emptied. Putting the
    // library's defaults in also keeps later tests in this process from reaching the recorders
    // installed above.
    ASSERT_TRUE(ITPGripCallback::setDefaultImpl(ndk::SharedRefBase::make<ITPGripCallbackDefault>()));
    EXPECT_EQ(STATUS_UNKNOWN_TRANSACTION, touchProxy->notifyTHPEvents(1, 2).getStatus());
    EXPECT_EQ(STATUS_UNKNOWN_TRANSACTION, touchProxy->notifyTPEvents(1, 2, "x").getStatus());
    EXPECT_EQ(STATUS_UNKNOWN_TRANSACTION, gripProxy->notifyGripEvents({}).getStatus());
}

}  // namespace
}  // namespace tptest
