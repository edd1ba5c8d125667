// The system calls the driver transport makes, behind one small interface so that tests and fuzz targets can
// stand in for the kernel: inject failures, short reads and any sequence of returns.
//
// Every function has the system call's contract: -1 (MAP_FAILED for mmap) with errno set on failure. The
// process's DriverIo is chosen before the device is first opened and lives for the rest of the process (or until
// a test replaces it with the runtime idle); any thread may call it.
#pragma once

#include <cstddef>

namespace hostbinder {

class DriverIo {
   public:
    virtual ~DriverIo() = default;
    virtual int open(const char* path, int flags) = 0;
    virtual int close(int fd) = 0;
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual void* mmap(size_t length, int prot, int flags, int fd) = 0;
    virtual int munmap(void* address, size_t length) = 0;
};

// The real system calls.
DriverIo& systemDriverIo();

}  // namespace hostbinder
