#pragma once

// RS256 (RSASSA-PKCS1-v1_5 with SHA-256) signatures with OpenSSL, for the JWT assertions of
// service-account credentials.

#include <memory>
#include <string>
#include <string_view>

namespace kovra::cloud::google {

// An RSA private key parsed once from PEM (PKCS#8 "PRIVATE KEY" or PKCS#1 "RSA PRIVATE KEY").
class RsaPrivateKey {
 public:
  // Throws kovra::Error ("not a valid PEM RSA private key") without repeating the text.
  static RsaPrivateKey from_pem(std::string_view pem);

  RsaPrivateKey(RsaPrivateKey&&) noexcept;
  RsaPrivateKey& operator=(RsaPrivateKey&&) noexcept;
  ~RsaPrivateKey();

  // The raw signature of `data`. Throws kovra::Error when OpenSSL fails.
  std::string sign(std::string_view data) const;

 private:
  struct Impl;
  explicit RsaPrivateKey(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

// A compact JWS "header.payload.signature" of the two JSON texts, used as given, signed with
// `key`; the parts in base64url without padding.
std::string sign_jwt_rs256(std::string_view header_json, std::string_view payload_json,
                           const RsaPrivateKey& key);

}  // namespace kovra::cloud::google
