#pragma once

// RSA keys made on the spot for tests of service-account credentials (test executables only),
// so that no key material is committed, and the check of an RS256 JWT that a fake token
// endpoint makes.

#include <optional>
#include <string>
#include <string_view>

namespace kovra::cloud::google::testing {

struct RsaTestKey {
  std::string private_key_pem;  // PKCS#8
  std::string public_key_pem;   // SubjectPublicKeyInfo
};

// A new 2048-bit RSA key pair.
RsaTestKey make_rsa_test_key();

// The payload JSON of the compact RS256 token `jwt` when its header says RS256 and its
// signature verifies with `public_key_pem`; nullopt otherwise.
std::optional<std::string> verify_jwt_rs256(std::string_view jwt, std::string_view public_key_pem);

// The header JSON of a compact token, or nullopt when it does not decode.
std::optional<std::string> jwt_header(std::string_view jwt);

// The service-account credentials file for `key`, with `token_uri`.
std::string service_account_json(const RsaTestKey& key, const std::string& client_email,
                                 const std::string& token_uri);

}  // namespace kovra::cloud::google::testing
