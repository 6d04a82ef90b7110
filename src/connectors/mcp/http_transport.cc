/*
 * Carries JSON-RPC messages over HTTP and hands the replies back one at a time. A send becomes a
 * POST whose reply is a bare acceptance, a JSON body or an event stream; JSON goes straight to the
 * inbox, while a stream is kept open and read when the caller asks for a message. Receiving drains
 * the inbox first, then the stream, then tries to resume a stream that ended early. The session
 * id, the last event id and the resumption count live in the transport, so they outlast the stream
 * they came from. Closing blocks later sends and deletes the session on the server.
 */
#include "connectors/mcp/http_transport.h"

#include <algorithm>

#include "connectors/mcp/headers.h"
#include "telemetry/log.h"
#include "util/json.h"
#include "util/utf8.h"

namespace kovra::connectors::mcp {
namespace {

namespace asio = boost::asio;
namespace http = net;
using nlohmann::json;

constinit telemetry::LogTarget kLog{"kovra::connectors::mcp"};

constexpr std::string_view kEventStream = "text/event-stream";
constexpr std::string_view kJson = "application/json";
// Resumptions of one reply's event stream before the transport gives up on it.
constexpr int kMaxResumptions = 3;

// DEL (0x7F) and bytes from 0x80 up fail the test, so UTF-8 text outside ASCII is refused. An
// empty value passes.
bool is_visible_ascii_or_tab(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

// The reply's session id, when its every byte is a tab or visible ASCII.
std::optional<std::string> session_id_of(const http::ResponseStream& response) {
  const auto value = response.header("Mcp-Session-Id");
  // A value with other bytes is treated as if the header were absent, so it isn't stored and
  // echoed in later requests.
  if (!value || !is_visible_ascii_or_tab(*value)) return std::nullopt;
  return std::string(*value);
}

std::optional<std::string> content_type_of(const http::ResponseStream& response) {
  const auto value = response.header("Content-Type");
  if (!value) return std::nullopt;
  return util::lossy_utf8(*value);
}

// Gives "404 Not Found" when the reply has a reason phrase and plain "404" when it has none.
std::string status_text(const http::ResponseStream& response) {
  return response.reason().empty() ? std::to_string(response.status())
                                   : fmt::format("{} {}", response.status(), response.reason());
}

// Applies the time left until `limits.deadline` to every time-out of the request.
void bound_request(http::Request& request, const AuthenticatedHttpClient::Limits& limits) {
  request.max_body_bytes = limits.max_message_bytes;
  // Deadline::max() stands for no deadline: the request then keeps the time-outs it was built
  // with.
  if (limits.deadline == Deadline::max()) return;
  // The cast truncates to whole milliseconds, so with 0.9 ms left the result is 0 and the request
  // is refused below instead of being sent with a zero time-out.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      limits.deadline - std::chrono::steady_clock::now());
  if (left <= std::chrono::milliseconds::zero()) throw TimeoutError("MCP HTTP request timed out");
  request.connect_timeout = left;
  request.request_timeout = left;
  request.total_timeout = left;
  request.read_idle_timeout = left;
}

// Sends `request`; the HTTP client's failures become HttpClientError (time-outs TimeoutError),
// an abort passes unchanged.
asio::awaitable<http::ResponseStream> exchange(std::shared_ptr<http::Client> client,
                                               http::Request request) {
  // Both parameters are taken by value, so the coroutine frame keeps the client and the request
  // alive while the send is suspended.
  try {
    co_return co_await client->send_streaming(std::move(request));
  } catch (const http::TimeoutError& error) {
    throw TimeoutError("MCP HTTP request timed out: {}", error.message());
  } catch (const HttpClientError&) {
    // Rethrown as it is, because the Error handler below would rebuild it from its message alone
    // and lose its status.
    throw;
  } catch (const Error& error) {
    throw HttpClientError(error.message());
  }
}

HttpClientError status_error(const http::ResponseStream& response) {
  return HttpClientError(fmt::format("MCP server answered HTTP {}", status_text(response)),
                         response.status());
}

}  // namespace

// The base class is initialised before the member, so the message is formatted from the parameter
// before the move empties it.
UnexpectedContentTypeError::UnexpectedContentTypeError(std::optional<std::string> content_type)
    : Error(content_type ? fmt::format("unexpected content type: {}", *content_type)
                         : std::string("unexpected content type: none")),
      content_type_(std::move(content_type)) {}

// The reply is held through a pointer, so a moved-from stream has none and must not be read again.
SseStream::SseStream(http::ResponseStream response, std::size_t max_event_bytes)
    : response_(std::make_unique<http::ResponseStream>(std::move(response))),
      max_event_bytes_(max_event_bytes) {}
SseStream::SseStream(SseStream&&) noexcept = default;
SseStream& SseStream::operator=(SseStream&&) noexcept = default;
SseStream::~SseStream() = default;

// Consumes whole lines from the buffer until a blank line completes an event with data. Returns
// nullopt when no full line is left; the partial line and the half-built event stay in place for
// the next chunk.
std::optional<SseEvent> SseStream::take_event() {
  for (;;) {
    const auto end = buffer_.find('\n');
    if (end == std::string::npos) return std::nullopt;
    std::string_view line(buffer_.data(), end);
    // Lines may end in LF or CRLF; the CR is cut here so that a CRLF blank line counts as empty
    // too.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::optional<SseEvent> dispatched;
    if (line.empty()) {
      // The flag, not the text, decides on dispatch: a lone "data:" line yields an event with
      // empty data, while a block with no data line yields none.
      if (has_data_) {
        // Each data line added a newline, and the last one is surplus: "data: a" and "data: b"
        // build "a\nb\n" and are dispatched as "a\nb".
        if (!building_.data.empty() && building_.data.back() == '\n') building_.data.pop_back();
        dispatched = std::move(building_);
      }
      building_ = SseEvent{};
      has_data_ = false;
    } else if (line.front() != ':') {
      const auto colon = line.find(':');
      const std::string_view field = line.substr(0, colon);
      std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
      // Just one leading space belongs to the syntax; further spaces are part of the value.
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (field == "data") {
        building_.data.append(value);
        building_.data += '\n';
        has_data_ = true;
      } else if (field == "event") {
        building_.event = std::string(value);
      } else if (field == "id" && value.find('\0') == std::string_view::npos) {
        building_.id = std::string(value);
        last_event_id_ = building_.id;
      }
    }
    // The line, field and value are views into this buffer, so the erase has to wait until their
    // contents have been copied.
    buffer_.erase(0, end + 1);
    if (dispatched) return dispatched;
  }
}

// Alternates between parsing what is buffered and reading one more chunk, so several events that
// arrive in one chunk are returned by successive calls without further reads.
asio::awaitable<std::optional<SseEvent>> SseStream::next() {
  for (;;) {
    std::optional<SseEvent> event = take_event();
    // An event that came whole in one read is held to the bound as well as one still arriving.
    const std::size_t held = event ? event->data.size() : buffer_.size() + building_.data.size();
    // Without a finished event the count covers the raw buffered bytes, field names included, plus
    // the data gathered so far. With a bound of 10, a partial line of 10 bytes passes and one of
    // 11 throws.
    if (held > max_event_bytes_) {
      throw Error("MCP server sent an event over {} bytes", max_event_bytes_);
    }
    if (event) co_return event;
    if (ended_) co_return std::nullopt;
    std::optional<std::string> chunk;
    try {
      chunk = co_await response_->next_chunk();
    } catch (const http::TimeoutError& error) {
      throw TimeoutError("MCP event stream timed out: {}", error.message());
    }
    if (!chunk) {
      // The flag stays set, so later calls return nullopt without reading the response again.
      ended_ = true;
      // An event not closed by a blank line at the end of the body is dropped, as the
      // event-stream format says.
      buffer_.clear();
      continue;
    }
    buffer_ += *chunk;
  }
}

std::optional<std::string> AuthenticatedHttpClient::bearer_token(
    const std::optional<std::string>& auth_header) const {
  // An engaged but empty `auth_header` still counts as given and wins over the stored token.
  return auth_header ? auth_header : token_;
}

http::Request& AuthenticatedHttpClient::apply_custom_headers(http::Request& request,
                                                             CustomHeaders custom_headers) {
  // The map's keys are const, so the name is copied while the value can be moved.
  for (auto& [name, value] : custom_headers) {
    request.headers.push_back({name, std::move(value)});
  }
  return request;
}

void AuthenticatedHttpClient::add_bearer(http::Request& request,
                                         const std::optional<std::string>& auth_header) const {
  if (const auto token = bearer_token(auth_header)) {
    request.headers.push_back({"Authorization", "Bearer " + *token});
  }
}

asio::awaitable<AuthenticatedHttpClient::PostOutcome> AuthenticatedHttpClient::post_message(
    std::string uri, json message, std::optional<std::string> session_id,
    std::optional<std::string> auth_header, CustomHeaders custom_headers, Limits limits) {
  http::Request request{.method = "POST", .url = std::move(uri)};
  request.headers.push_back({"Accept", "text/event-stream, application/json"});
  apply_custom_headers(request, std::move(custom_headers));
  add_bearer(request, auth_header);
  if (session_id) request.headers.push_back({"Mcp-Session-Id", *session_id});
  request.headers.push_back({"Content-Type", "application/json"});
  // dump() throws on a string that isn't valid UTF-8, which happens before anything is sent.
  request.body = message.dump();
  bound_request(request, limits);

  http::ResponseStream response = co_await exchange(client_, std::move(request));
  // The status is tested before the content type, so an HTML error page is reported by its status
  // and not as an unexpected type.
  if (response.status() >= 400) throw status_error(response);
  // Returns before the session header is looked at, so an accepted message never yields a session
  // id.
  if (response.status() == 202) co_return Accepted{};
  // Copied out now because the stream branch below moves the response away.
  std::optional<std::string> reply_session = session_id_of(response);
  const auto content_type = response.header("Content-Type");
  if (content_type && content_type_matches(*content_type, kEventStream)) {
    // The same limit that caps the request's body bytes serves here as the bound on a single
    // event.
    co_return StreamReply{SseStream(std::move(response), limits.max_message_bytes),
                          std::move(reply_session)};
  }
  if (content_type && content_type_matches(*content_type, kJson)) {
    std::string body;
    try {
      body = co_await response.read_all();
    } catch (const http::TimeoutError& error) {
      throw TimeoutError("MCP HTTP request timed out: {}", error.message());
    } catch (const Error& error) {
      throw HttpClientError(
          fmt::format("error reading the MCP server's reply: {}", error.message()));
    }
    json parsed = util::parse_json_or_discarded(body);
    // A body such as `42` is valid JSON but is refused, since a message is an object and a batch
    // is an array.
    if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_array())) {
      throw HttpClientError("error decoding the MCP server's reply: not a JSON-RPC message");
    }
    co_return MessageReply{std::move(parsed), std::move(reply_session)};
  }
  throw UnexpectedContentTypeError(content_type_of(response));
}

asio::awaitable<SseStream> AuthenticatedHttpClient::get_stream(
    std::string uri, std::string session_id, std::optional<std::string> last_event_id,
    std::optional<std::string> auth_header, CustomHeaders custom_headers, Limits limits) {
  http::Request request{.method = "GET", .url = std::move(uri)};
  request.headers.push_back({"Accept", std::string(kEventStream)});
  request.headers.push_back({"Mcp-Session-Id", std::move(session_id)});
  apply_custom_headers(request, std::move(custom_headers));
  if (last_event_id) request.headers.push_back({"Last-Event-ID", *last_event_id});
  add_bearer(request, auth_header);
  bound_request(request, limits);

  http::ResponseStream response = co_await exchange(client_, std::move(request));
  // 405 lies within the range of the next test, so it has to be singled out first to get its own
  // error type.
  if (response.status() == 405) throw NoEventStreamError();
  if (response.status() >= 400) throw status_error(response);
  const auto content_type = response.header("Content-Type");
  if (content_type && content_type_matches(*content_type, kEventStream)) {
    co_return SseStream(std::move(response), limits.max_message_bytes);
  }
  throw UnexpectedContentTypeError(content_type_of(response));
}

asio::awaitable<void> AuthenticatedHttpClient::delete_session(
    std::string uri, std::string session_id, std::optional<std::string> auth_header,
    CustomHeaders custom_headers, Limits limits) {
  http::Request request{.method = "DELETE", .url = std::move(uri)};
  apply_custom_headers(request, std::move(custom_headers));
  add_bearer(request, auth_header);
  request.headers.push_back({"Mcp-Session-Id", std::move(session_id)});
  bound_request(request, limits);

  http::ResponseStream response = co_await exchange(client_, std::move(request));
  // Tested ahead of the general check, which would otherwise turn this answer into an exception.
  if (response.status() == 405) {
    KOVRA_DEBUG(kLog, "this server doesn't support deleting session");
    co_return;
  }
  if (response.status() >= 400) throw status_error(response);
}

StreamableHttpTransport::StreamableHttpTransport(std::string uri,
                                                 std::optional<std::string> auth_header,
                                                 AuthenticatedHttpClient client,
                                                 std::size_t max_message_bytes,
                                                 std::chrono::milliseconds close_timeout)
    : uri_(std::move(uri)),
      auth_header_(std::move(auth_header)),
      client_(std::move(client)),
      max_message_bytes_(max_message_bytes),
      close_timeout_(close_timeout) {}

StreamableHttpTransport::~StreamableHttpTransport() = default;

AuthenticatedHttpClient::Limits StreamableHttpTransport::limits(Deadline deadline) const {
  return {.max_message_bytes = max_message_bytes_, .deadline = deadline};
}

void StreamableHttpTransport::take_session_id(const std::optional<std::string>& session_id) {
  // The first id received is kept for the transport's lifetime; ids in later replies don't replace
  // it.
  if (session_id && !session_id_) session_id_ = session_id;
}

void StreamableHttpTransport::queue_messages(json message) {
  // receive() moves messages out by advancing an index and leaves the emptied slots behind. They
  // are freed here once all have been taken: with 3 slots and the index at 3, both go back to 0.
  if (inbox_next_ == inbox_.size()) {
    inbox_.clear();
    inbox_next_ = 0;
  }
  if (message.is_array()) {
    for (json& member : message) {
      // Batch members that aren't objects are dropped. An empty batch queues nothing, so receive()
      // carries on to its next source.
      if (member.is_object()) inbox_.push_back(std::move(member));
    }
  } else if (message.is_object()) {
    inbox_.push_back(std::move(message));
  }
}

asio::awaitable<void> StreamableHttpTransport::send(json message, Deadline deadline) {
  if (closed_) throw Error("MCP transport is closed");
  // A new request's replies come in its own reply: what is left of an earlier stream is dropped.
  if (message.contains("method") && message.contains("id")) {
    stream_.reset();
    last_event_id_.reset();
    resumptions_ = 0;
  }
  AuthenticatedHttpClient::PostOutcome outcome = co_await client_.post_message(
      uri_, std::move(message), session_id_, auth_header_, {}, limits(deadline));
  // An accepted message matches neither branch and changes no state.
  if (auto* reply = std::get_if<AuthenticatedHttpClient::MessageReply>(&outcome)) {
    take_session_id(reply->session_id);
    queue_messages(std::move(reply->message));
  } else if (auto* stream = std::get_if<AuthenticatedHttpClient::StreamReply>(&outcome)) {
    take_session_id(stream->session_id);
    stream_.emplace(std::move(stream->stream));
  }
}

asio::awaitable<json> StreamableHttpTransport::receive(Deadline deadline) {
  for (;;) {
    // The inbox comes before the closed check, so messages queued before close() can still be
    // collected.
    if (inbox_next_ < inbox_.size()) co_return std::move(inbox_[inbox_next_++]);
    if (closed_) throw Error("MCP transport is closed");
    if (stream_) {
      std::optional<SseEvent> event = co_await stream_->next();
      if (event) {
        // Recorded before the filter below, so a skipped event also moves the resume point
        // forward.
        if (event->id) last_event_id_ = event->id;
        // Events of other types, and events without data (a priming event that only sets the
        // id to resume from), carry no message.
        if (event->event != "message" || event->data.empty()) continue;
        json parsed = util::parse_json_or_discarded(event->data);
        if (parsed.is_discarded()) {
          throw HttpClientError("error decoding an event of the MCP server: not JSON");
        }
        queue_messages(std::move(parsed));
        continue;
      }
      // Reached at the end of the body; a time-out or an oversized event leaves through an
      // exception and is not resumed here.
      stream_.reset();
    }
    // Resuming needs an event id and a session id. The count runs per request, not per stream: the
    // first three early ends each lead to a GET, and the fourth falls through to the error.
    if (last_event_id_ && session_id_ && resumptions_ < kMaxResumptions) {
      // Counted before the GET, so an attempt that fails uses up one of the three as well.
      ++resumptions_;
      stream_.emplace(co_await client_.get_stream(uri_, *session_id_, last_event_id_, auth_header_,
                                                  {}, limits(deadline)));
      continue;
    }
    throw Error("MCP server ended its reply without an answer");
  }
}

asio::awaitable<void> StreamableHttpTransport::close() {
  if (closed_) co_return;
  // Set before the first suspension, so a second close() returns at once and no new send() starts
  // while the delete is under way.
  closed_ = true;
  stream_.reset();
  // Without a session id there is nothing to delete on the server, so no request is made.
  if (!session_id_) co_return;
  try {
    co_await client_.delete_session(uri_, *session_id_, auth_header_, {},
                                    limits(std::chrono::steady_clock::now() + close_timeout_));
  } catch (const std::exception& error) {
    KOVRA_DEBUG(kLog, "failed to delete the MCP session", telemetry::field("error", error));
  }
}

}  // namespace kovra::connectors::mcp
