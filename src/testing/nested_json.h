#pragma once

// JSON texts nested to a given depth, for the tests of the readers' depth bound.

#include <cstddef>
#include <string>

namespace kovra::testing {

// `depth` arrays, each the only item of the one around it: "[[[]]]" for 3.
inline std::string nested_json_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// `depth` objects, each the member "a" of the one around it: {"a":{"a":{}}} for 3.
inline std::string nested_json_objects(std::size_t depth) {
  std::string text;
  text.reserve(depth * 6);
  for (std::size_t i = 1; i < depth; ++i) text += "{\"a\":";
  if (depth > 0) text += "{}";
  text.append(depth > 0 ? depth - 1 : 0, '}');
  return text;
}

}  // namespace kovra::testing
