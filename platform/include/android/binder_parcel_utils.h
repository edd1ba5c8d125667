// Parcel helpers for standard containers and parcelable records.
//
// The allocators are handed to AParcel_readString and AParcel_readInt32Array with a pointer to the target
// container; they size it and lend its storage to the runtime for the length of the read. The record
// wrappers put an int32 presence marker in front of a record. Everything here is stateless and may run on any
// thread; a parcel is used by one thread at a time.
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace ndk {

// length counts a terminating zero byte; -1 (null) and 0 are refused. The string takes length - 1 bytes
// (new bytes zero) and lends its buffer, which has room for the terminator.
static inline bool AParcel_stdStringAllocator(void* stringData, int32_t length, char** buffer) {
    if (length <= 0) return false;
    auto* str = static_cast<std::string*>(stringData);
    str->resize(static_cast<size_t>(length) - 1);
    *buffer = &(*str)[0];
    return true;
}

// A negative length (a null array) is refused; otherwise the vector takes length elements (new ones zero).
template <typename T>
static inline bool AParcel_stdVectorAllocator(void* vectorData, int32_t length, T** outBuffer) {
    if (length < 0) return false;
    auto* vec = static_cast<std::vector<T>*>(vectorData);
    vec->resize(static_cast<size_t>(length));
    *outBuffer = vec->data();
    return true;
}

namespace impl {
template <typename P, typename = void>
struct IsParcelable : std::false_type {};
template <typename P>
struct IsParcelable<P, std::void_t<decltype(std::declval<P&>().readFromParcel(std::declval<const AParcel*>())),
                                   decltype(std::declval<const P&>().writeToParcel(std::declval<AParcel*>()))>>
    : std::true_type {};
}  // namespace impl

// Writes the presence marker 1, then the record.
template <typename P, typename = std::enable_if_t<impl::IsParcelable<P>::value>>
static inline binder_status_t AParcel_writeData(AParcel* parcel, const P& record) {
    if (binder_status_t status = AParcel_writeInt32(parcel, 1); status != STATUS_OK) return status;
    return record.writeToParcel(parcel);
}

// Reads the presence marker: 0 is refused with STATUS_UNEXPECTED_NULL (record untouched); any other value is
// followed by a record, read into *record.
template <typename P, typename = std::enable_if_t<impl::IsParcelable<P>::value>>
static inline binder_status_t AParcel_readData(const AParcel* parcel, P* record) {
    int32_t present = 0;
    if (binder_status_t status = AParcel_readInt32(parcel, &present); status != STATUS_OK) return status;
    if (present == 0) return STATUS_UNEXPECTED_NULL;
    return record->readFromParcel(parcel);
}

// A descriptor that must be there: -1 is refused with STATUS_UNEXPECTED_NULL, writing and reading alike.
static inline binder_status_t AParcel_writeRequiredParcelFileDescriptor(AParcel* parcel,
                                                                        const ScopedFileDescriptor& fd) {
    if (fd.get() < 0) return STATUS_UNEXPECTED_NULL;
    return AParcel_writeParcelFileDescriptor(parcel, fd.get());
}
static inline binder_status_t AParcel_readRequiredParcelFileDescriptor(const AParcel* parcel,
                                                                       ScopedFileDescriptor* fd) {
    int read = -1;
    if (binder_status_t status = AParcel_readParcelFileDescriptor(parcel, &read); status != STATUS_OK) return status;
    if (read < 0) return STATUS_UNEXPECTED_NULL;
    fd->set(read);
    return STATUS_OK;
}

// A descriptor that may be absent (-1).
static inline binder_status_t AParcel_writeNullableParcelFileDescriptor(AParcel* parcel,
                                                                        const ScopedFileDescriptor& fd) {
    return AParcel_writeParcelFileDescriptor(parcel, fd.get());
}
static inline binder_status_t AParcel_readNullableParcelFileDescriptor(const AParcel* parcel,
                                                                       ScopedFileDescriptor* fd) {
    int read = -1;
    if (binder_status_t status = AParcel_readParcelFileDescriptor(parcel, &read); status != STATUS_OK) return status;
    fd->set(read);
    return STATUS_OK;
}

}  // namespace ndk
