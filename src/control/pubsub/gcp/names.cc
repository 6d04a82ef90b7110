/*
 * Turns free-text names into resource IDs and joins them with a project into full resource paths.
 * The topic and subscription builders share one helper, which passes a full name through and sends
 * any other to the ID mapping; the mapping asks the validity check first and repairs only what
 * that refuses. Nothing here keeps state between calls, and only the project lookup reads the
 * environment.
 */
#include "control/pubsub/gcp/names.h"

#include <array>

#include <openssl/sha.h>

#include "util/env.h"

namespace kovra::control::pubsub::gcp {
namespace {

constexpr std::size_t kMinIdLength = 3;
constexpr std::size_t kMaxIdLength = 255;
constexpr std::size_t kHashDigits = 16;
constexpr std::string_view kFullNamePrefix = "projects/";

bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_id_char(char c) noexcept {
  return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
         c == '~' || c == '+' || c == '%';
}

// The service reserves IDs beginning with "goog"; any letter case is avoided.
bool starts_with_goog(std::string_view id) noexcept {
  if (id.size() < 4) return false;
  constexpr std::string_view kGoog = "goog";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = id[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kGoog[i]) return false;
  }
  return true;
}

// Spells the first 8 digest bytes as 16 hex digits, the high half of a byte first; with the dash
// the suffix is 17 characters long.
std::string hash_suffix(std::string_view name) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest.data());
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string suffix = "-";
  for (std::size_t i = 0; i < kHashDigits / 2; ++i) {
    suffix += kHex[digest[i] >> 4];
    suffix += kHex[digest[i] & 0xF];
  }
  return suffix;
}

std::string qualified(std::string_view project, std::string_view collection,
                      std::string_view name) {
  if (name.starts_with(kFullNamePrefix)) return std::string(name);
  std::string result(kFullNamePrefix);
  result += project;
  result += '/';
  result += collection;
  result += '/';
  result += pubsub_resource_id(name);
  return result;
}

}  // namespace

std::string configured_project_id() {
  return util::env::var("GCP_PROJECT_ID").value_or(std::string(kDefaultProjectId));
}

bool is_valid_resource_id(std::string_view id) noexcept {
  // The length test must come first: front() on an empty view is undefined.
  if (id.size() < kMinIdLength || id.size() > kMaxIdLength) return false;
  if (!is_ascii_letter(id.front()) || starts_with_goog(id)) return false;
  for (const char c : id) {
    if (!is_id_char(c)) return false;
  }
  return true;
}

std::string pubsub_resource_id(std::string_view name) {
  if (is_valid_resource_id(name)) return std::string(name);

  std::string id;
  if (name.empty() || !is_ascii_letter(name.front()) || starts_with_goog(name)) id = "k";
  // Works on bytes, so a letter of two UTF-8 bytes becomes two underscores.
  for (const char c : name) id += is_id_char(c) ? c : '_';
  // Hashes the original name, not the repaired one: "a:b" and "a/b" both repair to "a_b" and
  // differ only in these digits.
  const std::string suffix = hash_suffix(name);
  // Cuts the readable part only, to 255 - 17 = 238 characters, so that the hash stays whole.
  if (id.size() + suffix.size() > kMaxIdLength) id.resize(kMaxIdLength - suffix.size());
  return id + suffix;
}

std::string fully_qualified_topic_name(std::string_view project, std::string_view name) {
  return qualified(project, "topics", name);
}

std::string fully_qualified_subscription_name(std::string_view project, std::string_view name) {
  return qualified(project, "subscriptions", name);
}

std::string_view subscription_segment(std::string_view topic) noexcept {
  const auto slash = topic.rfind('/');
  return slash == std::string_view::npos ? topic : topic.substr(slash + 1);
}

}  // namespace kovra::control::pubsub::gcp
