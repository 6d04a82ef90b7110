// JSON nested far deeper than the node's bound, from the model service, against the kovra_node
// binary: a reply whose tool-call arguments nest 100,000 deep fails its turn with the bound's
// error, and the same node answers the next message of the session.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kovra/events/events.pb.h"
#include "kovra/gateway/gateway_service.grpc.pb.h"
#include "support/fake_model_agent.h"
#include "support/node_process.h"
#include "testing/async.h"
#include "testing/child_process.h"
#include "testing/http_server.h"
#include "testing/nested_json.h"
#include "testing/temp_dir.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gateway::GatewayService;
using testing::HttpTestReply;
using testing::HttpTestRequest;
using testing::HttpTestServer;

constexpr auto kStartLimit = 30s;
constexpr auto kCallLimit = 20s;
constexpr auto kTurnLimit = 60s;
constexpr const char* kNs = "default";
constexpr const char* kAgent = "deep";
constexpr const char* kDeepPrompt = "Call the tool with deep arguments.";

// The fake model service, except that asked kDeepPrompt it streams one call of knowledge_get
// whose arguments are 100,000 arrays deep (200 KB, well within the reply's byte bound).
HttpTestReply model_service(const HttpTestRequest& request) {
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  const bool deep = body.is_object() && body.contains("messages") &&
                    body["messages"].back().value("content", "") == kDeepPrompt;
  if (!deep) return testing::fake_model_service(request);
  const nlohmann::json call = {
      {"index", 0},
      {"id", "call-1"},
      {"type", "function"},
      {"function",
       {{"name", "knowledge_get"}, {"arguments", testing::nested_json_arrays(100'000)}}}};
  const nlohmann::json chunk = {{"id", "chatcmpl-1"},
                                {"object", "chat.completion.chunk"},
                                {"choices",
                                 {{{"index", 0},
                                   {"delta", {{"role", "assistant"}, {"tool_calls", {call}}}},
                                   {"finish_reason", "tool_calls"}}}}};
  return HttpTestReply::sse("data: " + chunk.dump() + "\n\ndata: [DONE]\n\n");
}

class DeepJson : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(config_path_) << testing::fake_model_node_config(model_.url("/v1"));
    port_ = testing::free_port();
    const testing::NodeEnv env = {
        {"KOVRA_CONFIG_PATH", config_path_.string()},
        {"GRPC_ADDR", "127.0.0.1:" + std::to_string(port_)},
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

  void TearDown() override {
    if (!node_) return;
    node_->send_signal(SIGINT);
    EXPECT_EQ(node_->wait(kStartLimit), 0) << node_->stdout_text() << node_->stderr_text();
  }

  static std::unique_ptr<grpc::ClientContext> context(std::chrono::seconds limit) {
    auto made = std::make_unique<grpc::ClientContext>();
    made->set_deadline(std::chrono::system_clock::now() + limit);
    return made;
  }

  // Sends `text` into the session and gives the turn's last event: its answer or its error.
  std::optional<events::SessionMessagePartEvent> turn(const std::string& session_id,
                                                      const std::string& text) {
    gateway::StreamSessionPartsRequest watch;
    watch.set_ns(kNs);
    watch.set_agent(kAgent);
    watch.set_session_id(session_id);
    auto watch_context = context(kTurnLimit);
    auto parts = stub_->StreamSessionParts(watch_context.get(), watch);
    parts->WaitForInitialMetadata();

    gateway::SendMessageRequest send;
    send.set_ns(kNs);
    send.set_agent(kAgent);
    send.set_session_id(session_id);
    send.set_message(text);
    gateway::SendMessageResponse sent;
    const grpc::Status status = stub_->SendMessage(context(kCallLimit).get(), send, &sent);
    EXPECT_TRUE(status.ok()) << status.error_message() << node_->stdout_text();

    std::optional<events::SessionMessagePartEvent> last;
    events::SessionMessagePartEvent event;
    while (status.ok() && parts->Read(&event)) {
      if (event.kind() == 2 || event.kind() == 3) {
        last = event;
        break;
      }
    }
    watch_context->TryCancel();
    parts->Finish();
    return last;
  }

  // The session's status as GetSession answers it; empty when the call fails.
  std::string session_status(const std::string& session_id) {
    gateway::GetSessionRequest request;
    request.set_ns(kNs);
    request.set_agent(kAgent);
    request.set_session_id(session_id);
    gateway::SessionResponse response;
    const grpc::Status status = stub_->GetSession(context(kCallLimit).get(), request, &response);
    return status.ok() ? response.status() : "";
  }

  testing::TempDir dir_;
  fs::path config_path_ = dir_.path() / "kovra.yaml";
  HttpTestServer model_{model_service};
  std::uint16_t port_ = 0;
  std::optional<testing::ChildProcess> node_;
  std::unique_ptr<GatewayService::Stub> stub_;
};

TEST_F(DeepJson, DeepToolArgumentsFailTheTurnAndTheNodeAnswersTheNextMessage) {
  gateway::AgentResponse agent;
  grpc::Status status =
      stub_->CreateAgent(context(kCallLimit).get(),
                         testing::fake_model_agent_request(kNs, kAgent, "Use tools."), &agent);
  ASSERT_TRUE(status.ok()) << status.error_message();
  gateway::CreateSessionRequest create;
  create.set_ns(kNs);
  create.set_agent(kAgent);
  gateway::SessionResponse session;
  status = stub_->CreateSession(context(kCallLimit).get(), create, &session);
  ASSERT_TRUE(status.ok()) << status.error_message();

  const auto failed = turn(session.session_id(), kDeepPrompt);
  ASSERT_TRUE(failed) << node_->stdout_text() << node_->stderr_text();
  EXPECT_EQ(failed->kind(), 3);
  EXPECT_NE(failed->part().content().find("JSON nested deeper than 128 levels"), std::string::npos)
      << failed->part().content();
  ASSERT_FALSE(node_->wait(0ms)) << "the node died\n" << node_->stderr_text();
  // The turn lets go of the session just after it published its error.
  ASSERT_TRUE(testing::eventually([&] { return session_status(session.session_id()) == "IDLE"; }));

  const auto answered = turn(session.session_id(), "Say hello.");
  ASSERT_TRUE(answered) << node_->stdout_text() << node_->stderr_text();
  EXPECT_EQ(answered->kind(), 2);
  EXPECT_EQ(answered->part().content(), testing::kFakeModelReply);
}

}  // namespace
}  // namespace kovra
