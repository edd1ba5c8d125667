// libFuzzer target: the translation between parcels and the driver's transaction buffers (driver_wire.h), both
// ways, with no driver: the binders stand for themselves.
//
// Encoding takes a parcel of any values and binders, and an encoder that gives each binder any driver object
// and descriptor or refuses it: the status must be the first refusal's (a descriptor too long included), and
// the buffer must have the documented layout, read here from its bytes. Decoding takes that buffer with any
// bytes of it changed, its offsets changed or its size cut, or any bytes and offsets at all, and a decoder that
// gives each object a binder of its own, a null one, or refuses it. When the decoder gave every object an
// answer, a well-formed buffer must decode and anything else be refused; a decoded parcel holds the buffer's
// bytes with exactly the decoder's binders at the records the buffer names, and encoding it again decodes to
// the same parcel; a refusal leaves the parcel empty; no binder reference is left behind. With
// --write-seeds=DIR it writes its seed corpus into DIR instead.
//
// Input: a mode byte (bit 0: the buffer is an encoded parcel, else raw bytes; bit 1: decoded in place; bit 2:
// descriptors may be taken), then for an encoded parcel: a
// count of parcel steps (three bytes each), a count of patches (three bytes each), a byte that cuts or keeps the
// size, and the choices of the encoder and the decoder, read as they are needed; for raw bytes: a count of
// offsets (four bytes each), then the buffer. Past the end every read gives zeros.
#include "driver_wire.h"

#include <android/binder_ibinder.h>
#include <fcntl.h>
#include <sanitizer/asan_interface.h>

#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "binder.h"
#include "fuzz_support.h"
#include "parcel.h"

namespace tpfuzz {
namespace {

using hostbinder::WireBuffer;
using hostbinder::WireObject;
using hostbinder::WireView;

constexpr size_t kFlatSize = sizeof(flat_binder_object);
constexpr size_t kRecordSize = hostbinder::kFlatBinderSize;

// ---- Binders that count themselves ----

int gLive = 0;

AIBinder* newBinder() { return newCountedBinder(&gLive); }

// ---- The layout, as driver_wire.h documents it, read from a buffer's bytes ----

struct Layout {
    size_t dataSize = 0;
    size_t count = 0;
    size_t flats = 0;  // where the driver objects start
    std::vector<size_t> records;
    std::vector<std::string_view> descriptors;
};

template <typename T>
T at(const std::vector<uint8_t>& bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

size_t roundUp8(size_t n) { return n % 8 == 0 ? n : n + 8 - n % 8; }

// Whether bytes with offsets is a buffer of count objects laid out as documented; *layout gets its parts.
bool wellFormed(const std::vector<uint8_t>& bytes, const std::vector<binder_size_t>& offsets, Layout* layout) {
    const size_t size = bytes.size();
    layout->count = offsets.size();
    if (size < 16 || size > hostbinder::kMaxWireSize) return false;
    if (at<uint32_t>(bytes, size - 4) != hostbinder::packChars('H', 'B', 'W', '2')) return false;
    if (at<uint32_t>(bytes, size - 8) != layout->count) return false;
    const uint64_t dataSize = at<uint64_t>(bytes, size - 16);
    if (dataSize > size) return false;
    layout->dataSize = static_cast<size_t>(dataSize);
    layout->flats = roundUp8(layout->dataSize);
    // Objects, records, descriptor lengths, descriptors, padding, trailer: each part must fit what is left.
    size_t cursor = layout->flats;
    size_t left = size - 16;
    const auto take = [&](size_t length) {
        if (cursor > left || length > left - cursor) return false;
        cursor += length;
        return true;
    };
    if (layout->count > size || !take(layout->count * kFlatSize)) return false;
    const size_t recordsAt = cursor;
    if (!take(layout->count * 8)) return false;
    const size_t lengthsAt = cursor;
    if (!take(layout->count * 4)) return false;
    size_t previousEnd = 0;
    for (size_t i = 0; i < layout->count; ++i) {
        if (offsets[i] != layout->flats + i * kFlatSize) return false;
        const uint64_t record = at<uint64_t>(bytes, recordsAt + 8 * i);
        if (record < previousEnd || record > layout->dataSize || layout->dataSize - record < kRecordSize) return false;
        previousEnd = static_cast<size_t>(record) + kRecordSize;
        layout->records.push_back(static_cast<size_t>(record));
    }
    for (size_t i = 0; i < layout->count; ++i) {
        const uint32_t length = at<uint32_t>(bytes, lengthsAt + 4 * i);
        if (length > hostbinder::kMaxWireDescriptor) return false;
        const size_t start = cursor;
        if (!take(length)) return false;
        layout->descriptors.emplace_back(reinterpret_cast<const char*>(bytes.data() + start), length);
    }
    return roundUp8(cursor) + 16 == size;
}

// ---- The decoder ----

// One object the decoder was asked about, and what it answered.
struct Asked {
    flat_binder_object flat;
    std::string descriptor;
    AIBinder* binder;         // given, or null
    binder_status_t refused;  // STATUS_OK, or the refusal given
};

struct Decoder {
    explicit Decoder(Input* input, const std::vector<AIBinder*>* binders = nullptr) : in(input), giving(binders) {}

    Input* in;
    // When set, the binders to give, by object index, instead of asking the input (a round trip).
    const std::vector<AIBinder*>* giving;
    std::vector<Asked> asked;
    binder_status_t refusal = STATUS_OK;  // the first refusal

    static AIBinder* decode(const flat_binder_object& flat, std::string_view descriptor, void* context,
                            binder_status_t* status) {
        auto* self = static_cast<Decoder*>(context);
        AIBinder* binder = nullptr;
        if (self->giving != nullptr) {
            binder = self->giving->at(self->asked.size());
            AIBinder_incStrong(binder);
        } else {
            const uint8_t choice = self->in->byte();
            if (choice % 8 == 7) {
                static const binder_status_t kRefusals[] = {STATUS_BAD_VALUE, STATUS_NO_MEMORY, STATUS_DEAD_OBJECT,
                                                            STATUS_FAILED_TRANSACTION};
                *status = kRefusals[(choice / 8) % 4];
                self->refusal = *status;
            } else if (choice % 8 != 6) {
                binder = newBinder();
            }
        }
        self->asked.push_back(Asked{flat, std::string(descriptor), binder, *status});
        return binder;
    }
};

// ---- The encoder ----

struct Encoder {
    Input* in;
    std::vector<WireObject> given;
    std::vector<std::string> descriptors;  // the storage of the descriptors given
    binder_status_t refusal = STATUS_OK;

    explicit Encoder(Input* input) : in(input) { descriptors.reserve(64); }

    static binder_status_t encode(AIBinder*, WireObject* object, void* context) {
        auto* self = static_cast<Encoder*>(context);
        const uint8_t choice = self->in->byte();
        if (choice == 0xff) {
            self->refusal = STATUS_INVALID_OPERATION;
            return self->refusal;
        }
        // Descriptor objects are the parcel's own (encodeWire writes them); a binder never crosses as one.
        static const uint32_t kTypes[] = {BINDER_TYPE_HANDLE, BINDER_TYPE_BINDER, BINDER_TYPE_WEAK_HANDLE,
                                          BINDER_TYPE_PTR};
        object->flat.hdr.type = kTypes[choice % 4];
        object->flat.flags = self->in->byte();
        object->flat.handle = self->in->u32();
        object->flat.cookie = self->in->u32();
        // Lengths up to 1275, so that some are too long.
        const size_t length = static_cast<size_t>(self->in->byte()) * 5 % 1276;
        std::string descriptor(length, '\0');
        for (size_t i = 0; i < length; ++i) descriptor[i] = static_cast<char>('a' + (i + choice) % 26);
        if (self->descriptors.size() == self->descriptors.capacity()) {
            // A string moved by the vector's growth would leave the given view dangling.
            self->refusal = STATUS_NO_MEMORY;
            return self->refusal;
        }
        self->descriptors.push_back(std::move(descriptor));
        object->descriptor = self->descriptors.back();
        self->given.push_back(*object);
        if (length > hostbinder::kMaxWireDescriptor && self->refusal == STATUS_OK) self->refusal = STATUS_BAD_VALUE;
        return STATUS_OK;
    }
};

// ---- Descriptors and bytes lent to a parcel ----

// The descriptors a decode closes; none is a descriptor of this process, so nothing is closed for real.
std::multiset<int> gClosed;
int recordClose(int fd) {
    gClosed.insert(fd);
    return 0;
}
int ignoreClose(int) { return 0; }
// Descriptor arrays would be looked up in the buffers their objects point at; none is readable here.
bool unreadable(uint64_t, uint64_t) { return false; }
constexpr hostbinder::WireDescriptors kRecorded{recordClose, unreadable};
constexpr hostbinder::WireDescriptors kIgnored{ignoreClose, unreadable};

// Bytes a parcel gave back are poisoned, so that a read of them after that is caught.
int gReleases = 0;
void poison(uint64_t address, size_t size, bool poisoned) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    void* at = reinterpret_cast<void*>(static_cast<uintptr_t>(address));
    if (poisoned) {
        ASAN_POISON_MEMORY_REGION(at, size);
    } else {
        ASAN_UNPOISON_MEMORY_REGION(at, size);
    }
    return;
#endif
#endif
    (void)address;
    (void)size;
    (void)poisoned;
}
void countRelease(const hostbinder::BorrowedBytes& bytes) {
    ++gReleases;
    poison(bytes.address, bytes.size, true);
}

// How a buffer is decoded: copied or in place, with descriptors taken or refused.
struct DecodeMode {
    bool inPlace;
    bool descriptors;
};

// The descriptor objects at a buffer's offsets, which a refusal must close, as many times as they appear.
std::multiset<int> descriptorsOf(const std::vector<uint8_t>& bytes, const std::vector<binder_size_t>& offsets) {
    std::multiset<int> fds;
    for (binder_size_t offset : offsets) {
        if (offset > bytes.size() || bytes.size() - offset < sizeof(binder_fd_object)) continue;
        const auto object = at<binder_fd_object>(bytes, static_cast<size_t>(offset));
        if (object.hdr.type == BINDER_TYPE_FD) fds.insert(static_cast<int>(object.fd));
    }
    return fds;
}

// ---- Checks ----

// The records of objects are not compared: their bytes are the runtime's business (a parcel read in place keeps
// the sender's, a copied one has its own written; addresses cross as zeros), and only the table names objects.
void checkSameData(const AParcel& a, const AParcel& b, const std::string& what) {
    TPFUZZ_CHECK(a.dataSize() == b.dataSize(), what + ": the same size");
    std::vector<bool> record(a.dataSize(), false);
    for (size_t i = 0; i < a.objectCount(); ++i) {
        for (size_t at = a.objectAt(i).offset; at < a.objectAt(i).offset + kRecordSize; ++at) record[at] = true;
    }
    for (size_t i = 0; i < a.dataSize(); ++i) {
        TPFUZZ_CHECK(record[i] || a.data()[i] == b.data()[i], what + ": the same bytes");
    }
}

void checkSameObjects(const AParcel& a, const AParcel& b, const std::string& what) {
    TPFUZZ_CHECK(a.objectCount() == b.objectCount(), what + ": the same objects");
    for (size_t i = 0; i < a.objectCount(); ++i) {
        TPFUZZ_CHECK(a.objectAt(i).offset == b.objectAt(i).offset && a.objectAt(i).binder == b.objectAt(i).binder &&
                             (a.objectAt(i).binder != nullptr || a.objectAt(i).fd == b.objectAt(i).fd),
                     what + ": each object at its record");
    }
}

// No record but the object table's reads as a binder, whatever its bytes say.
void checkNoBinderFromBytes(const AParcel& parcel) {
    size_t next = 0;
    for (size_t position = 0; position + kRecordSize <= parcel.dataSize(); position += 4) {
        while (next < parcel.objectCount() && parcel.objectAt(next).offset < position) ++next;
        const bool listed = next < parcel.objectCount() && parcel.objectAt(next).offset == position;
        parcel.setDataPosition(position);
        AIBinder* read = nullptr;
        if (parcel.readStrongBinder(&read) != STATUS_OK || read == nullptr) continue;
        TPFUZZ_CHECK(listed && read == parcel.objectAt(next).binder, "bytes were taken for a binder");
        AIBinder_decStrong(read);
    }
    parcel.setDataPosition(0);
}

// A decoded parcel is the buffer's data with exactly the decoder's binders, and the buffer's descriptors, at the
// records. The decoder is asked about the binder objects, in order.
void checkDecoded(const AParcel& parcel, const std::vector<uint8_t>& bytes, const Layout& layout,
                  const Decoder& decoder) {
    TPFUZZ_CHECK(parcel.dataPosition() == 0, "a decoded parcel is read from its start");
    TPFUZZ_CHECK(parcel.dataSize() == layout.dataSize, "a decoded parcel has the buffer's data size");
    std::vector<bool> inRecord(layout.dataSize, false);
    size_t asked = 0;
    size_t objects = 0;
    for (size_t i = 0; i < layout.count; ++i) {
        const size_t record = layout.records[i];
        std::fill(inRecord.begin() + static_cast<std::ptrdiff_t>(record),
                  inRecord.begin() + static_cast<std::ptrdiff_t>(record + kRecordSize), true);
        const auto flat = at<flat_binder_object>(bytes, layout.flats + i * kFlatSize);
        if (flat.hdr.type == BINDER_TYPE_FD) {
            const auto fd = static_cast<int>(at<binder_fd_object>(bytes, layout.flats + i * kFlatSize).fd);
            TPFUZZ_CHECK(objects < parcel.objectCount() && parcel.objectAt(objects).offset == record &&
                                 parcel.objectAt(objects).binder == nullptr && parcel.objectAt(objects).fd == fd,
                         "the object table lists each descriptor at its record");
            ++objects;
            continue;
        }
        TPFUZZ_CHECK(asked < decoder.asked.size(), "the decoder is asked about each binder object");
        const Asked& answer = decoder.asked[asked++];
        TPFUZZ_CHECK(std::memcmp(&answer.flat, &flat, kFlatSize) == 0, "the decoder is given the object at the offset");
        TPFUZZ_CHECK(answer.descriptor == layout.descriptors[i], "the decoder is given the object's descriptor");
        if (answer.binder != nullptr) {
            TPFUZZ_CHECK(objects < parcel.objectCount() && parcel.objectAt(objects).offset == record &&
                                 parcel.objectAt(objects).binder == answer.binder,
                         "the object table lists the decoder's binders at the records, in order");
            ++objects;
        }
    }
    TPFUZZ_CHECK(asked == decoder.asked.size(), "the decoder is asked about binder objects only");
    TPFUZZ_CHECK(parcel.objectCount() == objects, "a decoded parcel holds no object but the buffer's");
    for (size_t i = 0; i < layout.dataSize; ++i) {
        TPFUZZ_CHECK(inRecord[i] || parcel.data()[i] == bytes[i], "a decoded parcel holds the buffer's data");
    }
    checkNoBinderFromBytes(parcel);
}

// Decodes view (copied), the decoder giving back expected's binders in order: it must give expected again.
void checkDecodesTo(const WireView& view, const AParcel& expected, const std::string& what) {
    std::vector<AIBinder*> binders;
    for (size_t i = 0; i < expected.objectCount(); ++i) {
        if (expected.objectAt(i).binder != nullptr) binders.push_back(expected.objectAt(i).binder);
    }
    AParcel decoded;
    Decoder same(nullptr, &binders);
    TPFUZZ_CHECK(hostbinder::decodeWire(view, &Decoder::decode, &same, &decoded, nullptr, &kIgnored) == STATUS_OK,
                 what + " decodes");
    checkSameData(expected, decoded, what);
    checkSameObjects(expected, decoded, what);
}

// Encodes parcel again, each binder as the object it came from, and decodes that.
void checkRoundTrip(const AParcel& parcel, const Decoder& decoder) {
    std::vector<WireObject> objects;
    for (const Asked& asked : decoder.asked) {
        if (asked.binder != nullptr) objects.push_back(WireObject{asked.flat, asked.descriptor});
    }
    struct Again {
        const std::vector<WireObject>* objects;
        size_t next = 0;
        static binder_status_t encode(AIBinder*, WireObject* object, void* context) {
            auto* self = static_cast<Again*>(context);
            *object = self->objects->at(self->next++);
            return STATUS_OK;
        }
    } again{&objects};
    WireBuffer wire;
    TPFUZZ_CHECK(hostbinder::encodeWire(parcel, &Again::encode, &again, &wire) == STATUS_OK,
                 "a decoded parcel encodes again");
    checkDecodesTo(WireView{wire.data(), wire.size(), wire.offsets(), wire.offsetCount()}, parcel,
                   "a decoded parcel, encoded again,");
}

// The status decoding must give a buffer of that layout, from the answers the decoder gave: the first refusal
// among the objects in order, a descriptor refused when none may be taken or when it is negative.
binder_status_t expectedStatus(const std::vector<uint8_t>& bytes, const Layout& layout, const Decoder& decoder,
                               bool descriptors) {
    size_t asked = 0;
    for (size_t i = 0; i < layout.count; ++i) {
        const auto object = at<binder_fd_object>(bytes, layout.flats + i * kFlatSize);
        if (object.hdr.type == BINDER_TYPE_FD) {
            if (!descriptors) return STATUS_FDS_NOT_ALLOWED;
            // No driver installs a negative one.
            if (static_cast<int>(object.fd) < 0) return STATUS_BAD_VALUE;
            continue;
        }
        if (asked >= decoder.asked.size()) return STATUS_OK;  // told apart by the caller
        const Asked& answer = decoder.asked[asked++];
        if (answer.refused != STATUS_OK) return answer.refused;
    }
    return STATUS_OK;
}

// Decodes bytes with offsets in mode, the decoder answering by the input, and checks the outcome.
void decodeAndCheck(Input& in, const std::vector<uint8_t>& bytes, const std::vector<binder_size_t>& offsets,
                    DecodeMode mode) {
    Layout layout;
    const bool valid = offsets.empty() || wellFormed(bytes, offsets, &layout);
    if (offsets.empty()) layout.dataSize = bytes.size();
    const std::multiset<int> brought = mode.descriptors ? descriptorsOf(bytes, offsets) : std::multiset<int>();
    gClosed.clear();
    gReleases = 0;
    // The buffer decoded, which a parcel may view and give back; bytes stay for the checks.
    std::vector<uint8_t> buffer(bytes);
    struct Unpoison {
        const std::vector<uint8_t>& bytes;
        ~Unpoison() { poison(reinterpret_cast<uintptr_t>(bytes.data()), bytes.size(), false); }
    } unpoison{buffer};
    {
        AParcel parcel;
        Decoder decoder(&in);
        const WireView view{buffer.data(), buffer.size(), offsets.empty() ? nullptr : offsets.data(), offsets.size()};
        const hostbinder::BorrowedBytes lent{countRelease, reinterpret_cast<uintptr_t>(buffer.data()), 0,
                                             buffer.size()};
        const binder_status_t status =
                hostbinder::decodeWire(view, &Decoder::decode, &decoder, &parcel, mode.inPlace ? &lent : nullptr,
                                       mode.descriptors ? &kRecorded : nullptr);
        if (status != STATUS_OK) {
            TPFUZZ_CHECK(parcel.dataSize() == 0 && parcel.objectCount() == 0 && parcel.dataPosition() == 0,
                         "a refused buffer leaves the parcel empty");
            TPFUZZ_CHECK(gLive == 0, "a refused buffer leaves no binder behind");
            TPFUZZ_CHECK(gClosed == brought, "a refused buffer's descriptors are each closed once, and no other");
            TPFUZZ_CHECK(gReleases == (mode.inPlace ? 1 : 0), "a refused buffer is given back once");
            if (valid) {
                const binder_status_t expected = expectedStatus(bytes, layout, decoder, mode.descriptors);
                TPFUZZ_CHECK(expected != STATUS_OK,
                             "a well-formed buffer was refused with status " + std::to_string(status));
                TPFUZZ_CHECK(status == expected,
                             "the refusal is the first object's that failed: " + std::to_string(status) +
                                     ", expected " + std::to_string(expected));
            }
            return;
        }
        TPFUZZ_CHECK(valid, "a malformed buffer was decoded");
        TPFUZZ_CHECK(expectedStatus(bytes, layout, decoder, mode.descriptors) == STATUS_OK,
                     "a buffer was decoded with an object that must be refused");
        TPFUZZ_CHECK(gClosed.empty(), "a decoded parcel's descriptors stay open while it lives");
        TPFUZZ_CHECK(gReleases <= 1, "bytes lent to a parcel are given back once");
        checkDecoded(parcel, bytes, layout, decoder);
        checkRoundTrip(parcel, decoder);
    }
    TPFUZZ_CHECK(gLive == 0, "a deleted parcel leaves no binder behind");
    TPFUZZ_CHECK(gClosed == brought, "a deleted parcel closes each of its descriptors once");
    TPFUZZ_CHECK(gReleases == (mode.inPlace ? 1 : 0), "a deleted parcel gives the bytes it viewed back once");
}

// The documented layout of an encoded parcel, from the encoder's objects.
void checkEncoded(const AParcel& parcel, const WireBuffer& wire, const Encoder& encoder) {
    if (parcel.objectCount() == 0) {
        TPFUZZ_CHECK(wire.offsetCount() == 0 && wire.size() == parcel.dataSize() &&
                             (parcel.dataSize() == 0 || wire.data() == parcel.data()),
                     "a parcel without binders crosses as its own bytes");
        return;
    }
    const std::vector<uint8_t> bytes(wire.data(), wire.data() + wire.size());
    const std::vector<binder_size_t> offsets(wire.offsets(), wire.offsets() + wire.offsetCount());
    Layout layout;
    TPFUZZ_CHECK(wellFormed(bytes, offsets, &layout), "an encoded parcel has the documented layout");
    TPFUZZ_CHECK(layout.dataSize == parcel.dataSize() && layout.count == parcel.objectCount(),
                 "an encoded parcel has its size and its objects");
    std::vector<bool> address(parcel.dataSize(), false);
    size_t given = 0;
    for (size_t i = 0; i < layout.count; ++i) {
        const hostbinder::ParcelObject& entry = parcel.objectAt(i);
        TPFUZZ_CHECK(layout.records[i] == entry.offset, "each record is where the parcel has it");
        const uint8_t* flat = bytes.data() + layout.flats + i * kFlatSize;
        if (entry.binder == nullptr) {
            const auto object = at<binder_fd_object>(bytes, layout.flats + i * kFlatSize);
            TPFUZZ_CHECK(object.hdr.type == BINDER_TYPE_FD && static_cast<int>(object.fd) == entry.fd &&
                                 layout.descriptors[i].empty(),
                         "a descriptor crosses as a descriptor object of its number");
        } else {
            TPFUZZ_CHECK(given < encoder.given.size() &&
                                 std::memcmp(flat, &encoder.given[given].flat, kFlatSize) == 0 &&
                                 layout.descriptors[i] == encoder.given[given].descriptor,
                         "each binder crosses as the encoder's object and descriptor");
            ++given;
        }
        for (size_t b = 8; b < kRecordSize; ++b) {
            address[layout.records[i] + b] = true;
            TPFUZZ_CHECK(bytes[layout.records[i] + b] == 0, "a record's address does not cross");
        }
    }
    TPFUZZ_CHECK(given == encoder.given.size(), "the encoder is asked about the binders only");
    for (size_t i = 0; i < parcel.dataSize(); ++i) {
        TPFUZZ_CHECK(address[i] || bytes[i] == parcel.data()[i], "an encoded parcel holds the parcel's bytes");
    }
}

// ---- The parcel ----

// An open descriptor of the process's own, for the parcels that carry one.
int openDescriptor() {
    static const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // kept for the whole process
    return fd;
}

AIBinder* poolBinder(size_t which) {
    static AIBinder* pool[3] = {};
    if (pool[which] == nullptr) {
        pool[which] = newBinder();  // kept for the whole process
        --gLive;                    // and not counted
    }
    return pool[which];
}

void buildParcel(Input& in, AParcel* parcel) {
    const size_t steps = in.byte() % 48;
    for (size_t i = 0; i < steps; ++i) {
        const uint8_t step = in.byte();
        const uint8_t a = in.byte();
        const uint8_t b = in.byte();
        switch (step % 6) {
            case 0:
                parcel->writeValue<int32_t>(a | (b << 8));
                break;
            case 5:
                // A duplicate the parcel owns.
                parcel->writeFileDescriptor(a % 2 == 0 ? openDescriptor() : -1);
                break;
            case 1: {
                const std::string text(a % 40, static_cast<char>(b));
                parcel->writeString(text.data(), static_cast<int32_t>(text.size()));
                break;
            }
            case 2:
                parcel->writeStrongBinder(a % 4 == 3 ? nullptr : poolBinder(a % 4));
                break;
            case 3:
                // Anywhere up to a little past the end, so that writes overlap records or leave gaps.
                parcel->setDataPosition((static_cast<size_t>(a) | (b << 8)) % (parcel->dataSize() + 64));
                break;
            default:
                parcel->writeValue<uint64_t>((static_cast<uint64_t>(a) << 40) | b);
                break;
        }
    }
}

}  // namespace
}  // namespace tpfuzz

using namespace tpfuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const uint8_t mode = in.byte();
    const DecodeMode decodeMode{(mode & 2) != 0, (mode & 4) != 0};
    if ((mode & 1) == 0) {
        const size_t count = in.byte() % 40;
        std::vector<binder_size_t> offsets;
        for (size_t i = 0; i < count; ++i) offsets.push_back(in.u32());
        const std::vector<uint8_t> bytes = in.rest();
        Input none(nullptr, 0);
        decodeAndCheck(none, bytes, offsets, decodeMode);
        return 0;
    }

    AParcel parcel;
    buildParcel(in, &parcel);
    const size_t patches = in.byte() % 8;
    std::vector<std::pair<uint16_t, uint8_t>> patch;
    for (size_t i = 0; i < patches; ++i) {
        const uint16_t position = static_cast<uint16_t>(in.byte() | (in.byte() << 8));
        patch.emplace_back(position, in.byte());
    }
    const uint8_t cut = in.byte();

    Encoder encoder(&in);
    WireBuffer wire;
    const binder_status_t status = hostbinder::encodeWire(parcel, &Encoder::encode, &encoder, &wire);
    TPFUZZ_CHECK(status == encoder.refusal, "encoding gives the first refusal: " + std::to_string(status) +
                                                    ", expected " + std::to_string(encoder.refusal));
    if (status != STATUS_OK) return 0;
    checkEncoded(parcel, wire, encoder);

    std::vector<uint8_t> bytes(wire.data(), wire.data() + wire.size());
    std::vector<binder_size_t> offsets(wire.offsets(), wire.offsets() + wire.offsetCount());
    if (patch.empty() && cut == 0) {
        checkDecodesTo(WireView{bytes.data(), bytes.size(), offsets.empty() ? nullptr : offsets.data(), offsets.size()},
                       parcel, "an encoded parcel");
    }
    for (const auto& [position, value] : patch) {
        if (!bytes.empty()) bytes[position % bytes.size()] = value;
    }
    if (cut % 4 == 1 && !offsets.empty()) offsets[cut / 4 % offsets.size()] += cut / 16 + 1;
    if (cut % 4 == 2 && !offsets.empty()) offsets.pop_back();
    if (cut % 4 == 3) bytes.resize(bytes.size() > cut / 4 ? bytes.size() - cut / 4 : 0);
    decodeAndCheck(in, bytes, offsets, decodeMode);
    return 0;
}

namespace {

// An encoded parcel: its steps (three bytes each), its patches, the cut, then the choices of the encoder and the
// decoder; decodeMode adds 2 (in place) and 4 (descriptors taken).
std::vector<uint8_t> encodedSeed(const std::vector<std::vector<uint8_t>>& steps,
                                 const std::vector<std::vector<uint8_t>>& patches, uint8_t cut,
                                 const std::vector<uint8_t>& choices, uint8_t decodeMode = 0) {
    InputWriter in;
    in.byte(static_cast<uint8_t>(1 | decodeMode)).byte(static_cast<uint8_t>(steps.size()));
    for (const auto& step : steps) in.bytes(step);
    in.byte(static_cast<uint8_t>(patches.size()));
    for (const auto& patch : patches) in.bytes(patch);
    in.byte(cut).bytes(choices);
    return in.data();
}

// What the encoder reads for one object: a type choice, flags, handle, cookie, a descriptor length / 5.
std::vector<uint8_t> object(uint8_t type, uint32_t handle, uint8_t length) {
    InputWriter in;
    in.byte(type).byte(0).u32(handle).u32(handle * 3).byte(length);
    return in.data();
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

void writeSeeds(const std::string& dir) {
    const std::vector<uint8_t> int32 = {0, 7, 0};
    const std::vector<uint8_t> text = {1, 9, 'x'};
    const auto binder = [](uint8_t which) { return std::vector<uint8_t>{2, which, 0}; };
    // Decoder choices: a binder of its own (0), a null binder (6), a refusal (7).
    writeSeed(dir, "values-only", encodedSeed({int32, text, int32}, {}, 0, {}));
    writeSeed(dir, "one-handle", encodedSeed({int32, binder(0), int32}, {}, 0, concat({object(0, 5, 3), {0}})));
    writeSeed(dir, "binders-and-null",
              encodedSeed({binder(0), text, binder(3), binder(1), binder(2)}, {}, 0,
                          concat({object(0, 1, 0), object(1, 2, 10), object(0, 3, 200), {0, 6, 0}})));
    writeSeed(dir, "descriptor-too-long", encodedSeed({binder(0)}, {}, 0, object(0, 1, 250)));
    writeSeed(dir, "encoder-refuses", encodedSeed({binder(0), binder(1)}, {}, 0, concat({object(0, 1, 1), {0xff}})));
    writeSeed(dir, "decoder-refuses",
              encodedSeed({binder(0), binder(1)}, {{0, 0, 0}}, 0, concat({object(0, 1, 1), object(0, 2, 1), {0, 7}})));
    writeSeed(dir, "record-overwritten",
              encodedSeed({binder(0), {3, 4, 0}, int32, binder(1)}, {}, 0,
                          concat({object(0, 1, 2), object(1, 9, 2), {0, 0}})));
    writeSeed(dir, "offset-moved",
              encodedSeed({int32, binder(0), binder(1)}, {}, 1 + 4 * 1, concat({object(0, 1, 2), object(0, 2, 2)})));
    writeSeed(dir, "offset-dropped",
              encodedSeed({binder(0), binder(1)}, {}, 2, concat({object(0, 1, 2), object(0, 2, 2)})));
    writeSeed(dir, "size-cut", encodedSeed({binder(0), text}, {}, 3 + 4 * 8, object(0, 1, 2)));
    writeSeed(dir, "trailer-patched",
              encodedSeed({binder(0), int32}, {{0xfc, 0xff, 0x00}, {0xf0, 0xff, 0x01}}, 0,
                          concat({object(0, 1, 2), {0}})));
    const std::vector<uint8_t> descriptor = {5, 0, 0};
    constexpr uint8_t kInPlace = 2;
    constexpr uint8_t kDescriptors = 4;
    writeSeed(dir, "descriptor-in-place",
              encodedSeed({int32, descriptor, binder(0), descriptor}, {}, 0, concat({object(0, 4, 2), {0}}),
                          kInPlace | kDescriptors));
    writeSeed(dir, "descriptor-copied",
              encodedSeed({descriptor, text, binder(1)}, {}, 0, concat({object(1, 4, 2), {0}}), kDescriptors));
    writeSeed(dir, "descriptor-not-allowed",
              encodedSeed({binder(0), descriptor}, {}, 0, concat({object(0, 4, 2), {0}})));
    writeSeed(dir, "null-binder-in-place",
              encodedSeed({binder(0), binder(1), descriptor}, {}, 0, concat({object(1, 1, 2), object(0, 2, 2), {6, 6}}),
                          kInPlace | kDescriptors));
    writeSeed(dir, "refused-in-place",
              encodedSeed({descriptor, binder(0), descriptor}, {}, 0, concat({object(0, 2, 2), {7}}),
                          kInPlace | kDescriptors));
    InputWriter raw;
    raw.byte(0).byte(2).u32(8).u32(40).bytes(std::vector<uint8_t>(96, 0x11));
    writeSeed(dir, "raw-bytes", raw.data());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    handleWriteSeeds(argc, argv, &writeSeeds);
    return 0;
}
