// Messages of the socket transport, as pure functions over bytes: the framing of a stream socket and the
// translation between a parcel and a message body. What a binder stands for is left to the caller's callbacks,
// so nothing here knows connections or processes (and it can be fuzzed without a socket).
//
// A message is a SocketHeader and `size` body bytes; a message that carries file descriptors carries them as the
// socket's ancillary data, `fdCount` of them, sent with its first byte. A parcel's body is
//   uint32 dataSize, uint32 objectCount
//   data bytes (each object record's address field zeroed), pad to 4
//   SocketObject[objectCount]    increasing record offsets, not overlapping
//   for each object: descriptor bytes, then address bytes
#pragma once

#include <android/binder_ibinder.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "parcel.h"

namespace hostbinder {

// Names an object process-wide: random, so that only who was given the object knows it.
using ObjectKey = std::array<uint8_t, 16>;

// Every body must fit, as every transaction must fit the driver's mapping.
constexpr size_t kMaxSocketBody = 1u << 20;
// The most descriptors one message carries (the kernel's own limit for one send).
constexpr size_t kMaxSocketFds = 253;
constexpr size_t kMaxSocketDescriptor = 1024;
// A socket address as sun_path holds it (an abstract one with its leading zero byte).
constexpr size_t kMaxSocketAddress = 108;

enum class MessageKind : uint16_t {
    kHello = 1,  // first on a new connection: uint32 version; one descriptor, the socket for calls back
    kHelloAck,   // code: STATUS_OK, or why the connection is refused
    kRequest,    // target: export id (or kControlTarget), code, flags; callId 0 for one-way; parent: nesting
    kReply,      // callId: the request's; code: its status; a parcel when STATUS_OK; target: attach's id
    kRelease,    // target: export id, code: how many receipts the sender gives back
    kDead,       // target: a relayed export whose object has died
};

struct SocketHeader {
    uint32_t size;  // body bytes that follow
    uint16_t kind;
    uint16_t fdCount;
    uint32_t callId;
    uint32_t parent;  // for a request made while serving one: that one's callId, else 0
    uint32_t target;
    uint32_t code;
    uint32_t flags;
    uint32_t reserved;
};
static_assert(sizeof(SocketHeader) == 32, "the header's layout is the wire's");

// Fills the header at the start of bytes, a whole message: its size is what follows the header.
void putHeader(std::vector<uint8_t>* bytes, MessageKind kind, size_t fdCount, uint32_t callId, uint32_t parent,
               uint32_t target, uint32_t code, uint32_t flags);

// The request target the runtime answers itself, on every connection.
constexpr uint32_t kControlTarget = 0xffffffffu;
// kControlTarget's code: attach to the object whose 16-byte key is the body; the reply's target is its export id.
constexpr uint32_t kAttachCode = 1;

enum class ObjectKind : uint32_t {
    kSenderLocal = 1,  // the sender's own object: id its export on this connection
    kReceiverOwn,      // an object of the receiver's coming back: id the receiver's export on this connection
    kRelayed,          // a third process's object the sender passes on: id the sender's relay export;
                       // ownerPid, key and address say how to reach the owner directly
    kFileDescriptor,   // id: index in the message's descriptors
};

struct SocketObject {
    uint32_t offset;
    uint32_t kind;
    uint32_t id;
    uint32_t ownerPid;
    uint8_t key[16];
    uint32_t descriptorSize;
    uint32_t addressSize;
};
static_assert(sizeof(SocketObject) == 40, "the object's layout is the wire's");

// Fills *object (kind, id, ownerPid, key) and the views for binder (never null), or refuses it with a status that
// encodeSocketParcel returns. The views must stay valid until it returns.
using SocketEncoder = binder_status_t (*)(AIBinder* binder, SocketObject* object, std::string_view* descriptor,
                                          std::string_view* address, void* context);
// The binder a received object names, one strong reference for the caller; null (with a failure status) refuses
// the message.
using SocketDecoder = AIBinder* (*)(const SocketObject& object, std::string_view descriptor, std::string_view address,
                                    void* context, binder_status_t* status);

// Appends parcel's body to *out and the descriptors it carries (borrowed from the parcel) to *fds.
// STATUS_FAILED_TRANSACTION when it would exceed kMaxSocketBody or kMaxSocketFds, STATUS_BAD_VALUE for a
// descriptor or address too long, or what encode refused; *out and *fds are then as they were.
binder_status_t encodeSocketParcel(const AParcel& parcel, SocketEncoder encode, void* context,
                                   std::vector<uint8_t>* out, std::vector<int>* fds);

// Fills parcel (empty on entry) from a body, position 0. The descriptors received with the message are taken
// (each either owned by the parcel or closed, whatever the outcome); every one must be named by exactly one
// object. Any other layout, or an object decode refuses, gives a failure status and leaves parcel empty.
binder_status_t decodeSocketParcel(const uint8_t* body, size_t size, int* fds, size_t fdCount, SocketDecoder decode,
                                   void* context, AParcel* parcel);

// Closes descriptors received with a message that is not decoded.
void closeSocketFds(int* fds, size_t count);

}  // namespace hostbinder
