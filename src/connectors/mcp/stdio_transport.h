#pragma once

// MCP over a child process's standard input and output: one JSON-RPC message per line.

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// The server's standard output as JSON-RPC messages, from bytes that arrive cut anywhere: one
// message per line ("\n", or "\r\n"), a line holding a JSON object or a batch (an array) whose
// objects are messages. Blank lines, and lines that are neither (servers that write log lines to
// their standard output), are skipped.
class StdioMessageReader {
 public:
  explicit StdioMessageReader(std::size_t max_message_bytes)
      : max_message_bytes_(max_message_bytes) {}

  // Adds bytes read from the server.
  void append(std::string_view bytes) { pending_.append(bytes); }

  // The next message, or nullopt until more bytes complete one. Throws kovra::Error "MCP server
  // sent a message over {} bytes" for a line, or a start of one, past the bound, and
  // util::JsonTooDeep for a line nested deeper than the JSON bound (the line is consumed).
  std::optional<nlohmann::json> next();

  // Whether members of a batch are waiting to be given out.
  bool holds_batch() const noexcept { return !batch_.empty(); }

 private:
  std::optional<std::string> take_line();

  std::size_t max_message_bytes_;
  std::string pending_;               // bytes read and not yet taken as lines
  std::size_t scanned_ = 0;           // bytes of `pending_` known to hold no line end
  std::deque<nlohmann::json> batch_;  // members of a batch not yet given out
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
