#include "shell_input.h"

#include <binder_host.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "process_state.h"
#include "readable.h"

namespace tptools {

CallerProcess::CallerProcess(pid_t pid) : mPid(pid), mStart(processStartTime(pid)) {}

bool CallerProcess::gone() const {
    if (mPid <= 0) return false;
    if (processState(mPid, nullptr) == ABINDERHOST_HOLDER_DEAD) return true;
    const unsigned long long start = processStartTime(mPid);
    return mStart != 0 && start != 0 && start != mStart;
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
