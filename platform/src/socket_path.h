// Where the registry's socket is over sockets, for the registry and its clients alike.
#pragma once

#include <string>

namespace hostbinder {

// The registry's socket: $BINDER_SOCKET, else servicemanager in $XDG_RUNTIME_DIR/hostbinder, else in
// /tmp/hostbinder-UID. Empty when no safe directory can be had for it.
std::string registrySocketPath();

}  // namespace hostbinder
