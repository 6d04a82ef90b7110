#pragma once

// A fixture for tests of the kovra_node binary against a model service of the test's own: the
// node on SQLite beside its own broker (fake_model_node_config), its ports on 127.0.0.1, a gRPC
// stub to it, and the turns of one agent's sessions as a client sees them. The node is stopped
// with SIGINT after each test and must exit 0. The target defines KOVRA_NODE_BINARY.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "kovra/events/events.pb.h"
#include "kovra/gateway/gateway_service.grpc.pb.h"
#include "support/node_process.h"
#include "testing/child_process.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace kovra::testing {

class FakeModelNodeTest : public ::testing::Test {
 protected:
  static constexpr std::chrono::seconds kStartLimit{30};
  static constexpr std::chrono::seconds kCallLimit{30};
  static constexpr std::chrono::seconds kTurnLimit{120};

  // `model` answers the node's model requests; `ns` and `agent` are those of turn() and
  // session_status(); `env` is added to the node's environment.
  FakeModelNodeTest(HttpTestServer::Handler model, std::string ns, std::string agent,
                    NodeEnv env = {});

  void SetUp() override;
  void TearDown() override;

  static std::unique_ptr<grpc::ClientContext> context(std::chrono::seconds limit);

  // Creates the agent (fake_model_agent_request with `system_prompt`, naming `mcp_servers` in
  // order) and a session of it. Gives the session's id; empty, after a test failure, when a call
  // fails.
  std::string create_session(const std::string& system_prompt,
                             const std::vector<std::string>& mcp_servers = {});

  // Sends `text` into the session and gives the turn's last event: its answer or its error. The
  // watcher that waits for it reads every event.
  std::optional<events::SessionMessagePartEvent> turn(const std::string& session_id,
                                                      const std::string& text);
  // The session's status as GetSession answers it, without its messages; empty when the call
  // fails.
  std::string session_status(const std::string& session_id);

  const std::string ns_;
  const std::string agent_;
  TempDir dir_;
  std::filesystem::path config_path_ = dir_.path() / "kovra.yaml";
  HttpTestServer model_;
  std::uint16_t port_ = 0;
  std::optional<ChildProcess> node_;
  std::unique_ptr<gateway::GatewayService::Stub> stub_;

 private:
  NodeEnv env_;
};

}  // namespace kovra::testing
