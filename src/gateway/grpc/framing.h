#pragma once

// gRPC length-prefixed messages: the reader of a request body, the writer of response frames and
// the percent-encoding of "grpc-message".
//
// A frame is a 1-byte compressed flag (always 0 here: the server speaks no compression), a
// 4-byte big-endian length and that many message bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gateway/grpc/call.h"
#include "gateway/grpc/status.h"
#include "gateway/http/server_call.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace kovra::gateway::grpc {

inline constexpr std::size_t kFramePrefixSize = 5;
// The largest request message when no limit is configured: 4 MiB.
inline constexpr std::size_t kDefaultMaxDecodingSize = 4194304;
// What the receive buffer holds before a frame needs more.
inline constexpr std::size_t kInitialReceiveBufferSize = 8192;

// Reads the request messages of one call from its body, one frame at a time, under the
// request-message size limit.
//
// A frame that arrives whole in one body chunk is handed out straight from that chunk; only a
// frame split across chunks is assembled in the receive buffer, which starts at
// kInitialReceiveBufferSize bytes and grows only as far as that frame needs. A frame's length is
// checked as soon as its prefix is in, before its message bytes are awaited.
//
// One reader per call, used by one coroutine at a time. Not copyable (the messages it hands out
// point into it).
class MessageReader {
 public:
  MessageReader(http::ServerCall& call, std::size_t max_message_size) noexcept
      : call_(call), limit_(max_message_size) {}
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;

  // The bytes of the next message (valid until the next call), nullopt once the body has ended
  // after a whole number of frames, or the status that ends the call:
  //   INTERNAL for a compressed flag of 1 or of any value but 0 and 1, and "Unexpected EOF
  //   decoding stream." for a body that ends inside a frame;
  //   OUT_OF_RANGE for a length above the limit (a length equal to it is accepted);
  //   INTERNAL with the error's text when the body is malformed (http::BodyError); a body the
  //   peer cut short counts as its end.
  // Not called again after a status or the end. Other exceptions of ServerCall::read()
  // (the call's task being aborted) pass through.
  boost::asio::awaitable<Result<std::optional<std::string_view>>> next();
  // What next() gives when the bytes already read give it (a message, a status, or the end of a
  // body that has ended); nullopt when it must read first, which next() then does. Lets a caller
  // skip the coroutine step of next(), as the dispatch does for the end of a unary request.
  std::optional<Result<std::optional<std::string_view>>> next_at_hand();

  // Whether the body has been read to its end (or to a failure counted as its end).
  bool body_ended() const noexcept { return ended_; }

  // The bytes the receive buffer has room for: 0 until a frame arrives split across chunks.
  std::size_t receive_buffer_capacity() const noexcept { return buffer_.capacity(); }

 private:
  // What the bytes at hand give: a whole message, a status, or a need for more bytes.
  enum class Step { message, failed, more };
  Step take_frame(std::string_view& message, CallStatus& status);
  // Checks a complete prefix; on success sets `frame_size_` to the whole frame's size.
  bool check_prefix(const char* prefix, CallStatus& status);
  void append_to_buffer(std::string_view bytes);

  http::ServerCall& call_;
  const std::size_t limit_;
  std::string chunk_;     // the body chunk being consumed
  http::BodyLease held_;  // the leases of chunk_ and of what buffer_ holds
  std::size_t chunk_pos_ = 0;
  std::vector<char> buffer_;     // a frame split across chunks, being assembled
  std::size_t frame_size_ = 0;   // prefix and message of the frame in buffer_, once known
  bool release_buffer_ = false;  // the last message handed out lies in buffer_
  bool ended_ = false;
};

// The length of an encoded response message is refused by: OUT_OF_RANGE "Error, encoded
// message length too large: found {} bytes, the limit is: {} bytes" above `max_size`, else
// RESOURCE_EXHAUSTED "Cannot return body with more than 4GB of data but got {} bytes" from
// 2^32 bytes on. nullopt when it may be sent.
std::optional<CallStatus> check_encoded_length(std::uint64_t length,
                                               std::optional<std::size_t> max_size);

// `message` as one frame (flag 0, big-endian length, the codec's encoding), or the status of
// check_encoded_length when its encoding may not be sent.
Result<std::string> encode_frame(const google::protobuf::Message& message,
                                 std::optional<std::size_t> max_size);

// The frame of a message that is already `encoded`, or the status of check_encoded_length.
Result<std::string> frame_encoded(std::string_view encoded, std::optional<std::size_t> max_size);

// The text as "grpc-message" carries it: the bytes 0x00-0x1F, 0x7F-0xFF, space, '"', '#', '%',
// '<', '>', '?', '`', '{' and '}' as "%XX" (upper-case hexadecimal), every other byte as it is.
// The percent sign is escaped too, so that a client's percent-decoding gives the text back.
std::string percent_encode_grpc_message(std::string_view text);

}  // namespace kovra::gateway::grpc
