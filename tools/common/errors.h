// Names for the runtime's numbers (as the runtime names them), and why a binder device or the registry's socket
// cannot be used: what the tools say when something fails. Plain functions, safe from any thread.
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

// Why the binder device (BINDER_DEVICE, else /dev/binder) cannot be used by this process, found by opening it
// as the runtime does: "/dev/binder cannot be opened by uid 1000: Permission denied (owner 0:0, mode 0600)",
// "/dev/binder does not exist: is the binder driver loaded?", or, when it opens, that it is no binder device
// this runtime can use.
// Over sockets: why the registry's socket cannot be reached ("/run/x/servicemanager cannot be reached by uid
// 1000: Permission denied (owner 0:0, mode 0660)"), or why no directory can hold it, as the runtime tells
// (ABinderHost_registrySocketProblem). With a $BINDER_TRANSPORT that names no transport, the runtime's word on it.
std::string deviceProblem();

// That no registry answers: on the binder device, or on the registry's socket (naming it).
std::string noRegistry();

// Why the registry does not answer, where that shows: over sockets, the process listening on its socket is
// stopped or has ended ("its process 55 (servicemanager) is stopped"); else empty. Never waits on the registry.
std::string registryNote();

// "binder driver /dev/binder" or "sockets PATH": what this process reaches other processes through.
std::string transport();

}  // namespace tptools
