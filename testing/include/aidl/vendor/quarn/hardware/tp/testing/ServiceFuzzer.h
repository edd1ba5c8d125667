// A fuzzer for touchscreen services: it drives any ITouchscreen (an object of this process, or a binder to one in
// another) with sequences of steps that a fuzzer's input stands for, and checks what the runtime and the
// interface promise, reporting the first fault with the steps that led to it.
//
// The steps come from the interface's wire table: calls of every operation with well-typed arguments across their
// edge values (empty and long strings, extreme ints, empty and large out arrays), callbacks registered (null, a
// callback that calls the service back from its events, one whose client dies, one that never answers a two-way
// call, the same one again), dumps and shell commands given descriptors of several kinds (a file, /dev/null, a
// pipe whose reader has gone, a read-only one), requests of any bytes behind the interface token (cut short, changed,
// out-array sizes out of range), codes that are no operation, and the interface's version and hash. Each step
// reads as one line (FuzzReport::steps), and replay() runs such lines again.
//
// What counts as a fault:
//   crash      the service's process died (a service in this process that crashes takes the process with it:
//              the fuzzing engine reports that, and the input replays it)
//   hang       a step did not end within FuzzOptions::bound
//   violation  an answer the interface does not allow: a well-formed request not answered, a reply without a
//              status header or whose results do not read, an exception but EX_NONE, EX_SECURITY,
//              EX_ILLEGAL_ARGUMENT, EX_NULL_POINTER, EX_ILLEGAL_STATE, EX_UNSUPPORTED_OPERATION, EX_SERVICE_SPECIFIC
//              and EX_TRANSACTION_FAILED (that one not with STATUS_OK or STATUS_DEAD_OBJECT), a code that is no
//              operation not answered STATUS_UNKNOWN_TRANSACTION, a version or hash that is not the interface's;
//              and, for a service in this process, a callback kept after its client died (not let go within the
//              bound once the death is told)
//   unusable   nothing to fuzz: no binder, not an ITouchscreen, dead before the first step, or a line that is no step
//
// A service in this process is reached through a loopback (binder_host.h), so that its requests, replies and
// callbacks cross as they do between processes. The fuzzer ignores SIGPIPE in its process, as a service process
// should: a service here writing to a pipe whose reader has gone gets EPIPE, and a service in another process
// that such a pipe kills is a crash.
//
// Ownership: the caller keeps the service; the fuzzer holds it only during run() and replay(). Threads: one call
// of a fuzzer at a time; each step runs on a thread of the fuzzer's, given up on when it overruns the bound (it
// goes on alone, touching only what it owns). Errors: faults are reports, never exceptions or aborts.
#pragma once

#include <aidl/vendor/quarn/hardware/tp/ITouchscreen.h>
#include <android/binder_auto_utils.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace aidl::vendor::quarn::hardware::tp::testing {

enum class FuzzFault { kNone, kCrash, kHang, kViolation, kUnusable };

// "none", "crash", "hang", "violation", "unusable".
const char* faultName(FuzzFault fault);

struct FuzzReport {
    FuzzFault fault = FuzzFault::kNone;
    // What went wrong, naming the step.
    std::string what;
    // The steps run, one line each, the failing one last.
    std::vector<std::string> steps;
};

// What a registration made by a client in a process of its own, which ends right after, came to.
enum class EndedClient { kRegistered, kRefused, kHung, kServiceDied };

struct FuzzOptions {
    // How long one step may take: a call, a dump, a shell command, the release of a dead client's callback.
    std::chrono::milliseconds bound{1000};
    // The most steps an input stands for.
    size_t maxSteps = 16;
    // For a service in another process: registers a touch callback (grip: a grip callback) from a client process
    // that ends right after, within bound. Unset, such steps register a callback of this process instead.
    std::function<EndedClient(bool grip, std::chrono::milliseconds bound)> registerFromEndedClient;
};

class ServiceFuzzer {
   public:
    explicit ServiceFuzzer(FuzzOptions options = {});
    ~ServiceFuzzer();
    ServiceFuzzer(const ServiceFuzzer&) = delete;
    ServiceFuzzer& operator=(const ServiceFuzzer&) = delete;

    // Runs the steps that data stands for against service (a local binder is reached through a loopback).
    FuzzReport run(const ndk::SpAIBinder& service, const uint8_t* data, size_t size);
    FuzzReport run(const std::shared_ptr<ITouchscreen>& service, const uint8_t* data, size_t size);
    // Runs steps given as lines, as FuzzReport::steps holds them.
    FuzzReport replay(const ndk::SpAIBinder& service, const std::vector<std::string>& steps);

    // The steps data stands for, without running them.
    static std::vector<std::string> stepsOf(const uint8_t* data, size_t size, size_t maxSteps = 16);
    // Whether line is a step; false with *error saying why.
    static bool isStep(const std::string& line, std::string* error);
    // A seed corpus for a fuzzing engine, each input named: one call of every operation, each kind of callback,
    // dumps and shell commands with each kind of descriptor, raw requests, the version.
    static std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds();

   private:
    struct State;
    std::shared_ptr<State> mState;
};

// Runs data's steps against service with the default options: the one call a fuzzing engine's entry point makes.
FuzzReport fuzzTouchscreen(const std::shared_ptr<ITouchscreen>& service, const uint8_t* data, size_t size);

// The fault, what it was and the steps, as lines for people to read.
std::string describe(const FuzzReport& report);

// Command lines of tpctl that replay steps against the service registered as name, each call bounded by
// seconds: a `tpctl call`, `dump` or `shell` line for a step that one does alike, a `tpctl fuzz NAME --replay
// STEP` line for another; from a step that registers a callback of the fuzzer's on, one line for all the steps
// left, since that callback lives in its process.
std::vector<std::string> tpctlReproduction(const std::vector<std::string>& steps, const std::string& name, int seconds);

}  // namespace aidl::vendor::quarn::hardware::tp::testing
