#include "options.h"

#include "command_line.h"
#include "numbers.h"
#include "operations.h"

namespace tptools {

namespace {

// words as lines of at most 110 columns, each indented by two spaces.
std::string wrapped(const std::vector<std::string>& words) {
    std::string text, line;
    for (const std::string& word : words) {
        if (!line.empty() && line.size() + 1 + word.size() > 108) {
            text += "  " + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    return line.empty() ? text : text + "  " + line + "\n";
}

}  // namespace

std::string serviceUsage() {
    std::vector<std::string> names;
    for (const Operation& op : operations()) names.push_back(op.name);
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
           "  --answer OP=ANSWER   answer operation OP with ANSWER in place of its work (repeatable, once per\n"
           "                       operation): EXCEPTION[:MESSAGE] such as EX_ILLEGAL_STATE:busy,\n"
           "                       EX_SERVICE_SPECIFIC:CODE[:MESSAGE], or a transport STATUS such as\n"
           "                       STATUS_DEAD_OBJECT (no message)\n"
           "  --delay OP=TIME      wait TIME (500ms, 1.5s, 2m; at most 1 h) before serving operation OP\n"
           "                       (repeatable, once per operation)\n"
           "  --die-after N        answer N operation calls (0 to 1000000000), then end at the next one without\n"
           "                       answering it, exit code 3 (as a crash would leave its caller)\n"
           "  --check              check the script and exit\n"
           "  --transport NAME     driver or socket: how to reach the registry (default: $BINDER_TRANSPORT, else the\n"
           "                       binder driver where a device is, else sockets)\n"
           "  --device PATH        the binder device (default: $BINDER_DEVICE, else /dev/binder); implies the driver\n"
           "  --socket PATH        the registry's socket (default: $BINDER_SOCKET, else as servicemanager finds\n"
           "                       it); implies sockets\n"
           "  -h, --help           this text\n"
           "  -V, --version        the version\n"
           "An option's value follows it as the next word or after '=' (--name=NAME).\n" +
           std::string(kNumberSyntax) +
           "; MS is 0 to 3600000\n"
           "--answer, --delay and --die-after apply to the operations of trusted callers (the calls --die-after\n"
           "counts), not to the version, the hash, the dump or shell commands; a delayed operation's answer is its\n"
           "own or --answer's.\nThe operations (OP), as tpctl describe lists them:\n" +
           wrapped(names) + "The exceptions and statuses --answer takes:\n" + wrapped(fakeAnswerNames()) +
           "exit codes: 0 stopped by a signal, --check passed, --help or --version; 1 the service could not be\n"
           "registered (no registry, the device unusable, or the name held); 2 bad arguments or a bad script;\n"
           "3 ended by --die-after\n";
}

namespace {

// Takes a number from 0 to high into *target; what names the unit in a message ("milliseconds").
OptionParser::Take number(uint32_t high, const char* what, uint32_t* target) {
    return [high, what, target](const std::string& value, std::string* error) {
        int64_t v = 0;
        if (!parseInteger(value, 0, high, &v)) {
            *error = std::string("takes ") + what + " from 0 to " + std::to_string(high) + ", not '" + value +
                     "': " + numberProblem(value, 0, high);
            return false;
        }
        *target = static_cast<uint32_t>(v);
        return true;
    };
}

}  // namespace

bool parseServiceOptions(const std::vector<std::string>& args, ServiceOptions* options, std::string* error) {
    OptionParser parser;
    parser.flag("help", 'h', &options->help)
            .flag("version", 'V', &options->version)
            .flag("check", 0, &options->check)
            .flag("replace", 0, &options->replace)
            .value("name", 0, nonEmptyInto(&options->name, "a non-empty name"))
            .value("script", 0,
                   [options](const std::string& value, std::string*) {
                       options->script = value;
                       return true;
                   })
            .value("allow-uid", 0,
                   [options](const std::string& value, std::string* why) {
                       // (uid_t)-1 is no uid: the kernel's "unchanged" in set*id.
                       int64_t uid = 0;
                       if (!parseInteger(value, 0, 4294967294, &uid)) {
                           *why = "takes a uid from 0 to 4294967294, not '" + value +
                                  "': " + numberProblem(value, 0, 4294967294);
                           return false;
                       }
                       options->allowUids.push_back(static_cast<uint32_t>(uid));
                       return true;
                   })
            .value("touch-every", 0, number(kMaxDelayMs, "milliseconds", &options->touchEveryMs))
            .value("grip-every", 0, number(kMaxDelayMs, "milliseconds", &options->gripEveryMs))
            .value("wait-callbacks", 0, number(kMaxWaitCallbacks, "a count", &options->waitCallbacks))
            .value("answer", 0,
                   [options](const std::string& value, std::string* why) {
                       return parseFakeAnswer(value, &options->fake, why);
                   })
            .value("delay", 0,
                   [options](const std::string& value, std::string* why) {
                       return parseFakeDelay(value, &options->fake, why);
                   })
            .value("die-after", 0, [options](const std::string& value, std::string* why) {
                if (!parseInteger(value, 0, kMaxDieAfter, &options->fake.dieAfter)) {
                    *why = "takes a count of calls from 0 to " + std::to_string(kMaxDieAfter) + ", not '" + value +
                           "': " + numberProblem(value, 0, kMaxDieAfter);
                    return false;
                }
                return true;
            });
    addEndpointOptions(&parser, &options->endpoint);
    size_t at = 0;
    if (!parser.take(args, &at, error) || !checkEndpoint(options->endpoint, error)) return false;
    if (at < args.size()) {
        *error = "takes no argument '" + args[at] + "'";
        return false;
    }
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
