/*
 * Parses the tools' integers strictly and explains refusals. split takes off the sign and the 0x
 * prefix and hands the digits to magnitude; parseInteger then applies the sign and the caller's
 * range, and parseInt32 builds on it to admit 32-bit hexadecimal patterns. The two Problem
 * functions run the matching parser first, so they return an empty text exactly when it accepts
 * the word. A parser that returns false leaves the caller's value unwritten.
 */
#include "numbers.h"

#include <cctype>

namespace tptools {
namespace {

// The magnitude of the digits at text[at...], for at most 16 hexadecimal or 19 decimal digits (which cannot
// overflow); false for no digits, another character, or more digits than that.
bool magnitude(const std::string& text, size_t at, bool hex, uint64_t* value) {
    const size_t count = text.size() - at;
    // Sixteen hexadecimal digits fill 64 bits exactly, and nineteen nines stay below 2^64 (about
    // 1.8e19); a twentieth decimal digit could wrap v.
    if (count == 0 || count > (hex ? 16u : 19u)) return false;
    uint64_t v = 0;
    for (size_t n = at; n < text.size(); ++n) {
        const unsigned char c = static_cast<unsigned char>(text[n]);
        if (hex ? !std::isxdigit(c) : !std::isdigit(c)) return false;
        const unsigned digit = std::isdigit(c) ? c - '0' : (std::tolower(c) - 'a' + 10);
        v = v * (hex ? 16 : 10) + digit;
    }
    *value = v;
    return true;
}

// The sign and magnitude of word; hex tells which form it had.
bool split(const std::string& word, bool* negative, bool* hex, uint64_t* value) {
    size_t at = 0;
    *negative = false;
    if (!word.empty() && (word[0] == '-' || word[0] == '+')) {
        *negative = word[0] == '-';
        at = 1;
    }
    *hex = word.size() > at + 1 && word[at] == '0' && (word[at + 1] == 'x' || word[at + 1] == 'X');
    // A bare "0x" takes this branch too and fails in magnitude, which finds no digits.
    if (*hex) return magnitude(word, at + 2, true, value);
    // "0" is zero; "010" is refused rather than read as ten (or, as C would, eight).
    if (word.size() > at + 1 && word[at] == '0') return false;
    return magnitude(word, at, false, value);
}

}  // namespace

bool parseInteger(const std::string& word, int64_t low, int64_t high, int64_t* value) {
    bool negative = false, hex = false;
    uint64_t v = 0;
    if (!split(word, &negative, &hex, &v)) return false;
    constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;
    // The negative side reaches one further: 2^63 is allowed only with a minus, as INT64_MIN.
    if (v > (negative ? kMaxMagnitude : kMaxMagnitude - 1)) return false;
    // Negating while unsigned avoids signed overflow: for 2^63, 0 - v is 2^63 again, which
    // converts to INT64_MIN.
    const int64_t signedValue = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    if (signedValue < low || signedValue > high) return false;
    *value = signedValue;
    return true;
}

bool parseInt32(const std::string& word, int32_t* value) {
    int64_t v = 0;
    if (!parseInteger(word, INT32_MIN, UINT32_MAX, &v)) return false;
    if (v > INT32_MAX) {
        // Only an unsigned hexadecimal word may name the pattern: 4294967295 stays out of range.
        bool negative = false, hex = false;
        uint64_t magnitude = 0;
        split(word, &negative, &hex, &magnitude);
        if (!hex || negative) return false;
        // Moves the pattern down by 2^32: 0xffffffff is 4294967295, and less 4294967296 that is
        // -1.
        v -= int64_t{1} << 32;
    }
    *value = static_cast<int32_t>(v);
    return true;
}

std::string numberProblem(const std::string& word, int64_t low, int64_t high) {
    int64_t value = 0;
    if (parseInteger(word, low, high, &value)) return "";
    const size_t at = !word.empty() && (word[0] == '-' || word[0] == '+') ? 1 : 0;
    const std::string digits = word.substr(at);
    if (digits.size() > 1 && digits[0] == '0' && std::isdigit(static_cast<unsigned char>(digits[1])) &&
        digits.find_first_not_of("0123456789") == std::string::npos) {
        // Drops the zeros but keeps the last one of an all-zero word: "-010" suggests -10 and
        // "000" suggests 0.
        std::string plain = digits.substr(
                digits.find_first_not_of('0') == std::string::npos ? digits.size() - 1 : digits.find_first_not_of('0'));
        return "a number has no leading zeros (write " + word.substr(0, at) + plain + ")";
    }
    bool negative = false, hex = false;
    uint64_t magnitude = 0;
    // The word failed parseInteger above, so if split accepts it only the range can be at fault.
    if (!split(word, &negative, &hex, &magnitude)) {
        return digits.find('.') != std::string::npos ? "not a whole number" : "not a number";
    }
    return "out of range (" + std::to_string(low) + " to " + std::to_string(high) + ")";
}

std::string int32Problem(const std::string& word) {
    int32_t value = 0;
    if (parseInt32(word, &value)) return "";
    const std::string why = numberProblem(word, INT32_MIN, INT32_MAX);
    // The prefix must match numberProblem's wording; its range is replaced because it omits the
    // hexadecimal patterns.
    return why.rfind("out of range", 0) == 0 ? "out of range (-2147483648 to 2147483647, or 0x80000000 to 0xffffffff)"
                                             : why;
}

}  // namespace tptools
