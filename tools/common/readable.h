// Reading a descriptor shared with another process without waiting on it.
#pragma once

#include <cstddef>

namespace tptools {

// How much a read of fd, once poll has said it is readable, may ask for and still return at once: what FIONREAD
// says is there, up to most; most when it says nothing (at the input's end, where a read returns 0 at once). A
// read may still wait when another reader of the same file takes the bytes first. Safe from any thread.
size_t readableNow(int fd, size_t most);

}  // namespace tptools
