// Real clients of the chat API against the kovra_node binary, whose turns run against a fake
// model service on 127.0.0.1: the AI SDK's data-stream parser reading a whole reply (a tool call,
// its result, text and usage) and a reply that the model service failed, and a page in headless
// Chromium that streams a reply with fetch and calls a gRPC-web method across origins with a
// token.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kovra/gateway/gateway_service.grpc.pb.h"
#include "support/fake_model_agent.h"
#include "support/node_process.h"
#include "testing/async.h"
#include "testing/child_process.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::ChildProcess;
using ::testing::HasSubstr;
using testing::HttpTestReply;
using testing::HttpTestRequest;
using testing::HttpTestServer;
using testing::NodeEnv;

constexpr auto kStartLimit = 30s;
constexpr auto kClientLimit = 120s;  // a browser's start included
constexpr const char* kToken = "chat-client-token";
constexpr const char* kNs = "default";
constexpr const char* kAgent = "helper";
const fs::path kJsClients = KOVRA_JS_CLIENTS_DIR;
// The prompt that the fake model fails on, after it has accepted the request.
constexpr const char* kFailingPrompt = "Fail halfway, please.";
constexpr const char* kStreamFailure =
    R"({"error":{"message":"upstream model failed","type":"server_error"}})";

std::string sse(const json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

json choice(const json& delta, const json& finish) {
  return {{"id", "chatcmpl-1"},
          {"object", "chat.completion.chunk"},
          {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}};
}

json usage(int prompt, int completion) {
  return {{"id", "chatcmpl-1"},
          {"object", "chat.completion.chunk"},
          {"choices", json::array()},
          {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", completion}}}};
}

// The content of the conversation's last user message.
std::string last_user_text(const std::string& body) {
  const json request = json::parse(body, nullptr, false);
  std::string text;
  if (!request.is_object() || !request.contains("messages")) return text;
  for (const json& message : request.at("messages")) {
    if (message.is_object() && message.value("role", "") == "user") {
      text = message.value("content", "");
    }
  }
  return text;
}

// An OpenAI-compatible model that first asks for the knowledge_list tool, and answers with text
// once the tool's result is in the conversation; each reply ends with its usage. Asked
// kFailingPrompt, it accepts the request and fails in its stream, after some text.
HttpTestReply fake_model(const HttpTestRequest& request) {
  if (request.method != "POST" || !request.path().ends_with("/chat/completions")) {
    return HttpTestReply::json(404, R"({"error":{"message":"no such route"}})");
  }
  if (last_user_text(request.body) == kFailingPrompt) {
    return HttpTestReply::sse(sse(choice({{"role", "assistant"}, {"content", "Par"}}, nullptr)) +
                              "data: " + kStreamFailure + "\n\n");
  }
  if (request.body.find(R"("role":"tool")") == std::string::npos) {
    const json call = {{"index", 0},
                       {"id", "call-1"},
                       {"type", "function"},
                       {"function", {{"name", "knowledge_list"}, {"arguments", R"({"path":""})"}}}};
    return HttpTestReply::sse(
        sse(choice({{"role", "assistant"}, {"tool_calls", {call}}}, nullptr)) +
        sse(choice(json::object(), "tool_calls")) + sse(usage(20, 3)) + "data: [DONE]\n\n");
  }
  return HttpTestReply::sse(
      sse(choice({{"role", "assistant"}, {"content", "Nothing is "}}, nullptr)) +
      sse(choice({{"content", "stored yet."}}, "stop")) + sse(usage(31, 5)) + "data: [DONE]\n\n");
}

class ChatClients : public ::testing::Test {
 protected:
  ChatClients() {
    std::ofstream(config_path_) << testing::fake_model_node_config(model_.url("/v1"));
  }

  ~ChatClients() override {
    if (!node_) return;
    node_->send_signal(SIGINT);
    EXPECT_EQ(node_->wait(kStartLimit), 0) << node_->stdout_text() << node_->stderr_text();
  }

  // The node with a static token (unless `changes` unset it), an agent on the fake model and
  // one session of it; `changes` add to and override the node's environment.
  void start(const NodeEnv& changes = {}) {
    // The gRPC port on port 0, which the node names as it listens; the node does not name the
    // chat port it listens on, so that one is picked ahead.
    chat_port_ = testing::free_port();
    NodeEnv env = {{"KOVRA_CONFIG_PATH", config_path_.string()},
                   {"GRPC_ADDR", "127.0.0.1:0"},
                   {"GATEWAY_UI_ADDR", chat_address()},
                   {"GATEWAY_TOKEN", kToken},
                   {"OPENAI_BASE_URL", std::nullopt},
                   {"NOVITA_BASE_URL", std::nullopt}};
    for (const auto& [name, value] : changes) env[name] = value;
    node_.emplace(testing::node_binary_options(KOVRA_NODE_BINARY, env, dir_.path()));
    const std::optional<std::uint16_t> port = testing::listening_grpc_port(*node_, kStartLimit);
    ASSERT_TRUE(port) << node_->stdout_text() << node_->stderr_text();
    grpc_port_ = *port;
    ASSERT_TRUE(node_->wait_for_stdout("Gateway UI HTTP listening on", kStartLimit))
        << node_->stdout_text() << node_->stderr_text();
    ASSERT_TRUE(testing::connects_within(grpc_port_, kStartLimit));
    ASSERT_TRUE(testing::connects_within(chat_port_, kStartLimit));

    stub_ = gateway::GatewayService::NewStub(
        grpc::CreateChannel(grpc_address(), grpc::InsecureChannelCredentials()));
    const gateway::CreateAgentRequest agent =
        testing::fake_model_agent_request(kNs, kAgent, "You are a helpful assistant.");
    gateway::AgentResponse agent_response;
    grpc::Status status = stub_->CreateAgent(context().get(), agent, &agent_response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    gateway::CreateSessionRequest session;
    session.set_ns(kNs);
    session.set_agent(kAgent);
    gateway::SessionResponse session_response;
    status = stub_->CreateSession(context().get(), session, &session_response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    session_id_ = session_response.session_id();
  }

  // Whether the namespace `name` exists, by GetNamespace.
  bool namespace_exists(const std::string& name) {
    gateway::GetNamespaceRequest request;
    request.set_name(name);
    gateway::NamespaceResponse response;
    const grpc::Status status = stub_->GetNamespace(context().get(), request, &response);
    EXPECT_TRUE(status.ok() || status.error_code() == grpc::StatusCode::NOT_FOUND)
        << status.error_message();
    return status.ok();
  }

  static std::unique_ptr<grpc::ClientContext> context() {
    auto made = std::make_unique<grpc::ClientContext>();
    made->set_deadline(std::chrono::system_clock::now() + 10s);
    made->AddMetadata("authorization", std::string("Bearer ") + kToken);
    return made;
  }

  // The session's status as GetSession answers it; empty when the call fails.
  std::string session_status() {
    gateway::GetSessionRequest request;
    request.set_ns(kNs);
    request.set_agent(kAgent);
    request.set_session_id(session_id_);
    request.set_message_limit(-1);
    gateway::SessionResponse response;
    const grpc::Status status = stub_->GetSession(context().get(), request, &response);
    return status.ok() ? response.status() : "";
  }

  std::string grpc_address() const { return "127.0.0.1:" + std::to_string(grpc_port_); }
  std::string chat_address() const { return "127.0.0.1:" + std::to_string(chat_port_); }
  std::string chat_path() const {
    return std::string("/v1/ui/ns/") + kNs + "/agents/" + kAgent + "/sessions/" + session_id_;
  }

  // node, when it and tests/js/node_modules are there; a skip (a failure when the run requires
  // the clients) otherwise.
  static std::optional<std::string> node_program() {
    const auto node = testing::find_program("node");
    if (node && fs::exists(kJsClients / "node_modules")) return node;
    if (std::getenv("KOVRA_REQUIRE_JS_CLIENTS") != nullptr) {
      ADD_FAILURE() << "node or tests/js/node_modules missing";
    }
    return std::nullopt;
  }

  // Runs a client of tests/js and gives its JSON line, or nullopt when it failed.
  std::optional<json> run_js(const std::string& node, const std::string& script,
                             std::vector<std::string> args) {
    std::vector<std::string> argv = {node, (kJsClients / script).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess client({.argv = std::move(argv), .working_directory = kJsClients.string()});
    const std::optional<int> status = client.wait(kClientLimit);
    EXPECT_EQ(status, 0) << client.stdout_text() << client.stderr_text() << node_->stdout_text();
    if (status != 0) return std::nullopt;
    return json::parse(client.stdout_text());
  }

  testing::TempDir dir_;
  fs::path config_path_ = dir_.path() / "kovra.yaml";
  HttpTestServer model_{fake_model};
  std::uint16_t grpc_port_ = 0;
  std::uint16_t chat_port_ = 0;
  std::unique_ptr<gateway::GatewayService::Stub> stub_;
  std::string session_id_;
  std::optional<ChildProcess> node_;
};

TEST_F(ChatClients, TheAiSdkParserReadsAWholeTurn) {
  const auto node = node_program();
  if (!node) GTEST_SKIP() << "node or tests/js/node_modules missing";
  start();
  if (HasFatalFailure()) return;
  const auto out = run_js(*node, "chat_data_stream.mjs",
                          {"http://" + chat_address() + chat_path(), "What do you know?", kToken});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->at("status"), 200);
  EXPECT_EQ(out->at("protocol"), "v1");
  EXPECT_EQ(out->at("text"), "Nothing is stored yet.");
  EXPECT_TRUE(out->at("errors").empty()) << out->dump();
  EXPECT_TRUE(out->at("failure").is_null()) << out->dump();

  ASSERT_EQ(out->at("toolCalls").size(), 1u) << out->dump();
  const json& call = out->at("toolCalls")[0];
  EXPECT_EQ(call.at("toolName"), "knowledge_list");
  EXPECT_EQ(call.at("toolCallId"), "call-1");
  EXPECT_EQ(call.at("args"), json::parse(R"({"path":""})"));
  ASSERT_EQ(out->at("toolResults").size(), 1u) << out->dump();
  EXPECT_EQ(out->at("toolResults")[0].at("toolCallId"), "call-1");
  EXPECT_TRUE(out->at("toolResults")[0].contains("result"));

  // Usage of both model calls, as the turn reported it.
  ASSERT_FALSE(out->at("usage").empty()) << out->dump();
  EXPECT_THAT(out->at("usage").dump(), HasSubstr("31"));

  // The order of a browser app's view: a step opens first, the call comes before its result and
  // the text, and the reply ends with its finish lines.
  const json& parts = out->at("parts");
  ASSERT_GE(parts.size(), 6u) << parts.dump();
  EXPECT_EQ(parts.front()[0], "start_step");
  std::vector<std::string> kinds;
  for (const json& part : parts) kinds.push_back(part[0]);
  const auto at = [&](const std::string& kind) {
    return std::find(kinds.begin(), kinds.end(), kind) - kinds.begin();
  };
  EXPECT_LT(at("tool_call"), at("tool_result"));
  EXPECT_LT(at("tool_result"), at("text"));
  EXPECT_EQ(parts[parts.size() - 2], json::parse(R"(["finish_step","stop",false])"));
  EXPECT_EQ(parts.back(), json::parse(R"(["finish_message","stop"])"));
  ASSERT_EQ(model_.request_count(), 2u);
  EXPECT_THAT(model_.requests().front().body, HasSubstr("What do you know?"));

  // What useChat's onFinish reports: the reply and the usage of both model calls added up.
  const json& finish = out->at("finish");
  ASSERT_TRUE(finish.is_object()) << out->dump();
  EXPECT_EQ(finish.at("finishReason"), "stop");
  EXPECT_EQ(finish.at("text"), "Nothing is stored yet.");
  EXPECT_EQ(finish.at("usage"),
            json::parse(R"({"promptTokens":51,"completionTokens":8,"totalTokens":59})"));
}

// A model service that fails after it accepted the request (a success status, then an error
// chunk in its stream) ends the reply with the error line, which the AI SDK reports as the call's
// failure, with the service's message; the session is free again and its next message is
// answered.
TEST_F(ChatClients, AModelThatFailsInItsStreamEndsTheReplyWithTheErrorLine) {
  const auto node = node_program();
  if (!node) GTEST_SKIP() << "node or tests/js/node_modules missing";
  start();
  if (HasFatalFailure()) return;
  const std::string url = "http://" + chat_address() + chat_path();
  const auto failed = run_js(*node, "chat_data_stream.mjs", {url, kFailingPrompt, kToken});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->at("status"), 200);
  const std::string error = std::string("Error: OpenAI API error: ") + kStreamFailure;
  EXPECT_EQ(failed->at("errors"), json::array({error})) << failed->dump();
  EXPECT_EQ(failed->at("failure"), error) << failed->dump();
  EXPECT_TRUE(failed->at("finish").is_null()) << failed->dump();
  EXPECT_EQ(model_.request_count(), 1u);

  ASSERT_TRUE(testing::eventually([&] { return session_status() == "IDLE"; })) << session_status();
  const auto answered = run_js(*node, "chat_data_stream.mjs", {url, "What do you know?", kToken});
  ASSERT_TRUE(answered);
  EXPECT_TRUE(answered->at("errors").empty()) << answered->dump();
  EXPECT_TRUE(answered->at("failure").is_null()) << answered->dump();
  EXPECT_EQ(answered->at("text"), "Nothing is stored yet.");
}

TEST_F(ChatClients, AChromiumPageStreamsAReplyAndCallsGrpcWebAcrossOrigins) {
  const auto node = node_program();
  if (!node) GTEST_SKIP() << "node or tests/js/node_modules missing";
  const auto chromium = testing::find_program("chromium");
  if (!chromium) {
    if (std::getenv("KOVRA_REQUIRE_JS_CLIENTS") != nullptr) ADD_FAILURE() << "chromium missing";
    GTEST_SKIP() << "chromium missing";
  }
  start();
  if (HasFatalFailure()) return;
  const auto out = run_js(*node, "chat_browser.mjs",
                          {*chromium, chat_address(), grpc_address(), chat_path(), kToken});
  ASSERT_TRUE(out);
  const json& chat = out->at("chat");
  EXPECT_EQ(chat.at("status"), 200);
  EXPECT_EQ(chat.at("protocol"), "v1");
  const std::string body = chat.at("body");
  EXPECT_THAT(body, ::testing::StartsWith("f:{\"messageId\":\""));
  // The text lines, however the turn batched its tokens, add up to the model's reply.
  std::string text;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("0:")) text += json::parse(line.substr(2)).get<std::string>();
  }
  EXPECT_EQ(text, "Nothing is stored yet.");
  EXPECT_THAT(
      body,
      HasSubstr(R"(9:{"args":{"path":""},"toolCallId":"call-1","toolName":"knowledge_list"})"));
  EXPECT_THAT(body,
              ::testing::EndsWith(
                  R"(e:{"finishReason":"stop","isContinued":false,)"
                  R"("usage":{"completionTokens":8,"promptTokens":51}})"
                  "\n"
                  R"(d:{"finishReason":"stop","usage":{"completionTokens":8,"promptTokens":51}})"
                  "\n"));

  const json& grpc_web = out->at("grpcWeb");
  EXPECT_EQ(grpc_web.at("status"), 200);
  EXPECT_THAT(grpc_web.at("trailer").get<std::string>(), HasSubstr("grpc-status:0"));
  EXPECT_THAT(grpc_web.at("message").get<std::string>(), HasSubstr("default"));
}

// Without a credential, pages of other origins and pages of a name that was made to resolve to
// loopback (DNS rebinding) are refused on both ports: no call of theirs runs, so no namespace is
// made and no turn reaches the model. An origin the operator allows may call the gRPC port.
class BrowserAccessWithoutCredential : public ChatClients {
 protected:
  // What cross_origin_browser.mjs saw, the page served on port `page_port` of 127.0.0.2; nullopt
  // when the run is skipped.
  std::optional<json> run_pages(std::uint16_t page_port, const std::string& name) {
    const auto node = node_program();
    if (!node) return std::nullopt;
    const auto chromium = testing::find_program("chromium");
    if (!chromium) {
      if (std::getenv("KOVRA_REQUIRE_JS_CLIENTS") != nullptr) ADD_FAILURE() << "chromium missing";
      return std::nullopt;
    }
    return run_js(
        *node, "cross_origin_browser.mjs",
        {*chromium, grpc_address(), chat_address(), chat_path(), std::to_string(page_port), name});
  }

  static bool refused_by_the_browser(const json& attempt) { return attempt.contains("failed"); }
};

TEST_F(BrowserAccessWithoutCredential, PagesOfOtherOriginsAndReboundNamesAreRefused) {
  if (!node_program() || !testing::find_program("chromium")) {
    GTEST_SKIP() << "node, tests/js/node_modules or chromium missing";
  }
  start({{"GATEWAY_TOKEN", std::nullopt}});
  if (HasFatalFailure()) return;
  const auto out = run_pages(testing::free_port(), "fromapage");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->at("pageOrigin").get<std::string>().rfind("http://127.0.0.2:", 0), 0u);
  // The preflights are refused, so the browser never sends the calls.
  EXPECT_TRUE(refused_by_the_browser(out->at("crossOriginGrpcWeb"))) << out->dump();
  EXPECT_TRUE(refused_by_the_browser(out->at("crossOriginChat"))) << out->dump();
  // Same-origin to the browser, so sent; the node refuses the name they carry.
  const json& grpc_web = out->at("reboundGrpcWeb");
  EXPECT_EQ(grpc_web.value("status", 0), 403) << out->dump();
  EXPECT_EQ(grpc_web.value("trailer", ""), "grpc-status:7") << out->dump();
  const json& chat = out->at("reboundChat");
  EXPECT_EQ(chat.value("status", 0), 403) << out->dump();
  EXPECT_THAT(chat.value("body", ""), HasSubstr("gateway calls are not authenticated"));

  EXPECT_FALSE(namespace_exists("fromapage"));
  EXPECT_FALSE(namespace_exists("fromapagerebound"));
  EXPECT_EQ(model_.request_count(), 0u);
  EXPECT_EQ(session_status(), "IDLE");
}

TEST_F(BrowserAccessWithoutCredential, AnAllowedOriginCallsTheGrpcPort) {
  if (!node_program() || !testing::find_program("chromium")) {
    GTEST_SKIP() << "node, tests/js/node_modules or chromium missing";
  }
  const std::uint16_t page_port = testing::free_port();
  start({{"GATEWAY_TOKEN", std::nullopt},
         {"GATEWAY_CORS_ALLOWED_ORIGINS",
          "https://elsewhere.example, http://127.0.0.2:" + std::to_string(page_port)}});
  if (HasFatalFailure()) return;
  const auto out = run_pages(page_port, "fromanallowedpage");
  ASSERT_TRUE(out);
  const json& grpc_web = out->at("crossOriginGrpcWeb");
  EXPECT_EQ(grpc_web.value("status", 0), 200) << out->dump();
  EXPECT_THAT(grpc_web.value("trailer", ""), HasSubstr("grpc-status:0")) << out->dump();
  EXPECT_TRUE(namespace_exists("fromanallowedpage"));
  // The chat port answers the allowed origin's preflight, and the message is answered.
  EXPECT_EQ(out->at("crossOriginChat").value("status", 0), 200) << out->dump();
  // The allowed origin does not open the door to a rebound name.
  EXPECT_EQ(out->at("reboundGrpcWeb").value("status", 0), 403) << out->dump();
  EXPECT_FALSE(namespace_exists("fromanallowedpagerebound"));
}

}  // namespace
}  // namespace kovra
