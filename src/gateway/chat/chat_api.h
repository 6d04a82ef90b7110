#pragma once

// The HTTP chat API: one route, "/v1/ui/ns/:ns/agents/:agent/sessions/:session_id", with
//   POST   sends the transcript's last message with text into the session and answers the
//          reply as data-stream lines (see data_stream.h) until the turn ends;
//   GET    follows the session's live parts, one JSON object per line, until the turn ends;
//   DELETE asks the session's running turn to stop (a JSON body is required) and answers 204.
//
// The handlers do no session work of their own: they copy the caller's "authorization" header
// into gRPC-style requests and run the session rows of the method table (handlers/methods.h) on
// them, so that scope checks and outcomes are those of the gRPC port; the credentials are
// checked once per call, before the body is read. A status that comes back before a stream
// starts is answered as JSON {"error": message} with an HTTP code chosen from the status code;
// once a stream has answered 200, failures appear only as lines.
//
// The route has no CORS handling, and no interceptor in front of it: open_chat_call checks the
// credentials as the gRPC port's interceptor would. Another method on the path is answered 405,
// another path 404, both with empty bodies.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gateway/chat/data_stream.h"
#include "gateway/gateway.h"
#include "gateway/grpc/call.h"
#include "gateway/grpc/method_table.h"
#include "gateway/handlers/policy.h"
#include "gateway/http/server_call.h"

namespace kovra::gateway::chat {

inline constexpr std::string_view kMessageRequired = "message content is required";
inline constexpr std::string_view kInvalidAuthorization = "Invalid authorization header";
inline constexpr std::string_view kReplyTimedOut = "Timed out waiting for assistant response";

// The wait of the POST stream's idle timer: completes after `duration`, and supports
// per-operation cancellation (the timer is restarted by cancelling the wait and starting
// another). Tests pass a clock of their own.
using IdleWait = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds duration)>;

struct ChatOptions {
  // How long a POST reply stream waits for the next part before it gives up with the error
  // line kReplyTimedOut. Counted from the answer's head and from every item.
  std::chrono::milliseconds reply_idle_timeout{30'000};
  // The largest request body (a whole transcript) read into memory; a longer one is answered
  // 413 before its end is read. The connection's own bounds (head size, body time-out) apply
  // first.
  std::size_t max_body_bytes = 4 * 1024 * 1024;
  // null: util::sleep_for, a steady timer of the calling coroutine's executor.
  IdleWait idle_wait;
};

// The route's three path parameters, percent-decoded.
struct SessionPath {
  std::string ns;
  std::string agent;
  std::string session_id;
};

// The request body of POST, as far as it is read: unknown members are ignored, a known member
// given twice is refused.
struct UiPart {
  std::optional<std::string> type;
  std::optional<std::string> text;
};
struct UiMessage {
  std::optional<std::string> content;
  std::vector<UiPart> parts;
};
struct ChatRequestBody {
  std::vector<UiMessage> messages;
};

// The text to send: walking from the last message back, a message's content when it is not
// blank, else the texts of its "text" parts joined, when they are not blank; untrimmed. The
// role is not looked at.
std::optional<std::string> last_message_text(const std::vector<UiMessage>& messages);

// The path parameters of `target` (the request target as sent, query and all), or nullopt when
// it is not the chat route. Throws kovra::Error when a parameter does not decode to UTF-8.
std::optional<SessionPath> match_chat_route(std::string_view target);

// One call of the chat route once its caller was let in: the gateway, the session rows of the
// method table that run its operations (each under its row's policy), the call's metadata as a
// gRPC call would carry it (only the first "authorization" header, nothing without one), and
// the caller those credentials name (null when the gateway checks none).
struct ChatCall {
  std::shared_ptr<const Gateway> gateway;
  std::shared_ptr<const grpc::MethodTable> sessions;
  grpc::Metadata metadata;
  handlers::CallerPtr caller;
};

// Lets `call` on the session of `path` in, from the request head alone, so that a refused
// caller's body is never read: the 400 "Invalid authorization header" answer when the first
// "authorization" value holds a byte that is neither visible ASCII (0x20 to 0x7E) nor a tab;
// then the caller's credentials, checked once for the whole call, and its scope over the
// session (namespace, agent and session), each refusal answered as status_response. Once the
// credentials pass, the call's connection counts as authenticated (http::ServerCall::
// mark_authenticated), whatever the scope check says, as on the gRPC port.
std::variant<ChatCall, HttpAnswer> open_chat_call(std::shared_ptr<const Gateway> gateway,
                                                  std::shared_ptr<const grpc::MethodTable> sessions,
                                                  http::ServerCall& call, const SessionPath& path);

// Reads a JSON request body as the route's JSON extraction does: 415 "Expected request with
// `Content-Type: application/json`" without a JSON content type (application/json or
// application/*+json), 413 past `max_bytes`, 400 "Failed to parse the request body as JSON: {}"
// when it is not JSON. The value, or the plain-text answer.
boost::asio::awaitable<std::variant<std::string, HttpAnswer>> read_json_body(http::ServerCall& call,
                                                                             std::size_t max_bytes);

// The POST body of `json_text` (already known to be JSON), or the 422 answer "Failed to
// deserialize the JSON body into the target type: {}" with the reason.
std::variant<ChatRequestBody, HttpAnswer> decode_chat_request_body(std::string_view json_text);

// The session's record with its newest `limit` messages through GetSession, or the
// status_response of GetSession's status.
boost::asio::awaitable<std::variant<SessionResponse, HttpAnswer>> fetch_session_with_limits(
    ChatCall chat, SessionPath path, std::int32_t limit);

// The handlers, each answering `call` to its end, after open_chat_call let it in. POST and
// DELETE read the body themselves.
boost::asio::awaitable<void> post_chat(ChatCall chat, SessionPath path, http::ServerCall& call,
                                       ChatOptions options);
boost::asio::awaitable<void> get_chat(ChatCall chat, SessionPath path, http::ServerCall& call);
boost::asio::awaitable<void> delete_chat(ChatCall chat, SessionPath path, http::ServerCall& call,
                                         ChatOptions options);

// The chat route over a share of `gateway`, as a handler of the HTTP server.
http::CallHandler http_ui_router(std::shared_ptr<const Gateway> gateway, ChatOptions options = {});

// Sends a whole answer.
boost::asio::awaitable<void> send_answer(http::ServerCall& call, HttpAnswer answer);

namespace detail {
// The metadata of a ChatCall, or nullopt when the header is refused.
std::optional<grpc::Metadata> authorization_metadata(const http::Fields& headers);
}  // namespace detail

}  // namespace kovra::gateway::chat
