// The tap on this process's transactions, and the calls it is serving now (process.h).
//
// Records go to each attached monitor's socket without waiting (MSG_DONTWAIT): the socket's buffer is the
// bounded queue, and a record that does not fit is counted and dropped. The monitors' table is small and guarded
// by one mutex, taken only while the tap is on. Calls in flight live in a fixed table of per-thread slots (a thread
// that ends gives its slot to the next one), each written as a sequence lock so that a reader under
// the slots' mutex takes a consistent copy without stopping the serving thread.
#include <binder_host.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <vector>

#include "binder.h"
#include "process.h"

namespace hostbinder {

std::atomic<uint32_t> gTapMonitors{0};

namespace {

int64_t clockNs(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

pid_t threadId() {
    thread_local const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    return tid;
}

// The caller of a call served outside any CallingScope: this process, resolved when told.
constexpr pid_t kThisProcess = -1;
constexpr uid_t kThisUid = static_cast<uid_t>(-1);
pid_t callerPid(pid_t pid) { return pid == kThisProcess ? getpid() : pid; }
uid_t callerUid(uid_t uid) { return uid == kThisUid ? getuid() : uid; }

// A monitor may see this process's traffic only as this process's uid, or as root.
bool callerMayWatch() {
    const CallingScope* scope = CallingScope::current();
    const uid_t uid = scope != nullptr ? scope->uid() : geteuid();
    return uid == geteuid() || uid == 0;
}

// ---- Monitors -------------------------------------------------------------------------------------------------

struct Monitor {
    int fd;
    uint32_t dropped;
};

struct Monitors {
    std::mutex mutex;
    std::vector<Monitor> list;
};
Monitors& monitors() {
    static Monitors* const state = new Monitors;  // never destroyed: served calls may run while the process exits
    return *state;
}

// Closes the monitors whose far end has gone. Under the mutex.
void pruneLocked(Monitors& m) {
    for (size_t n = 0; n < m.list.size();) {
        pollfd p{m.list[n].fd, 0, 0};
        if (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            ::close(m.list[n].fd);
            m.list.erase(m.list.begin() + static_cast<std::ptrdiff_t>(n));
        } else {
            ++n;
        }
    }
    gTapMonitors.store(static_cast<uint32_t>(m.list.size()), std::memory_order_relaxed);
}

// What a record tells of one parcel: how much of it is kept, and its objects.
struct ParcelPart {
    const AParcel* parcel;
    uint32_t kept = 0;
    uint16_t listed = 0;
    uint16_t fds = 0;
};

ParcelPart partOf(const AParcel* parcel) {
    ParcelPart part{parcel};
    if (parcel == nullptr) return part;
    part.kept = static_cast<uint32_t>(std::min<size_t>(parcel->dataSize(), ABINDERHOST_TAP_KEPT));
    for (size_t n = 0; n < parcel->objectCount(); ++n) {
        const ParcelObject& object = parcel->objectAt(n);
        if (object.binder == nullptr && part.fds < UINT16_MAX) ++part.fds;
        if (part.listed < ABINDERHOST_TAP_OBJECTS && object.offset + kFlatBinderSize <= part.kept) ++part.listed;
    }
    return part;
}

void appendObjects(const ParcelPart& part, std::vector<uint8_t>* bytes) {
    if (part.parcel == nullptr) return;
    uint16_t listed = 0;
    for (size_t n = 0; n < part.parcel->objectCount() && listed < part.listed; ++n) {
        const ParcelObject& object = part.parcel->objectAt(n);
        if (object.offset + kFlatBinderSize > part.kept) continue;
        const ABinderHost_TapObject entry{static_cast<uint32_t>(object.offset), object.binder != nullptr ? 1u : 2u};
        const auto* raw = reinterpret_cast<const uint8_t*>(&entry);
        bytes->insert(bytes->end(), raw, raw + sizeof entry);
        ++listed;
    }
}

struct Call {
    uint8_t direction;
    transaction_code_t code;
    binder_flags_t flags;
    binder_status_t status;
    pid_t callerPid;
    uid_t callerUid;
    int64_t timeNs;
    int64_t durationNs;
    const AIBinder_Class* clazz;
};

// Writes one record of call to every monitor; a monitor whose socket is full counts it as dropped.
void publish(const Call& call, const AParcel& request, const AParcel* reply) {
    thread_local std::vector<uint8_t> bytes;
    const ParcelPart in = partOf(&request);
    const ParcelPart out = partOf(reply);
    const std::string* descriptor = call.clazz != nullptr ? &call.clazz->descriptor : nullptr;
    const size_t descriptorLength = descriptor != nullptr ? std::min<size_t>(descriptor->size(), UINT16_MAX) : 0;
    ABinderHost_TapRecord record{};
    record.version = ABINDERHOST_TAP_VERSION;
    record.headerSize = sizeof record;
    record.direction = call.direction;
    record.truncated = static_cast<uint8_t>((in.kept < request.dataSize() ? 1 : 0) |
                                            (reply != nullptr && out.kept < reply->dataSize() ? 2 : 0));
    record.descriptorLength = static_cast<uint16_t>(descriptorLength);
    record.code = call.code;
    record.flags = call.flags;
    record.status = call.status;
    record.pid = getpid();
    record.tid = threadId();
    record.callerPid = call.callerPid;
    record.callerUid = call.callerUid;
    record.timeNs = call.timeNs;
    record.durationNs = call.durationNs;
    record.requestSize = static_cast<uint32_t>(std::min<size_t>(request.dataSize(), UINT32_MAX));
    record.requestKept = in.kept;
    record.replySize = reply != nullptr ? static_cast<uint32_t>(std::min<size_t>(reply->dataSize(), UINT32_MAX)) : 0;
    record.replyKept = out.kept;
    record.requestObjects = in.listed;
    record.replyObjects = out.listed;
    record.requestFds = in.fds;
    record.replyFds = out.fds;

    Monitors& m = monitors();
    std::lock_guard<std::mutex> lock(m.mutex);
    bool gone = false;
    for (Monitor& monitor : m.list) {
        record.dropped = monitor.dropped;
        bytes.clear();
        const auto* raw = reinterpret_cast<const uint8_t*>(&record);
        bytes.insert(bytes.end(), raw, raw + sizeof record);
        if (descriptor != nullptr) bytes.insert(bytes.end(), descriptor->data(), descriptor->data() + descriptorLength);
        bytes.insert(bytes.end(), request.data(), request.data() + in.kept);
        if (reply != nullptr) bytes.insert(bytes.end(), reply->data(), reply->data() + out.kept);
        appendObjects(in, &bytes);
        appendObjects(out, &bytes);
        const ssize_t sent = send(monitor.fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(bytes.size())) {
            monitor.dropped = 0;
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EMSGSIZE)) {
            if (monitor.dropped < UINT32_MAX) ++monitor.dropped;
        } else {
            gone = true;
        }
    }
    if (gone) pruneLocked(m);
}

// ---- Calls in flight ----------------------------------------------------------------------------------------

// Ages to a few milliseconds are enough, and the coarse clock is read without the hardware's counter.
constexpr clockid_t kAgeClock = CLOCK_MONOTONIC_COARSE;

struct Slot {
    std::atomic<uint32_t> sequence{0};  // odd while the thread serves an outer call
    std::atomic<int64_t> startNs{0};
    std::atomic<uint32_t> code{0};
    std::atomic<uint32_t> flags{0};
    std::atomic<int32_t> pid{0};
    std::atomic<uint32_t> uid{0};
    std::atomic<const AIBinder_Class*> clazz{nullptr};
    std::atomic<int32_t> tid{0};
    bool used = false;  // under the slots' mutex
};

// Fixed, so that taking one allocates nothing (a thread's first call is as cheap in memory as the others); the
// threads past kSlots serve their calls untracked.
constexpr size_t kSlots = 1024;
struct Slots {
    std::mutex mutex;
    Slot all[kSlots];
    size_t highest = 0;  // slots [0, highest) have been used
    pthread_key_t key;   // its destructor gives an ending thread's slot back
    bool keyMade = false;
};
static_assert(std::is_trivially_destructible_v<Slots>, "read by threads at exit: never destroyed");
Slots& slots() {
    static Slots state;  // not allocated: a thread's first served call allocates nothing
    return state;
}

// One thread-local block, so that a served call looks its state up once.
struct ThreadServing {
    Slot* slot = nullptr;
    bool slotTried = false;  // once per thread: no slot free stays none
    int depth = 0;
};
thread_local ThreadServing tServing;

void giveBack(void* slot) {
    std::lock_guard<std::mutex> lock(slots().mutex);
    static_cast<Slot*>(slot)->used = false;
}

Slot* threadSlot() {
    ThreadServing& t = tServing;
    if (t.slotTried) return t.slot;
    t.slotTried = true;
    Slots& s = slots();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.keyMade) s.keyMade = pthread_key_create(&s.key, giveBack) == 0;
    if (!s.keyMade) return nullptr;
    Slot*& slot = t.slot;
    for (size_t n = 0; n < kSlots && slot == nullptr; ++n) {
        if (!s.all[n].used) slot = &s.all[n];
    }
    if (slot == nullptr || pthread_setspecific(s.key, slot) != 0) {
        slot = nullptr;
        return nullptr;
    }
    slot->used = true;
    slot->tid.store(threadId(), std::memory_order_relaxed);
    s.highest = std::max(s.highest, static_cast<size_t>(slot - s.all) + 1);
    return slot;
}

// Marks the thread's outer served call in its slot for as long as it lives.
class InFlight {
   public:
    InFlight(AIBinder* target, transaction_code_t code, binder_flags_t flags, pid_t pid, uid_t uid)
        : mServing(tServing), mSlot(mServing.depth++ == 0 ? threadSlot() : nullptr) {
        if (mSlot == nullptr) return;
        const uint32_t sequence = mSlot->sequence.load(std::memory_order_relaxed);
        mSlot->sequence.store(sequence + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        mSlot->startNs.store(clockNs(kAgeClock), std::memory_order_relaxed);
        mSlot->code.store(code, std::memory_order_relaxed);
        mSlot->flags.store(flags, std::memory_order_relaxed);
        mSlot->pid.store(pid, std::memory_order_relaxed);
        mSlot->uid.store(uid, std::memory_order_relaxed);
        mSlot->clazz.store(target->getClass(), std::memory_order_relaxed);
    }
    ~InFlight() {
        --mServing.depth;
        if (mSlot == nullptr) return;
        mSlot->sequence.store(mSlot->sequence.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

   private:
    ThreadServing& mServing;
    Slot* const mSlot;
};

}  // namespace

binder_status_t serveIncoming(AIBinder* target, transaction_code_t code, const AParcel& request, AParcel* reply,
                              binder_flags_t flags) {
    // Outside any scope (the loopback) the caller is this process, named only when asked: the identity's system
    // calls cost more than the rest of such a call.
    const CallingScope* scope = CallingScope::current();
    const pid_t pid = scope != nullptr ? scope->pid() : kThisProcess;
    const uid_t uid = scope != nullptr ? scope->uid() : kThisUid;
    const InFlight inFlight(target, code, flags, pid, uid);
    // A monitor's attach is its own business, not the traffic it watches.
    if (!tapOn() || code == kTapTransaction) return target->transact(code, request, reply, flags);
    const int64_t timeNs = clockNs(CLOCK_REALTIME);
    const int64_t startNs = clockNs(CLOCK_MONOTONIC);
    const binder_status_t status = target->transact(code, request, reply, flags);
    const bool oneWay = (flags & FLAG_ONEWAY) != 0;
    publish({ABINDERHOST_TAP_SERVED, code, flags, status, callerPid(pid), callerUid(uid), timeNs,
             clockNs(CLOCK_MONOTONIC) - startNs, target->getClass()},
            request, oneWay ? nullptr : reply);
    return status;
}

binder_status_t transactTapped(RemoteBinder& remote, transaction_code_t code, const AParcel& request, AParcel* reply,
                               binder_flags_t flags) {
    const int64_t timeNs = clockNs(CLOCK_REALTIME);
    const int64_t startNs = clockNs(CLOCK_MONOTONIC);
    const binder_status_t status = remote.transport().transact(code, request, reply, flags);
    const bool oneWay = (flags & FLAG_ONEWAY) != 0;
    publish({ABINDERHOST_TAP_MADE, code, flags, status, getpid(), geteuid(), timeNs, clockNs(CLOCK_MONOTONIC) - startNs,
             remote.getClass()},
            request, oneWay || status != STATUS_OK ? nullptr : reply);
    return status;
}

binder_status_t attachMonitorFor(const AParcel& request) {
    if (!callerMayWatch()) return STATUS_PERMISSION_DENIED;
    request.setDataPosition(0);
    int fd = -1;
    if (binder_status_t status = request.readFileDescriptor(&fd); status != STATUS_OK) return status;
    int type = 0;
    socklen_t length = sizeof type;
    sockaddr_storage address{};
    socklen_t addressLength = sizeof address;
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_SEQPACKET ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) != 0 || address.ss_family != AF_UNIX) {
        if (fd >= 0) ::close(fd);
        return STATUS_BAD_VALUE;
    }
    Monitors& m = monitors();
    std::lock_guard<std::mutex> lock(m.mutex);
    pruneLocked(m);
    if (m.list.size() >= ABINDERHOST_TAP_MONITORS) {
        ::close(fd);
        return STATUS_NO_MEMORY;
    }
    m.list.push_back({fd, 0});
    gTapMonitors.store(static_cast<uint32_t>(m.list.size()), std::memory_order_relaxed);
    return STATUS_OK;
}

binder_status_t listCallsFor(AParcel* reply) {
    if (!callerMayWatch()) return STATUS_PERMISSION_DENIED;
    struct Copy {
        int64_t startNs;
        uint32_t code, flags;
        int32_t pid;
        uint32_t uid;
        int32_t tid;
        const AIBinder_Class* clazz;
    };
    std::vector<Copy> calls;
    {
        Slots& s = slots();
        std::lock_guard<std::mutex> lock(s.mutex);
        for (size_t n = 0; n < s.highest; ++n) {
            const Slot* slot = &s.all[n];
            const uint32_t before = slot->sequence.load(std::memory_order_acquire);
            if ((before & 1) == 0) continue;
            Copy copy{slot->startNs.load(std::memory_order_relaxed), slot->code.load(std::memory_order_relaxed),
                      slot->flags.load(std::memory_order_relaxed),   slot->pid.load(std::memory_order_relaxed),
                      slot->uid.load(std::memory_order_relaxed),     slot->tid.load(std::memory_order_relaxed),
                      slot->clazz.load(std::memory_order_relaxed)};
            std::atomic_thread_fence(std::memory_order_acquire);
            if (slot->sequence.load(std::memory_order_relaxed) == before) calls.push_back(copy);
        }
    }
    // The caller's own call to list them is one of them: it is left out.
    const pid_t self = threadId();
    calls.erase(std::remove_if(calls.begin(), calls.end(), [self](const Copy& c) { return c.tid == self; }),
                calls.end());
    std::sort(calls.begin(), calls.end(), [](const Copy& a, const Copy& b) { return a.startNs < b.startNs; });
    const int64_t now = clockNs(kAgeClock);
    binder_status_t status = reply->writeValue<int32_t>(static_cast<int32_t>(calls.size()));
    for (const Copy& c : calls) {
        if (status == STATUS_OK) status = reply->writeValue<int64_t>(now - c.startNs);
        for (int32_t value : {static_cast<int32_t>(c.code), static_cast<int32_t>(c.flags),
                              static_cast<int32_t>(callerPid(c.pid)), static_cast<int32_t>(callerUid(c.uid)), c.tid}) {
            if (status == STATUS_OK) status = reply->writeValue<int32_t>(value);
        }
        const std::string empty;
        const std::string& descriptor = c.clazz != nullptr ? c.clazz->descriptor : empty;
        if (status == STATUS_OK)
            status = reply->writeString(descriptor.data(), static_cast<int32_t>(descriptor.size()));
    }
    return status;
}

}  // namespace hostbinder

// ---- C API ---------------------------------------------------------------------------------------------------

binder_status_t ABinderHost_attachMonitor(AIBinder* binder, int socket) {
    if (binder == nullptr) return STATUS_UNEXPECTED_NULL;
    AParcel request;
    if (binder_status_t status = request.writeFileDescriptor(socket); status != STATUS_OK) return status;
    AParcel reply;
    return binder->transact(hostbinder::kTapTransaction, request, &reply, 0);
}

binder_status_t ABinderHost_listCalls(AIBinder* binder,
                                      void (*callback)(const ABinderHost_CallInFlight* call, void* context),
                                      void* context) {
    if (binder == nullptr || callback == nullptr) return STATUS_UNEXPECTED_NULL;
    AParcel request;
    AParcel reply;
    if (binder_status_t status = binder->transact(hostbinder::kCallsTransaction, request, &reply, 0);
        status != STATUS_OK) {
        return status;
    }
    reply.setDataPosition(0);
    int32_t count = 0;
    // Each call takes at least 36 bytes: a count the reply cannot hold is refused before anything is told.
    if (reply.readValue(&count) != STATUS_OK || count < 0 || static_cast<size_t>(count) > reply.dataSize() / 36) {
        return STATUS_BAD_VALUE;
    }
    std::vector<ABinderHost_CallInFlight> calls(static_cast<size_t>(count));
    for (ABinderHost_CallInFlight& call : calls) {
        int32_t values[5];
        std::string_view descriptor;
        bool isNull = true;
        if (reply.readValue(&call.ageNs) != STATUS_OK) return STATUS_BAD_VALUE;
        for (int32_t& value : values) {
            if (reply.readValue(&value) != STATUS_OK) return STATUS_BAD_VALUE;
        }
        if (reply.readStringView(&descriptor, &isNull) != STATUS_OK || isNull) return STATUS_BAD_VALUE;
        call.code = static_cast<uint32_t>(values[0]);
        call.flags = static_cast<uint32_t>(values[1]);
        call.callerPid = values[2];
        call.callerUid = static_cast<uint32_t>(values[3]);
        call.tid = values[4];
        const size_t kept = std::min(descriptor.size(), sizeof call.descriptor - 1);
        std::memcpy(call.descriptor, descriptor.data(), kept);
        call.descriptor[kept] = '\0';
    }
    for (const ABinderHost_CallInFlight& call : calls) callback(&call, context);
    return STATUS_OK;
}
