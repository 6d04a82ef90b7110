#pragma once

// The MCP client: one session per listing or tool call, over a child's standard input and
// output ("stdio") or streamable HTTP ("http"). Sessions are never pooled: every use connects,
// runs the initialisation handshake, does its one job and closes.
//
//   std::vector<McpTool> tools = co_await list_tools_for_config(config, settings);
//   std::string text = co_await call_tool_for_config(config, "echo", {{"message", "hi"}},
//                                                    settings);
//
// Every step is bounded by McpClientSettings: connecting and the handshake by connect_timeout,
// a whole listing by list_timeout, one call by call_timeout (TimeoutError); every message by
// max_message_bytes and a listing by max_list_pages and max_list_bytes.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "connectors/mcp/connection_config.h"
#include "connectors/mcp/settings.h"
#include "connectors/mcp/transport.h"

namespace kovra::connectors::mcp {

class AuthBrokerTokens;

// The protocol versions this client speaks, newest first; the first is the one it asks for.
inline constexpr const char* kProtocolVersions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};

// One open MCP session. Used from one coroutine at a time. Destroying it without close() kills
// a stdio child at once but cannot end an HTTP session on the server.
class McpClient {
 public:
  McpClient(std::string server_name, std::unique_ptr<McpTransport> transport,
            McpClientSettings settings);
  McpClient(McpClient&&) noexcept;
  McpClient& operator=(McpClient&&) noexcept;
  ~McpClient();

  // The initialisation handshake: initialize, then the initialized notification. Throws
  // kovra::Error when the server refuses or answers a protocol version this client does not
  // speak, TimeoutError past `deadline`.
  boost::asio::awaitable<void> initialize(Deadline deadline);

  // Every tool of the server, in the server's order, as the protocol describes them, following
  // the continuation cursors. Throws kovra::Error "MCP server '{}' listed more than {} pages of
  // tools" past max_list_pages and "MCP server '{}' listed more than {} bytes of tools
  // (KOVRA_MCP_LIST_MAX_BYTES)" once the tools gathered exceed max_list_bytes.
  boost::asio::awaitable<std::vector<nlohmann::json>> list_tools();

  // One tools/call: `arguments` null sends none, an object its members; any other value throws
  // kovra::Error "invalid type: {}, expected a map". Gives the protocol's result object.
  boost::asio::awaitable<nlohmann::json> call_tool(std::string name, nlohmann::json arguments);

  // Ends the session. Never throws.
  boost::asio::awaitable<void> close();

  // What the server answered to initialize.
  const nlohmann::json& server_info() const noexcept { return server_info_; }

 private:
  boost::asio::awaitable<nlohmann::json> request(std::string method, nlohmann::json params,
                                                 Deadline deadline);
  boost::asio::awaitable<void> answer_server_request(nlohmann::json request, Deadline deadline);

  std::string server_name_;
  std::unique_ptr<McpTransport> transport_;
  McpClientSettings settings_;
  std::int64_t next_id_ = 0;
  nlohmann::json server_info_;
};

// Opens a session for `config`, handshake done. Throws kovra::Error: "MCP server '{}' is
// disabled" (checked first), "Unsupported MCP transport '{}' for server '{}' (expected `http` or
// `stdio`)", the header and
// token errors of an HTTP connection, the operating system's text when a child cannot start,
// and the handshake's error. `tokens` is where an auth broker's tokens come from.
boost::asio::awaitable<McpClient> connect_configured(McpConnectionConfig config,
                                                     McpClientSettings settings,
                                                     AuthBrokerTokens& tokens);

// Connects, lists every tool, converts each (convert_mcp_tool) and closes.
boost::asio::awaitable<std::vector<McpTool>> list_tools_for_config(McpConnectionConfig config,
                                                                   McpClientSettings settings,
                                                                   AuthBrokerTokens& tokens);

// Connects, calls `tool_name` (the name the server lists) with `arguments`, closes, and gives
// the result as text (format_tool_result). A result the server flags as an error reads like any
// other.
boost::asio::awaitable<std::string> call_tool_for_config(McpConnectionConfig config,
                                                         std::string tool_name,
                                                         nlohmann::json arguments,
                                                         McpClientSettings settings,
                                                         AuthBrokerTokens& tokens);

// The MCP tools of the node as the tool dispatch and the server cache reach them.
// Safe to call from any number of coroutines at once; calls never wait for each other.
class McpToolClient {
 public:
  virtual ~McpToolClient() = default;

  // The tools of the server of `config`. Throws kovra::Error as list_tools_for_config.
  virtual boost::asio::awaitable<std::vector<McpTool>> list_tools(McpConnectionConfig config) = 0;

  // The text result of one call. Throws kovra::Error as call_tool_for_config.
  virtual boost::asio::awaitable<std::string> call_tool(McpConnectionConfig config,
                                                        std::string tool_name,
                                                        nlohmann::json arguments) = 0;
};

// The client over real servers with `settings`, taking broker tokens from
// AuthBrokerTokens::instance().
std::shared_ptr<McpToolClient> make_mcp_tool_client(McpClientSettings settings);

}  // namespace kovra::connectors::mcp
