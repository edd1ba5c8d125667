// The platform's assertion call: the device C library's parameters, in the ndk namespace so that it cannot
// clash with the host C library's __assert.
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace ndk {

[[noreturn]] void __assert(const char* file, int line, const char* message) {
    std::string text = std::string(file != nullptr ? file : "?") + ":" + std::to_string(line) + ": " +
                       (message != nullptr ? message : "") + "\n";
    ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
    std::abort();
}

}  // namespace ndk
