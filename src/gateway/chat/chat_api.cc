/*
 * Routes one HTTP call from its target to a handler that runs session methods from a shared method
 * table and turns their results into a whole answer or a stream of lines. route settles path, verb
 * and caller in that order, and post_chat, get_chat or delete_chat then takes ownership of the
 * resulting ChatCall. POST goes through body text, decoded transcript, chosen text, part
 * subscription and sent message before ReplyStream writes its first byte, so each earlier failure
 * can still choose its own HTTP status. The method table and options are built once in
 * http_ui_router and are read-only afterwards; the rest of the state belongs to one call.
 */
#include "gateway/chat/chat_api.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "gateway/handlers/methods.h"
#include "gateway/handlers/resource_frame.h"
#include "gateway/handlers/sessions.h"
#include "util/error.h"
#include "util/json.h"
#include "util/sleep.h"
#include "util/text.h"
#include "util/utf8.h"

namespace kovra::gateway::chat {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kAllowedMethods = "GET,POST,DELETE";

// For failures found while reading the path or body, which are answered as text. A failed
// gRPC-style status goes through status_response instead.
HttpAnswer plain_answer(unsigned status, std::string body) {
  HttpAnswer answer;
  answer.status = status;
  answer.headers.add("content-type", std::string(kPlainText));
  answer.body = std::move(body);
  return answer;
}

// A request message of the session operations, naming the session of `path`.
template <typename Message>
Message session_request(const SessionPath& path) {
  Message message;
  message.set_session_id(path.session_id);
  message.set_agent(path.agent);
  message.set_ns(path.ns);
  return message;
}

// A request of the session operations on `chat`: its metadata and its caller, so that the row's
// policy checks the scope without checking the credentials again.
template <typename Message>
grpc::CallRequest<Message> chat_request(const ChatCall& chat, Message message) {
  grpc::CallRequest<Message> request;
  request.metadata = chat.metadata;
  // The caller is null when the gateway checks no credentials; the extension is then left out
  // rather than inserted as a null pointer.
  if (chat.caller) request.extensions.insert(chat.caller);
  request.message = std::move(message);
  return request;
}

// The session row named `name`.
const grpc::Method& session_method(const ChatCall& chat, std::string_view name) {
  // Rows are keyed by full method name, so the service prefix is put in front of the short one.
  // The returned reference points into the table, which chat.sessions keeps alive for the call.
  const grpc::Method* method =
      chat.sessions->find(std::string(grpc::kServicePrefix) + std::string(name));
  if (method == nullptr) throw Error("the chat route has no method {}", name);
  return *method;
}

// The head of both reply streams.
http::ResponseHead stream_head() {
  http::ResponseHead head;
  head.status = 200;
  head.headers.add("content-type", std::string(kStreamContentType));
  head.headers.add(kDataStreamHeader, std::string(kDataStreamVersion));
  return head;
}

HttpAnswer empty_answer(unsigned status) {
  HttpAnswer answer;
  answer.status = status;
  return answer;
}

// Parameters after ';' and letter case do not count: "Application/JSON; charset=utf-8" passes, and
// so does "application/vnd.api+json". A missing header or "text/json" does not.
bool is_json_content_type(std::optional<std::string_view> value) {
  if (!value) return false;
  std::string_view media = value->substr(0, value->find(';'));
  media = util::trim(media);
  std::string lower(media);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "application/json") return true;
  // Equal first and last slash positions mean exactly one slash, so "application/a/b+json" is
  // refused.
  return lower.starts_with("application/") && lower.ends_with("+json") &&
         lower.find('/') == lower.rfind('/');
}

// What a JSON value is, as the decoding errors name it.
std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case json::value_t::string:
      // The replace handler substitutes invalid UTF-8; the default one would throw from dump and
      // hide the type error being described.
      return fmt::format("string {}", value.dump(-1, ' ', false, json::error_handler_t::replace));
    case json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

// Marks a body that is valid JSON but has the wrong shape; its text becomes the reason in the 422
// answer.
class ShapeError : public Error {
 public:
  using Error::Error;
};

// For {"messages": 5} the text reads "invalid type: integer `5`, expected a sequence".
[[noreturn]] void invalid_type(const json& value, std::string_view expected) {
  throw ShapeError("invalid type: {}, expected {}", describe(value), expected);
}

// Tracks where the parser is, to refuse a member of the body's records given twice.
class DuplicateGuard {
 public:
  // Parser callback that keeps one frame per open object or array, so the parser's own depth is
  // not needed. It returns true for every event because false would drop the value from the parsed
  // result. A repeat is only recorded here, and the caller looks at duplicate() after parsing.
  bool operator()(int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        // The context is worked out from the enclosing frame before the new one is pushed;
        // afterwards back() would be the new frame itself.
        frames_.push_back({object_context(), {}, {}});
        break;
      case json::parse_event_t::array_start:
        frames_.push_back({array_context(), {}, {}});
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!frames_.empty()) frames_.pop_back();
        break;
      case json::parse_event_t::key: {
        // A key event comes only inside an object, whose start has already pushed a frame, so
        // back() is valid here.
        Frame& top = frames_.back();
        top.key = parsed.get<std::string>();
        if (is_known(top.context, top.key)) {
          if (std::find(top.seen.begin(), top.seen.end(), top.key) != top.seen.end()) {
            // A later repeat overwrites an earlier one, so the last repeated name is the one
            // reported.
            duplicate_ = top.key;
          }
          top.seen.push_back(top.key);
        }
        break;
      }
      case json::parse_event_t::value:
        break;
    }
    return true;
  }

  const std::optional<std::string>& duplicate() const { return duplicate_; }

 private:
  // The places in the body where names matter. In
  // {"messages":[{"parts":[{"type":"a","type":"b"}]}]} the frames run body, messages, message,
  // parts, part, and the second "type" is caught in the last. Everything else is other, where
  // repeats are ignored.
  enum class Context { body, messages, message, parts, part, other };
  struct Frame {
    Context context;
    // The key read last in this object. When an array starts as its value, array_context uses it
    // to tell "messages" and "parts" from other arrays.
    std::string key;
    // Recognised keys met so far in this one object; a sibling object starts with an empty list,
    // so two messages may both have "content".
    std::vector<std::string> seen;
  };

  Context object_context() const {
    if (frames_.empty()) return Context::body;
    if (frames_.back().context == Context::messages) return Context::message;
    if (frames_.back().context == Context::parts) return Context::part;
    return Context::other;
  }
  Context array_context() const {
    if (frames_.empty()) return Context::other;
    const Frame& parent = frames_.back();
    if (parent.context == Context::body && parent.key == "messages") return Context::messages;
    if (parent.context == Context::message && parent.key == "parts") return Context::parts;
    return Context::other;
  }
  static bool is_known(Context context, std::string_view key) {
    switch (context) {
      case Context::body:
        return key == "messages";
      case Context::message:
        return key == "content" || key == "parts";
      case Context::part:
        return key == "type" || key == "text";
      default:
        return false;
    }
  }

  std::vector<Frame> frames_;
  std::optional<std::string> duplicate_;
};

// An absent member and an explicit null both give nullopt; a value of another type throws
// ShapeError.
std::optional<std::string> optional_text(const json& object, std::string_view name) {
  const auto found = object.find(name);
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) invalid_type(*found, "a string");
  return found->get<std::string>();
}

// Stops at the first mismatch in document order. "messages" is required, though an empty array
// passes here and is turned down later, when no text is found in it.
ChatRequestBody decode_body(const json& value) {
  if (!value.is_object()) invalid_type(value, "struct ChatRequestBody");
  const auto messages = value.find("messages");
  if (messages == value.end()) throw ShapeError("missing field `messages`");
  if (!messages->is_array()) invalid_type(*messages, "a sequence");
  ChatRequestBody body;
  for (const json& item : *messages) {
    if (!item.is_object()) invalid_type(item, "struct UiMessage");
    UiMessage& message = body.messages.emplace_back();
    message.content = optional_text(item, "content");
    // A message without "parts" keeps an empty list, but "parts": null is refused because null is
    // not an array.
    const auto parts = item.find("parts");
    if (parts == item.end()) continue;
    if (!parts->is_array()) invalid_type(*parts, "a sequence");
    for (const json& entry : *parts) {
      if (!entry.is_object()) invalid_type(entry, "struct UiPart");
      message.parts.push_back({optional_text(entry, "type"), optional_text(entry, "text")});
    }
  }
  return body;
}

// The POST reply stream, from the answer's head to the end of the body.
class ReplyStream {
 public:
  ReplyStream(ChatCall chat, SessionPath path, handlers::PartStream parts, ChatOptions options)
      : chat_(std::move(chat)),
        path_(std::move(path)),
        parts_(std::move(parts)),
        options_(std::move(options)) {}

  // Runs as a coroutine on this object, so the object must outlive the awaited call; post_chat
  // keeps it in its own frame. Once the head is out, the status cannot change, and failures can
  // only be written as lines.
  asio::awaitable<void> run(http::ServerCall& call) {
    co_await call.send_head(stream_head(), false);

    for (;;) {
      // Races the next part against a fresh idle timer; whichever completes first cancels the
      // other. Because each pass starts a new timer, the limit applies to each gap and not to the
      // whole reply: with 30 seconds, parts arriving every 20 seconds never time out.
      std::variant<std::optional<grpc::Result<events::SessionMessagePartEvent>>, std::monostate>
          waited = co_await (parts_->next() || idle_wait());
      if (waited.index() == 1) {
        co_await call.send_data(data_stream_line("3", kReplyTimedOut));
        co_return co_await end(call);
      }
      std::optional<grpc::Result<events::SessionMessagePartEvent>>& item = std::get<0>(waited);
      // The part stream ended by itself, which still goes through the finishing steps below. An
      // error item or a time-out skips them.
      if (!item) break;
      if (!item->ok()) {
        co_await call.send_data(data_stream_line("3", item->status().message));
        co_return co_await end(call);
      }
      DataStreamTranslator::Step step = translator_.translate(item->value());
      // The lines go out before step.next is looked at, so the event that stops the stream still
      // delivers its own.
      for (std::string& line : step.lines) co_await call.send_data(std::move(line));
      if (step.next == DataStreamTranslator::Next::finish) break;
      if (step.next == DataStreamTranslator::Next::end) co_return co_await end(call);
    }

    // The finishing steps: the part stream is done with, the stored reply may be read back.
    parts_.reset();
    std::optional<SessionResponse> read_back;
    // Only a turn that streamed no text needs the stored reply, and the newest message is enough.
    // A failed read leaves read_back empty and is not reported, since finish also accepts no
    // session.
    if (!translator_.text_seen()) {
      std::variant<SessionResponse, HttpAnswer> fetched =
          co_await fetch_session_with_limits(chat_, path_, 1);
      if (auto* session = std::get_if<SessionResponse>(&fetched)) read_back = std::move(*session);
    }
    for (std::string& line : translator_.finish(read_back)) {
      co_await call.send_data(std::move(line));
    }
    co_await end(call);
  }

 private:
  // Not a coroutine itself: it hands back the awaitable of the injected wait, or of the default
  // timer when none was set.
  asio::awaitable<void> idle_wait() {
    if (options_.idle_wait) return options_.idle_wait(options_.reply_idle_timeout);
    return util::sleep_for(options_.reply_idle_timeout);
  }

  asio::awaitable<void> end(http::ServerCall& call) {
    // After the finishing steps the stream is already released, and this second reset does
    // nothing.
    parts_.reset();  // removes the listener before the body's end goes out
    co_await call.finish();
  }

  ChatCall chat_;
  SessionPath path_;
  handlers::PartStream parts_;
  ChatOptions options_;
  DataStreamTranslator translator_;
};

// The parts of the session in `path`, subscribed through StreamSessionParts: the stream, or the
// error answer.
asio::awaitable<std::variant<handlers::PartStream, HttpAnswer>> subscribe_parts(
    const ChatCall& chat, const SessionPath& path) {
  // The references to chat and path are used across a suspension, so callers await this at once
  // while both still live in their own frames.
  auto answer = co_await grpc::invoke_streaming<events::SessionMessagePartEvent>(
      session_method(chat, "StreamSessionParts"),
      chat_request(chat, session_request<StreamSessionPartsRequest>(path)));
  if (!answer.ok()) co_return status_response(answer.status());
  co_return std::move(answer.value().message);
}

asio::awaitable<void> route(std::shared_ptr<const Gateway> gateway,
                            std::shared_ptr<const grpc::MethodTable> sessions,
                            std::shared_ptr<const ChatOptions> options, http::ServerCall& call) {
  std::optional<SessionPath> path;
  // Holds the decoding error until after the try block, because co_await is not allowed inside a
  // catch handler.
  std::optional<std::string> undecodable;
  try {
    path = match_chat_route(call.request().path);
  } catch (const Error& error) {
    undecodable = error.message();
  }
  if (!path && !undecodable) co_return co_await send_answer(call, empty_answer(404));
  const std::string& method = call.request().method;
  // Checked before the decoding error is answered, so PUT on a chat path with a bad parameter gets
  // 405 and not 400.
  if (method != "POST" && method != "GET" && method != "DELETE") {
    HttpAnswer refused = empty_answer(405);
    refused.headers.add("allow", std::string(kAllowedMethods));
    co_return co_await send_answer(call, std::move(refused));
  }
  if (undecodable) co_return co_await send_answer(call, plain_answer(400, *undecodable));
  // Needs only the request head, and comes before the handlers that read the body.
  std::variant<ChatCall, HttpAnswer> opened =
      open_chat_call(std::move(gateway), std::move(sessions), call, *path);
  if (auto* refused = std::get_if<HttpAnswer>(&opened)) {
    co_return co_await send_answer(call, std::move(*refused));
  }
  ChatCall chat = std::get<ChatCall>(std::move(opened));
  if (method == "POST") {
    co_return co_await post_chat(std::move(chat), std::move(*path), call, *options);
  }
  if (method == "GET") co_return co_await get_chat(std::move(chat), std::move(*path), call);
  co_await delete_chat(std::move(chat), std::move(*path), call, *options);
}

}  // namespace

std::variant<ChatCall, HttpAnswer> open_chat_call(std::shared_ptr<const Gateway> gateway,
                                                  std::shared_ptr<const grpc::MethodTable> sessions,
                                                  http::ServerCall& call, const SessionPath& path) {
  std::optional<grpc::Metadata> metadata = detail::authorization_metadata(call.request().headers);
  if (!metadata) return response_with_status(400, kInvalidAuthorization);
  grpc::Extensions extensions;
  grpc::Result<handlers::CallerPtr> caller =
      handlers::resolve_caller(*gateway, *metadata, extensions);
  if (!caller.ok()) return status_response(caller.status());
  // Must stay between the two checks: a caller with valid credentials but the wrong scope still
  // counts as authenticated for the connection.
  call.mark_authenticated();
  if (auto refused =
          handlers::check_scope(caller.value().get(), path.ns, path.agent, path.session_id)) {
    return status_response(*refused);
  }
  return ChatCall{std::move(gateway), std::move(sessions), std::move(*metadata),
                  std::move(caller.value())};
}

namespace detail {

std::optional<grpc::Metadata> authorization_metadata(const http::Fields& headers) {
  grpc::Metadata metadata;
  const std::optional<std::string_view> value = headers.first("authorization");
  // No header gives empty metadata, not nullopt, which leaves it to resolve_caller to decide
  // whether an anonymous call is acceptable.
  if (!value) return metadata;
  for (const unsigned char c : *value) {
    // Tab is let through although it is below 0x20. A UTF-8 "é" is refused at its first byte,
    // 0xC3, which is above 0x7E.
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  metadata.add("authorization", std::string(*value));
  return metadata;
}

}  // namespace detail

std::optional<std::string> last_message_text(const std::vector<UiMessage>& messages) {
  for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
    if (message->content && !util::is_blank(*message->content)) return *message->content;
    std::string joined;
    for (const UiPart& part : message->parts) {
      // Parts are joined without a separator: text parts "a" and "b" around an image part give
      // "ab". A part with no type compares unequal to "text" and is skipped.
      if (part.type == "text" && part.text) joined += *part.text;
    }
    // A message with nothing usable does not end the search; the loop moves on to the one before
    // it.
    if (!util::is_blank(joined)) return joined;
  }
  return std::nullopt;
}

// Splits on '/' before decoding, so an encoded slash stays inside its parameter:
// "/v1/ui/ns/a%2Fb/agents/x/sessions/s" gives the namespace "a/b". A trailing slash adds a ninth
// segment and fails the count.
std::optional<SessionPath> match_chat_route(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  constexpr std::string_view kFixed[] = {"v1", "ui", "ns", "", "agents", "", "sessions", ""};
  std::vector<std::string_view> segments;
  if (!path.starts_with('/')) return std::nullopt;
  path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (segments.size() != std::size(kFixed)) return std::nullopt;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // Fixed words are compared as sent, without decoding, while a parameter slot takes whatever is
    // not empty.
    if (kFixed[i].empty() ? segments[i].empty() : segments[i] != kFixed[i]) return std::nullopt;
  }
  SessionPath result{util::percent_decode(segments[3]), util::percent_decode(segments[5]),
                     util::percent_decode(segments[7])};
  // Checked after decoding because escapes can form bad bytes from plain ASCII: "%FF" decodes to a
  // byte that is never valid UTF-8. route answers the exception with 400.
  for (const std::string* value : {&result.ns, &result.agent, &result.session_id}) {
    if (util::find_utf8_error(*value)) {
      throw Error("Invalid URL: a path parameter is not valid UTF-8 after percent-decoding");
    }
  }
  return result;
}

// Returns the raw text rather than the parsed value: this step only decides whether it is JSON,
// and decode_chat_request_body parses it again to judge its shape. A repeated member therefore
// passes here.
asio::awaitable<std::variant<std::string, HttpAnswer>> read_json_body(http::ServerCall& call,
                                                                      std::size_t max_bytes) {
  if (!is_json_content_type(call.request().headers.first("content-type"))) {
    co_return plain_answer(415, "Expected request with `Content-Type: application/json`");
  }
  const auto too_large = [] {
    return plain_answer(413, "Failed to buffer the request body: length limit exceeded");
  };
  // A declared length over the limit is refused before any of the body is read. A value that does
  // not parse as a number is passed over, since the loop below counts the real bytes.
  if (const auto declared = call.request().headers.first("content-length")) {
    std::uint64_t length = 0;
    const auto [end, error] =
        std::from_chars(declared->data(), declared->data() + declared->size(), length);
    if (error == std::errc::result_out_of_range || (error == std::errc() && length > max_bytes)) {
      co_return too_large();
    }
  }
  std::string body;
  for (;;) {
    http::BodyChunk chunk = co_await call.read();
    // The body never exceeds max_bytes, so the subtraction cannot wrap. With a limit of 10 and 8
    // bytes held, a chunk of 2 fits and a chunk of 3 is refused before it is appended.
    if (chunk.data.size() > max_bytes - body.size()) co_return too_large();
    body += chunk.data;
    if (chunk.end) break;
  }
  DuplicateGuard guard;
  std::optional<std::string> failure;
  try {
    (void)util::parse_json(body, std::ref(guard));
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) {
    co_return plain_answer(400, "Failed to parse the request body as JSON: " + *failure);
  }
  co_return body;
}

std::variant<ChatRequestBody, HttpAnswer> decode_chat_request_body(std::string_view json_text) {
  DuplicateGuard guard;
  std::string reason;
  try {
    const json value = util::parse_json(json_text, std::ref(guard));
    // Must be asked of the guard, since the parsed object keeps a single value per name and shows
    // no trace of a repeat. It comes first, so a repeated member is reported ahead of a wrong
    // type.
    if (guard.duplicate()) throw ShapeError("duplicate field `{}`", *guard.duplicate());
    return decode_body(value);
  } catch (const std::exception& error) {
    reason = error.what();
  }
  return plain_answer(422, "Failed to deserialize the JSON body into the target type: " + reason);
}

// Takes chat and path by value so that the coroutine owns them while it is suspended.
asio::awaitable<std::variant<SessionResponse, HttpAnswer>> fetch_session_with_limits(
    ChatCall chat, SessionPath path, std::int32_t limit) {
  auto message = session_request<GetSessionRequest>(path);
  message.set_message_limit(limit);
  auto answer = co_await grpc::invoke_unary<SessionResponse>(
      session_method(chat, "GetSession"), chat_request(chat, std::move(message)));
  if (!answer.ok()) co_return status_response(answer.status());
  co_return std::move(answer.value().message);
}

asio::awaitable<void> send_answer(http::ServerCall& call, HttpAnswer answer) {
  http::ResponseHead head;
  head.status = answer.status;
  head.headers = std::move(answer.headers);
  const bool empty = answer.body.empty();
  // With an empty body the head itself ends the answer, so neither data nor finish follows.
  co_await call.send_head(std::move(head), empty);
  if (empty) co_return;
  co_await call.send_data(std::move(answer.body));
  co_await call.finish();
}

asio::awaitable<void> post_chat(ChatCall chat, SessionPath path, http::ServerCall& call,
                                ChatOptions options) {
  std::variant<std::string, HttpAnswer> read =
      co_await read_json_body(call, options.max_body_bytes);
  if (auto* refused = std::get_if<HttpAnswer>(&read))
    co_return co_await send_answer(call, *refused);
  std::variant<ChatRequestBody, HttpAnswer> body =
      decode_chat_request_body(std::get<std::string>(read));
  if (auto* refused = std::get_if<HttpAnswer>(&body))
    co_return co_await send_answer(call, *refused);

  // Settled before subscribing, so a transcript without text neither opens a listener nor starts a
  // turn.
  std::optional<std::string> text = last_message_text(std::get<ChatRequestBody>(body).messages);
  if (!text) co_return co_await send_answer(call, response_with_status(400, kMessageRequired));

  auto message = session_request<SendMessageRequest>(path);
  message.set_message(std::move(*text));

  // The subscription must exist before the message is sent; parts produced between sending and a
  // later subscription would be missing from the reply.
  std::variant<handlers::PartStream, HttpAnswer> parts = co_await subscribe_parts(chat, path);
  if (auto* refused = std::get_if<HttpAnswer>(&parts))
    co_return co_await send_answer(call, *refused);

  auto sent = co_await grpc::invoke_unary<SendMessageResponse>(
      session_method(chat, "SendMessage"), chat_request(chat, std::move(message)));
  if (!sent.ok()) {
    std::get<handlers::PartStream>(parts).reset();  // the listener goes before the answer
    co_return co_await send_answer(call, status_response(sent.status()));
  }

  // chat and path are moved away here, so the requests that need them have to be built above.
  ReplyStream reply(std::move(chat), std::move(path),
                    std::get<handlers::PartStream>(std::move(parts)), std::move(options));
  co_await reply.run(call);
}

asio::awaitable<void> get_chat(ChatCall chat, SessionPath path, http::ServerCall& call) {
  std::variant<handlers::PartStream, HttpAnswer> subscribed = co_await subscribe_parts(chat, path);
  if (auto* refused = std::get_if<HttpAnswer>(&subscribed)) {
    co_return co_await send_answer(call, *refused);
  }
  handlers::PartStream parts = std::get<handlers::PartStream>(std::move(subscribed));

  co_await call.send_head(stream_head(), false);
  // No idle limit applies here, unlike the POST reply: the loop waits as long as the part stream
  // stays open.
  while (std::optional<grpc::Result<events::SessionMessagePartEvent>> item =
             co_await parts->next()) {
    if (!item->ok()) {
      co_await call.send_data(ui_stream_line("error", item->status().message));
      break;
    }
    UiStreamStep step = ui_stream_step(item->value());
    // Sent before the end test, so an event that closes the stream can still deliver a last line.
    if (step.line) co_await call.send_data(std::move(*step.line));
    if (step.ends) break;
  }
  // Releases the subscription before the end of the body goes out, in the same order as
  // ReplyStream::end.
  parts.reset();
  co_await call.finish();
}

asio::awaitable<void> delete_chat(ChatCall chat, SessionPath path, http::ServerCall& call,
                                  ChatOptions options) {
  // The text is read for its checks and then ignored; "{}" with a JSON content type is enough. A
  // refused body means no stop request is made.
  std::variant<std::string, HttpAnswer> read =
      co_await read_json_body(call, options.max_body_bytes);
  if (auto* refused = std::get_if<HttpAnswer>(&read))
    co_return co_await send_answer(call, *refused);

  auto answer = co_await grpc::invoke_unary<StopSessionGenerationResponse>(
      session_method(chat, "StopSessionGeneration"),
      chat_request(chat, session_request<StopSessionGenerationRequest>(path)));
  if (!answer.ok()) co_return co_await send_answer(call, status_response(answer.status()));
  co_await send_answer(call, empty_answer(204));
}

http::CallHandler http_ui_router(std::shared_ptr<const Gateway> gateway, ChatOptions options) {
  auto shared_options = std::make_shared<const ChatOptions>(std::move(options));
  auto sessions = std::make_shared<grpc::MethodTable>();
  // Takes its share of gateway before the lambda's capture moves the pointer away. The table is
  // filled here and only then becomes const, so concurrent calls just read it.
  handlers::add_session_methods(*sessions, gateway);
  return [gateway = std::move(gateway),
          sessions = std::shared_ptr<const grpc::MethodTable>(std::move(sessions)),
          shared_options = std::move(shared_options)](http::ServerCall& call) {
    // route receives its own copies of the shared pointers, so a call in progress keeps them alive
    // even if the handler is destroyed.
    return route(gateway, sessions, shared_options, call);
  };
}

}  // namespace kovra::gateway::chat
