// What /proc says of a process: the registry's state of each holder, and the tools' word on a peer that does not
// answer. Plain functions, safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace tptools {

// ABINDERHOST_HOLDER_ALIVE, _STOPPED, _DEAD (gone, or a zombie), or _UNKNOWN for pid 0 or a /proc that cannot be
// read. *name (may be null) receives its name as the kernel keeps it, empty when unknown.
int32_t processState(pid_t pid, std::string* name);

// When pid started, in clock ticks after boot as /proc tells it: a pid that names another process since has
// another. 0 when unknown (no such process, a /proc that cannot be read).
unsigned long long processStartTime(pid_t pid);

// Why a process does not answer, for a message: "its process 812 (tp-service) is stopped", "... has ended";
// empty when it is alive or cannot be seen.
std::string processNote(pid_t pid, int32_t state, const std::string& name);

}  // namespace tptools
