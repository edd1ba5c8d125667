#include "errors.h"

#include <binder_host.h>

namespace tptools {

const char* statusName(binder_status_t status) { return ABinderHost_statusName(status); }

const char* exceptionName(binder_exception_t exception) { return ABinderHost_exceptionName(exception); }

std::string statusText(binder_status_t status) {
    return std::string(statusName(status)) + " (" + std::to_string(status) + ")";
}

std::string exceptionText(binder_exception_t exception) {
    return std::string(exceptionName(exception)) + " (" + std::to_string(exception) + ")";
}

std::string transport() { return ABinderHost_transport(); }

namespace {

// The runtime's reason for the registry call that just failed, or fallback when it has none.
std::string registryProblem(const char* fallback) {
    const std::string why = ABinderHost_registryProblem();
    return !why.empty() ? why : fallback;
}

}  // namespace

std::string noRegistry() { return registryProblem("no service registry answers (start servicemanager)"); }

std::string deviceProblem() { return registryProblem("neither a binder device nor the registry's socket can be used"); }

}  // namespace tptools
