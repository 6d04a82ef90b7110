/*
 * Runs the CORS layer around a small inner handler on a fake call and inspects the recorded
 * response. A test builds a request head, wraps it in a fake call, ends the body and passes the
 * call to the fixture's serve, which drives the layer to completion. The inner handler counts its
 * invocations, so a test can tell an answer made by the layer from one that was passed inward.
 */
#include "gateway/web/cors.h"

#include <string>

#include <gtest/gtest.h>

#include "testing/async.h"
#include "testing/fake_server_call.h"
#include "util/runtime.h"

namespace kovra::gateway::web {
namespace {

namespace asio = boost::asio;
using rpc::Metadata;
using testing::FakeServerCall;
using transport::CallHandler;
using transport::RequestHead;
using transport::ResponseHead;
using transport::ServerCall;

enum class Reply { streamed, trailers_only };

// Stands in for the layer inside. The count is taken by reference and goes up before anything is
// sent; as this is a coroutine, both referenced objects must outlive it.
asio::awaitable<void> answer(int& calls, Reply reply, ServerCall& call) {
  ++calls;
  if (reply == Reply::trailers_only) {
    // A gRPC answer without a body carries its status in the head, so the head itself must end the
    // stream.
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
  Metadata trailers{{"grpc-status", "0"}};
  co_await call.send_trailers(std::move(trailers));
}

class CorsTest : public ::testing::Test {
 protected:
  void serve(FakeServerCall& call, Reply reply = Reply::streamed) {
    // The lambda is no coroutine: it copies `reply` into the coroutine frame of `answer` and
    // returns, so its captures needn't last beyond the call.
    CallHandler layer = cors_layer(
        [this, reply](ServerCall& inner_call) { return answer(inner_calls_, reply, inner_call); });
    testing::run_bounded(runtime_, layer(call));
  }

  static RequestHead request(std::string method, std::string path) {
    RequestHead head;
    head.version = transport::HttpVersion::http1_1;
    head.method = std::move(method);
    head.path = std::move(path);
    // A concrete origin lets the tests tell a literal "*" from an echo of the request's origin.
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
    // This field makes the OPTIONS request a preflight; the other test sends OPTIONS without it
    // and expects the inner handler to run.
    head.headers.add("access-control-request-method", "POST");
    head.headers.add("access-control-request-headers", "content-type,x-grpc-web,authorization");
    FakeServerCall call(head);
    call.end_body();
    // The loop's passes share one fixture, so the count from an earlier path must not carry over.
    inner_calls_ = 0;
    serve(call);

    EXPECT_EQ(inner_calls_, 0);
    const FakeServerCall::Response& response = call.response();
    ASSERT_TRUE(response.head);
    EXPECT_EQ(response.head->status, 200u);
    EXPECT_TRUE(response.head_ended_stream);
    // Exactly these: no credentials, no max-age.
    const Metadata expected{{"access-control-allow-origin", "*"},
                            {"access-control-allow-methods", "*"},
                            {"access-control-allow-headers", "*"}};
    // Comparing the whole set makes an additional field fail too, including expose-headers, which
    // belongs to the other answers.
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
    const Metadata& headers = response.head->headers;
    EXPECT_EQ(headers.first("content-type"), "application/grpc");
    // The count catches a second value that a look at the first alone could miss. The streamed
    // reply arrives with its own origin, the trailers-only reply with none; both must end with
    // one.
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
      // Exact equality also shows that no CORS field ends up in the trailers.
      EXPECT_EQ(*response.trailers, (Metadata{{"grpc-status", "0"}}));
    }
  }
}

}  // namespace
}  // namespace kovra::gateway::web
