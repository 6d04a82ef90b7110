#pragma once

// A value of the configuration that may hold a credential: the text itself, or a reference
// that is looked up on every use (see config/secrets/resolve.h). Never logged.

#include <cstdint>
#include <string>
#include <variant>

namespace kovra::config {

// Where a referenced secret lives; stored as a signed 32-bit number.
enum class SecretSource : std::int32_t { env = 0, gcp = 1, keychain = 2, aws = 3, azure = 4 };

struct SecretReference {
  std::string key;
  std::int32_t source = 0;  // a SecretSource number; other numbers can occur in built data

  friend bool operator==(const SecretReference&, const SecretReference&) = default;
};

struct Secret {
  // None, the literal secret text, or a reference.
  std::variant<std::monostate, std::string, SecretReference> value;

  static Secret literal(std::string text) { return Secret{std::move(text)}; }
  static Secret reference(std::string key, SecretSource source) {
    return Secret{SecretReference{std::move(key), static_cast<std::int32_t>(source)}};
  }

  bool empty() const noexcept { return std::holds_alternative<std::monostate>(value); }
  const std::string* literal_text() const noexcept { return std::get_if<std::string>(&value); }
  const SecretReference* reference_value() const noexcept {
    return std::get_if<SecretReference>(&value);
  }

  friend bool operator==(const Secret&, const Secret&) = default;
};

}  // namespace kovra::config
