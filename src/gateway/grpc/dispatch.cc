#include "gateway/grpc/dispatch.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <google/protobuf/message.h>

#include "codec/codec.h"
#include "gateway/grpc/framing.h"
#include "gateway/http/answer_budget.h"
#include "util/base64.h"
#include "util/error.h"
#include "util/memory.h"
#include "util/text.h"
#include "util/utf8.h"

namespace kovra::gateway::grpc {

namespace asio = boost::asio;

namespace {

// Decodes `bytes` into `message`; a decode error becomes INTERNAL with the error's text.
std::optional<CallStatus> decode_into(std::string_view bytes, Message& message) {
  try {
    codec::decode(bytes, message);
  } catch (const codec::DecodeError& error) {
    return CallStatus(Code::internal, error.message());
  }
  return std::nullopt;
}

// The fields of status_trailers, appended to `fields`; each replaces earlier values of its name.
void append_status_fields(Metadata& fields, const CallStatus& status,
                          std::size_t max_message_size) {
  append_sendable(fields, status.metadata);
  fields.set("grpc-status", std::to_string(static_cast<int>(status.code)));
  if (!status.message.empty()) {
    fields.set("grpc-message",
               percent_encode_grpc_message(util::utf8_prefix(status.message, max_message_size)));
  }
  if (!status.details.empty()) {
    fields.set("grpc-status-details-bin", util::base64::encode_unpadded(status.details));
  }
}

http::ResponseHead success_head(const Metadata& metadata) {
  http::ResponseHead head;
  head.status = 200;
  append_sendable(head.headers, metadata);
  head.headers.add("content-type", std::string(kGrpcContentType));
  return head;
}

// Streams the operation's items as frames, each sent as soon as it is ready, then the trailers
// of the stream's end, of its first error item or of an item that cannot be framed. The stream
// is not pulled again after any of these, and is released before the trailers go out.
asio::awaitable<void> send_items(http::ServerCall& call, ItemStreamPtr<MessagePtr> items,
                                 DispatchSettings settings) {
  Metadata trailers;
  for (;;) {
    auto pull = items->next();
    std::optional<Result<MessagePtr>> item = co_await std::move(pull);
    if (!item) {
      trailers = ok_trailers();
      break;
    }
    if (!item->ok()) {
      trailers = status_trailers(item->status(), settings.max_status_message_size);
      break;
    }
    const MessagePtr& message = item->value();
    if (!message) throw Error("a stream item carries no message");
    Result<std::string> frame = encode_frame(*message, settings.max_encoding_size);
    if (!frame.ok()) {
      trailers = status_trailers(frame.status(), settings.max_status_message_size);
      break;
    }
    item.reset();
    co_await call.send_data(std::move(frame).value());
  }
  items.reset();
  co_await call.send_trailers(std::move(trailers));
}

// The first message of the body, decoded; the rest of the body is read under the same rules and
// dropped. A failure on the way is the status that answers the call.
//
// dispatch's steps are coroutines of their own, each with a small frame: a loop thread keeps
// freed frames for reuse only up to about a kilobyte, and one frame holding every step's locals
// came from malloc on every call.
asio::awaitable<Result<MessagePtr>> read_request(const Method& method, http::ServerCall& call,
                                                 const DispatchSettings& settings) {
  MessageReader reader(call, settings.max_decoding_size.value_or(kDefaultMaxDecodingSize));
  MessagePtr message;
  {
    Result<std::optional<std::string_view>> first = co_await reader.next();
    if (!first.ok()) co_return std::move(first).status();
    if (!first.value()) co_return CallStatus(Code::internal, "Missing request message.");
    message.reset(method.request_prototype->New());
    if (std::optional<CallStatus> failure = decode_into(*first.value(), *message)) {
      co_return std::move(*failure);
    }
  }
  MessagePtr dropped;
  for (;;) {
    std::optional<Result<std::optional<std::string_view>>> at_hand = reader.next_at_hand();
    Result<std::optional<std::string_view>> further =
        at_hand ? std::move(*at_hand) : co_await reader.next();
    if (!further.ok()) co_return std::move(further).status();
    if (!further.value()) break;
    if (!dropped) dropped.reset(method.request_prototype->New());
    if (std::optional<CallStatus> failure = decode_into(*further.value(), *dropped)) {
      co_return std::move(*failure);
    }
  }
  co_return message;
}

// A unary answer whose message could not be framed: the success head goes out all the same, and
// the failure can only end the body.
asio::awaitable<void> send_unframed(http::ServerCall& call, http::ResponseHead head,
                                    Metadata trailers) {
  co_await call.send_head(std::move(head), false);
  co_await call.send_trailers(std::move(trailers));
}

// A large answer (ListSessions of an agent with many sessions) leaves its blocks free in the
// allocator, which would keep them for the life of the process: they go back once it is sent.
asio::awaitable<void> send_large_response(http::ServerCall& call, http::ResponseHead head,
                                          std::string frame) {
  co_await call.send_response(std::move(head), std::move(frame), ok_trailers());
  util::release_free_memory();
}

// The answer of a unary method: the head, its one message and the trailers. No coroutine of its
// own below kReleaseAfterAnswerBytes: the answer is sent in the frame of the call's
// send_response. `room`: what the answer holds of its connection's answer bound until the
// connection counts the frame itself, as the step that starts here queues it.
asio::awaitable<void> send_unary(http::ServerCall& call, ErasedResponse response,
                                 const DispatchSettings& settings, http::AnswerLease room) {
  Result<std::string> frame = response.encoded
                                  ? frame_encoded(*response.encoded, settings.max_encoding_size)
                                  : encode_frame(*response.message, settings.max_encoding_size);
  response.message.reset();
  response.encoded.reset();
  room.release();
  http::ResponseHead head = success_head(response.metadata);
  if (!frame.ok()) {
    return send_unframed(call, std::move(head),
                         status_trailers(frame.status(), settings.max_status_message_size));
  }
  if (frame.value().size() >= util::kReleaseAfterAnswerBytes) {
    return send_large_response(call, std::move(head), std::move(frame).value());
  }
  return call.send_response(std::move(head), std::move(frame).value(), ok_trailers());
}

// send_unary once the answer's connection has room for its `frame_size` bytes; its own coroutine,
// so that a call that does not wait keeps dispatch's frame small.
asio::awaitable<void> send_unary_when_room(http::ServerCall& call, ErasedResponse response,
                                           DispatchSettings settings, http::AnswerBudget& answers,
                                           std::size_t frame_size) {
  http::AnswerLease room = co_await answers.reserve(frame_size);
  co_await send_unary(call, std::move(response), settings, std::move(room));
}

// The largest unary answer message `call` may send: the dispatch's bound, and no more than the
// bound of its connection's answers holds with the frame's prefix.
std::size_t answer_bound(const DispatchSettings& settings, const http::AnswerBudget* answers) {
  if (answers == nullptr || answers->limit() == 0) return settings.max_answer_size;
  const std::size_t limit = answers->limit();
  return std::min(settings.max_answer_size,
                  limit > kFramePrefixSize ? limit - kFramePrefixSize : 0);
}

// The answer of a unary method, or its refusal when it is too large. No coroutine of its own:
// the steps run in the frames of the ones it returns.
asio::awaitable<void> answer_unary(const Method& method, http::ServerCall& call,
                                   ErasedResponse response, const DispatchSettings& settings) {
  if (!response.message && !response.encoded) {
    throw Error("method {} answered without a message", method.path);
  }
  const std::size_t size =
      response.encoded ? response.encoded->size() : response.message->ByteSizeLong();
  http::AnswerBudget* const answers = call.answer_budget();
  if (std::optional<CallStatus> refusal =
          answer_too_large(method, size, answer_bound(settings, answers))) {
    response.message.reset();
    response.encoded.reset();
    if (size >= util::kReleaseAfterAnswerBytes) util::release_free_memory();
    return send_status(call, *refusal, settings.max_status_message_size);
  }
  if (answers == nullptr) return send_unary(call, std::move(response), settings, {});
  // The answer's bytes count against its connection before they are serialized: an answer that
  // finds no room waits for it with its message, unserialized (an encoded one with its bytes).
  const std::size_t frame_size = size + kFramePrefixSize;
  std::optional<http::AnswerLease> room = answers->try_reserve(frame_size);
  if (!room) return send_unary_when_room(call, std::move(response), settings, *answers, frame_size);
  return send_unary(call, std::move(response), settings, std::move(*room));
}

}  // namespace

std::optional<CallStatus> check_request_encoding(const Metadata& headers) {
  const std::optional<std::string_view> encoding = headers.first("grpc-encoding");
  if (!encoding || *encoding == "identity") return std::nullopt;
  std::string shown;
  if (util::is_valid_utf8(*encoding)) {
    shown = std::string(*encoding);
  } else {
    std::vector<unsigned> bytes(encoding->begin(), encoding->end());
    for (unsigned& byte : bytes) byte &= 0xFF;
    shown = fmt::format("[{}]", fmt::join(bytes, ", "));
  }
  CallStatus status(Code::unimplemented,
                    fmt::format("Content is compressed with `{}` which isn't supported", shown));
  status.metadata.add("grpc-accept-encoding", "identity");
  return status;
}

std::optional<CallStatus> answer_too_large(const Method& method, std::size_t size,
                                           std::size_t max_size) {
  if (size <= max_size) return std::nullopt;
  std::string_view name = method.path;
  if (name.starts_with(kServicePrefix)) name.remove_prefix(kServicePrefix.size());
  std::string message =
      fmt::format("{} answer is {} bytes, over the {}-byte bound", name, size, max_size);
  if (!method.oversize_advice.empty()) message += "; " + method.oversize_advice;
  return CallStatus(Code::resource_exhausted, std::move(message));
}

bool is_reserved_header(std::string_view name) noexcept {
  static constexpr std::array<std::string_view, 6> kReserved = {
      "te", "user-agent", "content-type", "grpc-message", "grpc-message-type", "grpc-status"};
  for (std::string_view reserved : kReserved) {
    if (util::equals_ignoring_case(name, reserved)) return true;
  }
  return false;
}

void append_sendable(Metadata& headers, const Metadata& metadata) {
  for (const Metadata::Entry& entry : metadata) {
    if (!is_reserved_header(entry.first)) headers.add(entry.first, entry.second);
  }
}

Metadata status_trailers(const CallStatus& status, std::size_t max_message_size) {
  Metadata fields;
  append_status_fields(fields, status, max_message_size);
  return fields;
}

Metadata ok_trailers() {
  Metadata trailers;
  trailers.add("grpc-status", "0");
  return trailers;
}

http::ResponseHead trailers_only_head(const CallStatus& status, std::size_t max_message_size) {
  http::ResponseHead head;
  head.status = 200;
  head.headers.add("content-type", std::string(kGrpcContentType));
  append_status_fields(head.headers, status, max_message_size);
  return head;
}

asio::awaitable<void> send_status(http::ServerCall& call, const CallStatus& status,
                                  std::size_t max_message_size) {
  return call.send_head(trailers_only_head(status, max_message_size), true);
}

asio::awaitable<void> send_unknown_method(http::ServerCall& call) {
  http::ResponseHead head;
  head.status = 200;
  head.headers.add("grpc-status", "12");
  head.headers.add("content-type", std::string(kGrpcContentType));
  return call.send_head(std::move(head), true);
}

asio::awaitable<void> dispatch(const Method& method, http::ServerCall& call, Extensions extensions,
                               DispatchSettings settings) {
  if (std::optional<CallStatus> refusal = check_request_encoding(call.request().headers)) {
    co_await send_status(call, *refusal, settings.max_status_message_size);
    co_return;
  }

  // The first message becomes the request. Any failure on the way answers the call and the
  // operation is never called.
  ErasedRequest request;
  {
    Result<MessagePtr> message = co_await read_request(method, call, settings);
    if (!message.ok()) {
      co_await send_status(call, message.status(), settings.max_status_message_size);
      co_return;
    }
    request.message = std::move(message).value();
  }
  request.metadata = call.take_request_headers();
  if (!call.request_trailers().empty()) request.metadata.merge(call.request_trailers());
  request.extensions = std::move(extensions);

  auto invocation = method.invoke(std::move(request));
  Result<ErasedResponse> outcome = co_await std::move(invocation);
  if (!outcome.ok()) {
    co_await send_status(call, outcome.status(), settings.max_status_message_size);
    co_return;
  }

  ErasedResponse response = std::move(outcome).value();
  if (method.kind == MethodKind::unary) {
    co_await answer_unary(method, call, std::move(response), settings);
    co_return;
  }

  if (!response.items) throw Error("method {} answered without an item stream", method.path);
  // The head goes out before the first item: the caller learns at once that its stream stands.
  http::ResponseHead head = success_head(response.metadata);
  co_await call.send_head(std::move(head), false);
  co_await send_items(call, std::move(response.items), settings);
}

}  // namespace kovra::gateway::grpc
