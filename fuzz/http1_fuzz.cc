// libFuzzer target for HTTP/1.1 requests as the gateway's and the chat server's connections
// read them (gateway::http::serve_http1): request heads, bodies with Content-Length or chunked
// coding, trailers and pipelined requests, from a peer whose bytes arrive cut anywhere. The
// first byte picks the cut; the rest is what the peer sends before it closes its side.
//
// A call whose body is JSON is read as the chat API reads it (chat::read_json_body); any other
// is echoed. The connection must answer with HTTP/1.1 responses and end by itself.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz/connection_driver.h"
#include "fuzz/fuzz_support.h"
#include "gateway/chat/chat_api.h"
#include "gateway/http/http1_connection.h"

namespace {

namespace asio = boost::asio;
namespace chat = kovra::gateway::chat;
namespace http = kovra::gateway::http;

asio::awaitable<void> handle(http::ServerCall& call) {
  const auto type = call.request().headers.first("content-type");
  if (!type || type->find("json") == std::string_view::npos) {
    co_await kovra::fuzz::echo(call);
    co_return;
  }
  std::variant<std::string, chat::HttpAnswer> read = co_await chat::read_json_body(call, 4096);
  chat::HttpAnswer answer;
  if (auto* refused = std::get_if<chat::HttpAnswer>(&read)) {
    answer = std::move(*refused);
  } else {
    answer.body = std::get<std::string>(std::move(read));
  }
  co_await chat::send_answer(call, std::move(answer));
}

asio::awaitable<void> serve(asio::ip::tcp::socket socket, kovra::util::CancellationToken shutdown) {
  co_await http::serve_http1(std::move(socket), "", handle, shutdown, kovra::fuzz::short_limits());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = kovra::fuzz::bytes_of(data, size);
  const std::uint8_t seed = kovra::fuzz::take_byte(input);
  const std::string answer = kovra::fuzz::runtime().block_on(
      kovra::fuzz::exchange(serve, kovra::fuzz::pieces(input, seed)));
  if (!answer.empty() && !answer.starts_with("HTTP/1.1 ")) {
    std::fprintf(stderr, "http1_fuzz: the connection sent something else than a response\n");
    std::abort();
  }
  return 0;
}
