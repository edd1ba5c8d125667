// The interface a remote binder reaches its object through.
//
// A RemoteBinder owns one Transport, which stands for one object on the far side of a boundary: the loopback
// today (loopback.h), a kernel binder-driver handle later. The transport alone knows whether its object is
// alive: isAlive() and STATUS_DEAD_OBJECT results are the only sources of that fact, so death notifications
// belong here too, as a registration the transport honours when it learns of the death.
#pragma once

#include <android/binder_ibinder.h>

#include <string>

namespace hostbinder {

class RemoteBinder;

// The deepest nesting of incoming calls one thread serves, whatever the transport: a transaction that arrives
// while the thread already serves this many (each waiting on a call of its own) is answered
// STATUS_FAILED_TRANSACTION without being run.
constexpr int kMaxServeDepth = 64;

class Transport {
   public:
    virtual ~Transport() = default;

    // Sends request (read from its start) and, for a two-way call that succeeds, fills reply (empty on entry).
    virtual binder_status_t transact(transaction_code_t code, const AParcel& request, AParcel* reply,
                                     binder_flags_t flags) = 0;
    virtual bool isAlive() const = 0;
    virtual binder_status_t ping() = 0;
    // The interface descriptor of the far object's class.
    virtual binder_status_t queryDescriptor(std::string* descriptor) = 0;
    // Asks to learn of the object's death, after which the transport calls owner.deliverDeath() (once is
    // enough; later calls are harmless) on a thread of the runtime. STATUS_DEAD_OBJECT when it is dead already.
    virtual binder_status_t watchForDeath(RemoteBinder& owner) = 0;
    // The owner's last strong reference has gone: no other call follows, so release what reaches the object.
    // The transport itself is destroyed later, with the owner's memory.
    virtual void onLastStrongRef(RemoteBinder& owner) = 0;
};

// Ping and the interface query as the runtime's own transactions (kPingTransaction, kInterfaceTransaction), for a
// transport that carries them as calls.
binder_status_t pingByTransaction(Transport& transport);
binder_status_t queryDescriptorByTransaction(Transport& transport, std::string* descriptor);

}  // namespace hostbinder
