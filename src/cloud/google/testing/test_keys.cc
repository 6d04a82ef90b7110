/*
 * Makes RSA key pairs as PEM text, wraps one in a credentials JSON and checks RS256 tokens. A test
 * can hand the private half to the code it exercises through service_account_json and keep the
 * public half for verify_jwt_rs256. No state is kept between calls, and each OpenSSL object is
 * freed in the function that made it.
 */
#include "cloud/google/testing/test_keys.h"

#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <nlohmann/json.hpp>

#include "util/base64.h"

namespace kovra::cloud::google::testing {
namespace {

// The memory behind `data` belongs to the BIO, so the text is copied out and stays valid after
// BIO_free.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

RsaTestKey make_rsa_test_key() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (key == nullptr) throw std::runtime_error("EVP_RSA_gen failed");
  BIO* private_bio = BIO_new(BIO_s_mem());
  BIO* public_bio = BIO_new(BIO_s_mem());
  // The result is held in a flag so that the frees below run on failure too, before the throw;
  // BIO_free accepts null.
  const bool ok =
      private_bio && public_bio &&
      PEM_write_bio_PrivateKey(private_bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
      PEM_write_bio_PUBKEY(public_bio, key) == 1;
  RsaTestKey result;
  if (ok) result = {bio_text(private_bio), bio_text(public_bio)};
  BIO_free(private_bio);
  BIO_free(public_bio);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("writing the RSA test key failed");
  return result;
}

std::optional<std::string> jwt_header(std::string_view jwt) {
  const auto dot = jwt.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return util::base64::decode_url_unpadded(jwt.substr(0, dot));
}

std::optional<std::string> verify_jwt_rs256(std::string_view jwt, std::string_view public_key_pem) {
  const auto first = jwt.find('.');
  // For "a.b.c" the dots are at 1 and 3, so the payload is one character from 2. With no first
  // dot, npos is passed on and the second search fails as well.
  const auto second = jwt.find('.', first == std::string_view::npos ? first : first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return std::nullopt;
  const auto header = util::base64::decode_url_unpadded(jwt.substr(0, first));
  const auto payload = util::base64::decode_url_unpadded(jwt.substr(first + 1, second - first - 1));
  const auto signature = util::base64::decode_url_unpadded(jwt.substr(second + 1));
  if (!header || !payload || !signature) return std::nullopt;
  // With exceptions off, bad JSON gives a discarded value, which is not an object and so ends in
  // nullopt.
  const auto parsed = nlohmann::json::parse(*header, nullptr, false);
  if (!parsed.is_object() || parsed.value("alg", "") != "RS256") return std::nullopt;

  BIO* bio = BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size()));
  EVP_PKEY* key = bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (key == nullptr) return std::nullopt;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // The signature covers the encoded text as received, up to the second dot, not the decoded JSON.
  const std::string_view signed_part = jwt.substr(0, second);
  const bool ok =
      context && EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(
          context, reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
          reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  if (!ok) return std::nullopt;
  return payload;
}

std::string service_account_json(const RsaTestKey& key, const std::string& client_email,
                                 const std::string& token_uri) {
  // dump() escapes the line breaks of the PEM text, so the key fits in one JSON string.
  return nlohmann::json{{"type", "service_account"},    {"project_id", "test-project"},
                        {"private_key_id", "key-1"},    {"private_key", key.private_key_pem},
                        {"client_email", client_email}, {"client_id", "1234"},
                        {"token_uri", token_uri}}
      .dump();
}

}  // namespace kovra::cloud::google::testing
