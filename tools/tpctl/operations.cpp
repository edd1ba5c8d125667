#include "operations.h"

#include <array>
#include <type_traits>

#include "ITouchscreenOps.h"
#include "Signature.h"
#include "numbers.h"
#include "printable.h"

namespace tptools {

using aidl::vendor::quarn::hardware::tp::IsReference;
using aidl::vendor::quarn::hardware::tp::ITouchscreen;
using aidl::vendor::quarn::hardware::tp::ITPCallback;
using aidl::vendor::quarn::hardware::tp::ITPGripCallback;
using aidl::vendor::quarn::hardware::tp::ITPIntString;
using aidl::vendor::quarn::hardware::tp::Method;
using aidl::vendor::quarn::hardware::tp::ParamOf;
using aidl::vendor::quarn::hardware::tp::TouchscreenOps;

const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::Int32:
            return "int32";
        case Kind::Bool:
            return "bool";
        case Kind::String:
            return "string";
        case Kind::Length:
            return "length";
        case Kind::Callback:
            return "callback";
    }
    return "?";
}

namespace {

// The kind of parameter K of member M, from its type and place alone.
template <auto M, size_t K>
constexpr Kind kindOf() {
    using P = ParamOf<M, K>;
    using V = typename P::Value;
    if constexpr (P::kIsOut) {
        return Kind::Length;
    } else if constexpr (IsReference<V>::value) {
        return Kind::Callback;
    } else {
        static_assert(std::is_same_v<V, int32_t> || std::is_same_v<V, bool> || std::is_same_v<V, std::string>,
                      "tpctl reads inputs of int32, bool, string or a callback");
        return std::is_same_v<V, int32_t> ? Kind::Int32 : std::is_same_v<V, bool> ? Kind::Bool : Kind::String;
    }
}

template <auto M, size_t... J>
constexpr size_t wordsAmong(std::index_sequence<J...>) {
    return ((kindOf<M, J>() != Kind::Callback ? 1 : 0) + ... + 0);
}

// Where parameter K's word is among the words: the parameters before it that take one.
template <auto M, size_t K>
constexpr size_t wordIndex() {
    return wordsAmong<M>(std::make_index_sequence<K>{});
}

void setCallback(Callbacks* c, std::shared_ptr<ITPCallback>* out) { *out = c != nullptr ? c->touch() : nullptr; }
void setCallback(Callbacks* c, std::shared_ptr<ITPGripCallback>* out) { *out = c != nullptr ? c->grip() : nullptr; }

// Sets the local of parameter K before the call: an input from its word, an out array to the length asked.
template <auto M, size_t K, typename L>
void prepare(L& local, const std::vector<Value>& args, Callbacks* callbacks) {
    using P = ParamOf<M, K>;
    if constexpr (P::kIsResult) {
        return;
    } else if constexpr (kindOf<M, K>() == Kind::Callback) {
        setCallback(callbacks, &local);
    } else if constexpr (P::kIsOut) {
        local.resize(static_cast<size_t>(std::get<int32_t>(args[wordIndex<M, K>()])));
    } else {
        local = std::get<L>(args[wordIndex<M, K>()]);
    }
}

template <auto M, size_t K, typename L>
void collect(const L& local, const Operation& op, std::vector<Result>* results) {
    using P = ParamOf<M, K>;
    if constexpr (P::kIsOut) {
        results->push_back({op.params[K].name, local});
    } else if constexpr (P::kIsResult && std::is_same_v<L, ITPIntString>) {
        results->push_back({"intValue", local.intValue});
        results->push_back({"stringValue", local.stringValue});
    } else if constexpr (P::kIsResult) {
        results->push_back({"result", local});
    }
}

template <auto M, size_t... K>
ndk::ScopedAStatus invokeWith(const Operation& op, ITouchscreen& service, const std::vector<Value>& args,
                              Callbacks* callbacks, std::vector<Result>* results, std::index_sequence<K...>) {
    typename Method<decltype(M)>::Locals locals;
    (prepare<M, K>(std::get<K>(locals), args, callbacks), ...);
    auto argument = [](auto& local, auto isInput) -> decltype(auto) {
        if constexpr (decltype(isInput)::value) {
            return (local);
        } else {
            return &local;
        }
    };
    ndk::ScopedAStatus status =
            (service.*M)(argument(std::get<K>(locals), std::bool_constant<ParamOf<M, K>::kIsInput>{})...);
    if (status.isOk()) (collect<M, K>(std::get<K>(locals), op, results), ...);
    return status;
}

template <auto M>
ndk::ScopedAStatus invoke(const Operation& op, ITouchscreen& service, const std::vector<Value>& args,
                          Callbacks* callbacks, std::vector<Result>* results) {
    return invokeWith<M>(op, service, args, callbacks, results,
                         std::make_index_sequence<Method<decltype(M)>::kCount>{});
}

// One operation: member M, its name and the names of its parameters before the result.
template <auto M>
struct Row {
    const char* name;
    std::array<const char*, Method<decltype(M)>::kCount - 1> params;
};

template <auto M, typename... Names>
constexpr Row<M> row(const char* name, Names... params) {
    static_assert(ParamOf<M, Method<decltype(M)>::kCount - 1>::kIsResult, "every operation has a result");
    static_assert(sizeof...(Names) + 1 == Method<decltype(M)>::kCount, "one name for each parameter but the result");
    return Row<M>{name, {params...}};
}

template <auto M, size_t... K>
Operation operationOf(const Row<M>& r, std::index_sequence<K...>) {
    bool registers = false;
    ((registers = registers || kindOf<M, K>() == Kind::Callback), ...);
    return Operation{r.name, {Param{r.params[K], kindOf<M, K>()}...}, registers, &invoke<M>};
}

template <auto... M>
constexpr bool inWireOrder() {
    transaction_code_t code = FIRST_CALL_TRANSACTION;
    return ((TouchscreenOps::template codeOf<M>() == code++) && ...);
}

template <auto... M>
std::vector<Operation> table(const Row<M>&... rows) {
    static_assert(sizeof...(M) == TouchscreenOps::kCount, "tpctl lists every operation of the wire table");
    static_assert(inWireOrder<M...>(), "tpctl's rows are the wire table's members, in code order");
    return {operationOf(rows, std::make_index_sequence<Method<decltype(M)>::kCount - 1>{})...};
}

const std::vector<Operation> kOperations = table(
        row<&ITouchscreen::hwSetFeatureConfig>("hwSetFeatureConfig", "feature", "config"),
        row<&ITouchscreen::hwTsCalibrationTest>("hwTsCalibrationTest", "testType"),
        row<&ITouchscreen::hwTsCapacitanceMmiTest>("hwTsCapacitanceMmiTest"),
        row<&ITouchscreen::hwTsCapacitanceRunningTest>("hwTsCapacitanceRunningTest", "runningTestType"),
        row<&ITouchscreen::hwTsGetChipInfo>("hwTsGetChipInfo"),
        row<&ITouchscreen::hwTsGetEasyWakeupGestureData>("hwTsGetEasyWakeupGestureData", "gestureData"),
        row<&ITouchscreen::hwTsGetGripData>("hwTsGetGripData", "gripData"),
        row<&ITouchscreen::hwTsGetRoiData>("hwTsGetRoiData", "roiData"),
        row<&ITouchscreen::hwTsRunCommand>("hwTsRunCommand", "command", "argument"),
        row<&ITouchscreen::hwTsSetAftAlgoOrientation>("hwTsSetAftAlgoOrientation", "orientation"),
        row<&ITouchscreen::hwTsSetAftAlgoState>("hwTsSetAftAlgoState", "state"),
        row<&ITouchscreen::hwTsSetAftConfig>("hwTsSetAftConfig", "config"),
        row<&ITouchscreen::hwTsSetCallback>("hwTsSetCallback", "callback"),
        row<&ITouchscreen::hwTsSetCoverMode>("hwTsSetCoverMode", "enable"),
        row<&ITouchscreen::hwTsSetCoverWindowSize>("hwTsSetCoverWindowSize", "enable", "x0", "y0", "x1", "y1"),
        row<&ITouchscreen::hwTsSetDozeMode>("hwTsSetDozeMode", "mode", "arg1", "arg2"),
        row<&ITouchscreen::hwTsSetEasyWakeupGesture>("hwTsSetEasyWakeupGesture", "gestures"),
        row<&ITouchscreen::hwTsSetEasyWakeupGestureReportEnable>("hwTsSetEasyWakeupGestureReportEnable", "enable"),
        row<&ITouchscreen::hwTsSetGloveMode>("hwTsSetGloveMode", "enable"),
        row<&ITouchscreen::hwTsSetGripCallback>("hwTsSetGripCallback", "callback"),
        row<&ITouchscreen::hwTsSetRoiEnable>("hwTsSetRoiEnable", "enable"),
        row<&ITouchscreen::hwTsSnrTest>("hwTsSnrTest"),
        row<&ITouchscreen::hwTsStylusCalibrationMmiTest>("hwTsStylusCalibrationMmiTest"));

}  // namespace

const std::vector<Operation>& operations() { return kOperations; }

const Operation* findOperation(const std::string& name) {
    for (const Operation& op : kOperations) {
        if (name == op.name) return &op;
    }
    return nullptr;
}

std::string signature(const Operation& op) {
    std::string text = op.name;
    for (const Param& p : op.params) {
        if (p.kind != Kind::Callback) text += std::string(" ") + p.name + ":" + kindName(p.kind);
    }
    return text;
}

bool parseValue(const Param& param, const std::string& word, Value* value, std::string* error) {
    const std::string what = std::string(param.name) + ": '" + word + "'";
    switch (param.kind) {
        case Kind::Int32: {
            int32_t v = 0;
            if (!parseInt32(word, &v)) {
                *error = what + " is not an int32";
                return false;
            }
            *value = v;
            return true;
        }
        case Kind::Length: {
            int64_t v = 0;
            if (!parseInteger(word, 0, kMaxLength, &v)) {
                *error = what + " is not a length from 0 to " + std::to_string(kMaxLength);
                return false;
            }
            *value = static_cast<int32_t>(v);
            return true;
        }
        case Kind::Bool:
            if (word == "true" || word == "1" || word == "on") {
                *value = true;
            } else if (word == "false" || word == "0" || word == "off") {
                *value = false;
            } else {
                *error = what + " is not a bool (true/false, 1/0, on/off)";
                return false;
            }
            return true;
        case Kind::String:
            *value = word;
            return true;
        case Kind::Callback:
            break;
    }
    *error = what + ": a " + kindName(param.kind) + " takes no word";
    return false;
}

bool parseArgs(const Operation& op, const std::vector<std::string>& words, std::vector<Value>* args,
               std::string* error) {
    args->clear();
    std::vector<const Param*> wordParams;
    for (const Param& p : op.params) {
        if (p.kind != Kind::Callback) wordParams.push_back(&p);
    }
    const std::string usage = "usage: tpctl call " + signature(op);
    if (words.size() != wordParams.size()) {
        *error = std::string(op.name) + " takes " + std::to_string(wordParams.size()) + " argument" +
                 (wordParams.size() == 1 ? "" : "s") + ", got " + std::to_string(words.size()) + "\n" + usage;
        return false;
    }
    for (size_t n = 0; n < words.size(); ++n) {
        Value value;
        std::string why;
        if (!parseValue(*wordParams[n], words[n], &value, &why)) {
            *error = std::string(op.name) + ": " + why + "\n" + usage;
            args->clear();
            return false;
        }
        args->push_back(std::move(value));
    }
    return true;
}

std::string valueText(const Value& value) {
    if (auto* v = std::get_if<int32_t>(&value)) return std::to_string(*v);
    if (auto* v = std::get_if<bool>(&value)) return *v ? "true" : "false";
    if (auto* v = std::get_if<std::string>(&value)) return quoted(*v);
    const auto& list = std::get<std::vector<int32_t>>(value);
    std::string out = "[";
    for (size_t n = 0; n < list.size(); ++n) out += (n ? ", " : "") + std::to_string(list[n]);
    return out + "]";
}

}  // namespace tptools
