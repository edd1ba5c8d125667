// The allocation pair of shared-owned interface objects.
#include <android/binder_interface_utils.h>

#include <cstdlib>
#include <new>

namespace ndk {

void* SharedRefBase::operator new(size_t size) {
    void* memory = std::malloc(size);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}

void SharedRefBase::operator delete(void* memory) { std::free(memory); }

}  // namespace ndk
