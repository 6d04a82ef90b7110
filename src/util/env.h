#pragma once

// Readers of environment variables, with the rules every setting of the node follows.
//
// A variable whose value is not valid UTF-8 counts as unset. Values are used as read (untrimmed)
// unless a reader says otherwise. Each rule also exists as a pure function over the text, so
// callers that got a value elsewhere and tests apply the same rule.

#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace kovra::util::env {

// The value of `name`, or nullopt when it is unset or not valid UTF-8.
std::optional<std::string> var(const char* name);

// The value of `name` as read, or nullopt when it is unset, not valid UTF-8, or empty after
// trimming Unicode white space.
std::optional<std::string> non_blank(const char* name);

// The trace-export rule: on for exactly "1", "true", "TRUE", "yes", "YES", "on", "ON".
bool is_exact_switch_on(std::string_view value) noexcept;

// The rule of most switches: after trimming white space and lower-casing ASCII letters, one of
// "1", "on", "yes", "true".
bool is_switch_on(std::string_view value);

// The strict rule: "1", or "true" in any ASCII letter case; no trimming.
bool is_one_or_true(std::string_view value);

// `value` as a decimal integer of type T: one optional leading "+" (also "-" when T is signed),
// then one or more ASCII digits, nothing else; nullopt when it does not parse or does not fit.
template <std::integral T>
std::optional<T> parse_integer(std::string_view value) noexcept {
  std::string_view digits = value;
  bool negative = false;
  if (!digits.empty() &&
      (digits.front() == '+' || (std::signed_integral<T> && digits.front() == '-'))) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;

  // Parse the magnitude as unsigned so that the most negative value of T round-trips.
  using Unsigned = std::make_unsigned_t<T>;
  Unsigned magnitude = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  if constexpr (std::signed_integral<T>) {
    const auto limit = static_cast<Unsigned>(std::numeric_limits<T>::max()) + (negative ? 1u : 0u);
    if (magnitude > limit) return std::nullopt;
    return negative ? static_cast<T>(Unsigned{0} - magnitude) : static_cast<T>(magnitude);
  } else {
    return magnitude;
  }
}

// The switch `name` by `is_exact_switch_on`; off when unset.
bool exact_switch(const char* name);

// The switch `name` by `is_switch_on`; off when unset.
bool switch_on(const char* name);

// The switch `name` by `is_one_or_true`; off when unset.
bool one_or_true(const char* name);

// The integer setting `name`: `fallback` when it is unset, does not parse, or is zero.
template <std::integral T>
T integer_or(const char* name, T fallback) {
  const auto value = var(name);
  if (!value) return fallback;
  const auto parsed = parse_integer<T>(*value);
  return parsed && *parsed != 0 ? *parsed : fallback;
}

// Like `integer_or`, but a parsed zero is kept.
template <std::integral T>
T integer_or_keep_zero(const char* name, T fallback) {
  const auto value = var(name);
  if (!value) return fallback;
  return parse_integer<T>(*value).value_or(fallback);
}

// The rule of duration_from_env over a value (nullopt: unset).
std::int64_t parse_duration_seconds(std::optional<std::string_view> value,
                                    std::int64_t default_seconds) noexcept;

// The variable `name` as whole seconds: a signed 64-bit decimal (one optional sign, digits only,
// no blanks); unset, not UTF-8, unparsable or below 1 gives `default_seconds`.
std::int64_t duration_from_env(const char* name, std::int64_t default_seconds);

}  // namespace kovra::util::env
