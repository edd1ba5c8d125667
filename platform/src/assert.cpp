// The runtime's assertion call. The line is built in a stack buffer, so that a failing process needs no heap
// to report, and goes out in one write(2), so that it cannot interleave with other output.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include "ndk_assert.h"

namespace {

class Line {
   public:
    void append(const char* text) {
        if (text == nullptr) return;
        while (*text != '\0' && mLength < kCapacity - 1) mBuffer[mLength++] = *text++;
    }
    void append(int value) {
        char digits[12];
        size_t count = 0;
        // Negated as unsigned, so that INT_MIN has a magnitude too.
        unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
        do {
            digits[count++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (value < 0) digits[count++] = '-';
        while (count > 0 && mLength < kCapacity - 1) mBuffer[mLength++] = digits[--count];
    }
    // The newline always fits: append keeps one byte for it.
    void finish() { mBuffer[mLength++] = '\n'; }
    const char* data() const { return mBuffer; }
    size_t length() const { return mLength; }

   private:
    static constexpr size_t kCapacity = 4096;
    char mBuffer[kCapacity];
    size_t mLength = 0;
};

}  // namespace

namespace ndk {

void __assert(const char* file, int line, const char* message) {
    Line text;
    text.append(file);
    text.append(":");
    text.append(line);
    text.append(": ");
    text.append(message);
    text.finish();
    while (::write(STDERR_FILENO, text.data(), text.length()) < 0 && errno == EINTR) {
    }
    std::abort();
}

}  // namespace ndk
