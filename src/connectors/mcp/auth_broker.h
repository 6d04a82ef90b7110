#pragma once

// Bearer tokens for MCP connections over HTTP from an auth broker: an outside HTTP endpoint
// that hands out a token per namespace, binding and agent. The node authenticates to it with an
// HS256 token it signs itself; tokens are cached for the process, count as stale 60 seconds
// before they expire, and one fetch per key runs at a time.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "connectors/mcp/connection_config.h"
#include "connectors/mcp/settings.h"
#include "util/async.h"
#include "util/time.h"

namespace kovra::net {
class Client;
}

namespace kovra::connectors::mcp {

inline constexpr std::int64_t kBrokerJwtLifetimeSeconds = 300;
// A cached token is replaced this long before it expires.
inline constexpr std::int64_t kAuthExpiryMarginSeconds = 60;
// The most bytes of a failed broker reply's body shown in the error.
inline constexpr std::size_t kBrokerErrorBodyBytes = 8192;

// Whole seconds since the Unix epoch of `clock`, 0 when it reads earlier.
std::int64_t unix_seconds(const util::Clock& clock);

// The token that authenticates a broker request, signed with `signing_secret`
// (McpClientSettings::broker_signing_secret): HS256 over the claims, in this order, "sub"
// "kovra-mcp-client", "aud" "wymar-mcp-auth-broker", "exp" (`now_seconds` + 300), "iat"
// (`now_seconds`), "kovra:ns", "kovra:binding", and "kovra:agent" when there is an agent.
// Throws kovra::Error "KOVRA_JWT_SECRET or GATEWAY_JWT_SECRET must be set for MCP auth broker"
// without a secret, "failed to mint MCP auth broker JWT: {}" when signing fails.
std::string mint_auth_broker_jwt(const std::optional<std::string>& signing_secret,
                                 const std::string& config_namespace,
                                 const std::string& binding_name,
                                 const std::optional<std::string>& agent_name,
                                 std::int64_t now_seconds);

// The expiry of a broker reply: `expires_at_unix` when later than `now_seconds`, else now plus
// `cache_ttl_seconds` when that is positive. Throws kovra::Error "MCP auth broker returned an
// already expired token" or "MCP auth broker response omitted expires_at_unix and binding
// provided no cache_ttl_seconds fallback".
std::int64_t resolve_auth_expiry(std::optional<std::int64_t> expires_at_unix,
                                 std::int32_t cache_ttl_seconds, std::int64_t now_seconds);

struct AuthCacheKey {
  std::string config_namespace;
  std::string binding_name;
  std::optional<std::string> agent_name;

  friend auto operator<=>(const AuthCacheKey&, const AuthCacheKey&) = default;
  friend bool operator==(const AuthCacheKey&, const AuthCacheKey&) = default;
};

struct CachedAuthEntry {
  std::string token;
  std::int64_t expires_at_unix = 0;

  // Stale when it expires at most 60 seconds after `now_seconds`.
  bool is_expired(std::int64_t now_seconds) const noexcept {
    return expires_at_unix <= now_seconds + kAuthExpiryMarginSeconds;
  }
};

// The token cache and its per-key fetch locks. Thread-safe. The two maps each have a lock of
// their own, held only for a lookup, a sweep or an insertion (never across a request or while
// the other is taken); the key's fetch mutex is held across the broker request.
class AuthBrokerTokens {
 public:
  // `client` sends the broker requests; `clock` gives the time of staleness and expiry.
  AuthBrokerTokens(std::shared_ptr<net::Client> client, util::Clock clock);
  ~AuthBrokerTokens();
  AuthBrokerTokens(const AuthBrokerTokens&) = delete;
  AuthBrokerTokens& operator=(const AuthBrokerTokens&) = delete;

  // The process-wide instance: its client connects within 5 seconds, gives up after 15, never
  // follows redirects; the clock is the system's. Throws kovra::Error "failed to build MCP auth
  // broker HTTP client" when the HTTP stack cannot be set up.
  static AuthBrokerTokens& instance();

  // A bearer token for `config` from `broker`: cached, or fetched with a request signed with
  // `signing_secret` (see the README for the request and reply). Throws kovra::Error with the
  // message of the failed step.
  boost::asio::awaitable<std::string> resolve_broker_bearer_token(
      McpConnectionConfig config, McpAuthBrokerConfig broker,
      std::optional<std::string> signing_secret);

  // After removing stale state, a copy of the entry of `key`, or nullopt. The entry itself is
  // not tested for staleness.
  std::optional<CachedAuthEntry> get_cached_auth_entry(const AuthCacheKey& key);

  // Removes the entries (and fetch locks) of one binding in `config_namespace`, for every agent;
  // without a binding name, everything of the namespace.
  void invalidate_broker_auth_cache(const std::string& config_namespace,
                                    const std::optional<std::string>& binding_name);
  void invalidate_all_broker_auth_cache();

  // Fetch locks held now (for tests).
  std::size_t fetch_lock_count() const;

 private:
  void prune_expired_auth_state();
  std::shared_ptr<util::AsyncMutex> auth_fetch_lock(const AuthCacheKey& key);
  void forget_fetch_lock(const AuthCacheKey& key);
  boost::asio::awaitable<CachedAuthEntry> fetch(McpConnectionConfig config,
                                                McpAuthBrokerConfig broker, AuthCacheKey key,
                                                std::optional<std::string> signing_secret);

  std::shared_ptr<net::Client> client_;
  util::Clock clock_;
  mutable std::shared_mutex cache_mutex_;
  std::map<AuthCacheKey, CachedAuthEntry> cache_;  // guarded by cache_mutex_
  mutable std::shared_mutex locks_mutex_;
  std::map<AuthCacheKey, std::shared_ptr<util::AsyncMutex>> fetch_locks_;  // by locks_mutex_
};

// The request headers of an HTTP connection: its static headers (only Authorization passes),
// or "Authorization: Bearer {token}" from its auth broker through `tokens`, the broker's request
// signed with `signing_secret`; never both.
boost::asio::awaitable<HeaderMap> resolve_http_headers(McpConnectionConfig config,
                                                       AuthBrokerTokens& tokens,
                                                       std::optional<std::string> signing_secret);

}  // namespace kovra::connectors::mcp
