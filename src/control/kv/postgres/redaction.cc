#include "control/kv/postgres/redaction.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "util/text.h"

namespace kovra::control::kv::postgres {
namespace {

// How deep dbname values that are themselves addresses are followed (libpq expands one level;
// a little more costs nothing).
constexpr int kMaxNesting = 3;

constexpr std::size_t kNoPosition = std::string_view::npos;

struct Secret {
  // The span of the secret in the outermost address as written, or kNoPosition when it sits in
  // a nested address whose text was decoded first.
  std::size_t begin = kNoPosition;
  std::size_t end = kNoPosition;
  std::string raw;      // as written
  std::string decoded;  // percent-decoded (URL) or unescaped (key/value)
};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_secret_key(std::string_view key) {
  const std::string lower = util::ascii_lower(key);
  return lower == "password" || lower == "sslpassword";
}

bool is_dbname_key(std::string_view key) { return util::ascii_lower(key) == "dbname"; }

// The length of a "postgresql://" or "postgres://" prefix (any letter case), else 0.
std::size_t uri_prefix_length(std::string_view text) {
  for (const std::string_view prefix : {"postgresql://", "postgres://"}) {
    if (text.size() >= prefix.size() &&
        util::ascii_lower(text.substr(0, prefix.size())) == prefix) {
      return prefix.size();
    }
  }
  return 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%" and two hex digits become that byte; anything else stays as written.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool looks_like_address(std::string_view text) {
  return uri_prefix_length(text) > 0 || text.find('=') != std::string_view::npos;
}

void find_secrets(std::string_view address, std::optional<std::size_t> base, int depth,
                  std::vector<Secret>& out);

// A secret value at [begin, end) of `address`.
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

// The password of the userinfo and the secret query parameters of a URL. The userinfo ends at
// the last "@" before the query, so an unencoded "@" or "/" in a password stays hidden.
void find_url_secrets(std::string_view url, std::size_t prefix, std::optional<std::size_t> base,
                      int depth, std::vector<Secret>& out) {
  const std::size_t query = url.find('?', prefix);
  const std::size_t authority_end = query == std::string_view::npos ? url.size() : query;
  const std::size_t at = url.substr(0, authority_end).rfind('@');
  if (at != std::string_view::npos && at >= prefix) {
    const std::size_t colon = url.find(':', prefix);
    if (colon < at) {
      add_secret(url, base, colon + 1, at, percent_decode(url.substr(colon + 1, at - colon - 1)),
                 out);
    }
  }
  if (query == std::string_view::npos) return;

  std::size_t start = query + 1;
  while (start <= url.size()) {
    std::size_t stop = url.find('&', start);
    if (stop == std::string_view::npos) stop = url.size();
    const std::string_view parameter = url.substr(start, stop - start);
    if (const std::size_t equals = parameter.find('='); equals != std::string_view::npos) {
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
    std::string value;
    if (i < n && text[i] == '\'') {
      ++i;
      while (i < n) {
        if (text[i] == '\\') {
          if (++i < n) value.push_back(text[i++]);
        } else if (text[i] == '\'') {
          ++i;
          break;
        } else {
          value.push_back(text[i++]);
        }
      }
    } else {
      while (i < n && !is_space(text[i])) {
        if (text[i] == '\\') {
          if (++i < n) value.push_back(text[i++]);
        } else {
          value.push_back(text[i++]);
        }
      }
    }
    if (is_secret_key(key)) {
      add_secret(text, base, value_begin, i, std::move(value), out);
    } else if (is_dbname_key(key)) {
      add_nested(text, base, value_begin, i, value, depth, out);
    }
  }
}

void find_secrets(std::string_view address, std::optional<std::size_t> base, int depth,
                  std::vector<Secret>& out) {
  if (const std::size_t prefix = uri_prefix_length(address); prefix > 0) {
    find_url_secrets(address, prefix, base, depth, out);
  } else {
    find_keyword_secrets(address, base, depth, out);
  }
}

std::vector<Secret> secrets_of(std::string_view address) {
  std::vector<Secret> secrets;
  find_secrets(address, std::size_t{0}, 0, secrets);
  return secrets;
}

}  // namespace

std::string redact_database_url(std::string_view address) {
  std::vector<Secret> secrets = secrets_of(address);
  std::erase_if(secrets, [](const Secret& s) { return s.begin == kNoPosition; });
  std::sort(secrets.begin(), secrets.end(),
            [](const Secret& a, const Secret& b) { return a.begin < b.begin; });

  std::string out;
  out.reserve(address.size());
  std::size_t written = 0;
  for (const Secret& secret : secrets) {
    if (secret.begin < written) continue;  // inside a span already hidden
    out.append(address.substr(written, secret.begin - written));
    out.append(kRedacted);
    written = secret.end;
  }
  out.append(address.substr(written));
  return out;
}

std::string redact_secrets(std::string_view text, std::string_view address) {
  std::vector<std::string> needles;
  for (Secret& secret : secrets_of(address)) {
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
    bool hidden = false;
    for (const std::string& needle : needles) {
      if (text.compare(i, needle.size(), needle) == 0) {
        out.append(kRedacted);
        i += needle.size();
        hidden = true;
        break;
      }
    }
    if (!hidden) out.push_back(text[i++]);
  }
  return out;
}

}  // namespace kovra::control::kv::postgres
