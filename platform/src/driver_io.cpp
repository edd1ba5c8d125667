/*
 * Passes each driver call straight to the kernel, leaving results and errno as the system set
 * them, through one shared object.
 */
#include "driver_io.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace hostbinder {
namespace {

class SystemDriverIo final : public DriverIo {
   public:
    int open(const char* path, int flags) override { return ::open(path, flags); }
    int close(int fd) override { return ::close(fd); }
    int ioctl(int fd, unsigned long request, void* arg) override { return ::ioctl(fd, request, arg); }
    void* mmap(size_t length, int prot, int flags, int fd) override {
        // The kernel picks the address, and the mapping starts at offset 0. The leading :: reaches
        // the system call instead of this member.
        return ::mmap(nullptr, length, prot, flags, fd, 0);
    }
    int munmap(void* address, size_t length) override { return ::munmap(address, length); }
};

}  // namespace

DriverIo& systemDriverIo() {
    // Never destroyed: pool threads may use it until the process ends.
    static DriverIo* const io = new SystemDriverIo;
    return *io;
}

}  // namespace hostbinder
