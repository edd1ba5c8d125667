// Builds against the installed test doubles: a mock callback registered with the fake service gets its event.
#include <aidl/vendor/quarn/hardware/tp/testing/FakeTouchscreen.h>
#include <aidl/vendor/quarn/hardware/tp/testing/Mocks.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using aidl::vendor::quarn::hardware::tp::testing::FakeTouchscreen;
using aidl::vendor::quarn::hardware::tp::testing::MockTPCallback;

TEST(InstalledDoubles, AMockCallbackHearsTheFakeService) {
    auto service = ndk::SharedRefBase::make<FakeTouchscreen>();
    auto callback = ndk::SharedRefBase::make<::testing::StrictMock<MockTPCallback>>();
    EXPECT_CALL(*callback, notifyTHPEvents(1, 2));
    int32_t result = -1;
    ASSERT_TRUE(service->hwTsSetCallback(callback, &result).isOk());
    EXPECT_EQ(0, result);
    EXPECT_EQ(1u, service->pushTouch(1, 2));
}
