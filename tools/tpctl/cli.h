// tpctl's commands as a function of its arguments, so they run against any ITouchscreen binder: the registry's
// in the tool, a loopback in tests.
//
// Threads: runTpctl runs what waits on other processes (the registry's and the service's answers) on a thread of
// its own and gives up on it after --timeout; a call given up on goes on alone, touching only what it owns and
// the ServiceAccess, which must outlive it (the tool exits; tests wait with waitForAbandonedCallsForTesting).
// Errors: the exit code says what failed (ExitCode); the message goes to err, or as a JSON object to out with
// --json.
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "command_line.h"

namespace tptools {

enum ExitCode {
    kExitOk = 0,
    kExitUsage = 2,        // bad arguments, or a file named by an option that cannot be read or written
    kExitNotFound = 3,     // the name is not registered, or holds another interface
    kExitTransaction = 4,  // the call did not reach the service, or its process died
    kExitRemote = 5,       // the service answered an error status
    kExitTimeout = 6,      // no answer within --timeout, or listen's --count not reached within --seconds
    kExitUnavailable = 7,  // no usable binder device, or no registry on it
};

constexpr const char* kDefaultService = "vendor.quarn.hardware.tp.ITouchscreen/default";
constexpr int kDefaultTimeoutSeconds = 10;

// A registered name and the process holding it (the registry's ABINDERHOST_HOLDER_* state).
struct ServiceEntry {
    std::string name;
    int32_t pid = 0;
    uint32_t uid = 0;
    std::string process;
    int32_t state = 0;
};

// The input, output and error that shell gives the service's command.
struct ShellDescriptors {
    int in = 0;
    int out = 1;
    int err = 2;
};

// Where tpctl finds services. Called on runTpctl's worker thread.
class ServiceAccess {
   public:
    virtual ~ServiceAccess() = default;
    // The binder registered under name; null with *status STATUS_OK when the registry knows no such name, or
    // why it could not be asked (STATUS_NO_INIT: no usable device, STATUS_DEAD_OBJECT: no registry).
    virtual ndk::SpAIBinder find(const std::string& name, binder_status_t* status) = 0;
    // Every registered name with its holder; STATUS_OK or why the registry could not be asked (as find).
    virtual binder_status_t list(std::vector<ServiceEntry>* entries) = 0;
    // Why the binder device cannot be used, asked after STATUS_NO_INIT.
    virtual std::string deviceProblem() = 0;
    // That no registry answers, asked after STATUS_DEAD_OBJECT.
    virtual std::string noRegistry() = 0;
    // What the process reaches services through, for --verbose.
    virtual std::string transport() = 0;
    // Why the registry does not answer, where that shows ("its process 55 (servicemanager) is stopped"), else
    // empty; asked after a time-out on the thread that called runTpctl, so it must not wait on the registry.
    virtual std::string registryNote() { return ""; }
    // Called once, before anything else is asked, with what --transport, --device and --socket chose.
    virtual void useEndpoint(const Endpoint&) {}
    // Called before callbacks are registered, so that calls into this process are served.
    virtual void serveCallbacks() {}
    // Called once listen has registered both callbacks, on the thread that called runTpctl.
    virtual void onListening() {}
    // Asked on the thread that called runTpctl; the descriptors stay open as long as the access lives. Its input
    // is also where --json-args - reads.
    virtual ShellDescriptors shellDescriptors() { return {}; }
    // A tpctl program that reaches the same services, for a command that runs one as a client of its own (fuzz's
    // clients that end); empty when there is none.
    virtual std::string tpctlProgram() { return ""; }
};

// The usage text of tpctl (every command and option, the operations with their parameters, the exit codes).
std::string tpctlUsage();

// Runs one tpctl command line (args without the program name); results to out, diagnostics to err.
int runTpctl(const std::vector<std::string>& args, ServiceAccess& access, std::ostream& out, std::ostream& err);

// Runs work on a thread of its own and waits for it up to ms: false when it had not ended by then, and goes on
// alone (so it must own, through its captures, all it touches), counted for waitForAbandonedCallsForTesting.
bool runBounded(int64_t ms, std::function<void()> work);

// Blocks until every call that a time-out gave up on has ended.
void waitForAbandonedCallsForTesting();

}  // namespace tptools
