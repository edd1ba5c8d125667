// The registry's registration policy: which uids may register which names. Deny by default; root and the
// registry's own uid may register any name.
//
// The policy file has one rule per line, "UID NAME" (exactly that name) or "UID PREFIX*" (every name that starts
// with PREFIX). A '#' starts a comment that runs to the end of the line; blank lines are ignored.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace servicemanager {

class Policy {
   public:
    // Replaces the rules with those of text; on a bad line, false with *error naming the line number and why
    // (the rules are then unchanged).
    bool parse(const std::string& text, std::string* error);
    // Reads and parses the file at path; *error names the file too.
    bool load(const std::string& path, std::string* error);

    // Whether uid may register name, given the registry's own uid.
    bool allows(uid_t uid, const std::string& name, uid_t registryUid) const;
    size_t ruleCount() const { return mRules.size(); }

   private:
    struct Rule {
        uid_t uid;
        std::string name;  // the prefix when prefix is set
        bool prefix;
    };
    std::vector<Rule> mRules;
};

}  // namespace servicemanager
