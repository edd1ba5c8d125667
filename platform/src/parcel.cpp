#include "parcel.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "binder.h"
#include "status.h"

namespace {

constexpr size_t kMaxSize = static_cast<size_t>(std::numeric_limits<int32_t>::max());

constexpr size_t pad4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

AIBinder* binderAt(const uint8_t* data, size_t offset) {
    AIBinder* binder = nullptr;
    std::memcpy(&binder, data + offset + 8, sizeof binder);
    return binder;
}

}  // namespace

AParcel::~AParcel() { clear(); }

void AParcel::clear() {
    for (size_t offset : mObjects) binder_host::decStrong(binderAt(mData, offset));
    mObjects.clear();
    if (mData != mInline) std::free(mData);
    mData = mInline;
    mCapacity = kInline;
    mSize = 0;
    mPosition = 0;
}

bool AParcel::reserve(size_t capacity) {
    if (capacity <= mCapacity) return true;
    if (capacity > kMaxSize) return false;
    size_t grown = std::min(kMaxSize, std::max(capacity, mCapacity + mCapacity / 2));
    auto* data = static_cast<uint8_t*>(std::malloc(grown));
    if (data == nullptr) return false;
    std::memcpy(data, mData, mSize);
    if (mData != mInline) std::free(mData);
    mData = data;
    mCapacity = grown;
    return true;
}

void AParcel::releaseObjects(size_t from, size_t to) {
    if (mObjects.empty()) return;
    auto first = std::lower_bound(mObjects.begin(), mObjects.end(), from >= kObjectSize ? from - kObjectSize + 1 : 0);
    auto last = first;
    while (last != mObjects.end() && *last < to) {
        binder_host::decStrong(binderAt(mData, *last));
        ++last;
    }
    mObjects.erase(first, last);
}

binder_status_t AParcel::write(const void* bytes, size_t n) {
    const size_t padded = pad4(n);
    if (padded < n || mPosition > kMaxSize || padded > kMaxSize - mPosition) return STATUS_NO_MEMORY;
    const size_t end = mPosition + padded;
    if (!reserve(end)) return STATUS_NO_MEMORY;
    releaseObjects(mPosition, end);
    if (mPosition > mSize) std::memset(mData + mSize, 0, mPosition - mSize);
    if (n > 0) std::memcpy(mData + mPosition, bytes, n);
    std::memset(mData + mPosition + n, 0, padded - n);
    mPosition = end;
    mSize = std::max(mSize, end);
    return STATUS_OK;
}

binder_status_t AParcel::read(void* out, size_t n) const {
    if (available() < pad4(n)) return STATUS_NOT_ENOUGH_DATA;
    std::memcpy(out, mData + mPosition, n);
    mPosition += pad4(n);
    return STATUS_OK;
}

binder_status_t AParcel::writeString(const char* string, int32_t length) {
    if (length == -1) {
        int32_t null = -1;
        return write(&null, 4);
    }
    if (length < 0 || (string == nullptr && length > 0)) return STATUS_BAD_VALUE;
    const size_t n = static_cast<size_t>(length);
    if (pad4(n + 1) > kMaxSize - 4) return STATUS_NO_MEMORY;
    const size_t start = mPosition;
    if (binder_status_t status = write(&length, 4); status != STATUS_OK) return status;
    // The bytes and their terminator, as one padded item.
    const size_t padded = pad4(n + 1);
    if (mPosition > kMaxSize || padded > kMaxSize - mPosition || !reserve(mPosition + padded)) {
        mPosition = start;
        return STATUS_NO_MEMORY;
    }
    releaseObjects(mPosition, mPosition + padded);
    if (n > 0) std::memcpy(mData + mPosition, string, n);
    std::memset(mData + mPosition + n, 0, padded - n);
    mPosition += padded;
    mSize = std::max(mSize, mPosition);
    return STATUS_OK;
}

bool AParcel::readStringEquals(const std::string& text) const {
    int32_t length = 0;
    if (available() < 4) return false;
    std::memcpy(&length, mData + mPosition, 4);
    if (length < 0 || static_cast<size_t>(length) != text.size()) return false;
    const size_t padded = pad4(text.size() + 1);
    if (available() - 4 < padded) return false;
    const uint8_t* bytes = mData + mPosition + 4;
    if (std::memcmp(bytes, text.data(), text.size()) != 0 || bytes[text.size()] != 0) return false;
    mPosition += 4 + padded;
    return true;
}

binder_status_t AParcel::writeBinder(AIBinder* binder) {
    int32_t record[4] = {binder != nullptr ? kBinderObject : kNullObject, 0, 0, 0};
    std::memcpy(&record[2], &binder, sizeof binder);
    const size_t offset = mPosition;
    if (binder_status_t status = write(record, kObjectSize); status != STATUS_OK) return status;
    if (binder != nullptr) {
        binder_host::incStrong(binder);
        mObjects.insert(std::upper_bound(mObjects.begin(), mObjects.end(), offset), offset);
    }
    return STATUS_OK;
}

binder_status_t AParcel::readBinder(AIBinder** binder) const {
    if (available() < kObjectSize) return STATUS_NOT_ENOUGH_DATA;
    int32_t kind = 0;
    std::memcpy(&kind, mData + mPosition, 4);
    if (kind == kNullObject) {
        *binder = nullptr;
    } else {
        // Only a record that this parcel wrote, or received through a boundary, names a binder.
        if (kind != kBinderObject || !std::binary_search(mObjects.begin(), mObjects.end(), mPosition)) {
            return STATUS_BAD_TYPE;
        }
        *binder = binderAt(mData, mPosition);
        binder_host::incStrong(*binder);
    }
    mPosition += kObjectSize;
    return STATUS_OK;
}

binder_status_t AParcel::assign(const uint8_t* bytes, size_t n) {
    if (n > kMaxSize) return STATUS_BAD_VALUE;
    clear();
    if (!reserve(n)) return STATUS_NO_MEMORY;
    if (n > 0) std::memcpy(mData, bytes, n);
    mSize = n;
    return STATUS_OK;
}

void AParcel::copyFrom(const AParcel& other, binder_host::TranslateBinder translate) {
    clear();
    if (!reserve(other.mSize)) std::abort();  // other holds as much, so this is out of memory
    std::memcpy(mData, other.mData, other.mSize);
    mSize = other.mSize;
    mObjects = other.mObjects;
    for (size_t offset : mObjects) {
        AIBinder* translated = translate(binderAt(other.mData, offset));
        std::memcpy(mData + offset + 8, &translated, sizeof translated);
    }
}

// ---- C API ---------------------------------------------------------------------------------------------------

AParcel* AParcel_create() { return new AParcel; }

void AParcel_delete(AParcel* parcel) { delete parcel; }

binder_status_t AParcel_setDataPosition(const AParcel* parcel, int32_t position) {
    if (position < 0) return STATUS_BAD_VALUE;
    parcel->setPosition(static_cast<size_t>(position));
    return STATUS_OK;
}

int32_t AParcel_getDataPosition(const AParcel* parcel) { return static_cast<int32_t>(parcel->position()); }

int32_t AParcel_getDataSize(const AParcel* parcel) { return static_cast<int32_t>(parcel->size()); }

binder_status_t AParcel_writeStrongBinder(AParcel* parcel, AIBinder* binder) { return parcel->writeBinder(binder); }

binder_status_t AParcel_readStrongBinder(const AParcel* parcel, AIBinder** binder) {
    if (binder == nullptr) return STATUS_UNEXPECTED_NULL;
    return parcel->readBinder(binder);
}

// A status header: int32 exception; unless it is EX_NONE, the message and one int32 (the service-specific
// error or the transport status).
binder_status_t AParcel_writeStatusHeader(AParcel* parcel, const AStatus* status) {
    if (status == nullptr) return STATUS_UNEXPECTED_NULL;
    const size_t start = parcel->position();
    binder_status_t result = parcel->write(&status->exception, 4);
    if (result != STATUS_OK || status->exception == EX_NONE) return result;
    int32_t code = status->exception == EX_SERVICE_SPECIFIC     ? status->errorCode
                   : status->exception == EX_TRANSACTION_FAILED ? status->status
                                                                : 0;
    result = parcel->writeString(status->message.data(), static_cast<int32_t>(status->message.size()));
    if (result == STATUS_OK) result = parcel->write(&code, 4);
    if (result != STATUS_OK) parcel->setPosition(start);
    return result;
}

binder_status_t AParcel_readStatusHeader(const AParcel* parcel, AStatus** status) {
    if (status == nullptr) return STATUS_UNEXPECTED_NULL;
    const size_t start = parcel->position();
    binder_exception_t exception = EX_NONE;
    if (binder_status_t result = parcel->read(&exception, 4); result != STATUS_OK) return result;
    if (exception == EX_NONE) {
        *status = binder_host::okStatus();
        return STATUS_OK;
    }
    std::string message;
    int32_t code = 0;
    binder_status_t result = AParcel_readString(
            parcel, &message, [](void* data, int32_t length, char** buffer) {
                auto* text = static_cast<std::string*>(data);
                if (length <= 0) return length == -1;  // a null message reads as empty
                text->resize(static_cast<size_t>(length) - 1);
                *buffer = &(*text)[0];
                return true;
            });
    if (result == STATUS_OK) result = parcel->read(&code, 4);
    if (result != STATUS_OK) {
        parcel->setPosition(start);
        return result;
    }
    *status = binder_host::newStatus(exception, exception == EX_SERVICE_SPECIFIC ? code : 0,
                                     exception == EX_TRANSACTION_FAILED ? code : STATUS_OK, message.c_str());
    return STATUS_OK;
}

binder_status_t AParcel_writeString(AParcel* parcel, const char* string, int32_t length) {
    return parcel->writeString(string, length);
}

binder_status_t AParcel_readString(const AParcel* parcel, void* stringData, AParcel_stringAllocator allocator) {
    if (allocator == nullptr) return STATUS_UNEXPECTED_NULL;
    if (parcel->available() < 4) return STATUS_NOT_ENOUGH_DATA;
    int32_t length = 0;
    std::memcpy(&length, parcel->data() + parcel->position(), 4);
    if (length == -1) {
        char* ignored = nullptr;
        if (!allocator(stringData, -1, &ignored)) return STATUS_UNEXPECTED_NULL;
        parcel->setPosition(parcel->position() + 4);
        return STATUS_OK;
    }
    if (length < 0) return STATUS_BAD_VALUE;
    const size_t n = static_cast<size_t>(length);
    if (parcel->available() - 4 < pad4(n + 1)) return STATUS_NOT_ENOUGH_DATA;
    const uint8_t* bytes = parcel->data() + parcel->position() + 4;
    if (bytes[n] != 0) return STATUS_BAD_VALUE;
    char* buffer = nullptr;
    if (!allocator(stringData, length + 1, &buffer)) return STATUS_NO_MEMORY;
    if (buffer == nullptr) return STATUS_NO_MEMORY;
    std::memcpy(buffer, bytes, n + 1);
    parcel->setPosition(parcel->position() + 4 + pad4(n + 1));
    return STATUS_OK;
}

binder_status_t AParcel_writeInt32Array(AParcel* parcel, const int32_t* arrayData, int32_t length) {
    if (length < -1 || (length > 0 && arrayData == nullptr)) return STATUS_BAD_VALUE;
    const size_t start = parcel->position();
    binder_status_t status = parcel->write(&length, 4);
    if (status == STATUS_OK && length > 0) status = parcel->write(arrayData, 4 * static_cast<size_t>(length));
    if (status != STATUS_OK) parcel->setPosition(start);
    return status;
}

binder_status_t AParcel_readInt32Array(const AParcel* parcel, void* arrayData, AParcel_int32ArrayAllocator allocator) {
    if (allocator == nullptr) return STATUS_UNEXPECTED_NULL;
    if (parcel->available() < 4) return STATUS_NOT_ENOUGH_DATA;
    int32_t length = 0;
    std::memcpy(&length, parcel->data() + parcel->position(), 4);
    if (length == -1) {
        int32_t* ignored = nullptr;
        if (!allocator(arrayData, -1, &ignored)) return STATUS_UNEXPECTED_NULL;
        parcel->setPosition(parcel->position() + 4);
        return STATUS_OK;
    }
    if (length < 0) return STATUS_BAD_VALUE;
    const size_t bytes = 4 * static_cast<size_t>(length);
    if (parcel->available() - 4 < bytes) return STATUS_NOT_ENOUGH_DATA;
    int32_t* buffer = nullptr;
    if (!allocator(arrayData, length, &buffer)) return STATUS_NO_MEMORY;
    if (length > 0 && buffer == nullptr) return STATUS_NO_MEMORY;
    if (length > 0) std::memcpy(buffer, parcel->data() + parcel->position() + 4, bytes);
    parcel->setPosition(parcel->position() + 4 + bytes);
    return STATUS_OK;
}

binder_status_t AParcel_writeInt32(AParcel* parcel, int32_t value) { return parcel->write(&value, 4); }
binder_status_t AParcel_writeUint32(AParcel* parcel, uint32_t value) { return parcel->write(&value, 4); }
binder_status_t AParcel_writeInt64(AParcel* parcel, int64_t value) { return parcel->write(&value, 8); }
binder_status_t AParcel_writeUint64(AParcel* parcel, uint64_t value) { return parcel->write(&value, 8); }
binder_status_t AParcel_writeBool(AParcel* parcel, bool value) {
    int32_t word = value ? 1 : 0;
    return parcel->write(&word, 4);
}

binder_status_t AParcel_readInt32(const AParcel* parcel, int32_t* value) { return parcel->read(value, 4); }
binder_status_t AParcel_readUint32(const AParcel* parcel, uint32_t* value) { return parcel->read(value, 4); }
binder_status_t AParcel_readInt64(const AParcel* parcel, int64_t* value) { return parcel->read(value, 8); }
binder_status_t AParcel_readUint64(const AParcel* parcel, uint64_t* value) { return parcel->read(value, 8); }
binder_status_t AParcel_readBool(const AParcel* parcel, bool* value) {
    int32_t word = 0;
    binder_status_t status = parcel->read(&word, 4);
    if (status == STATUS_OK) *value = word != 0;
    return status;
}

binder_status_t AParcel_marshal(const AParcel* parcel, uint8_t* buffer, size_t start, size_t len) {
    if (parcel->hasObjects()) return STATUS_INVALID_OPERATION;
    if (start > parcel->size() || len > parcel->size() - start) return STATUS_BAD_VALUE;
    if (len > 0) std::memcpy(buffer, parcel->data() + start, len);
    return STATUS_OK;
}

binder_status_t AParcel_unmarshal(AParcel* parcel, const uint8_t* buffer, size_t len) {
    if (len > 0 && buffer == nullptr) return STATUS_BAD_VALUE;
    return parcel->assign(buffer, len);
}
