// libFuzzer target: the driver transport's command loop (driver_thread.h) over the tests' fake driver
// (tests/platform/fake_driver.h), on a thread of its own per input. The input plays both sides: the runtime's
// user (calls, pings, proxies taken and dropped, death links, the thread joining the loop) and the driver (any
// return, well formed or not, in any order; any result of any BINDER_WRITE_READ: EINTR, EAGAIN, EFAULT, short
// writes, returns cut short; and what the far side answers to each call and reply). The local binders it
// serves answer by the input too, calling out again from inside a call.
//
// Invariants: no command is consumed twice (a call is sent once and only while it is in progress, a reply once,
// a request answered once), a buffer is freed only once it was delivered and at most once, no BC_TRANSACTION or
// BC_REPLY points into a dead buffer (the fake copies their data during the ioctl, as the kernel does, so
// AddressSanitizer tells), a freed buffer is never read (the fake poisons it); when the input ends and the
// thread has exited, every reference and death notice the runtime took on a handle is given back and every buffer
// delivered is freed unless a failure was counted, every descriptor delivered is closed, every local binder is
// gone once the driver is, and nothing leaks (LeakSanitizer). With
// --write-seeds=DIR it writes its seed corpus into DIR instead.
//
// Input: one operation a byte (with its parameters after it), read front to back; the fake's answers and the
// local binders read their choices from the same input when the runtime reaches them. Past the end every read
// gives zeros, which ends the operations and makes every answer the driver's default.
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "binder.h"
#include "driver_process.h"
#include "driver_thread.h"
#include "driver_wire.h"
#include "fake_driver.h"
#include "fuzz_support.h"
#include "parcel.h"

namespace tpfuzz {
namespace {

using fakedriver::Bytes;
using fakedriver::Call;
using fakedriver::FakeDriver;
using fakedriver::join;
using fakedriver::Sent;
using hostbinder::DriverProcess;

constexpr char kDescriptor[] = "tpfuzz.Loop";
constexpr transaction_code_t kCode = FIRST_CALL_TRANSACTION;
constexpr size_t kMaxProxies = 6;
constexpr int kMaxNesting = 80;
// Buffers the fake hands out per input, so that they stay within its mapping.
constexpr int kMaxBuffers = 200;
// Markers the local binders write first into their replies, told apart from any other reply's first word.
constexpr int32_t kFirstMarker = 1 << 24;
// The first word of the far side's replies to this harness's calls, the call's serial the second; no other
// reply starts with it.
constexpr int32_t kReplyTag = 0x52504c59;

Bytes ret(uint32_t cmd) { return FakeDriver::ret(cmd); }

int gLiveLocals = 0;

class Harness;
Harness* gHarness = nullptr;  // the input running now, for the local binders' transaction function

const AIBinder_Class* loopClass();

// An open descriptor of the process's own, for the calls that send one.
int openDescriptor() {
    static const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // kept for the whole process
    return fd;
}

// Any binder at all, for the objects of the buffers the driver side makes (encodeWire needs a binder per object).
AIBinder* placeholder() {
    static AIBinder* const binder = [] {
        static const AIBinder_Class* clazz = AIBinder_Class_define(
                "tpfuzz.Placeholder", [](void* args) { return args; }, [](void*) {},
                [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t { return STATUS_OK; });
        return AIBinder_new(clazz, nullptr);  // kept for the whole process
    }();
    return binder;
}

class Harness {
   public:
    Harness(Input& in, FakeDriver& fake) : mIn(in), mFake(fake) {}

    void run() {
        DriverProcess& process = DriverProcess::get();
        TPFUZZ_CHECK(process.open() == STATUS_OK, "the fake device opens");
        gHarness = this;
        mFake.answerTransaction = [this](const Sent& sent) { return answerTransaction(sent); };
        mFake.answerReply = [this](const Sent& sent) { return answerReply(sent); };
        for (auto& local : mLocals) local = ndk::SpAIBinder(AIBinder_new(loopClass(), nullptr));
        mRecipient = AIBinder_DeathRecipient_new([](void*) {});
        for (uint32_t handle : {0u, 1u}) newProxy(handle);

        while (step()) {
        }
        // Whatever the driver still has, and what is left of the last read, is served now, so that every buffer
        // and descriptor it delivered has been handed over by the end.
        hostbinder::driverJoinLoop(true);

        mProxies.clear();
        AIBinder_DeathRecipient_delete(mRecipient);
        for (auto& local : mLocals) local = nullptr;
        // What the thread sends as it exits goes to the driver's defaults; this harness is gone by then.
        mFake.answerTransaction = nullptr;
        mFake.answerReply = nullptr;
        gHarness = nullptr;
    }

    // A local binder is called (on this thread, by the loop).
    binder_status_t serve(transaction_code_t, const AParcel* request, AParcel* reply) {
        keepBinders(*request);
        const uint8_t what = mIn.byte();
        switch (what % 8) {
            case 1:
                return what / 8 % 2 == 0 ? STATUS_BAD_VALUE : static_cast<binder_status_t>(mIn.u32());
            case 2:
                // A call of its own from inside the call, of any kind.
                if (mDepth < kMaxNesting) {
                    ++mDepth;
                    step();
                    --mDepth;
                }
                break;
            default:
                break;
        }
        const int32_t marker = mNextMarker++;
        mRepliesOwed.insert(marker);
        reply->writeValue(marker);
        if (what % 8 == 3) reply->writeStrongBinder(mLocals[what / 8 % 2].get());
        if (what % 8 == 4) reply->writeStrongBinder(pickProxy().get());
        return STATUS_OK;
    }

   private:
    // ---- The runtime's side ----

    // One operation; false at the end of the operations.
    bool step() {
        switch (mIn.byte() % 12) {
            case 0:
                return false;
            case 1:
                call(mIn.byte());
                break;
            case 2:
                newProxy(mIn.byte() % 2 == 0 ? mIn.byte() % 8 : mIn.u32());
                break;
            case 3:
                if (!mProxies.empty()) mProxies.erase(mProxies.begin() + mIn.byte() % mProxies.size());
                break;
            case 4:
                if (ndk::SpAIBinder proxy = pickProxy(); proxy.get() != nullptr) {
                    AIBinder_linkToDeath(proxy.get(), mRecipient, cookieOf(mIn.byte()));
                }
                break;
            case 5:
                if (ndk::SpAIBinder proxy = pickProxy(); proxy.get() != nullptr) {
                    AIBinder_unlinkToDeath(proxy.get(), mRecipient, cookieOf(mIn.byte()));
                }
                break;
            case 6:
                // Serves until the driver has nothing more to read (EAGAIN), or reading fails otherwise.
                hostbinder::driverJoinLoop(true);
                break;
            case 7:
                if (ndk::SpAIBinder proxy = pickProxy(); proxy.get() != nullptr) {
                    if (mIn.byte() % 2 != 0) {
                        AIBinder_isAlive(proxy.get());
                    } else {
                        AIBinder_ping(proxy.get());
                    }
                }
                break;
            case 8:
                if (ndk::SpAIBinder proxy = pickProxy(); proxy.get() != nullptr) {
                    AIBinder_associateClass(proxy.get(), loopClass());
                }
                break;
            case 9:
                mFake.queue(generate());
                break;
            case 10:
                script();
                break;
            default: {
                const size_t count = mIn.byte() % 6;
                Bytes burst;
                for (size_t i = 0; i < count; ++i) burst = join({burst, generate()});
                mFake.queue(burst);
                break;
            }
        }
        return true;
    }

    static void* cookieOf(uint8_t choice) { return reinterpret_cast<void*>(static_cast<uintptr_t>(choice % 3 + 1)); }

    // One of the proxies kept, with a reference of its own for the caller: what it calls may drop the kept one.
    ndk::SpAIBinder pickProxy() {
        if (mProxies.empty()) return nullptr;
        return mProxies[mIn.byte() % mProxies.size()];
    }

    // Keeps remote (a strong reference of the caller's, adopted).
    void keep(ndk::SpAIBinder remote) {
        if (remote.get() == nullptr) return;
        if (mProxies.size() >= kMaxProxies) mProxies.erase(mProxies.begin() + mIn.byte() % mProxies.size());
        mProxies.push_back(std::move(remote));
    }

    void keepBinders(const AParcel& parcel) {
        for (size_t i = 0; i < parcel.objectCount() && i < 2; ++i) {
            AIBinder* binder = parcel.objectAt(i).binder;
            // Entries without a binder are descriptors.
            if (binder == nullptr || !binder->isRemote()) continue;
            binder->incStrong();
            keep(ndk::SpAIBinder(binder));
        }
    }

    // A proxy of handle, as if a parcel had brought it (with its descriptor, or without).
    void newProxy(uint32_t handle) {
        binder_status_t status = STATUS_OK;
        hostbinder::RemoteBinder* remote = DriverProcess::get().proxyForHandle(handle, &status);
        TPFUZZ_CHECK((remote != nullptr) == (status == STATUS_OK), "a proxy, or a status why not");
        if (remote == nullptr) return;
        if (handle % 2 == 0) remote->learnDescriptor(kDescriptor);
        keep(ndk::SpAIBinder(remote));
    }

    void call(uint8_t how) {
        const ndk::SpAIBinder target = pickProxy();
        if (target.get() == nullptr) return;
        AParcel request;
        request.writeString(kDescriptor, sizeof kDescriptor - 1);
        const int32_t serial = mNextSerial++;
        request.writeValue(serial);
        if (how & 1) request.writeStrongBinder(mLocals[(how >> 1) & 1].get());
        if (how & 4) request.writeStrongBinder(pickProxy().get());
        if (how & 16) request.writeFileDescriptor(openDescriptor());
        AParcel reply;
        mCallsInProgress.insert(serial);
        const binder_status_t status = target.get()->transact(kCode, request, &reply, (how & 8) != 0 ? FLAG_ONEWAY : 0);
        mCallsInProgress.erase(serial);
        int32_t tag = 0;
        int32_t answered = 0;
        reply.setDataPosition(0);
        // Replies are told apart by their order alone, so this holds only while each call gets one result.
        if (!mExtraResults && status == STATUS_OK && reply.readValue(&tag) == STATUS_OK && tag == kReplyTag &&
            reply.readValue(&answered) == STATUS_OK) {
            TPFUZZ_CHECK(answered == serial, "a call took the reply to another: " + std::to_string(answered) + " for " +
                                                     std::to_string(serial));
        }
        keepBinders(reply);
    }

    // ---- The driver's side ----

    void script() {
        static const uint32_t kAt[] = {0,
                                       BC_TRANSACTION,
                                       BC_REPLY,
                                       BC_FREE_BUFFER,
                                       BC_ACQUIRE,
                                       BC_RELEASE,
                                       BC_REQUEST_DEATH_NOTIFICATION,
                                       BC_INCREFS};
        static const int kErrors[] = {0, EINTR, EAGAIN, EFAULT, EINVAL, EINTR, EAGAIN, ENOMEM};
        const uint8_t a = mIn.byte();
        const uint8_t b = mIn.byte();
        Call call;
        call.at = kAt[a % 8];
        call.consume = a / 8 % 4 == 3 ? Call::kAll : a / 8 % 4;
        call.read = (a & 0x20) == 0;
        call.error = kErrors[b % 8];
        call.cut = b / 8 % 4 == 0 ? b / 32 : 0;
        call.returns = (a & 0x40) != 0 ? 1 + b / 32 : Call::kAll;
        mFake.script(call);
    }

    Bytes answerTransaction(const Sent& sent) {
        // A request of this harness names its serial; one sent twice, or from a call that has returned, is not
        // what any caller asked for.
        AParcel parcel;
        std::string_view token;
        bool isNull = true;
        int32_t serial = 0;
        if (parcel.unmarshal(sent.data.data(), sent.data.size()) == STATUS_OK &&
            parcel.readStringView(&token, &isNull) == STATUS_OK && !isNull && token == kDescriptor &&
            parcel.readValue(&serial) == STATUS_OK) {
            TPFUZZ_CHECK(mCallsInProgress.count(serial) == 1, "a call was sent that is not in progress");
            TPFUZZ_CHECK(mCallsSent.insert(serial).second, "a call was sent twice");
        }
        const uint8_t choice = mIn.byte();
        if (choice < 128) {
            if ((sent.td.flags & TF_ONE_WAY) != 0 || !roomForBuffer()) return ret(BR_TRANSACTION_COMPLETE);
            AParcel answer;
            if (serial != 0) {
                answer.writeValue(kReplyTag);
                answer.writeValue(serial);
            }
            return join({ret(BR_TRANSACTION_COMPLETE),
                         mFake.reply(Bytes(answer.data(), answer.data() + answer.dataSize()))});
        }
        return generated(1 + choice % 4);
    }

    Bytes answerReply(const Sent& sent) {
        int32_t marker = 0;
        if ((sent.td.flags & TF_STATUS_CODE) == 0 && sent.data.size() >= sizeof marker) {
            std::memcpy(&marker, sent.data.data(), sizeof marker);
            if (marker >= kFirstMarker && marker < 2 * kFirstMarker) {
                TPFUZZ_CHECK(mRepliesOwed.erase(marker) == 1, "a reply was sent twice, or for no call");
            }
        }
        const uint8_t choice = mIn.byte();
        if (choice < 128) return ret(BR_TRANSACTION_COMPLETE);
        return generated(1 + choice % 4);
    }

    Bytes generated(size_t count) {
        Bytes all;
        for (size_t i = 0; i < count; ++i) all = join({all, generate()});
        return all;
    }

    bool roomForBuffer() { return mBuffers++ < kMaxBuffers; }

    uint64_t pickNode() {
        const uint8_t choice = mIn.byte();
        const std::vector<uint64_t> cookies = mFake.nodeCookies();
        if (choice % 4 != 3 && !cookies.empty()) return cookies[choice % cookies.size()];
        // A cookie that names no node: an object's address that is not one, or any number.
        switch (choice / 4 % 3) {
            case 0:
                return reinterpret_cast<uintptr_t>(mLocals[2].get());
            case 1:
                return 0;
            default:
                return mIn.u32();
        }
    }

    uint64_t pickDeath() {
        const uint8_t choice = mIn.byte();
        const auto notices = mFake.deathNotices();
        if (choice % 4 != 3 && !notices.empty()) {
            auto notice = notices.begin();
            std::advance(notice, choice % notices.size());
            return notice->first;
        }
        return choice % 2 == 0 ? 0 : mIn.u32();
    }

    transaction_code_t pickCode() {
        const uint8_t choice = mIn.byte();
        switch (choice % 5) {
            case 0:
            case 1:
                return kCode;
            case 2:
                return hostbinder::kPingTransaction;
            case 3:
                return hostbinder::kInterfaceTransaction;
            default:
                return mIn.u32();
        }
    }

    // A parcel's buffer as the driver would deliver it: a token, a value and a few objects of any kind, with a
    // byte of it changed now and then.
    void payload(Bytes* data, std::vector<binder_size_t>* offsets) {
        const uint8_t shape = mIn.byte();
        AParcel parcel;
        static const std::string_view kTokens[] = {kDescriptor, "tpfuzz.Other", "", kDescriptor};
        const std::string_view token = kTokens[shape % 4];
        if (!token.empty()) parcel.writeString(token.data(), static_cast<int32_t>(token.size()));
        const int32_t value = mIn.i32();
        parcel.writeValue(value != kReplyTag ? value : ~value);
        const size_t objects = shape / 4 % 4;
        for (size_t i = 0; i < objects; ++i) parcel.writeStrongBinder(placeholder());
        hostbinder::WireBuffer wire;
        const auto encode = [](AIBinder*, hostbinder::WireObject* object, void* context) -> binder_status_t {
            static_cast<Harness*>(context)->object(object);
            return STATUS_OK;
        };
        if (hostbinder::encodeWire(parcel, encode, this, &wire) != STATUS_OK) return;
        data->assign(wire.data(), wire.data() + wire.size());
        if (wire.offsetCount() > 0) offsets->assign(wire.offsets(), wire.offsets() + wire.offsetCount());
        if ((shape & 0x80) != 0 && !data->empty()) (*data)[mIn.byte() % data->size()] = mIn.byte();
    }

    void object(hostbinder::WireObject* object) {
        static const uint32_t kTypes[] = {BINDER_TYPE_HANDLE, BINDER_TYPE_BINDER, BINDER_TYPE_HANDLE,
                                          BINDER_TYPE_WEAK_HANDLE, BINDER_TYPE_FD};
        static const std::string_view kDescriptors[] = {kDescriptor, "", "tpfuzz.Other"};
        const uint8_t choice = mIn.byte();
        object->flat.hdr.type = kTypes[choice % 5];
        if (object->flat.hdr.type == BINDER_TYPE_BINDER) {
            object->flat.cookie = object->flat.binder = pickNode();
        } else {
            object->flat.handle = choice / 8 % 2 == 0 ? mIn.byte() % 8 : mIn.u32();
        }
        object->descriptor = kDescriptors[choice / 16 % 3];
    }

    // A transaction whose buffer is not all in the mapping.
    Bytes misplaced() {
        static uint8_t elsewhere[32];
        const uint8_t choice = mIn.byte();
        binder_transaction_data td{};
        td.target.ptr = td.cookie = pickNode();
        td.code = kCode;
        td.data_size = 16;
        switch (choice % 4) {
            case 0:
                td.data.ptr.buffer = reinterpret_cast<uintptr_t>(elsewhere);
                break;
            case 1:
                td.data.ptr.buffer = mFake.mappingBase() - 16;
                break;
            case 2:
                td.data.ptr.buffer = mFake.mappingBase() + hostbinder::kMapSize - 8;
                break;
            default:
                td.data.ptr.buffer = mFake.mappingBase() + 8;
                td.data_size = ~static_cast<binder_size_t>(0) - 4;
                break;
        }
        td.data.ptr.offsets = td.data.ptr.buffer + 16;
        td.flags = choice / 4 % 2 == 0 ? 0 : TF_ONE_WAY;
        return FakeDriver::transactionReturn(choice / 8 % 2 == 0 ? BR_TRANSACTION : BR_REPLY, td);
    }

    // One return, well formed or not.
    Bytes generate() {
        static const uint32_t kBare[] = {
                BR_OK,       BR_FROZEN_REPLY, BR_ONEWAY_SPAM_SUSPECT,         BR_SPAWN_LOOPER, BR_ERROR,
                BR_FINISHED, 0x12345678,      _IOR('r', 99, binder_uintptr_t)};
        static const uint32_t kNodeReturns[] = {BR_INCREFS, BR_ACQUIRE, BR_RELEASE, BR_DECREFS};
        const uint8_t kind = mIn.byte();
        const bool buffer = kind % 16 >= 8 && kind % 16 <= 12;
        if (buffer && !roomForBuffer()) return ret(BR_NOOP);
        // A reply or failure of its own (or bytes that may make one), beyond the one each call gets.
        if ((kind % 16 >= 2 && kind % 16 <= 4) || kind % 16 >= 10) mExtraResults = true;
        switch (kind % 16) {
            case 0:
                return ret(BR_NOOP);
            case 1:
                return ret(BR_TRANSACTION_COMPLETE);
            case 2:
                return ret(BR_DEAD_REPLY);
            case 3:
                return ret(BR_FAILED_REPLY);
            case 4:
                return ret(kBare[mIn.byte() % 8]);
            case 5: {
                const uint64_t cookie = pickNode();
                return FakeDriver::ret(kNodeReturns[kind / 16 % 4], cookie, cookie);
            }
            case 6:
                return FakeDriver::ret(BR_DEAD_BINDER, pickDeath());
            case 7:
                return FakeDriver::ret(BR_CLEAR_DEATH_NOTIFICATION_DONE, pickDeath());
            case 8:
            case 9: {
                const uint64_t node = pickNode();
                const transaction_code_t code = pickCode();
                Bytes data;
                std::vector<binder_size_t> offsets;
                payload(&data, &offsets);
                Bytes made = mFake.transaction(node, code, kind / 16 % 2 == 0 ? 0 : TF_ONE_WAY, data, offsets);
                if (kind / 32 % 4 == 3) {
                    // Its secure-context form: the same transaction and a context pointer.
                    const uint32_t cmd = BR_TRANSACTION_SEC_CTX;
                    std::memcpy(made.data(), &cmd, sizeof cmd);
                    made.resize(made.size() + sizeof(binder_uintptr_t), 0);
                }
                return made;
            }
            case 10:
            case 11: {
                Bytes data;
                std::vector<binder_size_t> offsets;
                payload(&data, &offsets);
                return mFake.reply(data, offsets);
            }
            case 12: {
                const int32_t status = kind / 16 % 2 == 0 ? STATUS_DEAD_OBJECT : mIn.i32();
                Bytes data(sizeof status);
                std::memcpy(data.data(), &status, sizeof status);
                return mFake.reply(data, {}, TF_STATUS_CODE);
            }
            case 13:
                return misplaced();
            default: {
                // Any bytes: often a return cut short.
                Bytes raw(mIn.byte() % 24);
                for (uint8_t& byte : raw) byte = mIn.byte();
                return raw;
            }
        }
    }

    Input& mIn;
    FakeDriver& mFake;
    ndk::SpAIBinder mLocals[3];  // the last is never sent: its address names no node
    AIBinder_DeathRecipient* mRecipient = nullptr;
    std::vector<ndk::SpAIBinder> mProxies;
    std::set<int32_t> mCallsInProgress;
    std::set<int32_t> mCallsSent;
    std::set<int32_t> mRepliesOwed;
    int32_t mNextSerial = 1;
    int32_t mNextMarker = kFirstMarker;
    int mDepth = 0;
    int mBuffers = 0;
    bool mExtraResults = false;
};

const AIBinder_Class* loopClass() {
    static const AIBinder_Class* clazz = AIBinder_Class_define(
            kDescriptor,
            [](void* args) {
                ++gLiveLocals;
                return args;
            },
            [](void*) { --gLiveLocals; },
            [](AIBinder*, transaction_code_t code, const AParcel* in, AParcel* out) -> binder_status_t {
                return gHarness != nullptr ? gHarness->serve(code, in, out) : STATUS_DEAD_OBJECT;
            });
    return clazz;
}

// Between inputs, a driver that cannot be opened.
FakeDriver& idleDriver() {
    static FakeDriver* const idle = [] {
        auto* driver = new FakeDriver;
        driver->refuseOpen = true;
        return driver;
    }();
    return *idle;
}

std::string listOf(const std::vector<std::string>& items) {
    std::string all;
    for (const std::string& item : items) all += "\n  " + item;
    return all;
}

}  // namespace
}  // namespace tpfuzz

using namespace tpfuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DriverProcess& process = DriverProcess::get();
    // No thread is started: the loop runs on the input's one thread.
    process.startThread = [](std::function<void()>) { return false; };
    auto fake = std::make_unique<FakeDriver>();
    process.replaceIoForTesting(fake.get());
    const uint64_t errorsBefore = process.errorCount();
    Input in(data, size);
    // The thread's state is released as it exits, with what it still had to send.
    std::thread([&] { Harness(in, *fake).run(); }).join();

    const std::vector<std::string> violations = fake->violations();
    TPFUZZ_CHECK(violations.empty(), "the runtime did what the driver forbids:" + listOf(violations));
    if (process.errorCount() == errorsBefore) {
        std::vector<std::string> held;
        for (uint32_t handle : fake->handles()) {
            if (fake->strongRefs(handle) != 0 || fake->weakRefs(handle) != 0) {
                held.push_back("handle " + std::to_string(handle) + ": " + std::to_string(fake->strongRefs(handle)) +
                               " strong, " + std::to_string(fake->weakRefs(handle)) + " weak");
            }
        }
        for (const auto& [cookie, handle] : fake->deathNotices()) {
            held.push_back("a death notice on handle " + std::to_string(handle));
        }
        TPFUZZ_CHECK(held.empty(),
                     "references kept after everything was dropped, with no failure counted:" + listOf(held));
        TPFUZZ_CHECK(fake->buffersHeld() == 0, "a delivered buffer was never freed, with no failure counted");
    }
    TPFUZZ_CHECK(fake->installedDescriptors() == 0, "a descriptor the driver delivered was never closed");
    process.replaceIoForTesting(&idleDriver());
    TPFUZZ_CHECK(gLiveLocals == 0, "a local binder outlived the driver");
    TPFUZZ_CHECK(!fake->isOpen() && !fake->isMapped(), "the device is released with the connection");
    return 0;
}

namespace {

// Operations, as step() reads them.
enum Op : uint8_t { kEnd, kCall, kNewProxy, kDrop, kLink, kUnlink, kJoin, kPing, kAssociate, kQueue, kScript, kBurst };
// Return kinds, as generate() reads them.
enum Kind : uint8_t {
    kNoop,
    kComplete,
    kDeadReply,
    kBare = 4,
    kIncRefs = 5,
    kAcquire = 5 + 16,
    kRelease = 5 + 32,
    kDecRefs = 5 + 48,
    kDeadBinder = 6,
    kTransaction = 8,
    kReply = 10,
    kMisplaced = 13,
};
// The proxies every input starts with, by index.
constexpr uint8_t kManager = 0;
constexpr uint8_t kFar = 1;
// An answer choice: the driver's default, or that many returns of the input's own.
constexpr uint8_t kDefault = 0;
constexpr uint8_t returns(uint8_t count) { return static_cast<uint8_t>(128 + count - 1); }

std::vector<uint8_t> seed(std::initializer_list<std::vector<uint8_t>> parts) {
    InputWriter in;
    for (const auto& part : parts) in.bytes(part);
    return in.data();
}

// A call of the harness to the far proxy, answered by default.
const std::vector<uint8_t> kPlainCall = {kCall, 0, kFar, kDefault};
// A payload: the harness's token, no objects, a value.
const std::vector<uint8_t> kPayload = {0, 7, 0, 0, 0};
// Sends local 0 to the far side, which asks for references on it, then replies.
const std::vector<uint8_t> kPublish = {kCall,     1,      kFar, returns(4), kIncRefs, 0, kAcquire, 0,
                                       kComplete, kReply, 0,    7,          0,        0, 0};
// One incoming two-way call to local 0, queued.
const std::vector<uint8_t> kIncoming = {kQueue, kTransaction, 0, 0, 0, 7, 0, 0, 0};

void writeSeeds(const std::string& dir) {
    // A call's choices: bit 0 sends a local binder (bit 1: which), bit 2 a proxy, bit 3 makes it one-way.
    writeSeed(dir, "calls", seed({kPlainCall, {kCall, 8, kFar, kDefault}, {kPing, kFar, 0, kDefault}, {kEnd}}));
    // Scripts: a = at (bits 0-2), consume (bits 3-4), no read (bit 5), returns limited (bit 6); b = error (bits
    // 0-2), cut (bits 3-4 zero, then bits 5-7).
    writeSeed(dir, "eintr-after-one-command", seed({kPlainCall, {kScript, 8 | 32, 1}, kPlainCall, {kEnd}}));
    writeSeed(dir, "failed-read-then-late-reply",
              seed({{kScript, 24 | 32, 2}, kPlainCall, kPlainCall, kPlainCall, {kEnd}}));
    writeSeed(dir, "efault-before-anything", seed({kPlainCall, {kScript, 0 | 32, 3}, kPlainCall, kPlainCall, {kEnd}}));
    writeSeed(dir, "short-write", seed({kPlainCall, {kScript, 8, 0}, kPlainCall, {kEnd}}));
    writeSeed(dir, "serve-incoming", seed({kPublish, kIncoming, {kJoin, 0, kDefault}, {kEnd}}));
    writeSeed(dir, "nested-call", seed({kPublish, kIncoming, {kJoin, 2}, kPlainCall, {kDefault}, {kEnd}}));
    writeSeed(dir, "node-released",
              seed({kPublish, {kBurst, 2, kRelease, 0, kDecRefs, 0}, {kJoin}, {kDrop, 1}, {kEnd}}));
    writeSeed(dir, "death", seed({{kLink, kFar, 0}, {kQueue, kDeadBinder, 0}, {kJoin}, {kEnd}}));
    writeSeed(dir, "manager-death-failing", seed({{kScript, 8 | 32, 3}, {kLink, kManager, 0}, {kEnd}}));
    writeSeed(dir, "return-cut-short",
              seed({kPublish, {kScript, 24 | 64, 128}, {kQueue, kAcquire, 0}, {kJoin}, {kEnd}}));
    writeSeed(dir, "buffer-outside-mapping", seed({kPublish, {kQueue, kMisplaced, 0, 0}, {kJoin}, {kEnd}}));
    writeSeed(dir, "spawn-looper-and-error", seed({{kBurst, 2, kBare, 3, kBare, 4}, {kJoin}, {kEnd}}));
    writeSeed(dir, "proxy-from-reply",
              seed({{kCall, 0, kFar, returns(2), kComplete, kReply, 4, 7, 0, 0, 0, 0, 5},
                    {kPing, 2, 0, kDefault},
                    {kEnd}}));
    writeSeed(dir, "associate-asks",
              seed({{kNewProxy, 1, 3}, {kAssociate, 2, returns(2), kComplete, kReply}, kPayload, {kEnd}}));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    handleWriteSeeds(argc, argv, &writeSeeds);
    return 0;
}
