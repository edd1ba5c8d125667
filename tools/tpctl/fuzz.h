// tpctl fuzz: the service fuzzer of the test library (ServiceFuzzer.h) against a running service, in runs of a few
// steps from a seeded generator, until the first fault or the end of --seconds; the fault's steps are printed as
// tpctl command lines that replay it. --replay runs given steps once instead.
//
// Threads: called on runTpctl's thread; the steps run on the fuzzer's own thread, each bounded by --timeout.
// Errors: the exit code says what was found (kExitCrash, kExitHang, kExitViolation) or why nothing could be
// fuzzed (the codes of cli.h); the message goes to err, the report and its reproduction to out.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "cli.h"
#include "command_line.h"

namespace tptools {

enum FuzzExitCode {
    kExitCrash = 8,       // the service's process died
    kExitHang = 9,        // a step did not end within --timeout
    kExitViolation = 10,  // the service answered what the interface does not allow
};

// The lines of tpctlUsage for fuzz: the command, then its exit codes.
extern const char* const kFuzzUsage;
extern const char* const kFuzzExitCodes;

// fuzz's own options.
struct FuzzRequest {
    int64_t ms = 60000;  // --seconds
    int64_t seed = -1;   // --seed; -1: a new one
    std::vector<std::string> replay;
};

// Adds --seconds TIME, --seed N and --replay STEP (checked as a step, repeatable) to parser, into *request.
void addFuzzOptions(OptionParser* parser, FuzzRequest* request);

// Fuzzes service, registered as name, each step bounded by stepMs.
int runFuzz(const std::string& name, const ndk::SpAIBinder& service, int64_t stepMs, const FuzzRequest& request,
            ServiceAccess& access, std::ostream& out, std::ostream& err);

}  // namespace tptools
