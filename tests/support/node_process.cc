/*
 * Supplies the pieces for running a node process in a test: its config text, its launch options,
 * its port and a canned model service. The functions share no state. A caller saves the config to
 * a file, names that file in the environment it gives node_binary_options, starts the process and
 * passes it to listening_grpc_port.
 */
#include "support/node_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/h2_client.h"
#include "util/task.h"

// POSIX leaves this declaration to the program. It must stay at global scope, since inside the
// namespace it would name another variable.
extern char** environ;

namespace kovra::testing {

// Matches by prefix and case: GRPC_ADDR is covered, OPENAI_BASE_URL is not, so a test must unset a
// name like that itself through `env`.
bool read_by_the_node(std::string_view name) {
  for (const std::string_view prefix :
       {"KOVRA_", "GATEWAY_", "GRPC_", "OTEL_", "GCP_", "GOOGLE_"}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

ChildProcess::Options node_binary_options(const std::string& binary, const NodeEnv& env,
                                          const std::filesystem::path& working_directory) {
  NodeEnv full;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const std::string name(text.substr(0, text.find('=')));
    // nullopt marks the variable for removal; names that don't match are left out of the map.
    if (read_by_the_node(name)) full[name] = std::nullopt;
  }
  full["NO_COLOR"] = "1";
  // Comes after the removals so that it wins: an inherited GRPC_ADDR is first marked unset, then
  // set again if `env` gives it a value.
  for (const auto& [name, value] : env) full[name] = value;
  // The node's tasks are all joined by their owners or given up on purpose: a report of one
  // dropped while it ran fails the test that started the node, whatever else it checks.
  return {.argv = {binary},
          .env = std::move(full),
          .working_directory = working_directory.string(),
          .forbidden_stderr = {std::string(util::kOwnershipFaultReport)}};
}

std::optional<std::uint16_t> listening_grpc_port(ChildProcess& node,
                                                 std::chrono::milliseconds limit) {
  const std::optional<std::string> address =
      node.wait_for_stdout_line("gRPC Gateway listening on: ", limit);
  if (!address) return std::nullopt;
  // The last colon is the one before the port, even in an IPv6 address such as [::1]:50051.
  const std::size_t colon = address->rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::uint16_t port = 0;
  const char* end = address->data() + address->size();
  const auto [stop, error] = std::from_chars(address->data() + colon + 1, end, port);
  // Rejects an empty port, one above 65535 (out of range for the type), trailing text as in
  // "5005x", and 0, which no client can connect to.
  if (error != std::errc() || stop != end || port == 0) return std::nullopt;
  return port;
}

// The indentation inside the raw strings is YAML structure, and the URL goes in unquoted, so it
// must be valid as a plain YAML value.
std::string fake_model_node_config(const std::string& model_base_url) {
  return R"(control_plane:
  database:
    driver: sqlite
    data_dir: data
  message_broker:
    driver: local_socket
default_provider: fake
providers:
  fake:
    type: openai_compatible
    base_url: )" +
         model_base_url +
         R"(
    model: fake-model
    api_key: test-key
)";
}

HttpTestReply fake_model_service(const HttpTestRequest& request) {
  if (request.method != "POST" || !request.path().ends_with("/chat/completions")) {
    return HttpTestReply::json(404, R"({"error":{"message":"no such route"}})");
  }
  // `finish` is JSON null until the last piece, which carries "stop". The blank line after the
  // data ends each server-sent event.
  const auto chunk = [](const nlohmann::json& delta, const nlohmann::json& finish) {
    const nlohmann::json body = {
        {"id", "chatcmpl-1"},
        {"object", "chat.completion.chunk"},
        {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}};
    return "data: " + body.dump() + "\n\n";
  };
  // The two contents joined must equal kFakeModelReply; change them together.
  return HttpTestReply::sse(chunk({{"role", "assistant"}, {"content", "Hello from "}}, nullptr) +
                            chunk({{"content", "the fake model."}}, "stop") + "data: [DONE]\n\n");
}

}  // namespace kovra::testing
