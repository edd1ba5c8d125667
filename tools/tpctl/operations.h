// The 23 ITouchscreen operations by name: each row names a member function and its parameters, and the kinds,
// the types, the code, the result and the out arrays follow from the member's signature and the wire table, as they do
// for the library's wire table (the build fails if the two list different members). Parsing typed arguments from words,
// calling an operation and the named results it gives. The table is built once and immutable: safe from any thread.
#pragma once

#include <aidl/vendor/quarn/hardware/tp/ITouchscreen.h>
#include <android/binder_parcel.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "json.h"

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
    const char* type;  // as the interface declares it: "int", "boolean", "String", "int[]", "ITPCallback"
};

using Value = std::variant<int32_t, bool, std::string, std::vector<int32_t>>;

struct Result {
    std::string name;
    Value value;
};

class Callbacks;

// One decoded value of a parcel: its name, as text (valueText's syntax) and as JSON.
struct Field {
    std::string name;
    std::string text;
    Json json;
};

struct Operation;
// Reads an operation's values from a parcel as the wire table reads them: a request's parameters (after the
// interface token; an out array as the length asked, a callback as "binder" or "null"), or a reply's result and
// out arrays (after the status header). False when the bytes do not hold them, fields holding those read.
using Decoder = bool (*)(const Operation& op, const AParcel* parcel, std::vector<Field>* fields);

struct Operation {
    const char* name;
    uint32_t code;  // its transaction code
    // Every parameter before the result, in order; words are taken for all but Callback ones.
    std::vector<Param> params;
    const char* result;  // the result's type, as Param::type
    bool registersCallback;
    // Takes one value per word parameter, of its kind; fills results (out arrays by parameter name, then the
    // result as "result" or a record's fields) on success only.
    ndk::ScopedAStatus (*call)(const Operation& op, aidl::vendor::quarn::hardware::tp::ITouchscreen& service,
                               const std::vector<Value>& args, Callbacks* callbacks, std::vector<Result>* results);
    Decoder decodeRequest;
    Decoder decodeReply;  // null for the callbacks' one-way operations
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

// An interface as `tpctl describe` shows it, from its wire table: ITouchscreen's operations are those above;
// the callbacks' are one-way, with inputs only and no result ("void").
struct Interface {
    const char* descriptor;
    int32_t version;
    const std::string* hash;
    bool oneway;
    std::vector<Operation> operations;  // call is null for the callbacks' operations
};
// ITouchscreen, ITPCallback, ITPGripCallback.
const std::vector<Interface>& interfaces();

// The interface of descriptor, and its operation of code; null for an unknown one.
const Interface* findInterface(const std::string& descriptor);
const Operation* findOperation(const Interface& interface, uint32_t code);
// The last part of a descriptor: "ITouchscreen" for "vendor.quarn.hardware.tp.ITouchscreen".
std::string shortName(const std::string& descriptor);

// Why name is no operation: " (did you mean 'X'?)" for a close one, else empty.
std::string unknownOperationHint(const std::string& name);

// Parses one word as kind; false with *error saying why (naming the parameter).
bool parseValue(const Param& param, const std::string& word, Value* value, std::string* error);
// Parses exactly the operation's word parameters; false with *error naming the operation's parameters.
bool parseArgs(const Operation& op, const std::vector<std::string>& words, std::vector<Value>* args,
               std::string* error);
// The word parameters from JSON text: an object by parameter name, or an array in order. An int32 or length is a
// JSON integer or a string in the number syntax, a bool true/false (or a string as a word), a string a string.
// False with *error naming the parameter, a missing or unknown one, or the JSON's fault.
bool parseJsonArgs(const Operation& op, const std::string& text, std::vector<Value>* args, std::string* error);

// The value as text: numbers in decimal, booleans as true/false, arrays as [a, b], strings quoted and escaped
// (printable.h).
std::string valueText(const Value& value);

}  // namespace tptools
