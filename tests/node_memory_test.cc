// What the kovra_node binary holds for peers that read nothing, measured from outside as the
// resident memory of the node's process (VmRSS in /proc): unary answers queued on HTTP/2 streams
// whose window stays 0, and the part events of watchers that never read while turns store large
// tool results. Each grew the node by hundreds of megabytes while nothing bounded it in bytes.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kovra/gateway/gateway_service.grpc.pb.h"
#include "support/fake_model_agent.h"
#include "support/fake_model_node.h"
#include "testing/async.h"
#include "testing/grpc_message_frames.h"
#include "testing/h2_client.h"
#include "testing/http_server.h"

namespace kovra {
namespace {

using namespace std::chrono_literals;
using gateway::GatewayService;
using testing::H2Client;
using testing::HttpTestReply;
using testing::HttpTestRequest;

constexpr const char* kNs = "default";
constexpr const char* kAgent = "reader";
constexpr const char* kReadPrompt = "Read the big artifact five times.";
constexpr const char* kArtifactPath = "big.md";
constexpr std::uint32_t kEnhanceYourCalm = 11;
// The growth the node may show: far below what it grew by without the bounds (+501 MB for the
// watchers; +172 MB for the forty answers below), far above what the bounds let it hold (about
// 40 MB for the answers).
constexpr std::size_t kGrowthBoundKib = 200 * 1024;
constexpr std::size_t kAnswersGrowthBoundKib = 100 * 1024;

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

class NodeMemory : public testing::FakeModelNodeTest {
 protected:
  // Room for an artifact whose answer comes close to the 4 MiB a gRPC client accepts.
  NodeMemory()
      : FakeModelNodeTest(model_service, kNs, kAgent,
                          {{"KOVRA_KNOWLEDGE_MAX_ARTIFACT_BYTES", "4000000"}}) {}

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
};

H2Client::Fields grpc_post(const std::string& method) {
  return H2Client::post("/kovra.gateway.GatewayService/" + method,
                        {{"content-type", "application/grpc"}, {"te", "trailers"}});
}

// A client opens forty streams, each asking for an answer of almost 4 MiB, and opens no window:
// the node holds what the connection's bound allows and refuses the rest, instead of 160 MB of
// answers.
TEST_F(NodeMemory, UnaryAnswersAPeerDoesNotReadStayWithinTheConnectionsBound) {
  constexpr std::size_t kArtifact = 3'900'000;
  create_artifact(kArtifact);
  gateway::GetNamespaceKnowledgeRequest get;
  get.set_ns(kNs);
  get.set_name("big");
  const std::string frame = testing::grpc_frame(get.SerializeAsString());
  const std::size_t before = node_kib();
  ASSERT_GT(before, 0u);

  // Each answer is built from a record of its own reading, several seconds of the node's work for
  // all of them on a loaded machine.
  H2Client client(port_, {.initial_window_size = 0, .manual_window = true, .timeout = 180s});
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 40; ++i) {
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
  EXPECT_LT(after - std::min(before, after), kAnswersGrowthBoundKib)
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
