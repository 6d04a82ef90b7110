#include "gateway/filters/auth.h"

#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "security/constant_time.h"
#include "security/jwt.h"
#include "util/base64.h"
#include "util/error.h"
#include "util/text.h"
#include "util/time.h"

namespace kovra::gateway::filters {
namespace {

using grpc::CallStatus;
using grpc::Code;

constexpr std::string_view kAudience = "kovra";
constexpr std::uint64_t kLeewaySeconds = 60;
constexpr std::string_view kBasicPrefix = "Basic ";
constexpr std::string_view kBearerPrefix = "bearer ";  // compared without regard to case
constexpr std::string_view kAgentAuthorKind = "agent";

CallStatus unauthenticated(std::string message) {
  return CallStatus(Code::unauthenticated, std::move(message));
}

CallStatus permission_denied(std::string message) {
  return CallStatus(Code::permission_denied, std::move(message));
}

// Where a credential check runs: the two differ only in the text of a wrong static token.
enum class Door { interceptor, operation };

// Visible ASCII (space to tilde) and tabs: the values an HTTP header may carry as plain text.
bool is_header_text(std::string_view value) noexcept {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

// The first "authorization" value; any later one is ignored.
grpc::Result<std::string_view> authorization_header(const grpc::Metadata& headers) {
  const std::optional<std::string_view> value = headers.first("authorization");
  if (!value || !is_header_text(*value)) return unauthenticated("Missing authorization header");
  return *value;
}

bool is_static_token(const std::vector<std::string>& tokens, std::string_view token) noexcept {
  bool found = false;
  for (const std::string& accepted : tokens)
    found |= security::constant_time_equal(accepted, token);
  return found;
}

// A scope claim: absent and null both give nullopt; any other type than a string refuses the
// token.
std::optional<std::string> scope_claim(const nlohmann::json& payload, std::string_view name) {
  const auto it = payload.find(name);
  if (it == payload.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw security::jwt::TokenError("Invalid claim format: {}", name);
  return it->get<std::string>();
}

// Reads the claims of a payload whose registered claims the verifier has checked already.
Claims claims_from(const nlohmann::json& payload) {
  Claims claims;
  claims.sub = payload.at("sub").get<std::string>();
  claims.aud = payload.at("aud").get<std::string>();
  claims.exp = payload.at("exp").get<std::uint64_t>();
  claims.ns = scope_claim(payload, "kovra:ns");
  claims.agent = scope_claim(payload, "kovra:agent");
  claims.session = scope_claim(payload, "kovra:session");
  claims.channel = scope_claim(payload, "kovra:channel");
  return claims;
}

// The credential check of every mode. Accepted: the verified claims of a bearer token under
// AuthMode::kJwt, or nullopt when the caller has full access (every other mode, and under kJwt a
// Basic header carrying the JWT secret).
grpc::Result<std::optional<Claims>> check_credentials(const grpc::Metadata& headers,
                                                      const AuthConfig& config, Door door) {
  if (config.mode == AuthMode::kNone) return std::optional<Claims>();
  if (config.mode > AuthMode::kJwt) {
    return CallStatus(Code::internal, "Unsupported authentication mode");
  }

  grpc::Result<std::string_view> header = authorization_header(headers);
  if (!header.ok()) return std::move(header).status();
  const std::string_view value = header.value();

  if (config.mode == AuthMode::kPassword) {
    if (!value.starts_with(kBasicPrefix)) {
      return unauthenticated("Invalid auth scheme, expected Basic");
    }
    grpc::Result<bool> matches = check_basic_password(value, config.password);
    if (!matches.ok()) return std::move(matches).status();
    if (!matches.value()) return unauthenticated("Invalid password");
    return std::optional<Claims>();
  }

  if (config.mode == AuthMode::kStaticToken) {
    grpc::Result<std::string> token = bearer_token(value);
    if (!token.ok()) return std::move(token).status();
    if (!is_static_token(config.tokens, token.value())) {
      return unauthenticated(door == Door::interceptor ? "Invalid static token" : "Invalid token");
    }
    return std::optional<Claims>();
  }

  // AuthMode::kJwt. A Basic header whose password is the JWT secret itself is let through unscoped.
  grpc::Result<bool> is_secret = check_basic_password(value, config.jwt_secret);
  if (!is_secret.ok()) return std::move(is_secret).status();
  if (is_secret.value()) return std::optional<Claims>();

  grpc::Result<std::string> token = bearer_token(value);
  if (!token.ok()) return std::move(token).status();
  if (!config.jwt_secret) return CallStatus(Code::internal, "JWT secret not configured");
  grpc::Result<Claims> claims = verify_jwt(token.value(), *config.jwt_secret);
  if (!claims.ok()) return std::move(claims).status();
  return std::optional<Claims>(std::move(claims).value());
}

}  // namespace

bool authenticates(const std::optional<AuthConfig>& auth) noexcept {
  return auth && auth->mode != AuthMode::kNone;
}

std::optional<grpc::CallStatus> KovraAuthInterceptor::call(const grpc::Metadata& metadata,
                                                           grpc::Extensions& extensions) const {
  grpc::Result<std::optional<Claims>> accepted =
      check_credentials(metadata, config_, Door::interceptor);
  if (!accepted.ok()) return std::move(accepted).status();
  if (!accepted.value()) {
    // Every caller with the whole node is the same one: no allocation per call. It lives as
    // long as the process, so its pointer has no owner, and copies of it count nothing on a
    // block that every loop would share.
    static const Caller whole_node;
    extensions.insert(std::shared_ptr<const Caller>(std::shared_ptr<const Caller>(), &whole_node));
    return std::nullopt;
  }
  extensions.insert(std::make_shared<const Caller>(Caller{std::move(accepted.value())}));
  return std::nullopt;
}

grpc::Result<std::optional<Claims>> caller_claims(const grpc::Metadata& headers,
                                                  const AuthConfig& config) {
  return check_credentials(headers, config, Door::operation);
}

std::optional<grpc::CallStatus> check_caller_scope(const Caller& caller, std::string_view ns,
                                                   std::optional<std::string_view> agent,
                                                   std::optional<std::string_view> session) {
  if (!caller.claims) return std::nullopt;
  return check_claim_scope(*caller.claims, ns, agent, session, std::nullopt);
}

std::optional<grpc::CallStatus> check_caller_channel(const Caller& caller, std::string_view ns,
                                                     std::string_view channel) {
  if (!caller.claims) return std::nullopt;
  return check_claim_scope(*caller.claims, ns, std::nullopt, std::nullopt, channel);
}

std::optional<std::string_view> confined_agent(const Caller& caller) noexcept {
  // An empty agent claim confines nothing, as in check_claim_scope.
  if (!caller.claims || !caller.claims->agent || caller.claims->agent->empty()) {
    return std::nullopt;
  }
  return std::string_view(*caller.claims->agent);
}

std::optional<grpc::CallStatus> check_caller_author(const Caller& caller,
                                                    std::string_view author_kind,
                                                    std::string_view author) {
  const std::optional<std::string_view> agent = confined_agent(caller);
  if (!agent) return std::nullopt;
  // Routing and replies tell an agent's own posts by the kind and the author; a confined caller
  // may not speak for a person or for another agent.
  if (util::ascii_lower(util::trim(author_kind)) != kAgentAuthorKind || author != *agent) {
    return permission_denied(fmt::format("Token scope restricted to agent: {}", *agent));
  }
  return std::nullopt;
}

std::optional<grpc::CallStatus> check_claim_scope(const Claims& claims, std::string_view ns,
                                                  std::optional<std::string_view> agent,
                                                  std::optional<std::string_view> session,
                                                  std::optional<std::string_view> channel) {
  if (claims.ns && *claims.ns != ns) {
    return permission_denied(fmt::format("Token scope restricted to namespace: {}", *claims.ns));
  }
  if (claims.channel) {
    if (claims.channel->empty()) {
      return permission_denied("Token scope restricted to an empty channel");
    }
    if (!claims.ns || ns.empty()) {
      return permission_denied("Channel-scoped token must include kovra:ns");
    }
    if (!channel) {
      return permission_denied(
          "Token restricted to a specific channel, but this request is not a channel message "
          "operation");
    }
    if (*channel != *claims.channel) {
      return permission_denied(
          fmt::format("Token scope restricted to channel: {}", *claims.channel));
    }
  }
  // An operation that names no agent is not confined by the agent claim.
  if (claims.agent && !claims.agent->empty() && agent && *agent != *claims.agent) {
    return permission_denied(fmt::format("Token scope restricted to agent: {}", *claims.agent));
  }
  if (claims.session) {
    if (!session) {
      return permission_denied(
          "Token restricted to specific session, but none specified in request");
    }
    if (!claims.session->empty() && *session != *claims.session) {
      return permission_denied(
          fmt::format("Token scope restricted to session: {}", *claims.session));
    }
  }
  return std::nullopt;
}

grpc::Result<Claims> verify_jwt(std::string_view token, std::string_view secret) {
  return verify_jwt(token, secret, util::now_micros() / 1'000'000);
}

grpc::Result<Claims> verify_jwt(std::string_view token, std::string_view secret,
                                std::int64_t now_seconds) {
  security::jwt::install_crypto_provider();
  const security::jwt::Validation validation{.audience = std::string(kAudience),
                                             .leeway_seconds = kLeewaySeconds};
  try {
    return claims_from(security::jwt::verify_hs256(token, secret, validation, now_seconds));
  } catch (const Error& e) {
    // The verifier's reasons never hold the secret or the token.
    return unauthenticated(fmt::format("Invalid token: {}", e.message()));
  }
}

grpc::Result<std::string> bearer_token(std::string_view header_value) {
  // The token may be anything after the prefix, leading spaces included, but not empty.
  if (header_value.size() <= kBearerPrefix.size() ||
      util::ascii_lower(header_value.substr(0, kBearerPrefix.size())) != kBearerPrefix) {
    return unauthenticated("Missing bearer token");
  }
  return std::string(header_value.substr(kBearerPrefix.size()));
}

grpc::Result<bool> check_basic_password(std::string_view header_value,
                                        const std::optional<std::string>& expected) {
  if (!expected || !header_value.starts_with(kBasicPrefix)) return false;
  const std::optional<std::string> decoded =
      util::base64::decode(header_value.substr(kBasicPrefix.size()));
  if (!decoded) return unauthenticated("Invalid base64");
  if (!util::is_valid_utf8(*decoded)) return unauthenticated("Invalid utf8");
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  // The user name before the first ':' is not checked; the password may hold ':' itself.
  return security::constant_time_equal(std::string_view(*decoded).substr(colon + 1), *expected);
}

}  // namespace kovra::gateway::filters
