/*
 * Keeps binder objects alive by counting references and carries calls to them, whether they live
 * in this process or behind a transport. The C functions at the end check their arguments and hand
 * over to AIBinder's virtual methods: a LocalBinder answers from its class's callbacks, a
 * RemoteBinder packs the arguments into a parcel for its Transport. The two sides meet in the
 * parcel layout, since LocalBinder::transact reads back what the remote dump and shellCommand
 * wrote, in the same order. A remote binder has no class until associateClass matches a
 * descriptor, and AIBinder_prepareTransaction refuses it before then.
 */
#include "binder.h"

#include <android/binder_stability.h>
#include <binder_host.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using hostbinder::LocalBinder;
using hostbinder::RemoteBinder;

void AIBinder::decStrong() {
    // fetch_sub returns the count before the decrement, so 1 means this call dropped the last
    // reference. The acquire-release order makes what other owners wrote before letting go visible
    // to the teardown.
    if (mStrong.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        onLastStrongRef();
        // Must come after the teardown, and nothing may touch the object afterwards: this may have
        // deleted it.
        decWeak();
    }
}

bool AIBinder::tryIncStrong() {
    int32_t count = mStrong.load(std::memory_order_relaxed);
    // A failed exchange reloads count, so zero is tested again on each round. With count 1, if
    // another thread drops it to 0 first, the exchange fails, count becomes 0 and the loop ends; a
    // plain increment would have revived a dying object.
    while (count > 0) {
        if (mStrong.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

void AIBinder::decWeak() {
    if (mWeak.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

namespace hostbinder {

namespace {

// The arguments of a dump or shell command: int32 count, then the strings.
binder_status_t writeArgs(AParcel* request, const char** args, uint32_t numArgs) {
    if (numArgs > 0 && args == nullptr) return STATUS_UNEXPECTED_NULL;
    // The count travels as a signed int32, so a larger one would arrive negative.
    if (numArgs > static_cast<uint32_t>(INT32_MAX)) return STATUS_BAD_VALUE;
    binder_status_t status = request->writeValue<int32_t>(static_cast<int32_t>(numArgs));
    for (uint32_t i = 0; status == STATUS_OK && i < numArgs; ++i) {
        // CommandRequest::read refuses null strings, so one is stopped here before it is sent.
        if (args[i] == nullptr) return STATUS_UNEXPECTED_NULL;
        const size_t length = std::strlen(args[i]);
        if (length > static_cast<size_t>(INT32_MAX)) return STATUS_BAD_VALUE;
        status = request->writeString(args[i], static_cast<int32_t>(length));
    }
    return status;
}

// Owns the descriptors and strings read from a dump or shell-command request.
struct CommandRequest {
    // Runs on early returns from read as well, so descriptors taken before a failure are closed
    // too.
    ~CommandRequest() {
        for (int fd : fds) {
            if (fd >= 0) ::close(fd);
        }
    }
    binder_status_t read(const AParcel& request, size_t fdCount) {
        // The reading order is fixed by the writers: descriptors, then the count, then the
        // strings.
        request.setDataPosition(0);
        for (size_t i = 0; i < fdCount; ++i) {
            int fd = -1;
            if (binder_status_t status = request.readFileDescriptor(&fd); status != STATUS_OK) return status;
            // Stored before the next read can fail, so that the destructor closes it.
            fds.push_back(fd);
        }
        int32_t count = 0;
        if (binder_status_t status = request.readValue(&count); status != STATUS_OK) return status;
        // Each string takes at least 8 bytes, so a count the data cannot hold is refused before anything is kept.
        if (count < 0 || static_cast<size_t>(count) > request.dataSize() / 8) return STATUS_BAD_VALUE;
        // With 64 bytes of data, for example, a count of at most 8 gets this far, which bounds the
        // allocation.
        strings.reserve(static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i) {
            std::string_view text;
            bool isNull = true;
            if (binder_status_t status = request.readStringView(&text, &isNull); status != STATUS_OK) return status;
            if (isNull) return STATUS_UNEXPECTED_NULL;
            // Copies the text out of the parcel, which also gives it the terminating zero that the
            // callbacks' C strings need.
            strings.emplace_back(text);
        }
        // The pointers refer into strings, so they are taken once it is complete. Changing strings
        // afterwards, or copying this struct, would leave args pointing at the wrong storage.
        for (const std::string& string : strings) args.push_back(string.c_str());
        return STATUS_OK;
    }
    std::vector<int> fds;
    std::vector<std::string> strings;
    std::vector<const char*> args;
};

}  // namespace

binder_status_t pingByTransaction(Transport& transport) {
    AParcel request;
    AParcel reply;
    // The status alone is the answer; the reply is only there because transact needs one.
    return transport.transact(kPingTransaction, request, &reply, 0);
}

binder_status_t queryDescriptorByTransaction(Transport& transport, std::string* descriptor) {
    AParcel request;
    AParcel reply;
    if (binder_status_t status = transport.transact(kInterfaceTransaction, request, &reply, 0); status != STATUS_OK) {
        return status;
    }
    reply.setDataPosition(0);
    std::string_view text;
    bool isNull = true;
    // On any failure the caller's string is left as it was; it is assigned only after the whole
    // reply has been read.
    if (binder_status_t status = reply.readStringView(&text, &isNull); status != STATUS_OK) return status;
    if (isNull) return STATUS_BAD_VALUE;
    *descriptor = std::string(text);
    return STATUS_OK;
}

// Dereferences clazz at once, so it must not be null; AIBinder_new checks that.
LocalBinder::LocalBinder(const AIBinder_Class* clazz, void* args) : mClass(clazz), mUserData(clazz->onCreate(args)) {}

binder_status_t LocalBinder::transact(transaction_code_t code, const AParcel& request, AParcel* reply, binder_flags_t) {
    if (code >= FIRST_CALL_TRANSACTION && code <= LAST_CALL_TRANSACTION) {
        request.setDataPosition(0);
        std::string_view token;
        bool isNull = true;
        // Reading the token also moves the position past it, so onTransact starts at the first
        // argument. An unreadable, null or different token is refused before the class sees the
        // call.
        if (request.readStringView(&token, &isNull) != STATUS_OK || isNull || token != mClass->descriptor) {
            return STATUS_BAD_TYPE;
        }
        return mClass->onTransact(this, code, &request, reply);
    }
    switch (code) {
        case kPingTransaction:
            return STATUS_OK;
        case kInterfaceTransaction:
            return reply->writeString(mClass->descriptor.data(), static_cast<int32_t>(mClass->descriptor.size()));
        case kDumpTransaction: {
            CommandRequest command;
            if (binder_status_t status = command.read(request, 1); status != STATUS_OK) return status;
            // read succeeded, so fds holds exactly the one descriptor asked for. It is closed when
            // command goes out of scope; a callback that needs it longer must duplicate it.
            return dump(command.fds[0], command.args.data(), static_cast<uint32_t>(command.args.size()));
        }
        case kShellCommandTransaction: {
            CommandRequest command;
            if (binder_status_t status = command.read(request, 3); status != STATUS_OK) return status;
            binder_status_t result = STATUS_OK;
            shellCommand(command.fds[0], command.fds[1], command.fds[2], command.args.data(),
                         static_cast<uint32_t>(command.args.size()), &result);
            // The command's own failure travels inside the reply, so the caller can tell it from a
            // failure to deliver the transaction.
            return reply->writeValue<int32_t>(result);
        }
        case kTapTransaction:
            return attachMonitorFor(request);
        case kCallsTransaction:
            return listCallsFor(reply);
        default:
            return STATUS_UNKNOWN_TRANSACTION;
    }
}

binder_status_t LocalBinder::dump(int fd, const char** args, uint32_t numArgs) {
    return mClass->onDump != nullptr ? mClass->onDump(this, fd, args, numArgs) : STATUS_OK;
}

binder_status_t LocalBinder::shellCommand(int in, int out, int err, const char** args, uint32_t numArgs,
                                          binder_status_t* result) {
    *result = mClass->handleShellCommand != nullptr ? mClass->handleShellCommand(this, in, out, err, args, numArgs)
                                                    : STATUS_INVALID_OPERATION;
    return STATUS_OK;
}

binder_status_t RemoteBinder::dump(int fd, const char** args, uint32_t numArgs) {
    AParcel request;
    binder_status_t status = request.writeFileDescriptor(fd);
    // The descriptor goes before the arguments, as CommandRequest::read expects.
    if (status == STATUS_OK) status = writeArgs(&request, args, numArgs);
    if (status != STATUS_OK) return status;
    AParcel reply;
    return mTransport->transact(kDumpTransaction, request, &reply, 0);
}

binder_status_t RemoteBinder::shellCommand(int in, int out, int err, const char** args, uint32_t numArgs,
                                           binder_status_t* result) {
    AParcel request;
    binder_status_t status = STATUS_OK;
    // The receiver uses the descriptors by position as fds[0], fds[1] and fds[2], so this order
    // matters. After one failed write the rest are skipped.
    for (int fd : {in, out, err}) {
        if (status == STATUS_OK) status = request.writeFileDescriptor(fd);
    }
    if (status == STATUS_OK) status = writeArgs(&request, args, numArgs);
    if (status != STATUS_OK) return status;
    AParcel reply;
    if (status = mTransport->transact(kShellCommandTransaction, request, &reply, 0); status != STATUS_OK) {
        return status;
    }
    reply.setDataPosition(0);
    // A reply too short to hold the result gives a read error here, not a command result.
    return reply.readValue(result);
}

namespace {
// A marker recognised by its address, not its content. It is not heap memory, so it must never be
// deleted.
const std::string kNoDescriptor;
}  // namespace

RemoteBinder::~RemoteBinder() {
    for (auto& slot : mDescriptors) {
        const std::string* descriptor = slot.load(std::memory_order_acquire);
        if (descriptor != &kNoDescriptor) delete descriptor;
    }
}

// Splits the list at zero bytes; the last name may lack one. "a.IFoo", zero, "b.IBar" gives
// "a.IFoo" first, then find returns npos, "b.IBar" is taken whole and the rest becomes empty,
// which ends the loop.
void RemoteBinder::learnDescriptor(std::string_view descriptors) {
    bool usable = false;
    while (!descriptors.empty()) {
        const size_t end = descriptors.find('\0');
        const std::string_view descriptor = descriptors.substr(0, end);
        descriptors = end == std::string_view::npos ? std::string_view() : descriptors.substr(end + 1);
        if (!descriptor.empty() && descriptor.size() <= kMaxDescriptorLearnt) {
            learnOne(descriptor);
            usable = true;
        }
    }
    // A list with no name that could be learnt is no descriptor: asking would block on the process that sent it.
    if (!usable) {
        const std::string* none = nullptr;
        // Replaces only null, so a descriptor learnt earlier stays. Once the slot is not null,
        // associateClass no longer asks the far object.
        mDescriptors[0].compare_exchange_strong(none, &kNoDescriptor, std::memory_order_acq_rel);
    }
}

// Takes the first slot that is null or holds the marker. Slots fill from the front and a filled
// one never changes, so two threads learning the same name cannot store it twice.
void RemoteBinder::learnOne(std::string_view descriptor) {
    std::unique_ptr<std::string> learnt;
    for (auto& slot : mDescriptors) {
        const std::string* current = slot.load(std::memory_order_acquire);
        for (;;) {
            if (current != nullptr && current != &kNoDescriptor) {
                if (*current == descriptor) return;
                break;  // taken by another descriptor: the next slot
            }
            // Allocated only when a free slot is found, and reused if the exchange has to be
            // retried or the search moves on.
            if (learnt == nullptr) learnt = std::make_unique<std::string>(descriptor);
            // On failure current is reloaded with acquire order, so the loop can read what another
            // thread just stored: the same name ends the search, a different one moves it to the
            // next slot.
            if (slot.compare_exchange_weak(current, learnt.get(), std::memory_order_acq_rel)) {
                // The slot owns the string from here on, and ~RemoteBinder deletes it.
                learnt.release();
                return;
            }
        }
    }
    // Every slot holds another descriptor: what was learnt first stays.
}

std::string RemoteBinder::knownDescriptors() const {
    if (const AIBinder_Class* clazz = getClass()) return clazz->descriptor + '\0';
    std::string all;
    for (const auto& slot : mDescriptors) {
        const std::string* descriptor = slot.load(std::memory_order_acquire);
        // The zero byte after each name is the separator at which learnDescriptor splits the list
        // on the receiving side.
        if (descriptor != nullptr && descriptor != &kNoDescriptor) all += *descriptor + '\0';
    }
    return all;
}

bool RemoteBinder::associateClass(const AIBinder_Class* clazz) {
    if (const AIBinder_Class* current = getClass(); current != nullptr) {
        // Two class objects with equal descriptors count as the same interface, so the pointers
        // need not match.
        return current == clazz || current->descriptor == clazz->descriptor;
    }
    // Null means that nothing is known yet. The marker is not null, so a binder that came without
    // a descriptor skips the question and fails the match below.
    if (mDescriptors[0].load(std::memory_order_acquire) == nullptr) {
        // Asked again after a failure: a passing one (a full buffer, say) must not refuse the interface for good.
        std::string asked;
        if (mTransport->queryDescriptor(&asked) != STATUS_OK) return false;
        // An answer with no usable name stores the marker, so only a failed query is repeated.
        learnDescriptor(asked);
    }
    bool known = false;
    for (const auto& slot : mDescriptors) {
        const std::string* descriptor = slot.load(std::memory_order_acquire);
        if (descriptor != nullptr && *descriptor == clazz->descriptor) known = true;
    }
    if (!known) return false;
    // The first class to match stays; a later one with the same descriptor is served as well.
    const AIBinder_Class* expected = nullptr;
    mClass.compare_exchange_strong(expected, clazz, std::memory_order_acq_rel);
    return true;
}

}  // namespace hostbinder

// ---- C API ---------------------------------------------------------------------------------------------------

AIBinder_Class* AIBinder_Class_define(const char* interfaceDescriptor, AIBinder_Class_onCreate onCreate,
                                      AIBinder_Class_onDestroy onDestroy, AIBinder_Class_onTransact onTransact) {
    // LocalBinder calls these three callbacks without checking them, so a class lacking one is
    // never created.
    if (interfaceDescriptor == nullptr || *interfaceDescriptor == '\0' || onCreate == nullptr || onDestroy == nullptr ||
        onTransact == nullptr) {
        return nullptr;
    }
    return new AIBinder_Class{interfaceDescriptor, onCreate, onDestroy, onTransact};
}

void AIBinder_Class_setOnDump(AIBinder_Class* clazz, AIBinder_onDump onDump) {
    // A plain field that dump reads without a lock, so set it before other threads can use the
    // class's objects.
    if (clazz != nullptr) clazz->onDump = onDump;
}

void AIBinder_Class_setHandleShellCommand(AIBinder_Class* clazz, AIBinder_handleShellCommand handleShellCommand) {
    if (clazz != nullptr) clazz->handleShellCommand = handleShellCommand;
}

const char* AIBinder_Class_getDescriptor(const AIBinder_Class* clazz) {
    return clazz != nullptr ? clazz->descriptor.c_str() : nullptr;
}

AIBinder* AIBinder_new(const AIBinder_Class* clazz, void* args) {
    if (clazz == nullptr) return nullptr;
    // The new binder's first strong reference belongs to the caller, who gives it up with
    // AIBinder_decStrong.
    return new LocalBinder(clazz, args);
}

bool AIBinder_isRemote(const AIBinder* binder) { return binder != nullptr && binder->isRemote(); }

bool AIBinder_isAlive(const AIBinder* binder) { return binder != nullptr && binder->isAlive(); }

binder_status_t AIBinder_ping(AIBinder* binder) { return binder != nullptr ? binder->ping() : STATUS_UNEXPECTED_NULL; }

binder_status_t AIBinder_dump(AIBinder* binder, int fd, const char** args, uint32_t numArgs) {
    // Checked here for local objects too, whose callback receives args directly without passing
    // through writeArgs.
    if (binder == nullptr || (numArgs > 0 && args == nullptr)) return STATUS_UNEXPECTED_NULL;
    return binder->dump(fd, args, numArgs);
}

binder_status_t ABinderHost_shellCommand(AIBinder* binder, int in, int out, int err, const char** args,
                                         uint32_t numArgs, binder_status_t* result) {
    if (binder == nullptr || result == nullptr || (numArgs > 0 && args == nullptr)) return STATUS_UNEXPECTED_NULL;
    return binder->shellCommand(in, out, err, args, numArgs, result);
}

void AIBinder_incStrong(AIBinder* binder) {
    if (binder != nullptr) binder->incStrong();
}

void AIBinder_decStrong(AIBinder* binder) {
    if (binder != nullptr) binder->decStrong();
}

// A snapshot: other threads may change the count before the caller looks at it.
int32_t AIBinder_debugGetRefCount(AIBinder* binder) { return binder != nullptr ? binder->strongCount() : -1; }

bool AIBinder_associateClass(AIBinder* binder, const AIBinder_Class* clazz) {
    return binder != nullptr && clazz != nullptr && binder->associateClass(clazz);
}

const AIBinder_Class* AIBinder_getClass(AIBinder* binder) { return binder != nullptr ? binder->getClass() : nullptr; }

void* AIBinder_getUserData(AIBinder* binder) {
    LocalBinder* local = binder != nullptr ? binder->asLocal() : nullptr;
    return local != nullptr ? local->userData() : nullptr;
}

void AIBinder_markVintfStability(AIBinder* binder) {
    if (LocalBinder* local = binder != nullptr ? binder->asLocal() : nullptr) local->markVintfStability();
}

binder_status_t AIBinder_prepareTransaction(AIBinder* binder, AParcel** in) {
    if (binder == nullptr || in == nullptr) return STATUS_UNEXPECTED_NULL;
    const AIBinder_Class* clazz = binder->getClass();
    // The class supplies the token that begins the request, so without one there is nothing to
    // write.
    if (clazz == nullptr) return STATUS_INVALID_OPERATION;
    hostbinder::OwnedParcel parcel(hostbinder::newParcel());
    if (parcel == nullptr) return STATUS_NO_MEMORY;
    if (binder_status_t status =
                parcel->writeString(clazz->descriptor.data(), static_cast<int32_t>(clazz->descriptor.size()));
        status != STATUS_OK) {
        // The parcel is freed on this path and the caller's pointer stays unchanged.
        return status;
    }
    *in = parcel.release();
    return STATUS_OK;
}

binder_status_t AIBinder_transact(AIBinder* binder, transaction_code_t code, AParcel** in, AParcel** out,
                                  binder_flags_t flags) {
    // Takes over the caller's request before any check, so it is consumed and *in becomes null on
    // every path, errors included.
    hostbinder::OwnedParcel request;
    if (in != nullptr) {
        request.reset(*in);
        *in = nullptr;
    }
    // Cleared up front, so that after a failure the caller holds no reply to free.
    if (out != nullptr) *out = nullptr;
    if (binder == nullptr || request == nullptr || out == nullptr) return STATUS_UNEXPECTED_NULL;
    if ((flags & ~hostbinder::kKnownFlags) != 0) return STATUS_BAD_VALUE;

    hostbinder::OwnedParcel reply(hostbinder::newParcel());
    if (reply == nullptr) return STATUS_NO_MEMORY;
    const binder_status_t status = binder->transact(code, *request, reply.get(), flags);
    if (status != STATUS_OK) return status;
    // A one-way caller receives an empty reply, whatever a local receiver wrote.
    if ((flags & FLAG_ONEWAY) != 0) reply->clear();
    reply->setDataPosition(0);
    *out = reply.release();
    return STATUS_OK;
}

AIBinder_Weak* AIBinder_Weak_new(AIBinder* binder) {
    if (binder == nullptr) return nullptr;
    binder->incWeak();
    // The handle keeps the binder's memory, not its life: the strong count may reach zero while
    // the handle exists.
    return new AIBinder_Weak{binder};
}

void AIBinder_Weak_delete(AIBinder_Weak* weakBinder) {
    if (weakBinder == nullptr) return;
    // May free the binder, so the handle's pointer is not used after this.
    weakBinder->binder->decWeak();
    delete weakBinder;
}

AIBinder* AIBinder_Weak_promote(AIBinder_Weak* weakBinder) {
    // Reading the count is valid even after teardown, because the handle's weak reference keeps
    // the memory. On success the caller owns a new strong reference.
    if (weakBinder == nullptr || !weakBinder->binder->tryIncStrong()) return nullptr;
    return weakBinder->binder;
}
