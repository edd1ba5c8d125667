// The runtime without a usable binder device: the driver's calls report it, the rest keeps working in-process.
// The device is forced to a path that does not exist, and the driver chosen over sockets, before the runtime
// first looks for either.
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <binder_host.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "probe.h"

namespace {

const bool kDeviceForced =
        setenv("BINDER_DEVICE", "/nonexistent/binder", 1) == 0 && setenv("BINDER_TRANSPORT", "driver", 1) == 0;

void collect(const char* name, void* context) { static_cast<std::vector<std::string>*>(context)->push_back(name); }

TEST(WithoutADevice, TheRegistryCallsReportItWithoutWaiting) {
    ASSERT_TRUE(kDeviceForced);
    probe::Probe object;
    ndk::SpAIBinder local(AIBinder_new(probe::probeClass(), &object));
    EXPECT_EQ(ABinderHost_pingServiceManager(), STATUS_NO_INIT);
    // Every failure says why, for the program to tell.
    EXPECT_STREQ(ABinderHost_registryProblem(), "/nonexistent/binder does not exist: is the binder driver loaded?");
    EXPECT_EQ(AServiceManager_addService(local.get(), "tp.service"), EX_TRANSACTION_FAILED);
    // Argument errors come first, whatever the device.
    EXPECT_EQ(AServiceManager_addService(local.get(), "bad name"), EX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(AServiceManager_addService(nullptr, "tp.service"), EX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(AServiceManager_checkService("tp.service"), nullptr);
    // Both would wait for a registration that can never come: they give up at once.
    EXPECT_EQ(AServiceManager_waitForService("tp.service"), nullptr);
    EXPECT_EQ(AServiceManager_getService("tp.service"), nullptr);
    std::vector<std::string> names;
    EXPECT_EQ(ABinderHost_listServices(collect, &names), STATUS_NO_INIT);
    EXPECT_EQ(ABinderHost_listServices(nullptr, &names), STATUS_UNEXPECTED_NULL);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(ABinderHost_getServiceManager(), nullptr);
    EXPECT_EQ(ABinderHost_becomeContextManager(local.get()), STATUS_NO_INIT);
    EXPECT_EQ(ABinderHost_becomeContextManager(nullptr), STATUS_BAD_VALUE);
    EXPECT_STREQ(ABinderHost_registryProblem(), "/nonexistent/binder does not exist: is the binder driver loaded?");
}

TEST(WithoutADevice, TheThreadPoolHasNothingToServe) {
    EXPECT_TRUE(ABinderProcess_setThreadPoolMaxThreadCount(3));
    ABinderProcess_startThreadPool();
    EXPECT_FALSE(ABinderProcess_isThreadPoolStarted());
    // Returns instead of blocking forever.
    ABinderProcess_joinThreadPool();
}

TEST(WithoutADevice, TheCallerOutsideATransactionIsThisProcess) {
    EXPECT_EQ(AIBinder_getCallingUid(), getuid());
    EXPECT_EQ(AIBinder_getCallingPid(), getpid());
    // Inside an in-process transaction nothing crossed the driver, so the caller is still this process.
    struct Seen {
        uid_t uid = 0;
        pid_t pid = 0;
    };
    static Seen seen;
    static const AIBinder_Class* clazz = AIBinder_Class_define(
            "test.Caller", [](void* args) { return args; }, [](void*) {},
            [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
                seen.uid = AIBinder_getCallingUid();
                seen.pid = AIBinder_getCallingPid();
                return STATUS_OK;
            });
    ndk::SpAIBinder local(AIBinder_new(clazz, nullptr));
    ndk::SpAIBinder remote(ABinderHost_newLoopback(local.get()));
    ASSERT_TRUE(AIBinder_associateClass(remote.get(), clazz));
    AParcel* in = nullptr;
    ASSERT_EQ(AIBinder_prepareTransaction(remote.get(), &in), STATUS_OK);
    AParcel* out = nullptr;
    ASSERT_EQ(AIBinder_transact(remote.get(), FIRST_CALL_TRANSACTION, &in, &out, 0), STATUS_OK);
    AParcel_delete(out);
    EXPECT_EQ(seen.uid, getuid());
    EXPECT_EQ(seen.pid, getpid());
}

TEST(WithoutADevice, TheLoopbackStillWorks) {
    probe::Probe object;
    ndk::SpAIBinder local(AIBinder_new(probe::probeClass(), &object));
    ndk::SpAIBinder remote(ABinderHost_newLoopback(local.get()));
    ASSERT_TRUE(AIBinder_associateClass(remote.get(), probe::probeClass()));
    int32_t result = 0;
    EXPECT_EQ(probe::addOne(remote.get(), 41, &result), STATUS_OK);
    EXPECT_EQ(result, 42);
    EXPECT_EQ(AIBinder_ping(remote.get()), STATUS_OK);
    EXPECT_TRUE(AIBinder_isAlive(remote.get()));
}

}  // namespace
