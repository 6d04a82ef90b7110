// libFuzzer target for the gRPC-web adapter (gateway::grpc::grpc_web_layer): a request body in
// binary or text (base64) framing, cut into chunks anywhere, read through the adapter by a gRPC
// handler that answers with trailers of the input's choosing, which leave as the trailer frame.
//
// The first byte picks the framing, the content type's spelling and the cut. The input is then
// "name:value" trailer lines up to an empty line, then the body. Checks: the text decoder gives
// the same verdict whatever the cut, and the same bytes for text it accepts; each response piece of
// a text call is padded base64; the last piece is the trailer frame, which reads back as the
// trailers sent.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "gateway/grpc/framing.h"
#include "gateway/grpc/grpc_web.h"
#include "testing/fake_server_call.h"
#include "util/base64.h"
#include "util/text.h"

namespace {

namespace asio = boost::asio;
namespace grpc = kovra::gateway::grpc;
namespace http = kovra::gateway::http;
namespace base64 = kovra::util::base64;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "grpc_web_fuzz: %s\n", what);
  std::abort();
}

// What the text decoder makes of `pieces`: the bytes, and whether the text was base64 ending
// on a whole quantum.
std::pair<std::string, bool> decode_text(const std::vector<std::string_view>& pieces) {
  grpc::GrpcWebTextDecoder decoder;
  std::string out;
  for (std::string_view piece : pieces) {
    if (!decoder.feed(piece, out)) return {out, false};
  }
  return {out, decoder.finished()};
}

// A gRPC handler: reads the request messages, answers each back, then the trailers.
// `sent` gets the trailers as handed to the call.
asio::awaitable<void> answer(const grpc::Metadata& trailers, grpc::Metadata& sent,
                             http::ServerCall& call) {
  grpc::MessageReader reader(call, grpc::kDefaultMaxDecodingSize);
  std::vector<std::string> messages;
  std::string status = "0";
  for (;;) {
    grpc::Result<std::optional<std::string_view>> next = co_await reader.next();
    if (!next.ok()) {
      status = std::to_string(static_cast<int>(next.status().code));
      break;
    }
    if (!next.value()) break;
    messages.emplace_back(*next.value());
  }
  co_await call.send_head({200, {{"content-type", "application/grpc"}}}, false);
  for (std::string& message : messages) co_await call.send_data(std::move(message));
  sent = trailers;
  sent.add("grpc-status", status);
  co_await call.send_trailers(sent);
}

bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Whether `frame` is the trailer frame of `trailers`: 0x80, the length, "name:value\r\n" each.
void check_trailer_frame(std::string_view frame, const grpc::Metadata& trailers) {
  check(frame.size() >= 5 && static_cast<unsigned char>(frame[0]) == 0x80, "no trailer frame");
  std::uint32_t length = 0;
  for (int i = 1; i < 5; ++i) length = length << 8 | static_cast<unsigned char>(frame[i]);
  check(length == frame.size() - 5, "trailer frame length");
  std::string_view rest = frame.substr(5);
  for (const auto& [name, value] : trailers) {
    if (!is_token(name) ||
        value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return;  // the fields a connection would not send either are not read back
    }
    const std::string expected = kovra::util::ascii_lower(name) + ":" + value + "\r\n";
    check(rest.substr(0, expected.size()) == expected, "trailer frame field");
    rest.remove_prefix(expected.size());
  }
  check(rest.empty(), "trailer frame has more than the trailers");
}

asio::awaitable<void> serve(std::string content_type, grpc::Metadata trailers,
                            std::vector<std::string_view> body, bool text) {
  http::RequestHead head;
  head.method = "POST";
  head.path = "/kovra.gateway.GatewayService/CreateNamespace";
  head.headers.add("content-type", std::move(content_type));
  kovra::testing::FakeServerCall call(std::move(head));
  for (std::string_view piece : body) call.add_body(std::string(piece));
  call.end_body();
  grpc::Metadata sent;
  const http::CallHandler handler =
      grpc::grpc_web_layer([&](http::ServerCall& inner) { return answer(trailers, sent, inner); });
  co_await handler(call);

  const auto& response = call.response();
  check(response.finished && !response.data.empty(), "the response did not end on a frame");
  std::string last = response.data.back();
  if (text) {
    for (const std::string& piece : response.data) {
      const std::optional<std::string> bytes = base64::decode(piece);
      check(bytes.has_value() && base64::encode(*bytes) == piece, "a piece that is not base64");
    }
    last = *base64::decode(last);
  }
  check_trailer_frame(last, sent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* const kTypes[] = {"application/grpc-web",
                                       "application/grpc-web+proto",
                                       "Application/GRPC-Web-Text",
                                       "application/grpc-web-text",
                                       "application/grpc-web-text+proto; charset=utf-8",
                                       "application/grpc-web; x=y"};
  std::string_view input = kovra::fuzz::bytes_of(data, size);
  const std::uint8_t how = kovra::fuzz::take_byte(input);
  const std::string content_type = kTypes[how % 6];
  const auto seed = static_cast<std::uint8_t>(how / 6);
  const bool text = content_type.find("text") != std::string::npos ||
                    content_type.find("Text") != std::string::npos;

  grpc::Metadata trailers;
  std::string_view section = kovra::fuzz::take_until(input, "\n\n");
  while (!section.empty()) {
    std::string_view line = kovra::fuzz::take_until(section, "\n");
    const std::string_view name = kovra::fuzz::take_until(line, ":");
    if (!name.empty()) trailers.add(name, std::string(line));
  }
  const std::vector<std::string_view> body = kovra::fuzz::pieces(input, seed);

  const auto whole = decode_text({input});
  const auto cut = decode_text(body);
  // Refused text may leave more or less decoded before the fault, depending on the cut.
  check(cut.second == whole.second && (!whole.second || cut.first == whole.first),
        "text decoding depends on the cut");
  kovra::fuzz::runtime().block_on(serve(content_type, trailers, body, text));
  return 0;
}
