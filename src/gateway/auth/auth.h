#pragma once

// Gateway authentication: one scheme chosen at start-up (none, a Basic password, static bearer
// tokens, or HS256 tokens whose claims may confine the caller). The interceptor checks the
// credentials of every gRPC call before routing; each operation then calls check_auth (or
// check_channel_auth) with what its request names, which applies the token's scope.
//
// Every check returns nullopt to accept, or the status that answers the call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/auth/claims.h"
#include "gateway/rpc/call.h"
#include "gateway/rpc/metadata.h"
#include "gateway/rpc/status.h"

namespace kovra::gateway::auth {

struct AuthConfig {
  std::vector<std::string> tokens;        // mode 2: the accepted static bearer tokens
  std::optional<std::string> password;    // mode 1: the Basic password
  std::optional<std::string> jwt_secret;  // mode 3: the HS256 secret
  std::uint8_t mode = 0;                  // 0 none, 1 password, 2 static token, 3 JWT
};

// The credential check of every call of the gRPC service, before routing. In mode 3 it
// attaches the verified claims to `extensions`.
class KovraAuthInterceptor {
 public:
  explicit KovraAuthInterceptor(AuthConfig config) : config_(std::move(config)) {}

  std::optional<rpc::CallStatus> call(const rpc::Metadata& metadata,
                                      rpc::Extensions& extensions) const;

  const AuthConfig& config() const noexcept { return config_; }

 private:
  AuthConfig config_;
};

// The credentials and the token's scope for an operation on `ns` (and, when the request names
// them, an agent and a session).
std::optional<rpc::CallStatus> check_auth(const rpc::Metadata& headers, const AuthConfig& config,
                                          std::string_view ns,
                                          std::optional<std::string_view> agent,
                                          std::optional<std::string_view> session);

// The same for the channel-message operations on `channel` of `ns`.
std::optional<rpc::CallStatus> check_channel_auth(const rpc::Metadata& headers,
                                                  const AuthConfig& config, std::string_view ns,
                                                  std::string_view channel);

std::optional<rpc::CallStatus> check_claim_scope(const Claims& claims, std::string_view ns,
                                                 std::optional<std::string_view> agent,
                                                 std::optional<std::string_view> session,
                                                 std::optional<std::string_view> channel);

// The claims of an HS256 token signed with `secret`, or UNAUTHENTICATED "Invalid token: {}".
rpc::Result<Claims> verify_jwt(std::string_view token, std::string_view secret);

// The token of a "Bearer <token>" header value, or UNAUTHENTICATED "Missing bearer token".
rpc::Result<std::string> bearer_token(std::string_view header_value);

// Whether a "Basic <base64>" header value carries `expected` as its password.
rpc::Result<bool> check_basic_password(std::string_view header_value,
                                       const std::optional<std::string>& expected);

}  // namespace kovra::gateway::auth
