#pragma once

// Gateway authentication: one scheme chosen at start-up (none, a Basic password, static bearer
// tokens, or HS256 tokens whose claims may confine the caller). The interceptor checks the
// credentials of every gRPC call before routing and attaches the Caller they name; the scope
// policy of the method table (handlers/policy.h) then applies the token's scope to what the
// request names, from that Caller, without checking the credentials again.
//
// Every check returns nullopt to accept, or the status that answers the call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/filters/claims.h"
#include "gateway/grpc/call.h"
#include "gateway/grpc/status.h"

namespace kovra::gateway::filters {

// How calls prove who they are. The values are the settings' own numbers; any other value
// refuses every call.
enum class AuthMode : std::uint8_t {
  kNone = 0,
  kPassword = 1,
  kStaticToken = 2,
  kJwt = 3,
};

// The scheme of the node, fixed at start-up.
struct AuthConfig {
  std::vector<std::string> tokens;        // kStaticToken: the accepted static bearer tokens
  std::optional<std::string> password;    // kPassword: the Basic password
  std::optional<std::string> jwt_secret;  // kJwt: the HS256 secret
  AuthMode mode = AuthMode::kNone;
};

// Whether calls are authenticated: no AuthConfig and one of AuthMode::kNone both mean they are
// not.
bool authenticates(const std::optional<AuthConfig>& auth) noexcept;

// The credential check of every call of the gRPC service, before routing; it applies no scope.
// An accepted call gets its Caller attached to `extensions`: the verified claims of a bearer
// token under AuthMode::kJwt, no claims for a caller with access to the whole node.
class KovraAuthInterceptor {
 public:
  explicit KovraAuthInterceptor(AuthConfig config) : config_(std::move(config)) {}

  std::optional<grpc::CallStatus> call(const grpc::Metadata& metadata,
                                       grpc::Extensions& extensions) const;

  const AuthConfig& config() const noexcept { return config_; }

 private:
  AuthConfig config_;
};

// The credentials alone, without a scope: the verified claims of a bearer token under
// AuthMode::kJwt, or nullopt for a caller with access to the whole node (AuthMode::kNone, a Basic
// password, a static token, or under kJwt a Basic header carrying the JWT secret); the status of
// refused credentials otherwise.
// The check of a call that no interceptor saw (the chat route): the texts are the
// interceptor's but for a wrong static token, "Invalid token".
grpc::Result<std::optional<Claims>> caller_claims(const grpc::Metadata& headers,
                                                  const AuthConfig& config);

// The scope of `caller` over an operation on `ns` that names the given agent and session (see
// check_claim_scope): a caller without claims may do anything.
std::optional<grpc::CallStatus> check_caller_scope(const Caller& caller, std::string_view ns,
                                                   std::optional<std::string_view> agent,
                                                   std::optional<std::string_view> session);

// The scope of `caller` over a channel-message operation on `channel` of `ns`: the namespace
// and the channel claims apply, the agent and session claims do not.
std::optional<grpc::CallStatus> check_caller_channel(const Caller& caller, std::string_view ns,
                                                     std::string_view channel);

// The agent `caller` is confined to: the non-empty agent claim of its token; nullopt for
// every other caller.
std::optional<std::string_view> confined_agent(const Caller& caller) noexcept;

// The author a channel post of `caller` may claim: a caller confined to an agent
// (confined_agent) posts only as that agent, with the author kind "agent" (trimmed, in any
// letter case) and the agent as the author; anything else, the default kind "user" included, is
// PERMISSION_DENIED "Token scope restricted to agent: {agent}". Callers not confined to an agent
// may claim any author.
std::optional<grpc::CallStatus> check_caller_author(const Caller& caller,
                                                    std::string_view author_kind,
                                                    std::string_view author);

// Whether `claims` allow an operation on `ns` that names the given agent, session and channel
// (nullopt: the request names none; an empty text still counts as named). PERMISSION_DENIED
// otherwise.
std::optional<grpc::CallStatus> check_claim_scope(const Claims& claims, std::string_view ns,
                                                  std::optional<std::string_view> agent,
                                                  std::optional<std::string_view> session,
                                                  std::optional<std::string_view> channel);

// The claims of an HS256 token signed with `secret` (its bytes as they are), checked against
// the system clock, or UNAUTHENTICATED "Invalid token: {}" with the reason.
grpc::Result<Claims> verify_jwt(std::string_view token, std::string_view secret);

// The same at the time `now_seconds` (seconds since the Unix epoch).
grpc::Result<Claims> verify_jwt(std::string_view token, std::string_view secret,
                                std::int64_t now_seconds);

// The token of a "Bearer <token>" header value, or UNAUTHENTICATED "Missing bearer token".
grpc::Result<std::string> bearer_token(std::string_view header_value);

// Whether a "Basic <base64>" header value carries `expected` as its password: false for
// another scheme, no expected password or no ':' in the credentials; UNAUTHENTICATED
// "Invalid base64" or "Invalid utf8" for credentials that do not decode.
grpc::Result<bool> check_basic_password(std::string_view header_value,
                                        const std::optional<std::string>& expected);

}  // namespace kovra::gateway::filters
