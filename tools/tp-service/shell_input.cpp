#include "shell_input.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "readable.h"

namespace tptools {
namespace {

// What /proc/PID/stat tells of pid.
struct ProcessStat {
    bool exists = false;  // false also when it cannot be read
    bool ended = false;   // no such process, or a zombie
    unsigned long long start = 0;
};

ProcessStat processStat(pid_t pid) {
    ProcessStat stat;
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        stat.ended = errno == ENOENT;
        return stat;
    }
    char buffer[1024];
    const ssize_t n = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (n <= 0) return stat;
    // "PID (NAME) STATE PPID ...", NAME holding any byte: the fields follow the last ')'; the start time is the
    // 22nd field, the 20th after the name.
    const std::string text(buffer, static_cast<size_t>(n));
    const size_t name = text.rfind(')');
    if (name == std::string::npos) return stat;
    std::istringstream fields(text.substr(name + 1));
    std::string state, field;
    fields >> state;
    for (int i = 0; i < 19 && fields >> field; ++i) {
    }
    if (state.empty() || !fields) return stat;
    stat.exists = true;
    stat.ended = state == "Z" || state == "X" || state == "x";
    stat.start = std::strtoull(field.c_str(), nullptr, 10);
    return stat;
}

}  // namespace

CallerProcess::CallerProcess(pid_t pid) : mPid(pid) {
    if (mPid > 0) mStart = processStat(mPid).start;
}

bool CallerProcess::gone() const {
    if (mPid <= 0) return false;
    const ProcessStat now = processStat(mPid);
    return now.ended || (now.exists && mStart != 0 && now.start != mStart);
}

bool readCallerInput(int fd, const CallerProcess& caller, size_t maxBytes, std::chrono::milliseconds maxTime,
                     std::string* input, std::string* why) {
    using Clock = std::chrono::steady_clock;
    input->clear();
    const Clock::time_point deadline = Clock::now() + maxTime;
    auto fail = [&](std::string text) {
        input->clear();
        *why = std::move(text);
        return false;
    };
    char buffer[4096];
    for (;;) {
        if (caller.gone()) {
            return fail("the caller (pid " + std::to_string(caller.pid()) + ") went away before its input ended");
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return fail("the input did not end within " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(maxTime).count()) + " s");
        }
        pollfd ready{fd, POLLIN, 0};
        const int events = poll(&ready, 1, static_cast<int>(std::min(left, kLookEveryMs).count()));
        if (events < 0 && errno == EINTR) continue;
        if (events < 0) return fail(std::string("standard input cannot be waited for: ") + std::strerror(errno));
        if (events == 0) continue;
        if ((ready.revents & POLLNVAL) != 0) return fail("standard input is not an open descriptor");
        const ssize_t got = read(fd, buffer, readableNow(fd, sizeof buffer));
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got < 0) {
            const int error = errno;
            std::string text = std::string("standard input cannot be read: ") + std::strerror(error);
            if (error == EIO && isatty(fd)) {
                text += " (a terminal in whose background this service runs: give the input through a pipe, as tpctl "
                        "does)";
            }
            return fail(text);
        }
        if (got == 0) return true;
        input->append(buffer, static_cast<size_t>(got));
        if (input->size() > maxBytes) return fail("more than " + std::to_string(maxBytes) + " bytes of input");
    }
}

}  // namespace tptools
