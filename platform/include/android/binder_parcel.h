// Parcels: the byte containers that carry a transaction's request and reply.
//
// A parcel is owned by whoever holds its pointer and released with AParcel_delete. It is used by one thread at
// a time. Values are 4-byte aligned and little-endian; a string is its byte length, its bytes and a zero byte,
// padded to 4; a null string or array has length -1. Every call returns a status: a read past the end gives
// STATUS_NOT_ENOUGH_DATA and leaves its target untouched, and a string or array read checks that all of it is
// present before it calls the allocator. A failed read leaves the position where it was. A length below -1, or
// a string without its zero byte, is refused with STATUS_BAD_VALUE. A write is done whole or not at all: one
// that would take the data beyond INT32_MAX bytes fails with STATUS_NO_MEMORY. A null parcel gives
// STATUS_UNEXPECTED_NULL.
#pragma once

#include <android/binder_status.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AIBinder AIBinder;
typedef struct AParcel AParcel;

// A parcel tied to no binder (binder objects may still be written to it).
AParcel* AParcel_create(void);
// Null is allowed.
void AParcel_delete(AParcel* parcel);

// Positions are byte offsets into the data; a negative position is refused with STATUS_BAD_VALUE. A position
// beyond the end is allowed: reading there fails, writing there first fills the gap with zeros.
binder_status_t AParcel_setDataPosition(const AParcel* parcel, int32_t position);
int32_t AParcel_getDataPosition(const AParcel* parcel);
int32_t AParcel_getDataSize(const AParcel* parcel);

// Writes a strong reference (null allowed); the parcel holds its own reference while it lives.
binder_status_t AParcel_writeStrongBinder(AParcel* parcel, AIBinder* binder);
// On STATUS_OK *binder receives one strong reference, owned by the caller, or null. Only a binder written into
// this parcel (or translated into it by a boundary), read at the exact offset it was written at, can be read:
// any other non-null record gives STATUS_BAD_TYPE.
binder_status_t AParcel_readStrongBinder(const AParcel* parcel, AIBinder** binder);

// Writes a descriptor of the parcel's own for the same open file as fd (the caller keeps fd), or a null one for
// -1. A parcel holding descriptors cannot be marshalled; across a boundary the receiver gets descriptors of its
// own, closed when its parcel goes.
binder_status_t AParcel_writeParcelFileDescriptor(AParcel* parcel, int fd);
// On STATUS_OK *fd receives a descriptor owned by the caller (close-on-exec), or -1 for a null one; a record that
// is not a descriptor gives STATUS_BAD_TYPE.
binder_status_t AParcel_readParcelFileDescriptor(const AParcel* parcel, int* fd);

binder_status_t AParcel_writeStatusHeader(AParcel* parcel, const AStatus* status);
// On STATUS_OK *status receives a status object owned by the caller; a truncated header gives
// STATUS_NOT_ENOUGH_DATA and no object.
binder_status_t AParcel_readStatusHeader(const AParcel* parcel, AStatus** status);

// length is the byte count, without a terminator; -1 writes a null string (string may then be null).
binder_status_t AParcel_writeString(AParcel* parcel, const char* string, int32_t length);
// Called with the byte length plus one (room for the terminator), or -1 for a null string. It sizes the
// target and hands out a buffer of that many bytes, or returns false, which fails the read: with
// STATUS_UNEXPECTED_NULL for a null string, STATUS_NO_MEMORY otherwise (also for a null buffer).
typedef bool (*AParcel_stringAllocator)(void* stringData, int32_t length, char** buffer);
binder_status_t AParcel_readString(const AParcel* parcel, void* stringData, AParcel_stringAllocator allocator);

// length is the element count; -1 writes a null array (arrayData may then be null).
binder_status_t AParcel_writeInt32Array(AParcel* parcel, const int32_t* arrayData, int32_t length);
// Called with the element count, or -1 for a null array. It sizes the target and hands out a buffer of that
// many elements (may be null for 0), or returns false, which fails the read: with STATUS_UNEXPECTED_NULL for a
// null array, STATUS_NO_MEMORY otherwise (also for a null buffer with a nonzero count).
typedef bool (*AParcel_int32ArrayAllocator)(void* arrayData, int32_t length, int32_t** outBuffer);
binder_status_t AParcel_readInt32Array(const AParcel* parcel, void* arrayData, AParcel_int32ArrayAllocator allocator);

binder_status_t AParcel_writeInt32(AParcel* parcel, int32_t value);
binder_status_t AParcel_writeUint32(AParcel* parcel, uint32_t value);
binder_status_t AParcel_writeInt64(AParcel* parcel, int64_t value);
binder_status_t AParcel_writeUint64(AParcel* parcel, uint64_t value);
binder_status_t AParcel_writeBool(AParcel* parcel, bool value);
binder_status_t AParcel_readInt32(const AParcel* parcel, int32_t* value);
binder_status_t AParcel_readUint32(const AParcel* parcel, uint32_t* value);
binder_status_t AParcel_readInt64(const AParcel* parcel, int64_t* value);
binder_status_t AParcel_readUint64(const AParcel* parcel, uint64_t* value);
binder_status_t AParcel_readBool(const AParcel* parcel, bool* value);

// Copies len bytes of the data from start into buffer. Refused with STATUS_INVALID_OPERATION for a parcel
// that holds binder objects, and with STATUS_BAD_VALUE for a range outside the data.
binder_status_t AParcel_marshal(const AParcel* parcel, uint8_t* buffer, size_t start, size_t len);
// Replaces the parcel's content with len raw bytes and sets the position to 0. The bytes can hold no binder
// objects: a binder read from them fails with STATUS_BAD_TYPE.
binder_status_t AParcel_unmarshal(AParcel* parcel, const uint8_t* buffer, size_t len);

#ifdef __cplusplus
}
#endif
