/*
 * Carries calls and death watches for one driver handle, and routes the public process functions
 * to either sockets or the driver. A DriverTransport first checks that its handle belongs to the
 * current connection and is not known to be dead, then encodes the request and sends it, or
 * registers a death cookie with DriverProcess. That process-wide object holds the handle and
 * cookie tables and opens the device on first need. The C functions test usingSockets() before
 * they touch the device.
 */
#include "driver.h"

#include <android/binder_process.h>
#include <binder_host.h>
#include <linux/android/binder.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "driver_process.h"
#include "driver_thread.h"
#include "driver_wire.h"
#include "parcel.h"
#include "socket.h"

namespace hostbinder {

// Forking raises the child's generation, so a handle made at generation 4 no longer matches at 5.
// Its number could name a different object on a new connection.
bool DriverTransport::current() const { return mGeneration == DriverProcess::get().generation(); }

binder_status_t DriverTransport::transact(transaction_code_t code, const AParcel& request, AParcel* reply,
                                          binder_flags_t flags) {
    if (!current() || knownDead()) return STATUS_DEAD_OBJECT;
    WireBuffer wire;
    std::vector<AIBinder*> sending;
    binder_status_t status = encodeForDriver(request, &wire, &sending);
    if (status == STATUS_OK) status = driverTransact(mHandle, code, wire, flags, reply);
    // Runs on failure as well, so binders listed before an encoding or a send failed are also
    // finished with.
    finishSend(sending);
    return status;
}

bool DriverTransport::isAlive() const {
    if (!current() || knownDead()) return false;
    // Only STATUS_DEAD_OBJECT counts as dead; a ping that fails in another way still reports the
    // binder alive.
    return const_cast<DriverTransport*>(this)->ping() != STATUS_DEAD_OBJECT;
}

binder_status_t DriverTransport::ping() { return pingByTransaction(*this); }

binder_status_t DriverTransport::queryDescriptor(std::string* descriptor) {
    return queryDescriptorByTransaction(*this, descriptor);
}

binder_status_t DriverTransport::watchForDeath(RemoteBinder& owner) {
    if (!current() || knownDead()) return STATUS_DEAD_OBJECT;
    // Held through the sends below, so two threads linking at once cannot both register a notice
    // for this handle.
    std::lock_guard<std::mutex> lock(mWatchMutex);
    if (mDeathCookie != 0) return STATUS_OK;
    DriverProcess& process = DriverProcess::get();
    // The cookie enters the table before the driver learns of it, so a notice that arrives at once
    // can already be matched to its binder.
    const uint64_t cookie = process.addDeathCookie(owner);
    // A death notice needs a reference; handle 0 holds none until now (a weak one is enough). It goes on its own,
    // so that a request that fails after it is known to leave it held, and it is given back.
    if (mHandle == 0) {
        CommandList reference;
        reference.put(BC_INCREFS, &mHandle, sizeof mHandle);
        if (binder_status_t status = reference.send(); status != STATUS_OK) {
            process.forgetDeathCookie(cookie);
            return status;
        }
    }
    CommandList commands;
    commands.putHandleCookie(BC_REQUEST_DEATH_NOTIFICATION, mHandle, cookie);
    if (binder_status_t status = commands.send(); status != STATUS_OK) {
        process.forgetDeathCookie(cookie);
        if (mHandle == 0) {
            CommandList release;
            release.put(BC_DECREFS, &mHandle, sizeof mHandle);
            if (release.send() != STATUS_OK) process.countError();
        }
        return status;
    }
    // Stored only after the request was sent without error; after a failure it stays 0 and the
    // next call tries again.
    mDeathCookie = cookie;
    return STATUS_OK;
}

void DriverTransport::onLastStrongRef(RemoteBinder& owner) {
    if (!current()) return;
    uint64_t cookie;
    {
        std::lock_guard<std::mutex> lock(mWatchMutex);
        // Copied out so that mWatchMutex is free before releaseHandle takes the process lock. The
        // cookie decides what is sent: handle 7 with cookie 0 sends only a release, handle 0 with
        // a cookie clears the notice and drops the weak reference, and handle 0 without one sends
        // nothing.
        cookie = mDeathCookie;
    }
    DriverProcess::get().releaseHandle(owner, mHandle, cookie);
}

binder_status_t driverStatus() { return DriverProcess::get().open(); }

AIBinder* contextObject(binder_status_t* status) {
    if (usingSockets()) return socketContextObject(status);
    DriverProcess& process = DriverProcess::get();
    *status = process.open();
    if (*status != STATUS_OK) return nullptr;
    // The manager cannot reach handle 0 through the driver: it is handle 0.
    if (LocalBinder* manager = process.manager(); manager != nullptr) {
        // The caller owns one strong reference to the result, just as it does for a proxy.
        manager->incStrong();
        return manager;
    }
    return process.proxyForHandle(0, status);
}

}  // namespace hostbinder

// ---- C API ---------------------------------------------------------------------------------------------------

using hostbinder::DriverProcess;

void ABinderProcess_startThreadPool(void) {
    DriverProcess& process = DriverProcess::get();
    // Over sockets every connection is served from the start: the pool is only remembered as started.
    if (hostbinder::usingSockets()) {
        process.poolStarted.store(true, std::memory_order_release);
        return;
    }
    // The device is tried first, so a failed open leaves the flag unset. The exchange lets only
    // one of several concurrent callers go on to start the thread.
    if (process.open() != STATUS_OK || process.poolStarted.exchange(true, std::memory_order_acq_rel)) return;
    if (!process.startThread([] { hostbinder::driverJoinLoop(true); })) {
        // Without a thread the pool has not started; clearing the flag lets a later call try
        // again.
        process.poolStarted.store(false, std::memory_order_release);
    }
}

bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t numThreads) {
    if (hostbinder::usingSockets()) {
        hostbinder::socketSetMaxThreads(numThreads);
        return true;
    }
    // Before the device is open this only records the count, which opening then passes to the
    // driver.
    return DriverProcess::get().setMaxThreads(numThreads) == STATUS_OK;
}

bool ABinderProcess_isThreadPoolStarted(void) {
    return DriverProcess::get().poolStarted.load(std::memory_order_acquire);
}

void ABinderProcess_joinThreadPool(void) {
    if (hostbinder::usingSockets()) hostbinder::socketJoin();
    if (DriverProcess::get().open() != STATUS_OK) return;
    hostbinder::driverJoinLoop(true);
}

namespace {

// The caller of the transaction the calling thread serves, over either transport; this process outside one.
void caller(pid_t* pid, uid_t* uid) {
    // Each lookup returns true only if it filled in both values, so the socket answer wins and the
    // process's own ids are the last resort.
    if (hostbinder::socketCallingIdentity(pid, uid) || hostbinder::callingIdentity(pid, uid)) return;
    *pid = getpid();
    *uid = getuid();
}

}  // namespace

uid_t AIBinder_getCallingUid(void) {
    pid_t pid;
    uid_t uid;
    caller(&pid, &uid);
    return uid;
}

pid_t AIBinder_getCallingPid(void) {
    pid_t pid;
    uid_t uid;
    caller(&pid, &uid);
    return pid;
}

binder_status_t ABinderHost_becomeContextManager(AIBinder* local) {
    hostbinder::LocalBinder* manager = local != nullptr ? local->asLocal() : nullptr;
    // Covers both a null argument and a binder that is not local, since only an object of this
    // process can serve as manager.
    if (manager == nullptr) return STATUS_BAD_VALUE;
    if (hostbinder::usingSockets()) return hostbinder::socketBecomeManager(manager);
    return DriverProcess::get().becomeManager(manager);
}

const char* ABinderHost_transport(void) { return hostbinder::transportDescription(); }
