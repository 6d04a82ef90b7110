// libFuzzer target for the local broker's frames (control::pubsub::local_socket): the bytes one
// end of the Unix socket receives. The first byte picks the family (ClientFrame, as the broker
// reads, or ServerFrame, as a client reads), the reader (read_frame or BufferedFrameReader) and
// how the bytes are cut into writes; the rest goes through a socket pair and is read frame by
// frame until the end or an error. Every frame read must encode to a body that decodes to the
// same frame, and a payload text either decodes or is refused with kovra::Error.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "control/pubsub/local_socket/frame_io.h"
#include "control/pubsub/local_socket/frames.h"
#include "fuzz/fuzz_support.h"
#include "util/error.h"

namespace {

namespace asio = boost::asio;
namespace local_socket = kovra::control::pubsub::local_socket;
using local_socket::ClientFrame;
using local_socket::ServerFrame;

// Inputs are cut to this size, which leaves whole the seeds nested 100,000 deep.
constexpr std::size_t kMaxInput = 1024 * 1024;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "broker_frames_fuzz: %s\n", what);
  std::abort();
}

void check_payload(std::string_view text) {
  try {
    const std::string bytes = local_socket::decode_payload(text);
    check(local_socket::encode_payload(bytes) == text, "payload does not encode back");
  } catch (const kovra::Error&) {
  }
}

void check_frame(const ClientFrame& frame) {
  check(local_socket::decode_client_frame(local_socket::encode_body(frame)) == frame,
        "client frame does not round-trip");
  std::visit(
      [](const auto& kind) {
        if constexpr (requires { kind.payload_b64; }) check_payload(kind.payload_b64);
      },
      frame.kind);
}

void check_frame(const ServerFrame& frame) {
  check(local_socket::decode_server_frame(local_socket::encode_body(frame)) == frame,
        "server frame does not round-trip");
  (void)local_socket::debug_text(frame);
  std::visit(
      [](const auto& kind) {
        if constexpr (requires { kind.payload_b64; }) check_payload(kind.payload_b64);
      },
      frame.kind);
}

template <typename Frame>
asio::awaitable<void> read_all(std::string_view input, bool buffered, std::uint8_t seed) {
  local_socket::Socket reading(co_await asio::this_coro::executor);
  local_socket::Socket writing(co_await asio::this_coro::executor);
  asio::local::connect_pair(reading, writing);
  // A thread of its own: small pieces fill the socket's buffer long before their bytes do.
  std::thread writer([&writing, pieces = kovra::fuzz::pieces(input, seed)] {
    boost::system::error_code ignored;
    for (std::string_view piece : pieces) {
      asio::write(writing, asio::buffer(piece.data(), piece.size()), ignored);
    }
    writing.shutdown(local_socket::Socket::shutdown_send, ignored);
  });
  local_socket::BufferedFrameReader reader(reading);
  try {
    for (;;) {
      std::optional<Frame> frame = buffered ? co_await reader.next<Frame>()
                                            : co_await local_socket::read_frame<Frame>(reading);
      if (!frame) break;
      // Strings in a frame read are UTF-8 (JSON texts), so they encode again.
      check_frame(*frame);
    }
  } catch (const kovra::Error&) {
  }
  // The writer ends once the reader has gone: closing the reading side fails its writes.
  reading.close();
  writer.join();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = kovra::fuzz::bytes_of(data, size);
  const std::uint8_t how = kovra::fuzz::take_byte(input);
  input = input.substr(0, kMaxInput);
  const bool buffered = how & 2;
  const auto seed = static_cast<std::uint8_t>(how >> 2);
  if (how & 1) {
    kovra::fuzz::runtime().block_on(read_all<ServerFrame>(input, buffered, seed));
  } else {
    kovra::fuzz::runtime().block_on(read_all<ClientFrame>(input, buffered, seed));
  }
  return 0;
}
