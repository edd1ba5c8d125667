#include "driver_thread.h"

#include <linux/android/binder.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <forward_list>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "binder.h"
#include "driver.h"
#include "driver_process.h"
#include "parcel.h"
#include "process.h"

namespace hostbinder {
namespace {

// A reply buffer up to this size is freed with the thread's next command instead of at once: a thread that goes
// idle after a call holds at most this much of the mapping.
constexpr size_t kLazyFreeLimit = 4096;
// Received buffers that parcels gave back are freed with their thread's next command while the process holds
// less than this in such buffers (a quarter of the mapping), and at once beyond.
constexpr size_t kLazyFreeBudget = 256 * 1024;

binder_uintptr_t addressOf(const void* pointer) {
    return static_cast<binder_uintptr_t>(reinterpret_cast<uintptr_t>(pointer));
}

template <typename T>
const T* pointerTo(binder_uintptr_t address) {
    return reinterpret_cast<const T*>(static_cast<uintptr_t>(address));
}

binder_status_t errnoStatus(int error) { return error > 0 ? -error : STATUS_UNKNOWN_ERROR; }

// Tells once, a while after a local object first left the process, when nothing serves the driver: calls to
// that object (event callbacks, typically) would wait for ever. The delay lets a process that publishes an
// object before it joins its thread pool do so unwarned.
void checkThreadPoolLater() {
    static std::atomic<bool> scheduled{false};
    DriverProcess& process = DriverProcess::get();
    if (process.poolStarted.load(std::memory_order_acquire) || process.loopers.load(std::memory_order_acquire) > 0 ||
        scheduled.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    process.startThread([] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        DriverProcess& later = DriverProcess::get();
        if (later.poolStarted.load(std::memory_order_acquire) || later.loopers.load(std::memory_order_acquire) > 0) {
            return;
        }
        std::fputs(
                "binder: this process sent a local binder object (a callback, say) to another process but no "
                "thread serves the binder driver: calls to the object are not received until the process calls "
                "ABinderProcess_startThreadPool() or ABinderProcess_joinThreadPool()\n",
                stderr);
    });
}

// Marks, in BorrowedBytes::size, a received buffer to free at once when its parcel gives it back.
constexpr size_t kPromptly = size_t{1} << (sizeof(size_t) * 8 - 1);

void releaseReceived(const BorrowedBytes& bytes);

static_assert(RemoteBinder::kDescriptorsKept * (RemoteBinder::kMaxDescriptorLearnt + 1) <= kMaxWireDescriptor,
              "every descriptor a binder keeps must fit the wire when it is passed on");

struct EncodeContext {
    std::vector<AIBinder*>* sending;
    // The descriptors of the handles passed on: a list, which allocates nothing until one is added (a deque would
    // on every call) and keeps each where it is while more are added.
    std::forward_list<std::string> descriptors;
};

binder_status_t encodeObject(AIBinder* binder, WireObject* object, void* context) {
    if (LocalBinder* local = binder->asLocal()) {
        object->flat.hdr.type = BINDER_TYPE_BINDER;
        // Calls to our objects may carry descriptors; the parcel that receives them owns them.
        object->flat.flags = FLAT_BINDER_FLAG_ACCEPTS_FDS;
        object->flat.binder = addressOf(local);
        object->flat.cookie = addressOf(local);
        object->descriptor = local->getClass()->descriptor;
        DriverProcess::get().nodeSending(local);
        static_cast<EncodeContext*>(context)->sending->push_back(local);
        checkThreadPoolLater();
        return STATUS_OK;
    }
    RemoteBinder* remote = binder->asRemote();
    auto* transport = remote != nullptr ? dynamic_cast<DriverTransport*>(&remote->transport()) : nullptr;
    // A loopback remote stands for an object of a simulated process; it has no meaning elsewhere.
    if (transport == nullptr) return STATUS_INVALID_OPERATION;
    if (!transport->current()) return STATUS_DEAD_OBJECT;
    object->flat.hdr.type = BINDER_TYPE_HANDLE;
    object->flat.handle = transport->handle();
    // Kept until the buffer is written: a handle passed on is rare, so a string each is cheap enough.
    auto& names = static_cast<EncodeContext*>(context)->descriptors;
    names.push_front(remote->knownDescriptors());
    object->descriptor = names.front();
    return STATUS_OK;
}

AIBinder* decodeObject(const flat_binder_object& flat, std::string_view descriptor, void*, binder_status_t* status) {
    DriverProcess& process = DriverProcess::get();
    switch (flat.hdr.type) {
        case BINDER_TYPE_HANDLE: {
            RemoteBinder* binder = process.proxyForHandle(flat.handle, status);
            if (binder != nullptr) binder->learnDescriptor(descriptor);
            return binder;
        }
        case BINDER_TYPE_BINDER:
            // One of our own nodes, back home: the driver hands back the cookie we gave it. A node that has gone
            // arrives as a null binder.
            return process.nodeForCookie(flat.cookie);
        default:
            *status = STATUS_BAD_VALUE;
            return nullptr;
    }
}

int closeReceivedFd(int fd) { return DriverProcess::get().io().close(fd); }
bool inReceiveMapping(uint64_t address, uint64_t size) { return DriverProcess::get().inMapping(address, size); }
// Descriptors the driver installed in this process, closed through the seam like the device itself.
constexpr WireDescriptors kReceivedDescriptors{closeReceivedFd, inReceiveMapping};

// Points td at an outgoing buffer, which the driver copies during the call that sends td.
void describe(const WireBuffer& wire, binder_transaction_data* td) {
    td->data_size = wire.size();
    td->offsets_size = wire.offsetCount() * sizeof(binder_size_t);
    td->data.ptr.buffer = addressOf(wire.data());
    td->data.ptr.offsets = addressOf(wire.offsets());
}

// The received buffer td describes, once it is checked to lie in the receive mapping (a refusal counted unless
// told otherwise).
bool viewOf(const binder_transaction_data& td, WireView* view, bool countRefusal = true) {
    DriverProcess& process = DriverProcess::get();
    if (td.offsets_size % sizeof(binder_size_t) != 0 || !process.inMapping(td.data.ptr.buffer, td.data_size) ||
        !process.inMapping(td.data.ptr.offsets, td.offsets_size) ||
        (td.offsets_size > 0 && td.data.ptr.offsets % alignof(binder_size_t) != 0)) {
        if (countRefusal) process.countError();
        return false;
    }
    *view = WireView{pointerTo<uint8_t>(td.data.ptr.buffer), static_cast<size_t>(td.data_size),
                     pointerTo<binder_size_t>(td.data.ptr.offsets),
                     static_cast<size_t>(td.offsets_size / sizeof(binder_size_t))};
    return true;
}

}  // namespace

// ---- The thread ------------------------------------------------------------------------------------------------

class ThreadState {
   public:
    ThreadState() : mGeneration(DriverProcess::get().generation()) {}
    ~ThreadState();

    static ThreadState* current();

    binder_status_t transact(uint32_t handle, transaction_code_t code, const WireBuffer& wire, binder_flags_t flags,
                             AParcel* reply);
    // Sends commands now; on failure what the driver did not consume is taken back, so the caller's failure
    // leaves nothing behind to go out later. Commands the driver consumed took effect, so a failure once all of
    // them went in concerns none of them: it is counted, and the caller told they were sent.
    binder_status_t writeNow(const void* commands, size_t size) {
        const uint64_t start = queuedEnd();
        append(commands, size);
        const binder_status_t status = talk(false);
        if (status == STATUS_OK) return STATUS_OK;
        if (consumedThrough(start + size)) {
            DriverProcess::get().countError();
            return STATUS_OK;
        }
        withdraw(start, size);
        return status;
    }
    void joinLoop(bool entered);
    // Frees a received buffer that a parcel gave back: with the thread's next command, unless promptly (it holds
    // references), this thread may not talk again soon, or the process holds too much in such buffers.
    void freeLater(uint64_t buffer, size_t size, bool promptly);

   private:
    static void release(void* state) { delete static_cast<ThreadState*>(state); }
    static pthread_key_t key();

    // The connection was replaced (in a forked child): what was queued or read belongs to the old one.
    void resetIfStale() {
        const uint64_t generation = DriverProcess::get().generation();
        if (mGeneration == generation) return;
        mGeneration = generation;
        mOutBase += mOut.size();
        mOut.clear();
        mOutHead = 0;
        mInSize = mInPos = 0;
        mUsed = false;
        mOwedReplies = 0;
        mLazyBytes = 0;
        mAcksOwed = false;
        // The binders belong to the old connection, as in the process's tables.
        mDeferred.clear();
    }

    // ---- Commands out: a byte queue, consumed from its head ----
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
    // Positions count every byte ever queued, so a command's position stays valid as the queue is consumed.
    uint64_t queuedEnd() const { return mOutBase + mOut.size(); }
    bool consumedThrough(uint64_t end) const { return mOutBase + mOutHead >= end; }
    // Takes back what the driver has not consumed of the commands queued at [start, start + size), so that
    // nothing queued points into a buffer that is gone. The driver consumes whole commands only.
    void withdraw(uint64_t start, size_t size) {
        const uint64_t consumed = mOutBase + mOutHead;
        if (consumed >= start + size) return;
        const uint64_t from = consumed > start ? consumed : start;
        const auto begin = mOut.begin() + static_cast<std::ptrdiff_t>(from - mOutBase);
        mOut.erase(begin, begin + static_cast<std::ptrdiff_t>(start + size - from));
    }

    // Nothing read is left to handle.
    bool drained() const { return mInSize - mInPos < sizeof(uint32_t); }

    binder_status_t talk(bool read);
    binder_status_t next(uint32_t* cmd, const uint8_t** payload);
    binder_status_t waitForResponse(AParcel* reply, bool expectReply);
    binder_status_t readReply(const binder_transaction_data& td, AParcel* reply);
    void freeBuffer(const binder_transaction_data& td);
    void execute(uint32_t cmd, const uint8_t* payload);
    void serve(const binder_transaction_data& td);
    void sendReply(binder_status_t status, const AParcel& reply);
    // A reply nobody waits for any more has arrived (see mOwedReplies).
    void settleOwedReply() {
        if (mOwedReplies > 0) --mOwedReplies;
    }

    // Work that runs the process's own code (reference drops, which may destroy an object, and death
    // notices) is held back until the thread has handled everything it read. Run earlier, that code could
    // start a call of its own while a transaction already handed to this thread waits in the buffer; the
    // driver would then see the reply to that transaction arrive on top of the new call, and refuse it.
    enum class Drop { kStrong, kWeak, kDeath };
    struct Deferred {
        Drop what;
        AIBinder* binder;
    };
    void defer(Drop what, AIBinder* binder) { mDeferred.push_back(Deferred{what, binder}); }
    void runDeferred();

    uint64_t mGeneration;
    bool mUsed = false;
    int mLoops = 0;    // joinLoop frames on this thread
    int mDepth = 0;    // incoming transactions being served on this thread
    int mServing = 0;  // serve frames on this thread, those sending their reply included
    // Two-way calls whose reply was still owed when reading failed: the driver delivers it later, and it must
    // not be taken for the reply of a later call.
    int mOwedReplies = 0;
    bool mWaitFailedInIo = false;  // the last waitForResponse ended because the driver could not be read
    size_t mLazyBytes = 0;         // of received buffers whose frees wait in mOut
    bool mAcksOwed = false;        // answers to the driver's reference requests wait in mOut
    std::vector<Deferred> mDeferred;
    bool mRunningDeferred = false;
    std::vector<std::unique_ptr<AParcel>> mReplies;  // by nesting level
    std::vector<uint8_t> mOut;
    size_t mOutHead = 0;
    uint64_t mOutBase = 0;
    alignas(8) uint8_t mIn[512];
    size_t mInSize = 0;
    size_t mInPos = 0;
};

pthread_key_t ThreadState::key() {
    static const pthread_key_t key = [] {
        pthread_key_t made;
        // Without a key the runtime cannot keep per-thread state at all.
        if (pthread_key_create(&made, &ThreadState::release) != 0) std::abort();
        return made;
    }();
    return key;
}

ThreadState* ThreadState::current() {
    auto* state = static_cast<ThreadState*>(pthread_getspecific(key()));
    if (state == nullptr) {
        // Also after the thread's state was released at its exit: the new one is released in turn, since the
        // thread's key destructors run again while any key has a value.
        state = new (std::nothrow) ThreadState;
        if (state == nullptr) return nullptr;
        if (pthread_setspecific(key(), state) != 0) {
            delete state;
            return nullptr;
        }
    }
    state->resetIfStale();
    return state;
}

ThreadState::~ThreadState() {
    DriverProcess& process = DriverProcess::get();
    mInPos = mInSize;
    if (mGeneration == process.generation()) runDeferred();
    const int fd = process.fd();
    if (!mUsed || mGeneration != process.generation() || fd < 0) return;
    // What the driver does not take now (a short write) is lost with the thread.
    if (talk(false) != STATUS_OK || !mOut.empty()) process.countError();
    // The driver keys threads by id: a later thread with this id must not inherit this one's entry.
    if (process.io().ioctl(fd, BINDER_THREAD_EXIT, nullptr) < 0) process.countError();
}

void ThreadState::runDeferred() {
    if (mRunningDeferred) return;
    mRunningDeferred = true;
    size_t done = 0;
    // What the held-back code does may read more; the rest then waits for the buffer to drain again.
    while (done < mDeferred.size() && drained()) {
        const Deferred work = mDeferred[done++];
        switch (work.what) {
            case Drop::kStrong:
                work.binder->decStrong();
                break;
            case Drop::kWeak:
                work.binder->decWeak();
                break;
            case Drop::kDeath:
                work.binder->asRemote()->deliverDeath();
                work.binder->decStrong();
                break;
        }
    }
    mDeferred.erase(mDeferred.begin(), mDeferred.begin() + static_cast<std::ptrdiff_t>(done));
    mRunningDeferred = false;
}

// Writes what is queued and, when asked and nothing is left to read, reads what the driver has (blocking until
// it has something). What the driver consumed or returned counts even when the call fails.
binder_status_t ThreadState::talk(bool read) {
    DriverProcess& process = DriverProcess::get();
    const int fd = process.fd();
    if (fd < 0) return STATUS_NO_INIT;
    binder_write_read bwr{};
    bwr.write_size = mOut.size() - mOutHead;
    bwr.write_buffer = addressOf(mOut.data() + mOutHead);
    const bool reading = read && drained();
    if (reading) {
        bwr.read_size = sizeof mIn;
        bwr.read_buffer = addressOf(mIn);
    }
    if (bwr.write_size == 0 && !reading) return STATUS_OK;
    mUsed = true;
    int error = 0;
    // The driver keeps the consumed counts across an interruption, so a retry sends and reads nothing twice.
    while (process.io().ioctl(fd, BINDER_WRITE_READ, &bwr) < 0) {
        if (errno != EINTR) {
            error = errno;
            break;
        }
    }
    if (bwr.write_consumed > bwr.write_size || bwr.read_consumed > bwr.read_size) {
        process.countError();
        if (error == 0) error = EPROTO;
    }
    mOutHead += static_cast<size_t>(bwr.write_consumed <= bwr.write_size ? bwr.write_consumed : bwr.write_size);
    if (mOutHead == mOut.size()) {
        mOutBase += mOut.size();
        mOut.clear();
        mOutHead = 0;
        mAcksOwed = false;
        if (mLazyBytes > 0) {
            process.lazyFreeBytes.fetch_sub(mLazyBytes, std::memory_order_relaxed);
            mLazyBytes = 0;
        }
    }
    if (reading) {
        mInSize = bwr.read_consumed <= bwr.read_size ? static_cast<size_t>(bwr.read_consumed) : 0;
        mInPos = 0;
    }
    return error == 0 ? STATUS_OK : errnoStatus(error);
}

// The next return from the driver, reading when none is left. Nested loops share one stream.
binder_status_t ThreadState::next(uint32_t* cmd, const uint8_t** payload) {
    while (drained()) {
        mInPos = mInSize;
        const binder_status_t status = talk(true);
        // Returns read before a failure are handled first; the failure shows again on the next read.
        if (!drained()) break;
        if (status != STATUS_OK) return status;
    }
    std::memcpy(cmd, mIn + mInPos, sizeof *cmd);
    mInPos += sizeof *cmd;
    // Linux 6.1 writes BR_ERROR without the payload its code declares.
    const size_t size = *cmd == BR_ERROR ? 0 : _IOC_SIZE(*cmd);
    if (size > mInSize - mInPos) {
        // A return cut short: nothing after it in this read can be trusted either.
        DriverProcess::get().countError();
        mInPos = mInSize;
        *cmd = BR_NOOP;
    }
    *payload = mIn + mInPos;
    mInPos += *cmd == BR_NOOP ? 0 : size;
    return STATUS_OK;
}

binder_status_t ThreadState::transact(uint32_t handle, transaction_code_t code, const WireBuffer& wire,
                                      binder_flags_t flags, AParcel* reply) {
    // A reply owed to an earlier call comes first; only then can this call's reply be told apart. Returns read
    // before this call goes out are earlier work's too (whatever they are), never its answer.
    while (mOwedReplies > 0 || !drained()) {
        uint32_t cmd;
        const uint8_t* payload;
        if (binder_status_t status = next(&cmd, &payload); status != STATUS_OK) return status;
        execute(cmd, payload);
    }
    binder_transaction_data td{};
    td.target.handle = handle;
    td.code = code;
    // A reply may carry descriptors, which its parcel owns.
    td.flags = (flags & TF_ONE_WAY) != 0 ? flags : flags | TF_ACCEPT_FDS;
    describe(wire, &td);
    const uint64_t start = queuedEnd();
    put(BC_TRANSACTION, td);
    const size_t size = sizeof(uint32_t) + sizeof td;
    const bool oneWay = (flags & TF_ONE_WAY) != 0;
    const binder_status_t status = waitForResponse(oneWay ? nullptr : reply, !oneWay);
    if (!consumedThrough(start + size)) {
        withdraw(start, size);
    } else if (status != STATUS_OK && !oneWay && mWaitFailedInIo) {
        ++mOwedReplies;
    }
    // The driver holds a node it asked this thread about (BR_INCREFS, BR_ACQUIRE) until the answer comes, and a
    // thread outside the loop may not talk again for long: answered now, or the node could never be released.
    if (mLoops == 0 && mAcksOwed && talk(false) != STATUS_OK) DriverProcess::get().countError();
    // A thread outside the loop has nowhere else to run the work it was handed meanwhile.
    if (mLoops == 0) runDeferred();
    return status;
}

// Until the reply (expectReply) or the completion of what was sent; serves other work meanwhile.
binder_status_t ThreadState::waitForResponse(AParcel* reply, bool expectReply) {
    mWaitFailedInIo = false;
    for (;;) {
        uint32_t cmd;
        const uint8_t* payload;
        if (binder_status_t status = next(&cmd, &payload); status != STATUS_OK) {
            mWaitFailedInIo = true;
            return status;
        }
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
                if (!expectReply) {
                    execute(cmd, payload);
                    break;
                }
                binder_transaction_data td;
                std::memcpy(&td, payload, sizeof td);
                return readReply(td, reply);
            }
            default:
                execute(cmd, payload);
        }
    }
}

// The reply parcel frees the buffer once done with it; this frees a buffer that carried a status or was refused.
binder_status_t ThreadState::readReply(const binder_transaction_data& td, AParcel* reply) {
    WireView view;
    if (!viewOf(td, &view)) {
        freeBuffer(td);
        return STATUS_BAD_VALUE;
    }
    if ((td.flags & TF_STATUS_CODE) != 0) {
        int32_t status = STATUS_UNKNOWN_ERROR;
        if (view.size >= sizeof status) std::memcpy(&status, view.data, sizeof status);
        freeBuffer(td);
        return status;
    }
    const BorrowedBytes bytes{releaseReceived, td.data.ptr.buffer, DriverProcess::get().generation(),
                              static_cast<size_t>(td.data_size) | (td.offsets_size > 0 ? kPromptly : 0)};
    return decodeWire(view, decodeObject, nullptr, reply, &bytes, &kReceivedDescriptors);
}

// Frees a buffer nothing decoded. One that carried objects holds driver references until it is freed, and a
// large one holds much of the mapping, so those go at once; a small one goes with the thread's next command. A
// buffer outside the mapping was never ours to free; one in it whose offsets are refused goes back all the same
// (the descriptors it may have brought cannot be found), or it would hold that part of the mapping for good.
void ThreadState::freeBuffer(const binder_transaction_data& td) {
    DriverProcess& process = DriverProcess::get();
    WireView view;
    if (viewOf(td, &view, false)) {
        // Nothing decoded the buffer, so nothing owns the descriptors it brought.
        closeDescriptors(view, kReceivedDescriptors);
    } else if (!process.inMapping(td.data.ptr.buffer, td.data_size)) {
        return;
    }
    put(BC_FREE_BUFFER, td.data.ptr.buffer);
    if ((td.offsets_size > 0 || td.data_size > kLazyFreeLimit) && talk(false) != STATUS_OK) {
        process.countError();
    }
}

void ThreadState::execute(uint32_t cmd, const uint8_t* payload) {
    DriverProcess& process = DriverProcess::get();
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
        case BR_ACQUIRE: {
            binder_ptr_cookie node;
            std::memcpy(&node, payload, sizeof node);
            if (cmd == BR_INCREFS) {
                process.nodeIncRefs(node.cookie);
            } else {
                process.nodeAcquire(node.cookie);
            }
            // Answered even for an unknown node: the driver holds a reference of its own until then.
            put(cmd == BR_INCREFS ? BC_INCREFS_DONE : BC_ACQUIRE_DONE, node);
            mAcksOwed = true;
            break;
        }
        case BR_RELEASE:
        case BR_DECREFS: {
            binder_ptr_cookie node;
            std::memcpy(&node, payload, sizeof node);
            bool known = false;
            if (cmd == BR_RELEASE) {
                if (LocalBinder* binder = process.nodeRelease(node.cookie, &known)) defer(Drop::kStrong, binder);
            } else {
                if (LocalBinder* binder = process.nodeDecRefs(node.cookie, &known)) defer(Drop::kWeak, binder);
            }
            break;
        }
        case BR_DEAD_BINDER: {
            binder_uintptr_t cookie;
            std::memcpy(&cookie, payload, sizeof cookie);
            if (RemoteBinder* binder = process.binderForDeathCookie(cookie)) {
                static_cast<DriverTransport&>(binder->transport()).markDead();
                defer(Drop::kDeath, binder);
            }
            put(BC_DEAD_BINDER_DONE, cookie);
            break;
        }
        case BR_SPAWN_LOOPER:
            process.spawnRequested();
            break;
        case BR_REPLY: {
            // Nobody waits for it (its caller gave up when reading failed): only its buffer matters.
            binder_transaction_data td;
            std::memcpy(&td, payload, sizeof td);
            freeBuffer(td);
            settleOwedReply();
            break;
        }
        case BR_DEAD_REPLY:
        case BR_FAILED_REPLY:
        case BR_FROZEN_REPLY:
            settleOwedReply();
            break;
        case BR_ERROR:
            process.countError();
            break;
        default:
            // BR_NOOP, BR_OK, BR_CLEAR_DEATH_NOTIFICATION_DONE, completions nobody waits for, unknown returns.
            break;
    }
}

void ThreadState::serve(const binder_transaction_data& td) {
    DriverProcess& process = DriverProcess::get();
    // Each nesting level keeps its reply parcel, so a large reply's storage is not allocated again per call. A
    // level counts every serve still running, including one whose reply waits to be taken by the driver (which
    // may hand it more calls meanwhile): two frames never share a parcel.
    const auto level = static_cast<size_t>(mServing++);
    if (mReplies.size() <= level) mReplies.push_back(std::make_unique<AParcel>());
    AParcel& reply = *mReplies[level];
    binder_status_t status = STATUS_FAILED_TRANSACTION;
    WireView view;
    const bool ours = viewOf(td, &view);
    // Past the limit the call is refused unread, so a peer that nests calls without end cannot exhaust the stack.
    bool freed = false;
    if (ours && mDepth < kMaxServeDepth) {
        AParcel request;
        // Read in place; the free goes with the reply, or with the next read.
        const BorrowedBytes bytes{releaseReceived, td.data.ptr.buffer, process.generation(),
                                  static_cast<size_t>(td.data_size)};
        status = decodeWire(view, decodeObject, nullptr, &request, &bytes, &kReceivedDescriptors);
        freed = true;
        if (status == STATUS_OK) {
            if (LocalBinder* target = process.nodeForCookie(td.cookie)) {
                const CallingScope calling(td.sender_pid, td.sender_euid);
                // The pool keeper watches the loopers' outer calls; a nested one runs inside a busy one.
                const bool outer = mLoops > 0 && mDepth == 0;
                if (outer) process.serveStarted((td.flags & TF_ONE_WAY) == 0);
                ++mDepth;
                status = serveIncoming(target, td.code, request, &reply, td.flags);
                --mDepth;
                if (outer) process.serveFinished();
                target->decStrong();
            } else {
                // The driver calls only nodes it holds a reference to: a cookie without a live node is its error.
                process.countError();
                status = STATUS_DEAD_OBJECT;
            }
        }
        // Freed only now: the driver holds back the next one-way call to this node until then, so they run in
        // order.
        request.clear();
    }
    if (!freed) freeBuffer(td);
    if ((td.flags & TF_ONE_WAY) == 0) sendReply(status, reply);
    reply.recycle();
    --mServing;
}

void ThreadState::sendReply(binder_status_t status, const AParcel& reply) {
    WireBuffer wire;
    std::vector<AIBinder*> sending;
    if (status == STATUS_OK) status = encodeForDriver(reply, &wire, &sending);
    binder_transaction_data td{};
    int32_t code = status;
    if (status != STATUS_OK) {
        td.flags = TF_STATUS_CODE;
        td.data_size = sizeof code;
        td.data.ptr.buffer = addressOf(&code);
    } else {
        describe(wire, &td);
    }
    const uint64_t start = queuedEnd();
    put(BC_REPLY, td);
    // The reply's binders stay referenced by the parcel until the driver has taken them.
    if (waitForResponse(nullptr, false) != STATUS_OK) DriverProcess::get().countError();
    withdraw(start, sizeof(uint32_t) + sizeof td);
    finishSend(sending);
}

void ThreadState::joinLoop(bool entered) {
    DriverProcess& process = DriverProcess::get();
    ++mLoops;
    process.loopers.fetch_add(1, std::memory_order_acq_rel);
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
    if (talk(false) != STATUS_OK) process.countError();
    process.loopers.fetch_sub(1, std::memory_order_acq_rel);
    --mLoops;
}

void ThreadState::freeLater(uint64_t buffer, size_t size, bool promptly) {
    DriverProcess& process = DriverProcess::get();
    put(BC_FREE_BUFFER, buffer);
    mLazyBytes += size;
    const size_t held = process.lazyFreeBytes.fetch_add(size, std::memory_order_relaxed) + size;
    // A thread that has never talked to the driver may never do so again.
    if ((promptly || !mUsed || held > kLazyFreeBudget) && talk(false) != STATUS_OK) process.countError();
}

namespace {

void releaseReceived(const BorrowedBytes& bytes) {
    // A buffer of an earlier connection (the parent's, in a forked child) is not this one's to free.
    if (bytes.generation != DriverProcess::get().generation()) return;
    ThreadState* state = ThreadState::current();
    if (state == nullptr) {
        DriverProcess::get().countError();
        return;
    }
    state->freeLater(bytes.address, bytes.size & ~kPromptly, (bytes.size & kPromptly) != 0);
}

}  // namespace

// ---- Entry points ----------------------------------------------------------------------------------------------

void CommandList::put(uint32_t cmd, const void* arg, size_t size) {
    const auto* code = reinterpret_cast<const uint8_t*>(&cmd);
    mBytes.insert(mBytes.end(), code, code + sizeof cmd);
    const auto* bytes = static_cast<const uint8_t*>(arg);
    mBytes.insert(mBytes.end(), bytes, bytes + size);
}

void CommandList::putHandleCookie(uint32_t cmd, uint32_t handle, uint64_t cookie) {
    uint8_t arg[12];
    std::memcpy(arg, &handle, 4);
    std::memcpy(arg + 4, &cookie, 8);
    put(cmd, arg, sizeof arg);
}

binder_status_t CommandList::send() {
    ThreadState* state = ThreadState::current();
    return state != nullptr ? state->writeNow(mBytes.data(), mBytes.size()) : STATUS_NO_MEMORY;
}

ThreadState* currentThreadState() { return ThreadState::current(); }

binder_status_t driverTransact(uint32_t handle, transaction_code_t code, const WireBuffer& wire, binder_flags_t flags,
                               AParcel* reply) {
    ThreadState* state = ThreadState::current();
    return state != nullptr ? state->transact(handle, code, wire, flags, reply) : STATUS_NO_MEMORY;
}

void driverJoinLoop(bool entered) {
    if (ThreadState* state = ThreadState::current()) state->joinLoop(entered);
}

binder_status_t encodeForDriver(const AParcel& parcel, WireBuffer* wire, std::vector<AIBinder*>* sending) {
    EncodeContext context{sending, {}};
    return encodeWire(parcel, encodeObject, &context, wire);
}

void finishSend(const std::vector<AIBinder*>& sending) {
    for (AIBinder* binder : sending) DriverProcess::get().nodeSent(binder->asLocal());
}

}  // namespace hostbinder
