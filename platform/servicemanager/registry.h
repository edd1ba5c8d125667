// The registry itself: names to binders, guarded by the policy. Each name points at its newest live holder; a
// holder replaced by a registration of the same uid stays behind it and gets the name back should the newer one
// end first. A holder goes when its process dies (the driver's death notice), or when a registration finds its
// process gone before the notice came. Served as a binder of the class kRegistryDescriptor (registry_protocol.h).
//
// Threads: every member may be called from any thread (the binder pool's); none blocks on another process, and
// the log is called without the registry's lock held.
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
    // The most holders one name keeps; past it the oldest replaced one is forgotten.
    static constexpr size_t kMaxHolders = 8;

    // log receives one line for each replacement and each name given back (may be empty: no log).
    Registry(Policy policy, uid_t ownUid, std::function<void(const std::string&)> log = {});
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // EX_NONE (*replaced: the holder replaced, pid 0 for none), EX_ILLEGAL_ARGUMENT (bad name, null or dead
    // binder), EX_SECURITY (policy, or a live holder of another uid), EX_ILLEGAL_STATE (a live holder of the same
    // uid, and replace not asked). *message says why for an error.
    binder_exception_t add(const std::string& name, AIBinder* binder, uid_t callerUid, pid_t callerPid, bool replace,
                           Holder* replaced, std::string* message);
    // The binder under name (a new strong reference) or null.
    ndk::SpAIBinder check(const std::string& name);
    std::vector<std::string> list();
    // Every name with its holder's process as it is now.
    std::vector<Listed> listHolders();

    // A new local binder serving this registry; the registry must outlive it.
    ndk::SpAIBinder newBinder();

   private:
    struct Link {
        Registry* registry;
        std::string name;
        AIBinder* binder;  // identity only
    };
    struct Entry {
        ndk::SpAIBinder binder;
        uid_t uid;
        pid_t pid;
        Link* link;  // owned by the death recipient's link; null for a binder of this process
    };
    using Holders = std::vector<Entry>;  // the current holder last

    static void onDied(void* cookie);
    static void onUnlinked(void* cookie);
    void dropHolder(const std::string& name, AIBinder* binder);
    void log(const std::string& line) const;

    const Policy mPolicy;
    const uid_t mOwnUid;
    const std::function<void(const std::string&)> mLog;
    ndk::ScopedAIBinder_DeathRecipient mRecipient;
    std::mutex mMutex;
    std::map<std::string, Holders> mEntries;
};

}  // namespace servicemanager
