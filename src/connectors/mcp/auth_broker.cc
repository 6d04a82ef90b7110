/*
 * Builds the HTTP headers of an MCP connection and, where a broker is configured, obtains the
 * bearer token for them. resolve_http_headers asks AuthBrokerTokens for a token, which comes from
 * the cache or from a POST to the broker signed with a short-lived JWT. Callers with the same
 * namespace, binding and agent queue on one asynchronous lock, so those behind the first can use
 * the token it stored. The cache and the map of these locks have a mutex each; the two are taken
 * one after the other, never together, and neither is held across a co_await.
 */
#include "connectors/mcp/auth_broker.h"

#include <set>
#include <vector>

#include <boost/beast/http/status.hpp>
#include <nlohmann/json.hpp>

#include "connectors/mcp/headers.h"
#include "connectors/mcp/json_values.h"
#include "net/client.h"
#include "security/jwt.h"
#include "util/json.h"
#include "util/text.h"
#include "util/utf8.h"

namespace kovra::connectors::mcp {
namespace {

namespace asio = boost::asio;
namespace http = net;
using nlohmann::json;
using nlohmann::ordered_json;

// Only the token is required in the reply; an optional member that is absent or null becomes
// nullopt, while one of the wrong type fails the whole reply.
struct AuthBrokerResponse {
  std::string authorization_bearer_token;
  std::optional<std::int64_t> expires_at_unix;
  std::optional<std::int64_t> issued_at_unix;
  std::optional<std::string> debug_reason;
};

// The largest successful broker reply read; a token reply is a few hundred bytes.
constexpr std::size_t kMaxBrokerReplyBytes = std::size_t{1} << 20;

// Text that is not valid UTF-8 comes back whole, without trimming.
std::string trimmed(std::string_view text) {
  return util::is_valid_utf8(text) ? std::string(util::trim(text)) : std::string(text);
}

std::optional<std::int64_t> optional_i64(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  // The parser keeps non-negative integers as unsigned, so 9223372036854775808, one above the
  // largest int64, would turn negative in the conversion; it is refused here instead. Fractions
  // and numbers in quotes are refused too.
  if (it->is_number_integer() &&
      !(it->is_number_unsigned() &&
        it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
    return it->get<std::int64_t>();
  }
  throw Error("invalid type: {}, expected i64", describe_json_value(*it));
}

// The broker's reply: a JSON object; a member given twice is refused, unknown members ignored.
AuthBrokerResponse decode_broker_response(std::string_view body) {
  // The parsed object holds one value per key, so a repeated member can be seen only while
  // parsing. Depth 1 means the outermost object: a repeat inside a nested object passes, and a
  // repeated unknown member at the top is refused.
  int depth = 0;
  std::set<std::string, std::less<>> top_keys;
  std::optional<std::string> duplicate;
  const json::parser_callback_t track = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) ++depth;
    if (event == json::parse_event_t::object_end) --depth;
    if (event == json::parse_event_t::key && depth == 1 && parsed.is_string() &&
        !top_keys.insert(parsed.get<std::string>()).second && !duplicate) {
      duplicate = parsed.get<std::string>();
    }
    return true;
  };
  json value;
  try {
    value = util::parse_json(body, track);
  } catch (const json::exception& error) {
    throw Error("{}", error.what());
  }
  // Comes before the duplicate check because an object inside a top-level array also has depth 1:
  // [{"a":1,"a":2}] is reported as the wrong type, not as a duplicate.
  if (!value.is_object()) {
    throw Error("invalid type: {}, expected struct AuthBrokerResponse", describe_json_value(value));
  }
  if (duplicate) throw Error("duplicate field `{}`", *duplicate);
  AuthBrokerResponse response;
  const auto token = value.find("authorization_bearer_token");
  if (token == value.end()) throw Error("missing field `authorization_bearer_token`");
  if (!token->is_string()) {
    throw Error("invalid type: {}, expected a string", describe_json_value(*token));
  }
  response.authorization_bearer_token = token->get<std::string>();
  response.expires_at_unix = optional_i64(value, "expires_at_unix");
  response.issued_at_unix = optional_i64(value, "issued_at_unix");
  if (const auto reason = value.find("debug_reason"); reason != value.end() && !reason->is_null()) {
    if (!reason->is_string()) {
      throw Error("invalid type: {}, expected a string", describe_json_value(*reason));
    }
    response.debug_reason = reason->get<std::string>();
  }
  return response;
}

// At most `limit` bytes of the body; a read error ends the reading with what was read.
asio::awaitable<std::pair<std::string, bool>> read_response_body_limited(
    http::ResponseStream* response, std::size_t limit) {
  std::string body;
  body.reserve(std::min<std::size_t>(1024, limit));
  bool truncated = false;
  try {
    while (std::optional<std::string> chunk = co_await response->next_chunk()) {
      // With a limit of 10 and 8 bytes held, a chunk of 5 adds its first 2 bytes and sets the
      // flag. A body of exactly 10 bytes is not marked as truncated.
      if (body.size() + chunk->size() > limit) {
        body.append(*chunk, 0, limit - body.size());
        truncated = true;
        break;
      }
      body += *chunk;
    }
  } catch (const Error&) {
  }
  co_return std::pair{std::move(body), truncated};
}

// Gives "404 Not Found" for a status that Beast knows and the bare number for one it does not,
// such as 432.
std::string status_with_reason(int status) {
  const auto reason = boost::beast::http::obsolete_reason(
      boost::beast::http::int_to_status(static_cast<unsigned>(status)));
  if (reason.empty() || reason == "<unknown-status>") return std::to_string(status);
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

}  // namespace

// Rounds down to whole seconds, so 1,999,999 microseconds give 1; a clock before the epoch counts
// as 0.
std::int64_t unix_seconds(const util::Clock& clock) {
  const util::Micros now = clock();
  return now < 0 ? 0 : now / 1'000'000;
}

// Signs the claims that identify this client, the namespace, the binding and, if there is one, the
// agent. The caller passes the time, and the token expires kBrokerJwtLifetimeSeconds after it.
std::string mint_auth_broker_jwt(const std::optional<std::string>& signing_secret,
                                 const std::string& config_namespace,
                                 const std::string& binding_name,
                                 const std::optional<std::string>& agent_name,
                                 std::int64_t now_seconds) {
  const std::optional<std::string>& secret = signing_secret;
  if (!secret)
    throw Error("KOVRA_JWT_SECRET or GATEWAY_JWT_SECRET must be set for MCP auth broker");
  security::jwt::install_crypto_provider();
  ordered_json claims;
  claims["sub"] = "kovra-mcp-client";
  claims["aud"] = "wymar-mcp-auth-broker";
  claims["exp"] = now_seconds + kBrokerJwtLifetimeSeconds;
  claims["iat"] = now_seconds;
  claims["kovra:ns"] = config_namespace;
  claims["kovra:binding"] = binding_name;
  if (agent_name) claims["kovra:agent"] = *agent_name;
  // dump() throws on a string that is not valid UTF-8, so a bad name ends in the same error as a
  // failed signature.
  try {
    return security::jwt::sign_hs256(claims.dump(), *secret);
  } catch (const std::exception& error) {
    throw Error("failed to mint MCP auth broker JWT: {}", error.what());
  }
}

// The broker's own expiry wins over the configured lifetime. At time 1000, an expiry of 1000 is
// already too late and throws even if a lifetime is configured; with no expiry, a lifetime of 300
// gives 1300.
std::int64_t resolve_auth_expiry(std::optional<std::int64_t> expires_at_unix,
                                 std::int32_t cache_ttl_seconds, std::int64_t now_seconds) {
  if (expires_at_unix) {
    if (*expires_at_unix > now_seconds) return *expires_at_unix;
    throw Error("MCP auth broker returned an already expired token");
  }
  if (cache_ttl_seconds <= 0) {
    throw Error(
        "MCP auth broker response omitted expires_at_unix and binding provided no "
        "cache_ttl_seconds fallback");
  }
  return now_seconds + cache_ttl_seconds;
}

AuthBrokerTokens::AuthBrokerTokens(std::shared_ptr<http::Client> client, util::Clock clock)
    : client_(std::move(client)), clock_(std::move(clock)) {}

AuthBrokerTokens::~AuthBrokerTokens() = default;

AuthBrokerTokens& AuthBrokerTokens::instance() {
  // The language runs this initializer once even with concurrent first callers. If it throws, the
  // variable stays uninitialized and the next call tries again.
  static AuthBrokerTokens* tokens = [] {
    std::shared_ptr<http::Client> client;
    try {
      client = http::Client::create({.connect_timeout = std::chrono::seconds(5),
                                     .request_timeout = std::chrono::seconds(15),
                                     .total_timeout = std::chrono::seconds(15)});
    } catch (const std::exception&) {
      throw Error("failed to build MCP auth broker HTTP client");
    }
    // Never destroyed: callers may still be running while the process exits.
    return new AuthBrokerTokens(std::move(client), util::now_micros);
  }();
  return *tokens;
}

// Scans under the shared lock first, so that the usual case with nothing expired does not block
// other readers.
void AuthBrokerTokens::prune_expired_auth_state() {
  const std::int64_t now = unix_seconds(clock_);
  std::vector<AuthCacheKey> stale;
  {
    std::shared_lock lock(cache_mutex_);
    for (const auto& [key, entry] : cache_) {
      if (entry.is_expired(now)) stale.push_back(key);
    }
  }
  if (stale.empty()) return;
  {
    std::unique_lock lock(cache_mutex_);
    for (const AuthCacheKey& key : stale) {
      const auto it = cache_.find(key);
      // Checked again because the lock was released after the scan: another coroutine may have
      // stored a fresh token under this key in between.
      if (it != cache_.end() && it->second.is_expired(now)) cache_.erase(it);
    }
  }
  std::unique_lock lock(locks_mutex_);
  // Erasing only drops the map's share of the lock. A coroutine that holds or awaits it has its
  // own shared_ptr, so the mutex stays alive for it.
  for (const AuthCacheKey& key : stale) fetch_locks_.erase(key);
}

// Returns a copy, which stays valid after the lock is released and the entry is erased. Callers
// still compare the expiry with the clock, as time passes between the pruning and their use.
std::optional<CachedAuthEntry> AuthBrokerTokens::get_cached_auth_entry(const AuthCacheKey& key) {
  prune_expired_auth_state();
  std::shared_lock lock(cache_mutex_);
  const auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<util::AsyncMutex> AuthBrokerTokens::auth_fetch_lock(const AuthCacheKey& key) {
  {
    std::shared_lock lock(locks_mutex_);
    if (const auto it = fetch_locks_.find(key); it != fetch_locks_.end()) return it->second;
  }
  // Another caller may have added the lock between the two lookups, so the slot is tested again
  // under the exclusive lock; replacing an existing one would let two fetches for the same key run
  // side by side.
  std::unique_lock lock(locks_mutex_);
  auto& slot = fetch_locks_[key];
  if (!slot) slot = std::make_shared<util::AsyncMutex>();
  return slot;
}

void AuthBrokerTokens::forget_fetch_lock(const AuthCacheKey& key) {
  std::unique_lock lock(locks_mutex_);
  fetch_locks_.erase(key);
}

std::size_t AuthBrokerTokens::fetch_lock_count() const {
  std::shared_lock lock(locks_mutex_);
  return fetch_locks_.size();
}

// Without a binding name the whole namespace is dropped. The agent name is not compared, so the
// tokens of all agents of a matching binding go together.
void AuthBrokerTokens::invalidate_broker_auth_cache(
    const std::string& config_namespace, const std::optional<std::string>& binding_name) {
  const auto matches = [&](const AuthCacheKey& key) {
    return key.config_namespace == config_namespace &&
           (!binding_name || key.binding_name == *binding_name);
  };
  {
    std::unique_lock lock(cache_mutex_);
    std::erase_if(cache_, [&](const auto& item) { return matches(item.first); });
  }
  std::unique_lock lock(locks_mutex_);
  std::erase_if(fetch_locks_, [&](const auto& item) { return matches(item.first); });
}

void AuthBrokerTokens::invalidate_all_broker_auth_cache() {
  {
    std::unique_lock lock(cache_mutex_);
    cache_.clear();
  }
  std::unique_lock lock(locks_mutex_);
  fetch_locks_.clear();
}

asio::awaitable<std::string> AuthBrokerTokens::resolve_broker_bearer_token(
    McpConnectionConfig config, McpAuthBrokerConfig broker,
    std::optional<std::string> signing_secret) {
  const std::string kind = trimmed(broker.kind);
  // An empty kind is accepted and means the same as "http_bearer".
  if (!kind.empty() && kind != "http_bearer") {
    throw Error("Unsupported MCP auth broker kind '{}' for server '{}'", kind, config.name);
  }
  if (!config.config_namespace) throw Error("MCP auth broker requires config namespace");
  if (!config.binding_name) throw Error("MCP auth broker requires binding name");
  // The agent is part of the key because it is also part of the request and the JWT: a token
  // obtained for one agent is not given to another, nor to a connection without an agent.
  const AuthCacheKey key{*config.config_namespace, *config.binding_name, config.agent_name};

  if (auto entry = get_cached_auth_entry(key); entry && !entry->is_expired(unix_seconds(clock_))) {
    co_return entry->token;
  }
  // Declared before the guard, and so destroyed after it: the mutex outlives its unlocking even if
  // the map has dropped it meanwhile.
  const std::shared_ptr<util::AsyncMutex> fetch_lock = auth_fetch_lock(key);
  util::AsyncMutex::Guard guard = co_await fetch_lock->lock();
  // A caller that waited finds the token that the fetch before it stored.
  if (auto entry = get_cached_auth_entry(key); entry && !entry->is_expired(unix_seconds(clock_))) {
    co_return entry->token;
  }
  std::exception_ptr failure;
  std::string token;
  try {
    CachedAuthEntry entry = co_await fetch(config, broker, key, std::move(signing_secret));
    // Copied before the entry is moved into the cache below.
    token = entry.token;
    // Read again after the fetch, which may have taken seconds.
    const std::int64_t now = unix_seconds(clock_);
    std::unique_lock lock(cache_mutex_);
    std::erase_if(cache_, [&](const auto& item) { return item.second.is_expired(now); });
    cache_.insert_or_assign(key, std::move(entry));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A failed fetch stores no entry, and pruning finds locks through expired entries, so without
    // this a key that never got a token would keep its lock in the map until an invalidation.
    forget_fetch_lock(key);
    std::rethrow_exception(failure);
  }
  co_return token;
}

// Takes its arguments by value, so the coroutine owns them while it is suspended on the network.
// It throws on every failure and leaves the cache to its caller.
asio::awaitable<CachedAuthEntry> AuthBrokerTokens::fetch(
    McpConnectionConfig config, McpAuthBrokerConfig broker, AuthCacheKey key,
    std::optional<std::string> signing_secret) {
  ordered_json request;
  request["namespace"] = key.config_namespace;
  request["binding_name"] = key.binding_name;
  request["server_ref"] = config.server_ref;
  // Agent and audience are left out of the body when not set, rather than sent as null or as an
  // empty string.
  if (key.agent_name) request["agent_name"] = *key.agent_name;
  if (std::string audience = trimmed(broker.audience); !audience.empty()) {
    request["audience"] = std::move(audience);
  }
  const std::string jwt = mint_auth_broker_jwt(
      signing_secret, key.config_namespace, key.binding_name, key.agent_name, unix_seconds(clock_));

  http::Request post{
      .method = "POST",
      .url = trimmed(broker.url),
      .headers = {{"Authorization", "Bearer " + jwt}, {"Content-Type", "application/json"}},
      .body = request.dump(),
      .max_body_bytes = kMaxBrokerReplyBytes};
  // An optional lets the stream be created inside the try and read after it, so that this message
  // covers failures to send and not those of reading the reply.
  std::optional<http::ResponseStream> response;
  try {
    response.emplace(co_await client_->send_streaming(std::move(post)));
  } catch (const Error& error) {
    throw Error("MCP auth broker request failed for binding '{}'/{}: {}", key.config_namespace,
                key.binding_name, error.message());
  }
  if (response->status() < 200 || response->status() > 299) {
    auto [body, truncated] = co_await read_response_body_limited(&*response, kBrokerErrorBodyBytes);
    // The size limit can cut a character in half. The invalid bytes are replaced first, since
    // trimmed() leaves text that is not valid UTF-8 as it is.
    std::string text = trimmed(util::lossy_utf8(body));
    if (truncated) text += "...(truncated)";
    throw Error("MCP auth broker returned {} for binding '{}'/{}: {}",
                status_with_reason(response->status()), key.config_namespace, key.binding_name,
                text);
  }
  AuthBrokerResponse reply;
  try {
    reply = decode_broker_response(co_await response->read_all());
  } catch (const Error& error) {
    throw Error("Failed to decode MCP auth broker response for binding '{}'/{}: {}",
                key.config_namespace, key.binding_name, error.message());
  }
  // Trimmed before the test, so a token of spaces alone counts as empty.
  std::string token = trimmed(reply.authorization_bearer_token);
  if (token.empty()) {
    throw Error("MCP auth broker returned an empty bearer token for binding '{}'/{}'",
                key.config_namespace, key.binding_name);
  }
  // The clock is read after the reply, so a configured lifetime counts from its arrival and not
  // from the sending of the request.
  const std::int64_t expires =
      resolve_auth_expiry(reply.expires_at_unix, broker.cache_ttl_seconds, unix_seconds(clock_));
  co_return CachedAuthEntry{std::move(token), expires};
}

// Without a broker, the configured headers are returned as they are once validated. The token
// store is held by reference and must outlive the operation.
asio::awaitable<HeaderMap> resolve_http_headers(McpConnectionConfig config,
                                                AuthBrokerTokens& tokens,
                                                std::optional<std::string> signing_secret) {
  validate_http_headers(config.headers);
  HeaderMap headers = config.headers;
  if (!config.auth_broker) co_return headers;
  // Refused before the broker is asked; otherwise the assignment below would silently replace the
  // configured value.
  if (authorization_header(headers)) {
    throw Error("MCP server '{}' cannot use both static Authorization headers and auth_broker",
                config.name);
  }
  // Copied out first, because the settings are part of the config that is moved in the same call.
  McpAuthBrokerConfig broker = *config.auth_broker;
  const std::string token = co_await tokens.resolve_broker_bearer_token(
      std::move(config), std::move(broker), std::move(signing_secret));
  headers.insert_or_assign("Authorization", "Bearer " + token);
  co_return headers;
}

}  // namespace kovra::connectors::mcp
