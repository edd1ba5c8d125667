// servicemanager: the service registry of one binder device, which it serves as the device's context manager.
// `servicemanager --help` lists the options (the limits per uid among them) and exit codes. It logs to standard
// error: each replacement of a live holder, and each name given back to an earlier holder.
#include <android/binder_process.h>
#include <binder_host.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "command_line.h"
#include "numbers.h"
#include "policy.h"
#include "registry.h"

namespace {

const char kUsage[] =
        "usage: servicemanager [OPTIONS]\n"
        "Serves the service registry as the context manager of a binder device, until the device stops serving;\n"
        "where no binder device can be used (or over --transport socket), on a Unix-domain socket instead.\n"
        "  --transport NAME  driver or socket (default: $BINDER_TRANSPORT, else the driver where a device is)\n"
        "  --device PATH     the binder device (default: $BINDER_DEVICE, else /dev/binder); implies the driver\n"
        "  --socket PATH     the registry's socket (default: $BINDER_SOCKET, else servicemanager in the first of\n"
        "                    $XDG_RUNTIME_DIR/hostbinder, /tmp/hostbinder-UID and $HOME/.cache/hostbinder-HOST\n"
        "                    that holds one, else in the first that is this user's alone); implies sockets\n"
        "  --policy FILE     which uids may register which names (lines 'UID NAME' or 'UID PREFIX*'); without it\n"
        "                    only root and the registry's own uid may register\n"
        "  --max-names-per-uid N    the most names one uid may hold, root too (default 256)\n"
        "  --max-holders-per-uid N  the most holders one uid may have over all its names, replaced holders\n"
        "                    included (default 512)\n"
        "  --max-linking-per-uid N  the most registrations of one uid that wait at once on linking to their\n"
        "                    services' deaths (default 8)\n"
        "                    A registration past a limit is refused (EX_SERVICE_SPECIFIC, naming the option);\n"
        "                    other uids are served on. Each limit is 1 to 1048576.\n"
        "  --ready-fd N      write one byte to descriptor N, then close it, once the registry serves\n"
        "  -h, --help        this text\n"
        "  -V, --version     the version\n"
        "An option's value follows it as the next word or after '=' (--socket=PATH).\n"
        "exit codes: 0 --help or --version, 1 the device or the manager role cannot be had (another context\n"
        "manager serves the device, say), 2 bad arguments or a bad policy\n";

int usageError(const std::string& why) {
    std::fputs(tptools::usageErrorText("servicemanager", why).c_str(), stderr);
    return 2;
}

// Takes a number from 1 to max into *target.
tptools::OptionParser::Take number(int64_t min, int64_t max, size_t* target) {
    return [min, max, target](const std::string& value, std::string* error) {
        int64_t n = 0;
        if (!tptools::parseInteger(value, min, max, &n)) {
            *error = "takes a number from " + std::to_string(min) + " to " + std::to_string(max) + ", not '" + value +
                     "': " + tptools::numberProblem(value, min, max);
            return false;
        }
        *target = static_cast<size_t>(n);
        return true;
    };
}

constexpr char kSockets[] = "sockets ";

bool overSockets() { return std::strncmp(ABinderHost_transport(), kSockets, sizeof kSockets - 1) == 0; }

// The device, or over sockets the registry's socket.
const char* deviceName() {
    if (overSockets()) return ABinderHost_transport() + sizeof kSockets - 1;
    const char* device = std::getenv("BINDER_DEVICE");
    return device != nullptr && *device != '\0' ? device : "/dev/binder";
}

// Pings the manager the device has; a manager that is stopped never answers, so the ping runs on a thread of its
// own and is given up after a second (the thread is left blocked; the process is about to exit).
binder_status_t pingManagerWithin(std::chrono::milliseconds limit, bool* answered) {
    struct Ping {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        binder_status_t status = STATUS_OK;
    };
    auto ping = std::make_shared<Ping>();
    std::thread([ping] {
        const binder_status_t status = ABinderHost_pingServiceManager();
        std::lock_guard<std::mutex> lock(ping->mutex);
        ping->status = status;
        ping->finished = true;
        ping->done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(ping->mutex);
    *answered = ping->done.wait_for(lock, limit, [&] { return ping->finished; });
    return ping->status;
}

// Becomes the device's manager. A manager that answers, or one that is stopped, is there to stay: refused at
// once. One whose process has ended is going away (the driver releases it after the exit), so that one is waited
// for, with growing pauses, for about five seconds.
int becomeManager(AIBinder* binder) {
    auto pause = std::chrono::milliseconds(25);
    for (int tries = 0;; ++tries) {
        const binder_status_t status = ABinderHost_becomeContextManager(binder);
        if (status == STATUS_OK) return 0;
        if (status != STATUS_ALREADY_EXISTS) {
            std::fprintf(stderr, "servicemanager: %s\n", ABinderHost_registryProblem());
            return 1;
        }
        bool answered = false;
        const binder_status_t ping = pingManagerWithin(std::chrono::seconds(1), &answered);
        if (!answered || ping != STATUS_DEAD_OBJECT) {
            std::fprintf(stderr, "servicemanager: %s already has a context manager (%s); exiting\n", deviceName(),
                         !answered ? "it does not answer: stopped?" : "another servicemanager serves it");
            return 1;
        }
        if (tries == 8) {
            std::fprintf(stderr, "servicemanager: the previous context manager of %s is still going away\n",
                         deviceName());
            return 1;
        }
        std::this_thread::sleep_for(pause);
        pause *= 2;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string policyPath;
    size_t readyFd = SIZE_MAX;
    bool help = false, version = false;
    servicemanager::Limits limits;
    tptools::Endpoint endpoint;
    // At this many names one uid holds hundreds of MiB of the registry: a larger limit would bound nothing.
    constexpr int64_t kMaxLimit = 1 << 20;
    tptools::OptionParser options;
    options.flag("help", 'h', &help).flag("version", 'V', &version);
    tptools::addEndpointOptions(&options, &endpoint);
    options.value("policy", 0, tptools::nonEmptyInto(&policyPath, "a file"))
            .value("max-names-per-uid", 0, number(1, kMaxLimit, &limits.namesPerUid))
            .value("max-holders-per-uid", 0, number(1, kMaxLimit, &limits.holdersPerUid))
            .value("max-linking-per-uid", 0, number(1, kMaxLimit, &limits.linkingPerUid))
            .value("ready-fd", 0, number(0, 1 << 20, &readyFd));
    const std::vector<std::string> args(argv + 1, argv + argc);
    size_t at = 0;
    std::string error;
    if (!options.take(args, &at, &error) || !tptools::checkEndpoint(endpoint, &error)) return usageError(error);
    if (at < args.size()) return usageError("takes no argument '" + args[at] + "'");
    if (help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (version) {
        std::printf("servicemanager %s\n", TP_VERSION);
        return 0;
    }
    tptools::applyEndpoint(endpoint);

    servicemanager::Policy policy;
    if (!policyPath.empty()) {
        std::string error;
        if (!policy.load(policyPath, &error)) {
            std::fprintf(stderr, "servicemanager: bad policy: %s\n", error.c_str());
            return 2;
        }
    }

    // Once it serves, never destroyed: the pool serves it until the process ends.
    auto registry = std::make_unique<servicemanager::Registry>(
            std::move(policy), geteuid(), limits,
            [](const std::string& line) { std::fprintf(stderr, "servicemanager: %s\n", line.c_str()); });
    ndk::SpAIBinder binder = registry->newBinder();
    if (const int failed = becomeManager(binder.get()); failed != 0) return failed;
    registry.release();
    ABinderProcess_setThreadPoolMaxThreadCount(4);
    if (readyFd != SIZE_MAX) {
        const char ready = 'r';
        const int fd = static_cast<int>(readyFd);
        if (write(fd, &ready, 1) != 1) std::fprintf(stderr, "servicemanager: --ready-fd: cannot write\n");
        close(fd);
    }
    ABinderProcess_startThreadPool();
    ABinderProcess_joinThreadPool();
    std::fprintf(stderr, "servicemanager: the binder device stopped serving\n");
    return 1;
}
