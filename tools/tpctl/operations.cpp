#include "operations.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace tptools {

using aidl::vendor::quarn::hardware::tp::ITouchscreen;
using aidl::vendor::quarn::hardware::tp::ITPIntString;

const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::Int32: return "int32";
        case Kind::Bool: return "bool";
        case Kind::String: return "string";
        case Kind::Length: return "length";
    }
    return "?";
}

namespace {

constexpr int32_t kMaxLength = 4096;

int32_t i(const std::vector<Value>& args, size_t n) { return std::get<int32_t>(args[n]); }
bool b(const std::vector<Value>& args, size_t n) { return std::get<bool>(args[n]); }
const std::string& s(const std::vector<Value>& args, size_t n) { return std::get<std::string>(args[n]); }

void addRecord(std::vector<Result>* results, const ITPIntString& record) {
    results->push_back({"intValue", record.intValue});
    results->push_back({"stringValue", record.stringValue});
}

// The operations with one shape share one body each.
template <ndk::ScopedAStatus (ITouchscreen::*M)(ITPIntString*)>
ndk::ScopedAStatus recordOnly(ITouchscreen& t, const std::vector<Value>&, Callbacks*, std::vector<Result>* r) {
    ITPIntString out;
    ndk::ScopedAStatus status = (t.*M)(&out);
    if (status.isOk()) addRecord(r, out);
    return status;
}

template <ndk::ScopedAStatus (ITouchscreen::*M)(int32_t, ITPIntString*)>
ndk::ScopedAStatus intToRecord(ITouchscreen& t, const std::vector<Value>& a, Callbacks*, std::vector<Result>* r) {
    ITPIntString out;
    ndk::ScopedAStatus status = (t.*M)(i(a, 0), &out);
    if (status.isOk()) addRecord(r, out);
    return status;
}

template <ndk::ScopedAStatus (ITouchscreen::*M)(int32_t, int32_t*)>
ndk::ScopedAStatus intToInt(ITouchscreen& t, const std::vector<Value>& a, Callbacks*, std::vector<Result>* r) {
    int32_t out = 0;
    ndk::ScopedAStatus status = (t.*M)(i(a, 0), &out);
    if (status.isOk()) r->push_back({"result", out});
    return status;
}

template <ndk::ScopedAStatus (ITouchscreen::*M)(bool, bool*)>
ndk::ScopedAStatus boolToBool(ITouchscreen& t, const std::vector<Value>& a, Callbacks*, std::vector<Result>* r) {
    bool out = false;
    ndk::ScopedAStatus status = (t.*M)(b(a, 0), &out);
    if (status.isOk()) r->push_back({"result", out});
    return status;
}

template <ndk::ScopedAStatus (ITouchscreen::*M)(std::vector<int32_t>*, bool*)>
ndk::ScopedAStatus getData(ITouchscreen& t, const std::vector<Value>& a, Callbacks*, std::vector<Result>* r) {
    std::vector<int32_t> data(static_cast<size_t>(i(a, 0)));
    bool out = false;
    ndk::ScopedAStatus status = (t.*M)(&data, &out);
    if (status.isOk()) {
        r->push_back({"data", data});
        r->push_back({"result", out});
    }
    return status;
}

const std::vector<Operation> kOperations = {
    {"hwSetFeatureConfig", {{"feature", Kind::Int32}, {"config", Kind::String}},
     [](ITouchscreen& t, const std::vector<Value>& a, Callbacks*, std::vector<Result>* r) {
         int32_t out = 0;
         ndk::ScopedAStatus status = t.hwSetFeatureConfig(i(a, 0), s(a, 1), &out);
         if (status.isOk()) r->push_back({"result", out});
         return status;
     }},
    {"hwTsCalibrationTest", {{"testType", Kind::Int32}}, intToRecord<&ITouchscreen::hwTsCalibrationTest>},
    {"hwTsCapacitanceMmiTest", {}, recordOnly<&ITouchscreen::hwTsCapacitanceMmiTest>},
    {"hwTsCapacitanceRunningTest", {{"runningTestType", Kind::Int32}},
     intToRecord<&ITouchscreen::hwTsCapacitanceRunningTest>},
    {"hwTsGetChipInfo", {}, recordOnly<&ITouchscreen::hwTsGetChipInfo>},
    {"hwTsGetEasyWakeupGestureData", {{"length", Kind::Length}},
     getData<&ITouchscreen::hwTsGetEasyWakeupGestureData>},
    {"hwTsGetGripData", {{"length", Kind::Length}}, getData<&ITouchscreen::hwTsGetGripData>},
    {"hwTsGetRoiData", {{"length", Kind::Length}}, getData<&ITouchscreen::hwTsGetRoiData>},
    {"hwTsRunCommand", {{"command", Kind::String}, {"argument", Kind::String}},
     [](ITouchscreen& t, const std::vector<Value>& a, Callbacks*, std::vector<Result>* r) {
         ITPIntString out;
         ndk::ScopedAStatus status = t.hwTsRunCommand(s(a, 0), s(a, 1), &out);
         if (status.isOk()) addRecord(r, out);
         return status;
     }},
    {"hwTsSetAftAlgoOrientation", {{"orientation", Kind::Int32}}, intToInt<&ITouchscreen::hwTsSetAftAlgoOrientation>},
    {"hwTsSetAftAlgoState", {{"state", Kind::Int32}}, intToInt<&ITouchscreen::hwTsSetAftAlgoState>},
    {"hwTsSetAftConfig", {{"config", Kind::String}},
     [](ITouchscreen& t, const std::vector<Value>& a, Callbacks*, std::vector<Result>* r) {
         int32_t out = 0;
         ndk::ScopedAStatus status = t.hwTsSetAftConfig(s(a, 0), &out);
         if (status.isOk()) r->push_back({"result", out});
         return status;
     }},
    {"hwTsSetCallback", {},
     [](ITouchscreen& t, const std::vector<Value>&, Callbacks* c, std::vector<Result>* r) {
         int32_t out = 0;
         ndk::ScopedAStatus status = t.hwTsSetCallback(c != nullptr ? c->touch() : nullptr, &out);
         if (status.isOk()) r->push_back({"result", out});
         return status;
     }},
    {"hwTsSetCoverMode", {{"enable", Kind::Bool}}, boolToBool<&ITouchscreen::hwTsSetCoverMode>},
    {"hwTsSetCoverWindowSize",
     {{"enable", Kind::Bool}, {"x0", Kind::Int32}, {"y0", Kind::Int32}, {"x1", Kind::Int32}, {"y1", Kind::Int32}},
     [](ITouchscreen& t, const std::vector<Value>& a, Callbacks*, std::vector<Result>* r) {
         bool out = false;
         ndk::ScopedAStatus status = t.hwTsSetCoverWindowSize(b(a, 0), i(a, 1), i(a, 2), i(a, 3), i(a, 4), &out);
         if (status.isOk()) r->push_back({"result", out});
         return status;
     }},
    {"hwTsSetDozeMode", {{"mode", Kind::Int32}, {"arg1", Kind::Int32}, {"arg2", Kind::Int32}},
     [](ITouchscreen& t, const std::vector<Value>& a, Callbacks*, std::vector<Result>* r) {
         bool out = false;
         ndk::ScopedAStatus status = t.hwTsSetDozeMode(i(a, 0), i(a, 1), i(a, 2), &out);
         if (status.isOk()) r->push_back({"result", out});
         return status;
     }},
    {"hwTsSetEasyWakeupGesture", {{"gestures", Kind::Int32}},
     [](ITouchscreen& t, const std::vector<Value>& a, Callbacks*, std::vector<Result>* r) {
         bool out = false;
         ndk::ScopedAStatus status = t.hwTsSetEasyWakeupGesture(i(a, 0), &out);
         if (status.isOk()) r->push_back({"result", out});
         return status;
     }},
    {"hwTsSetEasyWakeupGestureReportEnable", {{"enable", Kind::Bool}},
     boolToBool<&ITouchscreen::hwTsSetEasyWakeupGestureReportEnable>},
    {"hwTsSetGloveMode", {{"enable", Kind::Bool}}, boolToBool<&ITouchscreen::hwTsSetGloveMode>},
    {"hwTsSetGripCallback", {},
     [](ITouchscreen& t, const std::vector<Value>&, Callbacks* c, std::vector<Result>* r) {
         int32_t out = 0;
         ndk::ScopedAStatus status = t.hwTsSetGripCallback(c != nullptr ? c->grip() : nullptr, &out);
         if (status.isOk()) r->push_back({"result", out});
         return status;
     }},
    {"hwTsSetRoiEnable", {{"enable", Kind::Bool}}, boolToBool<&ITouchscreen::hwTsSetRoiEnable>},
    {"hwTsSnrTest", {},
     [](ITouchscreen& t, const std::vector<Value>&, Callbacks*, std::vector<Result>* r) {
         int32_t out = 0;
         ndk::ScopedAStatus status = t.hwTsSnrTest(&out);
         if (status.isOk()) r->push_back({"result", out});
         return status;
     }},
    {"hwTsStylusCalibrationMmiTest", {}, recordOnly<&ITouchscreen::hwTsStylusCalibrationMmiTest>},
};

// A number from low to high; with hexPattern, hexadecimal 0x80000000..0xffffffff is also taken, as the int32
// with that bit pattern (two's complement), the way masks are written.
bool parseInt(const std::string& word, long long low, long long high, bool hexPattern, int32_t* out) {
    if (word.empty() || word.find_first_of(" \t\n") != std::string::npos) return false;
    const bool hex = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
    const bool negativeHex = word.size() > 3 && word[0] == '-' && word[1] == '0' && (word[2] == 'x' || word[2] == 'X');
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(word.c_str(), &end, hex || negativeHex ? 16 : 10);
    if (*end != '\0' || errno != 0) return false;
    if (hex && hexPattern && value > INT32_MAX && value <= static_cast<long long>(UINT32_MAX)) {
        value -= 1LL << 32;
    }
    if (value < low || value > high) return false;
    *out = static_cast<int32_t>(value);
    return true;
}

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
    for (const Param& p : op.params) text += std::string(" ") + p.name + ":" + kindName(p.kind);
    return text;
}

bool parseValue(const Param& param, const std::string& word, Value* value, std::string* error) {
    switch (param.kind) {
        case Kind::Int32: {
            int32_t v = 0;
            if (!parseInt(word, INT32_MIN, INT32_MAX, true, &v)) {
                *error = std::string(param.name) + ": '" + word + "' is not an int32";
                return false;
            }
            *value = v;
            return true;
        }
        case Kind::Length: {
            int32_t v = 0;
            if (!parseInt(word, 0, kMaxLength, false, &v)) {
                *error = std::string(param.name) + ": '" + word + "' is not a length from 0 to " +
                         std::to_string(kMaxLength);
                return false;
            }
            *value = v;
            return true;
        }
        case Kind::Bool:
            if (word == "true" || word == "1" || word == "on") {
                *value = true;
            } else if (word == "false" || word == "0" || word == "off") {
                *value = false;
            } else {
                *error = std::string(param.name) + ": '" + word + "' is not a bool (true/false, 1/0, on/off)";
                return false;
            }
            return true;
        case Kind::String:
            *value = word;
            return true;
    }
    return false;
}

bool parseArgs(const Operation& op, const std::vector<std::string>& words, std::vector<Value>* args,
               std::string* error) {
    args->clear();
    const std::string usage = "usage: tpctl call " + signature(op);
    if (words.size() != op.params.size()) {
        *error = std::string(op.name) + " takes " + std::to_string(op.params.size()) + " argument" +
                 (op.params.size() == 1 ? "" : "s") + ", got " + std::to_string(words.size()) + "\n" + usage;
        return false;
    }
    for (size_t n = 0; n < words.size(); ++n) {
        Value value;
        std::string why;
        if (!parseValue(op.params[n], words[n], &value, &why)) {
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
    if (auto* v = std::get_if<std::string>(&value)) {
        std::string out = "\"";
        for (char c : *v) {
            if (c == '"' || c == '\\') out += '\\';
            if (c == '\n') {
                out += "\\n";
                continue;
            }
            out += c;
        }
        return out + "\"";
    }
    const auto& list = std::get<std::vector<int32_t>>(value);
    std::string out = "[";
    for (size_t n = 0; n < list.size(); ++n) out += (n ? ", " : "") + std::to_string(list[n]);
    return out + "]";
}

}  // namespace tptools
