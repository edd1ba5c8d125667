// Names for the runtime's numbers, and why a binder device cannot be used: what the tools say when something
// fails. Plain functions, safe from any thread.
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
std::string deviceProblem();

}  // namespace tptools
