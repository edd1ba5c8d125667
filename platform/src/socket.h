// Binder over Unix-domain stream sockets: the runtime's transport between processes where no binder driver is.
//
// Processes talk over connections, one per pair of processes and direction of connecting, each made of two stream
// sockets: `out` carries this process's calls to the peer (and their replies), `in` the peer's calls to this
// process. A call made while serving one of the peer's calls goes on the socket that call came on, tagged with it,
// so the peer's thread that waits for its reply serves it, as the driver routes a call back to a waiting thread.
//
// Objects: a local binder sent on a connection becomes an export there (an id; counted once per send, given back
// by the receiver when its remote goes), with a random 16-byte key that names it process-wide. A remote binder
// passed on to a third process is relayed: the passer exports its remote, and the receiver calls through the
// passer until its first call attaches it directly to the owner, whose socket address and key came with the
// object (the owner must be the process at that address, its pid as stated). A binder that comes home arrives as
// itself. Each process listens on an abstract socket of its own; the registry also on a file socket
// (registrySocketPath), which handle 0 reaches.
//
// Limits: a process takes 256 connections from others at once (fewer when $BINDER_SOCKET_MAX_CONNECTIONS, read
// once, says so); the one past them is answered STATUS_NO_MEMORY and closed, and the peer's runtime returns that
// status from the call that wanted the connection.
//
// Threads: each connection has a thread of its own reading `in` and serving what arrives; more join while calls
// are served concurrently, up to the pool's limit. A calling thread reads its own replies. No lock is held across
// a call or a callback; a send that a peer does not drain in time drops the connection.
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
#include "transport.h"

namespace hostbinder {

class Connection;

using ObjectKey = std::array<uint8_t, 16>;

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

    // Guarded by the process's table lock.
    std::vector<Route> routes;
    bool attachTried = false;
    RemoteBinder* self = nullptr;  // the owner; set once made

   private:
    const pid_t mOwnerPid;
    const ObjectKey mKey;  // all zero: the object is reached through its routes only
    const std::string mOwnerAddress;
    const uint64_t mGeneration;
    std::atomic<bool> mDead{false};
};

// The registry's socket: $BINDER_SOCKET, else servicemanager in $XDG_RUNTIME_DIR/hostbinder, else in
// /tmp/hostbinder-UID. Empty when no safe directory can be had for it.
std::string registrySocketPath();

// The context object over the registry's socket, one strong reference for the caller (the manager itself in the
// manager's process). STATUS_NO_INIT when no registry listens there.
AIBinder* socketContextObject(binder_status_t* status);
class ProcessTransport;
// The sockets' side of the process: handle 0 over the registry's socket, becoming the registry (listening there;
// STATUS_ALREADY_EXISTS when a registry answers, STATUS_NO_INIT when the socket cannot be made).
ProcessTransport& socketProcessTransport();

// Serves fd, a socket of a peer that connects to this process, on the calling thread until the connection ends
// (the handshake included). For fuzz targets.
void serveSocketForTesting(int fd);

}  // namespace hostbinder
