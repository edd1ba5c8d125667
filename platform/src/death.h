// Death recipients and their links to remote binders.
//
// A link joins one recipient (with a cookie) to one remote binder. The binder owns its links; the recipient
// keeps weak pointers to them, so that deleting it can find and remove them. Each link ends exactly once, by
// whichever comes first: the death notice (onBinderDied, then onUnlinked), an unlink, the recipient's deletion
// or the binder's last strong reference (onUnlinked only). Callbacks never run under a runtime lock.
#pragma once

#include <android/binder_ibinder.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace hostbinder {

// What a recipient calls; shared by its links, so a notice in progress outlives the recipient's deletion.
struct RecipientCallbacks {
    explicit RecipientCallbacks(AIBinder_DeathRecipient_onBinderDied died) : onDied(died) {}
    const AIBinder_DeathRecipient_onBinderDied onDied;
    std::atomic<AIBinder_DeathRecipient_onBinderUnlinked> onUnlinked{nullptr};
};

struct DeathLink {
    // Takes a weak reference to binder, so the recipient may reach it after its last strong reference.
    DeathLink(std::shared_ptr<RecipientCallbacks> callbacks, void* cookie, AIBinder* binder);
    ~DeathLink();
    DeathLink(const DeathLink&) = delete;
    DeathLink& operator=(const DeathLink&) = delete;

    // True for the one caller that ends the link.
    bool end() { return !mEnded.exchange(true, std::memory_order_acq_rel); }
    // Ends the link, if still open, and calls onUnlinked.
    void unlinked();
    // Ends the link, if still open, and calls onBinderDied then onUnlinked.
    void died();

    const std::shared_ptr<RecipientCallbacks> callbacks;
    void* const cookie;
    AIBinder* const binder;

   private:
    std::atomic<bool> mEnded{false};
};

// Runs work on the runtime's notice thread (started on first use), after the work posted before it.
void postNotice(std::function<void()> work);

}  // namespace hostbinder

struct AIBinder_DeathRecipient {
    explicit AIBinder_DeathRecipient(AIBinder_DeathRecipient_onBinderDied died)
        : callbacks(std::make_shared<hostbinder::RecipientCallbacks>(died)) {}

    const std::shared_ptr<hostbinder::RecipientCallbacks> callbacks;
    std::mutex mutex;
    std::vector<std::weak_ptr<hostbinder::DeathLink>> links;
};
