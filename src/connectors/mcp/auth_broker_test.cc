/*
 * Exercises the broker token cache against a local HTTP server that plays the broker, with time
 * read from a variable the test sets. The fixture owns the runtime, the clock value, the signing
 * secret and one token cache, and its helpers run each coroutine to completion with a 30 second
 * bound. Tests tell a cache hit from a fetch by the numbered tokens and by the server's request
 * count. Moving the clock variable changes staleness, signed claims and the server's expiry
 * replies together, so no test has to wait for real time.
 */
#include "connectors/mcp/auth_broker.h"

#include <atomic>

#include <gtest/gtest.h>

#include "net/client.h"
#include "security/jwt.h"
#include "testing/async.h"
#include "testing/http_server.h"
#include "testing/scoped_env.h"
#include "util/base64.h"
#include "util/cancellation.h"
#include "util/runtime.h"

namespace kovra::connectors::mcp {
namespace {

namespace asio = boost::asio;
using kovra::testing::HttpTestReply;
using kovra::testing::HttpTestRequest;
using kovra::testing::HttpTestServer;
using nlohmann::json;
using namespace std::chrono_literals;

// The fixture's clock starts at this second, and expected expiries and claims are computed from
// it, so results do not depend on the day the tests run.
constexpr std::int64_t kStart = 1'800'000'000;

// Returns the message of a thrown Error for comparison. A call that succeeds yields "(no error)",
// which shows up plainly in a failed expectation; an exception of another type passes through and
// fails the test.
std::string error_of(const auto& call) {
  try {
    call();
  } catch (const Error& error) {
    return error.message();
  }
  return "(no error)";
}

// The broker's token for the n-th request: "token-<n>".
HttpTestServer::Handler counting_broker(std::optional<std::int64_t> expires_in,
                                        std::atomic<int>* count, const std::int64_t* now) {
  // The handler copies the two pointers, not their targets, so the counter and the clock value
  // must outlive the server. The clock is read per request, so an expiry follows a later change of
  // the time. The spaces around the token make each expected "token-1" also a check that the reply
  // is trimmed.
  return [=](const HttpTestRequest&) {
    json reply = {{"authorization_bearer_token", fmt::format(" token-{} ", ++*count)}};
    if (expires_in) reply["expires_at_unix"] = *now + *expires_in;
    return HttpTestReply::json(200, reply.dump());
  };
}

// Each test gets a new fixture and with it an empty cache, so tests cannot see each other's
// tokens. Within one test the cache is shared, and a test that wants a second fetch has to change
// the key, the time or the cached state.
class AuthBrokerTest : public ::testing::Test {
 protected:
  // A valid broker configuration that tests alter one field at a time. Only the broker at `url` is
  // contacted: resolving a token or headers does not connect to `target`. Namespace, binding and
  // agent form the cache key, so calls that differ only in `agent` are cached apart.
  McpConnectionConfig config(std::string url, std::optional<std::string> agent = std::nullopt) {
    McpConnectionConfig config;
    config.name = "tools";
    config.server_ref = "tools-server";
    config.transport = "http";
    config.target = "http://127.0.0.1:1/mcp";
    config.config_namespace = "ns";
    config.binding_name = "binding";
    config.agent_name = std::move(agent);
    config.auth_broker = McpAuthBrokerConfig{.kind = "http_bearer", .url = std::move(url)};
    return config;
  }

  // Asks the cache directly, without the header rules that `headers` goes through. The broker
  // settings are copied out first because the order in which arguments are initialized is
  // unspecified, and `config` could be moved from before it was read.
  std::string token(McpConnectionConfig config) {
    const McpAuthBrokerConfig broker = *config.auth_broker;
    return kovra::testing::run_bounded(
        runtime_, tokens_.resolve_broker_bearer_token(std::move(config), broker, secret_), 30s);
  }

  HeaderMap headers(McpConnectionConfig config) {
    return kovra::testing::run_bounded(
        runtime_, resolve_http_headers(std::move(config), tokens_, secret_), 30s);
  }

  // The signing secret of the broker requests.
  std::optional<std::string> secret_ = "broker-secret";
  util::Runtime runtime_{{.threads = 2}};
  // Whole seconds; the clock below and `counting_broker` both read it, so one assignment moves the
  // time for the cache and the fake broker alike.
  std::int64_t now_ = kStart;
  // The clock reports microseconds, hence the factor of 1'000'000. It captures `this` and reads
  // `now_` on each call, so an assignment to `now_` takes effect at once.
  AuthBrokerTokens tokens_{
      net::Client::create({.connect_timeout = 5s, .request_timeout = 15s, .total_timeout = 15s}),
      [this] { return now_ * 1'000'000; }};
  std::atomic<int> fetches_{0};
};

// The two calls differ in agent and so in cache key, which is why the second one fetches
// "token-2". The padded URL and audience must arrive trimmed, and an audience of blanks must be
// left out of the body, just as a missing agent is.
TEST_F(AuthBrokerTest, SendsTheRequestAndASignedTokenWithItsClaimsInOrder) {
  HttpTestServer broker(counting_broker(600, &fetches_, &now_));
  McpConnectionConfig with_agent = config(broker.url("/token"), "helper");
  with_agent.auth_broker->audience = "  aud  ";
  with_agent.auth_broker->url = "  " + broker.url("/token") + " ";
  EXPECT_EQ(headers(with_agent), (HeaderMap{{"Authorization", "Bearer token-1"}}));
  McpConnectionConfig without_agent = config(broker.url("/token"));
  without_agent.auth_broker->audience = "   ";
  EXPECT_EQ(token(without_agent), "token-2");

  // Bodies are compared as text, which pins the order of the fields as well as their values.
  const std::vector<HttpTestRequest> requests = broker.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path(), "/token");
  EXPECT_EQ(requests[0].body,
            R"({"namespace":"ns","binding_name":"binding","server_ref":"tools-server",)"
            R"("agent_name":"helper","audience":"aud"})");
  EXPECT_EQ(requests[1].body,
            R"({"namespace":"ns","binding_name":"binding","server_ref":"tools-server"})");

  // The claims are kept as text because parsing them into `json` would sort the keys and hide a
  // change of order.
  const std::string expected_claims[] = {
      fmt::format(R"({{"sub":"kovra-mcp-client","aud":"wymar-mcp-auth-broker","exp":{},)"
                  R"("iat":{},"kovra:ns":"ns","kovra:binding":"binding","kovra:agent":"helper"}})",
                  kStart + 300, kStart),
      fmt::format(R"({{"sub":"kovra-mcp-client","aud":"wymar-mcp-auth-broker","exp":{},)"
                  R"("iat":{},"kovra:ns":"ns","kovra:binding":"binding"}})",
                  kStart + 300, kStart),
  };
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string authorization = requests[i].header("Authorization").value_or("");
    ASSERT_TRUE(authorization.starts_with("Bearer ")) << authorization;
    const std::string jwt = authorization.substr(7);
    // Verification covers the signature and audience with the time fixed at `kStart`; the middle
    // segment is then decoded by hand to see the claims exactly as they were written.
    const json payload = security::jwt::verify_hs256(jwt, "broker-secret",
                                                     {.audience = "wymar-mcp-auth-broker"}, kStart);
    EXPECT_EQ(payload["sub"], "kovra-mcp-client");
    const auto first_dot = jwt.find('.');
    const auto second_dot = jwt.find('.', first_dot + 1);
    EXPECT_EQ(
        util::base64::decode_url_unpadded(jwt.substr(first_dot + 1, second_dot - first_dot - 1)),
        expected_claims[i]);
  }
}

TEST_F(AuthBrokerTest, ATokenIsStaleSixtySecondsBeforeItExpires) {
  // A reply 30 seconds from expiry is used once, then fetched again.
  {
    // With 30 seconds left, `is_expired` compares kStart + 30 with kStart + 60 and finds the entry
    // stale at once. The fetched token is still returned to its caller, because the expiry check
    // on a reply only demands a time later than now.
    HttpTestServer broker(counting_broker(30, &fetches_, &now_));
    EXPECT_EQ(token(config(broker.url())), "token-1");
    EXPECT_EQ(token(config(broker.url())), "token-2");
    EXPECT_EQ(broker.request_count(), 2u);
  }
  // Without an expiry, a lifetime of 600 seconds keeps the token for 540 of them.
  fetches_ = 0;
  HttpTestServer broker(counting_broker(std::nullopt, &fetches_, &now_));
  // A different agent gives this part a key of its own, apart from the entry of the first part.
  McpConnectionConfig ttl = config(broker.url(), "other-agent");
  ttl.auth_broker->cache_ttl_seconds = 600;
  EXPECT_EQ(token(ttl), "token-1");
  // At 539 seconds the test is 600 <= 539 + 60, which is false, so the cached token is still
  // served.
  now_ = kStart + 539;
  EXPECT_EQ(token(ttl), "token-1");
  // The expiry is fixed when the token is fetched; being served from the cache at 539 seconds has
  // not pushed it back.
  EXPECT_EQ(tokens_.get_cached_auth_entry({"ns", "binding", "other-agent"})->expires_at_unix,
            kStart + 600);
  // One second later 600 <= 540 + 60 holds, so the boundary itself already counts as stale and a
  // second fetch follows.
  now_ = kStart + 540;
  EXPECT_EQ(token(ttl), "token-2");
  EXPECT_EQ(broker.request_count(), 2u);
}

TEST_F(AuthBrokerTest, ConcurrentCallersForOneKeyMakeOneFetch) {
  // Holds back the broker's reply until it is cancelled, which keeps the first fetch in flight
  // while the other callers arrive.
  util::CancellationToken release;
  HttpTestServer broker([&](const HttpTestRequest&) {
    HttpTestReply reply = HttpTestReply::json(
        200,
        json{{"authorization_bearer_token", "shared"}, {"expires_at_unix", kStart + 3600}}.dump());
    reply.hang = true;
    reply.resume = release;
    return reply;
  });
  // Captures nothing and takes its configuration by value, so the coroutine frame owns what it
  // uses across suspension. The result goes to a shared string that the test keeps as well.
  auto one = [](AuthBrokerTokens* tokens, McpConnectionConfig config,
                std::shared_ptr<std::string> out) -> asio::awaitable<void> {
    *out =
        co_await tokens->resolve_broker_bearer_token(config, *config.auth_broker, "broker-secret");
  };
  // `join` hands back a task's exception instead of throwing it; rethrowing makes a failed caller
  // fail the test rather than leave an empty result.
  auto join_all = [](std::vector<util::Task> tasks) -> asio::awaitable<void> {
    for (util::Task& task : tasks) {
      if (auto error = co_await task.join()) std::rethrow_exception(error);
    }
  };
  // All callers start on one loop, so each has reached the broker or the key's lock before the
  // broker answers the first.
  std::vector<std::shared_ptr<std::string>> results;
  std::vector<util::Task> tasks;
  for (int i = 0; i < 10; ++i) {
    results.push_back(std::make_shared<std::string>());
    tasks.push_back(util::spawn(runtime_.loop_executor(0),
                                one(&tokens_, config(broker.url(), "agent"), results.back())));
  }
  // Only one request can be waited for, since the other nine callers should never reach the
  // server. Had they fetched on their own, the count checked after the join would be above 1.
  EXPECT_TRUE(broker.wait_for_requests(1, 10s));
  release.cancel();
  kovra::testing::run_bounded(runtime_, join_all(std::move(tasks)), 30s);
  EXPECT_EQ(broker.request_count(), 1u);
  for (const auto& result : results) EXPECT_EQ(*result, "shared");
}

TEST_F(AuthBrokerTest, FailedRepliesGiveTheirMessagesAndLeaveNothingCached) {
  // The body is cut to 8192 bytes before it is trimmed: the two leading spaces use up two of them,
  // so 8190 letters remain in the expected message.
  const std::string long_body = "  " + std::string(20000, 'x');
  // Each row is a reply, the binding's fallback lifetime and the exact error. The row whose expiry
  // equals `kStart` has a lifetime of 600 to show that an expired reply is refused and not rescued
  // by the fallback. The rows with a lifetime of 0 either fail before expiry matters or need the
  // fallback to be absent.
  const struct {
    HttpTestReply reply;
    std::int32_t cache_ttl_seconds;
    std::string message;
  } cases[] = {
      {HttpTestReply::json(401, long_body), 0,
       "MCP auth broker returned 401 Unauthorized for binding 'ns'/binding: " +
           std::string(8190, 'x') + "...(truncated)"},
      {HttpTestReply::json(403, "  denied \n"), 0,
       "MCP auth broker returned 403 Forbidden for binding 'ns'/binding: denied"},
      {HttpTestReply{.status = 302, .headers = {{"Location", "http://127.0.0.1:1/elsewhere"}}}, 0,
       "MCP auth broker returned 302 Found for binding 'ns'/binding: "},
      {HttpTestReply::json(200, R"({"authorization_bearer_token":"   "})"), 600,
       "MCP auth broker returned an empty bearer token for binding 'ns'/binding'"},
      {HttpTestReply::json(200, R"({"authorization_bearer_token":"t"})"), 0,
       "MCP auth broker response omitted expires_at_unix and binding provided no "
       "cache_ttl_seconds fallback"},
      {HttpTestReply::json(
           200, json{{"authorization_bearer_token", "t"}, {"expires_at_unix", kStart}}.dump()),
       600, "MCP auth broker returned an already expired token"},
      {HttpTestReply::json(200, R"({"expires_at_unix":1})"), 600,
       "Failed to decode MCP auth broker response for binding 'ns'/binding: missing field "
       "`authorization_bearer_token`"},
      {HttpTestReply::json(
           200, R"({"authorization_bearer_token":"a","authorization_bearer_token":"b"})"),
       600,
       "Failed to decode MCP auth broker response for binding 'ns'/binding: duplicate field "
       "`authorization_bearer_token`"},
      {HttpTestReply::json(200, R"(["t"])"), 600,
       "Failed to decode MCP auth broker response for binding 'ns'/binding: invalid type: "
       "sequence, expected struct AuthBrokerResponse"},
  };
  for (const auto& row : cases) {
    // All rows share one cache key, so a token left behind by one row would be served to the next,
    // which would then report "(no error)".
    HttpTestServer broker(HttpTestServer::in_turn({row.reply}));
    McpConnectionConfig failing = config(broker.url());
    failing.auth_broker->cache_ttl_seconds = row.cache_ttl_seconds;
    EXPECT_EQ(error_of([&] { token(failing); }), row.message) << row.reply.status;
    EXPECT_EQ(broker.request_count(), 1u);  // redirects are not followed, nothing is retried
    EXPECT_FALSE(tokens_.get_cached_auth_entry({"ns", "binding", std::nullopt}));
    EXPECT_EQ(tokens_.fetch_lock_count(), 0u);
  }
  // Only the start of the message is compared, because the rest is the text of the connection
  // error and varies with the system.
  EXPECT_TRUE(error_of([&] {
                token(config("http://127.0.0.1:1/refused"));
              }).starts_with("MCP auth broker request failed for binding 'ns'/binding: "));
}

TEST_F(AuthBrokerTest, HeaderRulesAndBrokerSettingsAreCheckedBeforeAnyRequest) {
  HttpTestServer broker(counting_broker(600, &fetches_, &now_));
  // Applies one change to an otherwise valid configuration and returns the resulting error, so
  // each message can be traced to that change alone.
  const auto with = [&](auto change) {
    McpConnectionConfig changed = config(broker.url());
    change(changed);
    return error_of([&] { headers(changed); });
  };
  // The upper-case name shows that static headers are matched without regard to case.
  EXPECT_EQ(with([](McpConnectionConfig& c) {
              c.headers = {{"AUTHORIZATION", "Bearer x"}};
            }),
            "MCP server 'tools' cannot use both static Authorization headers and auth_broker");
  EXPECT_EQ(with([](McpConnectionConfig& c) {
              c.headers = {{"X-Api-Key", "k"}};
            }),
            "Unsupported HTTP header 'X-Api-Key' for MCP transport; only Authorization is "
            "currently supported");
  // The kind, unlike a header name, is compared with case. Surrounding blanks are ignored and an
  // empty kind is accepted, as the loop below shows.
  EXPECT_EQ(with([](McpConnectionConfig& c) { c.auth_broker->kind = "HTTP_BEARER"; }),
            "Unsupported MCP auth broker kind 'HTTP_BEARER' for server 'tools'");
  EXPECT_EQ(with([](McpConnectionConfig& c) { c.config_namespace.reset(); }),
            "MCP auth broker requires config namespace");
  EXPECT_EQ(with([](McpConnectionConfig& c) { c.binding_name.reset(); }),
            "MCP auth broker requires binding name");
  EXPECT_EQ(broker.request_count(), 0u);
  for (const char* kind : {"", "  http_bearer  "}) {
    // The kind doubles as the agent name, which gives the two passes different cache keys.
    McpConnectionConfig accepted = config(broker.url(), kind);
    accepted.auth_broker->kind = kind;
    EXPECT_NO_THROW(headers(accepted)) << kind;
  }
  McpConnectionConfig static_only = config(broker.url());
  static_only.auth_broker.reset();
  static_only.headers = {{"authorization", "Bearer static"}};
  EXPECT_EQ(headers(static_only), static_only.headers);
}

// The environment is changed through `ScopedEnv`, and `from_env` must agree with
// `broker_jwt_secret`. An empty first variable has to fall through to the second, not yield an
// empty signing key.
TEST(BrokerJwtSecret, FallsBackAndAnEmptyOneCountsAsUnset) {
  kovra::testing::ScopedEnv env;
  env.set(kJwtSecretVariable, "kovra-secret").set(kFallbackJwtSecretVariable, "gateway-secret");
  EXPECT_EQ(broker_jwt_secret(), "kovra-secret");
  EXPECT_EQ(McpClientSettings::from_env().broker_signing_secret, "kovra-secret");
  env.set(kJwtSecretVariable, "");
  EXPECT_EQ(broker_jwt_secret(), "gateway-secret");
  env.set(kFallbackJwtSecretVariable, "");
  EXPECT_EQ(broker_jwt_secret(), std::nullopt);
  env.unset(kJwtSecretVariable).unset(kFallbackJwtSecretVariable);
  EXPECT_EQ(broker_jwt_secret(), std::nullopt);
  EXPECT_EQ(McpClientSettings::from_env().broker_signing_secret, std::nullopt);
}

TEST_F(AuthBrokerTest, RequestsAreSignedWithTheSecretTheyAreGiven) {
  HttpTestServer broker(counting_broker(600, &fetches_, &now_));
  secret_ = "gateway-secret";
  EXPECT_EQ(token(config(broker.url(), "a")), "token-1");
  const std::string jwt = broker.requests().at(0).header("Authorization")->substr(7);
  EXPECT_NO_THROW(security::jwt::verify_hs256(jwt, "gateway-secret",
                                              {.audience = "wymar-mcp-auth-broker"}, kStart));
  // Agent "b" has no cached token, so this call has to sign a request. The unchanged request count
  // shows that a missing secret stops it before anything is sent.
  secret_ = std::nullopt;
  EXPECT_EQ(error_of([&] { token(config(broker.url(), "b")); }),
            "KOVRA_JWT_SECRET or GATEWAY_JWT_SECRET must be set for MCP auth broker");
  EXPECT_EQ(broker.request_count(), 1u);
}

TEST_F(AuthBrokerTest, KeysSeparateAgentsAndInvalidationDropsOneBindingOrAll) {
  HttpTestServer broker(counting_broker(3600, &fetches_, &now_));
  McpConnectionConfig other_binding = config(broker.url(), "a");
  other_binding.binding_name = "other";
  // Each key is asked for twice; the second call must be a cache hit, so eight calls make four
  // requests.
  for (const McpConnectionConfig& c : {config(broker.url(), "a"), config(broker.url(), "b"),
                                       config(broker.url()), other_binding}) {
    token(c);
    token(c);
  }
  EXPECT_EQ(broker.request_count(), 4u);  // one per key
  // Drops three of the four keys: agents "a" and "b" and the one without an agent. The lock count
  // of 1 below shows that fetch locks go with their entries, while the lock of a cached key stays.
  tokens_.invalidate_broker_auth_cache("ns", std::string("binding"));
  EXPECT_FALSE(tokens_.get_cached_auth_entry({"ns", "binding", std::string("a")}));
  EXPECT_FALSE(tokens_.get_cached_auth_entry({"ns", "binding", std::nullopt}));
  EXPECT_TRUE(tokens_.get_cached_auth_entry({"ns", "other", std::string("a")}));
  EXPECT_EQ(tokens_.fetch_lock_count(), 1u);
  tokens_.invalidate_all_broker_auth_cache();
  EXPECT_FALSE(tokens_.get_cached_auth_entry({"ns", "other", std::string("a")}));
  EXPECT_EQ(tokens_.fetch_lock_count(), 0u);
}

TEST(ResolveAuthExpiry, PrefersTheRepliesExpiryAndFallsBackToTheBindingsLifetime) {
  EXPECT_EQ(resolve_auth_expiry(kStart + 100, 600, kStart), kStart + 100);
  EXPECT_EQ(resolve_auth_expiry(std::nullopt, 600, kStart), kStart + 600);
  for (const std::int32_t ttl : {0, -5}) {
    EXPECT_THROW(resolve_auth_expiry(std::nullopt, ttl, kStart), Error);
  }
  // An expiry equal to now already counts as expired, and the lifetime of 600 does not replace it.
  EXPECT_THROW(resolve_auth_expiry(kStart, 600, kStart), Error);
  EXPECT_THROW(resolve_auth_expiry(kStart - 1, 600, kStart), Error);
  const CachedAuthEntry entry{"t", kStart + 100};
  // For an expiry at 100 seconds, 100 <= 39 + 60 is false and 100 <= 40 + 60 is true, so staleness
  // begins exactly at 40.
  EXPECT_FALSE(entry.is_expired(kStart + 39));
  EXPECT_TRUE(entry.is_expired(kStart + 40));
  EXPECT_EQ(unix_seconds([] { return util::Micros{-5}; }), 0);
}

}  // namespace
}  // namespace kovra::connectors::mcp
