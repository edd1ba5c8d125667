/*
 * Holds the data of one parcel: a run of bytes plus a table, sorted by offset, of the binders and
 * file descriptors whose records lie in those bytes. Writes reserve their whole item through
 * writeSpan(), which grows the storage, drops the table entries they overwrite and moves the
 * position; reads look through peek() and move the position only when the item is complete. The
 * bytes may be inline, on the heap or borrowed, and borrowed ones are copied by own() before the
 * first change. The table owns a reference or descriptor per entry, and dropObjects() gives them
 * back. Below the class come a small per-thread store of parcels for reuse and the C functions
 * that forward to the methods.
 */
#include "parcel.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "binder.h"
#include "status.h"

using hostbinder::kFlatBinderNull;
using hostbinder::kFlatBinderSize;
using hostbinder::kFlatBinderStrong;
using hostbinder::kFlatFileDescriptor;
using hostbinder::kMaxParcelDataSize;
using hostbinder::ParcelObject;

namespace {

// Rounds up to a multiple of 4: 5 gives 8, while 8 stays 8.
constexpr size_t pad4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

// The size of a string item of length bytes: the length word, the bytes, the terminator, the padding.
constexpr uint64_t stringItemSize(int32_t length) { return 4 + pad4(static_cast<size_t>(length) + 1); }

// Fills the first 16 bytes of a record: the kind at 0, a zero word at 4 and the address at 8. The
// address is informative only, since readers find the object through the table.
void fillBinderRecord(uint8_t* record, int32_t kind, const AIBinder* binder) {
    const int32_t reserved = 0;
    const uint64_t address = reinterpret_cast<uintptr_t>(binder);
    std::memcpy(record, &kind, 4);
    std::memcpy(record + 4, &reserved, 4);
    std::memcpy(record + 8, &address, 8);
}

// Item must have room for stringItemSize(length) bytes, and length must not be negative. A length
// of 4 gives pad4(5) = 8 body bytes, so 4 zero bytes follow the text: the terminator and three of
// padding. Clearing the padding keeps old memory contents out of the parcel.
void fillString(uint8_t* item, const char* string, int32_t length) {
    std::memcpy(item, &length, 4);
    const size_t n = static_cast<size_t>(length);
    if (n > 0) std::memcpy(item + 4, string, n);
    std::memset(item + 4 + n, 0, pad4(n + 1) - n);
}

}  // namespace

// Both pointers start at buffers inside the object itself, so small parcels need no allocation; it
// also means that a bytewise copy of a parcel would point into the original.
AParcel::AParcel() noexcept : mData(mInlineData), mObjects(mInlineObjects) {}

// The objects go first because dropObjects() still reads the table that releaseStorage() frees.
AParcel::~AParcel() {
    dropObjects(0, mSize);
    releaseStorage();
}

// Returns borrowed bytes without keeping a copy. It leaves mSize alone, so callers must have reset
// the size or be about to do so, or be ending the parcel.
void AParcel::giveBack() {
    if (mBorrowed.release == nullptr) return;
    // The parcel is already back on its inline buffer when the release function runs, and release
    // is cleared so that the bytes are returned once.
    const hostbinder::BorrowedBytes bytes = mBorrowed;
    mBorrowed.release = nullptr;
    mData = mInlineData;
    mCapacity = kInlineCapacity;
    bytes.release(bytes);
}

// Turns borrowed bytes into storage of the parcel's own, keeping size, position and objects. On
// false nothing has changed and the bytes are still borrowed.
bool AParcel::own() {
    if (mBorrowed.release == nullptr) return true;
    const uint8_t* borrowed = mData;
    // The inline buffer is free while bytes are borrowed, because borrow() released the earlier
    // storage, so the heap is needed only for data that does not fit there.
    uint8_t* data = mInlineData;
    if (mSize > kInlineCapacity) {
        data = static_cast<uint8_t*>(::operator new(mSize, std::nothrow));
        if (data == nullptr) return false;
    }
    // The copy must come before the release call below, after which the borrowed bytes may no
    // longer be read.
    if (mSize > 0) std::memcpy(data, borrowed, mSize);
    const hostbinder::BorrowedBytes bytes = mBorrowed;
    mBorrowed.release = nullptr;
    mData = data;
    mCapacity = mSize > kInlineCapacity ? mSize : kInlineCapacity;
    bytes.release(bytes);
    return true;
}

// Replaces the contents with bytes that belong to someone else, starting at position 0 with an
// empty table. The bytes must stay readable until bytes.release is called. Objects inside them are
// named afterwards with attachObject() and attachFileDescriptor().
void AParcel::borrow(const uint8_t* data, size_t size, const hostbinder::BorrowedBytes& bytes) {
    clear();
    releaseStorage();
    // Reads never write through mData; every change goes through own() first.
    mData = const_cast<uint8_t*>(data);
    // None of the borrowed bytes counts as writable room; own() sets a real capacity.
    mCapacity = 0;
    mSize = size;
    mBorrowed = bytes;
}

// Names the binder for a record already present in the data; the record's bytes are not touched.
// The entry is appended, so attachments must come in ascending offset order, which canAttachAt()
// checks. The table takes a strong reference of its own.
binder_status_t AParcel::attachObject(size_t offset, AIBinder* binder) {
    if (binder == nullptr || !canAttachAt(offset)) return STATUS_BAD_VALUE;
    if (!reserveObjects(mObjectCount + 1)) return STATUS_NO_MEMORY;
    binder->incStrong();
    mObjects[mObjectCount++] = ParcelObject{offset, binder};
    return STATUS_OK;
}

// Goes back to the inline buffers. The table must be empty by now, since the entries' references
// are not dropped here.
void AParcel::releaseStorage() {
    // Comes first so that mData no longer points at borrowed bytes when the next line decides
    // whether to free it.
    giveBack();
    if (mData != mInlineData) ::operator delete(mData);
    if (mObjects != mInlineObjects) ::operator delete(mObjects);
    mData = mInlineData;
    mCapacity = kInlineCapacity;
    mObjects = mInlineObjects;
    mObjectCapacity = kInlineObjects;
}

void AParcel::recycle() {
    clear();
    // Enough for the calls parcels are kept for (a reply of 4096 ints, say); larger ones give their storage back.
    constexpr size_t kKeptCapacity = 64 * 1024;
    // Looks at the capacity and not the size, as clear() has already set the size to 0 while the
    // storage remained.
    if (mCapacity > kKeptCapacity || mObjectCapacity > kInlineObjects * 4) releaseStorage();
}

// Empties the parcel but keeps storage it owns, so refilling it needs no new allocation up to the
// old capacity.
void AParcel::clear() {
    dropObjects(0, mSize);
    giveBack();
    mSize = 0;
    mPosition = 0;
}

// Makes the data writable with room for at least capacity bytes. Every path that changes bytes
// passes through here, which is what makes own() run before a write to borrowed data. On failure
// the contents are unchanged.
bool AParcel::reserveData(size_t capacity) {
    if (!own()) return false;
    if (capacity <= mCapacity) return true;
    if (capacity > kMaxParcelDataSize) return false;
    // Doubling keeps the total cost of many small writes linear. From a capacity of 256, a need of
    // 300 gives 512 and a need of 1000 gives exactly 1000. Above half the limit the growth is
    // capped at the limit.
    size_t grown = mCapacity > kMaxParcelDataSize / 2 ? kMaxParcelDataSize : 2 * mCapacity;
    if (grown < capacity) grown = capacity;
    auto* data = static_cast<uint8_t*>(::operator new(grown, std::nothrow));
    if (data == nullptr) return false;
    if (mSize > 0) std::memcpy(data, mData, mSize);
    if (mData != mInlineData) ::operator delete(mData);
    mData = data;
    mCapacity = grown;
    return true;
}

// Called before an entry is added, so that the adding step itself has nothing left to fail on.
// Entries are moved as plain bytes, which leaves their references and descriptors with the table.
bool AParcel::reserveObjects(size_t capacity) {
    if (capacity <= mObjectCapacity) return true;
    size_t grown = 2 * mObjectCapacity;
    if (grown < capacity) grown = capacity;
    auto* objects = static_cast<ParcelObject*>(::operator new(grown * sizeof(ParcelObject), std::nothrow));
    if (objects == nullptr) return false;
    if (mObjectCount > 0) std::memcpy(objects, mObjects, mObjectCount * sizeof(ParcelObject));
    if (mObjects != mInlineObjects) ::operator delete(mObjects);
    mObjects = objects;
    mObjectCapacity = grown;
    return true;
}

// Binary search for the first entry whose record ends after offset, or mObjectCount when there is
// none. With records of S bytes at 0 and 2S, offset S answers index 1, because the first record
// ends exactly at S and so does not reach past it.
size_t AParcel::firstObjectEndingAfter(size_t offset) const {
    // Records never overlap and the table is sorted, so their ends are sorted too.
    size_t low = 0;
    size_t high = mObjectCount;
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        if (mObjects[middle].offset + kFlatBinderSize <= offset) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

// Removes the entries whose records overlap the bytes from begin up to but not including end, and
// releases what they own. A record touched only in part goes as well, since its bytes are no
// longer a whole record.
void AParcel::dropObjects(size_t begin, size_t end) {
    // The quick way out for plain appending, where the last record ends at or before the write.
    if (mObjectCount == 0 || mObjects[mObjectCount - 1].offset + kFlatBinderSize <= begin) return;
    const size_t first = firstObjectEndingAfter(begin);
    size_t last = first;
    while (last < mObjectCount && mObjects[last].offset < end) ++last;
    if (first == last) return;
    // Out of the table before the references go, so that a teardown running now finds a consistent parcel.
    ParcelObject released[kInlineObjects];
    // Works from the back of the range in batches that fit the stack array, so dropping needs no
    // allocation and cannot fail.
    while (last > first) {
        size_t batch = 0;
        while (batch < kInlineObjects && last > first) {
            released[batch++] = mObjects[--last];
        }
        // Closes the gap over the batch. Dropping entries 1 and 2 of 5 in one batch leaves last at
        // 1, moves the two entries from index 3 down to index 1 and sets the count to 3.
        std::memmove(mObjects + last, mObjects + last + batch, (mObjectCount - last - batch) * sizeof(ParcelObject));
        mObjectCount -= batch;
        for (size_t i = 0; i < batch; ++i) {
            // An entry without a binder is a file descriptor, closed by the function stored with
            // it.
            if (released[i].binder != nullptr) {
                released[i].binder->decStrong();
            } else {
                released[i].close(released[i].fd);
            }
        }
    }
}

// Reserves length bytes at the position, moves the position past them and returns where to write
// them. The caller must fill the whole span, and the pointer holds only until the storage next
// changes. On null, *status tells why and the data, table and position are as before.
uint8_t* AParcel::writeSpan(size_t length, binder_status_t* status) {
    const size_t position = mPosition;
    // Written as a subtraction so that position + length cannot wrap; the first test keeps the
    // subtraction itself from going below zero.
    if (length > kMaxParcelDataSize || position > kMaxParcelDataSize - length) {
        *status = STATUS_NO_MEMORY;
        return nullptr;
    }
    const size_t end = position + length;
    if (!reserveData(end)) {
        *status = STATUS_NO_MEMORY;
        return nullptr;
    }
    // A position set past the end leaves a hole, which is zeroed so that it reads as defined data.
    // With size 8, position 12 and length 4, bytes 8 to 11 are cleared and the size becomes 16.
    if (position > mSize) std::memset(mData + mSize, 0, position - mSize);
    // Overwritten records lose their entries, or a later read could take the new bytes for the old
    // object. It waits until the reservation has succeeded, so that a failed write costs no
    // object.
    dropObjects(position, end);
    // A write in the middle of the data keeps the bytes after it and leaves the size unchanged.
    if (end > mSize) mSize = end;
    mPosition = end;
    *status = STATUS_OK;
    return mData + position;
}

// Gives the bytes without moving the position, or null when they are not all there. Testing offset
// first keeps mSize - offset from wrapping.
const uint8_t* AParcel::peek(size_t offset, size_t length) const {
    if (offset > mSize || length > mSize - offset) return nullptr;
    return mData + offset;
}

template <typename T>
binder_status_t AParcel::writeValue(T value) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "parcel values are 4 or 8 bytes");
    binder_status_t status;
    uint8_t* span = writeSpan(sizeof(T), &status);
    // Copied with memcpy because the position need not be aligned for T.
    if (span != nullptr) std::memcpy(span, &value, sizeof(T));
    return status;
}

template <typename T>
binder_status_t AParcel::readValue(T* value) const {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "parcel values are 4 or 8 bytes");
    // The position can move in these const reads; a failed read leaves both it and *value as they
    // were, so the caller may try another read at the same place.
    if (value == nullptr) return STATUS_UNEXPECTED_NULL;
    const uint8_t* bytes = peek(mPosition, sizeof(T));
    if (bytes == nullptr) return STATUS_NOT_ENOUGH_DATA;
    std::memcpy(value, bytes, sizeof(T));
    mPosition += sizeof(T);
    return STATUS_OK;
}

// The templates are defined in this file only, so these instantiations are the value types other
// files can link against.
template binder_status_t AParcel::writeValue<int32_t>(int32_t);
template binder_status_t AParcel::writeValue<uint32_t>(uint32_t);
template binder_status_t AParcel::writeValue<int64_t>(int64_t);
template binder_status_t AParcel::writeValue<uint64_t>(uint64_t);
template binder_status_t AParcel::readValue<int32_t>(int32_t*) const;
template binder_status_t AParcel::readValue<uint32_t>(uint32_t*) const;
template binder_status_t AParcel::readValue<int64_t>(int64_t*) const;
template binder_status_t AParcel::readValue<uint64_t>(uint64_t*) const;

// Length counts the bytes without a terminator. A length of -1 writes a null string whatever the
// pointer is, and a null pointer with length 0 writes an empty string, which reads back as not
// null.
binder_status_t AParcel::writeString(const char* string, int32_t length) {
    if (length == -1) return writeValue<int32_t>(-1);
    if (length < 0) return STATUS_BAD_VALUE;
    if (string == nullptr && length > 0) return STATUS_UNEXPECTED_NULL;
    const uint64_t size = stringItemSize(length);
    // Checked before the narrowing to size_t and before any byte is written.
    if (size > kMaxParcelDataSize) return STATUS_NO_MEMORY;
    binder_status_t status;
    uint8_t* span = writeSpan(static_cast<size_t>(size), &status);
    if (span != nullptr) fillString(span, string, length);
    return status;
}

// Reads a string item without copying. The view points into the parcel's data, so it holds only
// until the parcel is changed or cleared. On failure the outputs and the position are untouched.
binder_status_t AParcel::readStringView(std::string_view* string, bool* isNull) const {
    const size_t start = mPosition;
    const uint8_t* header = peek(start, 4);
    if (header == nullptr) return STATUS_NOT_ENOUGH_DATA;
    int32_t length;
    std::memcpy(&length, header, 4);
    if (length == -1) {
        *isNull = true;
        *string = std::string_view();
        mPosition = start + 4;
        return STATUS_OK;
    }
    if (length < 0) return STATUS_BAD_VALUE;
    // The body includes terminator and padding, so a length of 3 needs 4 bytes after the length
    // word and a length of 4 needs 8.
    const size_t body = pad4(static_cast<size_t>(length) + 1);
    const uint8_t* bytes = peek(start + 4, body);
    if (bytes == nullptr) return STATUS_NOT_ENOUGH_DATA;
    // A string item always carries its terminator; one without is malformed.
    if (bytes[length] != 0) return STATUS_BAD_VALUE;
    *isNull = false;
    *string = std::string_view(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
    mPosition = start + 4 + body;
    return STATUS_OK;
}

// Copies the string into a buffer from the caller's allocator, which is asked for the length plus
// one for the terminator. A null string is announced as -1, and an allocator that answers false to
// that refuses nulls.
binder_status_t AParcel::readString(void* stringData, AParcel_stringAllocator allocator) const {
    if (allocator == nullptr) return STATUS_UNEXPECTED_NULL;
    const size_t start = mPosition;
    std::string_view string;
    bool isNull = false;
    if (binder_status_t status = readStringView(&string, &isNull); status != STATUS_OK) return status;
    // The item is all there; the position stays at its start unless the read succeeds.
    const size_t end = mPosition;
    // The allocator therefore runs with the position at the item, and each early return below
    // leaves it there.
    mPosition = start;
    char* buffer = nullptr;
    if (isNull) {
        if (!allocator(stringData, -1, &buffer)) return STATUS_UNEXPECTED_NULL;
    } else {
        // The item fits in at most kMaxParcelDataSize bytes, so length + 1 cannot overflow.
        const auto length = static_cast<int32_t>(string.size());
        if (!allocator(stringData, length + 1, &buffer) || buffer == nullptr) return STATUS_NO_MEMORY;
        if (length > 0) std::memcpy(buffer, string.data(), string.size());
        buffer[length] = '\0';
    }
    mPosition = end;
    return STATUS_OK;
}

// Writes the element count and then the elements, so 3 values take 16 bytes. A length of -1 writes
// a null array, as distinct from an empty one.
binder_status_t AParcel::writeInt32Array(const int32_t* values, int32_t length) {
    if (length == -1) return writeValue<int32_t>(-1);
    if (length < 0) return STATUS_BAD_VALUE;
    if (values == nullptr && length > 0) return STATUS_UNEXPECTED_NULL;
    // In 64 bits the largest int32_t length cannot overflow the product, so the limit test below
    // sees the true size.
    const uint64_t bytes = 4 * static_cast<uint64_t>(length);
    if (4 + bytes > kMaxParcelDataSize) return STATUS_NO_MEMORY;
    binder_status_t status;
    uint8_t* span = writeSpan(static_cast<size_t>(4 + bytes), &status);
    if (span != nullptr) {
        std::memcpy(span, &length, 4);
        if (bytes > 0) std::memcpy(span + 4, values, static_cast<size_t>(bytes));
    }
    return status;
}

// Checks the count against the data before asking the allocator, so a false length in the parcel
// cannot cause a huge allocation. The position moves only on success.
binder_status_t AParcel::readInt32Array(void* arrayData, AParcel_int32ArrayAllocator allocator) const {
    if (allocator == nullptr) return STATUS_UNEXPECTED_NULL;
    const size_t start = mPosition;
    const uint8_t* header = peek(start, 4);
    if (header == nullptr) return STATUS_NOT_ENOUGH_DATA;
    int32_t length;
    std::memcpy(&length, header, 4);
    int32_t* buffer = nullptr;
    if (length == -1) {
        if (!allocator(arrayData, -1, &buffer)) return STATUS_UNEXPECTED_NULL;
        mPosition = start + 4;
        return STATUS_OK;
    }
    if (length < 0) return STATUS_BAD_VALUE;
    // Compared as a count of elements, so that no product can overflow.
    const size_t available = (mSize - start - 4) / 4;
    if (static_cast<size_t>(length) > available) return STATUS_NOT_ENOUGH_DATA;
    const size_t bytes = 4 * static_cast<size_t>(length);
    // An empty array also goes to the allocator, with length 0, and may leave the buffer null.
    if (!allocator(arrayData, length, &buffer)) return STATUS_NO_MEMORY;
    if (length > 0) {
        if (buffer == nullptr) return STATUS_NO_MEMORY;
        std::memcpy(buffer, mData + start + 4, bytes);
    }
    mPosition = start + 4 + bytes;
    return STATUS_OK;
}

// Writes a record for the binder at the position and takes a strong reference for the table. A
// null binder becomes a null record with no table entry.
binder_status_t AParcel::writeStrongBinder(AIBinder* binder) {
    binder_status_t status;
    if (binder == nullptr) {
        uint8_t* span = writeSpan(kFlatBinderSize, &status);
        if (span != nullptr) fillBinderRecord(span, kFlatBinderNull, nullptr);
        return status;
    }
    // Room in the table first, so that a failure leaves the data as it was.
    if (!reserveObjects(mObjectCount + 1)) return STATUS_NO_MEMORY;
    // Kept now because writeSpan() moves the position past the record.
    const size_t offset = mPosition;
    uint8_t* span = writeSpan(kFlatBinderSize, &status);
    if (span == nullptr) return status;
    fillBinderRecord(span, kFlatBinderStrong, binder);
    binder->incStrong();
    insertObject(ParcelObject{offset, binder});
    return STATUS_OK;
}

// Needs room reserved by reserveObjects() and the overlapped entries dropped by writeSpan(). With
// entries at 0 and 64, a new one at 32 stops at index 1 and shifts the entry for 64 to index 2. An
// append moves nothing.
void AParcel::insertObject(const ParcelObject& object) {
    // The overlapping entries are gone, so the new one goes right after the last entry before its offset.
    size_t index = mObjectCount;
    while (index > 0 && mObjects[index - 1].offset > object.offset) --index;
    std::memmove(mObjects + index + 1, mObjects + index, (mObjectCount - index) * sizeof(ParcelObject));
    mObjects[index] = object;
    ++mObjectCount;
}

// Stores a duplicate, so the caller keeps fd and may close it straight away. A negative fd is
// written as a null record.
binder_status_t AParcel::writeFileDescriptor(int fd) {
    binder_status_t status;
    if (fd < 0) {
        uint8_t* span = writeSpan(kFlatBinderSize, &status);
        if (span != nullptr) fillBinderRecord(span, kFlatBinderNull, nullptr);
        return status;
    }
    if (!reserveObjects(mObjectCount + 1)) return STATUS_NO_MEMORY;
    // Duplicated before the data is touched, so running out of descriptors leaves the parcel
    // unchanged. The duplicate is not inherited across exec.
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return errno == EBADF ? STATUS_BAD_VALUE : -errno;
    const size_t offset = mPosition;
    uint8_t* span = writeSpan(kFlatBinderSize, &status);
    if (span == nullptr) {
        ::close(own);
        return status;
    }
    fillBinderRecord(span, kFlatFileDescriptor, nullptr);
    insertObject(ParcelObject{offset, nullptr, own, ::close});
    return STATUS_OK;
}

// Gives the caller a fresh duplicate to close, while the parcel keeps its own. A null record
// answers STATUS_OK with -1, and a binder record is STATUS_BAD_TYPE.
binder_status_t AParcel::readFileDescriptor(int* fd) const {
    if (fd == nullptr) return STATUS_UNEXPECTED_NULL;
    const ParcelObject* object = nullptr;
    if (binder_status_t status = objectAtPosition(&object); status != STATUS_OK) return status;
    if (object != nullptr && object->binder != nullptr) return STATUS_BAD_TYPE;
    const int copy = object != nullptr ? fcntl(object->fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (object != nullptr && copy < 0) return -errno;
    *fd = copy;
    mPosition += kFlatBinderSize;
    return STATUS_OK;
}

// Takes over fd without duplicating it: on success the table ends it with the given close
// function, and on failure it still belongs to the caller. Offsets must ascend, as for
// attachObject().
binder_status_t AParcel::attachFileDescriptor(size_t offset, int fd, int (*close)(int)) {
    if (fd < 0 || close == nullptr || !canAttachAt(offset)) return STATUS_BAD_VALUE;
    if (!reserveObjects(mObjectCount + 1)) return STATUS_NO_MEMORY;
    mObjects[mObjectCount++] = ParcelObject{offset, nullptr, fd, close};
    return STATUS_OK;
}

// The whole record must lie inside the data and start at or after the end of the last entry. This
// keeps the table sorted and free of overlaps, which the binary search relies on.
bool AParcel::canAttachAt(size_t offset) const {
    return offset <= mSize && mSize - offset >= kFlatBinderSize &&
           (mObjectCount == 0 || mObjects[mObjectCount - 1].offset + kFlatBinderSize <= offset);
}

// Finds the entry for the record at the position without moving it. STATUS_OK with a null *object
// means a null record; callers tell binders from descriptors by the entry's binder field.
binder_status_t AParcel::objectAtPosition(const ParcelObject** object) const {
    const uint8_t* record = peek(mPosition, kFlatBinderSize);
    if (record == nullptr) return STATUS_NOT_ENOUGH_DATA;
    int32_t kind;
    std::memcpy(&kind, record, 4);
    *object = nullptr;
    if (kind == kFlatBinderNull) return STATUS_OK;
    // Only the table names objects: the record's own address field is never trusted.
    const size_t index = firstObjectEndingAfter(mPosition);
    // The search may return a record that starts later, or one that the position falls inside, so
    // the offset must match exactly.
    if (index == mObjectCount || mObjects[index].offset != mPosition) return STATUS_BAD_TYPE;
    *object = &mObjects[index];
    return STATUS_OK;
}

// Hands the caller a strong reference of its own, to be dropped separately from the table's. A
// null record gives a null binder with STATUS_OK.
binder_status_t AParcel::readStrongBinder(AIBinder** binder) const {
    if (binder == nullptr) return STATUS_UNEXPECTED_NULL;
    const ParcelObject* object = nullptr;
    if (binder_status_t status = objectAtPosition(&object); status != STATUS_OK) return status;
    if (object != nullptr && object->binder == nullptr) return STATUS_BAD_TYPE;
    *binder = object != nullptr ? object->binder : nullptr;
    if (*binder != nullptr) (*binder)->incStrong();
    mPosition += kFlatBinderSize;
    return STATUS_OK;
}

// Success is a single EX_NONE word. Any other status is the exception, the message as a string
// item and one code word, written as one span so that a failure leaves no partial header.
binder_status_t AParcel::writeStatusHeader(const AStatus& status) {
    binder_status_t result;
    if (status.exception == EX_NONE) return writeValue<int32_t>(EX_NONE);
    // Keeps the cast of the message size to int32_t in range.
    if (status.message.size() > kMaxParcelDataSize) return STATUS_NO_MEMORY;
    // An empty message is written as a null string.
    const auto messageLength = status.message.empty() ? -1 : static_cast<int32_t>(status.message.size());
    const uint64_t messageSize = messageLength == -1 ? 4 : stringItemSize(messageLength);
    // For the message "no" the string item takes 4 + pad4(3) = 8 bytes, so the header is 16 bytes
    // with the code at offset 12.
    const uint64_t size = 4 + messageSize + 4;
    if (size > kMaxParcelDataSize) return STATUS_NO_MEMORY;
    uint8_t* span = writeSpan(static_cast<size_t>(size), &result);
    if (span == nullptr) return result;
    // One word serves both kinds of code, and the exception tells the reader which one it is.
    // Other exceptions carry 0.
    const int32_t code = status.exception == EX_SERVICE_SPECIFIC     ? status.errorCode
                         : status.exception == EX_TRANSACTION_FAILED ? status.status
                                                                     : 0;
    std::memcpy(span, &status.exception, 4);
    if (messageLength == -1) {
        std::memcpy(span + 4, &messageLength, 4);
    } else {
        fillString(span + 4, status.message.data(), messageLength);
    }
    std::memcpy(span + 4 + messageSize, &code, 4);
    return STATUS_OK;
}

// The reverse of writeStatusHeader(). *status is set only on success, and a null message comes
// back as an empty one.
binder_status_t AParcel::readStatusHeader(AStatus** status) const {
    if (status == nullptr) return STATUS_UNEXPECTED_NULL;
    const size_t start = mPosition;
    int32_t exception;
    if (binder_status_t result = readValue(&exception); result != STATUS_OK) return result;
    if (exception == EX_NONE) {
        *status = hostbinder::sharedOkStatus();
        return STATUS_OK;
    }
    std::string_view message;
    bool isNull = false;
    int32_t code = 0;
    binder_status_t result = readStringView(&message, &isNull);
    if (result == STATUS_OK) result = readValue(&code);
    if (result != STATUS_OK) {
        // The exception word, and perhaps the message, have been consumed by now, so the position
        // is put back to the start of the header.
        mPosition = start;
        return result;
    }
    *status = hostbinder::makeStatus(exception, exception == EX_SERVICE_SPECIFIC ? code : 0,
                                     exception == EX_TRANSACTION_FAILED ? code : STATUS_OK, std::string(message));
    return STATUS_OK;
}

// Copies raw bytes from the absolute offset start, regardless of the position. A parcel with
// objects is refused, since bytes alone cannot carry their references or descriptors.
binder_status_t AParcel::marshal(uint8_t* buffer, size_t start, size_t length) const {
    if (mObjectCount > 0) return STATUS_INVALID_OPERATION;
    if (start > mSize || length > mSize - start) return STATUS_BAD_VALUE;
    if (length == 0) return STATUS_OK;
    if (buffer == nullptr) return STATUS_BAD_VALUE;
    std::memcpy(buffer, mData + start, length);
    return STATUS_OK;
}

// Replaces the contents with a plain copy of buffer and rewinds to 0. No table entries result, so
// a binder record among the bytes will not read back as a binder. The old contents stay if memory
// runs out.
binder_status_t AParcel::unmarshal(const uint8_t* buffer, size_t length) {
    if (length > kMaxParcelDataSize || (buffer == nullptr && length > 0)) return STATUS_BAD_VALUE;
    // buffer may lie inside borrowed bytes, which owning copies first.
    if (mBorrowed.release != nullptr && buffer >= mData && buffer < mData + mSize) {
        // Remembered as an offset because own() moves the bytes and gives the borrowed ones back,
        // which would leave buffer dangling.
        const size_t at = static_cast<size_t>(buffer - mData);
        if (!own()) return STATUS_NO_MEMORY;
        buffer = mData + at;
    }
    // When buffer lies in this parcel's own data, length already fits the capacity, so this does
    // not reallocate and buffer stays valid.
    if (!reserveData(length)) return STATUS_NO_MEMORY;
    dropObjects(0, mSize);
    // buffer may lie inside this parcel's own data.
    if (length > 0) std::memmove(mData, buffer, length);
    mSize = length;
    mPosition = 0;
    return STATUS_OK;
}

// Makes this parcel a copy of source with each binder passed through translate. Source must be
// another parcel, as this one is emptied first. The position ends at 0 whatever the source's
// position was.
binder_status_t AParcel::copyFrom(const AParcel& source, hostbinder::ObjectTranslator translate, void* context) {
    clear();
    // Reserving for all the objects up front lets the loop append without checks. Fewer may be
    // used, as binders translated to null get no entry.
    if (!reserveData(source.mSize) || !reserveObjects(source.mObjectCount)) return STATUS_NO_MEMORY;
    if (source.mSize > 0) std::memcpy(mData, source.mData, source.mSize);
    // Set before the loop because clear() drops only the entries below mSize, and a failure midway
    // must release those already added.
    mSize = source.mSize;
    for (size_t i = 0; i < source.mObjectCount; ++i) {
        const size_t offset = source.mObjects[i].offset;
        if (source.mObjects[i].binder == nullptr) {
            // The far side gets a descriptor of its own for the same open file, as the driver gives one.
            const int copy = fcntl(source.mObjects[i].fd, F_DUPFD_CLOEXEC, 0);
            if (copy < 0) {
                const binder_status_t status = -errno;
                clear();
                return status;
            }
            mObjects[mObjectCount++] = ParcelObject{offset, nullptr, copy, ::close};
            continue;
        }
        // The translator's answer must carry one strong reference: it goes into the table as it
        // is, and dropObjects() releases it later.
        AIBinder* translated = translate(source.mObjects[i].binder, context);
        if (translated == nullptr) {
            // The copied record still says it holds a binder; turned into a null record it reads
            // as a null binder instead of failing with STATUS_BAD_TYPE.
            fillBinderRecord(mData + offset, kFlatBinderNull, nullptr);
            continue;
        }
        fillBinderRecord(mData + offset, kFlatBinderStrong, translated);
        mObjects[mObjectCount++] = ParcelObject{offset, translated};
    }
    return STATUS_OK;
}

// ---- Parcels kept for reuse -------------------------------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__)
#define HOSTBINDER_REUSE_PARCELS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// With AddressSanitizer each deleted parcel is really freed, so a later use of it is reported
// instead of reaching a reused object.
#define HOSTBINDER_REUSE_PARCELS 0
#endif
#endif
#ifndef HOSTBINDER_REUSE_PARCELS
#define HOSTBINDER_REUSE_PARCELS 1
#endif

namespace hostbinder {

#if HOSTBINDER_REUSE_PARCELS
namespace {

// Trivially destructible, so it stays usable while the thread's destructors run; the key's destructor frees what
// it holds when the thread exits (and again if a later destructor kept more).
struct ParcelCache {
    static constexpr int kSlots = 4;
    AParcel* slots[kSlots];
    // The kept parcels are slots[0] to slots[count - 1], and the last one kept is the first handed
    // out again.
    int count;
    bool keyed;  // the key names this cache for the thread (its destructor has not run since it was set)
};
// One per thread, so no lock is needed; it starts zeroed, that is, empty and not keyed. A parcel
// may be created on one thread and kept by the one that deletes it.
thread_local ParcelCache tParcels;

void freeCached(void* cache) {
    auto* parcels = static_cast<ParcelCache*>(cache);
    // Cleared because the thread library has already reset the key's value before this call. A
    // parcel kept by a later destructor then sets the key again, which brings another call here.
    parcels->keyed = false;
    while (parcels->count > 0) delete parcels->slots[--parcels->count];
}

// The key is made once for the process, on first use, and shared by all threads, each with its own
// value. The value -1 marks a failed creation.
pthread_key_t cacheKey() {
    static const pthread_key_t key = [] {
        pthread_key_t made{};
        // Without a key nothing is kept (see deleteParcel).
        if (pthread_key_create(&made, freeCached) != 0) made = static_cast<pthread_key_t>(-1);
        return made;
    }();
    return key;
}

}  // namespace

// A reused parcel is empty with its position at 0, as recycle() left it, but may still have its
// larger storage. Null means that memory ran out.
AParcel* newParcel() {
    if (tParcels.count > 0) return tParcels.slots[--tParcels.count];
    return new (std::nothrow) AParcel;
}

void deleteParcel(AParcel* parcel) {
    if (parcel == nullptr) return;
    const pthread_key_t key = cacheKey();
    // The key is set only while keyed is false, so it costs one call per thread in the usual case.
    // If setting it fails, the parcel is freed below, because nothing would free the slots at
    // thread exit.
    if (tParcels.count < ParcelCache::kSlots && key != static_cast<pthread_key_t>(-1) &&
        (tParcels.keyed || (tParcels.keyed = pthread_setspecific(key, &tParcels) == 0))) {
        parcel->recycle();
        tParcels.slots[tParcels.count++] = parcel;
        return;
    }
    delete parcel;
}
#else
AParcel* newParcel() { return new (std::nothrow) AParcel; }
void deleteParcel(AParcel* parcel) { delete parcel; }
#endif

}  // namespace hostbinder

// ---- C API ---------------------------------------------------------------------------------------------------
// A null parcel is refused with STATUS_UNEXPECTED_NULL by every call that returns a status.

AParcel* AParcel_create() { return hostbinder::newParcel(); }

void AParcel_delete(AParcel* parcel) { hostbinder::deleteParcel(parcel); }

// A position past the end of the data is accepted here: reads from it answer
// STATUS_NOT_ENOUGH_DATA, and a write fills the gap with zeros.
binder_status_t AParcel_setDataPosition(const AParcel* parcel, int32_t position) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    if (position < 0) return STATUS_BAD_VALUE;
    parcel->setDataPosition(static_cast<size_t>(position));
    return STATUS_OK;
}

// With no status to return, a null parcel answers 0, the same as a parcel at its start.
int32_t AParcel_getDataPosition(const AParcel* parcel) {
    return parcel != nullptr ? static_cast<int32_t>(parcel->dataPosition()) : 0;
}

int32_t AParcel_getDataSize(const AParcel* parcel) {
    return parcel != nullptr ? static_cast<int32_t>(parcel->dataSize()) : 0;
}

binder_status_t AParcel_writeStrongBinder(AParcel* parcel, AIBinder* binder) {
    return parcel != nullptr ? parcel->writeStrongBinder(binder) : STATUS_UNEXPECTED_NULL;
}

binder_status_t AParcel_readStrongBinder(const AParcel* parcel, AIBinder** binder) {
    return parcel != nullptr ? parcel->readStrongBinder(binder) : STATUS_UNEXPECTED_NULL;
}

binder_status_t AParcel_writeParcelFileDescriptor(AParcel* parcel, int fd) {
    return parcel != nullptr ? parcel->writeFileDescriptor(fd) : STATUS_UNEXPECTED_NULL;
}

binder_status_t AParcel_readParcelFileDescriptor(const AParcel* parcel, int* fd) {
    return parcel != nullptr ? parcel->readFileDescriptor(fd) : STATUS_UNEXPECTED_NULL;
}

binder_status_t AParcel_writeStatusHeader(AParcel* parcel, const AStatus* status) {
    if (parcel == nullptr || status == nullptr) return STATUS_UNEXPECTED_NULL;
    return parcel->writeStatusHeader(*status);
}

binder_status_t AParcel_readStatusHeader(const AParcel* parcel, AStatus** status) {
    return parcel != nullptr ? parcel->readStatusHeader(status) : STATUS_UNEXPECTED_NULL;
}

binder_status_t AParcel_writeString(AParcel* parcel, const char* string, int32_t length) {
    return parcel != nullptr ? parcel->writeString(string, length) : STATUS_UNEXPECTED_NULL;
}

binder_status_t AParcel_readString(const AParcel* parcel, void* stringData, AParcel_stringAllocator allocator) {
    return parcel != nullptr ? parcel->readString(stringData, allocator) : STATUS_UNEXPECTED_NULL;
}

binder_status_t AParcel_writeInt32Array(AParcel* parcel, const int32_t* arrayData, int32_t length) {
    return parcel != nullptr ? parcel->writeInt32Array(arrayData, length) : STATUS_UNEXPECTED_NULL;
}

binder_status_t AParcel_readInt32Array(const AParcel* parcel, void* arrayData, AParcel_int32ArrayAllocator allocator) {
    return parcel != nullptr ? parcel->readInt32Array(arrayData, allocator) : STATUS_UNEXPECTED_NULL;
}

binder_status_t AParcel_writeInt32(AParcel* parcel, int32_t value) {
    return parcel != nullptr ? parcel->writeValue(value) : STATUS_UNEXPECTED_NULL;
}

binder_status_t AParcel_writeUint32(AParcel* parcel, uint32_t value) {
    return parcel != nullptr ? parcel->writeValue(value) : STATUS_UNEXPECTED_NULL;
}

binder_status_t AParcel_writeInt64(AParcel* parcel, int64_t value) {
    return parcel != nullptr ? parcel->writeValue(value) : STATUS_UNEXPECTED_NULL;
}

binder_status_t AParcel_writeUint64(AParcel* parcel, uint64_t value) {
    return parcel != nullptr ? parcel->writeValue(value) : STATUS_UNEXPECTED_NULL;
}

// A bool takes a full 4-byte word, 1 or 0, which keeps the items after it on 4-byte steps.
binder_status_t AParcel_writeBool(AParcel* parcel, bool value) {
    return parcel != nullptr ? parcel->writeValue<int32_t>(value ? 1 : 0) : STATUS_UNEXPECTED_NULL;
}

binder_status_t AParcel_readInt32(const AParcel* parcel, int32_t* value) {
    return parcel != nullptr ? parcel->readValue(value) : STATUS_UNEXPECTED_NULL;
}

binder_status_t AParcel_readUint32(const AParcel* parcel, uint32_t* value) {
    return parcel != nullptr ? parcel->readValue(value) : STATUS_UNEXPECTED_NULL;
}

binder_status_t AParcel_readInt64(const AParcel* parcel, int64_t* value) {
    return parcel != nullptr ? parcel->readValue(value) : STATUS_UNEXPECTED_NULL;
}

binder_status_t AParcel_readUint64(const AParcel* parcel, uint64_t* value) {
    return parcel != nullptr ? parcel->readValue(value) : STATUS_UNEXPECTED_NULL;
}

// Any word other than 0 counts as true. On failure *value is left as it was.
binder_status_t AParcel_readBool(const AParcel* parcel, bool* value) {
    if (parcel == nullptr || value == nullptr) return STATUS_UNEXPECTED_NULL;
    int32_t word;
    binder_status_t status = parcel->readValue(&word);
    if (status == STATUS_OK) *value = word != 0;
    return status;
}

binder_status_t AParcel_marshal(const AParcel* parcel, uint8_t* buffer, size_t start, size_t len) {
    return parcel != nullptr ? parcel->marshal(buffer, start, len) : STATUS_UNEXPECTED_NULL;
}

binder_status_t AParcel_unmarshal(AParcel* parcel, const uint8_t* buffer, size_t len) {
    return parcel != nullptr ? parcel->unmarshal(buffer, len) : STATUS_UNEXPECTED_NULL;
}
