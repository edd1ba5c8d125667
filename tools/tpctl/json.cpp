#include "json.h"

#include <cstdio>

namespace tptools {

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                    out += buffer;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

void JsonObject::key(const std::string& name) {
    if (!mBody.empty()) mBody += ",";
    mBody += jsonString(name) + ":";
}

JsonObject& JsonObject::add(const std::string& name, const std::string& value) {
    key(name);
    mBody += jsonString(value);
    return *this;
}

JsonObject& JsonObject::add(const std::string& name, int64_t value) {
    key(name);
    mBody += std::to_string(value);
    return *this;
}

JsonObject& JsonObject::add(const std::string& name, bool value) {
    key(name);
    mBody += value ? "true" : "false";
    return *this;
}

JsonObject& JsonObject::add(const std::string& name, const std::vector<int32_t>& values) {
    key(name);
    mBody += "[";
    for (size_t i = 0; i < values.size(); ++i) mBody += (i ? "," : "") + std::to_string(values[i]);
    mBody += "]";
    return *this;
}

JsonObject& JsonObject::addRaw(const std::string& name, const std::string& value) {
    key(name);
    mBody += value;
    return *this;
}

}  // namespace tptools
