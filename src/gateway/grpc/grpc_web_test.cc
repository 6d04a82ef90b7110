/*
 * Drives the gRPC-web layer with a fake call on the outside and a recording handler on the inside,
 * then checks both ends: the translated request in `seen_` and the converted answer in the fake's
 * response. Each call gets its body pieces and its end queued before `serve` runs it, and results
 * are read after that. The fixture is new for each test, but `seen_` builds up over the calls
 * within one, so the loops that inspect it reset it first. The content type and trailer frame
 * functions are also tested directly, without a call.
 */
#include "gateway/grpc/grpc_web.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/async.h"
#include "testing/fake_server_call.h"
#include "util/base64.h"
#include "util/runtime.h"

namespace kovra::gateway::grpc {
namespace {

namespace asio = boost::asio;
using http::BodyChunk;
using http::BodyError;
using http::CallHandler;
using http::RequestHead;
using http::ResponseHead;
using http::ServerCall;
using testing::FakeServerCall;

// What the inner layer saw of the call.
struct Seen {
  bool called = false;
  // Kept for its address alone. In a translated call it points to the adapter's wrapper, which is
  // gone once the call has ended, so compare it but do not dereference it.
  const ServerCall* call = nullptr;
  RequestHead head;
  std::vector<std::string> chunks;
  // Set when a read threw; `chunks` then holds just what was delivered before the failure.
  std::optional<http::BodyError::Reason> body_error;

  std::string body() const {
    std::string all;
    for (const std::string& chunk : chunks) all += chunk;
    return all;
  }
};

enum class Reply {
  unary,          // head, two data pieces, trailers
  trailers_only,  // one head that ends the response
};

// One gRPC frame: flag 0, big-endian length 3, then the payload 61 ff 00. The explicit size 8
// keeps the embedded zero bytes, and the literal is split so that the `a` is not taken as another
// digit of `\x03`.
const std::string kMessage(
    "\0\0\0\0\x03"
    "a\xff\x00",
    8);

// Reads the whole body before it answers, and answers even when reading failed, so a test can
// check the recorded error and still get a complete response. `seen` and `call` are held by
// reference across suspensions and must outlive the coroutine.
asio::awaitable<void> record_and_reply(Seen& seen, Reply reply, ServerCall& call) {
  seen.called = true;
  seen.call = &call;
  seen.head = call.request();
  try {
    for (;;) {
      BodyChunk chunk = co_await call.read();
      // Stored before `end` is looked at, because the last chunk may carry data too.
      seen.chunks.push_back(std::move(chunk.data));
      if (chunk.end) break;
    }
  } catch (const BodyError& error) {
    seen.body_error = error.reason();
  }
  if (reply == Reply::trailers_only) {
    ResponseHead head{200, {{"grpc-status", "12"}, {"content-type", "application/grpc"}}};
    co_await call.send_head(std::move(head), true);
    co_return;
  }
  ResponseHead head{200, {{"content-type", "application/grpc"}, {"x-answer", "yes"}}};
  co_await call.send_head(std::move(head), false);
  co_await call.send_data(kMessage.substr(0, 3));
  co_await call.send_data(kMessage.substr(3));
  // The mixed-case name shows which path the trailers took: the gRPC-web frame lower-cases it,
  // while a call passed through keeps it as written.
  Metadata trailers{{"Grpc-Status", "0"}, {"grpc-message", "OK"}};
  co_await call.send_trailers(std::move(trailers));
}

// The length 0x20 is 32: 15 bytes for the status line plus 17 for the message line, each counting
// its colon and CRLF. The size argument 5 keeps the zero bytes of the prefix.
const std::string kTrailerFrame =
    std::string("\x80\x00\x00\x00\x20", 5) + "grpc-status:0\r\ngrpc-message:OK\r\n";

class GrpcWebTest : public ::testing::Test {
 protected:
  // Runs `call` through the adapter around an inner layer that records it and answers `reply`.
  void serve(FakeServerCall& call, Reply reply = Reply::unary) {
    // The lambda is no coroutine itself; it hands `seen_` and `reply` on as arguments, so the
    // coroutine does not depend on the lambda's captures. `layer` stays in scope while the call
    // runs, since the adapter's coroutine refers to the inner handler stored in it.
    CallHandler layer = grpc_web_layer([this, reply](ServerCall& inner_call) {
      return record_and_reply(seen_, reply, inner_call);
    });
    testing::run_bounded(runtime_, layer(call));
  }

  static RequestHead web_request(std::string content_type, std::string method = "POST") {
    RequestHead head;
    head.method = std::move(method);
    head.path = "/kovra.gateway.GatewayService/GetAgent";
    head.authority = "node.example";
    // The content type sits between two other fields so that a comparison of the whole list also
    // shows whether its replacement kept the order.
    head.headers.add("x-grpc-web", "1");
    head.headers.add("content-type", std::move(content_type));
    head.headers.add("authorization", "Bearer t");
    return head;
  }

  util::Runtime runtime_{{.threads = 2, .blocking_threads = 1}};
  Seen seen_;
};

TEST_F(GrpcWebTest, ContentTypesChooseTheFraming) {
  struct Case {
    const char* content_type;
    std::optional<GrpcWebMode> mode;
  };
  // The parameter case is cut at the `;` and compared without letter case. `+json` and `webby`
  // share a prefix with accepted types but must give nullopt, which a prefix match would get
  // wrong.
  const Case cases[] = {
      {"application/grpc-web", GrpcWebMode::binary},
      {"application/grpc-web+proto", GrpcWebMode::binary},
      {"application/grpc-web-text", GrpcWebMode::text},
      {"application/grpc-web-text+proto", GrpcWebMode::text},
      {"Application/GRPC-Web+Proto; charset=utf-8", GrpcWebMode::binary},
      {"application/grpc", std::nullopt},
      {"application/grpc+proto", std::nullopt},
      {"application/grpc-web+json", std::nullopt},
      {"application/grpc-webby", std::nullopt},
      {"text/plain", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(grpc_web_mode(web_request(c.content_type)), c.mode) << c.content_type;
  }
  RequestHead none;
  EXPECT_EQ(grpc_web_mode(none), std::nullopt);
}

TEST_F(GrpcWebTest, BinaryCallIsTranslatedBothWays) {
  FakeServerCall call(web_request("application/grpc-web"));
  // The cut falls inside the frame's five-byte prefix: the adapter forwards binary pieces without
  // needing whole gRPC frames.
  call.add_body(kMessage.substr(0, 2));
  call.add_body(kMessage.substr(2));
  call.end_body();
  serve(call);

  ASSERT_TRUE(seen_.called);
  EXPECT_NE(seen_.call, &call);
  EXPECT_EQ(seen_.head.method, "POST");
  EXPECT_EQ(seen_.head.path, "/kovra.gateway.GatewayService/GetAgent");
  EXPECT_EQ(seen_.head.authority, "node.example");
  // The content type is replaced in its place; every other field is left as it came.
  const Metadata expected_headers{
      {"x-grpc-web", "1"}, {"content-type", "application/grpc"}, {"authorization", "Bearer t"}};
  EXPECT_EQ(seen_.head.headers, expected_headers);
  EXPECT_EQ(seen_.body(), kMessage);
  EXPECT_FALSE(seen_.body_error);

  const FakeServerCall::Response& response = call.response();
  ASSERT_TRUE(response.head);
  EXPECT_EQ(response.head->status, 200u);
  const Metadata expected_response{{"content-type", "application/grpc-web+proto"},
                                   {"x-answer", "yes"}};
  EXPECT_EQ(response.head->headers, expected_response);
  EXPECT_FALSE(response.head_ended_stream);
  // Two pieces from the inner layer plus the trailer frame; binary mode neither merges nor splits
  // them.
  ASSERT_EQ(response.data.size(), 3u);
  EXPECT_EQ(response.data[0], kMessage.substr(0, 3));
  EXPECT_EQ(response.data[1], kMessage.substr(3));
  // The trailers become the last body frame, with lower-case names.
  EXPECT_EQ(response.data[2], kTrailerFrame);
  EXPECT_FALSE(response.trailers);
  // With no HTTP trailers to end the stream, the adapter has to finish the response itself after
  // the frame.
  EXPECT_TRUE(response.finished);
}

TEST_F(GrpcWebTest, TextRequestDecodesHoweverTheTextIsCut) {
  struct Case {
    const char* name;
    std::vector<std::string> segments;  // each encoded with padding, then concatenated
    std::vector<std::size_t> cuts;      // chunk sizes, repeated; 0 gives an empty chunk
  };
  const std::string binary(
      "\0\x01\xfe\xff"
      "frame bytes",
      15);
  // With cuts 3, 5, 2, 7 the 20 characters of `binary` arrive as 3, 5, 2, 7, 3, so quanta are
  // completed from the decoder's pending text. In the padding case, `YQ==` is cut after `YQ=` and
  // the next chunk brings the last `=`. The whole padded case puts `YQ==`, `YmM=` and more into
  // one chunk, which must be decoded segment by segment.
  const Case cases[] = {
      {"one piece", {binary}, {1000}},
      {"one character at a time", {binary}, {1}},
      {"cuts inside quanta", {binary}, {3, 5, 2, 7}},
      {"empty chunks between", {binary}, {0, 6, 0, 0, 5}},
      {"padded segments whole", {"a", "bc", "def", "ghij"}, {1000}},
      {"padded segments cut in their padding", {"a", "bc", "de", "f"}, {3, 2, 1, 6}},
      {"padded segments one character at a time", {"x", "yz", "\xff"}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    std::string expected;
    for (const std::string& segment : c.segments) {
      text += util::base64::encode(segment);
      expected += segment;
    }
    FakeServerCall call(web_request("application/grpc-web-text"));
    std::size_t at = 0;
    // Runs until the text is used up, cycling through the cuts. A size of 0 adds an empty chunk
    // without advancing, so each case needs at least one nonzero cut; `substr` shortens a size
    // that passes the end.
    for (std::size_t i = 0; at < text.size(); ++i) {
      const std::size_t size = c.cuts[i % c.cuts.size()];
      call.add_body(text.substr(at, size));
      at += size;
    }
    call.end_body();
    // Without the reset, chunks from the previous case would be prepended to this body.
    seen_ = Seen();
    serve(call);

    ASSERT_TRUE(seen_.called);
    EXPECT_FALSE(seen_.body_error);
    EXPECT_EQ(seen_.body(), expected);
    EXPECT_EQ(seen_.head.headers.first("content-type"), "application/grpc");
  }
}

TEST_F(GrpcWebTest, TextResponseEncodesEachPiece) {
  FakeServerCall call(web_request("application/grpc-web-text+proto"));
  call.add_body(util::base64::encode(kMessage));
  call.end_body();
  serve(call);

  EXPECT_EQ(seen_.body(), kMessage);
  const FakeServerCall::Response& response = call.response();
  ASSERT_TRUE(response.head);
  EXPECT_EQ(response.head->headers.first("content-type"), "application/grpc-web-text+proto");
  ASSERT_EQ(response.data.size(), 3u);
  // Each piece is encoded on its own: 3 bytes give 4 characters, the next 5 give 8 ending in `=`.
  // Padding can therefore occur in the middle of the response body.
  EXPECT_EQ(response.data[0], util::base64::encode(kMessage.substr(0, 3)));
  EXPECT_EQ(response.data[1], util::base64::encode(kMessage.substr(3)));
  EXPECT_EQ(response.data[2], util::base64::encode(kTrailerFrame));
  EXPECT_FALSE(response.trailers);
  EXPECT_TRUE(response.finished);
}

TEST_F(GrpcWebTest, TrailersOnlyAnswerStaysOneHead) {
  struct Case {
    const char* request_type;
    const char* response_type;
  };
  const Case cases[] = {
      {"application/grpc-web", "application/grpc-web+proto"},
      {"application/grpc-web-text", "application/grpc-web-text+proto"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request_type);
    FakeServerCall call(web_request(c.request_type));
    call.end_body();
    serve(call, Reply::trailers_only);

    const FakeServerCall::Response& response = call.response();
    ASSERT_TRUE(response.head);
    // The head already ends the response, so the adapter must add no trailer frame after it; the
    // status stays in the head's fields.
    EXPECT_TRUE(response.head_ended_stream);
    EXPECT_EQ(response.head->status, 200u);
    const Metadata expected{{"grpc-status", "12"}, {"content-type", c.response_type}};
    EXPECT_EQ(response.head->headers, expected);
    EXPECT_TRUE(response.data.empty());
    EXPECT_FALSE(response.trailers);
  }
}

// Bad text surfaces as a malformed BodyError thrown from the inner layer's own read. The adapter
// sends no answer of its own, so the inner layer still replies.
TEST_F(GrpcWebTest, BadBase64FailsTheReadWithInternal) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
  };
  // `QR==` encodes one byte but leaves the low four bits of `R` (010001) nonzero, where `QQ==`
  // would be the valid form. In the last case each character is valid; the failure comes only when
  // the body ends with `QQ` still pending.
  const Case cases[] = {
      {"outside the alphabet", {"AAAA", "!!!!"}},
      {"padding inside a quantum", {"QQ=A"}},
      {"padding first", {"=QQQ"}},
      {"line break", {"QUJD\nQUJD"}},
      {"unused bits set", {"QR=="}},
      {"incomplete quantum at the end", {"QUJD", "QQ"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServerCall call(web_request("application/grpc-web-text"));
    for (const std::string& chunk : c.chunks) call.add_body(chunk);
    call.end_body();
    seen_ = Seen();
    serve(call, Reply::trailers_only);

    ASSERT_TRUE(seen_.body_error);
    EXPECT_EQ(*seen_.body_error, http::BodyError::Reason::malformed);
  }
}

// The refusal depends on the content type as well as the method: these calls ask for gRPC-web, so
// they are answered before the inner layer is reached. A GET with another content type passes
// through.
TEST_F(GrpcWebTest, NonPostGrpcWebCallIsRefusedWith405) {
  for (const char* method : {"GET", "PUT", "DELETE", "OPTIONS"}) {
    SCOPED_TRACE(method);
    FakeServerCall call(web_request("application/grpc-web-text", method));
    call.end_body();
    seen_ = Seen();
    serve(call);

    EXPECT_FALSE(seen_.called);
    const FakeServerCall::Response& response = call.response();
    ASSERT_TRUE(response.head);
    EXPECT_EQ(response.head->status, 405u);
    EXPECT_TRUE(response.head_ended_stream);
    EXPECT_TRUE(response.data.empty());
  }
}

TEST_F(GrpcWebTest, OtherCallsPassThroughUntouched) {
  struct Case {
    const char* method;
    std::optional<std::string> content_type;
  };
  const Case cases[] = {
      {"POST", "application/grpc"},
      {"POST", "application/grpc+proto"},
      {"GET", std::nullopt},
      {"GET", "text/html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type.value_or("(none)"));
    RequestHead head;
    head.method = c.method;
    head.path = "/kovra.gateway.GatewayService/GetAgent";
    if (c.content_type) head.headers.add("content-type", *c.content_type);
    FakeServerCall call(head);
    call.add_body(kMessage);
    call.end_body();
    seen_ = Seen();
    serve(call);

    // The inner layer gets the very call the adapter got, so nothing can have changed.
    EXPECT_EQ(seen_.call, &call);
    EXPECT_EQ(seen_.body(), kMessage);
    const FakeServerCall::Response& response = call.response();
    ASSERT_TRUE(response.head);
    EXPECT_EQ(response.head->headers.first("content-type"), "application/grpc");
    // Just the inner layer's two pieces: no trailer frame is added, and the trailers go out as
    // HTTP trailers with their names' case unchanged.
    ASSERT_EQ(response.data.size(), 2u);
    ASSERT_TRUE(response.trailers);
    EXPECT_EQ(*response.trailers, (Metadata{{"Grpc-Status", "0"}, {"grpc-message", "OK"}}));
  }
}

// The frame is still produced with no fields: the flag byte and a length of zero.
TEST(GrpcWebTrailerFrame, EmptyTrailersMakeAnEmptyFrame) {
  EXPECT_EQ(grpc_web_trailer_frame({}), std::string("\x80\0\0\0\0", 5));
}

TEST(GrpcWebTrailerFrame, LengthIsBigEndianOverFourBytes) {
  // 300 characters push the length past one byte, so a wrong byte order or a truncated length
  // would show; the 32 in `kTrailerFrame` fits in a single byte.
  const std::string value(300, 'x');
  const std::string frame = grpc_web_trailer_frame({{"grpc-message", value}});
  // "grpc-message:" + 300 + "\r\n" = 315 = 0x013b
  EXPECT_EQ(frame.substr(0, 5), std::string("\x80\x00\x00\x01\x3b", 5));
  EXPECT_EQ(frame.size(), 5u + 315u);
}

}  // namespace
}  // namespace kovra::gateway::grpc
