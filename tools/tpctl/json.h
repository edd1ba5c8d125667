// JSON output of the tools: nlohmann's ordered objects, so that fields keep the order they are added in.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace tptools {

using Json = nlohmann::ordered_json;

// value as one line of JSON. Strings that are not UTF-8 have each bad sequence replaced with U+FFFD, so the line
// is valid JSON whatever bytes a service sent; other text stays as it is.
inline std::string jsonLine(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace tptools
