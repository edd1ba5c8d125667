#include "process_state.h"

#include <binder_host.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace tptools {

namespace {

// The text of /proc/PID/stat, split where its NAME (which may hold any byte, ')' included) ends: *name is NAME,
// *fields what follows the last ')' ("STATE PPID ..."). False with *error (errno, 0 for a text of another shape)
// when it cannot be had.
bool readStat(pid_t pid, std::string* name, std::string* fields, int* error) {
    *error = 0;
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    char buffer[1024];
    const ssize_t n = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (n <= 0) return false;
    const std::string stat(buffer, static_cast<size_t>(n));
    const size_t left = stat.find('(');
    const size_t right = stat.rfind(')');
    if (left == std::string::npos || right == std::string::npos || right < left || right + 2 >= stat.size()) {
        return false;
    }
    *name = stat.substr(left + 1, right - left - 1);
    *fields = stat.substr(right + 2);
    return true;
}

}  // namespace

int32_t processState(pid_t pid, std::string* name) {
    if (name != nullptr) name->clear();
    if (pid <= 0) return ABINDERHOST_HOLDER_UNKNOWN;
    std::string own, fields;
    int error = 0;
    if (!readStat(pid, &own, &fields, &error)) {
        return error == ENOENT ? ABINDERHOST_HOLDER_DEAD : ABINDERHOST_HOLDER_UNKNOWN;
    }
    if (name != nullptr) *name = own;
    switch (fields[0]) {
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

unsigned long long processStartTime(pid_t pid) {
    std::string name, fields;
    int error = 0;
    if (pid <= 0 || !readStat(pid, &name, &fields, &error)) return 0;
    // The 22nd field, the 20th after the name (the state is the first).
    std::istringstream words(fields);
    std::string word;
    for (int i = 0; i < 20 && words >> word; ++i) {
    }
    return words ? std::strtoull(word.c_str(), nullptr, 10) : 0;
}

std::string processNote(pid_t pid, int32_t state, const std::string& name) {
    if (state != ABINDERHOST_HOLDER_STOPPED && state != ABINDERHOST_HOLDER_DEAD) return "";
    return "its process " + std::to_string(pid) + (name.empty() ? "" : " (" + name + ")") +
           (state == ABINDERHOST_HOLDER_STOPPED ? " is stopped" : " has ended");
}

}  // namespace tptools
