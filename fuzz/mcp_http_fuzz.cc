// libFuzzer target for MCP over streamable HTTP: the replies of a server to the client's POSTs
// (a JSON body, an event stream, 202 or anything else), read by the real session code
// (connectors::mcp::list_tools_for_config and call_tool_for_config over a loopback server).
//
// The input is the server's replies in turn, separated by "\n#next\n": each reply's first byte
// picks its status and content type (and whether it issues a session id), and how its body is
// cut into writes; the rest is the body. Past the last, the last reply repeats. A refusal is
// kovra::Error; any other exception is a fault.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/mcp/auth_broker.h"
#include "connectors/mcp/client.h"
#include "connectors/mcp/connection_config.h"
#include "fuzz/fuzz_support.h"
#include "testing/http_server.h"
#include "util/error.h"

namespace {

namespace asio = boost::asio;
namespace mcp = kovra::connectors::mcp;
using kovra::testing::HttpTestReply;
using kovra::testing::HttpTestRequest;
using kovra::testing::HttpTestServer;

// The replies of the input being run; the server's thread takes them in turn.
struct Script {
  std::mutex mutex;
  std::vector<HttpTestReply> replies;
  std::size_t next = 0;
};

Script& script() {
  static Script* script = new Script;
  return *script;
}

HttpTestReply reply_to(const HttpTestRequest&) {
  Script& s = script();
  std::lock_guard lock(s.mutex);
  if (s.replies.empty()) return HttpTestReply::json(200, "{}");
  const std::size_t index = std::min(s.next++, s.replies.size() - 1);
  return s.replies[index];
}

HttpTestServer& server() {
  static HttpTestServer* server = new HttpTestServer(reply_to);
  return *server;
}

HttpTestReply reply_of(std::string_view text) {
  const std::uint8_t how = kovra::fuzz::take_byte(text);
  HttpTestReply reply;
  reply.body = std::string(text);
  switch (how % 6) {
    case 0:
      reply.headers = {{"Content-Type", "application/json"}};
      break;
    case 1:
      reply.headers = {{"Content-Type", "text/event-stream"}};
      reply.framing = HttpTestReply::Framing::kChunked;
      break;
    case 2:
      reply.headers = {{"Content-Type", "application/json; charset=utf-8"},
                       {"Mcp-Session-Id", "s-1"}};
      break;
    case 3:
      reply.headers = {{"Content-Type", "text/event-stream"}, {"Mcp-Session-Id", "s-1"}};
      reply.framing = HttpTestReply::Framing::kClose;
      break;
    case 4:
      reply.status = 202;
      break;
    default:
      reply.status = 400 + how % 110;
      reply.headers = {{"Content-Type", "text/plain"}};
      break;
  }
  std::size_t at = 0;
  for (std::string_view piece : kovra::fuzz::pieces(reply.body, how / 6)) {
    at += piece.size();
    if (at < reply.body.size()) reply.splits.push_back(at);
  }
  return reply;
}

asio::awaitable<void> session() {
  mcp::McpConnectionConfig config;
  config.name = "fuzz";
  config.transport = "http";
  config.target = server().url("/mcp");
  mcp::McpClientSettings settings;
  settings.connect_timeout = std::chrono::seconds(2);
  settings.list_timeout = std::chrono::seconds(2);
  settings.call_timeout = std::chrono::seconds(2);
  settings.close_timeout = std::chrono::milliseconds(500);
  // Room for the seeds nested 100,000 deep, which the JSON bound refuses rather than their size.
  settings.max_message_bytes = 1024 * 1024;
  settings.max_list_pages = 4;
  try {
    (void)co_await mcp::list_tools_for_config(config, settings, mcp::AuthBrokerTokens::instance());
  } catch (const kovra::Error&) {
  }
  try {
    (void)co_await mcp::call_tool_for_config(config, "tool", nlohmann::json::object(), settings,
                                             mcp::AuthBrokerTokens::instance());
  } catch (const kovra::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = kovra::fuzz::bytes_of(data, size);
  std::vector<HttpTestReply> replies;
  while (!input.empty() && replies.size() < 16) {
    replies.push_back(reply_of(kovra::fuzz::take_until(input, "\n#next\n")));
  }
  {
    Script& s = script();
    std::lock_guard lock(s.mutex);
    s.replies = std::move(replies);
    s.next = 0;
  }
  (void)server();
  kovra::fuzz::runtime().block_on(session());
  return 0;
}
