#include "driver.h"

#include <android/binder_process.h>
#include <binder_host.h>
#include <fcntl.h>
#include <linux/android/binder.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "parcel.h"

namespace hostbinder {
namespace {

// Replies land in this process's mapping; 1 MiB less two pages, so a full mapping never reaches a page boundary
// the driver reserves.
constexpr size_t kMapSize = (1u << 20) - 2 * 4096;
// The driver never maps more than 4 MiB, so a larger transaction cannot fit anywhere.
constexpr size_t kMaxWireSize = 4u << 20;
constexpr uint32_t kDefaultMaxThreads = 15;
constexpr uint32_t kWireMagic = packChars('H', 'B', 'W', '1');
constexpr size_t kTrailerSize = 16;
// A reply buffer up to this size is freed with the thread's next command instead of at once: a thread that goes
// idle after a call holds at most this much of the mapping.
constexpr size_t kLazyFreeLimit = 4096;

binder_uintptr_t addressOf(const void* pointer) {
    return static_cast<binder_uintptr_t>(reinterpret_cast<uintptr_t>(pointer));
}

constexpr size_t align8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

binder_status_t errnoStatus() { return errno > 0 ? -errno : STATUS_UNKNOWN_ERROR; }

// ---- The process ----------------------------------------------------------------------------------------------

class DriverProcess {
   public:
    static DriverProcess& get() {
        // Never destroyed: pool threads run until the process ends.
        static DriverProcess* const process = new DriverProcess;
        return *process;
    }

    binder_status_t open() {
        std::lock_guard<std::mutex> lock(mutex);
        return openLocked();
    }
    binder_status_t openLocked();

    int fd() const { return mFd.load(std::memory_order_acquire); }
    uint64_t generation() const { return mGeneration.load(std::memory_order_acquire); }

    // Guards the tables, the manager, the thread count and opening.
    std::mutex mutex;
    std::unordered_map<uint32_t, RemoteBinder*> handles;
    std::unordered_map<uint64_t, RemoteBinder*> deathCookies;
    uint64_t nextCookie = 1;
    LocalBinder* manager = nullptr;
    uint32_t maxThreads = kDefaultMaxThreads;
    std::atomic<bool> poolStarted{false};

   private:
    DriverProcess() { pthread_atfork(&prepareFork, &afterForkInParent, &afterForkInChild); }

    // The lock is held across fork, so the child never inherits tables that another thread was changing.
    static void prepareFork() { get().mutex.lock(); }
    static void afterForkInParent() { get().mutex.unlock(); }
    static void afterForkInChild();

    enum class State { kClosed, kOpen, kUnusable };
    State mState = State::kClosed;
    std::atomic<int> mFd{-1};
    std::atomic<uint64_t> mGeneration{1};
};

binder_status_t DriverProcess::openLocked() {
    if (mState == State::kOpen) return STATUS_OK;
    if (mState == State::kUnusable) return STATUS_NO_INIT;
    mState = State::kUnusable;
    const char* device = std::getenv("BINDER_DEVICE");
    if (device == nullptr || *device == '\0') device = "/dev/binder";
    const int fd = ::open(device, O_RDWR | O_CLOEXEC);
    if (fd < 0) return STATUS_NO_INIT;
    binder_version version{};
    if (ioctl(fd, BINDER_VERSION, &version) < 0 || version.protocol_version != BINDER_CURRENT_PROTOCOL_VERSION ||
        mmap(nullptr, kMapSize, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED) {
        close(fd);
        return STATUS_NO_INIT;
    }
    uint32_t threads = maxThreads;
    ioctl(fd, BINDER_SET_MAX_THREADS, &threads);
    mFd.store(fd, std::memory_order_release);
    mState = State::kOpen;
    return STATUS_OK;
}

void DriverProcess::afterForkInChild() {
    DriverProcess& process = get();
    // The mapping is not inherited; the descriptor is the parent's and only closing it is allowed.
    if (const int fd = process.fd(); fd >= 0) close(fd);
    process.mFd.store(-1, std::memory_order_release);
    process.mState = State::kClosed;
    // The binders in these tables belong to the parent's connection: left alone, never reached again.
    process.handles.clear();
    process.deathCookies.clear();
    process.manager = nullptr;
    process.poolStarted.store(false, std::memory_order_release);
    process.mGeneration.fetch_add(1, std::memory_order_acq_rel);
    process.mutex.unlock();
}

// ---- The caller being served ----------------------------------------------------------------------------------

struct Calling {
    bool active = false;
    pid_t pid = 0;
    uid_t uid = 0;
};
thread_local Calling tCalling;

// ---- Parcels on the wire --------------------------------------------------------------------------------------

struct Wire {
    const uint8_t* data = nullptr;
    size_t size = 0;
    const binder_size_t* offsets = nullptr;
    size_t offsetCount = 0;
    std::vector<uint8_t> storage;
    std::vector<binder_size_t> offsetStorage;
};

DriverTransport* driverTransportOf(AIBinder* binder) {
    RemoteBinder* remote = binder != nullptr ? binder->asRemote() : nullptr;
    return remote != nullptr ? dynamic_cast<DriverTransport*>(&remote->transport()) : nullptr;
}

// The parcel as the driver sends it. The parcel must outlive the wire when it holds no binders (its bytes are
// sent in place).
binder_status_t toWire(const AParcel& parcel, Wire* wire) {
    const size_t count = parcel.objectCount();
    const size_t size = parcel.dataSize();
    static const uint8_t kEmpty = 0;
    if (count == 0) {
        wire->data = size > 0 ? parcel.data() : &kEmpty;
        wire->size = size;
        return STATUS_OK;
    }
    const size_t base = align8(size);
    const size_t total = base + count * (sizeof(flat_binder_object) + sizeof(uint64_t)) + kTrailerSize;
    if (total > kMaxWireSize) return STATUS_FAILED_TRANSACTION;
    wire->storage.assign(total, 0);
    wire->offsetStorage.resize(count);
    uint8_t* out = wire->storage.data();
    std::memcpy(out, parcel.data(), size);
    for (size_t i = 0; i < count; ++i) {
        const ParcelObject& object = parcel.objectAt(i);
        // The record's address field would tell the far side where our objects live; it learns nothing from it.
        std::memset(out + object.offset + 8, 0, 8);
        flat_binder_object flat{};
        if (LocalBinder* local = object.binder->asLocal()) {
            flat.hdr.type = BINDER_TYPE_BINDER;
            flat.binder = addressOf(local);
            flat.cookie = addressOf(local);
        } else if (DriverTransport* transport = driverTransportOf(object.binder)) {
            if (!transport->current()) return STATUS_DEAD_OBJECT;
            flat.hdr.type = BINDER_TYPE_HANDLE;
            flat.handle = transport->handle();
        } else {
            // A loopback remote stands for an object of a simulated process; it has no meaning elsewhere.
            return STATUS_INVALID_OPERATION;
        }
        const size_t at = base + i * sizeof(flat_binder_object);
        std::memcpy(out + at, &flat, sizeof flat);
        wire->offsetStorage[i] = at;
        const uint64_t record = object.offset;
        std::memcpy(out + base + count * sizeof(flat_binder_object) + i * sizeof(uint64_t), &record, sizeof record);
    }
    const uint64_t dataSize = size;
    const uint32_t objects = static_cast<uint32_t>(count);
    std::memcpy(out + total - kTrailerSize, &dataSize, 8);
    std::memcpy(out + total - 8, &objects, 4);
    std::memcpy(out + total - 4, &kWireMagic, 4);
    wire->data = out;
    wire->size = total;
    wire->offsets = wire->offsetStorage.data();
    wire->offsetCount = count;
    return STATUS_OK;
}

RemoteBinder* proxyForHandle(uint32_t handle);

// The binder a received flat object names, with one strong reference, or null.
AIBinder* fromFlat(const flat_binder_object& flat, binder_status_t* status) {
    *status = STATUS_OK;
    switch (flat.hdr.type) {
        case BINDER_TYPE_HANDLE:
            return proxyForHandle(flat.handle);
        case BINDER_TYPE_BINDER: {
            // One of our own nodes, back home: the driver hands back the cookie we gave it.
            auto* local = reinterpret_cast<LocalBinder*>(static_cast<uintptr_t>(flat.cookie));
            return local != nullptr && local->tryIncStrong() ? local : nullptr;
        }
        default:
            *status = STATUS_BAD_VALUE;
            return nullptr;
    }
}

// Fills parcel (empty on entry) from a received buffer. Only the objects at the driver's offsets count, so no byte
// pattern in the data can be taken for a binder.
binder_status_t fromWire(const binder_transaction_data& td, AParcel* parcel) {
    const auto* data = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(td.data.ptr.buffer));
    const size_t size = td.data_size;
    const size_t count = td.offsets_size / sizeof(binder_size_t);
    if (count == 0) return parcel->unmarshal(data, size);
    if (size < kTrailerSize) return STATUS_BAD_VALUE;
    uint64_t dataSize;
    uint32_t objects;
    uint32_t magic;
    std::memcpy(&dataSize, data + size - kTrailerSize, 8);
    std::memcpy(&objects, data + size - 8, 4);
    std::memcpy(&magic, data + size - 4, 4);
    if (magic != kWireMagic || objects != count || dataSize > size) return STATUS_BAD_VALUE;
    const size_t base = align8(static_cast<size_t>(dataSize));
    if (base + count * (sizeof(flat_binder_object) + sizeof(uint64_t)) + kTrailerSize != size) return STATUS_BAD_VALUE;
    const auto* offsets = reinterpret_cast<const binder_size_t*>(static_cast<uintptr_t>(td.data.ptr.offsets));
    const uint8_t* records = data + base + count * sizeof(flat_binder_object);
    size_t end = 0;
    for (size_t i = 0; i < count; ++i) {
        uint64_t record;
        std::memcpy(&record, records + i * sizeof(uint64_t), sizeof record);
        if (offsets[i] != base + i * sizeof(flat_binder_object) || record < end || record > dataSize ||
            dataSize - record < kFlatBinderSize) {
            return STATUS_BAD_VALUE;
        }
        end = static_cast<size_t>(record) + kFlatBinderSize;
    }
    if (binder_status_t status = parcel->unmarshal(data, static_cast<size_t>(dataSize)); status != STATUS_OK) {
        return status;
    }
    for (size_t i = 0; i < count; ++i) {
        flat_binder_object flat;
        std::memcpy(&flat, data + offsets[i], sizeof flat);
        uint64_t record;
        std::memcpy(&record, records + i * sizeof(uint64_t), sizeof record);
        binder_status_t status;
        AIBinder* binder = fromFlat(flat, &status);
        if (status == STATUS_OK) {
            parcel->setDataPosition(static_cast<size_t>(record));
            status = parcel->writeStrongBinder(binder);
        }
        if (binder != nullptr) binder->decStrong();
        if (status != STATUS_OK) {
            parcel->clear();
            return status;
        }
    }
    parcel->setDataPosition(0);
    return STATUS_OK;
}

// ---- One thread's conversation with the driver -----------------------------------------------------------------

// Set once the thread's state is destroyed at thread exit, so later reference drops write directly.
thread_local bool tStateGone = false;

class ThreadState {
   public:
    static ThreadState& self() {
        thread_local ThreadState state;
        if (state.mGeneration != DriverProcess::get().generation()) state.reset();
        return state;
    }

    ~ThreadState() {
        tStateGone = true;
        const int fd = DriverProcess::get().fd();
        if (!mUsed || mGeneration != DriverProcess::get().generation() || fd < 0) return;
        talk(false);
        // The driver keys threads by id: a later thread with this id must not inherit this one's entry.
        ioctl(fd, BINDER_THREAD_EXIT, 0);
    }

    // Sends wire to handle; a two-way call waits for the reply (serving calls that arrive meanwhile).
    binder_status_t transact(uint32_t handle, transaction_code_t code, const Wire& wire, binder_flags_t flags,
                             AParcel* reply) {
        binder_transaction_data td{};
        td.target.handle = handle;
        td.code = code;
        td.flags = flags;
        td.data_size = wire.size;
        td.offsets_size = wire.offsetCount * sizeof(binder_size_t);
        td.data.ptr.buffer = addressOf(wire.data);
        td.data.ptr.offsets = addressOf(wire.offsets);
        put(BC_TRANSACTION, td);
        const bool oneWay = (flags & TF_ONE_WAY) != 0;
        const binder_status_t status = waitForResponse(oneWay ? nullptr : reply, !oneWay);
        // A thread outside the loop has nowhere else to run the work it was handed meanwhile.
        if (mLoops == 0) runDeferred();
        return status;
    }

    // Queues commands and sends them at once.
    void writeNow(const void* commands, size_t size) {
        append(commands, size);
        talk(false);
    }

    // Serves the driver until it becomes unusable.
    void joinLoop(bool entered) {
        ++mLoops;
        put(entered ? BC_ENTER_LOOPER : BC_REGISTER_LOOPER);
        for (;;) {
            runDeferred();
            uint32_t cmd;
            const uint8_t* payload;
            if (next(&cmd, &payload) != STATUS_OK) break;
            execute(cmd, payload);
        }
        // The driver is gone: what was held back is done now, with nothing left to read.
        mInPos = mInSize;
        runDeferred();
        put(BC_EXIT_LOOPER);
        talk(false);
        --mLoops;
    }

   private:
    ThreadState() : mGeneration(DriverProcess::get().generation()) {}

    void reset() {
        mGeneration = DriverProcess::get().generation();
        mOut.clear();
        mInSize = mInPos = 0;
        mUsed = false;
        // The binders belong to the parent's connection, as in the process's tables.
        mDeferred.clear();
    }

    // Nothing read is left to handle.
    bool drained() const { return mInSize - mInPos < sizeof(uint32_t); }

    // Work that runs the process's own code (reference drops, which may destroy an object, and death
    // notices) is held back until the thread has handled everything it read. Run earlier, that code could
    // start a call of its own while a transaction already handed to this thread waits in the buffer; the
    // driver would then see the reply to that transaction arrive on top of the new call, and refuse it.
    void defer(uint32_t cmd, AIBinder* binder) { mDeferred.push_back(Deferred{cmd, binder}); }
    void runDeferred() {
        if (mRunningDeferred) return;
        mRunningDeferred = true;
        size_t done = 0;
        // What the held-back code does may read more; the rest then waits for the buffer to drain again.
        while (done < mDeferred.size() && drained()) {
            const Deferred work = mDeferred[done++];
            switch (work.cmd) {
                case BR_RELEASE:
                    work.binder->decStrong();
                    break;
                case BR_DECREFS:
                    work.binder->decWeak();
                    break;
                case BR_DEAD_BINDER:
                    work.binder->asRemote()->deliverDeath();
                    work.binder->decStrong();
                    break;
            }
        }
        mDeferred.erase(mDeferred.begin(), mDeferred.begin() + static_cast<std::ptrdiff_t>(done));
        mRunningDeferred = false;
    }

    void append(const void* bytes, size_t size) {
        const auto* begin = static_cast<const uint8_t*>(bytes);
        mOut.insert(mOut.end(), begin, begin + size);
    }
    void put(uint32_t cmd) { append(&cmd, sizeof cmd); }
    template <typename T>
    void put(uint32_t cmd, const T& arg) {
        append(&cmd, sizeof cmd);
        append(&arg, sizeof arg);
    }

    // Writes what is queued and, when asked and nothing is left to read, blocks until the driver has returns.
    binder_status_t talk(bool read) {
        const int fd = DriverProcess::get().fd();
        if (fd < 0) return STATUS_NO_INIT;
        binder_write_read bwr{};
        bwr.write_size = mOut.size();
        bwr.write_buffer = addressOf(mOut.data());
        const bool reading = read && mInPos >= mInSize;
        if (reading) {
            bwr.read_size = sizeof mIn;
            bwr.read_buffer = addressOf(mIn);
        }
        if (bwr.write_size == 0 && !reading) return STATUS_OK;
        mUsed = true;
        // The driver keeps the consumed counts across an interruption, so a retry sends and reads nothing twice.
        while (ioctl(fd, BINDER_WRITE_READ, &bwr) < 0) {
            if (errno != EINTR) return errnoStatus();
        }
        mOut.erase(mOut.begin(), mOut.begin() + static_cast<std::ptrdiff_t>(bwr.write_consumed));
        if (reading) {
            mInSize = bwr.read_consumed;
            mInPos = 0;
        }
        return STATUS_OK;
    }

    // The next return from the driver, reading when none is left. Nested loops share one stream.
    binder_status_t next(uint32_t* cmd, const uint8_t** payload) {
        while (mInSize - mInPos < sizeof *cmd) {
            mInPos = mInSize;
            if (binder_status_t status = talk(true); status != STATUS_OK) return status;
        }
        std::memcpy(cmd, mIn + mInPos, sizeof *cmd);
        mInPos += sizeof *cmd;
        // Linux 6.1 writes BR_ERROR without the payload its code declares.
        size_t size = *cmd == BR_ERROR ? 0 : _IOC_SIZE(*cmd);
        if (size > mInSize - mInPos) size = mInSize - mInPos;
        *payload = mIn + mInPos;
        mInPos += size;
        return STATUS_OK;
    }

    // Until the reply (expectReply) or the completion of what was sent; serves other work meanwhile.
    binder_status_t waitForResponse(AParcel* reply, bool expectReply) {
        for (;;) {
            uint32_t cmd;
            const uint8_t* payload;
            if (binder_status_t status = next(&cmd, &payload); status != STATUS_OK) return status;
            switch (cmd) {
                case BR_TRANSACTION_COMPLETE:
                case BR_ONEWAY_SPAM_SUSPECT:
                    if (!expectReply) return STATUS_OK;
                    break;
                case BR_DEAD_REPLY:
                    return STATUS_DEAD_OBJECT;
                case BR_FAILED_REPLY:
                case BR_FROZEN_REPLY:
                    return STATUS_FAILED_TRANSACTION;
                case BR_REPLY: {
                    binder_transaction_data td;
                    std::memcpy(&td, payload, sizeof td);
                    const binder_status_t status = expectReply ? readReply(td, reply) : STATUS_OK;
                    freeBuffer(td);
                    if (expectReply) return status;
                    break;
                }
                default:
                    execute(cmd, payload);
            }
        }
    }

    binder_status_t readReply(const binder_transaction_data& td, AParcel* reply) {
        if ((td.flags & TF_STATUS_CODE) != 0) {
            int32_t status = STATUS_UNKNOWN_ERROR;
            if (td.data_size >= sizeof status) {
                std::memcpy(&status, reinterpret_cast<const void*>(static_cast<uintptr_t>(td.data.ptr.buffer)),
                            sizeof status);
            }
            return status;
        }
        return fromWire(td, reply);
    }

    // A buffer that carried objects holds driver references until it is freed, and a large one holds much of
    // the mapping, so those go at once; a small one goes with the thread's next command.
    void freeBuffer(const binder_transaction_data& td) {
        put(BC_FREE_BUFFER, td.data.ptr.buffer);
        if (td.offsets_size > 0 || td.data_size > kLazyFreeLimit) talk(false);
    }

    void execute(uint32_t cmd, const uint8_t* payload);
    void serve(const binder_transaction_data& td);
    void sendReply(binder_status_t status, const AParcel& reply);

    struct Deferred {
        uint32_t cmd;  // BR_RELEASE, BR_DECREFS or BR_DEAD_BINDER
        AIBinder* binder;
    };

    uint64_t mGeneration;
    bool mUsed = false;
    int mLoops = 0;  // joinLoop frames on this thread
    std::vector<Deferred> mDeferred;
    bool mRunningDeferred = false;
    std::vector<uint8_t> mOut;
    alignas(8) uint8_t mIn[512];
    size_t mInSize = 0;
    size_t mInPos = 0;
};

void spawnLooper() {
    // A thread that cannot be made leaves the request unanswered; the driver then has fewer threads.
    try {
        std::thread([] { ThreadState::self().joinLoop(false); }).detach();
    } catch (const std::system_error&) {
    }
}

// Payloads follow a 4-byte command, so they are copied out rather than read in place.
binder_ptr_cookie nodeCookieOf(const uint8_t* payload) {
    binder_ptr_cookie node;
    std::memcpy(&node, payload, sizeof node);
    return node;
}

LocalBinder* nodeOf(const uint8_t* payload) {
    return reinterpret_cast<LocalBinder*>(static_cast<uintptr_t>(nodeCookieOf(payload).cookie));
}

// The binder a death notice names, marked dead, with a strong reference for the caller; null when it has gone.
RemoteBinder* takeDeathNotice(binder_uintptr_t cookie) {
    DriverProcess& process = DriverProcess::get();
    RemoteBinder* binder = nullptr;
    {
        std::lock_guard<std::mutex> lock(process.mutex);
        auto found = process.deathCookies.find(cookie);
        if (found != process.deathCookies.end() && found->second->tryIncStrong()) binder = found->second;
    }
    if (binder != nullptr) static_cast<DriverTransport&>(binder->transport()).markDead();
    return binder;
}

void ThreadState::execute(uint32_t cmd, const uint8_t* payload) {
    switch (cmd) {
        case BR_TRANSACTION_SEC_CTX: {
            binder_transaction_data_secctx td;
            std::memcpy(&td, payload, sizeof td);
            serve(td.transaction_data);
            break;
        }
        case BR_TRANSACTION: {
            binder_transaction_data td;
            std::memcpy(&td, payload, sizeof td);
            serve(td);
            break;
        }
        case BR_INCREFS:
            nodeOf(payload)->incWeak();
            put(BC_INCREFS_DONE, nodeCookieOf(payload));
            break;
        case BR_ACQUIRE:
            nodeOf(payload)->incStrong();
            put(BC_ACQUIRE_DONE, nodeCookieOf(payload));
            break;
        case BR_RELEASE:
        case BR_DECREFS:
            defer(cmd, nodeOf(payload));
            break;
        case BR_DEAD_BINDER: {
            binder_uintptr_t cookie;
            std::memcpy(&cookie, payload, sizeof cookie);
            if (RemoteBinder* binder = takeDeathNotice(cookie)) defer(cmd, binder);
            put(BC_DEAD_BINDER_DONE, cookie);
            break;
        }
        case BR_SPAWN_LOOPER:
            spawnLooper();
            break;
        case BR_REPLY: {
            // Nobody waits for it; only its buffer matters.
            binder_transaction_data td;
            std::memcpy(&td, payload, sizeof td);
            freeBuffer(td);
            break;
        }
        default:
            // BR_NOOP, BR_OK, BR_ERROR, BR_CLEAR_DEATH_NOTIFICATION_DONE and completions nobody waits for.
            break;
    }
}

void ThreadState::serve(const binder_transaction_data& td) {
    AParcel request;
    binder_status_t status = fromWire(td, &request);
    auto* target = reinterpret_cast<LocalBinder*>(static_cast<uintptr_t>(td.cookie));
    const Calling saved = tCalling;
    tCalling = Calling{true, td.sender_pid, td.sender_euid};
    AParcel reply;
    if (status == STATUS_OK) {
        if (target != nullptr && target->tryIncStrong()) {
            status = target->transact(td.code, request, &reply, td.flags);
            target->decStrong();
        } else {
            status = STATUS_DEAD_OBJECT;
        }
    }
    tCalling = saved;
    // Freed only now: the driver holds back the next one-way call to this node until then, so they run in order.
    put(BC_FREE_BUFFER, td.data.ptr.buffer);
    if ((td.flags & TF_ONE_WAY) == 0) sendReply(status, reply);
}

void ThreadState::sendReply(binder_status_t status, const AParcel& reply) {
    Wire wire;
    if (status == STATUS_OK) status = toWire(reply, &wire);
    if (status == STATUS_OK && wire.size > kMaxWireSize) status = STATUS_FAILED_TRANSACTION;
    binder_transaction_data td{};
    int32_t code = status;
    if (status != STATUS_OK) {
        td.flags = TF_STATUS_CODE;
        td.data_size = sizeof code;
        td.data.ptr.buffer = addressOf(&code);
    } else {
        td.data_size = wire.size;
        td.offsets_size = wire.offsetCount * sizeof(binder_size_t);
        td.data.ptr.buffer = addressOf(wire.data);
        td.data.ptr.offsets = addressOf(wire.offsets);
    }
    put(BC_REPLY, td);
    // The reply's binders stay referenced by the parcel until the driver has taken them.
    waitForResponse(nullptr, false);
}

// Writes refcount commands from any thread, also one whose state is already gone.
void writeCommands(const void* commands, size_t size) {
    if (!tStateGone) {
        ThreadState::self().writeNow(commands, size);
        return;
    }
    const int fd = DriverProcess::get().fd();
    if (fd < 0) return;
    binder_write_read bwr{};
    bwr.write_size = size;
    bwr.write_buffer = addressOf(commands);
    while (ioctl(fd, BINDER_WRITE_READ, &bwr) < 0 && errno == EINTR) {
    }
}

class Commands {
   public:
    void put(uint32_t cmd, const void* arg, size_t size) {
        append(&cmd, sizeof cmd);
        append(arg, size);
    }
    void send() { writeCommands(mBytes.data(), mBytes.size()); }

   private:
    void append(const void* bytes, size_t size) {
        const auto* begin = static_cast<const uint8_t*>(bytes);
        mBytes.insert(mBytes.end(), begin, begin + size);
    }
    std::vector<uint8_t> mBytes;
};

// binder_handle_cookie is packed: 4 + 8 bytes.
void putHandleCookie(Commands* commands, uint32_t cmd, uint32_t handle, uint64_t cookie) {
    uint8_t arg[12];
    std::memcpy(arg, &handle, 4);
    std::memcpy(arg + 4, &cookie, 8);
    commands->put(cmd, arg, sizeof arg);
}

RemoteBinder* proxyForHandle(uint32_t handle) {
    DriverProcess& process = DriverProcess::get();
    std::lock_guard<std::mutex> lock(process.mutex);
    auto found = process.handles.find(handle);
    if (found != process.handles.end()) {
        RemoteBinder* binder = found->second;
        // The manager's handle outlives a manager: a dead one is replaced, so a new manager is reached.
        const bool stale = handle == 0 && static_cast<DriverTransport&>(binder->transport()).knownDead();
        if (!stale && binder->tryIncStrong()) return binder;
    }
    auto* binder = new RemoteBinder(std::make_unique<DriverTransport>(handle, process.generation()));
    // Calling handle 0 needs no reference, and one taken on a manager that is later replaced would stay with the
    // old manager while the number 0 goes to the new one.
    if (handle != 0) {
        Commands commands;
        commands.put(BC_ACQUIRE, &handle, sizeof handle);
        commands.send();
    }
    process.handles[handle] = binder;
    return binder;
}

}  // namespace

// ---- The transport ----------------------------------------------------------------------------------------------

bool DriverTransport::current() const { return mGeneration == DriverProcess::get().generation(); }

binder_status_t DriverTransport::transact(transaction_code_t code, const AParcel& request, AParcel* reply,
                                          binder_flags_t flags) {
    if (!current() || knownDead()) return STATUS_DEAD_OBJECT;
    Wire wire;
    if (binder_status_t status = toWire(request, &wire); status != STATUS_OK) return status;
    if (wire.size > kMaxWireSize) return STATUS_FAILED_TRANSACTION;
    return ThreadState::self().transact(mHandle, code, wire, flags, reply);
}

bool DriverTransport::isAlive() const {
    if (!current() || knownDead()) return false;
    return const_cast<DriverTransport*>(this)->ping() != STATUS_DEAD_OBJECT;
}

binder_status_t DriverTransport::ping() {
    AParcel request;
    AParcel reply;
    return transact(kPingTransaction, request, &reply, 0);
}

binder_status_t DriverTransport::dump(int, const char**, uint32_t) { return STATUS_INVALID_OPERATION; }

binder_status_t DriverTransport::queryDescriptor(std::string* descriptor) {
    AParcel request;
    AParcel reply;
    if (binder_status_t status = transact(kInterfaceTransaction, request, &reply, 0); status != STATUS_OK) {
        return status;
    }
    std::string_view text;
    bool isNull = true;
    if (binder_status_t status = reply.readStringView(&text, &isNull); status != STATUS_OK) return status;
    if (isNull) return STATUS_BAD_VALUE;
    *descriptor = std::string(text);
    return STATUS_OK;
}

binder_status_t DriverTransport::watchForDeath(RemoteBinder& owner) {
    if (!current() || knownDead()) return STATUS_DEAD_OBJECT;
    if (mWatching.exchange(true, std::memory_order_acq_rel)) return STATUS_OK;
    DriverProcess& process = DriverProcess::get();
    std::lock_guard<std::mutex> lock(process.mutex);
    mDeathCookie = process.nextCookie++;
    process.deathCookies[mDeathCookie] = &owner;
    Commands commands;
    // A death notice needs a reference; handle 0 holds none until now (a weak one is enough).
    if (mHandle == 0) commands.put(BC_INCREFS, &mHandle, sizeof mHandle);
    putHandleCookie(&commands, BC_REQUEST_DEATH_NOTIFICATION, mHandle, mDeathCookie);
    commands.send();
    return STATUS_OK;
}

void DriverTransport::onLastStrongRef(RemoteBinder& owner) {
    if (!current()) return;
    DriverProcess& process = DriverProcess::get();
    std::lock_guard<std::mutex> lock(process.mutex);
    auto found = process.handles.find(mHandle);
    if (found != process.handles.end() && found->second == &owner) process.handles.erase(found);
    Commands commands;
    if (mDeathCookie != 0) {
        process.deathCookies.erase(mDeathCookie);
        putHandleCookie(&commands, BC_CLEAR_DEATH_NOTIFICATION, mHandle, mDeathCookie);
    }
    if (mHandle != 0) {
        commands.put(BC_RELEASE, &mHandle, sizeof mHandle);
    } else if (mDeathCookie != 0) {
        commands.put(BC_DECREFS, &mHandle, sizeof mHandle);
    }
    commands.send();
}

binder_status_t driverStatus() { return DriverProcess::get().open(); }

AIBinder* contextObject(binder_status_t* status) {
    DriverProcess& process = DriverProcess::get();
    *status = process.open();
    if (*status != STATUS_OK) return nullptr;
    {
        std::lock_guard<std::mutex> lock(process.mutex);
        // The manager cannot reach handle 0 through the driver: it is handle 0.
        if (process.manager != nullptr) {
            process.manager->incStrong();
            return process.manager;
        }
    }
    return proxyForHandle(0);
}

}  // namespace hostbinder

// ---- C API ---------------------------------------------------------------------------------------------------

using hostbinder::DriverProcess;
using hostbinder::ThreadState;

void ABinderProcess_startThreadPool(void) {
    DriverProcess& process = DriverProcess::get();
    if (process.open() != STATUS_OK || process.poolStarted.exchange(true, std::memory_order_acq_rel)) return;
    try {
        std::thread([] { ThreadState::self().joinLoop(true); }).detach();
    } catch (const std::system_error&) {
        process.poolStarted.store(false, std::memory_order_release);
    }
}

bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t numThreads) {
    DriverProcess& process = DriverProcess::get();
    std::lock_guard<std::mutex> lock(process.mutex);
    process.maxThreads = numThreads;
    const int fd = process.fd();
    return fd < 0 || ioctl(fd, BINDER_SET_MAX_THREADS, &numThreads) == 0;
}

bool ABinderProcess_isThreadPoolStarted(void) {
    return DriverProcess::get().poolStarted.load(std::memory_order_acquire);
}

void ABinderProcess_joinThreadPool(void) {
    if (DriverProcess::get().open() != STATUS_OK) return;
    ThreadState::self().joinLoop(true);
}

uid_t AIBinder_getCallingUid(void) { return hostbinder::tCalling.active ? hostbinder::tCalling.uid : getuid(); }

pid_t AIBinder_getCallingPid(void) { return hostbinder::tCalling.active ? hostbinder::tCalling.pid : getpid(); }

binder_status_t ABinderHost_becomeContextManager(AIBinder* local) {
    hostbinder::LocalBinder* manager = local != nullptr ? local->asLocal() : nullptr;
    if (manager == nullptr) return STATUS_BAD_VALUE;
    DriverProcess& process = DriverProcess::get();
    if (binder_status_t status = process.open(); status != STATUS_OK) return status;
    flat_binder_object object{};
    object.hdr.type = BINDER_TYPE_BINDER;
    object.binder = hostbinder::addressOf(manager);
    object.cookie = hostbinder::addressOf(manager);
    std::lock_guard<std::mutex> lock(process.mutex);
    if (process.manager != nullptr) return STATUS_ALREADY_EXISTS;
    if (ioctl(process.fd(), BINDER_SET_CONTEXT_MGR_EXT, &object) < 0) {
        if (errno == EBUSY) return STATUS_ALREADY_EXISTS;
        if (errno == EPERM) return STATUS_PERMISSION_DENIED;
        return hostbinder::errnoStatus();
    }
    // The driver never asks the manager to hold its own node, so the runtime holds it.
    manager->incStrong();
    process.manager = manager;
    return STATUS_OK;
}
