/*
 * Decides from a request's Host and Origin texts whether a port that asks for no credential
 * answers it. browser_access gathers a port's settings into a plain value, and browser_refusal
 * reads that value against a request head without changing it. The Host goes through
 * is_loopback_host and the origin through match_origin, and both are taken apart by
 * split_authority, so the same bracket and port rules hold for each. Origins are compared as whole
 * strings, which works only when the allowed ones are already normalized.
 */
#include "gateway/filters/browser_access.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>

#include <boost/asio/ip/address_v6.hpp>

#include "util/text.h"

namespace kovra::gateway::filters {
namespace {

namespace asio = boost::asio;

// The host points into the text given to split_authority, so that text must outlive this value.
struct Authority {
  std::string_view host;  // without the brackets of "[v6]"
  bool bracketed = false;
  std::optional<std::uint16_t> port;
};

// "host", "host:port", "[v6]" or "[v6]:port"; nullopt when the host is empty, a bracket is not
// closed, or the port is not a decimal number up to 65535.
std::optional<Authority> split_authority(std::string_view text) {
  Authority parts;
  std::string_view port_text;
  bool has_port = false;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    parts.host = text.substr(1, close - 1);
    parts.bracketed = true;
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
      has_port = true;
    }
  } else {
    // The last colon is taken as the port's. For "::1" that leaves ":" as the host, which still
    // holds a colon and is refused below.
    const std::size_t colon = text.rfind(':');
    parts.host = text.substr(0, colon);
    if (colon != std::string_view::npos) {
      // An IPv6 address needs brackets.
      if (parts.host.find(':') != std::string_view::npos) return std::nullopt;
      port_text = text.substr(colon + 1);
      has_port = true;
    }
  }
  if (parts.host.empty()) return std::nullopt;
  if (has_port) {
    std::uint16_t port = 0;
    const char* end = port_text.data() + port_text.size();
    const auto [stop, error] = std::from_chars(port_text.data(), end, port);
    // from_chars reports 99999 as out of range and stops early at the "x" of "80x"; an empty port,
    // as in "host:", is refused too. Leading zeros pass, so "0080" gives 80.
    if (port_text.empty() || error != std::errc() || stop != end) return std::nullopt;
    parts.port = port;
  }
  return parts;
}

std::optional<asio::ip::address> numeric_host(const Authority& parts) {
  boost::system::error_code error;
  const asio::ip::address address = asio::ip::make_address(std::string(parts.host), error);
  // An IPv6 address only in brackets, an IPv4 one only without.
  if (error || parts.bracketed != address.is_v6()) return std::nullopt;
  return address;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_scheme(std::string_view scheme) {
  if (scheme.empty() || !is_ascii_letter(scheme.front())) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

// Applied to host and port together, before they are split, so a path, query, user or percent
// escape fails here rather than becoming part of the host.
bool is_host_text(std::string_view host) {
  return std::none_of(host.begin(), host.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte >= 0x7F || c == '/' || c == '?' || c == '#' || c == '@' ||
           c == '\\' || c == '%';
  });
}

}  // namespace

BrowserAccess browser_access(const std::optional<AuthConfig>& auth,
                             std::vector<std::string> allowed_origins,
                             const asio::ip::address& bound, std::string_view bound_host) {
  BrowserAccess access;
  access.confined = !authenticates(auth);
  access.allowed_origins = std::move(allowed_origins);
  access.loopback_bind = is_loopback_address(bound);
  access.bound_host = std::string(bound_host);
  return access;
}

bool is_loopback_address(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

bool is_loopback_host(std::string_view authority, std::string_view bound_host) {
  const std::optional<Authority> parts = split_authority(authority);
  if (!parts) return false;
  if (util::equals_ignoring_case(parts->host, "localhost")) return true;
  // The brackets are already gone from the parsed host, so a bound host of "::1" matches "[::1]".
  if (!bound_host.empty() && util::equals_ignoring_case(parts->host, bound_host)) return true;
  const std::optional<asio::ip::address> address = numeric_host(*parts);
  return address && is_loopback_address(*address);
}

std::optional<std::string> normalize_origin(std::string_view text) {
  const std::size_t separator = text.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  const std::string scheme = util::ascii_lower(text.substr(0, separator));
  if (!is_scheme(scheme)) return std::nullopt;
  std::string_view rest = text.substr(separator + 3);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (!is_host_text(rest)) return std::nullopt;
  const std::optional<Authority> parts = split_authority(rest);
  if (!parts) return std::nullopt;
  std::string origin = scheme + "://";
  if (parts->bracketed) {
    origin += "[" + util::ascii_lower(parts->host) + "]";
  } else {
    origin += util::ascii_lower(parts->host);
  }
  const bool default_port = parts->port && ((scheme == "http" && *parts->port == 80) ||
                                            (scheme == "https" && *parts->port == 443));
  if (parts->port && !default_port) origin += ":" + std::to_string(*parts->port);
  return origin;
}

OriginMatch match_origin(const http::RequestHead& head,
                         const std::vector<std::string>& allowed_origins) {
  const std::optional<std::string_view> field = head.headers.first("origin");
  if (!field) return OriginMatch::none;
  const std::optional<std::string> origin = normalize_origin(*field);
  if (!origin) return OriginMatch::foreign;
  if (!head.authority.empty()) {
    // The request's own origin: the origin's scheme with the Host as it was sent.
    const std::string_view scheme = std::string_view(*origin).substr(0, origin->find("://"));
    const std::optional<std::string> own =
        normalize_origin(std::string(scheme) + "://" + head.authority);
    if (own == origin) return OriginMatch::same;
  }
  if (std::find(allowed_origins.begin(), allowed_origins.end(), *origin) != allowed_origins.end()) {
    return OriginMatch::allowed;
  }
  return OriginMatch::foreign;
}

std::optional<std::string_view> browser_refusal(const BrowserAccess& access,
                                                const http::RequestHead& head) {
  if (!access.confined) return std::nullopt;
  // A request without a Host (HTTP/1.0, an HTTP/2 client that sends no ":authority") comes from
  // no browser and names no host that could have been rebound.
  if (access.loopback_bind && !head.authority.empty() &&
      !is_loopback_host(head.authority, access.bound_host)) {
    return kForeignHostRefused;
  }
  if (match_origin(head, access.allowed_origins) == OriginMatch::foreign) {
    return kForeignOriginRefused;
  }
  return std::nullopt;
}

}  // namespace kovra::gateway::filters
