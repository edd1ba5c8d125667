#include "death.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "binder.h"

using hostbinder::DeathLink;
using hostbinder::RemoteBinder;

namespace hostbinder {

DeathLink::DeathLink(std::shared_ptr<RecipientCallbacks> callbacks, void* cookie, AIBinder* binder)
    : callbacks(std::move(callbacks)), cookie(cookie), binder(binder) {
    binder->incWeak();
}

DeathLink::~DeathLink() { binder->decWeak(); }

void DeathLink::unlinked() {
    if (!end()) return;
    if (auto onUnlinked = callbacks->onUnlinked.load(std::memory_order_acquire)) onUnlinked(cookie);
}

void DeathLink::died() {
    if (!end()) return;
    callbacks->onDied(cookie);
    if (auto onUnlinked = callbacks->onUnlinked.load(std::memory_order_acquire)) onUnlinked(cookie);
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
            lock.unlock();
            work();
            work = nullptr;
            lock.lock();
        }
    }

    // A forked child has no notice thread; the parent's state (possibly locked by a thread that did not make
    // it into the child) is left behind, unused.
    void forgetAfterFork() {
        mMutex = new std::mutex;
        mWake = new std::condition_variable;
        mQueue = new std::deque<std::function<void()>>;
        mStarted = false;
    }

    std::mutex* mMutex = new std::mutex;
    std::condition_variable* mWake = new std::condition_variable;
    std::deque<std::function<void()>>* mQueue = new std::deque<std::function<void()>>;
    bool mStarted = false;
};

}  // namespace

void postNotice(std::function<void()> work) { NoticeThread::instance().post(std::move(work)); }

binder_status_t RemoteBinder::linkToDeath(AIBinder_DeathRecipient* recipient, void* cookie) {
    auto link = std::make_shared<DeathLink>(recipient->callbacks, cookie, this);
    binder_status_t status = mTransport->watchForDeath(*this);
    if (status == STATUS_OK) {
        std::lock_guard<std::mutex> lock(mDeathMutex);
        if (mDeathDelivered) {
            status = STATUS_DEAD_OBJECT;
        } else {
            mDeathLinks.push_back(link);
        }
    }
    if (status != STATUS_OK) {
        link->unlinked();
        return status;
    }
    std::lock_guard<std::mutex> lock(recipient->mutex);
    auto& links = recipient->links;
    // Links that have ended are pruned here, so the list stays as long as the live links.
    for (size_t i = 0; i < links.size();) {
        if (links[i].expired()) {
            links[i] = std::move(links.back());
            links.pop_back();
        } else {
            ++i;
        }
    }
    links.push_back(link);
    return STATUS_OK;
}

binder_status_t RemoteBinder::unlinkToDeath(AIBinder_DeathRecipient* recipient, void* cookie) {
    std::shared_ptr<DeathLink> found;
    {
        std::lock_guard<std::mutex> lock(mDeathMutex);
        for (auto it = mDeathLinks.begin(); it != mDeathLinks.end(); ++it) {
            if ((*it)->callbacks == recipient->callbacks && (*it)->cookie == cookie) {
                found = std::move(*it);
                mDeathLinks.erase(it);
                break;
            }
        }
    }
    if (found == nullptr) return STATUS_NAME_NOT_FOUND;
    found->unlinked();
    return STATUS_OK;
}

bool RemoteBinder::removeLink(const DeathLink* link) {
    std::shared_ptr<DeathLink> found;
    std::lock_guard<std::mutex> lock(mDeathMutex);
    for (auto it = mDeathLinks.begin(); it != mDeathLinks.end(); ++it) {
        if (it->get() == link) {
            // Destroyed after the lock is released, by the caller's own pointer.
            found = std::move(*it);
            mDeathLinks.erase(it);
            return true;
        }
    }
    return false;
}

void RemoteBinder::deliverDeath() {
    std::vector<std::shared_ptr<DeathLink>> links;
    {
        std::lock_guard<std::mutex> lock(mDeathMutex);
        mDeathDelivered = true;
        links.swap(mDeathLinks);
    }
    for (const auto& link : links) link->died();
}

void RemoteBinder::onLastStrongRef() {
    std::vector<std::shared_ptr<DeathLink>> links;
    {
        std::lock_guard<std::mutex> lock(mDeathMutex);
        links.swap(mDeathLinks);
    }
    for (const auto& link : links) link->unlinked();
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
    if (recipient != nullptr) recipient->callbacks->onUnlinked.store(onUnlinked, std::memory_order_release);
}

void AIBinder_DeathRecipient_delete(AIBinder_DeathRecipient* recipient) {
    if (recipient == nullptr) return;
    std::vector<std::weak_ptr<DeathLink>> links;
    {
        std::lock_guard<std::mutex> lock(recipient->mutex);
        links.swap(recipient->links);
    }
    for (const auto& weak : links) {
        std::shared_ptr<DeathLink> link = weak.lock();
        if (link == nullptr) continue;
        // The link's weak reference keeps the binder's memory while we hold the link.
        if (link->binder->asRemote()->removeLink(link.get())) link->unlinked();
    }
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
