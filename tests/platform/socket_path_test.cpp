// Where the registry's socket goes over sockets: each candidate directory refused for what another uid could have
// done to it (its owner, its mode, a link, what is on the way to it), the next one taken, a socket already held by
// a later candidate found before an earlier directory is made, and the reasons told when no candidate is usable.
// The candidates are pointed into a directory of the test's own; the cases that need another uid's files run as
// root only.
#include "socket_path.h"

#include <android/binder_auto_utils.h>
#include <android/binder_manager.h>
#include <binder_host.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using hostbinder::chooseRegistrySocket;
using hostbinder::SocketChoice;
using hostbinder::SocketPlaces;

constexpr uid_t kOther = 65534;  // the squatter, when the test runs as root

// A tree of the test's own, removed at the end: tmp (sticky and open to all, as /tmp is, when the test is root)
// and home (private), with the places pointed at them.
class Tree {
   public:
    Tree() {
        char pattern[] = "/tmp/socket-path-test.XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        mRoot = pattern;
        chmod(mRoot.c_str(), 0755);
        makeDirectory("tmp", root() ? 01777 : 0700);
        makeDirectory("home", 0700);
        places.tmp = path("tmp");
        places.home = path("home");
        places.host = "box";
        places.uid = geteuid();
    }
    ~Tree() {
        if (!mRoot.empty()) std::system(("rm -rf '" + mRoot + "'").c_str());
    }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    static bool root() { return geteuid() == 0; }
    bool made() const { return !mRoot.empty(); }
    std::string path(const std::string& relative) const { return mRoot + "/" + relative; }
    std::string squatted() const { return "tmp/hostbinder-" + std::to_string(places.uid); }
    std::string fallback() const { return "home/.cache/hostbinder-box"; }

    void makeDirectory(const std::string& relative, mode_t mode, uid_t owner = geteuid()) {
        const std::string at = path(relative);
        ASSERT_EQ(mkdir(at.c_str(), 0700), 0) << at;
        ASSERT_EQ(chmod(at.c_str(), mode), 0);
        ASSERT_EQ(chown(at.c_str(), owner, static_cast<gid_t>(-1)), 0);
    }
    void makeLink(const std::string& relative, const std::string& target) {
        ASSERT_EQ(symlink(target.c_str(), path(relative).c_str()), 0);
    }
    void makeFile(const std::string& relative) {
        const int fd = creat(path(relative).c_str(), 0600);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    // A socket file, as a registry that has listened there leaves.
    void makeSocket(const std::string& relative) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string at = path(relative);
        std::strncpy(address.sun_path, at.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << at;
        close(fd);
    }
    // "{root}", "{uid}" and "{home}" in text replaced by the tree's root, the places' uid and home.
    std::string expand(std::string text) const {
        const std::pair<std::string, std::string> tokens[] = {
                {"{root}", mRoot}, {"{uid}", std::to_string(places.uid)}, {"{home}", places.home}};
        for (const auto& [token, value] : tokens) {
            for (size_t at; (at = text.find(token)) != std::string::npos;) text.replace(at, token.size(), value);
        }
        return text;
    }

    SocketPlaces places;

   private:
    std::string mRoot;
};

struct Case {
    const char* what;
    bool needsRoot;
    std::function<void(Tree&)> setUp;
    const char* path;     // the socket chosen, with {root} and {uid}; empty for none
    const char* problem;  // the reasons told, likewise
    const char* notMade;  // a directory that must not be there after, likewise; empty for none
};

TEST(RegistrySocketPlaces, EachCandidateIsTakenOnlyWhenOnlyThisUidCanHaveMadeIt) {
    const char* const tmp = "{root}/tmp/hostbinder-{uid}/servicemanager";
    const char* const home = "{root}/home/.cache/hostbinder-box/servicemanager";
    const char* const noSquat = "{root}/tmp/hostbinder-{uid}";
    const char* const noHome = "{root}/home/.cache/hostbinder-box";
    const std::vector<Case> cases = {
            {"nothing there yet: the directory in tmp is made", false, [](Tree&) {}, tmp, "", noHome},
            {"a directory in tmp of this uid's", false, [](Tree& t) { t.makeDirectory(t.squatted(), 0700); }, tmp, "",
             noHome},
            {"another uid made it first", true, [](Tree& t) { t.makeDirectory(t.squatted(), 0700, kOther); }, home, "",
             ""},
            {"others may write it", false, [](Tree& t) { t.makeDirectory(t.squatted(), 0777); }, home, "", ""},
            {"its group may write it", false, [](Tree& t) { t.makeDirectory(t.squatted(), 0770); }, home, "", ""},
            {"a link to a private directory", false,
             [](Tree& t) {
                 t.makeDirectory("private", 0700);
                 t.makeLink(t.squatted(), t.path("private"));
             },
             home, "", ""},
            {"a file", false, [](Tree& t) { t.makeFile(t.squatted()); }, home, "", ""},
            {"the home's .cache a relative link to a private directory", false,
             [](Tree& t) {
                 t.makeDirectory(t.squatted(), 0777);
                 t.makeDirectory("elsewhere", 0700);
                 t.makeLink("home/.cache", "../elsewhere");
             },
             home, "", ""},
            {"the runtime directory comes first", false,
             [](Tree& t) {
                 t.makeDirectory("run", 0700);
                 t.places.runtimeDir = t.path("run/");
             },
             "{root}/run/hostbinder/servicemanager", "", noSquat},
            {"a runtime directory of another uid's is passed over", true,
             [](Tree& t) {
                 t.makeDirectory("run", 0700, kOther);
                 t.places.runtimeDir = t.path("run");
             },
             tmp, "", ""},
            {"the squatter's directory went after a registry took the home: it is not made again", false,
             [](Tree& t) {
                 t.makeDirectory("home/.cache", 0700);
                 t.makeDirectory(t.fallback(), 0700);
                 t.makeSocket(t.fallback() + "/servicemanager");
             },
             home, "", noSquat},
            {"a socket in an earlier candidate comes first", false,
             [](Tree& t) {
                 for (const std::string& at : {t.squatted(), std::string("home/.cache"), t.fallback()}) {
                     t.makeDirectory(at, 0700);
                     if (at != "home/.cache") t.makeSocket(at + "/servicemanager");
                 }
             },
             tmp, "", ""},
            {"a socket in a directory others may write is no registry's", false,
             [](Tree& t) {
                 t.makeDirectory("home/.cache", 0700);
                 t.makeDirectory(t.fallback(), 0700);
                 t.makeSocket(t.fallback() + "/servicemanager");
                 chmod(t.path(t.fallback()).c_str(), 0777);
             },
             tmp, "", ""},
            {"BINDER_SOCKET is taken as it is", false,
             [](Tree& t) { t.places.binderSocket = t.path("anywhere/servicemanager"); },
             "{root}/anywhere/servicemanager", "", noSquat},
            {"BINDER_SOCKET too long for a socket", false,
             [](Tree& t) { t.places.binderSocket = "/" + std::string(107, 's'); }, "",
             "BINDER_SOCKET is too long for a socket (108 bytes, at most 107)", noSquat},
            {"squatted, with no home", true,
             [](Tree& t) {
                 t.makeDirectory(t.squatted(), 0700, kOther);
                 t.places.home = t.path("missing");
             },
             "",
             "{root}/tmp/hostbinder-{uid} belongs to uid 65534, not {uid}; {root}/missing/.cache/hostbinder-box: "
             "{root}/missing does not exist; set XDG_RUNTIME_DIR or BINDER_SOCKET",
             ""},
            {"squatted, HOME not set", true,
             [](Tree& t) {
                 t.makeDirectory(t.squatted(), 0700, kOther);
                 t.places.home.clear();
             },
             "",
             "{root}/tmp/hostbinder-{uid} belongs to uid 65534, not {uid}; no $HOME/.cache/hostbinder-box (HOME is "
             "not set); set XDG_RUNTIME_DIR or BINDER_SOCKET",
             noHome},
            {"squatted, and the home's .cache another uid's", true,
             [](Tree& t) {
                 t.makeDirectory(t.squatted(), 0700, kOther);
                 t.makeDirectory("home/.cache", 0700, kOther);
             },
             "",
             "{root}/tmp/hostbinder-{uid} belongs to uid 65534, not {uid}; {root}/home/.cache/hostbinder-box: "
             "{root}/home/.cache belongs to uid 65534, not {uid}; set XDG_RUNTIME_DIR or BINDER_SOCKET",
             noHome},
            {"open to others, and a home its group may write", false,
             [](Tree& t) {
                 t.makeDirectory(t.squatted(), 0777);
                 chmod(t.path("home").c_str(), 0770);
             },
             "",
             "{root}/tmp/hostbinder-{uid} may be written by group or others (mode 0777); "
             "{root}/home/.cache/hostbinder-box: {root}/home may be written by group or others (mode 0770); set "
             "XDG_RUNTIME_DIR or BINDER_SOCKET",
             "{root}/home/.cache"},
            {"a link, and the home's .cache a link into a directory others may write", false,
             [](Tree& t) {
                 t.makeDirectory("private", 0700);
                 t.makeLink(t.squatted(), t.path("private"));
                 t.makeDirectory("open", 0777);
                 t.makeLink("home/.cache", t.path("open"));
             },
             "",
             "{root}/tmp/hostbinder-{uid} is a symbolic link; {root}/home/.cache/hostbinder-box: {root}/open may be "
             "written by group or others (mode 0777); set XDG_RUNTIME_DIR or BINDER_SOCKET",
             "{root}/open/hostbinder-box"},
            {"open to others, and the home's .cache a link to itself", false,
             [](Tree& t) {
                 t.makeDirectory(t.squatted(), 0777);
                 t.makeLink("home/.cache", "../home/.cache");
             },
             "",
             "{root}/tmp/hostbinder-{uid} may be written by group or others (mode 0777); "
             "{root}/home/.cache/hostbinder-box: {root}/home/.cache is more than 40 links on the way; set "
             "XDG_RUNTIME_DIR or BINDER_SOCKET",
             ""},
            {"a file in tmp, and a home too long for a socket", false,
             [](Tree& t) {
                 t.makeFile(t.squatted());
                 t.places.home = "/" + std::string(80, 'h');
             },
             "",
             "{root}/tmp/hostbinder-{uid} is not a directory; {home}/.cache/hostbinder-box/servicemanager is too long "
             "for a socket (118 bytes, at most 107); set XDG_RUNTIME_DIR or BINDER_SOCKET",
             ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !Tree::root()) continue;
        Tree t;
        ASSERT_TRUE(t.made());
        c.setUp(t);
        const SocketChoice choice = chooseRegistrySocket(t.places);
        EXPECT_EQ(choice.path, t.expand(c.path));
        EXPECT_EQ(choice.problem, t.expand(c.problem));
        if (*c.notMade != '\0') {
            struct stat absent;
            EXPECT_NE(lstat(t.expand(c.notMade).c_str(), &absent), 0) << t.expand(c.notMade) << " was made";
        }
        // The chosen directory is there, this uid's alone.
        if (choice.path.empty() || !t.places.binderSocket.empty()) continue;
        const std::string directory = choice.path.substr(0, choice.path.rfind('/'));
        struct stat info;
        ASSERT_EQ(stat(directory.c_str(), &info), 0) << directory;
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_uid, t.places.uid);
        EXPECT_EQ(info.st_mode & 077, 0u);
    }
}

// The runtime over sockets, whatever devices this machine has: set before it first looks.
const bool kSocketsForced = setenv("BINDER_TRANSPORT", "socket", 1) == 0;

// A class whose objects answer every call with success: the registry this process becomes.
const AIBinder_Class* answeringClass() {
    static const AIBinder_Class* clazz = AIBinder_Class_define(
            "test.socket_path.Registry", [](void* args) { return args; }, [](void*) {},
            [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t { return STATUS_OK; });
    return clazz;
}

// A socket of the test's own listening at path (in place of what is there): its connections are taken by the
// kernel and never answered.
int listenAt(const std::string& path) {
    unlink(path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0) {
        return -1;
    }
    return fd;
}

// The runtime reads the places from the environment (an empty setting counting as none); every registry call
// that cannot reach a registry there fails at once and tells why, the lookups that wait for a name included, and
// one that reaches it empties the reason.
TEST(RegistrySocketPlaces, TheRuntimeChoosesFromTheEnvironmentAndSaysWhyNoRegistryIsReached) {
    ASSERT_TRUE(kSocketsForced);
    Tree t;
    ASSERT_TRUE(t.made());
    t.makeDirectory("run", 0700);
    setenv("XDG_RUNTIME_DIR", t.path("run").c_str(), 1);
    setenv("BINDER_SOCKET", "", 1);
    const std::string socket = t.path("run/hostbinder/servicemanager");
    EXPECT_EQ(hostbinder::registrySocketPath(), socket);
    EXPECT_STREQ(ABinderHost_registryProblem(), "");
    const std::string none = "no service registry listens on " + socket + " (start servicemanager)";
    const std::string self = "the service registry on " + socket + " (pid " + std::to_string(getpid()) + ")";
    int listener = -1;
    std::thread closer;
    struct Case {
        const char* what;
        std::function<void()> setUp;
        binder_status_t status;
        std::string problem;
    };
    const std::vector<Case> cases = {
            {"no socket", [] {}, STATUS_DEAD_OBJECT, none},
            {"the socket of a registry that has ended", [&] { close(listenAt(socket)); }, STATUS_DEAD_OBJECT, none},
            {"a listener that never answers (a stopped registry)", [&] { listener = listenAt(socket); },
             STATUS_DEAD_OBJECT, self + " did not answer within 5 s"},
            {"a listener that closes what it accepts",
             [&] {
                 close(listener);
                 listener = listenAt(socket);
                 closer = std::thread([&] { close(accept(listener, nullptr, nullptr)); });
             },
             STATUS_DEAD_OBJECT, self + " closed the connection without answering"},
            {"no directory can hold it",
             [&] {
                 close(listener);
                 listener = -1;
                 setenv("BINDER_SOCKET", ("/" + std::string(120, 's')).c_str(), 1);
             },
             STATUS_NO_INIT, "BINDER_SOCKET is too long for a socket (121 bytes, at most 107)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.setUp();
        EXPECT_EQ(ABinderHost_pingServiceManager(), c.status);
        EXPECT_EQ(ABinderHost_registryProblem(), c.problem);
        if (closer.joinable()) closer.join();
        if (listener >= 0) continue;  // each lookup would wait out another handshake
        // Nothing can register a name without a registry: neither lookup waits for one (getService would for
        // 5 s, waitForService for ever).
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(AServiceManager_waitForService("tp.none"), nullptr);
        EXPECT_EQ(AServiceManager_getService("tp.none"), nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
        EXPECT_EQ(ABinderHost_registryProblem(), c.problem);
    }
    unlink(socket.c_str());
    // Why the registry cannot listen, then a registry reached: the reason goes.
    ndk::SpAIBinder registry(AIBinder_new(answeringClass(), nullptr));
    EXPECT_EQ(ABinderHost_becomeContextManager(registry.get()), STATUS_NO_INIT);
    EXPECT_STREQ(ABinderHost_registryProblem(), "BINDER_SOCKET is too long for a socket (121 bytes, at most 107)");
    unsetenv("BINDER_SOCKET");
    ASSERT_EQ(ABinderHost_becomeContextManager(registry.get()), STATUS_OK);
    EXPECT_STREQ(ABinderHost_registryProblem(), "");
    EXPECT_EQ(ABinderHost_pingServiceManager(), STATUS_OK);
    EXPECT_STREQ(ABinderHost_registryProblem(), "");
    unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
