#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kovra::connectors::mcp {

// How a JSON reader's type errors name the value found: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence" or "map".
std::string describe_json_value(const nlohmann::json& value);

}  // namespace kovra::connectors::mcp
