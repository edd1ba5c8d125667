// The 23 ITouchscreen operations by name: each row names a member function and its parameters, and the kinds,
// the result and the out arrays follow from the member's signature, as they do for the library's wire table
// (the build fails if the two list different members). Parsing typed arguments from words, calling an operation
// and the named results it gives. The table is built once and immutable: safe from any thread.
#pragma once

#include <aidl/vendor/quarn/hardware/tp/ITouchscreen.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tptools {

enum class Kind {
    Int32,     // the tools' number syntax (numbers.h)
    Bool,      // true/false, 1/0, on/off
    String,    // taken as it is
    Length,    // an out array: the length to ask for, 0 .. kMaxLength
    Callback,  // an interface reference: tpctl's own callback, no word
};

constexpr int32_t kMaxLength = 4096;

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
    // Every parameter before the result, in order; words are taken for all but Callback ones.
    std::vector<Param> params;
    bool registersCallback;
    // Takes one value per word parameter, of its kind; fills results (out arrays by parameter name, then the
    // result as "result" or a record's fields) on success only.
    ndk::ScopedAStatus (*call)(const Operation& op, aidl::vendor::quarn::hardware::tp::ITouchscreen& service,
                               const std::vector<Value>& args, Callbacks* callbacks, std::vector<Result>* results);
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

// "hwTsSetDozeMode mode:int32 arg1:int32 arg2:int32", the usage line of one operation (its word parameters).
std::string signature(const Operation& op);

// Parses one word as kind; false with *error saying why (naming the parameter).
bool parseValue(const Param& param, const std::string& word, Value* value, std::string* error);
// Parses exactly the operation's word parameters; false with *error naming the operation's parameters.
bool parseArgs(const Operation& op, const std::vector<std::string>& words, std::vector<Value>* args,
               std::string* error);

// The value as text: numbers in decimal, booleans as true/false, arrays as [a, b], strings quoted and escaped
// (printable.h).
std::string valueText(const Value& value);

}  // namespace tptools
