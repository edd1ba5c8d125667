#include "operations.h"

#include <algorithm>
#include <array>
#include <type_traits>

#include "ITPCallbackOps.h"
#include "ITPGripCallbackOps.h"
#include "ITouchscreenOps.h"
#include "Signature.h"
#include "command_line.h"
#include "json.h"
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
using aidl::vendor::quarn::hardware::tp::TPCallbackOps;
using aidl::vendor::quarn::hardware::tp::TPGripCallbackOps;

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
    // Reached only by a value outside the enumerators. With no default above, a compiler that
    // checks enum switches can point out a Kind without a case.
    return "?";
}

namespace {

// A type as the interface declares it; a type without a name here fails the build.
template <typename T>
struct TypeName;
template <>
struct TypeName<int32_t> {
    static constexpr const char* kName = "int";
};
template <>
struct TypeName<bool> {
    static constexpr const char* kName = "boolean";
};
template <>
struct TypeName<std::string> {
    static constexpr const char* kName = "String";
};
template <>
struct TypeName<std::vector<int32_t>> {
    static constexpr const char* kName = "int[]";
};
template <>
struct TypeName<ITPIntString> {
    static constexpr const char* kName = "ITPIntString";
};
template <>
struct TypeName<std::shared_ptr<ITPCallback>> {
    static constexpr const char* kName = "ITPCallback";
};
template <>
struct TypeName<std::shared_ptr<ITPGripCallback>> {
    static constexpr const char* kName = "ITPGripCallback";
};

template <auto M, size_t K>
constexpr const char* typeOf() {
    return TypeName<typename ParamOf<M, K>::Value>::kName;
}

// The kind of parameter K of member M, from its type and place alone.
template <auto M, size_t K>
constexpr Kind kindOf() {
    using P = ParamOf<M, K>;
    using V = typename P::Value;
    // Out parameters are dealt with first, so their value type never meets the static_assert
    // below, which is about inputs.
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
    // If parameter 0 were a callback and parameter 1 an int32, parameter 1 would read args[0].
    return wordsAmong<M>(std::make_index_sequence<K>{});
}

// The type of the local picks the overload, and with it touch() or grip(). Without a Callbacks
// object the reference handed to the service is null.
void setCallback(Callbacks* c, std::shared_ptr<ITPCallback>* out) { *out = c != nullptr ? c->touch() : nullptr; }
void setCallback(Callbacks* c, std::shared_ptr<ITPGripCallback>* out) { *out = c != nullptr ? c->grip() : nullptr; }

// Sets the local of parameter K before the call: an input from its word, an out array to the length asked.
template <auto M, size_t K, typename L>
void prepare(L& local, const std::vector<Value>& args, Callbacks* callbacks) {
    using P = ParamOf<M, K>;
    // The result has no word. Testing for it first also keeps kindOf from being instantiated for
    // it, where a record such as ITPIntString would fail the static_assert.
    if constexpr (P::kIsResult) {
        return;
    } else if constexpr (kindOf<M, K>() == Kind::Callback) {
        setCallback(callbacks, &local);
    } else if constexpr (P::kIsOut) {
        // std::get throws if the value is of another kind. The lower bound of 0 in parseValue
        // matters here, as a negative length would become a huge size_t.
        local.resize(static_cast<size_t>(std::get<int32_t>(args[wordIndex<M, K>()])));
    } else {
        local = std::get<L>(args[wordIndex<M, K>()]);
    }
}

// Appends what parameter K gave back; inputs match no branch and add nothing. The result has no
// entry in op.params, hence the fixed names, and an ITPIntString is split in two because Value has
// no alternative for a record.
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
    // Inputs reach the member as references to their locals, out arrays and the result as pointers
    // to write through. decltype(auto) keeps the reference where plain auto would copy, and
    // isInput carries its value in its type so that if constexpr can test it.
    auto argument = [](auto& local, auto isInput) -> decltype(auto) {
        if constexpr (decltype(isInput)::value) {
            return (local);
        } else {
            return &local;
        }
    };
    ndk::ScopedAStatus status =
            (service.*M)(argument(std::get<K>(locals), std::bool_constant<ParamOf<M, K>::kIsInput>{})...);
    // On an error status results stays as it was. The fold runs left to right, so out arrays come
    // before the result, which is the last parameter.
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

// The member is part of the Row's type, which lets table deduce it and check the rows at compile
// time. hwTsGetChipInfo has no names and so needs a kCount of 1, the result alone.
template <auto M, typename... Names>
constexpr Row<M> row(const char* name, Names... params) {
    static_assert(ParamOf<M, Method<decltype(M)>::kCount - 1>::kIsResult, "every operation has a result");
    static_assert(sizeof...(Names) + 1 == Method<decltype(M)>::kCount, "one name for each parameter but the result");
    return Row<M>{name, {params...}};
}

// ---- Decoding parcels, as the wire table reads them ----

template <typename V>
Field fieldOf(std::string name, const V& value) {
    return Field{std::move(name), valueText(Value(value)), Json(value)};
}

// A binder's flat record (int32 kind, int32 zero, uint64): only what it says of itself, since the object behind
// it stays in the process that recorded it.
bool readObjectRecord(const AParcel* parcel, const char* name, std::vector<Field>* fields) {
    int32_t kind = 0;
    int32_t zero = 0;
    int64_t address = 0;
    if (AParcel_readInt32(parcel, &kind) != STATUS_OK || AParcel_readInt32(parcel, &zero) != STATUS_OK ||
        AParcel_readInt64(parcel, &address) != STATUS_OK) {
        return false;
    }
    const char* text = kind == 0 ? "null" : kind == 1 ? "binder" : nullptr;
    if (text == nullptr) return false;
    fields->push_back(Field{name, text, text});
    return true;
}

template <auto M, size_t K>
bool decodeRequestParam(const Operation& op, const AParcel* parcel, std::vector<Field>* fields) {
    using P = ParamOf<M, K>;
    using V = typename P::Value;
    if constexpr (P::kIsResult) {
        return true;
    } else if constexpr (P::kIsOut) {
        int32_t length = 0;
        if (AParcel_readInt32(parcel, &length) != STATUS_OK) return false;
        fields->push_back(fieldOf(std::string(op.params[K].name) + ".length", length));
        return true;
    } else if constexpr (IsReference<V>::value) {
        return readObjectRecord(parcel, op.params[K].name, fields);
    } else {
        V value{};
        if (aidl::vendor::quarn::hardware::tp::Codec<V>::read(parcel, &value) != STATUS_OK) return false;
        fields->push_back(fieldOf(op.params[K].name, value));
        return true;
    }
}

template <auto M, size_t... K>
bool decodeRequestWith(const Operation& op, const AParcel* parcel, std::vector<Field>* fields,
                       std::index_sequence<K...>) {
    return (decodeRequestParam<M, K>(op, parcel, fields) && ...);
}

template <auto M>
bool decodeRequest(const Operation& op, const AParcel* parcel, std::vector<Field>* fields) {
    return decodeRequestWith<M>(op, parcel, fields, std::make_index_sequence<Method<decltype(M)>::kCount>{});
}

template <auto M, size_t K>
bool decodeReplyOut(const Operation& op, const AParcel* parcel, std::vector<Field>* fields) {
    if constexpr (ParamOf<M, K>::kIsOut) {
        std::vector<int32_t> values;
        if (aidl::vendor::quarn::hardware::tp::Codec<std::vector<int32_t>>::read(parcel, &values) != STATUS_OK) {
            return false;
        }
        fields->push_back(fieldOf(op.params[K].name, values));
    }
    return true;
}

// The result first, then the out arrays in order, as the proxy reads them.
template <auto M, size_t... K>
bool decodeReplyWith(const Operation& op, const AParcel* parcel, std::vector<Field>* fields,
                     std::index_sequence<K...>) {
    constexpr size_t kResult = Method<decltype(M)>::kCount - 1;
    using V = typename ParamOf<M, kResult>::Value;
    V result{};
    if (aidl::vendor::quarn::hardware::tp::Codec<V>::read(parcel, &result) != STATUS_OK) return false;
    if constexpr (std::is_same_v<V, ITPIntString>) {
        fields->push_back(fieldOf("intValue", result.intValue));
        fields->push_back(fieldOf("stringValue", result.stringValue));
    } else {
        fields->push_back(fieldOf("result", result));
    }
    return (decodeReplyOut<M, K>(op, parcel, fields) && ...);
}

template <auto M>
bool decodeReply(const Operation& op, const AParcel* parcel, std::vector<Field>* fields) {
    return decodeReplyWith<M>(op, parcel, fields, std::make_index_sequence<Method<decltype(M)>::kCount - 1>{});
}

template <auto M, size_t... K>
Operation operationOf(const Row<M>& r, std::index_sequence<K...>) {
    bool registers = false;
    ((registers = registers || kindOf<M, K>() == Kind::Callback), ...);
    constexpr size_t kResult = Method<decltype(M)>::kCount - 1;
    return Operation{r.name,
                     TouchscreenOps::template codeOf<M>(),
                     {Param{r.params[K], kindOf<M, K>(), typeOf<M, K>()}...},
                     typeOf<M, kResult>(),
                     registers,
                     &invoke<M>,
                     &decodeRequest<M>,
                     &decodeReply<M>};
}

// The first row must have the code FIRST_CALL_TRANSACTION and the third that code plus 2, so
// swapped rows or a member listed twice fail the build.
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

// One operation of a callback: inputs only, each named (their kind is not used: no word is parsed for them).
template <typename Ops, auto M, size_t... K>
Operation callbackOperationOf(const char* name, const std::array<const char*, sizeof...(K)>& names,
                              std::index_sequence<K...>) {
    static_assert(sizeof...(K) == Method<decltype(M)>::kCount, "one name for each parameter");
    static_assert(Ops::template codeOf<M>() != 0, "an operation of the callback's wire table");
    return Operation{name,
                     Ops::template codeOf<M>(),
                     {Param{names[K], Kind::String, typeOf<M, K>()}...},
                     "void",
                     false,
                     nullptr,
                     &decodeRequest<M>,
                     nullptr};
}

template <typename Ops, auto M, typename... Names>
Operation callbackOperation(const char* name, Names... params) {
    return callbackOperationOf<Ops, M>(name, {params...}, std::make_index_sequence<sizeof...(Names)>{});
}

// The build checks the members, their order and the number of names, but not the spelling: two
// swapped parameter names would compile and mislabel the words in usage and error texts. The
// vector is filled during static initialization, so initializers of globals in other files must
// not rely on it.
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

static_assert(TPCallbackOps::kCount == 2 && TPGripCallbackOps::kCount == 1, "describe lists every callback operation");

const std::vector<Interface> kInterfaces = {
        {ITouchscreen::descriptor, ITouchscreen::version, &ITouchscreen::hash, TouchscreenOps::kIsOneway, kOperations},
        {ITPCallback::descriptor,
         ITPCallback::version,
         &ITPCallback::hash,
         TPCallbackOps::kIsOneway,
         {callbackOperation<TPCallbackOps, &ITPCallback::notifyTHPEvents>("notifyTHPEvents", "first", "second"),
          callbackOperation<TPCallbackOps, &ITPCallback::notifyTPEvents>("notifyTPEvents", "first", "second", "text")}},
        {ITPGripCallback::descriptor,
         ITPGripCallback::version,
         &ITPGripCallback::hash,
         TPGripCallbackOps::kIsOneway,
         {callbackOperation<TPGripCallbackOps, &ITPGripCallback::notifyGripEvents>("notifyGripEvents", "data")}},
};

}  // namespace

const std::vector<Operation>& operations() { return kOperations; }

const std::vector<Interface>& interfaces() { return kInterfaces; }

const Interface* findInterface(const std::string& descriptor) {
    for (const Interface& interface : kInterfaces) {
        if (descriptor == interface.descriptor) return &interface;
    }
    return nullptr;
}

const Operation* findOperation(const Interface& interface, uint32_t code) {
    for (const Operation& op : interface.operations) {
        if (op.code == code) return &op;
    }
    return nullptr;
}

std::string shortName(const std::string& descriptor) {
    const size_t dot = descriptor.rfind('.');
    return dot == std::string::npos ? descriptor : descriptor.substr(dot + 1);
}

std::string unknownOperationHint(const std::string& name) {
    std::vector<std::string> names;
    for (const Operation& op : kOperations) names.push_back(op.name);
    return didYouMean(name, names);
}

// The match is exact and case-sensitive. The pointer leads into kOperations, which is const, so it
// stays valid while the program's statics live.
const Operation* findOperation(const std::string& name) {
    for (const Operation& op : kOperations) {
        if (name == op.name) return &op;
    }
    return nullptr;
}

// hwTsGetGripData gives "hwTsGetGripData gripData:length", and hwTsSetCallback just its name.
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
                *error = what + " is not an int32: " + int32Problem(word);
                return false;
            }
            *value = v;
            return true;
        }
        case Kind::Length: {
            int64_t v = 0;
            if (!parseInteger(word, 0, kMaxLength, &v)) {
                *error = what + " is not a length from 0 to " + std::to_string(kMaxLength) + ": " +
                         numberProblem(word, 0, kMaxLength);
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

namespace {

// The parameters that take words, in order.
std::vector<const Param*> wordParams(const Operation& op) {
    std::vector<const Param*> params;
    for (const Param& p : op.params) {
        if (p.kind != Kind::Callback) params.push_back(&p);
    }
    return params;
}

}  // namespace

bool parseArgs(const Operation& op, const std::vector<std::string>& words, std::vector<Value>* args,
               std::string* error) {
    args->clear();
    const std::vector<const Param*> params = wordParams(op);
    const std::string usage = "usage: tpctl call " + signature(op);
    if (words.size() != params.size()) {
        *error = std::string(op.name) + " takes " + std::to_string(params.size()) + " argument" +
                 (params.size() == 1 ? "" : "s") + ", got " + std::to_string(words.size()) + "\n" + usage;
        return false;
    }
    for (size_t n = 0; n < words.size(); ++n) {
        Value value;
        std::string why;
        if (!parseValue(*params[n], words[n], &value, &why)) {
            *error = std::string(op.name) + ": " + why + "\n" + usage;
            args->clear();
            return false;
        }
        args->push_back(std::move(value));
    }
    return true;
}

namespace {

// One JSON value as param's kind; a string is read as the word it holds.
bool jsonValue(const Param& param, const Json& value, Value* out, std::string* error) {
    if (value.is_string()) return parseValue(param, value.get<std::string>(), out, error);
    const std::string what = std::string(param.name) + ": " + jsonLine(value);
    switch (param.kind) {
        case Kind::Int32:
        case Kind::Length: {
            const int64_t low = param.kind == Kind::Int32 ? INT32_MIN : 0;
            const int64_t high = param.kind == Kind::Int32 ? INT32_MAX : kMaxLength;
            if (!value.is_number_integer() || (value.is_number_unsigned() && value.get<uint64_t>() > INT32_MAX) ||
                value.get<int64_t>() < low || value.get<int64_t>() > high) {
                *error = what + " is not " + (param.kind == Kind::Int32 ? "an int32" : "a length") +
                         " (an integer from " + std::to_string(low) + " to " + std::to_string(high) + ")";
                return false;
            }
            *out = static_cast<int32_t>(value.get<int64_t>());
            return true;
        }
        case Kind::Bool:
            if (!value.is_boolean()) {
                *error = what + " is not a bool (true or false)";
                return false;
            }
            *out = value.get<bool>();
            return true;
        case Kind::String:
        case Kind::Callback:
            break;
    }
    *error = what + " is not a string";
    return false;
}

}  // namespace

bool parseJsonArgs(const Operation& op, const std::string& text, std::vector<Value>* args, std::string* error) {
    args->clear();
    const std::vector<const Param*> params = wordParams(op);
    const std::string usage = "\nusage: tpctl call " + signature(op);
    const Json json = Json::parse(text, nullptr, false);
    if (json.is_discarded() || (!json.is_object() && !json.is_array())) {
        *error = std::string(op.name) +
                 ": --json-args takes a JSON object of the parameters by name (or an array of "
                 "them in order), not '" +
                 printable(text.substr(0, 80)) + "'" + usage;
        return false;
    }
    std::vector<std::string> names;
    for (const Param* p : params) names.push_back(p->name);
    if (json.is_array() && json.size() != params.size()) {
        *error = std::string(op.name) + " takes " + std::to_string(params.size()) + " arguments, the array has " +
                 std::to_string(json.size()) + usage;
        return false;
    }
    if (json.is_object()) {
        for (const auto& [key, unused] : json.items()) {
            if (std::find(names.begin(), names.end(), key) == names.end()) {
                *error = std::string(op.name) + " has no parameter '" + printable(key) + "'" + didYouMean(key, names) +
                         usage;
                return false;
            }
        }
    }
    for (size_t n = 0; n < params.size(); ++n) {
        if (json.is_object() && !json.contains(params[n]->name)) {
            *error = std::string(op.name) + ": " + params[n]->name + " is missing" + usage;
            args->clear();
            return false;
        }
        Value value;
        std::string why;
        if (!jsonValue(*params[n], json.is_object() ? json[params[n]->name] : json[n], &value, &why)) {
            *error = std::string(op.name) + ": " + why + usage;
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
    // The array is the one alternative left. An empty list gives [] and the values 1 and 2 give
    // [1, 2].
    const auto& list = std::get<std::vector<int32_t>>(value);
    std::string out = "[";
    for (size_t n = 0; n < list.size(); ++n) out += (n ? ", " : "") + std::to_string(list[n]);
    return out + "]";
}

}  // namespace tptools
