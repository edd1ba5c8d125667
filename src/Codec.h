// Parcel encoding of each parameter kind of the package's operations.
//
// Codec<T>::write puts a value into a parcel (an input into a request, a result into a reply); Codec<T>::read
// takes it out. OutArray carries an out int32 array: its element count in the request, its content in the
// reply (with Codec<std::vector<int32_t>>). Every function returns the first failing runtime status and writes nothing more after it.
#pragma once

#include <aidl/vendor/quarn/hardware/tp/ITPIntString.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace aidl::vendor::quarn::hardware::tp {
namespace {

// The largest out array a request may ask a service to fill.
constexpr int32_t kMaxOutArraySize = 1000000;

// A length as the runtime's 32-bit count, or -1 when it does not fit.
inline int32_t count32(size_t size) {
    return size > static_cast<size_t>(std::numeric_limits<int32_t>::max()) ? -1 : static_cast<int32_t>(size);
}

template <typename T>
struct Codec;

template <>
struct Codec<int32_t> {
    static binder_status_t write(AParcel* parcel, int32_t value) { return AParcel_writeInt32(parcel, value); }
    static binder_status_t read(const AParcel* parcel, int32_t* value) { return AParcel_readInt32(parcel, value); }
};

template <>
struct Codec<bool> {
    static binder_status_t write(AParcel* parcel, bool value) { return AParcel_writeBool(parcel, value); }
    static binder_status_t read(const AParcel* parcel, bool* value) { return AParcel_readBool(parcel, value); }
};

// Never sent as null; a received null string is refused by the allocator.
template <>
struct Codec<std::string> {
    static binder_status_t write(AParcel* parcel, const std::string& value) {
        int32_t length = count32(value.size());
        if (length < 0) return STATUS_BAD_VALUE;
        return AParcel_writeString(parcel, value.data(), length);
    }
    static binder_status_t read(const AParcel* parcel, std::string* value) {
        return AParcel_readString(parcel, value, ndk::AParcel_stdStringAllocator);
    }
};

// Never sent as null; a received null array is refused by the allocator.
template <>
struct Codec<std::vector<int32_t>> {
    static binder_status_t write(AParcel* parcel, const std::vector<int32_t>& value) {
        int32_t count = count32(value.size());
        if (count < 0) return STATUS_BAD_VALUE;
        return AParcel_writeInt32Array(parcel, value.data(), count);
    }
    static binder_status_t read(const AParcel* parcel, std::vector<int32_t>* value) {
        return AParcel_readInt32Array(parcel, value, ndk::AParcel_stdVectorAllocator<int32_t>);
    }
};

// A record travels behind a presence marker.
template <>
struct Codec<ITPIntString> {
    static binder_status_t write(AParcel* parcel, const ITPIntString& value) {
        return ndk::AParcel_writeData(parcel, value);
    }
    static binder_status_t read(const AParcel* parcel, ITPIntString* value) {
        return ndk::AParcel_readData(parcel, value);
    }
};

// An interface reference travels as its binder: the object's own for a local one, null for an empty one.
template <typename I>
struct Codec<std::shared_ptr<I>> {
    static binder_status_t write(AParcel* parcel, const std::shared_ptr<I>& value) {
        return I::writeToParcel(parcel, value);
    }
    static binder_status_t read(const AParcel* parcel, std::shared_ptr<I>* value) {
        return I::readFromParcel(parcel, value);
    }
};

struct OutArray {
    static binder_status_t writeSize(AParcel* parcel, const std::vector<int32_t>& value) {
        int32_t count = count32(value.size());
        if (count < 0) return STATUS_BAD_VALUE;
        return AParcel_writeInt32(parcel, count);
    }
    // Sizes the callee's vector with zeros; a negative size is a null array.
    static binder_status_t readSize(const AParcel* parcel, std::vector<int32_t>* value) {
        int32_t size = 0;
        if (binder_status_t status = AParcel_readInt32(parcel, &size); status != STATUS_OK) return status;
        if (size < 0) return STATUS_UNEXPECTED_NULL;
        if (size > kMaxOutArraySize) return STATUS_NO_MEMORY;
        value->resize(static_cast<size_t>(size));
        return STATUS_OK;
    }
};

}  // namespace
}  // namespace aidl::vendor::quarn::hardware::tp
