// Where the registry's socket is over sockets: the one place that decides it, for the registry and its clients
// alike, so that both, started apart by one user, agree without configuration.
//
// The candidates, in order:
//   1. $BINDER_SOCKET, as given: the user's own choice, checked for its length only; nothing else is tried.
//   2. $XDG_RUNTIME_DIR/hostbinder, when XDG_RUNTIME_DIR is an absolute path.
//   3. /tmp/hostbinder-UID.
//   4. $HOME/.cache/hostbinder-HOST, when HOME is an absolute path; HOST is this machine's name, so that a home
//      shared between machines gives each machine a directory of its own.
// The socket is servicemanager in the first of 2-4 whose directory already holds one, else in the first whose
// directory is usable, made 0700 if missing (only its own last component, and .cache for 4). Usable: a real
// directory of this uid's that nobody else may write, reached only through directories of this uid or root that
// nobody else may write (sticky ones such as /tmp aside) and through links that such directories hold.
//
// Why this order: any uid can make /tmp/hostbinder-UID first and, /tmp being sticky, keep it; so a squatted one
// is passed over for the home, where only this uid or root can make anything. Looking for a socket before a
// directory keeps a registry that went on to the home findable after the squatter's directory goes (clients do
// not settle on a /tmp directory they could make now), and lets a second registry find the first.
#pragma once

#include <sys/types.h>

#include <string>

namespace hostbinder {

// What the choice depends on: the environment, and this process's euid and host name.
struct SocketPlaces {
    std::string binderSocket;  // $BINDER_SOCKET
    std::string runtimeDir;    // $XDG_RUNTIME_DIR
    std::string home;          // $HOME
    std::string tmp = "/tmp";  // where candidate 3 is
    std::string host;          // this machine's name, as a file name
    uid_t uid = 0;
};

// This process's places, read now.
SocketPlaces socketPlacesFromEnvironment();

struct SocketChoice {
    std::string path;     // the registry's socket; empty when no candidate can hold it
    std::string problem;  // when path is empty, why: each candidate's fault, then the settings that fix it
};

// Chooses the registry's socket from places, making the chosen directory when it is missing. Safe from any thread.
SocketChoice chooseRegistrySocket(const SocketPlaces& places);

// The registry's socket for this process now: chooseRegistrySocket(socketPlacesFromEnvironment()).path.
std::string registrySocketPath();

}  // namespace hostbinder
