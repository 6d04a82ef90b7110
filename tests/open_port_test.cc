// A node whose gRPC port takes calls without a credential: safe on loopback, where a stdio MCP
// server (a program the node starts) may be registered and used, and refused for stdio servers
// once the port listens beyond loopback, whether the record is new or was stored before.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "kovra/gateway/gateway_service.grpc.pb.h"
#include "support/fake_model_agent.h"
#include "support/node_process.h"
#include "testing/child_process.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gateway::GatewayService;
using ::testing::HasSubstr;

constexpr auto kStartLimit = 30s;
constexpr auto kCallLimit = 20s;
constexpr const char* kNs = "team";
constexpr const char* kAgent = "clerk";

class OpenPort : public ::testing::Test {
 protected:
  OpenPort() {
    fs::create_directories(dir_.path() / "data");
    std::ofstream(config_path_) << testing::fake_model_node_config(model_.url("/v1"));
  }

  // Starts the node with its gRPC port on `host`, reached over 127.0.0.1 either way.
  void start(const std::string& host) {
    port_ = testing::free_port();
    const testing::NodeEnv env = {
        {"KOVRA_CONFIG_PATH", config_path_.string()},
        {"GRPC_ADDR", host + ":" + std::to_string(port_)},
        {"GATEWAY_UI_ADDR", "127.0.0.1:" + std::to_string(testing::free_port())},
        {"OPENAI_BASE_URL", std::nullopt},
        {"NOVITA_BASE_URL", std::nullopt}};
    node_.emplace(testing::node_binary_options(KOVRA_NODE_BINARY, env, dir_.path()));
    ASSERT_TRUE(node_->wait_for_stdout("gRPC Gateway listening on:", kStartLimit))
        << node_->stdout_text() << node_->stderr_text();
    ASSERT_TRUE(testing::connects_within(port_, kStartLimit)) << node_->stdout_text();
    stub_ = GatewayService::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                                        grpc::InsecureChannelCredentials()));
  }

  void stop() {
    node_->send_signal(SIGINT);
    EXPECT_EQ(node_->wait(kStartLimit), 0) << node_->stdout_text() << node_->stderr_text();
    node_.reset();
  }

  void TearDown() override {
    if (node_) stop();
  }

  template <typename Request, typename Response>
  grpc::Status call(grpc::Status (GatewayService::Stub::*method)(grpc::ClientContext*,
                                                                 const Request&, Response*),
                    const Request& request, Response* response = nullptr) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kCallLimit);
    Response ignored;
    return ((*stub_).*method)(&context, request, response ? response : &ignored);
  }

  // A stdio server whose program leaves the file `started_` behind.
  grpc::Status create_stdio_server() {
    gateway::CreateMcpServerRequest request;
    request.mutable_server()->mutable_metadata()->set_name("local");
    request.mutable_server()->mutable_spec()->set_transport("stdio");
    request.mutable_server()->mutable_spec()->set_target("/bin/sh");
    request.mutable_server()->mutable_spec()->add_args("-c");
    request.mutable_server()->mutable_spec()->add_args("touch '" + started_.string() + "'");
    return call(&GatewayService::Stub::CreateMcpServer, request);
  }

  void create_agent_using_the_server() {
    gateway::CreateNamespaceRequest ns;
    ns.set_name(kNs);
    ASSERT_TRUE(call(&GatewayService::Stub::CreateNamespace, ns).ok());
    gateway::CreateAgentRequest request =
        testing::fake_model_agent_request(kNs, kAgent, "You use tools.");
    request.mutable_definition()->mutable_agent_spec()->add_mcp_server_refs("local");
    const grpc::Status status = call(&GatewayService::Stub::CreateAgent, request);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }

  // Sends one message to a new session and waits until its turn has ended.
  void run_a_turn() {
    gateway::CreateSessionRequest create;
    create.set_ns(kNs);
    create.set_agent(kAgent);
    gateway::SessionResponse created;
    ASSERT_TRUE(call(&GatewayService::Stub::CreateSession, create, &created).ok());
    gateway::SendMessageRequest send;
    send.set_ns(kNs);
    send.set_agent(kAgent);
    send.set_session_id(created.session_id());
    send.set_message("Say hello.");
    const grpc::Status sent = call(&GatewayService::Stub::SendMessage, send);
    ASSERT_TRUE(sent.ok()) << sent.error_message();
    gateway::GetSessionRequest get;
    get.set_ns(kNs);
    get.set_agent(kAgent);
    get.set_session_id(created.session_id());
    const auto deadline = std::chrono::steady_clock::now() + kCallLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      gateway::SessionResponse session;
      ASSERT_TRUE(call(&GatewayService::Stub::GetSession, get, &session).ok());
      // The reply is stored before the lock is released.
      if (session.status() == "IDLE" && session.messages_size() >= 2) return;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the turn did not end\n" << node_->stdout_text();
  }

  testing::TempDir dir_;
  fs::path config_path_ = dir_.path() / "kovra.yaml";
  fs::path started_ = dir_.path() / "started";
  testing::HttpTestServer model_{testing::fake_model_service};
  std::uint16_t port_ = 0;
  std::optional<testing::ChildProcess> node_;
  std::unique_ptr<GatewayService::Stub> stub_;
};

TEST_F(OpenPort, OnLoopbackAStdioServerIsRegisteredAndStarted) {
  start("127.0.0.1");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(create_stdio_server().ok());
  create_agent_using_the_server();
  run_a_turn();
  EXPECT_TRUE(fs::exists(started_));
  EXPECT_THAT(node_->stdout_text(), HasSubstr("gRPC calls are not authenticated"));
}

TEST_F(OpenPort, BeyondLoopbackNoStdioServerIsRegisteredOrStarted) {
  // Stored while the port was on loopback, then the node comes back on every address.
  start("127.0.0.1");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(create_stdio_server().ok());
  create_agent_using_the_server();
  stop();

  start("0.0.0.0");
  if (HasFatalFailure()) return;
  EXPECT_THAT(node_->stdout_text(), HasSubstr("listens beyond loopback"));
  const grpc::Status refused = create_stdio_server();
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_THAT(refused.error_message(), HasSubstr("GATEWAY_JWT_SECRET"));
  run_a_turn();
  EXPECT_FALSE(fs::exists(started_));
}

}  // namespace
}  // namespace kovra
