#pragma once

// The payload of a gateway token, once its signature and registered claims were verified.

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

}  // namespace kovra::gateway::filters
