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

// Why a registry request failed with STATUS_NO_INIT (no usable binder device, no directory or no access for the
// registry's socket, or a $BINDER_TRANSPORT that names no transport) or STATUS_DEAD_OBJECT (no registry answers),
// as the runtime tells it after the failure (ABinderHost_registryProblem): "/dev/binder does not exist: is the
// binder driver loaded?", "no service registry listens on /run/user/1000/hostbinder/servicemanager (start
// servicemanager)", "/run/x/servicemanager cannot be reached by uid 1000: Permission denied (owner 0:0, mode
// 0660)".
std::string deviceProblem();
std::string noRegistry();

// Why the registry does not answer, where that shows: over sockets, the process listening on its socket is
// stopped or has ended ("its process 55 (servicemanager) is stopped"); else empty. Never waits on the registry.
std::string registryNote();

// "binder driver /dev/binder" or "sockets PATH": what this process reaches other processes through.
std::string transport();

}  // namespace tptools
