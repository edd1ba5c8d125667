/*
 * Moves framed messages and their file descriptors over a stream socket for two users: a reader
 * that cuts the byte stream into messages, and a sender that queues what the socket will not take.
 * Every descriptor received or duplicated here goes into one process-wide table with the fork
 * generation it belongs to, and is closed only if that entry still matches. Inbound::next() parses
 * what is buffered before it reads, and a message's body points into that buffer until keep()
 * copies it. Outbox::send() tries the socket first and queues the rest, which drain() later writes
 * in order.
 */
#include "socket_io.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <unordered_map>

namespace hostbinder {
namespace {

// A read buffer starts small (a small call fits), doubles while reads fill it, up to kReadChunk; a message larger
// than it is given room for its whole as its bytes come.
constexpr size_t kFirstRead = 1024;
// Reads alone double the buffer only up to this size; beyond it, growth follows the size that a
// message's header gives.
constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kMinRoom = 256;
constexpr size_t kKeptReadBuffer = 64 * 1024;

// Never destroyed: descriptors are closed by threads that may outlive static destruction.
std::mutex& fdMutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}
// Maps each tracked descriptor to the generation it was tracked in. Use it only with fdMutex held.
std::unordered_map<int, uint64_t>& fdTable() {
    static auto* table = new std::unordered_map<int, uint64_t>;
    return *table;
}
// Goes up by one in each forked child, so objects copied from the parent carry a generation that
// no longer matches any entry the child makes.
std::atomic<uint64_t> gGeneration{1};

// Runs in the child with fdMutex already held by the prepare handler, so the table cannot be
// caught half changed. Closing the copies matters because a socket stays open to its peer while
// any process still holds it.
void forkedChild() {
    // Every tracked descriptor is the parent's: its connections are never touched again here.
    for (const auto& [fd, generation] : fdTable()) ::close(fd);
    fdTable().clear();
    gGeneration.fetch_add(1);
    fdMutex().unlock();
}

void installForkHandlers() {
    // The static's initializer runs once even when threads race here, so the handlers are
    // registered a single time.
    static const bool installed = [] {
        pthread_atfork([] { fdMutex().lock(); }, [] { fdMutex().unlock(); }, forkedChild);
        return true;
    }();
    (void)installed;
}

}  // namespace

// A negative descriptor passes through untouched, so a call that may fail can be wrapped directly,
// as Outbox::send() does with fcntl.
int trackFd(int fd) {
    if (fd < 0) return fd;
    installForkHandlers();
    std::lock_guard<std::mutex> lock(fdMutex());
    fdTable()[fd] = gGeneration.load();
    return fd;
}

// Does nothing unless fd is tracked under this very generation, so an object copied by fork cannot
// close a number the child has since reused.
void closeTrackedFd(int fd, uint64_t generation) {
    if (fd < 0) return;
    {
        std::lock_guard<std::mutex> lock(fdMutex());
        auto it = fdTable().find(fd);
        if (it == fdTable().end() || it->second != generation) return;
        // The entry goes before the close: once closed, the number may be handed to another
        // thread, whose new entry must not be the one erased.
        fdTable().erase(it);
    }
    ::close(fd);
}

// Gives up ownership without closing: from here on closeTrackedFd ignores the number and a forked
// child leaves it open.
void untrackFd(int fd) {
    std::lock_guard<std::mutex> lock(fdMutex());
    fdTable().erase(fd);
}

uint64_t fdGeneration() {
    installForkHandlers();
    return gGeneration.load();
}

// ---- Message -----------------------------------------------------------------------------------------------------

Message& Message::operator=(Message&& other) noexcept {
    // The descriptors held so far are closed under their own generation, before that is
    // overwritten.
    for (int fd : fds) closeTrackedFd(fd, generation);
    header = other.header;
    generation = other.generation;
    storage = std::move(other.storage);
    // A kept body moves along with its storage; otherwise the body still points into the reader's
    // buffer and is valid only as long as that is.
    body = storage.empty() ? other.body : storage.data();
    fds = std::move(other.fds);
    other.fds.clear();
    return *this;
}

Message::~Message() {
    // A forked child's copy of a message names the parent's descriptors: closeTrackedFd leaves those alone.
    for (int fd : fds) closeTrackedFd(fd, generation);
}

// Needed before the message outlives the next read on its Inbound, which may move or free the
// bytes that body points to.
void Message::keep() {
    storage.assign(body, body + header.size);
    body = storage.data();
}

// The caller owns the returned descriptors and must close them; the destructor then finds none
// left.
std::vector<int> Message::takeFds() {
    for (int fd : fds) untrackFd(fd);
    std::vector<int> taken = std::move(fds);
    fds.clear();
    return taken;
}

// ---- Inbound -----------------------------------------------------------------------------------------------------

Inbound::~Inbound() {
    for (int fd : mFds) closeTrackedFd(fd, generation);
}

// Replaces this buffer with the other's unread bytes and appends its descriptors, leaving the
// other empty. The start time of an unfinished message comes too, so its time limit does not begin
// again.
void Inbound::takeFrom(Inbound& other) {
    mBuffer.assign(other.mBuffer.begin() + static_cast<ptrdiff_t>(other.mBegin),
                   other.mBuffer.begin() + static_cast<ptrdiff_t>(other.mEnd));
    mBegin = 0;
    mEnd = mBuffer.size();
    mFds.insert(mFds.end(), other.mFds.begin(), other.mFds.end());
    other.mFds.clear();
    other.mBegin = other.mEnd = 0;
    mPartialSince = other.mPartialSince;
}

// Tells whether next() can return something without touching the socket. This matters because a
// socket does not report readable for bytes that were already read out of it.
bool Inbound::buffered() const {
    SocketHeader header;
    if (!peekHeader(&header)) return false;
    // One whose header breaks the framing counts: next() tells of it at once.
    return header.size > kMaxSocketBody || mEnd - mBegin >= sizeof(SocketHeader) + header.size;
}

void Inbound::releaseBuffer() {
    if (partial()) return;
    // Swapping with an empty vector frees the memory, which clear() would not. The next read
    // starts again at kFirstRead.
    std::vector<uint8_t>().swap(mBuffer);
    mBegin = mEnd = 0;
    mFilled = false;
}

bool Inbound::peekHeader(SocketHeader* header) const {
    if (mEnd - mBegin < sizeof(SocketHeader)) return false;
    std::memcpy(header, mBuffer.data() + mBegin, sizeof *header);
    return true;
}

bool Inbound::receive(int fd, bool blocking, bool* wouldBlock) {
    *wouldBlock = false;
    // Moves the unread bytes to the front when the tail is short of room, which invalidates the
    // body of the last message returned.
    if (mBegin > 0 && mBuffer.size() - mEnd < kMinRoom) {
        std::memmove(mBuffer.data(), mBuffer.data() + mBegin, mEnd - mBegin);
        mEnd -= mBegin;
        mBegin = 0;
    }
    size_t size = std::max(mBuffer.size(), kFirstRead);
    if (mFilled && size < kReadChunk) size *= 2;
    // One doubling is enough: size is at least 1024, so it adds far more than kMinRoom. A full
    // buffer of 16384 becomes 32768.
    if (size - mEnd < kMinRoom) size *= 2;
    if (size != mBuffer.size()) mBuffer.resize(size);
    for (;;) {
        iovec iov{mBuffer.data() + mEnd, mBuffer.size() - mEnd};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxSocketFds)];
        msghdr message{};
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = recvmsg(fd, &message, MSG_CMSG_CLOEXEC | (blocking ? 0 : MSG_DONTWAIT));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            *wouldBlock = true;
            return false;
        }
        if (got >= 0) {
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
                const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < count; ++i) {
                    int received;
                    std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof received);
                    // Tracked before the checks below, so that descriptors from a truncated or
                    // refused read are still closed with this Inbound.
                    mFds.push_back(trackFd(received));
                }
            }
        }
        // End of stream, an error and cut-off control data all return false with wouldBlock false,
        // which nextRead() reports as kEnded.
        if (got <= 0 || (message.msg_flags & MSG_CTRUNC) != 0) return false;
        mFilled = static_cast<size_t>(got) == iov.iov_len;
        // Tested before mEnd moves: only bytes arriving in an empty buffer begin a message. Later
        // pieces of it do not restart its clock.
        if (!partial()) mPartialBegun = true;
        mEnd += static_cast<size_t>(got);
        return true;
    }
}

Inbound::Read Inbound::parse(Message* message) {
    if (mEnd - mBegin < sizeof(SocketHeader)) return Read::kMore;
    SocketHeader header;
    std::memcpy(&header, mBuffer.data() + mBegin, sizeof header);
    if (header.size > kMaxSocketBody || header.kind < static_cast<uint16_t>(MessageKind::kHello) ||
        header.kind > static_cast<uint16_t>(MessageKind::kDead) || header.fdCount > kMaxSocketFds) {
        return Read::kBroken;
    }
    if (mEnd - mBegin < sizeof(SocketHeader) + header.size) return Read::kMore;
    // A message's descriptors come with its first byte, so they have all arrived once its last byte has.
    if (mFds.size() < header.fdCount) return Read::kBroken;
    // The caller may reuse one Message for many reads, so descriptors it did not take from the
    // last one are closed here.
    for (int fd : message->fds) closeTrackedFd(fd, message->generation);
    message->header = header;
    message->generation = generation;
    message->body = mBuffer.data() + mBegin + sizeof(SocketHeader);
    message->storage.clear();
    message->fds.clear();
    if (header.fdCount > 0) {
        // Descriptors queue in arrival order, as messages do. With 7, 8 and 9 waiting, a message
        // that names two takes 7 and 8 and leaves 9 for the next.
        message->fds.assign(mFds.begin(), mFds.begin() + header.fdCount);
        mFds.erase(mFds.begin(), mFds.begin() + header.fdCount);
    }
    mBegin += sizeof(SocketHeader) + header.size;
    // With every byte read taken by whole messages, descriptors left over came with none of them.
    if (mBegin == mEnd && !mFds.empty()) return Read::kBroken;
    // What is left begins an unfinished message now.
    mPartialBegun = true;
    return Read::kMessage;
}

// Wraps nextRead() so that each of its return paths stamps a message left unfinished.
Inbound::Read Inbound::next(int fd, Mode mode, Message* message) {
    const Read read = nextRead(fd, mode, message);
    stampPartial();
    return read;
}

void Inbound::stampPartial() {
    // The clock is read only for what stays unfinished, not for each message that came whole.
    if (mPartialBegun && partial()) mPartialSince = std::chrono::steady_clock::now();
    mPartialBegun = false;
}

Inbound::Read Inbound::nextRead(int fd, Mode mode, Message* message) {
    // The previous message's body is done with: its bytes may be moved.
    if (mBegin == mEnd) {
        mBegin = mEnd = 0;
        // Keeps one large message from holding its memory for as long as the connection lasts.
        if (mBuffer.size() > kKeptReadBuffer) std::vector<uint8_t>().swap(mBuffer);
    }
    for (;;) {
        const Read parsed = parse(message);
        if (parsed != Read::kMore) return parsed;
        // Room for more of the message once its header is known: doubling as its bytes come, up to the whole, so
        // that what a peer makes this process hold is what it has sent, not what its header announces.
        if (mEnd - mBegin >= sizeof(SocketHeader)) {
            SocketHeader header;
            std::memcpy(&header, mBuffer.data() + mBegin, sizeof header);
            // Bounded, since parse() has already refused a header whose size is over
            // kMaxSocketBody.
            const size_t whole = sizeof(SocketHeader) + header.size;
            if (mBuffer.size() - mBegin < whole) {
                std::memmove(mBuffer.data(), mBuffer.data() + mBegin, mEnd - mBegin);
                mEnd -= mBegin;
                mBegin = 0;
                // For a whole of 100000 bytes and a buffer of 1024, the size goes to 16640, then
                // 33536, 67328 and 100256, each step taken only when under kMinRoom is left.
                if (mBuffer.size() - mEnd < kMinRoom || mBuffer.size() < std::min(whole, kReadChunk)) {
                    // Room past the whole too, for what follows it (read with it when it has come).
                    mBuffer.resize(std::min(whole, std::max(mBuffer.size() * 2, kReadChunk)) + kMinRoom);
                }
            }
        }
        if (mode == Mode::kBuffered) return Read::kMore;
        // Stamped before the read, since a blocking one may last long after the message began.
        stampPartial();
        bool wouldBlock;
        if (!receive(fd, mode == Mode::kBlocking || mode == Mode::kWaitOnce, &wouldBlock)) {
            return wouldBlock ? Read::kMore : Read::kEnded;
        }
        // These two modes allow a single read; after it the loop only parses what came. kBlocking
        // keeps reading until a message is whole or the stream ends.
        if (mode == Mode::kNonBlocking || mode == Mode::kWaitOnce) mode = Mode::kBuffered;
        // More descriptors than any two messages could name came with no message.
        if (mFds.size() > 2 * kMaxSocketFds) return Read::kBroken;
    }
}

// ---- Outbox ------------------------------------------------------------------------------------------------------

Outbox::~Outbox() { clearLocked(); }

// Returns how many bytes the socket took, which may be 0 or fewer than size, or -1 when it failed.
// fdCount must not exceed kMaxSocketFds, the room in control.
ssize_t Outbox::sendSome(int fd, const uint8_t* data, size_t size, const int* fds, size_t fdCount) {
    size_t sent = 0;
    while (sent < size) {
        iovec iov{const_cast<uint8_t*>(data) + sent, size - sent};
        msghdr message{};
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxSocketFds)];
        // Descriptors travel with the first byte only; attaching them again after a short write
        // would deliver them twice.
        if (sent == 0 && fdCount > 0) {
            message.msg_control = control;
            message.msg_controllen = CMSG_SPACE(sizeof(int) * fdCount);
            cmsghdr* c = CMSG_FIRSTHDR(&message);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fdCount);
            std::memcpy(CMSG_DATA(c), fds, sizeof(int) * fdCount);
        }
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that could end the
        // process.
        const ssize_t put = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put > 0) {
            sent += static_cast<size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return -1;
    }
    return static_cast<ssize_t>(sent);
}

void Outbox::charge(ptrdiff_t bytes, ptrdiff_t fds) {
    mBytes += bytes;
    mFds += fds;
    if (mAccount != nullptr) {
        // A negative change becomes a huge unsigned value, and the addition wraps to the right
        // result: 300 charged with -100 gives 200.
        mAccount->bytes.fetch_add(static_cast<size_t>(bytes), std::memory_order_relaxed);
        mAccount->fds.fetch_add(static_cast<size_t>(fds), std::memory_order_relaxed);
    }
}

Outbox::Sent Outbox::send(int fd, const uint8_t* data, size_t size, const int* fds, size_t fdCount,
                          std::chrono::milliseconds deadline, const Budget& budget) {
    std::lock_guard<std::mutex> lock(mMutex);
    size_t sent = 0;
    // With anything queued, a direct write would overtake it or land inside a half-sent message,
    // so the new one must queue too.
    if (mQueue.empty()) {
        const ssize_t put = sendSome(fd, data, size, fds, fdCount);
        if (put < 0) return Sent::kFailed;
        sent = static_cast<size_t>(put);
        if (sent == size) return Sent::kSent;
    }
    // If the socket took 400 of 1000 bytes, the descriptors went with them and the 600 left are
    // queued without any.
    const size_t queuedFds = sent == 0 ? fdCount : 0;
    const size_t sharedBytes = mAccount != nullptr ? mAccount->bytes.load(std::memory_order_relaxed) : 0;
    const size_t sharedFds = mAccount != nullptr ? mAccount->fds.load(std::memory_order_relaxed) : 0;
    if (mBytes + (size - sent) > budget.bytes || mFds + queuedFds > budget.fds ||
        sharedBytes + (size - sent) > budget.sharedBytes || sharedFds + queuedFds > budget.sharedFds) {
        // Part of the message may already be on the stream here, so the stream cannot carry
        // another message after this result.
        return Sent::kOverBudget;
    }
    Pending pending;
    pending.bytes.assign(data + sent, data + size);
    pending.deadline = std::chrono::steady_clock::now() + deadline;
    for (size_t i = 0; i < queuedFds; ++i) {
        // Duplicated because the caller may close its own descriptors as soon as send() returns.
        const int copy = trackFd(fcntl(fds[i], F_DUPFD_CLOEXEC, 0));
        if (copy < 0) {
            for (int fd2 : pending.fds) closeTrackedFd(fd2, generation);
            return Sent::kFailed;
        }
        pending.fds.push_back(copy);
    }
    charge(static_cast<ptrdiff_t>(pending.bytes.size()), static_cast<ptrdiff_t>(pending.fds.size()));
    mQueue.push_back(std::move(pending));
    return Sent::kQueued;
}

// Returns true both when the queue is emptied and when the socket is full, false only when the
// socket failed.
bool Outbox::drain(int fd) {
    std::lock_guard<std::mutex> lock(mMutex);
    while (!mQueue.empty()) {
        Pending& head = mQueue.front();
        const size_t left = head.bytes.size() - head.offset;
        const ssize_t put = sendSome(fd, head.bytes.data() + head.offset, left, head.fds.data(), head.fds.size());
        if (put < 0) return false;
        ptrdiff_t fdsSent = 0;
        // The first byte took the descriptors along and the kernel holds its own references, so
        // the copies are closed and not sent again.
        if (put > 0 && !head.fds.empty()) {
            fdsSent = static_cast<ptrdiff_t>(head.fds.size());
            for (int copy : head.fds) closeTrackedFd(copy, generation);
            head.fds.clear();
        }
        head.offset += static_cast<size_t>(put);
        charge(-put, -fdsSent);
        // The socket is full; the head stays with its offset and its original deadline, which
        // partial progress does not extend.
        if (head.offset < head.bytes.size()) return true;
        mQueue.pop_front();
    }
    return true;
}

bool Outbox::empty() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mQueue.empty();
}

// Gives the head's deadline, as nothing behind it can go out first; false when nothing is queued.
bool Outbox::deadline(SteadyTime* when) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mQueue.empty()) return false;
    *when = mQueue.front().deadline;
    return true;
}

size_t Outbox::queuedBytes() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mBytes;
}

size_t Outbox::queuedFds() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFds;
}

void Outbox::clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    clearLocked();
}

// The caller holds mMutex, or is the destructor. What is still charged goes back to the shared
// account, and a second clear charges zero.
void Outbox::clearLocked() {
    for (Pending& pending : mQueue) {
        for (int copy : pending.fds) closeTrackedFd(copy, generation);
    }
    mQueue.clear();
    charge(-static_cast<ptrdiff_t>(mBytes), -static_cast<ptrdiff_t>(mFds));
}

}  // namespace hostbinder
