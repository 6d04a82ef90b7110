/*
 * Runs the client against scripted loopback servers and checks both ends: what the caller gets
 * back, and what the server recorded as raw requests and accepted connections. A test usually sets
 * up an HttpTestServer with a coroutine script for each connection, drives Client from the test
 * thread through the fixture's bounded run, and then compares bodies, error texts and pool counts.
 * Accepted and idle connection counts are how reuse is observed, since the client does not report
 * it for a request. Where client and server must take turns, tokens and latches order them, and
 * timers are used where the timing itself is under test.
 */
#include "net/client.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "net/test_certificates.h"
#include "testing/async.h"
#include "testing/captured_log.h"
#include "testing/closed_port.h"
#include "testing/http_server.h"
#include "util/cancellation.h"
#include "util/runtime.h"
#include "util/task.h"
#include "util/text.h"

namespace kovra::net {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using kovra::testing::HttpTestConnection;
using kovra::testing::HttpTestServer;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A script that answers every request on the connection with `response`.
HttpTestServer::Script answer_each(std::string response) {
  // The lambda holds its own copy of the text because it outlives this function: the server runs
  // it later, for its connections. The loop serves keep-alive clients, so a test that expects a
  // second connection knows that the client chose to open it. It ends when there is no further
  // request or a write fails.
  return [response](HttpTestConnection& connection) -> asio::awaitable<void> {
    while (co_await connection.read_request()) {
      if (!co_await connection.write(response)) co_return;
    }
  };
}

// Builds the server side of a TLS test from a certificate and key in PEM text. Tests hand the
// server a pointer to the result, so they declare the context before the server, which makes it
// outlive the server on the way out of the scope.
ssl::context server_tls(const testing::KeyPair& pair) {
  ssl::context context(ssl::context::tls_server);
  context.use_certificate_chain(asio::buffer(pair.certificate_pem));
  context.use_private_key(asio::buffer(pair.private_key_pem), ssl::context::pem);
  return context;
}

// --- Fixture ---------------------------------------------------------------------------------

class ClientTest : public ::testing::Test {
 protected:
  // Blocks the test thread until the coroutine has finished on runtime_ and hands back its result
  // or its exception. The 20 seconds turn a hang into a failure, so waits inside a test must stay
  // well under that, and an hour's wait there stands for one that must never be served out.
  template <typename T>
  T run(asio::awaitable<T> body) {
    return kovra::testing::run_bounded(runtime_, std::move(body), 20s);
  }

  Response send(const std::shared_ptr<Client>& client, Request request) {
    return run(client->send(std::move(request)));
  }

  // The kovra::Error that `request` fails with (a test failure if it succeeds).
  template <typename ErrorType = Error>
  std::string failure(const std::shared_ptr<Client>& client, Request request) {
    // Only ErrorType is caught. With the default, a TimeoutError passes too because it derives
    // from Error, while failure<TimeoutError> lets a plain Error escape and fail the test. Ask for
    // the narrow type wherever the kind of failure matters.
    try {
      send(client, std::move(request));
    } catch (const ErrorType& error) {
      return error.message();
    }
    // ADD_FAILURE records the failure without leaving the function, so a value must still be
    // returned. The empty text then fails the caller's substring check as well.
    ADD_FAILURE() << "the request succeeded";
    return {};
  }

  // Declared before the client so that it is destroyed after it: pooled connections belong to this
  // runtime's io_context. Every test gets a new fixture and with it an empty pool, which is why
  // idle counts can be compared with exact numbers.
  util::Runtime runtime_{util::RuntimeOptions{.threads = 2, .blocking_threads = 1}};
  std::shared_ptr<Client> client_ = Client::create();
};

// --- Requests and responses ------------------------------------------------------------------

TEST_F(ClientTest, GetSendsHeadersInOrderAndReadsTheResponse) {
  // The repeated X-Twice field, with another field between its two values, shows that fields are
  // neither merged nor reordered.
  HttpTestServer server(answer_each(
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Twice: a\r\nContent-Type: text/plain\r\n"
      "X-Twice: b\r\n\r\nhello"));
  const Response response = send(
      client_, {.url = server.url("/v1/items?page=2&q=a%20b"),
                .headers = {{"Accept", "application/json"}, {"X-Custom", "inner  blanks\tkept"}}});

  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.reason, "OK");
  EXPECT_EQ(response.body, "hello");
  EXPECT_EQ(response.header("content-type"), "text/plain");
  // Collected by hand because header() stops at the first field with a matching name and would
  // only ever show "a".
  std::vector<std::string> twice;
  for (const Header& header : response.headers) {
    if (header.name == "X-Twice") twice.push_back(header.value);
  }
  EXPECT_THAT(twice, ElementsAre("a", "b"));

  ASSERT_EQ(server.requests().size(), 1u);
  // The request is compared byte for byte, so any extra field the client began to send would fail
  // here. It pins that Host comes first and carries the port, that the escape %20 stays as
  // written, that blanks inside a value survive, and that a GET without a body has no
  // Content-Length.
  EXPECT_EQ(server.requests()[0].raw, "GET /v1/items?page=2&q=a%20b HTTP/1.1\r\nHost: 127.0.0.1:" +
                                          std::to_string(server.port()) +
                                          "\r\nAccept: application/json\r\n"
                                          "X-Custom: inner  blanks\tkept\r\n\r\n");
}

// A Host given by the caller takes the place of the client's own and still stands directly after
// the request line. The length is checked against the payload's byte count, 45 here.
TEST_F(ClientTest, PostSendsTheBodyWithItsLength) {
  HttpTestServer server(answer_each("HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok"));
  const std::string payload = R"({"messages":[{"role":"user","content":"hi"}]})";
  const Response response =
      send(client_, {.method = "POST",
                     .url = server.url("/v1/chat"),
                     .headers = {{"Host", "api.example"}, {"Content-Type", "application/json"}},
                     .body = payload});
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, "ok");
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string request = server.requests()[0].raw;
  EXPECT_THAT(request, StartsWith("POST /v1/chat HTTP/1.1\r\nHost: api.example\r\n"));
  EXPECT_THAT(request, HasSubstr("\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n"));
  EXPECT_THAT(request, HasSubstr("\r\n\r\n" + payload));
}

// A POST with an empty body still says Content-Length: 0, while a DELETE with none says nothing.
// The 204 answer has neither a length nor a body, so a client that waited for one would hang until
// the test's bound.
TEST_F(ClientTest, EmptyBodiesCarryALengthOnlyWhereTheMethodExpectsOne) {
  HttpTestServer server(answer_each("HTTP/1.1 204 No Content\r\n\r\n"));
  send(client_, {.method = "POST", .url = server.url("/wake")});
  send(client_, {.method = "DELETE", .url = server.url("/x")});
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[0].raw, HasSubstr("\r\nContent-Length: 0\r\n"));
  EXPECT_THAT(requests[1].raw, Not(HasSubstr("Content-Length")));
}

TEST_F(ClientTest, ReadsEveryBodyFraming) {
  struct Case {
    const char* name;
    const char* response;
    const char* body;
  };
  // All but the last case carry the same 11 bytes. The chunked one splits them 5 + 6, with an
  // extension after the second size and a trailer after the last chunk, neither of which may show
  // up in the body. A 304 never has a body, so its Content-Length of 99 must not make the client
  // wait for 99 bytes.
  const Case cases[] = {
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", "hello world"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;ext=1\r\n world\r\n"
       "0\r\nX-Trailer: t\r\n\r\n",
       "hello world"},
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello world", "hello world"},
      {"no body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 99\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script answers once and closes, because closing is what ends the body in the case
    // without a length. The streamed pass therefore cannot be served by the first connection and
    // needs another one, for which the server runs the script again.
    HttpTestServer server([response = std::string(c.response)](
                              HttpTestConnection& connection) -> asio::awaitable<void> {
      co_await connection.read_request();
      co_await connection.write(response);
      connection.close();
    });
    const Response whole = send(client_, {.url = server.url("/")});
    EXPECT_EQ(whole.body, c.body);

    // The client and URL are parameters, not captures: parameters taken by value are kept in the
    // coroutine's frame, whereas captures live in the lambda object and would dangle if the
    // coroutine outlived it. The other client-side coroutines here follow the same pattern.
    auto streamed = [](std::shared_ptr<Client> client,
                       std::string url) -> asio::awaitable<std::string> {
      Request request{.url = url};
      ResponseStream stream = co_await client->send_streaming(std::move(request));
      std::string body;
      while (auto piece = co_await stream.next_chunk()) {
        EXPECT_FALSE(piece->empty());
        body += *piece;
      }
      EXPECT_EQ(co_await stream.next_chunk(), std::nullopt);  // the end stays the end
      co_return body;
    };
    EXPECT_EQ(run(streamed(client_, server.url("/"))), c.body);
  }
}

// The answer announces 1000 bytes that never come, as is right for HEAD. The second request
// finishing on the same connection (one accepted) proves that the client neither waited for those
// bytes nor gave the connection up.
TEST_F(ClientTest, HeadResponsesHaveNoBody) {
  HttpTestServer server(answer_each("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"));
  const Response response = send(client_, {.method = "HEAD", .url = server.url("/")});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(response.header("Content-Length"), "1000");
  EXPECT_EQ(send(client_, {.method = "HEAD", .url = server.url("/")}).status, 200);
  EXPECT_EQ(server.accepted(), 1u);
}

TEST_F(ClientTest, InterimAnswersAreSkipped) {
  // Two interim heads and the final one arrive in a single write, so the client has to go on
  // parsing what it has already buffered. The Link field belongs to the 103 head and must not leak
  // into the final response's headers.
  HttpTestServer server(
      answer_each("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                  "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  const Response response = send(client_, {.method = "POST",
                                           .url = server.url("/"),
                                           .headers = {{"Expect", "100-continue"}},
                                           .body = "payload"});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "ok");
  EXPECT_FALSE(response.header("link"));
}

TEST_F(ClientTest, ManyRequestsAtOnceShareOneClient) {
  HttpTestServer server(answer_each("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  // Twelve coroutines may each need a connection at the same time, but no more than three may be
  // kept once they are done. The cap applies to idle connections and does not limit how many are
  // open at once.
  const auto client = Client::create({.max_idle_per_host = 3});
  auto one = [](std::shared_ptr<Client> client, std::string url,
                std::shared_ptr<std::atomic<int>> succeeded) -> asio::awaitable<void> {
    for (int i = 0; i < 5; ++i) {
      Request request{.url = url};
      const Response response = co_await client->send(std::move(request));
      if (response.body == "ok") succeeded->fetch_add(1);
    }
  };
  auto succeeded = std::make_shared<std::atomic<int>>(0);
  std::vector<util::Task> tasks;
  for (int i = 0; i < 12; ++i) {
    // Each task makes 5 requests in turn, so 12 tasks make 60. The counter is atomic because the
    // runtime has two threads and the tasks may add to it at the same time.
    tasks.push_back(util::spawn(runtime_.executor(), one(client, server.url("/"), succeeded)));
  }
  // join() yields the task's exception instead of throwing it, so a null pointer means that the
  // task ended normally. The counter is read only after all tasks have been joined.
  for (const util::Task& task : tasks) EXPECT_EQ(run(task.join()), nullptr);
  EXPECT_EQ(succeeded->load(), 60);
  EXPECT_LE(client->idle_connections(), 3u);
}

// The Location points at another port, so a client that followed it would leave this server and
// could not come back with the 302. The request count shows that the client did not ask this
// server again either.
TEST_F(ClientTest, RedirectsAreReturnedNotFollowed) {
  HttpTestServer server(
      answer_each("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere\r\n"
                  "Content-Length: 0\r\n\r\n"));
  const Response response = send(client_, {.url = server.url("/start")});
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(response.header("location"), "http://127.0.0.1:1/elsewhere");
  EXPECT_EQ(server.requests().size(), 1u);
}

// --- Streaming -------------------------------------------------------------------------------

TEST_F(ClientTest, ChunkedBodyIsDeliveredAsItArrives) {
  // Used here as a one-shot signal and not to cancel anything: copies share their state, so
  // cancel() on the reader's copy wakes the server script that waits on its own.
  const util::CancellationToken send_second;
  HttpTestServer server([send_second](HttpTestConnection& connection) -> asio::awaitable<void> {
    co_await connection.read_request();
    co_await connection.write(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
        "f\r\ndata: {\"a\":1}\n\n\r\n");
    // The server waits for the client to have read the first event. If the client held pieces back
    // until the body was complete, both sides would wait for each other and the test's bound would
    // end it. Each chunk size is f, hexadecimal for 15: 13 characters of data and two line feeds.
    co_await send_second.cancelled();
    co_await connection.write("f\r\ndata: {\"b\":2}\n\n\r\n0\r\n\r\n");
  });

  auto body = [](std::shared_ptr<Client> client, std::string url,
                 util::CancellationToken signal) -> asio::awaitable<std::vector<std::string>> {
    Request request{.url = url};
    ResponseStream stream = co_await client->send_streaming(std::move(request));
    EXPECT_EQ(stream.status(), 200);
    EXPECT_EQ(stream.header("content-type"), "text/event-stream");
    std::vector<std::string> pieces;
    const std::optional<std::string> first = co_await stream.next_chunk();
    pieces.push_back(first.value_or("<end>"));
    // The server holds the second event back until this point.
    signal.cancel();
    while (auto piece = co_await stream.next_chunk()) pieces.push_back(*piece);
    co_return pieces;
  };
  EXPECT_THAT(run(body(client_, server.url("/events"), send_second)),
              ElementsAre("data: {\"a\":1}\n\n", "data: {\"b\":2}\n\n"));
}

// A hold delays only a read that would wait for the network: a piece already received comes at
// once, and what arrives during a hold comes after it.
TEST_F(ClientTest, AHeldReadWaitsOnlyWhenNothingHasArrived) {
  const util::CancellationToken send_last;
  HttpTestServer server([send_last](HttpTestConnection& connection) -> asio::awaitable<void> {
    co_await connection.read_request();
    // Both chunks go out in one write, so that "b" is already with the client when "a" is handed
    // over. They must still come out as two separate pieces.
    co_await connection.write(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n1\r\nb\r\n");
    co_await send_last.cancelled();
    // Well after the read has begun to hold.
    asio::steady_timer later(co_await asio::this_coro::executor, 200ms);
    co_await later.async_wait(asio::use_awaitable);
    co_await connection.write("1\r\nc\r\n0\r\n\r\n");
  });
  auto body = [](std::shared_ptr<Client> client, std::string url,
                 util::CancellationToken signal) -> asio::awaitable<void> {
    Request request{.url = url};
    ResponseStream stream = co_await client->send_streaming(std::move(request));
    EXPECT_EQ(co_await stream.next_piece(), "a");
    // "b" came with "a": an hour's hold does not apply (the test's bound would end it first).
    EXPECT_EQ(co_await stream.next_piece(std::chrono::hours(1)), "b");
    signal.cancel();
    const auto began = std::chrono::steady_clock::now();
    // "c" is written about 200 ms after the signal, well inside the 500 ms hold. Getting it no
    // earlier than 500 ms shows that its arrival did not cut the hold short. The clock starts
    // before the call, so the measured time cannot fall below the hold.
    EXPECT_EQ(co_await stream.next_piece(500ms), "c");
    EXPECT_GE(std::chrono::steady_clock::now() - began, 500ms);
    // The final chunk travelled in the same write as "c" and was taken by the same read, so the
    // end of the body is already known and the hour does not apply.
    EXPECT_EQ(co_await stream.next_piece(std::chrono::hours(1)), std::nullopt);
  };
  run(body(client_, server.url("/"), send_last));
  EXPECT_EQ(client_->idle_connections(), 1u);  // read to its end: kept
}

// The idle limit counts from the read: a hold longer than it, over a body that goes on coming
// meanwhile, is no idle time.
TEST_F(ClientTest, TheIdleLimitCountsFromTheReadAfterAHold) {
  HttpTestServer server([](HttpTestConnection& connection) -> asio::awaitable<void> {
    co_await connection.read_request();
    co_await connection.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n");
    // The times are chosen to tell the two ways of counting apart. "b" is sent 150 ms after "a",
    // the idle limit is 100 ms and the hold is 300 ms. Counted from the start of the hold, the
    // limit would run out before "b" came; counted from the read, the data is already waiting.
    asio::steady_timer pause(co_await asio::this_coro::executor, 150ms);
    co_await pause.async_wait(asio::use_awaitable);
    co_await connection.write("1\r\nb\r\n0\r\n\r\n");
  });
  auto body = [](std::shared_ptr<Client> client, std::string url) -> asio::awaitable<void> {
    ResponseStream stream =
        co_await client->send_streaming({.url = url, .read_idle_timeout = 100ms});
    EXPECT_EQ(co_await stream.next_piece(), "a");
    EXPECT_EQ(co_await stream.next_piece(300ms), "b");
    EXPECT_EQ(co_await stream.next_piece(), std::nullopt);
  };
  run(body(client_, server.url("/")));
}

// The raised low watermark of a hold never keeps a read from what has come: a hold that ends
// with nothing received waits for the next piece, however small, and a connection whose last
// held read took the end of the body answers its next request as any other.
TEST_F(ClientTest, AfterAHoldSmallPiecesAreReadAndTheConnectionIsReused) {
  HttpTestServer server([](HttpTestConnection& connection) -> asio::awaitable<void> {
    co_await connection.read_request();
    co_await connection.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n");
    asio::steady_timer pause(co_await asio::this_coro::executor, 300ms);
    co_await pause.async_wait(asio::use_awaitable);  // past the first hold
    co_await connection.write("1\r\nb\r\n");
    asio::steady_timer later(co_await asio::this_coro::executor, 100ms);
    co_await later.async_wait(asio::use_awaitable);
    co_await connection.write("1\r\nc\r\n0\r\n\r\n");  // during the second hold
    // This reads on the same connection. Were the second request to open a new one, the script
    // would start again from the top and answer with the chunks a, b and c, and the check for "d"
    // would fail.
    co_await connection.read_request();
    // The delay makes the client wait on an empty socket for an answer of a few dozen bytes. That
    // is where a low watermark left over from the last hold would keep the read from waking.
    asio::steady_timer answer(co_await asio::this_coro::executor, 300ms);
    co_await answer.async_wait(asio::use_awaitable);  // the head is waited for
    co_await connection.write("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nd");
  });
  auto body = [](std::shared_ptr<Client> client, std::string url) -> asio::awaitable<void> {
    // A read left waiting for a watermark's worth fails at these limits.
    const Request request{.url = url, .request_timeout = 5s, .read_idle_timeout = 5s};
    ResponseStream stream = co_await client->send_streaming(request);
    EXPECT_EQ(co_await stream.next_piece(), "a");
    // This hold ends after 50 ms, but "b" is not sent until about 300 ms, so the hold finds
    // nothing and an ordinary wait follows. The single small chunk has to be enough to end that
    // wait.
    EXPECT_EQ(co_await stream.next_piece(50ms), "b");
    std::string rest;
    while (auto piece = co_await stream.next_piece(200ms)) rest += *piece;
    EXPECT_EQ(rest, "c");
    // The stream is still in scope here, so this also shows that the connection returns to the
    // pool when the end of the body is read and not when the stream is destroyed. The request
    // after it depends on that.
    EXPECT_EQ(client->idle_connections(), 1u);
    const Response again = co_await client->send(request);
    EXPECT_EQ(again.body, "d");
  };
  run(body(client_, server.url("/")));
  EXPECT_EQ(server.requests().size(), 2u);
}

// An abort during a hold ends the stream as an aborted read does, and closes the connection.
TEST_F(ClientTest, AnAbortDuringAHeldReadClosesTheConnection) {
  auto closed = std::make_shared<kovra::testing::Latch>();
  HttpTestServer server([closed](HttpTestConnection& connection) -> asio::awaitable<void> {
    co_await connection.read_request();
    co_await connection.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n");
    if (co_await connection.wait_for_close()) closed->open();
  });
  auto holding = std::make_shared<kovra::testing::Latch>();
  auto reader = [](std::shared_ptr<Client> client, std::string url,
                   std::shared_ptr<kovra::testing::Latch> held) -> asio::awaitable<void> {
    Request request{.url = url};
    ResponseStream stream = co_await client->send_streaming(std::move(request));
    EXPECT_EQ(co_await stream.next_piece(), "a");
    // Opened before the wait because this coroutine can do nothing more once the hold has begun.
    // The test thread aborts only after this, so the abort cannot hit the request or the first
    // read instead.
    held->open();
    co_await stream.next_piece(std::chrono::hours(1));
  };
  util::Task task =
      util::spawn(runtime_.executor(), reader(client_, server.url("/"), holding), "reader");
  ASSERT_TRUE(holding->wait_for(10s));
  task.abort();
  ASSERT_TRUE(closed->wait_for(10s)) << "the server never saw the connection close";
  const std::exception_ptr outcome = run(task.join());
  // Checked with ASSERT because rethrowing a null exception_ptr is undefined behaviour. An
  // exception of another type is not caught below and fails the test by itself.
  ASSERT_TRUE(outcome);
  try {
    std::rethrow_exception(outcome);
  } catch (const boost::system::system_error& error) {
    EXPECT_EQ(error.code(), asio::error::operation_aborted);
  }
  EXPECT_EQ(client_->idle_connections(), 0u);
}

TEST_F(ClientTest, DroppingOrAbortingAStreamClosesTheConnection) {
  // The two rounds leave the body unfinished in different ways. In "drop" the coroutine returns
  // after the first piece and the stream's destructor runs; in "abort" a second read is pending
  // when the task is cancelled. In both, the server must see the close, since it never sends the
  // rest.
  for (const bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "abort" : "drop");
    auto closed = std::make_shared<kovra::testing::Latch>();
    HttpTestServer server([closed](HttpTestConnection& connection) -> asio::awaitable<void> {
      co_await connection.read_request();
      co_await connection.write(
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
      if (co_await connection.wait_for_close()) closed->open();
    });

    auto first_read = std::make_shared<kovra::testing::Latch>();
    auto reader = [](std::shared_ptr<Client> client, std::string url, bool keep_reading,
                     std::shared_ptr<kovra::testing::Latch> read) -> asio::awaitable<void> {
      Request request{.url = url};
      ResponseStream stream = co_await client->send_streaming(std::move(request));
      EXPECT_EQ(co_await stream.next_chunk(), "first");
      read->open();
      if (keep_reading) co_await stream.next_chunk();  // the server never sends more
    };
    util::Task task = util::spawn(runtime_.executor(),
                                  reader(client_, server.url("/"), abort, first_read), "reader");
    ASSERT_TRUE(first_read->wait_for(10s));
    if (abort) task.abort();
    ASSERT_TRUE(closed->wait_for(10s)) << "the server never saw the connection close";

    // A dropped stream is no error for its task, so the outcome must be null there, while the
    // aborted task has to end with operation_aborted unchanged.
    const std::exception_ptr outcome = run(task.join());
    if (abort) {
      ASSERT_TRUE(outcome);
      try {
        std::rethrow_exception(outcome);
      } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), asio::error::operation_aborted);
      }
    } else {
      EXPECT_FALSE(outcome);
    }
    // A connection with part of a body still to come must not be pooled: the next request on it
    // would read the leftover as its own answer.
    EXPECT_EQ(client_->idle_connections(), 0u);
  }
}

// --- Bounds and time-outs --------------------------------------------------------------------

TEST_F(ClientTest, BodiesOverTheBoundAreRefused) {
  struct Case {
    const char* name;
    std::string response;
  };
  // Each case carries the same 11 bytes, one more than the bound of 10. The chunked body goes over
  // only when its second chunk is added (6 fits, 6 + 5 does not), and the last case has no
  // declared length at all, so the bound has to hold for the bytes received as well as for a
  // length in the head.
  const Case cases[] = {
      {"declared length", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "6\r\nhello \r\n5\r\nworld\r\n0\r\n\r\n"},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nhello world"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server(
        [response = c.response](HttpTestConnection& connection) -> asio::awaitable<void> {
          co_await connection.read_request();
          co_await connection.write(response);
          connection.close();
        });
    EXPECT_THAT(failure(client_, {.url = server.url("/big?key=secret"), .max_body_bytes = 10}),
                HasSubstr("is larger than 10 bytes"));
    // Exactly at the bound is fine.
    EXPECT_EQ(send(client_, {.url = server.url("/"), .max_body_bytes = 11}).body, "hello world");
  }
}

// The request leaves max_body_bytes unset, so the client's own 3 applies and the 4-byte body is
// refused.
TEST_F(ClientTest, DefaultBodyBoundComesFromTheClient) {
  HttpTestServer server(answer_each("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd"));
  const auto small = Client::create({.max_body_bytes = 3});
  EXPECT_THAT(failure(small, {.url = server.url("/")}), HasSubstr("larger than 3 bytes"));
}

TEST_F(ClientTest, TimeOutsFireAgainstASilentServer) {
  // Keeps the script waiting with the connection open and no answer sent, so that only the
  // time-out can end the request. Cancelled at the end to let the waiting scripts finish before
  // the server goes away.
  const util::CancellationToken release;
  auto silent_head = [release](HttpTestConnection& connection) -> asio::awaitable<void> {
    co_await connection.read_request();
    co_await release.cancelled();
  };
  HttpTestServer server(silent_head);
  EXPECT_THAT(failure<TimeoutError>(
                  client_, {.url = server.url("/slow?token=abc"), .request_timeout = 200ms}),
              ::testing::AllOf(HasSubstr("timed out waiting for the response"),
                               Not(HasSubstr("token=abc"))));
  // The same limit, this time as the client's default with nothing set in the request.
  const auto quick = Client::create({.request_timeout = 200ms});
  EXPECT_THAT(failure<TimeoutError>(quick, {.url = server.url("/")}), HasSubstr("timed out"));
  release.cancel();
}

TEST_F(ClientTest, IdleAndTotalTimeOutsBoundTheBody) {
  const util::CancellationToken release;
  HttpTestServer server([release](HttpTestConnection& connection) -> asio::awaitable<void> {
    co_await connection.read_request();
    // Announces 10 bytes and sends 3, so the head and a first piece arrive and the time-out can
    // only strike while the body is being read.
    co_await connection.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    co_await release.cancelled();
  });
  struct Case {
    const char* name;
    Request request;
  };
  // Each case leaves the other limit at its default: total time-out off in the first, an idle
  // limit of 120 seconds in the second. Thus only the named one can fire within the test's 20
  // seconds. The request is copied for each use, and its total time counts anew each time.
  const Case cases[] = {
      {"idle", {.url = server.url("/"), .read_idle_timeout = 200ms}},
      {"total", {.url = server.url("/"), .total_timeout = 300ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(failure<TimeoutError>(client_, c.request),
                HasSubstr("timed out reading the response body"));

    auto streamed = [](std::shared_ptr<Client> client, Request request) -> asio::awaitable<void> {
      ResponseStream stream = co_await client->send_streaming(std::move(request));
      EXPECT_EQ(co_await stream.next_chunk(), "abc");
      EXPECT_THROW(co_await stream.next_chunk(), TimeoutError);
      // A cut body is never reported as a finished one.
      EXPECT_THROW(co_await stream.next_chunk(), Error);
    };
    run(streamed(client_, c.request));
  }
  release.cancel();
}

// --- Bad input and bad answers ---------------------------------------------------------------

// The idle limit counts from the last piece, not from the first read: a body that keeps coming
// outlives it many times over, and times out once it stops.
TEST_F(ClientTest, TheIdleLimitMovesOnWithEveryPiece) {
  // Twelve pieces 100 ms apart take about 1.2 seconds, three times the idle limit of 400 ms, while
  // no single gap comes near it. A limit that was set once and never moved on would cut the body
  // off after about the fourth piece. Being constexpr, the count can be used in the lambda without
  // a capture.
  constexpr int kPieces = 12;
  const util::CancellationToken release;
  HttpTestServer server([release](HttpTestConnection& connection) -> asio::awaitable<void> {
    co_await connection.read_request();
    co_await connection.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int i = 0; i < kPieces; ++i) {
      pause.expires_after(100ms);
      co_await pause.async_wait(asio::use_awaitable);
      co_await connection.write("1\r\nx\r\n");
    }
    co_await release.cancelled();
  });
  auto body = [](std::shared_ptr<Client> client, std::string url) -> asio::awaitable<std::string> {
    ResponseStream stream =
        co_await client->send_streaming({.url = std::move(url), .read_idle_timeout = 400ms});
    std::string text;
    try {
      while (auto piece = co_await stream.next_chunk()) text += *piece;
    } catch (const TimeoutError& error) {
      text += " then ";
      text += error.what();
    }
    co_return text;
  };
  // The text holds what was read and then the error, so one comparison shows that all twelve
  // pieces came first and the time-out after them.
  EXPECT_THAT(run(body(client_, server.url("/"))),
              ::testing::StartsWith(std::string(kPieces, 'x') +
                                    " then timed out reading the response body"));
  release.cancel();
}

TEST_F(ClientTest, MalformedResponsesAreErrors) {
  struct Case {
    const char* name;
    const char* response;
    const char* expected;
  };
  // The expected texts separate the stages. The first two cases fail while the head is parsed; the
  // next two have a valid head and fail in the body, one of them with only 5 of the 50 bytes
  // announced. In the last the server closes without a byte on a new connection, which is an
  // error, unlike a reused connection closed in the same way.
  const Case cases[] = {
      {"status not a number", "HTTP/1.1 abc OK\r\n\r\n", "invalid response"},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "invalid response"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "cannot read the response body"},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort",
       "cannot read the response body"},
      {"closed without answer", "", "closed the connection without a response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server([response = std::string(c.response)](
                              HttpTestConnection& connection) -> asio::awaitable<void> {
      co_await connection.read_request();
      co_await connection.write(response);
      connection.close();
    });
    EXPECT_THAT(failure(client_, {.url = server.url("/")}), HasSubstr(c.expected));
  }
}

TEST_F(ClientTest, RefusesHeadersAndMethodsThatWouldChangeTheRequest) {
  // Willing to answer, so that a request which slipped through would succeed and be noticed. The
  // zero accepted connections at the end prove that the refusal comes before connecting.
  HttpTestServer server(answer_each("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  struct Case {
    const char* name;
    std::string method;
    Header header;
    const char* expected;
  };
  // The NUL case gives its length of 3 explicitly, because a string built from the bare literal
  // would stop at the NUL and hold only "a". The long value of 70000 bytes is over the 65000 limit
  // named in the error. The lower-case content-length shows that the refusal does not depend on
  // the spelling of the name.
  const Case cases[] = {
      {"LF in value", "GET", {"X-A", "v\nX-Injected: 1"}, "CR, LF and NUL are not allowed"},
      {"CR LF in value",
       "GET",
       {"Authorization", "Bearer t\r\n\r\nGET /x HTTP/1.1"},
       "CR, LF and NUL are not allowed"},
      {"NUL in value", "GET", {"X-A", std::string("a\0b", 3)}, "CR, LF and NUL are not allowed"},
      {"CR LF in name", "GET", {"X-A\r\nX-B", "v"}, "invalid HTTP header name"},
      {"space in name", "GET", {"Bad Name", "v"}, "invalid HTTP header name"},
      {"colon in name", "GET", {"X:y", "v"}, "invalid HTTP header name"},
      {"empty name", "GET", {"", "v"}, "invalid HTTP header name"},
      {"value too long", "GET", {"X-A", std::string(70000, 'a')}, "longer than 65000 bytes"},
      {"own length", "POST", {"content-length", "5"}, "set by the client"},
      {"own framing", "POST", {"Transfer-Encoding", "chunked"}, "set by the client"},
      {"method with space", "GET / HTTP/1.1\r\nX:", {"X-A", "v"}, "invalid HTTP method"},
      {"empty method", "", {"X-A", "v"}, "invalid HTTP method"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(
        failure(client_, {.method = c.method, .url = server.url("/"), .headers = {c.header}}),
        HasSubstr(c.expected));
  }
  EXPECT_EQ(server.accepted(), 0u);
}

TEST_F(ClientTest, ConnectionFailuresAreErrors) {
  const kovra::testing::ClosedPort closed;
  EXPECT_THAT(failure(client_, {.url = closed.url("/")}),
              HasSubstr("cannot connect to " + closed.endpoint()));
  EXPECT_THAT(failure(client_, {.url = "gopher://127.0.0.1/"}), HasSubstr("invalid URL"));
}

// The process's descriptors used up for as long as it lives: the soft limit lowered to just
// above the highest one in use, and every one below it taken.
class DescriptorsUsedUp {
 public:
  // Example: with 9 as the highest descriptor in use, the soft limit becomes 10, so the numbers 0
  // to 9 remain allowed. dup then fills the gaps among them until it fails, after which nothing in
  // the process can open a file or socket.
  DescriptorsUsedUp() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 2;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    // Starts from the saved limits so that the hard limit stays as it was. The destructor can then
    // raise the soft limit again without special rights.
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 1;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    // dup returns the lowest free number, so the gaps are filled one after another until it gives
    // -1. Every copy is kept in taken_ to be closed later.
    for (int fd; (fd = ::dup(0)) >= 0;) taken_.push_back(fd);
  }
  // Gives everything back, so an object of this class should live only around the one call under
  // test: other threads of the process run short of descriptors too.
  ~DescriptorsUsedUp() {
    for (const int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

// A connect whose socket cannot be opened failed to connect: an error that says why, never the
// operation_aborted that an abort of the calling task ends with.
TEST_F(ClientTest, AConnectWithoutADescriptorIsAConnectFailure) {
  // Every answer closes its connection, so that each request connects anew.
  HttpTestServer server([](const kovra::testing::HttpTestRequest&) {
    kovra::testing::HttpTestReply reply = kovra::testing::HttpTestReply::json(200, "{}");
    reply.close = true;
    return reply;
  });
  // A first request sets up what the runtime's loop makes when it first does I/O.
  ASSERT_EQ(send(client_, {.url = server.url("/")}).status, 200);
  // Declared outside the block so that the text outlives the shortage and the checks run with
  // descriptors available again.
  std::string message;
  {
    const DescriptorsUsedUp used_up;
    message = failure(client_, {.url = server.url("/")});
  }
  // The message must name the endpoint and carry the system's own text for EMFILE, the error for a
  // process that has reached its descriptor limit.
  EXPECT_THAT(message, AllOf(StartsWith("cannot connect to " + server.url("")),
                             HasSubstr(std::strerror(EMFILE))));
  // The failed attempt must leave nothing behind that hinders the client: once descriptors are
  // free, the same client connects again.
  EXPECT_EQ(send(client_, {.url = server.url("/")}).status, 200);
}

TEST_F(ClientTest, LogsNeitherBodiesNorCredentials) {
  // The query, the header value, the request body and the response body each contain the word
  // "secret", so one check at the end covers all four.
  HttpTestServer server(answer_each("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nreply-secret"));
  kovra::testing::CapturedLog log("kovra::net=debug");
  send(client_, {.method = "POST",
                 .url = server.url("/v1/x?api_key=query-secret"),
                 .headers = {{"Authorization", "Bearer header-secret"}},
                 .body = "body-secret"});
  const std::string text = log.text();
  // These come first for a reason: without proof that the request was logged at all, the check for
  // "secret" would also pass on an empty log.
  EXPECT_THAT(text, HasSubstr("HTTP request"));
  EXPECT_THAT(text, HasSubstr("POST"));
  EXPECT_THAT(text, HasSubstr("200"));
  EXPECT_THAT(text, Not(HasSubstr("secret")));
}

// --- Connection reuse ------------------------------------------------------------------------

TEST_F(ClientTest, KeepAliveConnectionsAreReused) {
  // Each answer is read to its end before the next request starts, so one connection can carry all
  // three and is the only one in the pool afterwards.
  HttpTestServer server(answer_each("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(send(client_, {.url = server.url("/")}).body, "x");
  EXPECT_EQ(server.accepted(), 1u);
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(client_->idle_connections(), 1u);
  client_->clear_idle_connections();
  EXPECT_EQ(client_->idle_connections(), 0u);
}

TEST_F(ClientTest, ConnectionsThatCannotCarryAnotherRequestAreNotReused) {
  struct Case {
    const char* name;
    std::string response;
    Headers request_headers;
  };
  // The server's script keeps every connection open, so a second accepted connection is the
  // client's own decision. HTTP/1.0 does not keep connections alive unless it is asked to. In the
  // last case the length covers only "x"; on a reused connection the "junk" behind it would be
  // taken for the start of the next answer.
  const Case cases[] = {
      {"server says close",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx",
       {}},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", {}},
      {"client says close",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx",
       {{"Connection", "close"}}},
      {"unasked bytes after the body", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nxjunk", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server(answer_each(c.response));
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(send(client_, {.url = server.url("/"), .headers = c.request_headers}).body, "x");
    }
    EXPECT_EQ(server.accepted(), 2u);
    EXPECT_EQ(client_->idle_connections(), 0u);
  }
}

TEST_F(ClientTest, AConnectionTheServerClosedIsReplacedTransparently) {
  struct Case {
    const char* name;
    bool read_second_request;  // the server closes after reading the next request, not before
  };
  for (const Case c :
       {Case{"closed while idle", false}, Case{"closed on the next request", true}}) {
    SCOPED_TRACE(c.name);
    HttpTestServer server([c](HttpTestConnection& connection) -> asio::awaitable<void> {
      co_await connection.read_request();
      // The body is the connection's index, so it tells which connection answered. The announced
      // length of 1 fits because only indexes 0 and 1 occur. Later answers on a connection say "z"
      // instead.
      co_await connection.write("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" +
                                std::to_string(connection.index()));
      if (connection.index() == 0) {
        // Reading the request and then closing without an answer makes the client find out only
        // after it has sent. In the other case the close may already have arrived when the client
        // picks the connection from its pool.
        if (c.read_second_request) co_await connection.read_request();
        connection.close();
        co_return;
      }
      while (co_await connection.read_request()) {
        co_await connection.write("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz");
      }
    });
    EXPECT_EQ(send(client_, {.url = server.url("/")}).body, "0");
    // Whether the close has reached the client before the next request (the pooled socket
    // reads as closed) or not (the request meets the closed connection), the request goes out
    // on a new connection.
    EXPECT_EQ(send(client_, {.url = server.url("/")}).body, "1");
    // Two connections for two successful calls: the caller never sees the failed reuse, and the
    // client did not try more often than needed.
    EXPECT_EQ(server.accepted(), 2u);
  }
}

TEST_F(ClientTest, IdleConnectionsCloseWhenTheirRuntimeShutsDown) {
  HttpTestServer server(answer_each("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"));
  {
    // This runtime ends with the block while the client lives on, so the client's pool holds a
    // connection whose io_context is about to go away. The count must fall to 0 by then, since a
    // socket must not outlive its io_context.
    util::Runtime other({.threads = 1, .blocking_threads = 1});
    kovra::testing::run_bounded(other, client_->send({.url = server.url("/")}), 20s);
    EXPECT_EQ(client_->idle_connections(), 1u);
  }
  EXPECT_EQ(client_->idle_connections(), 0u);
  // The client goes on working on another runtime.
  EXPECT_EQ(send(client_, {.url = server.url("/")}).body, "x");
}

TEST_F(ClientTest, IdleConnectionsExpire) {
  HttpTestServer server(answer_each("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"));
  // With a limit of 0 ms, any connection in the pool is already too old when the next request
  // looks for one, so the two requests need two connections. The count is checked before the
  // second client, which keeps none at all, adds a connection of its own.
  const auto client = Client::create({.idle_connection_timeout = 0ms});
  send(client, {.url = server.url("/")});
  send(client, {.url = server.url("/")});
  EXPECT_EQ(server.accepted(), 2u);
  const auto no_reuse = Client::create({.max_idle_per_host = 0});
  send(no_reuse, {.url = server.url("/")});
  EXPECT_EQ(no_reuse->idle_connections(), 0u);
}

// --- TLS -------------------------------------------------------------------------------------

class ClientTlsTest : public ClientTest {
 protected:
  // Declared before trusting_, whose initialiser reads its certificate; members are initialised in
  // the order of their declaration. The given bundle replaces the system store, so trusting_
  // accepts only servers certified by this authority.
  testing::TestCertificateAuthority ca_;
  std::shared_ptr<Client> trusting_ = Client::create({.ca_pem = ca_.certificate_pem()});
};

TEST_F(ClientTlsTest, VerifiesTheServerAgainstTheGivenCa) {
  // The certificate names both forms in which the server is reached. It is kept in a variable,
  // declared before the server, because the server is given only a pointer to it.
  ssl::context tls = server_tls(ca_.issue({"DNS:localhost", "IP:127.0.0.1"}));
  HttpTestServer server(answer_each("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure"), &tls);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    const Response response = send(trusting_, {.url = server.url("/", host)});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "secure");
  }
  // Reused over TLS as well.
  send(trusting_, {.url = server.url("/")});
  EXPECT_EQ(server.accepted(), 2u);
}

// Covers the streaming path over TLS, with read_all joining the body instead of a loop over its
// pieces.
TEST_F(ClientTlsTest, StreamsOverTls) {
  ssl::context tls = server_tls(ca_.issue({"IP:127.0.0.1"}));
  HttpTestServer server(
      answer_each("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
      &tls);
  auto body = [](std::shared_ptr<Client> client, std::string url) -> asio::awaitable<std::string> {
    Request request{.url = url};
    ResponseStream stream = co_await client->send_streaming(std::move(request));
    co_return co_await stream.read_all();
  };
  EXPECT_EQ(run(body(trusting_, server.url("/"))), "abc");
}

TEST_F(ClientTlsTest, RefusesServersItCannotVerify) {
  testing::TestCertificateAuthority stranger("Stranger CA");
  struct Case {
    const char* name;
    std::vector<std::string> names;  // in the server's certificate
    const char* host;                // in the URL
    std::shared_ptr<Client> client;
    const char* expected;
  };
  const Case cases[] = {
      {"unknown issuer",
       {"IP:127.0.0.1"},
       "127.0.0.1",
       Client::create({.ca_pem = stranger.certificate_pem()}),
       "certificate verify failed: unable to get local issuer certificate"},
      {"not in the system store",
       {"IP:127.0.0.1"},
       "127.0.0.1",
       Client::create(),
       "certificate verify failed"},
      {"wrong host name",
       {"DNS:other.example", "IP:127.0.0.1"},
       "localhost",
       trusting_,
       "certificate verify failed: hostname mismatch"},
      {"wrong address",
       {"DNS:localhost", "IP:127.0.0.2"},
       "127.0.0.1",
       trusting_,
       "certificate verify failed: IP address mismatch"},
      {"a name is not an address",
       {"DNS:127.0.0.1"},
       "127.0.0.1",
       trusting_,
       "certificate verify failed: IP address mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ssl::context tls = server_tls(ca_.issue(c.names));
    HttpTestServer server(answer_each("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), &tls);
    EXPECT_THAT(failure(c.client, {.url = server.url("/", c.host)}),
                ::testing::AllOf(HasSubstr("TLS handshake with https://"), HasSubstr(c.expected)));
    // The handshake has to fail before the request is sent, so that no header, credentials
    // included, reaches a server that could not be verified.
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST_F(ClientTlsTest, PlainHttpServerIsNotTakenForTls) {
  // Speaks first and without waiting for a request, so the client gets plain HTTP text where it
  // expects the server's part of the handshake.
  HttpTestServer server([](HttpTestConnection& connection) -> asio::awaitable<void> {
    co_await connection.write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    connection.close();
  });
  // The URL is put together by hand because this server was started without TLS while the client
  // has to be told to use https. The answer must surface as a handshake error and not as a status
  // of 400.
  EXPECT_THAT(
      failure(trusting_, {.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/"}),
      HasSubstr("TLS handshake with https://127.0.0.1"));
}

// Needs no fixture, since create() loads the bundle at once and throws to its caller without any
// connection being made. The valid bundle at the end shows that the refusals come from the
// contents and not from giving a bundle at all.
TEST(ClientOptionsTest, BadCaBundlesAreRefused) {
  EXPECT_THROW(Client::create({.ca_file = "/nonexistent/ca.pem"}), Error);
  EXPECT_THROW(Client::create({.ca_pem = "not a certificate"}), Error);
  testing::TestCertificateAuthority ca;
  EXPECT_NO_THROW(Client::create({.ca_pem = ca.certificate_pem()}));
}

}  // namespace
}  // namespace kovra::net
