#include "socket.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <forward_list>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "parcel.h"
#include "process.h"
#include "socket_wire.h"

namespace hostbinder {
namespace {

constexpr uint32_t kProtocolVersion = 1;
// A reply, a reference given back or a death notice that a peer does not take within this is not waited for
// longer: the connection goes.
constexpr int kPromptSendMs = 10000;
constexpr int kHandshakeMs = 5000;
// Connections a process accepts, and handshakes it runs at once.
constexpr size_t kMaxConnections = 256;
constexpr int kMaxHandshakes = 32;

// kMaxConnections, or the fewer that $BINDER_SOCKET_MAX_CONNECTIONS says (read once), so that a test can reach it.
size_t maxConnections() {
    static const size_t limit = [] {
        const char* text = std::getenv("BINDER_SOCKET_MAX_CONNECTIONS");
        char* end = nullptr;
        const unsigned long n = text != nullptr ? std::strtoul(text, &end, 10) : 0;
        return text != nullptr && end != text && *end == '\0' && n > 0 && n < kMaxConnections ? size_t{n}
                                                                                              : kMaxConnections;
    }();
    return limit;
}

// Requests read but not yet served, per connection: past the first, the connection's threads stop reading until
// it drains; past the second (only a thread waiting for a reply reads on), the peer is flooding and goes.
constexpr size_t kQueueSoftLimit = 256;
constexpr size_t kQueueHardLimit = 4096;
// Messages waiting for one waiting call (its reply, calls nested in it).
constexpr size_t kMaxInbox = 8;
// Ways to reach one object kept at once; further receipts are given back at once.
constexpr size_t kMaxRoutes = 4;
constexpr size_t kReadChunk = 4096;
constexpr size_t kKeptReadBuffer = 64 * 1024;
constexpr uint32_t kDefaultMaxThreads = 15;

const ObjectKey kNoKey{};

// ---- Descriptors this runtime opened, closed in a forked child -------------------------------------------------

std::mutex gFdMutex;
std::set<int>* gFds = new std::set<int>;

int tracked(int fd) {
    if (fd >= 0) {
        std::lock_guard<std::mutex> lock(gFdMutex);
        gFds->insert(fd);
    }
    return fd;
}

void closeTracked(int fd) {
    if (fd < 0) return;
    {
        std::lock_guard<std::mutex> lock(gFdMutex);
        gFds->erase(fd);
    }
    ::close(fd);
}

// ---- Messages --------------------------------------------------------------------------------------------------

// A message read from a channel. body views the channel's buffer until keep() copies it, which a message handed
// to another thread needs; the descriptors are the message's own until taken.
struct Message {
    SocketHeader header{};
    const uint8_t* body = nullptr;
    std::vector<uint8_t> storage;
    std::vector<int> fds;

    Message() = default;
    Message(Message&& other) noexcept { *this = std::move(other); }
    Message& operator=(Message&& other) noexcept {
        header = other.header;
        storage = std::move(other.storage);
        body = storage.empty() ? other.body : storage.data();
        fds = std::move(other.fds);
        other.fds.clear();
        return *this;
    }
    ~Message() { closeSocketFds(fds.data(), fds.size()); }
    void keep() {
        storage.assign(body, body + header.size);
        body = storage.data();
    }
    MessageKind kind() const { return static_cast<MessageKind>(header.kind); }
    bool oneWay() const { return (header.flags & FLAG_ONEWAY) != 0; }
};

struct Waiter;

// One stream socket of a connection. Only the thread that set `reading` reads it (and touches the read state);
// writes take writeMutex, so each message goes out whole.
struct Channel {
    ~Channel() {
        for (int fd : fds) ::close(fd);
        closeTracked(fd);
    }
    uint32_t newCallId() {
        uint32_t id;
        do id = nextCallId.fetch_add(1, std::memory_order_relaxed);
        while (id == 0);
        return id;
    }

    int fd = -1;
    std::mutex writeMutex;
    bool reading = false;                           // under the connection's mutex
    std::unordered_map<uint32_t, Waiter*> waiters;  // calls waiting on this channel, under the connection's mutex
    std::atomic<uint32_t> nextCallId{1};
    std::vector<uint8_t> buffer;
    size_t begin = 0;
    size_t end = 0;
    std::deque<int> fds;  // received, not yet given to a message
};

// A call waiting for its reply; it lives on the calling thread's stack.
struct Waiter {
    std::condition_variable wake;
    std::vector<Message> inbox;  // a few at most (kMaxInbox); empty, it allocates nothing
    bool waiting = false;
};

// Reads until the channel holds need bytes; false at end of file, on an error, or when the peer sends descriptors
// beyond what any message could name.
bool fill(Channel& channel, size_t need) {
    if (channel.buffer.size() - channel.begin < need) {
        const size_t have = channel.end - channel.begin;
        if (channel.begin > 0) {
            std::memmove(channel.buffer.data(), channel.buffer.data() + channel.begin, have);
            channel.begin = 0;
            channel.end = have;
        }
        if (channel.buffer.size() < need) channel.buffer.resize(std::max(need, kReadChunk));
    }
    while (channel.end - channel.begin < need) {
        iovec iov{channel.buffer.data() + channel.end, channel.buffer.size() - channel.end};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxSocketFds)];
        msghdr message{};
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = recvmsg(channel.fd, &message, MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR) continue;
        if (got >= 0) {
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
                const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < count; ++i) {
                    int fd;
                    std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                    channel.fds.push_back(fd);
                }
            }
        }
        if (got <= 0 || (message.msg_flags & MSG_CTRUNC) != 0 || channel.fds.size() > 2 * kMaxSocketFds) return false;
        channel.end += static_cast<size_t>(got);
    }
    return true;
}

// The next message; false when the channel ends or the peer breaks the framing.
bool readMessage(Channel& channel, Message* message) {
    if (channel.begin == channel.end && channel.buffer.size() > kKeptReadBuffer) {
        std::vector<uint8_t>().swap(channel.buffer);
        channel.begin = channel.end = 0;
    }
    if (!fill(channel, sizeof(SocketHeader))) return false;
    std::memcpy(&message->header, channel.buffer.data() + channel.begin, sizeof(SocketHeader));
    const SocketHeader& header = message->header;
    if (header.size > kMaxSocketBody || header.kind < static_cast<uint16_t>(MessageKind::kHello) ||
        header.kind > static_cast<uint16_t>(MessageKind::kDead) || header.fdCount > kMaxSocketFds) {
        return false;
    }
    if (!fill(channel, sizeof(SocketHeader) + header.size)) return false;
    message->body = channel.buffer.data() + channel.begin + sizeof(SocketHeader);
    message->storage.clear();
    channel.begin += sizeof(SocketHeader) + header.size;
    // A message's descriptors come with its first byte, so they have all arrived once its last byte has.
    if (channel.fds.size() < header.fdCount) return false;
    message->fds.assign(channel.fds.begin(), channel.fds.begin() + header.fdCount);
    channel.fds.erase(channel.fds.begin(), channel.fds.begin() + header.fdCount);
    // With every byte read taken by whole messages, descriptors left over came with none of them.
    return channel.begin != channel.end || channel.fds.empty();
}

// Sends size bytes (a whole message) with fds on its first byte. timeoutMs -1 waits as long as the peer takes.
bool sendAll(Channel& channel, const uint8_t* data, size_t size, const int* fds, size_t fdCount, int timeoutMs) {
    std::lock_guard<std::mutex> lock(channel.writeMutex);
    size_t sent = 0;
    while (sent < size) {
        iovec iov{const_cast<uint8_t*>(data) + sent, size - sent};
        msghdr message{};
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxSocketFds)];
        if (sent == 0 && fdCount > 0) {
            message.msg_control = control;
            message.msg_controllen = CMSG_SPACE(sizeof(int) * fdCount);
            cmsghdr* c = CMSG_FIRSTHDR(&message);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fdCount);
            std::memcpy(CMSG_DATA(c), fds, sizeof(int) * fdCount);
        }
        const ssize_t put = sendmsg(channel.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put > 0) {
            sent += static_cast<size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd ready{channel.fd, POLLOUT, 0};
            const int polled = poll(&ready, 1, timeoutMs);
            if (polled > 0 || (polled < 0 && errno == EINTR)) continue;
        }
        return false;
    }
    return true;
}

// What a thread sends, kept for reuse; only used between encoding a message and its send. Released through a
// key, after the thread's C++ thread-local destructors, so calls from those still find it (a later call makes
// it anew, released in turn).
struct SendBuffers {
    std::vector<uint8_t> bytes;
    std::vector<int> fds;
};
thread_local SendBuffers* tSendBuffers = nullptr;
pthread_key_t gSendBuffersKey;

SendBuffers& sendBuffers() {
    static const bool keyMade = pthread_key_create(&gSendBuffersKey, [](void* buffers) {
                                    delete static_cast<SendBuffers*>(buffers);
                                    tSendBuffers = nullptr;
                                }) == 0;
    if (tSendBuffers == nullptr) {
        tSendBuffers = new SendBuffers;
        if (keyMade) pthread_setspecific(gSendBuffersKey, tSendBuffers);
    }
    return *tSendBuffers;
}

}  // namespace

// ---- Connections -----------------------------------------------------------------------------------------------

class SocketProcess;

// What a connection's peer holds of this process: an object (local, or a remote relayed) and the sends counted.
struct Export {
    AIBinder* binder;  // one strong reference
    uint32_t count;
};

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

class Connection : public std::enable_shared_from_this<Connection> {
   public:
    Connection(int inFd, pid_t pid, uid_t uid, std::string address)
        : peerPid(pid), peerUid(uid), address(std::move(address)) {
        in.fd = inFd;
    }

    // A call to the peer's export target (kControlTarget for the runtime's own requests).
    binder_status_t call(uint32_t target, transaction_code_t code, const AParcel& request, AParcel* reply,
                         binder_flags_t flags);
    // A server thread: serves the peer's calls until the connection goes.
    void serve();
    // Drops the connection: waiting calls fail with STATUS_DEAD_OBJECT, the peer's references go, remotes
    // reached only through it die. Safe from any thread, more than once.
    void close();
    bool closed() const { return mClosed.load(std::memory_order_acquire); }
    // Sends a message without a body on the out channel; drops the connection when the peer does not take it.
    void sendNotice(MessageKind kind, uint32_t target, uint32_t code);

    Channel out;  // this process's calls
    Channel in;   // the peer's calls
    const pid_t peerPid;
    const uid_t peerUid;
    const std::string address;  // what was connected to; empty for a connection accepted

    // Under the process's table lock.
    std::unordered_map<uint32_t, Export> exports;
    std::unordered_map<AIBinder*, uint32_t> exportIds;
    std::unordered_map<uint32_t, RemoteBinder*> imports;  // by the peer's export id; no reference held
    uint32_t nextExportId = 1;

   private:
    binder_status_t wait(Channel& channel, uint32_t callId, Waiter& waiter, AParcel* reply);
    // A message not for the thread that read it: to the waiter or queue it is for. False for a message that
    // breaks the protocol. Takes the lock itself.
    bool dispatch(Channel& channel, Message& message);
    // Wakes a thread to read channel, which nobody reads now. Under mMutex. False when none could be woken.
    bool handOff(Channel& channel);
    // Runs a request read on channel (decoding it) and answers a two-way one.
    void serveMessage(Channel& channel, Message& message);
    void serveDecoded(Channel& channel, const SocketHeader& header, binder_status_t decoded, AParcel& request);
    binder_status_t control(const SocketHeader& header, const AParcel& request, AParcel* reply);
    binder_status_t takeReply(Message& message, AParcel* reply);
    void sendReply(Channel& channel, uint32_t callId, binder_status_t status, const AParcel& reply);
    // Another server thread for the connection, if the pool allows one. Under mMutex.
    void spawnLocked();

   public:
    // The keeper's look at the connection: a call served for a whole tick with nobody reading the peer's socket
    // gets a thread to read it. Whether anything is served now.
    bool keeperTick();

   private:
    std::mutex mMutex;
    std::condition_variable mServerWake;
    std::atomic<bool> mClosed{false};  // set once, under mMutex
    std::deque<Message> mTwoWay;
    std::deque<Message> mOneWay;
    bool mOneWayActive = false;
    int mIdle = 0;
    int mServing = 0;        // calls served that were read by the serving thread itself
    uint64_t mServeSeq = 0;  // counts their starts and ends
    uint64_t mTickSeq = 0;   // mServeSeq at the keeper's last look
};

namespace {

struct PendingRelease {
    std::shared_ptr<Connection> connection;
    uint32_t id;
    uint32_t count;
};

void sendReleases(const std::vector<PendingRelease>& releases) {
    for (const PendingRelease& release : releases) {
        release.connection->sendNotice(MessageKind::kRelease, release.id, release.count);
    }
}

// Lets route go for remote: its import entry (if it still names remote) and its receipts, given back through
// releases once the table lock is let go. Under the table lock.
void releaseRouteLocked(const Route& route, const RemoteBinder* remote, std::vector<PendingRelease>* releases) {
    auto imported = route.connection->imports.find(route.id);
    if (imported != route.connection->imports.end() && imported->second == remote) {
        route.connection->imports.erase(imported);
    }
    if (route.receipts > 0) releases->push_back(PendingRelease{route.connection, route.id, route.receipts});
}

SocketTransport* socketTransportOf(AIBinder* binder) {
    RemoteBinder* remote = binder->asRemote();
    return remote != nullptr ? dynamic_cast<SocketTransport*>(&remote->transport()) : nullptr;
}

bool isZero(const ObjectKey& key) { return key == kNoKey; }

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

}  // namespace

// The process's side: its objects' keys, the remotes by identity, the connections by address, the listeners.
class SocketProcess {
   public:
    static SocketProcess& get();
    uint64_t generation() const { return mGeneration; }

    // The connection to address, made when there is none. With pid, the peer must be that process. Null when it
    // cannot be had; *status says why.
    std::shared_ptr<Connection> connectTo(const std::string& address, pid_t pid, binder_status_t* status);
    // Sets up a connection from a peer that connected to one of this process's sockets, then serves it.
    void accepted(int fd);
    binder_status_t listenAsManager(LocalBinder* manager);
    // This process's own abstract address, listening from the first call on; empty when it cannot listen.
    const std::string& ownAddress();

    std::mutex mutex;  // the tables below and every connection's exports and imports
    std::map<std::pair<pid_t, ObjectKey>, RemoteBinder*> identities;
    struct KeyEntry {
        ObjectKey key;
        size_t exports = 0;
    };
    std::unordered_map<LocalBinder*, KeyEntry> keys;
    std::map<ObjectKey, LocalBinder*> byKey;
    std::map<std::string, std::weak_ptr<Connection>> byAddress;
    std::set<Connection*> live;
    std::atomic<LocalBinder*> manager{nullptr};
    std::atomic<uint32_t> maxThreads{kDefaultMaxThreads};
    std::atomic<int> extraThreads{0};
    std::atomic<size_t> connections{0};
    std::atomic<int> handshakes{0};

    uint32_t exportLocked(Connection& connection, AIBinder* binder);
    // Takes count sends of id back; false when the peer gives back more than it was sent.
    bool unexportLocked(Connection& connection, uint32_t id, uint32_t count, std::vector<AIBinder*>* drop);
    AIBinder* resolveLocked(Connection& connection, uint32_t id);
    AIBinder* import(Connection& connection, const SocketObject& object, std::string_view descriptor,
                     std::string_view address, bool direct, std::vector<PendingRelease>* releases);
    void connectionClosed(Connection& connection);
    void relayDied(Connection& connection, uint32_t id);
    // Tells the peers that hold remote as a relay that its object has died.
    void announceDeath(RemoteBinder* remote);
    // Drops the relay routes of a transport that has a direct one. Under mutex.
    void preferDirectLocked(SocketTransport& transport, std::vector<PendingRelease>* releases);

    // Starts a thread; false when none can be had.
    static bool startThread(std::function<void()> work);

    // A connection serves a call with nobody reading its peer's socket: the keeper, parked while nothing is
    // served, looks at every connection each tick from now on.
    void serveStarted() {
        if (mKeeperParked.load(std::memory_order_seq_cst)) wakeKeeper();
    }

   private:
    SocketProcess() : mGeneration(nextGeneration()) {}
    static uint64_t nextGeneration() {
        static std::atomic<uint64_t> next{1};
        return next.fetch_add(1);
    }
    void acceptLoop(int fd);
    void wakeKeeper();
    void keepConnections();
    friend void forkedChild();

    std::mutex mKeeperMutex;
    std::condition_variable mKeeperWake;
    std::atomic<bool> mKeeperParked{true};
    bool mKeeperStarted = false;  // under mKeeperMutex

    const uint64_t mGeneration;
    std::mutex mConnectMutex;  // one connection made at a time
    std::once_flag mListenOnce;
    std::string mOwnAddress;
};

namespace {
std::atomic<SocketProcess*> gProcess{nullptr};
}  // namespace

void forkedChild() {
    // The parent's threads are not here: its connections are closed for this process and never touched again.
    for (int fd : *gFds) ::close(fd);
    gFds->clear();
    gFdMutex.unlock();
    gProcess.store(new SocketProcess, std::memory_order_release);
}

SocketProcess& SocketProcess::get() {
    static std::once_flag once;
    std::call_once(once, [] {
        gProcess.store(new SocketProcess, std::memory_order_release);
        pthread_atfork([] { gFdMutex.lock(); }, [] { gFdMutex.unlock(); }, forkedChild);
    });
    return *gProcess.load(std::memory_order_acquire);
}

void SocketProcess::wakeKeeper() {
    std::lock_guard<std::mutex> lock(mKeeperMutex);
    if (!mKeeperParked.load()) return;
    mKeeperParked.store(false);
    if (!mKeeperStarted) mKeeperStarted = startThread([this] { keepConnections(); });
    mKeeperWake.notify_one();
}

void SocketProcess::keepConnections() {
    constexpr auto kTick = std::chrono::milliseconds(10);
    constexpr int kQuietTicks = 10;  // it parks after this many looks with nothing served
    // and ends after this long parked, so that a process that serves nothing has no thread for it
    constexpr auto kParkedLife = std::chrono::seconds(1);
    int quiet = 0;
    bool park = false;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mKeeperMutex);
            if (park) {
                if (!mKeeperWake.wait_for(lock, kParkedLife, [this] { return !mKeeperParked.load(); })) {
                    mKeeperStarted = false;  // the next serve starts another
                    return;
                }
                park = false;
                quiet = 0;
            } else {
                mKeeperWake.wait_for(lock, kTick);
            }
        }
        // Parked before the look: a serve that starts after it finds the keeper parked and wakes it; one that
        // started before it is seen here.
        if (quiet >= kQuietTicks) mKeeperParked.store(true);
        std::vector<std::shared_ptr<Connection>> watched;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (Connection* connection : live) {
                if (auto held = connection->weak_from_this().lock()) watched.push_back(std::move(held));
            }
        }
        bool serving = false;
        for (const auto& connection : watched) serving = connection->keeperTick() || serving;
        watched.clear();
        if (serving) {
            quiet = 0;
            mKeeperParked.store(false);
        } else if (mKeeperParked.load()) {
            park = true;
        } else {
            ++quiet;
        }
    }
}

bool SocketProcess::startThread(std::function<void()> work) {
    try {
        std::thread(std::move(work)).detach();
        return true;
    } catch (...) {
        return false;
    }
}

uint32_t SocketProcess::exportLocked(Connection& connection, AIBinder* binder) {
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
    auto it = connection.exports.find(id);
    if (it == connection.exports.end() || count == 0 || count > it->second.count) return false;
    if ((it->second.count -= count) > 0) return true;
    AIBinder* binder = it->second.binder;
    connection.exports.erase(it);
    connection.exportIds.erase(binder);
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

AIBinder* SocketProcess::resolveLocked(Connection& connection, uint32_t id) {
    if (id == 0) {
        LocalBinder* context = manager.load(std::memory_order_acquire);
        if (context != nullptr) context->incStrong();
        return context;
    }
    auto it = connection.exports.find(id);
    if (it == connection.exports.end()) return nullptr;
    it->second.binder->incStrong();
    return it->second.binder;
}

void SocketProcess::preferDirectLocked(SocketTransport& transport, std::vector<PendingRelease>* releases) {
    bool direct = false;
    for (const Route& route : transport.routes) direct = direct || route.direct;
    if (!direct) return;
    for (auto it = transport.routes.begin(); it != transport.routes.end();) {
        if (it->direct) {
            ++it;
            continue;
        }
        if (it->calls > 0) {
            it->retired = true;
            ++it;
            continue;
        }
        releaseRouteLocked(*it, transport.self, releases);
        it = transport.routes.erase(it);
    }
}

AIBinder* SocketProcess::import(Connection& connection, const SocketObject& object, std::string_view descriptor,
                                std::string_view address, bool direct, std::vector<PendingRelease>* releases) {
    ObjectKey key;
    std::memcpy(key.data(), object.key, key.size());
    const pid_t owner = direct ? connection.peerPid : static_cast<pid_t>(object.ownerPid);
    std::shared_ptr<Connection> self = connection.shared_from_this();
    RemoteBinder* remote = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A connection that has ended keeps nothing: a route on it would never be told of its end.
        if (live.count(&connection) == 0) return nullptr;
        // The same export again: one more receipt on its route.
        if (auto it = connection.imports.find(object.id);
            it != connection.imports.end() && it->second->tryIncStrong()) {
            remote = it->second;
            auto& transport = static_cast<SocketTransport&>(remote->transport());
            for (Route& route : transport.routes) {
                if (route.connection.get() == &connection && route.id == object.id) ++route.receipts;
            }
        } else {
            if (!isZero(key)) {
                auto known = identities.find({owner, key});
                if (known != identities.end() && known->second->tryIncStrong()) remote = known->second;
            }
            if (remote == nullptr) {
                remote = new RemoteBinder(
                        std::make_unique<SocketTransport>(owner, key, std::string(address), mGeneration));
                static_cast<SocketTransport&>(remote->transport()).self = remote;
                if (!isZero(key)) identities[{owner, key}] = remote;
            }
            auto& transport = static_cast<SocketTransport&>(remote->transport());
            bool onConnection = false;
            for (const Route& route : transport.routes)
                onConnection = onConnection || route.connection.get() == &connection;
            if (onConnection || transport.routes.size() >= kMaxRoutes) {
                releases->push_back(PendingRelease{self, object.id, 1});
            } else {
                transport.routes.push_back(Route{self, object.id, 1, direct});
                connection.imports[object.id] = remote;
                preferDirectLocked(transport, releases);
            }
        }
    }
    remote->learnDescriptor(descriptor);
    return remote;
}

void SocketProcess::relayDied(Connection& connection, uint32_t id) {
    RemoteBinder* remote = nullptr;
    std::vector<PendingRelease> releases;
    bool dead = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = connection.imports.find(id);
        if (it == connection.imports.end() || !it->second->tryIncStrong()) return;
        remote = it->second;
        connection.imports.erase(it);
        auto& transport = static_cast<SocketTransport&>(remote->transport());
        for (auto route = transport.routes.begin(); route != transport.routes.end(); ++route) {
            if (route->connection.get() == &connection && route->id == id) {
                releaseRouteLocked(*route, remote, &releases);
                transport.routes.erase(route);
                break;
            }
        }
        if (transport.routes.empty()) {
            transport.markDead();
            dead = true;
        }
    }
    sendReleases(releases);
    if (dead) {
        remote->deliverDeath();
        announceDeath(remote);
    }
    remote->decStrong();
}

void SocketProcess::announceDeath(RemoteBinder* remote) {
    std::vector<std::pair<std::shared_ptr<Connection>, uint32_t>> relays;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (Connection* connection : live) {
            auto it = connection->exportIds.find(remote);
            std::shared_ptr<Connection> held = connection->weak_from_this().lock();
            if (it != connection->exportIds.end() && held != nullptr) relays.emplace_back(std::move(held), it->second);
        }
    }
    for (auto& [connection, id] : relays) connection->sendNotice(MessageKind::kDead, id, 0);
}

void SocketProcess::connectionClosed(Connection& connection) {
    std::vector<RemoteBinder*> dead;
    std::vector<AIBinder*> drop;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (live.erase(&connection) == 0) return;
        if (connection.address.empty()) connections.fetch_sub(1);
        if (auto it = byAddress.find(connection.address); it != byAddress.end()) {
            auto current = it->second.lock();
            if (current == nullptr || current.get() == &connection) byAddress.erase(it);
        }
        for (auto& [id, remote] : connection.imports) {
            if (!remote->tryIncStrong()) continue;
            auto& transport = static_cast<SocketTransport&>(remote->transport());
            for (auto route = transport.routes.begin(); route != transport.routes.end();) {
                route = route->connection.get() == &connection ? transport.routes.erase(route) : route + 1;
            }
            if (transport.routes.empty()) {
                transport.markDead();
                dead.push_back(remote);
            } else {
                drop.push_back(remote);
            }
        }
        connection.imports.clear();
        for (auto& [id, entry] : connection.exports) {
            if (LocalBinder* local = entry.binder->asLocal()) {
                auto key = keys.find(local);
                if (key != keys.end() && --key->second.exports == 0) {
                    byKey.erase(key->second.key);
                    keys.erase(key);
                }
            }
            drop.push_back(entry.binder);
        }
        connection.exports.clear();
        connection.exportIds.clear();
    }
    for (RemoteBinder* remote : dead) {
        remote->deliverDeath();
        announceDeath(remote);
        remote->decStrong();
    }
    for (AIBinder* binder : drop) binder->decStrong();
}

// ---- Object translation ----------------------------------------------------------------------------------------

namespace {

struct EncodeContext {
    Connection& connection;
    std::forward_list<std::string> strings;
    std::vector<uint32_t> exported;  // given back if the message is not sent
};

binder_status_t encodeObject(AIBinder* binder, SocketObject* object, std::string_view* descriptor,
                             std::string_view* address, void* context) {
    auto& encode = *static_cast<EncodeContext*>(context);
    SocketProcess& process = SocketProcess::get();
    if (LocalBinder* local = binder->asLocal()) {
        const std::string& own = process.ownAddress();
        std::lock_guard<std::mutex> lock(process.mutex);
        // An ended connection's exports are never given back: nothing is exported on one.
        if (process.live.count(&encode.connection) == 0) return STATUS_DEAD_OBJECT;
        object->kind = static_cast<uint32_t>(ObjectKind::kSenderLocal);
        object->id = process.exportLocked(encode.connection, local);
        object->ownerPid = static_cast<uint32_t>(getpid());
        std::memcpy(object->key, process.keys[local].key.data(), sizeof object->key);
        encode.exported.push_back(object->id);
        *descriptor = local->getClass()->descriptor;
        *address = own;
        return STATUS_OK;
    }
    SocketTransport* transport = socketTransportOf(binder);
    // A binder of another transport (the loopback's, a driver handle) cannot be reached from the peer.
    if (transport == nullptr || !transport->current()) return STATUS_BAD_VALUE;
    std::lock_guard<std::mutex> lock(process.mutex);
    for (const Route& route : transport->routes) {
        if (route.connection.get() == &encode.connection) {
            // The peer's own export (its object, or its relay): it arrives there as itself.
            object->kind = static_cast<uint32_t>(ObjectKind::kReceiverOwn);
            object->id = route.id;
            return STATUS_OK;
        }
    }
    if (process.live.count(&encode.connection) == 0) return STATUS_DEAD_OBJECT;
    object->kind = static_cast<uint32_t>(ObjectKind::kRelayed);
    object->id = process.exportLocked(encode.connection, binder);
    object->ownerPid = static_cast<uint32_t>(transport->ownerPid());
    std::memcpy(object->key, transport->key().data(), sizeof object->key);
    encode.exported.push_back(object->id);
    encode.strings.push_front(binder->asRemote()->knownDescriptors());
    *descriptor = encode.strings.front();
    *address = transport->ownerAddress();
    return STATUS_OK;
}

void undoExports(EncodeContext& encode) {
    std::vector<AIBinder*> drop;
    SocketProcess& process = SocketProcess::get();
    {
        std::lock_guard<std::mutex> lock(process.mutex);
        for (uint32_t id : encode.exported) process.unexportLocked(encode.connection, id, 1, &drop);
    }
    for (AIBinder* binder : drop) binder->decStrong();
}

struct DecodeContext {
    Connection& connection;
    std::vector<PendingRelease> releases;
};

AIBinder* decodeObject(const SocketObject& object, std::string_view descriptor, std::string_view address, void* context,
                       binder_status_t* status) {
    auto& decode = *static_cast<DecodeContext*>(context);
    SocketProcess& process = SocketProcess::get();
    *status = STATUS_BAD_VALUE;
    switch (static_cast<ObjectKind>(object.kind)) {
        case ObjectKind::kReceiverOwn: {
            // Only what this process sent on this connection, and the peer still holds, can be named.
            std::lock_guard<std::mutex> lock(process.mutex);
            return process.resolveLocked(decode.connection, object.id);
        }
        case ObjectKind::kSenderLocal:
            return process.import(decode.connection, object, descriptor, address, true, &decode.releases);
        case ObjectKind::kRelayed: {
            ObjectKey key;
            std::memcpy(key.data(), object.key, key.size());
            if (object.ownerPid == static_cast<uint32_t>(getpid()) && !isZero(key)) {
                // One of this process's objects, come home through a third process: itself, and the relay's
                // receipt goes back.
                std::lock_guard<std::mutex> lock(process.mutex);
                auto it = process.byKey.find(key);
                if (it == process.byKey.end()) return nullptr;
                it->second->incStrong();
                decode.releases.push_back(PendingRelease{decode.connection.shared_from_this(), object.id, 1});
                return it->second;
            }
            return process.import(decode.connection, object, descriptor, address, false, &decode.releases);
        }
        default:
            return nullptr;
    }
}

binder_status_t decodeBody(Connection& connection, Message& message, AParcel* parcel) {
    DecodeContext decode{connection, {}};
    const binder_status_t status = decodeSocketParcel(message.body, message.header.size, message.fds.data(),
                                                      message.fds.size(), decodeObject, &decode, parcel);
    message.fds.clear();
    sendReleases(decode.releases);
    return status;
}

}  // namespace

// ---- Calls -----------------------------------------------------------------------------------------------------

void Connection::sendNotice(MessageKind kind, uint32_t target, uint32_t code) {
    std::vector<uint8_t> bytes(sizeof(SocketHeader));
    putHeader(&bytes, kind, 0, 0, 0, target, code, 0);
    if (!sendAll(out, bytes.data(), bytes.size(), nullptr, 0, kPromptSendMs)) close();
}

binder_status_t Connection::call(uint32_t target, transaction_code_t code, const AParcel& request, AParcel* reply,
                                 binder_flags_t flags) {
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
    SendBuffers& buffers = sendBuffers();
    std::vector<uint8_t>& bytes = buffers.bytes;
    std::vector<int>& fds = buffers.fds;
    bytes.resize(sizeof(SocketHeader));
    fds.clear();
    EncodeContext encode{*this, {}, {}};
    if (binder_status_t status = encodeSocketParcel(request, encodeObject, &encode, &bytes, &fds);
        status != STATUS_OK) {
        undoExports(encode);
        return status;
    }
    if (oneWay) {
        putHeader(&bytes, MessageKind::kRequest, fds.size(), 0, 0, target, code, flags);
        if (sendAll(*channel, bytes.data(), bytes.size(), fds.data(), fds.size(), -1)) return STATUS_OK;
        close();
        return STATUS_DEAD_OBJECT;
    }
    Waiter waiter;
    const uint32_t callId = channel->newCallId();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mClosed) {
            undoExports(encode);
            return STATUS_DEAD_OBJECT;
        }
        channel->waiters[callId] = &waiter;
    }
    putHeader(&bytes, MessageKind::kRequest, fds.size(), callId, parent, target, code, flags);
    if (!sendAll(*channel, bytes.data(), bytes.size(), fds.data(), fds.size(), -1)) close();
    return wait(*channel, callId, waiter, reply);
}

binder_status_t Connection::takeReply(Message& message, AParcel* reply) {
    const auto status = static_cast<binder_status_t>(message.header.code);
    if (status != STATUS_OK) return status;
    return decodeBody(*this, message, reply);
}

binder_status_t Connection::wait(Channel& channel, uint32_t callId, Waiter& waiter, AParcel* reply) {
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
        if (!waiter.inbox.empty()) {
            Message message = std::move(waiter.inbox.front());
            waiter.inbox.erase(waiter.inbox.begin());
            if (message.kind() == MessageKind::kReply) {
                channel.waiters.erase(callId);
                lock.unlock();
                return takeReply(message, reply);
            }
            lock.unlock();
            serveMessage(channel, message);
            lock.lock();
            continue;
        }
        if (mClosed) {
            channel.waiters.erase(callId);
            return STATUS_DEAD_OBJECT;
        }
        if (!channel.reading) {
            channel.reading = true;
            lock.unlock();
            Message message;
            if (!readMessage(channel, &message)) {
                lock.lock();
                channel.reading = false;
                lock.unlock();
                close();
                lock.lock();
                continue;
            }
            const bool mine = message.kind() == MessageKind::kReply && message.header.callId == callId;
            const bool nested =
                    message.kind() == MessageKind::kRequest && message.header.parent == callId && !message.oneWay();
            if (mine) {
                // Read in place: the channel is not read again until this thread lets it go.
                const binder_status_t status = takeReply(message, reply);
                lock.lock();
                channel.reading = false;
                channel.waiters.erase(callId);
                handOff(channel);
                return status;
            }
            if (nested) {
                AParcel request;
                const binder_status_t decoded = decodeBody(*this, message, &request);
                lock.lock();
                channel.reading = false;
                handOff(channel);
                lock.unlock();
                serveDecoded(channel, message.header, decoded, request);
                // The binders it brought go before the lock is taken: a remote's last release is a send, which may
                // drop the connection, which takes the lock.
                request.clear();
                lock.lock();
                continue;
            }
            const bool handled = dispatch(channel, message);
            lock.lock();
            channel.reading = false;
            if (!handled) {
                lock.unlock();
                close();
                lock.lock();
            }
            continue;
        }
        waiter.waiting = true;
        waiter.wake.wait(lock);
        waiter.waiting = false;
    }
}

bool Connection::handOff(Channel& channel) {
    for (auto& [id, waiter] : channel.waiters) {
        if (waiter->waiting) {
            waiter->wake.notify_one();
            return true;
        }
    }
    if (&channel == &in && mIdle > 0) {
        mServerWake.notify_one();
        return true;
    }
    return false;
}

void Connection::spawnLocked() {
    SocketProcess& process = SocketProcess::get();
    if (mClosed || process.extraThreads.load() >= static_cast<int>(process.maxThreads.load())) return;
    process.extraThreads.fetch_add(1);
    std::shared_ptr<Connection> self = shared_from_this();
    if (!SocketProcess::startThread([self] {
            self->serve();
            SocketProcess::get().extraThreads.fetch_sub(1);
        })) {
        process.extraThreads.fetch_sub(1);
    }
}

bool Connection::dispatch(Channel& channel, Message& message) {
    const SocketHeader& header = message.header;
    SocketProcess& process = SocketProcess::get();
    switch (message.kind()) {
        case MessageKind::kRelease: {
            if (header.size != 0) return false;
            std::vector<AIBinder*> drop;
            bool known;
            {
                std::lock_guard<std::mutex> lock(process.mutex);
                known = process.unexportLocked(*this, header.target, header.code, &drop);
            }
            for (AIBinder* binder : drop) binder->decStrong();
            return known;
        }
        case MessageKind::kDead:
            process.relayDied(*this, header.target);
            return header.size == 0;
        case MessageKind::kReply:
        case MessageKind::kRequest: {
            const bool reply = message.kind() == MessageKind::kReply;
            std::lock_guard<std::mutex> lock(mMutex);
            if (reply || header.parent != 0) {
                auto it = channel.waiters.find(reply ? header.callId : header.parent);
                if (it == channel.waiters.end() || it->second->inbox.size() >= kMaxInbox ||
                    (!reply && message.oneWay())) {
                    return false;
                }
                message.keep();
                it->second->inbox.push_back(std::move(message));
                it->second->wake.notify_one();
                return true;
            }
            // Calls not nested in one of ours come only on the peer's own socket.
            if (&channel != &in || mTwoWay.size() + mOneWay.size() >= kQueueHardLimit) return false;
            message.keep();
            (message.oneWay() ? mOneWay : mTwoWay).push_back(std::move(message));
            if (mIdle > 0) {
                mServerWake.notify_one();
            } else {
                spawnLocked();
            }
            return true;
        }
        default:
            return false;
    }
}

void Connection::serveMessage(Channel& channel, Message& message) {
    AParcel request;
    const binder_status_t decoded = decodeBody(*this, message, &request);
    serveDecoded(channel, message.header, decoded, request);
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
            AIBinder* binder;
            {
                SocketProcess& process = SocketProcess::get();
                std::lock_guard<std::mutex> lock(process.mutex);
                binder = process.resolveLocked(*this, header.target);
            }
            // An object the peer was never given, or has given back.
            status = binder != nullptr ? binder->transact(header.code, request, &reply, header.flags)
                                       : STATUS_FAILED_TRANSACTION;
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
    SocketProcess& process = SocketProcess::get();
    uint32_t id = 0;
    {
        std::lock_guard<std::mutex> lock(process.mutex);
        auto it = process.byKey.find(key);
        if (isZero(key) || it == process.byKey.end()) return STATUS_NAME_NOT_FOUND;
        if (process.live.count(this) == 0) return STATUS_DEAD_OBJECT;
        id = process.exportLocked(*this, it->second);
    }
    const binder_status_t status = reply->writeValue<int32_t>(static_cast<int32_t>(id));
    if (status != STATUS_OK) {
        std::vector<AIBinder*> drop;
        {
            std::lock_guard<std::mutex> lock(process.mutex);
            process.unexportLocked(*this, id, 1, &drop);
        }
        for (AIBinder* binder : drop) binder->decStrong();
    }
    return status;
}

void Connection::sendReply(Channel& channel, uint32_t callId, binder_status_t status, const AParcel& reply) {
    SendBuffers& buffers = sendBuffers();
    std::vector<uint8_t>& bytes = buffers.bytes;
    std::vector<int>& fds = buffers.fds;
    bytes.resize(sizeof(SocketHeader));
    fds.clear();
    if (status == STATUS_OK) {
        EncodeContext encode{*this, {}, {}};
        status = encodeSocketParcel(reply, encodeObject, &encode, &bytes, &fds);
        if (status != STATUS_OK) {
            undoExports(encode);
            bytes.resize(sizeof(SocketHeader));
            fds.clear();
        }
    }
    putHeader(&bytes, MessageKind::kReply, fds.size(), callId, 0, 0, static_cast<uint32_t>(status), 0);
    if (!sendAll(channel, bytes.data(), bytes.size(), fds.data(), fds.size(), kPromptSendMs)) close();
}

bool Connection::keeperTick() {
    std::lock_guard<std::mutex> lock(mMutex);
    const bool stuck = mServing > 0 && !mClosed && !in.reading && mTickSeq == mServeSeq;
    mTickSeq = mServeSeq;
    if (stuck && !handOff(in)) spawnLocked();
    return mServing > 0 && !mClosed;
}

void Connection::serve() {
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
        if (mClosed) break;
        if (!mTwoWay.empty()) {
            Message message = std::move(mTwoWay.front());
            mTwoWay.pop_front();
            lock.unlock();
            serveMessage(in, message);
            lock.lock();
            continue;
        }
        if (!mOneWay.empty() && !mOneWayActive) {
            // One at a time, in the order sent.
            mOneWayActive = true;
            Message message = std::move(mOneWay.front());
            mOneWay.pop_front();
            lock.unlock();
            serveMessage(in, message);
            lock.lock();
            mOneWayActive = false;
            continue;
        }
        if (!in.reading && mOneWay.size() < kQueueSoftLimit) {
            in.reading = true;
            lock.unlock();
            Message message;
            if (!readMessage(in, &message)) {
                lock.lock();
                in.reading = false;
                lock.unlock();
                close();
                lock.lock();
                break;
            }
            const bool call = message.kind() == MessageKind::kRequest && message.header.parent == 0;
            const bool oneWay = message.oneWay();
            if (call && (!oneWay || (mOneWay.empty() && !mOneWayActive))) {
                AParcel request;
                const binder_status_t decoded = decodeBody(*this, message, &request);
                lock.lock();
                // Served on the thread that read it, with no other thread woken: a call that comes while this one
                // runs is read once it is done, or when the keeper finds this one taking long (a handler may wait
                // for what a later call brings). A two-way call behind it that has come already is read by another
                // thread at once; one-way calls run one at a time anyway.
                if (!oneWay && in.end > in.begin && !handOff(in)) spawnLocked();
                in.reading = false;
                if (oneWay) mOneWayActive = true;
                ++mServing;
                ++mServeSeq;
                lock.unlock();
                SocketProcess::get().serveStarted();
                serveDecoded(in, message.header, decoded, request);
                request.clear();  // unlocked, as in wait()
                lock.lock();
                --mServing;
                ++mServeSeq;
                if (oneWay) mOneWayActive = false;
                continue;
            }
            const bool handled = dispatch(in, message);
            lock.lock();
            in.reading = false;
            if (!handled) {
                lock.unlock();
                close();
                lock.lock();
                break;
            }
            continue;
        }
        ++mIdle;
        mServerWake.wait(lock);
        --mIdle;
    }
}

void Connection::close() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mClosed) return;
        mClosed.store(true, std::memory_order_release);
        // Wakes whoever reads either socket: each sees the end.
        if (in.fd >= 0) shutdown(in.fd, SHUT_RDWR);
        if (out.fd >= 0) shutdown(out.fd, SHUT_RDWR);
        for (Channel* channel : {&in, &out}) {
            for (auto& [id, waiter] : channel->waiters) waiter->wake.notify_one();
        }
        mServerWake.notify_all();
        mTwoWay.clear();
        mOneWay.clear();
    }
    SocketProcess::get().connectionClosed(*this);
}

// ---- Making connections ----------------------------------------------------------------------------------------

namespace {

bool peerCredentials(int fd, ucred* credentials) {
    socklen_t length = sizeof *credentials;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, credentials, &length) == 0 && length == sizeof *credentials;
}

void setReceiveTimeout(int fd, int ms) {
    timeval timeout{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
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

bool sendHeaderOnly(Channel& channel, MessageKind kind, uint32_t code, const int* fds, size_t fdCount, uint32_t body) {
    std::vector<uint8_t> bytes(sizeof(SocketHeader) + (body != 0 ? 4 : 0));
    if (body != 0) std::memcpy(bytes.data() + sizeof(SocketHeader), &body, 4);
    putHeader(&bytes, kind, fdCount, 0, 0, 0, code, 0);
    return sendAll(channel, bytes.data(), bytes.size(), fds, fdCount, kHandshakeMs);
}

}  // namespace

std::shared_ptr<Connection> SocketProcess::connectTo(const std::string& address, pid_t pid, binder_status_t* status) {
    std::lock_guard<std::mutex> connecting(mConnectMutex);
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (auto it = byAddress.find(address); it != byAddress.end()) {
            if (auto existing = it->second.lock(); existing != nullptr && !existing->closed()) return existing;
        }
    }
    *status = STATUS_NO_INIT;
    sockaddr_un un;
    socklen_t length;
    if (!toSocketAddress(address, &un, &length)) return nullptr;
    // Nobody listening is a registry or an object's process that has not started or has ended.
    *status = STATUS_DEAD_OBJECT;
    const int fd = tracked(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd < 0) return nullptr;
    ucred credentials{};
    int pair[2] = {-1, -1};
    if (connect(fd, reinterpret_cast<sockaddr*>(&un), length) != 0) {
        // A socket this uid may not reach cannot be used, as a device it may not open.
        if (errno == EACCES || errno == EPERM) *status = STATUS_NO_INIT;
        closeTracked(fd);
        return nullptr;
    }
    if (!peerCredentials(fd, &credentials) || (pid != 0 && credentials.pid != pid) ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        closeTracked(fd);
        return nullptr;
    }
    tracked(pair[0]);
    auto connection = std::make_shared<Connection>(pair[0], credentials.pid, credentials.uid, address);
    connection->out.fd = fd;
    // The peer's calls come on a socket of this process's making, sent with the greeting.
    const bool greeted = sendHeaderOnly(connection->out, MessageKind::kHello, 0, &pair[1], 1, kProtocolVersion);
    ::close(pair[1]);
    Message ack;
    setReceiveTimeout(fd, kHandshakeMs);
    if (!greeted || !readMessage(connection->out, &ack) || ack.kind() != MessageKind::kHelloAck) {
        *status = STATUS_DEAD_OBJECT;
        return nullptr;
    }
    setReceiveTimeout(fd, 0);
    if (static_cast<binder_status_t>(ack.header.code) != STATUS_OK) {
        *status = static_cast<binder_status_t>(ack.header.code);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        byAddress[address] = connection;
        live.insert(connection.get());
    }
    if (!startThread([connection] { connection->serve(); })) {
        connection->close();
        return nullptr;
    }
    *status = STATUS_OK;
    return connection;
}

void SocketProcess::accepted(int fd) {
    ucred credentials{};
    if (!peerCredentials(fd, &credentials)) {
        closeTracked(fd);
        return;
    }
    auto connection = std::make_shared<Connection>(fd, credentials.pid, credentials.uid, std::string());
    setReceiveTimeout(fd, kHandshakeMs);
    Message hello;
    if (!readMessage(connection->in, &hello) || hello.kind() != MessageKind::kHello || hello.header.size != 4 ||
        hello.fds.size() != 1) {
        return;
    }
    uint32_t version;
    std::memcpy(&version, hello.body, 4);
    const int outFd = hello.fds[0];
    int type = 0;
    socklen_t typeLength = sizeof type;
    ucred outCredentials{};
    // The socket for calls back must be a stream socket the peer made.
    if (getsockopt(outFd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM ||
        !peerCredentials(outFd, &outCredentials) || outCredentials.pid != credentials.pid) {
        return;
    }
    hello.fds.clear();
    connection->out.fd = tracked(outFd);
    setReceiveTimeout(fd, 0);
    binder_status_t refusal = STATUS_OK;
    if (version != kProtocolVersion) refusal = STATUS_BAD_VALUE;
    if (connections.fetch_add(1) >= maxConnections()) refusal = STATUS_NO_MEMORY;
    if (refusal != STATUS_OK) {
        connections.fetch_sub(1);
        sendHeaderOnly(connection->in, MessageKind::kHelloAck, static_cast<uint32_t>(refusal), nullptr, 0, 0);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        live.insert(connection.get());
    }
    if (!sendHeaderOnly(connection->in, MessageKind::kHelloAck, STATUS_OK, nullptr, 0, 0)) {
        connection->close();
        return;
    }
    connection->serve();
}

void SocketProcess::acceptLoop(int fd) {
    for (;;) {
        const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            return;
        }
        tracked(client);
        if (handshakes.fetch_add(1) >= kMaxHandshakes || !startThread([this, client] {
                accepted(client);
                handshakes.fetch_sub(1);
            })) {
            handshakes.fetch_sub(1);
            closeTracked(client);
        }
    }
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
        const int fd = tracked(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd < 0 || !toSocketAddress(address, &un, &length) ||
            bind(fd, reinterpret_cast<sockaddr*>(&un), length) != 0 || listen(fd, 64) != 0 ||
            !startThread([this, fd] { acceptLoop(fd); })) {
            closeTracked(fd);
            return;
        }
        mOwnAddress = address;
    });
    return mOwnAddress;
}

namespace {

// A directory for this user's sockets: made 0700 if missing; refused unless it is a real directory of this user
// that nobody else may write.
bool safeDirectory(const std::string& path) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::string registrySocketPath() {
    if (const char* path = std::getenv("BINDER_SOCKET"); path != nullptr && *path != '\0') return path;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string directory = runtime != nullptr && *runtime == '/'
                                    ? std::string(runtime) + "/hostbinder"
                                    : "/tmp/hostbinder-" + std::to_string(static_cast<unsigned>(geteuid()));
    if (!safeDirectory(directory)) return std::string();
    return directory + "/servicemanager";
}

binder_status_t SocketProcess::listenAsManager(LocalBinder* context) {
    const std::string path = registrySocketPath();
    sockaddr_un un;
    socklen_t length;
    if (path.empty() || !toSocketAddress(path, &un, &length)) return STATUS_NO_INIT;
    if (manager.load() != nullptr) return STATUS_ALREADY_EXISTS;
    const int fd = tracked(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd < 0) return STATUS_NO_INIT;
    for (int attempt = 0;; ++attempt) {
        if (bind(fd, reinterpret_cast<sockaddr*>(&un), length) == 0) break;
        struct stat info;
        if (errno != EADDRINUSE || attempt > 0 || lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
            closeTracked(fd);
            return errno == EADDRINUSE ? STATUS_ALREADY_EXISTS : STATUS_NO_INIT;
        }
        // A socket left by a registry that has ended answers nothing: it is taken over. One that answers is not.
        const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool answers = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&un), length) == 0;
        if (probe >= 0) ::close(probe);
        if (answers) {
            closeTracked(fd);
            return STATUS_ALREADY_EXISTS;
        }
        unlink(path.c_str());
    }
    // Owner and group may connect: the file's permissions and the registry's policy decide the rest.
    if (chmod(path.c_str(), 0660) != 0 || listen(fd, 128) != 0) {
        closeTracked(fd);
        return STATUS_NO_INIT;
    }
    context->incStrong();
    manager.store(context, std::memory_order_release);
    if (!startThread([this, fd] { acceptLoop(fd); })) return STATUS_NO_INIT;
    return STATUS_OK;
}

// ---- The transport ---------------------------------------------------------------------------------------------

namespace {

// How to reach transport's object now: a direct route, else (after trying once to attach to the owner) a relay.
// With counted, for a call: a relay counts it until routeDone, and *counted says so (a direct route is never
// retired, so its calls need no count).
std::shared_ptr<Connection> routeFor(SocketTransport& transport, RemoteBinder* self, uint32_t* id,
                                     bool* counted = nullptr) {
    SocketProcess& process = SocketProcess::get();
    bool attach = false;
    {
        std::lock_guard<std::mutex> lock(process.mutex);
        for (Route& route : transport.routes) {
            if (route.direct) {
                *id = route.id;
                return route.connection;
            }
        }
        if (!transport.attachTried && !isZero(transport.key()) && !transport.ownerAddress().empty()) {
            transport.attachTried = true;
            attach = self != nullptr && self->tryIncStrong();
        }
    }
    if (attach) {
        binder_status_t status;
        std::shared_ptr<Connection> owner = process.connectTo(transport.ownerAddress(), transport.ownerPid(), &status);
        AParcel request;
        AParcel reply;
        uint64_t halves[2];
        std::memcpy(halves, transport.key().data(), sizeof halves);
        int32_t attached = 0;
        if (owner != nullptr && request.writeValue(halves[0]) == STATUS_OK &&
            request.writeValue(halves[1]) == STATUS_OK &&
            owner->call(kControlTarget, kAttachCode, request, &reply, 0) == STATUS_OK) {
            reply.setDataPosition(0);
            if (reply.readValue(&attached) != STATUS_OK) attached = 0;
        }
        std::vector<PendingRelease> releases;
        if (attached != 0) {
            std::lock_guard<std::mutex> lock(process.mutex);
            const uint32_t at = static_cast<uint32_t>(attached);
            auto imported = owner->imports.find(at);
            if (process.live.count(owner.get()) == 0) {
                // Ended meanwhile: its exports went with it.
            } else if (imported == owner->imports.end() && !transport.dead()) {
                transport.routes.push_back(Route{owner, at, 1, true});
                owner->imports[at] = self;
                process.preferDirectLocked(transport, &releases);
            } else if (imported != owner->imports.end() && imported->second == self) {
                for (Route& route : transport.routes) {
                    if (route.connection == owner && route.id == at) ++route.receipts;
                }
            } else {
                releases.push_back(PendingRelease{owner, at, 1});
            }
        }
        sendReleases(releases);
        self->decStrong();
    }
    std::lock_guard<std::mutex> lock(process.mutex);
    Route* chosen = nullptr;
    for (Route& route : transport.routes) {
        if (route.direct || (chosen == nullptr && !route.retired)) chosen = &route;
    }
    if (chosen == nullptr) return nullptr;
    *id = chosen->id;
    if (counted != nullptr && !chosen->direct) {
        ++chosen->calls;
        *counted = true;
    }
    return chosen->connection;
}

// A call through the route (connection, id) is answered: a retired route with no call left is given back.
void routeDone(SocketTransport& transport, const Connection* connection, uint32_t id) {
    SocketProcess& process = SocketProcess::get();
    std::vector<PendingRelease> releases;
    {
        std::lock_guard<std::mutex> lock(process.mutex);
        for (auto route = transport.routes.begin(); route != transport.routes.end(); ++route) {
            if (route->connection.get() != connection || route->id != id) continue;
            if (--route->calls == 0 && route->retired) {
                releaseRouteLocked(*route, transport.self, &releases);
                transport.routes.erase(route);
            }
            break;
        }
    }
    sendReleases(releases);
}

}  // namespace

bool SocketTransport::current() const { return mGeneration == SocketProcess::get().generation(); }

binder_status_t SocketTransport::transact(transaction_code_t code, const AParcel& request, AParcel* reply,
                                          binder_flags_t flags) {
    if (!current() || dead()) return STATUS_DEAD_OBJECT;
    uint32_t id = 0;
    bool counted = false;
    std::shared_ptr<Connection> connection = routeFor(*this, self, &id, &counted);
    if (connection == nullptr) return STATUS_DEAD_OBJECT;
    const binder_status_t status = connection->call(id, code, request, reply, flags);
    if (counted) routeDone(*this, connection.get(), id);
    return status;
}

bool SocketTransport::isAlive() const { return current() && !dead(); }

binder_status_t SocketTransport::ping() { return pingByTransaction(*this); }

binder_status_t SocketTransport::queryDescriptor(std::string* descriptor) {
    return queryDescriptorByTransaction(*this, descriptor);
}

binder_status_t SocketTransport::watchForDeath(RemoteBinder& owner) {
    if (!current() || dead()) return STATUS_DEAD_OBJECT;
    // A relayed object is watched through its owner when it can be: the relay's end is not the object's.
    uint32_t id;
    if (routeFor(*this, &owner, &id) == nullptr) return STATUS_DEAD_OBJECT;
    return dead() ? STATUS_DEAD_OBJECT : STATUS_OK;
}

void SocketTransport::onLastStrongRef(RemoteBinder& owner) {
    if (!current()) return;
    SocketProcess& process = SocketProcess::get();
    std::vector<PendingRelease> releases;
    {
        std::lock_guard<std::mutex> lock(process.mutex);
        if (!isZero(mKey)) {
            auto it = process.identities.find({mOwnerPid, mKey});
            if (it != process.identities.end() && it->second == &owner) process.identities.erase(it);
        }
        for (const Route& route : routes) releaseRouteLocked(route, &owner, &releases);
        routes.clear();
    }
    sendReleases(releases);
}

// ---- Entry points ----------------------------------------------------------------------------------------------

AIBinder* socketContextObject(binder_status_t* status) {
    SocketProcess& process = SocketProcess::get();
    if (LocalBinder* context = process.manager.load(std::memory_order_acquire)) {
        context->incStrong();
        *status = STATUS_OK;
        return context;
    }
    const std::string path = registrySocketPath();
    *status = STATUS_NO_INIT;
    std::shared_ptr<Connection> connection = path.empty() ? nullptr : process.connectTo(path, 0, status);
    if (connection == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(process.mutex);
    if (auto it = connection->imports.find(0); it != connection->imports.end() && it->second->tryIncStrong()) {
        return it->second;
    }
    auto* remote = new RemoteBinder(
            std::make_unique<SocketTransport>(connection->peerPid, kNoKey, std::string(), process.generation()));
    auto& transport = static_cast<SocketTransport&>(remote->transport());
    transport.self = remote;
    // Handle 0 is not counted: the registry serves it for as long as the connection lasts.
    transport.routes.push_back(Route{connection, 0, 0, true});
    connection->imports[0] = remote;
    *status = STATUS_OK;
    return remote;
}

namespace {

class SocketProcessTransport final : public ProcessTransport {
   public:
    AIBinder* contextObject(binder_status_t* status) override { return socketContextObject(status); }
    binder_status_t becomeContextManager(LocalBinder* manager) override {
        return SocketProcess::get().listenAsManager(manager);
    }
    // Every connection is served from the start: the pool is only remembered as started.
    void startThreadPool() override { mPoolStarted.store(true, std::memory_order_release); }
    bool setThreadPoolMaxThreadCount(uint32_t count) override {
        SocketProcess::get().maxThreads.store(count);
        return true;
    }
    bool isThreadPoolStarted() override { return mPoolStarted.load(std::memory_order_acquire); }
    void joinThreadPool() override { blockForever(); }
    const char* description() override {
        static const std::string text = "sockets " + registrySocketPath();
        return text.c_str();
    }

   private:
    std::atomic<bool> mPoolStarted{false};
};

}  // namespace

ProcessTransport& socketProcessTransport() {
    static SocketProcessTransport* transport = new SocketProcessTransport;  // never destroyed
    return *transport;
}

void serveSocketForTesting(int fd) { SocketProcess::get().accepted(tracked(fd)); }

}  // namespace hostbinder
