// The runtime's own conversation with the driver between real processes, with binder classes of the test's own:
// code that runs when an object goes or a notice arrives, and the buffers replies occupy in the receiving process.
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_parcel.h>
#include <android/binder_process.h>
#include <binder_host.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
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
// Reads n and a peer object of this class: answers 0 for n == 0, otherwise what the peer answers for n - 1 (with
// this object as its peer), so the two processes nest calls n deep.
constexpr transaction_code_t kRecurse = FIRST_CALL_TRANSACTION + 4;
// One-way: reads a binder and posts to gAssociated whether it associates with the callback class.
constexpr transaction_code_t kAssociate = FIRST_CALL_TRANSACTION + 5;
// Reads a descriptor and answers it back, then the number of descriptors the service process has open.
constexpr transaction_code_t kEchoDescriptor = FIRST_CALL_TRANSACTION + 6;

// Set in the service process before it serves: what kBlock tells and waits for, and where the object's teardown
// reports.
Signal* gEntered = nullptr;
Signal* gRelease = nullptr;
Signal* gTornDown = nullptr;
Signal* gAssociated = nullptr;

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

binder_status_t recurse(AIBinder* self, const AParcel* in, AParcel* out);

size_t openDescriptors() {
    size_t count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dir != nullptr && readdir(dir) != nullptr) ++count;
    if (dir != nullptr) closedir(dir);
    return count;
}

void writeAll(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

std::string readAll(int fd) {
    std::string all;
    char buffer[256];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<size_t>(n));
    return all;
}

// The service's dump writes who asked and its arguments; its shell command echoes its input to its output with
// who asked, and its arguments to its error, and answers the number of arguments.
std::string callerAndArgs(const char** args, uint32_t numArgs) {
    std::string text =
            "pid " + std::to_string(AIBinder_getCallingPid()) + " uid " + std::to_string(AIBinder_getCallingUid());
    for (uint32_t i = 0; i < numArgs; ++i) text += std::string(" ") + args[i];
    return text;
}
binder_status_t serviceDump(AIBinder*, int fd, const char** args, uint32_t numArgs) {
    writeAll(fd, "dump: " + callerAndArgs(args, numArgs));
    return STATUS_OK;
}
binder_status_t serviceShell(AIBinder*, int in, int out, int err, const char** args, uint32_t numArgs) {
    writeAll(out, readAll(in) + " from " + callerAndArgs(nullptr, 0));
    writeAll(err, callerAndArgs(args, numArgs));
    return static_cast<binder_status_t>(numArgs);
}

binder_status_t serviceTransact(AIBinder* self, transaction_code_t code, const AParcel* in, AParcel* out) {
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
        case kRecurse:
            return recurse(self, in, out);
        case kEchoDescriptor: {
            int fd = -1;
            binder_status_t status = AParcel_readParcelFileDescriptor(in, &fd);
            if (status == STATUS_OK) status = AParcel_writeParcelFileDescriptor(out, fd);
            if (fd >= 0) close(fd);
            if (status == STATUS_OK) status = AParcel_writeInt32(out, static_cast<int32_t>(openDescriptors()));
            return status;
        }
        case kAssociate: {
            AIBinder* callback = nullptr;
            const bool associated = AParcel_readStrongBinder(in, &callback) == STATUS_OK && callback != nullptr &&
                                    AIBinder_associateClass(callback, callbackClass());
            AIBinder_decStrong(callback);
            gAssociated->post(associated ? 'o' : 'x');
            return STATUS_OK;
        }
        default:
            return STATUS_UNKNOWN_TRANSACTION;
    }
}
const AIBinder_Class* serviceClass() {
    static const AIBinder_Class* clazz = [] {
        AIBinder_Class* defined = AIBinder_Class_define("test.runtime.Service", keepArgs, forget, serviceTransact);
        AIBinder_Class_setOnDump(defined, serviceDump);
        AIBinder_Class_setHandleShellCommand(defined, serviceShell);
        return defined;
    }();
    return clazz;
}

// Calls peer's kRecurse with n and self as its peer; the peer's answer in *answer.
binder_status_t callRecurse(AIBinder* peer, int32_t n, AIBinder* self, int32_t* answer) {
    AParcel* in = nullptr;
    binder_status_t status = AIBinder_prepareTransaction(peer, &in);
    if (status == STATUS_OK) status = AParcel_writeInt32(in, n);
    if (status == STATUS_OK) status = AParcel_writeStrongBinder(in, self);
    if (status != STATUS_OK) {
        AParcel_delete(in);
        return status;
    }
    AParcel* reply = nullptr;
    status = AIBinder_transact(peer, kRecurse, &in, &reply, 0);
    if (status == STATUS_OK) status = AParcel_readInt32(reply, answer);
    AParcel_delete(reply);
    return status;
}

binder_status_t recurse(AIBinder* self, const AParcel* in, AParcel* out) {
    int32_t n = 0;
    AIBinder* peer = nullptr;
    binder_status_t status = AParcel_readInt32(in, &n);
    if (status == STATUS_OK) status = AParcel_readStrongBinder(in, &peer);
    if (status != STATUS_OK || peer == nullptr) return status != STATUS_OK ? status : STATUS_UNEXPECTED_NULL;
    int32_t answer = 0;
    if (n > 0) {
        // The peer arrived in this request: its class travelled with it, so nothing is asked of it.
        status = AIBinder_associateClass(peer, serviceClass()) ? callRecurse(peer, n - 1, self, &answer)
                                                               : STATUS_BAD_TYPE;
    }
    AIBinder_decStrong(peer);
    return status == STATUS_OK ? AParcel_writeInt32(out, answer) : status;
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
    // Over sockets, device names the registry's socket instead.
    void startService(uint32_t maxThreads, const char* device = nullptr) {
        Signal up;
        mService = Child([&] {
            if (device != nullptr) setenv(overSockets() ? "BINDER_SOCKET" : "BINDER_DEVICE", device, 1);
            gEntered = &mEntered;
            gRelease = &mRelease;
            gTornDown = &mTornDown;
            gAssociated = &mAssociated;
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
    Signal mAssociated;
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

// Frees of received buffers wait for their thread's next command only while the process holds little in them:
// threads that go idle after medium replies leave room for a large one.
TEST_F(RuntimeAcrossProcesses, ThreadsIdleAfterMediumRepliesLeaveRoomForALargeOne) {
    startService(4);
    Child client([] {
        AIBinder* service = waitForService();
        if (service == nullptr) return 2;
        constexpr int kIdleThreads = 8;
        constexpr int32_t kMedium = 25000;  // a 100 KB reply each: 800 KB together, most of the mapping
        constexpr int32_t kLarge = 150000;  // 600 KB
        std::mutex mutex;
        std::condition_variable changed;
        int answered = 0;
        int failures = 0;
        bool release = false;
        std::vector<std::thread> idle;
        for (int i = 0; i < kIdleThreads; ++i) {
            idle.emplace_back([&] {
                const int failed = askInts(service, kMedium);
                std::unique_lock<std::mutex> lock(mutex);
                failures += failed;
                ++answered;
                changed.notify_all();
                changed.wait(lock, [&] { return release; });
            });
        }
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return answered == kIdleThreads; });
        }
        for (int i = 0; i < 3; ++i) failures += askInts(service, kLarge);
        {
            std::lock_guard<std::mutex> lock(mutex);
            release = true;
        }
        changed.notify_all();
        for (std::thread& thread : idle) thread.join();
        return failures;
    });
    EXPECT_EQ(client.wait(), 0);
}

// BINDER_DEVICE picks the device, and each device has a registry of its own.
// Over sockets: the registry's socket named in the environment.
TEST_F(RuntimeAcrossProcesses, TheDeviceNamedInTheEnvironmentIsTheOneUsed) {
    const char* variable = overSockets() ? "BINDER_SOCKET" : "BINDER_DEVICE";
    const std::string device = overSockets() ? std::string(std::getenv("BINDER_SOCKET")) + ".other" : "/dev/vndbinder";
    const char* kDevice = device.c_str();
    bool ready = false;
    Child otherRegistry =
            startServiceManager({std::string(overSockets() ? "--socket=" : "--device=") + kDevice}, &ready);
    ASSERT_TRUE(ready) << "the registry did not start on " << kDevice;
    startService(0, kDevice);
    Child sameDevice([&] {
        setenv(variable, kDevice, 1);
        AIBinder* service = waitForService();
        return service != nullptr && askAnswer(service) == 0 ? 0 : 1;
    });
    Child defaultDevice([] { return AServiceManager_checkService(kServiceName) == nullptr ? 0 : 1; });
    EXPECT_EQ(sameDevice.wait(), 0) << "a client on " << kDevice << " reaches the service";
    EXPECT_EQ(defaultDevice.wait(), 0) << "the name is not registered on /dev/binder";
    mService.kill();
    otherRegistry.kill();
}

// A callback registered by a one-way call from a client that serves nothing: were its interface asked, the
// question would never be answered. The binder brings its class with it instead.
TEST_F(RuntimeAcrossProcesses, AReceivedBinderIsAssociatedWithoutAskingItsProcess) {
    startService(0);
    Child client([&] {
        AIBinder* service = waitForService();
        if (service == nullptr) return 2;
        AIBinder* callback = AIBinder_new(callbackClass(), nullptr);
        AParcel* in = nullptr;
        AParcel* reply = nullptr;
        if (AIBinder_prepareTransaction(service, &in) != STATUS_OK ||
            AParcel_writeStrongBinder(in, callback) != STATUS_OK ||
            AIBinder_transact(service, kAssociate, &in, &reply, FLAG_ONEWAY) != STATUS_OK) {
            return 3;
        }
        AParcel_delete(reply);
        // Holds the callback, without serving the driver, until the service has decided.
        const int decided = mAssociated.wait();
        AIBinder_decStrong(callback);
        return decided == 'o' ? 0 : 4;
    });
    EXPECT_EQ(client.wait(), 0);
}

// Calls nested between two processes past the runtime's depth limit are refused, not served until the stack runs
// out, and both processes go on serving.
TEST_F(RuntimeAcrossProcesses, NestingPastTheLimitIsRefusedAndServingGoesOn) {
    startService(0);
    const struct {
        int32_t depth;
        binder_status_t status;
    } cases[] = {
            {20, STATUS_OK},
            // Each process's one thread serves every second level: at 200, each would serve 100 nested calls.
            {200, STATUS_FAILED_TRANSACTION},
            {20, STATUS_OK},
    };
    Child client([&] {
        AIBinder* service = waitForService();
        if (service == nullptr) return 2;
        AIBinder* mine = AIBinder_new(serviceClass(), nullptr);
        int failures = 0;
        for (const auto& c : cases) {
            int32_t answer = -1;
            const binder_status_t status = callRecurse(service, c.depth, mine, &answer);
            if (status != c.status || (status == STATUS_OK && answer != 0)) {
                std::fprintf(stderr, "depth %d: status %d, expected %d\n", c.depth, status, c.status);
                ++failures;
            }
        }
        if (askAnswer(service) != 0) ++failures;
        AIBinder_decStrong(mine);
        return failures;
    });
    EXPECT_EQ(client.wait(), 0);
}

// Writes a pattern over blocks of the program's own heap, calls the service, and checks the blocks: a runtime
// that used a thread's state after its teardown would write into memory the program owns again.
int callAndCheckHeap(AIBinder* service) {
    constexpr size_t kBlocks = 64;
    constexpr size_t kBlockSize = 64;
    std::vector<unsigned char*> blocks;
    for (size_t i = 0; i < kBlocks; ++i) {
        auto* block = static_cast<unsigned char*>(std::malloc(kBlockSize));
        std::memset(block, 0xA5, kBlockSize);
        blocks.push_back(block);
    }
    int failures = 0;
    if (AIBinder_ping(service) != STATUS_OK) ++failures;
    if (askAnswer(service) != 0) ++failures;
    if (!AIBinder_isAlive(service)) ++failures;
    for (unsigned char* block : blocks) {
        for (size_t i = 0; i < kBlockSize; ++i) {
            if (block[i] != 0xA5) {
                ++failures;
                break;
            }
        }
        std::free(block);
    }
    return failures;
}

// Holds a service binder and, when destroyed, calls it and checks the heap. With exitWithResult it ends the
// process with 0, or 10 + the number of failures; otherwise it stores that in *result.
struct CallsWhenDestroyed {
    AIBinder* service = nullptr;
    bool exitWithResult = false;
    std::atomic<int>* result = nullptr;
    ~CallsWhenDestroyed() {
        if (service == nullptr) return;
        const int failures = callAndCheckHeap(service);
        if (exitWithResult) _exit(failures == 0 ? 0 : 10 + failures);
        result->store(failures == 0 ? 0 : 10 + failures);
    }
};

// Static destructors run after the main thread's thread-local destructors, and a thread's later thread-local
// destructors after its earlier ones: the runtime's state of the thread must still serve calls from both.
TEST_F(RuntimeAcrossProcesses, CallsFromStaticAndLateThreadLocalDestructorsWork) {
    startService(0);
    Child fromStatic([] {
        AIBinder* service = waitForService();
        if (service == nullptr) return 2;
        static CallsWhenDestroyed late;
        late.service = service;
        late.exitWithResult = true;
        if (askAnswer(service) != 0) return 3;
        // The destructor ends the process with its result; 7 tells that it never ran.
        std::exit(7);
    });
    Child fromThreadLocal([] {
        AIBinder* service = waitForService();
        if (service == nullptr) return 2;
        std::atomic<int> result{7};
        int status = 0;
        std::thread thread([&] {
            // Made before the thread's first call, so destroyed after whatever that call made.
            thread_local CallsWhenDestroyed late;
            late.service = service;
            late.result = &result;
            status = askAnswer(service);
        });
        thread.join();
        return status != 0 ? 3 : result.load();
    });
    EXPECT_EQ(fromStatic.wait(), 0);
    EXPECT_EQ(fromThreadLocal.wait(), 0);
}

// Descriptors sent both ways arrive open for the same file, and each process closes its copies with their
// parcels: many round trips leave the counts of open descriptors where they were on both sides.
TEST_F(RuntimeAcrossProcesses, DescriptorsCrossBothWaysAndAreClosedWithTheirParcels) {
    startService(0);
    Child client([] {
        AIBinder* service = waitForService();
        if (service == nullptr) return 2;
        int fds[2];
        if (pipe(fds) != 0) return 3;
        // One round first, so that both processes have made whatever they keep.
        auto round = [&](int32_t* serviceOpen) {
            AParcel* in = nullptr;
            AParcel* reply = nullptr;
            int back = -1;
            binder_status_t status = AIBinder_prepareTransaction(service, &in);
            if (status == STATUS_OK) status = AParcel_writeParcelFileDescriptor(in, fds[1]);
            if (status == STATUS_OK) status = AIBinder_transact(service, kEchoDescriptor, &in, &reply, 0);
            if (status == STATUS_OK) status = AParcel_readParcelFileDescriptor(reply, &back);
            if (status == STATUS_OK) status = AParcel_readInt32(reply, serviceOpen);
            AParcel_delete(reply);
            const bool wrote = back >= 0 && back != fds[1] && write(back, "x", 1) == 1;
            if (back >= 0) close(back);
            return status == STATUS_OK && wrote;
        };
        int32_t serviceBefore = 0;
        int32_t serviceAfter = 0;
        if (!round(&serviceBefore)) return 4;
        const size_t before = openDescriptors();
        for (int i = 0; i < 300; ++i) {
            if (!round(&serviceAfter)) return 5;
        }
        if (openDescriptors() != before) return 6;
        if (serviceAfter != serviceBefore) return 7;
        close(fds[1]);
        return readAll(fds[0]) == std::string(301, 'x') ? 0 : 8;
    });
    EXPECT_EQ(client.wait(), 0);
}

// Dump and shell commands reach a service of the test's own in its process, with descriptors of its own for the
// caller's files, the caller's arguments, and the caller's pid and uid.
TEST_F(RuntimeAcrossProcesses, DumpAndShellCommandsReachTheServicesClass) {
    startService(0);
    Child client([] {
        AIBinder* service = waitForService();
        if (service == nullptr) return 2;
        const std::string me = "pid " + std::to_string(getpid()) + " uid " + std::to_string(getuid());
        int out[2];
        int in[2];
        int err[2];
        if (pipe(out) != 0 || pipe(in) != 0 || pipe(err) != 0) return 3;
        const char* args[] = {"-a", "state"};
        if (AIBinder_dump(service, out[1], args, 2) != STATUS_OK) return 4;
        close(out[1]);
        if (readAll(out[0]) != "dump: " + me + " -a state") return 5;
        if (write(in[1], "hello", 5) != 5) return 6;
        close(in[1]);
        int shellOut[2];
        if (pipe(shellOut) != 0) return 7;
        binder_status_t result = STATUS_UNKNOWN_ERROR;
        const char* command[] = {"inject", "touch", "540"};
        if (ABinderHost_shellCommand(service, in[0], shellOut[1], err[1], command, 3, &result) != STATUS_OK) {
            return 8;
        }
        close(shellOut[1]);
        close(err[1]);
        if (result != 3) return 9;
        if (readAll(shellOut[0]) != "hello from " + me) return 10;
        if (readAll(err[0]) != me + " inject touch 540") return 11;
        return 0;
    });
    EXPECT_EQ(client.wait(), 0);
}

// The descriptors this process has open now.
std::set<int> descriptorNumbers() {
    std::set<int> numbers;
    DIR* dir = opendir("/proc/self/fd");
    while (const dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
        if (entry->d_name[0] != '.') numbers.insert(std::atoi(entry->d_name));
    }
    if (dir != nullptr) {
        numbers.erase(dirfd(dir));
        closedir(dir);
    }
    return numbers;
}

// A forked child of a process that holds service (a remote, through the connection it came on), which had the
// descriptors inherited open before the fork: the runtime closes the ones it kept for the parent, so the child's
// new pipes take their numbers; dropping the parent's remote and connecting anew must leave the pipes open and
// usable. 0, or what failed on standard error and 1.
int forkedChild(AIBinder* service, const std::set<int>& inherited) {
    auto fail = [](const std::string& what) {
        std::fprintf(stderr, "the forked child: %s\n", what.c_str());
        return 1;
    };
    std::set<int> closed;
    for (int fd : inherited) {
        if (fcntl(fd, F_GETFD) < 0) closed.insert(fd);
    }
    if (closed.empty()) return fail("the runtime closed no descriptor of the parent's");
    // New descriptors take the lowest numbers free: the closed ones among them.
    std::vector<std::array<int, 2>> pipes;
    std::set<int> reused;
    while (reused.size() < closed.size() && pipes.size() < 64) {
        std::array<int, 2> ends{};
        if (pipe(ends.data()) != 0) return fail("no pipe");
        pipes.push_back(ends);
        for (int fd : ends) {
            if (closed.count(fd) != 0) reused.insert(fd);
        }
    }
    if (reused != closed) return fail("the pipes do not take the numbers the runtime closed");
    auto pipesWork = [&pipes] {
        for (const auto& ends : pipes) {
            char byte = 0;
            if (write(ends[1], "p", 1) != 1 || read(ends[0], &byte, 1) != 1 || byte != 'p') return false;
        }
        return true;
    };
    AParcel* reply = nullptr;
    const binder_status_t old = writeCall(service, kAnswer, nullptr, 0, &reply);
    AParcel_delete(reply);
    if (old != STATUS_DEAD_OBJECT) return fail("the parent's remote answered status " + std::to_string(old));
    AIBinder_decStrong(service);
    if (!pipesWork()) return fail("a pipe is closed once the parent's remote is dropped");
    AIBinder* fresh = waitForService();
    if (fresh == nullptr || askAnswer(fresh) != 0) return fail("no call through a new connection");
    if (!pipesWork()) return fail("a pipe is closed once a new connection is made");
    AIBinder_decStrong(fresh);
    if (!pipesWork()) return fail("a pipe is closed once the new remote is dropped");
    return 0;
}

// A process that holds a connection and a remote forks. The child's own descriptors are never the runtime's to
// close, even where they take the numbers of the parent's, and the parent's connection is the parent's still.
TEST_F(RuntimeAcrossProcesses, AForkedChildsNewDescriptorsOutliveTheParentsRemoteAndItsOwnNewConnection) {
    startService(1);
    Child holder([] {
        AIBinder* service = waitForService();
        if (service == nullptr || askAnswer(service) != 0) return 2;
        const std::set<int> inherited = descriptorNumbers();
        Child child([&] { return forkedChild(service, inherited); });
        const int forked = child.wait();
        if (askAnswer(service) != 0) return 3;
        AIBinder_decStrong(service);
        return forked;
    });
    EXPECT_EQ(holder.wait(), 0) << "1: the forked child failed (as it said above); 3: the parent's call failed after";
}

}  // namespace
}  // namespace xproc
