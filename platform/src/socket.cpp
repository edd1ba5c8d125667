#include "socket.h"

#include <binder_host.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <forward_list>
#include <string_view>
#include <utility>

#include "parcel.h"
#include "process.h"
#include "socket_connection.h"
#include "socket_path.h"
#include "socket_process.h"

namespace hostbinder {
namespace {

// Ways to reach one object kept at once; further receipts are given back at once.
constexpr size_t kMaxRoutes = 4;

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
// releases once the locks are let go. Under the objects lock.
void releaseRouteLocked(const Route& route, const RemoteBinder* remote, std::vector<PendingRelease>* releases) {
    {
        std::lock_guard<std::mutex> lock(route.connection->objectsMutex);
        auto imported = route.connection->imports.find(route.id);
        if (imported != route.connection->imports.end() && imported->second == remote) {
            route.connection->imports.erase(imported);
        }
    }
    if (route.receipts > 0) releases->push_back(PendingRelease{route.connection, route.id, route.receipts});
}

SocketTransport* socketTransportOf(AIBinder* binder) {
    RemoteBinder* remote = binder->asRemote();
    return remote != nullptr ? dynamic_cast<SocketTransport*>(&remote->transport()) : nullptr;
}

SocketTransport& transportOf(RemoteBinder* remote) { return static_cast<SocketTransport&>(remote->transport()); }

// Drops the relay routes of a transport that has a direct one. Under the objects lock.
void preferDirectLocked(SocketTransport& transport, std::vector<PendingRelease>* releases) {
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

// Records that the owner has proved transport's identity, unless another remote holds it already. Under the
// objects lock.
void provenLocked(SocketProcess& process, SocketTransport& transport) {
    if (transport.proven || isZeroKey(transport.key())) return;
    auto [it, added] =
            process.identities.emplace(std::make_pair(transport.ownerPid(), transport.key()), transport.self);
    transport.proven = added;
}

RemoteBinder* newRemote(SocketProcess& process, pid_t owner, const ObjectKey& key, std::string_view address) {
    auto* remote =
            new RemoteBinder(std::make_unique<SocketTransport>(owner, key, std::string(address), process.generation()));
    transportOf(remote).self = remote;
    return remote;
}

AIBinder* import(Connection& connection, const SocketObject& object, std::string_view descriptor,
                 std::string_view address, bool direct, std::vector<PendingRelease>* releases) {
    ObjectKey key;
    std::memcpy(key.data(), object.key, key.size());
    // The sender's pid is the kernel's word; a pid a passer names is only its claim.
    const pid_t owner = direct ? connection.peerPid : static_cast<pid_t>(object.ownerPid);
    SocketProcess& process = SocketProcess::get();
    std::shared_ptr<Connection> self = connection.shared_from_this();
    RemoteBinder* remote = nullptr;
    {
        std::lock_guard<std::mutex> lock(process.objectsMutex);
        std::unique_lock<std::mutex> tables(connection.objectsMutex);
        // A connection that has ended keeps nothing: a route on it would never be told of its end.
        if (connection.objectsClosed) return nullptr;
        // The same export again: one more receipt on its route.
        if (auto it = connection.imports.find(object.id);
            it != connection.imports.end() && it->second->tryIncStrong()) {
            remote = it->second;
            for (Route& route : transportOf(remote).routes) {
                if (route.connection.get() == &connection && route.id == object.id) ++route.receipts;
            }
        } else {
            tables.unlock();
            // A known identity only where its owner proved it: a direct sender is its owner, and a remote proven
            // before is the object a passer names (it gains no route through the passer, as the owner is reached
            // directly).
            if (!isZeroKey(key)) {
                auto known = process.identities.find({owner, key});
                if (known != process.identities.end() && known->second->tryIncStrong()) remote = known->second;
            }
            if (remote != nullptr && !direct) {
                releases->push_back(PendingRelease{self, object.id, 1});
            } else {
                if (remote == nullptr) {
                    remote = newRemote(process, owner, key, address);
                    if (direct) provenLocked(process, transportOf(remote));
                }
                SocketTransport& transport = transportOf(remote);
                bool onConnection = false;
                for (const Route& route : transport.routes)
                    onConnection = onConnection || route.connection.get() == &connection;
                if (onConnection || transport.routes.size() >= kMaxRoutes) {
                    releases->push_back(PendingRelease{self, object.id, 1});
                } else {
                    transport.routes.push_back(Route{self, object.id, 1, direct});
                    {
                        std::lock_guard<std::mutex> relock(connection.objectsMutex);
                        connection.imports[object.id] = remote;
                    }
                    preferDirectLocked(transport, releases);
                }
            }
        }
    }
    remote->learnDescriptor(descriptor);
    return remote;
}

// Tells the peers that hold remote as a relay that its object has died.
void announceDeath(RemoteBinder* remote) {
    std::vector<std::pair<std::shared_ptr<Connection>, uint32_t>> relays;
    for (std::shared_ptr<Connection>& connection : SocketProcess::get().liveConnections()) {
        std::lock_guard<std::mutex> lock(connection->objectsMutex);
        auto it = connection->exportIds.find(remote);
        if (it != connection->exportIds.end()) relays.emplace_back(connection, it->second);
    }
    for (auto& [connection, id] : relays) connection->sendNotice(MessageKind::kDead, id, 0);
}

struct EncodeContext {
    Connection& connection;
    std::forward_list<std::string> strings;
    std::vector<uint32_t>* exported;
};

binder_status_t encodeObject(AIBinder* binder, SocketObject* object, std::string_view* descriptor,
                             std::string_view* address, void* context) {
    auto& encode = *static_cast<EncodeContext*>(context);
    SocketProcess& process = SocketProcess::get();
    if (LocalBinder* local = binder->asLocal()) {
        const std::string& own = process.ownAddress();
        std::lock_guard<std::mutex> lock(process.objectsMutex);
        // An ended connection's exports are never given back: nothing is exported on one.
        const uint32_t id = process.exportLocked(encode.connection, local);
        if (id == 0) return STATUS_DEAD_OBJECT;
        object->kind = static_cast<uint32_t>(ObjectKind::kSenderLocal);
        object->id = id;
        object->ownerPid = static_cast<uint32_t>(getpid());
        std::memcpy(object->key, process.keys[local].key.data(), sizeof object->key);
        encode.exported->push_back(id);
        *descriptor = local->getClass()->descriptor;
        *address = own;
        return STATUS_OK;
    }
    SocketTransport* transport = socketTransportOf(binder);
    // A binder of another transport (the loopback's, a driver handle) cannot be reached from the peer.
    if (transport == nullptr || !transport->current()) return STATUS_BAD_VALUE;
    std::lock_guard<std::mutex> lock(process.objectsMutex);
    for (const Route& route : transport->routes) {
        if (route.connection.get() == &encode.connection) {
            // The peer's own export (its object, or its relay): it arrives there as itself.
            object->kind = static_cast<uint32_t>(ObjectKind::kReceiverOwn);
            object->id = route.id;
            return STATUS_OK;
        }
    }
    const uint32_t id = process.exportLocked(encode.connection, binder);
    if (id == 0) return STATUS_DEAD_OBJECT;
    object->kind = static_cast<uint32_t>(ObjectKind::kRelayed);
    object->id = id;
    object->ownerPid = static_cast<uint32_t>(transport->ownerPid());
    std::memcpy(object->key, transport->key().data(), sizeof object->key);
    encode.exported->push_back(id);
    encode.strings.push_front(binder->asRemote()->knownDescriptors());
    *descriptor = encode.strings.front();
    *address = transport->ownerAddress();
    return STATUS_OK;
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
        case ObjectKind::kReceiverOwn:
            // Only what this process sent on this connection, and the peer still holds, can be named.
            return exportedObject(decode.connection, object.id);
        case ObjectKind::kSenderLocal:
            return import(decode.connection, object, descriptor, address, true, &decode.releases);
        case ObjectKind::kRelayed: {
            ObjectKey key;
            std::memcpy(key.data(), object.key, key.size());
            if (object.ownerPid == static_cast<uint32_t>(getpid()) && !isZeroKey(key)) {
                // One of this process's objects, come home through a third process: itself, and the relay's
                // receipt goes back. Only who was given the object knows its key.
                std::lock_guard<std::mutex> lock(process.objectsMutex);
                auto it = process.byKey.find(key);
                if (it == process.byKey.end()) return nullptr;
                it->second->incStrong();
                decode.releases.push_back(PendingRelease{decode.connection.shared_from_this(), object.id, 1});
                return it->second;
            }
            return import(decode.connection, object, descriptor, address, false, &decode.releases);
        }
        default:
            return nullptr;
    }
}

// How to reach transport's object now: a direct route, else (after trying once to attach to the owner) a relay.
// With counted, for a call: a relay counts it until routeDone, and *counted says so (a direct route is never
// retired, so its calls need no count).
std::shared_ptr<Connection> routeFor(SocketTransport& transport, RemoteBinder* self, uint32_t* id,
                                     bool* counted = nullptr) {
    SocketProcess& process = SocketProcess::get();
    bool attach = false;
    {
        std::unique_lock<std::mutex> lock(process.objectsMutex);
        // A call through a relay would reach the owner in the passer's name: every call waits for the attach that
        // the first one makes (it ends within the handshake's and the attach's deadlines).
        process.attachDone.wait(lock, [&transport] { return !transport.attaching; });
        for (Route& route : transport.routes) {
            if (route.direct) {
                *id = route.id;
                return route.connection;
            }
        }
        if (!transport.attachTried && !isZeroKey(transport.key()) && !transport.ownerAddress().empty()) {
            transport.attachTried = true;
            attach = self != nullptr && self->tryIncStrong();
            transport.attaching = attach;
        }
    }
    if (attach) {
        binder_status_t status;
        // The owner must be the process at that address with the pid claimed (the kernel's word), and must know
        // the key: then it is the object's owner.
        std::shared_ptr<Connection> owner =
                process.connectTo(transport.ownerAddress(), transport.ownerPid(), transport.key(), &status);
        AParcel request;
        AParcel reply;
        uint64_t halves[2];
        std::memcpy(halves, transport.key().data(), sizeof halves);
        int32_t attached = 0;
        if (owner != nullptr && request.writeValue(halves[0]) == STATUS_OK &&
            request.writeValue(halves[1]) == STATUS_OK &&
            owner->call(kControlTarget, kAttachCode, request, &reply, 0, kHandshakeMs) == STATUS_OK) {
            reply.setDataPosition(0);
            if (reply.readValue(&attached) != STATUS_OK) attached = 0;
        }
        std::vector<PendingRelease> releases;
        if (attached != 0) {
            const uint32_t at = static_cast<uint32_t>(attached);
            std::lock_guard<std::mutex> lock(process.objectsMutex);
            std::unique_lock<std::mutex> tables(owner->objectsMutex);
            auto imported = owner->imports.find(at);
            if (owner->objectsClosed) {
                // Ended meanwhile: its exports went with it.
            } else if (imported == owner->imports.end() && !transport.dead()) {
                owner->imports[at] = self;
                tables.unlock();
                transport.routes.push_back(Route{owner, at, 1, true});
                provenLocked(process, transport);
                preferDirectLocked(transport, &releases);
            } else if (imported != owner->imports.end() && imported->second == self) {
                for (Route& route : transport.routes) {
                    if (route.connection == owner && route.id == at) ++route.receipts;
                }
            } else {
                releases.push_back(PendingRelease{owner, at, 1});
            }
        }
        {
            std::lock_guard<std::mutex> lock(process.objectsMutex);
            transport.attaching = false;
        }
        process.attachDone.notify_all();
        sendReleases(releases);
        self->decStrong();
    }
    std::lock_guard<std::mutex> lock(process.objectsMutex);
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
        std::lock_guard<std::mutex> lock(process.objectsMutex);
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

// ---- Objects crossing a connection -------------------------------------------------------------------------------

binder_status_t encodeForPeer(Connection& connection, const AParcel& parcel, std::vector<uint8_t>* bytes,
                              std::vector<int>* fds, std::vector<uint32_t>* exported) {
    EncodeContext encode{connection, {}, exported};
    return encodeSocketParcel(parcel, encodeObject, &encode, bytes, fds);
}

void undoExports(Connection& connection, const std::vector<uint32_t>& exported) {
    if (exported.empty()) return;
    std::vector<AIBinder*> drop;
    SocketProcess& process = SocketProcess::get();
    {
        std::lock_guard<std::mutex> lock(process.objectsMutex);
        for (uint32_t id : exported) process.unexportLocked(connection, id, 1, &drop);
    }
    for (AIBinder* binder : drop) binder->decStrong();
}

binder_status_t decodeFromPeer(Connection& connection, Message& message, AParcel* parcel) {
    DecodeContext decode{connection, {}};
    std::vector<int> fds = message.takeFds();
    const binder_status_t status = decodeSocketParcel(message.body, message.header.size, fds.data(), fds.size(),
                                                      decodeObject, &decode, parcel);
    sendReleases(decode.releases);
    return status;
}

bool peerReleased(Connection& connection, uint32_t id, uint32_t count) {
    std::vector<AIBinder*> drop;
    bool known;
    SocketProcess& process = SocketProcess::get();
    {
        std::lock_guard<std::mutex> lock(process.objectsMutex);
        known = process.unexportLocked(connection, id, count, &drop);
    }
    for (AIBinder* binder : drop) binder->decStrong();
    return known;
}

void peerRelayDied(Connection& connection, uint32_t id) {
    RemoteBinder* remote = nullptr;
    std::vector<PendingRelease> releases;
    bool dead = false;
    SocketProcess& process = SocketProcess::get();
    {
        std::lock_guard<std::mutex> lock(process.objectsMutex);
        {
            std::lock_guard<std::mutex> tables(connection.objectsMutex);
            auto it = connection.imports.find(id);
            if (it == connection.imports.end() || !it->second->tryIncStrong()) return;
            remote = it->second;
        }
        SocketTransport& transport = transportOf(remote);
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

void connectionObjectsGone(Connection& connection) {
    std::vector<RemoteBinder*> dead;
    std::vector<AIBinder*> drop;
    SocketProcess& process = SocketProcess::get();
    {
        std::lock_guard<std::mutex> lock(process.objectsMutex);
        std::unordered_map<uint32_t, RemoteBinder*> imports;
        std::unordered_map<uint32_t, Export> exports;
        {
            std::lock_guard<std::mutex> tables(connection.objectsMutex);
            if (connection.objectsClosed) return;
            connection.objectsClosed = true;
            imports.swap(connection.imports);
            exports.swap(connection.exports);
            connection.exportIds.clear();
        }
        for (auto& [id, remote] : imports) {
            if (!remote->tryIncStrong()) continue;
            SocketTransport& transport = transportOf(remote);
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
        for (auto& [id, entry] : exports) {
            if (LocalBinder* local = entry.binder->asLocal()) {
                auto key = process.keys.find(local);
                if (key != process.keys.end() && --key->second.exports == 0) {
                    process.byKey.erase(key->second.key);
                    process.keys.erase(key);
                }
            }
            drop.push_back(entry.binder);
        }
    }
    for (RemoteBinder* remote : dead) {
        remote->deliverDeath();
        announceDeath(remote);
        remote->decStrong();
    }
    for (AIBinder* binder : drop) binder->decStrong();
}

AIBinder* exportedObject(Connection& connection, uint32_t id) {
    if (id == 0) {
        LocalBinder* context = SocketProcess::get().manager();
        if (context != nullptr) context->incStrong();
        return context;
    }
    std::lock_guard<std::mutex> lock(connection.objectsMutex);
    auto it = connection.exports.find(id);
    if (it == connection.exports.end()) return nullptr;
    it->second.binder->incStrong();
    return it->second.binder;
}

binder_status_t attachForPeer(Connection& connection, const ObjectKey& key, uint32_t* id) {
    SocketProcess& process = SocketProcess::get();
    std::lock_guard<std::mutex> lock(process.objectsMutex);
    auto it = process.byKey.find(key);
    if (isZeroKey(key) || it == process.byKey.end()) return STATUS_NAME_NOT_FOUND;
    *id = process.exportLocked(connection, it->second);
    return *id != 0 ? STATUS_OK : STATUS_DEAD_OBJECT;
}

// ---- The transport -----------------------------------------------------------------------------------------------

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
        std::lock_guard<std::mutex> lock(process.objectsMutex);
        if (proven) {
            auto it = process.identities.find({mOwnerPid, mKey});
            if (it != process.identities.end() && it->second == &owner) process.identities.erase(it);
        }
        for (const Route& route : routes) releaseRouteLocked(route, &owner, &releases);
        routes.clear();
    }
    sendReleases(releases);
}

namespace {

std::string ownerAndMode(const struct stat& info) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return "owner " + std::to_string(info.st_uid) + ":" + std::to_string(info.st_gid) + ", mode " + mode;
}

// The entry that keeps this uid from path: " (DIRECTORY may not be searched: owner 0:0, mode 0700)" for the first
// directory on the way it may not search, else " (owner 0:0, mode 0660)" of the socket; empty when neither shows.
std::string entryInTheWay(const std::string& path) {
    struct stat info;
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string directory = path.substr(0, slash);
        if (faccessat(AT_FDCWD, directory.c_str(), X_OK, AT_EACCESS) != 0 && stat(directory.c_str(), &info) == 0) {
            return " (" + directory + " may not be searched: " + ownerAndMode(info) + ")";
        }
    }
    return stat(path.c_str(), &info) == 0 ? " (" + ownerAndMode(info) + ")" : "";
}

std::string registryEnded(const std::string& path) {
    return "the service registry on " + path + " has ended (start servicemanager)";
}

// Why the registry's socket at path could not be had as a connection, for people.
std::string unreachableRegistry(const std::string& path, const ConnectFailure& failure) {
    const int error = failure.error;
    if (error == ENOENT || error == ECONNREFUSED) {
        return "no service registry listens on " + path + " (start servicemanager)";
    }
    if (error != 0) {
        std::string text =
                path + " cannot be reached by uid " + std::to_string(geteuid()) + ": " + std::strerror(error);
        if (error == EACCES || error == EPERM) text += entryInTheWay(path);
        return text;
    }
    const std::string registry = "the service registry on " + path + " (pid " + std::to_string(failure.peer) + ")";
    if (failure.refused != STATUS_OK) {
        return registry + " refused this process: " + ABinderHost_statusName(failure.refused) +
               (failure.refused == STATUS_NO_MEMORY ? " (it holds as many connections as it takes)" : "");
    }
    if (failure.unanswered) {
        return registry + " did not answer within " + std::to_string(kHandshakeMs / 1000) + " s";
    }
    return registry + " closed the connection without answering";
}

}  // namespace

AIBinder* socketContextObject(binder_status_t* status, std::string* why) {
    SocketProcess& process = SocketProcess::get();
    if (LocalBinder* context = process.manager()) {
        context->incStrong();
        *status = STATUS_OK;
        return context;
    }
    const SocketChoice choice = chooseRegistrySocket(socketPlacesFromEnvironment());
    const std::string& path = choice.path;
    if (path.empty()) {
        *status = STATUS_NO_INIT;
        if (why != nullptr) *why = choice.problem;
        return nullptr;
    }
    ConnectFailure failure;
    std::shared_ptr<Connection> connection = process.connectTo(path, 0, ObjectKey{}, status, &failure);
    if (connection == nullptr) {
        if (why != nullptr) *why = unreachableRegistry(path, failure);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(process.objectsMutex);
    std::lock_guard<std::mutex> tables(connection->objectsMutex);
    if (auto it = connection->imports.find(0); it != connection->imports.end() && it->second->tryIncStrong()) {
        return it->second;
    }
    if (connection->objectsClosed) {
        *status = STATUS_DEAD_OBJECT;
        if (why != nullptr) *why = registryEnded(path);
        return nullptr;
    }
    RemoteBinder* remote = newRemote(process, connection->peerPid, ObjectKey{}, std::string_view());
    // Handle 0 is not counted: the registry serves it for as long as the connection lasts.
    transportOf(remote).routes.push_back(Route{connection, 0, 0, true});
    connection->imports[0] = remote;
    *status = STATUS_OK;
    return remote;
}

// ---- The process's side ------------------------------------------------------------------------------------------

namespace {

class SocketProcessTransport final : public ProcessTransport {
   public:
    AIBinder* contextObject(binder_status_t* status, std::string* why) override {
        return socketContextObject(status, why);
    }
    // A call that finds the registry's connection gone: the registry ended, or dropped this process.
    std::string contextCallProblem(binder_status_t status) override {
        const std::string path = registrySocketPath();
        if (status == STATUS_DEAD_OBJECT) return registryEnded(path);
        return "the service registry on " + path + " did not take the call: " + ABinderHost_statusName(status);
    }
    binder_status_t becomeContextManager(LocalBinder* manager, std::string* why) override {
        return SocketProcess::get().listenAsManager(manager, why);
    }
    // Connections are served from the start: the pool is only remembered as started.
    void startThreadPool() override {
        mPoolStarted.store(true, std::memory_order_release);
        SocketProcess::get().startPool();
    }
    bool setThreadPoolMaxThreadCount(uint32_t count) override {
        SocketProcess::get().setMaxThreads(count);
        return true;
    }
    bool isThreadPoolStarted() override { return mPoolStarted.load(std::memory_order_acquire); }
    void joinThreadPool() override { SocketProcess::get().join(); }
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

void serveSocketForTesting(int fd) { SocketProcess::get().serveForTesting(fd); }

}  // namespace hostbinder
