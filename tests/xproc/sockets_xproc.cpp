// What the socket transport does that the driver does in the kernel: a service got from the registry is called
// directly, an object passed on from a third process reaches its owner, the references a process holds go with
// its connection, a process that cannot reach an owner directly is relayed, and registry and clients find one
// socket though another uid squats the first directory for it. Skipped over the driver.
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "xproc_support.h"

namespace xproc {
namespace {

constexpr char kDescriptor[] = "test.sockets.IEcho";
constexpr char kService[] = "sockets.echo";
constexpr char kPeer[] = "sockets.peer";
// -> int32 the caller's pid, as the object saw it.
constexpr transaction_code_t kWhoCalls = FIRST_CALL_TRANSACTION;
// binder -> int32 what kWhoCalls on that binder answers, asked by this object's process.
constexpr transaction_code_t kAskIt = FIRST_CALL_TRANSACTION + 1;
// -> binder a new object of this process's, whose end posts to gDestroyed.
constexpr transaction_code_t kMakeOne = FIRST_CALL_TRANSACTION + 2;

Signal* gDestroyed = nullptr;
Signal* gCalled = nullptr;  // told of each kWhoCalls

binder_status_t whoCalls(AIBinder* binder, int32_t* pid);

const AIBinder_Class* echoClass() {
    static const AIBinder_Class* clazz = AIBinder_Class_define(
            kDescriptor, [](void* args) { return args; },
            [](void* made) {
                if (made != nullptr && gDestroyed != nullptr) gDestroyed->post();
            },
            [](AIBinder*, transaction_code_t code, const AParcel* in, AParcel* out) -> binder_status_t {
                switch (code) {
                    case kWhoCalls:
                        if (gCalled != nullptr) gCalled->post();
                        return AParcel_writeInt32(out, AIBinder_getCallingPid());
                    case kAskIt: {
                        AIBinder* other = nullptr;
                        if (binder_status_t status = AParcel_readStrongBinder(in, &other); status != STATUS_OK) {
                            return status;
                        }
                        ndk::SpAIBinder held(other);
                        int32_t pid = 0;
                        if (binder_status_t status = whoCalls(held.get(), &pid); status != STATUS_OK) return status;
                        return AParcel_writeInt32(out, pid);
                    }
                    case kMakeOne: {
                        static int made;
                        ndk::SpAIBinder one(AIBinder_new(echoClass(), &made));
                        return AParcel_writeStrongBinder(out, one.get());
                    }
                    default:
                        return STATUS_UNKNOWN_TRANSACTION;
                }
            });
    return clazz;
}

binder_status_t call(AIBinder* binder, transaction_code_t code, AIBinder* argument, AParcel** reply,
                     binder_flags_t flags = 0) {
    if (!AIBinder_associateClass(binder, echoClass())) return STATUS_BAD_TYPE;
    AParcel* in = nullptr;
    if (binder_status_t status = AIBinder_prepareTransaction(binder, &in); status != STATUS_OK) return status;
    if (argument != nullptr) AParcel_writeStrongBinder(in, argument);
    return AIBinder_transact(binder, code, &in, reply, flags);
}

binder_status_t whoCalls(AIBinder* binder, int32_t* pid) {
    AParcel* reply = nullptr;
    binder_status_t status = call(binder, kWhoCalls, nullptr, &reply);
    if (status == STATUS_OK) status = AParcel_readInt32(reply, pid);
    AParcel_delete(reply);
    return status;
}

// A process serving an echo object under name until killed.
Child serve(const char* name) {
    Signal up;
    Child child([&] {
        AIBinder* echo = AIBinder_new(echoClass(), nullptr);
        if (AServiceManager_addService(echo, name) != EX_NONE) return 2;
        ABinderProcess_startThreadPool();
        up.post();
        for (;;) pause();
    });
    up.closeWriter();
    EXPECT_EQ(up.wait(), '!') << name << " did not start: status " << child.wait();
    return child;
}

class SocketsAcrossProcesses : public WithRegistry {
   protected:
    void SetUp() override {
        if (!overSockets()) GTEST_SKIP() << "the driver does all of this in the kernel";
        WithRegistry::SetUp();
        mService = serve(kService);
    }
    void TearDown() override {
        mService.kill();
        WithRegistry::TearDown();
    }

    Child mService;
};

TEST_F(SocketsAcrossProcesses, AServiceFromTheRegistryIsCalledDirectly) {
    Signal looked;
    Signal go;
    Signal answered;
    Child client([&] {
        ndk::SpAIBinder echo(AServiceManager_getService(kService));
        if (echo.get() == nullptr) return 2;
        looked.post();
        go.wait();
        int32_t pid = 0;
        if (whoCalls(echo.get(), &pid) != STATUS_OK) return 3;
        answered.post();
        // The service saw this process itself, not the registry passing the call on.
        return pid == getpid() ? 0 : 4;
    });
    ASSERT_EQ(looked.wait(), '!');
    int reply = -1;
    {
        Stopped registry(mRegistry);
        go.post();
        reply = answered.waitFor(std::chrono::seconds(10));
    }
    EXPECT_EQ(reply, '!') << "the call waited for the stopped registry";
    EXPECT_EQ(client.wait(), 0);
}

TEST_F(SocketsAcrossProcesses, AnObjectPassedOnFromAThirdProcessReachesItsOwner) {
    Child peer = serve(kPeer);
    Child client([&] {
        ndk::SpAIBinder echo(AServiceManager_getService(kService));
        ndk::SpAIBinder other(AServiceManager_getService(kPeer));
        if (echo.get() == nullptr || other.get() == nullptr) return 2;
        // The peer asks the service, which the peer got from this process.
        AParcel* reply = nullptr;
        int32_t pid = 0;
        binder_status_t status = call(other.get(), kAskIt, echo.get(), &reply);
        if (status == STATUS_OK) status = AParcel_readInt32(reply, &pid);
        AParcel_delete(reply);
        if (status != STATUS_OK) return 3;
        return pid;
    });
    // An exit status holds 8 bits of the pid the service saw: the peer's.
    EXPECT_EQ(client.wait(), peer.pid() & 0xff);
    peer.kill();
}

// The sender of a one-way call waits for nothing, so the handler's call back is served by the sender's pool.
TEST_F(SocketsAcrossProcesses, AOneWayCallsHandlerCallsItsSenderBack) {
    Child client([&] {
        Signal called;
        gCalled = &called;
        ndk::SpAIBinder echo(AServiceManager_getService(kService));
        if (echo.get() == nullptr) return 2;
        ndk::SpAIBinder mine(AIBinder_new(echoClass(), nullptr));
        AParcel* reply = nullptr;
        if (call(echo.get(), kAskIt, mine.get(), &reply, FLAG_ONEWAY) != STATUS_OK) return 3;
        AParcel_delete(reply);
        return called.waitFor(std::chrono::seconds(10)) == '!' ? 0 : 4;
    });
    EXPECT_EQ(client.wait(), 0) << "the call back never reached the client";
}

TEST_F(SocketsAcrossProcesses, TheReferencesOfAProcessGoWithIt) {
    Signal destroyed;
    gDestroyed = &destroyed;
    // The service's objects tell this test of their end through the pipe the service inherited.
    mService.kill();
    mService = serve(kService);
    Signal holding;
    Child client([&] {
        ndk::SpAIBinder echo(AServiceManager_getService(kService));
        if (echo.get() == nullptr) return 2;
        AParcel* reply = nullptr;
        AIBinder* made = nullptr;
        if (call(echo.get(), kMakeOne, nullptr, &reply) != STATUS_OK ||
            AParcel_readStrongBinder(reply, &made) != STATUS_OK || made == nullptr) {
            return 3;
        }
        AParcel_delete(reply);
        holding.post();
        for (;;) pause();
    });
    ASSERT_EQ(holding.wait(), '!');
    // Held across the connection: the object lives while the client does.
    EXPECT_EQ(destroyed.waitFor(std::chrono::milliseconds(200)), -2);
    client.kill();
    EXPECT_EQ(destroyed.waitFor(std::chrono::seconds(10)), '!') << "the object outlived the process that held it";
    gDestroyed = nullptr;
}

// A process that cannot reach the service's own socket (its abstract address belongs to another network
// namespace, as a socket forwarded from another host would be) still calls it, through the registry.
TEST_F(SocketsAcrossProcesses, AnOwnerOutOfReachIsCalledThroughThePasser) {
    const pid_t registry = mRegistry.pid();
    Child client([&] {
        if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return 100;
        ndk::SpAIBinder echo(AServiceManager_getService(kService));
        if (echo.get() == nullptr) return 2;
        int32_t pid = 0;
        if (whoCalls(echo.get(), &pid) != STATUS_OK) return 3;
        // The registry called on this process's behalf.
        return pid == registry ? 0 : 4;
    });
    const int status = client.wait();
    if (status == 100) GTEST_SKIP() << "no network namespace of its own can be had here";
    EXPECT_EQ(status, 0);
}

// A user whose /tmp/hostbinder-UID another uid made first: its registry, a service and clients, each a process
// started apart with nothing set but HOME, agree on the home's directory, and calls work. Once the registry is
// there, the squatter's directory going changes nothing: a new client still finds it, and a second registry finds
// the first.
TEST(TheRegistrysSocket, ASquattedDirectoryInTmpIsPassedOverByRegistryAndClientsAlike) {
    if (!overSockets()) GTEST_SKIP() << "over the driver the registry has no socket";
    SquattedUser user;
    if (geteuid() != 0) GTEST_SKIP() << "only root can make a directory of another uid's";
    ASSERT_TRUE(user.ready());
    Signal called, squatterGone;
    Child everything([&] {
        if (!user.become()) return 100;
        bool ready = false;
        Child registry = startServiceManager({}, &ready);
        if (!ready) return 2;
        Child service = serve(kService);
        // A client in a process of its own, choosing the socket anew: 3 when it finds no service, 4 when its call
        // fails.
        auto client = [] {
            Child one([] {
                ndk::SpAIBinder echo(AServiceManager_checkService(kService));
                int32_t pid = 0;
                if (echo.get() == nullptr) return 3;
                return whoCalls(echo.get(), &pid) == STATUS_OK && pid == getpid() ? 0 : 4;
            });
            return one.wait();
        };
        if (const int failed = client(); failed != 0) return failed;
        called.post();
        if (squatterGone.wait() != '!') return 5;
        if (const int failed = client(); failed != 0) return 10 + failed;
        std::string errors;
        const int second = runServiceManagerCapturing({}, &errors);
        return second == 1 && errors == "servicemanager: " + user.fallbackSocket() +
                                                " already has a context manager (another servicemanager serves "
                                                "it); exiting\n"
                       ? 0
                       : 20;
    });
    called.closeWriter();
    const int first = called.waitFor(std::chrono::seconds(30));
    if (first == -2) everything.kill();
    ASSERT_EQ(first, '!') << "status " << everything.wait() << " (2: no registry; 3, 4: the client failed)";
    struct stat info;
    ASSERT_EQ(lstat(user.fallbackSocket().c_str(), &info), 0) << "the registry is not in " << user.fallbackSocket();
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_uid, user.uid());
    // The squatter's directory is still nobody's and empty; then its owner removes it.
    ASSERT_EQ(lstat(user.squatted().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_EQ(rmdir(user.squatted().c_str()), 0) << "something was put in " << user.squatted();
    squatterGone.post();
    EXPECT_EQ(everything.wait(), 0) << "13, 14: the second client failed; 20: a second registry did not find the first";
    EXPECT_NE(lstat(user.squatted().c_str(), &info), 0) << "a client made " << user.squatted() << " again";
}

}  // namespace
}  // namespace xproc
