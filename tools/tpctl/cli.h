// tpctl's commands as a function of its arguments, so they run against any ITouchscreen binder: the registry's
// in the tool, a loopback in tests.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_auto_utils.h>

#include <ostream>
#include <string>
#include <vector>

namespace tptools {

enum ExitCode {
    kExitOk = 0,
    kExitUsage = 2,
    kExitNotFound = 3,
    kExitTransaction = 4,  // the call did not reach the service or its process died
    kExitRemote = 5,       // the service answered an error status
};

constexpr const char* kDefaultService = "vendor.quarn.hardware.tp.ITouchscreen/default";

// Where tpctl finds services.
class ServiceAccess {
   public:
    virtual ~ServiceAccess() = default;
    // The binder registered under name, null when there is none; wait asks to wait a few seconds for it.
    virtual ndk::SpAIBinder find(const std::string& name, bool wait) = 0;
    // Every registered name; STATUS_OK or why the registry could not be asked.
    virtual binder_status_t list(std::vector<std::string>* names) = 0;
    // Called before callbacks are registered, so that calls into this process are served.
    virtual void serveCallbacks() {}
    // Called once listen has registered both callbacks.
    virtual void onListening() {}
};

// The usage text of tpctl (every command and option, the operations with their parameters, the exit codes).
std::string tpctlUsage();

// Runs one tpctl command line (args without the program name); results to out, diagnostics to err.
int runTpctl(const std::vector<std::string>& args, ServiceAccess& access, std::ostream& out, std::ostream& err);

}  // namespace tptools
