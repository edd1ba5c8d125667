#include "socket_path.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace hostbinder {
namespace {

// A directory for this user's sockets: made 0700 if missing; refused unless it is a real directory of this user
// that nobody else may write.
bool safeDirectory(const std::string& path) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::string registrySocketPath() {
    if (const char* path = std::getenv("BINDER_SOCKET"); path != nullptr && *path != '\0') return path;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string directory = runtime != nullptr && *runtime == '/'
                                    ? std::string(runtime) + "/hostbinder"
                                    : "/tmp/hostbinder-" + std::to_string(static_cast<unsigned>(geteuid()));
    if (!safeDirectory(directory)) return std::string();
    return directory + "/servicemanager";
}

}  // namespace hostbinder
