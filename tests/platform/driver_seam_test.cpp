// The driver transport over a fake driver (fake_driver.h): every failure of the driver's system calls, and
// returns no kernel would write, against what the runtime sends, frees, counts and answers.
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_process.h>
#include <binder_host.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "binder.h"
#include "driver_process.h"
#include "driver_thread.h"
#include "fake_driver.h"
#include "parcel.h"

namespace {

using fakedriver::Bytes;
using fakedriver::Call;
using fakedriver::FakeDriver;
using fakedriver::join;
using fakedriver::Sent;
using hostbinder::DriverProcess;

constexpr char kDescriptor[] = "test.Seam";
constexpr transaction_code_t kCode = FIRST_CALL_TRANSACTION;
// A code the nodes below answer without calling anywhere.
constexpr transaction_code_t kQuietCode = FIRST_CALL_TRANSACTION + 1;

Bytes ret(uint32_t cmd) { return FakeDriver::ret(cmd); }

// ---- Parcels on the wire ----

Bytes bytesOf(const AParcel& parcel) { return Bytes(parcel.data(), parcel.data() + parcel.dataSize()); }

Bytes intData(int32_t value) {
    AParcel parcel;
    parcel.writeValue(value);
    return bytesOf(parcel);
}

// A request as a proxy of the class writes it: the token, then value.
Bytes requestData(int32_t value) {
    AParcel parcel;
    parcel.writeString(kDescriptor, sizeof kDescriptor - 1);
    parcel.writeValue(value);
    return bytesOf(parcel);
}

// The int32 after the token of a request the runtime sent; -1 when there is none.
int32_t valueOf(const Sent& sent) {
    AParcel parcel;
    parcel.unmarshal(sent.data.data(), sent.data.size());
    std::string_view token;
    bool isNull = true;
    int32_t value = -1;
    if (parcel.readStringView(&token, &isNull) != STATUS_OK || parcel.readValue(&value) != STATUS_OK) return -1;
    return value;
}

// The status a reply with TF_STATUS_CODE carries.
int32_t statusOf(const Sent& sent) {
    int32_t status = 0;
    if (sent.data.size() >= sizeof status) std::memcpy(&status, sent.data.data(), sizeof status);
    return status;
}

flat_binder_object objectOf(const Sent& sent, size_t index) {
    flat_binder_object flat{};
    std::memcpy(&flat, sent.data.data() + sent.offsets.at(index), sizeof flat);
    return flat;
}

std::vector<uint32_t> commandsOf(const std::vector<Sent>& sent, size_t from) {
    std::vector<uint32_t> commands;
    for (size_t i = from; i < sent.size(); ++i) commands.push_back(sent[i].cmd);
    return commands;
}

// ---- Local binders of the class "test.Seam" ----

// By default a node answers the int32 after the token plus 1000.
struct Node {
    std::function<binder_status_t(transaction_code_t, const AParcel*, AParcel*)> handler;
    int calls = 0;
    transaction_code_t lastCode = 0;
    pid_t callerPid = 0;
    uid_t callerUid = 0;
};

const AIBinder_Class* seamClass() {
    static const AIBinder_Class* clazz = AIBinder_Class_define(
            kDescriptor, [](void* args) { return args; }, [](void*) {},
            [](AIBinder* binder, transaction_code_t code, const AParcel* in, AParcel* out) -> binder_status_t {
                auto* node = static_cast<Node*>(AIBinder_getUserData(binder));
                ++node->calls;
                node->lastCode = code;
                node->callerPid = AIBinder_getCallingPid();
                node->callerUid = AIBinder_getCallingUid();
                if (node->handler) return node->handler(code, in, out);
                int32_t value = 0;
                if (binder_status_t status = AParcel_readInt32(in, &value); status != STATUS_OK) return status;
                return AParcel_writeInt32(out, value + 1000);
            });
    return clazz;
}

// Calls remote with code and value after the token; *answer gets the reply's int32.
binder_status_t call(AIBinder* remote, int32_t value, int32_t* answer = nullptr, binder_flags_t flags = 0,
                     transaction_code_t code = kCode) {
    AParcel* in = nullptr;
    if (binder_status_t status = AIBinder_prepareTransaction(remote, &in); status != STATUS_OK) return status;
    AParcel_writeInt32(in, value);
    AParcel* out = nullptr;
    binder_status_t status = AIBinder_transact(remote, code, &in, &out, flags);
    if (status == STATUS_OK && answer != nullptr) status = AParcel_readInt32(out, answer);
    AParcel_delete(out);
    return status;
}

// A driver that cannot be opened: what the runtime uses between tests, so that none reaches a real device.
FakeDriver& closedDriver() {
    static FakeDriver* const closed = [] {
        auto* driver = new FakeDriver;
        driver->refuseOpen = true;
        return driver;
    }();
    return *closed;
}

// The members are public for the tables of cases below, whose rows are functions of the fixture.
class DriverSeam : public ::testing::Test {
   public:
    void SetUp() override {
        mSavedStartThread = process().startThread;
        // No thread is started: all the driver hands out is served on the test's thread.
        process().startThread = [](std::function<void()>) { return false; };
        freshDriver();
    }

    void TearDown() override {
        far = nullptr;
        local = nullptr;
        EXPECT_EQ(fake->violations(), std::vector<std::string>());
        process().replaceIoForTesting(&closedDriver());
        process().startThread = mSavedStartThread;
        fake.reset();
    }

    static DriverProcess& process() { return DriverProcess::get(); }

    // A driver of its own for what follows: the runtime lets go of the last one as at the driver's death, then
    // opens the new one (unless told not to) and takes far, a proxy of handle 1.
    void freshDriver(bool open = true) {
        far = nullptr;
        local = nullptr;
        if (fake) {
            EXPECT_EQ(fake->violations(), std::vector<std::string>());
        }
        auto next = std::make_unique<FakeDriver>();
        process().replaceIoForTesting(next.get());
        fake = std::move(next);
        mErrorsAtStart = process().errorCount();
        if (!open) return;
        ASSERT_EQ(process().open(), STATUS_OK);
        far = proxy(1);
    }

    // freshDriver(), and local, a binder (node its user data) that the driver may call, and its cookie.
    void freshDriverWithNode() {
        freshDriver();
        node = std::make_unique<Node>();
        local = ndk::SpAIBinder(AIBinder_new(seamClass(), node.get()));
        cookie = publish(local.get());
    }

    // Driver results counted since the driver was made.
    uint64_t errors() const { return process().errorCount() - mErrorsAtStart; }

    // A proxy of handle, as if a parcel had brought it with its descriptor.
    ndk::SpAIBinder proxy(uint32_t handle) {
        binder_status_t status = STATUS_OK;
        hostbinder::RemoteBinder* remote = process().proxyForHandle(handle, &status);
        EXPECT_EQ(status, STATUS_OK);
        if (remote == nullptr) return nullptr;
        remote->learnDescriptor(kDescriptor);
        EXPECT_TRUE(AIBinder_associateClass(remote, seamClass()));
        return ndk::SpAIBinder(remote);
    }

    // Sends local to handle 1, the driver answering as it does on a node's first trip (asking for a weak and a
    // strong reference), so that the driver may call it. Returns its cookie.
    uint64_t publish(AIBinder* local) {
        uint64_t cookie = 0;
        fake->answerTransaction = [&](const Sent& sent) {
            const flat_binder_object flat = objectOf(sent, 0);
            cookie = flat.cookie;
            return join({FakeDriver::ret(BR_INCREFS, flat.binder, flat.cookie),
                         FakeDriver::ret(BR_ACQUIRE, flat.binder, flat.cookie), ret(BR_TRANSACTION_COMPLETE),
                         fake->reply({})});
        };
        AParcel* in = nullptr;
        EXPECT_EQ(AIBinder_prepareTransaction(far.get(), &in), STATUS_OK);
        AParcel_writeStrongBinder(in, local);
        AParcel* out = nullptr;
        EXPECT_EQ(AIBinder_transact(far.get(), kQuietCode, &in, &out, 0), STATUS_OK);
        AParcel_delete(out);
        fake->answerTransaction = nullptr;
        // The free of the reply, due with the thread's next command, goes now.
        EXPECT_EQ(hostbinder::CommandList().send(), STATUS_OK);
        EXPECT_NE(cookie, 0u);
        return cookie;
    }

    // Serves the driver on this thread until it has nothing more (a read fails with EAGAIN).
    static void serve() { hostbinder::driverJoinLoop(true); }

    std::unique_ptr<FakeDriver> fake;
    ndk::SpAIBinder far;
    std::unique_ptr<Node> node;
    ndk::SpAIBinder local;
    uint64_t cookie = 0;

   private:
    std::function<bool(std::function<void()>)> mSavedStartThread;
    uint64_t mErrorsAtStart = 0;
};

// ---- A call's own failures ----

struct ErrorPath {
    const char* name;
    std::vector<Call> calls;
    binder_status_t status;  // of the call the script strikes
    bool sent;               // its BC_TRANSACTION reached the driver
};

// A call whose ioctls fail: it sends nothing twice, leaves nothing queued that points into its dead buffers (a
// later write would copy it), and the next call gets its own reply whatever became of this one's.
TEST_F(DriverSeam, ACallThatFailsSendsNothingTwiceAndLeavesNothingBehind) {
    const ErrorPath paths[] = {
            {"EINTR after the first command, retried", {{0, 1, false, EINTR}}, STATUS_OK, true},
            {"EINTR with every command consumed, retried", {{0, Call::kAll, false, EINTR}}, STATUS_OK, true},
            {"EINTR twice", {{0, 0, false, EINTR}, {0, 1, false, EINTR}}, STATUS_OK, true},
            {"EAGAIN before anything is consumed", {{0, 0, false, EAGAIN}}, STATUS_WOULD_BLOCK, false},
            {"EFAULT before anything is consumed", {{0, 0, false, EFAULT}}, -EFAULT, false},
            {"EFAULT after the first command", {{0, 1, false, EFAULT}}, -EFAULT, false},
            {"a short write: the rest goes with the next read", {{0, 1}}, STATUS_OK, true},
            {"a failed read: the reply comes late", {{0, Call::kAll, false, EAGAIN}}, STATUS_WOULD_BLOCK, true},
            {"EINTR, then a failed read", {{0, 1, false, EINTR}, {0, Call::kAll, false, EFAULT}}, -EFAULT, true},
    };
    for (const ErrorPath& path : paths) {
        SCOPED_TRACE(path.name);
        freshDriver();
        fake->answerTransaction = [this](const Sent& sent) {
            return join({ret(BR_TRANSACTION_COMPLETE), fake->reply(intData(valueOf(sent) + 100))});
        };
        int32_t answer = 0;
        // Its reply's buffer is freed with the next command, so the call below writes two.
        ASSERT_EQ(call(far.get(), 1, &answer), STATUS_OK);
        EXPECT_EQ(answer, 101);
        for (const Call& scripted : path.calls) fake->script(scripted);
        answer = 0;
        EXPECT_EQ(call(far.get(), 2, &answer), path.status);
        if (path.status == STATUS_OK) {
            EXPECT_EQ(answer, 102);
        }
        answer = 0;
        EXPECT_EQ(call(far.get(), 3, &answer), STATUS_OK);
        EXPECT_EQ(answer, 103);

        std::vector<int32_t> values;
        for (const Sent& sent : fake->sent(BC_TRANSACTION)) values.push_back(valueOf(sent));
        EXPECT_EQ(values, path.sent ? std::vector<int32_t>({1, 2, 3}) : std::vector<int32_t>({1, 3}));
        // Every reply delivered but the last, whose free waits for the thread's next command.
        EXPECT_EQ(fake->count(BC_FREE_BUFFER), path.sent ? 2u : 1u);
        EXPECT_EQ(fake->pending(), 0u);
        EXPECT_EQ(errors(), 0u);
    }
}

// Returns a read delivered after a call's reply (no kernel writes any) are earlier work's, so the next call,
// sent after them, does not take one of them for its own answer.
TEST_F(DriverSeam, ReturnsLeftAfterAReplyAreNotTakenForTheNextCallsAnswer) {
    struct Stray {
        const char* name;
        std::function<Bytes(FakeDriver&)> make;
    };
    const Stray strays[] = {
            {"BR_DEAD_REPLY", [](FakeDriver&) { return ret(BR_DEAD_REPLY); }},
            {"BR_FAILED_REPLY", [](FakeDriver&) { return ret(BR_FAILED_REPLY); }},
            {"a second BR_REPLY", [](FakeDriver& fake) { return fake.reply(intData(666)); }},
    };
    for (const Stray& stray : strays) {
        SCOPED_TRACE(stray.name);
        freshDriver();
        bool first = true;
        fake->answerTransaction = [&](const Sent& sent) {
            Bytes answer = join({ret(BR_TRANSACTION_COMPLETE), fake->reply(intData(valueOf(sent) + 100))});
            if (first) answer = join({answer, stray.make(*fake)});
            first = false;
            return answer;
        };
        int32_t answer = 0;
        EXPECT_EQ(call(far.get(), 1, &answer), STATUS_OK);
        EXPECT_EQ(answer, 101);
        EXPECT_EQ(call(far.get(), 2, &answer), STATUS_OK);
        EXPECT_EQ(answer, 102);
        EXPECT_EQ(fake->count(BC_TRANSACTION), 2u);
    }
}

// The same for the reply to an incoming call, served while this thread waits for its own: the reply goes once
// or not at all, a failure is counted (nobody waits for it), and nothing of it stays queued.
TEST_F(DriverSeam, AReplyThatFailsIsCountedAndNeitherSentTwiceNorLeftQueued) {
    struct ReplyPath {
        const char* name;
        std::vector<Call> calls;
        binder_status_t status;  // of the outer call
        uint64_t counted;
        bool sent;
    };
    const ReplyPath paths[] = {
            {"EINTR before the reply, retried", {{BC_REPLY, 0, false, EINTR}}, STATUS_OK, 0, true},
            {"EINTR after the reply, retried", {{BC_REPLY, 1, false, EINTR}}, STATUS_OK, 0, true},
            {"EAGAIN before the reply", {{BC_REPLY, 0, false, EAGAIN}}, STATUS_WOULD_BLOCK, 1, false},
            {"EFAULT before the reply", {{BC_REPLY, 0, false, EFAULT}}, STATUS_WOULD_BLOCK, 1, false},
            {"a short write: the reply goes with the next read", {{BC_REPLY, 0}}, STATUS_OK, 0, true},
            {"a failed read after the reply", {{BC_REPLY, 1, false, EAGAIN}}, STATUS_OK, 1, true},
    };
    for (const ReplyPath& path : paths) {
        SCOPED_TRACE(path.name);
        freshDriverWithNode();
        fake->answerTransaction = [&](const Sent&) {
            return join({ret(BR_TRANSACTION_COMPLETE), fake->transaction(cookie, kCode, 0, requestData(50))});
        };
        fake->answerReply = [&](const Sent& sent) {
            return join({ret(BR_TRANSACTION_COMPLETE), fake->reply(sent.data)});
        };
        for (const Call& scripted : path.calls) fake->script(scripted);
        const size_t frees = fake->count(BC_FREE_BUFFER);
        int32_t answer = 0;
        EXPECT_EQ(call(far.get(), 5, &answer), path.status);
        if (path.status == STATUS_OK) {
            EXPECT_EQ(answer, 1050);
        }
        EXPECT_EQ(node->calls, 1);
        EXPECT_EQ(node->callerPid, FakeDriver::kSenderPid);
        EXPECT_EQ(node->callerUid, FakeDriver::kSenderUid);
        // A write of its own: a reply still queued would go with it.
        EXPECT_NE(proxy(2).get(), nullptr);

        EXPECT_EQ(fake->count(BC_REPLY), path.sent ? 1u : 0u);
        // The incoming call's buffer, and the outer call's reply once it came.
        EXPECT_EQ(fake->count(BC_FREE_BUFFER) - frees, path.status == STATUS_OK ? 2u : 1u);
        EXPECT_EQ(errors(), path.counted);
    }
}

// ---- The loop's bounds ----

// A peer that answers every call with a call back, for ever: the thread serves kMaxServeDepth of them nested,
// refuses the next with a failure, unwinds, and goes on serving.
TEST_F(DriverSeam, NestingPastTheLimitIsRefusedAndTheLoopGoesOn) {
    freshDriverWithNode();
    int served = 0;
    node->handler = [&](transaction_code_t code, const AParcel* in, AParcel* out) -> binder_status_t {
        if (code == kQuietCode) return STATUS_OK;
        ++served;
        int32_t value = 0;
        AParcel_readInt32(in, &value);
        int32_t answer = 0;
        EXPECT_EQ(call(far.get(), value + 1, &answer), STATUS_OK);
        return AParcel_writeInt32(out, answer);
    };
    int outstanding = 0;  // calls of ours the peer has not answered
    fake->answerTransaction = [&](const Sent& sent) {
        ++outstanding;
        return join({ret(BR_TRANSACTION_COMPLETE), fake->transaction(cookie, kCode, 0, requestData(valueOf(sent)))});
    };
    fake->answerReply = [&](const Sent&) {
        if (outstanding == 0) {
            // Unwound: one more call, which must be served as any other.
            return join(
                    {ret(BR_TRANSACTION_COMPLETE), fake->transaction(cookie, kQuietCode, TF_ONE_WAY, requestData(0))});
        }
        --outstanding;
        return join({ret(BR_TRANSACTION_COMPLETE), fake->reply(intData(7))});
    };
    const size_t before = fake->sent(BC_REPLY).size();
    fake->queue(fake->transaction(cookie, kCode, 0, requestData(1)));
    serve();

    EXPECT_EQ(served, hostbinder::kMaxServeDepth);
    EXPECT_EQ(node->lastCode, kQuietCode);
    EXPECT_EQ(node->calls, hostbinder::kMaxServeDepth + 1);
    EXPECT_EQ(outstanding, 0);
    const std::vector<Sent> replies = fake->sent(BC_REPLY);
    ASSERT_EQ(replies.size() - before, static_cast<size_t>(hostbinder::kMaxServeDepth) + 1);
    // The first reply is the refusal, from the deepest frame.
    const Sent& refusal = replies[before];
    EXPECT_NE(refusal.td.flags & TF_STATUS_CODE, 0u);
    EXPECT_EQ(statusOf(refusal), STATUS_FAILED_TRANSACTION);
    for (size_t i = before + 1; i < replies.size(); ++i) EXPECT_EQ(replies[i].td.flags & TF_STATUS_CODE, 0u);
    EXPECT_EQ(fake->count(BC_EXIT_LOOPER), 1u);
}

// ---- Returns no kernel writes ----

// A request for a node the process does not have: the cookie is an object's address, but not a node's, so
// a runtime that followed it would reach that object. It is refused, counted, and answered where the driver
// waits for an answer.
TEST_F(DriverSeam, AReturnForAnUnknownNodeIsRefusedCountedAndNotFollowed) {
    struct Unknown {
        const char* name;
        uint32_t cmd;
        std::vector<uint32_t> answers;  // what the runtime sends for it
    };
    const Unknown returns[] = {
            {"BR_INCREFS", BR_INCREFS, {BC_INCREFS_DONE}},
            {"BR_ACQUIRE", BR_ACQUIRE, {BC_ACQUIRE_DONE}},
            {"BR_RELEASE", BR_RELEASE, {}},
            {"BR_DECREFS", BR_DECREFS, {}},
            {"BR_TRANSACTION", BR_TRANSACTION, {BC_FREE_BUFFER, BC_REPLY}},
    };
    for (const Unknown& unknown : returns) {
        SCOPED_TRACE(unknown.name);
        freshDriver();
        Node stranger;
        ndk::SpAIBinder notANode(AIBinder_new(seamClass(), &stranger));
        const auto cookie = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(notANode.get()));
        fake->queue(unknown.cmd == BR_TRANSACTION ? fake->transaction(cookie, kCode, 0, requestData(1))
                                                  : FakeDriver::ret(unknown.cmd, cookie, cookie));
        const size_t before = fake->sent().size();
        serve();

        std::vector<uint32_t> expected = {BC_ENTER_LOOPER};
        expected.insert(expected.end(), unknown.answers.begin(), unknown.answers.end());
        expected.push_back(BC_EXIT_LOOPER);
        const std::vector<Sent> sent = fake->sent();
        EXPECT_EQ(commandsOf(sent, before), expected);
        if (unknown.cmd == BR_TRANSACTION) {
            EXPECT_NE(sent[sent.size() - 2].td.flags & TF_STATUS_CODE, 0u);
            EXPECT_EQ(statusOf(sent[sent.size() - 2]), STATUS_DEAD_OBJECT);
        }
        EXPECT_EQ(stranger.calls, 0);
        EXPECT_EQ(AIBinder_debugGetRefCount(notANode.get()), 1);
        EXPECT_EQ(errors(), 1u);
    }
}

// A return cut short by the read's end, while the rest of it lies in the thread's buffer: the runtime takes
// nothing of it (it would answer, serve or free), counts it, and goes on with the next read.
TEST_F(DriverSeam, AReturnCutShortIsNotReadPast) {
    struct Cut {
        const char* name;
        std::function<Bytes(uint64_t node, uint64_t death)> make;
        size_t cut;
    };
    const Cut cuts[] = {
            {"BR_INCREFS", [](uint64_t node, uint64_t) { return FakeDriver::ret(BR_INCREFS, node, node); }, 1},
            {"BR_ACQUIRE", [](uint64_t node, uint64_t) { return FakeDriver::ret(BR_ACQUIRE, node, node); }, 12},
            {"BR_TRANSACTION, its sizes cut",
             [this](uint64_t node, uint64_t) { return fake->transaction(node, kCode, 0, requestData(1)); }, 40},
            {"BR_TRANSACTION, only its code left",
             [this](uint64_t node, uint64_t) { return fake->transaction(node, kCode, 0, requestData(1)); }, 64},
            {"BR_TRANSACTION_SEC_CTX, its context cut",
             [this](uint64_t node, uint64_t) {
                 Bytes secure = fake->transaction(node, kCode, 0, requestData(1));
                 const uint32_t cmd = BR_TRANSACTION_SEC_CTX;
                 std::memcpy(secure.data(), &cmd, sizeof cmd);
                 secure.resize(secure.size() + sizeof(binder_uintptr_t), 0);
                 return secure;
             },
             4},
            {"BR_REPLY", [this](uint64_t, uint64_t) { return fake->reply(intData(1)); }, 4},
            {"BR_DEAD_BINDER", [](uint64_t, uint64_t death) { return FakeDriver::ret(BR_DEAD_BINDER, death); }, 4},
    };
    for (const Cut& cut : cuts) {
        SCOPED_TRACE(cut.name);
        freshDriverWithNode();
        AIBinder_DeathRecipient* recipient = AIBinder_DeathRecipient_new([](void*) {});
        ASSERT_EQ(AIBinder_linkToDeath(far.get(), recipient, nullptr), STATUS_OK);
        ASSERT_EQ(fake->deathNotices().size(), 1u);
        const uint64_t death = fake->deathNotices().begin()->first;

        fake->queue(cut.make(cookie, death));
        // Read apart from it: one call served as any other.
        fake->queue(fake->transaction(cookie, kQuietCode, TF_ONE_WAY, requestData(2)));
        fake->script({0, Call::kAll, true, 0, cut.cut, 1});
        const size_t before = fake->sent().size();
        serve();

        EXPECT_EQ(commandsOf(fake->sent(), before),
                  std::vector<uint32_t>({BC_ENTER_LOOPER, BC_FREE_BUFFER, BC_EXIT_LOOPER}));
        EXPECT_EQ(node->calls, 1);
        EXPECT_EQ(node->lastCode, kQuietCode);
        EXPECT_EQ(errors(), 1u);
        AIBinder_DeathRecipient_delete(recipient);
    }
}

// Transactions and replies whose buffers are not all in the receive mapping: refused and counted; a buffer in
// the mapping is freed, one outside it never (it was never the driver's).
TEST_F(DriverSeam, ABufferOutsideTheMappingIsRefused) {
    static uint8_t elsewhere[64];
    const auto outside = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(elsewhere));
    struct Place {
        const char* name;
        std::function<void(FakeDriver&, binder_transaction_data*)> place;
        bool ours;  // the buffer lies in the mapping
    };
    const Place places[] = {
            {"data in the process's own memory",
             [&](FakeDriver&, binder_transaction_data* td) {
                 td->data.ptr.buffer = outside;
                 td->data_size = 8;
             },
             false},
            {"data below the mapping",
             [](FakeDriver& fake, binder_transaction_data* td) {
                 td->data.ptr.buffer = fake.mappingBase() - 16;
                 td->data_size = 8;
             },
             false},
            {"data running past the mapping's end",
             [](FakeDriver& fake, binder_transaction_data* td) {
                 td->data.ptr.buffer = fake.mappingBase() + hostbinder::kMapSize - 8;
                 td->data_size = 16;
             },
             false},
            {"a size that wraps around",
             [](FakeDriver& fake, binder_transaction_data* td) {
                 td->data.ptr.buffer = fake.mappingBase() + 8;
                 td->data_size = ~static_cast<binder_size_t>(0) - 4;
             },
             false},
            {"offsets in the process's own memory",
             [&](FakeDriver& fake, binder_transaction_data* td) {
                 fake.placeBuffer(requestData(1), {}, td);
                 td->data.ptr.offsets = outside;
                 td->offsets_size = 8;
             },
             true},
            {"misaligned offsets",
             [](FakeDriver& fake, binder_transaction_data* td) {
                 fake.placeBuffer(requestData(1), {0}, td);
                 td->data.ptr.offsets += 4;
             },
             true},
            {"offsets of part of an entry",
             [](FakeDriver& fake, binder_transaction_data* td) {
                 fake.placeBuffer(requestData(1), {0}, td);
                 td->offsets_size = 4;
             },
             true},
    };
    for (const Place& place : places) {
        SCOPED_TRACE(place.name);
        for (const bool incoming : {false, true}) {
            SCOPED_TRACE(incoming ? "a transaction" : "a reply");
            freshDriverWithNode();
            binder_transaction_data td{};
            place.place(*fake, &td);
            const size_t frees = fake->count(BC_FREE_BUFFER);
            if (incoming) {
                td.target.ptr = td.cookie = cookie;
                td.code = kCode;
                fake->queue(FakeDriver::transactionReturn(BR_TRANSACTION, td));
                serve();
                EXPECT_EQ(node->calls, 0);
                const std::vector<Sent> replies = fake->sent(BC_REPLY);
                ASSERT_EQ(replies.size(), 1u);
                EXPECT_EQ(statusOf(replies[0]), STATUS_FAILED_TRANSACTION);
            } else {
                fake->answerTransaction = [&](const Sent&) {
                    return join({ret(BR_TRANSACTION_COMPLETE), FakeDriver::transactionReturn(BR_REPLY, td)});
                };
                EXPECT_EQ(call(far.get(), 1), STATUS_BAD_VALUE);
                fake->answerTransaction = nullptr;
                // The thread goes on, and its next write carries a free that was due.
                EXPECT_EQ(call(far.get(), 2), STATUS_OK);
            }
            EXPECT_EQ(fake->count(BC_FREE_BUFFER) - frees, place.ours ? 1u : 0u);
            EXPECT_EQ(errors(), 1u);
        }
    }
}

// ---- Descriptors ----

// A buffer that carries descriptor number fd after an int32 value (the class's token first for a request, and,
// when refused is set, an object that the runtime refuses after it), as the driver delivers one.
struct Carrying {
    Bytes data;
    std::vector<binder_size_t> offsets;
};
Carrying carrying(int fd, bool refused, bool request = false) {
    static const int own = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // kept for the whole process
    AParcel parcel;
    if (request) parcel.writeString(kDescriptor, sizeof kDescriptor - 1);
    parcel.writeValue<int32_t>(1);
    parcel.writeFileDescriptor(own);
    Node dummy;
    ndk::SpAIBinder placeholder(AIBinder_new(seamClass(), &dummy));
    if (refused) parcel.writeStrongBinder(placeholder.get());
    hostbinder::WireBuffer wire;
    const auto weak = [](AIBinder*, hostbinder::WireObject* object, void*) -> binder_status_t {
        object->flat.hdr.type = BINDER_TYPE_WEAK_HANDLE;
        return STATUS_OK;
    };
    EXPECT_EQ(hostbinder::encodeWire(parcel, weak, nullptr, &wire), STATUS_OK);
    Carrying made{Bytes(wire.data(), wire.data() + wire.size()),
                  std::vector<binder_size_t>(wire.offsets(), wire.offsets() + wire.offsetCount())};
    // The driver gives the receiver a number of its own: one the fake knows, never one of this process.
    binder_fd_object object;
    std::memcpy(&object, made.data.data() + made.offsets.at(0), sizeof object);
    object.fd = static_cast<__u32>(fd);
    std::memcpy(made.data.data() + made.offsets.at(0), &object, sizeof object);
    return made;
}

// The descriptors the driver installs with a buffer are closed once, whatever becomes of the buffer: by the reply
// parcel as it goes, at once when the buffer is refused or nobody waits for it.
TEST_F(DriverSeam, TheDescriptorsABufferBringsAreClosedOnce) {
    constexpr int kFd = 0x40000001;
    struct Fate {
        const char* name;
        std::function<void(DriverSeam&)> run;
    };
    const Fate fates[] = {
            {"a reply read",
             [](DriverSeam& t) {
                 const Carrying reply = carrying(kFd, false);
                 t.fake->answerTransaction = [&](const Sent&) {
                     return join({ret(BR_TRANSACTION_COMPLETE), t.fake->reply(reply.data, reply.offsets)});
                 };
                 int32_t answer = 0;
                 EXPECT_EQ(call(t.far.get(), 1, &answer), STATUS_OK);
                 EXPECT_EQ(answer, 1);
             }},
            {"a reply refused",
             [](DriverSeam& t) {
                 const Carrying reply = carrying(kFd, true);
                 t.fake->answerTransaction = [&](const Sent&) {
                     return join({ret(BR_TRANSACTION_COMPLETE), t.fake->reply(reply.data, reply.offsets)});
                 };
                 EXPECT_EQ(call(t.far.get(), 1), STATUS_BAD_VALUE);
             }},
            {"a reply that comes late",
             [](DriverSeam& t) {
                 const Carrying reply = carrying(kFd, false);
                 t.fake->answerTransaction = [&](const Sent&) {
                     return join({ret(BR_TRANSACTION_COMPLETE), t.fake->reply(reply.data, reply.offsets)});
                 };
                 t.fake->script({0, Call::kAll, false, EAGAIN});
                 EXPECT_EQ(call(t.far.get(), 1), STATUS_WOULD_BLOCK);
                 t.fake->answerTransaction = nullptr;
                 EXPECT_EQ(call(t.far.get(), 2), STATUS_OK);
             }},
            {"a call for a node that has gone",
             [](DriverSeam& t) {
                 const Carrying request = carrying(kFd, false, true);
                 Node stranger;
                 ndk::SpAIBinder notANode(AIBinder_new(seamClass(), &stranger));
                 t.fake->queue(t.fake->transaction(reinterpret_cast<uintptr_t>(notANode.get()), kCode, 0, request.data,
                                                   request.offsets));
                 serve();
             }},
            {"a call served",
             [](DriverSeam& t) {
                 const Carrying request = carrying(kFd, false, true);
                 t.fake->queue(t.fake->transaction(t.cookie, kQuietCode, TF_ONE_WAY, request.data, request.offsets));
                 serve();
                 EXPECT_EQ(t.node->calls, 1);
             }},
    };
    for (const Fate& fate : fates) {
        SCOPED_TRACE(fate.name);
        freshDriverWithNode();
        fate.run(*this);
        // A write of its own, so that every free due goes now.
        EXPECT_EQ(hostbinder::CommandList().send(), STATUS_OK);
        EXPECT_EQ(fake->installedDescriptors(), 0u);
        EXPECT_EQ(fake->buffersHeld(), 0u);
    }
}

// ---- Failures where the runtime cannot go on as asked ----

// Every driver result that can fail: the caller gets a status, or, where no caller waits, it is counted.
TEST_F(DriverSeam, EveryFailingDriverResultReachesTheCallerOrIsCounted) {
    struct Failure {
        const char* name;
        bool open;  // the device is opened first
        std::function<void(DriverSeam&)> arrange;
        std::function<binder_status_t(DriverSeam&)> act;
        binder_status_t status;
        uint64_t counted;
    };
    const auto openDevice = [](DriverSeam& t) {
        const binder_status_t status = t.process().open();
        // Nothing of a device that cannot be used is kept.
        EXPECT_FALSE(t.fake->isOpen());
        EXPECT_FALSE(t.fake->isMapped());
        return status;
    };
    const auto failNextAt = [](uint32_t cmd, int error) {
        return [cmd, error](DriverSeam& t) { t.fake->script({cmd, 0, false, error}); };
    };
    // A reply that carries handle 7, so that the runtime must take a reference on it.
    const auto replyWithHandle = [](DriverSeam& t) {
        t.fake->answerTransaction = [&t](const Sent&) {
            AParcel parcel;
            parcel.writeValue<int32_t>(1);
            hostbinder::WireBuffer wire;
            Node dummy;
            ndk::SpAIBinder placeholder(AIBinder_new(seamClass(), &dummy));
            parcel.writeStrongBinder(placeholder.get());
            const auto asHandle = [](AIBinder*, hostbinder::WireObject* object, void*) -> binder_status_t {
                object->flat.hdr.type = BINDER_TYPE_HANDLE;
                object->flat.handle = 7;
                return STATUS_OK;
            };
            EXPECT_EQ(hostbinder::encodeWire(parcel, asHandle, nullptr, &wire), STATUS_OK);
            return join(
                    {ret(BR_TRANSACTION_COMPLETE),
                     t.fake->reply(Bytes(wire.data(), wire.data() + wire.size()),
                                   std::vector<binder_size_t>(wire.offsets(), wire.offsets() + wire.offsetCount()))});
        };
    };
    const auto becomeManager = [](DriverSeam&) {
        static Node node;
        ndk::SpAIBinder manager(AIBinder_new(seamClass(), &node));
        return ABinderHost_becomeContextManager(manager.get());
    };
    const Failure failures[] = {
            {"the device cannot be opened", false, [](DriverSeam& t) { t.fake->refuseOpen = true; }, openDevice,
             STATUS_NO_INIT, 0},
            {"BINDER_VERSION fails", false, [](DriverSeam& t) { t.fake->failRequest(BINDER_VERSION, EINVAL); },
             openDevice, STATUS_NO_INIT, 0},
            {"another protocol version", false, [](DriverSeam& t) { t.fake->protocolVersion = 7; }, openDevice,
             STATUS_NO_INIT, 0},
            {"the mapping fails", false, [](DriverSeam& t) { t.fake->refuseMmap = true; }, openDevice, STATUS_NO_INIT,
             0},
            {"BINDER_SET_MAX_THREADS fails at open", false,
             [](DriverSeam& t) { t.fake->failRequest(BINDER_SET_MAX_THREADS, EINVAL); }, openDevice, STATUS_NO_INIT, 0},
            {"BINDER_SET_MAX_THREADS fails later", true,
             [](DriverSeam& t) { t.fake->failRequest(BINDER_SET_MAX_THREADS, EINVAL); },
             [](DriverSeam&) {
                 return ABinderProcess_setThreadPoolMaxThreadCount(3) ? STATUS_OK : STATUS_FAILED_TRANSACTION;
             },
             STATUS_FAILED_TRANSACTION, 0},
            {"BINDER_SET_CONTEXT_MGR_EXT: a manager exists", true,
             [](DriverSeam& t) { t.fake->failRequest(BINDER_SET_CONTEXT_MGR_EXT, EBUSY); }, becomeManager,
             STATUS_ALREADY_EXISTS, 0},
            {"BINDER_SET_CONTEXT_MGR_EXT: another user's", true,
             [](DriverSeam& t) { t.fake->failRequest(BINDER_SET_CONTEXT_MGR_EXT, EPERM); }, becomeManager,
             STATUS_PERMISSION_DENIED, 0},
            {"BINDER_SET_CONTEXT_MGR_EXT: anything else", true,
             [](DriverSeam& t) { t.fake->failRequest(BINDER_SET_CONTEXT_MGR_EXT, EINVAL); }, becomeManager, -EINVAL, 0},
            {"BC_ACQUIRE on a handle a reply brought", true,
             [=](DriverSeam& t) {
                 replyWithHandle(t);
                 failNextAt(BC_ACQUIRE, EFAULT)(t);
             },
             [](DriverSeam& t) { return call(t.far.get(), 1); }, -EFAULT, 0},
            {"BC_REQUEST_DEATH_NOTIFICATION", true, failNextAt(BC_REQUEST_DEATH_NOTIFICATION, EFAULT),
             [](DriverSeam& t) {
                 AIBinder_DeathRecipient* recipient = AIBinder_DeathRecipient_new([](void*) {});
                 const binder_status_t status = AIBinder_linkToDeath(t.far.get(), recipient, nullptr);
                 // Asked again, the notice is requested again.
                 EXPECT_EQ(AIBinder_linkToDeath(t.far.get(), recipient, nullptr), STATUS_OK);
                 EXPECT_EQ(t.fake->deathNotices().size(), 1u);
                 AIBinder_DeathRecipient_delete(recipient);
                 return status;
             },
             -EFAULT, 0},
            {"BC_INCREFS for the manager's death notice", true, failNextAt(BC_INCREFS, EFAULT),
             [](DriverSeam& t) {
                 ndk::SpAIBinder manager = t.proxy(0);
                 AIBinder_DeathRecipient* recipient = AIBinder_DeathRecipient_new([](void*) {});
                 const binder_status_t status = AIBinder_linkToDeath(manager.get(), recipient, nullptr);
                 AIBinder_DeathRecipient_delete(recipient);
                 EXPECT_EQ(t.fake->weakRefs(0), 0);
                 return status;
             },
             -EFAULT, 0},
            {"BC_REQUEST_DEATH_NOTIFICATION for the manager: its reference goes back", true,
             failNextAt(BC_REQUEST_DEATH_NOTIFICATION, EFAULT),
             [](DriverSeam& t) {
                 ndk::SpAIBinder manager = t.proxy(0);
                 AIBinder_DeathRecipient* recipient = AIBinder_DeathRecipient_new([](void*) {});
                 const binder_status_t status = AIBinder_linkToDeath(manager.get(), recipient, nullptr);
                 AIBinder_DeathRecipient_delete(recipient);
                 EXPECT_EQ(t.fake->count(BC_INCREFS), 1u);
                 EXPECT_EQ(t.fake->weakRefs(0), 0);
                 EXPECT_TRUE(t.fake->deathNotices().empty());
                 return status;
             },
             -EFAULT, 0},
            {"a write that fails once the driver consumed it: it took effect", true,
             [](DriverSeam& t) {
                 t.fake->script({BC_REQUEST_DEATH_NOTIFICATION, Call::kAll, false, EFAULT});
             },
             [](DriverSeam& t) {
                 AIBinder_DeathRecipient* recipient = AIBinder_DeathRecipient_new([](void*) {});
                 const binder_status_t status = AIBinder_linkToDeath(t.far.get(), recipient, nullptr);
                 AIBinder_DeathRecipient_delete(recipient);
                 EXPECT_EQ(t.fake->deathNotices().size(), 1u);
                 // The runtime knows the notice it holds, and clears it with the handle.
                 t.far = nullptr;
                 EXPECT_TRUE(t.fake->deathNotices().empty());
                 return status;
             },
             STATUS_OK, 1},
            {"BC_RELEASE", true, failNextAt(BC_RELEASE, EFAULT),
             [](DriverSeam& t) {
                 t.far = nullptr;
                 return STATUS_OK;
             },
             STATUS_OK, 1},
            {"BC_FREE_BUFFER of a reply with objects, freed at once", true,
             [=](DriverSeam& t) {
                 replyWithHandle(t);
                 failNextAt(BC_FREE_BUFFER, EFAULT)(t);
             },
             [](DriverSeam& t) {
                 const binder_status_t status = call(t.far.get(), 1);
                 // The free stays due and goes with the next write, once: the fake tells a second.
                 EXPECT_EQ(t.fake->count(BC_FREE_BUFFER), 0u);
                 EXPECT_EQ(t.fake->strongRefs(7), 0);
                 EXPECT_EQ(call(t.far.get(), 2), STATUS_OK);
                 EXPECT_EQ(t.fake->count(BC_FREE_BUFFER), 2u);
                 return status;
             },
             STATUS_OK, 1},
            {"BC_EXIT_LOOPER", true, failNextAt(BC_EXIT_LOOPER, EFAULT),
             [](DriverSeam&) {
                 serve();
                 return STATUS_OK;
             },
             STATUS_OK, 1},
            {"BINDER_THREAD_EXIT", true, [](DriverSeam& t) { t.fake->failRequest(BINDER_THREAD_EXIT, EINVAL); },
             [](DriverSeam& t) {
                 std::thread([&t] { EXPECT_EQ(call(t.far.get(), 1), STATUS_OK); }).join();
                 return STATUS_OK;
             },
             STATUS_OK, 1},
            {"a short write as a thread exits: what is left is lost, and counted", true,
             [](DriverSeam& t) {
                 t.fake->script({BC_FREE_BUFFER, 0, false});
             },
             [](DriverSeam& t) {
                 std::thread([&t] { EXPECT_EQ(call(t.far.get(), 1), STATUS_OK); }).join();
                 EXPECT_EQ(t.fake->threadExits(), 1);
                 return STATUS_OK;
             },
             STATUS_OK, 1},
            {"BR_ERROR", true, [](DriverSeam& t) { t.fake->queue(ret(BR_ERROR)); },
             [](DriverSeam&) {
                 serve();
                 return STATUS_OK;
             },
             STATUS_OK, 1},
    };
    for (const Failure& failure : failures) {
        SCOPED_TRACE(failure.name);
        freshDriver(failure.open);
        failure.arrange(*this);
        EXPECT_EQ(failure.act(*this), failure.status);
        EXPECT_EQ(errors(), failure.counted);
        fake->answerTransaction = nullptr;
    }
}

// ---- The thread's state ----

// Calls from a thread's destructors: from a C++ thread-local destructor the state is still there; from a
// destructor that runs after the runtime released it, a fresh state is made and released in turn. ASan tells
// a use of a released state.
TEST_F(DriverSeam, AThreadsStateIsReleasedAtItsExitAndMadeAfreshForALaterCall) {
    struct Late {
        DriverSeam* test;
        int rounds = 0;
    };
    static pthread_key_t lateKey;
    ASSERT_EQ(pthread_key_create(&lateKey,
                                 [](void* value) {
                                     auto* late = static_cast<Late*>(value);
                                     // Set again once, so that the call comes in a later round of the thread's
                                     // key destructors than the runtime's own, whatever the keys' order.
                                     if (++late->rounds == 1) {
                                         pthread_setspecific(lateKey, late);
                                         return;
                                     }
                                     EXPECT_EQ(call(late->test->far.get(), 3), STATUS_OK);
                                 }),
              0);
    struct Early {
        DriverSeam* test;
        ~Early() { EXPECT_EQ(call(test->far.get(), 2), STATUS_OK); }
    };
    Late late{this};
    std::thread([&] {
        thread_local Early early{this};
        (void)early;
        pthread_setspecific(lateKey, &late);
        EXPECT_EQ(call(far.get(), 1), STATUS_OK);
    }).join();
    pthread_key_delete(lateKey);

    EXPECT_EQ(late.rounds, 2);
    std::vector<int32_t> values;
    for (const Sent& sent : fake->sent(BC_TRANSACTION)) values.push_back(valueOf(sent));
    EXPECT_EQ(values, std::vector<int32_t>({1, 2, 3}));
    // One state for the thread's life and its C++ destructors, one more for the late call; each ended with
    // what it still had queued (the free of its last reply) and BINDER_THREAD_EXIT.
    EXPECT_EQ(fake->threadExits(), 2);
    EXPECT_EQ(fake->count(BC_FREE_BUFFER), 3u);
    EXPECT_EQ(errors(), 0u);
}

}  // namespace
