/*
 * Builds JSON text by appending to strings. jsonString quotes and escapes one text, and JsonObject
 * uses it for names and string values while mBody grows as a comma-separated run of members. Each
 * add, and addRaw, first calls key, which places the comma and the name, then appends the value
 * and returns the object so that calls can be chained. A name added twice is written twice.
 */
#include "json.h"

#include <cstdio>

namespace tptools {
namespace {

// Length of the well-formed UTF-8 sequence that starts at text[at] (the table of RFC 3629, which leaves out
// overlong forms, surrogates and code points past U+10FFFF), 0 when there is none.
size_t sequenceLength(const std::string& text, size_t at) {
    auto byteAt = [&](size_t k) -> unsigned {
        // Past the end this gives 0x100, which no byte equals and no range below admits, so a
        // sequence cut off by the end of the text fails like one with a wrong byte.
        return at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0x100u;
    };
    auto within = [](unsigned c, unsigned low, unsigned high) { return c >= low && c <= high; };
    const unsigned lead = byteAt(0);
    if (lead < 0x80) return 1;
    size_t length = 0;
    unsigned low = 0x80, high = 0xbf;  // the second byte's range
    if (within(lead, 0xc2, 0xdf)) {
        length = 2;
    } else if (within(lead, 0xe0, 0xef)) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (within(lead, 0xf0, 0xf4)) {
        length = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    if (!within(byteAt(1), low, high)) return 0;
    for (size_t k = 2; k < length; ++k) {
        if (!within(byteAt(k), 0x80, 0xbf)) return 0;
    }
    return length;
}

}  // namespace

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (size_t at = 0; at < text.size(); ++at) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c >= 0x80) {
            // JSON text is UTF-8: a byte that starts no well-formed sequence becomes U+FFFD.
            const size_t length = sequenceLength(text, at);
            // Only this one byte is skipped, so the cut-off pair e2 82 gives two replacements: e2
            // lacks its third byte, and 82 cannot lead a sequence.
            if (length == 0) {
                out += "\\ufffd";
            } else {
                out.append(text, at, length);
                // The loop's own ++at steps over the last byte of the sequence.
                at += length - 1;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                    out += buffer;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

void JsonObject::key(const std::string& name) {
    if (!mBody.empty()) mBody += ",";
    mBody += jsonString(name) + ":";
}

JsonObject& JsonObject::add(const std::string& name, const std::string& value) {
    key(name);
    mBody += jsonString(value);
    return *this;
}

JsonObject& JsonObject::add(const std::string& name, int64_t value) {
    key(name);
    mBody += std::to_string(value);
    return *this;
}

JsonObject& JsonObject::add(const std::string& name, bool value) {
    key(name);
    mBody += value ? "true" : "false";
    return *this;
}

JsonObject& JsonObject::add(const std::string& name, const std::vector<int32_t>& values) {
    key(name);
    mBody += "[";
    for (size_t i = 0; i < values.size(); ++i) mBody += (i ? "," : "") + std::to_string(values[i]);
    mBody += "]";
    return *this;
}

// value goes in unescaped, so it must already be complete JSON, such as a nested array; anything
// else spoils the whole object.
JsonObject& JsonObject::addRaw(const std::string& name, const std::string& value) {
    key(name);
    mBody += value;
    return *this;
}

}  // namespace tptools
