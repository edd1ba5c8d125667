// tp-service's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "command_line.h"
#include "fake.h"
#include "script.h"

namespace tptools {

struct ServiceOptions {
    std::string name = "vendor.quarn.hardware.tp.ITouchscreen/default";
    uint32_t touchEveryMs = 0;        // 0: no scheduled touches
    uint32_t gripEveryMs = 0;         // 0: no scheduled grip data
    std::string script;               // empty: none
    uint32_t waitCallbacks = 0;       // events start once this many callbacks of each kind they go to are registered
    std::vector<uint32_t> allowUids;  // trusted besides this process's uid and root
    bool check = false;               // check the script and exit
    bool replace = false;             // take the name from a live holder of this uid
    bool help = false;
    bool version = false;
    Endpoint endpoint;   // --transport, --device, --socket
    FakeBehaviour fake;  // --answer, --delay, --die-after
};

std::string serviceUsage();

constexpr uint32_t kMaxWaitCallbacks = 1000;

// False with *error for an unknown option, a missing or bad value, an argument, endpoint options that disagree,
// or --check without --script.
bool parseServiceOptions(const std::vector<std::string>& args, ServiceOptions* options, std::string* error);

// The n-th touch that --touch-every pushes, and the n-th grip data of --grip-every.
void scheduledTouch(uint32_t n, int32_t* x, int32_t* y);
std::vector<int32_t> scheduledGrip(uint32_t n);

// Whether the events may start with this many touch and grip callbacks registered: --wait-callbacks of each
// kind that the schedule or the script sends to (touch and tp events go to touch callbacks).
bool listenersReady(const ServiceOptions& options, const std::vector<ScriptEvent>& script, size_t touchCallbacks,
                    size_t gripCallbacks);

}  // namespace tptools
