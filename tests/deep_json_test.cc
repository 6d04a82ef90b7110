// JSON nested far deeper than the node's bound, from the model service, against the kovra_node
// binary: a reply whose tool-call arguments nest 100,000 deep fails its turn with the bound's
// error, and the same node answers the next message of the session.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kovra/gateway/gateway_service.grpc.pb.h"
#include "support/fake_model_node.h"
#include "testing/async.h"
#include "testing/http_server.h"
#include "testing/nested_json.h"

namespace kovra {
namespace {

using namespace std::chrono_literals;
using gateway::GatewayService;
using testing::HttpTestReply;
using testing::HttpTestRequest;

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

class DeepJson : public testing::FakeModelNodeTest {
 protected:
  DeepJson() : FakeModelNodeTest(model_service, kNs, kAgent) {}
};

TEST_F(DeepJson, DeepToolArgumentsFailTheTurnAndTheNodeAnswersTheNextMessage) {
  const std::string session_id = create_session("Use tools.");
  ASSERT_FALSE(session_id.empty());

  const auto failed = turn(session_id, kDeepPrompt);
  ASSERT_TRUE(failed) << node_->stdout_text() << node_->stderr_text();
  EXPECT_EQ(failed->kind(), 3);
  EXPECT_NE(failed->part().content().find("JSON nested deeper than 128 levels"), std::string::npos)
      << failed->part().content();
  ASSERT_FALSE(node_->wait(0ms)) << "the node died\n" << node_->stderr_text();
  // The turn lets go of the session just after it published its error.
  ASSERT_TRUE(testing::eventually([&] { return session_status(session_id) == "IDLE"; }));

  const auto answered = turn(session_id, "Say hello.");
  ASSERT_TRUE(answered) << node_->stdout_text() << node_->stderr_text();
  EXPECT_EQ(answered->kind(), 2);
  EXPECT_EQ(answered->part().content(), testing::kFakeModelReply);
}

}  // namespace
}  // namespace kovra
