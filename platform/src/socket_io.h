// One stream socket of the socket transport: the descriptors this runtime opened, framing what arrives into
// messages, and an outgoing queue that never makes a sender wait for its peer.
//
// Descriptors: every descriptor the transport opens or receives is tracked with the process generation it
// belongs to, so that a forked child closes the parent's (which it cannot use) and never closes a descriptor
// number that it has opened since under the same name.
//
// Threads: an Inbound is read by one thread at a time (its owner says which); an Outbox may be used from any
// thread, and its lock is held only across non-blocking sends.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <vector>

#include "socket_wire.h"

namespace hostbinder {

using SteadyTime = std::chrono::steady_clock::time_point;

// ---- Descriptors -------------------------------------------------------------------------------------------------

// Registers fd (ignored when negative) as this runtime's, for the current generation; returns fd.
int trackFd(int fd);
// Closes fd if it is still tracked for generation; a descriptor of an earlier generation is not this process's.
void closeTrackedFd(int fd, uint64_t generation);
// Forgets fd, which now belongs to someone else (a parcel, a caller).
void untrackFd(int fd);
// The generation descriptors are tracked under now; a forked child starts a new one.
uint64_t fdGeneration();

// ---- Messages ----------------------------------------------------------------------------------------------------

// A message read from a socket. body views the reader's buffer until keep() copies it, which a message handed to
// another thread needs; the descriptors are the message's own (tracked) until taken.
struct Message {
    SocketHeader header{};
    const uint8_t* body = nullptr;
    std::vector<uint8_t> storage;
    std::vector<int> fds;
    uint64_t generation = 0;  // of the descriptors

    Message() = default;
    Message(Message&& other) noexcept { *this = std::move(other); }
    Message& operator=(Message&& other) noexcept;
    ~Message();
    void keep();
    // Hands the descriptors to the caller (untracked): they are the caller's to close.
    std::vector<int> takeFds();
    MessageKind kind() const { return static_cast<MessageKind>(header.kind); }
    bool oneWay() const { return (header.flags & FLAG_ONEWAY) != 0; }
    // What keeping the message costs: its body's bytes.
    size_t keptBytes() const { return storage.size(); }
};

// What arrives on one socket, cut into messages.
class Inbound {
   public:
    enum class Read { kMessage, kMore, kEnded, kBroken };
    // How next() may read: waiting until a message is whole; waiting for one read only; once without waiting; or
    // not at all (only what has been read already).
    enum class Mode { kBlocking, kWaitOnce, kNonBlocking, kBuffered };

    Inbound() = default;
    Inbound(const Inbound&) = delete;
    Inbound& operator=(const Inbound&) = delete;
    ~Inbound();
    // Takes what other has read and not yet returned (a handshake's socket becoming a connection's).
    void takeFrom(Inbound& other);
    // The next whole message. kMore: nothing whole yet (never when blocking); kEnded: end of file or an error;
    // kBroken: the peer broke the framing. The message's body views the buffer until the next call.
    Read next(int fd, Mode mode, Message* message);
    // Bytes or descriptors that came without completing a message.
    bool partial() const { return mEnd > mBegin || !mFds.empty(); }
    // Since when partial() has held (valid while it does).
    SteadyTime partialSince() const { return mPartialSince; }
    size_t heldFds() const { return mFds.size(); }
    // Bytes read and not yet returned in a message.
    size_t heldBytes() const { return mEnd - mBegin; }
    // The header of the message being read, once its bytes have come.
    bool peekHeader(SocketHeader* header) const;
    // A whole message (or a framing error) is among what has been read already: next() returns it without reading.
    bool buffered() const;
    // Gives the read buffer's memory back; only while nothing unfinished is held (!partial()).
    void releaseBuffer();

    uint64_t generation = fdGeneration();  // of the descriptors it holds

   private:
    Read nextRead(int fd, Mode mode, Message* message);
    // Since when partial() holds, once something unfinished is left after a read or a message taken.
    void stampPartial();
    Read parse(Message* message);
    // One recvmsg; false at end of file, an error or would-block (*wouldBlock set then).
    bool receive(int fd, bool blocking, bool* wouldBlock);

    std::vector<uint8_t> mBuffer;
    size_t mBegin = 0;
    size_t mEnd = 0;
    std::vector<int> mFds;  // received, not yet given to a message
    SteadyTime mPartialSince{};
    bool mPartialBegun = false;
    bool mFilled = false;  // the last read filled all the room it had: more is likely waiting  // an unfinished message
                           // may have begun since next() last stamped mPartialSince
};

// Bytes and descriptors queued by several outboxes (all those to one peer uid), against a shared budget.
struct QueueAccount {
    std::atomic<size_t> bytes{0};
    std::atomic<size_t> fds{0};
};

// What a socket's peer has not taken yet, oldest first, with a deadline for each message.
class Outbox {
   public:
    enum class Sent { kSent, kQueued, kFailed, kOverBudget };
    struct Budget {
        size_t bytes;  // this outbox's
        size_t fds;
        size_t sharedBytes;  // the account's
        size_t sharedFds;
    };

    explicit Outbox(QueueAccount* account = nullptr) : mAccount(account) {}
    ~Outbox();
    // Sends a whole message (fds with its first byte) without waiting: what the socket does not take at once is
    // queued (the descriptors duplicated), to be taken within deadline of now. kOverBudget when queueing it would
    // pass budget; kFailed when the socket has failed. When the socket takes it all at once nothing is copied or
    // allocated and no clock is read.
    Sent send(int fd, const uint8_t* data, size_t size, const int* fds, size_t fdCount,
              std::chrono::milliseconds deadline, const Budget& budget);
    // Sends what is queued until the socket would block. False when the socket has failed.
    bool drain(int fd);
    bool empty();
    // The deadline of the oldest message queued, when one is.
    bool deadline(SteadyTime* when);
    // What is queued now.
    size_t queuedBytes();
    size_t queuedFds();
    // Drops whatever is queued, closing its descriptors.
    void clear();

    uint64_t generation = fdGeneration();  // of the descriptors it duplicated

   private:
    struct Pending {
        std::vector<uint8_t> bytes;
        size_t offset = 0;
        std::vector<int> fds;  // sent with the first byte; empty once sent
        SteadyTime deadline;
    };
    // Sends from data until done or the socket would block; -1 on failure, else the bytes sent.
    static ssize_t sendSome(int fd, const uint8_t* data, size_t size, const int* fds, size_t fdCount);
    void clearLocked();

    void charge(ptrdiff_t bytes, ptrdiff_t fds);

    QueueAccount* const mAccount;
    std::mutex mMutex;
    std::list<Pending> mQueue;  // a list: an idle socket holds no storage for it
    size_t mBytes = 0;
    size_t mFds = 0;
};

}  // namespace hostbinder
