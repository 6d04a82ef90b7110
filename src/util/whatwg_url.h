#pragma once

// Whether a text is an absolute http or https URL as the WHATWG URL Standard's basic URL parser
// reads it without a base (the parser of browsers and of Node.js's URL class), which accepts far
// more than RFC 3986 and refuses a few things it allows.
//
// What the parser does with such a URL, and so what this check follows: leading and trailing C0
// controls and spaces are stripped and every tab and newline removed; the scheme is matched
// without regard to ASCII case; any run of "/" and "\" may follow it ("http:example.com" is
// "http://example.com/"); the host is what follows the last "@" of the authority; the host is
// percent-decoded and mapped by UTS #46 (non-transitional, no hyphen or DNS length checks), then
// must hold no forbidden domain code point, and a host ending in a number must be a valid IPv4
// address (decimal, octal or hex parts); a bracketed host must be a valid IPv6 address; a port
// must be decimal digits up to 65535, or empty. The path, query and fragment never fail.

#include <string_view>

namespace kovra::util {

// Whether `text` parses as described above with the scheme "http" or "https" and a non-empty
// host. Texts with any other scheme are refused without parsing the rest.
bool is_absolute_http_url(std::string_view text);

}  // namespace kovra::util
