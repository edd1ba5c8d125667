// The runtime's own conversation with the driver between real processes, with binder classes of the test's own:
// code that runs when an object goes or a notice arrives, and the buffers replies occupy in the receiving process.
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_parcel.h>
#include <android/binder_process.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "xproc_support.h"

namespace xproc {
namespace {

constexpr char kServiceName[] = "test.runtime";

// Codes of the test service.
constexpr transaction_code_t kBlock = FIRST_CALL_TRANSACTION;           // posts gEntered, waits for gRelease
constexpr transaction_code_t kMakeObject = FIRST_CALL_TRANSACTION + 1;  // reads a callback, answers a new object
constexpr transaction_code_t kAnswer = FIRST_CALL_TRANSACTION + 2;      // answers 42
constexpr transaction_code_t kInts = FIRST_CALL_TRANSACTION + 3;        // reads n, answers n ints of 7

// Set in the service process before it serves: what kBlock tells and waits for, and where the object's teardown
// reports.
Signal* gEntered = nullptr;
Signal* gRelease = nullptr;
Signal* gTornDown = nullptr;

void* keepArgs(void* args) { return args; }
void forget(void*) {}

binder_status_t writeCall(AIBinder* binder, transaction_code_t code, AIBinder* argument, int32_t number,
                          AParcel** reply) {
    AParcel* in = nullptr;
    if (binder_status_t status = AIBinder_prepareTransaction(binder, &in); status != STATUS_OK) return status;
    binder_status_t status =
            argument != nullptr ? AParcel_writeStrongBinder(in, argument) : AParcel_writeInt32(in, number);
    if (status != STATUS_OK) {
        AParcel_delete(in);
        return status;
    }
    return AIBinder_transact(binder, code, &in, reply, 0);
}

// The client's callback: answers every call with 1.
const AIBinder_Class* callbackClass() {
    static const AIBinder_Class* clazz = AIBinder_Class_define(
            "test.runtime.Callback", keepArgs, forget,
            [](AIBinder*, transaction_code_t, const AParcel*, AParcel* out) { return AParcel_writeInt32(out, 1); });
    return clazz;
}

// An object of the service whose teardown calls the client's callback, two-way, and reports the status.
void tearDownCallingOut(void* userData) {
    auto* callback = static_cast<AIBinder*>(userData);
    AParcel* reply = nullptr;
    const binder_status_t status = writeCall(callback, FIRST_CALL_TRANSACTION, nullptr, 0, &reply);
    AParcel_delete(reply);
    AIBinder_decStrong(callback);
    gTornDown->post(status == STATUS_OK ? 'o' : 'x');
}
const AIBinder_Class* objectClass() {
    static const AIBinder_Class* clazz = AIBinder_Class_define(
            "test.runtime.Object", keepArgs, tearDownCallingOut,
            [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t { return STATUS_OK; });
    return clazz;
}

binder_status_t serviceTransact(AIBinder*, transaction_code_t code, const AParcel* in, AParcel* out) {
    switch (code) {
        case kBlock:
            gEntered->post();
            gRelease->wait();
            return AParcel_writeInt32(out, 0);
        case kMakeObject: {
            AIBinder* callback = nullptr;
            if (binder_status_t status = AParcel_readStrongBinder(in, &callback); status != STATUS_OK) return status;
            if (callback == nullptr) return STATUS_UNEXPECTED_NULL;
            if (!AIBinder_associateClass(callback, callbackClass())) {
                AIBinder_decStrong(callback);
                return STATUS_BAD_TYPE;
            }
            AIBinder* object = AIBinder_new(objectClass(), callback);  // the object owns the callback reference
            const binder_status_t status = AParcel_writeStrongBinder(out, object);
            AIBinder_decStrong(object);
            return status;
        }
        case kAnswer:
            return AParcel_writeInt32(out, 42);
        case kInts: {
            int32_t count = 0;
            if (binder_status_t status = AParcel_readInt32(in, &count); status != STATUS_OK) return status;
            std::vector<int32_t> values(static_cast<size_t>(count), 7);
            return AParcel_writeInt32Array(out, values.data(), count);
        }
        default:
            return STATUS_UNKNOWN_TRANSACTION;
    }
}
const AIBinder_Class* serviceClass() {
    static const AIBinder_Class* clazz =
            AIBinder_Class_define("test.runtime.Service", keepArgs, forget, serviceTransact);
    return clazz;
}

// 0 when the call succeeded and answered 42.
int askAnswer(AIBinder* service) {
    AParcel* reply = nullptr;
    int32_t answer = 0;
    binder_status_t status = writeCall(service, kAnswer, nullptr, 0, &reply);
    if (status == STATUS_OK) status = AParcel_readInt32(reply, &answer);
    AParcel_delete(reply);
    return status == STATUS_OK && answer == 42 ? 0 : 1;
}

// 0 when the call succeeded and its reply held count ints.
int askInts(AIBinder* service, int32_t count) {
    AParcel* reply = nullptr;
    std::vector<int32_t> values;
    binder_status_t status = writeCall(service, kInts, nullptr, count, &reply);
    if (status == STATUS_OK) {
        status = AParcel_readInt32Array(reply, &values, [](void* data, int32_t length, int32_t** buffer) {
            if (length < 0) return false;
            auto* vector = static_cast<std::vector<int32_t>*>(data);
            vector->resize(static_cast<size_t>(length));
            *buffer = vector->data();
            return true;
        });
    }
    AParcel_delete(reply);
    return status == STATUS_OK && values.size() == static_cast<size_t>(count) ? 0 : 1;
}

AIBinder* waitForService() {
    AIBinder* binder = AServiceManager_waitForService(kServiceName);
    if (binder != nullptr && !AIBinder_associateClass(binder, serviceClass())) {
        AIBinder_decStrong(binder);
        return nullptr;
    }
    return binder;
}

class RuntimeAcrossProcesses : public WithRegistry {
   protected:
    void TearDown() override {
        mService.kill();
        WithRegistry::TearDown();
    }

    // A service process with maxThreads pool threads beyond the one it starts, on device (the default when null).
    void startService(uint32_t maxThreads, const char* device = nullptr) {
        Signal up;
        mService = Child([&] {
            if (device != nullptr) setenv("BINDER_DEVICE", device, 1);
            gEntered = &mEntered;
            gRelease = &mRelease;
            gTornDown = &mTornDown;
            ABinderProcess_setThreadPoolMaxThreadCount(maxThreads);
            AIBinder* service = AIBinder_new(serviceClass(), nullptr);
            if (AServiceManager_addService(service, kServiceName) != EX_NONE) return 2;
            ABinderProcess_startThreadPool();
            up.post();
            for (;;) pause();
        });
        up.closeWriter();
        ASSERT_EQ(up.wait(), '!') << "the service did not start: status " << mService.wait();
    }

    Child mService;
    Signal mEntered;
    Signal mRelease;
    Signal mTornDown;
};

// The service's only pool thread is held in a call while the client drops the service's object and sends another
// call, so the thread's next read brings the object's release together with that call. The teardown's own call
// must wait until the call already read has been answered.
TEST_F(RuntimeAcrossProcesses, AnObjectsTeardownMayCallOutWhileACallWaitsInTheSameRead) {
    startService(0);
    Signal sent;
    Child client([&] {
        ABinderProcess_startThreadPool();
        AIBinder* service = waitForService();
        if (service == nullptr) return 2;
        AIBinder* callback = AIBinder_new(callbackClass(), nullptr);
        AParcel* reply = nullptr;
        AIBinder* object = nullptr;
        if (writeCall(service, kMakeObject, callback, 0, &reply) != STATUS_OK ||
            AParcel_readStrongBinder(reply, &object) != STATUS_OK || object == nullptr) {
            return 3;
        }
        AParcel_delete(reply);
        std::thread held([&] {
            AParcel* blocked = nullptr;
            writeCall(service, kBlock, nullptr, 0, &blocked);
            AParcel_delete(blocked);
        });
        if (mEntered.wait() != '!') return 4;
        // The driver queues the release and the next call for the service's one thread, which reads them
        // together once it is let go. The pause only gives the call time to reach the driver: were it late, the
        // two would come in two reads and the test would pass without showing anything.
        AIBinder_decStrong(object);
        std::thread queued([&] { sent.post(askAnswer(service) == 0 ? 'o' : 'x'); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        mRelease.post();
        held.join();
        queued.join();
        return askAnswer(service) == 0 ? 0 : 5;
    });
    sent.closeWriter();
    EXPECT_EQ(sent.wait(), 'o') << "the call read with the release was answered";
    mTornDown.closeWriter();
    EXPECT_EQ(mTornDown.wait(), 'o') << "the teardown's own call succeeded";
    EXPECT_EQ(client.wait(), 0);
}

// A client thread that goes idle after a call with a large reply must not keep that reply's buffer: the replies
// of a process share one mapping of about 1 MiB.
TEST_F(RuntimeAcrossProcesses, AThreadIdleAfterALargeReplyKeepsNoneOfItsBuffer) {
    startService(4);
    Child client([] {
        AIBinder* service = waitForService();
        if (service == nullptr) return 2;
        constexpr int32_t kCount = 150000;  // a 600 KB reply
        std::mutex mutex;
        std::condition_variable changed;
        int stage = 0;
        int first = -1;
        std::thread idle([&] {
            first = askInts(service, kCount);
            std::unique_lock<std::mutex> lock(mutex);
            stage = 1;
            changed.notify_all();
            changed.wait(lock, [&] { return stage == 2; });
        });
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return stage == 1; });
        }
        const int second = askInts(service, kCount);
        const int third = askInts(service, kCount);
        {
            std::lock_guard<std::mutex> lock(mutex);
            stage = 2;
        }
        changed.notify_all();
        idle.join();
        return first == 0 && second == 0 && third == 0 ? 0 : 3;
    });
    EXPECT_EQ(client.wait(), 0);
}

// BINDER_DEVICE picks the device, and each device has a registry of its own.
TEST_F(RuntimeAcrossProcesses, TheDeviceNamedInTheEnvironmentIsTheOneUsed) {
    constexpr char kDevice[] = "/dev/vndbinder";
    bool ready = false;
    Child otherRegistry = startServiceManager({std::string("--device=") + kDevice}, &ready);
    ASSERT_TRUE(ready) << "the registry did not start on " << kDevice;
    startService(0, kDevice);
    Child sameDevice([&] {
        setenv("BINDER_DEVICE", kDevice, 1);
        AIBinder* service = waitForService();
        return service != nullptr && askAnswer(service) == 0 ? 0 : 1;
    });
    Child defaultDevice([] { return AServiceManager_checkService(kServiceName) == nullptr ? 0 : 1; });
    EXPECT_EQ(sameDevice.wait(), 0) << "a client on " << kDevice << " reaches the service";
    EXPECT_EQ(defaultDevice.wait(), 0) << "the name is not registered on /dev/binder";
    mService.kill();
    otherRegistry.kill();
}

}  // namespace
}  // namespace xproc
