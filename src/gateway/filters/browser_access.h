#pragma once

// Who may reach a gateway port from a web browser while its calls are not authenticated.
//
// Without a credential, any page the port's user opens could otherwise drive the port: a page
// of another origin through CORS, or a page of the attacker's own name once that name resolves
// to the loopback address (DNS rebinding), which the browser then takes for the same origin.
// So a confined port lets in only requests of its own origin (or of an origin the operator
// allowed), and, when it listens on loopback, only requests that name it by a loopback name.
// Requests without an "origin" field are no browser's cross-origin requests (a browser sends it
// on every CORS request) and pass the origin rule; every browser request names a host.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "gateway/filters/auth.h"
#include "gateway/http/server_call.h"

namespace kovra::gateway::filters {

// The refusal texts, the same on both ports.
inline constexpr std::string_view kForeignOriginRefused =
    "Cross-origin request refused: gateway calls are not authenticated, so only the port's own "
    "origin and the allowed origins may call it from a browser";
inline constexpr std::string_view kForeignHostRefused =
    "Request refused: gateway calls are not authenticated and the port listens on loopback, so "
    "it answers only requests that name it localhost, 127.x.x.x or [::1]";

struct BrowserAccess {
  // Calls are not authenticated: the rules below apply. Otherwise every origin may call (a page
  // of another origin has no credential to present) and no Host is refused.
  bool confined = false;
  // The origins let in beside the request's own, as normalized by normalize_origin.
  std::vector<std::string> allowed_origins;
  // The port listens on a loopback address: the Host must be a loopback name or `bound_host`.
  bool loopback_bind = false;
  // The host of the listen address as configured ("127.0.0.1", "localhost", "::1").
  std::string bound_host;
};

// The rules for a port of a gateway with `auth` (absent: no authentication) listening on
// `bound`, configured as `bound_host`, with the operator's `allowed_origins`.
BrowserAccess browser_access(const std::optional<AuthConfig>& auth,
                             std::vector<std::string> allowed_origins,
                             const boost::asio::ip::address& bound, std::string_view bound_host);

// Whether `address` takes only connections from this host: 127.0.0.0/8, ::1, or an IPv4-mapped
// loopback address.
bool is_loopback_address(const boost::asio::ip::address& address);

// Whether a Host value ("name", "name:port", "[v6]", "[v6]:port") names loopback: "localhost"
// in any letter case, a dotted IPv4 address in 127.0.0.0/8, [::1] or an IPv4-mapped loopback
// address; or, when `bound_host` is not empty, that host. The port is not looked at.
bool is_loopback_host(std::string_view authority, std::string_view bound_host = {});

// "scheme://host[:port]" lower-cased, without a default port (80 for http, 443 for https) and
// without a trailing "/"; nullopt for anything else (a path, a user, "null", "*", no host).
std::optional<std::string> normalize_origin(std::string_view text);

enum class OriginMatch {
  none,     // no "origin" field
  same,     // the request's own: its host and port are the request's Host
  allowed,  // one of the allowed origins
  foreign,  // any other, "null" included
};

OriginMatch match_origin(const http::RequestHead& head,
                         const std::vector<std::string>& allowed_origins);

// Why `head` is refused under `access` (kForeignHostRefused or kForeignOriginRefused), or
// nullopt when it may go on. The Host rule comes first.
std::optional<std::string_view> browser_refusal(const BrowserAccess& access,
                                                const http::RequestHead& head);

}  // namespace kovra::gateway::filters
