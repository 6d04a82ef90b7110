// libFuzzer target for the chat API's request: the route of its target and its JSON body
// (gateway::chat). The input is "target\nbody" after a first byte that picks how the body is cut
// into chunks. The body is read as the chat server reads a POST (read_json_body over a call,
// under a bound of 1 MiB) and decoded into the request (decode_chat_request_body); either gives
// an answer for a refused request, and nothing may throw but kovra::Error from the route.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz/fuzz_support.h"
#include "gateway/chat/chat_api.h"
#include "testing/fake_server_call.h"
#include "util/error.h"

namespace {

namespace asio = boost::asio;
namespace chat = kovra::gateway::chat;
namespace http = kovra::gateway::http;

constexpr std::size_t kMaxBody = 1 << 20;

asio::awaitable<void> read_and_decode(std::string_view body, std::uint8_t seed) {
  http::RequestHead head;
  head.version = http::HttpVersion::http1_1;
  head.method = "POST";
  head.path = "/api/chat";
  head.headers.add("content-type", "application/json");
  kovra::testing::FakeServerCall call(std::move(head));
  for (std::string_view piece : kovra::fuzz::pieces(body, seed)) call.add_body(std::string(piece));
  call.end_body();
  std::variant<std::string, chat::HttpAnswer> read = co_await chat::read_json_body(call, kMaxBody);
  if (const std::string* text = std::get_if<std::string>(&read)) {
    std::variant<chat::ChatRequestBody, chat::HttpAnswer> request =
        chat::decode_chat_request_body(*text);
    if (const auto* decoded = std::get_if<chat::ChatRequestBody>(&request)) {
      (void)chat::last_message_text(decoded->messages);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = kovra::fuzz::bytes_of(data, size);
  const std::uint8_t seed = kovra::fuzz::take_byte(input);
  const std::string_view target = kovra::fuzz::take_until(input, "\n");
  try {
    (void)chat::match_chat_route(target);
  } catch (const kovra::Error&) {
  }
  kovra::fuzz::runtime().block_on(read_and_decode(input, seed));
  return 0;
}
