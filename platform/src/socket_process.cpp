#include "socket_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "binder.h"
#include "process.h"
#include "socket.h"
#include "socket_path.h"

namespace hostbinder {
namespace {

constexpr uint32_t kDefaultMaxThreads = 15;
constexpr size_t kDefaultConnections = 4096;
constexpr size_t kDefaultConnectionsPerUid = 1024;
constexpr uint64_t kWakeToken = 1;
constexpr auto kKeeperTick = std::chrono::milliseconds(50);
constexpr auto kReaderTick = std::chrono::milliseconds(10);
constexpr int kKeeperQuietTicks = 10;  // it ends after this many looks with nothing timed
// A pool thread beyond the first ends after this long without work.
constexpr int kIdleThreadMs = 200;
// The calling thread joined the pool: it never ends.
thread_local bool tJoined = false;

size_t setting(const char* name, size_t fallback) {
    const char* text = std::getenv(name);
    char* end = nullptr;
    const unsigned long long n = text != nullptr ? std::strtoull(text, &end, 10) : 0;
    return text != nullptr && end != text && *end == '\0' && n > 0 ? static_cast<size_t>(n) : fallback;
}

std::atomic<SocketProcess*> gProcess{nullptr};

bool peerCredentials(int fd, ucred* credentials) {
    socklen_t length = sizeof *credentials;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, credentials, &length) == 0 && length == sizeof *credentials;
}

bool toSocketAddress(const std::string& address, sockaddr_un* un, socklen_t* length) {
    *un = sockaddr_un{};
    un->sun_family = AF_UNIX;
    if (address.empty() || address.size() > sizeof un->sun_path) return false;
    // A file socket's path needs its terminating zero byte inside sun_path.
    if (address[0] != '\0' && address.size() >= sizeof un->sun_path) return false;
    std::memcpy(un->sun_path, address.data(), address.size());
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + (address[0] != '\0'));
    return true;
}

int remainingMs(SteadyTime deadline) {
    const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The next message of a handshake's socket, read by the calling thread until deadline (kMore past it).
Inbound::Read nextWithin(int fd, Inbound& inbound, SteadyTime deadline, Message* message) {
    for (;;) {
        const Inbound::Read read = inbound.next(fd, Inbound::Mode::kNonBlocking, message);
        if (read != Inbound::Read::kMore) return read;
        pollfd ready{fd, POLLIN, 0};
        const int wait = remainingMs(deadline);
        if (wait == 0 || (poll(&ready, 1, wait) < 0 && errno != EINTR)) return read;
    }
}

// A header-only message (with body as its 4-byte body when not empty) sent without waiting; false unless the
// socket took it whole, as a fresh socket does.
bool sendSmall(int fd, MessageKind kind, uint32_t code, const std::vector<uint8_t>& body, const int* fds,
               size_t fdCount) {
    std::vector<uint8_t> bytes(sizeof(SocketHeader) + body.size());
    if (!body.empty()) std::memcpy(bytes.data() + sizeof(SocketHeader), body.data(), body.size());
    putHeader(&bytes, kind, fdCount, 0, 0, 0, code, 0);
    Outbox once;
    static const Outbox::Budget kNothingQueued{0, 0, 0, 0};
    return once.send(fd, bytes.data(), bytes.size(), fds, fdCount, std::chrono::milliseconds(0), kNothingQueued) ==
           Outbox::Sent::kSent;
}

}  // namespace

const SocketLimits& socketLimits() {
    static const SocketLimits limits{setting("BINDER_SOCKET_MAX_CONNECTIONS", kDefaultConnections),
                                     setting("BINDER_SOCKET_MAX_CONNECTIONS_PER_UID", kDefaultConnectionsPerUid)};
    return limits;
}

ObjectKey randomKey() {
    ObjectKey key{};
    size_t got = 0;
    while (got < key.size()) {
        const ssize_t n = getrandom(key.data() + got, key.size() - got, 0);
        if (n > 0)
            got += static_cast<size_t>(n);
        else if (errno != EINTR)
            std::abort();  // no randomness: keys would be guessable
    }
    return key;
}

// ---- What the pool watches ---------------------------------------------------------------------------------------

struct SocketProcess::Pollable {
    virtual ~Pollable() = default;
    virtual void onEvent(uint32_t events) = 0;
};

struct SocketProcess::Listener final : Pollable {
    Listener(int listenFd, bool isRegistry) : fd(listenFd), registry(isRegistry) {}
    void onEvent(uint32_t) override {
        SocketProcess& process = SocketProcess::get();
        // Out of descriptors, the backlog would raise the event again at once: the keeper asks again a tick later.
        if (process.accept(fd, registry)) {
            process.rearmFd(fd, token, EPOLLIN);
        } else {
            process.pauseListener(token);
        }
    }
    const int fd;
    const bool registry;  // the registry's socket: its mode and the registry's policy admit peers
    uint64_t token = 0;
};

struct SocketProcess::Handshake final : Pollable {
    ~Handshake() override { closeTrackedFd(fd, inbound.generation); }
    void onEvent(uint32_t) override { SocketProcess::get().handshakeEvent(*this); }
    int fd = -1;
    ucred peer{};
    bool registry = false;
    SteadyTime deadline;
    uint64_t token = 0;
    Inbound inbound;
    std::shared_ptr<PeerAccount> account;
    bool counted = false;  // in the handshake counts
};

struct SocketProcess::ChannelEvent final : Pollable {
    ChannelEvent(std::shared_ptr<Connection> owner, Channel& socket) : connection(std::move(owner)), channel(socket) {}
    void onEvent(uint32_t events) override { connection->onEvent(channel, events); }
    const std::shared_ptr<Connection> connection;
    Channel& channel;
};

// A detached thread that runs (process->*run)(); false when none could be made. Not std::thread, whose state the
// new thread frees once it runs: a leak checker that does not follow a starting thread's argument reports it.
template <void (SocketProcess::*run)()>
bool startDetached(SocketProcess* process) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int error = pthread_create(
            &thread, &attributes,
            [](void* argument) -> void* {
                (static_cast<SocketProcess*>(argument)->*run)();
                return nullptr;
            },
            process);
    pthread_attr_destroy(&attributes);
    return error == 0;
}

// ---- The process -------------------------------------------------------------------------------------------------

SocketProcess::SocketProcess() : mGeneration(fdGeneration()), mMaxThreads(kDefaultMaxThreads) {}

SocketProcess& SocketProcess::get() {
    SocketProcess* process = gProcess.load(std::memory_order_acquire);
    if (process == nullptr) {
        // Once per process; after that a call costs a load, not call_once's own bookkeeping.
        static std::once_flag once;
        std::call_once(once, [] { gProcess.store(new SocketProcess, std::memory_order_release); });
        process = gProcess.load(std::memory_order_acquire);
    }
    // In a forked child the parent's threads are not there: its connections are never touched again (their
    // descriptors are closed, socket_io.cpp), and the child starts anew. The old one is left, as its locks may be
    // held for good.
    if (process->mGeneration != fdGeneration()) {
        auto* fresh = new SocketProcess;
        if (gProcess.compare_exchange_strong(process, fresh, std::memory_order_acq_rel)) return *fresh;
        delete fresh;
    }
    return *process;
}

std::shared_ptr<PeerAccount> SocketProcess::accountFor(uid_t uid) {
    std::shared_ptr<PeerAccount>& account = mAccounts[uid];
    if (account == nullptr) account = std::make_shared<PeerAccount>();
    return account;
}

std::vector<std::shared_ptr<Connection>> SocketProcess::liveConnections() {
    std::vector<std::shared_ptr<Connection>> held;
    std::lock_guard<std::mutex> lock(mConnectionsMutex);
    held.reserve(mLive.size());
    for (Connection* connection : mLive) {
        if (auto owner = connection->weak_from_this().lock()) held.push_back(std::move(owner));
    }
    return held;
}

bool SocketProcess::isLive(const Connection& connection) {
    std::lock_guard<std::mutex> lock(mConnectionsMutex);
    return mLive.count(const_cast<Connection*>(&connection)) != 0;
}

void SocketProcess::admit(const std::shared_ptr<Connection>& connection) {
    // Only a message its handshake left unfinished is timed now; else nothing of a new connection is (and a fresh
    // process's first call starts no keeper). Read before the pool may read the socket.
    const bool unfinished = connection->in.inbound.partial();
    watch(connection);
    if (unfinished) needKeeper();
}

void SocketProcess::connectionClosed(Connection& connection) {
    std::lock_guard<std::mutex> lock(mConnectionsMutex);
    if (mLive.erase(&connection) == 0) return;
    if (connection.address.empty()) --mConnections;
    if (connection.account != nullptr) --connection.account->connections;
    if (auto it = mByAddress.find(connection.address); it != mByAddress.end()) {
        auto current = it->second.lock();
        if (current == nullptr || current.get() == &connection) mByAddress.erase(it);
    }
}

// ---- Connecting --------------------------------------------------------------------------------------------------

std::shared_ptr<Connection> SocketProcess::connectTo(const std::string& address, pid_t pid, const ObjectKey& key,
                                                     binder_status_t* status, ConnectFailure* failure) {
    ConnectFailure unused;
    if (failure == nullptr) failure = &unused;
    *failure = ConnectFailure{};
    {
        std::lock_guard<std::mutex> lock(mConnectionsMutex);
        if (auto it = mByAddress.find(address); it != mByAddress.end()) {
            if (auto existing = it->second.lock(); existing != nullptr && !existing->closed()) return existing;
        }
    }
    *status = STATUS_NO_INIT;
    sockaddr_un un;
    socklen_t length;
    if (!toSocketAddress(address, &un, &length)) {
        failure->error = ENAMETOOLONG;
        return nullptr;
    }
    const SteadyTime deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandshakeMs);
    // Nobody listening is a registry or an object's process that has not started or has ended.
    *status = STATUS_DEAD_OBJECT;
    const uint64_t generation = fdGeneration();
    const int fd = trackFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd < 0) {
        failure->error = errno;
        return nullptr;
    }
    struct Closer {
        int fd;
        uint64_t generation;
        ~Closer() { closeTrackedFd(fd, generation); }
    } closer{fd, generation};
    // A listener whose backlog is full refuses at once without blocking: tried again until the deadline.
    while (connect(fd, reinterpret_cast<sockaddr*>(&un), length) != 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN && remainingMs(deadline) > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        failure->error = errno;
        // A socket this uid may not reach cannot be used, as a device it may not open.
        if (errno == EACCES || errno == EPERM) *status = STATUS_NO_INIT;
        return nullptr;
    }
    ucred credentials{};
    int pair[2] = {-1, -1};
    if (!peerCredentials(fd, &credentials) || (pid != 0 && credentials.pid != pid) ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        failure->error = errno != 0 ? errno : EPROTO;
        return nullptr;
    }
    failure->peer = credentials.pid;
    trackFd(pair[0]);
    std::vector<uint8_t> body(4);
    std::memcpy(body.data(), &kProtocolVersion, 4);
    if (!isZeroKey(key)) body.insert(body.end(), key.begin(), key.end());
    // The peer's calls come on a socket of this process's making, sent with the greeting.
    const bool greeted = sendSmall(fd, MessageKind::kHello, 0, body, &pair[1], 1);
    ::close(pair[1]);
    Inbound inbound;
    inbound.generation = generation;
    Message ack;
    const Inbound::Read read = greeted ? nextWithin(fd, inbound, deadline, &ack) : Inbound::Read::kEnded;
    if (read != Inbound::Read::kMessage || ack.kind() != MessageKind::kHelloAck || ack.header.size != 0) {
        failure->unanswered = read == Inbound::Read::kMore;
        closeTrackedFd(pair[0], generation);
        return nullptr;
    }
    if (static_cast<binder_status_t>(ack.header.code) != STATUS_OK) {
        *status = static_cast<binder_status_t>(ack.header.code);
        failure->refused = *status;
        closeTrackedFd(pair[0], generation);
        return nullptr;
    }
    // Waiting calls read `out` blocking; sends never wait, whatever the socket's mode.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    closer.fd = -1;
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard<std::mutex> lock(mConnectionsMutex);
        auto account = accountFor(credentials.uid);
        connection = std::make_shared<Connection>(pair[0], fd, credentials.pid, credentials.uid, address, account);
        if (auto it = mByAddress.find(address); it != mByAddress.end()) {
            if (auto existing = it->second.lock(); existing != nullptr && !existing->closed()) {
                // Another thread connected meanwhile: its connection is the one, this one goes unused.
                connection.reset();
                *status = STATUS_OK;
                return existing;
            }
        }
        mByAddress[address] = connection;
        mLive.insert(connection.get());
        ++account->connections;
    }
    admit(connection);
    *status = STATUS_OK;
    return connection;
}

// ---- Accepting ---------------------------------------------------------------------------------------------------

bool SocketProcess::accept(int listenFd, bool registry) {
    // A batch at a time, so that one listener does not keep the thread from everything else.
    for (int n = 0; n < 64; ++n) {
        const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                needKeeper();
                return false;
            }
            break;  // nothing more waits
        }
        trackFd(fd);
        auto handshake = std::make_shared<Handshake>();
        handshake->fd = fd;
        handshake->inbound.generation = fdGeneration();
        handshake->registry = registry;
        handshake->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandshakeMs);
        if (!peerCredentials(fd, &handshake->peer)) continue;  // closed with the handshake
        {
            std::lock_guard<std::mutex> lock(mConnectionsMutex);
            handshake->account = accountFor(handshake->peer.uid);
            if (mHandshakes >= kMaxHandshakes || handshake->account->handshakes >= kMaxHandshakesPerUid) continue;
            ++mHandshakes;
            ++handshake->account->handshakes;
            handshake->counted = true;
        }
        handshake->token = addPollable(handshake, fd, 0);
        if (handshake->token != 0) {
            {
                std::lock_guard<std::mutex> lock(mPollMutex);
                mHandshakeTokens.insert(handshake->token);
            }
            rearmFd(fd, handshake->token, EPOLLIN);
        } else {
            std::lock_guard<std::mutex> lock(mConnectionsMutex);
            --mHandshakes;
            --handshake->account->handshakes;
            handshake->counted = false;
        }
    }
    needKeeper();
    return true;
}

void SocketProcess::pauseListener(uint64_t token) {
    std::lock_guard<std::mutex> lock(mPollMutex);
    mPausedListeners.push_back(token);
}

void SocketProcess::dropHandshake(uint64_t token) {
    std::shared_ptr<Pollable> item;
    {
        std::lock_guard<std::mutex> lock(mPollMutex);
        auto it = mItems.find(token);
        if (it == mItems.end()) return;
        item = std::move(it->second);
        mItems.erase(it);
        mHandshakeTokens.erase(token);
    }
    auto* handshake = static_cast<Handshake*>(item.get());
    epoll_ctl(mEpoll, EPOLL_CTL_DEL, handshake->fd, nullptr);
    if (handshake->counted) {
        std::lock_guard<std::mutex> lock(mConnectionsMutex);
        --mHandshakes;
        --handshake->account->handshakes;
        handshake->counted = false;
    }
}

void SocketProcess::handshakeEvent(Handshake& handshake) {
    Message hello;
    const Inbound::Read read = handshake.inbound.next(handshake.fd, Inbound::Mode::kNonBlocking, &hello);
    SocketHeader header;
    // A greeting is a header and at most a version and a key: anything larger is not waited for.
    const bool plausible = !handshake.inbound.peekHeader(&header) ||
                           (header.kind == static_cast<uint16_t>(MessageKind::kHello) && header.size <= 20);
    if (read == Inbound::Read::kMore && plausible) {
        rearmFd(handshake.fd, handshake.token, EPOLLIN);
        return;
    }
    const uint64_t token = handshake.token;
    std::shared_ptr<Pollable> keep;
    {
        std::lock_guard<std::mutex> lock(mPollMutex);
        auto it = mItems.find(token);
        if (it != mItems.end()) keep = it->second;
    }
    if (keep == nullptr) return;  // dropped by its deadline meanwhile
    if (read == Inbound::Read::kMessage) finishHandshake(handshake, hello);
    dropHandshake(token);
}

void SocketProcess::finishHandshake(Handshake& handshake, Message& hello) {
    if (hello.kind() != MessageKind::kHello || (hello.header.size != 4 && hello.header.size != 20) ||
        hello.fds.size() != 1) {
        return;
    }
    uint32_t version;
    std::memcpy(&version, hello.body, 4);
    ObjectKey key{};
    if (hello.header.size == 20) std::memcpy(key.data(), hello.body + 4, key.size());
    const int outFd = hello.fds[0];
    int type = 0;
    socklen_t typeLength = sizeof type;
    ucred outCredentials{};
    // The socket for calls back must be a stream socket the peer made.
    if (getsockopt(outFd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM ||
        !peerCredentials(outFd, &outCredentials) || outCredentials.pid != handshake.peer.pid) {
        return;
    }
    hello.fds.clear();  // outFd is tracked still, and becomes the connection's
    binder_status_t refusal = STATUS_OK;
    const uid_t uid = handshake.peer.uid;
    if (version != kProtocolVersion) refusal = STATUS_BAD_VALUE;
    // Another uid reaches this process's own socket only with the key of an object of its.
    if (refusal == STATUS_OK && !handshake.registry && uid != geteuid() && uid != 0) {
        std::lock_guard<std::mutex> lock(objectsMutex);
        if (isZeroKey(key) || byKey.count(key) == 0) refusal = STATUS_PERMISSION_DENIED;
    }
    std::shared_ptr<Connection> connection;
    bool early = false;  // the peer sent more behind its greeting, without waiting for the answer
    if (refusal == STATUS_OK) {
        std::lock_guard<std::mutex> lock(mConnectionsMutex);
        const SocketLimits& limits = socketLimits();
        if (mConnections >= limits.connections || handshake.account->connections >= limits.connectionsPerUid) {
            refusal = STATUS_NO_MEMORY;
        } else {
            connection = std::make_shared<Connection>(handshake.fd, outFd, handshake.peer.pid, uid, std::string(),
                                                      handshake.account);
            handshake.fd = -1;  // the connection's now, with what came behind the greeting
            early = handshake.inbound.partial();
            connection->in.inbound.takeFrom(handshake.inbound);
            ++mConnections;
            ++handshake.account->connections;
            mLive.insert(connection.get());
        }
    }
    if (connection == nullptr) {
        sendSmall(handshake.fd, MessageKind::kHelloAck, static_cast<uint32_t>(refusal), {}, nullptr, 0);
        closeTrackedFd(outFd, hello.generation);
        return;
    }
    epoll_ctl(mEpoll, EPOLL_CTL_DEL, connection->in.fd, nullptr);
    fcntl(connection->in.fd, F_SETFL, fcntl(connection->in.fd, F_GETFL) & ~O_NONBLOCK);
    if (!sendSmall(connection->in.fd, MessageKind::kHelloAck, STATUS_OK, {}, nullptr, 0)) {
        connection->close(DropReason::kEnded);
        return;
    }
    admit(connection);
    // Read already, so no event tells of it.
    if (early) scheduleQueued(connection);
}

void SocketProcess::serveForTesting(int fd) {
    trackFd(fd);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    startPool();
    auto handshake = std::make_shared<Handshake>();
    handshake->fd = fd;
    handshake->inbound.generation = fdGeneration();
    handshake->registry = true;
    handshake->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandshakeMs);
    if (!peerCredentials(fd, &handshake->peer)) return;
    {
        std::lock_guard<std::mutex> lock(mConnectionsMutex);
        handshake->account = accountFor(handshake->peer.uid);
    }
    Message hello;
    const Inbound::Read read = nextWithin(fd, handshake->inbound, handshake->deadline, &hello);
    if (read != Inbound::Read::kMessage) return;
    std::shared_ptr<Connection> connection;
    finishHandshake(*handshake, hello);
    {
        std::lock_guard<std::mutex> lock(mConnectionsMutex);
        for (Connection* live : mLive) {
            if (live->in.fd == fd && live->address.empty()) connection = live->weak_from_this().lock();
        }
    }
    while (connection != nullptr && !connection->closed()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// ---- Listening ---------------------------------------------------------------------------------------------------

bool SocketProcess::startListening(int fd, bool registry) {
    startPool();
    auto listener = std::make_shared<Listener>(fd, registry);
    // Armed once its token is known: an event before would re-arm nothing.
    listener->token = addPollable(listener, fd, 0);
    if (listener->token == 0) return false;
    rearmFd(fd, listener->token, EPOLLIN);
    return true;
}

const std::string& SocketProcess::ownAddress() {
    std::call_once(mListenOnce, [this] {
        const ObjectKey nonce = randomKey();
        char name[64];
        std::snprintf(name, sizeof name, "hostbinder-%d-%02x%02x%02x%02x%02x%02x%02x%02x", static_cast<int>(getpid()),
                      nonce[0], nonce[1], nonce[2], nonce[3], nonce[4], nonce[5], nonce[6], nonce[7]);
        // Abstract: nothing on disk to clean up; reaching it gives nothing without an object's key.
        const std::string address = std::string(1, '\0') + name;
        sockaddr_un un;
        socklen_t length;
        const uint64_t generation = fdGeneration();
        const int fd = trackFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (fd < 0 || !toSocketAddress(address, &un, &length) ||
            bind(fd, reinterpret_cast<sockaddr*>(&un), length) != 0 || listen(fd, 128) != 0 ||
            !startListening(fd, false)) {
            closeTrackedFd(fd, generation);
            return;
        }
        mOwnAddress = address;
    });
    return mOwnAddress;
}

binder_status_t SocketProcess::listenAsManager(LocalBinder* context, std::string* why) {
    std::lock_guard<std::mutex> becoming(mManagerMutex);
    if (manager() != nullptr) return STATUS_ALREADY_EXISTS;
    const SocketChoice choice = chooseRegistrySocket(socketPlacesFromEnvironment());
    const std::string& path = choice.path;
    sockaddr_un un;
    socklen_t length;
    if (path.empty() || !toSocketAddress(path, &un, &length)) {
        *why = choice.problem;
        return STATUS_NO_INIT;
    }
    auto cannotListen = [&](int error) {
        *why = "cannot listen on " + path + " as uid " + std::to_string(geteuid()) + ": " + std::strerror(error);
        return STATUS_NO_INIT;
    };
    const uint64_t generation = fdGeneration();
    const int fd = trackFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd < 0) return cannotListen(errno);
    for (int attempt = 0;; ++attempt) {
        if (bind(fd, reinterpret_cast<sockaddr*>(&un), length) == 0) break;
        const int error = errno;
        struct stat info;
        if (error != EADDRINUSE || attempt > 0 || lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
            closeTrackedFd(fd, generation);
            return error == EADDRINUSE ? STATUS_ALREADY_EXISTS : cannotListen(error);
        }
        // A socket left by a registry that has ended answers nothing: it is taken over. One that answers is not.
        const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool answers = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&un), length) == 0;
        if (probe >= 0) ::close(probe);
        if (answers) {
            closeTrackedFd(fd, generation);
            return STATUS_ALREADY_EXISTS;
        }
        unlink(path.c_str());
    }
    // Owner and group may connect: the file's permissions and the registry's policy decide the rest.
    if (chmod(path.c_str(), 0660) != 0 || listen(fd, 512) != 0) {
        const int error = errno;
        closeTrackedFd(fd, generation);
        return cannotListen(error);
    }
    context->incStrong();
    mManager.store(context, std::memory_order_release);
    if (!startListening(fd, true)) return cannotListen(errno != 0 ? errno : EIO);
    return STATUS_OK;
}

// ---- The pool ----------------------------------------------------------------------------------------------------

void SocketProcess::startPool() {
    std::call_once(mPoolOnce, [this] {
        // Each connection takes two descriptors: the soft limit is raised towards the hard one as far as the
        // connection limit needs (as other runtimes do at start), never lowered.
        rlimit files{};
        const rlim_t wanted = static_cast<rlim_t>(socketLimits().connections) * 2 + 256;
        if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < wanted) {
            files.rlim_cur = std::min(wanted, files.rlim_max);
            setrlimit(RLIMIT_NOFILE, &files);
        }
        mEpoll = trackFd(epoll_create1(EPOLL_CLOEXEC));
        mWakeFd = trackFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (mEpoll < 0 || mWakeFd < 0) std::abort();  // no way to serve anything: the process is out of resources
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = kWakeToken;
        epoll_ctl(mEpoll, EPOLL_CTL_ADD, mWakeFd, &event);
        spawnThread();
    });
}

uint64_t SocketProcess::addPollable(std::shared_ptr<Pollable> item, int fd, uint32_t events) {
    startPool();
    uint64_t token;
    {
        std::lock_guard<std::mutex> lock(mPollMutex);
        token = mNextToken++;
        mItems.emplace(token, std::move(item));
    }
    epoll_event event{};
    event.events = events | EPOLLONESHOT;
    event.data.u64 = token;
    if (epoll_ctl(mEpoll, EPOLL_CTL_ADD, fd, &event) != 0) {
        std::lock_guard<std::mutex> lock(mPollMutex);
        mItems.erase(token);
        return 0;
    }
    return token;
}

void SocketProcess::watch(const std::shared_ptr<Connection>& connection) {
    // Added disarmed and armed once the tokens are the channels': an event before would find no token to give
    // back. `out` is watched for its queue and the peer's hang-up only; waiting calls read it.
    const uint64_t outToken =
            addPollable(std::make_shared<ChannelEvent>(connection, connection->out), connection->out.fd, 0);
    const uint64_t inToken =
            addPollable(std::make_shared<ChannelEvent>(connection, connection->in), connection->in.fd, 0);
    if (!connection->watched(outToken, inToken)) {
        for (uint64_t token : {outToken, inToken}) forget(token);
    }
}

void SocketProcess::forget(uint64_t token) {
    if (token == 0) return;
    std::shared_ptr<Pollable> item;
    std::lock_guard<std::mutex> lock(mPollMutex);
    auto it = mItems.find(token);
    if (it == mItems.end()) return;
    item = std::move(it->second);  // may hold the connection's last owner but one: it goes after the lock
    mItems.erase(it);
}

void SocketProcess::rearm(Channel& channel, uint32_t events) { rearmFd(channel.fd, channel.token, events); }

void SocketProcess::rearmFd(int fd, uint64_t token, uint32_t events) {
    epoll_event event{};
    event.events = events | EPOLLONESHOT;
    event.data.u64 = token;
    epoll_ctl(mEpoll, EPOLL_CTL_MOD, fd, &event);
}

void SocketProcess::unwatch(int fd, uint64_t token) {
    if (token == 0) return;
    epoll_ctl(mEpoll, EPOLL_CTL_DEL, fd, nullptr);
    forget(token);
}

void SocketProcess::scheduleQueued(const std::shared_ptr<Connection>& connection) {
    {
        std::lock_guard<std::mutex> lock(mPollMutex);
        mQueued.push_back(connection);
    }
    mQueuedCount.fetch_add(1, std::memory_order_release);
    const uint64_t one = 1;
    (void)!::write(mWakeFd, &one, sizeof one);
}

void SocketProcess::setMaxThreads(uint32_t count) { mMaxThreads.store(count); }

void SocketProcess::spawnThread() {
    const uint32_t limit = std::max<uint32_t>(mMaxThreads.load(), 1) + mJoined.load();
    uint32_t threads = mThreads.load();
    do {
        if (threads >= limit) return;
    } while (!mThreads.compare_exchange_weak(threads, threads + 1));
    if (!startDetached<&SocketProcess::poolLoop>(this)) mThreads.fetch_sub(1);
}

void SocketProcess::join() {
    startPool();
    tJoined = true;
    mJoined.fetch_add(1);
    mThreads.fetch_add(1);
    poolLoop();
    blockForever();  // a joined thread never leaves the pool; this is not reached
}

void SocketProcess::handle(uint64_t token, uint32_t events) {
    std::shared_ptr<Pollable> item;
    {
        std::lock_guard<std::mutex> lock(mPollMutex);
        auto it = mItems.find(token);
        if (it == mItems.end()) return;
        item = it->second;
    }
    item->onEvent(events);
}

void SocketProcess::poolLoop() {
    for (;;) {
        if (mQueuedCount.load(std::memory_order_acquire) > 0) {
            std::shared_ptr<Connection> connection;
            bool more = false;
            {
                std::lock_guard<std::mutex> lock(mPollMutex);
                if (!mQueued.empty()) {
                    connection = mQueued.front().lock();
                    mQueued.pop_front();
                    mQueuedCount.fetch_sub(1, std::memory_order_relaxed);
                    more = !mQueued.empty();
                }
            }
            if (more) {
                // Another thread for the rest, while this one serves.
                const uint64_t one = 1;
                (void)!::write(mWakeFd, &one, sizeof one);
            }
            if (connection != nullptr) connection->serveQueued();
            continue;
        }
        epoll_event event;
        mPolling.fetch_add(1);
        const bool spare = !tJoined && mThreads.load() > std::max<uint32_t>(mJoined.load(), 1);
        const int n = epoll_wait(mEpoll, &event, 1, spare ? kIdleThreadMs : -1);
        const int othersPolling = mPolling.fetch_sub(1) - 1;
        // At least one thread waits while the pool may grow: the one that leaves last starts another.
        if (othersPolling == 0 && n > 0) spawnThread();
        // A spare thread that found nothing to do ends, while another waits.
        if (n == 0 && spare && othersPolling > 0) {
            uint32_t threads = mThreads.load();
            while (threads > std::max<uint32_t>(mJoined.load(), 1)) {
                if (mThreads.compare_exchange_weak(threads, threads - 1)) return;
            }
        }
        if (n <= 0) continue;
        if (event.data.u64 == kWakeToken) {
            uint64_t count;
            (void)!::read(mWakeFd, &count, sizeof count);
            continue;
        }
        handle(event.data.u64, event.events);
    }
}

// ---- Deadlines ---------------------------------------------------------------------------------------------------

void SocketProcess::needKeeper() {
    std::lock_guard<std::mutex> lock(mKeeperMutex);
    mKeeperWanted = true;
    if (mKeeperRunning) return;
    mKeeperRunning = true;
    if (!startDetached<&SocketProcess::keep>(this)) mKeeperRunning = false;
}

bool SocketProcess::watchReader(const std::shared_ptr<Connection>& connection) {
    {
        std::lock_guard<std::mutex> lock(mKeeperMutex);
        mReaders.push_back(connection);
    }
    needKeeper();
    return true;
}

void SocketProcess::unwatchReader(const Connection* connection) {
    std::lock_guard<std::mutex> lock(mKeeperMutex);
    for (auto it = mReaders.begin(); it != mReaders.end(); ++it) {
        auto held = it->lock();
        if (held == nullptr || held.get() == connection) {
            mReaders.erase(it);
            return;
        }
    }
}

void SocketProcess::keep() {
    int quiet = 0;
    SteadyTime lastDeadlines{};
    for (;;) {
        std::vector<std::shared_ptr<Connection>> readers;
        {
            std::unique_lock<std::mutex> lock(mKeeperMutex);
            // Quick ticks while a call is served with nobody reading its socket; else the deadlines' pace.
            mKeeperWake.wait_for(lock, mReaders.empty() ? kKeeperTick : kReaderTick);
            if (mKeeperWanted) {
                mKeeperWanted = false;
                quiet = 0;
            }
            for (const auto& reader : mReaders) {
                if (auto held = reader.lock()) readers.push_back(std::move(held));
            }
        }
        for (const auto& reader : readers) reader->keeperTick();
        const SteadyTime now = std::chrono::steady_clock::now();
        if (!readers.empty() && now - lastDeadlines < kKeeperTick) continue;
        lastDeadlines = now;
        if (!readers.empty()) quiet = 0;
        bool timed = false;
        for (const std::shared_ptr<Connection>& connection : liveConnections()) {
            timed = connection->checkDeadlines(now) || timed;
        }
        std::vector<uint64_t> late;
        {
            std::lock_guard<std::mutex> lock(mPollMutex);
            for (uint64_t token : mHandshakeTokens) {
                timed = true;
                auto it = mItems.find(token);
                if (it != mItems.end() && static_cast<Handshake*>(it->second.get())->deadline <= now) {
                    late.push_back(token);
                }
            }
        }
        for (uint64_t token : late) dropHandshake(token);
        std::vector<std::pair<int, uint64_t>> paused;
        {
            std::lock_guard<std::mutex> lock(mPollMutex);
            for (uint64_t token : mPausedListeners) {
                auto it = mItems.find(token);
                if (it != mItems.end()) paused.emplace_back(static_cast<Listener*>(it->second.get())->fd, token);
            }
            mPausedListeners.clear();
        }
        for (const auto& [fd, token] : paused) rearmFd(fd, token, EPOLLIN);
        timed = timed || !paused.empty();
        quiet = timed ? 0 : quiet + 1;
        std::lock_guard<std::mutex> lock(mKeeperMutex);
        if (quiet >= kKeeperQuietTicks && !mKeeperWanted) {
            mKeeperRunning = false;
            return;
        }
    }
}

// ---- Objects -----------------------------------------------------------------------------------------------------

uint32_t SocketProcess::exportLocked(Connection& connection, AIBinder* binder) {
    std::lock_guard<std::mutex> lock(connection.objectsMutex);
    if (connection.objectsClosed) return 0;
    if (auto it = connection.exportIds.find(binder); it != connection.exportIds.end()) {
        ++connection.exports[it->second].count;
        return it->second;
    }
    uint32_t id = connection.nextExportId++;
    if (id == 0 || id == kControlTarget) id = connection.nextExportId = 1, id = connection.nextExportId++;
    binder->incStrong();
    connection.exports[id] = Export{binder, 1};
    connection.exportIds[binder] = id;
    if (LocalBinder* local = binder->asLocal()) {
        KeyEntry& entry = keys[local];
        if (entry.exports++ == 0) {
            entry.key = randomKey();
            byKey[entry.key] = local;
        }
    }
    return id;
}

bool SocketProcess::unexportLocked(Connection& connection, uint32_t id, uint32_t count, std::vector<AIBinder*>* drop) {
    AIBinder* binder;
    {
        std::lock_guard<std::mutex> lock(connection.objectsMutex);
        auto it = connection.exports.find(id);
        if (it == connection.exports.end() || count == 0 || count > it->second.count) return false;
        if ((it->second.count -= count) > 0) return true;
        binder = it->second.binder;
        connection.exports.erase(it);
        connection.exportIds.erase(binder);
    }
    if (LocalBinder* local = binder->asLocal()) {
        auto key = keys.find(local);
        if (key != keys.end() && --key->second.exports == 0) {
            byKey.erase(key->second.key);
            keys.erase(key);
        }
    }
    drop->push_back(binder);
    return true;
}

}  // namespace hostbinder
