// Counts heap allocations of this process: the benchmark binary replaces malloc and operator new.
#pragma once

#include <atomic>
#include <cstdint>

namespace tpbench {

// Allocations made so far by any thread.
uint64_t allocations();

}  // namespace tpbench
