#pragma once

// The payload of a gateway token, once its signature and registered claims were verified, and
// the caller it names.

#include <cstdint>
#include <optional>
#include <string>

namespace kovra::gateway::filters {

struct Claims {
  std::string sub;
  std::string aud;
  std::uint64_t exp = 0;  // seconds since the Unix epoch
  // Scope: an absent (or null) claim confines nothing.
  std::optional<std::string> ns;       // "kovra:ns"
  std::optional<std::string> agent;    // "kovra:agent"
  std::optional<std::string> session;  // "kovra:session"
  std::optional<std::string> channel;  // "kovra:channel"

  friend bool operator==(const Claims&, const Claims&) = default;
};

// A caller whose credentials were accepted, as the interceptor attaches it to the call: the
// verified claims of a bearer token under AuthMode::kJwt, or none for a caller with access to the
// whole node (AuthMode::kNone, a Basic password, a static token, or under kJwt a Basic header
// carrying the JWT secret).
struct Caller {
  std::optional<Claims> claims;

  friend bool operator==(const Caller&, const Caller&) = default;
};

}  // namespace kovra::gateway::filters
