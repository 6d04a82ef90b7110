// The README's guide to calling the node, run as written: the kovra_node binary on a SQLite
// store and its own broker, a fake model service on 127.0.0.1, and the guide's Python,
// JavaScript and curl clients of examples/; and real clients (gRPC C++, @grpc/grpc-js over
// HTTP/2, Connect's gRPC-web over HTTP/1.1) watching a turn to its final part.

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
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kovra/gateway/gateway_service.grpc.pb.h"
#include "kovra/records/records.pb.h"
#include "support/node_process.h"
#include "testing/child_process.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using ::testing::HasSubstr;
using testing::HttpTestReply;
using testing::HttpTestRequest;
using testing::HttpTestServer;
using testing::NodeEnv;

constexpr auto kStartLimit = 30s;   // generous: the node starts in well under a second
constexpr auto kClientLimit = 90s;  // a client's whole run, a turn included

const fs::path kRepository = KOVRA_SOURCE_DIR;
const std::string kReply(testing::kFakeModelReply);
// The Python of Debian's python3-grpcio and python3-protobuf, whatever else is on PATH.
const std::string kPython = "/usr/bin/python3";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// What a client program left behind.
struct ClientRun {
  std::optional<int> status;  // nullopt: still running at the limit, then killed
  std::string out;
  std::string err;
};

// The stubs of examples/generate-stubs.sh, generated once for the whole test program. The folder
// is given as the guide gives it, relative to where the script is called from, which is neither
// the repository nor proto/.
const fs::path& stubs() {
  static testing::TempDir dir;
  static const fs::path out = dir.path() / "stubs";
  static const bool generated = [] {
    ChildProcess run(
        {.argv = {"/bin/bash", (kRepository / "examples/generate-stubs.sh").string(), "stubs"},
         .working_directory = dir.path()});
    const std::optional<int> status = run.wait(60s);
    EXPECT_EQ(status, 0) << run.stdout_text() << run.stderr_text();
    return status == 0;
  }();
  EXPECT_TRUE(generated);
  return out;
}

class CallingGuide : public ::testing::Test {
 protected:
  static constexpr const char* kNs = "default";
  static constexpr const char* kAgent = "helper";

  CallingGuide() { write_file(config_path_, testing::fake_model_node_config(model_.url("/v1"))); }

  // Starts the node; `env` adds authentication settings.
  void start(const NodeEnv& env = {}) {
    grpc_port_ = testing::free_port();
    NodeEnv full = {{"KOVRA_CONFIG_PATH", config_path_.string()},
                    {"GRPC_ADDR", address()},
                    {"GATEWAY_UI_ADDR", "127.0.0.1:" + std::to_string(testing::free_port())},
                    {"OPENAI_BASE_URL", std::nullopt},
                    {"NOVITA_BASE_URL", std::nullopt}};
    for (const auto& [name, value] : env) full[name] = value;
    node_.emplace(testing::node_binary_options(KOVRA_NODE_BINARY, full, dir_.path()));
    ASSERT_TRUE(node_->wait_for_stdout("gRPC Gateway listening on:", kStartLimit))
        << node_->stdout_text() << node_->stderr_text();
    ASSERT_TRUE(testing::connects_within(grpc_port_, kStartLimit)) << node_->stdout_text();
  }

  // The orderly stop, so that the next start finds the store and the broker's socket free.
  void stop() {
    node_->send_signal(SIGINT);
    EXPECT_EQ(node_->wait(kStartLimit), 0) << node_->stdout_text() << node_->stderr_text();
    node_.reset();
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(grpc_port_); }

  // Runs a client in the repository's root to its end, or for kClientLimit at most.
  static ClientRun run(std::vector<std::string> argv, NodeEnv env = {}) {
    ChildProcess client(
        {.argv = std::move(argv), .env = std::move(env), .working_directory = kRepository});
    ClientRun result;
    result.status = client.wait(kClientLimit);
    result.out = client.stdout_text();
    result.err = client.stderr_text();
    return result;
  }

  // Creates the agent the clients talk to with the guide's Python program, as `token` when
  // given.
  void create_agent(const std::optional<std::string>& token = std::nullopt) {
    std::vector<std::string> argv = {kPython,      "examples/python/create_agent.py",
                                     "--address",  address(),
                                     "--ns",       kNs,
                                     "--agent",    kAgent,
                                     "--provider", "fake",
                                     "--model",    "fake-model"};
    if (token) argv.insert(argv.end(), {"--token", *token});
    const ClientRun run = this->run(std::move(argv), python_env());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "agent: default/helper\n");
  }

  // The same with the guide's curl program, sending `authorization` when not empty.
  void create_agent_with_curl(const std::string& authorization = {}) {
    NodeEnv env;
    if (!authorization.empty()) env["AUTHORIZATION"] = authorization;
    const ClientRun run = this->run({"/bin/bash", "examples/curl/create-agent.sh", address(), kNs,
                                     kAgent, "fake", "fake-model"},
                                    std::move(env));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "name: \"helper\"\nns: \"default\"\n");
  }

  static NodeEnv python_env() { return {{"PYTHONPATH", (stubs() / "python").string()}}; }

  ClientRun python_chat(const std::vector<std::string>& options, const std::string& message) {
    std::vector<std::string> argv = {
        kPython, "examples/python/chat.py", "--address", address(), "--ns", kNs, "--agent", kAgent};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(message);
    return run(std::move(argv), python_env());
  }

  // The path of `program` for a client that needs Node.js and its packages in `modules`; nullopt
  // (the test then skips) when they are not installed, unless the run requires them.
  static std::optional<std::string> node_for(const fs::path& modules) {
    const auto node = testing::find_program("node");
    if (node && fs::exists(modules)) return node;
    if (std::getenv("KOVRA_REQUIRE_JS_CLIENTS") != nullptr) {
      ADD_FAILURE() << "node or " << modules << " missing";
    }
    return std::nullopt;
  }

  // The client got the reply of a real turn: a session, then kReply as the final part; the
  // model was asked with the message.
  void expect_reply(const ClientRun& run, const std::string& message) {
    ASSERT_EQ(run.status, 0) << run.out << run.err << node_->stdout_text();
    EXPECT_THAT(run.out, ::testing::ContainsRegex("session: [0-9a-f-]{36}\n"));
    EXPECT_THAT(run.out, HasSubstr("reply: " + kReply + "\n"));
    ASSERT_GE(model_.request_count(), 1u);
    EXPECT_THAT(model_.requests().back().body, HasSubstr(message));
  }

  struct CurlCredentials {
    NodeEnv node_env;
    std::string right;
    std::string wrong;
    std::string refusal;
  };

  void expect_curl_credentials(const CurlCredentials& mode) {
    start(mode.node_env);
    create_agent_with_curl(mode.right);
    const auto chat = [&](const std::string& authorization) {
      return run({"/bin/bash", "examples/curl/chat.sh", address(), kNs, kAgent, "Let me in."},
                 {{"AUTHORIZATION", authorization}});
    };
    const ClientRun refused = chat(mode.wrong);
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_THAT(refused.err, HasSubstr("CreateSession failed: " + mode.refusal));
    const ClientRun accepted = chat(mode.right);
    expect_reply(accepted, "Let me in.");
  }

  testing::TempDir dir_;
  fs::path config_path_ = dir_.path() / "kovra.yaml";
  HttpTestServer model_{testing::fake_model_service};
  std::uint16_t grpc_port_ = 0;
  std::optional<ChildProcess> node_;
};

// --- The guide's clients ---

TEST_F(CallingGuide, PythonClientWatchesTheReply) {
  start();
  create_agent();
  const ClientRun run = python_chat({}, "Say hello, Python.");
  expect_reply(run, "Say hello, Python.");
}

TEST_F(CallingGuide, JavaScriptClientWatchesTheReply) {
  const auto node = node_for(kRepository / "examples/js/node_modules");
  if (!node) GTEST_SKIP() << "npm ci --prefix examples/js";
  start();
  create_agent();
  const ClientRun run =
      this->run({*node, "examples/js/chat.mjs", "--desc", (stubs() / "gateway.desc").string(),
                 "--address", address(), "--ns", kNs, "--agent", kAgent, "Say hello, JavaScript."});
  expect_reply(run, "Say hello, JavaScript.");
}

TEST_F(CallingGuide, CurlOverGrpcWebWatchesTheReply) {
  start();
  create_agent_with_curl();
  const ClientRun run = this->run(
      {"/bin/bash", "examples/curl/chat.sh", address(), kNs, kAgent, "Say \"hello\", curl."});
  expect_reply(run, R"(Say \"hello\", curl.)");
}

// The frames of one unary call over gRPC-web, byte by byte as the guide shows them.
TEST_F(CallingGuide, CreateSessionByHandShowsTheFrames) {
  start();
  create_agent();
  const ClientRun run =
      this->run({"/bin/bash", "examples/curl/create-session-by-hand.sh", address()});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr(" 00 00 00 00 36\n"));
  EXPECT_THAT(run.out, ::testing::ContainsRegex("session_id: \"[0-9a-f-]{36}\"\n"
                                                "agent: \"helper\"\n"
                                                "status: \"ACTIVE\"\n"));
  // od writes 16 bytes a line: the trailers frame's head and the start of its text, then the rest.
  EXPECT_THAT(run.out, HasSubstr("200  \\0  \\0  \\0 017   g   r   p   c   -"));
  EXPECT_THAT(run.out, HasSubstr(":   0  \\r  \\n"));
}

// --- Tokens ---

std::string make_token(const std::string& secret, const std::vector<std::string>& options) {
  std::vector<std::string> argv = {kPython, "examples/python/make_token.py"};
  argv.insert(argv.end(), options.begin(), options.end());
  ChildProcess run(
      {.argv = argv, .env = {{"GATEWAY_JWT_SECRET", secret}}, .working_directory = kRepository});
  EXPECT_EQ(run.wait(30s), 0) << run.stderr_text();
  std::string token = run.stdout_text();
  while (!token.empty() && token.back() == '\n') token.pop_back();
  return token;
}

// The scoped tokens of the guide against a node in JWT mode: what each claim lets through and
// what it refuses, as the client reports it.
TEST_F(CallingGuide, SignedTokensAreCheckedAgainstTheirScope) {
  const std::string secret = "guide-secret";
  start({{"GATEWAY_JWT_SECRET", secret}});
  create_agent(make_token(secret, {"--sub", "guide-admin"}));
  struct Case {
    std::string name;
    std::vector<std::string> claims;  // make_token.py options; empty: no token at all
    std::string refusal;              // empty: the session is created
  };
  const std::vector<Case> cases = {
      {"no token", {}, "UNAUTHENTICATED: Missing authorization header"},
      {"another namespace",
       {"--sub", "guide", "--ns", "elsewhere"},
       "PERMISSION_DENIED: Token scope restricted to namespace: elsewhere"},
      {"another agent",
       {"--sub", "guide", "--ns", kNs, "--agent", "other"},
       "PERMISSION_DENIED: Token scope restricted to agent: other"},
      {"a session scope, and a request that names none",
       {"--sub", "guide", "--session", "0190-none"},
       "PERMISSION_DENIED: Token restricted to specific session, but none specified in request"},
      {"a channel scope outside channel messages",
       {"--sub", "guide", "--ns", kNs, "--channel", "news"},
       "PERMISSION_DENIED: Token restricted to a specific channel, but this request is not a "
       "channel message operation"},
      {"expired", {"--sub", "guide", "--ttl", "-120"}, "UNAUTHENTICATED: Invalid token: "},
      {"namespace and agent", {"--sub", "guide", "--ns", kNs, "--agent", kAgent}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options;
    if (!c.claims.empty()) options = {"--token", make_token(secret, c.claims)};
    // A refused client ends at CreateSession; an accepted one goes on to wait for a turn.
    const ClientRun run = python_chat(options, "Who may ask?");
    if (c.refusal.empty()) {
      expect_reply(run, "Who may ask?");
    } else {
      EXPECT_EQ(run.status, 1) << run.out << run.err;
      EXPECT_THAT(run.err, HasSubstr(c.refusal));
      EXPECT_THAT(run.out, ::testing::Not(HasSubstr("session:")));
    }
  }
}

// The static token and the password modes, as the guide's curl client sends them: a wrong
// credential is refused at the first call, the right one gets the reply.
TEST_F(CallingGuide, CurlSendsTheStaticToken) {
  expect_curl_credentials({.node_env = {{"GATEWAY_TOKEN", "guide-token"}},
                           .right = "Bearer guide-token",
                           .wrong = "Bearer other",
                           .refusal = "grpc-status 16: Invalid static token"});
}

TEST_F(CallingGuide, CurlSendsThePassword) {
  // base64("anyone:guide-password") and base64("anyone:wrong")
  expect_curl_credentials({.node_env = {{"GATEWAY_PASSWORD", "guide-password"}},
                           .right = "Basic YW55b25lOmd1aWRlLXBhc3N3b3Jk",
                           .wrong = "Basic YW55b25lOndyb25n",
                           .refusal = "grpc-status 16: Invalid password"});
}

// --- Real clients watching a real turn ---

// One part event as a client saw it.
struct SeenEvent {
  int kind = 0;
  std::string session_id;
  std::string message_id;
  int part_type = 0;
  std::string content;
};

// The events of a JSON line of tests/js: `names` gives the member names of the client's JSON
// mapping (grpc-js keeps the field names, Connect writes them in lower camel case).
std::vector<SeenEvent> events_of(const nlohmann::json& out, bool camel_case) {
  std::vector<SeenEvent> events;
  for (const nlohmann::json& event : out.at("events")) {
    const nlohmann::json& part = event.value("part", nlohmann::json::object());
    events.push_back({.kind = event.value("kind", 0),
                      .session_id = event.value(camel_case ? "sessionId" : "session_id", ""),
                      .message_id = event.value(camel_case ? "messageId" : "message_id", ""),
                      .part_type = part.value(camel_case ? "partType" : "part_type", 0),
                      .content = part.value("content", "")});
  }
  return events;
}

// A whole turn of `session_id` up to its final part: every event belongs to the session and to
// one reply message, and the text parts add up to the model's reply, which is also the final
// part's text.
void expect_turn(const std::vector<SeenEvent>& events, const std::string& session_id) {
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, 2);
  EXPECT_EQ(events.back().content, kReply);
  std::string text;
  for (const SeenEvent& event : events) {
    EXPECT_EQ(event.session_id, session_id);
    EXPECT_EQ(event.message_id, events.front().message_id);
    if (event.kind == 1 && event.part_type == 1) text += event.content;
  }
  EXPECT_FALSE(events.front().message_id.empty());
  EXPECT_EQ(text, kReply);
}

class TurnClients : public CallingGuide {
 protected:
  // A request of the session methods, addressed to `session_id` of the test's agent.
  template <typename Request>
  static Request in_session(const std::string& session_id) {
    Request request;
    request.set_ns(kNs);
    request.set_agent(kAgent);
    request.set_session_id(session_id);
    return request;
  }

  inline static const fs::path kJsClients = KOVRA_JS_CLIENTS_DIR;

  // Runs a client of tests/js with `node` and gives its JSON line, or nullopt when it failed.
  std::optional<nlohmann::json> run_js(const std::string& node, const std::string& script,
                                       const std::vector<std::string>& args) {
    std::vector<std::string> argv = {node, (kJsClients / script).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const ClientRun run = this->run(std::move(argv));
    EXPECT_EQ(run.status, 0) << run.out << run.err << node_->stdout_text();
    if (run.status != 0) return std::nullopt;
    return nlohmann::json::parse(run.out);
  }
};

TEST_F(TurnClients, GrpcCppWatchesATurnToItsFinalPart) {
  start();
  create_agent();
  auto stub = gateway::GatewayService::NewStub(
      grpc::CreateChannel(address(), grpc::InsecureChannelCredentials()));
  const auto deadline = [](grpc::ClientContext& context, auto limit) {
    context.set_deadline(std::chrono::system_clock::now() + limit);
  };
  gateway::SessionResponse session;
  {
    grpc::ClientContext context;
    deadline(context, 10s);
    gateway::CreateSessionRequest request;
    request.set_ns(kNs);
    request.set_agent(kAgent);
    const grpc::Status status = stub->CreateSession(&context, request, &session);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }
  grpc::ClientContext watch;
  deadline(watch, kClientLimit);
  auto reader = stub->StreamSessionParts(
      &watch, in_session<gateway::StreamSessionPartsRequest>(session.session_id()));
  reader->WaitForInitialMetadata();
  {
    grpc::ClientContext context;
    deadline(context, 10s);
    auto request = in_session<gateway::SendMessageRequest>(session.session_id());
    request.set_message("Say hello, C++.");
    gateway::SendMessageResponse response;
    const grpc::Status status = stub->SendMessage(&context, request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(response.session_id(), session.session_id());
  }
  // Read up to the final part; the watch's deadline bounds the wait.
  std::vector<SeenEvent> events;
  events::SessionMessagePartEvent event;
  while (reader->Read(&event)) {
    events.push_back({event.kind(), event.session_id(), event.message_id(),
                      event.part().part_type(), event.part().content()});
    if (event.kind() == 2 || event.kind() == 3) break;
  }
  // The stream does not end with the turn: the client ends it (its status is then CANCELLED).
  watch.TryCancel();
  reader->Finish();
  expect_turn(events, session.session_id());

  // The turn leaves the session idle with the question and the reply stored.
  gateway::SessionResponse after;
  for (int attempt = 0; attempt < 200 && after.status() != "IDLE"; ++attempt) {
    grpc::ClientContext context;
    deadline(context, 10s);
    const auto request = in_session<gateway::GetSessionRequest>(session.session_id());
    ASSERT_TRUE(stub->GetSession(&context, request, &after).ok());
    if (after.status() != "IDLE") std::this_thread::sleep_for(50ms);  // the worker's last step
  }
  EXPECT_EQ(after.status(), "IDLE");
  ASSERT_EQ(after.messages_size(), 2);
  EXPECT_NE(after.messages(0).role(), 2);
  ASSERT_GE(after.messages(0).parts_size(), 1);
  EXPECT_EQ(after.messages(0).parts(0).content(), "Say hello, C++.");
  const records::SessionMessage& reply = after.messages(1);
  EXPECT_EQ(reply.role(), 2);
  EXPECT_EQ(reply.id(), events.back().message_id);
  // The stored reply numbers its parts from "000001" and holds the whole text.
  std::string text;
  for (int i = 0; i < reply.parts_size(); ++i) {
    EXPECT_EQ(reply.parts(i).id(), fmt::format("{:06}", i + 1));
    if (reply.parts(i).part_type() == 1) text += reply.parts(i).content();
  }
  EXPECT_EQ(text, kReply);
}

TEST_F(TurnClients, GrpcJsWatchesATurnToItsFinalPart) {
  const auto node = node_for(kJsClients / "node_modules");
  if (!node) GTEST_SKIP() << "npm ci --prefix tests/js";
  start();
  create_agent();
  const auto out =
      run_js(*node, "grpc_js_turn.mjs",
             {address(), KOVRA_SOURCE_DIR "/proto", kNs, kAgent, "Say hello, grpc-js."});
  if (!out) return;
  expect_turn(events_of(*out, false), out->at("session_id"));
}

TEST_F(TurnClients, GrpcWebOverHttp1WatchesATurnToItsFinalPart) {
  const auto node = node_for(kJsClients / "node_modules");
  if (!node) GTEST_SKIP() << "npm ci --prefix tests/js";
  start();
  create_agent();
  const auto out = run_js(
      *node, "connect_web_turn.mjs",
      {"http://" + address(), KOVRA_GATEWAY_DESCRIPTOR_SET, kNs, kAgent, "Say hello, gRPC-web."});
  if (!out) return;
  expect_turn(events_of(*out, true), out->at("session_id"));
}

// --- The README quotes the examples ---

// Every fenced block of the README that follows a line "<!-- quoted from PATH -->" appears in
// the file PATH of the repository as it is, so the guide shows what the tests run.
TEST(CallingGuideText, QuotedBlocksAreTheExamplesFiles) {
  const std::string readme = read_file(kRepository / "README.md");
  const std::string marker = "<!-- quoted from ";
  bool any = false;
  for (std::size_t at = readme.find(marker); at != std::string::npos;
       at = readme.find(marker, at + 1)) {
    const std::size_t path_start = at + marker.size();
    const std::size_t path_end = readme.find(" -->", path_start);
    ASSERT_NE(path_end, std::string::npos);
    const std::string path = readme.substr(path_start, path_end - path_start);
    SCOPED_TRACE(path);
    const std::size_t fence = readme.find("```", path_end);
    const std::size_t body_start = readme.find('\n', fence) + 1;
    const std::size_t body_end = readme.find("\n```", body_start);
    ASSERT_NE(body_end, std::string::npos);
    const std::string block = readme.substr(body_start, body_end - body_start + 1);
    ASSERT_TRUE(fs::exists(kRepository / path));
    EXPECT_THAT(read_file(kRepository / path), HasSubstr(block));
    any = true;
  }
  EXPECT_TRUE(any) << "the README quotes no example";
}

}  // namespace
}  // namespace kovra
