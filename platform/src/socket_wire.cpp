/*
 * Turns a parcel into the flat body of a socket message and back; binders go through the caller's
 * callbacks, and descriptors travel in an array beside the bytes. Encoding makes two passes: the
 * first translates every object and adds up lengths, so a refusal has only descriptors to take
 * back, and the second writes into space sized once. A message's header is filled last, because
 * its size comes from the vector's final length. Decoding compares each length and offset with
 * what remains before using it, and marks every descriptor it hands to the parcel with -1, so the
 * closing step at the end touches only those left over.
 */
#include "socket_wire.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "binder.h"
#include "bytes.h"

namespace hostbinder {
namespace {

constexpr size_t kBodyPrefix = 8;
// Rounds up to a multiple of four: 5 gives 8, and 8 stays 8. The three largest size_t values would
// wrap to 0, so both callers bound n by the body limit first.
constexpr size_t align4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

// One object between the two passes. The strings are views, copied only in the second pass, so
// what they point to must survive the encode calls for later objects.
struct Encoded {
    SocketObject object;
    std::string_view descriptor;
    std::string_view address;
};

}  // namespace

binder_status_t encodeSocketParcel(const AParcel& parcel, SocketEncoder encode, void* context,
                                   std::vector<uint8_t>* out, std::vector<int>* fds) {
    const size_t size = parcel.dataSize();
    const size_t count = parcel.objectCount();
    // Bounding both numbers first keeps the sums below from overflowing and the casts to uint32_t
    // exact. With a limit of 1048576 bytes and 40-byte records, count can be at most 26214.
    if (size > kMaxSocketBody || count > kMaxSocketBody / sizeof(SocketObject)) return STATUS_FAILED_TRANSACTION;
    Encoded inlineObjects[AParcel::kInlineObjects];
    std::vector<Encoded> moreObjects;
    Encoded* objects = inlineObjects;
    if (count > AParcel::kInlineObjects) {
        moreObjects.resize(count);
        objects = moreObjects.data();
    }
    // The vector may arrive with entries in it. Ids count from this length, and every failure
    // shrinks the vector back to it.
    const size_t fdsBefore = fds->size();
    size_t strings = 0;
    for (size_t i = 0; i < count; ++i) {
        const ParcelObject& entry = parcel.objectAt(i);
        Encoded& encoded = objects[i];
        encoded = Encoded{};
        encoded.object.offset = static_cast<uint32_t>(entry.offset);
        if (entry.binder == nullptr) {
            if (fds->size() - fdsBefore >= kMaxSocketFds) {
                fds->resize(fdsBefore);
                return STATUS_FAILED_TRANSACTION;
            }
            encoded.object.kind = static_cast<uint32_t>(ObjectKind::kFileDescriptor);
            encoded.object.id = static_cast<uint32_t>(fds->size() - fdsBefore);
            fds->push_back(entry.fd);
            continue;
        }
        binder_status_t status = encode(entry.binder, &encoded.object, &encoded.descriptor, &encoded.address, context);
        if (status == STATUS_OK &&
            (encoded.descriptor.size() > kMaxSocketDescriptor || encoded.address.size() > kMaxSocketAddress)) {
            status = STATUS_BAD_VALUE;
        }
        if (status != STATUS_OK) {
            fds->resize(fdsBefore);
            return status;
        }
        // The callback can write the whole record, so the offset is set again after it, along with
        // the string sizes.
        encoded.object.offset = static_cast<uint32_t>(entry.offset);
        encoded.object.descriptorSize = static_cast<uint32_t>(encoded.descriptor.size());
        encoded.object.addressSize = static_cast<uint32_t>(encoded.address.size());
        strings += encoded.descriptor.size() + encoded.address.size();
    }
    // For 30 data bytes and one object with a 5-byte descriptor and no address, table is 8 + 32 =
    // 40 and total is 40 + 40 + 5 = 85.
    const size_t table = kBodyPrefix + align4(size);
    const size_t total = table + count * sizeof(SocketObject) + strings;
    if (total > kMaxSocketBody) {
        fds->resize(fdsBefore);
        return STATUS_FAILED_TRANSACTION;
    }
    const size_t start = out->size();
    out->resize(start + total);
    // Taken only after the resize, which may move the buffer.
    uint8_t* body = out->data() + start;
    store<uint32_t>(body, static_cast<uint32_t>(size));
    store<uint32_t>(body + 4, static_cast<uint32_t>(count));
    if (size > 0) std::memcpy(body + kBodyPrefix, parcel.data(), size);
    std::memset(body + kBodyPrefix + size, 0, align4(size) - size);
    uint8_t* object = body + table;
    uint8_t* text = object + count * sizeof(SocketObject);
    for (size_t i = 0; i < count; ++i) {
        // The record's address field is this process's pointer: never sent.
        std::memset(body + kBodyPrefix + objects[i].object.offset + 8, 0, 8);
        std::memcpy(object, &objects[i].object, sizeof(SocketObject));
        object += sizeof(SocketObject);
        // An empty view may have a null data pointer, which memcpy must not be given even for zero
        // bytes.
        if (!objects[i].descriptor.empty())
            std::memcpy(text, objects[i].descriptor.data(), objects[i].descriptor.size());
        text += objects[i].descriptor.size();
        if (!objects[i].address.empty()) std::memcpy(text, objects[i].address.data(), objects[i].address.size());
        text += objects[i].address.size();
    }
    return STATUS_OK;
}

void putHeader(std::vector<uint8_t>* bytes, MessageKind kind, size_t fdCount, uint32_t callId, uint32_t parent,
               uint32_t target, uint32_t code, uint32_t flags) {
    // bytes must already hold the header's 32 bytes, or the subtraction wraps. A vector of 117
    // bytes gives size 85.
    const SocketHeader header{static_cast<uint32_t>(bytes->size() - sizeof(SocketHeader)),
                              static_cast<uint16_t>(kind),
                              static_cast<uint16_t>(fdCount),
                              callId,
                              parent,
                              target,
                              code,
                              flags,
                              0};
    std::memcpy(bytes->data(), &header, sizeof header);
}

// Slots become -1 once closed, so a second call on the same array does nothing, and slots whose
// descriptor was handed on are skipped.
void closeSocketFds(int* fds, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (fds[i] >= 0) ::close(fds[i]);
        fds[i] = -1;
    }
}

namespace {

// Returns at the first problem without tidying up: decodeSocketParcel closes the remaining
// descriptors and clears the parcel for every outcome that fails.
binder_status_t decodeLaidOut(const uint8_t* body, size_t size, int* fds, size_t fdCount, SocketDecoder decode,
                              void* context, AParcel* parcel) {
    if (size < kBodyPrefix || size > kMaxSocketBody) return STATUS_BAD_VALUE;
    const size_t dataSize = load<uint32_t>(body);
    const size_t count = load<uint32_t>(body + 4);
    if (dataSize > size - kBodyPrefix) return STATUS_BAD_VALUE;
    const size_t table = kBodyPrefix + align4(dataSize);
    // Padding can carry table past the end even though dataSize fits: size 13 with dataSize 5
    // gives table 16. That test must come first, or size - table would wrap; dividing avoids a
    // product of count that could overflow.
    if (table > size || count > (size - table) / sizeof(SocketObject)) return STATUS_BAD_VALUE;
    if (fdCount > count) return STATUS_BAD_VALUE;
    if (binder_status_t status = parcel->unmarshal(body + kBodyPrefix, dataSize); status != STATUS_OK) return status;
    const uint8_t* text = body + table + count * sizeof(SocketObject);
    const uint8_t* end = body + size;
    size_t previousEnd = 0;
    size_t fdsNamed = 0;
    for (size_t i = 0; i < count; ++i) {
        SocketObject object;
        std::memcpy(&object, body + table + i * sizeof(SocketObject), sizeof object);
        // The order of the tests matters: dataSize - offset is meaningful only once offset is
        // known not to exceed dataSize.
        if (object.offset < previousEnd || object.offset > dataSize || dataSize - object.offset < kFlatBinderSize) {
            return STATUS_BAD_VALUE;
        }
        previousEnd = size_t{object.offset} + kFlatBinderSize;
        if (object.descriptorSize > kMaxSocketDescriptor || object.addressSize > kMaxSocketAddress ||
            size_t(end - text) < size_t{object.descriptorSize} + object.addressSize) {
            return STATUS_BAD_VALUE;
        }
        const std::string_view descriptor(reinterpret_cast<const char*>(text), object.descriptorSize);
        text += object.descriptorSize;
        const std::string_view address(reinterpret_cast<const char*>(text), object.addressSize);
        text += object.addressSize;
        if (object.kind == static_cast<uint32_t>(ObjectKind::kFileDescriptor)) {
            // Each descriptor named once, in order, so none is taken twice or left behind.
            if (object.id != fdsNamed || fdsNamed >= fdCount) return STATUS_BAD_VALUE;
            const int fd = fds[fdsNamed];
            // If attaching fails, the slot still holds the number and the wrapper closes it. Only
            // after success does the slot become -1, since the parcel then closes the descriptor.
            if (binder_status_t status = parcel->attachFileDescriptor(object.offset, fd, ::close);
                status != STATUS_OK) {
                return status;
            }
            fds[fdsNamed++] = -1;
            continue;
        }
        binder_status_t status = STATUS_OK;
        AIBinder* binder = decode(object, descriptor, address, context, &status);
        // A null binder with STATUS_OK left in place would otherwise be reported as success.
        if (binder == nullptr) return status != STATUS_OK ? status : STATUS_BAD_VALUE;
        status = parcel->attachObject(object.offset, binder);
        // Gives back the reference decode returned, before the status is looked at, so a failed
        // attach does not leak it.
        binder->decStrong();
        if (status != STATUS_OK) return status;
    }
    // The strings must end exactly where the body does, so trailing bytes are refused, as is a
    // descriptor that no object named.
    if (text != end || fdsNamed != fdCount) return STATUS_BAD_VALUE;
    return STATUS_OK;
}

}  // namespace

binder_status_t decodeSocketParcel(const uint8_t* body, size_t size, int* fds, size_t fdCount, SocketDecoder decode,
                                   void* context, AParcel* parcel) {
    const binder_status_t status = decodeLaidOut(body, size, fds, fdCount, decode, context, parcel);
    // Runs after success too, when every slot is already -1 and nothing is closed.
    closeSocketFds(fds, fdCount);
    if (status != STATUS_OK) parcel->clear();
    return status;
}

}  // namespace hostbinder
