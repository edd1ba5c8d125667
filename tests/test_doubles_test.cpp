// The installed test doubles: the mocks answer success by default and take expectations through a loopback as
// directly, the fake service keeps what it is given, answers reads from it and pushes events to callbacks, and the
// recording service answers what a test sets and counts its callbacks' deaths. (Its lines and derived answers are
// held to every operation in touchscreen_test.cpp.)
#include <aidl/vendor/quarn/hardware/tp/testing/FakeTouchscreen.h>
#include <aidl/vendor/quarn/hardware/tp/testing/Mocks.h>
#include <aidl/vendor/quarn/hardware/tp/testing/RecordingTouchscreen.h>
#include <binder_host.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace {

using aidl::vendor::quarn::hardware::tp::ITouchscreen;
using aidl::vendor::quarn::hardware::tp::ITPCallback;
using aidl::vendor::quarn::hardware::tp::ITPGripCallback;
using aidl::vendor::quarn::hardware::tp::ITPIntString;
using aidl::vendor::quarn::hardware::tp::testing::CallText;
using aidl::vendor::quarn::hardware::tp::testing::FakeTouchscreen;
using aidl::vendor::quarn::hardware::tp::testing::MockTouchscreen;
using aidl::vendor::quarn::hardware::tp::testing::MockTPCallback;
using aidl::vendor::quarn::hardware::tp::testing::MockTPGripCallback;
using aidl::vendor::quarn::hardware::tp::testing::RecordingTouchscreen;
using aidl::vendor::quarn::hardware::tp::testing::TouchscreenModes;
using ::testing::_;
using ::testing::ByMove;
using ::testing::DoAll;
using ::testing::ElementsAre;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::SetArgPointee;
using ::testing::StrictMock;

// A client's view of a local object: a proxy across a loopback.
template <typename Interface, typename Object>
std::shared_ptr<Interface> across(const std::shared_ptr<Object>& object, ndk::SpAIBinder* remote) {
    *remote = ndk::SpAIBinder(ABinderHost_newLoopback(object->asBinder().get()));
    // fromBinder gets the loopback and not the object's own binder, so it gives a proxy whose
    // calls pass through parcels.
    return Interface::fromBinder(*remote);
}

TEST(MockTouchscreen, AnswersSuccessLeavingResultsAsTheStubMadeThem) {
    // NiceMock, because no expectations are set here and the default answers are the very thing
    // being tested.
    auto mock = ndk::SharedRefBase::make<NiceMock<MockTouchscreen>>();
    ndk::SpAIBinder remote;
    std::shared_ptr<ITouchscreen> proxy = across<ITouchscreen>(mock, &remote);
    ASSERT_TRUE(proxy->isRemote());
    // The results start at values other than the expected ones (true, 9 and 4), so that false, 0
    // and 0 afterwards prove that the reply overwrote them.
    bool on = true;
    EXPECT_TRUE(proxy->hwTsSetGloveMode(true, &on).isOk());
    EXPECT_FALSE(on);
    int32_t snr = 9;
    EXPECT_TRUE(proxy->hwTsSnrTest(&snr).isOk());
    EXPECT_EQ(0, snr);
    ITPIntString info;
    info.intValue = 4;
    EXPECT_TRUE(proxy->hwTsGetChipInfo(&info).isOk());
    EXPECT_EQ(0, info.intValue);
    EXPECT_EQ("", info.stringValue);
}

TEST(MockTouchscreen, TakesExpectationsThroughALoopback) {
    // StrictMock turns a call without an expectation into a failure, so an argument changed on its
    // way through the loopback cannot pass unnoticed.
    auto mock = ndk::SharedRefBase::make<StrictMock<MockTouchscreen>>();
    ndk::SpAIBinder remote;
    std::shared_ptr<ITouchscreen> proxy = across<ITouchscreen>(mock, &remote);
    ITPIntString answer;
    answer.intValue = 3;
    answer.stringValue = "ran";
    // The result pointer is matched with _ because the mock receives one made on the receiving
    // side, not &result. SetArgPointee counts from zero, so 2 is that third argument. ByMove is
    // needed since ScopedAStatus cannot be copied; such an action can run only once, which is why
    // WillOnce is used.
    EXPECT_CALL(*mock, hwTsRunCommand("selftest", "fast", _))
            .WillOnce(DoAll(SetArgPointee<2>(answer), Return(ByMove(ndk::ScopedAStatus::ok()))));
    EXPECT_CALL(*mock, hwTsSetDozeMode(1, 2, 3, _))
            .WillOnce(Return(ByMove(ndk::ScopedAStatus::fromServiceSpecificError(17))));
    // The callback registered arrives as a proxy of the client's own object.
    auto callback = ndk::SharedRefBase::make<NiceMock<MockTPCallback>>();
    // A lambda is used here because the received callback has to be examined, which a matcher for
    // the client's own pointer could not do: the object that arrives is a different one.
    EXPECT_CALL(*mock, hwTsSetCallback(_, _)).WillOnce([&](const std::shared_ptr<ITPCallback>& received, int32_t* r) {
        EXPECT_TRUE(received->isRemote());
        *r = 13;
        return ndk::ScopedAStatus::ok();
    });

    ITPIntString result;
    ASSERT_TRUE(proxy->hwTsRunCommand("selftest", "fast", &result).isOk());
    EXPECT_EQ(3, result.intValue);
    EXPECT_EQ("ran", result.stringValue);
    bool done = true;
    // The call itself gets through, and the failure comes from the mock. Both the kind of
    // exception and the number 17 have to survive the reply.
    ndk::ScopedAStatus failed = proxy->hwTsSetDozeMode(1, 2, 3, &done);
    EXPECT_EQ(EX_SERVICE_SPECIFIC, failed.getExceptionCode());
    EXPECT_EQ(17, failed.getServiceSpecificError());
    int32_t registered = 0;
    ASSERT_TRUE(proxy->hwTsSetCallback(callback, &registered).isOk());
    EXPECT_EQ(13, registered);
}

TEST(MockCallbacks, ReceiveOneWayEventsThroughALoopback) {
    auto touch = ndk::SharedRefBase::make<StrictMock<MockTPCallback>>();
    auto grip = ndk::SharedRefBase::make<StrictMock<MockTPGripCallback>>();
    ndk::SpAIBinder touchRemote, gripRemote;
    std::shared_ptr<ITPCallback> touchProxy = across<ITPCallback>(touch, &touchRemote);
    std::shared_ptr<ITPGripCallback> gripProxy = across<ITPGripCallback>(grip, &gripRemote);
    // The results of the proxy calls do not prove that anything was delivered. These expectations
    // do: they are verified when the mocks are destroyed at the end of the test.
    EXPECT_CALL(*touch, notifyTHPEvents(540, 1200));
    EXPECT_CALL(*touch, notifyTPEvents(1, 0, "glove mode off"));
    EXPECT_CALL(*grip, notifyGripEvents(ElementsAre(3, 1, 4)));
    EXPECT_TRUE(touchProxy->notifyTHPEvents(540, 1200).isOk());
    EXPECT_TRUE(touchProxy->notifyTPEvents(1, 0, "glove mode off").isOk());
    EXPECT_TRUE(gripProxy->notifyGripEvents({3, 1, 4}).isOk());
}

class FakeTouchscreenTest : public ::testing::Test {
   protected:
    // The order of these members matters. across uses fake and writes to remote while proxy is
    // being initialized, so both must already be constructed. Each test gets a new fixture, and
    // with it a fake without earlier settings.
    std::shared_ptr<FakeTouchscreen> fake = ndk::SharedRefBase::make<FakeTouchscreen>();
    ndk::SpAIBinder remote;
    std::shared_ptr<ITouchscreen> proxy = across<ITouchscreen>(fake, &remote);
};

TEST_F(FakeTouchscreenTest, KeepsEveryModeItIsGiven) {
    // set goes through the proxy, while kept looks at the fake directly, so a row passes only if
    // the value crossed the parcel and was stored in the right field.
    struct Row {
        const char* name;
        std::function<ndk::ScopedAStatus(ITouchscreen&)> set;
        std::function<bool(const TouchscreenModes&)> kept;
    };
    // The setters write their results here through the captured references. The loop does not look
    // at them; it checks the call's status and the stored mode.
    bool b = false;
    int32_t i = -1;
    const Row rows[] = {
            {"glove", [&](ITouchscreen& ts) { return ts.hwTsSetGloveMode(true, &b); },
             [](const TouchscreenModes& m) { return m.glove; }},
            {"cover", [&](ITouchscreen& ts) { return ts.hwTsSetCoverMode(true, &b); },
             [](const TouchscreenModes& m) { return m.cover; }},
            {"cover window", [&](ITouchscreen& ts) { return ts.hwTsSetCoverWindowSize(true, 1, 2, 30, 40, &b); },
             [](const TouchscreenModes& m) {
                 // The four numbers all differ, so two arguments swapped on the way would be
                 // noticed.
                 return m.coverWindowEnabled && m.coverWindow == std::array<int32_t, 4>{1, 2, 30, 40};
             }},
            {"doze", [&](ITouchscreen& ts) { return ts.hwTsSetDozeMode(2, -5, 9, &b); },
             [](const TouchscreenModes& m) {
                 // The negative middle value shows that the numbers are stored as given, without
                 // clamping.
                 return m.doze == std::array<int32_t, 3>{2, -5, 9};
             }},
            {"gestures", [&](ITouchscreen& ts) { return ts.hwTsSetEasyWakeupGesture(0x13, &b); },
             [](const TouchscreenModes& m) { return m.gestures == 0x13; }},
            {"gesture report", [&](ITouchscreen& ts) { return ts.hwTsSetEasyWakeupGestureReportEnable(true, &b); },
             [](const TouchscreenModes& m) { return m.gestureReport; }},
            {"roi", [&](ITouchscreen& ts) { return ts.hwTsSetRoiEnable(true, &b); },
             [](const TouchscreenModes& m) { return m.roi; }},
            {"aft orientation", [&](ITouchscreen& ts) { return ts.hwTsSetAftAlgoOrientation(270, &i); },
             [](const TouchscreenModes& m) { return m.aftOrientation == 270; }},
            {"aft state", [&](ITouchscreen& ts) { return ts.hwTsSetAftAlgoState(4, &i); },
             [](const TouchscreenModes& m) { return m.aftState == 4; }},
            {"aft config", [&](ITouchscreen& ts) { return ts.hwTsSetAftConfig("k=v", &i); },
             [](const TouchscreenModes& m) { return m.aftConfig == "k=v"; }},
            {"feature", [&](ITouchscreen& ts) { return ts.hwSetFeatureConfig(8, "on", &i); },
             [](const TouchscreenModes& m) {
                 // The map is const, so operator[] is not available, and a missing key has to
                 // count as not kept.
                 auto found = m.features.find(8);
                 return found != m.features.end() && found->second == "on";
             }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Checked before the call as well, so that a default value cannot pass for a stored one. A
        // new row needs a value other than the default, and a field that no earlier row has set,
        // since the rows share one fake.
        EXPECT_FALSE(row.kept(fake->modes()));
        ASSERT_TRUE(row.set(*proxy).isOk());
        EXPECT_TRUE(row.kept(fake->modes()));
    }
    // A window that is not well formed is kept and answered false.
    ASSERT_TRUE(proxy->hwTsSetCoverWindowSize(false, 9, 9, 1, 1, &b).isOk());
    // The call succeeds and the refusal shows only in the result, so a client that tests isOk()
    // alone would miss it.
    EXPECT_FALSE(b);
    // These values replace the 1, 2, 30, 40 stored by the loop. The extra parentheses keep the
    // commas of the template arguments from splitting the macro's arguments.
    EXPECT_EQ((std::array<int32_t, 4>{9, 9, 1, 1}), fake->modes().coverWindow);
}

TEST_F(FakeTouchscreenTest, AnswersDataReadsAtTheCallersLength) {
    fake->setData(FakeTouchscreen::Data::Gesture, {1, 2, 3});
    fake->setData(FakeTouchscreen::Data::Roi, {7, 8});
    // The vector's length is the number of values asked for. Three are stored and five requested,
    // so the answer is 1, 2, 3 and two zeros, with none of the -1 values left.
    std::vector<int32_t> data(5, -1);
    bool ok = false;
    ASSERT_TRUE(proxy->hwTsGetEasyWakeupGestureData(&data, &ok).isOk());
    EXPECT_TRUE(ok);
    EXPECT_THAT(data, ElementsAre(1, 2, 3, 0, 0));
    // An empty vector does not ask for zero values: the answer is then the stored data at its own
    // length, 3.
    data.clear();
    ASSERT_TRUE(proxy->hwTsGetEasyWakeupGestureData(&data, &ok).isOk());
    EXPECT_THAT(data, ElementsAre(1, 2, 3));
    // ROI data only while ROI reporting is on.
    data.assign(2, -1);
    ASSERT_TRUE(proxy->hwTsGetRoiData(&data, &ok).isOk());
    // With reporting off the call still succeeds, but the result is false and the vector comes
    // back empty, although 7 and 8 were stored beforehand.
    EXPECT_FALSE(ok);
    EXPECT_TRUE(data.empty());
    ASSERT_TRUE(proxy->hwTsSetRoiEnable(true, &ok).isOk());
    // The refused read emptied the vector. It is filled again so that this read also asks for two
    // values and not for the stored length.
    data.assign(2, -1);
    ASSERT_TRUE(proxy->hwTsGetRoiData(&data, &ok).isOk());
    EXPECT_TRUE(ok);
    EXPECT_THAT(data, ElementsAre(7, 8));
}

TEST_F(FakeTouchscreenTest, PushesEventsToTheCallbacksRegisteredWithIt) {
    auto touch = ndk::SharedRefBase::make<StrictMock<MockTPCallback>>();
    auto grip = ndk::SharedRefBase::make<StrictMock<MockTPGripCallback>>();
    // A timeout of zero makes this a plain check of the present state, which must be false while
    // nothing is registered.
    EXPECT_FALSE(fake->waitForCallbacks(1, 1, std::chrono::milliseconds(0)));
    int32_t result = -1;
    ASSERT_TRUE(proxy->hwTsSetCallback(touch, &result).isOk());
    EXPECT_EQ(0, result);
    ASSERT_TRUE(proxy->hwTsSetGripCallback(grip, &result).isOk());
    EXPECT_EQ(0, result);
    // A null callback is answered with -1 in the result, not with a failed status, and must leave
    // the earlier registration in place: the touch events below still have to reach touch.
    ASSERT_TRUE(proxy->hwTsSetCallback(nullptr, &result).isOk());
    EXPECT_EQ(-1, result);
    EXPECT_TRUE(fake->waitForCallbacks(1, 1, std::chrono::milliseconds(0)));

    // Expectations come before the pushes, because a StrictMock fails on a call that it does not
    // yet expect.
    EXPECT_CALL(*touch, notifyTHPEvents(10, 20));
    EXPECT_CALL(*touch, notifyTPEvents(3, 1, "doze"));
    EXPECT_CALL(*grip, notifyGripEvents(ElementsAre(4, 4)));
    // The count of 1 also shows that the null registration did not add a second receiver.
    EXPECT_EQ(1u, fake->pushTouch(10, 20));
    EXPECT_EQ(1u, fake->pushTPEvent(3, 1, "doze"));
    EXPECT_EQ(1u, fake->pushGrip({4, 4}));
    // The grip data pushed is what a read answers next.
    std::vector<int32_t> data;
    bool ok = false;
    // data is empty here, so the read answers with the two values at their own length.
    ASSERT_TRUE(proxy->hwTsGetGripData(&data, &ok).isOk());
    EXPECT_THAT(data, ElementsAre(4, 4));
}

class RecordingTouchscreenTest : public ::testing::Test {
   protected:
    std::shared_ptr<RecordingTouchscreen> recording = ndk::SharedRefBase::make<RecordingTouchscreen>();
    ndk::SpAIBinder remote;
    std::shared_ptr<ITouchscreen> proxy = across<ITouchscreen>(recording, &remote);
};

TEST_F(RecordingTouchscreenTest, AnswersTheStatusAndResultsATestSets) {
    recording->answerWith([] { return ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_STATE, "busy"); });
    int32_t number = 0;
    ndk::ScopedAStatus refused = proxy->hwTsSnrTest(&number);
    EXPECT_EQ(EX_ILLEGAL_STATE, refused.getExceptionCode());
    EXPECT_STREQ("busy", refused.getMessage());
    EXPECT_EQ(0, number) << "an error reply carries no results";

    recording->answerWith(nullptr);
    RecordingTouchscreen::Results set;
    set.number = -9;
    set.flag = true;
    set.record.intValue = 7;
    set.record.stringValue = "set";
    set.array = {5, 6, 7};
    recording->answerResults(set);
    ASSERT_TRUE(proxy->hwTsSnrTest(&number).isOk());
    EXPECT_EQ(-9, number);
    bool flag = false;
    ASSERT_TRUE(proxy->hwTsSetGloveMode(false, &flag).isOk());
    EXPECT_TRUE(flag);
    ITPIntString record;
    ASSERT_TRUE(proxy->hwTsGetChipInfo(&record).isOk());
    EXPECT_EQ(set.record, record);
    std::vector<int32_t> data(1);
    ASSERT_TRUE(proxy->hwTsGetRoiData(&data, &flag).isOk());
    EXPECT_THAT(data, ElementsAre(5, 6, 7)) << "whatever length arrived";

    recording->answerResults(std::nullopt);
    ASSERT_TRUE(proxy->hwTsSnrTest(&number).isOk());
    EXPECT_EQ(1022, number);
    // An extreme input wraps (the service fuzzer's edge values once made the sum overflow).
    ASSERT_TRUE(proxy->hwTsSetAftAlgoOrientation(INT32_MAX, &number).isOk());
    EXPECT_EQ(-2147482649, number);
    ASSERT_TRUE(proxy->hwSetFeatureConfig(INT32_MAX, "xy", &number).isOk());
    EXPECT_EQ(-2147482647, number);
    EXPECT_EQ(8u, recording->count());
}

// A callback that answers every event; no mock, since a killed one goes on the runtime's notice thread, at any
// time after the test.
class Answering : public aidl::vendor::quarn::hardware::tp::BnTPCallback {
   public:
    ndk::ScopedAStatus notifyTHPEvents(int32_t, int32_t) override { return ndk::ScopedAStatus::ok(); }
    ndk::ScopedAStatus notifyTPEvents(int32_t, int32_t, const std::string&) override {
        return ndk::ScopedAStatus::ok();
    }
};

TEST_F(RecordingTouchscreenTest, KeepsTheLastCallbackOfEachKindAndCountsTheirDeaths) {
    auto first = ndk::SharedRefBase::make<Answering>();
    auto second = ndk::SharedRefBase::make<Answering>();
    auto grip = ndk::SharedRefBase::make<NiceMock<MockTPGripCallback>>();
    int32_t result = 0;
    ASSERT_TRUE(proxy->hwTsSetCallback(first, &result).isOk());
    ASSERT_TRUE(proxy->hwTsSetCallback(second, &result).isOk());
    ASSERT_TRUE(proxy->hwTsSetGripCallback(grip, &result).isOk());
    ASSERT_NE(nullptr, recording->callback());
    EXPECT_TRUE(recording->callback()->isRemote());
    EXPECT_EQ(ndk::SpAIBinder(ABinderHost_newLoopback(second->asBinder().get())).get(),
              recording->callback()->asBinder().get());
    ASSERT_NE(nullptr, recording->gripCallback());

    ABinderHost_killLoopback(ndk::SpAIBinder(ABinderHost_newLoopback(second->asBinder().get())).get());
    EXPECT_TRUE(recording->waitForDeaths(1, std::chrono::seconds(10)));
    EXPECT_EQ(1, recording->deaths());
    recording->dropCallbacks();
    EXPECT_EQ(nullptr, recording->callback());
    EXPECT_EQ(nullptr, recording->gripCallback());
}

TEST(CallText, WritesEachValueSoThatNoTwoCallsLookAlike) {
    EXPECT_EQ("f(\"a\\\",\\\"b\")", CallText::call("f", std::string("a\",\"b"))) << "one string, not two";
    EXPECT_EQ("f(\"a\",\"b\")", CallText::call("f", std::string("a"), std::string("b")));
    EXPECT_EQ("f(\"\\x00\\x7f\\xff\\\\\")", CallText::call("f", std::string("\0\x7f\xff\\", 4)));
    EXPECT_EQ("f(-1,true,[1,-2])", CallText::call("f", -1, true, std::vector<int32_t>{1, -2}));
    EXPECT_EQ("size 3", CallText::outText({0, 0, 0}));
    EXPECT_EQ("size 2 [0,4]", CallText::outText({0, 4}));
    EXPECT_EQ("f(null)", CallText::call("f", std::shared_ptr<ITPCallback>()));
}

}  // namespace
