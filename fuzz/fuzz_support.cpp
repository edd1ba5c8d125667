/*
 * Turns raw fuzz bytes into typed values and back, and gives the targets counted binders, parcel
 * bytes and seed files. Input consumes its bytes from front to back, so the order of calls decides
 * what each value is, and InputWriter must append in that same order. A failed TPFUZZ_CHECK ends
 * in fail, which does not return, so code after a check can rely on its condition.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace tpfuzz {

void fail(const char* file, int line, const std::string& what) {
    std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what.c_str());
    std::abort();
}

// The first byte is the lowest: 01 02 00 00 gives 513.
uint32_t Input::u32() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(byte()) << (8 * i);
    return value;
}

std::string Input::text(size_t maxLength) {
    // The length byte wraps instead of being capped: with maxLength 10, a byte of 13 gives 13 % 11
    // = 2.
    size_t length = byte() % (maxLength + 1);
    std::string value;
    for (size_t i = 0; i < length; ++i) value.push_back(static_cast<char>(byte()));
    return value;
}

std::vector<uint8_t> Input::rest() {
    std::vector<uint8_t> left(mData + mPosition, mData + mSize);
    mPosition = mSize;
    return left;
}

InputWriter& InputWriter::byte(uint8_t value) {
    mData.push_back(value);
    return *this;
}

InputWriter& InputWriter::u32(uint32_t value) {
    for (int i = 0; i < 4; ++i) mData.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
}

InputWriter& InputWriter::text(const std::string& value) {
    // The length takes one byte, so value must be at most 255 bytes long.
    mData.push_back(static_cast<uint8_t>(value.size()));
    mData.insert(mData.end(), value.begin(), value.end());
    return *this;
}

InputWriter& InputWriter::bytes(const std::vector<uint8_t>& value) {
    mData.insert(mData.end(), value.begin(), value.end());
    return *this;
}

AIBinder* newCountedBinder(int* live) {
    // Defined once for the process. live is both the creation argument and the object's user data,
    // so both callbacks reach the caller's counter.
    static const AIBinder_Class* clazz = AIBinder_Class_define(
            "tpfuzz.Counted",
            [](void* counter) -> void* {
                ++*static_cast<int*>(counter);
                return counter;
            },
            [](void* counter) { --*static_cast<int*>(counter); },
            [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t { return STATUS_OK; });
    return AIBinder_new(clazz, live);
}

std::vector<uint8_t> bytesOf(const AParcel* parcel) {
    std::vector<uint8_t> data(static_cast<size_t>(AParcel_getDataSize(parcel)));
    TPFUZZ_CHECK(AParcel_marshal(parcel, data.data(), 0, data.size()) == STATUS_OK, "marshal a seed parcel");
    return data;
}

void writeSeed(const std::string& dir, const std::string& name, const std::vector<uint8_t>& data) {
    std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    TPFUZZ_CHECK(out.good(), "write the seed " + dir + "/" + name);
}

void handleWriteSeeds(int* argc, char*** argv, void (*writeSeeds)(const std::string& dir)) {
    static const char kFlag[] = "--write-seeds=";
    for (int i = 1; i < *argc; ++i) {
        if (std::strncmp((*argv)[i], kFlag, sizeof kFlag - 1) == 0) {
            // sizeof counts the terminator, so one less skips just the flag and leaves the
            // directory.
            writeSeeds((*argv)[i] + sizeof kFlag - 1);
            std::exit(0);
        }
    }
}

}  // namespace tpfuzz
