// tp-service's name with the service registry, kept across the registry's restarts: a death link on the registry's
// binder tells that it has ended, and the name is registered again, polling with growing pauses, once a registry
// answers again. Each change is told on the log, one line each: the registry's end, why the name cannot be
// registered again yet (each reason once), and the name registered again.
//
// Ownership: the Registration keeps the service's binder (a strong reference) and its thread; destroying it stops
// the thread and ends the link. Threads: add() and keep() from one thread; the death notice comes on a runtime
// thread and only wakes the Registration's own.
#pragma once

#include <android/binder_auto_utils.h>
#include <binder_host.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tptools {

// What a Registration asks of the registry; the runtime's calls by default, a test's own otherwise.
struct RegistryCalls {
    // As ABinderHost_addService.
    std::function<ndk::ScopedAStatus(AIBinder* binder, const char* name, uint32_t flags,
                                     ABinderHost_ServiceHolder* replaced)>
            add = [](AIBinder* binder, const char* name, uint32_t flags, ABinderHost_ServiceHolder* replaced) {
                return ndk::ScopedAStatus(ABinderHost_addService(binder, name, flags, replaced));
            };
    // The registry's binder, null when it cannot be reached (as ABinderHost_getServiceManager).
    std::function<ndk::SpAIBinder()> registry = [] { return ndk::SpAIBinder(ABinderHost_getServiceManager()); };
};

// The pauses between attempts to register again: the first, doubled after each until the last.
constexpr std::chrono::milliseconds kFirstRetryPause{50};
constexpr std::chrono::milliseconds kLongestRetryPause{2000};

class Registration {
   public:
    // flags: as ABinderHost_addService's, used for every registration. log: where the changes are told (stderr in
    // the tool), one line each, "tp-service: " first.
    Registration(ndk::SpAIBinder binder, std::string name, uint32_t flags, std::FILE* log,
                 RegistryCalls calls = RegistryCalls());
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    // Registers the name now: true, or false with *why for people (the registry's refusal with its exception, or
    // why no registry can be reached, as the runtime tells). replaced may be null.
    bool add(ABinderHost_ServiceHolder* replaced, std::string* why);
    // From now on registers the name again each time the registry ends and one answers again.
    void keep();

   private:
    static void onRegistryDied(void* cookie);
    // Links to the death of the registry that answers now; false when it cannot be reached or has already ended.
    bool watchRegistry();
    void run();
    // Waits for pause, or until stopped: false when stopped.
    bool sleepFor(std::chrono::milliseconds pause);
    void tell(const std::string& line);

    const ndk::SpAIBinder mBinder;
    const std::string mName;
    const uint32_t mFlags;
    std::FILE* const mLog;
    const RegistryCalls mCalls;
    ndk::SpAIBinder mRegistry;  // the registry watched; only the thread that calls keep(), then mThread, uses it
    ndk::ScopedAIBinder_DeathRecipient mRecipient;
    std::mutex mMutex;
    std::condition_variable mWake;
    bool mDied = false;     // guarded by mMutex
    bool mStopped = false;  // likewise
    std::thread mThread;
};

}  // namespace tptools
