// The one option syntax of servicemanager, tp-service and tpctl: long options as "--name VALUE" or
// "--name=VALUE", short aliases as "-x VALUE" or "-xVALUE", flags without a value, "--" ending the options; and
// the one way a usage error reads: a line naming the fault, then a line pointing at --help. Plain values and
// functions, safe from any thread; a parser is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tptools {

class OptionParser {
   public:
    // Takes an option's value: false with *error naming what is wrong with it (without the option's name).
    using Take = std::function<bool(const std::string& value, std::string* error)>;

    // A flag: sets *target. shortName 0 for none.
    OptionParser& flag(const std::string& longName, char shortName, bool* target);
    // An option with a value, given to take.
    OptionParser& value(const std::string& longName, char shortName, Take take);

    // Takes the options at args[*at...] up to the first word that is none ("-" alone and words without a leading
    // '-' are words; "--" is left at *at for the caller). False with *error for an unknown option (with the
    // closest known one), a missing value, a flag given a value, or a value its Take refuses.
    bool take(const std::vector<std::string>& args, size_t* at, std::string* error) const;

    // Every long name, "--" included, in the order given.
    std::vector<std::string> longNames() const;

   private:
    struct Spec {
        std::string longName;
        char shortName;
        bool* flag;
        Take take;
    };
    const Spec* find(const std::string& word, bool* isShort) const;
    std::vector<Spec> mSpecs;
};

// Takes a non-empty value into *target; an empty one is refused as "needs WHAT".
OptionParser::Take nonEmptyInto(std::string* target, const char* what);

// Where a tool reaches other processes, as --transport, --device and --socket chose it (empty: not chosen).
struct Endpoint {
    std::string transport;  // "driver" or "socket"
    std::string device;     // implies the driver
    std::string socket;     // the registry's socket; implies sockets
};

// Adds --transport NAME, --device PATH and --socket PATH to parser, into *endpoint.
void addEndpointOptions(OptionParser* parser, Endpoint* endpoint);
// False with *error when the choices disagree (--socket with --transport driver, say).
bool checkEndpoint(const Endpoint& endpoint, std::string* error);
// Sets BINDER_TRANSPORT, BINDER_DEVICE and BINDER_SOCKET for what endpoint chose, which the runtime reads when it
// is first used: before any binder call, on the main thread before others start.
void applyEndpoint(const Endpoint& endpoint);

// "PROGRAM: MESSAGE\n(PROGRAM --help lists the options)\n": what every tool prints on a usage error.
std::string usageErrorText(const std::string& program, const std::string& message, const char* listed = "the options");

// The name among names closest to word (a case-insensitive edit distance of at most a third of its length, or
// one being a prefix of the other); empty when none is.
std::string closestName(const std::string& word, const std::vector<std::string>& names);
// " (did you mean 'NAME'?)" for closestName, or empty.
std::string didYouMean(const std::string& word, const std::vector<std::string>& names);

// A time span as the tools take it: a number of seconds with up to three decimals ("2", "0.5"), or with a unit
// ("500ms", "1.5s", "2m"); from lowMs to highMs. False with *error saying why for anything else.
bool parseDuration(const std::string& word, int64_t lowMs, int64_t highMs, int64_t* ms, std::string* error);
// milliseconds as the tools print a span: "2 s", "0.5 s", "1.25 s".
std::string durationText(int64_t ms);

}  // namespace tptools
