// Parcels as the binder driver carries them: the translation between a parcel and a transaction buffer, as pure
// functions over bytes. What a binder stands for on the wire is left to the caller's callbacks, so the
// translation knows nothing of handles, nodes or processes (and can be fuzzed without a driver).
//
// A parcel without binders crosses as its bytes. With binders, the buffer is
//   [0, dataSize)                  the parcel's bytes; each binder record's address field zeroed
//   pad to 8
//   flat_binder_object[count]     the driver's objects (the offsets array points at these, and only these)
//   uint64 record[count]          offset in the parcel of each binder's record, increasing, not overlapping
//   uint32 descriptorSize[count]  the class descriptors travelling with each binder, each followed by a zero
//                                 byte when a handle is passed on, 0 when unknown
//   descriptor bytes, concatenated
//   pad to 8
//   trailer: uint64 dataSize, uint32 count, uint32 magic
// so the driver translates the flat objects and nothing else, and a receiver learns each binder's interface
// without asking the process that sent it.
#pragma once

#include <android/binder_ibinder.h>
#include <linux/android/binder.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "parcel.h"

namespace hostbinder {

// The driver never maps more than 4 MiB, so a larger transaction cannot fit anywhere.
constexpr size_t kMaxWireSize = 4u << 20;
// Longer descriptors are refused on both sides.
constexpr size_t kMaxWireDescriptor = 1024;

// One binder of an outgoing parcel: the driver's object and its class descriptor ("" when unknown). The
// descriptor's bytes must stay valid until encodeWire returns.
struct WireObject {
    flat_binder_object flat;
    std::string_view descriptor;
};

// Fills *object for binder (never null), or refuses it with a status that encodeWire returns.
using WireEncoder = binder_status_t (*)(AIBinder* binder, WireObject* object, void* context);
// The binder a received object names, with one strong reference for the caller; null with *status STATUS_OK
// for a null binder, or null with a failure status to refuse the buffer.
using WireDecoder = AIBinder* (*)(const flat_binder_object& flat, std::string_view descriptor, void* context,
                                  binder_status_t* status);

// An outgoing transaction buffer. Without binders it views the parcel's own bytes, so the parcel must outlive it
// and stay unchanged; otherwise it owns its bytes.
class WireBuffer {
   public:
    const uint8_t* data() const { return mData; }
    size_t size() const { return mSize; }
    const binder_size_t* offsets() const { return mOffsets.empty() ? nullptr : mOffsets.data(); }
    size_t offsetCount() const { return mOffsets.size(); }

   private:
    friend binder_status_t encodeWire(const AParcel&, WireEncoder, void*, WireBuffer*);
    const uint8_t* mData = nullptr;
    size_t mSize = 0;
    std::vector<uint8_t> mStorage;
    std::vector<binder_size_t> mOffsets;
};

// Writes parcel as a transaction buffer. STATUS_FAILED_TRANSACTION above kMaxWireSize, STATUS_BAD_VALUE for a
// descriptor above kMaxWireDescriptor, or what encode refused.
binder_status_t encodeWire(const AParcel& parcel, WireEncoder encode, void* context, WireBuffer* wire);

// A received transaction buffer, as the driver describes it.
struct WireView {
    const uint8_t* data;
    size_t size;
    const binder_size_t* offsets;
    size_t offsetCount;
};

// What to do with the file descriptors the driver installed for a received buffer: close closes one (the
// parcel that takes one closes it with this too), readable tells whether the bytes at an address lie in the
// receive mapping (where the arrays of descriptors of a refused buffer are looked up).
struct WireDescriptors {
    int (*close)(int fd);
    bool (*readable)(uint64_t address, uint64_t size);
};

// Fills parcel (empty on entry) from a received buffer, position 0. Any layout other than the one above, or
// any object decode refuses, gives a failure status and leaves parcel empty. Only the objects at the offsets
// count, so no byte pattern in the data can be taken for a binder. view.data must be readable for view.size
// bytes and view.offsets for view.offsetCount entries.
//
// With inPlace the parcel views the buffer's bytes where they are instead of copying them, and the buffer is
// given back through inPlace->release exactly once: by the parcel when it is done with it, or before this
// returns when decoding fails.
//
// With descriptors, file descriptor objects are taken by the parcel (each closed when the parcel lets it go),
// and when the buffer is refused every descriptor the driver installed for it is closed. Without, a descriptor
// is refused with STATUS_FDS_NOT_ALLOWED.
binder_status_t decodeWire(const WireView& view, WireDecoder decode, void* context, AParcel* parcel,
                           const BorrowedBytes* inPlace = nullptr, const WireDescriptors* descriptors = nullptr);

// Closes every descriptor the driver installed for a received buffer that is not decoded (a late reply, a call
// refused unread).
void closeDescriptors(const WireView& view, const WireDescriptors& descriptors);

}  // namespace hostbinder
