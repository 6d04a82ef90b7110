/*
 * Builds HTTP/2 frames and HPACK header blocks as raw byte strings, and turns received bytes back
 * into frames. On the sending side, encoded fields are concatenated into a block, which headers()
 * cuts into frames through frame(). On the receiving side, parse() walks the frame headers, joins
 * continuations and decodes header blocks with nghttp2's inflater. The builders keep no state
 * between calls, so the caller tracks stream ids and what the peer's HPACK table holds.
 */
#include "testing/h2_frames.h"

#include <nghttp2/nghttp2.h>

#include <memory>
#include <stdexcept>

namespace kovra::testing::h2 {
namespace {

constexpr std::size_t kFrameHeaderSize = 9;
constexpr std::size_t kMaxFrameSize = 16384;

// Big-endian; needs at least four bytes. The casts through unsigned char stop a byte of 0x80 or
// more from sign-extending over its neighbours.
std::uint32_t read_u32(std::string_view bytes) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[3]));
}

// An HPACK integer with an N-bit prefix whose high bits are `first`.
std::string hpack_integer(std::uint8_t first, int prefix_bits, std::uint32_t value) {
  const std::uint32_t max_prefix = (1u << prefix_bits) - 1;
  std::string out;
  // A value equal to max_prefix must take the long form, because an all-ones prefix announces more
  // bytes. With 7 bits, 300 leaves 173 after the prefix 0x7f, giving 0x7f 0xad 0x01.
  if (value < max_prefix) {
    out.push_back(static_cast<char>(first | value));
    return out;
  }
  out.push_back(static_cast<char>(first | max_prefix));
  value -= max_prefix;
  while (value >= 128) {
    out.push_back(static_cast<char>((value % 128) | 128));
    value /= 128;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

// The clear high bit of the length byte marks the text as plain, not Huffman-coded.
std::string hpack_string(std::string_view text) {
  return hpack_integer(0x00, 7, static_cast<std::uint32_t>(text.size())) + std::string(text);
}

Fields decode_block(nghttp2_hd_inflater* inflater, std::string_view block) {
  Fields fields;
  auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
  std::size_t left = block.size();
  // One call emits at most one field, so the loop runs until the inflater reports the end of the
  // block.
  for (;;) {
    nghttp2_nv field;
    int flags = 0;
    const ssize_t used = nghttp2_hd_inflate_hd2(inflater, &field, &flags, in, left, 1);
    if (used < 0) throw std::runtime_error("the server sent a header block that does not decode");
    in += used;
    left -= static_cast<std::size_t>(used);
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
      fields.emplace_back(std::string(reinterpret_cast<const char*>(field.name), field.namelen),
                          std::string(reinterpret_cast<const char*>(field.value), field.valuelen));
    }
    if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
      nghttp2_hd_inflate_end_headers(inflater);
      return fields;
    }
    if (used == 0 && left == 0) return fields;
  }
}

}  // namespace

std::uint32_t Frame::error_code() const {
  if (type == kRstStream && payload.size() >= 4) return read_u32(payload);
  // A GOAWAY payload starts with the last stream id; the code is its second four bytes.
  if (type == kGoaway && payload.size() >= 8) return read_u32(std::string_view(payload).substr(4));
  return 0;
}

// The length field has 24 bits, so a 16384-byte payload gives 00 40 00. The reserved top bit of
// the stream id is cleared; type, flags and payload are not checked against each other.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream_id,
                  std::string_view payload) {
  const std::size_t length = payload.size();
  std::string out;
  out.push_back(static_cast<char>((length >> 16) & 0xff));
  out.push_back(static_cast<char>((length >> 8) & 0xff));
  out.push_back(static_cast<char>(length & 0xff));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  out.push_back(static_cast<char>((stream_id >> 24) & 0x7f));
  out.push_back(static_cast<char>((stream_id >> 16) & 0xff));
  out.push_back(static_cast<char>((stream_id >> 8) & 0xff));
  out.push_back(static_cast<char>(stream_id & 0xff));
  out.append(payload);
  return out;
}

std::string client_start() {
  return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(kSettings, 0, 0, {});
}

// The 0x00 prefix is a literal that leaves the peer's dynamic table unchanged.
std::string literal(std::string_view name, std::string_view value) {
  return std::string(1, '\0') + hpack_string(name) + hpack_string(value);
}

// The 0x40 prefix also makes the peer add the field to its dynamic table. The newest entry has
// index 62, after the 61 static ones, so indexed(62), the byte 0xbe, then repeats it.
std::string indexed_literal(std::string_view name, std::string_view value) {
  return std::string(1, '\x40') + hpack_string(name) + hpack_string(value);
}

std::string indexed(std::uint32_t index) { return hpack_integer(0x80, 7, index); }

std::string request_block(std::string_view path, const Fields& extra) {
  std::string block = literal(":method", "POST") + literal(":scheme", "http") +
                      literal(":path", path) + literal(":authority", "127.0.0.1");
  for (const auto& [name, value] : extra) block += literal(name, value);
  return block;
}

std::string headers(std::uint32_t stream_id, std::string_view block, bool end_stream,
                    bool end_headers) {
  std::string out;
  bool first = true;
  // Runs at least once, so an empty block still yields a HEADERS frame. A 20000-byte block becomes
  // HEADERS with 16384 bytes and CONTINUATION with 3616.
  do {
    const std::string_view piece = block.substr(0, kMaxFrameSize);
    block.remove_prefix(piece.size());
    std::uint8_t flags = 0;
    // END_STREAM belongs on HEADERS even when continuations follow; END_HEADERS goes on the last
    // piece.
    if (first && end_stream) flags |= kEndStream;
    if (block.empty() && end_headers) flags |= kEndHeaders;
    out += frame(first ? kHeaders : kContinuation, flags, stream_id, piece);
    first = false;
  } while (!block.empty());
  return out;
}

std::vector<Frame> parse(std::string_view bytes) {
  // One inflater serves all blocks because later ones may refer to table entries set by earlier
  // ones. It starts empty on each call, so pass the server's bytes from the start of the
  // connection.
  nghttp2_hd_inflater* raw = nullptr;
  if (nghttp2_hd_inflate_new(&raw) != 0) throw std::runtime_error("no HPACK inflater");
  const std::unique_ptr<nghttp2_hd_inflater, decltype(&nghttp2_hd_inflate_del)> inflater(
      raw, &nghttp2_hd_inflate_del);
  std::vector<Frame> frames;
  while (bytes.size() >= kFrameHeaderSize) {
    const std::size_t length =
        (static_cast<std::size_t>(static_cast<unsigned char>(bytes[0])) << 16) |
        (static_cast<std::size_t>(static_cast<unsigned char>(bytes[1])) << 8) |
        static_cast<unsigned char>(bytes[2]);
    // An incomplete frame at the end is left out of the result.
    if (bytes.size() < kFrameHeaderSize + length) break;
    Frame next;
    next.type = static_cast<std::uint8_t>(bytes[3]);
    next.flags = static_cast<std::uint8_t>(bytes[4]);
    next.stream_id = read_u32(bytes.substr(5)) & 0x7fffffff;
    next.payload = std::string(bytes.substr(kFrameHeaderSize, length));
    bytes.remove_prefix(kFrameHeaderSize + length);
    // A block can be split in the middle of a field, so the pieces are joined before decoding and
    // no separate CONTINUATION entry remains.
    if (next.type == kContinuation && !frames.empty() && frames.back().type == kHeaders) {
      Frame& open = frames.back();
      open.payload += next.payload;
      open.flags |= next.flags & kEndHeaders;
    } else {
      frames.push_back(std::move(next));
    }
    Frame& last = frames.back();
    if (last.type == kHeaders && (last.flags & kEndHeaders) != 0 && last.fields.empty()) {
      // The server sends no padding or priority: the payload is the block.
      last.fields = decode_block(inflater.get(), last.payload);
    }
  }
  return frames;
}

// Returns the first match or nullptr. The pointer refers into `frames` and is valid only while
// that vector lives unchanged.
const Frame* find(const std::vector<Frame>& frames, std::uint8_t type, std::uint32_t stream_id) {
  for (const Frame& frame : frames) {
    if (frame.type == type && frame.stream_id == stream_id) return &frame;
  }
  return nullptr;
}

}  // namespace kovra::testing::h2
