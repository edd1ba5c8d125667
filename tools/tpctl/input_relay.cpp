#include "input_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "readable.h"

namespace tptools {
namespace {

// Waits until fd has events, or stop has any: false when stopped (or poll fails).
bool waitFor(int fd, short events, int stop, short* revents) {
    for (;;) {
        pollfd ready[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
        if (poll(ready, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (ready[1].revents != 0) return false;
        *revents = ready[0].revents;
        return true;
    }
}

}  // namespace

bool InputRelay::start(int from, std::string* error) {
    int pair[2], stop[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        *error = std::string("no socket for the command's input: ") + std::strerror(errno);
        return false;
    }
    mServiceEnd = std::make_shared<ndk::ScopedFileDescriptor>(pair[0]);
    mOwnEnd.set(pair[1]);
    if (pipe2(stop, O_CLOEXEC) != 0) {
        *error = std::string("no pipe to stop the command's input: ") + std::strerror(errno);
        return false;
    }
    mStopRead.set(stop[0]);
    mStopWrite.set(stop[1]);
    // The service's end only reads.
    shutdown(pair[0], SHUT_WR);
    mFrom = from;
    mThread = std::thread([this] { copy(); });
    return true;
}

void InputRelay::stop() {
    if (!mThread.joinable()) return;
    // The pipe's end wakes the copying wherever it waits.
    mStopWrite.set(-1);
    mThread.join();
}

void InputRelay::copy() {
    char buffer[65536];
    for (bool more = true; more;) {
        short revents = 0;
        if (!waitFor(mFrom, POLLIN, mStopRead.get(), &revents) || (revents & POLLNVAL) != 0) break;
        const ssize_t n = read(mFrom, buffer, readableNow(mFrom, sizeof buffer));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        // Sent whole, as the service takes it, unless stopped first.
        for (size_t at = 0; at < static_cast<size_t>(n) && more;) {
            if (!waitFor(mOwnEnd.get(), POLLOUT, mStopRead.get(), &revents) || (revents & (POLLERR | POLLHUP)) != 0) {
                more = false;
                break;
            }
            const ssize_t sent =
                    send(mOwnEnd.get(), buffer + at, static_cast<size_t>(n) - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (sent < 0) more = false;
            if (sent > 0) at += static_cast<size_t>(sent);
        }
    }
    // The service reads the end of its input.
    mOwnEnd.set(-1);
}

}  // namespace tptools
