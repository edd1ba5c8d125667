#include "driver_process.h"

#include <fcntl.h>
#include <linux/android/binder.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "driver.h"
#include "driver_thread.h"

namespace hostbinder {
namespace {

binder_uintptr_t addressOf(const void* pointer) {
    return static_cast<binder_uintptr_t>(reinterpret_cast<uintptr_t>(pointer));
}

bool startDetached(std::function<void()> work) {
    try {
        std::thread(std::move(work)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// Why device cannot be used by this process, from open's errno (0: it opened, but is no binder device this
// runtime can use).
std::string unusableDevice(const std::string& device, int error) {
    if (error == 0) {
        return device +
               " opens, but is not a binder device this runtime can use (another protocol version, or it "
               "cannot be mapped)";
    }
    if (error == ENOENT) return device + " does not exist: is the binder driver loaded?";
    std::string text = device + " cannot be opened by uid " + std::to_string(geteuid()) + ": " + std::strerror(error);
    struct stat info;
    if ((error == EACCES || error == EPERM) && stat(device.c_str(), &info) == 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        text += " (owner " + std::to_string(info.st_uid) + ":" + std::to_string(info.st_gid) + ", mode " + mode + ")";
    }
    return text;
}

}  // namespace

const char* binderDeviceName() {
    const char* device = std::getenv("BINDER_DEVICE");
    return device != nullptr && *device != '\0' ? device : "/dev/binder";
}

DriverProcess& DriverProcess::get() {
    static DriverProcess* const process = new DriverProcess;
    return *process;
}

DriverProcess::DriverProcess() : startThread(startDetached), mIo(&systemDriverIo()) {
    // The lock is held across fork, so the child never inherits tables that another thread was changing.
    pthread_atfork([] { get().mMutex.lock(); }, [] { get().mMutex.unlock(); },
                   [] {
                       DriverProcess& process = get();
                       // The mapping is not inherited; the descriptor is the parent's and only closing it is
                       // allowed. The binders in the tables belong to the parent's connection: left alone, never
                       // reached again.
                       if (const int fd = process.fd(); fd >= 0) process.io().close(fd);
                       process.mFd.store(-1, std::memory_order_release);
                       process.mHandles.clear();
                       process.mDeathCookies.clear();
                       process.mNodes.clear();
                       process.mManager.store(nullptr, std::memory_order_release);
                       process.forgetLocked();
                       process.mKeeper = new Keeper;
                       process.mSpawnHeld.store(false, std::memory_order_release);
                       process.mBusyLoopers.store(0, std::memory_order_release);
                       process.mKeeperParked.store(false, std::memory_order_release);
                       process.mMutex.unlock();
                   });
}

void DriverProcess::forgetLocked() {
    mState = State::kClosed;
    mMapBase.store(0, std::memory_order_release);
    poolStarted.store(false, std::memory_order_release);
    loopers.store(0, std::memory_order_release);
    mGeneration.fetch_add(1, std::memory_order_acq_rel);
}

binder_status_t DriverProcess::open() {
    std::lock_guard<std::mutex> lock(mMutex);
    return openLocked();
}

std::string DriverProcess::openProblem() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mOpenProblem;
}

binder_status_t DriverProcess::openLocked() {
    if (mState == State::kOpen) return STATUS_OK;
    if (mState == State::kUnusable) return STATUS_NO_INIT;
    mState = State::kUnusable;
    DriverIo& system = io();
    const char* device = binderDeviceName();
    const int fd = system.open(device, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        mOpenProblem = unusableDevice(device, errno != 0 ? errno : EIO);
        return STATUS_NO_INIT;
    }
    binder_version version{};
    uint32_t threads = mMaxThreads;
    void* map = MAP_FAILED;
    if (system.ioctl(fd, BINDER_VERSION, &version) < 0 || version.protocol_version != BINDER_CURRENT_PROTOCOL_VERSION ||
        (map = system.mmap(kMapSize, PROT_READ, MAP_PRIVATE, fd)) == MAP_FAILED ||
        system.ioctl(fd, BINDER_SET_MAX_THREADS, &threads) < 0) {
        if (map != MAP_FAILED) system.munmap(map, kMapSize);
        system.close(fd);
        mOpenProblem = unusableDevice(device, 0);
        return STATUS_NO_INIT;
    }
    mOpenProblem.clear();
    mMapBase.store(addressOf(map), std::memory_order_release);
    mFd.store(fd, std::memory_order_release);
    mState = State::kOpen;
    return STATUS_OK;
}

bool DriverProcess::inMapping(uint64_t address, uint64_t size) const {
    const uint64_t base = mMapBase.load(std::memory_order_acquire);
    return base != 0 && address >= base && address - base <= kMapSize && size <= kMapSize - (address - base);
}

binder_status_t DriverProcess::setMaxThreads(uint32_t count) {
    std::lock_guard<std::mutex> lock(mMutex);
    mMaxThreads = count;
    const int fd = this->fd();
    if (fd < 0 || io().ioctl(fd, BINDER_SET_MAX_THREADS, &count) == 0) return STATUS_OK;
    return errno > 0 ? -errno : STATUS_UNKNOWN_ERROR;
}

RemoteBinder* DriverProcess::proxyForHandle(uint32_t handle, binder_status_t* status) {
    *status = STATUS_OK;
    std::lock_guard<std::mutex> lock(mMutex);
    auto found = mHandles.find(handle);
    if (found != mHandles.end()) {
        RemoteBinder* binder = found->second;
        // The manager's handle outlives a manager: a dead one is replaced, so a new manager is reached.
        const bool stale = handle == 0 && static_cast<DriverTransport&>(binder->transport()).knownDead();
        if (!stale && binder->tryIncStrong()) return binder;
    }
    // Calling handle 0 needs no reference, and one taken on a manager that is later replaced would stay with the
    // old manager while the number 0 goes to the new one.
    if (handle != 0) {
        CommandList commands;
        commands.put(BC_ACQUIRE, &handle, sizeof handle);
        // Without the reference the handle goes with the buffer that brought it, and its number with it.
        if (*status = commands.send(); *status != STATUS_OK) return nullptr;
    }
    auto* binder = new RemoteBinder(std::make_unique<DriverTransport>(handle, generation()));
    mHandles[handle] = binder;
    return binder;
}

void DriverProcess::releaseHandle(RemoteBinder& owner, uint32_t handle, uint64_t deathCookie) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto found = mHandles.find(handle);
    if (found != mHandles.end() && found->second == &owner) mHandles.erase(found);
    CommandList commands;
    if (deathCookie != 0) {
        mDeathCookies.erase(deathCookie);
        commands.putHandleCookie(BC_CLEAR_DEATH_NOTIFICATION, handle, deathCookie);
    }
    if (handle != 0) {
        commands.put(BC_RELEASE, &handle, sizeof handle);
    } else if (deathCookie != 0) {
        commands.put(BC_DECREFS, &handle, sizeof handle);
    }
    if (!commands.empty() && commands.send() != STATUS_OK) countError();
}

uint64_t DriverProcess::addDeathCookie(RemoteBinder& owner) {
    std::lock_guard<std::mutex> lock(mMutex);
    const uint64_t cookie = mNextCookie++;
    mDeathCookies[cookie] = &owner;
    return cookie;
}

void DriverProcess::forgetDeathCookie(uint64_t cookie) {
    std::lock_guard<std::mutex> lock(mMutex);
    mDeathCookies.erase(cookie);
}

RemoteBinder* DriverProcess::binderForDeathCookie(uint64_t cookie) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto found = mDeathCookies.find(cookie);
    return found != mDeathCookies.end() && found->second->tryIncStrong() ? found->second : nullptr;
}

void DriverProcess::nodeSending(LocalBinder* local) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto [node, made] = mNodes.try_emplace(addressOf(local), Node{local});
    if (made) local->incWeak();
    ++node->second.sending;
}

void DriverProcess::nodeSent(LocalBinder* local) {
    LocalBinder* forgotten = nullptr;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto node = mNodes.find(addressOf(local));
        if (node == mNodes.end()) return;
        --node->second.sending;
        forgotten = pruneLocked(node);
    }
    // Only memory goes with the last weak reference; no code of the process runs.
    if (forgotten != nullptr) forgotten->decWeak();
}

LocalBinder* DriverProcess::pruneLocked(std::unordered_map<uint64_t, Node>::iterator node) {
    const Node& entry = node->second;
    if (entry.weak || entry.strong || entry.sending > 0) return nullptr;
    LocalBinder* binder = entry.binder;
    mNodes.erase(node);
    return binder;
}

LocalBinder* DriverProcess::nodeForCookie(uint64_t cookie) {
    if (LocalBinder* manager = this->manager(); manager != nullptr && cookie == addressOf(manager)) {
        return manager->tryIncStrong() ? manager : nullptr;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    auto node = mNodes.find(cookie);
    if (node == mNodes.end() || !node->second.binder->tryIncStrong()) return nullptr;
    return node->second.binder;
}

bool DriverProcess::nodeIncRefs(uint64_t cookie) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto node = mNodes.find(cookie);
    if (node == mNodes.end()) {
        countError();
        return false;
    }
    node->second.weak = true;
    return true;
}

bool DriverProcess::nodeAcquire(uint64_t cookie) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto node = mNodes.find(cookie);
    // The driver asks for a strong reference only while one is being sent, so the binder is alive.
    if (node == mNodes.end() || (!node->second.strong && !node->second.binder->tryIncStrong())) {
        countError();
        return false;
    }
    node->second.strong = true;
    return true;
}

LocalBinder* DriverProcess::nodeRelease(uint64_t cookie, bool* known) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto node = mNodes.find(cookie);
    *known = node != mNodes.end();
    if (!*known || !node->second.strong) {
        if (!*known) countError();
        return nullptr;
    }
    node->second.strong = false;
    // The entry's weak reference stays until the driver forgets the node, so the binder's memory outlives
    // the strong reference the caller drops later.
    return node->second.binder;
}

LocalBinder* DriverProcess::nodeDecRefs(uint64_t cookie, bool* known) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto node = mNodes.find(cookie);
    *known = node != mNodes.end();
    if (!*known) {
        countError();
        return nullptr;
    }
    node->second.weak = false;
    return pruneLocked(node);
}

binder_status_t DriverProcess::becomeManager(LocalBinder* manager) {
    flat_binder_object object{};
    object.hdr.type = BINDER_TYPE_BINDER;
    object.binder = addressOf(manager);
    object.cookie = addressOf(manager);
    std::lock_guard<std::mutex> lock(mMutex);
    if (binder_status_t status = openLocked(); status != STATUS_OK) return status;
    if (this->manager() != nullptr) return STATUS_ALREADY_EXISTS;
    if (io().ioctl(fd(), BINDER_SET_CONTEXT_MGR_EXT, &object) < 0) {
        if (errno == EBUSY) return STATUS_ALREADY_EXISTS;
        if (errno == EPERM) return STATUS_PERMISSION_DENIED;
        return errno > 0 ? -errno : STATUS_UNKNOWN_ERROR;
    }
    // The driver never asks the manager to hold its own node, so the runtime holds it.
    manager->incStrong();
    mManager.store(manager, std::memory_order_release);
    return STATUS_OK;
}

namespace {
// How long every looper must have been busy with the same calls before a held request is granted.
constexpr auto kBusyPatience = std::chrono::milliseconds(20);
// Idle checks after which the keeper waits to be woken instead of looking again.
constexpr int kIdleChecksBeforeParking = 50;
}  // namespace

void DriverProcess::spawnRequested() {
    mSpawnHeld.store(true, std::memory_order_release);
    Keeper& keeper = *mKeeper;
    std::lock_guard<std::mutex> lock(keeper.mutex);
    if (!keeper.started) {
        keeper.started = startThread([this, &keeper] { keepPool(keeper); });
        // Without a keeper nothing could grant it later.
        if (!keeper.started) spawnIfRequested();
        return;
    }
    keeper.wake.notify_one();
}

void DriverProcess::spawnIfRequested() {
    if (!mSpawnHeld.exchange(false, std::memory_order_acq_rel)) return;
    // A thread that cannot be made leaves the request unanswered; the driver then has fewer threads.
    startThread([] { driverJoinLoop(false); });
}

void DriverProcess::serveStarted(bool twoWay) {
    mBusyLoopers.fetch_add(1, std::memory_order_relaxed);
    if (!mSpawnHeld.load(std::memory_order_acquire)) return;
    if (twoWay) {
        spawnIfRequested();
    } else if (mKeeperParked.load(std::memory_order_acquire)) {
        Keeper& keeper = *mKeeper;
        std::lock_guard<std::mutex> lock(keeper.mutex);
        keeper.wake.notify_one();
    }
}

void DriverProcess::serveFinished() {
    mServesDone.fetch_add(1, std::memory_order_relaxed);
    mBusyLoopers.fetch_sub(1, std::memory_order_relaxed);
}

// Grants a held request once every looper has been busy, finishing nothing, for kBusyPatience. It looks only
// while a request is held and calls are being served, and waits to be woken otherwise.
void DriverProcess::keepPool(Keeper& keeper) {
    std::unique_lock<std::mutex> lock(keeper.mutex);
    int idleChecks = 0;
    uint64_t lastDone = mServesDone.load(std::memory_order_relaxed);
    for (;;) {
        if (!mSpawnHeld.load(std::memory_order_acquire) || idleChecks >= kIdleChecksBeforeParking) {
            mKeeperParked.store(true, std::memory_order_release);
            keeper.wake.wait(lock);
            mKeeperParked.store(false, std::memory_order_release);
            idleChecks = 0;
            lastDone = mServesDone.load(std::memory_order_relaxed);
            continue;
        }
        keeper.wake.wait_for(lock, kBusyPatience);
        const int busy = mBusyLoopers.load(std::memory_order_relaxed);
        const uint64_t done = mServesDone.load(std::memory_order_relaxed);
        idleChecks = busy == 0 ? idleChecks + 1 : 0;
        if (busy > 0 && busy >= loopers.load(std::memory_order_acquire) && done == lastDone) spawnIfRequested();
        lastDone = done;
    }
}

void DriverProcess::replaceIoForTesting(DriverIo* io) {
    std::vector<LocalBinder*> strong;
    std::vector<LocalBinder*> weak;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (const int fd = this->fd(); fd >= 0) {
            const uint64_t base = mMapBase.load(std::memory_order_acquire);
            if (base != 0) this->io().munmap(reinterpret_cast<void*>(static_cast<uintptr_t>(base)), kMapSize);
            this->io().close(fd);
        }
        mFd.store(-1, std::memory_order_release);
        for (auto& [cookie, node] : mNodes) {
            if (node.strong) strong.push_back(node.binder);
            weak.push_back(node.binder);
        }
        mNodes.clear();
        // What the tables still name is owned by whoever holds it; those binders now belong to a dead connection.
        mHandles.clear();
        mDeathCookies.clear();
        if (LocalBinder* manager = mManager.exchange(nullptr, std::memory_order_acq_rel)) strong.push_back(manager);
        mIo.store(io != nullptr ? io : &systemDriverIo(), std::memory_order_release);
        forgetLocked();
    }
    for (LocalBinder* binder : strong) binder->decStrong();
    for (LocalBinder* binder : weak) binder->decWeak();
}

}  // namespace hostbinder
