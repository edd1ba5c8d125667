/*
 * Turns a tool's command-line words into settings, and words the refusals. Options are registered
 * as Specs with either a flag pointer or a Take; take() finds the Spec for each word, runs it and
 * puts the option's name before any complaint. For endpoints the order is parse, then
 * checkEndpoint, then applyEndpoint, which writes the choice to the environment and does not
 * repeat the check. Unknown names go through an edit-distance search for a suggestion, and
 * durations are handled in whole milliseconds. The parser stores pointers to its targets, so they
 * must outlive its use.
 */
#include "command_line.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace tptools {

OptionParser& OptionParser::flag(const std::string& longName, char shortName, bool* target) {
    // The null Take goes with a non-null target: take() tells a flag from a value option by that
    // pointer alone.
    mSpecs.push_back({longName, shortName, target, nullptr});
    return *this;
}

OptionParser& OptionParser::value(const std::string& longName, char shortName, Take take) {
    mSpecs.push_back({longName, shortName, nullptr, std::move(take)});
    return *this;
}

std::vector<std::string> OptionParser::longNames() const {
    std::vector<std::string> names;
    for (const Spec& spec : mSpecs) names.push_back("--" + spec.longName);
    return names;
}

// Counts on take() having checked that word starts with '-' and has a second character, since
// word[1] is read without a test.
const OptionParser::Spec* OptionParser::find(const std::string& word, bool* isShort) const {
    for (const Spec& spec : mSpecs) {
        if (word.rfind("--", 0) == 0) {
            const size_t end = word.find('=');
            // Compares only what lies between "--" and '=': for "--socket=/tmp/s" that is six
            // characters from position 2. The whole name must match, so abbreviations are not
            // accepted.
            if (word.compare(2, end == std::string::npos ? std::string::npos : end - 2, spec.longName) == 0) {
                *isShort = false;
                return &spec;
            }
        } else if (spec.shortName != 0 && word[1] == spec.shortName) {
            *isShort = true;
            return &spec;
        }
    }
    return nullptr;
}

bool OptionParser::take(const std::vector<std::string>& args, size_t* at, std::string* error) const {
    // Options are stored as they are met, so those before a refused one have already taken effect
    // when this returns false.
    while (*at < args.size()) {
        const std::string& word = args[*at];
        if (word.size() < 2 || word[0] != '-' || word == "--") return true;
        bool isShort = false;
        const Spec* spec = find(word, &isShort);
        if (spec == nullptr) {
            // A long option is cut before its '=', a short one to two characters ("-x5" becomes
            // "-x"). Two characters are too few for closestName to suggest anything but an exact
            // match.
            const std::string typed = word.substr(0, word[1] == '-' ? word.find('=') : 2);
            *error = "unknown option '" + typed + "'" + didYouMean(typed, longNames());
            return false;
        }
        // Messages name the long form, which the usage texts list.
        const std::string shown = "--" + spec->longName;
        // The value: after '=' or a short name in the same word, else the next word.
        const bool joined = isShort ? word.size() > 2 : word.find('=') != std::string::npos;
        // Splits at the first '=', so "--socket=a=b" gives "a=b". "--socket=" is joined with an
        // empty value: the Take gets "" and the next word is left alone.
        std::string value = !joined ? "" : isShort ? word.substr(2) : word.substr(word.find('=') + 1);
        if (spec->flag != nullptr) {
            // Short flags cannot be bundled: in "-ab" the b counts as a value for flag a and is
            // refused.
            if (joined) {
                *error = shown + " takes no value";
                return false;
            }
            *spec->flag = true;
            ++*at;
            continue;
        }
        if (!joined) {
            if (*at + 1 >= args.size()) {
                *error = shown + " needs a value";
                return false;
            }
            // The next word is taken whatever it looks like, so in "--device --socket" the path is
            // "--socket".
            value = args[++*at];
        }
        std::string why;
        if (!spec->take(value, &why)) {
            *error = shown + " " + why;
            return false;
        }
        ++*at;
    }
    return true;
}

OptionParser::Take nonEmptyInto(std::string* target, const char* what) {
    // Both pointers are captured as they are, so the target and the text of what must live as long
    // as the Take.
    return [target, what](const std::string& value, std::string* error) {
        if (value.empty()) {
            *error = std::string("needs ") + what;
            return false;
        }
        *target = value;
        return true;
    };
}

void addEndpointOptions(OptionParser* parser, Endpoint* endpoint) {
    parser->value("transport", 0,
                  [endpoint](const std::string& value, std::string* error) {
                      if (value != "driver" && value != "socket") {
                          *error = "takes driver or socket, not '" + value + "'";
                          return false;
                      }
                      endpoint->transport = value;
                      return true;
                  })
            .value("device", 0, nonEmptyInto(&endpoint->device, "a path"))
            .value("socket", 0, nonEmptyInto(&endpoint->socket, "a path"));
}

bool checkEndpoint(const Endpoint& endpoint, std::string* error) {
    if (!endpoint.device.empty() && !endpoint.socket.empty()) {
        *error = "--device and --socket choose different transports: give one";
    } else if (!endpoint.socket.empty() && endpoint.transport == "driver") {
        *error = "--socket is the registry's socket: it goes with --transport socket, not driver";
    } else if (!endpoint.device.empty() && endpoint.transport == "socket") {
        *error = "--device is a binder device: it goes with --transport driver, not socket";
    } else {
        return true;
    }
    return false;
}

void applyEndpoint(const Endpoint& endpoint) {
    std::string transport = endpoint.transport;
    if (!endpoint.device.empty()) {
        transport = "driver";
        setenv("BINDER_DEVICE", endpoint.device.c_str(), 1);
    }
    if (!endpoint.socket.empty()) {
        transport = "socket";
        setenv("BINDER_SOCKET", endpoint.socket.c_str(), 1);
    }
    // With nothing chosen, the variable keeps the value the process inherited; a choice overwrites
    // it.
    if (!transport.empty()) setenv("BINDER_TRANSPORT", transport.c_str(), 1);
}

std::string usageErrorText(const std::string& program, const std::string& message, const char* listed) {
    return program + ": " + message + "\n(" + program + " --help lists " + listed + ")\n";
}

namespace {

std::string lower(std::string text) {
    // tolower is undefined for negative values other than EOF, which a plain char above 127 may
    // be.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Edits between a and b, a swap of two neighbours counting as one ("lsit" is one from "list").
size_t editDistance(const std::string& a, const std::string& b) {
    // d[i][j] is the cost of turning the first i characters of a into the first j of b; row and
    // column 0 stand for an empty prefix.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            // For "lsit" and "list" at i = j = 3 this takes d[1][1] + 1 = 1, where two
            // replacements would cost 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

std::string closestName(const std::string& word, const std::vector<std::string>& names) {
    const std::string key = lower(word);
    std::string best;
    // One above the largest distance accepted, as the test below is strict: six characters start
    // at 3 and so allow 2 edits.
    size_t bestDistance = key.size() / 3 + 1;
    for (const std::string& name : names) {
        const std::string candidate = lower(name);
        // A word cut short ("hwTsSetDoze") or run on is as close as one edit.
        const bool prefix = key.size() >= 3 && (candidate.rfind(key, 0) == 0 || key.rfind(candidate, 0) == 0);
        // "--tra" is six edits from "--transport", over its limit, but as a prefix it counts as 1
        // and is found.
        const size_t distance = std::min(editDistance(key, candidate), prefix ? size_t{1} : SIZE_MAX);
        // Among equally close names the first in the list wins.
        if (distance < bestDistance) {
            best = name;
            bestDistance = distance;
        }
    }
    return best;
}

std::string didYouMean(const std::string& word, const std::vector<std::string>& names) {
    const std::string name = closestName(word, names);
    return name.empty() ? "" : " (did you mean '" + name + "'?)";
}

bool parseDuration(const std::string& word, int64_t lowMs, int64_t highMs, int64_t* ms, std::string* error) {
    // Digits, then at most three decimals, then a unit or none (seconds).
    size_t at = 0;
    int64_t whole = 0;
    // Nine digits at most keep the arithmetic in range: 999999999 * 60000 is far below the int64_t
    // limit. A tenth digit falls into the unit and is refused there.
    while (at < word.size() && std::isdigit(static_cast<unsigned char>(word[at])) && at < 9) {
        whole = whole * 10 + (word[at++] - '0');
    }
    // Also the position where a '.' would stand. If the word ends here, word[digits] reads the
    // terminating null, which std::string allows.
    const size_t digits = at;
    int64_t thousandths = 0;
    size_t decimals = 0;
    if (at < word.size() && word[at] == '.') {
        ++at;
        while (at < word.size() && std::isdigit(static_cast<unsigned char>(word[at])) && decimals < 3) {
            thousandths = thousandths * 10 + (word[at++] - '0');
            ++decimals;
        }
        // Pads to three places: ".5" goes from 5 to 500, ".25" from 25 to 250.
        for (size_t n = decimals; n < 3; ++n) thousandths *= 10;
    }
    const std::string unit = word.substr(at);
    // Milliseconds per unit, with 0 for an unknown one. A fourth decimal ends up here too:
    // "1.2345" leaves the unit "5".
    const int64_t scale = unit.empty() || unit == "s" ? 1000 : unit == "ms" ? 1 : unit == "m" ? 60000 : 0;
    const std::string range = "from " + durationText(lowMs) + " to " + durationText(highMs);
    // "010" is refused as the number syntax refuses it; "0.5" is a zero and a fraction.
    if (digits == 0 || (digits > 1 && word[0] == '0') || (word[digits] == '.' && decimals == 0) || scale == 0 ||
        (unit == "ms" && decimals > 0)) {
        *error = "takes a time " + range + " (such as 10, 2.5, 500ms, 1m), not '" + word + "'";
        return false;
    }
    // "1.5m" gives 1 * 60000 + 500 * 60000 / 1000 = 90000. Multiplying before dividing loses
    // nothing, as both scales that allow decimals are multiples of 1000.
    const int64_t value = whole * scale + thousandths * scale / 1000;
    if (value < lowMs || value > highMs) {
        *error = "takes a time " + range + ", not '" + word + "'";
        return false;
    }
    *ms = value;
    return true;
}

std::string durationText(int64_t ms) {
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        // Adding 1000 keeps leading zeros: 1005 ms has remainder 5, so "1005" becomes "005" and
        // the text "1.005 s". The remainder is not 0, so the loop below stops at a digit.
        std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
        while (fraction.back() == '0') fraction.pop_back();
        text += "." + fraction;
    }
    return text + " s";
}

}  // namespace tptools
