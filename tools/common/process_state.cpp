#include "process_state.h"

#include <binder_host.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tptools {

int32_t processState(pid_t pid, std::string* name) {
    if (name != nullptr) name->clear();
    if (pid <= 0) return ABINDERHOST_HOLDER_UNKNOWN;
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ABINDERHOST_HOLDER_DEAD : ABINDERHOST_HOLDER_UNKNOWN;
    char buffer[512];
    const ssize_t n = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (n <= 0) return ABINDERHOST_HOLDER_UNKNOWN;
    // "PID (NAME) STATE ...", where NAME may hold any byte, ')' included: the state follows the last ')'.
    const std::string stat(buffer, static_cast<size_t>(n));
    const size_t left = stat.find('(');
    const size_t right = stat.rfind(')');
    if (left == std::string::npos || right == std::string::npos || right < left || right + 2 >= stat.size()) {
        return ABINDERHOST_HOLDER_UNKNOWN;
    }
    if (name != nullptr) *name = stat.substr(left + 1, right - left - 1);
    switch (stat[right + 2]) {
        case 'T':
        case 't':
            return ABINDERHOST_HOLDER_STOPPED;
        case 'Z':
        case 'X':
        case 'x':
            return ABINDERHOST_HOLDER_DEAD;
        default:
            return ABINDERHOST_HOLDER_ALIVE;
    }
}

std::string processNote(pid_t pid, int32_t state, const std::string& name) {
    if (state != ABINDERHOST_HOLDER_STOPPED && state != ABINDERHOST_HOLDER_DEAD) return "";
    return "its process " + std::to_string(pid) + (name.empty() ? "" : " (" + name + ")") +
           (state == ABINDERHOST_HOLDER_STOPPED ? " is stopped" : " has ended");
}

}  // namespace tptools
