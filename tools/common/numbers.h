// The one number syntax of the tools' arguments, options and event scripts: an optional sign, then decimal digits
// without leading zeros or 0x and hexadecimal digits. Plain functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace tptools {

// How the syntax reads in a usage text.
constexpr const char* kNumberSyntax =
        "numbers: decimal (no leading zeros) or 0x hexadecimal, either with a sign; an int32 is -2147483648 to "
        "2147483647,\nor 0x80000000 to 0xffffffff as the 32-bit pattern (0xffffffff is -1)";

// word as a number from low to high; false for anything else (spaces, a leading zero, a bare sign or 0x).
bool parseInteger(const std::string& word, int64_t low, int64_t high, int64_t* value);

// word as an int32, a hexadecimal pattern above 0x7fffffff included.
bool parseInt32(const std::string& word, int32_t* value);

// Why word is not a number from low to high, for a message ("a number has no leading zeros (write 10)", "below
// the least, 0"); empty when it is one.
std::string numberProblem(const std::string& word, int64_t low, int64_t high);
// As numberProblem, for an int32.
std::string int32Problem(const std::string& word);

}  // namespace tptools
