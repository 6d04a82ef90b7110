/*
 * Exercises token signing and verification with a fixed time, key and audience, so that results do
 * not depend on when the tests run. Small builders turn header and payload text into tokens with a
 * genuine HMAC, which lets malformed text get past the signature check and reach the rule under
 * test. A helper reduces a verification to its error text or nothing, and one large table compares
 * that with the expected reason. The HMAC and the signer are also held against values computed
 * elsewhere, so that a mistake shared by signer and verifier would show.
 */
#include "security/jwt.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/base64.h"

namespace kovra::security::jwt {
namespace {

using namespace std::string_literals;
using nlohmann::json;

// The table test searches each error text for this key, so it has to be a string that no
// legitimate message contains.
constexpr std::string_view kKey = "s3cret-key";
// Many payloads below spell this value out as 1700000000, and the precomputed token encodes it
// too, so changing it here alone breaks those tests.
constexpr std::int64_t kNow = 1'700'000'000;
// The leeway sets the edges that the table probes: 60 s past exp or ahead of nbf passes, 61 s does
// not.
const Validation kValidation{.audience = "kovra", .leeway_seconds = 60};

std::string b64(std::string_view bytes) { return util::base64::encode_url_unpadded(bytes); }

// `input` (the encoded header and payload) with its HS256 signature appended.
std::string sign_input(const std::string& input, std::string_view key = kKey) {
  // The input is signed as it stands, without being checked, so a row can put a space inside a
  // part and still carry a matching signature. The MAC covers the dot between header and payload
  // but not the one added here.
  return input + "." + b64(hmac_sha256(key, input));
}

// A token over any header and payload text, signed with HS256 whatever the header claims.
std::string sign_raw(std::string_view header, std::string_view payload,
                     std::string_view key = kKey) {
  // Encoding both texts here means that even invalid JSON arrives as valid base64url, so decoding
  // succeeds and the JSON checks are what refuse it.
  return sign_input(b64(header) + "." + b64(payload), key);
}

constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

// The layout matters to the row with trailing text: with a ten-digit exp this text is 48 bytes
// long, so in the appended " x" the space is byte 49 and the x that stops the parser is byte 50.
std::string payload_with_exp(std::int64_t exp) {
  return R"({"sub":"agent-7","aud":"kovra","exp":)" + std::to_string(exp) + "}";
}

// The expiry lies an hour past kNow, so it cannot cause a refusal and nbf alone decides.
std::string payload_with_nbf(std::int64_t nbf) {
  return R"({"sub":"agent-7","aud":"kovra","exp":)" + std::to_string(kNow + 3600) + R"(,"nbf":)" +
         std::to_string(nbf) + "}";
}

// The description of the failure, or nullopt when the token verifies.
std::optional<std::string> failure(std::string_view token) {
  // Only a TokenError becomes a reason. Another exception, such as the plain Error that
  // hmac_sha256 throws, leaves this function and fails the test, so a wrong error type is not
  // taken for an ordinary refusal.
  try {
    verify_hs256(token, kKey, kValidation, kNow);
    return std::nullopt;
  } catch (const TokenError& e) {
    return e.message();
  }
}

TEST(Hs256Test, HmacMatchesRfc4231) {
  // RFC 4231, test case 2.
  const std::string mac = hmac_sha256("Jefe", "what do ya want for nothing?");
  std::string hex;
  // Read as unsigned char, a byte above 7f is a positive number whether or not plain char is
  // signed, so it gives exactly two digits. The 02 keeps leading zeros, as in the 00 and 08 of
  // this MAC.
  for (unsigned char byte : mac) hex += fmt::format("{:02x}", byte);
  EXPECT_EQ(hex, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Hs256Test, SignsTheStandardHeaderAndVerifiesItsOwnTokens) {
  // Computed apart from this code, with another HMAC implementation.
  const std::string expected =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
      "eyJzdWIiOiJhZ2VudC03IiwiYXVkIjoia292cmEiLCJleHAiOjE3MDAwMDAwMDB9."
      "FP-56dDzeXhadcoRAqphLt0XNBd6NZ8MT8GrfIJizwc";
  // An exp equal to the time of verification is still accepted, since expiry needs the time to be
  // greater than exp.
  const std::string payload = payload_with_exp(kNow);
  // Comparing the whole text pins the header's key order, the missing padding and the bytes that
  // are signed. A round trip through our own verifier would not notice a change in the key order.
  EXPECT_EQ(sign_hs256(payload, kKey), expected);

  // Verifying the precomputed text instead of fresh output tests the verifier apart from the
  // signer.
  const json claims = verify_hs256(expected, kKey, kValidation, kNow);
  EXPECT_EQ(claims, json::parse(payload));
}

TEST(Hs256Test, EmptyKeySignsAndVerifies) {
  // With no key bytes, hmac_sha256 hands OpenSSL a pointer to a placeholder byte and a length of
  // 0. The last check shows that a token signed this way is still bound to its key.
  const std::string token = sign_hs256(payload_with_exp(kNow), "");
  EXPECT_NO_THROW(verify_hs256(token, "", kValidation, kNow));
  EXPECT_THROW(verify_hs256(token, "x", kValidation, kNow), TokenError);
}

// The number rows depend on how the JSON library stores values. 18446744073709551615 stays an
// unsigned integer, but one more does not fit 64 bits and becomes a double, which seconds_claim
// refuses just as it does 17e8. -0 is stored as a signed integer, passes as 0 and is then refused
// as expired.
TEST(Hs256Test, VerifiesOrRefusesWithAStableReason) {
  struct Case {
    const char* name;
    std::string token;
    std::optional<std::string> reason;  // nullopt: accepted
  };
  const std::string good = sign_raw(kHeader, payload_with_exp(kNow));
  // Cutting at the last dot leaves header.payload, the exact text that the signature covers.
  const std::string good_input = good.substr(0, good.rfind('.'));
  // These claims would pass on their own, so once this part is spliced between the old header and
  // signature, only the signature check can refuse the token.
  const std::string other_payload = b64(R"({"sub":"root","aud":"kovra","exp":1700000000})");
  // Each altered payload is signed anew because the signature is checked before the payload is
  // parsed; otherwise these rows would end in InvalidSignature.
  const auto with_payload = [](std::string_view payload) { return sign_raw(kHeader, payload); };
  // The payload is one that verifies, so the header alone decides the outcome.
  const auto with_header = [](std::string_view header) {
    return sign_raw(header, payload_with_exp(kNow));
  };

  // A token with several faults reports the first one met: structure, header, signature, payload
  // JSON, the form of exp, nbf, aud and sub, then the times and last the audience. So "alg none,
  // no signature" gives InvalidAlgorithm although its signature is empty too. In the standard
  // alphabet row, 32 MAC bytes encode to 43 characters and the added plus sign makes 44, a valid
  // length, so the refusal rests on the alphabet.
  const std::vector<Case> cases = {
      {"valid", good, std::nullopt},
      {"header without typ", with_header(R"({"alg":"HS256"})"), std::nullopt},

      // Structure and encoding.
      {"empty", "", "InvalidToken"},
      {"two parts", good_input, "InvalidToken"},
      {"four parts", good + ".x", "InvalidToken"},
      {"padded part", b64(kHeader) + "=." + good.substr(good.find('.') + 1),
       "Base64 error: invalid encoding of the header"},
      {"standard alphabet in signature",
       good_input + "." + util::base64::encode_unpadded(hmac_sha256(kKey, good_input)) + "+",
       "Base64 error: invalid encoding of the signature"},
      {"space in payload", sign_input(b64(kHeader) + ". " + b64(payload_with_exp(kNow))),
       "Base64 error: invalid encoding of the payload"},

      // Algorithm: pinned to HS256, whatever the header names.
      {"alg none, no signature", b64(R"({"alg":"none"})") + "." + b64(payload_with_exp(kNow)) + ".",
       "InvalidAlgorithm"},
      {"alg none, signed", with_header(R"({"alg":"none"})"), "InvalidAlgorithm"},
      {"alg HS512", with_header(R"({"alg":"HS512","typ":"JWT"})"), "InvalidAlgorithm"},
      {"alg RS256", with_header(R"({"alg":"RS256","typ":"JWT"})"), "InvalidAlgorithm"},
      {"alg in lower case", with_header(R"({"alg":"hs256"})"), "InvalidAlgorithm"},
      {"alg missing", with_header(R"({"typ":"JWT"})"), "JSON error: missing field `alg`"},
      {"alg null", with_header(R"({"alg":null})"), "JSON error: missing field `alg`"},
      {"alg not a string", with_header(R"({"alg":256})"), "JSON error: invalid type for `alg`"},
      {"alg twice, same value", with_header(R"({"alg":"HS256","alg":"HS256"})"),
       "JSON error: duplicate key in the header"},
      {"alg twice, none last", with_header(R"({"alg":"HS256","alg":"none"})"),
       "JSON error: duplicate key in the header"},
      {"header an array", with_header(R"(["HS256"])"), "JSON error: the header is not an object"},
      {"header not JSON", with_header("{alg:HS256}"),
       "JSON error: syntax error at byte 2 of the header"},

      // Signature.
      {"signature of another key", sign_raw(kHeader, payload_with_exp(kNow), "s3cret-kez"),
       "InvalidSignature"},
      {"payload swapped after signing",
       good.substr(0, good.find('.') + 1) + other_payload + good.substr(good.rfind('.')),
       "InvalidSignature"},
      {"signature cut short", good_input + "." + b64(hmac_sha256(kKey, good_input).substr(0, 31)),
       "InvalidSignature"},
      {"signature missing", good_input + ".", "InvalidSignature"},

      // Payload JSON.
      {"payload an array", with_payload("[1]"), "JSON error: the payload is not an object"},
      {"payload with trailing text", with_payload(payload_with_exp(kNow) + " x"),
       "JSON error: syntax error at byte 50 of the payload"},
      {"payload with a comment", with_payload("/**/" + payload_with_exp(kNow)),
       "JSON error: syntax error at byte 1 of the payload"},
      {"payload with a byte order mark", with_payload("\xEF\xBB\xBF" + payload_with_exp(kNow)),
       "JSON error: syntax error at byte 1 of the payload"},
      {"payload not UTF-8",
       with_payload(R"({"sub":"a)"
                    "\xff"
                    R"(","aud":"kovra","exp":1700000000})"),
       "JSON error: syntax error at byte 10 of the payload"},
      {"number out of range",
       with_payload(R"({"sub":"a","aud":"kovra","exp":1700000000,"x":1e400})"),
       "JSON error: invalid value in the payload"},
      {"exp twice", with_payload(R"({"sub":"a","aud":"kovra","exp":1,"exp":1700000000})"),
       "JSON error: duplicate key in the payload"},
      {"nested key twice",
       with_payload(R"({"sub":"a","aud":"kovra","exp":1700000000,"x":{"k":1,"k":2}})"),
       "JSON error: duplicate key in the payload"},
      {"key twice in an object inside an array",
       with_payload(R"({"sub":"a","aud":"kovra","exp":1700000000,"x":[{},{"k":1,"k":2}]})"),
       "JSON error: duplicate key in the payload"},
      {"same key in two objects",
       with_payload(R"({"sub":"a","aud":"kovra","exp":1700000000,"x":{"k":1},"y":{"k":1}})"),
       std::nullopt},

      // exp.
      {"exp missing", with_payload(R"({"sub":"a","aud":"kovra"})"), "Missing required claim: exp"},
      {"exp null", with_payload(R"({"sub":"a","aud":"kovra","exp":null})"),
       "Missing required claim: exp"},
      {"exp fractional", with_payload(R"({"sub":"a","aud":"kovra","exp":1700000000.5})"),
       "Invalid claim format: exp"},
      {"exp with exponent", with_payload(R"({"sub":"a","aud":"kovra","exp":17e8})"),
       "Invalid claim format: exp"},
      {"exp negative", with_payload(R"({"sub":"a","aud":"kovra","exp":-1})"),
       "Invalid claim format: exp"},
      {"exp a string", with_payload(R"({"sub":"a","aud":"kovra","exp":"1700000000"})"),
       "Invalid claim format: exp"},
      {"exp minus zero", with_payload(R"({"sub":"a","aud":"kovra","exp":-0})"), "ExpiredSignature"},
      {"exp 60 s past", with_payload(payload_with_exp(kNow - 60)), std::nullopt},
      {"exp 61 s past", with_payload(payload_with_exp(kNow - 61)), "ExpiredSignature"},
      {"exp in the future", with_payload(payload_with_exp(kNow + 3600)), std::nullopt},
      {"exp at the end of u64",
       with_payload(R"({"sub":"a","aud":"kovra","exp":18446744073709551615})"), std::nullopt},
      {"exp beyond u64", with_payload(R"({"sub":"a","aud":"kovra","exp":18446744073709551616})"),
       "Invalid claim format: exp"},

      // aud and sub.
      {"aud missing", with_payload(R"({"sub":"a","exp":1700000000})"),
       "Missing required claim: aud"},
      {"aud an array", with_payload(R"({"sub":"a","aud":["kovra"],"exp":1700000000})"),
       "Invalid claim format: aud"},
      {"aud another", with_payload(R"({"sub":"a","aud":"kovra2","exp":1700000000})"),
       "InvalidAudience"},
      {"aud in capitals", with_payload(R"({"sub":"a","aud":"KOVRA","exp":1700000000})"),
       "InvalidAudience"},
      {"sub missing", with_payload(R"({"aud":"kovra","exp":1700000000})"),
       "Missing required claim: sub"},
      {"sub null", with_payload(R"({"sub":null,"aud":"kovra","exp":1700000000})"),
       "Missing required claim: sub"},
      {"sub a number", with_payload(R"({"sub":7,"aud":"kovra","exp":1700000000})"),
       "Invalid claim format: sub"},
      // nbf: optional, in the form of exp, with the leeway of exp.
      {"nbf in the past", with_payload(payload_with_nbf(kNow - 3600)), std::nullopt},
      {"nbf now", with_payload(payload_with_nbf(kNow)), std::nullopt},
      {"nbf 60 s ahead", with_payload(payload_with_nbf(kNow + 60)), std::nullopt},
      {"nbf 61 s ahead", with_payload(payload_with_nbf(kNow + 61)), "ImmatureSignature"},
      {"nbf a day ahead", with_payload(payload_with_nbf(kNow + 86'400)), "ImmatureSignature"},
      {"nbf at the end of u64",
       with_payload(R"({"sub":"a","aud":"kovra","exp":1700000000,"nbf":18446744073709551615})"),
       "ImmatureSignature"},
      {"nbf null", with_payload(R"({"sub":"a","aud":"kovra","exp":1700000000,"nbf":null})"),
       std::nullopt},
      {"nbf fractional", with_payload(R"({"sub":"a","aud":"kovra","exp":1700000000,"nbf":1.5})"),
       "Invalid claim format: nbf"},
      {"nbf negative", with_payload(R"({"sub":"a","aud":"kovra","exp":1700000000,"nbf":-1})"),
       "Invalid claim format: nbf"},
      {"nbf a string", with_payload(R"({"sub":"a","aud":"kovra","exp":1700000000,"nbf":"0"})"),
       "Invalid claim format: nbf"},
      {"iat and iss not checked",
       with_payload(R"({"sub":"a","aud":"kovra","exp":1700000000,"iat":1800000000,"iss":5})"),
       std::nullopt},
  };

  for (const Case& c : cases) {
    // Names the row in a failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(c.token), c.reason);
    // Verifies a second time to get the text itself; accepted tokens have none to search.
    if (const auto reason = failure(c.token)) {
      EXPECT_THAT(*reason, ::testing::Not(::testing::HasSubstr(kKey)));
      // Every string contains the empty string, so without this guard the row with the empty token
      // would fail.
      if (!c.token.empty()) {
        EXPECT_THAT(*reason, ::testing::Not(::testing::HasSubstr(c.token)));
      }
    }
  }
}

TEST(Hs256Test, LeewayAndAudienceComeFromTheCaller) {
  const std::string token = sign_raw(kHeader, R"({"sub":"a","aud":"other","exp":1000})");
  const Validation strict{.audience = "other", .leeway_seconds = 0};
  // With no leeway the last accepted second is exp itself: at 1000 the time is not past exp, at
  // 1001 it is 1 s past, which is more than 0.
  EXPECT_NO_THROW(verify_hs256(token, kKey, strict, 1000));
  EXPECT_THROW(verify_hs256(token, kKey, strict, 1001), TokenError);
  // A clock before the epoch has passed no expiry.
  EXPECT_NO_THROW(verify_hs256(token, kKey, strict, -5));

  // The exp of 5000 is far beyond the times used here, so the refusal at 999 comes from nbf.
  const std::string not_before =
      sign_raw(kHeader, R"({"sub":"a","aud":"other","exp":5000,"nbf":1000})");
  EXPECT_THROW(verify_hs256(not_before, kKey, strict, 999), TokenError);
  EXPECT_NO_THROW(verify_hs256(not_before, kKey, strict, 1000));
  const std::string from_the_epoch =
      sign_raw(kHeader, R"({"sub":"a","aud":"other","exp":5000,"nbf":0})");
  const Validation a_minute{.audience = "other", .leeway_seconds = 60};
  // The sum of time and leeway has to be signed: -60 + 60 gives 0, which nbf 0 does not exceed,
  // while -61 + 60 gives -1, which it does.
  EXPECT_NO_THROW(verify_hs256(from_the_epoch, kKey, a_minute, -60));
  EXPECT_THROW(verify_hs256(from_the_epoch, kKey, a_minute, -61), TokenError);
}

TEST(Hs256Test, InstallingTheProviderTwiceOrConcurrentlyIsHarmless) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([] { install_crypto_provider(); });
  // Each thread must be joined before the vector goes away, since destroying a joinable
  // std::thread ends the process.
  for (std::thread& thread : threads) thread.join();
  // A late call, after the concurrent ones have returned, has to pass through the same once_flag
  // without effect.
  install_crypto_provider();
  // Signing and verifying afterwards shows that the HMAC still works once the provider has been
  // loaded.
  EXPECT_NO_THROW(verify_hs256(sign_hs256(payload_with_exp(kNow), kKey), kKey, kValidation, kNow));
}

}  // namespace
}  // namespace kovra::security::jwt
