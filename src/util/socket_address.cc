/*
 * Splits an address without allocating: both parts are views into the caller's text, which must
 * outlive them.
 */
#include "util/socket_address.h"

namespace kovra::util {

std::optional<HostPort> split_host_port(std::string_view address) noexcept {
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return std::nullopt;
    }
    // In "[::1]:80" `close` is 4: the host is 3 characters from 1, the port starts at 6.
    return HostPort{address.substr(1, close - 1), address.substr(close + 2), true};
  }
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return HostPort{address.substr(0, colon), address.substr(colon + 1), false};
}

}  // namespace kovra::util
