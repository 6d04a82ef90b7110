#pragma once

// The parts of a listening address as the settings write it.

#include <optional>
#include <string_view>

namespace kovra::util {

struct HostPort {
  std::string_view host;   // without the brackets of "[v6]"
  std::string_view port;   // as written; may be empty or not a number
  bool bracketed = false;  // written as "[host]:port"
};

// Splits "host:port" at its last colon, or "[host]:port" at its brackets; nullopt for a text
// with no colon, or with an opening bracket not closed right before a colon. Checks neither the
// host nor the port: "::1:80" gives host "::1" and port "80".
std::optional<HostPort> split_host_port(std::string_view address) noexcept;

}  // namespace kovra::util
