/*
 * Keeps track of who wants to hear of a remote binder's death and lets each registration end only
 * once. linkToDeath makes a link that two sides can reach: the binder's DeathLinks owns it, while
 * the recipient's state lists it by raw pointer. Death, an unlink, the last strong reference and
 * the recipient's deletion take links out under a lock and end them after it; the link's atomic
 * flag settles races between them. Separately, one detached thread, started by the first post,
 * runs posted work in order.
 */
#include "death.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "binder.h"

using hostbinder::DeathLink;
using hostbinder::RemoteBinder;

namespace hostbinder {

DeathLink::DeathLink(Made, std::shared_ptr<RecipientState> recipient, void* cookie, AIBinder* binder)
    : recipient(std::move(recipient)), cookie(cookie), binder(binder) {
    binder->incWeak();
}

std::shared_ptr<DeathLink> DeathLink::make(std::shared_ptr<RecipientState> recipient, void* cookie, AIBinder* binder) {
    // The state is reached through the link because the parameter has been moved from. If the
    // recipient is already deleted, the link stays out of the list, and its destructor then leaves
    // the list alone too.
    auto link = std::make_shared<DeathLink>(Made{}, std::move(recipient), cookie, binder);
    RecipientState& state = *link->recipient;
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.deleted) {
        // New links go in at the head: with B first, adding C makes C's next B, B's previous C and
        // the list's first C.
        link->mNext = state.links;
        if (state.links != nullptr) state.links->mPrevious = link.get();
        state.links = link.get();
    }
    return link;
}

DeathLink::~DeathLink() {
    {
        std::lock_guard<std::mutex> lock(recipient->mutex);
        // A null mPrevious marks the head, so the list's own pointer moves on: in C, B, A,
        // destroying C makes B the first, with a null previous. Once the recipient is deleted,
        // neighbours may already be freed, so their pointers must not be followed.
        if (!recipient->deleted) {
            (mPrevious != nullptr ? mPrevious->mNext : recipient->links) = mNext;
            if (mNext != nullptr) mNext->mPrevious = mPrevious;
        }
    }
    binder->decWeak();
}

void DeathLink::unlinked() {
    if (!end()) return;
    // Read when the link ends, not when it is made, so a callback set after linking still applies.
    // The acquire pairs with the release store in AIBinder_DeathRecipient_setOnUnlinked.
    if (auto onUnlinked = recipient->onUnlinked.load(std::memory_order_acquire)) onUnlinked(cookie);
}

void DeathLink::died() {
    if (!end()) return;
    // Needs no null check, as AIBinder_DeathRecipient_new refuses a null callback.
    recipient->onDied(cookie);
    if (auto onUnlinked = recipient->onUnlinked.load(std::memory_order_acquire)) onUnlinked(cookie);
}

bool DeathLinks::add(std::shared_ptr<DeathLink> link) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mDied) return false;
    mLinks.push_back(std::move(link));
    return true;
}

template <typename Match>
std::shared_ptr<DeathLink> DeathLinks::removeFirst(Match match) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto found = std::find_if(mLinks.begin(), mLinks.end(), match);
    if (found == mLinks.end()) return nullptr;
    // Moved out first, so the erase drops only an empty pointer and no link's destructor runs
    // under mMutex.
    std::shared_ptr<DeathLink> link = std::move(*found);
    mLinks.erase(found);
    return link;
}

// The same pair may be linked more than once, and each call takes one link: after linking cookies
// 1, 2, 1, the first take of 1 removes the first link and the next take removes the third.
std::shared_ptr<DeathLink> DeathLinks::take(const RecipientState* recipient, void* cookie) {
    return removeFirst([&](const std::shared_ptr<DeathLink>& link) {
        return link->recipient.get() == recipient && link->cookie == cookie;
    });
}

std::shared_ptr<DeathLink> DeathLinks::remove(const DeathLink* link) {
    return removeFirst([&](const std::shared_ptr<DeathLink>& mine) { return mine.get() == link; });
}

std::vector<std::shared_ptr<DeathLink>> DeathLinks::takeAll(bool forDeath) {
    std::vector<std::shared_ptr<DeathLink>> links;
    std::lock_guard<std::mutex> lock(mMutex);
    // Set under the same lock as the swap, so a racing add either gets in before it and is handed
    // back here, or is refused. No link can slip in after the death and wait forever.
    if (forDeath) mDied = true;
    links.swap(mLinks);
    return links;
}

namespace {

// One thread that runs posted work in order. Never destroyed: work may be posted during static destruction.
class NoticeThread {
   public:
    NoticeThread() {
        pthread_atfork(nullptr, nullptr, [] { instance().forgetAfterFork(); });
    }

    static NoticeThread& instance() {
        static NoticeThread* const notices = new NoticeThread;
        return *notices;
    }

    void post(std::function<void()> work) {
        std::lock_guard<std::mutex> lock(*mMutex);
        mQueue->push_back(std::move(work));
        if (!mStarted) {
            mStarted = true;
            // The new thread blocks on the mutex until this call releases it, and by then the work
            // is queued.
            std::thread([this] { run(); }).detach();
        }
        mWake->notify_one();
    }

   private:
    void run() {
        std::unique_lock<std::mutex> lock(*mMutex);
        for (;;) {
            mWake->wait(lock, [this] { return !mQueue->empty(); });
            std::function<void()> work = std::move(mQueue->front());
            mQueue->pop_front();
            // Work runs unlocked, so it may itself call post. Clearing it before locking again
            // keeps the destructors of whatever it captured outside the lock as well.
            lock.unlock();
            work();
            work = nullptr;
            lock.lock();
        }
    }

    // A forked child has no notice thread; the parent's state (possibly locked by a thread that did not make
    // it into the child) is left behind, unused.
    void forgetAfterFork() {
        // Work queued before the fork is not run in the child; with mStarted false, the child's
        // first post starts a thread of its own.
        mMutex = new std::mutex;
        mWake = new std::condition_variable;
        mQueue = new std::deque<std::function<void()>>;
        mStarted = false;
    }

    // Held by pointer so that a forked child can swap in fresh objects without destroying the old
    // ones, which may be locked or waited on.
    std::mutex* mMutex = new std::mutex;
    std::condition_variable* mWake = new std::condition_variable;
    std::deque<std::function<void()>>* mQueue = new std::deque<std::function<void()>>;
    bool mStarted = false;
};

}  // namespace

void postNotice(std::function<void()> work) { NoticeThread::instance().post(std::move(work)); }

binder_status_t RemoteBinder::linkToDeath(AIBinder_DeathRecipient* recipient, void* cookie) {
    std::shared_ptr<DeathLink> link = DeathLink::make(recipient->state, cookie, this);
    // The watch comes before the add. If the death is delivered between the two, add refuses the
    // link and the caller gets STATUS_DEAD_OBJECT instead of a link that is never told.
    binder_status_t status = mTransport->watchForDeath(*this);
    if (status == STATUS_OK && !mDeathLinks.add(link)) status = STATUS_DEAD_OBJECT;
    // A failed link still gets its onUnlinked call, so a cookie released there is released on this
    // path too.
    if (status != STATUS_OK) link->unlinked();
    return status;
}

binder_status_t RemoteBinder::unlinkToDeath(AIBinder_DeathRecipient* recipient, void* cookie) {
    std::shared_ptr<DeathLink> found = mDeathLinks.take(recipient->state.get(), cookie);
    // Also the answer when the death or the last strong reference has already taken the link,
    // whose ending then belongs to that path.
    if (found == nullptr) return STATUS_NAME_NOT_FOUND;
    found->unlinked();
    return STATUS_OK;
}

bool RemoteBinder::removeLink(const DeathLink* link) { return mDeathLinks.remove(link) != nullptr; }

void RemoteBinder::deliverDeath() {
    for (const auto& link : mDeathLinks.takeAll(true)) link->died();
}

void RemoteBinder::onLastStrongRef() {
    std::vector<std::shared_ptr<DeathLink>> links = mDeathLinks.takeAll(false);
    for (const auto& link : links) link->unlinked();
    // Drops these references to the links before the transport gives up its handle; a link
    // destroyed here returns its weak reference to this binder.
    links.clear();
    mTransport->onLastStrongRef(*this);
}

}  // namespace hostbinder

// ---- C API ---------------------------------------------------------------------------------------------------

AIBinder_DeathRecipient* AIBinder_DeathRecipient_new(AIBinder_DeathRecipient_onBinderDied onBinderDied) {
    if (onBinderDied == nullptr) return nullptr;
    return new AIBinder_DeathRecipient(onBinderDied);
}

void AIBinder_DeathRecipient_setOnUnlinked(AIBinder_DeathRecipient* recipient,
                                           AIBinder_DeathRecipient_onBinderUnlinked onUnlinked) {
    if (recipient != nullptr) recipient->state->onUnlinked.store(onUnlinked, std::memory_order_release);
}

void AIBinder_DeathRecipient_delete(AIBinder_DeathRecipient* recipient) {
    if (recipient == nullptr) return;
    // A link whose destructor waits for the lock is still whole but can no longer be locked, and finds the list
    // taken; the links locked here are dropped after the lock.
    std::vector<std::shared_ptr<DeathLink>> links;
    {
        hostbinder::RecipientState& state = *recipient->state;
        std::lock_guard<std::mutex> lock(state.mutex);
        state.deleted = true;
        for (DeathLink* entry = state.links; entry != nullptr; entry = entry->next()) {
            // Locking fails for a link whose last owner is already gone; such a link needs no
            // ending from here.
            if (std::shared_ptr<DeathLink> link = entry->weak_from_this().lock()) links.push_back(std::move(link));
        }
        state.links = nullptr;
    }
    // removeLink returns false when another path has taken the link out of the binder first, and
    // that path then ends it.
    for (const auto& link : links) {
        // The link's weak reference keeps the binder's memory while we hold the link.
        if (link->binder->asRemote()->removeLink(link.get())) link->unlinked();
    }
    // Frees only the outer object: links still held elsewhere share the state, so a callback in
    // progress keeps valid function pointers.
    delete recipient;
}

binder_status_t AIBinder_linkToDeath(AIBinder* binder, AIBinder_DeathRecipient* recipient, void* cookie) {
    if (binder == nullptr || recipient == nullptr) return STATUS_UNEXPECTED_NULL;
    RemoteBinder* remote = binder->asRemote();
    if (remote == nullptr) return STATUS_INVALID_OPERATION;
    return remote->linkToDeath(recipient, cookie);
}

binder_status_t AIBinder_unlinkToDeath(AIBinder* binder, AIBinder_DeathRecipient* recipient, void* cookie) {
    if (binder == nullptr || recipient == nullptr) return STATUS_UNEXPECTED_NULL;
    RemoteBinder* remote = binder->asRemote();
    if (remote == nullptr) return STATUS_INVALID_OPERATION;
    return remote->unlinkToDeath(recipient, cookie);
}
