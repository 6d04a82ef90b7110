// What the node binary's stop does to the messages it acknowledged: one turn runs against a
// model service on 127.0.0.1 that stalls, a second session's message waits behind it (dispatch
// concurrency 1), and then the node is stopped in order (SIGTERM) or killed (SIGKILL). Once a
// node runs on the same data again, no session is left "PROCESSING": the waiting message has an
// error reply, and both sessions take new messages at once.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
using testing::HttpTestReply;
using testing::HttpTestRequest;

constexpr auto kStartLimit = 30s;
constexpr auto kCallLimit = 20s;
// How long a restarted node may take to free the locks of the one that was killed: the killed
// node's liveness record expires three intervals (of 1 s here) after its last renewal.
constexpr auto kFreeLimit = 60s;
constexpr const char* kNs = "default";
constexpr const char* kAgent = "clerk";
const std::string kStoppedReply = "Error: The node stopped before this message was handled.";

std::string token_chunk(const std::string& text) {
  return "data: " + nlohmann::json{{"choices", {{{"delta", {{"content", text}}}}}}}.dump() + "\n\n";
}

// Streams "Working" and then stalls: the turn runs until something stops it.
HttpTestReply stalling_model(const HttpTestRequest&) {
  HttpTestReply reply =
      HttpTestReply::sse(token_chunk("Working") + token_chunk(" never") + "data: [DONE]\n\n");
  reply.stall_after = token_chunk("Working").size();
  return reply;
}

class NodeStopTest : public ::testing::Test {
 protected:
  NodeStopTest() {
    fs::create_directories(dir_.path() / "data");
    std::ofstream(config_path_) << testing::fake_model_node_config(model_.url("/v1"));
  }

  void start() {
    // On port 0 the node binds ports the kernel picks, and says which the gRPC one is.
    const testing::NodeEnv env = {{"KOVRA_CONFIG_PATH", config_path_.string()},
                                  {"GRPC_ADDR", "127.0.0.1:0"},
                                  {"GATEWAY_UI_ADDR", "127.0.0.1:0"},
                                  {"KOVRA_WORKER_SESSION_CONCURRENCY", "1"},
                                  {"KOVRA_NODE_LIVENESS_INTERVAL_SECONDS", "1"},
                                  {"OPENAI_BASE_URL", std::nullopt},
                                  {"NOVITA_BASE_URL", std::nullopt}};
    node_.emplace(testing::node_binary_options(KOVRA_NODE_BINARY, env, dir_.path()));
    const std::optional<std::uint16_t> port = testing::listening_grpc_port(*node_, kStartLimit);
    ASSERT_TRUE(port) << node_->stdout_text() << node_->stderr_text();
    port_ = *port;
    ASSERT_TRUE(testing::connects_within(port_, kStartLimit)) << node_->stdout_text();
    ASSERT_TRUE(node_->wait_for_stdout("session_dispatch", kStartLimit)) << node_->stdout_text();
    stub_ =
        GatewayService::NewStub(grpc::CreateChannel(address(), grpc::InsecureChannelCredentials()));
  }

  void TearDown() override {
    if (!node_) return;
    node_->send_signal(SIGINT);
    EXPECT_EQ(node_->wait(kStartLimit), 0) << node_->stdout_text() << node_->stderr_text();
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  template <typename Request, typename Response>
  grpc::Status call(grpc::Status (GatewayService::Stub::*method)(grpc::ClientContext*,
                                                                 const Request&, Response*),
                    const Request& request, Response* response) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kCallLimit);
    return ((*stub_).*method)(&context, request, response);
  }

  template <typename Request, typename Response>
  Response ok(grpc::Status (GatewayService::Stub::*method)(grpc::ClientContext*, const Request&,
                                                           Response*),
              const Request& request) {
    Response response;
    const grpc::Status status = call(method, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message() << "\n"
                             << node_->stdout_text();
    return response;
  }

  std::string create_session() {
    gateway::CreateSessionRequest request;
    request.set_ns(kNs);
    request.set_agent(kAgent);
    return ok(&GatewayService::Stub::CreateSession, request).session_id();
  }

  grpc::Status send(const std::string& session_id, const std::string& text) {
    gateway::SendMessageRequest request;
    request.set_ns(kNs);
    request.set_agent(kAgent);
    request.set_session_id(session_id);
    request.set_message(text);
    gateway::SendMessageResponse response;
    return call(&GatewayService::Stub::SendMessage, request, &response);
  }

  gateway::SessionResponse get_session(const std::string& session_id) {
    gateway::GetSessionRequest request;
    request.set_ns(kNs);
    request.set_agent(kAgent);
    request.set_session_id(session_id);
    return ok(&GatewayService::Stub::GetSession, request);
  }

  // Waits, within kFreeLimit, until the session is no longer "PROCESSING"; its last state.
  gateway::SessionResponse wait_until_free(const std::string& session_id) {
    const auto deadline = std::chrono::steady_clock::now() + kFreeLimit;
    gateway::SessionResponse session = get_session(session_id);
    while (session.status() == "PROCESSING" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);  // polls the node's state, no ordering
      session = get_session(session_id);
    }
    return session;
  }

  testing::TempDir dir_;
  fs::path config_path_ = dir_.path() / "kovra.yaml";
  testing::HttpTestServer model_{stalling_model};
  std::uint16_t port_ = 0;
  std::optional<testing::ChildProcess> node_;
  std::unique_ptr<GatewayService::Stub> stub_;
};

// The last part of a session's last assistant message, "" when it has none.
std::string last_reply(const gateway::SessionResponse& session) {
  for (int i = session.messages_size() - 1; i >= 0; --i) {
    const records::SessionMessage& message = session.messages(i);
    if (message.role() == 2 && message.parts_size() > 0) {
      return message.parts(message.parts_size() - 1).content();
    }
  }
  return "";
}

TEST_F(NodeStopTest, AcknowledgedMessagesAreAnsweredAndNoLockOutlivesTheNode) {
  const struct {
    const char* name;
    int signal;
    // The last part of the reply of the turn that ran: after an orderly stop, the error that
    // the stop cut it short (its partial text before it); after a kill, the error reply of the
    // node that freed its lock.
    std::string running_reply;
  } cases[] = {
      {"an orderly stop", SIGTERM, "Error: The node stopped during this reply."},
      {"a kill", SIGKILL, kStoppedReply},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    if (HasFatalFailure()) return;
    const gateway::CreateAgentRequest create_agent =
        testing::fake_model_agent_request(kNs, kAgent, "Be brief.");
    grpc::Status created;
    {
      gateway::AgentResponse response;
      created = call(&GatewayService::Stub::CreateAgent, create_agent, &response);
    }
    ASSERT_TRUE(created.ok() || created.error_code() == grpc::StatusCode::ALREADY_EXISTS)
        << created.error_message();

    const std::string running = create_session();
    const std::string waiting = create_session();
    const std::size_t asked = model_.request_count();
    ASSERT_TRUE(send(running, "Work slowly.").ok());
    ASSERT_TRUE(model_.wait_for_requests(asked + 1, kStartLimit)) << node_->stdout_text();
    // The turn has its partial text once the node has read the model's first chunk: the line is
    // logged in the step that hands the chunk's token to the turn. That the model got the request
    // does not say so yet, and a stop that came first would leave the turn without text.
    ASSERT_TRUE(node_->wait_for_stdout("OpenAI-compatible LLM stream first chunk", kStartLimit))
        << node_->stdout_text();
    // Acknowledged, and queued behind the running turn.
    ASSERT_TRUE(send(waiting, "Me too.").ok());
    EXPECT_EQ(get_session(waiting).status(), "PROCESSING");

    node_->send_signal(c.signal);
    const std::optional<int> status = node_->wait(kStartLimit);
    ASSERT_TRUE(status.has_value()) << "the node did not end";
    if (c.signal == SIGTERM) EXPECT_EQ(*status, 0) << node_->stderr_text();
    node_.reset();

    start();
    if (HasFatalFailure()) return;
    const gateway::SessionResponse was_running = wait_until_free(running);
    const gateway::SessionResponse was_waiting = wait_until_free(waiting);
    EXPECT_EQ(was_running.status(), "IDLE");
    EXPECT_EQ(was_waiting.status(), "IDLE");
    EXPECT_EQ(last_reply(was_running), c.running_reply);
    EXPECT_EQ(last_reply(was_waiting), kStoppedReply);
    // The model never saw the waiting message.
    EXPECT_EQ(model_.request_count(), asked + 1);

    // Both sessions take the next message at once.
    EXPECT_TRUE(send(waiting, "Again.").ok());
    EXPECT_TRUE(send(running, "Again.").ok());
    node_->send_signal(SIGINT);
    EXPECT_EQ(node_->wait(kStartLimit), 0) << node_->stderr_text();
    node_.reset();
  }
}

}  // namespace
}  // namespace kovra
