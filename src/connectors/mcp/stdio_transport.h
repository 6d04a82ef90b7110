#pragma once

// MCP over a child process's standard input and output: one JSON-RPC message per line.

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "connectors/mcp/transport.h"

namespace kovra::connectors::mcp {

struct StdioCommand {
  std::string program;  // looked up in PATH when it holds no "/"
  std::vector<std::string> args;
  // Removed from the node's environment for the child; everything else is inherited, as is the
  // working directory and standard error.
  std::vector<std::string> withheld_environment;
};

class StdioTransport final : public McpTransport {
 public:
  // Starts the child (argv, no shell) with one end of a socket pair as its standard input and
  // output. Throws kovra::Error with the operating system's text when it cannot be started.
  static std::unique_ptr<StdioTransport> start(const boost::asio::any_io_executor& executor,
                                               const StdioCommand& command,
                                               std::size_t max_message_bytes);

  ~StdioTransport() override;

  boost::asio::awaitable<void> send(nlohmann::json message, Deadline deadline) override;
  boost::asio::awaitable<nlohmann::json> receive(Deadline deadline) override;
  // Closes the socket, kills the child and reaps it.
  boost::asio::awaitable<void> close() override;

  pid_t pid() const noexcept;

  struct Impl;
  explicit StdioTransport(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// The node's environment (`environ`) without the variables named in `withheld`, as NAME=value.
std::vector<std::string> child_environment(const std::vector<std::string>& withheld);

}  // namespace kovra::connectors::mcp
