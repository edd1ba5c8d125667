// A stand-in for the binder driver behind the runtime's system-call seam (driver_io.h), shared by the seam tests
// and the driver_loop fuzz target. It models what the runtime relies on and little more:
// - One device, one receive mapping. The fake hands out buffers of the mapping for the transactions and replies
//   it delivers; a buffer the runtime frees, and the whole mapping once unmapped, are poisoned under
//   AddressSanitizer, so a read of either is caught.
// - BINDER_WRITE_READ as the kernel runs it: the write half consumes whole commands from write_buffer +
//   write_consumed and copies a transaction's data and offsets during the call (so a BC_TRANSACTION or BC_REPLY
//   that points into a dead buffer is caught); the read half starts at read_buffer + read_consumed (with BR_NOOP
//   when that is 0) and delivers the pending returns that fit whole. Consumed counts are kept on failure, so a
//   caller that retries with the same arguments sends and reads nothing twice.
// - Answers: each BC_TRANSACTION or BC_REPLY it consumes makes its answer pending (by default
//   BR_TRANSACTION_COMPLETE, followed by an empty BR_REPLY for a two-way call).
// - A read with nothing pending fails with EAGAIN, as on a non-blocking descriptor, instead of blocking.
// - Descriptors: the descriptor objects of the fake's buffers count as installed in the runtime, under the
//   numbers they carry, until the runtime closes them through the seam; a descriptor the runtime sends must be
//   open.
//
// What a correct runtime never does (free a buffer it was not handed, or twice; answer a request twice; send a
// command the driver does not know; drop a reference it does not hold; call or send a handle it holds no
// reference to; close a descriptor it was not given) is recorded in violations() rather than failing, so that
// a test can assert on it and a fuzz target can stop on it.
//
// Threads: the fake is guarded by one (recursive) mutex, so any thread may call it, its answer functions too.
// Scripting it and reading what it recorded is meant for while the runtime is idle; the answer functions run
// under its mutex and must not call the runtime.
#pragma once

#include <linux/android/binder.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "driver_io.h"

namespace fakedriver {

using Bytes = std::vector<uint8_t>;

// The bytes of several returns (or commands) one after the other.
Bytes join(std::initializer_list<Bytes> parts);

// How one BINDER_WRITE_READ goes, when scripted; an unscripted call consumes every command and reads what is
// pending.
struct Call {
    static constexpr size_t kAll = SIZE_MAX;
    // When set, the call waits for a write that holds this command (the calls before it go unscripted), consumes
    // what precedes it and counts `consume` from it.
    uint32_t at = 0;
    // At most this many whole commands are consumed.
    size_t consume = kAll;
    // Whether the read half runs (when the caller reads). A scripted read returns at least BR_NOOP.
    bool read = true;
    // The call fails with this errno once the rest is done; 0 succeeds.
    int error = 0;
    // The read reports this many bytes fewer than it wrote, so that its last return is cut short while the rest
    // of it lies in the caller's buffer.
    size_t cut = 0;
    // At most this many pending returns go into the read.
    size_t returns = kAll;
};

// One command the fake consumed.
struct Sent {
    uint32_t cmd;
    Bytes arg;                     // its payload, as written
    binder_transaction_data td{};  // BC_TRANSACTION, BC_REPLY
    Bytes data;                    // their data and offsets, copied during the call
    std::vector<binder_size_t> offsets;
};

class FakeDriver final : public hostbinder::DriverIo {
    // Reads a member under the lock (defined first, for the getters below).
    template <typename F>
    auto locked(F read) const {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        return read();
    }

   public:
    static constexpr int kFd = 1000;
    // Of the mapping; the runtime maps less.
    static constexpr size_t kCapacity = 1u << 20;
    // The sender of every transaction the fake makes.
    static constexpr pid_t kSenderPid = 4242;
    static constexpr uid_t kSenderUid = 4343;

    FakeDriver();
    ~FakeDriver() override;
    FakeDriver(const FakeDriver&) = delete;
    FakeDriver& operator=(const FakeDriver&) = delete;

    int open(const char* path, int flags) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    void* mmap(size_t length, int prot, int flags, int fd) override;
    int munmap(void* address, size_t length) override;

    // ---- Script ----
    void script(const Call& call);
    // Returns the next read delivers.
    void queue(const Bytes& returns);
    // What the far side answers: the returns a BC_TRANSACTION (or BC_REPLY) makes pending as it is consumed.
    // Unset, it answers BR_TRANSACTION_COMPLETE, and an empty BR_REPLY to a two-way call. They run during the
    // ioctl, and may call the fake.
    std::function<Bytes(const Sent&)> answerTransaction;
    std::function<Bytes(const Sent&)> answerReply;
    // A request other than BINDER_WRITE_READ fails with error from now on (0: succeeds again).
    void failRequest(unsigned long request, int error);
    bool refuseOpen = false;
    bool refuseMmap = false;
    uint32_t protocolVersion = BINDER_CURRENT_PROTOCOL_VERSION;

    // ---- Returns ----
    // A transaction or reply carrying data (and offsets into it), in a buffer of the mapping.
    Bytes reply(const Bytes& data, const std::vector<binder_size_t>& offsets = {}, uint32_t flags = 0);
    Bytes transaction(uint64_t cookie, uint32_t code, uint32_t flags, const Bytes& data,
                      const std::vector<binder_size_t>& offsets = {});
    // Any transaction data at all, for buffers the fake did not hand out.
    static Bytes transactionReturn(uint32_t cmd, const binder_transaction_data& td);
    static Bytes ret(uint32_t cmd);
    static Bytes ret(uint32_t cmd, uint64_t ptr, uint64_t cookie);  // binder_ptr_cookie
    static Bytes ret(uint32_t cmd, uint64_t value);                 // BR_DEAD_BINDER and its kin
    uint64_t mappingBase() const { return reinterpret_cast<uintptr_t>(mMapping); }
    // Writes data and offsets into a fresh buffer of the mapping; td's data fields describe it.
    void placeBuffer(const Bytes& data, const std::vector<binder_size_t>& offsets, binder_transaction_data* td);

    // ---- What happened ----
    std::vector<Sent> sent() const;
    std::vector<Sent> sent(uint32_t cmd) const;
    size_t count(uint32_t cmd) const;
    std::vector<std::string> violations() const {
        return locked([this] { return mViolations; });
    }
    int threadExits() const {
        return locked([this] { return mThreadExits; });
    }
    bool isOpen() const {
        return locked([this] { return mOpen; });
    }
    bool isMapped() const {
        return locked([this] { return mMapped != 0; });
    }
    // Returns not yet delivered.
    size_t pending() const {
        return locked([this] { return mPending.size(); });
    }
    // Buffers delivered in the mapping and not yet freed.
    size_t buffersHeld() const {
        return locked([this] {
            size_t held = 0;
            for (const auto& [address, owed] : mOwed) {
                auto freed = mFreed.find(address);
                const int done = freed != mFreed.end() ? freed->second : 0;
                if (owed > done) held += static_cast<size_t>(owed - done);
            }
            return held;
        });
    }
    // Descriptors the fake installed with the buffers it delivered and the runtime has not closed.
    size_t installedDescriptors() const {
        return locked([this] {
            size_t open = 0;
            for (const auto& [fd, count] : mInstalled) open += static_cast<size_t>(count);
            return open;
        });
    }
    // Strong and weak references the runtime holds on handle, as its commands say.
    int strongRefs(uint32_t handle) const;
    int weakRefs(uint32_t handle) const;
    // Every handle the runtime ever took a reference on, and the cookies of the local binders it sent.
    std::vector<uint32_t> handles() const;
    std::vector<uint64_t> nodeCookies() const;
    // Death notices registered now, cookie to handle.
    std::map<uint64_t, uint32_t> deathNotices() const;

   private:
    void violation(const std::string& what);
    int writeRead(binder_write_read* bwr);
    // Consumes one command; false (with *error) when the kernel would fail the call.
    bool consumeLocked(uint32_t cmd, const uint8_t* arg, size_t size, int* error);
    void deliveredLocked(const uint8_t* bytes, size_t start, size_t size);
    void installLocked(const binder_transaction_data& td);
    void queueLocked(const Bytes& returns);
    void poison(uint64_t address, size_t size, bool poisoned);
    void placeBufferLocked(const Bytes& data, const std::vector<binder_size_t>& offsets, binder_transaction_data* td);
    Bytes bufferReturnLocked(uint32_t cmd, binder_transaction_data td, const Bytes& data,
                             const std::vector<binder_size_t>& offsets);

    mutable std::recursive_mutex mMutex;
    uint8_t* mMapping = nullptr;
    size_t mMapped = 0;  // the length the runtime mapped; 0 while unmapped
    bool mEverMapped = false;
    size_t mNextBuffer = 0;
    std::map<uint64_t, size_t> mBufferSizes;  // buffers the fake placed, by address
    bool mOpen = false;
    std::deque<Call> mCalls;
    std::deque<Bytes> mPending;  // one return (or a run of bytes that is none) each
    std::map<unsigned long, int> mFailures;
    std::vector<Sent> mSent;
    std::vector<std::string> mViolations;
    int mThreadExits = 0;
    // What was delivered whole, against what the runtime answered.
    std::map<uint64_t, int> mDelivered;  // buffers, by address
    std::map<uint64_t, int> mFreed;
    std::map<uint64_t, int> mOwed;      // deliveries of buffers in the mapping, which the runtime must free
    std::map<uint64_t, int> mAsked[2];  // BR_INCREFS, BR_ACQUIRE by cookie
    std::map<uint64_t, int> mAnswered[2];
    std::map<uint64_t, int> mDeaths;  // BR_DEAD_BINDER by cookie
    std::map<uint64_t, int> mDeathsDone;
    int mUnansweredTransactions = 0;  // two-way transactions delivered and not yet replied to
    std::map<uint32_t, int> mStrong;
    std::map<uint32_t, int> mWeak;
    std::vector<uint64_t> mNodes;
    std::map<uint64_t, uint32_t> mDeathNotices;
    std::map<int, int> mInstalled;  // descriptors delivered and not yet closed, by number
};

}  // namespace fakedriver
