#pragma once

// HS256 JSON web tokens (compact JWS, RFC 7515 / RFC 7519): signing and a strict verifier.
//
// The verifier accepts only what our own signers produce and what the gateway's rules allow:
// exactly three base64url parts without padding, a header whose "alg" is "HS256" (the algorithm
// is pinned by the caller, never chosen by the token: "none" and every other name are refused),
// a valid HMAC-SHA256 signature, and JSON objects in which no key appears twice at any depth.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/error.h"

namespace kovra::security::jwt {

// Makes the cryptography that signs and verifies tokens (HMAC-SHA256 from OpenSSL's default
// provider) ready for use. Runs its work at most once per process; later and concurrent calls
// return at once. Never fails: a provider that is already loaded is fine.
void install_crypto_provider();

// A token that failed verification. message() is a short, stable description of the reason
// ("InvalidSignature", "ExpiredSignature", "Missing required claim: exp", ...); it never holds
// the key, the token or a part of it.
class TokenError : public Error {
 public:
  using Error::Error;
};

// What the verifier requires of the registered claims besides a valid signature:
//   "exp": present, a non-negative integer; refused when the time of verification is more than
//          `leeway_seconds` past it.
//   "aud": present, a string equal to `audience` (an array of audiences is refused).
//   "sub": present, a string.
//   "nbf": optional, in the form of "exp"; refused when the time of verification is more than
//          `leeway_seconds` before it.
// "iat" and "iss" are not checked. A claim whose value is null counts as absent.
struct Validation {
  std::string audience;
  std::uint64_t leeway_seconds = 60;
};

// The HMAC-SHA256 of `data` under `key`: 32 bytes. Throws kovra::Error when OpenSSL fails.
std::string hmac_sha256(std::string_view key, std::string_view data);

// A compact token over `payload_json` (used as given) with the header {"alg":"HS256","typ":"JWT"},
// signed with the bytes of `key`. Throws kovra::Error when OpenSSL fails.
std::string sign_hs256(std::string_view payload_json, std::string_view key);

// The payload object of `token` once its header, signature and registered claims passed, with
// `now_seconds` (seconds since the Unix epoch) as the time of verification. Throws TokenError.
// Every other claim is returned unchecked, for the caller to read.
nlohmann::json verify_hs256(std::string_view token, std::string_view key,
                            const Validation& validation, std::int64_t now_seconds);

}  // namespace kovra::security::jwt
