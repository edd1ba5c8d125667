// The 23 ITouchscreen operations by name: their parameters' kinds, parsing typed arguments from words, calling
// the operation and the named results it gives.
#pragma once

#include <aidl/vendor/quarn/hardware/tp/ITouchscreen.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tptools {

enum class Kind {
    Int32,   // decimal -2^31 .. 2^31-1, or 0x hexadecimal up to 0xffffffff (above 0x7fffffff: the bit pattern)
    Bool,    // true/false, 1/0, on/off
    String,  // taken as it is
    Length,  // the length of an out-array to ask for, 0 .. 4096
};

const char* kindName(Kind kind);

struct Param {
    const char* name;
    Kind kind;
};

using Value = std::variant<int32_t, bool, std::string, std::vector<int32_t>>;

struct Result {
    std::string name;
    Value value;
};

class Callbacks;

struct Operation {
    const char* name;
    std::vector<Param> params;
    // Takes exactly params.size() values of the kinds listed; fills results on success.
    ndk::ScopedAStatus (*call)(aidl::vendor::quarn::hardware::tp::ITouchscreen& service,
                               const std::vector<Value>& args, Callbacks* callbacks,
                               std::vector<Result>* results);
};

// The callback objects that hwTsSetCallback / hwTsSetGripCallback register; null registers a null callback.
class Callbacks {
   public:
    virtual ~Callbacks() = default;
    virtual std::shared_ptr<aidl::vendor::quarn::hardware::tp::ITPCallback> touch() = 0;
    virtual std::shared_ptr<aidl::vendor::quarn::hardware::tp::ITPGripCallback> grip() = 0;
};

// All 23, in transaction-code order.
const std::vector<Operation>& operations();
// Null for an unknown name.
const Operation* findOperation(const std::string& name);

// "hwTsSetDozeMode MODE:int32 ARG1:int32 ARG2:int32", the usage line of one operation.
std::string signature(const Operation& op);

// Parses one word as kind; false with *error saying why (naming the parameter).
bool parseValue(const Param& param, const std::string& word, Value* value, std::string* error);
// Parses exactly the operation's parameters; false with *error naming the operation's parameters.
bool parseArgs(const Operation& op, const std::vector<std::string>& words, std::vector<Value>* args,
               std::string* error);

// The value as text: numbers in decimal, booleans as true/false, arrays as [a, b], strings in quotes.
std::string valueText(const Value& value);

}  // namespace tptools
