// Values read from and written to unaligned bytes, as the wire formats lay them out (host order, little-endian).
#pragma once

#include <cstdint>
#include <cstring>

namespace hostbinder {

template <typename T>
T load(const uint8_t* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

template <typename T>
void store(uint8_t* at, const T& value) {
    std::memcpy(at, &value, sizeof value);
}

}  // namespace hostbinder
