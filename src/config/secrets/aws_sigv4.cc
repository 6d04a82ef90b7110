/*
 * Builds the Authorization header value in stages: the request is written in one canonical form,
 * that form is hashed into the string to sign, and a key derived for the day, region and service
 * signs it. sigv4_authorization runs the whole chain, and the other functions are its steps. No
 * state is kept between calls, but the same date, region and service must go into both the scope
 * and the key, or the signature will not match.
 */
#include "config/secrets/aws_sigv4.h"

#include <algorithm>

#include <openssl/evp.h>

#include "security/jwt.h"
#include "util/error.h"
#include "util/text.h"

namespace kovra::config::secrets {
namespace {

// Used both as the first line of the string to sign and as the first word of the header value,
// which must agree.
constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // A plain char may be signed, and a byte from 0x80 up would then give a negative index. As
    // unsigned, 0xAF gives index 10 and then 15, written "af".
    const auto byte = static_cast<unsigned char>(c);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
  }
  return out;
}

// RFC 3986 percent-encoding of everything but the unreserved characters (and "/" when kept),
// with upper-case hex digits, as SigV4 prescribes.
std::string uri_encode(std::string_view text, bool keep_slash) {
  return util::percent_encode(text, keep_slash ? "/" : "");
}

// Trimmed, with every inner run of blanks made one space.
std::string canonical_header_value(std::string_view value) {
  std::string out;
  bool blank = false;
  for (const char c : value) {
    if (c == ' ' || c == '\t') {
      // A blank is only remembered here and written before the next other character. Leading
      // blanks are dropped because `out` is still empty, trailing ones because nothing follows: "
      // a \t b " becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

struct CanonicalHeaders {
  std::string lines;         // "name:value\n" each
  std::string signed_names;  // "a;b;c"
};

// Names are lower-cased before the search, so "X-A" and "x-a" count as one header.
CanonicalHeaders canonical_headers(const net::Headers& headers) {
  std::vector<std::pair<std::string, std::string>> sorted;
  for (const auto& header : headers) {
    const std::string name = util::ascii_lower(header.name);
    const std::string value = canonical_header_value(header.value);
    // A repeated header is signed once, its values joined by commas in the order given.
    const auto same = std::find_if(sorted.begin(), sorted.end(),
                                   [&](const auto& entry) { return entry.first == name; });
    if (same != sorted.end()) {
      same->second += "," + value;
    } else {
      sorted.emplace_back(name, value);
    }
  }
  // Sorting comes after the joining, so repeated values keep their given order. Names are unique
  // by now, so they alone decide the order.
  std::sort(sorted.begin(), sorted.end());
  CanonicalHeaders result;
  for (const auto& [name, value] : sorted) {
    result.lines += name + ":" + value + "\n";
    if (!result.signed_names.empty()) result.signed_names += ';';
    result.signed_names += name;
  }
  return result;
}

}  // namespace

std::string amz_date(util::Micros time) {
  // "YYYY-MM-DDTHH:MM:SS.ffffffZ" -> "YYYYMMDDTHHMMSSZ"
  const std::string text = util::format_rfc3339_micros(time);
  // The offsets step over the "-" and ":" separators, and the fraction of a second is cut off, not
  // rounded.
  return text.substr(0, 4) + text.substr(5, 2) + text.substr(8, 2) + "T" + text.substr(11, 2) +
         text.substr(14, 2) + text.substr(17, 2) + "Z";
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // EVP_Digest returns 1 on success and sets `length` to the 32 bytes of SHA-256, which become 64
  // hex digits.
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw Error("SHA-256 failed");
  }
  return hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string sigv4_canonical_request(const SigV4Request& request) {
  std::vector<std::pair<std::string, std::string>> query;
  for (const auto& [name, value] : request.query) {
    query.emplace_back(uri_encode(name, false), uri_encode(value, false));
  }
  // Sorted after encoding, because SigV4 orders the encoded names; encoding can change the order
  // of two characters. Equal names are ordered by their values.
  std::sort(query.begin(), query.end());
  std::string canonical_query;
  for (const auto& [name, value] : query) {
    if (!canonical_query.empty()) canonical_query += '&';
    canonical_query += name + "=" + value;
  }
  // The path arrives encoded, so its "%" is encoded again: "/a%20b" becomes "/a%2520b". An empty
  // path is signed as "/".
  const std::string path = request.path.empty() ? "/" : uri_encode(request.path, true);
  const CanonicalHeaders headers = canonical_headers(request.headers);
  // `headers.lines` already ends with a line end, so the one added here makes the blank line that
  // SigV4 requires before the signed names.
  return request.method + "\n" + path + "\n" + canonical_query + "\n" + headers.lines + "\n" +
         headers.signed_names + "\n" + sha256_hex(request.payload);
}

std::string sigv4_string_to_sign(std::string_view amz_date, std::string_view scope,
                                 std::string_view canonical_request) {
  std::string text(kAlgorithm);
  text += '\n';
  text += amz_date;
  text += '\n';
  text += scope;
  text += '\n';
  text += sha256_hex(canonical_request);
  return text;
}

std::string sigv4_signing_key(std::string_view secret_access_key, std::string_view date,
                              std::string_view region, std::string_view service) {
  const std::string secret = "AWS4" + std::string(secret_access_key);
  // Each step's raw output, not its hex form, is the key of the next HMAC. The order of date,
  // region and service is fixed by SigV4, and changing any of them gives another key.
  const std::string date_key = security::jwt::hmac_sha256(secret, date);
  const std::string region_key = security::jwt::hmac_sha256(date_key, region);
  const std::string service_key = security::jwt::hmac_sha256(region_key, service);
  return security::jwt::hmac_sha256(service_key, "aws4_request");
}

std::string sigv4_authorization(const SigV4Request& request, const AwsCredentials& credentials,
                                std::string_view region, std::string_view service,
                                std::string_view amz_date) {
  // The first eight characters, "YYYYMMDD", feed both the scope and the key, so the two cannot
  // name different days around midnight.
  const std::string_view date = amz_date.substr(0, 8);
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", date, region, service);
  const std::string to_sign =
      sigv4_string_to_sign(amz_date, scope, sigv4_canonical_request(request));
  const std::string key = sigv4_signing_key(credentials.secret_access_key, date, region, service);
  const std::string signature = hex(security::jwt::hmac_sha256(key, to_sign));
  // The signed names are computed again from the same headers by the same function, so they match
  // the list inside the canonical request.
  return fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kAlgorithm,
                     credentials.access_key_id, scope,
                     canonical_headers(request.headers).signed_names, signature);
}

}  // namespace kovra::config::secrets
