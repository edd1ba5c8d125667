/*
 * Settles on one path for the registry's socket by walking each possible directory component by
 * component and checking who could have changed it. The environment, euid and host name are
 * gathered into a SocketPlaces, from which candidates() builds an ordered list that keeps
 * impossible entries along with their fault. Unless BINDER_SOCKET decides, chooseRegistrySocket
 * goes over that list twice: first changing nothing on disk, to find an existing socket, then
 * allowing missing directories to be made. usableDirectory does the checking in both passes, and
 * its reasons for refusing end up in the problem text.
 */
#include "socket_path.h"

#include <errno.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

namespace hostbinder {
namespace {

constexpr char kSocketName[] = "servicemanager";
// A file socket's path and its terminating zero byte fit in sun_path.
constexpr size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;
// Links followed on the way to one directory, as the kernel allows.
constexpr int kMaxLinks = 40;

// An unset variable and one set to nothing both come back empty, so callers treat them alike.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The mask drops the file type but keeps the sticky bit, so /tmp typically shows as 1777.
std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The walk starts at "/", so a slash is added only where there is none: "/" and "tmp" give "/tmp",
// not "//tmp".
std::string joined(const std::string& directory, const std::string& name) {
    return !directory.empty() && directory.back() == '/' ? directory + name : directory + "/" + name;
}

// One component on the way to a directory.
struct Step {
    std::string name;
    bool makeable;  // may be made when missing
    bool last;      // the directory itself
};

// Puts path's components in front of the steps still to be walked, so a link's target is followed
// before what came after the link. Only the final `makeable` names may be made: for
// /tmp/hostbinder-1000 with 1, index 1 qualifies (1 + 1 >= 2) and tmp does not (0 + 1 < 2).
void pushComponents(const std::string& path, std::deque<Step>* steps, size_t makeable, bool hasLast) {
    std::vector<std::string> names;
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string name = path.substr(start, end - start);
        // Doubled or trailing slashes and "." name nothing new. ".." stays, since its meaning
        // depends on the links before it.
        if (!name.empty() && name != ".") names.push_back(name);
        start = end + 1;
    }
    // Goes backwards because each push_front lands ahead of the one before, which leaves the names
    // in path order.
    for (size_t i = names.size(); i-- > 0;) {
        const bool last = hasLast && i + 1 == names.size();
        steps->push_front(Step{names[i], i + makeable >= names.size(), last});
    }
}

// "PATH belongs to uid N, not UID" (or root, where root's are trusted too).
std::string ownerFault(const std::string& path, uid_t owner, uid_t uid, bool orRoot) {
    return path + " belongs to uid " + std::to_string(owner) + ", not " + std::to_string(uid) +
           (orRoot && uid != 0 ? " or root" : "");
}

// A directory on the way: only root or uid may have put what it holds there (a sticky one lets others add
// entries, but not replace those of root or uid, which are all that is followed).
bool trustedOnTheWay(const std::string& path, const struct stat& info, uid_t uid, std::string* why) {
    if (info.st_uid != uid && info.st_uid != 0) {
        *why = ownerFault(path, info.st_uid, uid, true);
        return false;
    }
    // Mode 1777 passes and 0777 does not, even when root owns the directory.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
        *why = path + " may be written by group or others (mode " + modeText(info.st_mode) + ")";
        return false;
    }
    return true;
}

// Walks to directory (absolute) from the root, following links, and making its last `makeable` components
// (mode 0700) when make is set. True when it is usable (see socket_path.h); else *why names what is not.
bool usableDirectory(const std::string& directory, size_t makeable, uid_t uid, bool make, std::string* why) {
    std::deque<Step> steps;
    pushComponents(directory, &steps, makeable, true);
    std::string at = "/";
    struct stat info;
    if (lstat("/", &info) != 0) {
        *why = "/ cannot be looked at: " + std::string(std::strerror(errno));
        return false;
    }
    // The root is never a step of its own, so it is checked before the walk.
    if (!trustedOnTheWay("/", info, uid, why)) return false;
    int links = 0;
    while (!steps.empty()) {
        const Step step = steps.front();
        steps.pop_front();
        std::string next;
        if (step.name == "..") {
            // `at` holds only real directories already passed, never a link, so cutting its last
            // name gives the true parent. "/a/b" becomes "/a", and both "/a" and "/" become "/".
            next = at.substr(0, std::max<size_t>(at.rfind('/'), 1));
        } else {
            next = joined(at, step.name);
        }
        if (lstat(next.c_str(), &info) != 0) {
            const int error = errno;
            if (error != ENOENT || !make || !step.makeable) {
                *why = next + (error == ENOENT ? " does not exist"
                                               : " cannot be looked at: " + std::string(std::strerror(error)));
                return false;
            }
            // EEXIST means another process made the entry since the lstat. The walk goes on, and
            // the second lstat subjects whatever is there now to the same checks as any other
            // entry.
            if (mkdir(next.c_str(), 0700) != 0 && errno != EEXIST) {
                *why = next + " cannot be made: " + std::strerror(errno);
                return false;
            }
            if (lstat(next.c_str(), &info) != 0) {
                *why = next + " cannot be looked at: " + std::strerror(errno);
                return false;
            }
        }
        if (S_ISLNK(info.st_mode)) {
            if (step.last) {
                *why = next + " is a symbolic link";
                return false;
            }
            // A sticky directory lets anyone add a link, so the link's own owner counts too.
            if (info.st_uid != uid && info.st_uid != 0) {
                *why = ownerFault(next, info.st_uid, uid, true);
                return false;
            }
            // Counts links over the whole walk, so a loop of links ends at the 41st.
            if (++links > kMaxLinks) {
                *why = next + " is more than " + std::to_string(kMaxLinks) + " links on the way";
                return false;
            }
            char target[PATH_MAX];
            const ssize_t length = readlink(next.c_str(), target, sizeof target - 1);
            if (length <= 0) {
                *why = next + " cannot be read: " + std::strerror(errno);
                return false;
            }
            const std::string to(target, static_cast<size_t>(length));
            pushComponents(to, &steps, 0, false);
            // A relative target continues from the link's own directory, still in `at`. With
            // /var/run linking to /run, walking /var/run/u leaves the steps run and u and restarts
            // at "/", so the target's components are checked as well.
            if (to[0] == '/') at = "/";
            continue;
        }
        if (!S_ISDIR(info.st_mode)) {
            *why = next + " is not a directory";
            return false;
        }
        // The directory itself is held to more than those above it: root's ownership is not enough
        // for another uid, and a sticky bit does not excuse write permission for others.
        if (step.last) {
            if (info.st_uid != uid) {
                *why = ownerFault(next, info.st_uid, uid, false);
                return false;
            }
            if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
                *why = next + " may be written by group or others (mode " + modeText(info.st_mode) + ")";
                return false;
            }
        } else if (!trustedOnTheWay(next, info, uid, why)) {
            return false;
        }
        at = next;
    }
    return true;
}

// A directory that may hold the registry's socket, with how many of its last components may be made.
struct Candidate {
    std::string directory;
    size_t makeable;
    std::string fault;  // set when it cannot be a candidate at all
};

std::vector<Candidate> candidates(const SocketPlaces& places) {
    std::vector<Candidate> list;
    if (!places.runtimeDir.empty() && places.runtimeDir[0] == '/') {
        list.push_back({joined(places.runtimeDir, "hostbinder"), 1, ""});
    }
    list.push_back({joined(places.tmp, "hostbinder-" + std::to_string(static_cast<unsigned>(places.uid))), 1, ""});
    const std::string home = "hostbinder-" + places.host;
    if (!places.home.empty() && places.home[0] == '/') {
        // Both .cache and the directory below it may be made, but a missing home is a fault.
        list.push_back({joined(joined(places.home, ".cache"), home), 2, ""});
    } else {
        // Kept in the list without a directory so that its fault is reported; both passes skip it.
        list.push_back({"", 0,
                        "no $HOME/.cache/" + home + " (HOME is " +
                                (places.home.empty() ? "not set)" : "not an absolute path)")});
    }
    for (Candidate& candidate : list) {
        const std::string socket = joined(candidate.directory, kSocketName);
        // Checked before any walk, so no directory is made for a socket path that could not be
        // bound.
        if (candidate.fault.empty() && socket.size() > kMaxSocketPath) {
            candidate.fault = socket + " is too long for a socket (" + std::to_string(socket.size()) +
                              " bytes, at most " + std::to_string(kMaxSocketPath) + ")";
        }
    }
    return list;
}

}  // namespace

SocketPlaces socketPlacesFromEnvironment() {
    SocketPlaces places;
    places.binderSocket = environment("BINDER_SOCKET");
    places.runtimeDir = environment("XDG_RUNTIME_DIR");
    places.home = environment("HOME");
    places.uid = geteuid();
    char host[HOST_NAME_MAX + 1] = {};
    // The last byte stays zero even if the name is cut short.
    if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    for (const char* c = host; *c != '\0'; ++c) {
        // Replacing other characters, a slash above all, keeps the name within one path component:
        // "my host" becomes "my_host".
        const bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                           *c == '.' || *c == '-' || *c == '_';
        places.host += plain ? *c : '_';
    }
    if (places.host.empty()) places.host = "localhost";
    return places;
}

SocketChoice chooseRegistrySocket(const SocketPlaces& places) {
    SocketChoice choice;
    // A setting that is too long ends the choice with a problem instead of falling back to the
    // candidates.
    if (!places.binderSocket.empty()) {
        if (places.binderSocket.size() <= kMaxSocketPath) {
            choice.path = places.binderSocket;
        } else {
            choice.problem = "BINDER_SOCKET is too long for a socket (" + std::to_string(places.binderSocket.size()) +
                             " bytes, at most " + std::to_string(kMaxSocketPath) + ")";
        }
        return choice;
    }
    const std::vector<Candidate> list = candidates(places);
    std::string why;
    for (const Candidate& candidate : list) {
        struct stat info;
        const std::string socket = joined(candidate.directory, kSocketName);
        // The socket is looked for only once its directory has passed. It need not answer: one
        // left behind by an ended registry is chosen too.
        if (candidate.fault.empty() && usableDirectory(candidate.directory, 0, places.uid, false, &why) &&
            lstat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
            choice.path = socket;
            return choice;
        }
    }
    for (const Candidate& candidate : list) {
        std::string fault = candidate.fault;
        if (fault.empty()) {
            why.clear();
            if (usableDirectory(candidate.directory, candidate.makeable, places.uid, true, &why)) {
                choice.path = joined(candidate.directory, kSocketName);
                // Faults of earlier candidates no longer matter once a later one works.
                choice.problem.clear();
                return choice;
            }
            // The fault of an entry on the way is told with the candidate it stops.
            fault = why.rfind(candidate.directory + " ", 0) == 0 ? why : candidate.directory + ": " + why;
        }
        choice.problem += fault + "; ";
    }
    choice.problem += "set XDG_RUNTIME_DIR or BINDER_SOCKET";
    return choice;
}

// Drops the reason for a failure, so a caller that must explain an empty path needs
// chooseRegistrySocket. This call too may make a directory.
std::string registrySocketPath() { return chooseRegistrySocket(socketPlacesFromEnvironment()).path; }

}  // namespace hostbinder
