#include "util/redaction.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "util/text.h"

namespace kovra::util {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

// How deep dbname values that are themselves addresses are followed (libpq expands one level;
// a little more costs nothing).
constexpr int kMaxNesting = 3;

struct Secret {
  // The span of the secret in the outermost address as written, or kNone when it sits in a
  // nested address whose text was decoded first.
  std::size_t begin = kNone;
  std::size_t end = kNone;
  std::string raw;      // as written
  std::string decoded;  // percent-decoded (URL) or unescaped (key/value)
};

// `text` with the spans of `secrets` that lie in it replaced by kRedacted; overlapping spans are
// hidden as one.
std::string hide_spans(std::string_view text, std::vector<Secret> secrets) {
  std::erase_if(secrets, [](const Secret& s) { return s.begin == kNone; });
  std::sort(secrets.begin(), secrets.end(),
            [](const Secret& a, const Secret& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(text.size());
  std::size_t written = 0;
  for (const Secret& secret : secrets) {
    if (secret.begin < written) {
      written = std::max(written, secret.end);
      continue;
    }
    out.append(text.substr(written, secret.begin - written));
    out.append(kRedacted);
    written = secret.end;
  }
  out.append(text.substr(written));
  return out;
}

// `text` with every occurrence of every form of every secret replaced by kRedacted.
std::string hide_occurrences(std::string_view text, std::vector<Secret> secrets) {
  std::vector<std::string> needles;
  for (Secret& secret : secrets) {
    if (!secret.raw.empty()) needles.push_back(std::move(secret.raw));
    if (!secret.decoded.empty()) needles.push_back(std::move(secret.decoded));
  }
  if (needles.empty()) return std::string(text);
  // Longest first, so that a secret that contains another is hidden whole.
  std::sort(needles.begin(), needles.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  needles.erase(std::unique(needles.begin(), needles.end()), needles.end());

  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto found = std::find_if(needles.begin(), needles.end(), [&](const std::string& n) {
      return text.compare(i, n.size(), n) == 0;
    });
    if (found == needles.end()) {
      out.push_back(text[i++]);
    } else {
      out.append(kRedacted);
      i += found->size();
    }
  }
  return out;
}

// A secret at [begin, end) of `address`, which starts at `base` in the outermost address (nullopt:
// `address` is a decoded text that does not occur there).
void add_secret(std::string_view address, std::optional<std::size_t> base, std::size_t begin,
                std::size_t end, std::string decoded, std::vector<Secret>& out) {
  Secret secret;
  if (base) {
    secret.begin = *base + begin;
    secret.end = *base + end;
  }
  secret.raw = std::string(address.substr(begin, end - begin));
  secret.decoded = std::move(decoded);
  out.push_back(std::move(secret));
}

// ---- URLs the node calls

// The layout of a URL text, found without parsing it.
struct CalledUrl {
  std::size_t userinfo = kNone;  // where the user information begins, when there is one
  std::size_t host = kNone;      // just after the "@" that ends the user information
  std::size_t query = kNone;     // the "?" that starts the query, when there is one
  std::size_t fragment = kNone;  // the "#" that starts the fragment, when there is one
};

CalledUrl layout_of_called_url(std::string_view url) {
  CalledUrl layout;
  layout.fragment = url.find('#');
  layout.query = url.substr(0, layout.fragment).find('?');
  const std::string_view rest = url.substr(0, std::min(layout.query, layout.fragment));
  const std::size_t scheme_end = rest.find("://");
  if (scheme_end == kNone) return layout;
  const std::size_t authority = scheme_end + 3;
  const std::size_t at = rest.substr(0, rest.find('/', authority)).rfind('@');
  if (at == kNone || at < authority) return layout;
  layout.userinfo = authority;
  layout.host = at + 1;
  return layout;
}

// ---- Store addresses

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_secret_key(std::string_view key) {
  const std::string lower = ascii_lower(key);
  return lower == "password" || lower == "sslpassword";
}

bool is_dbname_key(std::string_view key) { return ascii_lower(key) == "dbname"; }

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The length of the "scheme:" that starts `text` (a letter, then letters, digits, "+", "-" or
// "."), else 0. The keys of a key/value connection string are letters and "_" followed by "=",
// so such a string never starts with one.
std::size_t scheme_length(std::string_view text) {
  if (text.empty() || !is_letter(text[0])) return 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return i + 1;
    if (!is_letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

bool looks_like_address(std::string_view text) {
  return scheme_length(text) > 0 || text.find('=') != std::string_view::npos;
}

void find_secrets(std::string_view address, std::optional<std::size_t> base, int depth,
                  std::vector<Secret>& out);

// A dbname value at [begin, end) of `address` whose text, once decoded, is `decoded`. When that
// is itself an address, its secrets count too; if decoding changed the text, positions inside it
// no longer match the outer address, so the whole value is hidden when shown.
void add_nested(std::string_view address, std::optional<std::size_t> base, std::size_t begin,
                std::size_t end, const std::string& decoded, int depth, std::vector<Secret>& out) {
  if (depth >= kMaxNesting || !looks_like_address(decoded)) return;
  const std::string_view raw = address.substr(begin, end - begin);
  std::vector<Secret> nested;
  if (base && raw == decoded) {
    find_secrets(raw, *base + begin, depth + 1, nested);
  } else {
    find_secrets(decoded, std::nullopt, depth + 1, nested);
    if (!nested.empty()) add_secret(address, base, begin, end, {}, out);
  }
  for (auto& secret : nested) out.push_back(std::move(secret));
}

// The password of the user information and the secret query parameters of a URL whose scheme
// ends at `scheme_end`.
void find_url_secrets(std::string_view url, std::size_t scheme_end, std::optional<std::size_t> base,
                      int depth, std::vector<Secret>& out) {
  const std::size_t query = url.find('?', scheme_end);
  if (url.substr(scheme_end).starts_with("//")) {
    const std::size_t authority = scheme_end + 2;
    const std::size_t at = url.substr(0, query).rfind('@');
    const std::size_t colon = url.find(':', authority);
    if (at != kNone && at >= authority && colon < at) {
      add_secret(url, base, colon + 1, at, percent_decode(url.substr(colon + 1, at - colon - 1)),
                 out);
    }
  }
  if (query == kNone) return;

  std::size_t start = query + 1;
  while (start <= url.size()) {
    const std::size_t stop = std::min(url.find('&', start), url.size());
    const std::string_view parameter = url.substr(start, stop - start);
    if (const std::size_t equals = parameter.find('='); equals != kNone) {
      const std::string key = percent_decode(parameter.substr(0, equals));
      const std::size_t value_begin = start + equals + 1;
      const std::string value = percent_decode(url.substr(value_begin, stop - value_begin));
      if (is_secret_key(key)) {
        add_secret(url, base, value_begin, stop, value, out);
      } else if (is_dbname_key(key)) {
        add_nested(url, base, value_begin, stop, value, depth, out);
      }
    }
    start = stop + 1;
  }
}

// The secret values of a key/value connection string, read with libpq's rules (blanks around
// "=", single-quoted values, backslash escapes), except that a word without "=" is skipped
// rather than ending the scan.
void find_keyword_secrets(std::string_view text, std::optional<std::size_t> base, int depth,
                          std::vector<Secret>& out) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  const auto skip_blanks = [&] {
    while (i < n && is_space(text[i])) ++i;
  };
  while (true) {
    skip_blanks();
    if (i >= n) return;
    const std::size_t key_begin = i;
    while (i < n && text[i] != '=' && !is_space(text[i])) ++i;
    const std::string_view key = text.substr(key_begin, i - key_begin);
    skip_blanks();
    if (i >= n || text[i] != '=') continue;
    ++i;
    skip_blanks();

    const std::size_t value_begin = i;
    const bool quoted = i < n && text[i] == '\'';
    if (quoted) ++i;
    std::string value;
    while (i < n) {
      if (text[i] == '\\') {
        if (++i < n) value.push_back(text[i++]);
      } else if (quoted ? text[i] == '\'' : is_space(text[i])) {
        if (quoted) ++i;
        break;
      } else {
        value.push_back(text[i++]);
      }
    }
    if (is_secret_key(key)) {
      add_secret(text, base, value_begin, i, std::move(value), out);
    } else if (is_dbname_key(key)) {
      add_nested(text, base, value_begin, i, value, depth, out);
    }
  }
}

// Both readings: an address with a scheme is read as a URL, and every address also as a
// key/value string, which finds nothing in a URL unless blanks split it (libpq then reads it as
// key/value words and quotes them in its refusal).
void find_secrets(std::string_view address, std::optional<std::size_t> base, int depth,
                  std::vector<Secret>& out) {
  if (const std::size_t scheme_end = scheme_length(address); scheme_end > 0) {
    find_url_secrets(address, scheme_end, base, depth, out);
  }
  find_keyword_secrets(address, base, depth, out);
}

std::vector<Secret> secrets_of_address(std::string_view address) {
  std::vector<Secret> secrets;
  find_secrets(address, std::size_t{0}, 0, secrets);
  return secrets;
}

// ---- Keys

bool is_token_char(char c) {
  return is_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string display_url(std::string_view url) {
  const CalledUrl layout = layout_of_called_url(url);
  const std::string_view shown = url.substr(0, std::min(layout.query, layout.fragment));
  if (layout.userinfo == kNone) return std::string(shown);
  std::string text(shown.substr(0, layout.userinfo));
  text += shown.substr(layout.host);
  return text;
}

std::string scrub_url_secrets(std::string_view text, std::string_view url) {
  const CalledUrl layout = layout_of_called_url(url);
  std::vector<Secret> secrets;
  const auto add = [&](std::size_t begin, std::size_t end) {
    add_secret(url, std::size_t{0}, begin, end, percent_decode(url.substr(begin, end - begin)),
               secrets);
  };
  if (layout.userinfo != kNone) add(layout.userinfo, layout.host - 1);
  if (layout.query != kNone) add(layout.query + 1, std::min(layout.fragment, url.size()));
  if (layout.fragment != kNone) add(layout.fragment + 1, url.size());
  return hide_occurrences(text, std::move(secrets));
}

std::string display_address(std::string_view address) {
  return hide_spans(address, secrets_of_address(address));
}

std::string scrub_address_secrets(std::string_view text, std::string_view address) {
  return hide_occurrences(text, secrets_of_address(address));
}

std::string scrub_token(std::string_view text, std::string_view secret) {
  if (secret.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t written = 0;
  std::size_t at = text.find(secret);
  while (at != kNone) {
    const std::size_t end = at + secret.size();
    if ((at == 0 || !is_token_char(text[at - 1])) &&
        (end == text.size() || !is_token_char(text[end]))) {
      out.append(text.substr(written, at - written));
      out.append(kRedacted);
      written = end;
      at = text.find(secret, end);
    } else {
      at = text.find(secret, at + 1);
    }
  }
  out.append(text.substr(written));
  return out;
}

}  // namespace kovra::util
