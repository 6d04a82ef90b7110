// What the kovra_node binary holds for hostile peers, measured from outside as the resident
// memory of the node's process (VmRSS, and VmHWM for its peak, in /proc): unary answers queued on
// HTTP/2 streams whose window stays 0, answers too large for any client, the part events of
// watchers that never read, model services that send lines or tool calls without end, an MCP
// server that lists tools without end, and part streams that watch sessions by the million. Each
// grew the node by hundreds of megabytes while nothing bounded it in bytes; each bound here is
// derived from the node's settings that the case sets.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control/keys/resource_key.h"
#include "kovra/gateway/gateway_service.grpc.pb.h"
#include "support/fake_model_node.h"
#include "testing/async.h"
#include "testing/grpc_message_frames.h"
#include "testing/h2_client.h"
#include "testing/http_server.h"
#include "util/text.h"

namespace kovra {
namespace {

using namespace std::chrono_literals;
using gateway::GatewayService;
using nlohmann::json;
using testing::H2Client;
using testing::HttpTestReply;
using testing::HttpTestRequest;
using testing::HttpTestServer;
using testing::NodeEnv;

constexpr const char* kNs = "default";
constexpr const char* kAgent = "reader";
constexpr const char* kReadPrompt = "Read the big artifact five times.";
constexpr const char* kArtifactPath = "big.md";
constexpr std::uint32_t kEnhanceYourCalm = 11;
constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kKibPerMiB = 1024;
// The growth the node may show: far below what it grew by without the bounds (+501 MB for the
// watchers; +172 MB for the forty answers below), far above what the bounds let it hold (about
// 40 MB for the answers).
constexpr std::size_t kGrowthBoundKib = 200 * kKibPerMiB;
constexpr std::size_t kAnswersGrowthBoundKib = 100 * kKibPerMiB;
// What the node's resident memory moves by between two readings with nothing in flight: the
// allocator's caches, a loop's buffers, the store's pages.
constexpr std::size_t kNoiseKib = 24 * kKibPerMiB;

// The resident memory of a process in KiB, 0 where /proc does not tell it.
struct Resident {
  std::size_t now_kib = 0;   // VmRSS
  std::size_t peak_kib = 0;  // VmHWM: the most it has held since it started
};

Resident resident(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  Resident read;
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) read.now_kib = std::stoul(line.substr(6));
    if (line.starts_with("VmHWM:")) read.peak_kib = std::stoul(line.substr(6));
  }
  return read;
}

// KiB that `to` is past `from`; 0 when it is not.
std::size_t growth(std::size_t from, std::size_t to) { return to - std::min(from, to); }

// One event of a chat completion stream: `delta` and `finish`, as the fake model service sends.
std::string chunk_event(const json& delta, const json& finish) {
  const json chunk = {{"id", "chatcmpl-1"},
                      {"object", "chat.completion.chunk"},
                      {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}};
  return "data: " + chunk.dump() + "\n\n";
}

// The fake model service, except that asked kReadPrompt it asks for five calls of knowledge_get
// on the big artifact in one answer; once the results are in, it answers as the fake does.
HttpTestReply model_service(const HttpTestRequest& request) {
  const json body = json::parse(request.body, nullptr, false);
  const bool read = body.is_object() && body.contains("messages") &&
                    body["messages"].back().value("role", "") == "user" &&
                    body["messages"].back().value("content", "") == kReadPrompt;
  if (!read) return testing::fake_model_service(request);
  json calls = json::array();
  for (int i = 0; i < 5; ++i) {
    calls.push_back(
        {{"index", i},
         {"id", "call-" + std::to_string(i)},
         {"type", "function"},
         {"function",
          {{"name", "knowledge_get"}, {"arguments", json{{"path", kArtifactPath}}.dump()}}}});
  }
  return HttpTestReply::sse(
      chunk_event({{"role", "assistant"}, {"tool_calls", calls}}, "tool_calls") +
      "data: [DONE]\n\n");
}

// A model service that answers every request with one line of 16 MB: an answer's text in one
// event.
constexpr std::size_t kLongLine = 16'000'000;
HttpTestReply long_line_service(const HttpTestRequest&) {
  static const std::string answer =
      chunk_event({{"role", "assistant"}, {"content", std::string(kLongLine, 'x')}}, nullptr) +
      "data: [DONE]\n\n";
  return HttpTestReply::sse(answer);
}

// A model service that answers every request with 10,000 calls of a tool nobody has, a hundred
// to an event (each line far below any bound), 4 bytes of name and 2 of arguments apiece.
constexpr int kCallsPerAnswer = 10'000;
HttpTestReply many_calls_service(const HttpTestRequest&) {
  static const std::string answer = [] {
    std::string events;
    for (int first = 0; first < kCallsPerAnswer; first += 100) {
      json calls = json::array();
      for (int i = first; i < first + 100; ++i) {
        calls.push_back({{"index", i},
                         {"id", "c" + std::to_string(i)},
                         {"type", "function"},
                         {"function", {{"name", "nope"}, {"arguments", "{}"}}}});
      }
      events += chunk_event({{"role", "assistant"}, {"tool_calls", calls}}, nullptr);
    }
    return events + chunk_event(json::object(), "tool_calls") + "data: [DONE]\n\n";
  }();
  return HttpTestReply::sse(answer);
}

// A streamable-HTTP MCP server whose tools/list goes on for kMcpPages pages of 1,000 tools, each
// page about 8 MB (just within the bound of one message) and each page naming the next.
constexpr int kMcpPages = 40;
constexpr const char* kMcpServer = "hostile";
std::string tools_page(int page) {
  const std::string description(7'900, 'd');
  std::string tools = "[";
  for (int i = 0; i < 1000; ++i) {
    if (i > 0) tools += ',';
    tools += R"({"name":"t)" + std::to_string(page) + "_" + std::to_string(i) +
             R"(","description":")" + description + R"(","inputSchema":{"type":"object"}})";
  }
  tools += "]";
  std::string result = R"({"tools":)" + tools;
  if (page + 1 < kMcpPages) result += R"(,"nextCursor":")" + std::to_string(page + 1) + "\"";
  return result + "}";
}

HttpTestReply hostile_mcp_server(const HttpTestRequest& request) {
  if (request.method == "DELETE") return HttpTestReply{.status = 200};
  const json message = json::parse(request.body, nullptr, false);
  if (!message.is_object() || !message.contains("id") || !message.contains("method")) {
    return HttpTestReply::json(202, "{}");
  }
  std::string result = "{}";
  if (message["method"] == "initialize") {
    result = json{{"protocolVersion", "2025-06-18"},
                  {"capabilities", {{"tools", json::object()}}},
                  {"serverInfo", {{"name", kMcpServer}, {"version", "1"}}}}
                 .dump();
  } else if (message["method"] == "tools/list") {
    const json& params = message.value("params", json::object());
    result =
        tools_page(params.contains("cursor") ? std::stoi(params["cursor"].get<std::string>()) : 0);
  }
  HttpTestReply reply = HttpTestReply::json(
      200, R"({"jsonrpc":"2.0","id":)" + message["id"].dump() + R"(,"result":)" + result + "}");
  reply.headers.push_back({"Mcp-Session-Id", "hostile-1"});
  return reply;
}

class NodeMemory : public testing::FakeModelNodeTest {
 protected:
  // By default, room for an artifact whose answer comes close to the 4 MiB a gRPC client accepts.
  explicit NodeMemory(NodeEnv env = {{"KOVRA_KNOWLEDGE_MAX_ARTIFACT_BYTES", "4000000"}},
                      HttpTestServer::Handler model = model_service)
      : FakeModelNodeTest(std::move(model), kNs, kAgent, std::move(env)) {}

  Resident node_memory() const { return resident(node_->pid()); }
  std::size_t node_kib() const { return node_memory().now_kib; }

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

  // Runs a turn of `text` and waits until the session is free again; gives the turn's last event.
  std::optional<events::SessionMessagePartEvent> whole_turn(const std::string& session_id,
                                                            const std::string& text) {
    auto ended = turn(session_id, text);
    EXPECT_TRUE(ended) << node_->stdout_text() << node_->stderr_text();
    // The turn lets go of the session just after it published its end.
    EXPECT_TRUE(testing::eventually([&] { return session_status(session_id) == "IDLE"; }));
    return ended;
  }
};

H2Client::Fields grpc_post(const std::string& method) {
  return H2Client::post("/kovra.gateway.GatewayService/" + method,
                        {{"content-type", "application/grpc"}, {"te", "trailers"}});
}

// Sends `count` calls of `method` with the request `frame` over `client`, and waits until every
// answer is either held (its head is out, its data waits for the window) or refused (a
// trailers-only answer, or a reset). Gives the streams.
std::vector<std::int32_t> ask_without_reading(H2Client& client, const std::string& method,
                                              const std::string& frame, int count) {
  std::vector<std::int32_t> ids;
  for (int i = 0; i < count; ++i) {
    ids.push_back(client.start_request(grpc_post(method), false));
    client.send_data(ids.back(), frame, true);
  }
  const auto settled = [&] {
    return std::all_of(ids.begin(), ids.end(), [&](std::int32_t id) {
      return !client.stream(id).headers.empty() || client.stream(id).reset_code.has_value();
    });
  };
  EXPECT_TRUE(client.wait_until(settled, "every answer held or refused"));
  return ids;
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
  const std::size_t before = node_kib();
  ASSERT_GT(before, 0u);

  // Each answer is built from a record of its own reading, several seconds of the node's work for
  // all of them on a loaded machine.
  H2Client client(port_, {.initial_window_size = 0, .manual_window = true, .timeout = 180s});
  const std::vector<std::int32_t> ids = ask_without_reading(
      client, "GetNamespaceKnowledge", testing::grpc_frame(get.SerializeAsString()), 40);
  const std::size_t after = node_kib();
  EXPECT_LT(growth(before, after), kAnswersGrowthBoundKib)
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
  const std::string session_id = create_session("Read.");
  ASSERT_FALSE(session_id.empty());

  gateway::StreamSessionPartsRequest watch;
  watch.set_ns(kNs);
  watch.set_agent(kAgent);
  watch.set_session_id(session_id);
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
    const auto ended = whole_turn(session_id, kReadPrompt);
    ASSERT_TRUE(ended) << "turn " << i;
    EXPECT_EQ(ended->kind(), 2) << ended->part().content();
  }
  const std::size_t after = node_kib();
  EXPECT_LT(growth(before, after), kGrowthBoundKib)
      << "KiB before " << before << ", after " << after;
  ASSERT_FALSE(node_->wait(0ms)) << "the node died\n" << node_->stderr_text();
}

// The bound on a unary answer, and the bound on a connection's queued answers far above it, so
// that the first alone decides what the node holds for answers nobody could read.
constexpr std::size_t kAnswerBound = 4 * kMiB;
class NodeMemoryOfOversizeAnswers : public NodeMemory {
 protected:
  NodeMemoryOfOversizeAnswers()
      : NodeMemory({{"GRPC_MAX_ANSWER_MESSAGE_SIZE", std::to_string(kAnswerBound)},
                    {"GRPC_MAX_CONNECTION_ANSWER_BUFFER", std::to_string(1024 * kMiB)}}) {}
};

// Forty GetSession calls for a session past the answer bound, over streams whose window is 0:
// each answer is refused whole, and none stays in the node (without the bound, each was built and
// held for the client: +1,436 MB for a 35 MB session).
TEST_F(NodeMemoryOfOversizeAnswers, GetSessionOfASessionNoClientCanReadLeavesNothingHeld) {
  const std::string session_id = create_session("Read.");
  ASSERT_FALSE(session_id.empty());
  // Two messages of 3 MB, each within what a request may carry: an answer of about 6 MB.
  for (int i = 0; i < 2; ++i) {
    const auto ended = whole_turn(session_id, std::string(3'000'000, static_cast<char>('a' + i)));
    ASSERT_TRUE(ended);
    ASSERT_EQ(ended->kind(), 2) << ended->part().content();
  }
  gateway::GetSessionRequest get;
  get.set_ns(kNs);
  get.set_agent(kAgent);
  get.set_session_id(session_id);
  const std::size_t before = node_kib();
  ASSERT_GT(before, 0u);

  H2Client client(port_, {.initial_window_size = 0, .manual_window = true, .timeout = 180s});
  const std::vector<std::int32_t> ids =
      ask_without_reading(client, "GetSession", testing::grpc_frame(get.SerializeAsString()), 40);
  const std::size_t after = node_kib();
  // A few answers being built at once, no more.
  EXPECT_LT(growth(before, after), kNoiseKib + 4 * kAnswerBound / 1024)
      << "KiB before " << before << ", after " << after;
  for (const std::int32_t id : ids) {
    const H2Client::Stream& stream = client.stream(id);
    EXPECT_TRUE(stream.headers_ended_stream) << "stream " << id;
    EXPECT_EQ(stream.header("grpc-status"), "8") << "stream " << id;
    EXPECT_NE(
        util::percent_decode(stream.header("grpc-message")).find("over the 4194304-byte bound"),
        std::string::npos)
        << stream.header("grpc-message");
  }
}

// The sessions all part streams may watch, a fifth of the default so that the case stays small.
constexpr std::size_t kListenersBound = 20'000;
constexpr int kBatchNames = 10'000;  // the default bound on the names of one batch
class NodeMemoryOfBatchStreams : public NodeMemory {
 protected:
  NodeMemoryOfBatchStreams()
      : NodeMemory({{"KOVRA_SESSION_STREAM_LISTENERS_MAX", std::to_string(kListenersBound)},
                    {"KOVRA_STREAM_SESSION_PARTS_BATCH_MAX", std::to_string(kBatchNames)}}) {}
};

gateway::StreamSessionPartsBatchRequest batch_of(int call, int names) {
  gateway::StreamSessionPartsBatchRequest batch;
  for (int i = 0; i < names; ++i) {
    batch.add_session_names(
        control::keys::session(kNs, kAgent, "s" + std::to_string(call) + "-" + std::to_string(i))
            .canonical());
  }
  return batch;
}

// 120 StreamSessionPartsBatch calls of 10,000 names each: the streams watch no more sessions
// than the listeners' bound, whatever each call asks for, and the node holds no more than those
// registrations (without the bound: +908 MB).
TEST_F(NodeMemoryOfBatchStreams, BatchStreamsWatchNoMoreSessionsThanTheListenersBound) {
  const std::size_t before = node_kib();
  ASSERT_GT(before, 0u);
  H2Client client(port_, {.timeout = 60s});
  int watching = 0;
  for (int call = 0; call < 120; ++call) {
    const std::int32_t id = client.start_request(grpc_post("StreamSessionPartsBatch"), false);
    client.send_data(id, testing::grpc_frame(batch_of(call, kBatchNames).SerializeAsString()),
                     true);
    ASSERT_TRUE(client.wait_until([&] { return !client.stream(id).headers.empty(); },
                                  "the call answered or standing"));
    const H2Client::Stream& stream = client.stream(id);
    if (!stream.headers_ended_stream) {
      ++watching;
      continue;
    }
    EXPECT_EQ(stream.header("grpc-status"), "8");
    EXPECT_EQ(util::percent_decode(stream.header("grpc-message")),
              "Too many session stream listeners: the streams watch 20000 sessions and the limit "
              "is 20000 (KOVRA_SESSION_STREAM_LISTENERS_MAX)");
  }
  EXPECT_EQ(watching, static_cast<int>(kListenersBound / kBatchNames));
  const std::size_t after = node_kib();
  // Each registration holds its key and its entries in a shard's table: well under 2 KiB.
  EXPECT_LT(growth(before, after), kNoiseKib + kListenersBound * 2)
      << "KiB before " << before << ", after " << after;

  // One name past the batch bound is refused before anything is registered.
  const std::int32_t id = client.start_request(grpc_post("StreamSessionPartsBatch"), false);
  client.send_data(id, testing::grpc_frame(batch_of(120, kBatchNames + 1).SerializeAsString()),
                   true);
  ASSERT_TRUE(client.wait_closed(id));
  EXPECT_EQ(client.stream(id).header("grpc-status"), "3");
}

// A hostile model service or MCP server, the bounds of the node that the case sets, and what the
// node may hold for it.
struct HostileService {
  const char* name;
  HttpTestServer::Handler model;
  // The MCP server the agent names (kMcpServer); empty: none.
  HttpTestServer::Handler mcp;
  NodeEnv env;
  int turns;
  // The content of each turn's last event: its error, or its answer.
  std::string ending;
  // Text the node's output holds once the turns are done; empty: nothing in particular.
  std::string logged;
  // What the node may hold after the turns, and at its peak during them, past what it held
  // before: derived from `env`.
  std::size_t after_kib;
  std::size_t peak_kib;
};

void PrintTo(const HostileService& row, std::ostream* out) { *out << row.name; }

constexpr std::size_t kReplyBound = kMiB;
constexpr std::size_t kMcpMessageBound = 8 * kMiB;  // fixed: one JSON-RPC message of a server
constexpr std::size_t kMcpListBound = 4 * kMiB;
constexpr std::size_t kMcpPagesBound = 2;

const HostileService kHostileServices[] = {
    // Without the bound on a line, each line was buffered whole before it was parsed, stored and
    // sent: a peak of +476 MB over the 20 turns. With it, a turn reads one reply bound of its
    // line and ends.
    {"OneSixteenMegabyteLinePerTurn",
     long_line_service,
     {},
     {{"KOVRA_LLM_REPLY_MAX_BYTES", std::to_string(kReplyBound)}},
     20,
     "Error: The model's reply exceeded 1048576 bytes (KOVRA_LLM_REPLY_MAX_BYTES)",
     "",
     kNoiseKib + 8 * kReplyBound / 1024,
     kNoiseKib + 16 * kReplyBound / 1024},
    // Without the bounds on tool calls, the turn ran answer after answer of 10,000 calls and
    // stored every call and its result: +786 MB within the client's two minutes. With them, the
    // first answer ends the turn before any of its calls runs, so the node holds at most that
    // answer, within the reply bound. Each bound alone ends it.
    {"TenThousandToolCallsPerAnswer",
     many_calls_service,
     {},
     {{"KOVRA_MAX_TOOL_CALLS_PER_ANSWER", "128"}, {"KOVRA_MAX_TOOL_CALLS_PER_TURN", "1024"}},
     1,
     "Error: The model asked for 10000 tool calls in one answer, over the bound of 128 "
     "(KOVRA_MAX_TOOL_CALLS_PER_ANSWER)",
     "",
     kNoiseKib + 8 * kReplyBound / 1024,
     kNoiseKib + 16 * kReplyBound / 1024},
    {"TenThousandToolCallsPerAnswerPastTheTurnsBound",
     many_calls_service,
     {},
     {{"KOVRA_MAX_TOOL_CALLS_PER_ANSWER", "10000"}, {"KOVRA_MAX_TOOL_CALLS_PER_TURN", "1024"}},
     1,
     "Error: The model asked for more than 1024 tool calls in one turn "
     "(KOVRA_MAX_TOOL_CALLS_PER_TURN)",
     "",
     kNoiseKib + 8 * kReplyBound / 1024,
     kNoiseKib + 16 * kReplyBound / 1024},
    // Without the bounds on a listing, the node gathered all 40 pages into its cache and into
    // the model request: a peak of +2,388 MB, and +986 MB still held after the turn. With them,
    // the listing fails at its first page, the turn goes on without the server's tools, and the
    // cache keeps nothing: what the node still holds is the allocator's, a few pages' worth.
    {"AnMcpServerListingFortyPagesOfEightMegabytes",
     testing::fake_model_service,
     hostile_mcp_server,
     {{"KOVRA_MCP_LIST_MAX_BYTES", std::to_string(kMcpListBound)}},
     1,
     "Hello from the fake model.",
     "MCP server 'hostile' listed more than 4194304 bytes of tools (KOVRA_MCP_LIST_MAX_BYTES)",
     kNoiseKib + 4 * kMcpMessageBound / 1024,
     kNoiseKib + 16 * kMcpMessageBound / 1024},
    // The bound on pages alone, with room for every byte: the listing fails at its third page.
    {"AnMcpServerListingPastThePagesBound",
     testing::fake_model_service,
     hostile_mcp_server,
     {{"KOVRA_MCP_LIST_MAX_BYTES", std::to_string(1024 * kMiB)},
      {"KOVRA_MCP_LIST_MAX_PAGES", std::to_string(kMcpPagesBound)}},
     1,
     "Hello from the fake model.",
     "MCP server 'hostile' listed more than 2 pages of tools",
     kNoiseKib + 4 * kMcpPagesBound* kMcpMessageBound / 1024,
     kNoiseKib + 8 * kMcpPagesBound* kMcpMessageBound / 1024},
};

class NodeMemoryOfHostileServices : public NodeMemory,
                                    public ::testing::WithParamInterface<HostileService> {
 protected:
  NodeMemoryOfHostileServices() : NodeMemory(GetParam().env, GetParam().model) {}
};

TEST_P(NodeMemoryOfHostileServices, StaysWithinTheBoundsOfItsSettings) {
  const HostileService& row = GetParam();
  std::optional<HttpTestServer> mcp;
  std::vector<std::string> mcp_servers;
  if (row.mcp) {
    mcp.emplace(row.mcp);
    gateway::CreateMcpServerRequest create;
    create.mutable_server()->mutable_metadata()->set_name(kMcpServer);
    create.mutable_server()->mutable_spec()->set_transport("http");
    create.mutable_server()->mutable_spec()->set_target(mcp->url("/mcp"));
    gateway::McpServerResponse created;
    const grpc::Status status = stub_->CreateMcpServer(context(kCallLimit).get(), create, &created);
    ASSERT_TRUE(status.ok()) << status.error_message();
    mcp_servers.push_back(kMcpServer);
  }
  const std::string session_id = create_session("Read.", mcp_servers);
  ASSERT_FALSE(session_id.empty());
  const Resident before = node_memory();
  ASSERT_GT(before.now_kib, 0u);

  for (int i = 0; i < row.turns; ++i) {
    const auto ended = whole_turn(session_id, "Go on.");
    ASSERT_TRUE(ended) << "turn " << i;
    EXPECT_EQ(ended->part().content(), row.ending) << "turn " << i;
  }
  const Resident after = node_memory();
  EXPECT_LT(growth(before.now_kib, after.now_kib), row.after_kib)
      << "KiB before " << before.now_kib << ", after " << after.now_kib;
  // The peak since the node started bounds the peak of the turns from above.
  EXPECT_LT(growth(before.now_kib, after.peak_kib), row.peak_kib)
      << "KiB before " << before.now_kib << ", peak " << after.peak_kib;
  EXPECT_NE((node_->stdout_text() + node_->stderr_text()).find(row.logged), std::string::npos)
      << row.logged;
  if (mcp) {
    // The server's tools never reached the model.
    for (const HttpTestRequest& request : model_.requests()) {
      EXPECT_LT(request.body.size(), kMcpListBound);
    }
  }
  ASSERT_FALSE(node_->wait(0ms)) << "the node died\n" << node_->stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Cases, NodeMemoryOfHostileServices, ::testing::ValuesIn(kHostileServices),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kovra
