#include "registration.h"

#include "errors.h"

namespace tptools {
namespace {

// Why status (not ok) did not register the name, for people.
std::string refusal(const ndk::ScopedAStatus& status) {
    const binder_exception_t exception = status.getExceptionCode();
    if (exception != EX_TRANSACTION_FAILED) {
        std::string why = std::string(status.getMessage()) + " (" + exceptionText(exception) + ")";
        if (exception == EX_ILLEGAL_STATE) why += "; --replace takes it over";
        return why;
    }
    const binder_status_t transport = status.getStatus();
    if (transport == STATUS_NO_INIT) return deviceProblem();
    if (transport == STATUS_DEAD_OBJECT) return noRegistry();
    return "the service registry cannot be asked: " + statusText(transport);
}

}  // namespace

Registration::Registration(ndk::SpAIBinder binder, std::string name, uint32_t flags, std::FILE* log,
                           RegistryCalls calls)
    : mBinder(std::move(binder)),
      mName(std::move(name)),
      mFlags(flags),
      mLog(log),
      mCalls(std::move(calls)),
      mRecipient(AIBinder_DeathRecipient_new(onRegistryDied)) {}

Registration::~Registration() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopped = true;
    }
    mWake.notify_all();
    if (mThread.joinable()) mThread.join();
    // The link ends with the recipient, before the object its cookie names goes.
    mRecipient.set(nullptr);
}

bool Registration::add(ABinderHost_ServiceHolder* replaced, std::string* why) {
    const ndk::ScopedAStatus status = mCalls.add(mBinder.get(), mName.c_str(), mFlags, replaced);
    if (status.isOk()) return true;
    *why = refusal(status);
    return false;
}

void Registration::keep() {
    if (!watchRegistry()) {
        std::lock_guard<std::mutex> lock(mMutex);
        mDied = true;
    }
    mThread = std::thread([this] { run(); });
}

void Registration::onRegistryDied(void* cookie) {
    auto* registration = static_cast<Registration*>(cookie);
    {
        std::lock_guard<std::mutex> lock(registration->mMutex);
        registration->mDied = true;
    }
    registration->mWake.notify_all();
}

bool Registration::watchRegistry() {
    mRegistry = mCalls.registry();
    // Over the driver the device's handle 0 is given, and a link accepted, with no registry behind it: the ping
    // tells, after the link, so that a registry ending in between is seen either way.
    if (mRegistry.get() == nullptr || AIBinder_linkToDeath(mRegistry.get(), mRecipient.get(), this) != STATUS_OK ||
        AIBinder_ping(mRegistry.get()) != STATUS_OK) {
        mRegistry = ndk::SpAIBinder();
        return false;
    }
    return true;
}

void Registration::run() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mMutex);
            mWake.wait(lock, [this] { return mDied || mStopped; });
            if (mStopped) return;
            mDied = false;
        }
        // The ended registry's binder goes first: over the driver its handle must be given back before the next
        // registry's can be linked to.
        mRegistry = ndk::SpAIBinder();
        tell("the service registry has ended; " + mName + " is registered again once one answers");
        std::string told;
        for (auto pause = kFirstRetryPause;; pause = std::min(pause * 2, kLongestRetryPause)) {
            if (!sleepFor(pause)) return;
            const ndk::ScopedAStatus status = mCalls.add(mBinder.get(), mName.c_str(), mFlags, nullptr);
            if (status.isOk()) {
                if (!watchRegistry()) continue;  // it ended again meanwhile
                tell("registered " + mName + " again");
                break;
            }
            const bool absent = status.getExceptionCode() == EX_TRANSACTION_FAILED;
            const std::string why = (absent ? "waiting for a service registry: "
                                            : "cannot register " + mName + " again (trying on): ") +
                                    refusal(status);
            if (why != told) tell(why);
            told = why;
        }
    }
}

bool Registration::sleepFor(std::chrono::milliseconds pause) {
    std::unique_lock<std::mutex> lock(mMutex);
    return !mWake.wait_for(lock, pause, [this] { return mStopped; });
}

void Registration::tell(const std::string& line) {
    // One write, so that the line stays whole beside the service's other output.
    const std::string text = "tp-service: " + line + "\n";
    std::fwrite(text.data(), 1, text.size(), mLog);
    std::fflush(mLog);
}

}  // namespace tptools
