/*
 * Decides which headers a connection may carry and draws the bearer token out of them, and
 * compares media types for replies. Names, schemes and media types are compared without regard to
 * ASCII case, while the token keeps its case.
 */
#include "connectors/mcp/headers.h"

#include <algorithm>

#include <boost/algorithm/string/predicate.hpp>

#include "util/error.h"
#include "util/text.h"

namespace kovra::connectors::mcp {
namespace {

bool is_authorization(std::string_view name) {
  return boost::algorithm::iequals(name, "authorization");
}

// Header values come from manifests (valid UTF-8) but are trimmed safely whatever they hold.
std::string_view trim_value(std::string_view value) {
  if (util::is_valid_utf8(value)) return util::trim(value);
  const auto first = value.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  // For " ab " the first kept index is 1 and the last is 2, so the length is 2 - 1 + 1 = 2.
  return value.substr(first, value.find_last_not_of(" \t\r\n") - first + 1);
}

bool is_visible_ascii_or_tab(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

}  // namespace

void validate_http_headers(const HeaderMap& headers) {
  for (const auto& [name, value] : headers) {
    if (!is_authorization(name)) {
      throw Error(
          "Unsupported HTTP header '{}' for MCP transport; only Authorization is currently "
          "supported",
          name);
    }
  }
}

std::optional<std::string> authorization_header(const HeaderMap& headers) {
  // The map's keys are case-sensitive, so two spellings can both be present; "AUTHORIZATION" sorts
  // before "authorization" and its value is the one returned.
  for (const auto& [name, value] : headers) {
    if (is_authorization(name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> authorization_bearer_token(const HeaderMap& headers) {
  const std::optional<std::string> header = authorization_header(headers);
  if (!header) return std::nullopt;
  const std::string_view value = trim_value(*header);
  if (value.empty()) throw Error("Authorization header cannot be empty");
  const auto space = value.find(' ');
  if (space == std::string_view::npos) return std::string(value);
  const std::string_view scheme = value.substr(0, space);
  if (!boost::algorithm::iequals(scheme, "bearer")) {
    throw Error("Unsupported Authorization scheme '{}' for MCP transport; only Bearer is supported",
                scheme);
  }
  // The rest is trimmed again because several spaces may follow the scheme: "bearer  abc" splits
  // at index 6, leaving " abc".
  const std::string_view token = trim_value(value.substr(space + 1));
  if (token.empty()) throw Error("Authorization Bearer token cannot be empty");
  return std::string(token);
}

bool content_type_matches(std::string_view value, std::string_view expected) {
  // The parameters are tested too, so a bad byte after the ";" also refuses the value.
  if (!is_visible_ascii_or_tab(value)) return false;
  std::string_view type = value.substr(0, value.find(';'));
  const auto first = type.find_first_not_of(" \t");
  // Without this return, a blank type would pass npos to substr, which throws out_of_range.
  if (first == std::string_view::npos) return expected.empty();
  type = type.substr(first, type.find_last_not_of(" \t") - first + 1);
  return boost::algorithm::iequals(type, expected);
}

}  // namespace kovra::connectors::mcp
