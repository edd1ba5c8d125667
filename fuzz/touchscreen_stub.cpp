// libFuzzer target: the incoming transactions of ITouchscreen (see stub_fuzzer.h). With --write-seeds=DIR it
// writes its seed corpus into DIR instead.
#include <string>

#include "fuzz_support.h"
#include "stub_fuzzer.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    tpfuzz::handleWriteSeeds(argc, argv,
                             [](const std::string& dir) { tpfuzz::writeStubSeeds(tpfuzz::Family::kTouchscreen, dir); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return tpfuzz::fuzzStub(tpfuzz::Family::kTouchscreen, data, size);
}
