/*
 * Stands in for the kernel's binder driver inside one process, with open, close, mmap, munmap and
 * ioctl acting on a fixed descriptor number and a private memory mapping. Tests queue scripted
 * calls and returns; a BINDER_WRITE_READ takes the next script entry that fits, consumes commands,
 * lets an answer function or the default queue returns, then copies pending returns into the read
 * buffer. Counts of references, buffers, descriptors and death notices are kept on the way, and a
 * mismatch is noted as a violation for the test to find. One recursive mutex guards this state, so
 * an answer function can call back into the fake.
 */
#include "fake_driver.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "bytes.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the sanitizer through __has_feature, GCC through __SANITIZE_ADDRESS__. The test
// for __has_feature is nested because a preprocessor without it could not parse the call on the
// same line.
#define FAKE_DRIVER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define FAKE_DRIVER_ASAN 1
#endif
#ifdef FAKE_DRIVER_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace fakedriver {
namespace {

using hostbinder::load;

// The kernel refuses larger transactions; a runtime that sends one has lost track of a size.
constexpr size_t kMaxCopy = 4u << 20;

// Rounds up to a multiple of eight: 10 + 7 = 17, and clearing the low three bits gives 16, while
// 16 stays 16.
constexpr size_t align8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

// Copies the value's bytes as they lie in memory, so T has to be a plain type whose layout is the
// one the driver protocol uses.
template <typename T>
void append(Bytes* out, const T& value) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    out->insert(out->end(), bytes, bytes + sizeof value);
}

// The payload size of a return, as the runtime reads it: Linux 6.1 writes BR_ERROR without its payload.
size_t returnSize(uint32_t cmd) { return cmd == BR_ERROR ? 0 : _IOC_SIZE(cmd); }

}  // namespace

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The whole capacity is mapped up front, so a test can place buffers before the runtime calls
// mmap, and their addresses stay valid when it does.
FakeDriver::FakeDriver() {
    void* mapping = ::mmap(nullptr, kCapacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) std::abort();
    mMapping = static_cast<uint8_t*>(mapping);
}

FakeDriver::~FakeDriver() {
    // Poison marks belong to addresses, not to the mapping. Left in place, they would make ASan
    // report whatever is mapped here next.
    poison(mappingBase(), kCapacity, false);
    ::munmap(mMapping, kCapacity);
}

// Makes ASan report any touch of the range, or lifts that again. Without ASan it does nothing, so
// use of a freed buffer then goes unnoticed.
void FakeDriver::poison(uint64_t address, size_t size, bool poisoned) {
#ifdef FAKE_DRIVER_ASAN
    void* at = reinterpret_cast<void*>(static_cast<uintptr_t>(address));
    if (poisoned) {
        ASAN_POISON_MEMORY_REGION(at, size);
    } else {
        ASAN_UNPOISON_MEMORY_REGION(at, size);
    }
#else
    (void)address;
    (void)size;
    (void)poisoned;
#endif
}

// Takes no lock itself: callers already hold mMutex. Noting a violation does not end the call; the
// caller decides whether to fail as well.
void FakeDriver::violation(const std::string& what) { mViolations.push_back(what); }

// ---- The system calls ----

int FakeDriver::open(const char*, int) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // One descriptor at a time: a second open before close fails with EMFILE. After a close, open
    // works again.
    if (refuseOpen || mOpen) {
        errno = refuseOpen ? ENOENT : EMFILE;
        return -1;
    }
    mOpen = true;
    return kFd;
}

int FakeDriver::close(int fd) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // Descriptors that arrived in delivered buffers come first. They exist only as counts, so no
    // real descriptor is closed here; a number installed twice takes two closes before it is
    // forgotten.
    if (auto installed = mInstalled.find(fd); installed != mInstalled.end()) {
        if (--installed->second == 0) mInstalled.erase(installed);
        return 0;
    }
    if (fd != kFd || !mOpen) {
        violation("close of a descriptor that is not open: " + std::to_string(fd));
        errno = EBADF;
        return -1;
    }
    mOpen = false;
    return 0;
}

void* FakeDriver::mmap(size_t length, int prot, int flags, int fd) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (fd != kFd || !mOpen) {
        errno = EBADF;
        return MAP_FAILED;
    }
    // A wrong protection is only noted, and the call goes on to the checks below.
    if (prot != PROT_READ) violation("the mapping must be read-only");
    if (refuseMmap || length == 0 || length > kCapacity || (flags & MAP_PRIVATE) == 0) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    // mEverMapped stays set after munmap, so one fake can be mapped once in its lifetime.
    if (mMapped != 0 || mEverMapped) {
        errno = EBUSY;
        return MAP_FAILED;
    }
    // Before the mapping, placeBufferLocked measures against kCapacity, as the length is not known
    // yet. Whether those early buffers fit can be told only here.
    if (mNextBuffer > length) violation("buffers were placed beyond the mapped length");
    mMapped = length;
    mEverMapped = true;
    return mMapping;
}

int FakeDriver::munmap(void* address, size_t length) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (address != mMapping || mMapped == 0 || length != mMapped) {
        violation("munmap of something the fake did not map");
        errno = EINVAL;
        return -1;
    }
    // The memory stays mapped until the destructor and is poisoned instead, so a late access by
    // the runtime is reported by ASan rather than hitting an address that may have been reused.
    poison(mappingBase(), kCapacity, true);
    mMapped = 0;
    return 0;
}

int FakeDriver::ioctl(int fd, unsigned long request, void* arg) {
    std::unique_lock<std::recursive_mutex> lock(mMutex);
    if (fd != kFd || !mOpen) {
        violation("ioctl on a descriptor that is not open");
        errno = EBADF;
        return -1;
    }
    // Dispatched before mFailures is looked at, so failRequest has no effect on BINDER_WRITE_READ;
    // its failures come from the script entry's error.
    if (request == BINDER_WRITE_READ) return writeRead(static_cast<binder_write_read*>(arg));
    if (auto failure = mFailures.find(request); failure != mFailures.end() && failure->second != 0) {
        errno = failure->second;
        return -1;
    }
    switch (request) {
        case BINDER_VERSION:
            static_cast<binder_version*>(arg)->protocol_version = static_cast<__s32>(protocolVersion);
            return 0;
        case BINDER_SET_MAX_THREADS:
        case BINDER_SET_CONTEXT_MGR_EXT:
            return 0;
        case BINDER_THREAD_EXIT:
            ++mThreadExits;
            return 0;
        default:
            violation("an ioctl the fake does not know: " + std::to_string(request));
            errno = EINVAL;
            return -1;
    }
}

// ---- BINDER_WRITE_READ ----

int FakeDriver::writeRead(binder_write_read* bwr) {
    // The loops below subtract the consumed counts from the sizes as unsigned numbers, and a count
    // beyond its size would wrap round to a huge remainder.
    if (bwr->write_consumed > bwr->write_size || bwr->read_consumed > bwr->read_size) {
        violation("consumed counts beyond the sizes");
        errno = EINVAL;
        return -1;
    }
    const auto* write = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(bwr->write_buffer));
    // The head of the script applies unless it waits for a command this write does not hold.
    Call call;
    // Tells a scripted call from a plain one further down: with nothing pending, a scripted read
    // returns at once, while a plain one fails with EAGAIN.
    bool scripted = false;
    if (!mCalls.empty()) {
        const Call& head = mCalls.front();
        bool applies = head.at == 0;
        // Walks the commands without consuming them, starting after those an earlier call
        // consumed. Each step is the four-byte code plus the payload size held in the code, so a
        // BC_FREE_BUFFER with its eight-byte address moves on by 12. If the awaited command is not
        // found, the entry stays at the head for a later call.
        for (size_t at = bwr->write_consumed; !applies && bwr->write_size - at >= 4;) {
            const uint32_t cmd = load<uint32_t>(write + at);
            applies = cmd == head.at;
            const size_t next = 4 + _IOC_SIZE(cmd);
            if (bwr->write_size - at < next) break;
            at += next;
        }
        if (applies) {
            call = head;
            mCalls.pop_front();
            scripted = true;
        }
    }

    int error = 0;
    size_t commands = 0;
    // An entry that waits for a command starts counting at that command; whatever precedes it is
    // consumed without being counted.
    bool counting = call.at == 0;
    while (bwr->write_consumed < bwr->write_size) {
        const size_t at = static_cast<size_t>(bwr->write_consumed);
        if (bwr->write_size - at < 4) {
            violation("a write ends inside a command code");
            error = EINVAL;
            break;
        }
        const uint32_t cmd = load<uint32_t>(write + at);
        if (cmd == call.at) counting = true;
        // Stops in front of the command that would exceed the limit. With an entry waiting for
        // BC_TRANSACTION, consume = 0 leaves the transaction unconsumed, and consume = 1 takes it
        // and stops before the next command.
        if (counting && commands >= call.consume) break;
        const size_t size = _IOC_SIZE(cmd);
        if (bwr->write_size - at - 4 < size) {
            violation("a command cut short: " + std::to_string(cmd));
            error = EINVAL;
            break;
        }
        // On refusal write_consumed still points at the refused command, while the ones before it
        // count as consumed.
        if (!consumeLocked(cmd, write + at + 4, size, &error)) break;
        bwr->write_consumed += 4 + size;
        if (counting) ++commands;
    }

    // An error raised while consuming skips the read, but a scripted error does not: call.error is
    // applied only after this block. A call can therefore deliver returns and still fail, for
    // example with EINTR.
    if (error == 0 && call.read && bwr->read_size > 0) {
        auto* read = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(bwr->read_buffer));
        const size_t start = static_cast<size_t>(bwr->read_consumed);
        size_t end = start;
        const size_t room = static_cast<size_t>(bwr->read_size);
        // The mutex is held for the whole ioctl, so the fake cannot wait for another thread to
        // queue something. A read that would block in the kernel gets EAGAIN instead.
        const bool wouldBlock = mPending.empty() && !scripted;
        if (!wouldBlock) {
            const uint32_t noop = BR_NOOP;
            // The no-op opens a fresh read buffer only. A retry that goes on at read_consumed > 0
            // gets none.
            if (start == 0 && room >= 4) {
                std::memcpy(read, &noop, 4);
                end = 4;
            }
            // Marks where the returns begin, so the loop can tell a full buffer, which leaves the
            // next return for a later read, from a return that would not fit even as the first
            // one.
            const size_t first = end;
            for (size_t taken = 0; !mPending.empty() && taken < call.returns; ++taken) {
                const Bytes& next = mPending.front();
                const size_t space = room - end;
                if (next.size() > space) {
                    if (end != first) break;  // the next read takes it
                    // Larger than any read: what fits goes, cut short.
                    std::memcpy(read + end, next.data(), space);
                    end = room;
                    mPending.pop_front();
                    break;
                }
                std::memcpy(read + end, next.data(), next.size());
                end += next.size();
                mPending.pop_front();
            }
            // Holds back bytes from the end without going below start. A no-op and
            // BR_TRANSACTION_COMPLETE end at 8; with cut = 2 the runtime is told 6 and sees half a
            // code. The return has already left mPending and is not delivered again.
            const size_t reported = end - std::min(call.cut, end - start);
            deliveredLocked(read, start, reported);
            bwr->read_consumed = reported;
        } else {
            error = EAGAIN;
        }
    }
    if (error == 0) error = call.error;
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

// Checks one command against the counts kept so far and records it in mSent. A false result means
// the command is neither consumed nor recorded, and *error says why; a mere violation still
// records it and goes on. The caller has made sure that the whole payload is there.
bool FakeDriver::consumeLocked(uint32_t cmd, const uint8_t* arg, size_t size, int* error) {
    Sent sent;
    sent.cmd = cmd;
    sent.arg.assign(arg, arg + size);
    switch (cmd) {
        case BC_TRANSACTION:
        case BC_REPLY: {
            sent.td = load<binder_transaction_data>(arg);
            const binder_transaction_data& td = sent.td;
            if (td.data_size > kMaxCopy || td.offsets_size > kMaxCopy || td.offsets_size % sizeof(binder_size_t) != 0 ||
                (td.data_size > 0 && td.data.ptr.buffer == 0) || (td.offsets_size > 0 && td.data.ptr.offsets == 0)) {
                violation("a transaction whose buffer cannot be copied");
                *error = EFAULT;
                return false;
            }
            // As the kernel does, during the call: a buffer already gone shows here.
            const auto* data = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(td.data.ptr.buffer));
            sent.data.assign(data, data + td.data_size);
            const auto* offsets = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(td.data.ptr.offsets));
            sent.offsets.resize(td.offsets_size / sizeof(binder_size_t));
            if (!sent.offsets.empty()) std::memcpy(sent.offsets.data(), offsets, td.offsets_size);
            for (binder_size_t offset : sent.offsets) {
                // The offset is compared first so that the subtraction cannot wrap. With 40 bytes
                // of data an object at 16 has the 24 bytes it needs, one at 20 does not.
                // binder_fd_object is equally large, so the check covers that load too.
                if (offset > sent.data.size() || sent.data.size() - offset < sizeof(flat_binder_object)) {
                    violation("an object offset outside the data");
                    continue;
                }
                const auto flat = load<flat_binder_object>(sent.data.data() + offset);
                if (flat.hdr.type == BINDER_TYPE_BINDER) {
                    // Each cookie is kept once, in the order of first sending, however often the
                    // object is sent.
                    if (std::find(mNodes.begin(), mNodes.end(), flat.cookie) == mNodes.end()) {
                        mNodes.push_back(flat.cookie);
                    }
                } else if (flat.hdr.type == BINDER_TYPE_HANDLE) {
                    // Handle 0 is the context manager, which can be used without acquiring a
                    // reference first.
                    if (flat.handle != 0 && mStrong[flat.handle] <= 0) violation("a handle sent without a reference");
                } else if (flat.hdr.type == BINDER_TYPE_FD) {
                    // The kernel gives the receiver its own descriptor for the open file, so it must be open now.
                    const int fd = static_cast<int>(load<binder_fd_object>(sent.data.data() + offset).fd);
                    if (fcntl(fd, F_GETFD) < 0) violation("a descriptor sent that is not open");
                } else {
                    violation("an object type the runtime does not send");
                }
            }
            const bool oneWay = (td.flags & TF_ONE_WAY) != 0;
            const std::function<Bytes(const Sent&)>* answer = &answerTransaction;
            if (cmd == BC_TRANSACTION) {
                if (td.target.handle != 0 && mStrong[td.target.handle] <= 0) {
                    violation("a call to a handle without a reference");
                }
            } else {
                answer = &answerReply;
                // deliveredLocked raises this count for each two-way transaction handed to the
                // runtime, and each reply uses one up. One-way transactions do not raise it, so
                // replying to one shows here unless another two-way call is open.
                if (mUnansweredTransactions == 0) {
                    violation("a reply with no transaction to answer");
                } else {
                    --mUnansweredTransactions;
                }
            }
            // The answer function replaces the default returns entirely, so its bytes must include
            // BR_TRANSACTION_COMPLETE if the runtime is to see one. It runs under the lock, before
            // this command is added to mSent, so sent() and count() do not show the command yet.
            if (*answer) {
                queueLocked((*answer)(sent));
            } else {
                queueLocked(ret(BR_TRANSACTION_COMPLETE));
                if (cmd == BC_TRANSACTION && !oneWay) {
                    // Even this empty reply occupies a buffer of its own, which the runtime has to
                    // free like any other.
                    queueLocked(bufferReturnLocked(BR_REPLY, binder_transaction_data{}, {}, {}));
                }
            }
            mSent.push_back(std::move(sent));
            return true;
        }
        case BC_FREE_BUFFER: {
            const auto address = load<binder_uintptr_t>(arg);
            // Frees are matched with deliveries by address. A buffer delivered twice may be freed
            // twice, and it is poisoned only when the counts meet, since the runtime may still
            // read it for the other delivery.
            if (mFreed[address] >= mDelivered[address]) {
                violation(mDelivered[address] == 0 ? "a buffer freed that was never delivered"
                                                   : "a buffer freed twice");
            } else if (++mFreed[address] == mDelivered[address]) {
                if (auto placed = mBufferSizes.find(address); placed != mBufferSizes.end()) {
                    poison(address, placed->second, true);
                }
            }
            break;
        }
        case BC_INCREFS:
        case BC_ACQUIRE:
        case BC_RELEASE:
        case BC_DECREFS: {
            const auto handle = load<uint32_t>(arg);
            auto& refs = cmd == BC_ACQUIRE || cmd == BC_RELEASE ? mStrong : mWeak;
            const int change = cmd == BC_INCREFS || cmd == BC_ACQUIRE ? 1 : -1;
            // A drop below zero leaves the count as it was, so one surplus release does not upset
            // the checks that follow.
            if (refs[handle] + change < 0) {
                violation("a reference dropped that was not held, on handle " + std::to_string(handle));
            } else {
                refs[handle] += change;
            }
            break;
        }
        case BC_INCREFS_DONE:
        case BC_ACQUIRE_DONE: {
            const auto node = load<binder_ptr_cookie>(arg);
            // Index 1 holds strong requests and 0 weak ones, matching the index deliveredLocked
            // uses for mAsked.
            const int which = cmd == BC_ACQUIRE_DONE ? 1 : 0;
            if (mAnswered[which][node.cookie] >= mAsked[which][node.cookie]) {
                violation("a reference request answered that was not asked, or twice");
            } else {
                ++mAnswered[which][node.cookie];
            }
            break;
        }
        case BC_REQUEST_DEATH_NOTIFICATION:
        case BC_CLEAR_DEATH_NOTIFICATION: {
            const auto handle = load<uint32_t>(arg);
            // The payload is packed: the eight-byte cookie follows the four-byte handle without
            // padding.
            const auto cookie = load<binder_uintptr_t>(arg + 4);
            auto found = mDeathNotices.find(cookie);
            if (cmd == BC_REQUEST_DEATH_NOTIFICATION) {
                if (found != mDeathNotices.end()) violation("a death notice requested twice");
                if (mStrong[handle] <= 0 && mWeak[handle] <= 0) violation("a death notice on a handle not held");
                // Notices are keyed by cookie, so a clear must name both the cookie and the handle
                // it was requested with. Delivering BR_DEAD_BINDER does not remove the entry; only
                // a clear does.
                mDeathNotices[cookie] = handle;
            } else if (found == mDeathNotices.end() || found->second != handle) {
                violation("a death notice cleared that was not requested");
            } else {
                mDeathNotices.erase(found);
            }
            break;
        }
        case BC_DEAD_BINDER_DONE: {
            const auto cookie = load<binder_uintptr_t>(arg);
            if (mDeathsDone[cookie] >= mDeaths[cookie]) {
                violation("a death notice answered that was not delivered, or twice");
            } else {
                ++mDeathsDone[cookie];
            }
            break;
        }
        // Thread state is not tracked: these commands are accepted in any order and just recorded
        // for the test to look at.
        case BC_REGISTER_LOOPER:
        case BC_ENTER_LOOPER:
        case BC_EXIT_LOOPER:
            break;
        default:
            violation("a command the driver does not know: " + std::to_string(cmd));
            *error = EINVAL;
            return false;
    }
    mSent.push_back(std::move(sent));
    return true;
}

// Notes what a read handed over whole, as the runtime parses it: the whole buffer, from its start (a call
// retried after EINTR goes on where the last one stopped, perhaps inside a return it cut short), up to a return
// cut short. The returns that end within [0, start) were noted by the earlier call.
void FakeDriver::deliveredLocked(const uint8_t* bytes, size_t start, size_t size) {
    size_t at = 0;
    while (size - at >= 4) {
        const uint32_t cmd = load<uint32_t>(bytes + at);
        const size_t payload = returnSize(cmd);
        // A return whose payload is incomplete is not noted, since the runtime cannot have acted
        // on it yet.
        if (size - at - 4 < payload) return;
        const uint8_t* arg = bytes + at + 4;
        // Suppose an earlier call reported 6 bytes: a no-op at 0 and half a code at 4. On the
        // retry start is 6; the no-op ends at 4 and is skipped, while the return at 4 ends past 6
        // and is noted now, once.
        if (at + 4 + payload <= start) {
            at += 4 + payload;
            continue;
        }
        switch (cmd) {
            case BR_TRANSACTION:
            case BR_TRANSACTION_SEC_CTX:
            case BR_REPLY: {
                // The security-context variant begins with the same structure, so this load serves
                // all three returns.
                const auto td = load<binder_transaction_data>(arg);
                // Counts any address, including one a test made up; mOwed below counts only
                // buffers whose data lies within the mapped length.
                ++mDelivered[td.data.ptr.buffer];
                // Only a buffer that lies in the mapping is the runtime's to free.
                const uint64_t base = mappingBase();
                if (td.data.ptr.buffer >= base && td.data.ptr.buffer - base <= mMapped &&
                    td.data_size <= mMapped - (td.data.ptr.buffer - base)) {
                    ++mOwed[td.data.ptr.buffer];
                }
                installLocked(td);
                if (cmd != BR_REPLY && (td.flags & TF_ONE_WAY) == 0) ++mUnansweredTransactions;
                break;
            }
            case BR_INCREFS:
            case BR_ACQUIRE:
                ++mAsked[cmd == BR_ACQUIRE ? 1 : 0][load<binder_ptr_cookie>(arg).cookie];
                break;
            case BR_DEAD_BINDER:
                ++mDeaths[load<binder_uintptr_t>(arg)];
                break;
            default:
                break;
        }
        at += 4 + payload;
    }
}

// The kernel installs a descriptor in the receiver for each descriptor object of a buffer it delivers; those of
// the fake's own buffers are taken as installed, under the numbers they carry (any object at an offset that
// leaves room for it counts, as the runtime reads them).
void FakeDriver::installLocked(const binder_transaction_data& td) {
    auto placed = mBufferSizes.find(td.data.ptr.buffer);
    // Nothing is installed unless the buffer was placed by this fake and its offsets and data
    // sizes stay within what was placed. A test may deliver sizes that lie, and the loop below
    // would otherwise read outside the buffer.
    if (placed == mBufferSizes.end() || td.offsets_size % sizeof(binder_size_t) != 0 ||
        td.data.ptr.offsets < td.data.ptr.buffer || td.data.ptr.offsets - td.data.ptr.buffer > placed->second ||
        td.offsets_size > placed->second - (td.data.ptr.offsets - td.data.ptr.buffer) ||
        td.data_size > placed->second) {
        return;
    }
    const auto* data = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(td.data.ptr.buffer));
    const auto* offsets = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(td.data.ptr.offsets));
    for (size_t i = 0; i < td.offsets_size / sizeof(binder_size_t); ++i) {
        const auto offset = load<binder_size_t>(offsets + i * sizeof(binder_size_t));
        if (offset > td.data_size || td.data_size - offset < sizeof(binder_fd_object)) continue;
        const auto object = load<binder_fd_object>(data + offset);
        if (object.hdr.type == BINDER_TYPE_FD) ++mInstalled[static_cast<int>(object.fd)];
    }
}

// ---- Script ----

void FakeDriver::script(const Call& call) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mCalls.push_back(call);
}

void FakeDriver::queue(const Bytes& returns) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    queueLocked(returns);
}

// Split into returns, so that a read delivers whole ones; bytes that end inside a return stay one run.
void FakeDriver::queueLocked(const Bytes& returns) {
    size_t at = 0;
    while (at < returns.size()) {
        size_t length = returns.size() - at;
        // A no-op and the first two bytes of another code, 6 bytes in all, become two entries of 4
        // and 2. If a payload is incomplete, the rest of the bytes stay together as one entry.
        if (length >= 4) {
            const size_t whole = 4 + returnSize(load<uint32_t>(returns.data() + at));
            if (whole <= length) length = whole;
        }
        mPending.emplace_back(returns.begin() + static_cast<std::ptrdiff_t>(at),
                              returns.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
}

// The failure lasts until it is set again for the same request; an error of 0 lets the request
// succeed again.
void FakeDriver::failRequest(unsigned long request, int error) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mFailures[request] = error;
}

// ---- Returns ----

void FakeDriver::placeBuffer(const Bytes& data, const std::vector<binder_size_t>& offsets,
                             binder_transaction_data* td) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    placeBufferLocked(data, offsets, td);
}

// Hands out space from the front of the mapping and never takes any back, so no two buffers share
// an address and the counts kept by address stay distinct. Ten bytes of data with one offset take
// 16 + 8 = 24 bytes, with the offsets starting at 16.
void FakeDriver::placeBufferLocked(const Bytes& data, const std::vector<binder_size_t>& offsets,
                                   binder_transaction_data* td) {
    const size_t offsetsSize = offsets.size() * sizeof(binder_size_t);
    // Every buffer has an address of its own, an empty one too.
    const size_t size = std::max<size_t>(align8(data.size()) + align8(offsetsSize), 8);
    const size_t limit = mMapped != 0 ? mMapped : kCapacity;
    // The inner minimum keeps the subtraction from wrapping when earlier buffers already reach
    // past the mapped length.
    if (size > limit - std::min(limit, mNextBuffer)) std::abort();  // a script that outgrew the mapping
    uint8_t* at = mMapping + mNextBuffer;
    // After munmap the whole range is poisoned, and the copies below would be reported. The size
    // is a multiple of eight, the unit in which ASan tracks memory, so neighbouring buffers are
    // unaffected.
    poison(reinterpret_cast<uintptr_t>(at), size, false);
    if (!data.empty()) std::memcpy(at, data.data(), data.size());
    if (offsetsSize > 0) std::memcpy(at + align8(data.size()), offsets.data(), offsetsSize);
    mNextBuffer += size;
    td->data_size = data.size();
    td->offsets_size = offsetsSize;
    td->data.ptr.buffer = reinterpret_cast<uintptr_t>(at);
    // As the kernel places them: after the data, also when there are none.
    td->data.ptr.offsets = reinterpret_cast<uintptr_t>(at + align8(data.size()));
    mBufferSizes[td->data.ptr.buffer] = size;
}

Bytes FakeDriver::bufferReturnLocked(uint32_t cmd, binder_transaction_data td, const Bytes& data,
                                     const std::vector<binder_size_t>& offsets) {
    placeBufferLocked(data, offsets, &td);
    return transactionReturn(cmd, td);
}

// Places the buffer at once but only returns the bytes; they reach the runtime when queued or
// returned by an answer function. The space is used up even if they never are.
Bytes FakeDriver::reply(const Bytes& data, const std::vector<binder_size_t>& offsets, uint32_t flags) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    binder_transaction_data td{};
    td.flags = flags;
    return bufferReturnLocked(BR_REPLY, td, data, offsets);
}

Bytes FakeDriver::transaction(uint64_t cookie, uint32_t code, uint32_t flags, const Bytes& data,
                              const std::vector<binder_size_t>& offsets) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    binder_transaction_data td{};
    // Pointer and cookie get the same value, so a test names the target object by one number.
    td.target.ptr = cookie;
    td.cookie = cookie;
    td.code = code;
    td.flags = flags;
    td.sender_pid = kSenderPid;
    td.sender_euid = kSenderUid;
    return bufferReturnLocked(BR_TRANSACTION, td, data, offsets);
}

// Places no buffer, which lets a test fill in the structure by hand or change one that placeBuffer
// filled before sending it.
Bytes FakeDriver::transactionReturn(uint32_t cmd, const binder_transaction_data& td) {
    Bytes out;
    append(&out, cmd);
    append(&out, td);
    return out;
}

// The three overloads build a bare code, one with a pointer and cookie, and one with a single
// eight-byte value. None checks that the payload suits the code, yet queueLocked splits by the
// size in the code, so a mismatch would shift the returns that follow.
Bytes FakeDriver::ret(uint32_t cmd) {
    Bytes out;
    append(&out, cmd);
    return out;
}

Bytes FakeDriver::ret(uint32_t cmd, uint64_t ptr, uint64_t cookie) {
    Bytes out;
    append(&out, cmd);
    append(&out, binder_ptr_cookie{ptr, cookie});
    return out;
}

Bytes FakeDriver::ret(uint32_t cmd, uint64_t value) {
    Bytes out;
    append(&out, cmd);
    append(&out, value);
    return out;
}

// ---- What happened ----

std::vector<Sent> FakeDriver::sent() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mSent;
}

std::vector<Sent> FakeDriver::sent(uint32_t cmd) const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    std::vector<Sent> matching;
    for (const Sent& sent : mSent) {
        if (sent.cmd == cmd) matching.push_back(sent);
    }
    return matching;
}

size_t FakeDriver::count(uint32_t cmd) const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return static_cast<size_t>(
            std::count_if(mSent.begin(), mSent.end(), [cmd](const Sent& sent) { return sent.cmd == cmd; }));
}

int FakeDriver::strongRefs(uint32_t handle) const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // Uses find because indexing would insert an entry, and handles() would then list a handle
    // just because it was asked about.
    auto found = mStrong.find(handle);
    return found != mStrong.end() ? found->second : 0;
}

int FakeDriver::weakRefs(uint32_t handle) const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    auto found = mWeak.find(handle);
    return found != mWeak.end() ? found->second : 0;
}

// Lists each handle that has an entry in either map, sorted and without duplicates. Entries stay
// when their count falls to zero, so a listed handle need not be held any more.
std::vector<uint32_t> FakeDriver::handles() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    std::set<uint32_t> all;
    for (const auto& [handle, refs] : mStrong) all.insert(handle);
    for (const auto& [handle, refs] : mWeak) all.insert(handle);
    return {all.begin(), all.end()};
}

std::vector<uint64_t> FakeDriver::nodeCookies() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mNodes;
}

std::map<uint64_t, uint32_t> FakeDriver::deathNotices() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mDeathNotices;
}

}  // namespace fakedriver
