// Minimal JSON output: one object per line, built field by field, with strings escaped as RFC 8259 asks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tptools {

// text as a JSON string literal, quotes included; control characters as \uXXXX, well-formed UTF-8 as it is,
// and each byte that is not part of a well-formed UTF-8 sequence as \ufffd.
std::string jsonString(const std::string& text);

class JsonObject {
   public:
    JsonObject& add(const std::string& key, const std::string& value);
    JsonObject& add(const std::string& key, const char* value) { return add(key, std::string(value)); }
    JsonObject& add(const std::string& key, int64_t value);
    JsonObject& add(const std::string& key, int32_t value) { return add(key, static_cast<int64_t>(value)); }
    JsonObject& add(const std::string& key, bool value);
    JsonObject& add(const std::string& key, const std::vector<int32_t>& values);
    // value must already be JSON (an object or array made elsewhere).
    JsonObject& addRaw(const std::string& key, const std::string& value);
    std::string str() const { return "{" + mBody + "}"; }

   private:
    void key(const std::string& name);
    std::string mBody;
};

}  // namespace tptools
