#pragma once

// The carrier of one MCP session's JSON-RPC messages: a child's standard input and output, or
// streamable HTTP.

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "util/error.h"

namespace kovra::connectors::mcp {

using Deadline = std::chrono::steady_clock::time_point;

// The server did not answer within the time that the operation was given.
class TimeoutError : public Error {
 public:
  using Error::Error;
};

// One session's transport. Belongs to one McpClient, which uses it from one coroutine at a time.
class McpTransport {
 public:
  virtual ~McpTransport() = default;

  // Sends one JSON-RPC message. Messages that the server sends in return (over HTTP, in the
  // reply to this one) are given by later receive() calls. Throws kovra::Error when the message
  // cannot be delivered, TimeoutError when `deadline` passes first.
  virtual boost::asio::awaitable<void> send(nlohmann::json message, Deadline deadline) = 0;

  // The next message from the server, a JSON object. Throws kovra::Error when the transport has
  // closed or failed, TimeoutError when `deadline` passes first.
  virtual boost::asio::awaitable<nlohmann::json> receive(Deadline deadline) = 0;

  // Ends the session and releases what it holds (a child process, the server's session). Never
  // throws; idempotent. A transport destroyed without close() releases the same, as far as it
  // can without waiting.
  virtual boost::asio::awaitable<void> close() = 0;
};

}  // namespace kovra::connectors::mcp
