/*
 * Cuts a request body that arrives in arbitrary chunks into gRPC messages, and writes response
 * messages and status text in their wire form. On the reading side, next() loops: next_at_hand()
 * tries the bytes already read, and another chunk is awaited only when they give no result. Both
 * rest on take_frame(), which returns views into the current chunk or the assembly buffer, so
 * neither may change until the caller asks again. On the writing side, the two frame functions
 * share a helper that leaves room for the prefix and fills in the length last.
 */
#include "gateway/grpc/framing.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "codec/codec.h"

namespace kovra::gateway::grpc {

namespace asio = boost::asio;

namespace {

using ReadResult = Result<std::optional<std::string_view>>;

// The largest value four length bytes can hold. One more, 4294967296, would become 0 in frame_of's
// cast to 32 bits, so check_encoded_length must run before that cast.
constexpr std::uint64_t kMaxFrameLength = 0xFFFFFFFFu;

std::uint32_t read_length(const char* prefix) noexcept {
  // Goes through unsigned char because plain char may be signed: 0xFF would widen to 0xFFFFFFFF
  // and spoil the other bytes of the length.
  const auto byte = [prefix](int i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(prefix[i]));
  };
  return (byte(1) << 24) | (byte(2) << 16) | (byte(3) << 8) | byte(4);
}

void write_prefix(char* prefix, std::uint32_t length) noexcept {
  prefix[0] = 0;
  prefix[1] = static_cast<char>(length >> 24);
  prefix[2] = static_cast<char>(length >> 16);
  prefix[3] = static_cast<char>(length >> 8);
  prefix[4] = static_cast<char>(length);
}

constexpr std::array<bool, 256> escaped_bytes() {
  std::array<bool, 256> escaped{};
  for (int b = 0; b < 256; ++b) escaped[b] = b < 0x20 || b >= 0x7F;
  for (unsigned char c : std::string_view(" \"#%<>?`{}")) escaped[c] = true;
  return escaped;
}

// Index it with an unsigned char only; a negative char would fall outside the 256 entries.
constexpr std::array<bool, 256> kEscaped = escaped_bytes();

}  // namespace

std::optional<ReadResult> MessageReader::next_at_hand() {
  // The previous message was a view into buffer_, so the buffer could not be emptied when that
  // message was handed out. Asking for the next one ends the view's life.
  if (release_buffer_) {
    buffer_.clear();  // keeps its capacity for the next split frame
    frame_size_ = 0;
    release_buffer_ = false;
  }
  std::string_view message;
  CallStatus status;
  switch (take_frame(message, status)) {
    case Step::message:
      return ReadResult(std::optional<std::string_view>(message));
    case Step::failed:
      return ReadResult(std::move(status));
    case Step::more:
      break;
  }
  // The end is looked at only after take_frame() finds nothing more, so frames that came in the
  // last chunk are still handed out first.
  if (!ended_) return std::nullopt;
  held_.release();
  // Step::more leaves the chunk consumed, so a frame that was cut off shows as bytes left in
  // buffer_, even if they are only three bytes of a prefix.
  if (buffer_.empty() && chunk_pos_ == chunk_.size()) {
    return ReadResult(std::optional<std::string_view>());
  }
  return ReadResult(CallStatus(Code::internal, "Unexpected EOF decoding stream."));
}

asio::awaitable<ReadResult> MessageReader::next() {
  for (;;) {
    if (std::optional<ReadResult> result = next_at_hand()) co_return std::move(*result);

    std::optional<CallStatus> failure;
    try {
      http::BodyChunk chunk = co_await call_.read();
      // What the reader holds counts against the connection's buffer bound until it lets go:
      // a frame being assembled keeps every chunk that went into it.
      if (buffer_.empty()) held_.release();
      held_.merge(std::move(chunk.lease));
      // Replacing the chunk is fine here because next_at_hand() has used up the old one, copying
      // the start of a split frame into buffer_.
      chunk_ = std::move(chunk.data);
      chunk_pos_ = 0;
      ended_ = chunk.end;
    } catch (const http::BodyError& error) {
      // A reset stream ends the body; what it held so far is judged as a complete body.
      chunk_.clear();
      // Must be reset along with the chunk: take_frame() calls substr(chunk_pos_), which throws
      // when the position lies past the end.
      chunk_pos_ = 0;
      ended_ = true;
      // A reset sets no failure, so the loop goes round and next_at_hand() decides between a clean
      // end and a cut-off frame.
      if (error.reason() != http::BodyError::Reason::reset) {
        failure = CallStatus(Code::internal, error.message());
      }
    }
    if (failure) co_return ReadResult(std::move(*failure));
  }
}

// With buffer_ empty, a whole frame is served from the chunk without a copy. Otherwise buffer_ is
// filled to the end of the prefix, then to the end of the frame. chunk_pos_ advances only past the
// bytes used, so later frames in the chunk wait for the next call.
MessageReader::Step MessageReader::take_frame(std::string_view& message, CallStatus& status) {
  const std::string_view input = std::string_view(chunk_).substr(chunk_pos_);

  if (buffer_.empty()) {
    if (input.size() >= kFramePrefixSize) {
      if (!check_prefix(input.data(), status)) return Step::failed;
      if (input.size() >= frame_size_) {
        message = input.substr(kFramePrefixSize, frame_size_ - kFramePrefixSize);
        chunk_pos_ += frame_size_;
        // Zero means "size not known yet". A stale size would make a following frame with a split
        // prefix skip check_prefix().
        frame_size_ = 0;
        return Step::message;
      }
    }
    // Part of a frame: assemble it from this and the following chunks.
    if (!input.empty()) append_to_buffer(input);
    chunk_pos_ = chunk_.size();
    return Step::more;
  }

  std::string_view rest = input;
  if (frame_size_ == 0) {
    // Takes only what the prefix lacks: with 2 bytes held and 7 arriving, 3 go in here and 4 are
    // left for the message.
    const std::size_t take = std::min(kFramePrefixSize - buffer_.size(), rest.size());
    append_to_buffer(rest.substr(0, take));
    rest.remove_prefix(take);
    if (buffer_.size() < kFramePrefixSize) {
      chunk_pos_ = chunk_.size();
      return Step::more;
    }
    if (!check_prefix(buffer_.data(), status)) return Step::failed;
  }
  // Stops at the frame's end. For an empty message this takes 0 bytes and the frame is complete at
  // once.
  const std::size_t take = std::min(frame_size_ - buffer_.size(), rest.size());
  append_to_buffer(rest.substr(0, take));
  rest.remove_prefix(take);
  chunk_pos_ = chunk_.size() - rest.size();
  if (buffer_.size() < frame_size_) return Step::more;
  message = std::string_view(buffer_.data() + kFramePrefixSize, frame_size_ - kFramePrefixSize);
  release_buffer_ = true;
  return Step::message;
}

bool MessageReader::check_prefix(const char* prefix, CallStatus& status) {
  const auto flag = static_cast<unsigned char>(prefix[0]);
  if (flag == 1) {
    status = CallStatus(Code::internal,
                        "protocol error: received message with compressed-flag but no "
                        "grpc-encoding was specified");
    return false;
  }
  if (flag != 0) {
    status = CallStatus(Code::internal,
                        fmt::format("protocol error: received message with invalid compression "
                                    "flag: {} (valid flags are 0 and 1), while sending request",
                                    flag));
    return false;
  }
  const std::uint32_t length = read_length(prefix);
  if (length > limit_) {
    status = CallStatus(Code::out_of_range,
                        fmt::format("Error, decoded message length too large: found {} bytes, the "
                                    "limit is: {} bytes",
                                    length, limit_));
    return false;
  }
  // Includes the prefix, so a known size is at least 5 even for an empty message and cannot be
  // confused with 0.
  frame_size_ = kFramePrefixSize + length;
  return true;
}

void MessageReader::append_to_buffer(std::string_view bytes) {
  const std::size_t needed = buffer_.size() + bytes.size();
  if (needed > buffer_.capacity()) {
    // Start at kInitialReceiveBufferSize; beyond that, grow geometrically but never past the
    // size of the frame being assembled (known once its prefix is in).
    std::size_t target = std::max(2 * buffer_.capacity(), needed);
    // The inner max keeps the target from falling below what must fit now. A 100005-byte frame
    // arriving in pieces of 10000 asks for 10000, 20000, 40000, 80000 and then 100005 instead of
    // 160000.
    if (frame_size_ != 0) target = std::min(target, std::max(frame_size_, needed));
    buffer_.reserve(std::max(target, kInitialReceiveBufferSize));
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<CallStatus> check_encoded_length(std::uint64_t length,
                                               std::optional<std::size_t> max_size) {
  if (max_size && length > *max_size) {
    return CallStatus(Code::out_of_range,
                      fmt::format("Error, encoded message length too large: found {} bytes, the "
                                  "limit is: {} bytes",
                                  length, *max_size));
  }
  if (length > kMaxFrameLength) {
    return CallStatus(
        Code::resource_exhausted,
        fmt::format("Cannot return body with more than 4GB of data but got {} bytes", length));
  }
  return std::nullopt;
}

namespace {

// The frame of the message that `encode` appends to a buffer holding the prefix's room.
template <typename Encode>
Result<std::string> frame_of(std::optional<std::size_t> max_size, Encode&& encode) {
  codec::Buffer buffer;
  std::string& bytes = buffer.bytes();
  // The message is appended right behind these five bytes, so nothing has to be moved once its
  // length is known. `encode` must therefore append and leave them in place.
  bytes.assign(kFramePrefixSize, '\0');
  encode(buffer);
  const std::size_t length = bytes.size() - kFramePrefixSize;
  if (std::optional<CallStatus> refusal = check_encoded_length(length, max_size)) {
    return std::move(*refusal);
  }
  write_prefix(bytes.data(), static_cast<std::uint32_t>(length));
  return buffer.take();
}

}  // namespace

Result<std::string> encode_frame(const google::protobuf::Message& message,
                                 std::optional<std::size_t> max_size) {
  return frame_of(max_size, [&](codec::Buffer& buffer) { codec::encode(message, buffer); });
}

Result<std::string> frame_encoded(std::string_view encoded, std::optional<std::size_t> max_size) {
  // Checked before frame_of() does the same, so that a refused message is not copied first.
  if (std::optional<CallStatus> refusal = check_encoded_length(encoded.size(), max_size)) {
    return std::move(*refusal);
  }
  return frame_of(max_size, [&](codec::Buffer& buffer) { buffer.bytes().append(encoded); });
}

std::string percent_encode_grpc_message(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Each escape turns one byte into three, so counting them first gives the exact size: "a b"
  // needs 3 + 2 = 5 bytes for "a%20b".
  std::size_t escapes = 0;
  for (unsigned char c : text) escapes += kEscaped[c] ? 1 : 0;
  std::string encoded;
  encoded.reserve(text.size() + 2 * escapes);
  for (unsigned char c : text) {
    if (kEscaped[c]) {
      encoded.push_back('%');
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 0x0F]);
    } else {
      encoded.push_back(static_cast<char>(c));
    }
  }
  return encoded;
}

}  // namespace kovra::gateway::grpc
