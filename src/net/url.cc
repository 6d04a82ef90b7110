#include "net/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "util/error.h"
#include "util/redaction.h"
#include "util/text.h"

namespace kovra::net {

namespace {

namespace urls = boost::urls;

[[noreturn]] void refuse(std::string_view text, std::string_view reason) {
  throw Error("invalid URL \"{}\": {}", util::display_url(text), reason);
}

bool is_host_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

bool Url::host_is_ip() const noexcept {
  if (ipv6) return true;
  // A name never consists of digits and dots only: parse() accepts such a host only as IPv4.
  for (const char c : host) {
    if (c != '.' && (c < '0' || c > '9')) return false;
  }
  return !host.empty();
}

std::string Url::authority() const {
  std::string text = ipv6 ? "[" + host + "]" : host;
  const std::uint16_t default_port = is_https() ? 443 : 80;
  if (port != default_port) text += ":" + std::to_string(port);
  return text;
}

std::string Url::redacted() const { return util::display_url(scheme + "://" + authority() + target); }

Url Url::parse(std::string_view text) {
  const auto parsed = urls::parse_uri(text);
  if (!parsed) refuse(text, "not an absolute URL");
  const urls::url_view& view = *parsed;

  Url url;
  switch (view.scheme_id()) {
    case urls::scheme::http:
      url.scheme = "http";
      url.port = 80;
      break;
    case urls::scheme::https:
      url.scheme = "https";
      url.port = 443;
      break;
    default:
      refuse(text, "the scheme must be http or https");
  }
  if (!view.has_authority()) refuse(text, "no host");
  if (view.has_userinfo()) {
    refuse(text, "credentials in the URL are not supported (send an Authorization header)");
  }

  switch (view.host_type()) {
    case urls::host_type::ipv4:
      url.host = view.host_ipv4_address().to_string();
      break;
    case urls::host_type::ipv6:
      url.host = view.host_ipv6_address().to_string();
      url.ipv6 = true;
      break;
    case urls::host_type::name: {
      const std::string_view name = view.encoded_host();
      if (name.empty()) refuse(text, "no host");
      for (const char c : name) {
        if (!is_host_name_char(c)) refuse(text, "the host is not a valid name");
      }
      url.host = util::ascii_lower(name);
      // "1.2.3" or "999.1.1.1" would be taken for an address by resolvers; refuse them.
      if (url.host_is_ip()) refuse(text, "the host is not a valid IPv4 address");
      break;
    }
    default:
      refuse(text, "no host");
  }

  if (view.has_port() && !view.port().empty()) {
    const std::string_view digits = view.port();
    unsigned long value = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') refuse(text, "the port is not a number");
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) refuse(text, "the port is out of range");
    }
    if (value == 0) refuse(text, "the port is out of range");
    url.port = static_cast<std::uint16_t>(value);
  }

  url.target = view.encoded_path();
  if (url.target.empty()) url.target = "/";
  if (view.has_query()) {
    url.target += '?';
    url.target += view.encoded_query();
  }
  return url;
}

}  // namespace kovra::net
