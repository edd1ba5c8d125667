// Binder over Unix-domain stream sockets: the runtime's transport between processes where no binder driver is.
//
// The pieces, each in a unit of its own: socket_wire.h (messages as bytes), socket_io.h (one socket: descriptors,
// framing, the outgoing queue), socket_connection.h (a connection to one peer: calls, serving, its objects) and
// socket_process.h (the process's sockets, handshakes, budgets, thread pool and object tables). This unit is the
// per-object transport: how a remote binder reaches its object, and how objects cross a connection.
//
// Objects: a local binder sent on a connection becomes an export there (an id; counted once per send, given back
// by the receiver when its remote goes), with a random 16-byte key that names it process-wide. A remote binder
// passed on to a third process is relayed: the passer exports its remote, and the receiver calls through the
// passer until its first call attaches it directly to the owner, whose socket address, pid and key came with the
// object. Only what an owner proves identifies an object: one that its owner sent, or that the owner answered an
// attach for (its pid checked by the kernel); a passer's claims never merge an object with another, so a relayed
// object that fails to attach stays the passer's. A binder that comes home arrives as itself. Each process listens
// on an abstract socket of its own; the registry also on a file socket (registrySocketPath), which handle 0
// reaches.
#pragma once

#include <android/binder_ibinder.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "binder.h"
#include "socket_wire.h"
#include "transport.h"

namespace hostbinder {

class Connection;

struct Message;

// One way to reach the far object: a connection and the export id there, and the sends counted on it.
struct Route {
    std::shared_ptr<Connection> connection;
    uint32_t id;
    uint32_t receipts;
    bool direct;         // the connection's peer owns the object
    uint32_t calls = 0;  // made through a relay and not yet answered (a direct route is never retired)
    // A relay a direct route has replaced: given back once its last call is answered, since the passer drops
    // the export when it is given back and a call still on its way would find nothing.
    bool retired = false;
};

class SocketTransport final : public Transport {
   public:
    SocketTransport(pid_t ownerPid, const ObjectKey& key, std::string ownerAddress, uint64_t generation)
        : mOwnerPid(ownerPid), mKey(key), mOwnerAddress(std::move(ownerAddress)), mGeneration(generation) {}

    binder_status_t transact(transaction_code_t code, const AParcel& request, AParcel* reply,
                             binder_flags_t flags) override;
    bool isAlive() const override;
    binder_status_t ping() override;
    binder_status_t queryDescriptor(std::string* descriptor) override;
    binder_status_t watchForDeath(RemoteBinder& owner) override;
    void onLastStrongRef(RemoteBinder& owner) override;

    pid_t ownerPid() const { return mOwnerPid; }
    const ObjectKey& key() const { return mKey; }
    const std::string& ownerAddress() const { return mOwnerAddress; }
    bool current() const;
    void markDead() { mDead.store(true, std::memory_order_release); }
    bool dead() const { return mDead.load(std::memory_order_acquire); }

    // Guarded by the process's objects lock.
    std::vector<Route> routes;
    bool attachTried = false;
    bool attaching = false;        // the first call's attach is under way: other calls wait for it
    bool proven = false;           // in the identities: the owner sent it or answered its attach
    RemoteBinder* self = nullptr;  // the owner; set once made

   private:
    const pid_t mOwnerPid;
    const ObjectKey mKey;  // all zero: the object is reached through its routes only
    const std::string mOwnerAddress;
    const uint64_t mGeneration;
    std::atomic<bool> mDead{false};
};

// The context object over the registry's socket, one strong reference for the caller (the manager itself in the
// manager's process). Null with *status (STATUS_NO_INIT: no directory can hold the socket or this uid may not
// reach it, STATUS_DEAD_OBJECT: no registry answers there) and *why (may be null) saying why, for people.
AIBinder* socketContextObject(binder_status_t* status, std::string* why);

class ProcessTransport;
// The sockets' side of the process: handle 0 over the registry's socket, becoming the registry (listening there;
// STATUS_ALREADY_EXISTS when a registry answers, STATUS_NO_INIT when the socket cannot be made).
ProcessTransport& socketProcessTransport();

// Serves fd, a socket of a peer that connects to this process, until the connection ends (the handshake
// included). For fuzz targets.
void serveSocketForTesting(int fd);

// ---- Objects crossing a connection, for socket_connection.cpp ----

// Appends parcel's body and descriptors for connection's peer, exporting the binders it carries; the ids exported
// go to *exported, for undoExports when the message is not sent.
binder_status_t encodeForPeer(Connection& connection, const AParcel& parcel, std::vector<uint8_t>* bytes,
                              std::vector<int>* fds, std::vector<uint32_t>* exported);
void undoExports(Connection& connection, const std::vector<uint32_t>& exported);
// Fills parcel from message's body, taking its descriptors.
binder_status_t decodeFromPeer(Connection& connection, Message& message, AParcel* parcel);
// The peer gives count receipts of export id back; false when it was sent fewer.
bool peerReleased(Connection& connection, uint32_t id, uint32_t count);
// The peer's relay export id has lost its object.
void peerRelayDied(Connection& connection, uint32_t id);
// The connection has ended: what either side held of the other goes.
void connectionObjectsGone(Connection& connection);
// The object the peer names by export id (0: the context manager), one strong reference; null for none.
AIBinder* exportedObject(Connection& connection, uint32_t id);
// The peer asks to reach the object of key directly: its export id on this connection.
binder_status_t attachForPeer(Connection& connection, const ObjectKey& key, uint32_t* id);

}  // namespace hostbinder
