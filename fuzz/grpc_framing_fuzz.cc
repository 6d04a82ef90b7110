// libFuzzer target for the gRPC message reader (gateway::grpc::MessageReader): a request body
// of length-prefixed messages, cut into body chunks anywhere. The first byte picks the cut, the
// second the message size limit (a few bytes up to the 4 MiB default). The messages and the
// status that ends the body must not depend on the cut, and the frames handed out must be the
// body's bytes, in order, each within the limit.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "gateway/grpc/framing.h"
#include "testing/fake_server_call.h"

namespace {

namespace asio = boost::asio;
namespace grpc = kovra::gateway::grpc;
namespace http = kovra::gateway::http;

struct Drained {
  std::vector<std::string> messages;
  std::optional<grpc::Code> code;  // nullopt: the body ended after whole frames
  std::string message;
  friend bool operator==(const Drained&, const Drained&) = default;
};

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "grpc_framing_fuzz: %s\n", what);
  std::abort();
}

asio::awaitable<Drained> drain(std::vector<std::string_view> chunks, std::size_t limit) {
  http::RequestHead head;
  head.method = "POST";
  head.path = "/kovra.gateway.GatewayService/CreateNamespace";
  kovra::testing::FakeServerCall call(std::move(head));
  for (std::string_view chunk : chunks) call.add_body(std::string(chunk));
  call.end_body();
  grpc::MessageReader reader(call, limit);
  Drained drained;
  for (;;) {
    grpc::Result<std::optional<std::string_view>> next = co_await reader.next();
    if (!next.ok()) {
      drained.code = next.status().code;
      drained.message = next.status().message;
      co_return drained;
    }
    if (!next.value()) {
      check(reader.body_ended(), "the end came before the body ended");
      co_return drained;
    }
    drained.messages.emplace_back(*next.value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = kovra::fuzz::bytes_of(data, size);
  const std::uint8_t seed = kovra::fuzz::take_byte(input);
  const std::uint8_t limit_byte = kovra::fuzz::take_byte(input);
  const std::size_t limit = limit_byte >= 128 ? grpc::kDefaultMaxDecodingSize : limit_byte;

  const Drained whole = kovra::fuzz::runtime().block_on(drain({input}, limit));
  const Drained cut =
      kovra::fuzz::runtime().block_on(drain(kovra::fuzz::pieces(input, seed), limit));
  check(whole == cut, "the messages depend on how the body was cut");

  std::size_t at = 0;
  for (const std::string& message : whole.messages) {
    check(message.size() <= limit, "a message passed the limit");
    check(input.size() - at >= grpc::kFramePrefixSize + message.size(), "a message past the body");
    check(input[at] == 0, "a message of a compressed frame");
    check(input.substr(at + grpc::kFramePrefixSize, message.size()) == message,
          "a message that is not the frame's bytes");
    at += grpc::kFramePrefixSize + message.size();
  }
  if (!whole.code) check(at == input.size(), "a clean end with bytes left over");
  return 0;
}
