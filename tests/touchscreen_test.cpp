// The touchscreen service interface end to end: its 23 operations through a proxy and the dispatch, the out
// arrays, the records, the callbacks registered through it, and what a proxy does with bad replies.
#include <aidl/vendor/quarn/hardware/tp/BpTouchscreen.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "doubles.h"
#include "runtime_calls.h"
#include "support.h"

namespace tptest {
namespace {

using namespace aidl::vendor::quarn::hardware::tp;

// These overloads render every value the tests compare as text. The bool one is needed because
// without it a bool would pick the int32_t version and print as 0 or 1 instead of false or true.
std::string str(int32_t v) { return std::to_string(v); }
std::string str(bool v) { return v ? "true" : "false"; }
std::string str(const ITPIntString& r) { return "{" + std::to_string(r.intValue) + ",\"" + r.stringValue + "\"}"; }
std::string str(const std::vector<int32_t>& v) { return join(v); }

// What a caller's variables hold before a call; a call that fails leaves them so.
constexpr int32_t kInt = -77;
// Formatted by str, this record reads {-77,"untouched"}, the text in kUntouchedRecord. The two
// must change together.
ITPIntString untouchedRecord() {
    ITPIntString r;
    r.intValue = kInt;
    r.stringValue = "untouched";
    return r;
}

// One operation: how to call it, what the recording service sees, what the caller gets back, and what the
// caller's variables hold when the call fails.
struct Row {
    // Used only to label failures through SCOPED_TRACE.
    const char* name;
    // Compared with the codes that actually leave the proxy, so a renumbered operation fails even
    // if both ends of the loopback agree with each other.
    transaction_code_t code;
    // Writes the formatted variables to the string whatever the status is, which lets one row
    // serve both the success and the failure tests.
    std::function<ndk::ScopedAStatus(ITouchscreen&, std::string*)> call;
    // The service's own text for the call, with its arguments in order. An out array shows up by
    // its size and the elements the service was handed.
    std::string arrived;
    std::string answered;
    std::string untouched;
};

// Calls f with a result variable that starts as initial, and formats what it holds afterwards.
template <typename R, typename F>
std::function<ndk::ScopedAStatus(ITouchscreen&, std::string*)> with(R initial, F f) {
    // Both captures are copies, because the returned function lives on in the static table long
    // after the arguments of with are gone.
    return [initial, f](ITouchscreen& ts, std::string* out) {
        // A fresh copy for each call, so a value written in one test cannot leak into the next run
        // of the same row.
        R result = initial;
        ndk::ScopedAStatus status = f(ts, &result);
        *out = str(result);
        return status;
    };
}
template <typename F>
auto withInt(F f) {
    return with(kInt, f);
}
// The starting value is true because every bool row expects false as its answer. A result that was
// not written therefore reads "true" and cannot pass for an answered one.
template <typename F>
auto withBool(F f) {
    return with(true, f);
}
template <typename F>
auto withRecord(F f) {
    return with(untouchedRecord(), f);
}
// Array operations have two outputs, so they need their own wrapper. Here the bool is true both
// before and after a good call; the array part is what tells the two apart, "true [1]" when
// answered against "true [-77]" when left alone.
template <typename F>
std::function<ndk::ScopedAStatus(ITouchscreen&, std::string*)> withArray(F f) {
    return [f](ITouchscreen& ts, std::string* out) {
        // The single element decides the size that is sent, which is 1. Its value -77 stays with
        // the caller: across the proxy the service is given a zero element, hence "size 1 [0]" in
        // the array rows.
        std::vector<int32_t> data = {kInt};
        bool result = true;
        ndk::ScopedAStatus status = f(ts, &data, &result);
        *out = str(result) + " " + str(data);
        return status;
    };
}

// These texts must match what str makes of the starting values in withInt, withBool, withRecord
// and withArray.
const std::string kUntouchedInt = "-77";
const std::string kUntouchedBool = "true";
const std::string kUntouchedRecord = "{-77,\"untouched\"}";
const std::string kUntouchedArray = "true [-77]";

const std::vector<Row>& rows() {
    using T = ITouchscreen;
    static const std::vector<Row> table = {
            {"hwSetFeatureConfig", 1, withInt([](T& t, int32_t* r) { return t.hwSetFeatureConfig(3, "cfg", r); }),
             "hwSetFeatureConfig(3,\"cfg\")", "1006", kUntouchedInt},
            {"hwTsCalibrationTest", 2, withRecord([](T& t, ITPIntString* r) { return t.hwTsCalibrationTest(2, r); }),
             "hwTsCalibrationTest(2)", "{2,\"answer to hwTsCalibrationTest\"}", kUntouchedRecord},
            {"hwTsCapacitanceMmiTest", 3, withRecord([](T& t, ITPIntString* r) { return t.hwTsCapacitanceMmiTest(r); }),
             "hwTsCapacitanceMmiTest()", "{3,\"answer to hwTsCapacitanceMmiTest\"}", kUntouchedRecord},
            {"hwTsCapacitanceRunningTest", 4,
             withRecord([](T& t, ITPIntString* r) { return t.hwTsCapacitanceRunningTest(4, r); }),
             "hwTsCapacitanceRunningTest(4)", "{4,\"answer to hwTsCapacitanceRunningTest\"}", kUntouchedRecord},
            {"hwTsGetChipInfo", 5, withRecord([](T& t, ITPIntString* r) { return t.hwTsGetChipInfo(r); }),
             "hwTsGetChipInfo()", "{5,\"answer to hwTsGetChipInfo\"}", kUntouchedRecord},
            {"hwTsGetEasyWakeupGestureData", 6,
             withArray([](T& t, std::vector<int32_t>* d, bool* r) { return t.hwTsGetEasyWakeupGestureData(d, r); }),
             "hwTsGetEasyWakeupGestureData(size 1)", "true [1]", kUntouchedArray},
            {"hwTsGetGripData", 7,
             withArray([](T& t, std::vector<int32_t>* d, bool* r) { return t.hwTsGetGripData(d, r); }),
             "hwTsGetGripData(size 1)", "true [1]", kUntouchedArray},
            {"hwTsGetRoiData", 8,
             withArray([](T& t, std::vector<int32_t>* d, bool* r) { return t.hwTsGetRoiData(d, r); }),
             "hwTsGetRoiData(size 1)", "true [1]", kUntouchedArray},
            {"hwTsRunCommand", 9,
             withRecord([](T& t, ITPIntString* r) { return t.hwTsRunCommand("calibrate", "now", r); }),
             "hwTsRunCommand(\"calibrate\",\"now\")", "{9,\"answer to hwTsRunCommand calibrate now\"}",
             kUntouchedRecord},
            {"hwTsSetAftAlgoOrientation", 10,
             withInt([](T& t, int32_t* r) { return t.hwTsSetAftAlgoOrientation(10, r); }),
             "hwTsSetAftAlgoOrientation(10)", "1010", kUntouchedInt},
            {"hwTsSetAftAlgoState", 11, withInt([](T& t, int32_t* r) { return t.hwTsSetAftAlgoState(11, r); }),
             "hwTsSetAftAlgoState(11)", "1011", kUntouchedInt},
            {"hwTsSetAftConfig", 12, withInt([](T& t, int32_t* r) { return t.hwTsSetAftConfig("aft", r); }),
             "hwTsSetAftConfig(\"aft\")", "1003", kUntouchedInt},
            {"hwTsSetCallback", 13, withInt([](T& t, int32_t* r) { return t.hwTsSetCallback(nullptr, r); }),
             "hwTsSetCallback(null)", "1013", kUntouchedInt},
            {"hwTsSetCoverMode", 14, withBool([](T& t, bool* r) { return t.hwTsSetCoverMode(false, r); }),
             "hwTsSetCoverMode(false)", "false", kUntouchedBool},
            {"hwTsSetCoverWindowSize", 15,
             withBool([](T& t, bool* r) { return t.hwTsSetCoverWindowSize(false, 10, 20, 30, 40, r); }),
             "hwTsSetCoverWindowSize(false,10,20,30,40)", "false", kUntouchedBool},
            {"hwTsSetDozeMode", 16, withBool([](T& t, bool* r) { return t.hwTsSetDozeMode(15, 17, 18, r); }),
             "hwTsSetDozeMode(15,17,18)", "false", kUntouchedBool},
            {"hwTsSetEasyWakeupGesture", 17, withBool([](T& t, bool* r) { return t.hwTsSetEasyWakeupGesture(17, r); }),
             "hwTsSetEasyWakeupGesture(17)", "false", kUntouchedBool},
            {"hwTsSetEasyWakeupGestureReportEnable", 18,
             withBool([](T& t, bool* r) { return t.hwTsSetEasyWakeupGestureReportEnable(false, r); }),
             "hwTsSetEasyWakeupGestureReportEnable(false)", "false", kUntouchedBool},
            {"hwTsSetGloveMode", 19, withBool([](T& t, bool* r) { return t.hwTsSetGloveMode(false, r); }),
             "hwTsSetGloveMode(false)", "false", kUntouchedBool},
            {"hwTsSetGripCallback", 20, withInt([](T& t, int32_t* r) { return t.hwTsSetGripCallback(nullptr, r); }),
             "hwTsSetGripCallback(null)", "1020", kUntouchedInt},
            {"hwTsSetRoiEnable", 21, withBool([](T& t, bool* r) { return t.hwTsSetRoiEnable(false, r); }),
             "hwTsSetRoiEnable(false)", "false", kUntouchedBool},
            {"hwTsSnrTest", 22, withInt([](T& t, int32_t* r) { return t.hwTsSnrTest(r); }), "hwTsSnrTest()", "1022",
             kUntouchedInt},
            {"hwTsStylusCalibrationMmiTest", 23,
             withRecord([](T& t, ITPIntString* r) { return t.hwTsStylusCalibrationMmiTest(r); }),
             "hwTsStylusCalibrationMmiTest()", "{23,\"answer to hwTsStylusCalibrationMmiTest\"}", kUntouchedRecord},
    };
    return table;
}

// A service and a client's proxy for it across a loopback.
class Touchscreen : public ::testing::Test {
   protected:
    // Declaration order matters: remote is made from service and proxy from remote, and members
    // are initialised in this order. Each test gets a new fixture, so the service's call count
    // starts afresh and counts such as 23 or 0 can be exact.
    std::shared_ptr<RecordingTouchscreen> service = ndk::SharedRefBase::make<RecordingTouchscreen>();
    // SpAIBinder adopts the pointer it is given without adding a reference. The temporary from
    // asBinder() lives until the end of this initialiser, long enough for the loopback to be made
    // from it.
    ndk::SpAIBinder remote{ABinderHost_newLoopback(service->asBinder().get())};
    std::shared_ptr<ITouchscreen> proxy = ITouchscreen::fromBinder(remote);
};

// Checks the whole round trip: the arguments unpacked on the service side and the results unpacked
// on the caller's side.
TEST_F(Touchscreen, EveryOperationArrivesAndAnswers) {
    ASSERT_EQ(23u, rows().size());
    // If fromBinder had returned the service object itself, the calls would skip the parcels and
    // the rest of this test would prove nothing about them.
    ASSERT_TRUE(proxy->isRemote());
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        std::string answered;
        ndk::ScopedAStatus status = row.call(*proxy, &answered);
        EXPECT_TRUE(status.isOk()) << status.getDescription();
        EXPECT_EQ(row.arrived, service->last());
        EXPECT_EQ(row.answered, answered);
    }
    // The total shows that no operation reached the service twice, which comparing only last()
    // would miss.
    EXPECT_EQ(23u, service->count());
}

TEST_F(Touchscreen, AnErrorStatusComesBackWithTheCallersVariablesUntouched) {
    // The recording service writes its values even when it answers with an error, so this also
    // checks that those values are not carried back to the caller.
    service->answerWith(-6);
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        std::string left;
        ndk::ScopedAStatus status = row.call(*proxy, &left);
        EXPECT_EQ(EX_SERVICE_SPECIFIC, status.getExceptionCode());
        EXPECT_EQ(-6, status.getServiceSpecificError());
        EXPECT_EQ(row.untouched, left);
        // The call must still have arrived, which shows that the error came from the service and
        // not from a failed transaction.
        EXPECT_EQ(row.arrived, service->last());
    }
}

TEST_F(Touchscreen, InOneProcessTheServiceItselfAnswers) {
    // The service's own binder is used here instead of the loopback, so no proxy comes between and
    // the calls are plain virtual calls.
    std::shared_ptr<ITouchscreen> local = ITouchscreen::fromBinder(service->asBinder());
    // The cast brings both sides to the interface pointer type, making this a check of object
    // identity.
    ASSERT_EQ(static_cast<ITouchscreen*>(service.get()), local.get());
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        std::string answered;
        EXPECT_TRUE(row.call(*local, &answered).isOk());
        // Only the answers are compared. In a direct call the service is handed the caller's own
        // array, so row.arrived with its "[0]" would not fit the array rows.
        EXPECT_EQ(row.answered, answered);
    }
}

TEST(TouchscreenWire, EachOperationSendsItsCodeOnce) {
    // This remote refuses every code, so each call ends after its transaction and the recorded
    // codes are exactly what the proxy sent.
    ScriptedRemote unknowing(ITouchscreen::descriptor, [](transaction_code_t, const AParcel*, AParcel*) {
        return static_cast<binder_status_t>(STATUS_UNKNOWN_TRANSACTION);
    });
    auto proxy = ITouchscreen::fromBinder(unknowing.binder());
    ASSERT_NE(nullptr, proxy);
    std::vector<transaction_code_t> expected;
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        std::string left;
        EXPECT_EQ(STATUS_UNKNOWN_TRANSACTION, row.call(*proxy, &left).getStatus());
        EXPECT_EQ(row.untouched, left);
        expected.push_back(row.code);
    }
    // Comparing the full sequence catches a wrong code, a repeated one and an extra transaction
    // alike.
    EXPECT_EQ(expected, unknowing.codes());
}

TEST_F(Touchscreen, EveryCallIsTwoWayWithTheVendorFlag) {
    // Must exist before the first call, since the list compared at the end has to hold all the
    // transactions of this test.
    RuntimeCalls calls;
    std::vector<SentTransaction> expected;
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        std::string answered;
        EXPECT_TRUE(row.call(*proxy, &answered).isOk());
        // The flags are compared as a whole value. The one-way bit, 0x01, is not in 0x10000000, so
        // a call sent one-way would differ.
        expected.push_back({remote.get(), row.code, 0x10000000});
    }
    // The version and hash queries are transactions too and must carry the same flags. They come
    // after the loop because the lists are compared in order.
    int32_t version = 0;
    std::string hash;
    EXPECT_TRUE(proxy->getInterfaceVersion(&version).isOk());
    EXPECT_TRUE(proxy->getInterfaceHash(&hash).isOk());
    expected.push_back({remote.get(), kVersionCode, 0x10000000});
    expected.push_back({remote.get(), kHashCode, 0x10000000});
    EXPECT_EQ(expected, calls.transactionsOn(remote.get()));
}

TEST(TouchscreenWire, RequestsCarryTheInputsInArgumentOrder) {
    std::vector<std::vector<uint8_t>> requests;
    ScriptedRemote capture(ITouchscreen::descriptor, [&](transaction_code_t, const AParcel* in, AParcel* out) {
        // On entry the read position is already past the interface header. Starting from it leaves
        // just the arguments, which is why an operation without inputs gives an empty body.
        const int32_t from = AParcel_getDataPosition(in);
        std::vector<uint8_t> body(static_cast<size_t>(AParcel_getDataSize(in) - from));
        AParcel_marshal(in, body.data(), static_cast<size_t>(from), body.size());
        requests.push_back(body);
        // An error reply makes the proxy stop after the status, so the script needs no results for
        // the four different operations. The callers below ignore the status for the same reason.
        return replyError(out, EX_UNSUPPORTED_OPERATION);
    });
    auto proxy = ITouchscreen::fromBinder(capture.binder());
    bool b = false;
    ITPIntString r;
    // Five elements with a recognisable value: if the contents were sent along with the size, the
    // request would be longer than a single int32.
    std::vector<int32_t> five(5, 9);
    (void)proxy->hwTsSetCoverWindowSize(true, 10, 20, 30, 40, &b);
    (void)proxy->hwTsRunCommand("first", "second", &r);
    (void)proxy->hwTsGetGripData(&five, &b);
    int32_t snr = 0;
    (void)proxy->hwTsSnrTest(&snr);

    // The expected bytes come from the parcel writer itself, so the test fixes the order and types
    // of the arguments without spelling out how a parcel encodes them. A new parcel has no
    // interface header, so marshalling starts at 0.
    auto expect = [](const std::function<void(AParcel*)>& write) {
        ndk::ScopedAParcel p(AParcel_create());
        write(p.get());
        std::vector<uint8_t> out(static_cast<size_t>(AParcel_getDataSize(p.get())));
        AParcel_marshal(p.get(), out.data(), 0, out.size());
        return out;
    };
    ASSERT_EQ(4u, requests.size());
    // The four numbers differ from each other so that two swapped arguments change the bytes.
    EXPECT_EQ(expect([](AParcel* p) {
                  AParcel_writeBool(p, true);
                  for (int32_t v : {10, 20, 30, 40}) AParcel_writeInt32(p, v);
              }),
              requests[0]);
    EXPECT_EQ(expect([](AParcel* p) {
                  AParcel_writeString(p, "first", 5);
                  AParcel_writeString(p, "second", 6);
              }),
              requests[1]);
    EXPECT_EQ(expect([](AParcel* p) { AParcel_writeInt32(p, 5); }), requests[2]) << "an out array sends its size";
    // hwTsSnrTest takes no input, so nothing may follow the header.
    EXPECT_TRUE(requests[3].empty());
    EXPECT_EQ((std::vector<int32_t>(5, 9)), five);
}

TEST(TouchscreenDefault, EveryOperationIsUnknownAndLeavesTheResultsAlone) {
    // Called directly, with no binder or proxy involved: the status comes from the default class's
    // own methods.
    auto fallback = ndk::SharedRefBase::make<ITouchscreenDefault>();
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        std::string left;
        EXPECT_EQ(STATUS_UNKNOWN_TRANSACTION, row.call(*fallback, &left).getStatus());
        EXPECT_EQ(row.untouched, left);
    }
}

TEST(TouchscreenFallback, AServiceThatKnowsSomeCodesIsCompletedByTheDefault) {
    ScriptedRemote partial(ITouchscreen::descriptor, [](transaction_code_t code, const AParcel*, AParcel* out) {
        // The cast gives both return statements the same type. Without it the lambda's return type
        // could not be deduced, as the status constant is an enumerator.
        if (code != 19) return static_cast<binder_status_t>(STATUS_UNKNOWN_TRANSACTION);
        return replyOk(out, [](AParcel* p) { AParcel_writeBool(p, false); });
    });
    // The default is state of the whole process, not of this proxy, and it remains installed after
    // the test ends.
    ASSERT_TRUE(ITouchscreen::setDefaultImpl(ndk::SharedRefBase::make<ITouchscreenDefault>()));
    auto proxy = ITouchscreen::fromBinder(partial.binder());
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        std::string left;
        ndk::ScopedAStatus status = row.call(*proxy, &left);
        // The variable for code 19 starts as true, so "false" can only have come from the scripted
        // reply.
        if (row.code == 19) {
            EXPECT_TRUE(status.isOk());
            EXPECT_EQ("false", left);
        } else {
            EXPECT_EQ(STATUS_UNKNOWN_TRANSACTION, status.getStatus());
            EXPECT_EQ(row.untouched, left);
        }
        EXPECT_EQ(1, partial.count(row.code)) << "no second transaction";
    }
}

TEST(TouchscreenFallback, TheInstalledDefaultAnswersWithItsOwnStatusAndValues) {
    ScriptedRemote unknowing(ITouchscreen::descriptor, [](transaction_code_t, const AParcel*, AParcel*) {
        return static_cast<binder_status_t>(STATUS_UNKNOWN_TRANSACTION);
    });
    auto fallback = ndk::SharedRefBase::make<RecordingTouchscreen>();
    fallback->answerWith(-5);  // it still writes its values
    ASSERT_TRUE(ITouchscreen::setDefaultImpl(fallback));
    auto proxy = ITouchscreen::fromBinder(unknowing.binder());
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        std::string left;
        ndk::ScopedAStatus status = row.call(*proxy, &left);
        EXPECT_EQ(EX_SERVICE_SPECIFIC, status.getExceptionCode());
        EXPECT_EQ(-5, status.getServiceSpecificError());
        EXPECT_EQ(row.answered, left);
        // The default receives the caller's own variables: an out array as the caller holds it.
        std::string arrived = row.arrived;
        if (size_t at = arrived.find("size 1"); at != std::string::npos) arrived.replace(at, 6, "size 1 [-77]");
        EXPECT_EQ(arrived, fallback->last());
        EXPECT_EQ(1, unknowing.count(row.code)) << "sent once, then answered by the default";
    }
    EXPECT_EQ(rows().size(), fallback->count());
    ASSERT_TRUE(ITouchscreen::setDefaultImpl(ndk::SharedRefBase::make<ITouchscreenDefault>()));
}

TEST_F(Touchscreen, OutArraysSendTheirSizeAndTakeTheAnswersLength) {
    struct Case {
        size_t callerLength;
        size_t answerLength;
    };
    for (Case c : {Case{5, 10}, Case{5, 0}, Case{0, 3}, Case{3, 3}}) {
        SCOPED_TRACE(std::to_string(c.callerLength) + " -> " + std::to_string(c.answerLength));
        service->setArrayAnswerLength(c.answerLength);
        std::vector<int32_t> data(c.callerLength, 42);
        bool result = false;
        ASSERT_TRUE(proxy->hwTsGetGripData(&data, &result).isOk());
        EXPECT_TRUE(result);
        EXPECT_EQ("hwTsGetGripData(size " + std::to_string(c.callerLength) + ")", service->last()) << "zero-filled";
        std::vector<int32_t> expected(c.answerLength);
        for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<int32_t>(i * 3 + 1);
        EXPECT_EQ(expected, data);
    }
}

TEST_F(Touchscreen, OutArraySizesAreCheckedOnArrival) {
    struct Case {
        int32_t size;
        binder_status_t status;
    };
    service->setArrayAnswerLength(SIZE_MAX);  // answers with the length that arrived
    ndk::SpAIBinder binder = service->asBinder();
    for (transaction_code_t code : {6u, 7u, 8u}) {
        for (Case c : {Case{-1, STATUS_UNEXPECTED_NULL}, Case{INT32_MIN, STATUS_UNEXPECTED_NULL},
                       Case{1000001, STATUS_NO_MEMORY}, Case{0, STATUS_OK}, Case{1000000, STATUS_OK}}) {
            SCOPED_TRACE("code " + std::to_string(code) + " size " + std::to_string(c.size));
            const size_t callsBefore = service->count();
            ndk::ScopedAParcel request = newRequest(binder.get());
            AParcel_writeInt32(request.get(), c.size);
            Reply reply = transact(binder.get(), code, std::move(request));
            EXPECT_EQ(c.status, reply.status);
            if (c.status != STATUS_OK) {
                EXPECT_EQ(callsBefore, service->count()) << "the implementation is not called";
                continue;
            }
            ASSERT_TRUE(readStatus(reply.parcel.get()).isOk());
            bool result = false;
            std::vector<int32_t> data;
            EXPECT_EQ(STATUS_OK, AParcel_readBool(reply.parcel.get(), &result));
            EXPECT_EQ(STATUS_OK,
                      AParcel_readInt32Array(reply.parcel.get(), &data, ndk::AParcel_stdVectorAllocator<int32_t>));
            EXPECT_TRUE(result);
            EXPECT_EQ(static_cast<size_t>(c.size), data.size());
        }
    }
}

TEST_F(Touchscreen, ARequestAnsweredWithoutValuesOnError) {
    service->answerWith(-6);
    ndk::SpAIBinder binder = service->asBinder();
    ndk::ScopedAParcel request = newRequest(binder.get());
    // The one argument of code 2; without it the request would be refused before reaching the
    // service.
    AParcel_writeInt32(request.get(), 2);
    Reply reply = transact(binder.get(), 2, std::move(request));
    // The transaction itself succeeds. The service's error travels inside the reply's status
    // header, so the two have to be checked separately.
    ASSERT_EQ(STATUS_OK, reply.status);
    ndk::ScopedAStatus status = readStatus(reply.parcel.get());
    EXPECT_EQ(-6, status.getServiceSpecificError());
    // After reading the header the position is already at the end, so the record that the service
    // filled in was not written to the reply.
    EXPECT_EQ(reply.size(), AParcel_getDataPosition(reply.parcel.get())) << "the status header alone";
}

TEST_F(Touchscreen, AKnownCodeAnswersWithTheHeaderThenTheResult) {
    ndk::SpAIBinder binder = service->asBinder();
    ndk::ScopedAParcel request = newRequest(binder.get());
    // Uses true where the table's row uses false, so both values of the bool are seen to pass
    // through in each direction.
    AParcel_writeBool(request.get(), true);
    Reply reply = transact(binder.get(), 19, std::move(request));
    ASSERT_EQ(STATUS_OK, reply.status);
    ASSERT_TRUE(readStatus(reply.parcel.get()).isOk());
    bool result = false;
    EXPECT_EQ(STATUS_OK, AParcel_readBool(reply.parcel.get(), &result));
    EXPECT_TRUE(result);
    // Nothing may follow the bool.
    EXPECT_EQ(reply.size(), AParcel_getDataPosition(reply.parcel.get()));
    EXPECT_EQ("hwTsSetGloveMode(true)", service->last());
}

TEST_F(Touchscreen, ShortRequestsAreRefusedWithoutCallingTheService) {
    struct Case {
        const char* name;
        transaction_code_t code;
        std::function<void(AParcel*)> write;
        binder_status_t status;  // the failing read's
    };
    // Each request stops at a different kind of argument. For code 15, the bool and two numbers
    // are read and the third number fails; for code 1, the number is read and the string fails. A
    // null string is complete data but not allowed, hence its different status.
    const Case cases[] = {
            {"1: no string", 1, [](AParcel* p) { AParcel_writeInt32(p, 1); }, STATUS_NOT_ENOUGH_DATA},
            {"2: empty", 2, [](AParcel*) {}, STATUS_NOT_ENOUGH_DATA},
            {"6: no size", 6, [](AParcel*) {}, STATUS_NOT_ENOUGH_DATA},
            {"9: second string missing", 9, [](AParcel* p) { AParcel_writeString(p, "cmd", 3); },
             STATUS_NOT_ENOUGH_DATA},
            {"12: null string", 12, [](AParcel* p) { AParcel_writeString(p, nullptr, -1); }, STATUS_UNEXPECTED_NULL},
            {"13: no binder", 13, [](AParcel*) {}, STATUS_NOT_ENOUGH_DATA},
            {"13: an int where the binder goes", 13, [](AParcel* p) { AParcel_writeInt32(p, 1); },
             STATUS_NOT_ENOUGH_DATA},
            {"15: bool and two int32", 15,
             [](AParcel* p) {
                 AParcel_writeBool(p, true);
                 AParcel_writeInt32(p, 1);
                 AParcel_writeInt32(p, 2);
             },
             STATUS_NOT_ENOUGH_DATA},
            {"16: two int32", 16,
             [](AParcel* p) {
                 AParcel_writeInt32(p, 1);
                 AParcel_writeInt32(p, 2);
             },
             STATUS_NOT_ENOUGH_DATA},
            {"19: empty", 19, [](AParcel*) {}, STATUS_NOT_ENOUGH_DATA},
            {"20: no binder", 20, [](AParcel*) {}, STATUS_NOT_ENOUGH_DATA},
    };
    ndk::SpAIBinder binder = service->asBinder();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ndk::ScopedAParcel request = newRequest(binder.get());
        c.write(request.get());
        Reply reply = transact(binder.get(), c.code, std::move(request));
        EXPECT_EQ(c.status, reply.status);
        // A refused request gives back no reply parcel at all, in contrast to a service error,
        // which comes in a normal reply.
        EXPECT_EQ(nullptr, reply.parcel.get());
    }
    // Checked once after the loop: a single call let through by any case would make it nonzero.
    EXPECT_EQ(0u, service->count());
}

TEST_F(Touchscreen, TheServiceReachesTheCallbacksRegisteredThroughIt) {
    auto touch = ndk::SharedRefBase::make<RecordingCallback>();
    auto grip = ndk::SharedRefBase::make<RecordingGripCallback>();
    int32_t result = 0;
    ASSERT_TRUE(proxy->hwTsSetCallback(touch, &result).isOk());
    EXPECT_EQ(1013, result);
    EXPECT_EQ("hwTsSetCallback(proxy)", service->last());
    ASSERT_TRUE(proxy->hwTsSetGripCallback(grip, &result).isOk());
    EXPECT_EQ(1020, result);
    EXPECT_EQ("hwTsSetGripCallback(proxy)", service->last());

    ASSERT_NE(nullptr, service->callback());
    ASSERT_NE(nullptr, service->gripCallback());
    EXPECT_TRUE(service->callback()->notifyTHPEvents(1, 2).isOk());
    EXPECT_TRUE(service->callback()->notifyTPEvents(3, 4, "long press").isOk());
    EXPECT_TRUE(service->gripCallback()->notifyGripEvents({5, 6, 7}).isOk());
    EXPECT_EQ((std::vector<std::string>{"notifyTHPEvents(1,2)", "notifyTPEvents(3,4,\"long press\")"}), touch->calls());
    EXPECT_EQ((std::vector<std::string>{"notifyGripEvents([5,6,7])"}), grip->calls());

    // Registered again, the same callback reaches the service as the same proxy binder.
    AIBinder* first = service->callback()->asBinder().get();
    ASSERT_TRUE(proxy->hwTsSetCallback(touch, &result).isOk());
    EXPECT_EQ(first, service->callback()->asBinder().get());

    // An empty reference is passed on, and the service lets go of the client's callback.
    int before = RecordingCallback::live;
    touch.reset();
    EXPECT_EQ(before, RecordingCallback::live) << "the service's proxy keeps the callback";
    ASSERT_TRUE(proxy->hwTsSetCallback(nullptr, &result).isOk());
    EXPECT_EQ("hwTsSetCallback(null)", service->last());
    EXPECT_EQ(nullptr, service->callback());
    EXPECT_EQ(before - 1, RecordingCallback::live);
}

// Replies that a service answers wrongly.
TEST(TouchscreenReplies, BadRepliesAreReportedAndKeepWhatWasRead) {
    ScriptedRemote bad(ITouchscreen::descriptor, [](transaction_code_t code, const AParcel*, AParcel* out) {
        switch (code) {
            case 7:  // the bool, then no array
                return replyOk(out, [](AParcel* p) { AParcel_writeBool(p, true); });
            case 9:  // a record marked absent
                return replyOk(out, [](AParcel* p) { AParcel_writeInt32(p, 0); });
            case 8:  // a null array
                return replyOk(out, [](AParcel* p) {
                    AParcel_writeBool(p, true);
                    AParcel_writeInt32Array(p, nullptr, -1);
                });
            case 22:  // no status header
                // The transaction reports success with an empty reply, so the failure appears only
                // when the proxy tries to read the status.
                return static_cast<binder_status_t>(STATUS_OK);
            default:
                return static_cast<binder_status_t>(STATUS_UNKNOWN_TRANSACTION);
        }
    });
    auto proxy = ITouchscreen::fromBinder(bad.binder());

    std::vector<int32_t> data = {1, 2};
    bool result = false;
    // The bool comes first in the reply and is stored as soon as it is read. The array read then
    // fails, so a failed call can leave one output new and the other old.
    EXPECT_EQ(STATUS_NOT_ENOUGH_DATA, proxy->hwTsGetGripData(&data, &result).getStatus());
    EXPECT_TRUE(result) << "the result read before the failure stays written";
    EXPECT_EQ((std::vector<int32_t>{1, 2}), data);

    result = false;
    // Only failure is required here; the exact status is left open.
    EXPECT_NE(STATUS_OK, proxy->hwTsGetRoiData(&data, &result).getStatus());
    EXPECT_EQ((std::vector<int32_t>{1, 2}), data) << "a null array is refused";

    ITPIntString record = untouchedRecord();
    // The int32 0 stands where a nonzero marker would announce a record. The record is not
    // nullable, so its absence is an error and the caller's copy stays as it was.
    EXPECT_EQ(STATUS_UNEXPECTED_NULL, proxy->hwTsRunCommand("a", "b", &record).getStatus());
    EXPECT_EQ(untouchedRecord(), record);

    int32_t snr = kInt;
    EXPECT_EQ(STATUS_NOT_ENOUGH_DATA, proxy->hwTsSnrTest(&snr).getStatus());
    EXPECT_EQ(kInt, snr);
}

TEST_F(Touchscreen, ADeadServiceAnswersDeadObject) {
    // Ends the remote side while the proxy still holds its binder, as when a service process dies
    // under a client.
    ABinderHost_killLoopback(remote.get());
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        std::string left;
        // The status must reach the caller as it is. An installed default steps in for unknown
        // transactions, not for a dead remote.
        EXPECT_EQ(STATUS_DEAD_OBJECT, row.call(*proxy, &left).getStatus());
        EXPECT_EQ(row.untouched, left);
    }
    EXPECT_EQ(0u, service->count());
}

}  // namespace
}  // namespace tptest
