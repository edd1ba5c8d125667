// The incoming transactions of one interface, fuzzed: any code, any request bytes after the interface token,
// any answer of the implementation, sent with AIBinder_transact to the local binder of a recording
// implementation.
//
// Input: a code selector, a mode (flags and how the token is written), the implementation's answer and results,
// an optional binder object with the word index it goes to, then the request's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "wire.h"

namespace tpfuzz {

int fuzzStub(Family family, const uint8_t* data, size_t size);
void writeStubSeeds(Family family, const std::string& dir);

}  // namespace tpfuzz
