/*
 * Puts a JSON value into the words an error message uses for it: scalars with their value, arrays
 * and objects by kind alone, however large they are.
 */
#include "connectors/mcp/json_values.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace kovra::connectors::mcp {

std::string describe_json_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case nlohmann::json::value_t::string:
      // No backticks here: dump() already puts the text in double quotes and escapes what is
      // inside.
      return fmt::format("string {}", value.dump());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace kovra::connectors::mcp
