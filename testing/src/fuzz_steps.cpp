#include "fuzz_steps.h"

#include <aidl/vendor/quarn/hardware/tp/testing/RecordingTouchscreen.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <type_traits>
#include <utility>

#include "ITouchscreenOps.h"
#include "Signature.h"

namespace aidl::vendor::quarn::hardware::tp::testing::fuzzing {
namespace {

// ---- The operations, from the wire table ----------------------------------------------------------------------

template <auto M, size_t K>
constexpr ParamKind kindOf() {
    using P = ParamOf<M, K>;
    using V = typename P::Value;
    if constexpr (P::kIsOut) {
        return ParamKind::kLength;
    } else if constexpr (std::is_same_v<V, std::shared_ptr<ITPCallback>>) {
        return ParamKind::kTouchCallback;
    } else if constexpr (std::is_same_v<V, std::shared_ptr<ITPGripCallback>>) {
        return ParamKind::kGripCallback;
    } else {
        static_assert(std::is_same_v<V, int32_t> || std::is_same_v<V, bool> || std::is_same_v<V, std::string>,
                      "the fuzzer knows inputs of int32, bool, string and the two callbacks");
        return std::is_same_v<V, int32_t> ? ParamKind::kInt32
               : std::is_same_v<V, bool>  ? ParamKind::kBool
                                          : ParamKind::kString;
    }
}

template <auto M, size_t K>
binder_status_t writeParam(AParcel* request, const Arg& arg, const BinderOf& binderOf) {
    using P = ParamOf<M, K>;
    using V = typename P::Value;
    if constexpr (P::kIsOut) {
        return OutArray::writeSize(request, std::vector<int32_t>(static_cast<size_t>(arg.number)));
    } else if constexpr (IsReference<V>::value) {
        return AParcel_writeStrongBinder(request, binderOf(arg));
    } else if constexpr (std::is_same_v<V, int32_t>) {
        return Codec<int32_t>::write(request, arg.number);
    } else if constexpr (std::is_same_v<V, bool>) {
        return Codec<bool>::write(request, arg.flag);
    } else {
        return Codec<std::string>::write(request, arg.text);
    }
}

template <auto M, size_t... K>
binder_status_t writeWith(AParcel* request, const std::vector<Arg>& args, const BinderOf& binderOf,
                          std::index_sequence<K...>) {
    (void)request, (void)args, (void)binderOf;  // an operation may take no input
    binder_status_t status = STATUS_OK;
    (void)(((status = writeParam<M, K>(request, args[K], binderOf)) == STATUS_OK) && ...);
    return status;
}

template <auto M>
binder_status_t writeRequestOf(AParcel* request, const std::vector<Arg>& args, const BinderOf& binderOf) {
    return writeWith<M>(request, args, binderOf, std::make_index_sequence<Method<decltype(M)>::kCount - 1>{});
}

// The proxy's own reading of the results, into locals of the callee's kinds.
template <auto M, size_t... K>
binder_status_t readWith(const AParcel* reply, std::index_sequence<K...> seq) {
    using Sig = decltype(M);
    typename Method<Sig>::Locals locals;
    std::tuple<decltype(argument<Sig, K>(std::get<K>(locals)))...> args(argument<Sig, K>(std::get<K>(locals))...);
    return readReply<Sig>(reply, args, seq);
}

template <auto M>
binder_status_t readResultsOf(const AParcel* reply) {
    return readWith<M>(reply, std::make_index_sequence<Method<decltype(M)>::kCount>{});
}

// The member's name, as the compiler writes the template argument: "...::ITouchscreen::hwTsSnrTest]" (clang) or
// "...::ITouchscreen::hwTsSnrTest; ...]" (gcc).
template <auto M>
std::string memberName() {
    const std::string f = __PRETTY_FUNCTION__;
    const size_t end = f.find_first_of(";]", f.find("M = "));
    const size_t start = f.rfind("::", end) + 2;
    return f.substr(start, end - start);
}

template <auto M, size_t... K>
std::vector<ParamKind> paramsWith(std::index_sequence<K...>) {
    return {kindOf<M, K>()...};
}

template <transaction_code_t Code, auto M>
Operation rowOf() {
    static_assert(ParamOf<M, Method<decltype(M)>::kCount - 1>::kIsResult, "every operation has a result");
    return Operation{Code, memberName<M>(), paramsWith<M>(std::make_index_sequence<Method<decltype(M)>::kCount - 1>{}),
                     &writeRequestOf<M>, &readResultsOf<M>};
}

template <typename Table>
struct RowsOf;
template <typename I, bool kOneway, typename... Ops>
struct RowsOf<Operations<I, kOneway, Ops...>> {
    static std::vector<Operation> make() { return {rowOf<Ops::kCode, Ops::kMethod>()...}; }
};

// ---- Reading an input -----------------------------------------------------------------------------------------

class Reader {
   public:
    Reader(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
    bool done() const { return mAt >= mSize; }
    uint8_t byte() { return mAt < mSize ? mData[mAt++] : 0; }
    uint32_t u32() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(byte()) << (8 * i);
        return value;
    }
    template <typename T, size_t N>
    const T& pick(const T (&values)[N]) {
        return values[byte() % N];
    }

   private:
    const uint8_t* mData;
    size_t mSize;
    size_t mAt = 0;
};

// Edge values first: most picks land on one of them.
constexpr int32_t kEdgeInts[] = {0,
                                 1,
                                 -1,
                                 2,
                                 INT32_MIN,
                                 INT32_MAX,
                                 INT32_MIN + 1,
                                 INT32_MAX - 1,
                                 255,
                                 256,
                                 65535,
                                 65536,
                                 -65536,
                                 1080,
                                 1920,
                                 16384,
                                 4096,
                                 100,
                                 -2,
                                 1000000,
                                 0x55555555,
                                 static_cast<int32_t>(0xaaaaaaaau)};
const char* const kWords[] = {
        "0",           "1",     "-1",      "1,2",      "2147483647", "-2147483648", "inject_touch",
        "inject_grip", "help",  "reset",   "state",    "events",     "%s%n%x",      " ",
        "\n",          "a,b,c", "x=1;y=2", "\xff\xfe", "..",         "/dev/null"};
constexpr size_t kLongLengths[] = {255, 256, 4096, 16383, 16384, 16385, 65536, 100000};
constexpr int32_t kLengths[] = {0, 1, 2, 3, 16, 255, 4096, 65536};
// Sizes an out array's request may carry that no well-typed call sends.
constexpr int32_t kHostileLengths[] = {-1, INT32_MIN, kMaxOutArraySize, kMaxOutArraySize + 1, INT32_MAX};
// Codes of the interface's range that are no operation, and one below it.
constexpr transaction_code_t kUnknownCodes[] = {0, 24, 25, 64, 1000, 0x00fffffd};
const char* const kDumpWords[] = {"modes", "features", "callbacks", "--help", "-a", "", "nonsense", "state"};
const char* const kShellWords[] = {"help", "touch", "tp",         "grip",        "events", "state", "reset", "0",
                                   "1",    "-1",    "2147483647", "-2147483648", "1,2,3",  "",      "x",     "0x10"};
const char* const kShellInputs[] = {
        "",        "touch 1 2\n", "grip 1,2,3\n", "tp 1 2 some text\n", "touch 2147483647 -2147483648\n",
        "bogus\n", "touch 1\n",   "grip \n"};
const char* const kCallbackNames[] = {"null", "plain", "calls-back", "dying", "hanging", "again"};
const char* const kDescriptorNames[] = {"file", "null", "closed", "read-only"};

int32_t nextInt(Reader& r) {
    const uint8_t c = r.byte();
    if (c < 160) return kEdgeInts[c % std::size(kEdgeInts)];
    return static_cast<int32_t>(r.u32());
}

std::string nextString(Reader& r) {
    const uint8_t c = r.byte();
    if (c < 64) return "";
    if (c < 144) return kWords[c % std::size(kWords)];
    if (c < 176) return std::string(r.pick(kLongLengths), 'x');
    std::string text(r.byte() % 17, '\0');
    for (char& b : text) b = static_cast<char>(r.byte());
    return text;
}

Arg nextArg(Reader& r, ParamKind kind) {
    Arg arg;
    arg.kind = kind;
    switch (kind) {
        case ParamKind::kInt32:
            arg.number = nextInt(r);
            break;
        case ParamKind::kBool:
            arg.flag = (r.byte() & 1) != 0;
            break;
        case ParamKind::kString:
            arg.text = nextString(r);
            break;
        case ParamKind::kLength:
            arg.number = r.pick(kLengths);
            break;
        case ParamKind::kTouchCallback:
        case ParamKind::kGripCallback:
            arg.callback = static_cast<CallbackKind>(r.byte() % std::size(kCallbackNames));
            break;
    }
    return arg;
}

bool takesBinders(const Operation& op) {
    for (ParamKind kind : op.params) {
        if (kind == ParamKind::kTouchCallback || kind == ParamKind::kGripCallback) return true;
    }
    return false;
}

std::vector<uint8_t> bytesOf(const AParcel* parcel) {
    std::vector<uint8_t> bytes(static_cast<size_t>(AParcel_getDataSize(parcel)));
    if (AParcel_marshal(parcel, bytes.data(), 0, bytes.size()) != STATUS_OK) bytes.clear();
    return bytes;
}

// A request's bytes: well-formed and then cut short or changed, an out array's size out of range, or any bytes.
std::vector<uint8_t> nextBody(Reader& r, const Operation* op) {
    const uint8_t mode = r.byte() % 4;
    if (op != nullptr && mode < 2 && !takesBinders(*op)) {
        std::vector<Arg> args;
        for (ParamKind kind : op->params) args.push_back(nextArg(r, kind));
        ndk::ScopedAParcel body(AParcel_create());
        op->write(body.get(), args, [](const Arg&) { return nullptr; });
        std::vector<uint8_t> bytes = bytesOf(body.get());
        if (mode == 0) {
            bytes.resize(4 * (r.byte() % (bytes.size() / 4 + 1)));
        } else if (!bytes.empty()) {
            bytes[r.byte() % bytes.size()] ^= static_cast<uint8_t>(r.byte() | 1);
        }
        return bytes;
    }
    if (op != nullptr && mode == 2 && op->params.size() == 1 && op->params[0] == ParamKind::kLength) {
        const uint32_t size = static_cast<uint32_t>(r.pick(kHostileLengths));
        return {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size >> 16),
                static_cast<uint8_t>(size >> 24)};
    }
    std::vector<uint8_t> bytes(4 * (r.byte() % 16));
    for (uint8_t& b : bytes) b = r.byte();
    return bytes;
}

Step nextStep(Reader& r) {
    const std::vector<Operation>& ops = operations();
    Step step;
    const uint8_t kind = r.byte();
    if (kind < 176) {
        step.kind = StepKind::kCall;
        step.op = &ops[kind % ops.size()];
        for (ParamKind param : step.op->params) step.args.push_back(nextArg(r, param));
    } else if (kind < 208) {
        step.kind = StepKind::kTransact;
        const uint8_t c = r.byte();
        const Operation* op = nullptr;
        if (c < 160) {
            op = &ops[c % ops.size()];
            step.code = op->code;
        } else if (c < 224) {
            step.code = kUnknownCodes[c % std::size(kUnknownCodes)];
        } else {
            step.code = (c & 1) != 0 ? kVersionCode : kHashCode;
        }
        step.oneway = (r.byte() & 7) == 0;
        step.bytes = nextBody(r, op);
    } else if (kind < 240) {
        step.kind = kind < 224 ? StepKind::kDump : StepKind::kShell;
        step.fd = static_cast<Descriptor>(r.byte() % std::size(kDescriptorNames));
        const char* const* words = step.kind == StepKind::kDump ? kDumpWords : kShellWords;
        const size_t count = step.kind == StepKind::kDump ? std::size(kDumpWords) : std::size(kShellWords);
        if (step.kind == StepKind::kShell) {
            const uint8_t c = r.byte();
            step.input = c < 128 ? kShellInputs[c % std::size(kShellInputs)] : nextString(r);
        }
        const size_t n = (step.kind == StepKind::kShell ? 1 : 0) + r.byte() % 4;
        for (size_t i = 0; i < n; ++i) {
            const uint8_t c = r.byte();
            step.words.push_back(c < 192 ? std::string(words[c % count]) : nextString(r));
        }
    } else {
        step.kind = StepKind::kVersion;
    }
    return step;
}

// ---- Lines ----------------------------------------------------------------------------------------------------

// Long runs of one character as "c"*N; everything else as the recording service writes strings.
std::string stringText(const std::string& s) {
    if (s.size() >= 32 && s.find_first_not_of(s[0]) == std::string::npos && s[0] > 0x20 && s[0] < 0x7f && s[0] != '"' &&
        s[0] != '\\') {
        return CallText::text(std::string(1, s[0])) + "*" + std::to_string(s.size());
    }
    return CallText::text(s);
}

std::string hexOf(const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return "-";
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

struct Token {
    bool quoted = false;
    std::string text;
};

constexpr size_t kMaxText = 1 << 20;

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool tokenize(const std::string& line, std::vector<Token>* tokens, std::string* error) {
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ') {
            ++i;
            continue;
        }
        Token token;
        if (line[i] != '"') {
            const size_t end = line.find(' ', i);
            token.text = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
            i += token.text.size();
            if (token.text.find('"') != std::string::npos) {
                *error = "a quote inside '" + token.text + "'";
                return false;
            }
            tokens->push_back(std::move(token));
            continue;
        }
        token.quoted = true;
        for (++i;; ++i) {
            if (i >= line.size()) {
                *error = "a string without its closing quote";
                return false;
            }
            const char c = line[i];
            if (c == '"') break;
            if (c != '\\') {
                token.text += c;
                continue;
            }
            if (++i >= line.size()) {
                *error = "a string ending in a backslash";
                return false;
            }
            if (line[i] == '"' || line[i] == '\\') {
                token.text += line[i];
            } else if (line[i] == 'x' && i + 2 < line.size() && hexDigit(line[i + 1]) >= 0 &&
                       hexDigit(line[i + 2]) >= 0) {
                token.text += static_cast<char>(hexDigit(line[i + 1]) * 16 + hexDigit(line[i + 2]));
                i += 2;
            } else {
                *error = std::string("an unknown escape \\") + line[i];
                return false;
            }
        }
        ++i;
        if (i < line.size() && line[i] == '*') {
            const size_t end = line.find(' ', i);
            const std::string count = line.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
            char* stop = nullptr;
            errno = 0;
            const unsigned long long n = std::strtoull(count.c_str(), &stop, 10);
            if (count.empty() || *stop != '\0' || errno != 0 || token.text.empty() ||
                n > kMaxText / token.text.size()) {
                *error = "a repeat count '" + count + "' that is not 1 to " + std::to_string(kMaxText) + " bytes";
                return false;
            }
            std::string repeated;
            for (unsigned long long k = 0; k < n; ++k) repeated += token.text;
            token.text = std::move(repeated);
            i += 1 + count.size();
        }
        if (i < line.size() && line[i] != ' ') {
            *error = "text right after a string";
            return false;
        }
        tokens->push_back(std::move(token));
    }
    return true;
}

bool parseNumber(const std::string& word, long long low, long long high, long long* value) {
    if (word.empty()) return false;
    char* stop = nullptr;
    errno = 0;
    const bool hex = word.rfind("0x", 0) == 0;
    const long long v = std::strtoll(word.c_str(), &stop, hex ? 16 : 10);
    if (*stop != '\0' || errno != 0 || v < low || v > high) return false;
    *value = v;
    return true;
}

template <typename T, size_t N>
bool parseName(const std::string& word, const char* const (&names)[N], T* value) {
    for (size_t i = 0; i < N; ++i) {
        if (word == names[i]) {
            *value = static_cast<T>(i);
            return true;
        }
    }
    return false;
}

bool parseArg(const Token& token, ParamKind kind, Arg* arg, std::string* error) {
    arg->kind = kind;
    long long number = 0;
    switch (kind) {
        case ParamKind::kInt32:
            if (token.quoted || !parseNumber(token.text, INT32_MIN, INT32_MAX, &number)) break;
            arg->number = static_cast<int32_t>(number);
            return true;
        case ParamKind::kLength:
            if (token.quoted || !parseNumber(token.text, 0, kMaxOutArraySize, &number)) break;
            arg->number = static_cast<int32_t>(number);
            return true;
        case ParamKind::kBool:
            if (token.quoted || (token.text != "true" && token.text != "false")) break;
            arg->flag = token.text == "true";
            return true;
        case ParamKind::kString:
            if (!token.quoted) break;
            arg->text = token.text;
            return true;
        case ParamKind::kTouchCallback:
        case ParamKind::kGripCallback:
            if (token.quoted || !parseName(token.text, kCallbackNames, &arg->callback)) break;
            return true;
    }
    std::string expected;
    switch (kind) {
        case ParamKind::kInt32:
            expected = "an int32";
            break;
        case ParamKind::kLength:
            expected = "a length from 0 to " + std::to_string(kMaxOutArraySize);
            break;
        case ParamKind::kBool:
            expected = "true or false";
            break;
        case ParamKind::kString:
            expected = "a quoted string";
            break;
        case ParamKind::kTouchCallback:
        case ParamKind::kGripCallback:
            expected = "a callback (null, plain, calls-back, dying, hanging, again)";
            break;
    }
    *error = "'" + token.text + "' is not " + expected;
    return false;
}

// For tpctl: printable ASCII but a quote's own problems, which single quotes take care of.
bool printable(const std::string& s) {
    for (unsigned char c : s) {
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

// One word of a tpctl command line for s, when a shell can give it: as it is, or as a run of one character.
bool tpctlWord(const std::string& s, std::string* word) {
    if (s.size() >= 32 && s.find_first_not_of(s[0]) == std::string::npos &&
        std::isalnum(static_cast<unsigned char>(s[0]))) {
        *word = "\"$(head -c " + std::to_string(s.size()) + " /dev/zero | tr '\\0' " + s[0] + ")\"";
        return true;
    }
    if (!printable(s) || s.size() > 65536) return false;
    *word = shellQuoted(s);
    return true;
}

}  // namespace

const std::vector<Operation>& operations() {
    // Never destroyed: a step given up on may still read it while the process exits.
    static const std::vector<Operation>* const table = new std::vector<Operation>(RowsOf<TouchscreenOps>::make());
    return *table;
}

const Operation* operationNamed(const std::string& name) {
    for (const Operation& op : operations()) {
        if (op.name == name) return &op;
    }
    return nullptr;
}

const Operation* operationWithCode(transaction_code_t code) {
    for (const Operation& op : operations()) {
        if (op.code == code) return &op;
    }
    return nullptr;
}

std::vector<Step> decode(const uint8_t* data, size_t size, size_t maxSteps) {
    Reader r(data, size);
    std::vector<Step> steps;
    while (!r.done() && steps.size() < maxSteps) steps.push_back(nextStep(r));
    return steps;
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> seedInputs() {
    const std::vector<Operation>& ops = operations();
    std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds;
    auto indexOf = [&ops](const std::string& name) { return static_cast<uint8_t>(operationNamed(name) - ops.data()); };
    // The bytes after an operation's pick: the edge values at 1, 2, 3, 5... for its parameters, a byte each.
    for (size_t k = 0; k < ops.size(); ++k) {
        std::vector<uint8_t> data = {static_cast<uint8_t>(k), 1, 2, 3, 5, 6, 7};
        data.resize(1 + ops[k].params.size());
        seeds.push_back({"call-" + ops[k].name, data});
    }
    // A registration, then a change of glove mode: a service may tell its callbacks of it.
    const uint8_t touch = indexOf("hwTsSetCallback"), grip = indexOf("hwTsSetGripCallback");
    const uint8_t glove = indexOf("hwTsSetGloveMode");
    for (size_t kind = 0; kind < std::size(kCallbackNames); ++kind) {
        const uint8_t k = static_cast<uint8_t>(kind);
        seeds.push_back({std::string("callback-") + kCallbackNames[kind], {touch, k, glove, 1, touch, k, grip, k}});
    }
    for (size_t fd = 0; fd < std::size(kDescriptorNames); ++fd) {
        // A dump of its first section's name; a shell command of a line of events.
        seeds.push_back({std::string("dump-") + kDescriptorNames[fd], {208, static_cast<uint8_t>(fd), 1, 0}});
        seeds.push_back({std::string("shell-") + kDescriptorNames[fd], {224, static_cast<uint8_t>(fd), 1, 0, 4}});
    }
    // An out array's size out of range, a code that is no operation, a request cut short.
    seeds.push_back({"transact-null-size", {176, indexOf("hwTsGetGripData"), 1, 2, 0}});
    seeds.push_back({"transact-unknown-code", {176, 160 + 4, 1, 3, 0}});
    seeds.push_back({"transact-cut-short", {176, indexOf("hwTsRunCommand"), 1, 0, 130, 131, 1}});
    seeds.push_back({"version", {240}});
    return seeds;
}

std::string textOf(const Step& step) {
    std::string line;
    switch (step.kind) {
        case StepKind::kCall:
            line = "call " + step.op->name;
            for (const Arg& arg : step.args) {
                line += ' ';
                switch (arg.kind) {
                    case ParamKind::kInt32:
                    case ParamKind::kLength:
                        line += std::to_string(arg.number);
                        break;
                    case ParamKind::kBool:
                        line += arg.flag ? "true" : "false";
                        break;
                    case ParamKind::kString:
                        line += stringText(arg.text);
                        break;
                    case ParamKind::kTouchCallback:
                    case ParamKind::kGripCallback:
                        line += kCallbackNames[static_cast<int>(arg.callback)];
                        break;
                }
            }
            return line;
        case StepKind::kTransact:
            return "transact " + std::to_string(step.code) + (step.oneway ? " one-way " : " two-way ") +
                   hexOf(step.bytes);
        case StepKind::kDump:
        case StepKind::kShell:
            line = std::string(step.kind == StepKind::kDump ? "dump " : "shell ") +
                   kDescriptorNames[static_cast<int>(step.fd)];
            if (step.kind == StepKind::kShell) line += " " + stringText(step.input);
            for (const std::string& word : step.words) line += " " + stringText(word);
            return line;
        case StepKind::kVersion:
            return "version";
    }
    return line;
}

bool parse(const std::string& line, Step* step, std::string* error) {
    std::vector<Token> tokens;
    if (!tokenize(line, &tokens, error)) return false;
    *step = Step();
    const std::string what = tokens.empty() || tokens[0].quoted ? "" : tokens[0].text;
    if (what == "call") {
        step->kind = StepKind::kCall;
        step->op = tokens.size() > 1 && !tokens[1].quoted ? operationNamed(tokens[1].text) : nullptr;
        if (step->op == nullptr) {
            *error = "call takes an operation of ITouchscreen first";
            return false;
        }
        if (tokens.size() != 2 + step->op->params.size()) {
            *error = step->op->name + " takes " + std::to_string(step->op->params.size()) + " arguments";
            return false;
        }
        for (size_t i = 0; i < step->op->params.size(); ++i) {
            Arg arg;
            if (!parseArg(tokens[2 + i], step->op->params[i], &arg, error)) return false;
            step->args.push_back(std::move(arg));
        }
        return true;
    }
    if (what == "transact") {
        step->kind = StepKind::kTransact;
        long long code = 0;
        if (tokens.size() != 4 || tokens[1].quoted || !parseNumber(tokens[1].text, 0, UINT32_MAX, &code) ||
            (tokens[2].text != "two-way" && tokens[2].text != "one-way") || tokens[3].quoted) {
            *error = "transact takes CODE two-way|one-way HEX (- for none)";
            return false;
        }
        step->code = static_cast<transaction_code_t>(code);
        step->oneway = tokens[2].text == "one-way";
        const std::string& hex = tokens[3].text;
        if (hex != "-") {
            if (hex.size() % 8 != 0 || hex.size() / 2 > kMaxText) {
                *error = "transact's bytes are whole 32-bit words, as hexadecimal";
                return false;
            }
            for (size_t i = 0; i < hex.size(); i += 2) {
                const int high = hexDigit(hex[i]), low = hexDigit(hex[i + 1]);
                if (high < 0 || low < 0) {
                    *error = "'" + hex + "' is not hexadecimal";
                    return false;
                }
                step->bytes.push_back(static_cast<uint8_t>(high * 16 + low));
            }
        }
        return true;
    }
    if (what == "dump" || what == "shell") {
        step->kind = what == "dump" ? StepKind::kDump : StepKind::kShell;
        const size_t first = what == "dump" ? 2 : 3;
        if (tokens.size() < first || tokens[1].quoted || !parseName(tokens[1].text, kDescriptorNames, &step->fd) ||
            (what == "shell" && !tokens[2].quoted)) {
            *error = what + " takes a descriptor (file, null, closed, read-only)" +
                     (what == "shell" ? ", its input as a quoted string" : "") + ", then quoted arguments";
            return false;
        }
        if (what == "shell") step->input = tokens[2].text;
        for (size_t i = first; i < tokens.size(); ++i) {
            if (!tokens[i].quoted) {
                *error = what + "'s arguments are quoted strings, not '" + tokens[i].text + "'";
                return false;
            }
            step->words.push_back(tokens[i].text);
        }
        return true;
    }
    if (what == "version" && tokens.size() == 1) {
        step->kind = StepKind::kVersion;
        return true;
    }
    *error = "a step is call, transact, dump, shell or version";
    return false;
}

std::string shellQuoted(const std::string& word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

bool tpctlLine(const Step& step, const std::string& name, int seconds, std::string* line) {
    const std::string head = "tpctl --service " + shellQuoted(name) + " --timeout " + std::to_string(seconds) + " ";
    std::string words;
    auto add = [&words](const std::string& s) {
        std::string word;
        if (!tpctlWord(s, &word)) return false;
        words += " " + word;
        return true;
    };
    switch (step.kind) {
        case StepKind::kCall:
            for (const Arg& arg : step.args) {
                switch (arg.kind) {
                    case ParamKind::kInt32:
                        words += " " + std::to_string(arg.number);
                        break;
                    case ParamKind::kLength:
                        // tpctl asks for 0 to 4096 ints.
                        if (arg.number > 4096) return false;
                        words += " " + std::to_string(arg.number);
                        break;
                    case ParamKind::kBool:
                        words += arg.flag ? " true" : " false";
                        break;
                    case ParamKind::kString:
                        if (!add(arg.text)) return false;
                        break;
                    case ParamKind::kTouchCallback:
                    case ParamKind::kGripCallback:
                        // tpctl registers a callback of its own, which ends with it: a client that dies.
                        if (arg.callback != CallbackKind::kDying) return false;
                        break;
                }
            }
            *line = head + "call " + step.op->name + " --" + words;
            return true;
        case StepKind::kDump:
            // tpctl reads the dump from a pipe as it comes, which is as a file takes it.
            if (step.fd != Descriptor::kFile) return false;
            for (const std::string& w : step.words) {
                if (!add(w)) return false;
            }
            *line = head + "dump --" + words;
            return true;
        case StepKind::kShell: {
            // tpctl gives the command its own output and error, which take what comes as a file does.
            if (step.fd != Descriptor::kFile && step.fd != Descriptor::kNull) return false;
            for (const std::string& w : step.words) {
                if (!add(w)) return false;
            }
            std::string input;
            for (char c : step.input) {
                if (c == '\\') return false;
                input += c == '\n' ? std::string("\\n") : std::string(1, c);
            }
            if (!printable(input)) return false;
            *line = (step.input.empty() ? "" : "printf '%b' " + shellQuoted(input) + " | ") + head + "shell --" +
                    words + (step.input.empty() ? " </dev/null" : "");
            return true;
        }
        case StepKind::kTransact:
        case StepKind::kVersion:
            return false;
    }
    return false;
}

}  // namespace aidl::vendor::quarn::hardware::tp::testing::fuzzing
