// libFuzzer target: the socket transport's message bodies (socket_wire.h), both ways, with no socket.
//
// Decoding takes any body (raw bytes, or an encoded parcel with bytes changed or cut) with any number of real
// descriptors, and a decoder that gives each binder object one of a few local binders or a new one, or refuses
// it. The status must be the one the documented layout and the decoder's answers make; a parcel that decodes
// holds the body's data with exactly the decoder's binders and the descriptors at its records; a refusal leaves
// the parcel empty; every descriptor handed over is then the parcel's or closed, and none is left open when the
// parcel goes. What decodes is encoded again (each record's address field zeroed, its descriptors listed in
// order) and decodes to the same parcel. Encoding a built parcel, with an encoder that may refuse, gives the
// first refusal and leaves what it appends to as it was. No binder reference is left behind. With
// --write-seeds=DIR it writes its seed corpus into DIR instead.
//
// Input: a mode byte (bit 0: the body is an encoded parcel, else raw bytes), then for an encoded parcel: a count
// of parcel steps (two bytes each), the encoder's choices as it asks, a count of patches (three bytes each), a
// byte that cuts the body or changes its descriptors, then the decoder's choices; for raw bytes: a count of
// descriptors, the body's length (two bytes) and the body, then the decoder's choices. Past the end every read
// gives zeros.
#include "socket_wire.h"

#include <android/binder_ibinder.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "binder.h"
#include "fuzz_support.h"
#include "parcel.h"

namespace tpfuzz {
namespace {

using hostbinder::ObjectKind;
using hostbinder::SocketObject;

constexpr size_t kPrefix = 8;
constexpr size_t kRecord = hostbinder::kFlatBinderSize;
constexpr size_t align4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

template <typename T>
T at(const uint8_t* bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

// ---- Binders that count themselves, and descriptors to hand over ----

int gLive = 0;

AIBinder* newBinder() { return newCountedBinder(&gLive); }

// Kept for the whole run: what the decoder gives most often, so that one binder is named more than once.
AIBinder* local(size_t which) {
    static AIBinder* const locals[] = {newBinder(), newBinder(), newBinder()};
    return locals[which % 3];
}
constexpr int kKeptBinders = 3;

int nullDevice() {
    static const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    TPFUZZ_CHECK(fd >= 0, "open /dev/null");
    return fd;
}

int newDescriptor() {
    const int fd = fcntl(nullDevice(), F_DUPFD_CLOEXEC, 0);
    TPFUZZ_CHECK(fd >= 0, "duplicate a descriptor");
    return fd;
}

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// The lowest free descriptor number: back where it was once everything handed over is closed.
int lowestFree() {
    const int fd = newDescriptor();
    close(fd);
    return fd;
}

// ---- The decoder ----

struct Asked {
    SocketObject object;
    std::string descriptor;
    std::string address;
    AIBinder* binder;         // given, or null
    binder_status_t refusal;  // what it set
};

struct Decoder {
    Input* in;
    // When set, the binders to give in order instead of asking the input (a round trip).
    const std::vector<AIBinder*>* giving = nullptr;
    std::vector<Asked> asked;

    static AIBinder* decode(const SocketObject& object, std::string_view descriptor, std::string_view address,
                            void* context, binder_status_t* status) {
        auto* self = static_cast<Decoder*>(context);
        AIBinder* binder = nullptr;
        if (self->giving != nullptr) {
            binder = self->giving->at(self->asked.size());
            AIBinder_incStrong(binder);
        } else {
            const uint8_t choice = self->in->byte();
            if (choice % 8 < 3) {
                binder = local(choice % 8);
                AIBinder_incStrong(binder);
            } else if (choice % 8 < 6) {
                binder = newBinder();
            } else if (choice % 8 == 7) {
                static const binder_status_t kRefusals[] = {STATUS_BAD_VALUE, STATUS_NO_MEMORY, STATUS_DEAD_OBJECT,
                                                            STATUS_FAILED_TRANSACTION};
                *status = kRefusals[(choice / 8) % 4];
            }
            // 6: null with no status, which the decoding must still refuse.
        }
        self->asked.push_back(Asked{object, std::string(descriptor), std::string(address), binder, *status});
        return binder;
    }
};

// ---- The layout, as socket_wire.h documents it, and the status it makes ----

struct Layout {
    size_t dataSize = 0;
    std::vector<SocketObject> objects;  // those read before the outcome was known
    std::vector<std::string_view> descriptors;
    std::vector<std::string_view> addresses;
};

// The status decoding must give body with fdCount descriptors, from the decoder's answers in order; *layout gets
// what the body holds. Returns STATUS_OK with a partial layout when the decoder was asked less than the objects
// need (told apart by the caller).
binder_status_t expectedStatus(const std::vector<uint8_t>& body, size_t fdCount, const Decoder& decoder,
                               Layout* layout) {
    const size_t size = body.size();
    if (size < kPrefix || size > hostbinder::kMaxSocketBody) return STATUS_BAD_VALUE;
    const size_t dataSize = at<uint32_t>(body.data(), 0);
    const size_t count = at<uint32_t>(body.data(), 4);
    if (dataSize > size - kPrefix) return STATUS_BAD_VALUE;
    const size_t table = kPrefix + align4(dataSize);
    if (table > size || count > (size - table) / sizeof(SocketObject)) return STATUS_BAD_VALUE;
    if (fdCount > count) return STATUS_BAD_VALUE;
    layout->dataSize = dataSize;
    size_t text = table + count * sizeof(SocketObject);
    size_t previousEnd = 0;
    size_t fdsNamed = 0;
    size_t asked = 0;
    for (size_t i = 0; i < count; ++i) {
        const auto object = at<SocketObject>(body.data(), table + i * sizeof(SocketObject));
        if (object.offset < previousEnd || size_t{object.offset} + kRecord > dataSize) return STATUS_BAD_VALUE;
        previousEnd = size_t{object.offset} + kRecord;
        if (object.descriptorSize > hostbinder::kMaxSocketDescriptor ||
            object.addressSize > hostbinder::kMaxSocketAddress ||
            size - text < size_t{object.descriptorSize} + object.addressSize) {
            return STATUS_BAD_VALUE;
        }
        layout->objects.push_back(object);
        layout->descriptors.emplace_back(reinterpret_cast<const char*>(body.data() + text), object.descriptorSize);
        text += object.descriptorSize;
        layout->addresses.emplace_back(reinterpret_cast<const char*>(body.data() + text), object.addressSize);
        text += object.addressSize;
        if (object.kind == static_cast<uint32_t>(ObjectKind::kFileDescriptor)) {
            if (object.id != fdsNamed || fdsNamed >= fdCount) return STATUS_BAD_VALUE;
            ++fdsNamed;
            continue;
        }
        if (asked >= decoder.asked.size()) return STATUS_OK;
        const Asked& answer = decoder.asked[asked++];
        if (answer.binder == nullptr) return answer.refusal != STATUS_OK ? answer.refusal : STATUS_BAD_VALUE;
    }
    if (text != size || fdsNamed != fdCount) return STATUS_BAD_VALUE;
    return STATUS_OK;
}

// ---- Checks of a decoded parcel ----

// parcel's data with every record's address field zeroed, as an encoding sends it.
std::vector<uint8_t> sentData(const AParcel& parcel) {
    std::vector<uint8_t> data(parcel.data(), parcel.data() + parcel.dataSize());
    for (size_t i = 0; i < parcel.objectCount(); ++i) {
        std::fill_n(data.begin() + static_cast<std::ptrdiff_t>(parcel.objectAt(i).offset + 8), 8, 0);
    }
    return data;
}

void checkDecoded(const AParcel& parcel, const std::vector<uint8_t>& body, const Layout& layout, const Decoder& decoder,
                  const std::vector<int>& given) {
    TPFUZZ_CHECK(parcel.dataPosition() == 0, "a decoded parcel is read from its start");
    TPFUZZ_CHECK(parcel.dataSize() == layout.dataSize &&
                         std::equal(parcel.data(), parcel.data() + parcel.dataSize(), body.begin() + kPrefix),
                 "a decoded parcel holds the body's data");
    TPFUZZ_CHECK(parcel.objectCount() == layout.objects.size(), "a decoded parcel holds each of the body's objects");
    size_t asked = 0;
    for (size_t i = 0; i < layout.objects.size(); ++i) {
        const SocketObject& object = layout.objects[i];
        const hostbinder::ParcelObject& entry = parcel.objectAt(i);
        TPFUZZ_CHECK(entry.offset == object.offset, "a decoded parcel's objects are at the body's records");
        if (object.kind == static_cast<uint32_t>(ObjectKind::kFileDescriptor)) {
            TPFUZZ_CHECK(entry.binder == nullptr && entry.fd == given[object.id],
                         "a descriptor object holds the descriptor it names");
            continue;
        }
        const Asked& answer = decoder.asked.at(asked++);
        TPFUZZ_CHECK(std::memcmp(&answer.object, &object, sizeof object) == 0 &&
                             answer.descriptor == layout.descriptors[i] && answer.address == layout.addresses[i],
                     "the decoder is given each object with its descriptor and address");
        TPFUZZ_CHECK(entry.binder == answer.binder, "a binder object holds the decoder's binder");
    }
    TPFUZZ_CHECK(asked == decoder.asked.size(), "the decoder is asked about binder objects only");
}

void checkEmpty(const AParcel& parcel, const std::string& what) {
    TPFUZZ_CHECK(parcel.dataSize() == 0 && parcel.objectCount() == 0 && parcel.dataPosition() == 0,
                 what + " leaves the parcel empty");
}

// Every descriptor handed to a decode is the parcel's, once, or closed.
void checkDescriptorsTaken(const AParcel& parcel, const std::vector<int>& given, const std::vector<int>& slots) {
    for (int slot : slots) TPFUZZ_CHECK(slot == -1, "a decode takes every descriptor it is handed");
    for (int fd : given) {
        size_t held = 0;
        for (size_t i = 0; i < parcel.objectCount(); ++i)
            held += parcel.objectAt(i).binder == nullptr && parcel.objectAt(i).fd == fd;
        TPFUZZ_CHECK(held == 1 || (held == 0 && !isOpen(fd)),
                     "descriptor " + std::to_string(fd) + " handed to a decode is neither the parcel's nor closed");
    }
}

// ---- Encoding ----

// What the encoder answers each binder with; the views stay in the strings.
struct Given {
    SocketObject object;
    std::string descriptor;
    std::string address;
};

struct Encoder {
    Input* in = nullptr;
    // When set, the objects to answer in order instead of asking the input (a round trip).
    const std::vector<Given>* giving = nullptr;
    std::vector<Given> given;
    binder_status_t refusal = STATUS_OK;  // the first refusal expected

    Encoder() { given.reserve(64); }

    static binder_status_t encode(AIBinder*, SocketObject* object, std::string_view* descriptor,
                                  std::string_view* address, void* context) {
        auto* self = static_cast<Encoder*>(context);
        if (self->given.size() == self->given.capacity()) {
            // Growth would move the strings the views point into.
            if (self->refusal == STATUS_OK) self->refusal = STATUS_NO_MEMORY;
            return STATUS_NO_MEMORY;
        }
        Given answer{};
        if (self->giving != nullptr) {
            answer = self->giving->at(self->given.size());
        } else {
            const uint8_t choice = self->in->byte();
            if (choice == 0xff) {
                if (self->refusal == STATUS_OK) self->refusal = STATUS_INVALID_OPERATION;
                return STATUS_INVALID_OPERATION;
            }
            answer.object.kind = 1 + choice % 3;
            answer.object.id = self->in->byte();
            answer.object.ownerPid = choice;
            std::fill(std::begin(answer.object.key), std::end(answer.object.key), choice);
            // Lengths up to 1275 and 127, so that some are too long.
            answer.descriptor.assign(static_cast<size_t>(self->in->byte()) * 5, static_cast<char>('a' + choice % 26));
            answer.address.assign(self->in->byte() % 128, '\0');
            // The encoding sets these itself: what the encoder leaves in them must not matter.
            answer.object.offset = 0xdeadbeef;
            answer.object.descriptorSize = 7;
            if ((answer.descriptor.size() > hostbinder::kMaxSocketDescriptor ||
                 answer.address.size() > hostbinder::kMaxSocketAddress) &&
                self->refusal == STATUS_OK) {
                self->refusal = STATUS_BAD_VALUE;
            }
        }
        self->given.push_back(answer);
        *object = answer.object;
        *descriptor = self->given.back().descriptor;
        *address = self->given.back().address;
        return STATUS_OK;
    }
};

// Checks body (appended after prefix bytes in out) against the parcel and the encoder's answers, and the
// descriptors listed.
void checkEncoded(const AParcel& parcel, const std::vector<uint8_t>& out, size_t prefix, const Encoder& encoder,
                  const std::vector<int>& fds) {
    const uint8_t* body = out.data() + prefix;
    const size_t size = out.size() - prefix;
    const size_t dataSize = parcel.dataSize();
    const size_t count = parcel.objectCount();
    TPFUZZ_CHECK(size >= kPrefix + align4(dataSize) + count * sizeof(SocketObject), "a body holds its table");
    TPFUZZ_CHECK(at<uint32_t>(body, 0) == dataSize && at<uint32_t>(body, 4) == count, "a body starts with its sizes");
    const std::vector<uint8_t> sent = sentData(parcel);
    TPFUZZ_CHECK(std::equal(sent.begin(), sent.end(), body + kPrefix),
                 "a body holds the parcel's data, each record's address field zeroed");
    for (size_t i = dataSize; i < align4(dataSize); ++i) TPFUZZ_CHECK(body[kPrefix + i] == 0, "a body's pad is zero");
    size_t text = kPrefix + align4(dataSize) + count * sizeof(SocketObject);
    size_t binders = 0;
    std::vector<int> listed;
    for (size_t i = 0; i < count; ++i) {
        const auto object = at<SocketObject>(body, kPrefix + align4(dataSize) + i * sizeof(SocketObject));
        const hostbinder::ParcelObject& entry = parcel.objectAt(i);
        TPFUZZ_CHECK(object.offset == entry.offset, "each object names its record");
        if (entry.binder == nullptr) {
            TPFUZZ_CHECK(
                    object.kind == static_cast<uint32_t>(ObjectKind::kFileDescriptor) && object.id == listed.size(),
                    "a descriptor crosses as the next of the message's descriptors");
            TPFUZZ_CHECK(object.descriptorSize == 0 && object.addressSize == 0, "a descriptor has no strings");
            listed.push_back(entry.fd);
            continue;
        }
        const Given& answer = encoder.given.at(binders++);
        TPFUZZ_CHECK(object.kind == answer.object.kind && object.id == answer.object.id &&
                             object.ownerPid == answer.object.ownerPid &&
                             std::memcmp(object.key, answer.object.key, sizeof object.key) == 0,
                     "a binder crosses as the encoder's object");
        TPFUZZ_CHECK(object.descriptorSize == answer.descriptor.size() && object.addressSize == answer.address.size(),
                     "a binder's strings are counted");
        TPFUZZ_CHECK(size - text >= answer.descriptor.size() + answer.address.size() &&
                             std::string_view(reinterpret_cast<const char*>(body + text), object.descriptorSize) ==
                                     answer.descriptor &&
                             std::string_view(reinterpret_cast<const char*>(body + text + object.descriptorSize),
                                              object.addressSize) == answer.address,
                     "a binder's descriptor and address follow the table, in order");
        text += answer.descriptor.size() + answer.address.size();
    }
    TPFUZZ_CHECK(text == size, "a body ends with its strings");
    TPFUZZ_CHECK(listed == fds, "the descriptors listed are the parcel's, in order");
}

// Encodes parcel after prefix bytes, checking the outcome; the body when it encodes.
binder_status_t encodeAndCheck(const AParcel& parcel, Encoder& encoder, std::vector<uint8_t>* body,
                               std::vector<int>* fds) {
    static const std::vector<uint8_t> kBefore = {1, 2, 3, 4, 5};
    static const std::vector<int> kFdsBefore = {-7};
    std::vector<uint8_t> out = kBefore;
    std::vector<int> listed = kFdsBefore;
    const binder_status_t status = hostbinder::encodeSocketParcel(parcel, &Encoder::encode, &encoder, &out, &listed);
    TPFUZZ_CHECK(status == encoder.refusal, "encoding gives the first refusal: " + std::to_string(status) +
                                                    ", expected " + std::to_string(encoder.refusal));
    TPFUZZ_CHECK(std::equal(kBefore.begin(), kBefore.end(), out.begin()) && listed.at(0) == kFdsBefore[0],
                 "encoding appends");
    if (status != STATUS_OK) {
        TPFUZZ_CHECK(out == kBefore && listed == kFdsBefore, "a refused encoding leaves its outputs as they were");
        return status;
    }
    listed.erase(listed.begin());
    checkEncoded(parcel, out, kBefore.size(), encoder, listed);
    body->assign(out.begin() + static_cast<std::ptrdiff_t>(kBefore.size()), out.end());
    *fds = std::move(listed);
    return STATUS_OK;
}

// ---- Decoding ----

struct Handed {
    std::vector<int> fds;    // what was handed over
    std::vector<int> slots;  // the array handed, which the decode empties
};

Handed handOver(const std::vector<int>& fds) {
    Handed handed;
    for (int fd : fds) handed.fds.push_back(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    for (int fd : handed.fds) TPFUZZ_CHECK(fd >= 0, "duplicate a descriptor");
    handed.slots = handed.fds;
    return handed;
}

Handed freshDescriptors(size_t count) {
    Handed handed;
    for (size_t i = 0; i < count; ++i) handed.fds.push_back(newDescriptor());
    handed.slots = handed.fds;
    return handed;
}

// The round trip: parcel, decoded from a body, encoded as the objects it came from must decode to the same
// parcel, and that encode to the same body again.
void checkRoundTrip(const AParcel& parcel, const Decoder& decoder) {
    Encoder again;
    std::vector<Given> objects;
    std::vector<AIBinder*> binders;
    for (const Asked& asked : decoder.asked) {
        objects.push_back(Given{asked.object, asked.descriptor, asked.address});
        binders.push_back(asked.binder);
    }
    again.giving = &objects;
    std::vector<uint8_t> body;
    std::vector<int> fds;
    TPFUZZ_CHECK(encodeAndCheck(parcel, again, &body, &fds) == STATUS_OK, "a decoded parcel encodes again");

    Handed handed = handOver(fds);
    AParcel decoded;
    Decoder same{nullptr, &binders, {}};
    TPFUZZ_CHECK(hostbinder::decodeSocketParcel(body.data(), body.size(), handed.slots.data(), handed.slots.size(),
                                                &Decoder::decode, &same, &decoded) == STATUS_OK,
                 "a decoded parcel, encoded again, decodes");
    checkDescriptorsTaken(decoded, handed.fds, handed.slots);
    const std::vector<uint8_t> sent = sentData(parcel);
    TPFUZZ_CHECK(decoded.dataSize() == sent.size() && std::equal(sent.begin(), sent.end(), decoded.data()),
                 "a round trip gives the same data, the address fields zeroed");
    TPFUZZ_CHECK(decoded.objectCount() == parcel.objectCount(), "a round trip gives the same objects");
    size_t fdIndex = 0;
    for (size_t i = 0; i < parcel.objectCount(); ++i) {
        const hostbinder::ParcelObject& before = parcel.objectAt(i);
        const hostbinder::ParcelObject& after = decoded.objectAt(i);
        TPFUZZ_CHECK(after.offset == before.offset && after.binder == before.binder,
                     "a round trip gives the same binders at the same records");
        if (before.binder == nullptr) {
            TPFUZZ_CHECK(after.fd == handed.fds.at(fdIndex++), "a round trip gives each descriptor sent at its record");
        }
    }

    Encoder third;
    third.giving = &objects;
    std::vector<uint8_t> bodyAgain;
    std::vector<int> fdsAgain;
    TPFUZZ_CHECK(encodeAndCheck(decoded, third, &bodyAgain, &fdsAgain) == STATUS_OK && bodyAgain == body,
                 "a round trip's parcel encodes to the same body");
}

void decodeAndCheck(Input& in, const std::vector<uint8_t>& body, Handed handed) {
    {
        AParcel parcel;
        Decoder decoder{&in, nullptr, {}};
        const binder_status_t status =
                hostbinder::decodeSocketParcel(body.data(), body.size(), handed.slots.data(), handed.slots.size(),
                                               &Decoder::decode, &decoder, &parcel);
        checkDescriptorsTaken(parcel, handed.fds, handed.slots);
        Layout layout;
        const binder_status_t expected = expectedStatus(body, handed.fds.size(), decoder, &layout);
        TPFUZZ_CHECK(status == expected,
                     "decoding gives " + std::to_string(status) + ", expected " + std::to_string(expected));
        if (status != STATUS_OK) {
            checkEmpty(parcel, "a failed decode");
        } else {
            checkDecoded(parcel, body, layout, decoder, handed.fds);
            checkRoundTrip(parcel, decoder);
        }
    }
    for (int fd : handed.fds) TPFUZZ_CHECK(!isOpen(fd), "a descriptor handed to a decode outlives its parcel");
}

// ---- Parcels built from the input ----

void buildParcel(Input& in, AParcel* parcel) {
    const size_t steps = in.byte() % 16;
    for (size_t i = 0; i < steps; ++i) {
        const uint8_t kind = in.byte();
        const uint8_t value = in.byte();
        switch (kind % 5) {
            case 0:
                parcel->writeValue<int32_t>(value);
                break;
            case 1:
                parcel->writeValue<int64_t>(-static_cast<int64_t>(value));
                break;
            case 2: {
                const std::string text(value % 40, 'x');
                parcel->writeString(text.data(), static_cast<int32_t>(text.size()));
                break;
            }
            case 3: {
                AIBinder* binder = value % 4 < 3 ? local(value) : newBinder();
                parcel->writeStrongBinder(binder);
                if (value % 4 == 3) AIBinder_decStrong(binder);
                break;
            }
            default:
                parcel->writeFileDescriptor(nullDevice());
                break;
        }
    }
}

}  // namespace
}  // namespace tpfuzz

using namespace tpfuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    local(0);  // the kept binders and descriptor are made before anything is counted
    const int freeBefore = lowestFree();
    Input in(data, size);
    const uint8_t mode = in.byte();
    if (mode % 2 == 0) {
        const size_t fds = in.byte() % 8;
        const size_t length = in.byte() | (in.byte() << 8);
        std::vector<uint8_t> body;
        for (size_t i = 0; i < length; ++i) body.push_back(in.byte());
        decodeAndCheck(in, body, freshDescriptors(fds));
    } else {
        AParcel parcel;
        buildParcel(in, &parcel);
        Encoder encoder;
        encoder.in = &in;
        std::vector<uint8_t> body;
        std::vector<int> fds;
        if (encodeAndCheck(parcel, encoder, &body, &fds) == STATUS_OK) {
            const size_t patches = in.byte() % 8;
            for (size_t i = 0; i < patches && !body.empty(); ++i) {
                const size_t position = in.byte() | (in.byte() << 8);
                body[position % body.size()] = in.byte();
            }
            Handed handed = handOver(fds);
            const uint8_t cut = in.byte();
            if (cut % 4 == 1) body.resize(body.size() > cut / 4 ? body.size() - cut / 4 : 0);
            if (cut % 4 == 2 && !handed.fds.empty()) {
                close(handed.fds.back());
                handed.fds.pop_back();
                handed.slots.pop_back();
            }
            if (cut % 4 == 3) {
                handed.fds.push_back(newDescriptor());
                handed.slots.push_back(handed.fds.back());
            }
            decodeAndCheck(in, body, std::move(handed));
        }
    }
    TPFUZZ_CHECK(gLive == kKeptBinders, "a binder reference was left behind: " + std::to_string(gLive) + " live");
    TPFUZZ_CHECK(lowestFree() == freeBefore, "a descriptor was left open");
    return 0;
}

namespace {

// Parcel steps: kind (0 int32, 1 int64, 2 string, 3 binder, 4 descriptor) and a value.
enum Step : uint8_t { kInt32, kInt64, kString, kBinder, kDescriptor };

std::vector<uint8_t> step(Step kind, uint8_t value = 0) { return {kind, value}; }

// What the encoder reads for one binder: a choice (0xff refuses), an id, a descriptor length / 5, an address
// length.
std::vector<uint8_t> object(uint8_t choice, uint8_t id, uint8_t length, uint8_t address = 0) {
    return {choice, id, length, address};
}

// An encoded parcel: its steps, the encoder's answers, the patches, the cut, then the decoder's choices.
std::vector<uint8_t> encodedSeed(const std::vector<std::vector<uint8_t>>& steps,
                                 const std::vector<std::vector<uint8_t>>& objects,
                                 const std::vector<std::vector<uint8_t>>& patches, uint8_t cut,
                                 const std::vector<uint8_t>& choices) {
    InputWriter in;
    in.byte(1).byte(static_cast<uint8_t>(steps.size()));
    for (const auto& part : steps) in.bytes(part);
    for (const auto& part : objects) in.bytes(part);
    in.byte(static_cast<uint8_t>(patches.size()));
    for (const auto& part : patches) in.bytes(part);
    return in.byte(cut).bytes(choices).data();
}

// A raw body with that many descriptors handed over, then the decoder's choices.
std::vector<uint8_t> rawSeed(uint8_t fds, const std::vector<uint8_t>& body, const std::vector<uint8_t>& choices = {}) {
    InputWriter in;
    in.byte(0).byte(fds).byte(static_cast<uint8_t>(body.size())).byte(static_cast<uint8_t>(body.size() >> 8));
    return in.bytes(body).bytes(choices).data();
}

std::vector<uint8_t> rawBody(uint32_t dataSize, const std::vector<SocketObject>& objects, size_t text) {
    std::vector<uint8_t> body(kPrefix + align4(dataSize) + objects.size() * sizeof(SocketObject) + text, 'b');
    const uint32_t count = static_cast<uint32_t>(objects.size());
    std::memcpy(body.data(), &dataSize, 4);
    std::memcpy(body.data() + 4, &count, 4);
    for (size_t i = 0; i < objects.size(); ++i) {
        std::memcpy(body.data() + kPrefix + align4(dataSize) + i * sizeof(SocketObject), &objects[i],
                    sizeof(SocketObject));
    }
    return body;
}

SocketObject rawObject(uint32_t offset, ObjectKind kind, uint32_t id, uint32_t descriptor = 0) {
    SocketObject object{};
    object.offset = offset;
    object.kind = static_cast<uint32_t>(kind);
    object.id = id;
    object.descriptorSize = descriptor;
    return object;
}

void writeSeeds(const std::string& dir) {
    const auto binder = [](uint8_t which) { return step(kBinder, which); };
    const auto fd = step(kDescriptor);
    // Decoder choices: one of the kept binders (0-2), a new one (3), null (6), a refusal (7).
    writeSeed(dir, "values-only", encodedSeed({step(kInt32, 7), step(kString, 5), step(kInt64, 9)}, {}, {}, 0, {}));
    writeSeed(dir, "one-binder", encodedSeed({step(kInt32, 1), binder(0)}, {object(0, 1, 3, 20)}, {}, 0, {0}));
    writeSeed(dir, "binders-and-descriptors",
              encodedSeed({binder(0), fd, step(kString, 3), binder(3), fd, binder(1)},
                          {object(0, 1, 2, 10), object(1, 2, 0, 0), object(2, 3, 200, 108)}, {}, 0, {0, 3, 1}));
    writeSeed(dir, "descriptor-too-long", encodedSeed({binder(0)}, {object(0, 1, 205)}, {}, 0, {}));
    writeSeed(dir, "address-too-long", encodedSeed({binder(0)}, {object(0, 1, 1, 109)}, {}, 0, {}));
    writeSeed(dir, "encoder-refuses", encodedSeed({binder(0), fd, binder(1)}, {object(0, 1, 1), {0xff}}, {}, 0, {}));
    writeSeed(dir, "decoder-refuses",
              encodedSeed({binder(0), fd, binder(1)}, {object(0, 1, 1), object(0, 2, 1)}, {}, 0, {0, 7 + 8}));
    writeSeed(dir, "decoder-gives-null", encodedSeed({fd, binder(2)}, {object(0, 1, 1)}, {}, 0, {6}));
    writeSeed(dir, "descriptor-missing", encodedSeed({fd, fd}, {}, {}, 2, {}));
    writeSeed(dir, "descriptor-extra", encodedSeed({binder(0), fd}, {object(0, 1, 1)}, {}, 3, {0}));
    writeSeed(dir, "body-cut", encodedSeed({binder(0), step(kString, 9)}, {object(0, 1, 4, 4)}, {}, 1 + 4 * 3, {0}));
    writeSeed(dir, "count-patched", encodedSeed({binder(0), fd}, {object(0, 1, 1)}, {{4, 0, 3}}, 0, {0, 0, 0}));
    writeSeed(dir, "kind-patched", encodedSeed({fd, binder(0)}, {object(0, 1, 1)}, {{8 + 8 + 4, 0, 1}}, 0, {0, 0}));
    writeSeed(dir, "raw-empty", rawSeed(0, rawBody(0, {}, 0)));
    writeSeed(dir, "raw-overlapping",
              rawSeed(0, rawBody(24, {rawObject(0, ObjectKind::kSenderLocal, 1), rawObject(8, ObjectKind::kRelayed, 2)},
                                 0)));
    writeSeed(dir, "raw-descriptors-out-of-order",
              rawSeed(2, rawBody(32,
                                 {rawObject(0, ObjectKind::kFileDescriptor, 1),
                                  rawObject(16, ObjectKind::kFileDescriptor, 0)},
                                 0)));
    writeSeed(dir, "raw-descriptor-and-binder",
              rawSeed(1,
                      rawBody(40,
                              {rawObject(4, ObjectKind::kFileDescriptor, 0),
                               rawObject(20, ObjectKind::kReceiverOwn, 9, 6)},
                              6),
                      {3}));
    writeSeed(dir, "raw-text-left-over", rawSeed(0, rawBody(16, {rawObject(0, ObjectKind::kSenderLocal, 1, 2)}, 5)));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    handleWriteSeeds(argc, argv, &writeSeeds);
    return 0;
}
