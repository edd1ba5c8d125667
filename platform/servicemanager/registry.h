// The registry itself: names to binders, guarded by the policy. Each name points at its newest live holder; a
// holder replaced by a registration of the same uid stays behind it and gets the name back should the newer one
// end first. A holder goes when its process dies (the driver's death notice), or when a registration finds its
// process gone before the notice came. Each uid may hold a bounded number of names and holders (Limits), so one
// registrant cannot grow the registry for all. Served as a binder of the class kRegistryDescriptor
// (registry_protocol.h).
//
// Lookups keep no state in the registry: a client waiting for a name polls kCheckService.
//
// Threads: every member may be called from any thread (the binder pool's). The registry's lock is never held
// across a call that may reach another process (linking to or unlinking from a holder's death, dropping a
// binder) nor across the log; a registration re-checks the name once its death link is made.
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "policy.h"
#include "registry_protocol.h"

namespace servicemanager {

// A process as /proc shows it: kHolderAlive, kHolderStopped, kHolderDead (gone, or a zombie), or kHolderUnknown
// for pid 0 or a /proc that cannot be read. *name (may be null) receives its name, empty when unknown.
hostbinder::HolderState processState(pid_t pid, std::string* name);

// What one uid may hold or have under way, whatever the policy grants it; root and the registry's own uid too.
struct Limits {
    size_t namesPerUid = 256;    // names whose holders are of the uid (servicemanager --max-names-per-uid)
    size_t holdersPerUid = 512;  // holders of the uid over all names, replaced ones included
                                 // (servicemanager --max-holders-per-uid)
    size_t linkingPerUid = 8;    // registrations of the uid waiting on their death links at once, each on a
                                 // thread of the registry's (servicemanager --max-linking-per-uid)
};

class Registry {
   public:
    struct Holder {
        pid_t pid = 0;
        uid_t uid = 0;
        std::string process;
        hostbinder::HolderState state = hostbinder::kHolderUnknown;
    };
    struct Listed {
        std::string name;
        Holder holder;
    };
    // What add tells besides its exception.
    struct Added {
        Holder replaced;           // the holder replaced, pid 0 for none
        std::string message;       // why, for an error
        int32_t serviceError = 0;  // for EX_SERVICE_SPECIFIC: hostbinder::kError*
    };
    // Links the registry's recipient to a holder's death: AIBinder_linkToDeath, or a test's stand-in for it.
    using DeathLinker = std::function<binder_status_t(AIBinder*, AIBinder_DeathRecipient*, void*)>;
    // The most holders one name keeps; past it the oldest replaced one is forgotten.
    static constexpr size_t kMaxHolders = 8;

    // log receives one line for each replacement and each name given back (may be empty: no log). linker may be
    // empty: AIBinder_linkToDeath.
    Registry(Policy policy, uid_t ownUid, Limits limits = {}, std::function<void(const std::string&)> log = {},
             DeathLinker linker = {});
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // EX_NONE (added->replaced set), EX_ILLEGAL_ARGUMENT (bad name, null binder, or one that died before it was
    // registered), EX_SECURITY (policy, or a live holder of another uid), EX_ILLEGAL_STATE (a live holder of the
    // same uid, and replace not asked), EX_SERVICE_SPECIFIC (the caller's uid is at one of its Limits:
    // added->serviceError says which). added->message says why for an error. May block for as long as linking
    // to the binder's death takes, without the lock.
    binder_exception_t add(const std::string& name, AIBinder* binder, uid_t callerUid, pid_t callerPid, bool replace,
                           Added* added);
    // The binder under name (a new strong reference) or null.
    ndk::SpAIBinder check(const std::string& name);
    std::vector<std::string> list();
    // Up to max names after `after` (all from the first for an empty one), in order, each with its holder's
    // process as it is now; *more says whether names follow the last one listed.
    std::vector<Listed> listHolders(const std::string& after, size_t max, bool* more);
    // Serves one request of the protocol (registry_protocol.h), as the registry's binder does.
    binder_status_t serve(transaction_code_t code, const AParcel* in, AParcel* out);

    // A new local binder serving this registry; the registry must outlive it.
    ndk::SpAIBinder newBinder();

   private:
    // The cookie of one death link. Owned by the runtime's link until onUnlinked, and by the registration that
    // made it until that one is done: whichever ends last frees it.
    struct Link {
        Registry* registry;
        std::string name;
        bool died = false;  // under mMutex: the death notice came
        int owners = 2;     // under mMutex
    };
    struct Entry {
        ndk::SpAIBinder binder;
        uid_t uid;
        pid_t pid;
        Link* link;  // the link's cookie, for unlinking; null for a binder of this process
    };
    using Holders = std::vector<Entry>;  // the current holder last; all of one uid
    struct Usage {
        size_t names = 0;
        size_t holders = 0;
        size_t linking = 0;
        bool unused() const { return names == 0 && holders == 0 && linking == 0; }
    };

    static void onDied(void* cookie);
    static void onUnlinked(void* cookie);
    // Under mMutex: moves the dead holders of name to *forgotten, then decides whether a registration may go on
    // (EX_NONE, with *keep set when binder holds the name already) or why not, as add answers.
    binder_exception_t decideLocked(const std::string& name, AIBinder* binder, uid_t uid, bool replace, bool* keep,
                                    Added* added, std::vector<Entry>* forgotten);
    // Under mMutex, keeping mUsage.
    void insertLocked(Holders& holders, Entry entry);
    Entry eraseLocked(Holders& holders, Holders::iterator at);
    // The death notice of link: its holder goes, and the name goes back to the one before.
    void holderDied(Link* link);
    void log(const std::string& line) const;

    const Policy mPolicy;
    const uid_t mOwnUid;
    const Limits mLimits;
    const std::function<void(const std::string&)> mLog;
    const DeathLinker mLinker;
    ndk::ScopedAIBinder_DeathRecipient mRecipient;
    std::mutex mMutex;
    std::map<std::string, Holders> mEntries;
    std::map<uid_t, Usage> mUsage;  // only uids that hold or link something
};

}  // namespace servicemanager
