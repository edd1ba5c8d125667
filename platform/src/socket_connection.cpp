#include "socket_connection.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "binder.h"
#include "parcel.h"
#include "process.h"
#include "socket.h"
#include "socket_process.h"
#include "transport.h"

namespace hostbinder {
namespace {

// Messages waiting for one waiting call (its reply, calls nested in it).
constexpr size_t kMaxInbox = 8;
constexpr int kStayingReaderMs = 200;

// The call being served on a thread: where it came from, so calls back to that peer nest in it.
struct Frame {
    Connection* connection;
    Channel* channel;
    uint32_t callId;
    Frame* outer;
};
thread_local Frame* tFrame = nullptr;
// Calls this thread serves now, nested in one another.
thread_local int tServeDepth = 0;

// What a thread sends, kept for reuse; only used between encoding a message and its send. Released through a key,
// after the thread's C++ thread-local destructors, so calls from those still find it (a later call makes it anew,
// released in turn). Each is also listed process-wide: leak checkers that cannot see a thread's own storage still
// see them.
}  // namespace

struct SendBuffers {
    std::vector<uint8_t> bytes;
    std::vector<int> fds;
    std::vector<uint32_t> exported;
};

namespace {

thread_local SendBuffers* tSendBuffers = nullptr;
pthread_key_t gSendBuffersKey;
std::mutex gSendBuffersMutex;
std::set<SendBuffers*>* gSendBuffers = new std::set<SendBuffers*>;

SendBuffers& sendBuffers() {
    static const bool keyMade = pthread_key_create(&gSendBuffersKey, [](void* buffers) {
                                    {
                                        std::lock_guard<std::mutex> lock(gSendBuffersMutex);
                                        gSendBuffers->erase(static_cast<SendBuffers*>(buffers));
                                    }
                                    delete static_cast<SendBuffers*>(buffers);
                                    tSendBuffers = nullptr;
                                }) == 0;
    if (tSendBuffers == nullptr) {
        tSendBuffers = new SendBuffers;
        std::lock_guard<std::mutex> lock(gSendBuffersMutex);
        gSendBuffers->insert(tSendBuffers);
        if (keyMade) pthread_setspecific(gSendBuffersKey, tSendBuffers);
    }
    return *tSendBuffers;
}

}  // namespace

const char* dropReasonName(DropReason reason) {
    switch (reason) {
        case DropReason::kNone:
            return "up";
        case DropReason::kEnded:
            return "ended";
        case DropReason::kFraming:
            return "framing";
        case DropReason::kFlood:
            return "flood";
        case DropReason::kTimeout:
            return "timeout";
        case DropReason::kOverBudget:
            return "over budget";
    }
    return "unknown";
}

Channel::~Channel() { closeTrackedFd(fd, generation); }

uint32_t Channel::newCallId() {
    uint32_t id;
    do id = nextCallId.fetch_add(1, std::memory_order_relaxed);
    while (id == 0);
    return id;
}

Connection::Connection(int inFd, int outFd, pid_t pid, uid_t uid, std::string address,
                       std::shared_ptr<PeerAccount> peerAccount)
    : out(peerAccount != nullptr ? &peerAccount->queued : nullptr),
      in(peerAccount != nullptr ? &peerAccount->queued : nullptr),
      peerPid(pid),
      peerUid(uid),
      address(std::move(address)),
      account(std::move(peerAccount)) {
    const uint64_t generation = fdGeneration();
    for (Channel* channel : {&in, &out}) {
        channel->generation = channel->inbound.generation = channel->outbox.generation = generation;
    }
    in.fd = inFd;
    out.fd = outFd;
    // A thread staying on `in` gives it back to the pool after this long without a message; a call waiting on
    // either socket looks at its deadline as often.
    timeval timeout{0, kStayingReaderMs * 1000};
    setsockopt(inFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(outFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

Connection::~Connection() {
    // Whatever a closed connection still counted (an unfinished message) goes back.
    if (account != nullptr) {
        account->heldFds.fetch_sub(mHeldFds);
        account->heldBytes.fetch_sub(mHeldBytes);
    }
}

// ---- Sending -----------------------------------------------------------------------------------------------------

binder_status_t Connection::send(Channel& channel, const uint8_t* data, size_t size, const int* fds, size_t fdCount) {
    if (closed()) return STATUS_DEAD_OBJECT;
    static const Outbox::Budget kBudget{kPerConnectionQueuedBytes, kPerConnectionQueuedFds, kPerUidQueuedBytes,
                                        kPerUidQueuedFds};
    switch (channel.outbox.send(channel.fd, data, size, fds, fdCount, std::chrono::milliseconds(kSendDeadlineMs),
                                kBudget)) {
        case Outbox::Sent::kSent:
            return STATUS_OK;
        case Outbox::Sent::kQueued: {
            {
                std::lock_guard<std::mutex> lock(mMutex);
                rearmLocked(channel);
            }
            SocketProcess::get().needKeeper();
            return STATUS_OK;
        }
        case Outbox::Sent::kOverBudget:
            close(DropReason::kOverBudget);
            return STATUS_DEAD_OBJECT;
        case Outbox::Sent::kFailed:
            break;
    }
    close(DropReason::kEnded);
    return STATUS_DEAD_OBJECT;
}

void Connection::sendNotice(MessageKind kind, uint32_t target, uint32_t code) {
    std::vector<uint8_t> bytes(sizeof(SocketHeader));
    putHeader(&bytes, kind, 0, 0, 0, target, code, 0);
    (void)send(out, bytes.data(), bytes.size(), nullptr, 0);
}

SendBuffers& Connection::encode(const AParcel* parcel, binder_status_t* status) {
    SendBuffers& buffers = sendBuffers();
    buffers.bytes.resize(sizeof(SocketHeader));
    buffers.fds.clear();
    buffers.exported.clear();
    *status = parcel != nullptr ? encodeForPeer(*this, *parcel, &buffers.bytes, &buffers.fds, &buffers.exported)
                                : STATUS_OK;
    if (*status != STATUS_OK) {
        undoExports(*this, buffers.exported);
        buffers.exported.clear();
        buffers.bytes.resize(sizeof(SocketHeader));
        buffers.fds.clear();
    }
    return buffers;
}

binder_status_t Connection::call(uint32_t target, transaction_code_t code, const AParcel& request, AParcel* reply,
                                 binder_flags_t flags, int answerWithinMs) {
    const bool oneWay = (flags & FLAG_ONEWAY) != 0;
    Channel* channel = &out;
    uint32_t parent = 0;
    // A call back to the peer whose two-way call this thread serves goes where that call came from, so the peer's
    // thread that waits for it serves this one. The sender of a one-way call waits for nothing: a call back from its
    // handler goes as any other.
    if (!oneWay && tFrame != nullptr && tFrame->connection == this && tFrame->callId != 0) {
        channel = tFrame->channel;
        parent = tFrame->callId;
    }
    binder_status_t encoded;
    SendBuffers& buffers = encode(&request, &encoded);
    if (encoded != STATUS_OK) return encoded;
    std::vector<uint8_t>& bytes = buffers.bytes;
    std::vector<int>& fds = buffers.fds;
    if (oneWay) {
        putHeader(&bytes, MessageKind::kRequest, fds.size(), 0, 0, target, code, flags);
        return send(*channel, bytes.data(), bytes.size(), fds.data(), fds.size());
    }
    Waiter waiter;
    const uint32_t callId = channel->newCallId();
    waiter.callId = callId;
    bool ended;
    bool reader = false;
    {
        // Listed, and the socket's reader when nobody reads it, under one lock: the wait reads at once.
        std::lock_guard<std::mutex> lock(mMutex);
        ended = mClosed;
        if (!ended) {
            channel->waiters.add(&waiter);
            reader = !channel->reading;
            channel->reading = true;
        }
    }
    if (ended) {
        undoExports(*this, buffers.exported);
        return STATUS_DEAD_OBJECT;
    }
    putHeader(&bytes, MessageKind::kRequest, fds.size(), callId, parent, target, code, flags);
    // A failed send has closed the connection: the wait sees it.
    (void)send(*channel, bytes.data(), bytes.size(), fds.data(), fds.size());
    return wait(*channel, callId, waiter, reply, answerWithinMs, reader);
}

void Connection::sendReply(Channel& channel, uint32_t callId, binder_status_t status, const AParcel& reply) {
    binder_status_t encoded = STATUS_OK;
    SendBuffers& buffers = encode(status == STATUS_OK ? &reply : nullptr, &encoded);
    if (status == STATUS_OK) status = encoded;
    std::vector<uint8_t>& bytes = buffers.bytes;
    std::vector<int>& fds = buffers.fds;
    putHeader(&bytes, MessageKind::kReply, fds.size(), callId, 0, 0, static_cast<uint32_t>(status), 0);
    (void)send(channel, bytes.data(), bytes.size(), fds.data(), fds.size());
}

// ---- Reading and routing -----------------------------------------------------------------------------------------

void Connection::accountHeld() {
    if (account == nullptr) return;
    const size_t fds = in.inbound.heldFds();
    const size_t bytes = in.inbound.heldBytes();
    account->heldFds.fetch_add(fds - mHeldFds);  // modulo arithmetic: a decrease subtracts
    account->heldBytes.fetch_add(bytes - mHeldBytes);
    mHeldFds = fds;
    mHeldBytes = bytes;
}

Connection::Pump Connection::pump(Channel& channel, Inbound::Mode mode, uint32_t waitingFor, Message* message) {
    for (;;) {
        const Inbound::Read read = channel.inbound.next(channel.fd, mode, message);
        if (&channel == &in) accountHeld();
        if (mode == Inbound::Mode::kNonBlocking || mode == Inbound::Mode::kWaitOnce) mode = Inbound::Mode::kBuffered;
        switch (read) {
            case Inbound::Read::kEnded:
                close(DropReason::kEnded);
                return Pump::kBroken;
            case Inbound::Read::kBroken:
                close(DropReason::kFraming);
                return Pump::kBroken;
            case Inbound::Read::kMore:
                // Over the uid's budget, the connections that hold unfinished messages go, not the others.
                if (account != nullptr && (mHeldFds > 0 || mHeldBytes > 0) &&
                    (account->heldFds.load() > kPerUidHeldFds || account->heldBytes.load() > kPerUidHeldBytes)) {
                    close(DropReason::kOverBudget);
                    return Pump::kBroken;
                }
                if (channel.inbound.partial()) SocketProcess::get().needKeeper();
                return Pump::kIdle;
            case Inbound::Read::kMessage:
                break;
        }
        const SocketHeader& header = message->header;
        const MessageKind kind = message->kind();
        if (waitingFor != 0 && kind == MessageKind::kReply && header.callId == waitingFor) return Pump::kMine;
        if (kind == MessageKind::kRequest && !message->oneWay() && waitingFor != 0 && header.parent == waitingFor) {
            return Pump::kClaimed;
        }
        if (waitingFor == 0 && kind == MessageKind::kRequest && header.parent == 0 && &channel == &in) {
            std::lock_guard<std::mutex> lock(mMutex);
            // One-way calls run one at a time, in the order sent: the reader takes one only when none runs or waits.
            const bool free = !message->oneWay() || (!mOneWayActive && mOneWay.empty());
            if (free) {
                if (message->oneWay()) mOneWayActive = true;
                return Pump::kClaimed;
            }
        }
        if (!route(channel, *message)) {
            if (!closed()) close(DropReason::kFraming);
            return Pump::kBroken;
        }
    }
}

bool Connection::route(Channel& channel, Message& message) {
    const SocketHeader& header = message.header;
    switch (message.kind()) {
        case MessageKind::kRelease:
            return header.size == 0 && peerReleased(*this, header.target, header.code);
        case MessageKind::kDead:
            if (header.size != 0) return false;
            peerRelayDied(*this, header.target);
            return true;
        case MessageKind::kReply:
        case MessageKind::kRequest: {
            const bool reply = message.kind() == MessageKind::kReply;
            if (!reply && header.parent == 0) {
                // Calls not nested in one of ours come only on the peer's own socket.
                return &channel == &in && queueCall(message);
            }
            std::lock_guard<std::mutex> lock(mMutex);
            Waiter* waiter = channel.waiters.find(reply ? header.callId : header.parent);
            if (waiter == nullptr || waiter->inbox.size() >= kMaxInbox || (!reply && message.oneWay())) return false;
            message.keep();
            waiter->inbox.push_back(std::move(message));
            waiter->wake.notify_one();
            return true;
        }
        default:
            return false;
    }
}

void Connection::keptLocked(const Message& message, bool add) {
    const size_t bytes = message.keptBytes();
    const size_t fds = message.fds.size();
    if (add) {
        mKeptBytes += bytes;
        mKeptFds += fds;
        if (account != nullptr) {
            account->keptBytes.fetch_add(bytes);
            account->keptFds.fetch_add(fds);
        }
    } else {
        mKeptBytes -= bytes;
        mKeptFds -= fds;
        if (account != nullptr) {
            account->keptBytes.fetch_sub(bytes);
            account->keptFds.fetch_sub(fds);
        }
    }
}

bool Connection::overKeptBudgetLocked() const {
    if (mTwoWay.size() + mOneWay.size() >= kQueueSoftLimit || mKeptBytes > kPerConnectionKeptBytes ||
        mKeptFds > kPerConnectionKeptFds) {
        return true;
    }
    return account != nullptr &&
           (account->keptBytes.load() > kPerUidKeptBytes || account->keptFds.load() > kPerUidKeptFds);
}

bool Connection::queueCall(Message& message) {
    const bool oneWay = message.oneWay();
    bool schedule;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mClosed) return true;
        if (mTwoWay.size() + mOneWay.size() >= kQueueHardLimit) {
            mReason.store(DropReason::kFlood, std::memory_order_release);
            return false;
        }
        message.keep();
        keptLocked(message, true);
        (oneWay ? mOneWay : mTwoWay).push_back(std::move(message));
        // A queued one-way call waits for the one running, whose thread takes it next.
        schedule = !oneWay || !mOneWayActive;
        if (overKeptBudgetLocked()) mThrottled = true;
    }
    if (schedule) SocketProcess::get().scheduleQueued(shared_from_this());
    return true;
}

bool Connection::nextQueuedLocked(Message* message, bool* oneWay) {
    std::list<Message>* queue = nullptr;
    if (!mTwoWay.empty()) {
        queue = &mTwoWay;
        *oneWay = false;
    } else if (!mOneWay.empty() && !mOneWayActive) {
        queue = &mOneWay;
        *oneWay = true;
        mOneWayActive = true;
    } else {
        return false;
    }
    *message = std::move(queue->front());
    queue->pop_front();
    keptLocked(*message, false);
    if (mThrottled && ((mTwoWay.empty() && mOneWay.empty()) || !overKeptBudgetLocked())) {
        mThrottled = false;
        rearmLocked(in);
    }
    return true;
}

void Connection::rearmLocked(Channel& channel) {
    if (mClosed || channel.token == 0) return;
    uint32_t events = 0;
    if (&channel == &in && !in.reading && !mThrottled) events |= EPOLLIN;
    if (!channel.outbox.empty()) events |= EPOLLOUT;
    SocketProcess::get().rearm(channel, events);
}

void Connection::handOffLocked(Channel& channel) {
    for (Waiter* waiter = channel.waiters.head(); waiter != nullptr; waiter = waiter->next) {
        if (waiter->waiting) {
            waiter->wake.notify_one();
            return;
        }
    }
    if (&channel != &in) return;
    rearmLocked(in);
    // What has been read already raises no event: a pool thread takes it.
    if (in.inbound.buffered() && !mClosed) SocketProcess::get().scheduleQueued(shared_from_this());
}

// ---- Waiting and serving -----------------------------------------------------------------------------------------

binder_status_t Connection::takeReply(Message& message, AParcel* reply) {
    const auto status = static_cast<binder_status_t>(message.header.code);
    if (status != STATUS_OK) return status;
    return decodeFromPeer(*this, message, reply);
}

binder_status_t Connection::wait(Channel& channel, uint32_t callId, Waiter& waiter, AParcel* reply, int answerWithinMs,
                                 bool reader) {
    const bool bounded = answerWithinMs >= 0;
    const SteadyTime deadline =
            bounded ? std::chrono::steady_clock::now() + std::chrono::milliseconds(answerWithinMs) : SteadyTime{};
    std::unique_lock<std::mutex> lock(mMutex, std::defer_lock);
    if (!reader) lock.lock();
    for (;;) {
        // The first turn of a call that set the socket's `reading` itself reads at once, the lock not held.
        if (!reader) {
            if (bounded && std::chrono::steady_clock::now() >= deadline && !mClosed) {
                channel.waiters.remove(&waiter);
                lock.unlock();
                close(DropReason::kTimeout);
                return STATUS_DEAD_OBJECT;
            }
            if (!waiter.inbox.empty()) {
                Message message = std::move(waiter.inbox.front());
                waiter.inbox.erase(waiter.inbox.begin());
                if (message.kind() == MessageKind::kReply) {
                    channel.waiters.remove(&waiter);
                    // A call nested in this one that came after its reply was made in a call that had ended: the
                    // peer broke the protocol, as when such a call comes once the reply has been taken.
                    const bool strayCalls = !waiter.inbox.empty();
                    // A reader that let the socket go may have chosen this call to read on: another must now.
                    if (!channel.reading) handOffLocked(channel);
                    lock.unlock();
                    if (strayCalls) close(DropReason::kFraming);
                    return takeReply(message, reply);
                }
                // A call nested in this one, served here: the socket is read by another meanwhile.
                if (!channel.reading) handOffLocked(channel);
                lock.unlock();
                serveMessage(channel, message);
                lock.lock();
                continue;
            }
            if (mClosed) {
                channel.waiters.remove(&waiter);
                return STATUS_DEAD_OBJECT;
            }
            if (channel.reading) {
                waiter.waiting = true;
                if (bounded) {
                    waiter.wake.wait_until(lock, deadline);
                } else {
                    waiter.wake.wait(lock);
                }
                waiter.waiting = false;
                continue;
            }
            channel.reading = true;
            lock.unlock();
        }
        reader = false;
        Message message;
        const Pump pumped = pump(channel, Inbound::Mode::kBlocking, callId, &message);
        if (pumped == Pump::kMine) {
            // Read in place: the socket is not read again until this thread lets it go.
            const binder_status_t status = takeReply(message, reply);
            lock.lock();
            channel.reading = false;
            channel.waiters.remove(&waiter);
            handOffLocked(channel);
            return status;
        }
        if (pumped == Pump::kClaimed) {
            AParcel request;
            const binder_status_t decoded = decodeFromPeer(*this, message, &request);
            lock.lock();
            channel.reading = false;
            handOffLocked(channel);
            lock.unlock();
            serveDecoded(channel, message.header, decoded, request);
            // The binders it brought go before the lock is taken: a remote's last release is a send, which may
            // drop the connection, which takes the lock.
            request.clear();
            lock.lock();
            continue;
        }
        // Nothing whole came within the socket's receive timeout. A reply stuck behind a message the peer left
        // unfinished never comes: the peer goes at the unfinished-message bound, as when nobody waits.
        const bool stuck = pumped == Pump::kIdle && channel.inbound.partial() &&
                           std::chrono::steady_clock::now() - channel.inbound.partialSince() >=
                                   std::chrono::milliseconds(kUnfinishedMessageMs);
        lock.lock();
        channel.reading = false;
        if (stuck) {
            lock.unlock();
            close(DropReason::kTimeout);
            lock.lock();
        }
        continue;
    }
}

void Connection::onEvent(Channel& channel, uint32_t events) {
    const bool hungUp = (events & (EPOLLERR | EPOLLHUP)) != 0;
    // The peer's end of `out` has gone: so has the peer. (`in`'s end is seen when it is read.)
    if ((&channel == &out && hungUp) || ((events & EPOLLOUT) != 0 && !channel.outbox.drain(channel.fd))) {
        close(DropReason::kEnded);
        return;
    }
    if (&channel == &in && (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mClosed) return;
            if (in.reading || mThrottled) {
                // A hang-up would come back at once: whoever lets `in` go asks again.
                if (!hungUp) rearmLocked(in);
                return;
            }
            in.reading = true;
        }
        readIn();
        serveQueued();
        return;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    rearmLocked(channel);
}

void Connection::readIn() {
    SocketProcess& process = SocketProcess::get();
    // Staying: reading the socket blocking (up to its receive timeout) rather than through the pool, while calls
    // keep coming and another thread waits for the process's other sockets.
    bool staying = false;
    bool watched = false;  // by the keeper, while a call is served with nobody reading
    for (;;) {
        Message message;
        // Staying, one read waits; a message it leaves unfinished is not waited for, so a peer that trickles keeps
        // no thread (the pool and the unfinished-message bound take it).
        const Pump pumped = pump(in, staying ? Inbound::Mode::kWaitOnce : Inbound::Mode::kNonBlocking, 0, &message);
        if (pumped == Pump::kBroken) break;
        std::unique_lock<std::mutex> lock(mMutex);
        if (pumped == Pump::kIdle) {
            if (!staying && !mClosed && !mThrottled && !in.inbound.partial() && process.othersPolling()) {
                staying = true;
                continue;
            }
            // Nothing came for a whole receive timeout: an idle connection keeps no read buffer.
            if (staying && !in.inbound.partial()) in.inbound.releaseBuffer();
            in.reading = false;
            handOffLocked(in);
            break;
        }
        lock.unlock();
        AParcel request;
        const binder_status_t decoded = decodeFromPeer(*this, message, &request);
        const bool oneWay = message.oneWay();
        lock.lock();
        // Nobody reads while it is served: a call back nested in it reads for itself, and the keeper gives the
        // socket to the pool should the call take long (a handler may wait for what a later call brings). A
        // two-way call that has come behind it already goes to the pool at once.
        in.reading = false;
        bool handed = false;
        uint64_t turn = 0;
        if (!oneWay && in.inbound.buffered()) {
            handOffLocked(in);
            handed = true;
        } else {
            turn = mReaderTurn = ++mServeSeq;
        }
        lock.unlock();
        if (!handed && !watched) watched = process.watchReader(shared_from_this());
        serveDecoded(in, message.header, decoded, request);
        request.clear();  // unlocked, as in wait()
        lock.lock();
        if (oneWay) mOneWayActive = false;
        if (!handed) {
            // The keeper took the turn back and gave the socket to the pool, whose reader may hold a turn of its own.
            handed = mReaderTurn != turn;
            if (!handed) mReaderTurn = 0;
        }
        // Back to the socket, unless the pool has it now or another thread reads it.
        if (handed || in.reading || mClosed) break;
        in.reading = true;
    }
    if (watched) process.unwatchReader(this);
}

bool Connection::keeperTick() {
    std::lock_guard<std::mutex> lock(mMutex);
    const bool stuck = mReaderTurn != 0 && !mClosed && !in.reading && mTickTurn == mReaderTurn;
    mTickTurn = mReaderTurn;
    if (stuck) {
        mReaderTurn = 0;
        handOffLocked(in);
    }
    return mReaderTurn != 0;
}

void Connection::serveQueued() {
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
        if (mClosed) return;
        Message message;
        bool oneWay = false;
        if (nextQueuedLocked(&message, &oneWay)) {
            lock.unlock();
            serveMessage(in, message);
            lock.lock();
            if (oneWay) mOneWayActive = false;
            continue;
        }
        // Messages read already but not yet routed (a reader left them behind): routed here, a call taken.
        if (in.reading || !in.inbound.buffered()) return;
        in.reading = true;
        lock.unlock();
        readIn();
        lock.lock();
    }
}

void Connection::serveMessage(Channel& channel, Message& message) {
    AParcel request;
    const binder_status_t decoded = decodeFromPeer(*this, message, &request);
    serveDecoded(channel, message.header, decoded, request);
    request.clear();
}

void Connection::serveDecoded(Channel& channel, const SocketHeader& header, binder_status_t decoded, AParcel& request) {
    const bool oneWay = (header.flags & FLAG_ONEWAY) != 0;
    AParcel reply;
    binder_status_t status = decoded;
    // As deep as the driver's threads nest, and no deeper: a peer cannot grow this thread's stack without bound.
    if (status == STATUS_OK && tServeDepth >= kMaxServeDepth) status = STATUS_FAILED_TRANSACTION;
    if (status == STATUS_OK) {
        // A one-way call, as over the driver, names the sender's uid but no pid.
        const CallingScope calling(oneWay ? 0 : peerPid, peerUid);
        Frame frame{this, &channel, header.callId, tFrame};
        tFrame = &frame;
        ++tServeDepth;
        request.setDataPosition(0);
        if (header.target == kControlTarget) {
            status = control(header, request, &reply);
        } else {
            AIBinder* binder = exportedObject(*this, header.target);
            // An object the peer was never given, or has given back.
            status = binder != nullptr ? STATUS_OK : STATUS_FAILED_TRANSACTION;
            // A relayed call reaches the owner in this process's name: it is made only for peers that may act as this
            // process does (its uid, or root), so that passing an object on never lends the passer's identity.
            if (binder != nullptr && binder->asRemote() != nullptr && peerUid != geteuid() && peerUid != 0) {
                status = STATUS_PERMISSION_DENIED;
            }
            if (status == STATUS_OK) status = serveIncoming(binder, header.code, request, &reply, header.flags);
            if (binder != nullptr) binder->decStrong();
        }
        --tServeDepth;
        tFrame = frame.outer;
    }
    if (!oneWay) sendReply(channel, header.callId, status, reply);
}

binder_status_t Connection::control(const SocketHeader& header, const AParcel& request, AParcel* reply) {
    if (header.code != kAttachCode) return STATUS_UNKNOWN_TRANSACTION;
    ObjectKey key;
    uint64_t halves[2];
    if (request.readValue(&halves[0]) != STATUS_OK || request.readValue(&halves[1]) != STATUS_OK) {
        return STATUS_BAD_VALUE;
    }
    std::memcpy(key.data(), halves, key.size());
    uint32_t id = 0;
    if (binder_status_t status = attachForPeer(*this, key, &id); status != STATUS_OK) return status;
    const binder_status_t status = reply->writeValue<int32_t>(static_cast<int32_t>(id));
    if (status != STATUS_OK) (void)peerReleased(*this, id, 1);
    return status;
}

// ---- Ending ------------------------------------------------------------------------------------------------------

bool Connection::watched(uint64_t outToken, uint64_t inToken) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mClosed && outToken != 0 && inToken != 0) {
            out.token = outToken;
            in.token = inToken;
            rearmLocked(in);
            rearmLocked(out);
            return true;
        }
    }
    close(DropReason::kEnded);
    return false;
}

bool Connection::checkDeadlines(SteadyTime now) {
    bool timed = false;
    for (Channel* channel : {&in, &out}) {
        SteadyTime when;
        if (channel->outbox.deadline(&when)) {
            if (when <= now) {
                close(DropReason::kTimeout);
                return false;
            }
            timed = true;
        }
    }
    {
        // An unfinished message is looked at only while nobody reads: the reader owns the socket's state.
        std::lock_guard<std::mutex> lock(mMutex);
        if (mClosed || in.reading || !in.inbound.partial()) return timed;
        if (now - in.inbound.partialSince() < std::chrono::milliseconds(kUnfinishedMessageMs)) return true;
    }
    close(DropReason::kTimeout);
    return false;
}

void Connection::close(DropReason reason) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mClosed) return;
        DropReason none = DropReason::kNone;
        mReason.compare_exchange_strong(none, reason, std::memory_order_acq_rel);
        mClosed.store(true, std::memory_order_release);
        // Wakes whoever reads either socket: each sees the end.
        if (in.fd >= 0) shutdown(in.fd, SHUT_RDWR);
        if (out.fd >= 0) shutdown(out.fd, SHUT_RDWR);
        for (Channel* channel : {&in, &out}) {
            for (Waiter* waiter = channel->waiters.head(); waiter != nullptr; waiter = waiter->next) {
                waiter->wake.notify_one();
            }
        }
        for (std::list<Message>* queue : {&mTwoWay, &mOneWay}) {
            for (const Message& message : *queue) keptLocked(message, false);
            queue->clear();
        }
    }
    SocketProcess& process = SocketProcess::get();
    for (Channel* channel : {&in, &out}) {
        uint64_t token;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            token = channel->token;
            channel->token = 0;
        }
        process.unwatch(channel->fd, token);
    }
    in.outbox.clear();
    out.outbox.clear();
    process.connectionClosed(*this);
    connectionObjectsGone(*this);
}

}  // namespace hostbinder
