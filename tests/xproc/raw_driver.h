// The raw binder driver protocol, for programs that speak it without the runtime: one process's connection
// (the fd, its read-only receive mapping, queued commands and the returns of the last read), the helpers to
// build, send and read transactions (serving the calls that arrive while one waits), and parcels laid out as the
// runtime sends binders, so that a program can speak to the runtime's services as one of its peers or as a
// hostile one. Single-threaded per connection. Header-only: each program takes its own copy.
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
#include <functional>
#include <optional>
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

// ---- Transactions with objects, and calls that serve what arrives meanwhile ----

// A transaction to send: its target, code and flags, its bytes and the offsets of the driver objects in them.
struct Transaction {
    uint32_t handle = 0;
    uint32_t code = 0;
    uint32_t flags = 0;
    std::vector<uint8_t> data;
    std::vector<binder_size_t> offsets;
    // Sent as the offsets' size instead of their own, to say something else of them.
    std::optional<binder_size_t> offsetsSize;
    // Room for the bytes of buffer objects (BINDER_TYPE_PTR); not 0, the transaction goes as BC_TRANSACTION_SG.
    binder_size_t buffersSize = 0;
};

// A transaction or reply as it arrived, copied out of the mapping: its buffer is freed with the next exchange,
// so td's pointers must not be followed.
struct Received {
    binder_transaction_data td{};
    std::vector<uint8_t> data;
    std::vector<binder_size_t> offsets;

    bool oneWay() const { return (td.flags & TF_ONE_WAY) != 0; }
    // The int32 at offset (the status of a TF_STATUS_CODE reply at 0), or fallback when the data is shorter.
    int32_t int32At(size_t offset, int32_t fallback = INT32_MIN) const {
        if (offset > data.size() || data.size() - offset < sizeof(int32_t)) return fallback;
        return readArg<int32_t>(data.data() + offset);
    }
    // The driver object at offsets[index]; a zeroed one when it does not fit the data.
    flat_binder_object object(size_t index) const {
        flat_binder_object flat{};
        if (index < offsets.size() && offsets[index] <= data.size() && data.size() - offsets[index] >= sizeof flat)
            flat = readArg<flat_binder_object>(data.data() + offsets[index]);
        return flat;
    }
};

// Copies out the buffer td names and queues its free. Each handle it carries is kept first, with a strong
// reference for the connection's life: the driver drops the buffer's own references with the buffer.
inline Received receive(Connection& c, const binder_transaction_data& td) {
    Received r;
    r.td = td;
    const auto* bytes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(td.data.ptr.buffer));
    r.data.assign(bytes, bytes + td.data_size);
    const auto* offsets = reinterpret_cast<const binder_size_t*>(static_cast<uintptr_t>(td.data.ptr.offsets));
    r.offsets.assign(offsets, offsets + td.offsets_size / sizeof(binder_size_t));
    for (size_t i = 0; i < r.offsets.size(); ++i) {
        const flat_binder_object flat = r.object(i);
        if (flat.hdr.type == BINDER_TYPE_HANDLE) c.put(BC_ACQUIRE, flat.handle);
    }
    c.put(BC_FREE_BUFFER, td.data.ptr.buffer);
    return r;
}

// Handles a return that concerns the connection rather than a call: the driver's reference requests on this
// process's nodes (answered, so the node stays as the driver asks), death notices (acknowledged), a request for
// a looper (left unanswered: a single thread serves) and the rest that needs nothing. False for any other return.
inline bool housekeeping(Connection& c, uint32_t cmd, const uint8_t* arg) {
    switch (cmd) {
        case BR_NOOP:
        case BR_OK:
        case BR_SPAWN_LOOPER:
        case BR_RELEASE:
        case BR_DECREFS:
        case BR_CLEAR_DEATH_NOTIFICATION_DONE:
            return true;
        case BR_INCREFS:
            c.put(BC_INCREFS_DONE, readArg<binder_ptr_cookie>(arg));
            return true;
        case BR_ACQUIRE:
            c.put(BC_ACQUIRE_DONE, readArg<binder_ptr_cookie>(arg));
            return true;
        case BR_DEAD_BINDER:
            c.put(BC_DEAD_BINDER_DONE, readArg<binder_uintptr_t>(arg));
            return true;
        default:
            return false;
    }
}

// Serves one call that arrived while this thread waits for a call of its own. A two-way one must be answered
// with reply() (after calls of its own, if it likes) or never; its buffer is already on its way to be freed.
using OnIncoming = std::function<void(Connection& c, const Received& call)>;

// How a call ended.
struct Outcome {
    std::string error;  // "" unless the connection failed or the driver returned something out of turn
    uint32_t end = 0;   // BR_REPLY, BR_TRANSACTION_COMPLETE (one-way), BR_FAILED_REPLY, BR_DEAD_REPLY, BR_FROZEN_REPLY
    Received reply;     // with BR_REPLY
};

inline binder_transaction_data describe(const Transaction& t) {
    static const uint8_t kEmpty = 0;
    binder_transaction_data td{};
    td.target.handle = t.handle;
    td.code = t.code;
    td.flags = t.flags;
    td.data_size = t.data.size();
    td.offsets_size = t.offsetsSize.value_or(t.offsets.size() * sizeof(binder_size_t));
    td.data.ptr.buffer = address(t.data.empty() ? &kEmpty : t.data.data());
    td.data.ptr.offsets = address(t.offsets.empty() ? nullptr : t.offsets.data());
    return td;
}

// Sends t and waits until the driver refuses it, completes a one-way one, or brings the reply of a two-way one
// (whose buffer is freed with the next exchange). Calls that arrive meanwhile go to onIncoming (nested calls
// from the process being called, say); without one they are an error. A read ends after a transaction, so
// onIncoming may exchange on c without losing returns.
inline Outcome transact(Connection& c, const Transaction& t, const OnIncoming& onIncoming = nullptr) {
    Outcome outcome;
    if (t.buffersSize > 0) {
        binder_transaction_data_sg sg{};
        sg.transaction_data = describe(t);
        sg.buffers_size = t.buffersSize;
        c.put(BC_TRANSACTION_SG, sg);
    } else {
        c.put(BC_TRANSACTION, describe(t));
    }
    const bool oneWay = t.flags & TF_ONE_WAY;
    bool complete = false;
    for (;;) {
        if (std::string e = c.exchange(true); !e.empty()) {
            outcome.error = e;
            return outcome;
        }
        uint32_t cmd;
        const uint8_t* arg;
        while (c.next(&cmd, &arg)) {
            switch (cmd) {
                case BR_TRANSACTION_COMPLETE:
                    if (oneWay) {
                        outcome.end = cmd;
                        return outcome;
                    }
                    complete = true;
                    break;
                case BR_REPLY:
                    outcome.end = cmd;
                    outcome.reply = receive(c, readArg<binder_transaction_data>(arg));
                    if (!complete) outcome.error = "BR_REPLY came before BR_TRANSACTION_COMPLETE";
                    return outcome;
                case BR_FAILED_REPLY:
                case BR_DEAD_REPLY:
                case BR_FROZEN_REPLY:
                    outcome.end = cmd;
                    return outcome;
                case BR_TRANSACTION:
                    if (onIncoming) {
                        onIncoming(c, receive(c, readArg<binder_transaction_data>(arg)));
                        break;
                    }
                    outcome.error = "unexpected BR_TRANSACTION";
                    return outcome;
                default:
                    if (!housekeeping(c, cmd, arg)) {
                        outcome.error = "unexpected " + returnName(cmd);
                        return outcome;
                    }
            }
        }
    }
}

// Answers the call being served on this thread with r (its handle and code are not used) and waits until the
// driver has taken it. Returns "" or what failed.
inline std::string reply(Connection& c, const Transaction& r) {
    c.put(BC_REPLY, describe(r));
    for (;;) {
        if (std::string e = c.exchange(true); !e.empty()) return e;
        uint32_t cmd;
        const uint8_t* arg;
        while (c.next(&cmd, &arg)) {
            if (cmd == BR_TRANSACTION_COMPLETE) return "";
            if (cmd == BR_FAILED_REPLY) return returnName(cmd) + c.lastError();
            if (!housekeeping(c, cmd, arg)) return "unexpected " + returnName(cmd) + " after a reply";
        }
    }
}

// Sends one transaction to handle 0. A two-way call waits for the reply and copies it into `reply`; the reply's
// buffer is freed with the next exchange. *full (when given) is set when the driver refused the call for lack of
// buffer space, which a one-way sender may retry. Returns "" or what failed.
inline std::string call(Connection& c, uint32_t code, uint32_t flags, const std::vector<uint8_t>& data,
                        std::vector<uint8_t>* reply, bool* full = nullptr) {
    Transaction t;
    t.code = code;
    t.flags = flags;
    t.data = data;
    Outcome outcome = transact(c, t);
    if (!outcome.error.empty()) return outcome.error;
    switch (outcome.end) {
        case BR_REPLY:
            *reply = std::move(outcome.reply.data);
            return "";
        case BR_FAILED_REPLY:
            if (full != nullptr) *full = true;
            return returnName(outcome.end) + c.lastError();
        case BR_TRANSACTION_COMPLETE:
            return "";
        default:
            return returnName(outcome.end) + c.lastError();
    }
}

// ---- Parcels as the runtime lays them out ----

// A parcel's bytes as the runtime writes them: int32s little-endian; a string as its int32 length, its bytes, a
// zero and padding to 4 (length -1 for null); a binder as a 16-byte record, int32 kind (1, or 0 for null),
// int32 0, uint64 0.
class ParcelWriter {
   public:
    ParcelWriter& int32(int32_t value) {
        append(&value, sizeof value);
        return *this;
    }
    ParcelWriter& string(const std::string& text) {
        int32(static_cast<int32_t>(text.size()));
        append(text.data(), text.size());
        bytes_.resize(bytes_.size() + 4 - text.size() % 4, 0);
        return *this;
    }
    ParcelWriter& nullString() { return int32(-1); }
    // A binder record; laidOut() puts the i-th binder of the transaction here.
    ParcelWriter& binder() {
        records_.push_back(bytes_.size());
        return record(1);
    }
    ParcelWriter& nullBinder() { return record(0); }

    const std::vector<uint8_t>& bytes() const { return bytes_; }
    const std::vector<size_t>& records() const { return records_; }

   private:
    ParcelWriter& record(int32_t kind) {
        int32(kind).int32(0);
        bytes_.resize(bytes_.size() + 8, 0);
        return *this;
    }
    void append(const void* p, size_t n) {
        const auto* bytes = static_cast<const uint8_t*>(p);
        bytes_.insert(bytes_.end(), bytes, bytes + n);
    }

    std::vector<uint8_t> bytes_;
    std::vector<size_t> records_;
};

// A binder as the runtime sends it: the driver's object and the class descriptor that travels with it ("" for
// none).
struct WireBinder {
    flat_binder_object flat;
    std::string descriptor;
};

// Where the parts of a transaction with binders lie, in the runtime's layout:
//   the parcel's bytes, padded to 8 | flat_binder_object[count] | uint64 record offset[count] |
//   uint32 descriptor size[count] | the descriptors | padding to 8 | uint64 parcel size, uint32 count, magic.
struct WireLayout {
    static constexpr uint32_t kMagic = ('H' << 24) | ('B' << 16) | ('W' << 8) | '2';
    static constexpr size_t kTrailer = 16;

    WireLayout(size_t parcelSize, size_t count, size_t descriptorBytes)
        : flats((parcelSize + 7) & ~size_t{7}),
          records(flats + count * sizeof(flat_binder_object)),
          lengths(records + count * sizeof(uint64_t)),
          names(lengths + count * sizeof(uint32_t)),
          trailer(((names + descriptorBytes + 7) & ~size_t{7})) {}

    size_t flats, records, lengths, names, trailer;
    size_t size() const { return trailer + kTrailer; }
};

// A transaction of parcel whose i-th binder record stands for binders[i], laid out as the runtime expects it.
// Without binders it is the parcel's bytes alone.
inline Transaction laidOut(uint32_t handle, uint32_t code, uint32_t flags, const ParcelWriter& parcel,
                           const std::vector<WireBinder>& binders) {
    Transaction t;
    t.handle = handle;
    t.code = code;
    t.flags = flags;
    t.data = parcel.bytes();
    if (binders.empty()) return t;
    size_t descriptorBytes = 0;
    for (const WireBinder& b : binders) descriptorBytes += b.descriptor.size();
    const WireLayout at(t.data.size(), binders.size(), descriptorBytes);
    t.data.resize(at.size(), 0);
    auto store = [&t](size_t offset, const void* p, size_t n) { std::memcpy(t.data.data() + offset, p, n); };
    size_t name = at.names;
    for (size_t i = 0; i < binders.size(); ++i) {
        store(at.flats + i * sizeof(flat_binder_object), &binders[i].flat, sizeof(flat_binder_object));
        t.offsets.push_back(at.flats + i * sizeof(flat_binder_object));
        const uint64_t record = i < parcel.records().size() ? parcel.records()[i] : 0;
        store(at.records + i * sizeof(uint64_t), &record, sizeof record);
        const auto length = static_cast<uint32_t>(binders[i].descriptor.size());
        store(at.lengths + i * sizeof(uint32_t), &length, sizeof length);
        store(name, binders[i].descriptor.data(), length);
        name += length;
    }
    const uint64_t parcelSize = parcel.bytes().size();
    const auto count = static_cast<uint32_t>(binders.size());
    store(at.trailer, &parcelSize, sizeof parcelSize);
    store(at.trailer + 8, &count, sizeof count);
    store(at.trailer + 12, &WireLayout::kMagic, sizeof WireLayout::kMagic);
    return t;
}

}  // namespace rawbinder
