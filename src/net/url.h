#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kovra::net {

// An absolute http or https URL, split into what a request needs.
struct Url {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // a lower-case name, a dotted IPv4 address or an IPv6 address (no brackets)
  std::uint16_t port = 0;  // the explicit port, else 80 or 443
  std::string target;      // path and query as written ("/" when the path is empty); no fragment
  bool ipv6 = false;       // `host` is an IPv6 address

  bool is_https() const noexcept { return scheme == "https"; }
  // Whether `host` is an IP address (IPv4 or IPv6) rather than a name.
  bool host_is_ip() const noexcept;

  // The Host header value: the host (IPv6 in brackets) and ":port" when the port is not the
  // scheme's default.
  std::string authority() const;

  // scheme://authority followed by the path without the query (util::display_url): the form used
  // in logs and error texts, since queries often carry keys or tokens.
  std::string redacted() const;

  // Parses `text`. Throws kovra::Error ("invalid URL ...: reason") for malformed input, for a
  // scheme other than http and https, for a missing host, for a port outside 1..65535 and for
  // credentials in the URL (send an Authorization header instead). The error text never repeats
  // the query.
  static Url parse(std::string_view text);
};

}  // namespace kovra::net
