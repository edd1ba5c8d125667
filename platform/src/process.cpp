#include "process.h"

#include <android/binder_process.h>
#include <binder_host.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "binder.h"
#include "driver.h"
#include "loopback.h"
#include "socket.h"

namespace hostbinder {
namespace {

struct Choice {
    const char* name;  // as $BINDER_TRANSPORT names it
    ProcessTransport& (*transport)();
};
constexpr Choice kChoices[] = {
        {"driver", driverProcessTransport},
        {"socket", socketProcessTransport},
        {"loopback", loopbackProcessTransport},
};

// The transport of a process whose $BINDER_TRANSPORT names none: a mistyped choice is refused rather than
// replaced by a guess. Every request fails with STATUS_NO_INIT; the description names the value, for the tools.
class RefusedTransport : public ProcessTransport {
   public:
    explicit RefusedTransport(const char* chosen) {
        mDescription = std::string("BINDER_TRANSPORT is '") + chosen + "', which names no transport (";
        for (const Choice& choice : kChoices) mDescription += std::string(choice.name) + ", ";
        mDescription.replace(mDescription.size() - 2, 2, ")");
    }
    AIBinder* contextObject(binder_status_t* status, std::string* why) override {
        *status = STATUS_NO_INIT;
        *why = mDescription;
        return nullptr;
    }
    std::string contextCallProblem(binder_status_t) override { return mDescription; }
    binder_status_t becomeContextManager(LocalBinder*, std::string* why) override {
        *why = mDescription;
        return STATUS_NO_INIT;
    }
    void startThreadPool() override {}
    bool setThreadPoolMaxThreadCount(uint32_t) override { return false; }
    bool isThreadPoolStarted() override { return false; }
    void joinThreadPool() override {}
    const char* description() override { return mDescription.c_str(); }

   private:
    std::string mDescription;
};

ProcessTransport& choose() {
    const char* chosen = std::getenv("BINDER_TRANSPORT");
    if (chosen != nullptr && *chosen != '\0') {
        for (const Choice& choice : kChoices) {
            if (std::strcmp(chosen, choice.name) == 0) return choice.transport();
        }
        // Chosen once per process and used until it ends.
        static RefusedTransport* const refused = new RefusedTransport(chosen);
        return *refused;
    }
    // A device named, or one that is there, is the device wanted: its problems (a mode that shuts this uid out,
    // say) are told, not hidden behind sockets that the machine's services do not listen on.
    const char* device = std::getenv("BINDER_DEVICE");
    if (device != nullptr && *device != '\0') return driverProcessTransport();
    struct stat info;
    if (stat("/dev/binder", &info) == 0 || driverStatus() == STATUS_OK) return driverProcessTransport();
    return socketProcessTransport();
}

thread_local const CallingScope* tCalling = nullptr;

struct RegistryProblem {
    std::mutex mutex;
    std::string text;
};
RegistryProblem& registryProblemState() {
    static RegistryProblem* const state = new RegistryProblem;  // never destroyed: read by threads at exit
    return *state;
}

}  // namespace

ProcessTransport& processTransport() {
    static ProcessTransport& chosen = choose();
    return chosen;
}

void setRegistryProblem(std::string problem) {
    RegistryProblem& state = registryProblemState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.text = std::move(problem);
}

std::string registryProblem() {
    RegistryProblem& state = registryProblemState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.text;
}

void blockForever() {
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) never.wait(lock);
}

CallingScope::CallingScope(pid_t pid, uid_t uid) : mPid(pid), mUid(uid), mOuter(tCalling) { tCalling = this; }

CallingScope::~CallingScope() { tCalling = mOuter; }

const CallingScope* CallingScope::current() { return tCalling; }

}  // namespace hostbinder

// ---- C API ---------------------------------------------------------------------------------------------------

using hostbinder::processTransport;

void ABinderProcess_startThreadPool(void) { processTransport().startThreadPool(); }

bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t numThreads) {
    return processTransport().setThreadPoolMaxThreadCount(numThreads);
}

bool ABinderProcess_isThreadPoolStarted(void) { return processTransport().isThreadPoolStarted(); }

void ABinderProcess_joinThreadPool(void) { processTransport().joinThreadPool(); }

uid_t AIBinder_getCallingUid(void) {
    const hostbinder::CallingScope* scope = hostbinder::CallingScope::current();
    return scope != nullptr ? scope->uid() : getuid();
}

pid_t AIBinder_getCallingPid(void) {
    const hostbinder::CallingScope* scope = hostbinder::CallingScope::current();
    return scope != nullptr ? scope->pid() : getpid();
}

binder_status_t ABinderHost_becomeContextManager(AIBinder* local) {
    hostbinder::LocalBinder* manager = local != nullptr ? local->asLocal() : nullptr;
    if (manager == nullptr) return STATUS_BAD_VALUE;
    std::string why;
    const binder_status_t status = processTransport().becomeContextManager(manager, &why);
    // A registry that answers already is reached, not a problem.
    if (status != STATUS_ALREADY_EXISTS) hostbinder::setRegistryProblem(status == STATUS_OK ? "" : why);
    return status;
}

const char* ABinderHost_transport(void) { return processTransport().description(); }

const char* ABinderHost_registryProblem(void) {
    thread_local std::string problem;
    problem = hostbinder::registryProblem();
    return problem.c_str();
}
