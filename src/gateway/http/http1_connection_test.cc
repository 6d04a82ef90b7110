/*
 * Drives serve_http1 over a real loopback socket with requests written as raw bytes, then checks
 * the answers parsed by Beast or the bytes left until the server closes. A test passes a handler
 * coroutine to start(), which serves one accepted connection on the runtime's threads while the
 * test thread blocks in bounded steps such as send(), response() and rest(). Handlers and tests
 * meet through cancellation tokens, used as one-shot events, and through atomics they share. Bytes
 * read past one response stay in buffer_ for the next read, so the reads must follow the order of
 * the answers.
 */
#include "gateway/http/http1_connection.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "testing/async.h"
#include "util/cancellation.h"
#include "util/runtime.h"
#include "util/task.h"

namespace kovra::gateway::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using std::chrono_literals::operator""s;

using Response = beast::http::response<beast::http::string_body>;

// Flattens the fields into one string, so that a single comparison checks order, case and repeats:
// x-first 1 and then x-first 3 give "x-first=1;x-first=3;".
std::string fields_text(const Fields& fields) {
  std::string text;
  for (const auto& [name, value] : fields) text += name + "=" + value + ";";
  return text;
}

// Echoes the request: its head in response fields, its body as the response body (one chunk
// per piece read), and in trailers how it was read. `first_piece` is cancelled once the first
// non-empty piece has arrived.
asio::awaitable<void> echo(ServerCall& call, util::CancellationToken first_piece) {
  // The whole body is collected before anything is answered, so a request whose body neither ends
  // nor fails gets no response from this handler.
  std::string body;
  std::size_t pieces = 0;
  std::size_t largest = 0;
  std::string body_error;
  try {
    for (;;) {
      BodyChunk chunk = co_await call.read();
      // Data and end are looked at separately: a chunk may be empty, and a last chunk that also
      // carries data must still be added before the loop breaks.
      if (!chunk.data.empty()) {
        ++pieces;
        largest = std::max(largest, chunk.data.size());
        body += chunk.data;
        first_piece.cancel();
      }
      if (chunk.end) break;
    }
  } catch (const BodyError& error) {
    // A body error does not end the call. What arrived before it stays in body and is echoed with
    // a 200, and the error itself goes out in the x-body-error trailer.
    body_error = error.reason() == BodyError::Reason::malformed ? "malformed" : "reset";
  }
  const RequestHead& request = call.request();
  ResponseHead head{200,
                    {{"x-method", request.method},
                     {"x-path", request.path},
                     {"x-authority", request.authority},
                     {"x-http1", request.version == HttpVersion::http1_1 ? "1" : "0"},
                     {"x-fields", fields_text(request.headers)}}};
  co_await call.send_head(std::move(head), false);
  co_await call.send_data(std::move(body));
  // request_trailers() is asked for after the read loop, because the trailer fields of a chunked
  // body follow its last chunk on the wire.
  Fields trailers{{"x-pieces", std::to_string(pieces)},
                  {"x-largest", std::to_string(largest)},
                  {"x-trailers", fields_text(call.request_trailers())},
                  {"x-body-error", body_error}};
  co_await call.send_trailers(std::move(trailers));
}

// Without an argument the handler gets a token of its own that no test waits on. echo takes the
// token by value, so its coroutine frame holds a copy and not a reference into this closure.
CallHandler echo_handler(util::CancellationToken first_piece = {}) {
  return [first_piece](ServerCall& call) { return echo(call, first_piece); };
}

// The timer's expiry lies beyond any test run, so this ends by cancellation, which use_awaitable
// turns into an exception at the co_await.
asio::awaitable<void> wait_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::duration::max());
  co_await timer.async_wait(asio::use_awaitable);
}

// Accepts a single connection and returns when serve_http1 does. The acceptor is held by reference
// and must outlive this task, which start() and the fixture's destructor ensure by stopping the
// server first.
asio::awaitable<void> accept_and_serve(tcp::acceptor& acceptor, std::string received,
                                       CallHandler handler, util::CancellationToken shutdown,
                                       Limits limits) {
  tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
  co_await serve_http1(std::move(socket), std::move(received), std::move(handler), shutdown,
                       limits);
}

// The bytes are taken by value because asio::buffer only points at them: the coroutine frame keeps
// them alive until the write has completed.
asio::awaitable<void> write_all(tcp::socket& socket, std::string bytes) {
  co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
}

// Reads exactly one response. Anything received beyond it remains in the buffer, so the same
// buffer must be passed again for the next response on that socket.
asio::awaitable<Response> read_response(tcp::socket& socket, beast::flat_buffer& buffer) {
  beast::http::response_parser<beast::http::string_body> parser;
  // Lifts Beast's default limit on the size of a response body.
  parser.body_limit(boost::none);
  co_await beast::http::async_read(socket, buffer, parser, asio::use_awaitable);
  co_return parser.release();
}

// Everything the server still sends until it closes the connection.
asio::awaitable<std::string> read_to_end(tcp::socket& socket, beast::flat_buffer& buffer) {
  // Starts with the bytes an earlier read_response took from the socket but did not parse; without
  // them a test for "nothing more was sent" could pass wrongly.
  std::string rest(static_cast<const char*>(buffer.data().data()), buffer.size());
  buffer.consume(buffer.size());
  char data[4096];
  for (;;) {
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    // The bytes are added before the error is looked at. Every error counts as the end, a reset as
    // well as a clean close, so callers learn what came and not how the connection closed.
    rest.append(data, n);
    if (ec) co_return rest;
  }
}

// Beast puts the trailer fields of a chunked response into the same container as the head's, so
// one lookup serves both. A name that is absent gives an empty string, just like an empty value.
std::string trailer(const Response& response, std::string_view name) {
  return std::string(response[name]);
}

// One server connection on a loopback port at a time, and a client socket to it. Client steps
// run on the runtime with a bound, so a server that hangs fails the test instead of hanging it.
// Ends the call with an empty answer (defined below).
asio::awaitable<void> trailers_only(ServerCall& call);

// A test may call start() several times; each call stops the server before it and begins with a
// new port, client socket and shutdown token.
class Http1Test : public ::testing::Test {
 protected:
  ~Http1Test() override { stop_server(); }

  // Closes the client, shuts the server down and waits for it, so that no connection outlives
  // the test.
  void stop_server() {
    // The client goes first: shutdown alone lets a call in progress finish, which a hanging
    // handler never does, while a peer that goes away aborts it.
    boost::system::error_code ignored;
    client_.close(ignored);
    if (!server_.valid()) return;
    shutdown_.cancel();
    try {
      // The task's outcome is dropped here; expect_server_ended is where a test checks it. A
      // failure to stop is recorded and not thrown on, since this also runs in the destructor,
      // where an escaping exception would terminate the program.
      testing::run_bounded(runtime_, server_.join(), std::chrono::seconds(20));
    } catch (const std::exception& error) {
      ADD_FAILURE() << "the server did not stop: " << error.what();
    }
    // Emptying the handle makes a second stop_server() return at the valid() check.
    server_ = util::Task();
  }

  void start(CallHandler handler, std::string received = {}, Limits limits = {}) {
    stop_server();
    // The token before may have been cancelled by stop_server(), and a connection given a
    // cancelled one would be shut down from the start.
    shutdown_ = util::CancellationToken();
    // Port 0 lets the system choose a free port, which local_endpoint() tells the client below.
    // Replacing the acceptor is allowed because the task that referred to the old one has been
    // joined.
    acceptor_.emplace(runtime_.io_context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    server_ = runtime_.spawn(
        accept_and_serve(*acceptor_, std::move(received), std::move(handler), shutdown_, limits),
        "test server");
    boost::system::error_code ignored;
    client_.close(ignored);
    client_ = tcp::socket(runtime_.io_context());
    // This blocking connect does not need the server task to have reached its accept: the acceptor
    // listens since its construction, and the system queues the connection.
    client_.connect(acceptor_->local_endpoint());
    // Bytes left from the connection before would otherwise be parsed as the start of this one's
    // first response.
    buffer_.clear();
  }

  // Blocks the test thread until the coroutine has ended on the runtime. That is why the steps
  // below can pass client_ and buffer_ by reference, and why they must not overlap.
  template <typename T>
  T run(asio::awaitable<T> body) {
    return testing::run_bounded(runtime_, std::move(body), std::chrono::seconds(20));
  }

  void send(std::string bytes) { run(write_all(client_, std::move(bytes))); }
  Response response() { return run(read_response(client_, buffer_)); }

  // Starts a connection whose handler only records that it ran, and sends `request`, which the
  // connection should refuse before any call. The flag tells whether the handler ran.
  std::shared_ptr<std::atomic<bool>> serve_refused(const std::string& request) {
    // The flag is written on a runtime thread and read on the test's, hence atomic, and it is
    // shared so that neither the handler nor the test depends on the other's lifetime.
    auto called = std::make_shared<std::atomic<bool>>(false);
    start([called](ServerCall& call) {
      called->store(true);
      return trailers_only(call);
    });
    send(request);
    return called;
  }
  std::string rest() { return run(read_to_end(client_, buffer_)); }
  // Waits for a one-shot event of a handler: the token being cancelled means that the point was
  // reached.
  void wait(const util::CancellationToken& token) { run(token.cancelled()); }

  // Closes the client and waits for serve_http1 to return.
  void expect_server_ended() {
    client_.close();
    // join() yields the exception the task ended with; null means that serve_http1 returned
    // normally.
    std::exception_ptr outcome = run(server_.join());
    EXPECT_FALSE(outcome);
  }

  // Declared first and so destroyed last: the acceptor and the client socket belong to its
  // io_context.
  util::Runtime runtime_{{.threads = 3, .blocking_threads = 1}};
  std::optional<tcp::acceptor> acceptor_;
  util::Task server_;
  util::CancellationToken shutdown_;
  tcp::socket client_{runtime_.io_context()};
  beast::flat_buffer buffer_;
};

TEST_F(Http1Test, ServesTwoRequestsOnOneKeepAliveConnection) {
  start(echo_handler());
  // The field names mix upper and lower case and X-First comes twice with another field between,
  // so sorting, merging or keeping the case would each show in x-fields.
  send(
      "GET /first?x=1 HTTP/1.1\r\nHost: node.example:50051\r\nX-First: 1\r\n"
      "x-second: 2\r\nX-First: 3\r\n\r\n");
  const Response first = response();
  EXPECT_EQ(first.result_int(), 200);
  EXPECT_EQ(first["x-method"], "GET");
  EXPECT_EQ(first["x-path"], "/first?x=1");
  EXPECT_EQ(first["x-authority"], "node.example:50051");
  EXPECT_EQ(first["x-http1"], "1");
  // Every field in arrival order, names lower-cased, repeats kept.
  EXPECT_EQ(first["x-fields"], "host=node.example:50051;x-first=1;x-second=2;x-first=3;");
  EXPECT_TRUE(first.keep_alive());

  send("POST /second HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello");
  const Response second = response();
  EXPECT_EQ(second["x-path"], "/second");
  EXPECT_EQ(second.body(), "hello");
  EXPECT_EQ(trailer(second, "x-body-error"), "");
}

TEST_F(Http1Test, ReceivedBytesComeFirstAndPipelinedRequestsAreAnsweredInOrder) {
  // The bytes already received stop in the middle of the version, so the head parses only if they
  // are joined with what comes from the socket.
  start(echo_handler(), "GET /a HT");
  // No line break separates "xyz" from the next "GET": the content length of 3 alone marks where
  // the second request ends.
  send(
      "TP/1.1\r\nHost: h\r\n\r\nPOST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz"
      "GET /c HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(response()["x-path"], "/a");
  const Response b = response();
  EXPECT_EQ(b["x-path"], "/b");
  EXPECT_EQ(b.body(), "xyz");
  EXPECT_EQ(response()["x-path"], "/c");
}

TEST_F(Http1Test, ChunkedBodyIsStreamedToReadWithItsTrailers) {
  util::CancellationToken first_piece;
  start(echo_handler(first_piece));
  send(
      "POST /stream HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5;name=value\r\nhello\r\n");
  // The handler has the first piece before the client sent the rest.
  wait(first_piece);
  // Six more bytes make "hello world", the chunk of size 0 ends the body, and the two trailer
  // fields follow before the final empty line.
  send("6\r\n world\r\n0\r\nX-Check: abc\r\nx-other: 2\r\n\r\n");
  const Response answer = response();
  EXPECT_EQ(answer.body(), "hello world");
  // The second chunk was sent after the handler had taken the first, so the two cannot have been
  // joined into one piece.
  EXPECT_EQ(trailer(answer, "x-pieces"), "2");
  EXPECT_EQ(trailer(answer, "x-trailers"), "x-check=abc;x-other=2;");
  EXPECT_EQ(trailer(answer, "x-body-error"), "");
  EXPECT_EQ(answer["x-fields"], "host=h;transfer-encoding=chunked;");
}

TEST_F(Http1Test, LargeBodyIsReadInBoundedPieces) {
  start(echo_handler());
  std::string body(3 * 1024 * 1024 + 17, '\0');
  // The pattern repeats every 251 bytes, a prime, so a lost, repeated or swapped block of a
  // power-of-two size shifts it and the comparison fails.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 251);
  // send() returns once the whole body is written. That works because echo answers nothing before
  // it has read everything; a handler that echoed while reading could leave both sides blocked on
  // full socket buffers.
  send("PUT /large HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) +
       "\r\n\r\n" + body);
  const Response answer = response();
  // Compared inside EXPECT_TRUE so that a failure does not print both bodies of 3 MiB.
  EXPECT_TRUE(answer.body() == body);
  EXPECT_GT(std::stoul(trailer(answer, "x-pieces")), 10u);
  // With pieces of at most 262144 bytes, the 3145745 bytes of the body need at least 13, which
  // agrees with the count checked above.
  EXPECT_LE(std::stoul(trailer(answer, "x-largest")), 256u * 1024);
}

asio::awaitable<void> stream_two_pieces(ServerCall& call, util::CancellationToken go) {
  ResponseHead head{200, {{"content-type", "text/plain"}}};
  co_await call.send_head(std::move(head), false);
  co_await call.send_data("one");
  // Holds the rest back until the client has confirmed the first piece, which proves that it was
  // not kept until the end of the response.
  co_await go.cancelled();
  // A chunk of size 0 is the end mark in chunked coding, so writing this one out would cut off
  // "two".
  co_await call.send_data("");  // nothing at all, not the end of the body
  co_await call.send_data("two");
  Fields trailers{{"grpc-status", "0"}, {"grpc-message", "fine"}};
  co_await call.send_trailers(std::move(trailers));
}

asio::awaitable<void> read_streamed(tcp::socket& socket, beast::flat_buffer& buffer,
                                    util::CancellationToken go, Response& out,
                                    std::string& before_go, bool& trailers_in_head) {
  beast::http::response_parser<beast::http::string_body> parser;
  co_await beast::http::async_read_header(socket, buffer, parser, asio::use_awaitable);
  // Looked at before the body is read, because Beast later adds the trailers to this same message
  // and the two could no longer be told apart.
  trailers_in_head = parser.get().count("grpc-status") > 0;
  // One read may bring only part of a chunk, so this repeats until "one" is complete. A server
  // that held the body back would leave it waiting until the bound of run() fails the test.
  while (parser.get().body().size() < 3) {
    co_await beast::http::async_read_some(socket, buffer, parser, asio::use_awaitable);
  }
  before_go = parser.get().body();
  go.cancel();
  co_await beast::http::async_read(socket, buffer, parser, asio::use_awaitable);
  out = parser.release();
}

TEST_F(Http1Test, ResponseBodyIsStreamedAsChunksWithTrailers) {
  util::CancellationToken go;
  start([go](ServerCall& call) { return stream_two_pieces(call, go); });
  send("GET /s HTTP/1.1\r\nHost: h\r\n\r\n");
  Response answer;
  std::string before_go;
  // Starts as true so that the check below passes only if the helper has really set it.
  bool trailers_in_head = true;
  run(read_streamed(client_, buffer_, go, answer, before_go, trailers_in_head));
  // The first piece reached the client while the handler still waited.
  EXPECT_EQ(before_go, "one");
  EXPECT_FALSE(trailers_in_head);
  EXPECT_EQ(answer["transfer-encoding"], "chunked");
  EXPECT_EQ(answer["content-type"], "text/plain");
  EXPECT_EQ(answer.body(), "onetwo");
  EXPECT_EQ(answer["grpc-status"], "0");
  EXPECT_EQ(answer["grpc-message"], "fine");
  EXPECT_TRUE(answer.keep_alive());
}

// Ends the response with its head. Other tests look for grpc-status 12 to see that this handler
// gave the answer.
asio::awaitable<void> trailers_only(ServerCall& call) {
  ResponseHead head{200, {{"grpc-status", "12"}, {"content-type", "application/grpc"}}};
  co_await call.send_head(std::move(head), true);
}

TEST_F(Http1Test, HeadThatEndsTheResponseHasAnEmptyBody) {
  start(trailers_only);
  // The second round uses the same connection, so it also shows that the empty body left no stray
  // bytes before the next response.
  for (int i = 0; i < 2; ++i) {
    send(
        "POST /kovra.gateway.GatewayService/Nope HTTP/1.1\r\nHost: h\r\n"
        "Content-Length: 0\r\n\r\n");
    const Response answer = response();
    EXPECT_EQ(answer.result_int(), 200);
    EXPECT_EQ(answer["grpc-status"], "12");
    EXPECT_EQ(answer["content-type"], "application/grpc");
    EXPECT_EQ(answer["content-length"], "0");
    EXPECT_EQ(answer.count("transfer-encoding"), 0u);
    EXPECT_EQ(answer.body(), "");
    EXPECT_TRUE(answer.keep_alive());
  }
}

TEST_F(Http1Test, MalformedRequestGets400AndTheConnectionCloses) {
  struct Case {
    const char* name;
    std::string request;
  };
  // Each of these heads is complete up to its empty line, so the refusal comes from its content
  // and not from waiting for more.
  const Case cases[] = {
      {"not HTTP", "HELLO\r\n\r\n"},
      {"unknown version", "GET / HTTP/3.0\r\nHost: h\r\n\r\n"},
      {"field without a colon", "GET / HTTP/1.1\r\nHost h\r\n\r\n"},
      {"conflicting lengths",
       "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
      {"length and chunked",
       "POST / HTTP/1.1\r\nContent-Length: 1\r\n"
       "Transfer-Encoding: chunked\r\n\r\n"},
      {"transfer coding without chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto called = serve_refused(c.request);
    const Response answer = response();
    EXPECT_EQ(answer.result_int(), 400);
    EXPECT_EQ(answer.body(), "");
    EXPECT_FALSE(answer.keep_alive());
    // Nothing follows the 400: the "ab" behind some of the heads is not taken for another request.
    EXPECT_EQ(rest(), "");
    expect_server_ended();
    // Read after the server has ended, when no handler can start any more.
    EXPECT_FALSE(called->load());
  }
}

// A field is 8 bytes as sent but counts 3 + 1 + 32 = 36 towards the bound. 500 of them are 4000
// bytes that count 18000, over 16384; 400 count 14400 and stay under it.
std::string many_fields(int count) {
  std::string fields;
  for (int i = 0; i < count; ++i) fields += "X-F: v\r\n";
  return fields;
}

TEST_F(Http1Test, HeadPastTheHeaderListBoundGets431) {
  struct Case {
    const char* name;
    std::string request;
  };
  // The default bound is 16 KiB, each field counting its name, its value and 32.
  const Case cases[] = {
      {"one field over", "GET / HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n"},
      {"small fields whose count adds up",  // 4 KiB as sent
       "GET / HTTP/1.1\r\nHost: h\r\n" + many_fields(500) + "\r\n"},
      {"a request line longer than the bound",
       "GET /" + std::string(20000, 'p') + " HTTP/1.1\r\nHost: h\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto called = serve_refused(c.request);
    const Response answer = response();
    EXPECT_EQ(answer.result_int(), 431);
    EXPECT_FALSE(answer.keep_alive());
    expect_server_ended();
    EXPECT_FALSE(called->load());
  }
  // Just under the bound is served.
  start(echo_handler());
  // With the Host field's 4 + 1 + 32 = 37 the fields count 14437, below 16384.
  send("GET /fits HTTP/1.1\r\nHost: h\r\n" + many_fields(400) + "\r\n");
  EXPECT_EQ(response().result_int(), 200);
}

TEST_F(Http1Test, TrailersPastTheHeaderListBoundFailTheBody) {
  start(echo_handler());
  // The head is small and the body valid; the 500 trailer fields alone, counting 18000, pass the
  // bound.
  send("POST /t HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n" +
       many_fields(500) + "\r\n");
  const Response answer = response();
  EXPECT_EQ(answer.body(), "abc");
  EXPECT_EQ(trailer(answer, "x-body-error"), "malformed");
  // Trailers over the bound are not handed over in part.
  EXPECT_EQ(trailer(answer, "x-trailers"), "");
  expect_server_ended();
}

TEST_F(Http1Test, TimeOutsCloseTheConnection) {
  constexpr auto kShort = std::chrono::milliseconds(200);
  struct Case {
    const char* name;
    Limits limits;
    std::string request;
    bool answered;  // one response comes before the close
  };
  // Each case shortens one limit and leaves the others at their defaults. In the last one the next
  // head has already begun when the first response ends, so head_timeout applies and not
  // idle_timeout.
  const Case cases[] = {
      {"slowloris head", Limits{.head_timeout = kShort},
       "GET / HTTP/1.1\r\nHost: h\r\nX-A: ", false},
      {"nothing at all", Limits{.head_timeout = kShort}, "", false},
      {"idle after a response", Limits{.idle_timeout = kShort}, "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
       true},
      {"next head begun after a response", Limits{.head_timeout = kShort},
       "GET / HTTP/1.1\r\nHost: h\r\n\r\nGET /next HTTP/1.1\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(echo_handler(), {}, c.limits);
    if (!c.request.empty()) send(c.request);
    if (c.answered) EXPECT_EQ(response().result_int(), 200);
    // The close comes without an answer, so not even an error response may appear here.
    EXPECT_EQ(rest(), "");
    expect_server_ended();
  }
}

TEST_F(Http1Test, MalformedChunkedBodyFailsTheReadThenCloses) {
  start(echo_handler());
  // After one good chunk comes "zz" where a hexadecimal chunk size must stand.
  send("POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n");
  const Response answer = response();
  EXPECT_EQ(answer.body(), "abc");
  EXPECT_EQ(trailer(answer, "x-body-error"), "malformed");
  EXPECT_EQ(rest(), "");
  expect_server_ended();
}

// Cancels `token` when destroyed: shows that an aborted handler unwound.
struct CancelOnDestroy {
  util::CancellationToken token;
  ~CancelOnDestroy() { token.cancel(); }
};

asio::awaitable<void> read_then_hang(ServerCall& call, util::CancellationToken entered,
                                     util::CancellationToken unwound, bool read_to_end) {
  // Lives in the coroutine frame, so the token is cancelled however the handler ends, also when an
  // abort throws out of one of the awaits below.
  CancelOnDestroy guard{unwound};
  BodyChunk chunk = co_await call.read();
  if (read_to_end) {
    while (!chunk.end) chunk = co_await call.read();
  }
  // Told after the first read, so the test acts on a call that is known to be running.
  entered.cancel();
  if (!read_to_end) co_await call.read();  // the rest of the body never comes
  // After a fully read body no read is pending here, so the connection has to notice by itself
  // that the peer has gone.
  co_await wait_forever();
}

TEST_F(Http1Test, PeerThatClosesMidCallAbortsTheCall) {
  for (const bool read_to_end : {true, false}) {
    SCOPED_TRACE(read_to_end ? "after the body" : "during the body");
    util::CancellationToken entered;
    util::CancellationToken unwound;
    // The captured tokens are copies that share their state with the test's, so a cancel in the
    // handler wakes the wait below.
    start([=](ServerCall& call) { return read_then_hang(call, entered, unwound, read_to_end); });
    send(read_to_end ? "POST /h HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nab"
                     : "POST /h HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nab");
    wait(entered);
    client_.close();
    wait(unwound);
    expect_server_ended();
  }
}

// Hangs until aborted, then takes a few turns of its loop to unwind before it tells `unwound`.
asio::awaitable<void> hang_then_unwind_slowly(util::CancellationToken entered,
                                              std::shared_ptr<std::atomic<bool>> unwound) {
  entered.cancel();
  try {
    co_await wait_forever();
  } catch (const std::exception&) {
  }
  // Once a coroutine has been cancelled, Asio makes its later awaits throw again; without this
  // reset the first post below would throw and the flag would never be set.
  co_await asio::this_coro::reset_cancellation_state();
  // Each post gives the other work of the loop a turn, so a connection that did not wait for its
  // call would end before the flag is set.
  for (int turn = 0; turn < 3; ++turn) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  unwound->store(true);
}

// The task that serves a connection is aborted during a call: it ends only once the call's task
// has unwound, and drops no task that still runs.
TEST_F(Http1Test, AnAbortedConnectionEndsOnlyOnceItsCallHasUnwound) {
  // The test compares this count with the one at the end, so faults counted earlier do not matter.
  const std::size_t faults = util::ownership_faults();
  util::CancellationToken entered;
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  start([=](ServerCall&) { return hang_then_unwind_slowly(entered, unwound); });
  send("GET /h HTTP/1.1\r\nHost: h\r\n\r\n");
  wait(entered);
  // The client stays open and shutdown is not cancelled, so only this abort can end the hanging
  // handler.
  server_.abort();
  (void)run(server_.join());
  // Read straight after the join, without waiting for the handler, so it holds only if the
  // unwinding came before the end of the connection's task.
  EXPECT_TRUE(unwound->load());
  EXPECT_EQ(util::ownership_faults(), faults);
}

TEST_F(Http1Test, StalledBodyEndsItsCallAndTheConnection) {
  util::CancellationToken entered;
  util::CancellationToken unwound;
  start([=](ServerCall& call) { return read_then_hang(call, entered, unwound, false); }, {},
        Limits{.body_timeout = std::chrono::milliseconds(200)});
  send("POST /h HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nab");
  // From here the handler waits for the 7 bytes missing of 9. The client keeps its socket open, so
  // the body time-out is what ends the call.
  wait(entered);
  wait(unwound);
  EXPECT_EQ(rest(), "");
  expect_server_ended();
}

// Reads the whole body keeping every chunk (and its lease), then answers with its size, or
// with the body error.
asio::awaitable<void> keep_body(ServerCall& call) {
  // Keeping the chunks keeps their leases until the call ends, so the size of the body counts
  // against the bound; echo drops each chunk before it reads the next.
  std::vector<BodyChunk> chunks;
  std::size_t size = 0;
  std::string failure;
  try {
    for (bool end = false; !end;) {
      BodyChunk chunk = co_await call.read();
      size += chunk.data.size();
      // Taken out before the chunk is moved into the vector.
      end = chunk.end;
      chunks.push_back(std::move(chunk));
    }
  } catch (const BodyError& error) {
    failure = error.what();
  }
  ResponseHead head{200, {{"x-size", std::to_string(size)}, {"x-body-error", failure}}};
  co_await call.send_head(std::move(head), true);
}

TEST_F(Http1Test, RequestBytesHeldByTheCallAreBounded) {
  // The bound is 262144 bytes: the first body of 204800 fits, the second of 307200 does not. Had
  // the first call's bytes stayed counted, the second could keep only 57344.
  const Limits limits{.max_connection_buffer = 256 * 1024};
  start(keep_body, {}, limits);
  const std::string fits(200 * 1024, 'f');
  send("POST /fits HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(fits.size()) +
       "\r\n\r\n" + fits);
  Response answer = response();
  EXPECT_EQ(answer["x-size"], std::to_string(fits.size()));
  EXPECT_EQ(answer["x-body-error"], "");

  // The call before let go of what it kept: the same connection may hold as much again, but not
  // more than the bound.
  const std::string over(300 * 1024, 'o');
  send("POST /over HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(over.size()) +
       "\r\n\r\n" + over);
  answer = response();
  // The size covers the chunks delivered before the failure, so it may be anything up to the
  // bound.
  EXPECT_LE(std::stoul(std::string(answer["x-size"])), limits.max_connection_buffer);
  EXPECT_EQ(answer["x-body-error"], "HTTP/1.1 request body over the buffer bound");
  // The rest of that body is not read: the connection closes after the answer.
  EXPECT_EQ(rest(), "");
  expect_server_ended();
}

asio::awaitable<void> answer_when_released(ServerCall& call, util::CancellationToken entered,
                                           util::CancellationToken release) {
  entered.cancel();
  co_await release.cancelled();
  ResponseHead head{200, {}};
  co_await call.send_head(std::move(head), false);
  co_await call.send_data("done");
  // Ends the chunked body without trailer fields.
  co_await call.finish();
}

TEST_F(Http1Test, ShutdownClosesAnIdleConnectionAtOnce) {
  start(echo_handler());
  send("GET /before HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(response()["x-path"], "/before");
  // The response has been read in full and no other request is sent, so the connection is waiting
  // for its next one.
  shutdown_.cancel();
  EXPECT_EQ(rest(), "");
  expect_server_ended();
}

TEST_F(Http1Test, ShutdownLetsTheCallInProgressAnswerThenCloses) {
  util::CancellationToken entered;
  util::CancellationToken release;
  start([=](ServerCall& call) { return answer_when_released(call, entered, release); });
  send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  wait(entered);
  // Shutdown comes before the release, so the head is written with shutdown already asked for and
  // must announce the close. In the other order it could still go out as keep-alive.
  shutdown_.cancel();
  release.cancel();
  const Response answer = response();
  EXPECT_EQ(answer.result_int(), 200);
  EXPECT_EQ(answer.body(), "done");
  EXPECT_FALSE(answer.keep_alive());
  EXPECT_EQ(rest(), "");
  expect_server_ended();
}

asio::awaitable<void> unfinished(ServerCall& call, int how,
                                 std::shared_ptr<std::atomic<int>> calls) {
  // fetch_add gives the count before this call: 0 lets the first call go on to its fault, and any
  // later one answers properly.
  if (calls->fetch_add(1) > 0) {
    co_await trailers_only(call);
    co_return;
  }
  if (how == 1) throw std::runtime_error("handler failed");
  if (how == 2) {
    ResponseHead head{200, {}};
    co_await call.send_head(std::move(head), false);
    // The coroutine ends here with neither trailers nor finish(), which leaves the chunked body
    // open.
    co_await call.send_data("partial");
  }
}

TEST_F(Http1Test, HandlerThatDoesNotAnswerGets500) {
  for (const int how : {0, 1}) {
    SCOPED_TRACE(how == 0 ? "returns" : "throws");
    // A new counter for each round makes the first request of each connection the faulty one.
    auto calls = std::make_shared<std::atomic<int>>(0);
    start([=](ServerCall& call) { return unfinished(call, how, calls); });
    send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
    const Response answer = response();
    EXPECT_EQ(answer.result_int(), 500);
    EXPECT_EQ(answer.body(), "");
    // Nothing had been sent when the handler ended, so the 500 is a whole response and the
    // connection can go on.
    EXPECT_TRUE(answer.keep_alive());
    // The connection stays usable.
    send("GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(response()["grpc-status"], "12");
  }
}

TEST_F(Http1Test, HandlerThatStopsMidResponseClosesTheConnection) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  start([=](ServerCall& call) { return unfinished(call, 2, calls); });
  send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  // Read as raw bytes, because Beast's parser would report the cut body as an error and not return
  // what came.
  const std::string received = rest();
  EXPECT_NE(received.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  // "partial" has 7 characters, hence the chunk size line "7".
  EXPECT_NE(received.find("7\r\npartial\r\n"), std::string::npos);
  // No last chunk: the client sees a body cut short.
  EXPECT_EQ(received.find("0\r\n\r\n"), std::string::npos);
  expect_server_ended();
}

TEST_F(Http1Test, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  start(echo_handler());
  send("POST /c HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  // A 1xx response has no body, so the parser finishes at its head and leaves the real answer to
  // the next response() call.
  const Response interim = response();
  EXPECT_EQ(interim.result_int(), 100);
  // The body is sent after the 100 has arrived, so that answer can only come from the handler's
  // read() waiting for it.
  send("hello");
  const Response answer = response();
  EXPECT_EQ(answer.result_int(), 200);
  EXPECT_EQ(answer.body(), "hello");
}

}  // namespace
}  // namespace kovra::gateway::http
