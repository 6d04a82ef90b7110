#pragma once

// A fake of connectors::mcp::McpToolClient (test executables only): the tools and results it
// gives are set per server name, and every call is recorded. Header-only, so that a test links
// nothing more than the MCP module's headers.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "connectors/mcp/client.h"
#include "util/error.h"

namespace kovra::testing {

class FakeMcpToolClient final : public connectors::mcp::McpToolClient {
 public:
  struct Call {
    connectors::mcp::McpConnectionConfig config;
    std::string tool_name;
    nlohmann::json arguments;
  };
  // Gives a call's text, or throws kovra::Error to fail it.
  using Responder = std::function<std::string(const Call&)>;

  // The tools of the server `name`; listing a server without tools fails as an unreachable one.
  void set_tools(const std::string& name, std::vector<connectors::mcp::McpTool> tools) {
    std::lock_guard lock(mutex_);
    tools_[name] = std::move(tools);
  }

  // How calls to the server `name` are answered; without one, a call gives "ok".
  void set_responder(const std::string& name, Responder responder) {
    std::lock_guard lock(mutex_);
    responders_[name] = std::move(responder);
  }

  boost::asio::awaitable<std::vector<connectors::mcp::McpTool>> list_tools(
      connectors::mcp::McpConnectionConfig config) override {
    std::lock_guard lock(mutex_);
    listed_.push_back(config);
    const auto it = tools_.find(config.name);
    if (it == tools_.end()) throw Error("MCP server '{}' is not reachable", config.name);
    co_return it->second;
  }

  boost::asio::awaitable<std::string> call_tool(connectors::mcp::McpConnectionConfig config,
                                                std::string tool_name,
                                                nlohmann::json arguments) override {
    Call call{std::move(config), std::move(tool_name), std::move(arguments)};
    Responder responder;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
      if (const auto it = responders_.find(call.config.name); it != responders_.end()) {
        responder = it->second;
      }
    }
    co_return responder ? responder(call) : std::string("ok");
  }

  std::vector<connectors::mcp::McpConnectionConfig> listed() const {
    std::lock_guard lock(mutex_);
    return listed_;
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<connectors::mcp::McpTool>> tools_;
  std::map<std::string, Responder> responders_;
  std::vector<connectors::mcp::McpConnectionConfig> listed_;
  std::vector<Call> calls_;
};

}  // namespace kovra::testing
