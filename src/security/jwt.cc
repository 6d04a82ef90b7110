#include "security/jwt.h"

#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>
#include <nlohmann/json.hpp>

#include "security/constant_time.h"
#include "util/base64.h"
#include "util/json.h"

namespace kovra::security::jwt {
namespace {

using nlohmann::json;

constexpr std::string_view kHs256Header = R"({"alg":"HS256","typ":"JWT"})";
constexpr std::string_view kHs256 = "HS256";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// `text` as one JSON object. Strict: RFC 8259 only (no comments, nothing after the value, no
// byte order mark), and a key given twice in any object, at any depth, refuses the whole text,
// since a reader that kept the other copy would see other claims than we checked. `part` names
// the token part in the error.
json parse_object(std::string_view text, std::string_view part) {
  if (text.starts_with(kUtf8Bom)) {
    throw TokenError("JSON error: syntax error at byte 1 of the {}", part);
  }
  // The keys seen so far in each object that is open, innermost last.
  std::vector<std::set<std::string, std::less<>>> open_objects;
  bool duplicate = false;
  // Always keeps what it sees, so that every object_start is matched by its object_end.
  const json::parser_callback_t track_keys = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.empty() && parsed.is_string() &&
            !open_objects.back().insert(parsed.get<std::string>()).second) {
          duplicate = true;
        }
        break;
      default:
        break;
    }
    return true;
  };

  json value;
  try {
    value = util::parse_json(text, track_keys);
  } catch (const util::JsonTooDeep& e) {
    throw TokenError("JSON error: {} in the {}", e.message(), part);
  } catch (const json::parse_error& e) {
    throw TokenError("JSON error: syntax error at byte {} of the {}", e.byte, part);
  } catch (const json::exception&) {
    // A number beyond the range of a double, for one.
    throw TokenError("JSON error: invalid value in the {}", part);
  }
  if (duplicate) throw TokenError("JSON error: duplicate key in the {}", part);
  if (!value.is_object()) throw TokenError("JSON error: the {} is not an object", part);
  return value;
}

// The value of the claim `name`, or nullptr when it is absent or null.
const json* find_claim(const json& payload, std::string_view name) {
  const auto it = payload.find(name);
  if (it == payload.end() || it->is_null()) return nullptr;
  return &*it;
}

const json& required_claim(const json& payload, std::string_view name) {
  const json* value = find_claim(payload, name);
  if (value == nullptr) throw TokenError("Missing required claim: {}", name);
  return *value;
}

// A time claim as a non-negative integer; a fraction (10.0 included) or a negative number is
// refused.
std::uint64_t seconds_claim(const json& value, std::string_view name) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());  // "-0"
  }
  throw TokenError("Invalid claim format: {}", name);
}

std::uint64_t expiry_of(const json& payload) {
  return seconds_claim(required_claim(payload, "exp"), "exp");
}

// "nbf" when present, in the same form as "exp".
std::optional<std::uint64_t> not_before_of(const json& payload) {
  const json* nbf = find_claim(payload, "nbf");
  if (nbf == nullptr) return std::nullopt;
  return seconds_claim(*nbf, "nbf");
}

const std::string& string_claim(const json& payload, std::string_view name) {
  const json& value = required_claim(payload, name);
  if (!value.is_string()) throw TokenError("Invalid claim format: {}", name);
  return value.get_ref<const std::string&>();
}

bool expired(std::uint64_t exp, std::uint64_t leeway_seconds, std::int64_t now_seconds) {
  if (now_seconds < 0) return false;
  const auto now = static_cast<std::uint64_t>(now_seconds);
  return now > exp && now - exp > leeway_seconds;
}

// Whether a token valid from `nbf` on is still refused at `now_seconds`, with the same leeway
// that "exp" gets (for clocks that differ between the signer and us).
bool not_yet_valid(std::uint64_t nbf, std::uint64_t leeway_seconds, std::int64_t now_seconds) {
  // Wide enough for any u64 claim, any leeway and a clock before the epoch.
  using Wide = __int128;
  return static_cast<Wide>(nbf) >
         static_cast<Wide>(now_seconds) + static_cast<Wide>(leeway_seconds);
}

std::string decode_part(std::string_view text, std::string_view part) {
  std::optional<std::string> bytes = util::base64::decode_url_unpadded(text);
  if (!bytes) throw TokenError("Base64 error: invalid encoding of the {}", part);
  return std::move(*bytes);
}

}  // namespace

void install_crypto_provider() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Loading the default provider pins it for the life of the process, so no later
    // configuration change can unload the HMAC implementation under a running verifier. A
    // failure leaves OpenSSL's built-in fallback in place, which serves as well.
    static OSSL_PROVIDER* const pinned = OSSL_PROVIDER_load(nullptr, "default");
    // Released at exit, just before OpenSSL's own clean-up (registered earlier, so run later),
    // which would otherwise leave the pinned provider behind.
    if (pinned != nullptr) std::atexit([] { OSSL_PROVIDER_unload(pinned); });
  });
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  if (key.size() > static_cast<std::size_t>(INT_MAX)) throw Error("HMAC key too long");
  // OpenSSL wants a non-null key pointer even for an empty key.
  static constexpr unsigned char kNoKey = 0;
  const void* key_bytes = key.empty() ? static_cast<const void*>(&kNoKey) : key.data();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_length = 0;
  if (HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac,
           &mac_length) == nullptr) {
    throw Error("HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<const char*>(mac), mac_length);
}

std::string sign_hs256(std::string_view payload_json, std::string_view key) {
  std::string token = util::base64::encode_url_unpadded(kHs256Header);
  token += '.';
  token += util::base64::encode_url_unpadded(payload_json);
  const std::string signature = hmac_sha256(key, token);
  token += '.';
  token += util::base64::encode_url_unpadded(signature);
  return token;
}

json verify_hs256(std::string_view token, std::string_view key, const Validation& validation,
                  std::int64_t now_seconds) {
  const std::size_t first_dot = token.find('.');
  const std::size_t second_dot =
      first_dot == std::string_view::npos ? first_dot : token.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos ||
      token.find('.', second_dot + 1) != std::string_view::npos) {
    throw TokenError("InvalidToken");
  }
  const std::string_view signing_input = token.substr(0, second_dot);

  // The header only decides whether the token is of the one algorithm we verify.
  const json header = parse_object(decode_part(token.substr(0, first_dot), "header"), "header");
  const auto alg = header.find("alg");
  if (alg == header.end() || alg->is_null()) throw TokenError("JSON error: missing field `alg`");
  if (!alg->is_string()) throw TokenError("JSON error: invalid type for `alg`");
  if (alg->get_ref<const std::string&>() != kHs256) throw TokenError("InvalidAlgorithm");

  // The payload is not parsed before its signature holds.
  const std::string signature = decode_part(token.substr(second_dot + 1), "signature");
  if (!constant_time_equal(hmac_sha256(key, signing_input), signature)) {
    throw TokenError("InvalidSignature");
  }

  json payload = parse_object(
      decode_part(token.substr(first_dot + 1, second_dot - first_dot - 1), "payload"), "payload");
  const std::uint64_t exp = expiry_of(payload);
  const std::optional<std::uint64_t> nbf = not_before_of(payload);
  const std::string& aud = string_claim(payload, "aud");
  string_claim(payload, "sub");
  if (expired(exp, validation.leeway_seconds, now_seconds)) throw TokenError("ExpiredSignature");
  if (nbf && not_yet_valid(*nbf, validation.leeway_seconds, now_seconds)) {
    throw TokenError("ImmatureSignature");
  }
  if (aud != validation.audience) throw TokenError("InvalidAudience");
  return payload;
}

}  // namespace kovra::security::jwt
