// A connection of the socket transport: two stream sockets between this process and one peer, the calls waiting
// on them, the peer's calls queued to be served, and the objects each side holds of the other.
//
// `out` carries this process's calls to the peer (and their replies), `in` the peer's calls to this process. A call
// made while serving one of the peer's two-way calls goes on the socket that call came on, tagged with it, so the
// peer's thread that waits for its reply serves it, as the driver routes a call back to a waiting thread.
//
// Reading: one thread at a time reads a socket (the one that set its `reading`), and it routes every message with
// one routine, pump(): a reply or a nested call to the waiting call it is for, a new call of the peer's to be
// served (by the reader itself when it is free to, else queued), a notice handled at once. `in` is read by the
// process's pool when it is readable and by a call nested on it while one waits; `out` by the calls waiting on it.
//
// Sending never waits for the peer: what its socket does not take at once is queued with a deadline and a byte and
// descriptor budget, drained by the pool as the peer reads. A message not taken by its deadline, a peer over
// budget, or one that breaks the framing drops the connection, and the reason is kept.
//
// Locks: mMutex guards the waiters, the reading flags and the queues; objectsMutex the export and import tables.
// Lock order: the process's objects lock, then objectsMutex; mMutex is never held with either. No lock is held
// across a call, a callback or a send that could wait.
#pragma once

#include <android/binder_ibinder.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "socket_io.h"

namespace hostbinder {

class RemoteBinder;
struct SendBuffers;

// Why a connection ended, kept for diagnostics.
enum class DropReason : uint8_t {
    kNone,        // still up
    kEnded,       // the peer closed it, or this process let it go
    kFraming,     // the peer broke the protocol
    kFlood,       // the peer sent more than is read for it
    kTimeout,     // the peer took no message within its deadline, or left one unfinished
    kOverBudget,  // what the peer made this process hold passed its budget
};
const char* dropReasonName(DropReason reason);

// What a uid's peers make this process hold, shared by all their connections.
struct PeerAccount {
    size_t connections = 0;            // accepted and made, under the process's connection lock
    size_t handshakes = 0;             // in progress, likewise
    QueueAccount queued;               // sent to them, not yet taken
    std::atomic<size_t> keptBytes{0};  // received from them, not yet served
    std::atomic<size_t> keptFds{0};
    std::atomic<size_t> heldFds{0};  // received with messages not yet whole
    std::atomic<size_t> heldBytes{0};
};

// What a connection's peer holds of this process: an object (local, or a remote relayed) and the sends counted.
struct Export {
    AIBinder* binder;  // one strong reference
    uint32_t count;
};

// A call waiting for its reply; it lives on the calling thread's stack, listed on its channel (under the
// connection's mMutex) from before its request is sent until it has its reply or gives up.
struct Waiter {
    std::condition_variable wake;
    std::vector<Message> inbox;  // a few at most; empty, it allocates nothing
    uint32_t callId = 0;
    bool waiting = false;
    Waiter* next = nullptr;  // the channel's list
    Waiter* prev = nullptr;
};

// The calls waiting on one socket: as many as threads call at once, so a list on their stacks, which costs a
// call no allocation. Under the connection's mMutex.
class WaiterList {
   public:
    void add(Waiter* waiter) {
        waiter->prev = nullptr;
        waiter->next = mHead;
        if (mHead != nullptr) mHead->prev = waiter;
        mHead = waiter;
    }
    // Unlists waiter if it is listed (a second remove does nothing).
    void remove(Waiter* waiter) {
        if (waiter->prev != nullptr) {
            waiter->prev->next = waiter->next;
        } else if (mHead == waiter) {
            mHead = waiter->next;
        } else {
            return;
        }
        if (waiter->next != nullptr) waiter->next->prev = waiter->prev;
        waiter->next = waiter->prev = nullptr;
    }
    Waiter* find(uint32_t callId) const {
        for (Waiter* w = mHead; w != nullptr; w = w->next) {
            if (w->callId == callId) return w;
        }
        return nullptr;
    }
    Waiter* head() const { return mHead; }

   private:
    Waiter* mHead = nullptr;
};

// One stream socket of a connection.
struct Channel {
    explicit Channel(QueueAccount* account) : outbox(account) {}
    ~Channel();
    uint32_t newCallId();

    int fd = -1;
    uint64_t generation = 0;  // of fd
    uint64_t token = 0;       // the pool's name for the socket; 0 while not watched; under the connection's mMutex
    Inbound inbound;          // only the thread that set `reading` touches it
    Outbox outbox;
    bool reading = false;  // under the connection's mMutex
    WaiterList waiters;    // calls waiting on this socket, under mMutex
    std::atomic<uint32_t> nextCallId{1};
};

class Connection : public std::enable_shared_from_this<Connection> {
   public:
    // Takes inFd and outFd (tracked). address: what was connected to, empty for a connection accepted.
    Connection(int inFd, int outFd, pid_t pid, uid_t uid, std::string address, std::shared_ptr<PeerAccount> account);
    ~Connection();

    // A call to the peer's export target (kControlTarget for the runtime's own requests). With answerWithinMs, a
    // peer that does not answer by then is dropped (kTimeout) and the call fails with STATUS_DEAD_OBJECT: for the
    // runtime's own requests, which the peer's runtime answers at once.
    binder_status_t call(uint32_t target, transaction_code_t code, const AParcel& request, AParcel* reply,
                         binder_flags_t flags, int answerWithinMs = -1);
    // Sends a message without a body (kRelease, kDead) without waiting.
    void sendNotice(MessageKind kind, uint32_t target, uint32_t code);
    // Drops the connection: waiting calls fail with STATUS_DEAD_OBJECT, the peer's references go, remotes reached
    // only through it die. Safe from any thread, more than once; the first reason is kept.
    void close(DropReason reason);
    bool closed() const { return mClosed.load(std::memory_order_acquire); }
    DropReason reason() const { return mReason.load(std::memory_order_acquire); }

    // The pool watches the sockets by these tokens from now on (0: it could not); false, and nothing kept, when the
    // connection has ended already or a token is 0 (it is closed then).
    bool watched(uint64_t outToken, uint64_t inToken);
    // The pool's work. A socket of the connection is readable or writable (events as epoll gives them).
    void onEvent(Channel& channel, uint32_t events);
    // Serves the calls queued for the pool, while there are.
    void serveQueued();
    // The keeper's look, each tick while a thread that read a call serves it: one served for a whole tick gets the
    // socket read by the pool meanwhile. Whether a call is served so now.
    bool keeperTick();
    // Drops the connection when a message waits past its deadline or one has been left unfinished too long.
    // Whether anything of it is still timed.
    bool checkDeadlines(SteadyTime now);

    Channel out;  // this process's calls
    Channel in;   // the peer's calls
    const pid_t peerPid;
    const uid_t peerUid;
    const std::string address;
    const std::shared_ptr<PeerAccount> account;

    // The objects each side holds of the other; see the lock order above.
    std::mutex objectsMutex;
    std::unordered_map<uint32_t, Export> exports;
    std::unordered_map<AIBinder*, uint32_t> exportIds;
    std::unordered_map<uint32_t, RemoteBinder*> imports;  // by the peer's export id; no reference held
    uint32_t nextExportId = 1;
    bool objectsClosed = false;  // nothing is exported or imported on a connection that has ended

   private:
    enum class Pump { kMine, kClaimed, kIdle, kBroken };
    // Reads channel (the caller set its `reading`) and routes what comes until a message for the caller arrives:
    // the reply of call waitingFor (kMine), or a call for the caller to serve (kClaimed: one nested in waitingFor,
    // or with waitingFor 0 a new call of the peer's that the caller may take). kIdle when nothing whole has come
    // as far as mode reads. kBroken: the connection has been dropped.
    Pump pump(Channel& channel, Inbound::Mode mode, uint32_t waitingFor, Message* message);
    // Reads `in` (the caller set its `reading`) and serves the calls that come on the thread that read them, for as
    // long as they come; then gives the socket back to the pool.
    void readIn();
    // A message for someone else: to a waiter's inbox or the queue of calls. False for one that breaks the
    // protocol (the connection goes).
    bool route(Channel& channel, Message& message);
    bool queueCall(Message& message);
    binder_status_t send(Channel& channel, const uint8_t* data, size_t size, const int* fds, size_t fdCount);
    // The thread's send buffers with room for a header and parcel (may be null: nothing) encoded for the peer; on
    // failure (*status) its exports are given back and the buffers hold the header's room only.
    SendBuffers& encode(const AParcel* parcel, binder_status_t* status);
    // Waits for call callId's reply; reader: the caller set channel's `reading` for it (the lock is not held).
    binder_status_t wait(Channel& channel, uint32_t callId, Waiter& waiter, AParcel* reply, int answerWithinMs,
                         bool reader);
    // Wakes a waiter to read channel, which nobody reads now; else gives `in` back to the pool. Under mMutex.
    void handOffLocked(Channel& channel);
    void rearmLocked(Channel& channel);
    // Runs a request (decoding it) and answers a two-way one.
    void serveMessage(Channel& channel, Message& message);
    void serveDecoded(Channel& channel, const SocketHeader& header, binder_status_t decoded, AParcel& request);
    binder_status_t control(const SocketHeader& header, const AParcel& request, AParcel* reply);
    binder_status_t takeReply(Message& message, AParcel* reply);
    void sendReply(Channel& channel, uint32_t callId, binder_status_t status, const AParcel& reply);
    // Takes the next queued call that may run now. Under mMutex.
    bool nextQueuedLocked(Message* message, bool* oneWay);
    void keptLocked(const Message& message, bool add);
    bool overKeptBudgetLocked() const;
    // `in`'s reader: what its unfinished messages hold now, counted in the account.
    void accountHeld();

    std::mutex mMutex;
    std::atomic<bool> mClosed{false};  // set once, under mMutex
    std::atomic<DropReason> mReason{DropReason::kNone};
    // Lists: an idle connection holds no storage for them.
    std::list<Message> mTwoWay;
    std::list<Message> mOneWay;
    bool mOneWayActive = false;
    bool mThrottled = false;  // `in` is not read until the queues drain
    // The serve of the thread that read a call and serves it while nobody reads `in` (0: none). Each such serve takes
    // a new turn, so that a reader whose turn the keeper took back knows the socket is another's now, even when the
    // pool's reader is serving a turn of its own meanwhile.
    uint64_t mReaderTurn = 0;
    uint64_t mServeSeq = 0;  // the last turn given
    uint64_t mTickTurn = 0;  // mReaderTurn at the keeper's last look
    size_t mKeptBytes = 0;
    size_t mKeptFds = 0;
    size_t mHeldFds = 0;  // in `in`'s unfinished messages, counted in the account
    size_t mHeldBytes = 0;
};

}  // namespace hostbinder
