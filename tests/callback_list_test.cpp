// CallbackList: kept once and in order, refused when it cannot be kept, removed and unlinked, dropped on a death
// notice or a dead answer, safe under concurrent use, and harmless to notices that come after the list is gone.
#include <aidl/vendor/quarn/hardware/tp/CallbackList.h>
#include <aidl/vendor/quarn/hardware/tp/testing/Mocks.h>
#include <binder_host.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using aidl::vendor::quarn::hardware::tp::CallbackList;
using aidl::vendor::quarn::hardware::tp::ITPCallback;
using aidl::vendor::quarn::hardware::tp::ITPCallbackDefault;
using aidl::vendor::quarn::hardware::tp::testing::MockTPCallback;
using ::testing::ByMove;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::StrictMock;

// A client's callback as a service sees it: a proxy across a loopback onto the client's object.
struct Client {
    explicit Client(std::shared_ptr<MockTPCallback> object)
        : local(std::move(object)),
          remote(ABinderHost_newLoopback(local->asBinder().get())),
          proxy(ITPCallback::fromBinder(remote)) {}
    std::shared_ptr<MockTPCallback> local;
    ndk::SpAIBinder remote;
    std::shared_ptr<ITPCallback> proxy;
};

size_t touchAll(CallbackList<ITPCallback>& list, int32_t x) {
    return list.broadcast([x](ITPCallback& callback) { return callback.notifyTHPEvents(x, 0); });
}

TEST(CallbackList, KeepsEachCallbackOnceAndBroadcastsInTheOrderAdded) {
    CallbackList<ITPCallback> list;
    std::vector<Client> clients;
    for (int i = 0; i < 3; ++i) clients.emplace_back(ndk::SharedRefBase::make<StrictMock<MockTPCallback>>());
    {
        ::testing::InSequence order;
        for (Client& client : clients) EXPECT_CALL(*client.local, notifyTHPEvents(7, 0));
    }
    for (Client& client : clients) EXPECT_EQ(STATUS_OK, list.add(client.proxy));
    // Again, and through another proxy of the same binder: the same callback, not a new one.
    EXPECT_EQ(STATUS_OK, list.add(clients[1].proxy));
    EXPECT_EQ(STATUS_OK, list.add(ITPCallback::fromBinder(clients[1].remote)));
    EXPECT_EQ(3u, list.count());
    EXPECT_EQ(3u, touchAll(list, 7));
}

TEST(CallbackList, RefusesWhatItCouldNotKeep) {
    Client dead(ndk::SharedRefBase::make<StrictMock<MockTPCallback>>());
    ABinderHost_killLoopback(dead.remote.get());
    struct Row {
        const char* name;
        std::shared_ptr<ITPCallback> callback;
        binder_status_t status;
    };
    const Row rows[] = {
            {"null", nullptr, STATUS_UNEXPECTED_NULL},
            {"no binder", ndk::SharedRefBase::make<ITPCallbackDefault>(), STATUS_UNEXPECTED_NULL},
            {"a dead client's", dead.proxy, STATUS_DEAD_OBJECT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CallbackList<ITPCallback> list;
        EXPECT_EQ(row.status, list.add(row.callback));
        EXPECT_EQ(0u, list.count());
        EXPECT_FALSE(list.remove(row.callback));
    }
}

TEST(CallbackList, RemoveForgetsTheCallbackAndItsDeathLink) {
    CallbackList<ITPCallback> list;
    Client gone(ndk::SharedRefBase::make<StrictMock<MockTPCallback>>());
    Client kept(ndk::SharedRefBase::make<StrictMock<MockTPCallback>>());
    EXPECT_CALL(*kept.local, notifyTHPEvents(1, 0));
    ASSERT_EQ(STATUS_OK, list.add(gone.proxy));
    ASSERT_EQ(STATUS_OK, list.add(kept.proxy));
    EXPECT_TRUE(list.remove(gone.proxy));
    EXPECT_FALSE(list.remove(gone.proxy));
    EXPECT_EQ(1u, touchAll(list, 1));
    // Its death is no longer the list's business; added again, it is kept anew.
    ABinderHost_killLoopback(gone.remote.get());
    EXPECT_EQ(1u, list.count());
    EXPECT_EQ(STATUS_DEAD_OBJECT, list.add(gone.proxy));
}

TEST(CallbackList, ABroadcastDropsACallbackThatAnswersDeadAndKeepsOneThatFails) {
    CallbackList<ITPCallback> list;
    // Callbacks of this process answer directly, so each answer reaches the list as it is.
    auto dead = ndk::SharedRefBase::make<StrictMock<MockTPCallback>>();
    auto failing = ndk::SharedRefBase::make<StrictMock<MockTPCallback>>();
    auto fine = ndk::SharedRefBase::make<StrictMock<MockTPCallback>>();
    EXPECT_CALL(*dead, notifyTHPEvents).WillOnce(Return(ByMove(ndk::ScopedAStatus::fromStatus(STATUS_DEAD_OBJECT))));
    EXPECT_CALL(*failing, notifyTHPEvents).Times(2).WillRepeatedly([](int32_t, int32_t) {
        return ndk::ScopedAStatus::fromServiceSpecificError(3);
    });
    EXPECT_CALL(*fine, notifyTHPEvents).Times(2);
    for (const auto& callback : {dead, failing, fine}) ASSERT_EQ(STATUS_OK, list.add(callback));
    EXPECT_EQ(1u, touchAll(list, 1));
    EXPECT_EQ(2u, list.count());
    EXPECT_EQ(1u, touchAll(list, 2));
}

// Tells when the client's object is destroyed: after its loopback, so after the list let the callback go. The
// teller is the first base, so it speaks once the mock is wholly gone.
struct Teller {
    explicit Teller(std::promise<void>* told) : mTold(told) {}
    ~Teller() { mTold->set_value(); }
    std::promise<void>* mTold;
};
class DyingCallback : public Teller, public NiceMock<MockTPCallback> {
   public:
    explicit DyingCallback(std::promise<void>* destroyed) : Teller(destroyed) {}
};

TEST(CallbackList, ADeathNoticeDropsTheCallbackAndReleasesIt) {
    CallbackList<ITPCallback> list;
    std::promise<void> destroyed;
    std::future<void> released = destroyed.get_future();
    Client dying(ndk::SharedRefBase::make<DyingCallback>(&destroyed));
    Client living(ndk::SharedRefBase::make<StrictMock<MockTPCallback>>());
    EXPECT_CALL(*living.local, notifyTHPEvents(5, 0));
    ASSERT_EQ(STATUS_OK, list.add(dying.proxy));
    ASSERT_EQ(STATUS_OK, list.add(living.proxy));
    AIBinder* const remote = dying.remote.get();
    dying = Client(ndk::SharedRefBase::make<StrictMock<MockTPCallback>>());  // the list holds the only reference
    ABinderHost_killLoopback(remote);
    ASSERT_EQ(std::future_status::ready, released.wait_for(std::chrono::seconds(30)));
    EXPECT_EQ(1u, list.count());
    EXPECT_EQ(1u, touchAll(list, 5));
}

TEST(CallbackList, ANoticeAfterTheListIsGoneChangesNothing) {
    Client client(ndk::SharedRefBase::make<StrictMock<MockTPCallback>>());
    {
        CallbackList<ITPCallback> list;
        ASSERT_EQ(STATUS_OK, list.add(client.proxy));
    }
    // The link ended with the list: a notice now must not reach freed state (the sanitizers watch).
    ABinderHost_killLoopback(client.remote.get());
    CallbackList<ITPCallback> another;
    EXPECT_EQ(STATUS_DEAD_OBJECT, another.add(client.proxy));
}

TEST(CallbackList, ConcurrentAddsRemovesAndBroadcastsKeepItConsistent) {
    constexpr int kThreads = 4;
    constexpr int kEach = 50;
    CallbackList<ITPCallback> list;
    std::vector<std::vector<Client>> clients(kThreads);
    for (auto& mine : clients) {
        for (int i = 0; i < kEach; ++i) mine.emplace_back(ndk::SharedRefBase::make<NiceMock<MockTPCallback>>());
    }
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            started.wait();
            // Each adds its own, removes every other one, and the rest stay.
            for (Client& client : clients[t]) EXPECT_EQ(STATUS_OK, list.add(client.proxy));
            for (int i = 0; i < kEach; i += 2) EXPECT_TRUE(list.remove(clients[t][i].proxy));
        });
    }
    go.set_value();
    for (int round = 0; round < 20; ++round) EXPECT_LE(touchAll(list, round), size_t{kThreads * kEach});
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(size_t{kThreads * kEach / 2}, list.count());
    EXPECT_EQ(size_t{kThreads * kEach / 2}, touchAll(list, -1));
}

}  // namespace
