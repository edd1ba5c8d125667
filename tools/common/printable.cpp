#include "printable.h"

#include <cstdio>

namespace tptools {
namespace {

void hexEscape(unsigned char c, std::string* out) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
    *out += buffer;
}

// Appends text[*at...] to out, escaped; inQuotes also escapes the line breaks, quotes and backslashes.
void escapeInto(const std::string& text, bool inQuotes, std::string* out) {
    for (size_t at = 0; at < text.size(); ++at) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        const unsigned char next = at + 1 < text.size() ? static_cast<unsigned char>(text[at + 1]) : 0;
        if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
            // U+0080..U+009F, the C1 controls (0x9b starts a terminal command as ESC [ does).
            hexEscape(c, out);
            hexEscape(next, out);
            ++at;
        } else if (inQuotes && (c == '"' || c == '\\')) {
            *out += '\\';
            *out += static_cast<char>(c);
        } else if (inQuotes && (c == '\n' || c == '\r' || c == '\t')) {
            *out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
        } else if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
            hexEscape(c, out);
        } else {
            *out += static_cast<char>(c);
        }
    }
}

}  // namespace

std::string printable(const std::string& text) {
    std::string out;
    escapeInto(text, false, &out);
    return out;
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    escapeInto(text, true, &out);
    return out + "\"";
}

}  // namespace tptools
