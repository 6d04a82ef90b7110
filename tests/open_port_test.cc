// A node whose gRPC port takes calls without a credential: safe on loopback, where a stdio MCP
// server (a program the node starts) may be registered and used, and refused for stdio servers
// once the port listens beyond loopback, whether the record is new or was stored before. A stdio
// child never sees the variables the configuration's secrets are read from.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>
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
// The variables the configuration below reads its store's address and its model key from.
constexpr const char* kStoreUrlVariable = "KOVRA_TEST_OPEN_PORT_STORE_URL";
constexpr const char* kModelKeyVariable = "KOVRA_TEST_OPEN_PORT_MODEL_KEY";

// The configuration of fake_model_node_config with both secrets read from the environment.
std::string node_config(const std::string& model_base_url) {
  return fmt::format(R"(control_plane:
  database:
    driver: sqlite
    url:
      source: env
      key: {}
  message_broker:
    driver: local_socket
default_provider: fake
providers:
  fake:
    type: openai_compatible
    base_url: {}
    model: fake-model
    api_key:
      source: env
      key: {}
)",
                     kStoreUrlVariable, model_base_url, kModelKeyVariable);
}

// Whether this host can listen on IPv6 loopback.
bool has_ipv6_loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// How many times `part` occurs in `text`.
std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

class OpenPort : public ::testing::Test {
 protected:
  OpenPort() {
    fs::create_directories(dir_.path() / "data");
    std::ofstream(config_path_) << node_config(model_.url("/v1"));
  }

  // Starts the node with its gRPC port on `host`, reached over `reached_on` (127.0.0.1, [::1]),
  // and its chat port on `chat_host`.
  void start(const std::string& host, const std::string& reached_on = "127.0.0.1",
             const std::string& chat_host = "127.0.0.1") {
    // On port 0 the node binds ports the kernel picks, and says which the gRPC one is.
    const testing::NodeEnv env = {
        {"KOVRA_CONFIG_PATH", config_path_.string()},
        {kStoreUrlVariable, "sqlite://" + (dir_.path() / "data" / "kv.sqlite").string()},
        // A store named by URL gives the broker no data directory: without its own socket the
        // node would share /tmp's with every other node of the suite, and end with whichever
        // hosts it.
        {"KOVRA_LOCAL_SOCKET_PATH", (dir_.path() / "data" / "kovra-broker.sock").string()},
        {kModelKeyVariable, "test-key"},
        {"GRPC_ADDR", host + ":0"},
        {"GATEWAY_UI_ADDR", chat_host + ":0"},
        {"OPENAI_BASE_URL", std::nullopt},
        {"NOVITA_BASE_URL", std::nullopt}};
    node_.emplace(testing::node_binary_options(KOVRA_NODE_BINARY, env, dir_.path()));
    const std::optional<std::uint16_t> port = testing::listening_grpc_port(*node_, kStartLimit);
    ASSERT_TRUE(port) << node_->stdout_text() << node_->stderr_text();
    port_ = *port;
    stub_ = GatewayService::NewStub(grpc::CreateChannel(reached_on + ":" + std::to_string(port_),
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
    context.set_wait_for_ready(true);
    Response ignored;
    return ((*stub_).*method)(&context, request, response ? response : &ignored);
  }

  // A stdio server whose program writes its environment to the file `started_`.
  grpc::Status create_stdio_server() {
    gateway::CreateMcpServerRequest request;
    request.mutable_server()->mutable_metadata()->set_name("local");
    request.mutable_server()->mutable_spec()->set_transport("stdio");
    request.mutable_server()->mutable_spec()->set_target("/bin/sh");
    request.mutable_server()->mutable_spec()->add_args("-c");
    request.mutable_server()->mutable_spec()->add_args("env > '" + started_.string() + "'");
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

TEST_F(OpenPort, OnLoopbackAStdioServerIsStartedWithoutTheConfigurationsSecrets) {
  start("127.0.0.1");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(create_stdio_server().ok());
  create_agent_using_the_server();
  run_a_turn();
  ASSERT_TRUE(fs::exists(started_));
  std::ifstream file(started_);
  const std::string environment((std::istreambuf_iterator<char>(file)),
                                std::istreambuf_iterator<char>());
  EXPECT_THAT(environment, HasSubstr("NO_COLOR="));  // the node's environment otherwise
  EXPECT_THAT(environment, ::testing::Not(HasSubstr(kStoreUrlVariable)));
  EXPECT_THAT(environment, ::testing::Not(HasSubstr("sqlite://")));
  EXPECT_THAT(environment, ::testing::Not(HasSubstr(kModelKeyVariable)));
}

// Whether CreateMcpServer takes a stdio server while calls are not authenticated goes by the
// address the port listens on; either way the start-up warns once that calls are not
// authenticated, and beyond loopback names the risk.
TEST_F(OpenPort, AStdioServerIsRegisteredOnlyOnALoopbackAddress) {
  const struct {
    const char* host;
    const char* reached_on;
    bool accepted;
    bool ipv6;
  } rows[] = {
      {"127.0.0.1", "127.0.0.1", true, false}, {"127.0.0.2", "127.0.0.2", true, false},
      {"[::1]", "[::1]", true, true},          {"0.0.0.0", "127.0.0.1", false, false},
      {"[::]", "[::1]", false, true},
  };
  const bool ipv6 = has_ipv6_loopback();
  for (const auto& row : rows) {
    if (row.ipv6 && !ipv6) continue;
    SCOPED_TRACE(row.host);
    start(row.host, row.reached_on);
    if (HasFatalFailure()) return;
    const grpc::Status status = create_stdio_server();
    if (row.accepted) {
      EXPECT_TRUE(status.ok()) << status.error_message();
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
      EXPECT_THAT(status.error_message(), HasSubstr("gRPC calls are not authenticated"));
      EXPECT_THAT(status.error_message(), HasSubstr("GATEWAY_JWT_SECRET"));
    }
    const std::string log = node_->stdout_text();
    EXPECT_EQ(occurrences(log, "gRPC calls are not authenticated"), 1u) << log;
    EXPECT_EQ(occurrences(log, "listens beyond loopback"), row.accepted ? 0u : 1u) << log;
    stop();
  }
}

// Either port beyond loopback opens the operations to anyone who reaches it: the chat port runs
// turns too, whose tools would start the stdio server.
TEST_F(OpenPort, BeyondLoopbackNoStdioServerIsRegisteredOrStarted) {
  // Stored while both ports were on loopback, then the node comes back with one port on every
  // address.
  start("127.0.0.1");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(create_stdio_server().ok());
  create_agent_using_the_server();
  stop();

  const struct {
    const char* grpc_host;
    const char* chat_host;
    const char* named;
  } rows[] = {
      {"0.0.0.0", "127.0.0.1", "the gRPC port (0.0.0.0:"},
      {"127.0.0.1", "0.0.0.0", "the chat port (0.0.0.0:"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.named);
    start(row.grpc_host, "127.0.0.1", row.chat_host);
    if (HasFatalFailure()) return;
    const std::string log = node_->stdout_text();
    EXPECT_THAT(log, HasSubstr("listens beyond loopback"));
    EXPECT_THAT(log, HasSubstr(row.named));
    const grpc::Status refused = create_stdio_server();
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_THAT(refused.error_message(), HasSubstr(row.named));
    EXPECT_THAT(refused.error_message(), HasSubstr("GATEWAY_JWT_SECRET"));
    run_a_turn();
    EXPECT_FALSE(fs::exists(started_));
    stop();
  }
}

}  // namespace
}  // namespace kovra
