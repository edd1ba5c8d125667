// Counts heap allocations of this process: the benchmark binary replaces malloc and operator new.
#pragma once

#include <atomic>
#include <cstdint>

namespace tpbench {

// Allocations made by any thread while counting was on.
uint64_t allocations();
void countAllocations(bool on);

}  // namespace tpbench
