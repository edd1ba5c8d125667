// The process layer: how this process reaches others, chosen once, and who the calling thread serves.
//
// A ProcessTransport is the per-process half of a transport (the per-object half is a Transport, transport.h): the
// context object, becoming the context manager, the thread pool, joining it, and a description for people. The
// process's C API (binder_process.h, the calling identity, the host extensions that concern the process) forwards
// to the one chosen: $BINDER_TRANSPORT names it ("driver", "socket", "loopback"; any other value gives a transport
// that refuses every request with STATUS_NO_INIT, its description naming the value); otherwise the driver when
// $BINDER_DEVICE names a device or /dev/binder exists, else sockets. Adding a transport means a Transport, a
// ProcessTransport and one line in the choice (process.cpp).
//
// Threads: every function here may be called from any thread. The chosen transport lives for the rest of the
// process; nothing here allocates per call.
#pragma once

#include <android/binder_ibinder.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

struct AParcel;

namespace hostbinder {

class LocalBinder;
class RemoteBinder;

class ProcessTransport {
   public:
    virtual ~ProcessTransport() = default;

    // The context object (handle 0), one strong reference for the caller; the manager itself in the manager's
    // process. Null with *status set (STATUS_NO_INIT: nothing to reach it through, STATUS_DEAD_OBJECT: nobody
    // serves it) when it cannot be had, and *why saying why, for people.
    virtual AIBinder* contextObject(binder_status_t* status, std::string* why) = 0;
    // Why a call to the context object answered status (not STATUS_OK), for people: STATUS_DEAD_OBJECT is that no
    // manager serves it (any more).
    virtual std::string contextCallProblem(binder_status_t status) = 0;
    // Makes manager what handle 0 reaches for every process of the transport; the transport keeps a strong
    // reference to it for the rest of the process. As ABinderHost_becomeContextManager; on failure *why says why.
    virtual binder_status_t becomeContextManager(LocalBinder* manager, std::string* why) = 0;
    virtual void startThreadPool() = 0;
    virtual bool setThreadPoolMaxThreadCount(uint32_t count) = 0;
    virtual bool isThreadPoolStarted() = 0;
    // Makes the calling thread one of the pool's: returns only when the transport cannot be served.
    virtual void joinThreadPool() = 0;
    // For people: "binder driver DEVICE", "sockets PATH", "loopback", or why $BINDER_TRANSPORT names none. Valid
    // for the rest of the process.
    virtual const char* description() = 0;
};

// The process's transport, chosen on the first call.
ProcessTransport& processTransport();

// What ABinderHost_registryProblem tells: why this process's last request to the service registry (or attempt to
// become it) could not reach it; empty after one that did. Safe from any thread.
void setRegistryProblem(std::string problem);
std::string registryProblem();

// Blocks the calling thread for good: a join for a transport whose calls are served by threads of its own.
[[noreturn]] void blockForever();

// ---- Watching transactions (tap.cpp) ----
//
// Both cross-process transports (and the loopback) pass every call they serve through serveIncoming, and every
// call this process makes goes out through RemoteBinder::transact, which asks tapOn() first: so one tap serves the
// driver and sockets alike. A monitor attaches through kTapTransaction (see ABinderHost_attachMonitor); while none is
// attached the cost is the one relaxed load of tapOn() per transaction. Calls being served are kept per serving
// thread for kCallsTransaction (ABinderHost_listCalls), at a few stores per served call.

extern std::atomic<uint32_t> gTapMonitors;  // monitors attached
inline bool tapOn() { return gTapMonitors.load(std::memory_order_relaxed) != 0; }

// Runs target's transaction for a call another process made, inside the calling thread's CallingScope (whose
// pid and uid name the caller): kept as in flight while it runs, and shown to attached monitors.
binder_status_t serveIncoming(AIBinder* target, transaction_code_t code, const AParcel& request, AParcel* reply,
                              binder_flags_t flags);
// Makes a call through remote's transport and shows it to attached monitors: for RemoteBinder::transact, with
// the tap on.
binder_status_t transactTapped(RemoteBinder& remote, transaction_code_t code, const AParcel& request, AParcel* reply,
                               binder_flags_t flags);
// The runtime's own answers to the tap's transactions, for LocalBinder::transact: kTapTransaction takes a
// descriptor (the monitor's socket); kCallsTransaction answers int32 count, then per call int64 age (ns), int32
// code, flags, caller pid, caller uid, tid and the descriptor as a string. Both refuse a caller that is neither
// this process's effective uid nor root with STATUS_PERMISSION_DENIED.
binder_status_t attachMonitorFor(const AParcel& request);
binder_status_t listCallsFor(AParcel* reply);

// The caller of the transaction that the calling thread serves, whatever the transport: a scope on the serving
// thread's stack, nested as calls nest. Trivially destructible state, so it stays usable while the thread's
// destructors run.
class CallingScope {
   public:
    CallingScope(pid_t pid, uid_t uid);
    ~CallingScope();
    CallingScope(const CallingScope&) = delete;
    CallingScope& operator=(const CallingScope&) = delete;

    pid_t pid() const { return mPid; }
    uid_t uid() const { return mUid; }
    // The innermost scope of the calling thread, or null outside any served transaction.
    static const CallingScope* current();

   private:
    const pid_t mPid;
    const uid_t mUid;
    const CallingScope* const mOuter;
};

}  // namespace hostbinder
