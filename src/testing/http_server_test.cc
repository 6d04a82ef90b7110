/*
 * Drives the test server with the project's HTTP client over real loopback sockets and checks both
 * ends: what the client receives and what the server recorded or counted. Each test prepares its
 * replies, runs client coroutines on a separate runtime under a time limit, and then compares.
 * Together they cover reply framing and splitting, recording and connection reuse, stalled and
 * unanswered replies, and the bound on a request's head.
 */
#include "testing/http_server.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/async.h"
#include "util/cancellation.h"
#include "util/error.h"
#include "net/client.h"
#include "util/runtime.h"
#include "util/task.h"

namespace kovra::testing {
namespace {

namespace asio = boost::asio;
namespace http = net;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

class HttpTestServerTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(asio::awaitable<T> body) {
    // The server can hold a connection indefinitely, so each exchange is waited for with a limit
    // of 20 s.
    return run_bounded(runtime_, std::move(body), 20s);
  }

  // The body's pieces as the client's stream gave them, joined.
  static asio::awaitable<std::string> streamed(std::shared_ptr<http::Client> client,
                                               std::string url) {
    http::ResponseStream stream = co_await client->send_streaming({.url = url});
    co_return co_await stream.read_all();
  }

  util::Runtime runtime_{util::RuntimeOptions{.threads = 1, .blocking_threads = 1}};
  std::shared_ptr<http::Client> client_ = http::Client::create();
};

TEST_F(HttpTestServerTest, RepliesInEveryFramingWithTheirPieces) {
  const std::string body = "data: one\n\ndata: two\n\n";
  struct Case {
    const char* name;
    HttpTestReply::Framing framing;
    // The header whose presence shows the framing; kClose has no framing header of its own, so
    // "Connection" stands for it.
    const char* framing_header;
  };
  const Case cases[] = {
      {"length", HttpTestReply::Framing::kLength, "Content-Length"},
      {"chunked", HttpTestReply::Framing::kChunked, "Transfer-Encoding"},
      {"close", HttpTestReply::Framing::kClose, "Connection"},
  };
  for (const Case& c : cases) {
    // The body is 22 bytes, so the offsets 1, 2, 9, 10 and 21 cut it into pieces of 1, 1, 7, 1, 11
    // and 1. Offsets 10 and 21 fall between the two newlines that end an event.
    for (const std::vector<std::size_t>& splits :
         {std::vector<std::size_t>{}, std::vector<std::size_t>{1, 2, 9, 10, 21}}) {
      SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(splits.size() + 1) + " pieces");
      HttpTestServer server(HttpTestServer::in_turn({{.status = 201,
                                                      .body = body,
                                                      .headers = {{"X-Kind", "test"}},
                                                      .framing = c.framing,
                                                      .splits = splits}}));
      const http::Response response = run(client_->send({.url = server.url("/a")}));
      EXPECT_EQ(response.status, 201);
      EXPECT_EQ(response.reason, "Created");
      EXPECT_EQ(response.body, body);
      EXPECT_EQ(response.header("X-Kind"), "test");
      EXPECT_TRUE(response.header(c.framing_header));
      // This request is past the one-reply list, so it gets the same reply again, now read as a
      // stream.
      EXPECT_EQ(run(streamed(client_, server.url("/b"))), body);
    }
  }
}

TEST_F(HttpTestServerTest, RecordsRequestsAndAnswersEachInTurn) {
  HttpTestServer server(HttpTestServer::in_turn(
      {HttpTestReply::json(500, "first"), HttpTestReply::json(200, "second")}));
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    statuses.push_back(run(client_->send({.method = "POST",
                                          .url = server.url("/v1/x?q=1"),
                                          .headers = {{"X-Try", std::to_string(i)}},
                                          .body = "body " + std::to_string(i)}))
                           .status);
  }
  // The third request has index 2, past the list of two, so the last reply repeats.
  EXPECT_THAT(statuses, ElementsAre(500, 200, 200));
  ASSERT_TRUE(server.wait_for_requests(3, 1s));
  const std::vector<HttpTestRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].index, i);
    EXPECT_EQ(requests[i].connection, 0u);  // kept alive
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].path(), "/v1/x");
    EXPECT_EQ(requests[i].query(), "q=1");
    EXPECT_EQ(requests[i].version, "HTTP/1.1");
    EXPECT_EQ(requests[i].header("x-try"), std::to_string(i));
    EXPECT_EQ(requests[i].body, "body " + std::to_string(i));
    EXPECT_THAT(requests[i].raw, ::testing::StartsWith("POST /v1/x?q=1 HTTP/1.1\r\n"));
    EXPECT_THAT(requests[i].raw, ::testing::EndsWith("\r\n\r\nbody " + std::to_string(i)));
  }
  EXPECT_EQ(server.accepted(), 1u);
}

TEST_F(HttpTestServerTest, AStallHoldsTheRestUntilResumedOrClosed) {
  // Copies go into the reply and into the client coroutine; the test relies on their sharing one
  // state, so that a cancel in the client releases the server.
  const util::CancellationToken resume;
  HttpTestReply paused = HttpTestReply::sse("abcdef");
  paused.stall_after = 3;
  paused.resume = resume;
  HttpTestServer server(HttpTestServer::in_turn({paused, HttpTestReply::hanging()}));

  auto stepwise = [](std::shared_ptr<http::Client> client, std::string url,
                     util::CancellationToken resume) -> asio::awaitable<std::string> {
    http::ResponseStream stream = co_await client->send_streaming({.url = url});
    std::string body = (co_await stream.next_chunk()).value_or("<end>");
    // Marks the moment of the cancel: only "abc" may stand before it, which shows that the server
    // held "def" back.
    body += "|";
    resume.cancel();  // only now does the server send the rest
    while (auto piece = co_await stream.next_chunk()) body += *piece;
    co_return body;
  };
  EXPECT_EQ(run(stepwise(client_, server.url("/"), resume)), "abc|def");

  // A request that is never answered holds its connection until the client gives up.
  auto give_up = [](std::shared_ptr<http::Client> client,
                    std::string url) -> asio::awaitable<void> {
    co_await client->send({.url = url});
  };
  const util::Task waiting = util::spawn(runtime_.executor(), give_up(client_, server.url("/")));
  // Polled because the count changes on the server's thread. The earlier stall no longer counts,
  // as it ended before "def" was sent.
  ASSERT_TRUE(eventually([&] { return server.held_connections() == 1; }));
  waiting.abort();
  EXPECT_NE(run(waiting.join()), nullptr);
  EXPECT_TRUE(eventually([&] { return server.held_connections() == 0; }));
}

TEST_F(HttpTestServerTest, RequestsPastTheBoundsEndTheirConnection) {
  HttpTestServer server;
  http::Headers many;
  // Eight values of 10,000 bytes exceed the head bound of 65,536. Reading at most 4096 bytes at a
  // time, the server passes the bound by byte 69,632, before the blank line beyond 80,000 can
  // arrive, and drops the connection unanswered.
  for (int i = 0; i < 8; ++i)
    many.push_back({"X-Big-" + std::to_string(i), std::string(10000, 'x')});
  EXPECT_THROW(run(client_->send({.url = server.url("/"), .headers = many})), Error);
  EXPECT_EQ(server.request_count(), 0u);
  // Shows that only the offending connection ended: the server still accepts and answers.
  EXPECT_EQ(run(client_->send({.url = server.url("/")})).body, "{}");
}

}  // namespace
}  // namespace kovra::testing
