#pragma once

// MCP over streamable HTTP: the exchange client that carries the transport's POST, GET and
// DELETE requests on the node's outgoing HTTP client, and the transport over it.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "connectors/mcp/transport.h"
#include "net/client.h"

namespace kovra::connectors::mcp {

// The three kinds of exchange failure that the transport tells apart.
//   HttpClientError: the request could not be sent, the reply's status was 400 or more
//     (status() holds it), or its body did not decode.
//   UnexpectedContentTypeError: the reply's Content-Type is none that the exchange accepts;
//     content_type() is its text (invalid UTF-8 replaced), nullopt when it had none.
//   NoEventStreamError: the server offers no event stream (GET answered 405).
class HttpClientError : public Error {
 public:
  explicit HttpClientError(std::string message, int status = 0)
      : Error(std::move(message)), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

class UnexpectedContentTypeError : public Error {
 public:
  explicit UnexpectedContentTypeError(std::optional<std::string> content_type);
  const std::optional<std::string>& content_type() const noexcept { return content_type_; }

 private:
  std::optional<std::string> content_type_;
};

class NoEventStreamError : public Error {
 public:
  NoEventStreamError() : Error("MCP server offers no event stream") {}
};

// One server-sent event.
struct SseEvent {
  std::string event = "message";
  std::string data;
  std::optional<std::string> id;
};

// The body of a text/event-stream reply, read as it arrives.
class SseStream {
 public:
  SseStream(net::ResponseStream response, std::size_t max_event_bytes);
  SseStream(SseStream&&) noexcept;
  SseStream& operator=(SseStream&&) noexcept;
  ~SseStream();

  // The next event with data, or nullopt at the end of the body. Throws kovra::Error when the
  // body fails or an event grows past the bound; the HTTP client's time-outs apply.
  boost::asio::awaitable<std::optional<SseEvent>> next();

  // The id of the last event that carried one (for resuming with Last-Event-ID).
  const std::optional<std::string>& last_event_id() const noexcept { return last_event_id_; }

 private:
  std::optional<SseEvent> take_event();

  std::unique_ptr<net::ResponseStream> response_;
  std::size_t max_event_bytes_;
  std::string buffer_;
  SseEvent building_;
  bool has_data_ = false;
  std::optional<std::string> last_event_id_;
  bool ended_ = false;
};

// The HTTP client of one streamable-HTTP connection: a default bearer token and a shared
// HTTP client. Copies share the client.
class AuthenticatedHttpClient {
 public:
  using CustomHeaders = std::map<std::string, std::string>;

  struct Accepted {};
  struct MessageReply {
    nlohmann::json message;
    std::optional<std::string> session_id;
  };
  struct StreamReply {
    SseStream stream;
    std::optional<std::string> session_id;
  };
  using PostOutcome = std::variant<Accepted, MessageReply, StreamReply>;

  // Limits of one exchange: the longest message and the time left for it.
  struct Limits {
    std::size_t max_message_bytes = std::size_t{8} << 20;
    Deadline deadline = Deadline::max();
  };

  AuthenticatedHttpClient(std::optional<std::string> token, std::shared_ptr<net::Client> client)
      : token_(std::move(token)), client_(std::move(client)) {}

  // `auth_header` when given, else this client's token (which may be absent).
  std::optional<std::string> bearer_token(const std::optional<std::string>& auth_header) const;

  // Appends every entry of `custom_headers` to `request`'s headers.
  static net::Request& apply_custom_headers(net::Request& request, CustomHeaders custom_headers);

  // POSTs one JSON-RPC message: 202 is accepted (body unread); a JSON reply is one message; an
  // event-stream reply is handed back as it arrives. Throws the errors above.
  boost::asio::awaitable<PostOutcome> post_message(std::string uri, nlohmann::json message,
                                                   std::optional<std::string> session_id,
                                                   std::optional<std::string> auth_header,
                                                   CustomHeaders custom_headers, Limits limits);

  // Opens the server's event stream, or resumes it after `last_event_id`. 405 throws
  // NoEventStreamError.
  boost::asio::awaitable<SseStream> get_stream(std::string uri, std::string session_id,
                                               std::optional<std::string> last_event_id,
                                               std::optional<std::string> auth_header,
                                               CustomHeaders custom_headers, Limits limits);

  // Ends the server's session; a server that answers 405 does not support that, which is fine.
  boost::asio::awaitable<void> delete_session(std::string uri, std::string session_id,
                                              std::optional<std::string> auth_header,
                                              CustomHeaders custom_headers, Limits limits);

 private:
  void add_bearer(net::Request& request, const std::optional<std::string>& auth_header) const;

  std::optional<std::string> token_;
  std::shared_ptr<net::Client> client_;
};

// The transport over one endpoint URL: the session id that the server issues in its reply to
// initialize is sent with every later request; an event stream that ends before the awaited
// reply is resumed with GET and Last-Event-ID; close() deletes the server's session.
class StreamableHttpTransport final : public McpTransport {
 public:
  StreamableHttpTransport(std::string uri, std::optional<std::string> auth_header,
                          AuthenticatedHttpClient client, std::size_t max_message_bytes,
                          std::chrono::milliseconds close_timeout);
  ~StreamableHttpTransport() override;

  boost::asio::awaitable<void> send(nlohmann::json message, Deadline deadline) override;
  boost::asio::awaitable<nlohmann::json> receive(Deadline deadline) override;
  boost::asio::awaitable<void> close() override;

  const std::optional<std::string>& session_id() const noexcept { return session_id_; }

 private:
  AuthenticatedHttpClient::Limits limits(Deadline deadline) const;
  void take_session_id(const std::optional<std::string>& session_id);
  void queue_messages(nlohmann::json message);

  std::string uri_;
  std::optional<std::string> auth_header_;
  AuthenticatedHttpClient client_;
  std::size_t max_message_bytes_;
  std::chrono::milliseconds close_timeout_;
  std::optional<std::string> session_id_;
  std::vector<nlohmann::json> inbox_;  // messages received and not yet given out, oldest first
  std::size_t inbox_next_ = 0;
  std::optional<SseStream> stream_;
  std::optional<std::string> last_event_id_;
  int resumptions_ = 0;
  bool closed_ = false;
};

}  // namespace kovra::connectors::mcp
