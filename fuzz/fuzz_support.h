// What the fuzz targets share: reading an input front to back, stopping on a broken invariant, writing seeds.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tpfuzz {

// Prints what broke and aborts, so that libFuzzer keeps the input.
[[noreturn]] void fail(const char* file, int line, const std::string& what);
#define TPFUZZ_CHECK(condition, what)                                 \
    do {                                                              \
        if (!(condition)) ::tpfuzz::fail(__FILE__, __LINE__, (what)); \
    } while (false)

// The bytes of an input, read from the front; past the end every read gives zeros.
class Input {
   public:
    Input(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
    uint8_t byte() { return mPosition < mSize ? mData[mPosition++] : 0; }
    uint32_t u32();
    int32_t i32() { return static_cast<int32_t>(u32()); }
    // A length byte (up to maxLength), then that many bytes.
    std::string text(size_t maxLength);
    // What is left, which the next read would otherwise take.
    std::vector<uint8_t> rest();

   private:
    const uint8_t* mData;
    size_t mSize;
    size_t mPosition = 0;
};

// Builds an input the way Input reads it.
class InputWriter {
   public:
    InputWriter& byte(uint8_t value);
    InputWriter& u32(uint32_t value);
    InputWriter& i32(int32_t value) { return u32(static_cast<uint32_t>(value)); }
    InputWriter& text(const std::string& value);
    InputWriter& bytes(const std::vector<uint8_t>& value);
    const std::vector<uint8_t>& data() const { return mData; }

   private:
    std::vector<uint8_t> mData;
};

// A local binder of a class whose live objects are counted in *live, which must outlive it; its transactions
// succeed and do nothing. One strong reference for the caller.
AIBinder* newCountedBinder(int* live);

// The bytes of a parcel that holds no binder objects.
std::vector<uint8_t> bytesOf(const AParcel* parcel);

// Writes data to dir/name, stopping the process if it cannot.
void writeSeed(const std::string& dir, const std::string& name, const std::vector<uint8_t>& data);

// For LLVMFuzzerInitialize: with --write-seeds=DIR among the arguments, calls writeSeeds(DIR) and exits.
void handleWriteSeeds(int* argc, char*** argv, void (*writeSeeds)(const std::string& dir));

}  // namespace tpfuzz
