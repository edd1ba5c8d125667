// The raw binder driver protocol, for programs that speak it without the runtime: one process's connection
// (the fd, its read-only receive mapping, queued commands and the returns of the last read) and the helpers to
// build and read transactions. Single-threaded per connection. Header-only: each program takes its own copy.
#pragma once

#include <fcntl.h>
#include <linux/android/binder.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace rawbinder {

// The kernel caps a mapping at 4 MiB; 1 MiB is far less than the payloads of a full run add up to, so a buffer
// that is never freed makes a later call fail for lack of space.
constexpr size_t kMapSize = 1 << 20;

inline std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

inline binder_uintptr_t address(const void* p) { return static_cast<binder_uintptr_t>(reinterpret_cast<uintptr_t>(p)); }

// One process's connection to the driver: the fd, its read-only receive mapping, the commands waiting to be
// sent and the returns of the last read. Single-threaded; owns the fd and the mapping.
class Connection {
   public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        if (map_ != MAP_FAILED) munmap(map_, kMapSize);
        if (fd_ >= 0) close(fd_);
    }

    // Opens the device, checks the protocol version and maps the receive area. Returns "" or what failed.
    std::string open(const char* device) {
        fd_ = ::open(device, O_RDWR | O_CLOEXEC);
        if (fd_ < 0) return errnoText(std::string("open ") + device);
        binder_version version{};
        if (ioctl(fd_, BINDER_VERSION, &version) < 0) return errnoText("BINDER_VERSION");
        if (version.protocol_version != BINDER_CURRENT_PROTOCOL_VERSION)
            return "protocol version " + std::to_string(version.protocol_version) + ", expected " +
                   std::to_string(BINDER_CURRENT_PROTOCOL_VERSION);
        // The driver refuses writable mappings: received buffers are read-only to their receiver.
        map_ = mmap(nullptr, kMapSize, PROT_READ, MAP_PRIVATE, fd_, 0);
        if (map_ == MAP_FAILED) return errnoText("mmap");
        return "";
    }

    // A forked child shares the parent's fd but not its mapping (the driver marks it not to be copied). Closing
    // the copy is all the child may do with it; the address range is not the child's to unmap.
    void dropInheritedCopy() {
        close(fd_);
        fd_ = -1;
        map_ = MAP_FAILED;
    }

    int fd() const { return fd_; }

    void put(uint32_t cmd) { append(&cmd, sizeof cmd); }
    template <typename T>
    void put(uint32_t cmd, const T& arg) {
        append(&cmd, sizeof cmd);
        append(&arg, sizeof arg);
    }

    // Sends the queued commands; with `wait`, also blocks until the driver has returns, which next() walks.
    // Returns "" or what failed.
    std::string exchange(bool wait) {
        binder_write_read bwr{};
        bwr.write_size = out_.size();
        bwr.write_buffer = address(out_.data());
        if (wait) {
            bwr.read_size = sizeof in_;
            bwr.read_buffer = address(in_);
        }
        // The driver keeps the consumed counts across an interrupted call, so retrying sends and reads nothing twice.
        while (ioctl(fd_, BINDER_WRITE_READ, &bwr) < 0) {
            if (errno != EINTR) return errnoText("BINDER_WRITE_READ");
        }
        // After a failed transaction the driver stops at it until the error is read: keep the rest for next time.
        out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(bwr.write_consumed));
        inSize_ = bwr.read_consumed;
        inPos_ = 0;
        return "";
    }

    // The next return of the last read: its code and a pointer to its payload. False when none is left.
    bool next(uint32_t* cmd, const uint8_t** arg) {
        if (inPos_ + sizeof *cmd > inSize_) return false;
        std::memcpy(cmd, in_ + inPos_, sizeof *cmd);
        inPos_ += sizeof *cmd;
        // Linux 6.1 writes BR_ERROR without the payload its code declares.
        size_t size = *cmd == BR_ERROR ? 0 : _IOC_SIZE(*cmd);
        if (inPos_ + size > inSize_) size = inSize_ - inPos_;
        *arg = in_ + inPos_;
        inPos_ += size;
        return true;
    }

    // The driver's own account of this thread's last failure, for messages.
    std::string lastError() {
        binder_extended_error error{};
        if (ioctl(fd_, BINDER_GET_EXTENDED_ERROR, &error) < 0 || error.param == 0) return "";
        return std::string(" (") + std::strerror(-error.param) + ")";
    }

   private:
    void append(const void* p, size_t n) {
        const auto* bytes = static_cast<const uint8_t*>(p);
        out_.insert(out_.end(), bytes, bytes + n);
    }

    int fd_ = -1;
    void* map_ = MAP_FAILED;
    std::vector<uint8_t> out_;
    alignas(8) uint8_t in_[512];
    size_t inSize_ = 0;
    size_t inPos_ = 0;
};

template <typename T>
inline T readArg(const uint8_t* arg) {
    T value;
    std::memcpy(&value, arg, sizeof value);
    return value;
}

inline binder_transaction_data outgoing(uint32_t code, uint32_t flags, const std::vector<uint8_t>& data) {
    static const uint8_t kEmpty = 0;
    binder_transaction_data td{};
    td.target.handle = 0;
    td.code = code;
    td.flags = flags;
    td.data_size = data.size();
    td.data.ptr.buffer = address(data.empty() ? &kEmpty : data.data());
    return td;
}

// The name of a driver return, for messages.
inline std::string returnName(uint32_t cmd) {
#define RETURN_NAME(code) \
    if (cmd == code) return #code;
    RETURN_NAME(BR_NOOP)
    RETURN_NAME(BR_TRANSACTION_COMPLETE)
    RETURN_NAME(BR_TRANSACTION)
    RETURN_NAME(BR_REPLY)
    RETURN_NAME(BR_DEAD_REPLY)
    RETURN_NAME(BR_FAILED_REPLY)
    RETURN_NAME(BR_FROZEN_REPLY)
    RETURN_NAME(BR_SPAWN_LOOPER)
    RETURN_NAME(BR_ERROR)
    RETURN_NAME(BR_INCREFS)
    RETURN_NAME(BR_ACQUIRE)
    RETURN_NAME(BR_RELEASE)
    RETURN_NAME(BR_DECREFS)
    RETURN_NAME(BR_DEAD_BINDER)
#undef RETURN_NAME
    char text[32];
    std::snprintf(text, sizeof text, "return 0x%08x", cmd);
    return text;
}

// Sends one transaction to handle 0. A two-way call waits for the reply and copies it into `reply`; the reply's
// buffer is freed with the next exchange. *full (when given) is set when the driver refused the call for lack of
// buffer space, which a one-way sender may retry. Returns "" or what failed.
inline std::string call(Connection& c, uint32_t code, uint32_t flags, const std::vector<uint8_t>& data,
                        std::vector<uint8_t>* reply, bool* full = nullptr) {
    c.put(BC_TRANSACTION, outgoing(code, flags, data));
    const bool oneWay = flags & TF_ONE_WAY;
    bool complete = false;
    for (;;) {
        if (std::string e = c.exchange(true); !e.empty()) return e;
        uint32_t cmd;
        const uint8_t* arg;
        while (c.next(&cmd, &arg)) {
            switch (cmd) {
                case BR_NOOP:
                    break;
                case BR_TRANSACTION_COMPLETE:
                    if (oneWay) return "";
                    complete = true;
                    break;
                case BR_REPLY: {
                    const auto td = readArg<binder_transaction_data>(arg);
                    const auto* bytes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(td.data.ptr.buffer));
                    reply->assign(bytes, bytes + td.data_size);
                    c.put(BC_FREE_BUFFER, td.data.ptr.buffer);
                    return complete ? "" : "BR_REPLY came before BR_TRANSACTION_COMPLETE";
                }
                case BR_FAILED_REPLY:
                    if (full != nullptr) *full = true;
                    return returnName(cmd) + c.lastError();
                case BR_DEAD_REPLY:
                case BR_FROZEN_REPLY:
                    return returnName(cmd) + c.lastError();
                default:
                    return "unexpected " + returnName(cmd);
            }
        }
    }
}

}  // namespace rawbinder
