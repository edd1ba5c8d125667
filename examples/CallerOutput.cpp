#include "CallerOutput.h"

#include <android/binder_auto_utils.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

namespace example {
namespace {

using Clock = std::chrono::steady_clock;

// The most handed over in one attempt, so that the deadline is looked at between attempts.
constexpr size_t kChunk = 64 * 1024;

// Blocks SIGPIPE in this thread while it lives and takes the one a gone reader raised meanwhile: the write ends
// with EPIPE rather than the process, whatever the process's disposition.
class SigpipeHeld {
   public:
    SigpipeHeld() {
        sigemptyset(&mPipe);
        sigaddset(&mPipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &mPipe, &mOld);
        mWasPending = pending();
    }
    ~SigpipeHeld() {
        if (!mWasPending && pending()) {
            const timespec now{0, 0};
            while (sigtimedwait(&mPipe, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &mOld, nullptr);
    }
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;

   private:
    static bool pending() {
        sigset_t set;
        return sigpending(&set) == 0 && sigismember(&set, SIGPIPE) == 1;
    }
    sigset_t mPipe, mOld;
    bool mWasPending = false;
};

// 0 once fd has room (or an error, which the next attempt reports), ETIMEDOUT at the deadline, else poll's errno.
int awaitRoom(int fd, Clock::time_point deadline) {
    for (;;) {
        const Clock::duration left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return ETIMEDOUT;
        // Rounded up: less than a millisecond left is waited for, not spun on.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        pollfd p{fd, POLLOUT, 0};
        const int ready = poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, INT_MAX)));
        if (ready > 0) return 0;
        if (ready < 0 && errno != EINTR) return errno;
    }
}

CallerWrite refused(size_t written, int error) {
    CallerWrite result;
    result.written = written;
    result.status = STATUS_UNKNOWN_ERROR;
    result.error = error;
    return result;
}

// Hands text over by put (one attempt that does not wait: bytes taken, or -1 and errno), waiting for room on fd
// between attempts until the deadline.
template <typename Put>
CallerWrite handOver(int fd, std::string_view text, Clock::time_point deadline, Put put) {
    CallerWrite result;
    while (result.written < text.size()) {
        if (Clock::now() >= deadline) {
            result.status = STATUS_TIMED_OUT;
            return result;
        }
        const std::string_view rest = text.substr(result.written);
        const ssize_t n = put(rest.data(), std::min(rest.size(), kChunk));
        if (n > 0) {
            result.written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return refused(result.written, n == 0 ? EIO : errno);
        if (const int error = awaitRoom(fd, deadline); error != 0) {
            if (error != ETIMEDOUT) return refused(result.written, error);
            result.status = STATUS_TIMED_OUT;
            return result;
        }
    }
    return result;
}

// A pipe's O_NONBLOCK belongs to its open file description, which the caller shares; and a write of a page after
// POLLOUT still waits when a writer of the caller's took the room first. A splice with SPLICE_F_NONBLOCK never
// waits on either pipe: the text goes into a pipe of this function's own, and from it to fd.
CallerWrite spliceTo(int fd, std::string_view text, Clock::time_point deadline) {
    int own[2];
    if (pipe2(own, O_CLOEXEC | O_NONBLOCK) != 0) return refused(0, errno);
    const ndk::ScopedFileDescriptor from(own[0]), to(own[1]);
    size_t queued = 0;  // the bytes of text after those fd took, in the own pipe
    return handOver(fd, text, deadline, [&](const char* data, size_t size) -> ssize_t {
        if (queued == 0) {
            const ssize_t n = ::write(to.get(), data, size);
            if (n <= 0) return n;
            queued = static_cast<size_t>(n);
        }
        const ssize_t moved = splice(from.get(), nullptr, fd, nullptr, queued, SPLICE_F_NONBLOCK);
        if (moved > 0) queued -= static_cast<size_t>(moved);
        return moved;
    });
}

}  // namespace

CallerWrite writeToCaller(int fd, std::string_view text, Clock::time_point deadline) {
    if (text.empty()) return {};
    struct stat st {};
    if (fstat(fd, &st) != 0) return refused(0, errno);
    const SigpipeHeld held;
    if (S_ISFIFO(st.st_mode)) return spliceTo(fd, text, deadline);
    if (S_ISSOCK(st.st_mode)) {
        return handOver(fd, text, deadline, [fd](const char* data, size_t size) {
            return send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        });
    }
    if (S_ISREG(st.st_mode)) {
        return handOver(fd, text, deadline, [fd](const char* data, size_t size) { return ::write(fd, data, size); });
    }
    // A terminal, say: a non-blocking description of its own, which leaves the caller's flags alone. Opening it
    // is checked against this process's rights, not the caller's: only a descriptor the caller could write to is
    // opened for writing. A device of another uid's may be refused.
    const int access = fcntl(fd, F_GETFL) & O_ACCMODE;
    if (access != O_WRONLY && access != O_RDWR) return refused(0, EBADF);
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const ndk::ScopedFileDescriptor own(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (own.get() < 0) return refused(0, errno);
    struct stat reopened {};
    if (fstat(own.get(), &reopened) != 0) return refused(0, errno);
    if (reopened.st_dev != st.st_dev || reopened.st_ino != st.st_ino) return refused(0, ENXIO);
    return handOver(own.get(), text, deadline,
                    [&own](const char* data, size_t size) { return ::write(own.get(), data, size); });
}

}  // namespace example
