// The socket transport's protocol, for programs that speak it without the runtime: one peer's connection (the
// socket it connected, and the one it gave the server for calls back), raw messages in either direction, and
// parcel bodies laid out as socket_wire.h describes them, or laid out wrong on purpose. Parcel bytes come from
// raw_driver.h's ParcelWriter, which lays them out as the runtime does. Single-threaded per peer; the peer owns
// both sockets and closes them with itself. Header-only, like raw_driver.h.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "raw_driver.h"
#include "socket_wire.h"

namespace rawsocket {

using hostbinder::MessageKind;
using hostbinder::ObjectKind;
using hostbinder::SocketHeader;
using hostbinder::SocketObject;
using Key = std::array<uint8_t, 16>;

constexpr uint32_t kProtocolVersion = 1;

inline std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// A message as it arrived; owns the descriptors that came with it.
struct Message {
    SocketHeader header{};
    std::vector<uint8_t> body;
    std::vector<int> fds;

    Message() = default;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    Message(Message&& other) noexcept : header(other.header), body(std::move(other.body)), fds(std::move(other.fds)) {
        other.fds.clear();
    }
    Message& operator=(Message&& other) noexcept {
        std::swap(header, other.header);
        std::swap(body, other.body);
        std::swap(fds, other.fds);
        return *this;
    }
    ~Message() {
        for (int fd : fds) close(fd);
    }
    MessageKind kind() const { return static_cast<MessageKind>(header.kind); }
};

// A binder or descriptor of a parcel body, as the wire names it.
struct Object {
    uint32_t offset = 0;
    uint32_t kind = 0;  // an ObjectKind, or anything else on purpose
    uint32_t id = 0;
    uint32_t ownerPid = 0;
    Key key{};
    std::string descriptor;
    std::string address;
};

// A parcel body's parts.
struct Parcel {
    std::vector<uint8_t> data;
    std::vector<Object> objects;

    // The int32 at offset, or fallback when the data is shorter.
    int32_t int32At(size_t offset, int32_t fallback = INT32_MIN) const {
        if (offset > data.size() || data.size() - offset < sizeof(int32_t)) return fallback;
        int32_t value;
        std::memcpy(&value, data.data() + offset, sizeof value);
        return value;
    }
};

template <typename T>
void append(std::vector<uint8_t>* bytes, const T& value) {
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    bytes->insert(bytes->end(), p, p + sizeof value);
}

// The body of parcel with objects, the i-th at the parcel's i-th binder record unless its offset is set.
inline std::vector<uint8_t> body(const rawbinder::ParcelWriter& parcel, std::vector<Object> objects = {}) {
    const std::vector<uint8_t>& data = parcel.bytes();
    std::vector<uint8_t> out;
    append(&out, static_cast<uint32_t>(data.size()));
    append(&out, static_cast<uint32_t>(objects.size()));
    out.insert(out.end(), data.begin(), data.end());
    out.resize((out.size() + 3) & ~size_t{3}, 0);
    for (size_t i = 0; i < objects.size(); ++i) {
        Object& o = objects[i];
        if (o.offset == 0 && i < parcel.records().size()) o.offset = static_cast<uint32_t>(parcel.records()[i]);
        SocketObject wire{};
        wire.offset = o.offset;
        wire.kind = o.kind;
        wire.id = o.id;
        wire.ownerPid = o.ownerPid;
        std::memcpy(wire.key, o.key.data(), sizeof wire.key);
        wire.descriptorSize = static_cast<uint32_t>(o.descriptor.size());
        wire.addressSize = static_cast<uint32_t>(o.address.size());
        append(&out, wire);
    }
    for (const Object& o : objects) {
        out.insert(out.end(), o.descriptor.begin(), o.descriptor.end());
        out.insert(out.end(), o.address.begin(), o.address.end());
    }
    return out;
}

// Parses a body laid out as the runtime lays it out; false for any other layout.
inline bool parse(const std::vector<uint8_t>& body, Parcel* parcel) {
    if (body.size() < 8) return false;
    uint32_t size;
    uint32_t count;
    std::memcpy(&size, body.data(), 4);
    std::memcpy(&count, body.data() + 4, 4);
    const size_t table = 8 + ((size_t{size} + 3) & ~size_t{3});
    if (size > body.size() - 8 || table > body.size() || count > (body.size() - table) / sizeof(SocketObject))
        return false;
    parcel->data.assign(body.begin() + 8, body.begin() + 8 + size);
    parcel->objects.clear();
    size_t text = table + count * sizeof(SocketObject);
    for (uint32_t i = 0; i < count; ++i) {
        SocketObject wire;
        std::memcpy(&wire, body.data() + table + i * sizeof wire, sizeof wire);
        if (body.size() - text < size_t{wire.descriptorSize} + wire.addressSize) return false;
        Object o;
        o.offset = wire.offset;
        o.kind = wire.kind;
        o.id = wire.id;
        o.ownerPid = wire.ownerPid;
        std::memcpy(o.key.data(), wire.key, o.key.size());
        o.descriptor.assign(reinterpret_cast<const char*>(body.data() + text), wire.descriptorSize);
        text += wire.descriptorSize;
        o.address.assign(reinterpret_cast<const char*>(body.data() + text), wire.addressSize);
        text += wire.addressSize;
        parcel->objects.push_back(std::move(o));
    }
    return text == body.size();
}

inline SocketHeader header(MessageKind kind, uint32_t size, uint32_t callId = 0, uint32_t target = 0, uint32_t code = 0,
                           uint32_t flags = 0, uint32_t parent = 0, uint16_t fdCount = 0) {
    SocketHeader h{};
    h.size = size;
    h.kind = static_cast<uint16_t>(kind);
    h.fdCount = fdCount;
    h.callId = callId;
    h.parent = parent;
    h.target = target;
    h.code = code;
    h.flags = flags;
    return h;
}

// How a call ended: error "" and the reply (its status in header.code), else what went wrong.
struct Outcome {
    std::string error;
    Message reply;
    Parcel parcel;  // the reply's, when it had a body

    int32_t status() const { return static_cast<int32_t>(reply.header.code); }
    std::string text() const { return error.empty() ? "status " + std::to_string(status()) : error; }
};

class Peer {
   public:
    Peer() = default;
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() { closeBoth(); }

    int out() const { return mOut; }
    int in() const { return mIn; }

    // Connects to address (a path, or an abstract address with its leading zero byte) and does nothing more.
    std::string connectOnly(const std::string& address) {
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        if (address.empty() || address.size() >= sizeof un.sun_path) return "no address: '" + address + "'";
        std::memcpy(un.sun_path, address.data(), address.size());
        const auto length =
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + (address[0] != '\0'));
        mOut = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (mOut < 0) return errnoText("socket");
        if (::connect(mOut, reinterpret_cast<sockaddr*>(&un), length) != 0) return errnoText("connect");
        return "";
    }

    // Connects, greets with a socket for calls back (and key, when given) and reads the answer: "" when the
    // server took the connection, else what failed (its refusal as "refused with status N", *refusal set to N).
    std::string connect(const std::string& address, int32_t* refusal = nullptr, const Key* key = nullptr) {
        if (std::string e = connectOnly(address); !e.empty()) return e;
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return errnoText("socketpair");
        mIn = pair[0];
        std::vector<uint8_t> greeting;
        append(&greeting, kProtocolVersion);
        if (key != nullptr) greeting.insert(greeting.end(), key->begin(), key->end());
        const auto size = static_cast<uint32_t>(greeting.size());
        const bool sent = send(mOut, header(MessageKind::kHello, size, 0, 0, 0, 0, 0, 1), greeting, {pair[1]});
        close(pair[1]);
        if (!sent) return errnoText("greeting");
        Message ack;
        if (std::string e = receive(mOut, &ack); !e.empty()) return "no answer to the greeting: " + e;
        if (ack.kind() != MessageKind::kHelloAck) return "answered with kind " + std::to_string(ack.header.kind);
        if (ack.header.code != 0) {
            if (refusal != nullptr) *refusal = static_cast<int32_t>(ack.header.code);
            return "refused with status " + std::to_string(static_cast<int32_t>(ack.header.code));
        }
        return "";
    }

    void closeBoth() {
        if (mOut >= 0) close(mOut);
        if (mIn >= 0) close(mIn);
        mOut = mIn = -1;
    }

    // Sends size bytes whole on fd, the descriptors with the first byte. False when the socket fails.
    static bool sendRaw(int fd, const void* data, size_t size, const std::vector<int>& fds = {}) {
        size_t sent = 0;
        while (sent < size) {
            const ssize_t put = sendOnce(fd, data, size, sent, fds, 0);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return false;
            sent += static_cast<size_t>(put);
        }
        return true;
    }

    // As sendRaw, as fast as the peer reads: false as soon as the socket has taken nothing for `stall` (the peer
    // reads no more), or has failed.
    static bool sendUnlessStalled(int fd, const void* data, size_t size, const std::vector<int>& fds,
                                  std::chrono::milliseconds stall) {
        size_t sent = 0;
        while (sent < size) {
            pollfd room{fd, POLLOUT, 0};
            const int n = poll(&room, 1, static_cast<int>(stall.count()));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            const ssize_t put = sendOnce(fd, data, size, sent, fds, MSG_DONTWAIT);
            if (put < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (put <= 0) return false;
            sent += static_cast<size_t>(put);
        }
        return true;
    }

    // A header and a body, as given (the header's size is not made to match).
    static bool send(int fd, const SocketHeader& h, const std::vector<uint8_t>& body = {},
                     const std::vector<int>& fds = {}) {
        std::vector<uint8_t> bytes(sizeof h);
        std::memcpy(bytes.data(), &h, sizeof h);
        bytes.insert(bytes.end(), body.begin(), body.end());
        return sendRaw(fd, bytes.data(), bytes.size(), fds);
    }

    // Reads the next message on fd within timeout: "" or what happened ("end of file", "timed out", an error).
    static std::string receive(int fd, Message* m, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        uint8_t raw[sizeof(SocketHeader)];
        if (std::string e = readExactly(fd, raw, sizeof raw, deadline, &m->fds); !e.empty()) return e;
        std::memcpy(&m->header, raw, sizeof raw);
        if (m->header.size > hostbinder::kMaxSocketBody) return "a body of " + std::to_string(m->header.size);
        m->body.resize(m->header.size);
        return readExactly(fd, m->body.data(), m->body.size(), deadline, &m->fds);
    }

    // A call on the connected socket, two-way unless flags say one-way (then nothing is waited for).
    Outcome call(uint32_t target, uint32_t code, const std::vector<uint8_t>& body, uint32_t flags = 0,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        Outcome o;
        const bool oneWay = (flags & FLAG_ONEWAY) != 0;
        const uint32_t callId = oneWay ? 0 : mNextCallId++;
        const auto size = static_cast<uint32_t>(body.size());
        if (!send(mOut, header(MessageKind::kRequest, size, callId, target, code, flags), body)) {
            o.error = errnoText("sending");
            return o;
        }
        if (oneWay) return o;
        if (std::string e = receive(mOut, &o.reply, timeout); !e.empty()) {
            o.error = "no reply: " + e;
        } else if (o.reply.kind() != MessageKind::kReply || o.reply.header.callId != callId) {
            o.error = "kind " + std::to_string(o.reply.header.kind) + " for call " +
                      std::to_string(o.reply.header.callId) + " came instead of the reply";
        } else if (o.status() == 0 && !parse(o.reply.body, &o.parcel)) {
            o.error = "a reply body laid out wrong";
        }
        return o;
    }

    // Whether the server ends the connected socket within timeout; whatever it sends until then is dropped.
    bool droppedWithin(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const int left = leftMs(deadline);
            pollfd ready{mOut, POLLIN, 0};
            const int n = poll(&ready, 1, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            char buffer[4096];
            const ssize_t got = recv(mOut, buffer, sizeof buffer, MSG_CMSG_CLOEXEC);
            if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
            if (got < 0 && errno != EINTR && errno != EAGAIN) return false;
        }
    }

   private:
    // One sendmsg of data's bytes from sent on; the descriptors go with them when sent is 0.
    static ssize_t sendOnce(int fd, const void* data, size_t size, size_t sent, const std::vector<int>& fds,
                            int flags) {
        iovec iov{const_cast<uint8_t*>(static_cast<const uint8_t*>(data)) + sent, size - sent};
        msghdr message{};
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        std::vector<char> control;
        if (sent == 0 && !fds.empty()) {
            control.resize(CMSG_SPACE(sizeof(int) * fds.size()));
            message.msg_control = control.data();
            message.msg_controllen = control.size();
            cmsghdr* c = CMSG_FIRSTHDR(&message);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
        }
        return sendmsg(fd, &message, MSG_NOSIGNAL | flags);
    }

    static int leftMs(std::chrono::steady_clock::time_point deadline) {
        const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }

    static std::string readExactly(int fd, uint8_t* to, size_t size, std::chrono::steady_clock::time_point deadline,
                                   std::vector<int>* fds) {
        size_t got = 0;
        while (got < size) {
            pollfd ready{fd, POLLIN, 0};
            const int n = poll(&ready, 1, leftMs(deadline));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errnoText("poll");
            if (n == 0) return "timed out";
            iovec iov{to + got, size - got};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * hostbinder::kMaxSocketFds)];
            msghdr message{};
            message.msg_iov = &iov;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t r = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return errnoText("recvmsg");
            if (r == 0) return "end of file";
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
                for (size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
                    int received;
                    std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof received);
                    fds->push_back(received);
                }
            }
            got += static_cast<size_t>(r);
        }
        return "";
    }

    int mOut = -1;
    int mIn = -1;
    uint32_t mNextCallId = 1;
};

}  // namespace rawsocket
