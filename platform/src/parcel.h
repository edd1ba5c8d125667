// The parcel class behind AParcel.
//
// The data lives in an inline buffer while it fits (so a small parcel allocates nothing beyond itself) and on
// the heap beyond that, growing geometrically. Every value is written as a whole or not at all, and a read that
// fails leaves the position where it was. A string item must end with its zero byte (else STATUS_BAD_VALUE). Binder
// objects are flat records in the data; the object table holds the offset of each record together with one strong
// reference to its binder, and a binder is only ever read back from the table, so no byte pattern can be taken for a
// binder. Any write over a record drops its entry.
//
// The class can be constructed directly (on the stack, say) as well as through AParcel_create.
#pragma once

#include <android/binder_parcel.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace hostbinder {

// One entry of a parcel's object table: a record at offset and what the parcel holds for it: a strong reference
// to a binder, or (binder null) a file descriptor of its own, closed with close when the entry goes.
struct ParcelObject {
    size_t offset;
    AIBinder* binder;
    int fd = -1;
    int (*close)(int fd) = nullptr;
};

// Gives the binder that stands for binder on the far side of a boundary, with one strong reference for the
// caller, or null to have it cross as a null binder.
using ObjectTranslator = AIBinder* (*)(AIBinder* binder, void* context);

// The flat record of a binder or a file descriptor in the data: int32 kind, int32 zero, uint64 binder address or
// descriptor number (neither of which a reader trusts: only the object table names objects).
constexpr size_t kFlatBinderSize = 16;
constexpr int32_t kFlatBinderNull = 0;
constexpr int32_t kFlatBinderStrong = 1;
constexpr int32_t kFlatFileDescriptor = 2;

// The largest data size, so that sizes and positions fit an int32.
constexpr size_t kMaxParcelDataSize = 0x7fffffff;

// Gives back bytes a parcel viewed in place (see AParcel::borrow): called once, on the thread that clears,
// changes or destroys the parcel.
struct BorrowedBytes {
    void (*release)(const BorrowedBytes& bytes);
    uint64_t address;
    uint64_t generation;
    size_t size;
};

}  // namespace hostbinder

struct AParcel {
   public:
    static constexpr size_t kInlineCapacity = 256;
    static constexpr size_t kInlineObjects = 4;

    AParcel() noexcept;
    ~AParcel();
    AParcel(const AParcel&) = delete;
    AParcel& operator=(const AParcel&) = delete;

    size_t dataSize() const { return mSize; }
    size_t dataPosition() const { return mPosition; }
    // Any position is accepted; a write beyond the end zero-fills the gap.
    void setDataPosition(size_t position) const { mPosition = position; }
    const uint8_t* data() const { return mData; }

    // Drops the data and the objects; the position goes back to 0. Heap storage is kept for reuse.
    void clear();
    // As clear, and lets large heap storage go: what a parcel kept for reuse holds.
    void recycle();

    // Fixed-size values (4 or 8 bytes), in host byte order, which is little-endian.
    template <typename T>
    binder_status_t writeValue(T value);
    template <typename T>
    binder_status_t readValue(T* value) const;

    binder_status_t writeString(const char* string, int32_t length);
    binder_status_t readString(void* stringData, AParcel_stringAllocator allocator) const;
    // Reads a string without copying it: *isNull tells a null string; otherwise *string views the bytes in the
    // data, valid until the parcel is next changed.
    binder_status_t readStringView(std::string_view* string, bool* isNull) const;

    binder_status_t writeInt32Array(const int32_t* values, int32_t length);
    binder_status_t readInt32Array(void* arrayData, AParcel_int32ArrayAllocator allocator) const;

    binder_status_t writeStrongBinder(AIBinder* binder);
    binder_status_t readStrongBinder(AIBinder** binder) const;
    // Writes a duplicate of fd that the parcel owns, or a null record for -1. The caller keeps fd.
    binder_status_t writeFileDescriptor(int fd);
    // A duplicate of the parcel's descriptor for the caller to own, or -1 for a null record.
    binder_status_t readFileDescriptor(int* fd) const;
    // Adds fd, which the parcel now owns and closes with close, as the record at offset (see attachObject).
    binder_status_t attachFileDescriptor(size_t offset, int fd, int (*close)(int));

    binder_status_t writeStatusHeader(const AStatus& status);
    binder_status_t readStatusHeader(AStatus** status) const;

    binder_status_t marshal(uint8_t* buffer, size_t start, size_t length) const;
    binder_status_t unmarshal(const uint8_t* buffer, size_t length);

    // Replaces this parcel's content with a view of size bytes at data, read-only and in place: they must stay
    // valid until the parcel gives them back through bytes.release, which it does once, when it is cleared,
    // first changed (it copies the bytes then) or destroyed. The position goes to 0. Objects are attached
    // afterwards with attachObject.
    void borrow(const uint8_t* data, size_t size, const hostbinder::BorrowedBytes& bytes);
    // Adds binder (taking one strong reference) to the object table as the record at offset, which must end
    // within the data and begin at or after the end of the last record. STATUS_BAD_VALUE otherwise,
    // STATUS_NO_MEMORY when the table cannot grow.
    binder_status_t attachObject(size_t offset, AIBinder* binder);

    // Replaces this parcel's content with source's bytes and objects, each binder passed through translate
    // (with context) and each file descriptor duplicated; the position goes to 0. On failure (STATUS_NO_MEMORY,
    // or the duplication's error) the parcel is left empty.
    binder_status_t copyFrom(const AParcel& source, hostbinder::ObjectTranslator translate, void* context);

    size_t objectCount() const { return mObjectCount; }
    const hostbinder::ParcelObject& objectAt(size_t index) const { return mObjects[index]; }

   private:
    // Makes room for length bytes at the position and advances past them: zero-fills a gap left beyond the
    // end, drops the objects whose records overlap, grows the data. The caller fills every returned byte.
    // Null (with *status set) when the data would exceed its cap or memory runs out; nothing changed then.
    uint8_t* writeSpan(size_t length, binder_status_t* status);
    // The bytes [offset, offset + length) when they are all inside the data, else null.
    const uint8_t* peek(size_t offset, size_t length) const;
    bool reserveData(size_t capacity);
    bool reserveObjects(size_t capacity);
    // Releases the objects whose records overlap [begin, end).
    void dropObjects(size_t begin, size_t end);
    // Enters object at its place in the table, the overlapping entries being gone already.
    void insertObject(const hostbinder::ParcelObject& object);
    // Whether a record at offset fits the data and follows the last record.
    bool canAttachAt(size_t offset) const;
    // The table entry of the record at the position (null for a null record); STATUS_NOT_ENOUGH_DATA past the
    // end, STATUS_BAD_TYPE for a record the table does not name. The position does not move.
    binder_status_t objectAtPosition(const hostbinder::ParcelObject** object) const;
    // The index of the first object whose record ends after offset.
    size_t firstObjectEndingAfter(size_t offset) const;
    void releaseStorage();
    // A borrowing parcel copies its bytes into storage of its own before its first change; false when memory
    // runs out (nothing changed then).
    bool own();
    void giveBack();

    uint8_t* mData;
    size_t mSize = 0;
    size_t mCapacity = kInlineCapacity;
    // Reads move the position of a const parcel, as the C API's const AParcel* readers require.
    mutable size_t mPosition = 0;
    hostbinder::ParcelObject* mObjects;
    size_t mObjectCount = 0;
    size_t mObjectCapacity = kInlineObjects;
    alignas(8) uint8_t mInlineData[kInlineCapacity];
    hostbinder::ParcelObject mInlineObjects[kInlineObjects];
    // Set while mData views borrowed bytes (mCapacity is 0 then).
    hostbinder::BorrowedBytes mBorrowed{nullptr, 0, 0, 0};
};

namespace hostbinder {

// Parcels made and deleted through the C API are kept per thread for reuse, so a call allocates none on its
// steady path; a parcel deleted on one thread may be made again on another. Under AddressSanitizer every parcel
// is allocated and freed, so that a parcel used after its delete is reported. Null when memory runs out.
AParcel* newParcel();
void deleteParcel(AParcel* parcel);

struct ParcelDeleter {
    void operator()(AParcel* parcel) const { deleteParcel(parcel); }
};
using OwnedParcel = std::unique_ptr<AParcel, ParcelDeleter>;

}  // namespace hostbinder
