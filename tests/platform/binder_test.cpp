// Binder objects: classes, a local binder's lifetime, request ownership, the interface token, one-way calls,
// dump and shell commands, file descriptors crossing, class association and weak references under concurrency.
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <binder_host.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "probe.h"

namespace {

using probe::Probe;

// Tests the binder runtime through its C interface, using probe objects as user data that record
// what reached them and hold the answers to give. The Binders fixture supplies a local binder, a
// loopback remote to it and a witness, and its destructor checks that their objects were destroyed
// exactly once, so a leaked reference fails there. Many tests walk a table of cases over local and
// remote targets and compare the probe's counters around each call. The tests after the fixture's
// cover class definition, a local binder's lifetime and weak promotion from several threads.
std::vector<uint8_t> tokenBytes(const std::string& descriptor) {
    // A string is stored as a 32-bit little-endian length, its characters, a terminator and zeros
    // up to a multiple of 4. "test.Probe" takes 4 + 10 + 1 = 15 bytes, padded to 16. Only the
    // lowest length byte is filled, so descriptors must stay below 256 characters.
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(descriptor.size()), 0, 0, 0};
    bytes.insert(bytes.end(), descriptor.begin(), descriptor.end());
    // The loop runs at least once, so the terminator is present even when the size is already a
    // multiple of 4: an 8-character descriptor makes 12 bytes, which become 16 and not 12.
    do bytes.push_back(0);
    while (bytes.size() % 4 != 0);
    return bytes;
}

// A local probe binder, its loopback remote (associated with the probe class) and a witness binder whose
// reference count shows whether a request holding it has been deleted.
class Binders : public ::testing::Test {
   protected:
    // remote has no class at this point; a test that prepares requests for it must associate one
    // first.
    Binders() {
        local = AIBinder_new(probe::probeClass(), &object);
        remote = ABinderHost_newLoopback(local);
        witness = AIBinder_new(probe::probeClass(), &witnessObject);
    }
    // The fixture owns one reference to each binder. If a test leaves another one behind,
    // destroyed is still 0 here and the check fails.
    ~Binders() override {
        AIBinder_decStrong(remote);
        AIBinder_decStrong(local);
        AIBinder_decStrong(witness);
        EXPECT_EQ(1, object.destroyed);
        EXPECT_EQ(1, witnessObject.destroyed);
    }
    // A request for binder holding the witness; for a binder without class, a parcel with no token.
    AParcel* requestFor(AIBinder* binder) {
        AParcel* in = nullptr;
        // The null test comes first, so a null binder goes straight to the plain parcel.
        if (binder == nullptr || AIBinder_prepareTransaction(binder, &in) != STATUS_OK) in = AParcel_create();
        // The parcel holds its own reference, which raises the witness's count from 1 to 2 until
        // the parcel is deleted.
        EXPECT_EQ(STATUS_OK, AParcel_writeStrongBinder(in, witness));
        return in;
    }

    // The probes are members, so they are still alive while the destructor body releases the
    // binders and their teardown writes to them.
    Probe object;
    Probe witnessObject;
    AIBinder* local;
    AIBinder* remote;
    AIBinder* witness;
};

TEST_F(Binders, EveryTransactionConsumesItsRequest) {
    ASSERT_TRUE(AIBinder_associateClass(remote, probe::probeClass()));
    Probe deadObject;
    AIBinder* deadTarget = AIBinder_new(probe::probeClass(), &deadObject);
    AIBinder* dead = ABinderHost_newLoopback(deadTarget);
    ASSERT_TRUE(AIBinder_associateClass(dead, probe::probeClass()));
    // Killed only after the association, so that a request with a token can still be prepared for
    // it. The target itself stays alive.
    ABinderHost_killLoopback(dead);
    Probe failingObject;
    failingObject.answer = STATUS_PERMISSION_DENIED;
    AIBinder* failing = AIBinder_new(probe::probeClass(), &failingObject);
    // Shares its user data with failing but has another class, so local's token does not match it.
    AIBinder* other = AIBinder_new(probe::otherClass(), &failingObject);
    struct Case {
        const char* name;
        AIBinder* target;
        // The binder whose token opens the request. It differs from target where the token must be
        // wrong or the target is null.
        AIBinder* tokenOf;
        bool withOut;
        binder_flags_t flags;
        binder_status_t status;
        bool reaches;  // the receiver's transaction function runs
    };
    const Case cases[] = {
            {"success", local, local, true, 0, STATUS_OK, true},
            {"success across the loopback", remote, remote, true, 0, STATUS_OK, true},
            {"null binder", nullptr, local, true, 0, STATUS_UNEXPECTED_NULL, false},
            {"null reply holder", local, local, false, 0, STATUS_UNEXPECTED_NULL, false},
            {"unknown flag", local, local, true, 0x4, STATUS_BAD_VALUE, false},
            {"wrong token", other, local, true, 0, STATUS_BAD_TYPE, false},
            {"receiver fails", failing, failing, true, 0, STATUS_PERMISSION_DENIED, true},
            {"dead remote", dead, dead, true, 0, STATUS_DEAD_OBJECT, false},
            {"every known flag", local, local, true, FLAG_ONEWAY | FLAG_PRIVATE_VENDOR | 0x20, STATUS_OK, true},
    };
    // Adds up all the receivers, so a call delivered to the wrong one would show as well.
    auto transactions = [&] { return object.transactions + failingObject.transactions + deadObject.transactions; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AParcel* in = requestFor(c.tokenOf);
        // One reference is the fixture's and one belongs to the request.
        EXPECT_EQ(2, AIBinder_debugGetRefCount(witness));
        AParcel* out = reinterpret_cast<AParcel*>(&object);  // garbage the call must overwrite
        const int before = transactions();
        EXPECT_EQ(c.status, AIBinder_transact(c.target, probe::kAddOne, &in, c.withOut ? &out : nullptr, c.flags));
        EXPECT_EQ(before + (c.reaches ? 1 : 0), transactions());
        EXPECT_EQ(nullptr, in);
        EXPECT_EQ(1, AIBinder_debugGetRefCount(witness)) << "the request was deleted";
        if (c.withOut) {
            // A reply exists exactly when the call succeeded. After a failure the garbage pointer
            // must have become null.
            EXPECT_EQ(c.status == STATUS_OK, out != nullptr);
            if (c.status == STATUS_OK) AParcel_delete(out);
        }
    }
    AParcel* out = nullptr;
    // A request can be missing in two ways, as a null holder here and as a holder containing null
    // below.
    EXPECT_EQ(STATUS_UNEXPECTED_NULL, AIBinder_transact(local, probe::kAddOne, nullptr, &out, 0));
    AParcel* none = nullptr;
    EXPECT_EQ(STATUS_UNEXPECTED_NULL, AIBinder_transact(local, probe::kAddOne, &none, &out, 0));
    EXPECT_EQ(nullptr, out);
    AIBinder_decStrong(other);
    AIBinder_decStrong(failing);
    AIBinder_decStrong(dead);
    AIBinder_decStrong(deadTarget);
    // Both dead and deadTarget have been released, so killing the loopback must neither keep a
    // reference nor drop one too many.
    EXPECT_EQ(1, deadObject.destroyed);
}

TEST_F(Binders, TheTokenIsTheClassDescriptorAndInterfaceCodesReachTheClass) {
    AParcel* in = nullptr;
    ASSERT_EQ(STATUS_OK, AIBinder_prepareTransaction(local, &in));
    // A freshly prepared request contains the token and nothing else.
    EXPECT_EQ(tokenBytes("test.Probe"), probe::bytesOf(in));
    AParcel_delete(in);
    EXPECT_EQ(STATUS_UNEXPECTED_NULL, AIBinder_prepareTransaction(local, nullptr));
    in = nullptr;
    EXPECT_EQ(STATUS_UNEXPECTED_NULL, AIBinder_prepareTransaction(nullptr, &in));
    EXPECT_EQ(nullptr, in);

    for (transaction_code_t code : {probe::kAddOne, probe::kLastCode}) {
        SCOPED_TRACE(code);
        AParcel* reply = nullptr;
        const int before = object.transactions;
        EXPECT_EQ(STATUS_OK, probe::call(local, code, 1, &reply));
        EXPECT_EQ(before + 1, object.transactions);
        AParcel_delete(reply);
    }
    int32_t result = 0;
    EXPECT_EQ(STATUS_OK, probe::addOne(local, 41, &result));
    EXPECT_EQ(42, result) << "a local call is answered in the caller's own reply";
    const int before = object.transactions;
    // 0 and kLastCode + 1 lie just outside the range passed to the class, and 0xffffffff is the
    // largest 32-bit code. The unchanged counter below shows that the class saw none of them.
    for (transaction_code_t code : {0u, probe::kLastCode + 1, 0xffffffffu}) {
        SCOPED_TRACE(code);
        AParcel* reply = nullptr;
        EXPECT_EQ(STATUS_UNKNOWN_TRANSACTION, probe::call(local, code, 1, &reply));
        EXPECT_EQ(nullptr, reply);
    }
    EXPECT_EQ(before, object.transactions);
}

TEST_F(Binders, ARequestWithoutTheClassTokenNeverReachesTheClass) {
    struct Case {
        const char* name;
        std::function<void(AParcel*)> write;
    };
    // The longer and shorter descriptors would slip through a check that compared only the common
    // prefix. The lengths exclude the terminator, and -1 writes a null string.
    const Case cases[] = {
            {"no token", [](AParcel* p) { AParcel_writeInt32(p, 1); }},
            {"another descriptor", [](AParcel* p) { AParcel_writeString(p, "test.Other", 10); }},
            {"a longer descriptor", [](AParcel* p) { AParcel_writeString(p, "test.Probe2", 11); }},
            {"a shorter descriptor", [](AParcel* p) { AParcel_writeString(p, "test.Prob", 9); }},
            {"null token", [](AParcel* p) { AParcel_writeString(p, nullptr, -1); }},
            {"empty request", [](AParcel*) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AParcel* in = AParcel_create();
        c.write(in);
        AParcel* out = nullptr;
        EXPECT_EQ(STATUS_BAD_TYPE, AIBinder_transact(local, probe::kAddOne, &in, &out, 0));
        EXPECT_EQ(nullptr, in);
        EXPECT_EQ(nullptr, out);
    }
    // Checked once for the whole table: no row may have reached the class.
    EXPECT_EQ(0, object.transactions);
}

TEST_F(Binders, AOneWayCallerGetsAnEmptyReplyAndALocalReceiversResult) {
    AParcel* reply = nullptr;
    ASSERT_EQ(STATUS_OK, probe::call(local, probe::kRecordRequest, 0, &reply, FLAG_ONEWAY));
    ASSERT_NE(nullptr, reply);
    // The caller still gets a parcel to delete, but nothing of what the receiver wrote is in it.
    EXPECT_EQ(0, AParcel_getDataSize(reply)) << "the receiver wrote 4 bytes";
    AParcel_delete(reply);
    EXPECT_EQ(1, object.transactions);
    // A local receiver's failure comes back even from a one-way call, and then without a reply.
    object.answer = STATUS_BAD_VALUE;
    EXPECT_EQ(STATUS_BAD_VALUE, probe::call(local, probe::kRecordRequest, 0, &reply, FLAG_ONEWAY));
    EXPECT_EQ(nullptr, reply);
}

// A pipe whose ends close with it; text() reads what was written once the writing end is closed.
struct Pipe {
    Pipe() { EXPECT_EQ(0, pipe2(fds, O_CLOEXEC)); }
    ~Pipe() {
        closeWriter();
        if (fds[0] >= 0) close(fds[0]);
    }
    // May be called repeatedly. Storing -1 prevents a second close, which could hit an unrelated
    // descriptor that had since received the same number.
    void closeWriter() {
        if (fds[1] >= 0) close(fds[1]);
        fds[1] = -1;
    }
    std::string text() {
        // read() reports the end only when no writing descriptor is left, so our own must go
        // first. A copy left open elsewhere would make the loop wait forever.
        closeWriter();
        std::string all;
        char buffer[256];
        // Ends on 0, the end of the pipe, and also on -1, an error.
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<size_t>(n));
        return all;
    }
    int reader() const { return fds[0]; }
    int writer() const { return fds[1]; }
    int fds[2] = {-1, -1};
};

// The count includes the entries "." and ".." and the descriptor opened for the listing itself.
// These extras are equal in each call, so only the difference between two results has a meaning.
size_t openDescriptors() {
    size_t count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dir != nullptr && readdir(dir) != nullptr) ++count;
    if (dir != nullptr) closedir(dir);
    return count;
}

// Across the loopback the callback gets a descriptor of its own for the same pipe, as it would in another
// process: the bytes arrive, and the caller's descriptor is neither the one used nor closed.
TEST_F(Binders, DumpReachesTheClassCallbackOnBothSides) {
    Probe plain;
    AIBinder* withoutDump = AIBinder_new(probe::otherClass(), &plain);
    const char* args[] = {"-a", "-b"};
    // An answer other than STATUS_OK shows that the callback's own result is what the caller gets.
    object.dumpAnswer = STATUS_PERMISSION_DENIED;
    struct Case {
        const char* name;
        AIBinder* binder;
        binder_status_t status;
        const char* written;
        bool sameDescriptor;
    };
    const Case cases[] = {
            {"local with a dump callback", local, STATUS_PERMISSION_DENIED, "dump\n-a\n-b\n", true},
            {"its loopback remote", remote, STATUS_PERMISSION_DENIED, "dump\n-a\n-b\n", false},
            {"a class without dump", withoutDump, STATUS_OK, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe pipe;
        // object serves several rows, so a descriptor recorded by an earlier one must not count
        // for this one.
        object.dumpFd = -1;
        EXPECT_EQ(c.status, AIBinder_dump(c.binder, pipe.writer(), args, 2));
        // A row without output has no callback that could have recorded anything in object.
        if (c.written[0] != '\0') {
            EXPECT_EQ(c.sameDescriptor, object.dumpFd == pipe.writer());
            EXPECT_EQ(2u, object.dumpArgs);
            EXPECT_EQ(getuid(), object.callerSeen);
        }
        // Reading to the end also requires that the callback's copy of the writing end is closed;
        // a leaked one would hang the test here.
        EXPECT_EQ(c.written, pipe.text());
    }
    EXPECT_EQ(STATUS_UNEXPECTED_NULL, AIBinder_dump(nullptr, 1, args, 2));
    EXPECT_EQ(STATUS_UNEXPECTED_NULL, AIBinder_dump(remote, 1, nullptr, 2));
    AIBinder_decStrong(withoutDump);
}

TEST_F(Binders, ShellCommandsRunWithTheirThreeDescriptorsAndAnswerTheirResult) {
    Probe plain;
    AIBinder* withoutShell = AIBinder_new(probe::otherClass(), &plain);
    AIBinder* withoutShellRemote = ABinderHost_newLoopback(withoutShell);
    const char* args[] = {"inject", "touch", "540"};
    object.shellAnswer = -5;
    struct Case {
        const char* name;
        AIBinder* binder;
        binder_status_t result;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
            {"local", local, -5, "out: hello", "inject touch 540"},
            {"its loopback remote", remote, -5, "out: hello", "inject touch 540"},
            {"a class without shell commands, across the loopback", withoutShellRemote, STATUS_INVALID_OPERATION, "",
             ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe in;
        Pipe out;
        Pipe err;
        // Five bytes fit into the pipe's buffer, so the write returns although nobody reads yet.
        // Closing the writer then gives the command an end of input.
        ASSERT_EQ(5, write(in.writer(), "hello", 5));
        in.closeWriter();
        // No row expects STATUS_OK, so a result that was never stored would be noticed.
        binder_status_t result = STATUS_OK;
        // The call's status and the command's result travel separately: the call succeeds while
        // result holds -5, or STATUS_INVALID_OPERATION for a class without shell commands.
        EXPECT_EQ(STATUS_OK,
                  ABinderHost_shellCommand(c.binder, in.reader(), out.writer(), err.writer(), args, 3, &result));
        EXPECT_EQ(c.result, result);
        EXPECT_EQ(c.out, out.text());
        EXPECT_EQ(c.err, err.text());
    }
    binder_status_t result = STATUS_OK;
    EXPECT_EQ(STATUS_UNEXPECTED_NULL, ABinderHost_shellCommand(nullptr, 0, 1, 2, args, 3, &result));
    EXPECT_EQ(STATUS_UNEXPECTED_NULL, ABinderHost_shellCommand(local, 0, 1, 2, args, 3, nullptr));
    EXPECT_EQ(STATUS_UNEXPECTED_NULL, ABinderHost_shellCommand(remote, 0, 1, 2, nullptr, 3, &result));
    AIBinder_decStrong(withoutShellRemote);
    AIBinder_decStrong(withoutShell);
}

// Descriptors sent out and back over the loopback arrive open, for the same file, and each copy is closed when
// the parcel holding it goes: many round trips leave no descriptor behind.
TEST_F(Binders, DescriptorsCrossTheLoopbackAsCopiesClosedWithTheirParcels) {
    // Without a class on the remote, AIBinder_prepareTransaction would refuse to make the request.
    ASSERT_TRUE(AIBinder_associateClass(remote, probe::probeClass()));
    Pipe pipe;
    // Taken after the pipe is open, so its two ends appear in both counts.
    const size_t before = openDescriptors();
    for (int round = 0; round < 200; ++round) {
        AParcel* in = nullptr;
        ASSERT_EQ(STATUS_OK, AIBinder_prepareTransaction(remote, &in));
        // The number of descriptors that follow: a real one, and -1 for null.
        ASSERT_EQ(STATUS_OK, AParcel_writeInt32(in, 2));
        ASSERT_EQ(STATUS_OK, AParcel_writeParcelFileDescriptor(in, pipe.writer()));
        ASSERT_EQ(STATUS_OK, AParcel_writeParcelFileDescriptor(in, -1));
        AParcel* reply = nullptr;
        ASSERT_EQ(STATUS_OK, AIBinder_transact(remote, probe::kEchoFileDescriptors, &in, &reply, 0));
        int32_t count = 0;
        int back = -1;
        // Starts at 0, so the -1 expected below has to come from the read.
        int none = 0;
        ASSERT_EQ(STATUS_OK, AParcel_readInt32(reply, &count));
        ASSERT_EQ(STATUS_OK, AParcel_readParcelFileDescriptor(reply, &back));
        ASSERT_EQ(STATUS_OK, AParcel_readParcelFileDescriptor(reply, &none));
        // Deleted before back is used, which shows that the descriptor read from the reply does
        // not depend on the parcel.
        AParcel_delete(reply);
        EXPECT_EQ(2, count);
        EXPECT_EQ(-1, none);
        ASSERT_GE(back, 0);
        // The original is still open, so an equal number would mean that no copy was made.
        EXPECT_NE(pipe.writer(), back);
        // The byte shows that the copy leads to the same pipe. One per round gives the 200
        // characters compared at the end.
        ASSERT_EQ(1, write(back, "x", 1));
        close(back);
    }
    EXPECT_EQ(before, openDescriptors());
    EXPECT_EQ(std::string(200, 'x'), pipe.text());
}

TEST_F(Binders, AssociateClass) {
    AIBinder* fresh = ABinderHost_newLoopback(local);
    ASSERT_EQ(remote, fresh) << "still the same live remote";
    // The call returned the existing remote with a reference of its own for the caller, so it is
    // released here while the fixture keeps its one.
    AIBinder_decStrong(fresh);
    Probe otherObject;
    AIBinder* otherLocal = AIBinder_new(probe::otherClass(), &otherObject);
    AIBinder* otherRemote = ABinderHost_newLoopback(otherLocal);
    struct Case {
        const char* name;
        AIBinder* binder;
        const AIBinder_Class* clazz;
        bool associated;
        const AIBinder_Class* classAfter;
    };
    // Before any association a remote has no class, so no request can be prepared for it.
    EXPECT_EQ(nullptr, AIBinder_getClass(remote));
    AParcel* in = nullptr;
    EXPECT_EQ(STATUS_INVALID_OPERATION, AIBinder_prepareTransaction(remote, &in));
    EXPECT_EQ(nullptr, in);
    // The order of the rows matters, as each finds the class that earlier ones left. A refused
    // class leaves remote without any, the matching one is then set, and the twin is accepted for
    // its equal descriptor without replacing it. A local binder has its class from the start and
    // accepts only that very class, not a twin.
    const Case cases[] = {
            {"local, its own class", local, probe::probeClass(), true, probe::probeClass()},
            {"local, a twin class", local, probe::probeTwinClass(), false, probe::probeClass()},
            {"local, another class", local, probe::otherClass(), false, probe::probeClass()},
            {"local, no class", local, nullptr, false, probe::probeClass()},
            {"remote, another descriptor", remote, probe::otherClass(), false, nullptr},
            {"remote, its descriptor", remote, probe::probeClass(), true, probe::probeClass()},
            {"remote, a twin once associated", remote, probe::probeTwinClass(), true, probe::probeClass()},
            {"remote, another once associated", remote, probe::otherClass(), false, probe::probeClass()},
            {"other remote, its descriptor", otherRemote, probe::otherClass(), true, probe::otherClass()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.associated, AIBinder_associateClass(c.binder, c.clazz));
        EXPECT_EQ(c.classAfter, AIBinder_getClass(c.binder));
    }
    EXPECT_FALSE(AIBinder_associateClass(nullptr, probe::probeClass()));
    AIBinder_decStrong(otherRemote);
    AIBinder_decStrong(otherLocal);
}

TEST_F(Binders, ARemoteAsksItsDescriptorOnceAndKeepsIt) {
    // Asked (and refused) while alive, then killed: the kept descriptor still serves a matching class.
    AIBinder* asked = ABinderHost_newLoopback(local);
    EXPECT_FALSE(AIBinder_associateClass(asked, probe::otherClass()));
    // asked is the fixture's own remote, since a live loopback is handed out again. Once it is
    // killed, the next request for local makes a new one.
    ABinderHost_killLoopback(asked);
    EXPECT_TRUE(AIBinder_associateClass(asked, probe::probeClass()));
    // The association needs only the kept descriptor, but a call needs the live object and fails.
    EXPECT_EQ(STATUS_DEAD_OBJECT, probe::addOne(asked, 1, nullptr));

    // Killed before anything was asked: nothing is known, so no class matches.
    AIBinder* unasked = ABinderHost_newLoopback(local);
    ASSERT_NE(asked, unasked);
    ABinderHost_killLoopback(unasked);
    EXPECT_FALSE(AIBinder_associateClass(unasked, probe::probeClass()));
    AParcel* in = nullptr;
    EXPECT_EQ(STATUS_INVALID_OPERATION, AIBinder_prepareTransaction(unasked, &in));
    AIBinder_decStrong(unasked);
    AIBinder_decStrong(asked);
}

TEST_F(Binders, AFailedDescriptorQueryIsAskedAgain) {
    // A passing failure of the first query refuses that one association only.
    ABinderHost_failLoopback(remote, STATUS_FAILED_TRANSACTION, 1);
    // The failure was set for one call and this query uses it up, so the next association asks
    // again and succeeds.
    EXPECT_FALSE(AIBinder_associateClass(remote, probe::probeClass()));
    EXPECT_TRUE(AIBinder_associateClass(remote, probe::probeClass()));
    // Once known, the descriptor is not asked again.
    ABinderHost_failLoopback(remote, STATUS_FAILED_TRANSACTION, 1);
    // Had this asked the remote, it would have met the pending failure. The ping afterwards
    // receives it instead, which proves that no query was sent.
    EXPECT_TRUE(AIBinder_associateClass(remote, probe::probeTwinClass()));
    EXPECT_EQ(STATUS_FAILED_TRANSACTION, AIBinder_ping(remote)) << "the failure asked for is still there";
}

TEST(BinderClasses, DefineRefusesIncompleteClasses) {
    // These callbacks do nothing. Each row below spoils one required part, so the refusal can only
    // come from that part.
    auto create = [](void* args) { return args; };
    auto destroy = [](void*) {};
    auto transact = [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
        return STATUS_OK;
    };
    struct Case {
        const char* name;
        const char* descriptor;
        AIBinder_Class_onCreate onCreate;
        AIBinder_Class_onDestroy onDestroy;
        AIBinder_Class_onTransact onTransact;
    };
    const Case cases[] = {
            {"null descriptor", nullptr, create, destroy, transact},
            {"empty descriptor", "", create, destroy, transact},
            {"no onCreate", "x", nullptr, destroy, transact},
            {"no onDestroy", "x", create, nullptr, transact},
            {"no onTransact", "x", create, destroy, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nullptr, AIBinder_Class_define(c.descriptor, c.onCreate, c.onDestroy, c.onTransact));
    }
    EXPECT_STREQ("test.Probe", AIBinder_Class_getDescriptor(probe::probeClass()));
    EXPECT_EQ(nullptr, AIBinder_new(nullptr, nullptr));
}

TEST(LocalBinders, LiveUntilTheirLastStrongReference) {
    Probe object;
    AIBinder* binder = AIBinder_new(probe::probeClass(), &object);
    EXPECT_EQ(1, object.created);
    EXPECT_EQ(&object, AIBinder_getUserData(binder));
    EXPECT_EQ(probe::probeClass(), AIBinder_getClass(binder));
    EXPECT_FALSE(AIBinder_isRemote(binder));
    EXPECT_TRUE(AIBinder_isAlive(binder));
    EXPECT_EQ(STATUS_OK, AIBinder_ping(binder));
    EXPECT_EQ(1, AIBinder_debugGetRefCount(binder));

    // Weak references do not enter the strong count, so after the promotion it is 2 and not 3.
    AIBinder_Weak* weak = AIBinder_Weak_new(binder);
    AIBinder* promoted = AIBinder_Weak_promote(weak);
    EXPECT_EQ(binder, promoted);
    EXPECT_EQ(2, AIBinder_debugGetRefCount(binder));
    AIBinder_decStrong(promoted);
    AIBinder_incStrong(nullptr);
    // The teardown deletes a weak reference of its own binder while the binder is being destroyed.
    object.weakToDeleteOnDestroy = AIBinder_Weak_new(binder);
    // The last strong reference: promoted was released above, and the two weak ones do not keep
    // the binder alive.
    AIBinder_decStrong(binder);
    EXPECT_EQ(1, object.destroyed);
    EXPECT_EQ(nullptr, object.weakToDeleteOnDestroy);
    EXPECT_EQ(nullptr, AIBinder_Weak_promote(weak)) << "a destroyed binder never comes back";
    // The weak reference outlives its binder and still has to be deleted by its owner.
    AIBinder_Weak_delete(weak);
    AIBinder_Weak_delete(nullptr);
    EXPECT_EQ(nullptr, AIBinder_Weak_new(nullptr));
    EXPECT_EQ(-1, AIBinder_debugGetRefCount(nullptr));
}

TEST(WeakBinders, PromotionRacesWithReleaseButNeverRevives) {
    Probe object;
    AIBinder* binder = AIBinder_new(probe::probeClass(), &object);
    AIBinder_Weak* weak = AIBinder_Weak_new(binder);
    constexpr int kThreads = 4;
    constexpr int kRounds = 5000;
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The main thread keeps its reference throughout, so the count cannot reach zero and none
        // of the 4 x 5000 promotions may fail. The threads only count mismatches, and the checks
        // follow after the join.
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                AIBinder* promoted = AIBinder_Weak_promote(weak);
                if (promoted != binder) ++failed;
                AIBinder_decStrong(promoted);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(0, failed) << "promotion succeeds while a strong reference is held";
    // Each promotion was matched by one release, so only the main thread's reference remains.
    EXPECT_EQ(1, AIBinder_debugGetRefCount(binder));
    EXPECT_EQ(0, object.destroyed);

    // Now promoters race with the release of the last strong reference: each gets the binder or null.
    std::atomic<int> wrong{0};
    std::atomic<bool> go{false};
    // The threads have been joined, so their objects can be destroyed; destroying a joinable one
    // would end the program.
    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // Holds the promoters back until all are started, so that their work overlaps with the
            // release.
            while (!go.load()) {
            }
            for (int i = 0; i < kRounds; ++i) {
                AIBinder* promoted = AIBinder_Weak_promote(weak);
                if (promoted != nullptr && promoted != binder) ++wrong;
                // This may be the last strong reference, in which case the binder is destroyed on
                // this thread and not on the main one.
                if (promoted != nullptr) AIBinder_decStrong(promoted);
            }
        });
    }
    go = true;
    // The promoters may hold references at this moment, so the binder goes either here or with the
    // last of theirs.
    AIBinder_decStrong(binder);
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(0, wrong);
    EXPECT_EQ(1, object.destroyed) << "destroyed once, when the last strong reference went";
    EXPECT_EQ(nullptr, AIBinder_Weak_promote(weak));
    // Deleted only after the join, because the threads promote through it until they end.
    AIBinder_Weak_delete(weak);
}

}  // namespace
