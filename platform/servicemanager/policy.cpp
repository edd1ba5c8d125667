/*
 * Turns a policy text into a list of rules and answers from it whether a uid may register a name.
 * load reads the whole file and passes its text to parse, which collects the rules in a list of
 * its own and puts it in place after the last line has passed. allows reads that list without a
 * lock, so parsing must be over before requests are served.
 */
#include "policy.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "registry_protocol.h"

namespace servicemanager {
namespace {

bool parseUid(const std::string& word, uid_t* uid) {
    // An empty word would convert to 0, root's uid. Ten digits are enough for 4294967295 and
    // cannot overflow strtoull.
    if (word.empty() || word.size() > 10) return false;
    for (char c : word) {
        if (c < '0' || c > '9') return false;
    }
    const unsigned long long value = std::strtoull(word.c_str(), nullptr, 10);
    // (uid_t)-1 means "no uid" to the kernel's calls.
    if (value >= 0xffffffffull) return false;
    *uid = static_cast<uid_t>(value);
    return true;
}

}  // namespace

bool Policy::parse(const std::string& text, std::string* error) {
    std::vector<Rule> rules;
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        // The comment goes before the words are split, so a '#' inside a name ends it too: "10
        // foo#bar" is a rule for foo.
        if (const size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string uidWord;
        std::string name;
        std::string extra;
        if (!(words >> uidWord)) continue;
        const std::string where = "line " + std::to_string(number) + ": ";
        Rule rule{};
        if (!parseUid(uidWord, &rule.uid)) {
            *error = where + "'" + uidWord + "' is not a uid";
            return false;
        }
        if (!(words >> name)) {
            *error = where + "a uid without a name";
            return false;
        }
        if (words >> extra) {
            *error = where + "more than a uid and a name";
            return false;
        }
        rule.prefix = name.back() == '*';
        // "1000 media.*" becomes the prefix "media.", while "1000 a*b*" keeps a star inside and is
        // refused below.
        if (rule.prefix) name.pop_back();
        // A lone '*' is a prefix of every name.
        const bool validName =
                (rule.prefix && name.empty()) || hostbinder::isValidServiceName(name.c_str(), name.size());
        if (!validName || name.find('*') != std::string::npos) {
            *error = where + "'" + name + (rule.prefix ? "*" : "") + "' is not a service name or prefix";
            return false;
        }
        rule.name = name;
        rules.push_back(rule);
    }
    mRules = std::move(rules);
    return true;
}

bool Policy::load(const std::string& path, std::string* error) {
    std::ifstream file(path);
    if (!file) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    std::stringstream text;
    text << file.rdbuf();
    if (!parse(text.str(), error)) {
        *error = path + ": " + *error;
        return false;
    }
    return true;
}

bool Policy::allows(uid_t uid, const std::string& name, uid_t registryUid) const {
    if (uid == 0 || uid == registryUid) return true;
    for (const Rule& rule : mRules) {
        if (rule.uid != uid) continue;
        // The prefix "media." matches "media.player" but not the shorter "media"; an empty prefix
        // matches any name.
        if (rule.prefix ? name.compare(0, rule.name.size(), rule.name) == 0 : name == rule.name) return true;
    }
    return false;
}

}  // namespace servicemanager
