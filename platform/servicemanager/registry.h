// The registry itself: names to binders, guarded by the policy, each entry dropped when its service's process
// dies. Served as a binder of the class kRegistryDescriptor (registry_protocol.h).
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "policy.h"

namespace servicemanager {

class Registry {
   public:
    Registry(Policy policy, uid_t ownUid);
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // EX_NONE, EX_ILLEGAL_ARGUMENT (bad name, null binder) or EX_SECURITY (policy, or a live service of another
    // uid holds the name).
    binder_exception_t add(const std::string& name, AIBinder* binder, uid_t caller, std::string* message);
    // The binder under name (a new strong reference) or null.
    ndk::SpAIBinder check(const std::string& name);
    std::vector<std::string> list();

    // A new local binder serving this registry; the registry must outlive it.
    ndk::SpAIBinder newBinder();

   private:
    struct Entry {
        ndk::SpAIBinder binder;
        uid_t uid;
        void* deathCookie;  // a Link, owned by the death recipient's link
    };
    struct Link {
        Registry* registry;
        std::string name;
        AIBinder* binder;  // identity only
    };
    static void onDied(void* cookie);
    static void onUnlinked(void* cookie);
    void dropIfStill(const std::string& name, AIBinder* binder);

    const Policy mPolicy;
    const uid_t mOwnUid;
    ndk::ScopedAIBinder_DeathRecipient mRecipient;
    std::mutex mMutex;
    std::map<std::string, Entry> mEntries;
};

}  // namespace servicemanager
