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
#include "testing/http_server.h"

namespace kovra::testing {

using NodeEnv = std::map<std::string, std::optional<std::string>>;

// The configuration of a node on SQLite in `data` beside the file and the local broker, whose one
// model provider, "fake", is the OpenAI-compatible service at `model_base_url`.
std::string fake_model_node_config(const std::string& model_base_url);

// What fake_model_service streams to every chat request, in two pieces.
inline constexpr std::string_view kFakeModelReply = "Hello from the fake model.";

// An OpenAI-compatible model service that streams kFakeModelReply to every chat request (POST
// .../chat/completions) and answers 404 to anything else.
HttpTestReply fake_model_service(const HttpTestRequest& request);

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
