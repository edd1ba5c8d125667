#include "options.h"

#include <cerrno>
#include <cstdlib>

namespace tptools {

std::string serviceUsage() {
    return "usage: tp-service [OPTIONS]\n"
           "Registers a reference touchscreen service and serves it until SIGINT or SIGTERM.\n"
           "  --name NAME          the name to register (default vendor.quarn.hardware.tp.ITouchscreen/default)\n"
           "  --touch-every MS     push a touch event to every touch callback each MS milliseconds\n"
           "  --grip-every MS      push grip data to every grip callback each MS milliseconds\n"
           "  --script FILE        replay the events of FILE (lines 'after MS touch X Y', 'after MS tp A B TEXT...',\n"
           "                       'after MS grip V1,V2,...', '#' comments), checked whole before anything runs\n"
           "  --wait-callbacks N   start the events once N touch callbacks are registered (default 0)\n"
           "  --check              check the script and exit\n"
           "  -h, --help           this text\n"
           "exit codes: 0 stopped by a signal or --check passed, 1 the service could not be registered,\n"
           "2 bad arguments or a bad script\n";
}

namespace {

bool milliseconds(const std::string& word, uint32_t* out) {
    if (word.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(word.c_str(), &end, 10);
    if (*end != '\0' || errno != 0 || value < 0 || value > 3600000) return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

bool parseServiceOptions(const std::vector<std::string>& args, ServiceOptions* options, std::string* error) {
    for (size_t n = 0; n < args.size(); ++n) {
        const std::string& arg = args[n];
        if (arg == "-h" || arg == "--help") {
            options->help = true;
            continue;
        }
        if (arg == "--check") {
            options->check = true;
            continue;
        }
        if (arg != "--name" && arg != "--touch-every" && arg != "--grip-every" && arg != "--script" &&
            arg != "--wait-callbacks") {
            *error = "unknown option '" + arg + "'";
            return false;
        }
        if (n + 1 >= args.size()) {
            *error = arg + " needs a value";
            return false;
        }
        const std::string& value = args[++n];
        if (arg == "--name") {
            if (value.empty()) {
                *error = "--name needs a non-empty name";
                return false;
            }
            options->name = value;
        } else if (arg == "--script") {
            options->script = value;
        } else {
            uint32_t* target = arg == "--touch-every"  ? &options->touchEveryMs
                               : arg == "--grip-every" ? &options->gripEveryMs
                                                       : &options->waitCallbacks;
            if (!milliseconds(value, target)) {
                *error = arg + " takes a whole number from 0 to 3600000, not '" + value + "'";
                return false;
            }
        }
    }
    if (options->check && options->script.empty()) {
        *error = "--check needs --script FILE";
        return false;
    }
    return true;
}

}  // namespace tptools
