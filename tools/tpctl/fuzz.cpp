#include "fuzz.h"

#include <aidl/vendor/quarn/hardware/tp/testing/ServiceFuzzer.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <random>
#include <thread>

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
        "  fuzz [NAME] [--seconds TIME] [--seed N] [--replay STEP]...\n"
        "                                    drives the service (of any process) with generated calls, callbacks,\n"
        "                                    dumps, shell commands and raw requests for --seconds (default 60),\n"
        "                                    each step bounded by --timeout; stops at the first crash, hang or\n"
        "                                    answer the interface does not allow and prints its steps as tpctl\n"
        "                                    command lines that replay it; --seed repeats runs, --replay runs the\n"
        "                                    steps given (NAME: as --service)\n";
const char* const kFuzzExitCodes = "8 fuzz found a crash, 9 a hang, 10 a contract violation";

void addFuzzOptions(OptionParser* parser, FuzzRequest* request) {
    parser->value("seconds", 0,
                  [request](const std::string& value, std::string* error) {
                      return parseDuration(value, 0, 86400000, &request->ms, error);
                  })
            .value("seed", 0,
                   [request](const std::string& value, std::string* error) {
                       if (parseInteger(value, 0, INT64_MAX, &request->seed)) return true;
                       *error = "takes a seed from 0 to " + std::to_string(INT64_MAX) + ", not '" + value +
                                "': " + numberProblem(value, 0, INT64_MAX);
                       return false;
                   })
            .value("replay", 0, [request](const std::string& value, std::string* error) {
                std::string why;
                if (!ServiceFuzzer::isStep(value, &why)) {
                    *error = "takes a step, not '" + value + "': " + why;
                    return false;
                }
                request->replay.push_back(value);
                return true;
            });
}

namespace {

// The bytes of one run: a few steps, so that a fault's steps are few.
constexpr size_t kMinRunBytes = 4;
constexpr size_t kMaxRunBytes = 48;

// A step's bound as the whole seconds tpctl's reproduction lines give --timeout, at least one.
int boundSeconds(int64_t ms) { return static_cast<int>(std::max<int64_t>(1, (ms + 999) / 1000)); }

std::string shellWord(const std::string& word) {
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// A registration by a tpctl of its own, which ends right after it: a client that dies.
EndedClient registerFromEndedClient(const std::string& program, const std::string& name, const ndk::SpAIBinder& service,
                                    bool grip, std::chrono::milliseconds bound) {
    const std::vector<std::string> words = {program,
                                            "--service",
                                            name,
                                            "--timeout",
                                            std::to_string(bound.count()) + "ms",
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

void printFinding(const std::string& name, int64_t stepMs, const FuzzReport& report,
                  const std::vector<std::string>& reproduction, const std::string& where, std::ostream& out) {
    out << "tpctl fuzz: " << name << ": " << faultName(report.fault) << " " << where << ": " << report.what << "\n";
    out << "steps:\n";
    for (const std::string& step : report.steps) out << "  " << step << "\n";
    out << "reproduction (the last command shows the fault):\n";
    for (const std::string& line : tpctlReproduction(reproduction, name, boundSeconds(stepMs))) {
        out << "  " << line << "\n";
    }
}

}  // namespace

int runFuzz(const std::string& name, const ndk::SpAIBinder& service, int64_t stepMs, const FuzzRequest& request,
            ServiceAccess& access, std::ostream& out, std::ostream& err) {
    // The fuzzer's callbacks are this process's objects: serve the calls that reach them.
    access.serveCallbacks();

    FuzzOptions options;
    options.bound = std::chrono::milliseconds(stepMs);
    const std::string program = access.tpctlProgram();
    if (!program.empty()) {
        options.registerFromEndedClient = [program, name, service](bool grip, std::chrono::milliseconds bound) {
            return registerFromEndedClient(program, name, service, grip, bound);
        };
    }
    ServiceFuzzer fuzzer(options);

    if (!request.replay.empty()) {
        const FuzzReport report = fuzzer.replay(service, request.replay);
        if (report.fault == FuzzFault::kNone) {
            out << "tpctl fuzz: " << name << ": no fault in " << report.steps.size()
                << (report.steps.size() == 1 ? " step\n" : " steps\n");
            return kExitOk;
        }
        printFinding(name, stepMs, report, report.steps, "replaying the steps", out);
        return exitCodeOf(report.fault);
    }

    // What does not answer as a touchscreen is nothing to fuzz.
    const FuzzReport first = fuzzer.replay(service, {"version"});
    if (first.fault == FuzzFault::kHang) {
        err << "tpctl: '" << name << "' did not answer its interface query within " << durationText(stepMs) << "\n";
        return kExitTimeout;
    }
    if (first.fault == FuzzFault::kUnusable || first.fault == FuzzFault::kCrash) {
        if (first.fault == FuzzFault::kCrash || AIBinder_ping(service.get()) == STATUS_DEAD_OBJECT) {
            err << "tpctl: '" << name << "' is dead: its process has ended\n";
            return kExitTransaction;
        }
        err << "tpctl: '" << name << "' is not a " << aidl::vendor::quarn::hardware::tp::ITouchscreen::descriptor
            << "\n";
        return kExitNotFound;
    }

    const uint64_t seed = request.seed >= 0 ? static_cast<uint64_t>(request.seed)
                                            : std::random_device()() ^ static_cast<uint64_t>(getpid());
    out << "fuzzing " << name << " for " << durationText(request.ms) << " with seed " << seed
        << ", each step bounded by " << durationText(stepMs) << std::endl;
    std::mt19937_64 random(seed);
    const auto end = Clock::now() + std::chrono::milliseconds(request.ms);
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
        out << "tpctl fuzz: " << name << ": no fault in " << runs << " runs (" << steps << " steps), seed " << seed
            << "\n";
        return kExitOk;
    }
    const std::vector<std::string> reproduction =
            found.fault == FuzzFault::kCrash ? found.steps : minimized(fuzzer, service, found);
    const std::string where =
            runs == 0 ? "before fuzzing" : "in run " + std::to_string(runs) + " (" + std::to_string(steps) + " steps)";
    printFinding(name, stepMs, found, reproduction, where, out);
    if (runs > 0) {
        out << "the same runs again, against the service started afresh: tpctl fuzz " << shellWord(name) << " --seed "
            << seed << " --timeout " << boundSeconds(stepMs) << "\n";
    }
    return exitCodeOf(found.fault);
}

}  // namespace tptools
