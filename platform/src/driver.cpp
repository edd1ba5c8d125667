/*
 * Carries calls on a remote binder to the kernel driver and gives the process its driver side: the
 * service registry, the manager role and the thread pool. A transport holds just a handle number
 * and the generation of the connection it came from, while the open device and the tables live in
 * the shared DriverProcess. A death watch enters its cookie in those tables and then tells the
 * driver; the last strong reference undoes both.
 */
#include "driver.h"

#include <binder_host.h>
#include <linux/android/binder.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "driver_process.h"
#include "driver_thread.h"
#include "driver_wire.h"
#include "parcel.h"
#include "process.h"

namespace hostbinder {

// A fork raises the process's generation, say from 1 to 2, so a handle made under 1 no longer
// matches. Its number could name another object on the new connection.
bool DriverTransport::current() const { return mGeneration == DriverProcess::get().generation(); }

binder_status_t DriverTransport::transact(transaction_code_t code, const AParcel& request, AParcel* reply,
                                          binder_flags_t flags) {
    if (!current() || knownDead()) return STATUS_DEAD_OBJECT;
    WireBuffer wire;
    std::vector<AIBinder*> sending;
    binder_status_t status = encodeForDriver(request, &wire, &sending);
    if (status == STATUS_OK) status = driverTransact(mHandle, code, wire, flags, reply);
    // Runs even when encoding or the transaction failed, so binders already listed in sending are
    // still handed back.
    finishSend(sending);
    return status;
}

bool DriverTransport::isAlive() const {
    if (!current() || knownDead()) return false;
    // Any other failure counts as alive, since only a dead target says the far object is gone.
    return const_cast<DriverTransport*>(this)->ping() != STATUS_DEAD_OBJECT;
}

binder_status_t DriverTransport::ping() { return pingByTransaction(*this); }

binder_status_t DriverTransport::queryDescriptor(std::string* descriptor) {
    return queryDescriptorByTransaction(*this, descriptor);
}

binder_status_t DriverTransport::watchForDeath(RemoteBinder& owner) {
    if (!current() || knownDead()) return STATUS_DEAD_OBJECT;
    // Held through the whole registration, so two callers cannot both find the cookie 0 and
    // register twice. The process's lock is taken inside this one.
    std::lock_guard<std::mutex> lock(mWatchMutex);
    if (mDeathCookie != 0) return STATUS_OK;
    DriverProcess& process = DriverProcess::get();
    // The cookie enters the table before the driver learns it, so a notice that comes at once
    // finds its owner. Each failure below takes it out again.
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
        // Other handles keep the strong reference taken when their proxy was made; only handle 0
        // gained one here.
        if (mHandle == 0) {
            CommandList release;
            release.put(BC_DECREFS, &mHandle, sizeof mHandle);
            if (release.send() != STATUS_OK) process.countError();
        }
        return status;
    }
    mDeathCookie = cookie;
    return STATUS_OK;
}

void DriverTransport::onLastStrongRef(RemoteBinder& owner) {
    // The tables were emptied with the old connection, and a release sent now could hit an
    // unrelated handle with the same number.
    if (!current()) return;
    uint64_t cookie;
    {
        // Copied out so that this lock is free again before releaseHandle takes the process's
        // lock.
        std::lock_guard<std::mutex> lock(mWatchMutex);
        cookie = mDeathCookie;
    }
    DriverProcess::get().releaseHandle(owner, mHandle, cookie);
}

binder_status_t driverStatus() { return DriverProcess::get().open(); }

namespace {

class DriverProcessTransport final : public ProcessTransport {
   public:
    AIBinder* contextObject(binder_status_t* status, std::string* why) override {
        DriverProcess& process = DriverProcess::get();
        *status = process.open();
        if (*status != STATUS_OK) {
            *why = process.openProblem();
            return nullptr;
        }
        // The manager cannot reach handle 0 through the driver: it is handle 0.
        if (LocalBinder* manager = process.manager(); manager != nullptr) {
            manager->incStrong();
            return manager;
        }
        // Taking handle 0 sends the driver no reference command, so success here does not show
        // that a registry runs; a missing one appears at the first call.
        AIBinder* context = process.proxyForHandle(0, status);
        if (context == nullptr) *why = contextCallProblem(*status);
        return context;
    }

    // Handle 0 without a manager is refused by the driver as a dead target.
    std::string contextCallProblem(binder_status_t status) override {
        if (status == STATUS_DEAD_OBJECT) {
            return std::string("no service registry runs on ") + binderDeviceName() + " (start servicemanager)";
        }
        return std::string("the service registry on ") + binderDeviceName() +
               " did not take the call: " + ABinderHost_statusName(status);
    }

    binder_status_t becomeContextManager(LocalBinder* manager, std::string* why) override {
        DriverProcess& process = DriverProcess::get();
        const binder_status_t status = process.becomeManager(manager);
        if (status == STATUS_NO_INIT) {
            *why = process.openProblem();
        } else if (status == STATUS_PERMISSION_DENIED) {
            *why = std::string(binderDeviceName()) + " refuses uid " + std::to_string(geteuid()) +
                   " as its context manager: the device's first manager had another uid";
        } else if (status != STATUS_OK) {
            *why = std::string("cannot become the context manager of ") + binderDeviceName() + ": " +
                   ABinderHost_statusName(status);
        }
        return status;
    }

    void startThreadPool() override {
        DriverProcess& process = DriverProcess::get();
        // The exchange lets one caller through to start the first thread. If the device cannot be
        // opened, the flag stays unset.
        if (process.open() != STATUS_OK || process.poolStarted.exchange(true, std::memory_order_acq_rel)) return;
        if (!process.startThread([] { driverJoinLoop(true); })) {
            // Cleared so that a later call can try again.
            process.poolStarted.store(false, std::memory_order_release);
        }
    }

    bool setThreadPoolMaxThreadCount(uint32_t count) override {
        // Before the device is open the count is just stored, which succeeds, and opening applies
        // it.
        return DriverProcess::get().setMaxThreads(count) == STATUS_OK;
    }

    bool isThreadPoolStarted() override { return DriverProcess::get().poolStarted.load(std::memory_order_acquire); }

    void joinThreadPool() override {
        if (DriverProcess::get().open() == STATUS_OK) driverJoinLoop(true);
    }

    const char* description() override {
        // Built once, so the pointer stays valid after the return and a later change of
        // BINDER_DEVICE does not show.
        static const std::string text = std::string("binder driver ") + binderDeviceName();
        return text.c_str();
    }
};

}  // namespace

ProcessTransport& driverProcessTransport() {
    static DriverProcessTransport* transport = new DriverProcessTransport;  // never destroyed: binders outlive exit
    return *transport;
}

}  // namespace hostbinder
