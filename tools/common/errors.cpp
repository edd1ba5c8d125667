/*
 * Turns the runtime's numbers and failed registry requests into text for messages. The text
 * functions put the raw number after the runtime's name, while deviceProblem and noRegistry prefer
 * the reason the runtime gives for the failure and fall back to a fixed one. registryNote goes
 * further when the transport is sockets: it connects to the registry's socket, takes the
 * listener's pid from the kernel and describes that process's state.
 */
#include "errors.h"

#include <binder_host.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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

std::string transport() { return ABinderHost_transport(); }

namespace {

constexpr char kSockets[] = "sockets ";

// The registry's socket when this process uses sockets, else empty.
std::string registrySocket() {
    const std::string used = transport();
    // rfind from position 0 is a prefix test, and sizeof counts the terminating NUL, hence the
    // minus one: "sockets /run/x" yields "/run/x".
    return used.rfind(kSockets, 0) == 0 ? used.substr(sizeof kSockets - 1) : std::string();
}

// The runtime's reason for the registry call that just failed, or fallback when it has none.
std::string registryProblem(const char* fallback) {
    const std::string why = ABinderHost_registryProblem();
    return !why.empty() ? why : fallback;
}

}  // namespace

std::string noRegistry() { return registryProblem("no service registry answers (start servicemanager)"); }

std::string deviceProblem() { return registryProblem("neither a binder device nor the registry's socket can be used"); }

std::string registryNote() {
    const std::string socket = registrySocket();
    // A path that fills sun_path is refused because the copy below also needs room for its NUL.
    if (socket.empty() || socket.size() >= sizeof(sockaddr_un::sun_path)) return "";
    // A stopped listener still completes a connection into its backlog: its credentials name it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
    ucred peer{};
    socklen_t size = sizeof peer;
    // With the backlog full, the non-blocking connect fails at once instead of hanging, and the
    // note is then empty. A pid of 0 names no process to look up.
    const bool known = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                       getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid > 0;
    close(fd);
    if (!known) return "";
    std::string name;
    const int32_t state = processState(peer.pid, &name);
    return processNote(peer.pid, state, printable(name));
}

}  // namespace tptools
