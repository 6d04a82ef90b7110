#pragma once

// The real kovra_node binary as a test starts it, and the loopback ports it listens on.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "testing/child_process.h"

namespace kovra::testing {

using NodeEnv = std::map<std::string, std::optional<std::string>>;

// Whether the node (or a library it uses) reads the variable `name`. A test hands the node only
// the ones it names itself, whatever the environment of the test run holds.
bool read_by_the_node(std::string_view name);

// How to start `binary` in `working_directory`: with the test run's environment less every
// variable the node reads, plus NO_COLOR and `env` (which may also unset).
ChildProcess::Options node_binary_options(const std::string& binary, const NodeEnv& env,
                                          const std::filesystem::path& working_directory);

inline ChildProcess start_node_binary(const std::string& binary, const NodeEnv& env,
                                      const std::filesystem::path& working_directory) {
  return ChildProcess(node_binary_options(binary, env, working_directory));
}

// A listening TCP socket on 127.0.0.1 and a port the kernel chose.
class TcpListener {
 public:
  TcpListener();
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 that nothing listened on a moment ago.
std::uint16_t free_port();

// Whether a TCP connection to 127.0.0.1:`port` succeeds within `limit`, trying again while it
// is refused.
bool connects_within(std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace kovra::testing
