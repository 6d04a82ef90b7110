// What the kovra_node binary holds for peers that read nothing, measured from outside as the
// resident memory of the node's process (VmRSS in /proc): unary answers queued on HTTP/2 streams
// whose window stays 0, and the part events of watchers that never read while turns store large
// tool results. Each grew the node by hundreds of megabytes while nothing bounded it in bytes.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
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
#include "testing/grpc_message_frames.h"
#include "testing/h2_client.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gateway::GatewayService;
using testing::H2Client;
using testing::HttpTestReply;
using testing::HttpTestRequest;
using testing::HttpTestServer;

constexpr auto kStartLimit = 30s;
constexpr auto kCallLimit = 30s;
constexpr auto kTurnLimit = 120s;
constexpr const char* kNs = "default";
constexpr const char* kAgent = "reader";
constexpr const char* kReadPrompt = "Read the big artifact five times.";
constexpr const char* kArtifactPath = "big.md";
constexpr std::uint32_t kEnhanceYourCalm = 11;
// The growth the node may show: far below what it grew by without the bounds (+1,436 MB for the
// answers, +501 MB for the watchers), far above what the bounds let it hold.
constexpr std::size_t kGrowthBoundKib = 200 * 1024;

// The fake model service, except that asked kReadPrompt it asks for five calls of knowledge_get
// on the big artifact in one answer; once the results are in, it answers as the fake does.
HttpTestReply model_service(const HttpTestRequest& request) {
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  const bool read = body.is_object() && body.contains("messages") &&
                    body["messages"].back().value("role", "") == "user" &&
                    body["messages"].back().value("content", "") == kReadPrompt;
  if (!read) return testing::fake_model_service(request);
  nlohmann::json calls = nlohmann::json::array();
  for (int i = 0; i < 5; ++i) {
    calls.push_back({{"index", i},
                     {"id", "call-" + std::to_string(i)},
                     {"type", "function"},
                     {"function",
                      {{"name", "knowledge_get"},
                       {"arguments", nlohmann::json{{"path", kArtifactPath}}.dump()}}}});
  }
  const nlohmann::json chunk = {{"id", "chatcmpl-1"},
                                {"object", "chat.completion.chunk"},
                                {"choices",
                                 {{{"index", 0},
                                   {"delta", {{"role", "assistant"}, {"tool_calls", calls}}},
                                   {"finish_reason", "tool_calls"}}}}};
  return HttpTestReply::sse("data: " + chunk.dump() + "\n\ndata: [DONE]\n\n");
}

// The resident memory of process `pid` in KiB; 0 when /proc does not tell it.
std::size_t resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  }
  return 0;
}

class NodeMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(config_path_) << testing::fake_model_node_config(model_.url("/v1"));
    port_ = testing::free_port();
    const testing::NodeEnv env = {
        {"KOVRA_CONFIG_PATH", config_path_.string()},
        {"GRPC_ADDR", "127.0.0.1:" + std::to_string(port_)},
        {"GATEWAY_UI_ADDR", "127.0.0.1:" + std::to_string(testing::free_port())},
        // Room for an artifact whose answer comes close to the 4 MiB a gRPC client accepts.
        {"KOVRA_KNOWLEDGE_MAX_ARTIFACT_BYTES", "4000000"},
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

  std::size_t node_kib() const { return resident_kib(node_->pid()); }

  // Stores an artifact of `bytes` bytes at kArtifactPath, named "big".
  void create_artifact(std::size_t bytes) {
    gateway::CreateNamespaceKnowledgeRequest create;
    create.set_ns(kNs);
    create.mutable_knowledge()->mutable_metadata()->set_name("big");
    create.mutable_knowledge()->mutable_spec()->set_path(kArtifactPath);
    create.mutable_knowledge()->mutable_spec()->set_content(std::string(bytes, 'k'));
    gateway::NamespaceKnowledgeResponse created;
    const grpc::Status status =
        stub_->CreateNamespaceKnowledge(context(kCallLimit).get(), create, &created);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }

  // Sends `text` into the session and gives the turn's last event: its answer or its error. The
  // watcher that waits for it reads every event.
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
    EXPECT_TRUE(status.ok()) << status.error_message();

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

  // The session's status as GetSession answers it, without its messages; empty when the call
  // fails.
  std::string session_status(const std::string& session_id) {
    gateway::GetSessionRequest request;
    request.set_ns(kNs);
    request.set_agent(kAgent);
    request.set_session_id(session_id);
    request.set_message_limit(-1);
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

H2Client::Fields grpc_post(const std::string& method) {
  return H2Client::post("/kovra.gateway.GatewayService/" + method,
                        {{"content-type", "application/grpc"}, {"te", "trailers"}});
}

// A client opens as many streams as the node allows, each asking for an answer of almost 4 MiB,
// and opens no window: the node holds what the connection's bound allows and refuses the rest,
// instead of 400 MB of answers.
TEST_F(NodeMemory, UnaryAnswersAPeerDoesNotReadStayWithinTheConnectionsBound) {
  constexpr std::size_t kArtifact = 3'900'000;
  create_artifact(kArtifact);
  gateway::GetNamespaceKnowledgeRequest get;
  get.set_ns(kNs);
  get.set_name("big");
  const std::string frame = testing::grpc_frame(get.SerializeAsString());
  const std::size_t before = node_kib();
  ASSERT_GT(before, 0u);

  H2Client client(port_, {.initial_window_size = 0, .manual_window = true, .timeout = 60s});
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 100; ++i) {
    ids.push_back(client.start_request(grpc_post("GetNamespaceKnowledge"), false));
    client.send_data(ids.back(), frame, true);
  }
  // Every answer is either held (its head is out, its data waits for the window) or refused.
  const auto settled = [&] {
    return std::all_of(ids.begin(), ids.end(), [&](std::int32_t id) {
      return !client.stream(id).headers.empty() || client.stream(id).reset_code.has_value();
    });
  };
  ASSERT_TRUE(client.wait_until(settled, "every answer held or refused"));
  const std::size_t after = node_kib();
  EXPECT_LT(after - std::min(before, after), kGrowthBoundKib)
      << "KiB before " << before << ", after " << after;
  const auto refused = std::count_if(ids.begin(), ids.end(), [&](std::int32_t id) {
    return client.stream(id).reset_code == kEnhanceYourCalm;
  });
  EXPECT_GT(refused, 0);

  // The answers held reach the client whole once it reads.
  client.set_initial_window_size(8 * 1024 * 1024);
  client.set_auto_consume(true);
  for (const std::int32_t id : ids) {
    if (client.stream(id).reset_code) continue;
    ASSERT_TRUE(client.wait_closed(id));
    EXPECT_GT(client.stream(id).data.size(), kArtifact);
    EXPECT_EQ(client.stream(id).trailer("grpc-status"), "0");
  }
}

// Four watchers of a session read nothing while twelve turns each read a 3.5 MB artifact five
// times: the node does not keep what they would be sent.
TEST_F(NodeMemory, WatchersThatNeverReadDoNotHoldTheTurnsToolResults) {
  create_artifact(3'500'000);
  gateway::AgentResponse agent;
  grpc::Status status = stub_->CreateAgent(
      context(kCallLimit).get(), testing::fake_model_agent_request(kNs, kAgent, "Read."), &agent);
  ASSERT_TRUE(status.ok()) << status.error_message();
  gateway::CreateSessionRequest create;
  create.set_ns(kNs);
  create.set_agent(kAgent);
  gateway::SessionResponse session;
  status = stub_->CreateSession(context(kCallLimit).get(), create, &session);
  ASSERT_TRUE(status.ok()) << status.error_message();

  gateway::StreamSessionPartsRequest watch;
  watch.set_ns(kNs);
  watch.set_agent(kAgent);
  watch.set_session_id(session.session_id());
  const std::string frame = testing::grpc_frame(watch.SerializeAsString());
  std::vector<std::unique_ptr<H2Client>> watchers;
  std::vector<std::int32_t> streams;
  for (int i = 0; i < 4; ++i) {
    watchers.push_back(std::make_unique<H2Client>(
        port_, H2Client::Options{.initial_window_size = 0, .manual_window = true}));
    streams.push_back(watchers.back()->start_request(grpc_post("StreamSessionParts"), false));
    watchers.back()->send_data(streams.back(), frame, true);
    const H2Client& watcher = *watchers.back();
    const std::int32_t id = streams.back();
    ASSERT_TRUE(watchers.back()->wait_until([&] { return !watcher.stream(id).headers.empty(); },
                                            "the watch to stand"));
  }
  const std::size_t before = node_kib();
  ASSERT_GT(before, 0u);

  for (int i = 0; i < 12; ++i) {
    const auto ended = turn(session.session_id(), kReadPrompt);
    ASSERT_TRUE(ended) << "turn " << i << "\n" << node_->stdout_text() << node_->stderr_text();
    EXPECT_EQ(ended->kind(), 2) << ended->part().content();
    // The turn lets go of the session just after it published its end.
    ASSERT_TRUE(
        testing::eventually([&] { return session_status(session.session_id()) == "IDLE"; }));
  }
  const std::size_t after = node_kib();
  EXPECT_LT(after - std::min(before, after), kGrowthBoundKib)
      << "KiB before " << before << ", after " << after;
  ASSERT_FALSE(node_->wait(0ms)) << "the node died\n" << node_->stderr_text();
}

}  // namespace
}  // namespace kovra
