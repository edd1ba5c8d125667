// Death recipients and their links to remote binders.
//
// A link joins one recipient (with a cookie) to one remote binder. The binder owns its links; the recipient
// lists them without owning them, so that deleting it can find and remove them. Each link ends exactly once, by
// whichever comes first: the death notice (onBinderDied, then onUnlinked), an unlink, the recipient's deletion
// or the binder's last strong reference (onUnlinked only). Callbacks never run under a runtime lock.
//
// Making, unlinking and destroying a link cost the same however many links its recipient has: a link is an
// entry of its recipient's list itself, so leaving it searches nothing. No lock is held while a link is
// destroyed (its destructor takes its recipient's lock), nor two of these locks at once.
#pragma once

#include <android/binder_ibinder.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace hostbinder {

struct DeathLink;

// What a recipient shares with its links: its callbacks, so that a notice in progress outlives the recipient's
// deletion, and its open links, so that the deletion finds them.
struct RecipientState {
    explicit RecipientState(AIBinder_DeathRecipient_onBinderDied died) : onDied(died) {}
    const AIBinder_DeathRecipient_onBinderDied onDied;
    std::atomic<AIBinder_DeathRecipient_onBinderUnlinked> onUnlinked{nullptr};

    std::mutex mutex;  // guards the two below and the list pointers of its links
    // The first of every link made with this recipient and not yet destroyed; each link leaves the list itself.
    DeathLink* links = nullptr;
    // Set by the recipient's deletion, which takes the list: from then on no link enters or leaves it.
    bool deleted = false;
};

struct DeathLink : std::enable_shared_from_this<DeathLink> {
   private:
    struct Made {};  // only make() constructs, so every link stands in its recipient's list

   public:
    // A link entered in its recipient's list. Takes a weak reference to binder, so the recipient may reach it
    // after its last strong reference.
    static std::shared_ptr<DeathLink> make(std::shared_ptr<RecipientState> recipient, void* cookie, AIBinder* binder);
    DeathLink(Made, std::shared_ptr<RecipientState> recipient, void* cookie, AIBinder* binder);
    // Leaves the recipient's list.
    ~DeathLink();
    DeathLink(const DeathLink&) = delete;
    DeathLink& operator=(const DeathLink&) = delete;

    // True for the one caller that ends the link.
    bool end() { return !mEnded.exchange(true, std::memory_order_acq_rel); }
    // Ends the link, if still open, and calls onUnlinked.
    void unlinked();
    // Ends the link, if still open, and calls onBinderDied then onUnlinked.
    void died();

    const std::shared_ptr<RecipientState> recipient;
    void* const cookie;
    AIBinder* const binder;

    // The next link in the recipient's list.
    DeathLink* next() const { return mNext; }

   private:
    DeathLink* mPrevious = nullptr;  // the two guarded by recipient->mutex
    DeathLink* mNext = nullptr;
    std::atomic<bool> mEnded{false};
};

// The links of one remote binder, in the order they were made. Thread-safe; what it hands back is the caller's
// to end and to drop, outside its lock. Its searches cover this binder's links only, which are few where the
// links per recipient are many (one recipient watching many binders).
class DeathLinks {
   public:
    // Adds link, unless every link has been taken for the binder's death; false then.
    bool add(std::shared_ptr<DeathLink> link);
    // Removes the oldest link of recipient with cookie; null when there is none.
    std::shared_ptr<DeathLink> take(const RecipientState* recipient, void* cookie);
    // Removes link if it is still here; null when it is not.
    std::shared_ptr<DeathLink> remove(const DeathLink* link);
    // Removes every link, in the order they were made. For the death, later adds are refused.
    std::vector<std::shared_ptr<DeathLink>> takeAll(bool forDeath);

   private:
    // Removes the first link that matches; the caller drops it after the lock.
    template <typename Match>
    std::shared_ptr<DeathLink> removeFirst(Match match);

    std::mutex mMutex;
    std::vector<std::shared_ptr<DeathLink>> mLinks;
    bool mDied = false;
};

// Runs work on the runtime's notice thread (started on first use), after the work posted before it.
void postNotice(std::function<void()> work);

}  // namespace hostbinder

struct AIBinder_DeathRecipient {
    explicit AIBinder_DeathRecipient(AIBinder_DeathRecipient_onBinderDied died)
        : state(std::make_shared<hostbinder::RecipientState>(died)) {}

    const std::shared_ptr<hostbinder::RecipientState> state;
};
