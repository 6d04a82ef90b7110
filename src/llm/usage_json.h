#pragma once

// The counters of the services' usage objects, read the one way both providers share.

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

namespace kovra::llm {

// Whether `value` is a non-negative integer, the only form a counter counts in.
inline bool is_usage_counter(const nlohmann::json& value) {
  return value.is_number_unsigned() ||
         (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// `value` as a counter: 0 unless it is a non-negative integer.
inline std::uint64_t usage_counter(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  return is_usage_counter(value) ? static_cast<std::uint64_t>(value.get<std::int64_t>()) : 0;
}

// The total of two counters, saturating instead of wrapping.
inline std::uint64_t add_counters(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace kovra::llm
