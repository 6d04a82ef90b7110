#pragma once

// The request headers of an MCP connection over HTTP: only Authorization is accepted, and its
// value must name a bearer token.

#include <optional>
#include <string>
#include <string_view>

#include "connectors/mcp/connection_config.h"

namespace kovra::connectors::mcp {

// Succeeds when every name of `headers` equals "authorization" ignoring ASCII case; otherwise
// throws kovra::Error "Unsupported HTTP header '{}' for MCP transport; only Authorization is
// currently supported" naming the first other name.
void validate_http_headers(const HeaderMap& headers);

// The value of the first header whose name equals "authorization" ignoring ASCII case.
std::optional<std::string> authorization_header(const HeaderMap& headers);

// The bearer token of the Authorization header, or nullopt when there is none. The value is
// trimmed; when it holds a space, the word before the first space must be "bearer" in any letter
// case and the rest, trimmed, is the token; a value without a space is the token itself.
// Throws kovra::Error "Authorization header cannot be empty", "Unsupported Authorization scheme
// '{}' for MCP transport; only Bearer is supported" or "Authorization Bearer token cannot be
// empty".
std::optional<std::string> authorization_bearer_token(const HeaderMap& headers);

// Whether the header `value` names the media type `expected`: only tabs and visible ASCII, and
// its part before the first ";", trimmed, equal to `expected` ignoring ASCII case.
bool content_type_matches(std::string_view value, std::string_view expected);

}  // namespace kovra::connectors::mcp
