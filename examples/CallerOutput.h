// Writing to a descriptor that a caller passed (a dump's, a shell command's output), with a deadline. The caller
// may be hostile: its pipe may be full and never read, shared with a writer of its own that races for the room,
// or closed at the other end. The calling binder thread is never held past the deadline, the descriptor's file
// status flags (shared with the caller's own copies) are never changed, and a reader that went away raises no
// SIGPIPE.
//
// Threads: any thread. Ownership: fd stays the caller's; it is neither closed nor kept.
#pragma once

#include <android/binder_status.h>

#include <chrono>
#include <cstddef>
#include <string_view>

namespace example {

// How long one dump or one shell command may spend writing its output, all of it together.
constexpr std::chrono::milliseconds kCallerWriteBudget{2000};

struct CallerWrite {
    size_t written = 0;                  // bytes the descriptor took, from the start of the text
    binder_status_t status = STATUS_OK;  // STATUS_OK: all of it
                                         // STATUS_TIMED_OUT: the deadline came first
                                         // STATUS_UNKNOWN_ERROR: the descriptor refused (errno in error)
    int error = 0;
};

// Writes text to fd until all of it is taken or the deadline passes. A pipe or FIFO takes it from a pipe of this
// function's own by splice without waiting; a socket by send without waiting; a regular file by write (it waits
// on no peer); any other descriptor through a description of its own opened non-blocking from /proc/self/fd, and
// is refused when that cannot be opened (nothing is written then).
CallerWrite writeToCaller(int fd, std::string_view text, std::chrono::steady_clock::time_point deadline);

}  // namespace example
