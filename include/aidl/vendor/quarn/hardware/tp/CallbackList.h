// The callbacks a service keeps for its clients: each is added with a death link, so that one whose process dies
// leaves the list by itself; broadcast calls every live one and drops those that answer STATUS_DEAD_OBJECT.
// Header-only, over the public NDK API alone, so it builds against a device's libbinder_ndk as well.
//
// Ownership: the list holds one strong reference to each callback it keeps and owns one death recipient per
// callback; a death notice that arrives after the list is gone finds nothing to change. Threads: every member may
// be called from any thread, concurrently; no lock is held while a callback or the runtime is called, so a
// callback may call back into the service (and into this list) while it is served. Cost: adding, removing and a
// death notice take constant time whatever the count (a recipient of its own per callback, so the runtime never
// walks the others' links); a broadcast copies the list of references once.
// Errors: add returns a binder status; broadcast counts what was delivered.
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace aidl::vendor::quarn::hardware::tp {

// Interface is an ICInterface type (ITPCallback, ITPGripCallback, or one of the service author's own).
template <typename Interface>
class CallbackList {
   public:
    CallbackList() : mState(std::make_shared<State>()) {}
    // Unlinks every death link; the callbacks are released.
    ~CallbackList() {
        std::vector<Entry> all;
        {
            std::lock_guard<std::mutex> lock(mState->mutex);
            all.assign(std::make_move_iterator(mState->entries.begin()),
                       std::make_move_iterator(mState->entries.end()));
            mState->entries.clear();
            mState->index.clear();
        }
        for (Entry& entry : all) release(entry);
        mState->sweep();
    }
    CallbackList(const CallbackList&) = delete;
    CallbackList& operator=(const CallbackList&) = delete;

    // Keeps callback, after every one added before it. STATUS_OK, also when it is kept already (then nothing
    // changes); STATUS_UNEXPECTED_NULL for a null callback or one without a binder; STATUS_DEAD_OBJECT when its
    // process is dead already, so no notice would ever remove it (it is not kept); another status of
    // AIBinder_linkToDeath when the link fails otherwise (not kept); STATUS_NO_MEMORY when no recipient can be
    // made. A callback of this process is kept without a link: its process is this one.
    binder_status_t add(const std::shared_ptr<Interface>& callback) {
        mState->sweep();
        if (callback == nullptr) return STATUS_UNEXPECTED_NULL;
        ndk::SpAIBinder binder = callback->asBinder();
        if (binder.get() == nullptr) return STATUS_UNEXPECTED_NULL;
        // Shared with the entry, so that it lives while this links it even if the entry is removed meanwhile.
        Recipient recipient;
        if (AIBinder_isRemote(binder.get())) {
            recipient = Recipient(AIBinder_DeathRecipient_new(&onDied), AIBinder_DeathRecipient_delete);
            if (recipient == nullptr) return STATUS_NO_MEMORY;
            AIBinder_DeathRecipient_setOnUnlinked(recipient.get(), &onUnlinked);
        }
        Link* link = nullptr;
        {
            std::lock_guard<std::mutex> lock(mState->mutex);
            if (mState->index.count(binder.get()) != 0) return STATUS_OK;
            const uint64_t id = ++mState->lastId;
            if (recipient != nullptr) link = new Link{mState, binder.get(), id};
            mState->entries.push_back(Entry{callback, binder, recipient, id});
            mState->index.emplace(binder.get(), std::prev(mState->entries.end()));
        }
        if (link == nullptr) return STATUS_OK;
        // Outside the lock: linking may reach the driver. A failed link has freed the cookie through onUnlinked.
        const uint64_t id = link->id;
        const binder_status_t linked = AIBinder_linkToDeath(binder.get(), recipient.get(), link);
        if (linked != STATUS_OK) drop(binder.get(), id);
        return linked;
    }

    // Forgets callback and ends its death link: true when it was kept.
    bool remove(const std::shared_ptr<Interface>& callback) {
        mState->sweep();
        if (callback == nullptr) return false;
        ndk::SpAIBinder binder = callback->asBinder();
        Entry gone;
        if (!mState->take(binder.get(), 0, &gone)) return false;
        release(gone);
        return true;
    }

    // Calls send(Interface&) on every callback kept when it starts, in the order they were added, and drops those
    // that answer STATUS_DEAD_OBJECT. send returns an ndk::ScopedAStatus. Returns how many answered success.
    template <typename Send>
    size_t broadcast(Send&& send) {
        std::vector<std::pair<std::shared_ptr<Interface>, std::pair<ndk::SpAIBinder, uint64_t>>> targets;
        {
            std::lock_guard<std::mutex> lock(mState->mutex);
            targets.reserve(mState->entries.size());
            for (const Entry& entry : mState->entries) {
                targets.push_back({entry.callback, {entry.binder, entry.id}});
            }
        }
        size_t delivered = 0;
        for (const auto& [callback, key] : targets) {
            const ndk::ScopedAStatus status = send(*callback);
            if (status.isOk()) {
                ++delivered;
            } else if (status.getStatus() == STATUS_DEAD_OBJECT) {
                drop(key.first.get(), key.second);
            }
        }
        return delivered;
    }

    // How many callbacks are kept.
    size_t count() const {
        std::lock_guard<std::mutex> lock(mState->mutex);
        return mState->entries.size();
    }

   private:
    // Deleting a recipient ends its link, which frees the link's cookie through onUnlinked.
    using Recipient = std::shared_ptr<AIBinder_DeathRecipient>;
    struct Entry {
        std::shared_ptr<Interface> callback;
        // Held so that its identity stays: a local object's binder would otherwise end with the call that made it.
        ndk::SpAIBinder binder;
        Recipient recipient;  // null for a callback of this process
        uint64_t id = 0;      // tells this entry from a later one for the same binder
    };
    // What the death notices share with the list; it outlives the list while links remain.
    struct State {
        std::mutex mutex;
        std::list<Entry> entries;
        std::unordered_map<const AIBinder*, typename std::list<Entry>::iterator> index;
        uint64_t lastId = 0;
        // Recipients of callbacks whose death was told, deleted later and outside their own notice.
        std::vector<Recipient> retired;

        // Moves the entry of binder (of that id, unless id is 0) into *gone: false when there is none.
        bool take(const AIBinder* binder, uint64_t id, Entry* gone) {
            std::lock_guard<std::mutex> lock(mutex);
            auto found = index.find(binder);
            if (found == index.end() || (id != 0 && found->second->id != id)) return false;
            *gone = std::move(*found->second);
            entries.erase(found->second);
            index.erase(found);
            return true;
        }
        void sweep() {
            std::vector<Recipient> done;
            std::lock_guard<std::mutex> lock(mutex);
            done.swap(retired);
        }
    };
    // A death link's cookie: whose death it reports, and to which list.
    struct Link {
        std::weak_ptr<State> state;
        const AIBinder* binder;  // identity only, never called
        uint64_t id;
    };

    // An entry taken out ends outside the lock: its recipient's link first, then its references (the last one may
    // end a link too).
    static void release(Entry& entry) { entry.recipient.reset(); }
    void drop(const AIBinder* binder, uint64_t id) {
        Entry gone;
        if (mState->take(binder, id, &gone)) release(gone);
    }

    static void onDied(void* cookie) {
        auto* link = static_cast<Link*>(cookie);
        auto state = link->state.lock();
        if (state == nullptr) return;
        Entry gone;
        if (!state->take(link->binder, link->id, &gone)) return;
        std::lock_guard<std::mutex> lock(state->mutex);
        state->retired.push_back(std::move(gone.recipient));
    }
    static void onUnlinked(void* cookie) { delete static_cast<Link*>(cookie); }

    std::shared_ptr<State> mState;
};

}  // namespace aidl::vendor::quarn::hardware::tp
