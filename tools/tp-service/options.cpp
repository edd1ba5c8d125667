/*
 * Turns the command line into a ServiceOptions and answers what the event thread asks while it
 * runs: the n-th generated touch or grip data, and whether enough callbacks are registered to
 * begin. The parser writes into the options as it goes and stops at the first bad argument, so
 * after a failure they may be partly filled. The generators keep no state: the caller counts, and
 * the same n gives the same event.
 */
#include "options.h"

#include "numbers.h"

namespace tptools {

// The limits are written out as digits, so a change to kMaxWaitCallbacks has to be repeated in
// this text.
std::string serviceUsage() {
    return "usage: tp-service [OPTIONS]\n"
           "Registers a reference touchscreen service and serves it until SIGINT or SIGTERM.\n"
           "  --name NAME          the name to register (default vendor.quarn.hardware.tp.ITouchscreen/default)\n"
           "  --replace            take the name from a live service of this uid, which gets it back should this\n"
           "                       one end first (without it, a live holder makes tp-service refuse to start)\n"
           "  --touch-every MS     push a touch event to every touch callback each MS milliseconds\n"
           "  --grip-every MS      push grip data to every grip callback each MS milliseconds\n"
           "  --script FILE        replay the events of FILE (lines 'after MS touch X Y', 'after MS tp A B TEXT...',\n"
           "                       'after MS grip V1,V2,...' with at most 65536 values, '#' comment lines),\n"
           "                       checked whole before anything runs\n"
           "  --wait-callbacks N   start the events once N callbacks (0 to 1000) of each kind they go to (touch,\n"
           "                       grip) are registered (default 0)\n"
           "  --allow-uid UID      answer the operations and shell commands of UID too (repeatable); only this\n"
           "                       process's uid and root are answered otherwise (the version, the hash and\n"
           "                       the dump are open to every caller)\n"
           "  --check              check the script and exit\n"
           "  -h, --help           this text\n"
           "  --version            the version\n" +
           std::string(kNumberSyntax) +
           "; MS is 0 to 3600000\n"
           "exit codes: 0 stopped by a signal, --check passed, --help or --version; 1 the service could not be\n"
           "registered (no registry, the device unusable, or the name held); 2 bad arguments or a bad script\n";
}

// Reads the arguments from left to right. A repeated option keeps its last value (--touch-every 5
// --touch-every 9 leaves 9), except --allow-uid, which adds to the list.
bool parseServiceOptions(const std::vector<std::string>& args, ServiceOptions* options, std::string* error) {
    for (size_t n = 0; n < args.size(); ++n) {
        const std::string& arg = args[n];
        if (arg == "-h" || arg == "--help" || arg == "--version" || arg == "--check" || arg == "--replace") {
            // The condition above admits five spellings, so the last branch is -h or --help. A
            // flag added there needs its own branch here, or it would turn on the help.
            bool& flag = arg == "--check"     ? options->check
                         : arg == "--replace" ? options->replace
                         : arg == "--version" ? options->version
                                              : options->help;
            flag = true;
            continue;
        }
        // Tested before the missing value, so a misspelt last option is reported as unknown rather
        // than as lacking a value.
        if (arg != "--name" && arg != "--touch-every" && arg != "--grip-every" && arg != "--script" &&
            arg != "--wait-callbacks" && arg != "--allow-uid") {
            *error = "unknown option '" + arg + "'";
            return false;
        }
        if (n + 1 >= args.size()) {
            *error = arg + " needs a value";
            return false;
        }
        // The next word is the value whatever it looks like: --name --check sets the name to
        // "--check". The increment keeps the loop from reading it again as an option.
        const std::string& value = args[++n];
        if (arg == "--name") {
            if (value.empty()) {
                *error = "--name needs a non-empty name";
                return false;
            }
            options->name = value;
        } else if (arg == "--script") {
            options->script = value;
        } else if (arg == "--allow-uid") {
            // (uid_t)-1 is no uid: the kernel's "unchanged" in set*id.
            int64_t uid = 0;
            if (!parseInteger(value, 0, 4294967294, &uid)) {
                *error = "--allow-uid takes a uid from 0 to 4294967294, not '" + value + "'";
                return false;
            }
            options->allowUids.push_back(static_cast<uint32_t>(uid));
        } else {
            const bool count = arg == "--wait-callbacks";
            const uint32_t high = count ? kMaxWaitCallbacks : kMaxDelayMs;
            int64_t v = 0;
            // Both limits fit in 32 bits, so the narrowing below loses nothing. 0 is accepted and
            // turns a schedule, or the waiting, off.
            if (!parseInteger(value, 0, high, &v)) {
                *error = arg + " takes " + (count ? "a count" : "milliseconds") + " from 0 to " + std::to_string(high) +
                         ", not '" + value + "'";
                return false;
            }
            uint32_t* target = arg == "--touch-every"  ? &options->touchEveryMs
                               : arg == "--grip-every" ? &options->gripEveryMs
                                                       : &options->waitCallbacks;
            *target = static_cast<uint32_t>(v);
        }
    }
    // Checked after the loop, so that --script may follow --check.
    if (options->check && options->script.empty()) {
        *error = "--check needs --script FILE";
        return false;
    }
    return true;
}

// n = 1 gives (137, 253) and n = 30 gives (330, 1790), as 30 * 37 % 880 is 230 and 30 * 53 % 2000
// is 1590. x stays within 100 to 979 and y within 200 to 2199; x repeats after 880 touches, y
// after 2000.
void scheduledTouch(uint32_t n, int32_t* x, int32_t* y) {
    // A diagonal sweep over a 1080x2400 panel; reduced before multiplying, so no count overflows.
    *x = 100 + static_cast<int32_t>((n % 880u) * 37u % 880u);
    *y = 200 + static_cast<int32_t>((n % 2000u) * 53u % 2000u);
}

// n = 9 gives {9, 1, 20, 0}. The mask keeps the first value from turning negative: after
// 0x7fffffff it starts again at 0.
std::vector<int32_t> scheduledGrip(uint32_t n) {
    return {static_cast<int32_t>(n & 0x7fffffffu), static_cast<int32_t>(n % 4u), static_cast<int32_t>(10u * (n % 7u)),
            0};
}

// With waitCallbacks 2 and touches alone scheduled, two touch callbacks are enough and the grip
// count does not matter. A count of 0, or no events at all, is ready at once.
bool listenersReady(const ServiceOptions& options, const std::vector<ScriptEvent>& script, size_t touchCallbacks,
                    size_t gripCallbacks) {
    // Each kind of callback that some event goes to must be there: a client registers its two one after the
    // other, and an event sent between the two would miss it.
    bool touch = options.touchEveryMs > 0, grip = options.gripEveryMs > 0;
    // The conditional picks which of the two flags to set; Touch and TP events both set touch.
    for (const ScriptEvent& event : script) {
        (event.type == ScriptEvent::Grip ? grip : touch) = true;
    }
    return (!touch || touchCallbacks >= options.waitCallbacks) && (!grip || gripCallbacks >= options.waitCallbacks);
}

}  // namespace tptools
