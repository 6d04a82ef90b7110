// The README's guide to calling the node, run as written: the kovra_node binary on a SQLite
// store and its own broker, a fake model service on 127.0.0.1, and the guide's Python,
// JavaScript and curl clients of examples/; its first section through scripts/run-node.sh; its
// worked examples (history, MCP servers, channels, schedules); and real clients (gRPC C++,
// @grpc/grpc-js over HTTP/2, Connect's gRPC-web over HTTP/1.1) watching a turn to its final
// part.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/loader.h"
#include "kovra/gateway/gateway_service.grpc.pb.h"
#include "kovra/records/records.pb.h"
#include "support/node_process.h"
#include "testing/child_process.h"
#include "testing/http_server.h"
#include "testing/postgres.h"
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
using ::testing::Not;

constexpr auto kStartLimit = 30s;   // generous: the node starts in well under a second
constexpr auto kClientLimit = 90s;  // a client's whole run, a turn included
// scripts/run-node.sh checks the packages and the build before it starts the node.
constexpr auto kRunNodeLimit = 60s;

const fs::path kRepository = KOVRA_SOURCE_DIR;
// The JavaScript clients and the MCP test server of tests/js.
const fs::path kJsClients = KOVRA_JS_CLIENTS_DIR;
const std::string kReply(testing::kFakeModelReply);
// What the guide's model posts into a channel it was routed from.
constexpr const char* kChannelAnswer = "Nothing new today.";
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

// The body of the first fenced block of `text` after the offset `at`, each line with its line
// break; nullopt when there is none.
std::optional<std::string> fenced_block_after(const std::string& text, std::size_t at) {
  const std::size_t fence = text.find("```", at);
  if (fence == std::string::npos) return std::nullopt;
  const std::size_t body_start = text.find('\n', fence) + 1;
  const std::size_t body_end = text.find("\n```", body_start);
  if (body_end == std::string::npos) return std::nullopt;
  return text.substr(body_start, body_end - body_start + 1);
}

// A streamed answer that asks for one call of `tool` with `arguments`.
HttpTestReply tool_call_reply(const std::string& tool, const nlohmann::json& arguments) {
  const nlohmann::json delta = {
      {"tool_calls",
       {{{"index", 0},
         {"id", "call-1"},
         {"function", {{"name", tool}, {"arguments", arguments.dump()}}}}}}};
  const nlohmann::json chunk = {{"choices", {{{"index", 0}, {"delta", delta}}}}};
  return HttpTestReply::sse("data: " + chunk.dump() + "\n\ndata: [DONE]\n\n");
}

// Asked this, the guide's model streams kPartialReply and then holds its stream open: the turn
// runs until something stops it.
constexpr const char* kKeepTalking = "Keep talking until you are stopped.";
constexpr const char* kPartialReply = "Working";

std::string token_chunk(const std::string& text) {
  return "data: " + nlohmann::json{{"choices", {{{"delta", {{"content", text}}}}}}}.dump() + "\n\n";
}

// The content of the last user message of a chat request's body.
std::string last_user_text(const nlohmann::json& body) {
  std::string text;
  for (const nlohmann::json& message : body.value("messages", nlohmann::json::array())) {
    if (message.value("role", "") == "user" && message.contains("content") &&
        message.at("content").is_string()) {
      text = message.at("content");
    }
  }
  return text;
}

// The guide's model service: kReply to every chat request, as fake_model_service streams it,
// except that a turn offered a tool of the worked examples calls it first, once: an MCP server's
// echo tool with {"message": "hi"}, or channel_publish with kChannelAnswer; kKeepTalking
// gets kPartialReply and a stall. Asked with kTextOnly anywhere, it answers with text alone, as
// a service that calls no tools does.
constexpr const char* kTextOnly = "(text only)";
HttpTestReply guide_model(const HttpTestRequest& request) {
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || request.body.find(kTextOnly) != std::string::npos) {
    return testing::fake_model_service(request);
  }
  if (last_user_text(body) == kKeepTalking) {
    HttpTestReply reply =
        HttpTestReply::sse(token_chunk(kPartialReply) + token_chunk(" never") + "data: [DONE]\n\n");
    reply.stall_after = token_chunk(kPartialReply).size();
    return reply;
  }
  for (const nlohmann::json& message : body.value("messages", nlohmann::json::array())) {
    if (message.value("role", "") == "tool") return testing::fake_model_service(request);
  }
  for (const nlohmann::json& tool : body.value("tools", nlohmann::json::array())) {
    const std::string name = tool.at("function").at("name");
    if (name.starts_with("mcp_") && name.ends_with("_echo")) {
      return tool_call_reply(name, {{"message", "hi"}});
    }
    if (name == "channel_publish") return tool_call_reply(name, {{"content", kChannelAnswer}});
  }
  return testing::fake_model_service(request);
}

// The tool names the model was offered in `request`.
std::vector<std::string> offered_tools(const HttpTestRequest& request) {
  std::vector<std::string> names;
  const nlohmann::json body = nlohmann::json::parse(request.body);
  for (const nlohmann::json& tool : body.value("tools", nlohmann::json::array())) {
    names.push_back(tool.at("function").at("name"));
  }
  return names;
}

// The id of the session a chat client reported ("session: ID").
std::string session_of(const std::string& out) {
  std::smatch match;
  if (!std::regex_search(out, match, std::regex("session: ([0-9a-f-]{36})"))) return {};
  return match[1];
}

// `text` with every id (a UUID) written "ID".
std::string without_ids(const std::string& text) {
  static const std::regex kId("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  return std::regex_replace(text, kId, "ID");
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

  // Starts the node on the test's configuration; `env` adds settings (authentication, the
  // scheduler).
  void start(const NodeEnv& env = {}) {
    NodeEnv full = {{"KOVRA_CONFIG_PATH", config_path_.string()}};
    for (const auto& [name, value] : env) full[name] = value;
    launch(testing::node_binary_options(KOVRA_NODE_BINARY, node_env(full), dir_.path()),
           kStartLimit);
  }

  // Starts the node as the README's first section does: scripts/run-node.sh in `folder`, which
  // builds this test's build folder (nothing to do by then) and starts its node.
  void start_with_run_node(const fs::path& folder, const NodeEnv& env) {
    NodeEnv full = {{"KOVRA_BUILD_DIR", KOVRA_BUILD_DIR}};
    for (const auto& [name, value] : env) full[name] = value;
    ChildProcess::Options options =
        testing::node_binary_options("/bin/bash", node_env(full), folder);
    options.argv.push_back((kRepository / "scripts/run-node.sh").string());
    launch(std::move(options), kRunNodeLimit);
  }

  // The orderly stop, so that the next start finds the store and the broker's socket free; what
  // the node wrote to its standard output.
  std::string stop() {
    node_->send_signal(SIGINT);
    EXPECT_EQ(node_->wait(kStartLimit), 0) << node_->stdout_text() << node_->stderr_text();
    std::string out = node_->stdout_text();
    node_.reset();
    return out;
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(grpc_port_); }

  // A node's environment: its ports on 127.0.0.1 (port 0: ones the kernel picks as the node binds
  // them; the node says which the gRPC one is), no base URL overrides of the model services, and
  // `env`.
  NodeEnv node_env(const NodeEnv& env) {
    NodeEnv full = {{"GRPC_ADDR", "127.0.0.1:0"},
                    {"GATEWAY_UI_ADDR", "127.0.0.1:0"},
                    {"OPENAI_BASE_URL", std::nullopt},
                    {"NOVITA_BASE_URL", std::nullopt}};
    for (const auto& [name, value] : env) full[name] = value;
    return full;
  }

  void launch(ChildProcess::Options options, std::chrono::seconds limit) {
    node_.emplace(std::move(options));
    const std::optional<std::uint16_t> port = testing::listening_grpc_port(*node_, limit);
    ASSERT_TRUE(port) << node_->stdout_text() << node_->stderr_text();
    grpc_port_ = *port;
    ASSERT_TRUE(testing::connects_within(grpc_port_, limit)) << node_->stdout_text();
  }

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

  // Creates an agent (the one the clients talk to by default) with the guide's Python program;
  // `options` go to the program (a token, MCP server references).
  void create_agent(const std::vector<std::string>& options = {},
                    const std::string& agent = kAgent) {
    std::vector<std::string> argv = {kPython,      "examples/python/create_agent.py",
                                     "--address",  address(),
                                     "--ns",       kNs,
                                     "--agent",    agent,
                                     "--provider", "fake",
                                     "--model",    "fake-model"};
    argv.insert(argv.end(), options.begin(), options.end());
    const ClientRun run = this->run(std::move(argv), python_env());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "agent: default/" + agent + "\n");
  }

  // The same with the guide's curl program, sending `authorization` when not empty.
  void create_agent_with_curl(const std::string& authorization = {},
                              const std::string& provider = "fake",
                              const std::string& model = "fake-model") {
    NodeEnv env;
    if (!authorization.empty()) env["AUTHORIZATION"] = authorization;
    const ClientRun run = this->run(
        {"/bin/bash", "examples/curl/create-agent.sh", address(), kNs, kAgent, provider, model},
        std::move(env));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "name: \"helper\"\nns: \"default\"\n");
  }

  static NodeEnv python_env() { return {{"PYTHONPATH", (stubs() / "python").string()}}; }

  ClientRun python_chat(const std::vector<std::string>& options, const std::string& message,
                        const std::string& agent = kAgent) {
    std::vector<std::string> argv = {
        kPython, "examples/python/chat.py", "--address", address(), "--ns", kNs, "--agent", agent};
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
    ASSERT_EQ(run.status, 0) << run.out << run.err << (node_ ? node_->stdout_text() : "");
    EXPECT_THAT(run.out, ::testing::ContainsRegex("session: [0-9a-f-]{36}\n"));
    // The reply streams in parts, each shown with its type.
    EXPECT_THAT(run.out, HasSubstr("\npart text: "));
    EXPECT_THAT(run.out, HasSubstr("reply: " + kReply + "\n"));
    ASSERT_GE(model_.request_count(), 1u);
    EXPECT_THAT(model_.requests().back().body, HasSubstr(message));
  }

  // The session after its turn: the worker releases the lock just after the final part.
  gateway::SessionResponse idle_session(const std::string& session_id) {
    auto stub = gateway::GatewayService::NewStub(
        grpc::CreateChannel(address(), grpc::InsecureChannelCredentials()));
    gateway::GetSessionRequest request;
    request.set_ns(kNs);
    request.set_agent(kAgent);
    request.set_session_id(session_id);
    gateway::SessionResponse session;
    for (int attempt = 0; attempt < 200 && session.status() != "IDLE"; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(50ms);  // the worker's last step
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + 10s);
      const grpc::Status status = stub->GetSession(&context, request, &session);
      EXPECT_TRUE(status.ok()) << status.error_message();
    }
    EXPECT_EQ(session.status(), "IDLE");
    return session;
  }

  struct CurlCredentials {
    NodeEnv node_env;
    std::string right;
    std::string wrong;
    std::string refusal;
    // A bearer mode: the token for chat.py --token, and the refusal it reports for a wrong one.
    std::string python_token;
    std::string python_refusal;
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
    if (mode.python_token.empty()) return;
    const ClientRun python_refused = python_chat({"--token", "other"}, "Let Python in.");
    EXPECT_EQ(python_refused.status, 1) << python_refused.out << python_refused.err;
    EXPECT_THAT(python_refused.err, HasSubstr(mode.python_refusal));
    expect_reply(python_chat({"--token", mode.python_token}, "Let Python in."), "Let Python in.");
  }

  testing::TempDir dir_;
  fs::path config_path_ = dir_.path() / "kovra.yaml";
  HttpTestServer model_{guide_model};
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

// --- The first agent: the README's first section, as a new user follows it ---

constexpr const char* kFirstAgentKey = "first-agent-key";

// An example configuration (examples/kovra.yaml by default) as the reader copies it, with its
// model service at `base_url`.
std::string first_agent_config(const std::string& base_url,
                               const fs::path& example = "examples/kovra.yaml") {
  std::string text = read_file(kRepository / example);
  const std::string written = "http://127.0.0.1:8000/v1";
  const std::size_t at = text.find(written);
  EXPECT_NE(at, std::string::npos) << text;
  if (at != std::string::npos) text.replace(at, written.size(), base_url);
  return text;
}

// The configuration file in the working directory, its key from the environment: the node says
// which file and which providers it loaded, the agent of that provider answers curl and Python
// as the reply streams, and the stop is logged from its start to its end.
TEST_F(CallingGuide, TheFirstAgentAnswersOnTheConfigurationOfTheWorkingDirectory) {
  const fs::path folder = fs::canonical(dir_.path()) / "first-agent";
  write_file(folder / "kovra.yaml", first_agent_config(model_.url("/v1")));
  start_with_run_node(folder, {{"MODEL_API_KEY", kFirstAgentKey}});
  const std::string started = node_->stdout_text();
  EXPECT_EQ(started.substr(0, started.find('\n')), "run-node.sh: configuration file " +
                                                       (folder / "kovra.yaml").string() +
                                                       " (found in the working directory)");
  EXPECT_THAT(started, HasSubstr("Loaded configuration file=\"" + (folder / "kovra.yaml").string() +
                                 "\" providers=[local]\n"));
  EXPECT_TRUE(fs::exists(folder / "data/kovra-control-plane.db"));

  create_agent_with_curl({}, "local", "my-model");
  expect_reply(run({"/bin/bash", "examples/curl/chat.sh", address(), kNs, kAgent, "Hello, curl."}),
               "Hello, curl.");
  expect_reply(python_chat({}, "Hello, Python."), "Hello, Python.");
  for (const HttpTestRequest& request : model_.requests()) {
    EXPECT_EQ(request.header("authorization"), std::string("Bearer ") + kFirstAgentKey);
    EXPECT_THAT(request.body, HasSubstr(R"("model":"my-model")"));
  }

  const std::string out = stop();
  EXPECT_THAT(out, Not(HasSubstr(kFirstAgentKey)));
  const std::size_t stopping = out.find("Stopping the node reason=\"stop signal\"\n");
  ASSERT_NE(stopping, std::string::npos) << out;
  EXPECT_NE(out.find("Node stopped\n", stopping), std::string::npos) << out;
}

// KOVRA_CONFIG_PATH wins over a file of the working directory, as it does for the node, and the
// script looks for the names the node looks for, in its order.
TEST_F(CallingGuide, RunNodeTakesTheFileTheNodeWouldTake) {
  const fs::path folder = fs::canonical(dir_.path()) / "elsewhere";
  write_file(folder / "kovra.yaml", first_agent_config(model_.url("/v1")));
  const fs::path named = fs::canonical(config_path_);
  start_with_run_node(folder, {{"KOVRA_CONFIG_PATH", named.string()}});
  const std::string started = stop();
  EXPECT_EQ(started.substr(0, started.find('\n')),
            "run-node.sh: configuration file " + named.string() + " (from KOVRA_CONFIG_PATH)");
  EXPECT_THAT(started,
              HasSubstr("Loaded configuration file=\"" + named.string() + "\" providers=[fake]\n"));

  std::string names;
  for (const std::string_view name : config::kConfigFileNames) {
    names += (names.empty() ? "" : " ") + std::string(name);
  }
  EXPECT_THAT(read_file(kRepository / "scripts/run-node.sh"), HasSubstr("names=(" + names + ")"));
}

// --- PostgreSQL and several nodes ---

// The commands of a fenced shell block, one a line: a line that ends with a backslash goes on
// in the next.
std::vector<std::string> shell_commands(const std::string& block) {
  std::vector<std::string> commands;
  std::string command;
  std::istringstream lines(block);
  for (std::string line; std::getline(lines, line);) {
    if (line.ends_with("\\")) {
      command += line.substr(0, line.size() - 1);
      continue;
    }
    command += line;
    if (!command.empty()) commands.push_back(std::move(command));
    command.clear();
  }
  return commands;
}

// `text` with every `from` replaced by `to`.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The README's two nodes on one PostgreSQL database, run by its blocks marked as run by this
// test: the exports and one run-node.sh line per node (on port 0), then the client commands
// as written, against those ports. Both nodes join one broker socket and log the database URL
// with its password hidden; an agent created through the first node is chatted with through it,
// and the session it made there is carried on through the second node, whose turn sees the
// first exchange.
//
// The README's server (Debian's postgresql on 127.0.0.1:5432, with a user and a password) needs
// root and a fixed port. The test's throwaway server listens on a unix socket in its own folder
// and trusts its local connections, so the database URL is the test database's on that socket,
// with the README's user password in it: the node logs it as it would the README's.
TEST_F(CallingGuide, TwoNodesShareOnePostgresDatabase) {
  KOVRA_POSTGRES_URL_OR_SKIP(server);
  const testing::TestDatabase database(server);
  const std::string readme = read_file(kRepository / "README.md");
  const std::string marker = "<!-- run by CallingGuide.TwoNodesShareOnePostgresDatabase -->";
  std::vector<std::string> blocks;
  for (std::size_t at = readme.find(marker); at != std::string::npos;
       at = readme.find(marker, at + 1)) {
    const std::optional<std::string> block = fenced_block_after(readme, at);
    ASSERT_TRUE(block);
    blocks.push_back(*block);
  }
  ASSERT_EQ(blocks.size(), 2u) << "the nodes' block and the clients' block";

  // The nodes' block: exports, comments, and a run-node.sh line per node.
  std::string exports;
  std::string readme_password;
  std::string readme_shown;                   // the README's URL, as the node shows it
  std::string shown;                          // the test's URL, as the node shows it
  std::vector<std::string> readme_addresses;  // the GRPC_ADDR the README gives each node
  static const std::regex kNodeLine(
      R"(^GRPC_ADDR=(\S+) GATEWAY_UI_ADDR=(\S+) scripts/run-node.sh$)");
  static const std::regex kUrlLine(
      R"(^export KOVRA_DATABASE_URL=postgresql://([^:@/]+):([^:@/]+)@127\.0\.0\.1:5432/(\w+)$)");
  static const std::regex kTestUrl(R"(^postgresql://([^:@/]+)(:[^@/]*)?@/(\w+)\?(.*)$)");
  for (const std::string& line : shell_commands(blocks[0])) {
    std::smatch parts;
    if (line.starts_with("#")) continue;
    if (std::regex_match(line, parts, kUrlLine)) {
      readme_password = parts[2];
      readme_shown = "postgresql://" + parts[1].str() + ":***@127.0.0.1:5432/" + parts[3].str();
      std::smatch test_url;
      ASSERT_TRUE(std::regex_match(database.url(), test_url, kTestUrl)) << database.url();
      // The server's own password when it has one, else the README's (unchecked there).
      const std::string password =
          test_url[2].length() > 0 ? test_url[2].str() : ":" + readme_password;
      const std::string rest = "@/" + test_url[3].str() + "?" + test_url[4].str();
      exports +=
          "export KOVRA_DATABASE_URL='postgresql://" + test_url[1].str() + password + rest + "'\n";
      shown = "postgresql://" + test_url[1].str() + ":***" + rest;
    } else if (line.starts_with("export ")) {
      exports += line + "\n";
    } else if (std::regex_match(line, parts, kNodeLine)) {
      readme_addresses.push_back(parts[1]);
    } else {
      ADD_FAILURE() << "a line the test does not run: " << line;
    }
  }
  ASSERT_EQ(readme_addresses.size(), 2u) << blocks[0];
  ASSERT_FALSE(readme_password.empty()) << blocks[0];
  EXPECT_THAT(exports, HasSubstr("export KOVRA_CONFIG_PATH="));
  EXPECT_THAT(exports, HasSubstr("export KOVRA_LOCAL_SOCKET_PATH="));

  const fs::path folder = fs::canonical(dir_.path()) / "group";
  write_file(folder / "kovra-postgres.yaml",
             first_agent_config(model_.url("/v1"), "examples/kovra-postgres.yaml"));
  const fs::path runtime_dir = folder / "run";
  fs::create_directories(runtime_dir);
  const std::string socket = (runtime_dir / "kovra/postgres-group.sock").string();

  struct Node {
    std::string readme_address;
    std::uint16_t grpc_port = 0;
    std::optional<ChildProcess> process;
  };
  std::vector<Node> nodes(readme_addresses.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    Node& node = nodes[i];
    node.readme_address = readme_addresses[i];
    const std::string line = "GRPC_ADDR=127.0.0.1:0 GATEWAY_UI_ADDR=127.0.0.1:0 exec " +
                             (kRepository / "scripts/run-node.sh").string();
    ChildProcess::Options options = testing::node_binary_options(
        "/bin/bash",
        {{"KOVRA_BUILD_DIR", KOVRA_BUILD_DIR}, {"XDG_RUNTIME_DIR", runtime_dir.string()}}, folder);
    options.argv.insert(options.argv.end(), {"-c", "set -e\n" + exports + line + "\n"});
    node.process.emplace(std::move(options));
    const std::optional<std::uint16_t> port =
        testing::listening_grpc_port(*node.process, kRunNodeLimit);
    ASSERT_TRUE(port) << node.process->stdout_text() << node.process->stderr_text();
    node.grpc_port = *port;
    ASSERT_TRUE(testing::connects_within(node.grpc_port, kStartLimit));
  }
  // The URL as the node shows it, the password hidden: the README's line for its own URL, and
  // the whole line of each node for the test's.
  EXPECT_THAT(readme, HasSubstr("\"Connecting to PostgresKvStore at " + readme_shown + "...\""));
  for (Node& node : nodes) {
    const std::string out = node.process->stdout_text();
    EXPECT_THAT(out, HasSubstr("\nConnecting to PostgresKvStore at " + shown + "...\n"));
    EXPECT_THAT(out, Not(HasSubstr(readme_password)));
    EXPECT_THAT(out,
                HasSubstr("\nInitializing LocalSocketMessagePublisher at " + socket + "...\n"));
    EXPECT_THAT(out, Not(HasSubstr("No broker socket is configured")));
  }

  // The clients' block, in the repository's root, each node at its port, the stubs where the
  // test made them, and the session a client printed where the README writes 0194c0a1-... .
  std::string session;
  std::vector<ClientRun> runs;
  for (std::string command : shell_commands(blocks[1])) {
    command.erase(std::min(command.find(" # "), command.size()));  // what the line prints
    for (const Node& node : nodes) {
      command =
          replace_all(command, node.readme_address, "127.0.0.1:" + std::to_string(node.grpc_port));
    }
    command = replace_all(command, "PYTHONPATH=stubs/python",
                          "PYTHONPATH=" + (stubs() / "python").string());
    if (command.find("0194c0a1-...") != std::string::npos) {
      ASSERT_FALSE(session.empty()) << command;
      command = replace_all(command, "0194c0a1-...", session);
    }
    runs.push_back(run({"/bin/bash", "-c", command}));
    const ClientRun& client = runs.back();
    ASSERT_EQ(client.status, 0) << command << "\n" << client.out << client.err;
    if (session.empty()) session = session_of(client.out);
  }
  ASSERT_EQ(runs.size(), 3u) << blocks[1];
  EXPECT_EQ(runs[0].out, "name: \"helper\"\nns: \"default\"\n");
  for (const ClientRun& chat : {runs[1], runs[2]}) {
    EXPECT_EQ(session_of(chat.out), session) << chat.out;
    EXPECT_THAT(chat.out, HasSubstr("reply: " + kReply + "\n"));
  }
  // The second node's turn was sent the session's whole history, in order.
  ASSERT_EQ(model_.request_count(), 2u);
  const nlohmann::json second = nlohmann::json::parse(model_.requests().back().body);
  std::vector<std::string> history;
  for (const nlohmann::json& message : second.at("messages")) {
    if (message.value("role", "") == "system") continue;
    history.push_back(message.value("role", "") + ": " + message.value("content", ""));
  }
  EXPECT_EQ(history, (std::vector<std::string>{"user: Hello, first node", "assistant: " + kReply,
                                               "user: Hello again, second node"}));

  // The second node leaves first: the first one hosts the broker.
  for (auto node = nodes.rbegin(); node != nodes.rend(); ++node) {
    node->process->send_signal(SIGINT);
    EXPECT_EQ(node->process->wait(kStartLimit), 0)
        << node->process->stdout_text() << node->process->stderr_text();
  }
}

// An agent whose provider the configuration lacks is created all the same (the configuration
// may change before its turns run), with a warning that says what will fail.
TEST_F(CallingGuide, AnAgentOfAProviderTheConfigurationLacksIsCreatedWithAWarning) {
  start();
  create_agent_with_curl({}, "locl", "my-model");
  const std::string warning =
      " WARN kovra::gateway::rpc::agents: Agent names a model provider that the configuration "
      "lacks; its turns fail until the node's configuration has it ns=\"default\" agent=helper "
      "provider=\"locl\" providers=[fake]\n";
  EXPECT_TRUE(node_->wait_for_stdout(warning, kStartLimit)) << node_->stdout_text();
  // Changed to a provider of the configuration, it is not warned about again.
  create_agent_with_curl({}, "fake", "fake-model");
  const std::string out = stop();
  EXPECT_EQ(out.find(warning), out.rfind(warning)) << out;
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
  create_agent({"--token", make_token(secret, {"--sub", "guide-admin"})});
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

// The static token and the password modes, as the guide's curl client sends them (and, for the
// token, its Python client): a wrong credential is refused at the first call, the right one gets
// the reply.
TEST_F(CallingGuide, CurlAndPythonSendTheStaticToken) {
  expect_curl_credentials({.node_env = {{"GATEWAY_TOKEN", "guide-token"}},
                           .right = "Bearer guide-token",
                           .wrong = "Bearer other",
                           .refusal = "grpc-status 16: Invalid static token",
                           .python_token = "guide-token",
                           .python_refusal = "UNAUTHENTICATED: Invalid static token"});
}

TEST_F(CallingGuide, CurlSendsThePassword) {
  // base64("anyone:guide-password") and base64("anyone:wrong")
  expect_curl_credentials({.node_env = {{"GATEWAY_PASSWORD", "guide-password"}},
                           .right = "Basic YW55b25lOmd1aWRlLXBhc3N3b3Jk",
                           .wrong = "Basic YW55b25lOndyb25n",
                           .refusal = "grpc-status 16: Invalid password"});
}

// --- Worked examples ---

// Two turns in one session, then its history two messages a page: the newest page first, each
// page oldest first.
TEST_F(CallingGuide, HistoryPagesBackThroughASession) {
  start();
  create_agent();
  const ClientRun first = python_chat({}, "First question.");
  expect_reply(first, "First question.");
  const std::string session = session_of(first.out);
  idle_session(session);
  const ClientRun second = python_chat({"--session", session}, "Second question.");
  expect_reply(second, "Second question.");
  EXPECT_EQ(session_of(second.out), session);
  // The second turn was given the first one.
  EXPECT_THAT(model_.requests().back().body, HasSubstr("First question."));
  idle_session(session);

  const ClientRun history = run({kPython, "examples/python/history.py", "--address", address(),
                                 "--ns", kNs, "--agent", kAgent, "--page-size", "2", session},
                                python_env());
  ASSERT_EQ(history.status, 0) << history.out << history.err;
  const auto exchange = [](const std::string& question) {
    return "  ID user\n    text: " + question + "\n  ID assistant\n    text: " + kReply + "\n";
  };
  EXPECT_EQ(without_ids(history.out), "session: ID IDLE\npage 1:\n" + exchange("Second question.") +
                                          "page 2:\n" + exchange("First question."));
}

// The MCP examples with the tool server of tests/js, which needs the MCP SDK's packages.
class McpGuide : public CallingGuide {
 protected:
  const std::string server_script_ = (kJsClients / "mcp_test_server.mjs").string();

  // Makes an MCP server, `binding` of it and the agent "{binding}-user" that names the binding
  // with the guide's programs; `server` are mcp_server.py's options that name the server and how
  // to reach it, `shown` how the program shows the server. The agent's name.
  std::string create_mcp_agent(const std::vector<std::string>& server, const std::string& shown,
                               const std::string& binding, const std::string& tool_prefix) {
    std::vector<std::string> argv = {
        kPython, "examples/python/mcp_server.py", "--address", address(), "--binding", binding};
    argv.insert(argv.end(), server.begin(), server.end());
    const ClientRun created = run(std::move(argv), python_env());
    EXPECT_EQ(created.status, 0) << created.out << created.err;
    EXPECT_EQ(created.out, "server: " + shown + "\nbinding: default/" + binding + " -> " +
                               server[1] + "\nthe model sees its tools as " + tool_prefix +
                               "_{tool}\n");
    const std::string agent = binding + "-user";
    create_agent({"--mcp-server-ref", binding}, agent);
    return agent;
  }

  // A chat with `agent` whose model calls the echo tool `tool`: the model was offered it under
  // that name, and the client shows the call with its arguments and the server's answer.
  void expect_echo(const std::string& agent, const std::string& tool) {
    const std::size_t asked = model_.request_count();
    const ClientRun chat = python_chat({}, "Echo hi.", agent);
    expect_reply(chat, "Echo hi.");
    EXPECT_THAT(chat.out, HasSubstr("\npart tool call: " + tool +
                                    R"( {"message":"hi"})"
                                    "\n"));
    EXPECT_THAT(chat.out, HasSubstr("\npart tool result: " + tool + ": echo: hi\n"));
    ASSERT_GT(model_.request_count(), asked);
    EXPECT_THAT(offered_tools(model_.requests()[asked]), ::testing::Contains(tool));
  }
};

TEST_F(McpGuide, AnAgentCallsTheToolOfAStdioServer) {
  const auto node = node_for(kJsClients / "node_modules");
  if (!node) GTEST_SKIP() << "npm ci --prefix tests/js";
  start();
  const std::string agent =
      create_mcp_agent({"--server", "test-stdio", "--", *node, server_script_, "stdio"},
                       "test-stdio (stdio: " + *node + " " + server_script_ + " stdio)",
                       "local-tools", "mcp_local_tools");
  expect_echo(agent, "mcp_local_tools_echo");
}

TEST_F(McpGuide, AnAgentCallsTheToolOfAnHttpServer) {
  const auto node = node_for(kJsClients / "node_modules");
  if (!node) GTEST_SKIP() << "npm ci --prefix tests/js";
  ChildProcess http_server({.argv = {*node, server_script_, "http"}});
  ASSERT_TRUE(http_server.wait_for_stdout("\n", 30s)) << http_server.stderr_text();
  std::string port = http_server.stdout_text();  // "listening on PORT\n"
  port = port.substr(port.rfind(' ') + 1);
  port.pop_back();
  const std::string url = "http://127.0.0.1:" + port + "/mcp";
  start();
  const std::string agent =
      create_mcp_agent({"--server", "test-http", "--url", url}, "test-http (http: " + url + ")",
                       "web-tools", "mcp_web_tools");
  expect_echo(agent, "mcp_web_tools_echo");
}

// curl's and the JavaScript client show a tool call as the Python one does.
TEST_F(McpGuide, EveryChatClientShowsAToolCall) {
  const auto node = node_for(kJsClients / "node_modules");
  const auto js_node = node_for(kRepository / "examples/js/node_modules");
  if (!node || !js_node) GTEST_SKIP() << "npm ci --prefix tests/js; npm ci --prefix examples/js";
  start();
  const std::string agent =
      create_mcp_agent({"--server", "test-stdio", "--", *node, server_script_, "stdio"},
                       "test-stdio (stdio: " + *node + " " + server_script_ + " stdio)",
                       "local-tools", "mcp_local_tools");
  const std::string call = "\npart tool call: mcp_local_tools_echo {\"message\":\"hi\"}\n";
  const std::string result = "\npart tool result: mcp_local_tools_echo: echo: hi\n";
  const ClientRun curl =
      run({"/bin/bash", "examples/curl/chat.sh", address(), kNs, agent, "Echo hi."});
  expect_reply(curl, "Echo hi.");
  EXPECT_THAT(curl.out, HasSubstr(call));
  EXPECT_THAT(curl.out, HasSubstr(result));
  const ClientRun js =
      run({*js_node, "examples/js/chat.mjs", "--desc", (stubs() / "gateway.desc").string(),
           "--address", address(), "--ns", kNs, "--agent", agent, "Echo hi."});
  expect_reply(js, "Echo hi.");
  EXPECT_THAT(js.out, HasSubstr(call));
  EXPECT_THAT(js.out, HasSubstr(result));
}

// A channel with the agent's subscription: a post that mentions the agent reaches a new session
// of it, whose answer in the channel (channel_publish) the example sees; a post that mentions
// nobody reaches no one.
TEST_F(CallingGuide, AChannelPostIsAnsweredByTheSubscribedAgent) {
  start();
  create_agent();
  const auto post = [&](const std::string& message) {
    return run({kPython, "examples/python/channel.py", "--address", address(), "--ns", kNs,
                "--channel", "news", "--agent", kAgent, message},
               python_env());
  };
  const ClientRun first = post("@helper what is new?");
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(without_ids(first.out),
            "channel: default/news (created)\n"
            "subscription: helper -> helper, trigger mention, reply mode tool (created)\n"
            "posted: ID\n"
            "routed: helper -> helper, session ID\n"
            "waiting for 1 answer in the channel (up to 120 s)\n"
            "message: user me: @helper what is new?\n"
            "message: agent helper: Nothing new today.\n");
  EXPECT_THAT(offered_tools(model_.requests().front()), ::testing::Contains("channel_publish"));

  const ClientRun second = post("Nobody is named here.");
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(without_ids(second.out),
            "channel: default/news (kept)\n"
            "subscription: helper -> helper, trigger mention, reply mode tool (kept)\n"
            "posted: ID\n"
            "no subscription was triggered\n");
}

// With a model service that calls no tools the agent never answers in the channel: the example
// says what it waits for, and when it gives up, why that may be.
TEST_F(CallingGuide, AChannelPostThatGetsNoAnswerEndsWithAHint) {
  start();
  create_agent();
  const ClientRun run =
      this->run({kPython, "examples/python/channel.py", "--address", address(), "--ns", kNs,
                 "--channel", "quiet", "--agent", kAgent, "--timeout", "5",
                 std::string("@helper ") + kTextOnly + " anything?"},
                python_env());
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("\nwaiting for 1 answer in the channel (up to 5 s)\n"));
  // The hint names the session it waited for, as the routed line did.
  std::smatch routed;
  ASSERT_TRUE(std::regex_search(
      run.out, routed, std::regex("\nrouted: helper -> helper, session ([0-9a-f-]{36})\n")))
      << run.out;
  EXPECT_EQ(run.err,
            "no answer in the channel in time. An agent answers in the channel only by calling "
            "its tool channel_publish, which takes a model service that calls tools; its "
            "private reply is in its session (history.py --address " +
                address() + " --ns default --agent helper " + routed[1].str() + ")\n");
  // What the hint says to run shows the private reply, once the turn has stored it.
  idle_session(routed[1].str());
  const ClientRun history = this->run({kPython, "examples/python/history.py", "--address",
                                       address(), "--ns", kNs, "--agent", kAgent, routed[1].str()},
                                      python_env());
  EXPECT_EQ(history.status, 0) << history.out << history.err;
  EXPECT_THAT(history.out, HasSubstr(kReply)) << history.out;
}

// Under the no-op scheduler a schedule is stored and never armed, and the example says so; under
// the local scheduler its wake-up reaches the receiver of examples/, which sends the message to
// the agent. An interval below 300 seconds is refused either way.
TEST_F(CallingGuide, AScheduleWakesItsReceiverWithTheLocalScheduler) {
  const auto schedule = [&](const std::vector<std::string>& options) {
    std::vector<std::string> argv = {
        kPython, "examples/python/schedule.py", "--address", address(), "--ns", kNs, "--agent",
        kAgent};
    argv.insert(argv.end(), options.begin(), options.end());
    return run(std::move(argv), python_env());
  };
  start();
  create_agent();
  const ClientRun unarmed = schedule({"--name", "never", "--every", "3600", "Report."});
  ASSERT_EQ(unarmed.status, 0) << unarmed.out << unarmed.err;
  EXPECT_THAT(unarmed.out, ::testing::ContainsRegex("\n  initialize ready: next run at [^\n]+\n"
                                                    "  arm pending: next run at [^\n]+\n"
                                                    "not armed: "));
  const ClientRun too_often = schedule({"--name", "often", "--every", "60", "Report."});
  EXPECT_EQ(too_often.status, 1);
  EXPECT_EQ(too_often.err, "INVALID_ARGUMENT: schedule interval_seconds must be at least 300\n");
  stop();

  // The node sends its scheduler token with every wake-up, and the receiver checks it.
  const std::string receiver = "127.0.0.1:" + std::to_string(testing::free_port());
  const std::string token = "guide-wakeups";
  start({{"KOVRA_SCHEDULER_DRIVER", "local_sqlite"},
         {"KOVRA_LOCAL_SCHEDULER_RUNNER", "1"},
         {"KOVRA_LOCAL_SCHEDULER_TARGET_URL", "http://" + receiver + "/wakeup"},
         {"KOVRA_SCHEDULER_AUTH_TOKEN", token}});
  NodeEnv receiver_env = python_env();
  receiver_env["KOVRA_SCHEDULER_AUTH_TOKEN"] = token;
  ChildProcess receiving({.argv = {kPython, "examples/python/schedule_receiver.py", "--listen",
                                   receiver, "--address", address(), "--once"},
                          .env = receiver_env,
                          .working_directory = kRepository});
  ASSERT_TRUE(receiving.wait_for_stdout("listening on", 30s)) << receiving.stderr_text();

  const ClientRun armed = schedule({"--name", "soon", "--in", "2", "Good morning."});
  ASSERT_EQ(armed.status, 0) << armed.out << armed.err;
  EXPECT_THAT(without_ids(armed.out), ::testing::ContainsRegex("\n  arm armed: next run at [^\n]+\n"
                                                               "armed: handle ID\n"));
  ASSERT_EQ(receiving.wait(kClientLimit), 0) << receiving.stdout_text() << receiving.stderr_text();
  const std::string received = receiving.stdout_text();
  EXPECT_THAT(received, HasSubstr("wake-up: default/soon, revision 1, due "));
  const std::string session = received.substr(received.find("session ") + 8, 36);
  EXPECT_THAT(received, HasSubstr("  sent to default/helper, session " + session + "\n"));

  // The message reached the agent in that session, and its turn ran.
  const gateway::SessionResponse ran = idle_session(session);
  ASSERT_EQ(ran.messages_size(), 2);
  EXPECT_EQ(ran.messages(0).parts(0).content(), "Good morning.");
  EXPECT_EQ(ran.labels().at("schedule"), "soon");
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
  const gateway::SessionResponse after = idle_session(session.session_id());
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

// --- A stop during a streamed reply ---

// What the node logs once its turn holds the model's first token: the provider logs the chunk in
// the step that hands its token to the turn. A stop after it finds kPartialReply in the turn.
constexpr const char* kFirstToken = "OpenAI-compatible LLM stream first chunk";
const std::string kStoppedDuringReply = "Error: The node stopped during this reply.";

// curl from PATH, as the guide's readers run it.
std::string curl() { return testing::find_program("curl").value_or("curl"); }

// A client started in the middle of a reply: how to start it, and the session it talks to when
// the test knows it beforehand (else the client reports it as "session: ID").
struct Launch {
  std::vector<std::string> argv;
  NodeEnv env;
  std::string session_id;
};

class StopMidReply : public CallingGuide {
 protected:
  // The node with its chat port at a known address.
  void start_with_chat_port() {
    chat_address_ = "127.0.0.1:" + std::to_string(testing::free_port());
    start({{"GATEWAY_UI_ADDR", chat_address_}});
  }

  std::unique_ptr<gateway::GatewayService::Stub> stub() const {
    return gateway::GatewayService::NewStub(
        grpc::CreateChannel(address(), grpc::InsecureChannelCredentials()));
  }

  std::string create_session() {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    gateway::CreateSessionRequest request;
    request.set_ns(kNs);
    request.set_agent(kAgent);
    gateway::SessionResponse session;
    const grpc::Status status = stub()->CreateSession(&context, request, &session);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return session.session_id();
  }

  // The README's curl POST to the chat API, asking kKeepTalking in `session_id`.
  Launch chat_api_post(const std::string& session_id) const {
    return {
        .argv =
            {curl(), "-sN", chat_url(session_id), "-H", "content-type: application/json", "-d",
             nlohmann::json{{"messages", {{{"role", "user"}, {"content", kKeepTalking}}}}}.dump()},
        .env = {},
        .session_id = session_id};
  }

  std::string chat_url(const std::string& session_id) const {
    return fmt::format("http://{}/v1/ui/ns/{}/agents/{}/sessions/{}", chat_address_, kNs, kAgent,
                       session_id);
  }

  // How many turns of this node have had the model's first token.
  std::size_t first_tokens() const {
    const std::string log = node_->stdout_text();
    std::size_t count = 0;
    for (std::size_t at = log.find(kFirstToken); at != std::string::npos;
         at = log.find(kFirstToken, at + 1)) {
      ++count;
    }
    return count;
  }

  // Runs `launch` until the node's turn holds the model's first token, calls `stop` with the
  // running client, and gives what the client left when it ended, with its session.
  std::pair<ClientRun, std::string> run_until_stopped(
      const Launch& launch, const std::function<void(const ChildProcess&)>& stop) {
    const std::size_t turns_before = first_tokens();
    ChildProcess client({.argv = launch.argv, .env = launch.env, .working_directory = kRepository});
    bool streaming = true;
    for (const auto deadline = std::chrono::steady_clock::now() + kClientLimit;
         streaming && first_tokens() == turns_before;) {
      streaming = std::chrono::steady_clock::now() < deadline;
      std::this_thread::sleep_for(20ms);  // polls the node's log, no ordering
    }
    EXPECT_TRUE(streaming) << client.stdout_text() << client.stderr_text() << node_->stdout_text();
    if (streaming) stop(client);
    ClientRun run;
    run.status = client.wait(kClientLimit);
    run.out = client.stdout_text();
    run.err = client.stderr_text();
    std::string session = launch.session_id.empty() ? session_of(run.out) : launch.session_id;
    return {std::move(run), std::move(session)};
  }

  // The parts of the session's reply, as "type: content" lines.
  static std::vector<std::string> reply_parts(const gateway::SessionResponse& session) {
    std::vector<std::string> parts;
    if (session.messages_size() == 0) return parts;
    const records::SessionMessage& reply = session.messages(session.messages_size() - 1);
    EXPECT_EQ(reply.role(), 2);
    for (const records::SessionMessagePart& part : reply.parts()) {
      parts.push_back(fmt::format("{}: {}", part.part_type(), part.content()));
    }
    return parts;
  }

  std::string chat_address_;
};

// SIGTERM or SIGINT while a reply streams: every client sees the text so far and then the error
// part that says the node stopped (the gRPC clients exit 1, the chat API ends with its error line
// instead of the finish lines), the turn logs itself as failed, and the stored reply keeps its text
// and the error.
TEST_F(StopMidReply, AStopInOrderEndsTheReplyAsAFailureForEveryClient) {
  const auto js = node_for(kRepository / "examples/js/node_modules");
  const std::string stopped_line = "turn failed: " + kStoppedDuringReply + "\n";
  struct Case {
    const char* name;
    std::function<std::optional<Launch>()> launch;  // nullopt: the client is not installed
    int signal;                                     // either stop signal, the one the node gets
    int status;
    std::string text_shown;  // on standard output
    std::string error_shown;
    bool error_on_stdout;
  };
  const Case cases[] = {
      {"Python over gRPC",
       [&]() -> std::optional<Launch> {
         return Launch{.argv = {kPython, "examples/python/chat.py", "--address", address(), "--ns",
                                kNs, "--agent", kAgent, kKeepTalking},
                       .env = python_env(),
                       .session_id = {}};
       },
       SIGTERM, 1, std::string("part text: ") + kPartialReply + "\n", stopped_line, false},
      {"curl over gRPC-web",
       [&]() -> std::optional<Launch> {
         return Launch{
             .argv = {"/bin/bash", "examples/curl/chat.sh", address(), kNs, kAgent, kKeepTalking},
             .env = {},
             .session_id = {}};
       },
       SIGINT, 1, std::string("part text: ") + kPartialReply + "\n", stopped_line, false},
      {"JavaScript over gRPC",
       [&]() -> std::optional<Launch> {
         if (!js) return std::nullopt;
         return Launch{
             .argv = {*js, "examples/js/chat.mjs", "--desc", (stubs() / "gateway.desc").string(),
                      "--address", address(), "--ns", kNs, "--agent", kAgent, kKeepTalking},
             .env = {},
             .session_id = {}};
       },
       SIGTERM, 1, std::string("part text: ") + kPartialReply + "\n", stopped_line, false},
      {"curl to the chat API",
       [&]() -> std::optional<Launch> { return chat_api_post(create_session()); }, SIGINT, 0,
       fmt::format("0:\"{}\"\n", kPartialReply), fmt::format("3:\"{}\"\n", kStoppedDuringReply),
       true},
  };
  bool agent_made = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_with_chat_port();
    if (HasFatalFailure()) return;
    if (!agent_made) {
      create_agent();
      agent_made = true;
    }
    const std::optional<Launch> launch = c.launch();
    if (!launch) {
      stop();
      continue;
    }
    auto [client, session] =
        run_until_stopped(*launch, [&](const ChildProcess&) { node_->send_signal(c.signal); });
    ASSERT_EQ(node_->wait(kStartLimit), 0) << node_->stderr_text();
    const std::string log = node_->stdout_text();
    node_.reset();

    EXPECT_EQ(client.status, c.status) << client.out << client.err;
    EXPECT_THAT(client.out, HasSubstr(c.text_shown)) << client.err;
    if (c.error_on_stdout) {
      // The error line is the last: no finish lines after it.
      EXPECT_THAT(client.out, ::testing::EndsWith(c.error_shown)) << client.out;
      EXPECT_THAT(client.out, Not(HasSubstr("finishReason"))) << client.out;
    } else {
      EXPECT_THAT(client.err, HasSubstr(c.error_shown)) << client.out << client.err;
      EXPECT_THAT(client.out, Not(HasSubstr("reply: "))) << client.out;
    }
    // The turn logs itself as failed, not as a completed one that a caller interrupted.
    const auto logged = [&](const char* text) { return log.find(text) != std::string::npos; };
    EXPECT_TRUE(logged("The node stopped during the reply") && logged("status=Errored") &&
                !logged("Generation interrupted by user") && !logged("status=Completed"))
        << log;

    // The stored reply, read from the node that runs on the same data next.
    start_with_chat_port();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(session.empty()) << client.out;
    EXPECT_EQ(reply_parts(idle_session(session)),
              (std::vector<std::string>{std::string("1: ") + kPartialReply,
                                        "6: " + kStoppedDuringReply}));
    stop();
  }
}

// A stop that a caller asks for, over gRPC or the chat API, still ends the reply as its answer:
// the text so far as the final part, the finish lines, and no error stored.
TEST_F(StopMidReply, ACallersStopEndsTheReplyWithItsTextAsBefore) {
  start_with_chat_port();
  if (HasFatalFailure()) return;
  create_agent();
  const auto stop_generation = [&](const ChildProcess& client) {
    const std::string session = session_of(client.stdout_text());
    ASSERT_FALSE(session.empty()) << client.stdout_text();
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    gateway::StopSessionGenerationRequest request;
    request.set_ns(kNs);
    request.set_agent(kAgent);
    request.set_session_id(session);
    gateway::StopSessionGenerationResponse response;
    const grpc::Status status = stub()->StopSessionGeneration(&context, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
  };
  struct Case {
    const char* name;
    std::function<Launch()> launch;
    std::function<void(const ChildProcess&)> stop;
    std::string shown;
  };
  const std::string session = create_session();
  const Case cases[] = {
      {"StopSessionGeneration while Python watches over gRPC",
       [&] {
         return Launch{.argv = {kPython, "examples/python/chat.py", "--address", address(), "--ns",
                                kNs, "--agent", kAgent, kKeepTalking},
                       .env = python_env(),
                       .session_id = {}};
       },
       stop_generation, std::string("\nreply: ") + kPartialReply + "\n"},
      {"DELETE on the chat API's route while its POST streams",
       [&] { return chat_api_post(session); },
       [&](const ChildProcess&) {
         const ClientRun deleted =
             run({curl(), "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "DELETE",
                  chat_url(session), "-H", "content-type: application/json", "-d", "{}"});
         EXPECT_EQ(deleted.out, "204") << deleted.err;
       },
       fmt::format("0:\"{}\"\ne:{{\"finishReason\":\"stop\",\"isContinued\":false}}\n"
                   "d:{{\"finishReason\":\"stop\"}}\n",
                   kPartialReply)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, stopped] = run_until_stopped(c.launch(), c.stop);
    EXPECT_EQ(client.status, 0) << client.out << client.err;
    EXPECT_THAT(client.out, ::testing::EndsWith(c.shown)) << client.err;
    ASSERT_FALSE(stopped.empty()) << client.out;
    EXPECT_EQ(reply_parts(idle_session(stopped)),
              (std::vector<std::string>{std::string("1: ") + kPartialReply}));
  }
  const std::string log = stop();
  const auto logged = [&](const std::string& text) { return log.find(text) != std::string::npos; };
  EXPECT_TRUE(logged("Generation interrupted by user") && !logged("status=Errored") &&
              !logged(kStoppedDuringReply))
      << log;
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
    const std::optional<std::string> block = fenced_block_after(readme, path_end);
    ASSERT_TRUE(block);
    ASSERT_TRUE(fs::exists(kRepository / path));
    EXPECT_THAT(read_file(kRepository / path), HasSubstr(*block));
    any = true;
  }
  EXPECT_TRUE(any) << "the README quotes no example";
}

}  // namespace
}  // namespace kovra
