#include "capture.h"

#include <cerrno>
#include <cstring>
#include <memory>

namespace tptools {

namespace {

constexpr uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kInterfaceDescription = 1;
constexpr uint32_t kEnhancedPacket = 6;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr uint32_t kMaxBlock = 16u << 20;
constexpr char kComment[] =
        "hostbinder tap records: one ABinderHost_TapRecord per packet (binder_host.h), written by tpctl monitor";

template <typename T>
void append(std::string* out, T value) {
    out->append(reinterpret_cast<const char*>(&value), sizeof value);
}

void pad4(std::string* out) { out->append((4 - out->size() % 4) % 4, '\0'); }

void option(std::string* out, uint16_t code, const std::string& value) {
    append<uint16_t>(out, code);
    append<uint16_t>(out, static_cast<uint16_t>(value.size()));
    out->append(value);
    pad4(out);
}

// A block of type around body (padded to 4): type, total length, body, total length.
std::string block(uint32_t type, std::string body) {
    pad4(&body);
    std::string out;
    const auto total = static_cast<uint32_t>(body.size() + 12);
    append(&out, type);
    append(&out, total);
    out += body;
    append(&out, total);
    return out;
}

template <typename T>
T at(const std::string& bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

}  // namespace

bool parseTapRecord(const void* bytes, size_t size, TapEvent* event, std::string* error) {
    const auto* data = static_cast<const char*>(bytes);
    ABinderHost_TapRecord& h = event->header;
    // A record's fixed part may grow: what this version knows is read, the rest is skipped.
    uint16_t fixed[2];
    if (size < sizeof fixed) {
        *error = "a record of " + std::to_string(size) + " bytes";
        return false;
    }
    std::memcpy(fixed, data, sizeof fixed);
    if (fixed[0] < 1 || fixed[1] < sizeof h || fixed[1] > size) {
        *error = "a record of version " + std::to_string(fixed[0]) + " with a header of " + std::to_string(fixed[1]) +
                 " bytes in " + std::to_string(size);
        return false;
    }
    std::memcpy(&h, data, sizeof h);
    const uint64_t objects = uint64_t{h.requestObjects} + h.replyObjects;
    const uint64_t need = uint64_t{h.headerSize} + h.descriptorLength + h.requestKept + h.replyKept +
                          objects * sizeof(ABinderHost_TapObject);
    if (need != size || h.requestKept > h.requestSize || h.replyKept > h.replySize) {
        *error = "a record whose parts (" + std::to_string(need) + " bytes) do not fill its " + std::to_string(size);
        return false;
    }
    size_t offset = h.headerSize;
    auto take = [&](size_t length) {
        std::string part(data + offset, length);
        offset += length;
        return part;
    };
    event->descriptor = take(h.descriptorLength);
    event->request = take(h.requestKept);
    event->reply = take(h.replyKept);
    event->requestObjects.resize(h.requestObjects);
    event->replyObjects.resize(h.replyObjects);
    for (auto* list : {&event->requestObjects, &event->replyObjects}) {
        for (ABinderHost_TapObject& object : *list) {
            std::memcpy(&object, data + offset, sizeof object);
            offset += sizeof object;
        }
    }
    event->raw.assign(data, size);
    return true;
}

CaptureWriter::~CaptureWriter() {
    if (mFile != nullptr) std::fclose(mFile);
}

bool CaptureWriter::put(const std::string& bytes, std::string* error) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), mFile) != bytes.size() || std::fflush(mFile) != 0) {
        *error = mPath + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool CaptureWriter::open(const std::string& path, std::string* error) {
    mPath = path;
    mFile = std::fopen(path.c_str(), "wbe");
    if (mFile == nullptr) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    std::string section;
    append(&section, kByteOrderMagic);
    append<uint16_t>(&section, 1);  // major version
    append<uint16_t>(&section, 0);
    append<int64_t>(&section, -1);             // section length: not given
    option(&section, 1, kComment);             // opt_comment
    option(&section, 4, "tpctl " TP_VERSION);  // shb_userappl
    append<uint32_t>(&section, 0);             // opt_endofopt
    std::string interface;
    append<uint16_t>(&interface, kCaptureLinkType);
    append<uint16_t>(&interface, 0);
    append<uint32_t>(&interface, 0);                // no snap length
    option(&interface, 2, "hostbinder-tap");        // if_name
    option(&interface, 9, std::string(1, '\x09'));  // if_tsresol: 10^-9 s
    append<uint32_t>(&interface, 0);
    return put(block(kSectionHeader, section), error) && put(block(kInterfaceDescription, interface), error);
}

bool CaptureWriter::write(const TapEvent& event, std::string* error) {
    std::string packet;
    const auto stamp = static_cast<uint64_t>(event.header.timeNs);
    append<uint32_t>(&packet, 0);  // interface 0
    append<uint32_t>(&packet, static_cast<uint32_t>(stamp >> 32));
    append<uint32_t>(&packet, static_cast<uint32_t>(stamp));
    append<uint32_t>(&packet, static_cast<uint32_t>(event.raw.size()));
    append<uint32_t>(&packet, static_cast<uint32_t>(event.raw.size()));
    packet += event.raw;
    return put(block(kEnhancedPacket, packet), error);
}

bool CaptureWriter::close(std::string* error) {
    const bool ok = std::fclose(mFile) == 0;
    mFile = nullptr;
    if (!ok) *error = mPath + ": " + std::strerror(errno);
    return ok;
}

bool readCapture(const std::string& path, const std::function<bool(const TapEvent&)>& each, std::string* error) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rbe"), std::fclose);
    if (file == nullptr) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    bool sawSection = false;
    std::vector<uint16_t> linkTypes;  // per interface of the section
    for (uint64_t offset = 0;;) {
        uint32_t head[2];
        const size_t got = std::fread(head, 1, sizeof head, file.get());
        if (got == 0 && std::feof(file.get())) break;
        const std::string where = path + ": the block at byte " + std::to_string(offset);
        if (got != sizeof head || head[1] < 12 || head[1] % 4 != 0 || head[1] > kMaxBlock) {
            *error = where + (got != sizeof head ? " is cut short" : " has a bad length");
            return false;
        }
        std::string body(head[1] - 8, '\0');
        if (std::fread(body.data(), 1, body.size(), file.get()) != body.size()) {
            *error = where + " is cut short";
            return false;
        }
        offset += head[1];
        if (at<uint32_t>(body, body.size() - 4) != head[1]) {
            *error = where + ": its trailing length differs";
            return false;
        }
        body.resize(body.size() - 4);
        if (head[0] == kSectionHeader) {
            if (body.size() < 16 || at<uint32_t>(body, 0) != kByteOrderMagic) {
                *error = where + " is no little-endian pcapng section";
                return false;
            }
            sawSection = true;
            linkTypes.clear();
            continue;
        }
        if (!sawSection) {
            *error = path + " is not a pcapng capture (it does not begin with a section header)";
            return false;
        }
        if (head[0] == kInterfaceDescription) {
            if (body.size() < 8) {
                *error = where + ": an interface block too short";
                return false;
            }
            linkTypes.push_back(at<uint16_t>(body, 0));
        } else if (head[0] == kEnhancedPacket) {
            if (body.size() < 20) {
                *error = where + ": a packet block too short";
                return false;
            }
            const auto interface = at<uint32_t>(body, 0);
            const auto captured = at<uint32_t>(body, 12);
            if (interface >= linkTypes.size() || linkTypes[interface] != kCaptureLinkType) {
                *error = where + ": a packet of an interface that holds no tap records";
                return false;
            }
            if (captured > body.size() - 20) {
                *error = where + ": a packet longer than its block";
                return false;
            }
            TapEvent event;
            std::string why;
            if (!parseTapRecord(body.data() + 20, captured, &event, &why)) {
                *error = where + ": " + why;
                return false;
            }
            if (!each(event)) return true;
        }
    }
    if (!sawSection) {
        *error = path + " is empty";
        return false;
    }
    return true;
}

}  // namespace tptools
