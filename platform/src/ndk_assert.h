// The runtime's assertion call, with the parameters of the device C library's __assert.
#pragma once

namespace ndk {

// Writes "file:line: message\n" to standard error in one write(2) call, then aborts. A null file or message
// is written as an empty text; a line longer than an internal buffer of 4 KiB is cut, keeping the newline.
[[noreturn]] void __assert(const char* file, int line, const char* message);

}  // namespace ndk
