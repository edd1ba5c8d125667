#include "driver_wire.h"

#include <cstring>

#include "binder.h"
#include "bytes.h"
#include "parcel.h"

namespace hostbinder {
namespace {

constexpr uint32_t kWireMagic = packChars('H', 'B', 'W', '2');
constexpr size_t kTrailerSize = 16;
constexpr size_t kPerObject = sizeof(flat_binder_object) + sizeof(uint64_t) + sizeof(uint32_t);

constexpr size_t align8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

}  // namespace

binder_status_t encodeWire(const AParcel& parcel, WireEncoder encode, void* context, WireBuffer* wire) {
    const size_t count = parcel.objectCount();
    const size_t size = parcel.dataSize();
    static const uint8_t kEmpty = 0;
    wire->mOffsets.clear();
    if (count == 0) {
        if (size > kMaxWireSize) return STATUS_FAILED_TRANSACTION;
        wire->mData = size > 0 ? parcel.data() : &kEmpty;
        wire->mSize = size;
        return STATUS_OK;
    }
    // Sizes are checked before anything is added up, so no sum below can overflow.
    if (size > kMaxWireSize || count > kMaxWireSize / kPerObject) return STATUS_FAILED_TRANSACTION;
    WireObject objects[AParcel::kInlineObjects];
    std::vector<WireObject> moreObjects;
    WireObject* object = objects;
    if (count > AParcel::kInlineObjects) {
        moreObjects.resize(count);
        object = moreObjects.data();
    }
    size_t descriptors = 0;
    for (size_t i = 0; i < count; ++i) {
        object[i] = WireObject{};
        const ParcelObject& entry = parcel.objectAt(i);
        if (entry.binder == nullptr) {
            // The driver gives the receiver a descriptor of its own for the same open file.
            object[i].flat.hdr.type = BINDER_TYPE_FD;
            object[i].flat.handle = static_cast<uint32_t>(entry.fd);
            continue;
        }
        if (binder_status_t status = encode(entry.binder, &object[i], context); status != STATUS_OK) {
            return status;
        }
        if (object[i].descriptor.size() > kMaxWireDescriptor) return STATUS_BAD_VALUE;
        descriptors += object[i].descriptor.size();
    }
    const size_t base = align8(size);
    const size_t flats = base;
    const size_t records = flats + count * sizeof(flat_binder_object);
    const size_t lengths = records + count * sizeof(uint64_t);
    const size_t names = lengths + count * sizeof(uint32_t);
    const size_t total = align8(names + descriptors) + kTrailerSize;
    if (total > kMaxWireSize) return STATUS_FAILED_TRANSACTION;

    wire->mStorage.assign(total, 0);
    wire->mOffsets.resize(count);
    uint8_t* out = wire->mStorage.data();
    std::memcpy(out, parcel.data(), size);
    size_t name = names;
    for (size_t i = 0; i < count; ++i) {
        const size_t record = parcel.objectAt(i).offset;
        // The record's address field would tell the far side where our objects live; it learns nothing from it.
        std::memset(out + record + 8, 0, 8);
        store(out + flats + i * sizeof(flat_binder_object), object[i].flat);
        wire->mOffsets[i] = flats + i * sizeof(flat_binder_object);
        store<uint64_t>(out + records + i * sizeof(uint64_t), record);
        store<uint32_t>(out + lengths + i * sizeof(uint32_t), static_cast<uint32_t>(object[i].descriptor.size()));
        if (!object[i].descriptor.empty()) {
            std::memcpy(out + name, object[i].descriptor.data(), object[i].descriptor.size());
        }
        name += object[i].descriptor.size();
    }
    store<uint64_t>(out + total - kTrailerSize, size);
    store<uint32_t>(out + total - 8, static_cast<uint32_t>(count));
    store<uint32_t>(out + total - 4, kWireMagic);
    wire->mData = out;
    wire->mSize = total;
    return STATUS_OK;
}

namespace {

// Closes the descriptors the driver installed for the objects of a refused buffer, except those among the first
// `adopted` objects, which the parcel took (and closed when it was cleared). Descriptor arrays are closed wherever
// their parent buffer lies in the buffer's objects; our layout never carries them.
void closeUnadopted(const WireView& view, size_t adopted, const WireDescriptors& descriptors) {
    std::vector<size_t> seen;
    for (size_t i = 0; i < view.offsetCount; ++i) {
        const binder_size_t offset = view.offsets[i];
        if (offset > view.size || view.size - offset < sizeof(binder_object_header)) continue;
        const auto header = load<binder_object_header>(view.data + offset);
        if (header.type == BINDER_TYPE_FD && view.size - offset >= sizeof(binder_fd_object)) {
            if (i < adopted) continue;
            descriptors.close(static_cast<int>(load<binder_fd_object>(view.data + offset).fd));
        } else if (header.type == BINDER_TYPE_FDA && view.size - offset >= sizeof(binder_fd_array_object)) {
            const auto array = load<binder_fd_array_object>(view.data + offset);
            if (array.parent >= i || view.offsets[array.parent] > view.size ||
                view.size - view.offsets[array.parent] < sizeof(binder_buffer_object)) {
                continue;
            }
            const auto parent = load<binder_buffer_object>(view.data + view.offsets[array.parent]);
            if (parent.hdr.type != BINDER_TYPE_PTR || array.parent_offset > parent.length ||
                (parent.length - array.parent_offset) / sizeof(uint32_t) < array.num_fds ||
                !descriptors.readable(parent.buffer + array.parent_offset, array.num_fds * sizeof(uint32_t))) {
                continue;
            }
            const auto* fds =
                    reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(parent.buffer + array.parent_offset));
            for (binder_size_t n = 0; n < array.num_fds; ++n) {
                descriptors.close(static_cast<int>(load<uint32_t>(fds + n * sizeof(uint32_t))));
            }
        }
    }
}

// *borrowed tells whether parcel took the bytes in place (and so gives them back itself); *decoded counts the
// objects entered in the parcel, the descriptors among them now the parcel's. On failure the caller clears the
// parcel.
binder_status_t decodeLaidOut(const WireView& view, WireDecoder decode, void* context, AParcel* parcel,
                              const BorrowedBytes* inPlace, const WireDescriptors* descriptors, bool* borrowed,
                              size_t* decoded) {
    const uint8_t* data = view.data;
    const size_t size = view.size;
    const size_t count = view.offsetCount;
    if (count == 0) {
        if (inPlace == nullptr) return parcel->unmarshal(data, size);
        if (size > kMaxWireSize) return STATUS_BAD_VALUE;
        parcel->borrow(data, size, *inPlace);
        *borrowed = true;
        return STATUS_OK;
    }
    if (size < kTrailerSize || size > kMaxWireSize || count > size / kPerObject) return STATUS_BAD_VALUE;
    const uint64_t dataSize = load<uint64_t>(data + size - kTrailerSize);
    if (load<uint32_t>(data + size - 4) != kWireMagic || load<uint32_t>(data + size - 8) != count || dataSize > size) {
        return STATUS_BAD_VALUE;
    }
    // Every size is below kMaxWireSize now, so the sums cannot overflow.
    const size_t flats = align8(static_cast<size_t>(dataSize));
    const size_t records = flats + count * sizeof(flat_binder_object);
    const size_t lengths = records + count * sizeof(uint64_t);
    const size_t names = lengths + count * sizeof(uint32_t);
    if (names + kTrailerSize > size) return STATUS_BAD_VALUE;
    size_t nameBytes = 0;
    size_t end = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint64_t record = load<uint64_t>(data + records + i * sizeof(uint64_t));
        const uint32_t length = load<uint32_t>(data + lengths + i * sizeof(uint32_t));
        if (view.offsets[i] != flats + i * sizeof(flat_binder_object) || record < end || record > dataSize ||
            dataSize - record < kFlatBinderSize || length > kMaxWireDescriptor) {
            return STATUS_BAD_VALUE;
        }
        end = static_cast<size_t>(record) + kFlatBinderSize;
        nameBytes += length;
    }
    if (align8(names + nameBytes) + kTrailerSize != size) return STATUS_BAD_VALUE;

    if (inPlace != nullptr) {
        parcel->borrow(data, static_cast<size_t>(dataSize), *inPlace);
        *borrowed = true;
    } else if (binder_status_t status = parcel->unmarshal(data, static_cast<size_t>(dataSize)); status != STATUS_OK) {
        return status;
    }
    size_t name = names;
    // A write makes a parcel that views the buffer copy its bytes and give the buffer back (freed at once when it
    // carried objects), so the null records of an in-place parcel are written only once the buffer is read.
    std::vector<size_t> nullRecords;
    for (size_t i = 0; i < count; ++i) {
        const auto flat = load<flat_binder_object>(data + flats + i * sizeof(flat_binder_object));
        const uint32_t length = load<uint32_t>(data + lengths + i * sizeof(uint32_t));
        const std::string_view descriptor(reinterpret_cast<const char*>(data + name), length);
        name += length;
        const auto record = static_cast<size_t>(load<uint64_t>(data + records + i * sizeof(uint64_t)));
        if (flat.hdr.type == BINDER_TYPE_FD) {
            const auto fd = static_cast<int>(load<binder_fd_object>(data + flats + i * sizeof(flat_binder_object)).fd);
            binder_status_t status = descriptors != nullptr ? STATUS_OK : STATUS_FDS_NOT_ALLOWED;
            if (status == STATUS_OK && inPlace == nullptr) {
                // A copied parcel's record must say "descriptor" as an in-place one does.
                parcel->setDataPosition(record);
                status = parcel->writeValue<int32_t>(kFlatFileDescriptor);
            }
            if (status == STATUS_OK) status = parcel->attachFileDescriptor(record, fd, descriptors->close);
            if (status != STATUS_OK) return status;
            ++*decoded;
            continue;
        }
        binder_status_t status = STATUS_OK;
        AIBinder* binder = decode(flat, descriptor, context, &status);
        if (status == STATUS_OK) {
            if (inPlace != nullptr && binder != nullptr) {
                // The sender's record says "binder" already: only the table needs the entry.
                status = parcel->attachObject(record, binder);
            } else if (inPlace != nullptr) {
                nullRecords.push_back(record);
            } else {
                parcel->setDataPosition(record);
                status = parcel->writeStrongBinder(binder);
            }
        }
        if (binder != nullptr) binder->decStrong();
        if (status != STATUS_OK) return status;
        ++*decoded;
    }
    for (const size_t record : nullRecords) {
        parcel->setDataPosition(record);
        if (binder_status_t status = parcel->writeStrongBinder(nullptr); status != STATUS_OK) return status;
    }
    parcel->setDataPosition(0);
    return STATUS_OK;
}

}  // namespace

void closeDescriptors(const WireView& view, const WireDescriptors& descriptors) {
    closeUnadopted(view, 0, descriptors);
}

binder_status_t decodeWire(const WireView& view, WireDecoder decode, void* context, AParcel* parcel,
                           const BorrowedBytes* inPlace, const WireDescriptors* descriptors) {
    bool borrowed = false;
    size_t decoded = 0;
    const binder_status_t status =
            decodeLaidOut(view, decode, context, parcel, inPlace, descriptors, &borrowed, &decoded);
    if (status != STATUS_OK) {
        // The descriptors the parcel did not take are closed first, while the buffer is still there to read: the
        // parcel gives a buffer it views back as it is cleared (which closes those it took).
        if (descriptors != nullptr) closeUnadopted(view, decoded, *descriptors);
        parcel->clear();
        if (inPlace != nullptr && !borrowed) inPlace->release(*inPlace);
    }
    return status;
}

}  // namespace hostbinder
