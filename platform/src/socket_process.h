// The socket transport's side of the process: its sockets (the registry's, its own), the handshakes and
// connections on them, what each peer uid may make it hold, the pool of threads that serves them all, and the
// tables of objects by key and identity.
//
// Who may connect: the registry's socket is a file whose mode (owner and group) and the registry's policy decide.
// A process's own socket is abstract, so any local uid can reach it; a peer of this process's uid or root is
// admitted, any other only with the key of an object this process has sent (the greeting carries it): reaching a
// process gives nothing without one of its objects.
//
// Limits (environment variables read once, documented in docs/transports.md): connections at once
// (BINDER_SOCKET_MAX_CONNECTIONS, 4096) and per peer uid (BINDER_SOCKET_MAX_CONNECTIONS_PER_UID, 1024); handshakes in
// progress, 64 and 16 per uid, each finished within kHandshakeMs or dropped; bytes and descriptors queued to a uid's
// peers and kept from them (kPerUid*, kPerConnection* below). Over a limit the peer is refused or dropped; other uids
// are still served.
//
// Threads: a pool of up to the process's thread limit (at least one) waits for what its sockets bring and serves
// it on the thread that read it; at least one of them waits while any is free to. A keeper thread, running only
// while anything is timed, enforces deadlines. No lock here is held across a send, a call or a handshake.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "socket_connection.h"

namespace hostbinder {

class LocalBinder;
class RemoteBinder;

inline bool isZeroKey(const ObjectKey& key) { return key == ObjectKey{}; }
ObjectKey randomKey();

constexpr uint32_t kProtocolVersion = 1;
// One deadline for a whole handshake, for a message to be taken by the peer, and for a message begun to be ended.
constexpr int kHandshakeMs = 5000;
constexpr int kSendDeadlineMs = 10000;
constexpr int kUnfinishedMessageMs = 10000;
// What one connection's peer, and all the peers of one uid, may make this process hold: bytes and descriptors
// queued to them, and received from them and not yet served (past which their sockets are not read).
constexpr size_t kPerConnectionQueuedBytes = 8u << 20;
constexpr size_t kPerConnectionQueuedFds = 256;
constexpr size_t kPerUidQueuedBytes = 32u << 20;
constexpr size_t kPerUidQueuedFds = 1024;
constexpr size_t kPerConnectionKeptBytes = 1u << 20;
constexpr size_t kPerConnectionKeptFds = 64;
constexpr size_t kPerUidKeptBytes = 16u << 20;
constexpr size_t kPerUidKeptFds = 256;
// Descriptors and bytes held in unfinished messages, per uid.
constexpr size_t kPerUidHeldFds = 512;
constexpr size_t kPerUidHeldBytes = 32u << 20;
// Calls kept for serving per connection: past it, `in` is not read until they drain; past the hard limit (only a
// waiting call reads on), the peer is flooding.
constexpr size_t kQueueSoftLimit = 256;
constexpr size_t kQueueHardLimit = 4096;
constexpr size_t kMaxHandshakes = 64;
constexpr size_t kMaxHandshakesPerUid = 16;

struct SocketLimits {
    size_t connections;
    size_t connectionsPerUid;
};
const SocketLimits& socketLimits();

// Why connectTo could not connect, for messages.
struct ConnectFailure {
    int error = 0;                        // what making the socket or connecting failed with; 0 when it connected
    pid_t peer = 0;                       // the process that took the connection, once known
    binder_status_t refused = STATUS_OK;  // the status its handshake's answer carried, if it refused
    bool unanswered = false;              // no answer within kHandshakeMs (the peer may be stopped)
};

class SocketProcess {
   public:
    static SocketProcess& get();
    uint64_t generation() const { return mGeneration; }

    // ---- Connections
    // The connection to address, made when there is none (no lock held while it is made; a lookup never waits on
    // a handshake). With pid, the peer must be that process; key (may be zero) says which of its objects this
    // process holds. Null with *status when it cannot be had, and why in *failure (may be null).
    std::shared_ptr<Connection> connectTo(const std::string& address, pid_t pid, const ObjectKey& key,
                                          binder_status_t* status, ConnectFailure* failure = nullptr);
    // Listens on the registry's socket with manager as handle 0; on failure *why says why, for people.
    binder_status_t listenAsManager(LocalBinder* manager, std::string* why);
    LocalBinder* manager() const { return mManager.load(std::memory_order_acquire); }
    // This process's own abstract address, listening from the first call on; empty when it cannot listen.
    const std::string& ownAddress();
    // A connection has been dropped: forgets it.
    void connectionClosed(Connection& connection);
    std::vector<std::shared_ptr<Connection>> liveConnections();
    bool isLive(const Connection& connection);
    // Serves fd, a socket whose peer connects to this process, until the connection ends. For fuzz targets.
    void serveForTesting(int fd);

    // ---- The pool
    void watch(const std::shared_ptr<Connection>& connection);
    // Asks again for channel's events (EPOLLIN, EPOLLOUT), as epoll's one-shot registration wants.
    void rearm(Channel& channel, uint32_t events);
    void rearmFd(int fd, uint64_t token, uint32_t events);
    // Stops watching a socket (epoll's registration and the item), its token given back by the connection.
    void unwatch(int fd, uint64_t token);
    // connection has calls queued that its readers left: a pool thread serves them.
    void scheduleQueued(const std::shared_ptr<Connection>& connection);
    // Something has a deadline now: the keeper looks each tick until nothing has.
    void needKeeper();
    // A thread serves a call it read on connection, with nobody reading the socket meanwhile: the keeper looks at
    // it every few milliseconds until unwatchReader. True when watched.
    bool watchReader(const std::shared_ptr<Connection>& connection);
    void unwatchReader(const Connection* connection);
    // Whether a pool thread other than the caller waits for events now.
    bool othersPolling() const { return mPolling.load(std::memory_order_acquire) > 0; }
    void setMaxThreads(uint32_t count);
    void startPool();
    // Makes the calling thread one of the pool's, for good.
    [[noreturn]] void join();

    // ---- Objects, under objectsMutex (lock order: objectsMutex, then a connection's objectsMutex)
    std::mutex objectsMutex;
    std::condition_variable attachDone;  // with objectsMutex: an attach has ended
    // Remotes whose owner proved itself (it sent the object, or answered an attach): by owner pid and key.
    std::map<std::pair<pid_t, ObjectKey>, RemoteBinder*> identities;
    struct KeyEntry {
        ObjectKey key;
        size_t exports = 0;
    };
    std::unordered_map<LocalBinder*, KeyEntry> keys;
    std::map<ObjectKey, LocalBinder*> byKey;
    // Counts one more send of binder to connection's peer; its export id. 0 when the connection has ended.
    uint32_t exportLocked(Connection& connection, AIBinder* binder);
    // Takes count sends of id back; false when the peer gives back more than it was sent.
    bool unexportLocked(Connection& connection, uint32_t id, uint32_t count, std::vector<AIBinder*>* drop);

   private:
    SocketProcess();
    struct Pollable;
    struct Listener;
    struct Handshake;
    struct ChannelEvent;
    // Takes what waits on a listening socket; false when out of descriptors (the listener is paused a tick).
    bool accept(int listenFd, bool registry);
    void pauseListener(uint64_t token);
    void handshakeEvent(Handshake& handshake);
    void finishHandshake(Handshake& handshake, Message& hello);
    void dropHandshake(uint64_t token);
    void admit(const std::shared_ptr<Connection>& connection);
    std::shared_ptr<PeerAccount> accountFor(uid_t uid);
    uint64_t addPollable(std::shared_ptr<Pollable> item, int fd, uint32_t events);
    void forget(uint64_t token);
    // Serves until the thread is spare and idle (never for a joined one).
    void poolLoop();
    void spawnThread();
    void handle(uint64_t token, uint32_t events);
    void keep();
    bool startListening(int fd, bool registry);

    const uint64_t mGeneration;
    std::atomic<LocalBinder*> mManager{nullptr};
    std::mutex mManagerMutex;  // becoming the manager, once

    std::mutex mConnectionsMutex;  // the tables below
    std::map<std::string, std::weak_ptr<Connection>> mByAddress;
    std::set<Connection*> mLive;
    std::unordered_map<uid_t, std::shared_ptr<PeerAccount>> mAccounts;
    size_t mConnections = 0;  // accepted ones
    size_t mHandshakes = 0;

    std::once_flag mListenOnce;
    std::string mOwnAddress;

    // The pool: an epoll instance, the items it watches by token, the calls left queued.
    int mEpoll = -1;
    int mWakeFd = -1;  // an eventfd: queued calls wait
    std::mutex mPollMutex;
    std::unordered_map<uint64_t, std::shared_ptr<Pollable>> mItems;
    std::set<uint64_t> mHandshakeTokens;
    std::vector<uint64_t> mPausedListeners;
    uint64_t mNextToken = 2;  // 1 is mWakeFd
    std::deque<std::weak_ptr<Connection>> mQueued;
    std::atomic<size_t> mQueuedCount{0};
    std::atomic<uint32_t> mMaxThreads;
    std::atomic<uint32_t> mThreads{0};
    std::atomic<uint32_t> mJoined{0};
    std::atomic<int> mPolling{0};
    std::once_flag mPoolOnce;

    std::mutex mKeeperMutex;
    std::condition_variable mKeeperWake;
    bool mKeeperRunning = false;  // under mKeeperMutex
    bool mKeeperWanted = false;
    std::vector<std::weak_ptr<Connection>> mReaders;  // under mKeeperMutex
};

}  // namespace hostbinder
