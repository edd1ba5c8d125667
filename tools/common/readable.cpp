/*
 * Limits a read to what FIONREAD reports, keeping the full request when that is nothing.
 */
#include "readable.h"

#include <sys/ioctl.h>

#include <algorithm>

namespace tptools {

size_t readableNow(int fd, size_t most) {
    int available = 0;
    if (ioctl(fd, FIONREAD, &available) != 0 || available <= 0) return most;
    return std::min(most, static_cast<size_t>(available));
}

}  // namespace tptools
