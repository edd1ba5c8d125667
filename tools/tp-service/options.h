// tp-service's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tptools {

struct ServiceOptions {
    std::string name = "vendor.quarn.hardware.tp.ITouchscreen/default";
    uint32_t touchEveryMs = 0;  // 0: no scheduled touches
    uint32_t gripEveryMs = 0;   // 0: no scheduled grip data
    std::string script;         // empty: none
    uint32_t waitCallbacks = 0; // events start once this many touch callbacks are registered
    bool check = false;         // check the script and exit
    bool help = false;
};

std::string serviceUsage();

// False with *error for an unknown option, a missing or bad value, or --check without --script.
bool parseServiceOptions(const std::vector<std::string>& args, ServiceOptions* options, std::string* error);

}  // namespace tptools
