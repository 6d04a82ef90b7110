/*
 * Pins the answers of the credential checks, the JWT verification and the scope rules, down to the
 * status code and the exact message text. Small helpers build an AuthConfig, an authorization
 * header and the expected optional status; many tests are tables of such rows, run by one loop
 * under a trace with the row's name. Credentials are tried along two paths: through the
 * interceptor, and through caller_claims followed by a scope check, as an operation does without
 * an interceptor. The paths differ in the text for a wrong static token, and only the second
 * applies scope. Tokens are signed on the spot, by default to expire an hour ahead of the clock.
 * The shared configs are constants, so the tests depend on no order among themselves.
 */
#include "gateway/filters/auth.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "security/jwt.h"
#include "testing/captured_log.h"
#include "util/base64.h"
#include "util/time.h"

namespace kovra::gateway::grpc {
// Readable failures: "UNAUTHENTICATED: Invalid password".
void PrintTo(const CallStatus& status, std::ostream* out) {
  *out << code_name(status.code) << ": " << status.message;
  // Code and message are all that the line above prints, so a status that also carries details or
  // metadata is marked here; otherwise it would read like a plain one in a failure report.
  if (!status.details.empty() || !status.metadata.empty()) *out << " (with details or metadata)";
}
}  // namespace kovra::gateway::grpc

namespace kovra::gateway::filters {
namespace {

using grpc::CallStatus;
using grpc::Code;
using grpc::Metadata;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// The inner ':' shows where the credentials are split. "user:pa:ss word" cut at the first colon
// gives "pa:ss word" and matches; cut at the last one it would give "ss word" and fail.
constexpr std::string_view kPassword = "pa:ss word";         // a ':' of its own, and a space
// The last character takes two bytes outside ASCII. As a Basic password the secret still travels
// in an ASCII header, because the credentials are base64.
constexpr std::string_view kSecret = "jwt-secret-\xc3\xa9";  // used as its UTF-8 bytes

// The mode comes first here because each caller gives it, while the lists and secrets default to
// not configured. A mode can thus be built without its secret, which several rows rely on.
AuthConfig config(AuthMode mode, std::vector<std::string> tokens = {},
                  std::optional<std::string> password = std::nullopt,
                  std::optional<std::string> jwt_secret = std::nullopt) {
  // Aggregate initialisation follows the member order of AuthConfig, in which the mode is last.
  // Reordering the members there means reordering this list; password and jwt_secret have the same
  // type, so swapping those two would still compile.
  return AuthConfig{std::move(tokens), std::move(password), std::move(jwt_secret), mode};
}

const AuthConfig kNone = config(AuthMode::kNone);
const AuthConfig kPasswordMode = config(AuthMode::kPassword, {}, std::string(kPassword));
const AuthConfig kTokenMode = config(AuthMode::kStaticToken, {"tok-one", "tok-two"});
const AuthConfig kJwtMode = config(AuthMode::kJwt, {}, std::nullopt, std::string(kSecret));
// The JWT mode with jwt_secret left at nullopt. A bearer token then gets INTERNAL, a fault of the
// node's settings, while a Basic header is still answered as a missing bearer token.
const AuthConfig kJwtWithoutSecret = config(AuthMode::kJwt);

// An accepting check returns nullopt, so this gives the tables a readable name for it, of the same
// type as the refusals below.
std::optional<CallStatus> ok() { return std::nullopt; }
std::optional<CallStatus> unauthenticated(std::string message) {
  return CallStatus(Code::unauthenticated, std::move(message));
}
std::optional<CallStatus> denied(std::string message) {
  return CallStatus(Code::permission_denied, std::move(message));
}
// Expected where the settings are at fault rather than the caller: a JWT mode without a secret, or
// a mode number outside AuthMode.
std::optional<CallStatus> internal(std::string message) {
  return CallStatus(Code::internal, std::move(message));
}

// Gives a single authorization entry under the lower-case key. Rows that need no header pass empty
// Metadata instead, and the row with two values writes its Metadata out.
Metadata with_authorization(std::string value) { return Metadata{{"authorization", value}}; }

// Encodes with padding and spells the scheme exactly as the checks demand. Rows for another
// spelling of the scheme or for broken base64 build their header value by hand.
std::string basic(std::string_view credentials) {
  return "Basic " + util::base64::encode(credentials);
}

// Whole seconds, rounded down, the unit of exp and nbf: 1,999,999 microseconds give 1.
std::int64_t now_seconds() { return util::now_micros() / 1'000'000; }

// Claims that pass, expiring in an hour, with `extra` merged in.
json claims(json extra = json::object()) {
  json payload = {{"sub", "user-1"}, {"aud", "kovra"}, {"exp", now_seconds() + 3600}};
  // A key in `extra` replaces the default of the same name, so {"exp", 1} yields an expired token.
  // Merging cannot remove a key; rows that lack exp or sub therefore write their whole payload
  // themselves.
  payload.update(extra);
  return payload;
}

// Signs the payload exactly as given, valid or not, so a bad claim reaches the claim checks under
// a good signature. Another `secret` gives a token whose only fault is its signature.
std::string token(const json& payload, std::string_view secret = kSecret) {
  return security::jwt::sign_hs256(payload.dump(), secret);
}

// A token over any header and payload text, signed with HS256 whatever the header names.
std::string raw_token(std::string_view header, std::string_view payload,
                      std::string_view secret = kSecret) {
  // The signature covers the encoded text "header.payload", not the decoded JSON, so the very
  // string that is signed must also begin the token.
  const std::string input =
      util::base64::encode_url_unpadded(header) + "." + util::base64::encode_url_unpadded(payload);
  // The HMAC is correct for this input even if the header names another algorithm. A refusal of
  // such a token therefore comes from its header or payload and not from a signature mismatch.
  return input + "." + util::base64::encode_url_unpadded(security::jwt::hmac_sha256(secret, input));
}

std::string bearer(std::string_view token) { return "Bearer " + std::string(token); }

// An operation's check when no interceptor ran, as the scope policy makes it: the credentials
// (caller_claims), then the caller's scope over `ns`, an agent and a session.
std::optional<CallStatus> check_operation(const Metadata& headers, const AuthConfig& config,
                                          std::string_view ns,
                                          std::optional<std::string_view> agent,
                                          std::optional<std::string_view> session) {
  // The outer Result says whether the credentials hold, the inner optional whether they carry
  // claims. Both layers matter below: a failed Result ends the check, an empty optional passes on
  // as a caller without claims.
  grpc::Result<std::optional<Claims>> claims = caller_claims(headers, config);
  if (!claims.ok()) return claims.status();
  // The claims are wrapped in a Caller just as the interceptor attaches them, so this takes the
  // same scope check as a call that went through it. Without claims the check allows any
  // namespace, agent and session.
  return check_caller_scope(Caller{claims.value()}, ns, agent, session);
}

// The same for a channel-message operation on `channel` of `ns`.
std::optional<CallStatus> check_channel_operation(const Metadata& headers, const AuthConfig& config,
                                                  std::string_view ns, std::string_view channel) {
  grpc::Result<std::optional<Claims>> claims = caller_claims(headers, config);
  // Refused credentials end the check before scope is considered, so a bad token is reported as
  // UNAUTHENTICATED even if its claims would not cover the channel.
  if (!claims.ok()) return claims.status();
  return check_caller_channel(Caller{claims.value()}, ns, channel);
}

// The credential check in every mode, as the interceptor and as an operation's check_operation see
// it (an operation in namespace "default" that names no agent and no session, so no scope
// applies to the tokens here).
TEST(CredentialsTest, EachModeAcceptsOrRefusesWithItsStatus) {
  // Two expectations per row, because the paths do not agree on every text: a wrong static token
  // is "Invalid static token" to the interceptor and "Invalid token" to an operation. All the
  // other refusals in the table are the same on both sides.
  struct Case {
    const char* name;
    AuthConfig config;
    Metadata headers;
    std::optional<CallStatus> interceptor;
    std::optional<CallStatus> operation;
  };
  const std::string valid_jwt = token(claims());
  // Some rows turn on a detail. A header value with DEL or a non-ASCII byte counts as no header,
  // while a tab is ordinary text and fails later on the scheme. "QR==" is refused although it
  // would decode to "A": R is 17, 010001, and its last four bits, 0001, should be zero. With two
  // authorization values the first decides, so the correct password in the second does not help.
  // The Basic scheme is matched by case, Bearer in any case.
  const std::vector<Case> cases = {
      // Mode 0: the header is not read.
      {"none, no header", kNone, {}, ok(), ok()},
      {"none, any header", kNone, with_authorization("\x01garbage\xff"), ok(), ok()},

      // Mode 1.
      {"password", kPasswordMode, with_authorization(basic("user:pa:ss word")), ok(), ok()},
      {"password, empty user", kPasswordMode, with_authorization(basic(":pa:ss word")), ok(), ok()},
      {"password, no header",
       kPasswordMode,
       {},
       unauthenticated("Missing authorization header"),
       unauthenticated("Missing authorization header")},
      {"password, header not ASCII", kPasswordMode,
       with_authorization(basic("user:pa:ss word") + "\xc3\xa9"),
       unauthenticated("Missing authorization header"),
       unauthenticated("Missing authorization header")},
      {"password, header with DEL", kPasswordMode, with_authorization("Basic \x7f"),
       unauthenticated("Missing authorization header"),
       unauthenticated("Missing authorization header")},
      {"password, tab is header text", kPasswordMode,
       with_authorization("Basic\t" + util::base64::encode("user:pa:ss word")),
       unauthenticated("Invalid auth scheme, expected Basic"),
       unauthenticated("Invalid auth scheme, expected Basic")},
      {"password, lower-case scheme", kPasswordMode,
       with_authorization("basic " + util::base64::encode("user:pa:ss word")),
       unauthenticated("Invalid auth scheme, expected Basic"),
       unauthenticated("Invalid auth scheme, expected Basic")},
      {"password, bearer", kPasswordMode, with_authorization("Bearer pa:ss word"),
       unauthenticated("Invalid auth scheme, expected Basic"),
       unauthenticated("Invalid auth scheme, expected Basic")},
      {"password, wrong", kPasswordMode, with_authorization(basic("user:pa:ss wore")),
       unauthenticated("Invalid password"), unauthenticated("Invalid password")},
      {"password, more after the first colon", kPasswordMode,
       with_authorization(basic("user:pa:ss:ss word")), unauthenticated("Invalid password"),
       unauthenticated("Invalid password")},
      {"password, no colon", kPasswordMode, with_authorization(basic("userpa")),
       unauthenticated("Invalid password"), unauthenticated("Invalid password")},
      {"password, nothing after the scheme", kPasswordMode, with_authorization("Basic "),
       unauthenticated("Invalid password"), unauthenticated("Invalid password")},
      {"password, bad base64", kPasswordMode, with_authorization("Basic !!!!"),
       unauthenticated("Invalid base64"), unauthenticated("Invalid base64")},
      {"password, base64 not trimmed", kPasswordMode,
       with_authorization(basic("user:pa:ss word") + " "), unauthenticated("Invalid base64"),
       unauthenticated("Invalid base64")},
      {"password, non-canonical padding", kPasswordMode, with_authorization("Basic QR=="),
       unauthenticated("Invalid base64"), unauthenticated("Invalid base64")},
      {"password, unpadded", kPasswordMode, with_authorization("Basic dTp"),
       unauthenticated("Invalid base64"), unauthenticated("Invalid base64")},
      {"password, not UTF-8", kPasswordMode, with_authorization(basic("user:\xff")),
       unauthenticated("Invalid utf8"), unauthenticated("Invalid utf8")},
      {"password, first header value only", kPasswordMode,
       Metadata{{"authorization", basic("user:wrong")},
                {"authorization", basic("user:pa:ss word")}},
       unauthenticated("Invalid password"), unauthenticated("Invalid password")},
      {"password, none configured", config(AuthMode::kPassword), with_authorization(basic("u:")),
       unauthenticated("Invalid password"), unauthenticated("Invalid password")},

      // Mode 2.
      {"token", kTokenMode, with_authorization("Bearer tok-one"), ok(), ok()},
      {"token, second entry", kTokenMode, with_authorization("Bearer tok-two"), ok(), ok()},
      {"token, capitals", kTokenMode, with_authorization("BEARER tok-one"), ok(), ok()},
      {"token, mixed case", kTokenMode, with_authorization("bEaReR tok-one"), ok(), ok()},
      {"token, wrong", kTokenMode, with_authorization("Bearer tok-three"),
       unauthenticated("Invalid static token"), unauthenticated("Invalid token")},
      {"token, a prefix of one", kTokenMode, with_authorization("Bearer tok-on"),
       unauthenticated("Invalid static token"), unauthenticated("Invalid token")},
      {"token, two spaces", kTokenMode, with_authorization("Bearer  tok-one"),
       unauthenticated("Invalid static token"), unauthenticated("Invalid token")},
      {"token, trailing space", kTokenMode, with_authorization("Bearer tok-one "),
       unauthenticated("Invalid static token"), unauthenticated("Invalid token")},
      {"token, nothing after the prefix", kTokenMode, with_authorization("Bearer "),
       unauthenticated("Missing bearer token"), unauthenticated("Missing bearer token")},
      {"token, no space", kTokenMode, with_authorization("Bearer"),
       unauthenticated("Missing bearer token"), unauthenticated("Missing bearer token")},
      {"token, other scheme", kTokenMode, with_authorization("Token tok-one"),
       unauthenticated("Missing bearer token"), unauthenticated("Missing bearer token")},
      {"token, basic", kTokenMode, with_authorization(basic("u:tok-one")),
       unauthenticated("Missing bearer token"), unauthenticated("Missing bearer token")},
      {"token, no header",
       kTokenMode,
       {},
       unauthenticated("Missing authorization header"),
       unauthenticated("Missing authorization header")},
      {"token, none configured", config(AuthMode::kStaticToken),
       with_authorization("Bearer tok-one"), unauthenticated("Invalid static token"),
       unauthenticated("Invalid token")},

      // Mode 3.
      {"jwt", kJwtMode, with_authorization(bearer(valid_jwt)), ok(), ok()},
      {"jwt, capitals", kJwtMode, with_authorization("BEARER " + valid_jwt), ok(), ok()},
      {"jwt, basic with the secret", kJwtMode,
       with_authorization(basic(std::string("anyone:") + std::string(kSecret))), ok(), ok()},
      {"jwt, basic with another password", kJwtMode, with_authorization(basic("anyone:guess")),
       unauthenticated("Missing bearer token"), unauthenticated("Missing bearer token")},
      {"jwt, basic without colon", kJwtMode, with_authorization(basic("anyone")),
       unauthenticated("Missing bearer token"), unauthenticated("Missing bearer token")},
      {"jwt, basic not base64", kJwtMode, with_authorization("Basic not base64"),
       unauthenticated("Invalid base64"), unauthenticated("Invalid base64")},
      {"jwt, basic not UTF-8", kJwtMode, with_authorization(basic("anyone:\xc3")),
       unauthenticated("Invalid utf8"), unauthenticated("Invalid utf8")},
      {"jwt, lower-case basic is not basic", kJwtMode,
       with_authorization("basic " + util::base64::encode("a:" + std::string(kSecret))),
       unauthenticated("Missing bearer token"), unauthenticated("Missing bearer token")},
      {"jwt, not a token", kJwtMode, with_authorization("Bearer abc"),
       unauthenticated("Invalid token: InvalidToken"),
       unauthenticated("Invalid token: InvalidToken")},
      {"jwt, signed with another secret", kJwtMode,
       with_authorization(bearer(token(claims(), "other"))),
       unauthenticated("Invalid token: InvalidSignature"),
       unauthenticated("Invalid token: InvalidSignature")},
      {"jwt, no header",
       kJwtMode,
       {},
       unauthenticated("Missing authorization header"),
       unauthenticated("Missing authorization header")},
      {"jwt, no secret configured", kJwtWithoutSecret, with_authorization(bearer(valid_jwt)),
       internal("JWT secret not configured"), internal("JWT secret not configured")},
      {"jwt, no secret configured, basic", kJwtWithoutSecret, with_authorization(basic("a:")),
       unauthenticated("Missing bearer token"), unauthenticated("Missing bearer token")},

      // A mode that start-up never builds lets nobody in.
      {"unknown mode", config(static_cast<AuthMode>(4)), with_authorization("Bearer x"),
       internal("Unsupported authentication mode"), internal("Unsupported authentication mode")},
  };

  // Each row goes through both paths with the same config and headers, so a change to one path
  // alone shows up here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each row, so that a Caller attached by an earlier accepted row cannot hide a
    // missing one or appear in a refused one.
    grpc::Extensions extensions;
    EXPECT_EQ(KovraAuthInterceptor(c.config).call(c.headers, extensions), c.interceptor);
    // A refused call has no caller.
    EXPECT_EQ(extensions.get<Caller>() == nullptr, c.interceptor.has_value());
    // The operation names neither agent nor session, and the tokens of the table carry no kovra
    // claims, so a refusal here can only come from the credentials.
    EXPECT_EQ(check_operation(c.headers, c.config, "default", std::nullopt, std::nullopt),
              c.operation);
  }
}

TEST(InterceptorTest, AttachesTheCallerWithTheVerifiedClaimsOfABearerTokenOnly) {
  // Carries scope claims so that the test can tell the verified claims of this token from a Caller
  // without any.
  const json payload = claims({{"kovra:ns", "team-a"}, {"kovra:agent", "bot"}});
  grpc::Extensions extensions;
  ASSERT_EQ(
      KovraAuthInterceptor(kJwtMode).call(with_authorization(bearer(token(payload))), extensions),
      ok());
  const std::shared_ptr<const Caller> attached = extensions.get<Caller>();
  // Stops the test here on a null pointer; the lines below dereference the Caller and then its
  // optional claims.
  ASSERT_NE(attached, nullptr);
  ASSERT_TRUE(attached->claims);
  EXPECT_EQ(attached->claims->sub, "user-1");
  EXPECT_EQ(attached->claims->ns, "team-a");
  EXPECT_EQ(attached->claims->agent, "bot");

  struct Case {
    const char* name;
    AuthConfig config;
    Metadata headers;
  };
  // Credentials that give access to the whole node. The JWT mode appears too: the secret sent as a
  // Basic password is accepted without a token, so there are no claims to attach.
  const Case unscoped[] = {
      {"jwt, basic with the secret", kJwtMode,
       with_authorization(basic("u:" + std::string(kSecret)))},
      {"token", kTokenMode, with_authorization("Bearer tok-one")},
      {"password", kPasswordMode, with_authorization(basic("u:pa:ss word"))},
      {"none", kNone, {}},
  };
  for (const Case& c : unscoped) {
    SCOPED_TRACE(c.name);
    grpc::Extensions none;
    EXPECT_EQ(KovraAuthInterceptor(c.config).call(c.headers, none), ok());
    // An accepted call must have a Caller even when there is nothing to confine it. A Caller with
    // empty claims means whole-node access; no Caller at all means that the call was not accepted.
    ASSERT_NE(none.get<Caller>(), nullptr);
    EXPECT_EQ(none.get<Caller>()->claims, std::nullopt);
  }
}

TEST(InterceptorTest, AppliesNoScope) {
  // A token confined to another namespace and a channel passes the interceptor; only the
  // operation's own check refuses it.
  const Metadata headers = with_authorization(
      bearer(token(claims({{"kovra:ns", "team-a"}, {"kovra:channel", "general"}}))));
  grpc::Extensions extensions;
  // The interceptor does not know yet what the request names, so a valid token passes whatever its
  // scope.
  EXPECT_EQ(KovraAuthInterceptor(kJwtMode).call(headers, extensions), ok());
  // The token breaks two rules, as the namespace is wrong and the request names no channel. The
  // namespace is checked first, which is why the message names team-a and says nothing of the
  // channel.
  EXPECT_EQ(check_operation(headers, kJwtMode, "team-b", std::nullopt, std::nullopt),
            denied("Token scope restricted to namespace: team-a"));
}

TEST(CallerClaimsTest, GivesTheTokenClaimsOrNothingForWholeNodeCredentials) {
  const grpc::Result<std::optional<Claims>> scoped =
      caller_claims(with_authorization(bearer(token(claims({{"kovra:ns", "Sys"}})))), kJwtMode);
  ASSERT_TRUE(scoped.ok());
  ASSERT_TRUE(scoped.value());
  // The namespace comes out in the letter case of the token, "Sys" and not "sys". The scope check
  // compares by case, so folding it here would change what the token allows.
  EXPECT_EQ(scoped.value()->ns, "Sys");

  struct Case {
    const char* name;
    AuthConfig config;
    Metadata headers;
    std::optional<CallStatus> refusal;  // nullopt: accepted without claims
  };
  const Case cases[] = {
      {"none, no header", kNone, {}, ok()},
      {"password", kPasswordMode, with_authorization(basic("u:pa:ss word")), ok()},
      {"static token", kTokenMode, with_authorization("Bearer tok-two"), ok()},
      {"jwt secret as basic password", kJwtMode,
       with_authorization(basic("u:" + std::string(kSecret))), ok()},
      {"wrong static token", kTokenMode, with_authorization("Bearer nope"),
       unauthenticated("Invalid token")},
      {"jwt without header", kJwtMode, {}, unauthenticated("Missing authorization header")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const grpc::Result<std::optional<Claims>> caller = caller_claims(c.headers, c.config);
    // Separates refused credentials from accepted ones without claims. Both leave the caller with
    // no claims to look at, and a check that looked only at those would mistake a refusal for
    // whole-node access.
    if (c.refusal) {
      ASSERT_FALSE(caller.ok());
      EXPECT_EQ(caller.status(), *c.refusal);
    } else {
      ASSERT_TRUE(caller.ok()) << caller.status().message;
      // Tests the inner optional: the Result holds a value, and that value is "no claims".
      EXPECT_FALSE(caller.value());
    }
  }
}

// Goes from headers to claims to the confined agent, so each kind of credential is covered, not
// just hand-made claims. Only a token with a non-empty agent claim confines; a namespace claim
// alone does not.
TEST(ConfinedAgentTest, GivesTheAgentOfAConfiningTokenOnly) {
  const auto jwt = [](json scope) { return with_authorization(bearer(token(claims(scope)))); };
  struct Case {
    const char* name;
    AuthConfig config;
    Metadata headers;
    std::optional<std::string> agent;
  };
  const Case cases[] = {
      {"agent token", kJwtMode, jwt({{"kovra:ns", "default"}, {"kovra:agent", "helper"}}),
       "helper"},
      {"empty agent claim", kJwtMode, jwt({{"kovra:ns", "default"}, {"kovra:agent", ""}}),
       std::nullopt},
      {"namespace token", kJwtMode, jwt({{"kovra:ns", "default"}}), std::nullopt},
      {"unscoped token", kJwtMode, jwt(json::object()), std::nullopt},
      {"jwt secret as basic password", kJwtMode,
       with_authorization(basic("u:" + std::string(kSecret))), std::nullopt},
      {"static token", kTokenMode, with_authorization("Bearer tok-one"), std::nullopt},
      {"none, no header", kNone, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const grpc::Result<std::optional<Claims>> claims = caller_claims(c.headers, c.config);
    ASSERT_TRUE(claims.ok()) << claims.status().message;
    // The result is a string_view, which owns no text, and the Caller is a temporary that lives
    // until this expression ends. Comparing at once is sound; to keep the view for later, the
    // Caller would need a name first.
    EXPECT_EQ(confined_agent(Caller{claims.value()}), c.agent);
  }
  // No credentials at all is a refusal and not an unconfined caller; the two must stay apart,
  // since an unconfined caller may claim any author.
  const grpc::Result<std::optional<Claims>> missing = caller_claims({}, kJwtMode);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status(), *unauthenticated("Missing authorization header"));
}

TEST(VerifyJwtTest, AcceptsOrRefusesWithTheReason) {
  struct Case {
    const char* name;
    std::string token;
    std::optional<std::string> refusal;  // the whole message; nullopt: accepted
    // Defaults to the secret that token() signs with, so only the rows about the secret itself
    // have to name one.
    std::string_view secret = kSecret;
  };
  // Read once for all rows, while verify_jwt reads the clock again later. The margins allow for
  // that: a token 30 s past its exp stays within the 60 s leeway for another 30 s, and one 61 s
  // past is already outside and only gets older.
  const std::int64_t now = now_seconds();
  // Written as text because a json object keeps one value per key and could not hold the
  // duplicates. The members must start with a comma, as they follow exp directly. The exp is far
  // ahead, so the duplicate key is the only reason to refuse.
  const auto payload_text = [](std::string_view members) {
    return R"({"sub":"u","aud":"kovra","exp":99999999999)" + std::string(members) + "}";
  };
  const std::string header = R"({"alg":"HS256","typ":"JWT"})";
  const std::string valid = token(claims());
  // One character of the signature changed.
  std::string tampered = valid;
  // Picks the fifth character of the signature, well inside it. All six bits of an inner character
  // are data, so the altered text still decodes and the refusal is InvalidSignature. The last
  // character of an unpadded 32-byte signature has two unused bits, and changing it could give an
  // encoding error instead.
  char& changed = tampered[tampered.rfind('.') + 5];
  // Swaps in a character that is certain to differ, whatever the signature holds: 'A' becomes 'B',
  // anything else becomes 'A'.
  changed = changed == 'A' ? 'B' : 'A';
  // Each row is meant to have one fault, so that the message identifies the check that caught it.
  // The unsigned "none" token shows an order: its signature is empty, yet the answer is
  // InvalidAlgorithm, so the algorithm is judged before the signature. A fractional or negative
  // exp is a format error and not an expired token.
  const std::vector<Case> cases = {
      {"valid", valid, std::nullopt},
      {"exp 30 s past", token(claims({{"exp", now - 30}})), std::nullopt},
      {"exp 61 s past", token(claims({{"exp", now - 61}})), "Invalid token: ExpiredSignature"},
      {"nbf in the past", token(claims({{"nbf", now - 3600}})), std::nullopt},
      {"nbf a day ahead", token(claims({{"nbf", now + 86'400}})),
       "Invalid token: ImmatureSignature"},
      {"exp missing", token(json{{"sub", "u"}, {"aud", "kovra"}}),
       "Invalid token: Missing required claim: exp"},
      {"exp fractional", token(claims({{"exp", now + 3600.5}})),
       "Invalid token: Invalid claim format: exp"},
      {"exp negative", token(claims({{"exp", -1}})), "Invalid token: Invalid claim format: exp"},
      {"aud an array", token(claims({{"aud", json::array({"kovra"})}})),
       "Invalid token: Invalid claim format: aud"},
      {"aud another", token(claims({{"aud", "kovra-admin"}})), "Invalid token: InvalidAudience"},
      {"sub missing", token(json{{"aud", "kovra"}, {"exp", now + 3600}}),
       "Invalid token: Missing required claim: sub"},
      {"alg none", raw_token(R"({"alg":"none"})", claims().dump()),
       "Invalid token: InvalidAlgorithm"},
      {"alg none, unsigned",
       util::base64::encode_url_unpadded(R"({"alg":"none","typ":"JWT"})") + "." +
           util::base64::encode_url_unpadded(claims().dump()) + ".",
       "Invalid token: InvalidAlgorithm"},
      {"alg HS512", raw_token(R"({"alg":"HS512","typ":"JWT"})", claims().dump()),
       "Invalid token: InvalidAlgorithm"},
      {"alg RS256", raw_token(R"({"alg":"RS256","typ":"JWT"})", claims().dump()),
       "Invalid token: InvalidAlgorithm"},
      {"alg twice", raw_token(R"({"alg":"HS256","typ":"JWT","alg":"none"})", claims().dump()),
       "Invalid token: JSON error: duplicate key in the header"},
      {"scope claim twice", raw_token(header, payload_text(R"(,"kovra:ns":"a","kovra:ns":"b")")),
       "Invalid token: JSON error: duplicate key in the payload"},
      {"sub twice", raw_token(header, payload_text(R"(,"sub":"v")")),
       "Invalid token: JSON error: duplicate key in the payload"},
      {"bad signature", tampered, "Invalid token: InvalidSignature"},
      {"signature not base64url", valid + "=",
       "Invalid token: Base64 error: invalid encoding of the signature"},
      {"signature of another payload",
       [&] {
         const std::string a = token(claims());
         const std::string b = token(claims({{"kovra:ns", "x"}}));
         // Joins header and payload of one token to the signature of another, both signed with the
         // right secret. The first part stops before the last '.', the second begins with it, so
         // exactly one dot joins them.
         return b.substr(0, b.rfind('.')) + a.substr(a.rfind('.'));
       }(),
       "Invalid token: InvalidSignature"},
      // The secret is used as its bytes, not decoded: "c2VjcmV0" is the base64 of "secret".
      {"secret not decoded", token(claims(), "secret"), "Invalid token: InvalidSignature",
       "c2VjcmV0"},
      {"secret as its bytes", token(claims(), "c2VjcmV0"), std::nullopt, "c2VjcmV0"},
      {"scope claim not a string", token(claims({{"kovra:ns", 7}})),
       "Invalid token: Invalid claim format: kovra:ns"},
      {"scope claim an object", token(claims({{"kovra:session", json::object({{"id", "s"}})}})),
       "Invalid token: Invalid claim format: kovra:session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The overload without a time, so these rows also cover the reading of the system clock.
    const grpc::Result<Claims> result = verify_jwt(c.token, c.secret);
    if (!c.refusal) {
      EXPECT_TRUE(result.ok()) << result.status().message;
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.status(), CallStatus(Code::unauthenticated, *c.refusal));
    }
  }
}

// Passes the time in, which makes the boundary exact and independent of the clock. An exp of 1000
// holds up to and including 1000 + 60 = 1060 and fails at 1061.
TEST(VerifyJwtTest, LeewayIsSixtySecondsExactly) {
  const std::string at_1000 = token(claims({{"exp", 1000}}));
  EXPECT_TRUE(verify_jwt(at_1000, kSecret, 1060).ok());
  EXPECT_EQ(verify_jwt(at_1000, kSecret, 1061).status().message, "Invalid token: ExpiredSignature");
  // The late exp keeps expiry out of the way, so only nbf decides. At 940 the leeway reaches 940 +
  // 60 = 1000 and the token is valid; at 939 it reaches 999, one second short.
  const std::string from_1000 = token(claims({{"exp", 5000}, {"nbf", 1000}}));
  EXPECT_TRUE(verify_jwt(from_1000, kSecret, 940).ok());
  EXPECT_EQ(verify_jwt(from_1000, kSecret, 939).status(),
            CallStatus(Code::unauthenticated, "Invalid token: ImmatureSignature"));
}

TEST(VerifyJwtTest, ReadsTheClaimsWithNullScopeClaimsAsAbsent) {
  // Fixed in a variable because the same number must appear in the expected Claims. The default of
  // claims() reads the clock itself and could fall into the next second.
  const std::int64_t exp = now_seconds() + 3600;
  const json full = claims({{"exp", exp},
                            {"kovra:ns", "team-a"},
                            {"kovra:agent", ""},
                            {"kovra:session", "s-1"},
                            {"kovra:channel", "general"},
                            {"iss", "someone"},
                            {"other", json::array({1, 2})}});
  const grpc::Result<Claims> read = verify_jwt(token(full), kSecret);
  ASSERT_TRUE(read.ok()) << read.status().message;
  // Compares the whole struct, so a claim read into the wrong member fails too. The iss and other
  // claims have no member here and must not cause a refusal, and an agent claim that is present
  // but empty stays distinct from an absent one.
  EXPECT_EQ(read.value(), (Claims{.sub = "user-1",
                                  .aud = "kovra",
                                  .exp = static_cast<std::uint64_t>(exp),
                                  .ns = "team-a",
                                  .agent = "",
                                  .session = "s-1",
                                  .channel = "general"}));

  // A null scope claim reads as absent, whereas other types that are not strings, such as the
  // number 7, are a format error in the table above.
  const json nulls = claims({{"exp", exp},
                             {"kovra:ns", nullptr},
                             {"kovra:agent", nullptr},
                             {"kovra:session", nullptr},
                             {"kovra:channel", nullptr}});
  const grpc::Result<Claims> absent = verify_jwt(token(nulls), kSecret);
  ASSERT_TRUE(absent.ok()) << absent.status().message;
  EXPECT_EQ(absent.value(), (Claims{.sub = "user-1",
                                    .aud = "kovra",
                                    .exp = static_cast<std::uint64_t>(exp),
                                    .ns = std::nullopt,
                                    .agent = std::nullopt,
                                    .session = std::nullopt,
                                    .channel = std::nullopt}));
}

TEST(BearerTokenTest, TakesTheRestOfTheValueUnchanged) {
  struct Case {
    std::string_view value;
    std::optional<std::string> token;  // nullopt: "Missing bearer token"
  };
  // Exactly one space belongs to the prefix and the rest is the token, unchanged: "Bearer  abc "
  // gives " abc ", with one space left on each side. A tab does not stand in for that space, and a
  // prefix with nothing behind it is refused like a missing token.
  const Case cases[] = {
      {"Bearer abc", "abc"},       {"bearer abc", "abc"},    {"BEARER abc", "abc"},
      {"Bearer  abc ", " abc "},   {"Bearer \tx", "\tx"},    {"Bearer x", "x"},
      {"Bearer ", std::nullopt},   {"Bearer", std::nullopt}, {"Bearer\tabc", std::nullopt},
      {"Bearerabc", std::nullopt}, {"", std::nullopt},       {"Basic abc", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const grpc::Result<std::string> result = bearer_token(c.value);
    if (c.token) {
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(result.value(), *c.token);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.status(), CallStatus(Code::unauthenticated, "Missing bearer token"));
    }
  }
}

TEST(BasicPasswordTest, DecodesStrictlyAndComparesThePartAfterTheFirstColon) {
  struct Case {
    std::string value;
    std::optional<std::string> expected;
    // Three outcomes in one member: true and false are answers of the comparison, nullopt means
    // that the credentials could not be decoded and the check returned an error status.
    std::optional<bool> matches;  // nullopt: refused with `refusal`
    std::string refusal;
  };
  // False and an error are kept apart: another scheme or a missing colon is false, broken base64
  // or UTF-8 an error. "dTpwdw==" is "u:pw"; in "dTpwdx==" the final x is 49, 110001, where w is
  // 48, 110000, so the decoded bytes would be the same and only the unused bits differ, yet it is
  // refused. The UTF-8 rows hold a lead byte without its continuation byte and an encoded
  // surrogate, both invalid.
  const Case cases[] = {
      {basic("user:pw"), "pw", true, ""},
      {basic(":pw"), "pw", true, ""},
      {basic("user:a:b"), "a:b", true, ""},
      {basic("user:a:b"), "b", false, ""},
      {basic("user:"), "", true, ""},
      {basic("user:pw"), "pw ", false, ""},
      {basic("user:pw"), "PW", false, ""},
      {basic("userpw"), "userpw", false, ""},
      {basic("user:pw"), std::nullopt, false, ""},
      {"Basic !!!!", std::nullopt, false, ""},  // nothing is decoded without a password
      {"Basic", "pw", false, ""},
      {"Basi", "pw", false, ""},
      {"basic " + util::base64::encode("u:pw"), "pw", false, ""},
      {"Basic !!!!", "pw", std::nullopt, "Invalid base64"},
      {"Basic dTpwdw", "pw", std::nullopt, "Invalid base64"},    // padding missing
      {"Basic dTpwdx==", "pw", std::nullopt, "Invalid base64"},  // non-zero unused bits
      {" " + basic("u:pw"), "pw", false, ""},
      {basic("u:pw") + "\t", "pw", std::nullopt, "Invalid base64"},
      {"Basic dTpw\ndw==", "pw", std::nullopt, "Invalid base64"},
      {basic("u:p\xc3\x28"), "pw", std::nullopt, "Invalid utf8"},
      {basic("u:\xed\xa0\x80"), "pw", std::nullopt, "Invalid utf8"},  // a surrogate
      {basic("u:caf\xc3\xa9"), "caf\xc3\xa9", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const grpc::Result<bool> result = check_basic_password(c.value, c.expected);
    // An optional<bool> tests true whenever it holds a value, so rows that expect false take this
    // branch as well.
    if (c.matches) {
      ASSERT_TRUE(result.ok()) << result.status().message;
      EXPECT_EQ(result.value(), *c.matches);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.status(), CallStatus(Code::unauthenticated, c.refusal));
    }
  }
}

TEST(ClaimScopeTest, AppliesTheRulesInOrder) {
  struct Case {
    const char* name;
    Claims claims;
    std::string_view ns;
    std::optional<std::string_view> agent;
    std::optional<std::string_view> session;
    std::optional<std::string_view> channel;
    std::optional<CallStatus> expected;
  };
  // Builds the Claims directly, without a token. The exp of 1 is long past, yet rows with it pass:
  // the scope check does not look at expiry, which verify_jwt has settled before.
  const auto scope = [](std::optional<std::string> ns, std::optional<std::string> agent,
                        std::optional<std::string> session, std::optional<std::string> channel) {
    return Claims{.sub = "u",
                  .aud = "kovra",
                  .exp = 1,
                  .ns = ns,
                  .agent = agent,
                  .session = session,
                  .channel = channel};
  };
  const std::nullopt_t none = std::nullopt;
  // The rules run in the order namespace, channel, agent, session, and the first one broken gives
  // the message. With an agent claim "bot" and a channel claim "general", a request for agent
  // "other" on channel "random" is told only about the channel. The claims treat an unnamed item
  // differently: an agent claim lets a request without an agent pass, while a session claim
  // refuses one without a session and a channel claim refuses one without a channel.
  const std::vector<Case> cases = {
      {"unscoped", scope(none, none, none, none), "default", "a", "s", none, ok()},
      {"unscoped, channel operation", scope(none, none, none, none), "default", none, none, "c",
       ok()},

      // Namespace.
      {"ns matches", scope("team-a", none, none, none), "team-a", "a", "s", none, ok()},
      {"ns differs", scope("team-a", none, none, none), "team-b", "a", "s", none,
       denied("Token scope restricted to namespace: team-a")},
      {"ns differs in case", scope("team-a", none, none, none), "Team-a", none, none, none,
       denied("Token scope restricted to namespace: team-a")},
      {"ns claim empty", scope("", none, none, none), "default", none, none, none,
       denied("Token scope restricted to namespace: ")},
      {"ns claim empty, ns empty", scope("", none, none, none), "", none, none, none, ok()},

      // Channel.
      {"channel matches", scope("team-a", none, none, "general"), "team-a", none, none, "general",
       ok()},
      {"channel differs", scope("team-a", none, none, "general"), "team-a", none, none, "random",
       denied("Token scope restricted to channel: general")},
      {"channel claim empty", scope("team-a", none, none, ""), "team-a", none, none, "general",
       denied("Token scope restricted to an empty channel")},
      {"channel claim empty before missing ns", scope(none, none, none, ""), "team-a", none, none,
       "", denied("Token scope restricted to an empty channel")},
      {"channel without ns claim", scope(none, none, none, "general"), "team-a", none, none,
       "general", denied("Channel-scoped token must include kovra:ns")},
      {"channel with empty ns", scope("", none, none, "general"), "", none, none, "general",
       denied("Channel-scoped token must include kovra:ns")},
      {"channel claim, not a channel operation", scope("team-a", none, none, "general"), "team-a",
       "a", "s", none,
       denied("Token restricted to a specific channel, but this request is not a channel message "
              "operation")},
      {"ns refusal comes first", scope("team-a", none, none, ""), "team-b", none, none, "c",
       denied("Token scope restricted to namespace: team-a")},
      {"channel refusal before agent", scope("team-a", "bot", none, "general"), "team-a", "other",
       none, "random", denied("Token scope restricted to channel: general")},

      // Agent.
      {"agent matches", scope(none, "bot", none, none), "default", "bot", none, none, ok()},
      {"agent differs", scope(none, "bot", none, none), "default", "other", none, none,
       denied("Token scope restricted to agent: bot")},
      {"agent given empty", scope(none, "bot", none, none), "default", "", none, none,
       denied("Token scope restricted to agent: bot")},
      {"agent not given", scope(none, "bot", none, none), "default", none, none, none, ok()},
      {"agent claim empty", scope(none, "", none, none), "default", "other", none, none, ok()},
      {"agent refusal before session", scope(none, "bot", "s-1", none), "default", "other", none,
       none, denied("Token scope restricted to agent: bot")},

      // Session.
      {"session matches", scope(none, none, "s-1", none), "default", "a", "s-1", none, ok()},
      {"session differs", scope(none, none, "s-1", none), "default", "a", "s-2", none,
       denied("Token scope restricted to session: s-1")},
      {"session given empty", scope(none, none, "s-1", none), "default", "a", "", none,
       denied("Token scope restricted to session: s-1")},
      {"session not given", scope(none, none, "s-1", none), "default", "a", none, none,
       denied("Token restricted to specific session, but none specified in request")},
      {"session claim empty, not given", scope(none, none, "", none), "default", "a", none, none,
       denied("Token restricted to specific session, but none specified in request")},
      {"session claim empty, given", scope(none, none, "", none), "default", "a", "s-9", none,
       ok()},
      {"session claim on a channel operation", scope("team-a", none, "s-1", "general"), "team-a",
       none, none, "general",
       denied("Token restricted to specific session, but none specified in request")},

      {"everything matches", scope("team-a", "bot", "s-1", "general"), "team-a", "bot", "s-1",
       "general", ok()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called directly, so the rows can name an agent, a session and a channel together, which
    // neither check_operation nor check_channel_operation can do.
    EXPECT_EQ(check_claim_scope(c.claims, c.ns, c.agent, c.session, c.channel), c.expected);
  }
}

// The operations' checks in mode 3 with scoped tokens, as the handlers call them.
TEST(OperationCheckTest, ScopedTokensOnSessionAndChannelOperations) {
  // Builds each header from scope claims alone; the remaining claims are the valid defaults, so
  // the refusals below come from scope and not from the credentials.
  const auto headers = [](json scope) {
    return with_authorization(bearer(token(claims(std::move(scope)))));
  };
  const Metadata agent_only = headers({{"kovra:agent", "bot"}});
  const Metadata session_only = headers({{"kovra:session", "s-1"}});
  const Metadata channel = headers({{"kovra:ns", "team-a"}, {"kovra:channel", "general"}});
  const Metadata empty_ns = headers({{"kovra:ns", ""}});
  // The user name is not compared, only the part after the colon. These credentials are the secret
  // itself and not a token, so the caller has no claims.
  const Metadata secret = with_authorization(basic("root:" + std::string(kSecret)));

  // Listing the channels of a namespace names no agent.
  EXPECT_EQ(check_operation(agent_only, kJwtMode, "team-a", std::nullopt, std::nullopt), ok());
  EXPECT_EQ(check_operation(agent_only, kJwtMode, "team-a", "other", std::nullopt),
            denied("Token scope restricted to agent: bot"));
  // Listing an agent's sessions names no session.
  EXPECT_EQ(check_operation(session_only, kJwtMode, "team-a", "bot", std::nullopt),
            denied("Token restricted to specific session, but none specified in request"));
  // The token names neither a namespace nor an agent, so the matching session is all that counts.
  EXPECT_EQ(check_operation(session_only, kJwtMode, "team-a", "bot", "s-1"), ok());
  // A channel operation names no session, so a token with a session claim gets the same refusal as
  // in the listing above.
  EXPECT_EQ(check_channel_operation(session_only, kJwtMode, "team-a", "general"),
            denied("Token restricted to specific session, but none specified in request"));

  // The namespace matches, and still the token is refused: with a channel claim it is good for
  // channel-message operations only.
  EXPECT_EQ(check_operation(channel, kJwtMode, "team-a", "bot", "s-1"),
            denied("Token restricted to a specific channel, but this request is not a channel "
                   "message operation"));
  EXPECT_EQ(check_channel_operation(channel, kJwtMode, "team-a", "general"), ok());
  EXPECT_EQ(check_channel_operation(channel, kJwtMode, "team-a", "random"),
            denied("Token scope restricted to channel: general"));
  // The channel name matches, but it belongs to another namespace. A channel claim holds only
  // together with its namespace, and the namespace is compared first.
  EXPECT_EQ(check_channel_operation(channel, kJwtMode, "team-b", "general"),
            denied("Token scope restricted to namespace: team-a"));

  EXPECT_EQ(check_operation(empty_ns, kJwtMode, "default", std::nullopt, std::nullopt),
            denied("Token scope restricted to namespace: "));

  // The JWT secret as a Basic password: no scope, whatever the operation.
  EXPECT_EQ(check_operation(secret, kJwtMode, "any", "agent", "session"), ok());
  EXPECT_EQ(check_channel_operation(secret, kJwtMode, "any", "channel"), ok());
}

TEST(OperationCheckTest, ChannelChecksInEveryMode) {
  struct Case {
    const char* name;
    AuthConfig config;
    Metadata headers;
    std::optional<CallStatus> expected;
  };
  // The accepted rows carry no scope claims, so the channel check lets them through in each mode.
  // An exp 120 s in the past is beyond the 60 s leeway. Without a configured secret the answer is
  // INTERNAL even for "x.y.z", so the setting is looked at before the token is.
  const std::vector<Case> cases = {
      {"none", kNone, {}, ok()},
      {"password", kPasswordMode, with_authorization(basic("u:pa:ss word")), ok()},
      {"password, wrong", kPasswordMode, with_authorization(basic("u:x")),
       unauthenticated("Invalid password")},
      {"token", kTokenMode, with_authorization("Bearer tok-two"), ok()},
      // An operation's check, so not the interceptor's "Invalid static token".
      {"token, wrong", kTokenMode, with_authorization("Bearer tok"),
       unauthenticated("Invalid token")},
      {"token, missing", kTokenMode, {}, unauthenticated("Missing authorization header")},
      {"jwt", kJwtMode, with_authorization(bearer(token(claims()))), ok()},
      {"jwt, basic with another password", kJwtMode, with_authorization(basic("u:x")),
       unauthenticated("Missing bearer token")},
      {"jwt, expired", kJwtMode,
       with_authorization(bearer(token(claims({{"exp", now_seconds() - 120}})))),
       unauthenticated("Invalid token: ExpiredSignature")},
      {"jwt, no secret", kJwtWithoutSecret, with_authorization("Bearer x.y.z"),
       internal("JWT secret not configured")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_channel_operation(c.headers, c.config, "team-a", "general"), c.expected);
  }
}

// No refusal shows a secret, the presented credentials or the token, and nothing is logged.
TEST(SecrecyTest, RefusalsNeverShowSecretsOrTokens) {
  // Created before the first check and read after the last, so that it spans the calls of all the
  // rows.
  testing::CapturedLog log;
  // Differs from the configured password in its last letter only. A message that echoed either the
  // expected or the presented password would be caught.
  const std::string near_password = "pa:ss wore";
  const std::string expired = token(claims({{"exp", 1}}));
  const std::string foreign = token(claims(), "foreign-secret");
  // Keeps header, payload and last dot, and replaces the signature. "AAAA" is valid base64url,
  // three zero bytes, so the token fails on the signature and not on its encoding.
  const std::string bad_sig = expired.substr(0, expired.rfind('.') + 1) + "AAAA";
  // The audience is one of the hidden strings, so a message that quoted the unexpected audience
  // would fail the test.
  const std::string wrong_aud = token(claims({{"aud", "tok-one"}}));

  struct Case {
    AuthConfig config;
    Metadata headers;
  };
  // Every row must be refused on its credentials, since the loop requires a refusal from each
  // path. The two static-token rows lie close to an accepted token, one longer and one a character
  // shorter, where a message might be tempted to show what was expected.
  const std::vector<Case> cases = {
      {kPasswordMode, with_authorization(basic("user:" + near_password))},
      {kPasswordMode, with_authorization("Bearer " + std::string(kPassword))},
      {kTokenMode, with_authorization("Bearer tok-one-and-more")},
      {kTokenMode, with_authorization("Bearer tok-on")},
      {kJwtMode, with_authorization(bearer(expired))},
      {kJwtMode, with_authorization(bearer(foreign))},
      {kJwtMode, with_authorization(bearer(bad_sig))},
      {kJwtMode, with_authorization(bearer(wrong_aud))},
      {kJwtMode, with_authorization(basic("u:jwt-secret"))},
      {kJwtMode, with_authorization("Bearer " + std::string(kSecret))},
  };
  // Also holds shortened forms: "tok-on" catches a cut-off "tok-one", and "jwt-secret" catches the
  // secret without its last character.
  const std::vector<std::string> hidden = {
      std::string(kPassword), near_password, "tok-one",       "tok-two", "tok-on",
      std::string(kSecret),   "jwt-secret",  "foreign-secret"};
  for (const Case& c : cases) {
    // Dereferences the optional directly, so each row of the table needs an authorization header.
    const std::string presented(*c.headers.first("authorization"));
    SCOPED_TRACE(presented);
    grpc::Extensions extensions;
    // The three paths a call can take: the interceptor, an operation with agent and session, and a
    // channel operation.
    const std::optional<CallStatus> refusals[] = {
        KovraAuthInterceptor(c.config).call(c.headers, extensions),
        check_operation(c.headers, c.config, "default", "agent", "session"),
        check_channel_operation(c.headers, c.config, "default", "channel"),
    };
    for (const std::optional<CallStatus>& refusal : refusals) {
      ASSERT_TRUE(refusal.has_value());
      for (const std::string& secret : hidden) {
        EXPECT_THAT(refusal->message, Not(HasSubstr(secret)));
      }
      // Drops the scheme, which a message may well name, as in "expected Basic", and keeps all
      // that follows the first space. For Basic rows this is the base64 text; the plain passwords
      // are covered by the hidden list.
      const std::string credential = presented.substr(presented.find(' ') + 1);
      EXPECT_THAT(refusal->message, Not(HasSubstr(credential)));
      // No part of a token either.
      for (std::size_t start = 0; start < credential.size();) {
        // The last piece has no dot behind it: find then returns npos, and the minimum brings it
        // back to the end of the text. For "ab.cdef" the pieces are 0 to 2 and 3 to 7, after which
        // start is 8 and the loop ends.
        const std::size_t end = std::min(credential.find('.', start), credential.size());
        // Pieces under four characters are skipped, as they could occur in the ordinary wording of
        // a message by chance.
        if (end - start >= 4) {
          EXPECT_THAT(refusal->message, Not(HasSubstr(credential.substr(start, end - start))));
        }
        start = end + 1;
      }
    }
  }
  // Looks at the log once, after all rows, so it covers whatever the earlier calls wrote.
  for (const std::string& secret : hidden) EXPECT_THAT(log.text(), Not(HasSubstr(secret)));
}

}  // namespace
}  // namespace kovra::gateway::filters
