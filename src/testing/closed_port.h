#pragma once

// A loopback port where nothing listens, for tests of connections that are refused.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kovra::testing {

// Bound but never listening, so that connections to it are refused, and held for as long as the
// object lives, so that no server of a test running beside it can take the port in between (as
// it could the port of a server that was started and stopped to find one).
class ClosedPort {
 public:
  // Throws std::runtime_error when no port can be reserved.
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("cannot reserve a loopback port");
    }
    port_ = ntohs(address.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  // "{scheme}://127.0.0.1:{port}".
  std::string endpoint(std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }
  // The endpoint with `path` after it.
  std::string url(std::string_view path) const { return endpoint() + std::string(path); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace kovra::testing
