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
           "                       'after MS grip V1,V2,...' with at most 65536 values, '#' comment lines),\n"
           "                       checked whole before anything runs\n"
           "  --wait-callbacks N   start the events once N callbacks of each kind they go to (touch, grip) are\n"
           "                       registered (default 0)\n"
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

void scheduledTouch(uint32_t n, int32_t* x, int32_t* y) {
    // A diagonal sweep over a 1080x2400 panel; reduced before multiplying, so no count overflows.
    *x = 100 + static_cast<int32_t>((n % 880u) * 37u % 880u);
    *y = 200 + static_cast<int32_t>((n % 2000u) * 53u % 2000u);
}

std::vector<int32_t> scheduledGrip(uint32_t n) {
    return {static_cast<int32_t>(n & 0x7fffffffu), static_cast<int32_t>(n % 4u), static_cast<int32_t>(10u * (n % 7u)),
            0};
}

bool listenersReady(const ServiceOptions& options, const std::vector<ScriptEvent>& script, size_t touchCallbacks,
                    size_t gripCallbacks) {
    // Each kind of callback that some event goes to must be there: a client registers its two one after the
    // other, and an event sent between the two would miss it.
    bool touch = options.touchEveryMs > 0, grip = options.gripEveryMs > 0;
    for (const ScriptEvent& event : script) {
        (event.type == ScriptEvent::Grip ? grip : touch) = true;
    }
    return (!touch || touchCallbacks >= options.waitCallbacks) && (!grip || gripCallbacks >= options.waitCallbacks);
}

}  // namespace tptools
