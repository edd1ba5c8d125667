#include "fuzz.h"

#include <aidl/vendor/quarn/hardware/tp/testing/ServiceFuzzer.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "errors.h"
#include "numbers.h"

extern char** environ;

namespace tptools {

using aidl::vendor::quarn::hardware::tp::testing::EndedClient;
using aidl::vendor::quarn::hardware::tp::testing::faultName;
using aidl::vendor::quarn::hardware::tp::testing::FuzzFault;
using aidl::vendor::quarn::hardware::tp::testing::FuzzOptions;
using aidl::vendor::quarn::hardware::tp::testing::FuzzReport;
using aidl::vendor::quarn::hardware::tp::testing::ServiceFuzzer;
using aidl::vendor::quarn::hardware::tp::testing::tpctlReproduction;
using Clock = std::chrono::steady_clock;

const char* const kFuzzUsage =
        "  fuzz [NAME] [--seconds N] [--seed S] [--replay STEP]...\n"
        "                                    drives the service (of any process) with generated calls, callbacks,\n"
        "                                    dumps, shell commands and raw requests for --seconds (default 60),\n"
        "                                    stops at the first crash, hang (a step past --timeout) or answer the\n"
        "                                    interface does not allow, and prints its steps as tpctl command lines\n"
        "                                    that replay it; --seed repeats a run, --replay runs the steps given\n"
        "                                    (its options follow it; tpctl fuzz --help says more)\n";
const char* const kFuzzExitCodes = "8 fuzz found a crash, 9 a hang, 10 a contract violation";

namespace {

constexpr int64_t kDefaultSeconds = 60;
// The bytes of one run: a few steps, so that a fault's steps are few.
constexpr size_t kMinRunBytes = 4;
constexpr size_t kMaxRunBytes = 48;

struct Options {
    std::string service = kDefaultService;
    int64_t seconds = kDefaultSeconds;
    int64_t seed = -1;
    int64_t timeout = kDefaultTimeoutSeconds;
    bool verbose = false;
    bool help = false;
    std::vector<std::string> replay;
};

int usageError(std::ostream& err, const std::string& message) {
    err << "tpctl: fuzz: " << message << "\n(tpctl --help lists the commands)\n";
    return kExitUsage;
}

bool parse(const std::vector<std::string>& args, Options* o, std::string* error) {
    bool named = false;
    for (size_t at = 0; at < args.size(); ++at) {
        const std::string& arg = args[at];
        auto value = [&](std::string* word) {
            if (at + 1 >= args.size()) {
                *error = arg + " needs a value";
                return false;
            }
            *word = args[++at];
            return true;
        };
        auto number = [&](int64_t low, int64_t high, int64_t* target, const char* what) {
            std::string word;
            if (!value(&word)) return false;
            if (!parseInteger(word, low, high, target)) {
                *error = arg + " takes " + what + " from " + std::to_string(low) + " to " + std::to_string(high) +
                         ", not '" + word + "'";
                return false;
            }
            return true;
        };
        if (arg == "-h" || arg == "--help") {
            o->help = true;
        } else if (arg == "-v" || arg == "--verbose") {
            o->verbose = true;
        } else if (arg == "--seconds") {
            if (!number(0, 86400, &o->seconds, "seconds")) return false;
        } else if (arg == "--seed") {
            if (!number(0, INT64_MAX, &o->seed, "a seed")) return false;
        } else if (arg == "--timeout") {
            if (!number(1, 86400, &o->timeout, "seconds")) return false;
        } else if (arg == "--replay") {
            std::string step, why;
            if (!value(&step)) return false;
            if (!ServiceFuzzer::isStep(step, &why)) {
                *error = "--replay '" + step + "': " + why;
                return false;
            }
            o->replay.push_back(step);
        } else if (arg.size() > 1 && arg[0] == '-') {
            *error = "unknown option '" + arg + "'";
            return false;
        } else if (named) {
            *error = "takes one NAME, not '" + arg + "' as well";
            return false;
        } else {
            o->service = arg;
            named = true;
        }
    }
    return true;
}

// Looks name up within timeout: the binder, or the exit code and message of why not.
ndk::SpAIBinder lookUp(ServiceAccess& access, const Options& o, int* code, std::string* message) {
    struct Lookup {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        ndk::SpAIBinder binder;
        binder_status_t status = STATUS_OK;
    };
    auto lookup = std::make_shared<Lookup>();
    // Given up on at the timeout, it goes on alone with what it owns and the access, which outlives it.
    std::thread([lookup, &access, name = o.service] {
        binder_status_t status = STATUS_OK;
        ndk::SpAIBinder binder = access.find(name, &status);
        std::lock_guard<std::mutex> lock(lookup->mutex);
        lookup->binder = std::move(binder);
        lookup->status = status;
        lookup->finished = true;
        lookup->done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(lookup->mutex);
    if (!lookup->done.wait_for(lock, std::chrono::seconds(o.timeout), [&lookup] { return lookup->finished; })) {
        *code = kExitTimeout;
        *message = "the service registry did not answer the lookup of '" + o.service + "' within " +
                   std::to_string(o.timeout) + " s";
        return {};
    }
    if (lookup->binder.get() != nullptr) return lookup->binder;
    if (lookup->status == STATUS_NO_INIT || lookup->status == STATUS_DEAD_OBJECT) {
        *code = kExitUnavailable;
        *message = lookup->status == STATUS_NO_INIT ? access.deviceProblem() : access.noRegistry();
    } else if (lookup->status != STATUS_OK) {
        *code = kExitTransaction;
        *message = "the service registry cannot be asked: " + statusText(lookup->status);
    } else {
        *code = kExitNotFound;
        *message = "'" + o.service + "' is not registered";
    }
    return {};
}

// A registration by a tpctl of its own, which ends right after it: a client that dies.
EndedClient registerFromEndedClient(const std::string& program, const Options& o, const ndk::SpAIBinder& service,
                                    bool grip, std::chrono::milliseconds bound) {
    const std::vector<std::string> words = {program,
                                            "--service",
                                            o.service,
                                            "--timeout",
                                            std::to_string(o.timeout),
                                            "call",
                                            grip ? "hwTsSetGripCallback" : "hwTsSetCallback"};
    std::vector<char*> argv;
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return EndedClient::kRefused;
    // Its own --timeout ends it first; a little more for it to start and leave.
    const auto deadline = Clock::now() + bound + std::chrono::seconds(2);
    int status = 0;
    pid_t reaped;
    while ((reaped = waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (reaped != pid) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return EndedClient::kHung;
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == kExitOk) return EndedClient::kRegistered;
    if (code == kExitTimeout) return EndedClient::kHung;
    if (code == kExitTransaction && AIBinder_ping(service.get()) == STATUS_DEAD_OBJECT) {
        return EndedClient::kServiceDied;
    }
    return EndedClient::kRefused;
}

int exitCodeOf(FuzzFault fault) {
    switch (fault) {
        case FuzzFault::kNone:
            return kExitOk;
        case FuzzFault::kCrash:
            return kExitCrash;
        case FuzzFault::kHang:
            return kExitHang;
        case FuzzFault::kViolation:
            return kExitViolation;
        case FuzzFault::kUnusable:
            return kExitTransaction;
    }
    return kExitTransaction;
}

// The fewest of a hang's or violation's steps that still show it, replayed against the live service: each earlier
// step left out in turn, and kept out when the same last step still fails alike. (A crash's service is gone.)
std::vector<std::string> minimized(ServiceFuzzer& fuzzer, const ndk::SpAIBinder& service, const FuzzReport& found) {
    std::vector<std::string> steps = found.steps;
    for (size_t i = 0; i + 1 < steps.size();) {
        std::vector<std::string> fewer = steps;
        fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(i));
        const FuzzReport again = fuzzer.replay(service, fewer);
        if (again.fault == found.fault && again.steps == fewer) {
            steps = std::move(fewer);
        } else if (again.fault == FuzzFault::kCrash || again.fault == FuzzFault::kUnusable) {
            break;  // the service is gone: what was found stands
        } else {
            ++i;
        }
    }
    return steps;
}

std::string seconds(int64_t n) { return std::to_string(n) + " s"; }

std::string shellWord(const std::string& word) {
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

void printFinding(const Options& o, const FuzzReport& report, const std::vector<std::string>& reproduction,
                  const std::string& where, std::ostream& out) {
    out << "tpctl fuzz: " << o.service << ": " << faultName(report.fault) << " " << where << ": " << report.what
        << "\n";
    out << "steps:\n";
    for (const std::string& step : report.steps) out << "  " << step << "\n";
    out << "reproduction (the last command shows the fault):\n";
    for (const std::string& line : tpctlReproduction(reproduction, o.service, static_cast<int>(o.timeout))) {
        out << "  " << line << "\n";
    }
}

}  // namespace

int runFuzz(const std::vector<std::string>& args, size_t from, ServiceAccess& access, std::ostream& out,
            std::ostream& err) {
    Options o;
    std::string error;
    if (!parse(std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(from), args.end()), &o, &error)) {
        return usageError(err, error);
    }
    if (o.help) {
        out << "usage: tpctl fuzz [NAME] [--seconds N] [--seed S] [--timeout SECONDS] [--verbose] [--replay STEP]...\n"
               "Drives NAME (default "
            << kDefaultService
            << ") with runs of a few steps: every operation\n"
               "with edge values, callbacks (one that calls back, one whose client ends, one that never answers),\n"
               "dumps and shell commands given odd descriptors, raw requests and codes that are no operation, until\n"
               "the first crash, hang or answer the interface does not allow, or until --seconds (0 to 86400, default\n"
               "60) have passed. A fault's steps are printed as tpctl command lines that replay it.\n"
               "  --seed S           the generator's seed (default a new one, printed), for the same runs again\n"
               "  --timeout SECONDS  how long one step may take before it is a hang (1 to 86400, default 10)\n"
               "  --replay STEP      runs the steps given (repeatable) as a fault's reproduction prints them\n"
               "  -v, --verbose      say what services are reached through\n"
               "exit codes: 0 no fault, 2 usage error, 3 NAME is not registered or no touchscreen, 4 it is dead,\n"
               "6 it does not answer at all, 7 no usable binder device or no registry, "
            << kFuzzExitCodes << "\n";
        return kExitOk;
    }
    if (o.verbose) err << "tpctl: reaching services through " + access.transport() + "\n";
    int code = kExitOk;
    ndk::SpAIBinder service = lookUp(access, o, &code, &error);
    if (service.get() == nullptr) {
        err << "tpctl: " << error << "\n";
        return code;
    }
    // The fuzzer's callbacks are this process's objects: serve the calls that reach them.
    access.serveCallbacks();

    FuzzOptions options;
    options.bound = std::chrono::seconds(o.timeout);
    const std::string program = access.tpctlProgram();
    if (!program.empty()) {
        options.registerFromEndedClient = [program, o, service](bool grip, std::chrono::milliseconds bound) {
            return registerFromEndedClient(program, o, service, grip, bound);
        };
    }
    ServiceFuzzer fuzzer(options);

    if (!o.replay.empty()) {
        const FuzzReport report = fuzzer.replay(service, o.replay);
        if (report.fault == FuzzFault::kNone) {
            out << "tpctl fuzz: " << o.service << ": no fault in " << report.steps.size()
                << (report.steps.size() == 1 ? " step\n" : " steps\n");
            return kExitOk;
        }
        printFinding(o, report, report.steps, "replaying the steps", out);
        return exitCodeOf(report.fault);
    }

    // What does not answer as a touchscreen is nothing to fuzz.
    const FuzzReport first = fuzzer.replay(service, {"version"});
    if (first.fault == FuzzFault::kUnusable || first.fault == FuzzFault::kCrash || first.fault == FuzzFault::kHang) {
        const bool dead = first.fault == FuzzFault::kCrash || AIBinder_ping(service.get()) == STATUS_DEAD_OBJECT;
        if (first.fault == FuzzFault::kHang) {
            err << "tpctl: '" << o.service << "' did not answer its interface query within " << seconds(o.timeout)
                << "\n";
            return kExitTimeout;
        }
        if (dead) {
            err << "tpctl: '" << o.service << "' is dead: its process has ended\n";
            return kExitTransaction;
        }
        err << "tpctl: '" << o.service << "' is not a " << aidl::vendor::quarn::hardware::tp::ITouchscreen::descriptor
            << "\n";
        return kExitNotFound;
    }

    const uint64_t seed =
            o.seed >= 0 ? static_cast<uint64_t>(o.seed) : std::random_device()() ^ static_cast<uint64_t>(getpid());
    out << "fuzzing " << o.service << " for " << seconds(o.seconds) << " with seed " << seed
        << ", each step bounded by " << seconds(o.timeout) << std::endl;
    std::mt19937_64 random(seed);
    const auto end = Clock::now() + std::chrono::seconds(o.seconds);
    FuzzReport found = first;
    std::vector<std::string> previous;
    size_t runs = 0, steps = 0;
    while (found.fault == FuzzFault::kNone && (runs == 0 || Clock::now() < end)) {
        std::vector<uint8_t> data(kMinRunBytes + random() % (kMaxRunBytes - kMinRunBytes + 1));
        for (uint8_t& b : data) b = static_cast<uint8_t>(random());
        found = fuzzer.run(service, data.data(), data.size());
        ++runs;
        steps += found.steps.size();
        if (found.fault == FuzzFault::kUnusable && !AIBinder_isAlive(service.get())) {
            // Dead before this run began: the last run's steps are the ones that may have killed it.
            found.fault = FuzzFault::kCrash;
            found.what = "the service's process died after the steps of run " + std::to_string(runs - 1);
            found.steps = previous;
        }
        previous = found.steps;
    }
    if (found.fault == FuzzFault::kNone) {
        out << "tpctl fuzz: " << o.service << ": no fault in " << runs << " runs (" << steps << " steps), seed " << seed
            << "\n";
        return kExitOk;
    }
    const std::vector<std::string> reproduction =
            found.fault == FuzzFault::kCrash ? found.steps : minimized(fuzzer, service, found);
    const std::string where =
            runs == 0 ? "before fuzzing" : "in run " + std::to_string(runs) + " (" + std::to_string(steps) + " steps)";
    printFinding(o, found, reproduction, where, out);
    if (runs > 0) {
        out << "the same runs again, against the service started afresh: tpctl fuzz " << shellWord(o.service)
            << " --seed " << seed << " --timeout " << o.timeout << "\n";
    }
    return exitCodeOf(found.fault);
}

}  // namespace tptools
