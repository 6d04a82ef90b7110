/*
 * Looks up environment variables through var(), which turns unset and non-UTF-8 values into
 * nullopt, and applies rules over plain text to the result. The switch and duration readers pair
 * that one lookup with one rule, so a missing value ends as off or as the caller's default.
 */
#include "util/env.h"

#include <array>
#include <cstdlib>

#include "util/text.h"

namespace kovra::util::env {

// Copies the text, since getenv's pointer may not survive a later change to the environment. A
// variable set to nothing gives "", not nullopt.
std::optional<std::string> var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> non_blank(const char* name) {
  auto value = var(name);
  if (!value || is_blank(*value)) return std::nullopt;
  return value;
}

bool is_exact_switch_on(std::string_view value) noexcept {
  static constexpr std::array<std::string_view, 7> kOn = {"1",   "true", "TRUE", "yes",
                                                          "YES", "on",   "ON"};
  for (const auto on : kOn) {
    if (value == on) return true;
  }
  return false;
}

bool is_switch_on(std::string_view value) {
  const std::string lowered = ascii_lower(trim(value));
  return lowered == "1" || lowered == "on" || lowered == "yes" || lowered == "true";
}

bool is_one_or_true(std::string_view value) { return value == "1" || ascii_lower(value) == "true"; }

bool exact_switch(const char* name) {
  const auto value = var(name);
  return value && is_exact_switch_on(*value);
}

bool switch_on(const char* name) {
  const auto value = var(name);
  return value && is_switch_on(*value);
}

bool one_or_true(const char* name) {
  const auto value = var(name);
  return value && is_one_or_true(*value);
}

std::int64_t parse_duration_seconds(std::optional<std::string_view> value,
                                    std::int64_t default_seconds) noexcept {
  if (!value) return default_seconds;
  const auto parsed = parse_integer<std::int64_t>(*value);
  // Zero and negative numbers parse but are refused here: "-5" gives the default.
  if (!parsed || *parsed < 1) return default_seconds;
  return *parsed;
}

std::int64_t duration_from_env(const char* name, std::int64_t default_seconds) {
  const auto value = var(name);
  // The view points into the local `value`, which outlives the call.
  return parse_duration_seconds(value ? std::optional<std::string_view>(*value) : std::nullopt,
                                default_seconds);
}

}  // namespace kovra::util::env
