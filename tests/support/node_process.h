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
#include "testing/h2_client.h"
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
// variable the node reads, plus NO_COLOR and `env` (which may also unset). A report of an
// ownership fault on its standard error fails the test (ChildProcess::Options::forbidden_stderr).
ChildProcess::Options node_binary_options(const std::string& binary, const NodeEnv& env,
                                          const std::filesystem::path& working_directory);

// The port that the node's gRPC port listens on, as the node says once it listens ("gRPC Gateway
// listening on: {address}"); nullopt when the node ends or `limit` passes first. Given port 0
// (GRPC_ADDR=127.0.0.1:0), the node listens on one the kernel picks, which no other test can
// take before the node binds it, as it could a free port picked for the node ahead of its start.
std::optional<std::uint16_t> listening_grpc_port(ChildProcess& node,
                                                 std::chrono::milliseconds limit);

inline ChildProcess start_node_binary(const std::string& binary, const NodeEnv& env,
                                      const std::filesystem::path& working_directory) {
  return ChildProcess(node_binary_options(binary, env, working_directory));
}

}  // namespace kovra::testing
