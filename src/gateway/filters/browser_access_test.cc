/*
 * Checks the browser rules from the bottom up: Host names and origin texts first, then the match
 * of an origin against a request, then the whole refusal decision. Most cases are table rows run
 * by one loop, which prints the row's input or name when it fails. The helpers request and mode
 * build the request heads and auth settings, and the refusal rows take their rules from
 * browser_access, so that function and browser_refusal are tested together. The tests share no
 * state and can run in any order.
 */
#include "gateway/filters/browser_access.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kovra::gateway::filters {
namespace {

namespace asio = boost::asio;

TEST(BrowserAccess, HostNamesThatNameLoopback) {
  const struct {
    const char* host;
    bool loopback;
  } rows[] = {
      {"localhost", true},
      {"localhost:50051", true},
      {"LocalHost:8080", true},
      {"127.0.0.1", true},
      {"127.0.0.1:50052", true},
      {"127.1.2.3:1", true},
      {"127.255.255.255", true},
      {"[::1]", true},
      {"[::1]:50051", true},
      {"[::ffff:127.0.0.1]:50051", true},
      {"[0:0:0:0:0:0:0:1]:80", true},
      {"attacker.example", false},
      {"attacker.example:50051", false},
      {"rebind.test:50051", false},
      {"127.0.0.1.attacker.example", false},
      {"localhost.attacker.example:50051", false},
      {"localhost.", false},
      {"0.0.0.0:50051", false},
      {"128.0.0.1", false},
      {"192.168.1.10:50051", false},
      {"[::]:50051", false},
      {"[::2]", false},
      {"::1", false},
      {"[::1", false},
      {"[127.0.0.1]", false},
      {"2130706433", false},
      {"0x7f000001", false},
      {"127.1", false},
      {"localhost:port", false},
      {"localhost:99999", false},
      {":50051", false},
      {"", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_loopback_host(row.host), row.loopback) << row.host;
  }
}

TEST(BrowserAccess, TheBoundHostCountsBesideLoopbackNames) {
  // The port is split off and letter case ignored before the comparison, so only the host part has
  // to agree.
  EXPECT_TRUE(is_loopback_host("Node.Local:50051", "node.local"));
  EXPECT_TRUE(is_loopback_host("node.local", "node.local"));
  EXPECT_FALSE(is_loopback_host("other.local:50051", "node.local"));
  // Without a second argument the bound host is empty and adds no name to the loopback ones.
  EXPECT_FALSE(is_loopback_host("attacker.example"));
}

TEST(BrowserAccess, OriginsAreNormalized) {
  const struct {
    const char* text;
    const char* origin;  // null: refused
  } rows[] = {
      {"http://127.0.0.1:50051", "http://127.0.0.1:50051"},
      {"HTTP://App.Example", "http://app.example"},
      {"http://app.example:80", "http://app.example"},
      {"https://app.example:443/", "https://app.example"},
      {"https://app.example:80", "https://app.example:80"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"chrome-extension://abcdef", "chrome-extension://abcdef"},
      {"null", nullptr},
      {"*", nullptr},
      {"app.example", nullptr},
      {"http://", nullptr},
      {"http://app.example/path", nullptr},
      {"http://user@app.example", nullptr},
      {"http://app.example:port", nullptr},
      {"http://app example", nullptr},
      {"1http://app.example", nullptr},
  };
  for (const auto& row : rows) {
    const std::optional<std::string> origin = normalize_origin(row.text);
    if (row.origin == nullptr) {
      EXPECT_FALSE(origin) << row.text << " gave " << origin.value_or("");
    } else {
      // An empty optional is unequal to any text, so an origin refused by mistake fails the row
      // without being dereferenced.
      EXPECT_EQ(origin, row.origin) << row.text;
    }
  }
}

// A null origin adds no field, while "" adds an empty one; match_origin answers none for the first
// and foreign for the second. The method and path are fixed because the rules do not read them.
http::RequestHead request(std::string authority, const char* origin) {
  http::RequestHead head;
  head.method = "POST";
  head.path = "/kovra.gateway.GatewayService/ListNamespaces";
  head.authority = std::move(authority);
  if (origin != nullptr) head.headers.add("origin", origin);
  return head;
}

TEST(BrowserAccess, OriginsAreMatchedAgainstTheRequestsOwnAndTheAllowedOnes) {
  const std::vector<std::string> allowed = {"https://app.example", "http://127.0.0.2:8000"};
  const struct {
    const char* authority;
    const char* origin;
    OriginMatch match;
  } rows[] = {
      {"127.0.0.1:50051", nullptr, OriginMatch::none},
      {"127.0.0.1:50051", "http://127.0.0.1:50051", OriginMatch::same},
      {"LOCALHOST:50051", "http://localhost:50051", OriginMatch::same},
      {"node.example", "https://node.example:443", OriginMatch::same},
      {"node.example:80", "http://node.example", OriginMatch::same},
      {"127.0.0.1:50051", "https://APP.example", OriginMatch::allowed},
      {"127.0.0.1:50051", "http://127.0.0.2:8000", OriginMatch::allowed},
      {"127.0.0.1:50051", "http://127.0.0.2:8001", OriginMatch::foreign},
      {"127.0.0.1:50051", "http://127.0.0.1:50052", OriginMatch::foreign},
      {"127.0.0.1:50051", "http://localhost:50051", OriginMatch::foreign},
      {"127.0.0.1:50051", "http://app.example", OriginMatch::foreign},
      {"127.0.0.1:50051", "null", OriginMatch::foreign},
      {"127.0.0.1:50051", "", OriginMatch::foreign},
      {"", "http://127.0.0.1:50051", OriginMatch::foreign},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(match_origin(request(row.authority, row.origin), allowed), row.match)
        << row.authority << " " << (row.origin ? row.origin : "(none)");
  }
}

AuthConfig mode(AuthMode value) {
  AuthConfig auth;
  auth.mode = value;
  if (value == AuthMode::kStaticToken) auth.tokens = {"token"};
  return auth;
}

// In the "rebound name" row Host and origin agree, so only the Host rule can refuse it. The
// "password" row breaks both rules and still passes, because the port is not confined. An absent
// auth config must confine the port just as AuthMode::kNone does.
TEST(BrowserAccess, RefusalsGoByCredentialOriginAndHost) {
  const asio::ip::address loopback = asio::ip::make_address("127.0.0.1");
  // The unspecified address is not loopback, so rows bound to it skip the Host rule and are held
  // to the origin rule alone.
  const asio::ip::address any = asio::ip::make_address("0.0.0.0");
  const std::vector<std::string> allowed = {"https://app.example"};
  const struct {
    const char* name;
    // Held by value, one for each row. browser_access takes its origins by value too, so passing
    // `allowed` copies it and later rows still find it filled.
    BrowserAccess access;
    const char* authority;
    const char* origin;
    std::optional<std::string_view> refusal;
  } rows[] = {
      // No credential on loopback: own origin, allowed origins and no origin only, and only
      // under loopback names.
      {"own origin", browser_access(mode(AuthMode::kNone), allowed, loopback, "127.0.0.1"),
       "127.0.0.1:50051", "http://127.0.0.1:50051", std::nullopt},
      {"no origin", browser_access(mode(AuthMode::kNone), allowed, loopback, "127.0.0.1"),
       "localhost:50051", nullptr, std::nullopt},
      {"allowed origin", browser_access(mode(AuthMode::kNone), allowed, loopback, "127.0.0.1"),
       "127.0.0.1:50051", "https://app.example", std::nullopt},
      {"foreign origin", browser_access(mode(AuthMode::kNone), allowed, loopback, "127.0.0.1"),
       "127.0.0.1:50051", "http://127.0.0.2:8000", kForeignOriginRefused},
      {"rebound name", browser_access(mode(AuthMode::kNone), allowed, loopback, "127.0.0.1"),
       "rebind.test:50051", "http://rebind.test:50051", kForeignHostRefused},
      {"rebound name, no origin",
       browser_access(mode(AuthMode::kNone), allowed, loopback, "127.0.0.1"), "rebind.test:50051",
       nullptr, kForeignHostRefused},
      {"no host", browser_access(mode(AuthMode::kNone), allowed, loopback, "127.0.0.1"), "",
       nullptr, std::nullopt},
      {"the bound name", browser_access(mode(AuthMode::kNone), allowed, loopback, "localhost"),
       "LOCALHOST:50052", "http://localhost:50052", std::nullopt},
      {"no gateway auth at all", browser_access(std::nullopt, {}, loopback, "127.0.0.1"),
       "127.0.0.1:50051", "https://app.example", kForeignOriginRefused},
      // Beyond loopback any name may reach the port, but not any origin.
      {"open address, any name", browser_access(mode(AuthMode::kNone), allowed, any, "0.0.0.0"),
       "node.example:50051", "http://node.example:50051", std::nullopt},
      {"open address, foreign origin",
       browser_access(mode(AuthMode::kNone), allowed, any, "0.0.0.0"), "node.example:50051",
       "http://app.example", kForeignOriginRefused},
      // With a credential nothing is refused here.
      {"password", browser_access(mode(AuthMode::kPassword), {}, loopback, "127.0.0.1"),
       "rebind.test:50051", "http://127.0.0.2:8000", std::nullopt},
      {"token", browser_access(mode(AuthMode::kStaticToken), {}, loopback, "127.0.0.1"),
       "127.0.0.1:50051", "http://127.0.0.2:8000", std::nullopt},
      {"jwt", browser_access(mode(AuthMode::kJwt), {}, any, "0.0.0.0"), "127.0.0.1:50051", "null",
       std::nullopt},
  };
  for (const auto& row : rows) {
    // The optionals compare by content, so a row also fails when the request is refused with the
    // other rule's text.
    EXPECT_EQ(browser_refusal(row.access, request(row.authority, row.origin)), row.refusal)
        << row.name;
  }
}

// The bound host has no part in loopback_bind, which follows from the address alone, so some calls
// leave it empty.
TEST(BrowserAccess, LoopbackBindsIncludeMappedAddresses) {
  EXPECT_TRUE(browser_access(mode(AuthMode::kNone), {}, asio::ip::make_address("::1"), "::1")
                  .loopback_bind);
  EXPECT_TRUE(
      browser_access(mode(AuthMode::kNone), {}, asio::ip::make_address("::ffff:127.0.0.1"), "")
          .loopback_bind);
  EXPECT_TRUE(browser_access(mode(AuthMode::kNone), {}, asio::ip::make_address("127.0.0.2"), "")
                  .loopback_bind);
  // "::" listens on every interface, so it must not count as loopback even though loopback
  // connections reach it too.
  EXPECT_FALSE(
      browser_access(mode(AuthMode::kNone), {}, asio::ip::make_address("::"), "").loopback_bind);
  EXPECT_FALSE(browser_access(mode(AuthMode::kNone), {}, asio::ip::make_address("192.0.2.1"), "")
                   .loopback_bind);
}

}  // namespace
}  // namespace kovra::gateway::filters
