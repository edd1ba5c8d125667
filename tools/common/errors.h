// Names for the runtime's numbers (as the runtime names them), and why a binder device or the registry cannot be
// used: what the tools say when something fails. Plain functions, safe from any thread.
#pragma once

#include <android/binder_status.h>

#include <string>

namespace tptools {

// "STATUS_DEAD_OBJECT", "EX_SECURITY"; "unknown status" / "unknown exception" for other values.
const char* statusName(binder_status_t status);
const char* exceptionName(binder_exception_t exception);

// "STATUS_DEAD_OBJECT (-32)", the way the tools print a number.
std::string statusText(binder_status_t status);
std::string exceptionText(binder_exception_t exception);

// Why a registry request failed with STATUS_NO_INIT (no usable binder device, or no directory or no access for
// the registry's socket) or STATUS_DEAD_OBJECT (no registry answers), as the runtime tells it after the failure
// (ABinderHost_registryProblem): "/dev/binder does not exist: is the binder driver loaded?", "no service registry
// listens on /run/user/1000/hostbinder/servicemanager (start servicemanager)".
std::string deviceProblem();
std::string noRegistry();

// "binder driver /dev/binder" or "sockets PATH": what this process reaches other processes through.
std::string transport();

}  // namespace tptools
