// libFuzzer target for MCP over a server's standard output: the line reader
// (connectors::mcp::StdioMessageReader) and the client's handling of the JSON-RPC messages it
// yields (McpClient: initialize, tools/list, tools/call, the server's own requests), and the
// conversion of tools and tool results. The first byte picks how the bytes are cut. The
// messages must not depend on the cut; a refusal is kovra::Error, any other exception a fault.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/mcp/client.h"
#include "connectors/mcp/connection_config.h"
#include "connectors/mcp/stdio_transport.h"
#include "connectors/mcp/tool_result.h"
#include "fuzz/fuzz_support.h"
#include "util/error.h"

namespace {

namespace asio = boost::asio;
namespace mcp = kovra::connectors::mcp;
using nlohmann::json;

// Room for the seeds nested 100,000 deep, which the JSON bound refuses rather than their size.
constexpr std::size_t kMaxMessage = 1024 * 1024;

struct Read {
  std::vector<json> messages;
  bool refused = false;
  friend bool operator==(const Read&, const Read&) = default;
};

Read read_messages(const std::vector<std::string_view>& pieces) {
  mcp::StdioMessageReader reader(kMaxMessage);
  Read read;
  try {
    for (std::string_view piece : pieces) {
      reader.append(piece);
      while (std::optional<json> message = reader.next()) {
        if (!message->is_object()) {
          std::fprintf(stderr, "mcp_stdio_fuzz: a message that is not an object\n");
          std::abort();
        }
        read.messages.push_back(std::move(*message));
      }
    }
  } catch (const kovra::Error&) {
    read.refused = true;
  }
  return read;
}

// The server's side as a queue of the messages read; what the client sends is dropped.
class ReplayTransport final : public mcp::McpTransport {
 public:
  explicit ReplayTransport(std::vector<json> messages)
      : messages_(messages.begin(), messages.end()) {}

  asio::awaitable<void> send(json message, mcp::Deadline) override {
    (void)message.dump();
    co_return;
  }
  asio::awaitable<json> receive(mcp::Deadline) override {
    if (messages_.empty()) throw kovra::Error("MCP server closed its standard output");
    json message = std::move(messages_.front());
    messages_.pop_front();
    co_return message;
  }
  asio::awaitable<void> close() override { co_return; }

 private:
  std::deque<json> messages_;
};

asio::awaitable<void> session(std::vector<json> messages) {
  mcp::McpClient client("fuzz", std::make_unique<ReplayTransport>(std::move(messages)), {});
  try {
    co_await client.initialize(mcp::Deadline::max());
    for (const json& tool : co_await client.list_tools()) {
      try {
        (void)mcp::convert_mcp_tool(tool);
      } catch (const kovra::Error&) {
      }
    }
    const json result = co_await client.call_tool("tool", json::object());
    const json content = result.value("content", json::array());
    std::optional<json> structured;
    if (const auto it = result.find("structuredContent"); it != result.end() && !it->is_null()) {
      structured = *it;
    }
    // As call_tool_for_config turns a result into text: JSON that cannot be written refuses it.
    try {
      (void)mcp::truncate_tool_result(mcp::format_tool_result(content, structured, content), 4096);
    } catch (const json::exception&) {
    }
  } catch (const kovra::Error&) {
  }
  co_await client.close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = kovra::fuzz::bytes_of(data, size);
  const std::uint8_t seed = kovra::fuzz::take_byte(input);
  Read whole = read_messages({input});
  if (read_messages(kovra::fuzz::pieces(input, seed)) != whole) {
    std::fprintf(stderr, "mcp_stdio_fuzz: the messages depend on how the bytes were cut\n");
    std::abort();
  }
  kovra::fuzz::runtime().block_on(session(std::move(whole.messages)));
  return 0;
}
