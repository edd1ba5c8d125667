#include "errors.h"

#include <binder_host.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "printable.h"
#include "process_state.h"

namespace tptools {

const char* statusName(binder_status_t status) { return ABinderHost_statusName(status); }

const char* exceptionName(binder_exception_t exception) { return ABinderHost_exceptionName(exception); }

std::string statusText(binder_status_t status) {
    return std::string(statusName(status)) + " (" + std::to_string(status) + ")";
}

std::string exceptionText(binder_exception_t exception) {
    return std::string(exceptionName(exception)) + " (" + std::to_string(exception) + ")";
}

namespace {

constexpr char kSockets[] = "sockets ";

// The registry's socket when this process uses sockets, else empty.
std::string registrySocket() {
    const std::string used = transport();
    return used.rfind(kSockets, 0) == 0 ? used.substr(sizeof kSockets - 1) : std::string();
}

// "owner 0:0, mode 0600".
std::string ownerAndMode(const struct stat& info) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return "owner " + std::to_string(info.st_uid) + ":" + std::to_string(info.st_gid) + ", mode " + mode;
}

// Why socket cannot be connected to by this uid: the error a connection gets, and the entry in the way with its
// owner and mode (the socket itself, or the first directory on its path that this uid may not search).
std::string socketProblem(const std::string& socket) {
    std::string text = socket + " cannot be reached by uid " + std::to_string(geteuid());
    int error = ENAMETOOLONG;
    if (socket.size() < sizeof(sockaddr_un::sun_path)) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
        error = fd < 0                                                                          ? errno
                : connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0
                                                                                                : errno;
        if (fd >= 0) close(fd);
    }
    if (error == 0) return text;
    text += std::string(": ") + std::strerror(error);
    if (error != EACCES && error != EPERM) return text;
    for (size_t slash = socket.find('/', 1); slash != std::string::npos; slash = socket.find('/', slash + 1)) {
        const std::string directory = socket.substr(0, slash);
        struct stat info;
        if (access(directory.c_str(), X_OK) != 0 && stat(directory.c_str(), &info) == 0) {
            return text + " (" + directory + " may not be searched: " + ownerAndMode(info) + ")";
        }
    }
    struct stat info;
    if (stat(socket.c_str(), &info) == 0) text += " (" + ownerAndMode(info) + ")";
    return text;
}

}  // namespace

std::string transport() { return ABinderHost_transport(); }

std::string noRegistry() {
    if (transport().rfind(kSockets, 0) == 0) {
        const std::string socket = registrySocket();
        return "no service registry listens on " + (socket.empty() ? std::string("its socket") : socket) +
               " (start servicemanager)";
    }
    return "no service registry runs on the binder device (start servicemanager)";
}

std::string registryNote() {
    const std::string socket = registrySocket();
    if (socket.empty() || socket.size() >= sizeof(sockaddr_un::sun_path)) return "";
    // A stopped listener still completes a connection into its backlog: its credentials name it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
    ucred peer{};
    socklen_t size = sizeof peer;
    const bool known = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                       getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid > 0;
    close(fd);
    if (!known) return "";
    std::string name;
    const int32_t state = processState(peer.pid, &name);
    return processNote(peer.pid, state, printable(name));
}

std::string deviceProblem() {
    if (transport().rfind(kSockets, 0) == 0) {
        const std::string socket = registrySocket();
        if (socket.empty()) {
            const std::string problem = ABinderHost_registrySocketProblem();
            return !problem.empty() ? problem : "no directory of this user's alone can hold the registry's socket";
        }
        return socketProblem(socket);
    }
    // Neither transport: the runtime's description says why ($BINDER_TRANSPORT names none).
    if (transport().rfind("binder driver", 0) != 0) return transport();
    const char* device = std::getenv("BINDER_DEVICE");
    if (device == nullptr || *device == '\0') device = "/dev/binder";
    const std::string name = device;
    const int fd = open(device, O_RDWR | O_CLOEXEC);
    const int error = errno;
    if (fd >= 0) {
        close(fd);
        return name +
               " opens, but is not a binder device this runtime can use (another protocol version, or it "
               "cannot be mapped)";
    }
    if (error == ENOENT) return name + " does not exist: is the binder driver loaded?";
    std::string text = name + " cannot be opened by uid " + std::to_string(geteuid()) + ": " + std::strerror(error);
    struct stat info;
    if ((error == EACCES || error == EPERM) && stat(device, &info) == 0) text += " (" + ownerAndMode(info) + ")";
    return text;
}

}  // namespace tptools
