/*
 * Turns PEM text into an OpenSSL key and signs with it. A key enters through from_pem, which lets
 * only RSA keys through, so sign can go straight to the digest calls. sign_jwt_rs256 joins the
 * encoded header and payload, has the key sign exactly that text and appends the signature. The
 * OpenSSL handle lives in Impl behind a unique_ptr, so a move hands it over and one owner frees
 * it.
 */
#include "cloud/google/rs256.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "util/base64.h"
#include "util/error.h"

namespace kovra::cloud::google {

struct RsaPrivateKey::Impl {
  EVP_PKEY* key = nullptr;
  ~Impl() { EVP_PKEY_free(key); }
};

RsaPrivateKey::RsaPrivateKey(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
RsaPrivateKey::RsaPrivateKey(RsaPrivateKey&&) noexcept = default;
RsaPrivateKey& RsaPrivateKey::operator=(RsaPrivateKey&&) noexcept = default;
RsaPrivateKey::~RsaPrivateKey() = default;

RsaPrivateKey RsaPrivateKey::from_pem(std::string_view pem) {
  auto impl = std::make_unique<Impl>();
  // BIO_new_mem_buf takes an int length; a longer text skips parsing, leaves the key null and ends
  // in the error below.
  if (pem.size() <= static_cast<std::size_t>(INT32_MAX)) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio != nullptr) {
      // An empty pass phrase callback: an encrypted key fails instead of prompting.
      auto no_pass_phrase = [](char*, int, int, void*) -> int { return 0; };
      impl->key = PEM_read_bio_PrivateKey(bio, nullptr, no_pass_phrase, nullptr);
      BIO_free(bio);
    }
  }
  if (impl->key == nullptr || EVP_PKEY_is_a(impl->key, "RSA") != 1) {
    throw Error("not a valid PEM RSA private key");
  }
  return RsaPrivateKey(std::move(impl));
}

std::string RsaPrivateKey::sign(std::string_view data) const {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) throw Error("RS256 signing failed: out of memory");
  std::string signature;
  std::size_t length = 0;
  // The first EVP_DigestSign has no output buffer and only reports the largest size; the second
  // signs and sets the length written, hence the second resize.
  bool ok = EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, impl_->key) == 1 &&
            EVP_DigestSign(context, nullptr, &length,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  if (ok) {
    signature.resize(length);
    ok = EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                        reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    signature.resize(length);
  }
  EVP_MD_CTX_free(context);
  if (!ok) throw Error("RS256 signing failed");
  return signature;
}

std::string sign_jwt_rs256(std::string_view header_json, std::string_view payload_json,
                           const RsaPrivateKey& key) {
  std::string signing_input = util::base64::encode_url_unpadded(header_json);
  signing_input += '.';
  signing_input += util::base64::encode_url_unpadded(payload_json);
  const std::string signature = key.sign(signing_input);
  signing_input += '.';
  signing_input += util::base64::encode_url_unpadded(signature);
  return signing_input;
}

}  // namespace kovra::cloud::google
