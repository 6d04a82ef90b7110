#include "gateway/filters/cors.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gateway/grpc/framing.h"
#include "gateway/grpc/grpc_web.h"
#include "gateway/http/listener.h"
#include "testing/async.h"
#include "testing/fake_server_call.h"
#include "testing/h2_client.h"
#include "util/base64.h"
#include "util/cancellation.h"
#include "util/runtime.h"
#include "util/task.h"

namespace kovra::gateway::filters {
namespace {

namespace asio = boost::asio;
using http::CallHandler;
using http::Fields;
using http::RequestHead;
using http::ResponseHead;
using http::ServerCall;
using testing::FakeServerCall;

enum class Reply { streamed, trailers_only };

asio::awaitable<void> answer(int& calls, Reply reply, ServerCall& call) {
  ++calls;
  if (reply == Reply::trailers_only) {
    ResponseHead head{200, {{"grpc-status", "12"}, {"content-type", "application/grpc"}}};
    co_await call.send_head(std::move(head), true);
    co_return;
  }
  // An inner layer's own allow-origin is replaced, not repeated.
  ResponseHead head{200,
                    {{"content-type", "application/grpc"},
                     {"access-control-allow-origin", "https://app.example"}}};
  co_await call.send_head(std::move(head), false);
  co_await call.send_data("payload");
  Fields trailers{{"grpc-status", "0"}};
  co_await call.send_trailers(std::move(trailers));
}

class CorsTest : public ::testing::Test {
 protected:
  void serve(FakeServerCall& call, Reply reply = Reply::streamed) {
    CallHandler layer = cors_layer(
        [this, reply](ServerCall& inner_call) { return answer(inner_calls_, reply, inner_call); });
    testing::run_bounded(runtime_, layer(call));
  }

  static RequestHead request(std::string method, std::string path) {
    RequestHead head;
    head.version = http::HttpVersion::http1_1;
    head.method = std::move(method);
    head.path = std::move(path);
    head.headers.add("origin", "https://app.example");
    return head;
  }

  util::Runtime runtime_{{.threads = 2, .blocking_threads = 1}};
  int inner_calls_ = 0;
};

TEST_F(CorsTest, PreflightIsAnsweredHereForAnyPath) {
  for (const char* path : {"/kovra.gateway.GatewayService/GetAgent", "/no/such/method", "/"}) {
    SCOPED_TRACE(path);
    RequestHead head = request("OPTIONS", path);
    head.headers.add("access-control-request-method", "POST");
    head.headers.add("access-control-request-headers", "content-type,x-grpc-web,authorization");
    FakeServerCall call(head);
    call.end_body();
    inner_calls_ = 0;
    serve(call);

    EXPECT_EQ(inner_calls_, 0);
    const FakeServerCall::Response& response = call.response();
    ASSERT_TRUE(response.head);
    EXPECT_EQ(response.head->status, 200u);
    EXPECT_TRUE(response.head_ended_stream);
    // Exactly these: no credentials, no max-age.
    const Fields expected{{"access-control-allow-origin", "*"},
                          {"access-control-allow-methods", "*"},
                          {"access-control-allow-headers", "*, authorization"}};
    EXPECT_EQ(response.head->headers, expected);
    EXPECT_TRUE(response.data.empty());
  }
}

TEST_F(CorsTest, OtherAnswersGetAllowOriginAndExposeHeaders) {
  struct Case {
    const char* name;
    RequestHead head;
    Reply reply;
  };
  const Case cases[] = {
      {"streamed answer", request("POST", "/kovra.gateway.GatewayService/GetAgent"),
       Reply::streamed},
      {"trailers-only answer", request("POST", "/kovra.gateway.GatewayService/Nope"),
       Reply::trailers_only},
      {"OPTIONS without a requested method", request("OPTIONS", "/x"), Reply::streamed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServerCall call(c.head);
    call.end_body();
    inner_calls_ = 0;
    serve(call, c.reply);

    EXPECT_EQ(inner_calls_, 1);
    const FakeServerCall::Response& response = call.response();
    ASSERT_TRUE(response.head);
    const Fields& headers = response.head->headers;
    EXPECT_EQ(headers.first("content-type"), "application/grpc");
    ASSERT_EQ(headers.all("access-control-allow-origin").size(), 1u);
    EXPECT_EQ(headers.first("access-control-allow-origin"), "*");
    EXPECT_EQ(headers.first("access-control-expose-headers"), "*");
    EXPECT_FALSE(headers.contains("access-control-allow-credentials"));
    if (c.reply == Reply::trailers_only) {
      EXPECT_TRUE(response.head_ended_stream);
      EXPECT_EQ(headers.first("grpc-status"), "12");
    } else {
      EXPECT_EQ(response.body(), "payload");
      ASSERT_TRUE(response.trailers);
      EXPECT_EQ(*response.trailers, (Fields{{"grpc-status", "0"}}));
    }
  }
}

// A port of a gateway without a credential on 127.0.0.1, which also allows one origin.
class ConfinedCorsTest : public CorsTest {
 protected:
  void serve_confined(FakeServerCall& call, CorsRefusal form = CorsRefusal::grpc) {
    CorsPolicy policy{.access = browser_access(AuthConfig{}, {"https://allowed.example"},
                                               asio::ip::make_address("127.0.0.1"), "127.0.0.1"),
                      .refusal = form};
    CallHandler layer = cors_layer(
        [this](ServerCall& inner_call) {
          return answer(inner_calls_, Reply::streamed, inner_call);
        },
        std::move(policy));
    testing::run_bounded(runtime_, layer(call));
  }

  static RequestHead confined_request(std::string method, const char* origin,
                                      std::string authority = "127.0.0.1:50051") {
    RequestHead head = request(std::move(method), "/kovra.gateway.GatewayService/GetAgent");
    head.authority = std::move(authority);
    head.headers.remove("origin");
    if (origin != nullptr) head.headers.add("origin", origin);
    return head;
  }
};

TEST_F(ConfinedCorsTest, RefusedRequestsAreAnswered403HereInTheFormOfThePort) {
  const std::string foreign_text(kForeignOriginRefused);
  const std::string host_text(kForeignHostRefused);
  const struct {
    const char* name;
    RequestHead head;
    CorsRefusal form;
    Fields headers;
    std::string body;
  } cases[] = {
      {"foreign preflight",
       [] {
         RequestHead head = confined_request("OPTIONS", "http://127.0.0.2:8000");
         head.headers.add("access-control-request-method", "POST");
         return head;
       }(),
       CorsRefusal::grpc,
       {{"content-type", "text/plain; charset=utf-8"}},
       foreign_text},
      {"foreign gRPC-web call",
       [] {
         RequestHead head = confined_request("POST", "null");
         head.headers.add("content-type", "application/grpc-web+proto");
         return head;
       }(),
       CorsRefusal::grpc,
       {{"content-type", "application/grpc-web+proto"},
        {"grpc-status", "7"},
        {"grpc-message", grpc::percent_encode_grpc_message(foreign_text)}},
       ""},
      {"gRPC call under a rebound name",
       [] {
         RequestHead head = confined_request("POST", nullptr, "rebind.test:50051");
         head.headers.add("content-type", "application/grpc");
         return head;
       }(),
       CorsRefusal::grpc,
       {{"content-type", "application/grpc"},
        {"grpc-status", "7"},
        {"grpc-message", grpc::percent_encode_grpc_message(host_text)}},
       ""},
      {"chat request of a foreign origin",
       confined_request("POST", "https://attacker.example"),
       CorsRefusal::json,
       {{"content-type", "application/json"}},
       nlohmann::json{{"error", foreign_text}}.dump()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServerCall call(c.head);
    call.end_body();
    inner_calls_ = 0;
    serve_confined(call, c.form);
    EXPECT_EQ(inner_calls_, 0);
    const FakeServerCall::Response& response = call.response();
    ASSERT_TRUE(response.head);
    EXPECT_EQ(response.head->status, 403u);
    EXPECT_EQ(response.head->headers, c.headers);
    EXPECT_EQ(response.body(), c.body);
    EXPECT_EQ(response.head_ended_stream, c.body.empty());
  }
}

TEST_F(ConfinedCorsTest, OwnAndAllowedOriginsAreAllowedByName) {
  for (const char* origin : {"http://127.0.0.1:50051", "https://allowed.example"}) {
    SCOPED_TRACE(origin);
    RequestHead preflight_head = confined_request("OPTIONS", origin);
    preflight_head.headers.add("access-control-request-method", "POST");
    FakeServerCall preflight(preflight_head);
    preflight.end_body();
    inner_calls_ = 0;
    serve_confined(preflight);
    EXPECT_EQ(inner_calls_, 0);
    ASSERT_TRUE(preflight.response().head);
    EXPECT_EQ(preflight.response().head->status, 200u);
    const Fields expected{{"access-control-allow-origin", origin},
                          {"access-control-allow-methods", "*"},
                          {"access-control-allow-headers", "*, authorization"},
                          {"vary", "origin"}};
    EXPECT_EQ(preflight.response().head->headers, expected);

    FakeServerCall call(confined_request("POST", origin));
    call.end_body();
    serve_confined(call);
    EXPECT_EQ(inner_calls_, 1);
    ASSERT_TRUE(call.response().head);
    const Fields& headers = call.response().head->headers;
    EXPECT_EQ(headers.all("access-control-allow-origin").size(), 1u);
    EXPECT_EQ(headers.first("access-control-allow-origin"), origin);
    EXPECT_EQ(headers.first("access-control-expose-headers"), "*");
    EXPECT_EQ(headers.first("vary"), "origin");
  }
}

TEST_F(ConfinedCorsTest, ARequestWithoutAnOriginGetsNoCorsFields) {
  FakeServerCall call(confined_request("POST", nullptr, "localhost:50051"));
  call.end_body();
  serve_confined(call);
  EXPECT_EQ(inner_calls_, 1);
  ASSERT_TRUE(call.response().head);
  // The inner layer's own allow-origin does not get out either.
  EXPECT_EQ(call.response().head->headers, (Fields{{"content-type", "application/grpc"}}));
  EXPECT_EQ(call.response().body(), "payload");
}

asio::awaitable<void> grpc_echo(ServerCall& call) {
  std::string body;
  for (;;) {
    http::BodyChunk chunk = co_await call.read();
    body += chunk.data;
    if (chunk.end) break;
  }
  ResponseHead head{200, {{"content-type", call.request().headers.first("content-type")->data()}}};
  co_await call.send_head(std::move(head), false);
  co_await call.send_data(std::move(body));
  Fields trailers{{"grpc-status", "0"}};
  co_await call.send_trailers(std::move(trailers));
}

// The lower-case head of the HTTP/1.1 response that `text` begins with, and its body.
std::pair<std::string, std::string> split_response(const std::string& text) {
  const std::size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) return {text, ""};
  std::string head = text.substr(0, end + 2);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return {head, text.substr(end + 4)};
}

// The body of a chunked HTTP/1.1 response, its chunks joined.
std::string unchunk(std::string_view body) {
  std::string joined;
  while (!body.empty()) {
    const std::size_t line_end = body.find("\r\n");
    const std::size_t size = std::stoul(std::string(body.substr(0, line_end)), nullptr, 16);
    if (size == 0) break;
    joined += body.substr(line_end + 2, size);
    body.remove_prefix(line_end + 2 + size + 2);
  }
  return joined;
}

TEST(CorsOverHttp1, GrpcWebCallsBehindCors) {
  util::Runtime runtime{{.threads = 2, .blocking_threads = 1}};
  http::Listener listener =
      http::Listener::bind(runtime.executor(), {asio::ip::address_v4::loopback(), 0});
  const std::uint16_t port = listener.local_endpoint().port();
  util::CancellationToken shutdown;
  util::Task serve =
      runtime.spawn(listener.serve(cors_layer(grpc::grpc_web_layer(grpc_echo)), shutdown));

  testing::RawTcpClient client(port);
  ASSERT_TRUE(
      client.send("OPTIONS /kovra.gateway.GatewayService/GetAgent HTTP/1.1\r\nHost: h\r\n"
                  "Origin: https://app.example\r\nAccess-Control-Request-Method: POST\r\n\r\n"));
  const std::optional<std::string> preflight = client.read_until("\r\n\r\n");
  ASSERT_TRUE(preflight);
  const std::string preflight_head = split_response(*preflight).first;
  EXPECT_TRUE(preflight_head.starts_with("http/1.1 200 ok\r\n")) << preflight_head;
  EXPECT_NE(preflight_head.find("\r\naccess-control-allow-origin: *\r\n"), std::string::npos);
  EXPECT_NE(preflight_head.find("\r\naccess-control-allow-methods: *\r\n"), std::string::npos);
  EXPECT_NE(preflight_head.find("\r\naccess-control-allow-headers: *, authorization\r\n"),
            std::string::npos);
  EXPECT_NE(preflight_head.find("\r\ncontent-length: 0\r\n"), std::string::npos);

  const std::string message("\0\0\0\0\x02hi", 7);
  const std::string text = util::base64::encode(message);
  ASSERT_TRUE(client.send(
      "POST /kovra.gateway.GatewayService/GetAgent HTTP/1.1\r\nHost: h\r\nConnection: close\r\n"
      "Content-Type: application/grpc-web-text\r\nContent-Length: " +
      std::to_string(text.size()) + "\r\n\r\n" + text));
  const std::optional<std::string> answer = client.read_until_closed();
  ASSERT_TRUE(answer);
  // The preflight's answer is still at the front of what the client received.
  const auto [head, body] = split_response(answer->substr(preflight->size()));
  EXPECT_TRUE(head.starts_with("http/1.1 200 ok\r\n")) << head;
  EXPECT_NE(head.find("\r\ncontent-type: application/grpc-web-text+proto\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\naccess-control-allow-origin: *\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\naccess-control-expose-headers: *\r\n"), std::string::npos);
  // The status travels in the body, not as HTTP trailers.
  EXPECT_EQ(head.find("grpc-status"), std::string::npos);
  const std::string frame = std::string("\x80\0\0\0\x0f", 5) + "grpc-status:0\r\n";
  const std::string chunked_tail = body.substr(body.rfind("0\r\n"));
  EXPECT_EQ(chunked_tail.find("grpc-status"), std::string::npos);
  EXPECT_EQ(unchunk(body), text + util::base64::encode(frame));

  shutdown.cancel();
  EXPECT_EQ(testing::run_bounded(runtime, serve.join()), nullptr);
}

}  // namespace
}  // namespace kovra::gateway::filters
