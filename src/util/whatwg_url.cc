/*
 * Decides whether a text is an absolute http or https URL by the URL Standard's rules, answering
 * yes or no without building a parsed result. The text is cleaned, its scheme is read, and the
 * authority is cut out and stripped of credentials before host and port are checked separately. A
 * bracketed host goes to the IPv6 check; other hosts are decoded, mapped to ASCII where needed,
 * and treated as IPv4 when their last label is a number. Path, query and fragment are not
 * examined. The functions keep no state between calls.
 */
#include "util/whatwg_url.h"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/text.h"

namespace kovra::util {
namespace {

bool is_ascii_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) noexcept {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects a character that is_ascii_hex accepts. Setting bit 0x20 folds upper case to lower, so
// 'F' becomes 'f' and gives 15.
int hex_value(char c) noexcept {
  if (is_ascii_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// The input as the parser sees it: no leading or trailing C0 control or space, no tab or
// newline anywhere.
std::string preprocess(std::string_view text) {
  // The cast is needed where char is signed: bytes of 0x80 and above would otherwise be negative,
  // count as controls and be stripped from UTF-8 text.
  const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// The scheme before the first ":", lower-cased, or nullopt when the text does not start with
// one (an ASCII letter, then letters, digits, "+", "-" or ".").
std::optional<std::string> scheme_of(std::string_view text, std::size_t& after) {
  if (text.empty() || !is_ascii_alpha(text.front())) return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') {
      after = i + 1;
      return scheme;
    }
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
    scheme += static_cast<char>(is_ascii_alpha(c) ? (c | 0x20) : c);
  }
  return std::nullopt;
}

// --- IPv4 ---

// One part of an IPv4 address: decimal, octal after a leading "0", hex after "0x"; saturates
// above 2^32 (such a value fails every range check).
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    // A bare "0x" leaves nothing to read and so yields 0 rather than a failure.
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    // A lone "0" stays decimal because of the size test, while "010" gives 8 and "08" fails, since
    // 8 is no octal digit.
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = -1;
    if (radix == 16 && is_ascii_hex(c)) digit = hex_value(c);
    if (radix != 16 && is_ascii_digit(c)) digit = c - '0';
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * radix + digit;
    // Capping at every step keeps the next multiplication within 64 bits however long the part is:
    // 2^33 * 16 + 15 is far below 2^64. Further digits only bring the value back to the cap.
    if (value > (std::uint64_t{1} << 33)) value = std::uint64_t{1} << 33;
  }
  return value;
}

// Returns at least one part, even for empty text, so callers may use back() without a check. "a."
// gives "a" and an empty part. The views point into the caller's text and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  // One trailing dot is allowed, so "1.2.3.4." is judged by its "4". A second one leaves an empty
  // last label, which is not a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  bool all_digits = !last.empty();
  for (char c : last) all_digits &= is_ascii_digit(c);
  // The digit test catches labels such as "09" that ipv4_number rejects. They still count as
  // numeric, so the host is then refused as a bad IPv4 address instead of passing as a name.
  return all_digits || ipv4_number(last).has_value();
}

bool is_valid_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return false;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const std::optional<std::uint64_t> number = ipv4_number(part);
    if (!number) return false;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return false;
  }
  return numbers.back() < (std::uint64_t{1} << (8 * (5 - numbers.size())));
}

// --- IPv6 ---

bool is_valid_ipv6(std::string_view input) {
  // Takes the address without its brackets. Here piece counts the 16-bit groups so far, and
  // compress is set once "::" has been met.
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t at = 0;
  const auto c = [&]() -> int { return at < input.size() ? input[at] : -1; };
  if (c() == ':') {
    // A leading colon is valid only as half of "::", so ":1" is refused here.
    if (at + 1 >= input.size() || input[at + 1] != ':') return false;
    at += 2;
    compress = ++piece;
  }
  while (c() != -1) {
    if (piece == 8) return false;
    if (c() == ':') {
      // A colon at the start of a group means the previous one was just consumed, which makes this
      // a "::". Only one may appear, as two would leave the number of omitted groups ambiguous.
      if (compress) return false;
      ++at;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    // Stops after four digits; a fifth is neither a dot nor a colon and is refused further down.
    while (length < 4 && c() != -1 && is_ascii_hex(static_cast<char>(c()))) {
      value = value * 16 + hex_value(static_cast<char>(c()));
      ++at;
      ++length;
    }
    if (c() == '.') {
      if (length == 0) return false;
      // The digits were read as hex but belong to a dotted IPv4 tail, so they are rewound and read
      // again as decimal. The tail takes two groups, hence at most six may precede it.
      at -= length;
      if (piece > 6) return false;
      int numbers_seen = 0;
      while (c() != -1) {
        std::optional<int> ipv4_piece;
        if (numbers_seen > 0) {
          if (c() == '.' && numbers_seen < 4) {
            ++at;
          } else {
            return false;
          }
        }
        if (c() == -1 || !is_ascii_digit(static_cast<char>(c()))) return false;
        while (c() != -1 && is_ascii_digit(static_cast<char>(c()))) {
          const int number = c() - '0';
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return false;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return false;
          ++at;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        // Two decimal numbers make one 16-bit group, so the count rises after the second and the
        // fourth.
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return false;
      break;
    }
    if (c() == ':') {
      ++at;
      // A single colon must be followed by something: "1:2:" fails here, while "1::" passes
      // because its second colon is still to be read.
      if (c() == -1) return false;
    } else if (c() != -1) {
      return false;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Without "::" all eight groups must be present; with it, fewer are enough since it stands for
  // the rest.
  return compress.has_value() || piece == 8;
}

// --- Domains ---

bool is_forbidden_domain_code_point(char c) noexcept {
  const auto byte = static_cast<unsigned char>(c);
  if (byte <= 0x20 || byte == 0x7F) return true;
  switch (c) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Plain ASCII names need only lower-casing, so ICU is opened just for non-ASCII text or a label
// starting with "xn--" in either case, whose Punycode must be validated.
bool needs_uts46(std::string_view domain) {
  for (char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  for (std::string_view label : split_dots(domain)) {
    if (label.size() >= 4 && ascii_lower(label.substr(0, 4)) == "xn--") return true;
  }
  return false;
}

// UTS #46 ToASCII as the URL Standard runs it: CheckBidi and CheckJoiners on, non-transitional,
// no STD3 rules, CheckHyphens and VerifyDnsLength off (their errors are ignored).
std::optional<std::string> uts46_to_ascii(std::string_view domain) {
  struct Closer {
    void operator()(UIDNA* idna) const { uidna_close(idna); }
  };
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UIDNA, Closer> idna(uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status));
  if (U_FAILURE(status)) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t length =
      uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                             out.data(), static_cast<int32_t>(out.size()), &info, &status);
  // A result too long for the buffer sets a failing status, so such a name is refused rather than
  // cut short.
  if (U_FAILURE(status) || length < 0 || static_cast<std::size_t>(length) > out.size()) {
    return std::nullopt;
  }
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // ICU reports faults in the name through info.errors and not through status, so both have to be
  // checked.
  if ((info.errors & ~kIgnored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  return out;
}

bool is_valid_host(std::string_view input) {
  if (input.empty()) return false;
  if (input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return false;
    return is_valid_ipv6(input.substr(1, input.size() - 2));
  }
  // Decoding comes before every other check, so an escaped character is judged as what it stands
  // for: "a%2Fb" becomes "a/b" and is refused.
  const std::string domain = percent_decode(input);
  if (!is_valid_utf8(domain)) return false;  // U+FFFD, which UTS #46 disallows
  std::string ascii;
  if (needs_uts46(domain)) {
    std::optional<std::string> mapped = uts46_to_ascii(domain);
    if (!mapped) return false;
    ascii = std::move(*mapped);
  } else {
    ascii = ascii_lower(domain);
  }
  // Checked again because mapping can remove characters: a name made only of soft hyphens becomes
  // empty, and the empty-label error is among those ignored.
  if (ascii.empty()) return false;
  for (char c : ascii) {
    if (is_forbidden_domain_code_point(c)) return false;
  }
  return !ends_in_a_number(ascii) || is_valid_ipv4(ascii);
}

bool is_valid_port(std::string_view port) {
  std::uint32_t value = 0;
  for (char c : port) {
    if (!is_ascii_digit(c)) return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

}  // namespace

bool is_absolute_http_url(std::string_view text) {
  const std::string input = preprocess(text);
  std::size_t at = 0;
  const std::optional<std::string> scheme = scheme_of(input, at);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return false;

  // Special schemes: any run of slashes and backslashes, then the authority up to the first
  // "/", "\", "?" or "#".
  while (at < input.size() && (input[at] == '/' || input[at] == '\\')) ++at;
  // When no delimiter follows, end is npos and the length below is still larger than what remains,
  // so substr takes the rest. The resulting view points into input, which must stay alive and
  // unchanged.
  const std::size_t end = input.find_first_of("/\\?#", at);
  std::string_view authority = std::string_view(input).substr(at, end - at);

  // The credentials end at the last "@"; what follows is host and port.
  if (const std::size_t at_sign = authority.rfind('@'); at_sign != std::string_view::npos) {
    authority.remove_prefix(at_sign + 1);
    if (authority.empty()) return false;
  }
  // Colons within brackets belong to an IPv6 address: in "[::1]:80" only the one after "]" starts
  // the port.
  bool inside_brackets = false;
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    const char c = authority[i];
    if (c == ':' && !inside_brackets) {
      colon = i;
      break;
    }
    if (c == '[') inside_brackets = true;
    if (c == ']') inside_brackets = false;
  }
  const std::string_view host = authority.substr(0, colon);
  if (host.empty() || !is_valid_host(host)) return false;
  return colon == std::string_view::npos || is_valid_port(authority.substr(colon + 1));
}

}  // namespace kovra::util
