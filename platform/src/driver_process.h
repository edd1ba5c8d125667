// The process's side of the binder driver: the open device and its receive mapping, and the tables that tie the
// driver's numbers to the runtime's objects.
//
// - Handles: each handle the driver gives this process has at most one live RemoteBinder, which holds one
//   strong driver reference on the handle for its whole life (handle 0, the context manager, needs none to be
//   called and holds a weak one only while a death notice is registered).
// - Nodes: a local binder sent through the driver becomes a node keyed by its address. Its entry holds a weak
//   reference to the binder from its first send until the driver forgets the node, and a strong one while the
//   driver asks for it (BR_ACQUIRE to BR_RELEASE), so that a cookie the driver hands back is only ever used
//   while its binder is alive. A cookie without an entry is refused, not followed.
// - Death cookies: the binders whose death notices are registered.
//
// All of it is guarded by `mutex`, which is never held across a transaction. A forked child starts with no
// driver state of its own: it opens the device anew on first need, and binders it inherited from its parent
// answer STATUS_DEAD_OBJECT.
#pragma once

#include <android/binder_ibinder.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "binder.h"
#include "driver_io.h"

namespace hostbinder {

// Replies land in this process's mapping; 1 MiB less two pages, so a full mapping never reaches a page boundary
// the driver reserves.
constexpr size_t kMapSize = (1u << 20) - 2 * 4096;
constexpr uint32_t kDefaultMaxThreads = 15;

class DriverProcess {
   public:
    // The process's one instance, never destroyed: pool threads run until the process ends.
    static DriverProcess& get();

    // STATUS_OK when the device is open (opening it now if needed), STATUS_NO_INIT when it cannot be used.
    binder_status_t open();
    // Why the device could not be used, for people ("/dev/binder does not exist: is the binder driver loaded?");
    // empty while it has not failed.
    std::string openProblem();
    DriverIo& io() const { return *mIo.load(std::memory_order_acquire); }
    int fd() const { return mFd.load(std::memory_order_acquire); }
    // Changes when the connection is replaced (in a forked child, or by a test), so that state tied to the old
    // one can tell.
    uint64_t generation() const { return mGeneration.load(std::memory_order_acquire); }
    // Whether [address, address + size) lies in the receive mapping, where every received buffer must be.
    bool inMapping(uint64_t address, uint64_t size) const;

    // The remote binder for handle, made when there is none, with one strong reference for the caller. Null
    // (with *status) when the driver reference cannot be taken.
    RemoteBinder* proxyForHandle(uint32_t handle, binder_status_t* status);
    // Drops owner's handle entry and sends what releases the handle: called once, at its last strong reference.
    void releaseHandle(RemoteBinder& owner, uint32_t handle, uint64_t deathCookie);

    // A local binder is in a buffer being sent: from now on its cookie is known, until the send is done and the
    // driver holds no reference to the node.
    void nodeSending(LocalBinder* local);
    void nodeSent(LocalBinder* local);
    // The live local binder behind a cookie the driver handed back (a transaction's target, an object coming
    // home), with one strong reference for the caller; null when the cookie names no live node.
    LocalBinder* nodeForCookie(uint64_t cookie);
    // The driver's reference requests. Each returns false for a cookie without a node (counted as an error).
    // The ones that drop references give the binder whose reference the caller must drop (once it may run the
    // process's code), or null.
    bool nodeIncRefs(uint64_t cookie);
    bool nodeAcquire(uint64_t cookie);
    LocalBinder* nodeRelease(uint64_t cookie, bool* known);
    LocalBinder* nodeDecRefs(uint64_t cookie, bool* known);

    // Registers a death notice cookie for owner; 0 when it cannot be.
    uint64_t addDeathCookie(RemoteBinder& owner);
    void forgetDeathCookie(uint64_t cookie);
    // The binder a death notice names, with a strong reference for the caller; null when it has gone.
    RemoteBinder* binderForDeathCookie(uint64_t cookie);

    // Driver results that failed where no caller waits (a reference release, a freed buffer, a thread's exit, a
    // malformed return): counted, for tests.
    void countError() { mErrors.fetch_add(1, std::memory_order_relaxed); }
    uint64_t errorCount() const { return mErrors.load(std::memory_order_relaxed); }

    // The context manager this process is, or null. Set once.
    LocalBinder* manager() const { return mManager.load(std::memory_order_acquire); }
    binder_status_t becomeManager(LocalBinder* manager);

    binder_status_t setMaxThreads(uint32_t count);
    std::atomic<bool> poolStarted{false};
    // Threads serving the driver now (pool threads and joined threads).
    std::atomic<int> loopers{0};
    // Bytes of received buffers whose frees wait in some thread's queue.
    std::atomic<size_t> lazyFreeBytes{0};
    // Starts a thread running work; false when none can be made. Replaceable for tests.
    std::function<bool(std::function<void()>)> startThread;

    // The pool's growth. The driver asks for another looper whenever a looper takes work and none is left
    // waiting, and asks again only once that one has registered. Granted at once, the new thread mostly waits:
    // each one-way call that a busy looper frees the way for then wakes it for nothing, as the freeing looper
    // reads on and takes the call itself. So a request is held until the pool needs the thread: a two-way call
    // arrives (calls are served concurrently), or every looper has been busy with the same calls for a while
    // (a slow or blocked handler must not keep other calls waiting).
    void spawnRequested();
    void spawnIfRequested();
    // Serving a call at the outer level of a looper thread: the pool keeper's view of the pool.
    void serveStarted(bool twoWay);
    void serveFinished();

    // Drops the connection and every table as the driver's death would (node references released, binders
    // of the old connection answering STATUS_DEAD_OBJECT), and uses io from now on. For tests and fuzz targets,
    // with no other thread in the runtime.
    void replaceIoForTesting(DriverIo* io);

   private:
    DriverProcess();
    binder_status_t openLocked();
    void forgetLocked();

    struct Node {
        LocalBinder* binder;
        bool weak = false;    // the driver holds a reference (BR_INCREFS to BR_DECREFS)
        bool strong = false;  // the entry holds a strong reference (BR_ACQUIRE to BR_RELEASE)
        int sending = 0;      // buffers being sent that carry it
    };
    // Erases node when nothing holds it any more; the caller drops the weak reference it gives back.
    LocalBinder* pruneLocked(std::unordered_map<uint64_t, Node>::iterator node);

    std::mutex mMutex;
    std::unordered_map<uint32_t, RemoteBinder*> mHandles;
    std::unordered_map<uint64_t, RemoteBinder*> mDeathCookies;
    std::unordered_map<uint64_t, Node> mNodes;
    uint64_t mNextCookie = 1;
    uint32_t mMaxThreads = kDefaultMaxThreads;
    enum class State { kClosed, kOpen, kUnusable };
    State mState = State::kClosed;
    std::string mOpenProblem;
    std::atomic<DriverIo*> mIo;
    std::atomic<int> mFd{-1};
    std::atomic<uint64_t> mMapBase{0};
    std::atomic<uint64_t> mGeneration{1};
    std::atomic<LocalBinder*> mManager{nullptr};
    std::atomic<uint64_t> mErrors{0};

    struct Keeper;
    void keepPool(Keeper& keeper);
    std::atomic<bool> mSpawnHeld{false};
    std::atomic<int> mBusyLoopers{0};
    std::atomic<uint64_t> mServesDone{0};
    struct Keeper {
        std::mutex mutex;
        std::condition_variable wake;
        bool started = false;  // under mutex
    };
    // Made anew in a forked child, which has no keeper thread (and may have inherited the lock held).
    Keeper* mKeeper = new Keeper;
    std::atomic<bool> mKeeperParked{false};
};

}  // namespace hostbinder
