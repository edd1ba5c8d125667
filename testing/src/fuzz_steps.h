// The service fuzzer's steps: the operations as the wire table describes them, the steps an input stands for,
// and each step as one line and back. Pure functions over values; the table is built once and immutable.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace aidl::vendor::quarn::hardware::tp::testing::fuzzing {

enum class ParamKind { kInt32, kBool, kString, kLength, kTouchCallback, kGripCallback };

// The callbacks a registration may carry.
enum class CallbackKind { kNull, kPlain, kCallsBack, kDying, kHanging, kAgain };

// The descriptor a dump or a shell command writes to.
enum class Descriptor { kFile, kNull, kClosed, kReadOnly };

// One argument, of its parameter's kind: number for kInt32 and kLength, flag, text, callback.
struct Arg {
    ParamKind kind = ParamKind::kInt32;
    int32_t number = 0;
    bool flag = false;
    std::string text;
    CallbackKind callback = CallbackKind::kNull;
};

// The binder a callback argument is written as.
using BinderOf = std::function<AIBinder*(const Arg&)>;

// An operation of the wire table: its code, its member's name, the kinds of its parameters before the result.
struct Operation {
    transaction_code_t code;
    std::string name;
    std::vector<ParamKind> params;
    // Writes args (one per parameter) as the proxy writes its inputs.
    binder_status_t (*write)(AParcel* request, const std::vector<Arg>& args, const BinderOf& binderOf);
    // Reads a success reply's results, after its status header, as the proxy reads them.
    binder_status_t (*readResults)(const AParcel* reply);
};

// In code order.
const std::vector<Operation>& operations();
// Null when there is none.
const Operation* operationNamed(const std::string& name);
const Operation* operationWithCode(transaction_code_t code);

enum class StepKind { kCall, kTransact, kDump, kShell, kVersion };

struct Step {
    StepKind kind = StepKind::kVersion;
    // kCall
    const Operation* op = nullptr;
    std::vector<Arg> args;
    // kTransact: the code, one-way or not, the bytes after the interface token (whole 32-bit words)
    transaction_code_t code = 0;
    bool oneway = false;
    std::vector<uint8_t> bytes;
    // kDump, kShell: the descriptor, the shell's input, the arguments
    Descriptor fd = Descriptor::kFile;
    std::string input;
    std::vector<std::string> words;
};

// The steps data stands for: at most maxSteps, while bytes last (missing bytes read as zero).
std::vector<Step> decode(const uint8_t* data, size_t size, size_t maxSteps);

// Named inputs of a step or a few: every operation, each kind of callback, dumps, shell commands, raw requests, the
// version.
std::vector<std::pair<std::string, std::vector<uint8_t>>> seedInputs();

// The step as one line of printable ASCII, which parse reads back to the same step.
std::string textOf(const Step& step);
// false with *error naming what does not read.
bool parse(const std::string& line, Step* step, std::string* error);

// The shell-quoted command line of tpctl that does what step does, when there is one.
bool tpctlLine(const Step& step, const std::string& name, int seconds, std::string* line);

// The word as one argument of a POSIX shell.
std::string shellQuoted(const std::string& word);

}  // namespace aidl::vendor::quarn::hardware::tp::testing::fuzzing
