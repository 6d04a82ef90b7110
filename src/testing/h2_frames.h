#pragma once

// Raw HTTP/2 frames for tests that send what a well-behaved client library never would (more
// streams than announced, header blocks that decode to far more than they weigh, blocks that
// never end), and that read back exactly what the server sent (test executables only).
//
//   RawTcpClient peer(port);
//   peer.send(h2::client_start() + h2::headers(1, h2::request_block("/x"), true));
//   auto sent = peer.read_until([](std::string_view bytes) {
//     const std::vector<h2::Frame> frames = h2::parse(bytes);
//     return h2::find(frames, h2::kRstStream, 1) != nullptr;
//   }, "the reset");

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovra::testing::h2 {

inline constexpr std::uint8_t kData = 0x0;
inline constexpr std::uint8_t kHeaders = 0x1;
inline constexpr std::uint8_t kRstStream = 0x3;
inline constexpr std::uint8_t kSettings = 0x4;
inline constexpr std::uint8_t kGoaway = 0x7;
inline constexpr std::uint8_t kContinuation = 0x9;

inline constexpr std::uint8_t kEndStream = 0x1;
inline constexpr std::uint8_t kEndHeaders = 0x4;

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream_id = 0;
  std::string payload;  // HEADERS: the whole block, its CONTINUATION frames joined
  Fields fields;        // HEADERS: the decoded block

  // RST_STREAM and GOAWAY: the error code.
  std::uint32_t error_code() const;
};

// One frame as it goes on the wire.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream_id,
                  std::string_view payload);
// The client preface followed by an empty SETTINGS frame.
std::string client_start();

// HPACK field representations, without Huffman coding: a literal that does not enter the
// decoder's table, one that does (it becomes dynamic index 62, pushing older entries up), and a
// reference to a table entry by index.
std::string literal(std::string_view name, std::string_view value);
std::string indexed_literal(std::string_view name, std::string_view value);
std::string indexed(std::uint32_t index);
// The literal fields of a POST to `path` (":method", ":scheme", ":path", ":authority") and then
// `extra`.
std::string request_block(std::string_view path, const Fields& extra = {});

// `block` as a HEADERS frame on `stream_id` and as many CONTINUATION frames as the default
// frame size (16384) needs; END_HEADERS on the last, END_STREAM on the HEADERS when asked.
// With `end_headers` cleared the block is left open (no END_HEADERS anywhere).
std::string headers(std::uint32_t stream_id, std::string_view block, bool end_stream,
                    bool end_headers = true);

// The complete frames at the front of `bytes` (what a server sent after its connection
// began), CONTINUATION frames folded into their HEADERS and header blocks decoded in order.
std::vector<Frame> parse(std::string_view bytes);

// The first frame of `type` on `stream_id`, or null.
const Frame* find(const std::vector<Frame>& frames, std::uint8_t type, std::uint32_t stream_id);
// The pointer points into `frames`, so they must outlive it: a temporary would not.
const Frame* find(std::vector<Frame>&& frames, std::uint8_t type, std::uint32_t stream_id) = delete;

}  // namespace kovra::testing::h2
