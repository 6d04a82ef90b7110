// libFuzzer target for the HTTP/2 connection (gateway::http::serve_http2): nghttp2's server
// session with the gateway's callbacks, limits and stream states, fed the client preface and
// then the input as raw frames, cut anywhere by the first byte. Every stream is answered by a
// handler that reads its body and replies with data and trailers. The connection must end by
// itself once the peer has closed its side, without throwing.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/connection_driver.h"
#include "fuzz/fuzz_support.h"
#include "gateway/http/http2_connection.h"

namespace {

namespace asio = boost::asio;
namespace http = kovra::gateway::http;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

asio::awaitable<void> serve(asio::ip::tcp::socket socket, kovra::util::CancellationToken shutdown) {
  http::Limits limits = kovra::fuzz::short_limits();
  // Small enough that inputs of a few kilobytes reach them.
  limits.max_header_list_size = 1024;
  limits.max_concurrent_streams = 4;
  limits.max_connection_buffer = 4096;
  co_await http::serve_http2(std::move(socket), "", kovra::fuzz::echo, shutdown, limits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = kovra::fuzz::bytes_of(data, size);
  const std::uint8_t seed = kovra::fuzz::take_byte(input);
  std::vector<std::string_view> pieces{kPreface};
  for (std::string_view piece : kovra::fuzz::pieces(input, seed)) pieces.push_back(piece);
  (void)kovra::fuzz::runtime().block_on(kovra::fuzz::exchange(serve, std::move(pieces)));
  return 0;
}
