// libFuzzer target for HS256 token verification (security::jwt) and the gateway's
// Authorization header forms (gateway::filters). The input is "key\ntoken-or-parts\nheader":
// the first byte picks how the token is made. A token as given meets the verifier's parsing of
// parts and signature; a header and payload from the input, signed here with the key, reach
// the checks of the header, the claims and the duplicate keys, which a fuzzer cannot otherwise
// pass. The last part goes as the Authorization header through every authentication mode.
// Verification may refuse with TokenError and the gateway with a status; any other exception is
// a fault.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "gateway/filters/auth.h"
#include "gateway/filters/claims.h"
#include "security/jwt.h"
#include "util/base64.h"

namespace {

namespace jwt = kovra::security::jwt;
namespace filters = kovra::gateway::filters;

// A fixed time of verification: 2026-01-01T00:00:00Z.
constexpr std::int64_t kNow = 1767225600;

void verify(std::string_view token, std::string_view key) {
  try {
    const nlohmann::json claims = jwt::verify_hs256(token, key, {.audience = "kovra"}, kNow);
    if (!claims.is_object()) {
      std::fprintf(stderr, "jwt_fuzz: verified claims are not an object\n");
      std::abort();
    }
  } catch (const jwt::TokenError&) {
  }
  (void)filters::verify_jwt(token, key, kNow);
}

// Every way a call's credentials are checked, with `authorization` as its header.
void check_header(std::string_view authorization, std::string_view key) {
  kovra::gateway::grpc::Metadata headers;
  headers.add("authorization", std::string(authorization));
  (void)filters::bearer_token(authorization);
  (void)filters::check_basic_password(authorization, std::string(key));
  // Every mode, and one past the last, which the check refuses.
  for (std::uint8_t mode = 0; mode <= 4; ++mode) {
    filters::AuthConfig config;
    config.mode = static_cast<filters::AuthMode>(mode);
    config.tokens = {std::string(key)};
    config.password = std::string(key);
    config.jwt_secret = std::string(key);
    kovra::gateway::grpc::Extensions extensions;
    (void)filters::KovraAuthInterceptor(config).call(headers, extensions);
    auto claims = filters::caller_claims(headers, config);
    if (!claims.ok()) continue;
    const filters::Caller caller{std::move(claims).value()};
    (void)filters::check_caller_scope(caller, "ns", "agent", "session");
    (void)filters::check_caller_scope(caller, "ns", std::nullopt, std::nullopt);
    (void)filters::confined_agent(caller);
    (void)filters::check_caller_channel(caller, "ns", "channel");
    (void)filters::check_caller_author(caller, "agent", "a");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool installed = (jwt::install_crypto_provider(), true);
  (void)installed;
  std::string_view input = kovra::fuzz::bytes_of(data, size);
  const std::uint8_t how = kovra::fuzz::take_byte(input);
  const std::string_view key = kovra::fuzz::take_until(input, "\n");
  const std::string_view token_text = kovra::fuzz::take_until(input, "\n");
  const std::string_view authorization = input;

  std::string token(token_text);
  if (how % 3 == 1) {
    // The text is the payload: the library's own header and signature.
    token = jwt::sign_hs256(token_text, key);
  } else if (how % 3 == 2) {
    // The text is "header|payload", both signed as they are.
    std::string_view rest = token_text;
    const std::string_view header = kovra::fuzz::take_until(rest, "|");
    const std::string signing_input = kovra::util::base64::encode_url_unpadded(header) + "." +
                                      kovra::util::base64::encode_url_unpadded(rest);
    token = signing_input + "." +
            kovra::util::base64::encode_url_unpadded(jwt::hmac_sha256(key, signing_input));
  }
  verify(token, key);
  check_header(authorization, key);
  check_header("Bearer " + token, key);
  return 0;
}
