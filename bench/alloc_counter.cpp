/*
 * Replaces the C allocation functions and the C++ new and delete operators of the process, so that
 * heap allocations can be counted between two points. Each allocating C function takes its memory
 * from glibc's own __libc_ entry and passes the pointer through counted; the operators go through
 * malloc or aligned_alloc, so one new counts once. Frees are not counted. The total is not reset:
 * a caller switches counting on, reads allocations() before and after the work, and subtracts.
 */
#include "alloc_counter.h"

#include <cerrno>
#include <cstdlib>
#include <new>

// The replacements below must reach the allocator by these names: a call to plain malloc from here
// would come back to the replacement and recurse without end.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* memory, size_t size);
extern "C" void* __libc_memalign(size_t alignment, size_t size);
extern "C" void* __libc_valloc(size_t size);
extern "C" void* __libc_pvalloc(size_t size);
extern "C" void __libc_free(void* memory);

namespace {
// Counting is switched on only while allocations are measured: a counter shared by every thread would
// otherwise serialise the threads of the throughput benchmarks on its cache line.
std::atomic<bool> gCounting{false};
std::atomic<uint64_t> gAllocations{0};
// The pointer is passed on unchecked, so a failed request counts like a successful one. Relaxed
// order is enough, since the count guards no other memory.
void* counted(void* memory) {
    if (gCounting.load(std::memory_order_relaxed)) gAllocations.fetch_add(1, std::memory_order_relaxed);
    return memory;
}
}  // namespace

namespace tpbench {
uint64_t allocations() { return gAllocations.load(std::memory_order_relaxed); }
void countAllocations(bool on) { gCounting.store(on, std::memory_order_relaxed); }
}  // namespace tpbench

// Interposed for the whole process, the shared libraries included.
extern "C" void* malloc(size_t size) { return counted(__libc_malloc(size)); }
extern "C" void* calloc(size_t count, size_t size) { return counted(__libc_calloc(count, size)); }
// Counts one, whether the block moves or grows in place.
extern "C" void* realloc(void* memory, size_t size) { return counted(__libc_realloc(memory, size)); }
extern "C" void free(void* memory) { __libc_free(memory); }
extern "C" int posix_memalign(void** out, size_t alignment, size_t size) {
    *out = counted(__libc_memalign(alignment, size));
    return *out == nullptr ? ENOMEM : 0;
}
extern "C" void* aligned_alloc(size_t alignment, size_t size) { return counted(__libc_memalign(alignment, size)); }
extern "C" void* memalign(size_t alignment, size_t size) { return counted(__libc_memalign(alignment, size)); }
extern "C" void* valloc(size_t size) { return counted(__libc_valloc(size)); }
extern "C" void* pvalloc(size_t size) { return counted(__libc_pvalloc(size)); }

void* operator new(size_t size) {
    void* memory = malloc(size);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* memory) noexcept { free(memory); }
void operator delete[](void* memory) noexcept { free(memory); }
// The size is not needed: the free underneath finds the block from its pointer alone, aligned
// blocks included.
void operator delete(void* memory, size_t) noexcept { free(memory); }
void operator delete[](void* memory, size_t) noexcept { free(memory); }
void* operator new(size_t size, std::align_val_t alignment) {
    void* memory = aligned_alloc(static_cast<size_t>(alignment), size);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}
void* operator new[](size_t size, std::align_val_t alignment) { return operator new(size, alignment); }
void operator delete(void* memory, std::align_val_t) noexcept { free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { free(memory); }
void operator delete(void* memory, size_t, std::align_val_t) noexcept { free(memory); }
void operator delete[](void* memory, size_t, std::align_val_t) noexcept { free(memory); }
