#pragma once

// The method dispatch: one call of one method-table entry, from the request body to the last
// byte of the answer. Unary and server-streaming methods share it up to the operation's answer.
//
// In order: the request must not be compressed; the first request message is read and decoded
// into the entry's request type; every further message is read, decoded and dropped until the
// body ends; request trailers are merged into the metadata; the operation is awaited; its
// message, its items or its status become the response. Every failure is a gRPC status in an
// HTTP 200 response; the dispatch itself never fails at the HTTP level, but for a unary answer
// its connection will not hold (http::AnswerRefused, below).

#include <cstddef>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gateway/grpc/call.h"
#include "gateway/grpc/method_table.h"
#include "gateway/grpc/status.h"
#include "gateway/http/server_call.h"

namespace kovra::gateway::grpc {

inline constexpr std::string_view kGrpcContentType = "application/grpc";
// The longest status message sent when no other bound is configured: 2 KiB. Percent-encoding
// makes up to three bytes of each, and gRPC C++ and Java clients refuse a response head or
// trailer section past 8 KiB of metadata (RESOURCE_EXHAUSTED): 6 KiB leaves room for the rest.
inline constexpr std::size_t kDefaultMaxStatusMessageSize = 2048;

// The largest unary answer sent when no other bound is configured: 4 MiB, the largest message
// gRPC clients accept by default (C++, Java, Go, grpc-js: "Received message larger than max").
inline constexpr std::size_t kDefaultMaxAnswerSize = std::size_t{4} << 20;

// The server's bounds on one message, fixed when the server is built.
struct DispatchSettings {
  // The largest request message in bytes; unset means kDefaultMaxDecodingSize (4194304).
  std::optional<std::size_t> max_decoding_size = std::nullopt;
  // The largest encoded response message or stream item in bytes; unset means no bound of its
  // own (a frame's 4-byte length still caps it).
  std::optional<std::size_t> max_encoding_size = std::nullopt;
  // The longest status message sent, in bytes before percent-encoding; a longer one is cut to
  // its longest prefix that ends on a UTF-8 character boundary (util::utf8_prefix). Messages
  // echo what callers sent (names, paths), and the header block that carries one must stay
  // within what HTTP/2 peers send and accept (nghttp2 sends at most 64 KiB).
  std::size_t max_status_message_size = kDefaultMaxStatusMessageSize;
  // The largest message of a unary answer in bytes. An answer past it is refused as
  // answer_too_large says rather than sent to a client that would fail on it. On a connection
  // that bounds the answer bytes it holds (http::ServerCall::answer_budget), no larger than that
  // bound less the frame's prefix either.
  std::size_t max_answer_size = kDefaultMaxAnswerSize;
};

// The refusal of a unary answer of `size` bytes past `max_size`: RESOURCE_EXHAUSTED "{method}
// answer is {size} bytes, over the {max_size}-byte bound" followed by "; " and the method's
// oversize_advice when it has one. nullopt when the answer fits.
std::optional<CallStatus> answer_too_large(const Method& method, std::size_t size,
                                           std::size_t max_size);

// Serves `call` as a call of `method`, with the `extensions` that the layers in front attached.
// A unary answer takes its room in the connection's answer bound (http::AnswerBudget) once its
// size is known, before it is serialized, waiting for it when the connection holds too much for
// its peer; http::AnswerRefused, which the connection answers by resetting the stream, when it
// cannot. Completes the response in every case but an exception of the operation or of the HTTP
// layer, which passes through. When the call's task is aborted, the coroutine unwinds at its
// current step and releases the request, the pending operation and the item stream.
boost::asio::awaitable<void> dispatch(const Method& method, http::ServerCall& call,
                                      Extensions extensions, DispatchSettings settings = {});

// The refusal of a request whose first "grpc-encoding" is present and not exactly "identity":
// UNIMPLEMENTED "Content is compressed with `{}` which isn't supported" (a value that is not
// UTF-8 shown as its decimal byte values, "[255, 97]") with the metadata
// "grpc-accept-encoding: identity". nullopt when the body is uncompressed.
std::optional<CallStatus> check_request_encoding(const Metadata& headers);

// Whether `name` is one of the names never sent from a handler's or a status's metadata: "te",
// "user-agent", "content-type", "grpc-message", "grpc-message-type", "grpc-status". Letter case
// does not count.
bool is_reserved_header(std::string_view name) noexcept;

// Appends the entries of `metadata` whose names are not reserved to `headers`, in order.
void append_sendable(Metadata& headers, const Metadata& metadata);

// The fields that report `status`: its metadata less the reserved names, then "grpc-status",
// "grpc-message" (the message cut to `max_message_size` bytes as DispatchSettings says, then
// percent-encoded; only when the message is not empty) and "grpc-status-details-bin" (standard
// base64 without padding, only when there are details), each replacing earlier values of its
// name. Sent as trailers after a response head (gRPC-web: as the trailer frame of the body).
Metadata status_trailers(const CallStatus& status, std::size_t max_message_size);

// The trailers of a call that succeeded: "grpc-status: 0".
Metadata ok_trailers();

// The head of a trailers-only answer with `status`: HTTP 200, "content-type: application/grpc"
// followed by status_trailers(status, max_message_size).
http::ResponseHead trailers_only_head(const CallStatus& status, std::size_t max_message_size);

// Answers `call` with `status` as a trailers-only response (the head ends the stream). `status`
// is read before the call returns: the awaitable does not refer to it.
boost::asio::awaitable<void> send_status(http::ServerCall& call, const CallStatus& status,
                                         std::size_t max_message_size);

// Answers `call` with the reply to a path that names no method: HTTP 200, exactly
// "grpc-status: 12" then "content-type: application/grpc", nothing else, the head ending the
// stream. The request body is not read.
boost::asio::awaitable<void> send_unknown_method(http::ServerCall& call);

}  // namespace kovra::gateway::grpc
