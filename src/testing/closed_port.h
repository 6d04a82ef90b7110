#pragma once

// A loopback port where nothing listens, for tests of connections that are refused.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kovra::testing {

// A TCP socket bound to a loopback port that the kernel picks, and that port. Throws
// std::runtime_error "cannot bind a loopback port: {reason}" when it cannot be had.
struct LoopbackSocket {
  int fd = -1;
  std::uint16_t port = 0;
};
inline LoopbackSocket bind_loopback_socket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const std::string reason = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot bind a loopback port: " + reason);
  }
  return {fd, ntohs(address.sin_port)};
}

// Bound but never listening, so that connections to it are refused, and held for as long as the
// object lives, so that no server of a test running beside it can take the port in between (as
// it could the port of a server that was started and stopped to find one).
class ClosedPort {
 public:
  // Throws what bind_loopback_socket throws.
  ClosedPort() : socket_(bind_loopback_socket()) {}
  ~ClosedPort() { ::close(socket_.fd); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  std::uint16_t port() const noexcept { return socket_.port; }
  // "{scheme}://127.0.0.1:{port}".
  std::string endpoint(std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(socket_.port);
  }
  // The endpoint with `path` after it.
  std::string url(std::string_view path) const { return endpoint() + std::string(path); }

 private:
  LoopbackSocket socket_;
};

}  // namespace kovra::testing
