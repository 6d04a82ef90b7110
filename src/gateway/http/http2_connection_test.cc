#include "gateway/http/http2_connection.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "testing/async.h"
#include "testing/captured_log.h"
#include "testing/h2_client.h"
#include "testing/h2_frames.h"
#include "testing/resident_memory.h"
#include "util/cancellation.h"
#include "util/error.h"
#include "util/runtime.h"
#include "util/task.h"

namespace kovra::gateway::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::H2Client;
using testing::RawTcpClient;
namespace h2 = testing::h2;
using ClientFields = H2Client::Fields;
using std::chrono_literals::operator""s;

constexpr std::uint32_t kNoError = 0;
constexpr std::uint32_t kProtocolError = 1;
constexpr std::uint32_t kInternalError = 2;
constexpr std::uint32_t kFrameSizeError = 6;
constexpr std::uint32_t kRefusedStream = 7;
constexpr std::uint32_t kCancel = 8;
constexpr std::uint32_t kEnhanceYourCalm = 11;

// A count that plain threads wait on, with a bound.
class Counter {
 public:
  void add(int n = 1) {
    {
      std::lock_guard lock(mutex_);
      value_ += n;
    }
    changed_.notify_all();
  }
  int value() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  bool wait_for_at_least(int target, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return value_ >= target; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int value_ = 0;
};

// Counts up when the handler's coroutine frame unwinds, whether it returned or was aborted.
struct CountOnUnwind {
  explicit CountOnUnwind(std::shared_ptr<Counter> counter) : counter_(std::move(counter)) {}
  ~CountOnUnwind() { counter_->add(); }
  std::shared_ptr<Counter> counter_;
};

std::string pattern(std::size_t size, std::size_t seed = 0) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + seed) % 251);
  return bytes;
}

asio::awaitable<std::string> read_body(ServerCall& call) {
  std::string body;
  for (;;) {
    BodyChunk chunk = co_await call.read();
    body += chunk.data;
    if (chunk.end) co_return body;
  }
}

asio::awaitable<void> answer(ServerCall& call, std::string body) {
  ResponseHead head{200, {{"content-type", "application/grpc"}}};
  co_await call.send_head(std::move(head), false);
  co_await call.send_data(std::move(body));
  http::Fields trailers{{"grpc-status", "0"}};
  co_await call.send_trailers(std::move(trailers));
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Serves every connection to a loopback port with serve_http2 on a four-thread runtime.
class Http2ConnectionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    shutdown_.cancel();
    if (accept_task_.valid()) {
      accept_task_.abort();
      auto join = [](util::Task task) -> asio::awaitable<void> { co_await task.join(); };
      testing::run_bounded(runtime_, join(accept_task_), std::chrono::seconds(10));
    }
    EXPECT_TRUE(connections_ended());
    // Every call's task was held by its connection until it ended.
    EXPECT_EQ(util::ownership_faults(), faults_before_);
  }

  void start(CallHandler handler, Limits limits = {}) {
    acceptor_.emplace(runtime_.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    accept_task_ = runtime_.spawn(accept_loop(std::move(handler), limits), "accept");
  }

  std::uint16_t port() const { return acceptor_->local_endpoint().port(); }

  // Whether every connection task has ended (bounded).
  bool connections_ended() {
    std::vector<util::Task> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks = connections_;
    }
    auto join_all = [](std::vector<util::Task> all) -> asio::awaitable<void> {
      for (const util::Task& task : all) co_await task.join();
    };
    try {
      testing::run_bounded(runtime_, join_all(std::move(tasks)), std::chrono::seconds(10));
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  int connections_started() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(connections_.size());
  }

  asio::awaitable<void> accept_loop(CallHandler handler, Limits limits) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
      auto [error, socket] = co_await acceptor_->async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::lock_guard lock(mutex_);
      connections_.push_back(
          util::spawn(executor, serve_http2(std::move(socket), "", handler, shutdown_, limits)));
    }
  }

  const std::size_t faults_before_ = util::ownership_faults();
  util::Runtime runtime_{{.threads = 4}};
  util::CancellationToken shutdown_;
  std::optional<tcp::acceptor> acceptor_;
  util::Task accept_task_;
  mutable std::mutex mutex_;
  std::vector<util::Task> connections_;
};

TEST_F(Http2ConnectionTest, EchoesAStreamedBody) {
  // Echoes each piece of the body as it arrives, so both directions stream at once.
  start([](ServerCall& call) -> asio::awaitable<void> {
    ResponseHead head{200, {{"content-type", "application/grpc"}}};
    co_await call.send_head(std::move(head), false);
    for (;;) {
      BodyChunk chunk = co_await call.read();
      if (!chunk.data.empty()) co_await call.send_data(std::move(chunk.data));
      if (chunk.end) break;
    }
    http::Fields trailers{{"grpc-status", "0"}};
    co_await call.send_trailers(std::move(trailers));
  });

  const struct {
    const char* name;
    std::vector<std::size_t> chunks;
  } cases[] = {
      {"no body", {}},
      {"one small chunk", {5}},
      {"an empty chunk among others", {3, 0, 4}},
      // Well past the default windows of both sides (65535), so the reads must give them back.
      {"a megabyte in uneven chunks", std::vector<std::size_t>(64, 16411)},
  };
  H2Client client(port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t id = client.start_request(H2Client::post("/echo"), false);
    std::string sent;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      std::string chunk = pattern(c.chunks[i], i);
      sent += chunk;
      client.send_data(id, std::move(chunk));
    }
    client.send_data(id, "", true);
    ASSERT_TRUE(client.wait_closed(id));
    const H2Client::Stream& stream = client.stream(id);
    EXPECT_EQ(stream.header(":status"), "200");
    EXPECT_EQ(stream.data.size(), sent.size());
    EXPECT_TRUE(stream.data == sent);
    EXPECT_EQ(stream.trailers, (ClientFields{{"grpc-status", "0"}}));
    EXPECT_EQ(stream.reset_code, std::nullopt);
  }
}

// send_response sends what send_head, send_data and send_trailers one after another send, also
// when its data is more than the call may queue (it then waits for the peer before the end).
TEST_F(Http2ConnectionTest, SendResponseIsHeadDataAndTrailersInOrder) {
  start([](ServerCall& call) -> asio::awaitable<void> {
    const std::size_t size = std::stoul(call.request().path.substr(1));
    co_await read_body(call);
    ResponseHead head{200, {{"content-type", "application/grpc"}, {"x-b", "2"}, {"x-a", "1"}}};
    http::Fields trailers{{"grpc-status", "0"}, {"grpc-message", "done"}};
    co_await call.send_response(std::move(head), pattern(size), std::move(trailers));
  });

  H2Client client(port());
  for (const std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{300 * 1024}}) {
    SCOPED_TRACE(size);
    const std::int32_t id = client.start_request(H2Client::post("/" + std::to_string(size)));
    ASSERT_TRUE(client.wait_closed(id));
    const H2Client::Stream& stream = client.stream(id);
    EXPECT_EQ(
        stream.headers,
        (ClientFields{
            {":status", "200"}, {"content-type", "application/grpc"}, {"x-b", "2"}, {"x-a", "1"}}));
    EXPECT_EQ(stream.data.size(), size);
    EXPECT_TRUE(stream.data == pattern(size));
    EXPECT_EQ(stream.trailers, (ClientFields{{"grpc-status", "0"}, {"grpc-message", "done"}}));
    EXPECT_EQ(stream.reset_code, std::nullopt);
  }
}

TEST_F(Http2ConnectionTest, RequestHeadBodyAndTrailersReachTheCall) {
  struct Seen {
    std::mutex mutex;
    std::vector<RequestHead> heads;
    std::vector<std::string> bodies;
    std::vector<http::Fields> trailers;
    std::vector<http::Fields> taken;  // take_request_headers
  };
  auto seen = std::make_shared<Seen>();
  start([seen](ServerCall& call) -> asio::awaitable<void> {
    std::string body = co_await read_body(call);
    {
      std::lock_guard lock(seen->mutex);
      seen->heads.push_back(call.request());
      seen->bodies.push_back(body);
      seen->trailers.push_back(call.request_trailers());
      seen->taken.push_back(call.take_request_headers());
    }
    co_await answer(call, "ok");
  });

  H2Client client(port());
  const std::int32_t with_trailers = client.start_request(
      H2Client::post("/pkg.Service/Method?q=a%20b", {{"content-type", "application/grpc"},
                                                     {"te", "trailers"},
                                                     {"x-b", "2"},
                                                     {"x-a", "1"},
                                                     {"x-b", "3"}}),
      false);
  client.send_data(with_trailers, "abc");
  client.send_data(with_trailers, "def");
  client.send_trailers(with_trailers, {{"x-checksum", "9"}, {"x-more", "yes"}});
  ASSERT_TRUE(client.wait_closed(with_trailers));

  // No :authority: the Host field stands in for it.
  const std::int32_t with_host = client.start_request(
      {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {"host", "example.test:8080"}},
      true);
  ASSERT_TRUE(client.wait_closed(with_host));

  std::lock_guard lock(seen->mutex);
  ASSERT_EQ(seen->heads.size(), 2u);
  const RequestHead& first = seen->heads[0];
  EXPECT_EQ(first.version, HttpVersion::http2);
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.path, "/pkg.Service/Method?q=a%20b");
  EXPECT_EQ(first.authority, "127.0.0.1");
  EXPECT_EQ(first.headers, (http::Fields{{"content-type", "application/grpc"},
                                         {"te", "trailers"},
                                         {"x-b", "2"},
                                         {"x-a", "1"},
                                         {"x-b", "3"}}));
  EXPECT_EQ(seen->bodies[0], "abcdef");
  EXPECT_EQ(seen->trailers[0], (http::Fields{{"x-checksum", "9"}, {"x-more", "yes"}}));
  EXPECT_EQ(seen->taken[0], first.headers);

  const RequestHead& second = seen->heads[1];
  EXPECT_EQ(second.method, "GET");
  EXPECT_EQ(second.authority, "example.test:8080");
  EXPECT_EQ(second.headers, (http::Fields{{"host", "example.test:8080"}}));
  EXPECT_EQ(seen->taken[1], second.headers);
  EXPECT_EQ(seen->bodies[1], "");
  EXPECT_TRUE(seen->trailers[1].empty());
}

TEST_F(Http2ConnectionTest, TrailersOnlyAnswerIsOneHeadersFrameInTheGivenOrder) {
  // Answers at once, without reading the request.
  start([](ServerCall& call) -> asio::awaitable<void> {
    ResponseHead head{200,
                      {{"grpc-status", "12"},
                       {"content-type", "application/grpc"},
                       {"grpc-message", "no%20such%20method"},
                       {"x-extra", "1"}}};
    co_await call.send_head(std::move(head), true);
  });

  const ClientFields expected = {{":status", "200"},
                                 {"grpc-status", "12"},
                                 {"content-type", "application/grpc"},
                                 {"grpc-message", "no%20such%20method"},
                                 {"x-extra", "1"}};
  const struct {
    const char* name;
    bool request_ended;
    std::optional<std::uint32_t> reset;
  } cases[] = {
      {"request already complete", true, std::nullopt},
      // The rest of the request is not wanted: the stream ends with RST_STREAM NO_ERROR.
      {"request still open", false, kNoError},
  };
  H2Client client(port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t id = client.start_request(H2Client::post("/unknown"), c.request_ended);
    ASSERT_TRUE(client.wait_closed(id));
    const H2Client::Stream& stream = client.stream(id);
    EXPECT_EQ(stream.headers, expected);
    EXPECT_TRUE(stream.headers_ended_stream);
    EXPECT_EQ(stream.data_frames, 0u);
    EXPECT_TRUE(stream.trailers.empty());
    EXPECT_EQ(stream.reset_code, c.reset);
    EXPECT_EQ(stream.close_code, kNoError);
  }
}

TEST_F(Http2ConnectionTest, HeadDataAndEndArriveInOrder) {
  start([](ServerCall& call) -> asio::awaitable<void> {
    const std::string mode = call.request().path;
    ResponseHead head{200, {{"content-type", "application/grpc"}, {"x-first", "a"}}};
    co_await call.send_head(std::move(head), false);
    for (const char* part : {"one", "two", "three"}) co_await call.send_data(part);
    if (mode == "/trailers") {
      http::Fields trailers{{"grpc-status", "0"}, {"grpc-message", "done"}};
      co_await call.send_trailers(std::move(trailers));
    } else {
      co_await call.finish();
    }
  });

  const struct {
    const char* path;
    ClientFields trailers;
  } cases[] = {
      {"/trailers", {{"grpc-status", "0"}, {"grpc-message", "done"}}},
      {"/finish", {}},
  };
  H2Client client(port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::int32_t id = client.start_request(H2Client::post(c.path), true);
    ASSERT_TRUE(client.wait_closed(id));
    const H2Client::Stream& stream = client.stream(id);
    EXPECT_EQ(
        stream.headers,
        (ClientFields{{":status", "200"}, {"content-type", "application/grpc"}, {"x-first", "a"}}));
    EXPECT_FALSE(stream.headers_ended_stream);
    EXPECT_EQ(stream.data, "onetwothree");
    EXPECT_EQ(stream.trailers, c.trailers);
    EXPECT_TRUE(stream.ended);
    EXPECT_EQ(stream.reset_code, std::nullopt);
  }
}

TEST_F(Http2ConnectionTest, ServesManyStreamsOfOneConnectionAtOnce) {
  constexpr int kStreams = 200;
  struct Gate {
    std::atomic<int> arrived{0};
    util::CancellationToken all_arrived;
  };
  auto gate = std::make_shared<Gate>();
  // No call answers before every call has started: this only ends if they all run at once.
  start(
      [gate](ServerCall& call) -> asio::awaitable<void> {
        if (gate->arrived.fetch_add(1) + 1 == kStreams) gate->all_arrived.cancel();
        co_await gate->all_arrived.cancelled();
        std::string body = co_await read_body(call);
        co_await answer(call, call.request().path + ":" + body);
      },
      Limits{.max_concurrent_streams = kStreams});

  H2Client client(port());
  std::vector<std::int32_t> ids;
  for (int i = 0; i < kStreams; ++i) {
    const std::int32_t id = client.start_request(H2Client::post("/s" + std::to_string(i)), false);
    client.send_data(id, std::to_string(i * i), true);
    ids.push_back(id);
  }
  ASSERT_TRUE(client.wait_until(
      [&] {
        for (std::int32_t id : ids) {
          if (!client.stream(id).closed) return false;
        }
        return true;
      },
      "every stream to close"));
  for (int i = 0; i < kStreams; ++i) {
    EXPECT_EQ(client.stream(ids[i]).data, "/s" + std::to_string(i) + ":" + std::to_string(i * i));
    EXPECT_EQ(client.stream(ids[i]).trailer("grpc-status"), "0");
  }
}

TEST_F(Http2ConnectionTest, PeerResetAbortsTheCall) {
  auto entered = std::make_shared<Counter>();
  auto unwound = std::make_shared<Counter>();
  start([entered, unwound](ServerCall& call) -> asio::awaitable<void> {
    CountOnUnwind guard(unwound);
    const std::string& path = call.request().path;
    if (path == "/ping") {
      co_await answer(call, "pong");
      co_return;
    }
    entered->add();
    if (path == "/read") {
      co_await call.read();  // the client sends nothing
    } else if (path == "/send") {
      ResponseHead head{200, {}};
      co_await call.send_head(std::move(head), false);
      for (;;) co_await call.send_data(std::string(16 * 1024, 'x'));  // the client never reads
    } else {
      co_await sleep_for(std::chrono::hours(1));
    }
    ADD_FAILURE() << "the call " << path << " went on after the reset";
  });

  const char* const cases[] = {"/read", "/send", "/sleep"};
  H2Client client(port(), {.initial_window_size = 1024, .manual_window = true});
  int count = 0;
  for (const char* path : cases) {
    SCOPED_TRACE(path);
    ++count;
    const std::int32_t id = client.start_request(H2Client::post(path), false);
    ASSERT_TRUE(client.wait_until([&] { return entered->value() == count; }, "the call to start"));
    if (std::string(path) == "/send") {
      ASSERT_TRUE(client.wait_until([&] { return client.stream(id).data.size() == 1024; },
                                    "the client's window to fill"));
    }
    client.reset(id, kCancel);
    ASSERT_TRUE(client.wait_until([&] { return unwound->value() == count; }, "the call to unwind"));
    EXPECT_EQ(client.stream(id).close_code, kCancel);
  }
  // The connection itself carries on.
  const std::int32_t ping = client.start_request(H2Client::post("/ping"), true);
  ASSERT_TRUE(client.wait_closed(ping));
  client.set_auto_consume(true);
  EXPECT_EQ(client.stream(ping).data, "pong");
}

// Rapid reset: streams opened and reset at once, as fast as a peer can. Each ends its call as a
// normal end, so the log does not grow with the attack.
TEST_F(Http2ConnectionTest, ResetStreamsAreNormalEndsAndNotWarnings) {
  kovra::testing::CapturedLog log("info");
  auto unwound = std::make_shared<Counter>();
  auto holding = std::make_shared<Counter>();
  start([unwound, holding](ServerCall& call) -> asio::awaitable<void> {
    CountOnUnwind guard(unwound);
    if (call.request().path == "/ping") {
      co_await answer(call, "pong");
      co_return;
    }
    holding->add();
    // Two waits at once, so that the abort reaches the handler from both of them.
    using namespace asio::experimental::awaitable_operators;
    co_await (sleep_for(std::chrono::hours(1)) || call.read());
  });

  // More than the stream bound: calls that are still unwinding count, so some streams are
  // refused rather than served.
  constexpr int kStreams = 300;
  {
    H2Client client(port());
    // A call that is running when its stream is reset. (A stream reset in the same bytes as its
    // head starts no call, so how many of the burst below do depends on how the reads fall.)
    const std::int32_t held = client.start_request(H2Client::post("/hold"), false);
    ASSERT_TRUE(holding->wait_for_at_least(1));
    client.reset(held, kCancel);
    for (int i = 0; i < kStreams; ++i) {
      const std::int32_t id = client.start_request(H2Client::post("/hold"), false);
      client.reset(id, kCancel);
    }
    // The connection carries on: once the reset calls have unwound, a new stream is served
    // (before that, it may be refused too).
    bool answered = false;
    for (int attempt = 0; attempt < 1000 && !answered; ++attempt) {
      const std::int32_t ping = client.start_request(H2Client::post("/ping"), true);
      ASSERT_TRUE(client.wait_closed(ping));
      answered = client.stream(ping).data == "pong";
      if (!answered) EXPECT_EQ(client.stream(ping).reset_code, kRefusedStream);
    }
    EXPECT_TRUE(answered);
  }
  // Once the connection is gone, every call it started has ended.
  EXPECT_TRUE(connections_ended());
  EXPECT_GT(unwound->value(), 1);
  EXPECT_THAT(log.text(), ::testing::Not(::testing::HasSubstr("WARN"))) << log.text();
}

// The server's frames on a raw connection, once `done` holds for them (bounded).
std::vector<h2::Frame> frames_until(RawTcpClient& peer,
                                    const std::function<bool(const std::vector<h2::Frame>&)>& done,
                                    std::string_view what) {
  std::vector<h2::Frame> frames;
  peer.read_until(
      [&](std::string_view bytes) {
        frames = h2::parse(bytes);
        return done(frames);
      },
      what);
  return frames;
}

// Whether the stream has ended from the server's side (END_STREAM or RST_STREAM).
bool ended(const std::vector<h2::Frame>& frames, std::uint32_t stream_id) {
  for (const h2::Frame& frame : frames) {
    if (frame.stream_id != stream_id) continue;
    if (frame.type == h2::kRstStream) return true;
    if ((frame.type == h2::kData || frame.type == h2::kHeaders) &&
        (frame.flags & h2::kEndStream) != 0) {
      return true;
    }
  }
  return false;
}

std::string status_of(const std::vector<h2::Frame>& frames, std::uint32_t stream_id) {
  const h2::Frame* head = h2::find(frames, h2::kHeaders, stream_id);
  if (head == nullptr) return "";
  for (const auto& [name, value] : head->fields) {
    if (name == ":status") return value;
  }
  return "";
}

// The resident memory of this process, which the server shares.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A field name with an upper-case letter is malformed in HTTP/2 (client libraries lower-case
// them, so the test writes its frames itself): its stream is reset with PROTOCOL_ERROR, in a head
// before any call starts and in trailers before the call sees them, so every name that reaches a
// call is lower-case as it came.
TEST_F(Http2ConnectionTest, UpperCaseFieldNamesResetTheirStream) {
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> paths;
    std::vector<http::Fields> heads;
    std::vector<http::Fields> trailers;
  };
  auto seen = std::make_shared<Seen>();
  start([seen](ServerCall& call) -> asio::awaitable<void> {
    {
      std::lock_guard lock(seen->mutex);
      seen->paths.push_back(call.request().path);
      seen->heads.push_back(call.request().headers);
    }
    co_await read_body(call);
    {
      std::lock_guard lock(seen->mutex);
      seen->trailers.push_back(call.request_trailers());
    }
    co_await answer(call, "ok");
  });

  RawTcpClient peer(port());
  std::string bytes = h2::client_start();
  bytes += h2::headers(1, h2::request_block("/head", {{"X-Upper", "1"}}), true);
  bytes += h2::headers(3, h2::request_block("/trailers"), false);
  bytes += h2::frame(h2::kData, 0, 3, "abc");
  bytes += h2::headers(3, h2::literal("x-checksum", "9") + h2::literal("X-More", "yes"), true);
  bytes += h2::headers(5, h2::request_block("/lower", {{"x-lower", "1"}}), true);
  ASSERT_TRUE(peer.send(bytes));
  const std::vector<h2::Frame> frames = frames_until(
      peer,
      [](const std::vector<h2::Frame>& sent) {
        return ended(sent, 1) && ended(sent, 3) && ended(sent, 5);
      },
      "the three streams to end");

  for (const std::uint32_t id : {1u, 3u}) {
    const h2::Frame* reset = h2::find(frames, h2::kRstStream, id);
    ASSERT_NE(reset, nullptr) << id;
    EXPECT_EQ(reset->error_code(), kProtocolError) << id;
  }
  EXPECT_EQ(status_of(frames, 5), "200");

  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->paths, (std::vector<std::string>{"/trailers", "/lower"}));
  ASSERT_EQ(seen->heads.size(), 2u);
  EXPECT_EQ(seen->heads[1].entries(), (std::vector<http::Fields::Entry>{{"x-lower", "1"}}));
  ASSERT_EQ(seen->trailers.size(), 1u);  // only /lower read its body to the end
  EXPECT_TRUE(seen->trailers[0].empty());
}

TEST_F(Http2ConnectionTest, StreamsPastTheAnnouncedBoundAreRefused) {
  auto entered = std::make_shared<Counter>();
  auto release = std::make_shared<util::CancellationToken>();
  start(
      [entered, release](ServerCall& call) -> asio::awaitable<void> {
        entered->add();
        co_await release->cancelled();
        co_await answer(call, "done");
      },
      Limits{.max_concurrent_streams = 3});

  RawTcpClient peer(port());
  std::string opening = h2::client_start();
  for (std::uint32_t id = 1; id <= 9; id += 2) {
    opening += h2::headers(id, h2::request_block("/s"), true);
  }
  ASSERT_TRUE(peer.send(opening));
  std::vector<h2::Frame> frames = frames_until(
      peer, [](const auto& seen) { return ended(seen, 7) && ended(seen, 9); }, "the refusals");
  const h2::Frame* settings = h2::find(frames, h2::kSettings, 0);
  ASSERT_NE(settings, nullptr);
  EXPECT_NE(settings->payload.find(std::string("\x00\x03\x00\x00\x00\x03", 6)), std::string::npos)
      << "SETTINGS_MAX_CONCURRENT_STREAMS 3";
  for (std::uint32_t id : {7u, 9u}) {
    const h2::Frame* reset = h2::find(frames, h2::kRstStream, id);
    ASSERT_NE(reset, nullptr) << id;
    EXPECT_EQ(reset->error_code(), kRefusedStream);
  }
  ASSERT_TRUE(entered->wait_for_at_least(3));

  release->cancel();
  frames = frames_until(
      peer, [](const auto& seen) { return ended(seen, 1) && ended(seen, 3) && ended(seen, 5); },
      "the three calls to answer");
  for (std::uint32_t id : {1u, 3u, 5u}) {
    EXPECT_EQ(h2::find(frames, h2::kRstStream, id), nullptr) << id;
    EXPECT_EQ(status_of(frames, id), "200");
  }
  EXPECT_EQ(entered->value(), 3);
}

// The last stream id a GOAWAY names.
std::uint32_t last_stream_id(const h2::Frame& goaway) {
  std::uint32_t id = 0;
  for (std::size_t i = 0; i < 4 && i < goaway.payload.size(); ++i) {
    id = (id << 8) | static_cast<std::uint8_t>(goaway.payload[i]);
  }
  return id & 0x7fffffff;
}

// An entry put in the HPACK table once and then referenced one byte at a time: a block of a
// few dozen kilobytes that decodes to hundreds of megabytes. Decoding stops at the bound and
// the connection ends (GOAWAY ENHANCE_YOUR_CALM, naming the refused stream), so each bomb costs
// its sender a connection; a head is answered 431 first, trailers reset their stream. Nothing
// of a block is kept, and the next connection is served.
TEST_F(Http2ConnectionTest, HpackBombEndsTheConnection) {
  auto calls = std::make_shared<Counter>();
  auto unwound = std::make_shared<Counter>();
  start([calls, unwound](ServerCall& call) -> asio::awaitable<void> {
    CountOnUnwind guard(unwound);
    calls->add();
    const std::string body = co_await read_body(call);
    co_await answer(call, "ok:" + body);
  });

  const std::string entry = h2::indexed_literal("x-bomb", std::string(4000, 'a'));  // index 62
  std::string references;
  for (int i = 0; i < 50000; ++i) references += h2::indexed(62);  // 200 MB decoded
  struct Case {
    const char* name;
    std::string traffic;
    std::uint32_t stream;                 // the bomb's
    std::string status;                   // of its answer, if any
    std::optional<std::uint32_t> reset;   // of its stream, if any
    std::uint32_t goaway_last_stream_id;  // the GOAWAY's
  };
  const Case cases[] = {
      {"head", h2::headers(1, h2::request_block("/bomb") + entry + references, true), 1, "431",
       std::nullopt, 1},
      {"trailers",
       h2::headers(1, h2::request_block("/trailed") + entry, false) +
           h2::frame(h2::kData, 0, 1, "body") + h2::headers(1, references, true),
       1, "", kEnhanceYourCalm, 1},
  };
  const std::size_t before = resident_bytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawTcpClient peer(port());
    ASSERT_TRUE(peer.send(h2::client_start() + c.traffic));
    const std::optional<std::string> received = peer.read_until_closed();
    ASSERT_TRUE(received);
    const std::vector<h2::Frame> frames = h2::parse(*received);
    EXPECT_EQ(status_of(frames, c.stream), c.status);
    const h2::Frame* reset = h2::find(frames, h2::kRstStream, c.stream);
    if (c.reset) {
      ASSERT_NE(reset, nullptr);
      EXPECT_EQ(reset->error_code(), *c.reset);
    }
    const h2::Frame* goaway = h2::find(frames, h2::kGoaway, 0);
    ASSERT_NE(goaway, nullptr);
    EXPECT_EQ(goaway->error_code(), kEnhanceYourCalm);
    EXPECT_EQ(last_stream_id(*goaway), c.goaway_last_stream_id);
  }
  // The call of the trailed stream, none for the refused head.
  EXPECT_EQ(calls->value(), 1);
  ASSERT_TRUE(unwound->wait_for_at_least(1));

  H2Client client(port());
  const std::int32_t id = client.start_request(H2Client::post("/after"), false);
  client.send_data(id, "x", true);
  ASSERT_TRUE(client.wait_closed(id));
  EXPECT_EQ(client.stream(id).data, "ok:x");
  // A sanity check only: kept, the blocks would have taken 400 MB.
  const std::size_t after = resident_bytes();
  EXPECT_LT(after, before + 64 * 1024 * 1024) << before << " -> " << after;
}

TEST_F(Http2ConnectionTest, HeaderBlockThatDoesNotEndClosesTheConnection) {
  auto calls = std::make_shared<Counter>();
  start(
      [calls](ServerCall& call) -> asio::awaitable<void> {
        calls->add();
        co_await answer(call, "ok");
      },
      Limits{.head_timeout = std::chrono::milliseconds(200)});
  // Slowloris: a block begun, continued by a CONTINUATION, and then left open.
  RawTcpClient peer(port());
  const std::string block = h2::request_block("/slow");
  ASSERT_TRUE(peer.send(h2::client_start() + h2::headers(1, block.substr(0, 10), true, false) +
                        h2::frame(h2::kContinuation, 0, 1, block.substr(10, 10))));
  const std::optional<std::string> received = peer.read_until_closed();
  ASSERT_TRUE(received);
  const std::vector<h2::Frame> frames = h2::parse(*received);
  const h2::Frame* goaway = h2::find(frames, h2::kGoaway, 0);
  ASSERT_NE(goaway, nullptr);
  EXPECT_EQ(goaway->error_code(), kEnhanceYourCalm);
  EXPECT_EQ(calls->value(), 0);
}

TEST_F(Http2ConnectionTest, ConnectionWithoutStreamsIsClosedWhenIdle) {
  static constexpr auto kIdle = std::chrono::milliseconds(300);
  start(
      [](ServerCall& call) -> asio::awaitable<void> {
        // Longer than the idle time-out: an open stream keeps the connection.
        co_await sleep_for(3 * kIdle);
        co_await answer(call, "slow");
      },
      Limits{.idle_timeout = kIdle});
  H2Client client(port());
  const std::int32_t id = client.start_request(H2Client::post("/slow"), true);
  ASSERT_TRUE(client.wait_closed(id));
  EXPECT_EQ(client.stream(id).data, "slow");
  EXPECT_EQ(client.stream(id).close_code, kNoError);
  ASSERT_TRUE(client.wait_until([&] { return !client.goaways().empty(); }, "the GOAWAY"));
  EXPECT_EQ(client.goaways().front().error_code, kNoError);
  EXPECT_EQ(client.goaways().front().last_stream_id, id);
  EXPECT_TRUE(client.wait_peer_closed());
}

TEST_F(Http2ConnectionTest, StalledRequestBodyEndsItsCall) {
  auto failures = std::make_shared<std::vector<std::string>>();
  auto unwound = std::make_shared<Counter>();
  start(
      [failures, unwound](ServerCall& call) -> asio::awaitable<void> {
        CountOnUnwind guard(unwound);
        co_await read_body(call);
        ADD_FAILURE() << "the body ended";
      },
      Limits{.body_timeout = std::chrono::milliseconds(200)});
  H2Client client(port());
  const std::int32_t stalled = client.start_request(H2Client::post("/stalled"), false);
  client.send_data(stalled, "part of the body");
  ASSERT_TRUE(client.wait_closed(stalled));
  EXPECT_EQ(client.stream(stalled).reset_code, kCancel);
  ASSERT_TRUE(client.wait_until([&] { return unwound->value() == 1; }, "the call to end"));
}

// Calls that keep what they read (a message being assembled, say) hold the connection's
// buffer: the stream whose data would pass the bound is reset, and once a call lets go of what
// it kept there is room again.
TEST_F(Http2ConnectionTest, RequestBytesHeldAcrossStreamsAreBounded) {
  constexpr std::size_t kPiece = 100 * 1024;
  auto kept = std::make_shared<Counter>();
  start(
      [kept](ServerCall& call) -> asio::awaitable<void> {
        std::vector<BodyChunk> chunks;  // with their leases, until the body ends
        std::size_t size = 0;
        for (bool end = false; !end;) {
          BodyChunk chunk = co_await call.read();
          size += chunk.data.size();
          kept->add(static_cast<int>(chunk.data.size()));
          end = chunk.end;
          chunks.push_back(std::move(chunk));
        }
        chunks.clear();
        co_await answer(call, std::to_string(size));
      },
      Limits{.max_connection_buffer = 256 * 1024});

  H2Client client(port());
  const std::int32_t first = client.start_request(H2Client::post("/first"), false);
  const std::int32_t second = client.start_request(H2Client::post("/second"), false);
  client.send_data(first, pattern(kPiece));
  client.send_data(second, pattern(kPiece));
  ASSERT_TRUE(client.wait_until([&] { return kept->value() == static_cast<int>(2 * kPiece); },
                                "both bodies to be read and kept"));

  const std::int32_t over = client.start_request(H2Client::post("/over"), false);
  client.send_data(over, pattern(kPiece));
  ASSERT_TRUE(client.wait_closed(over));
  EXPECT_EQ(client.stream(over).reset_code, kEnhanceYourCalm);

  // The first call ends and lets go: a new stream of the same size fits.
  client.send_data(first, "", true);
  ASSERT_TRUE(client.wait_closed(first));
  EXPECT_EQ(client.stream(first).data, std::to_string(kPiece));
  const std::int32_t after = client.start_request(H2Client::post("/after"), false);
  client.send_data(after, pattern(kPiece), true);
  ASSERT_TRUE(client.wait_closed(after));
  EXPECT_EQ(client.stream(after).reset_code, std::nullopt);
  EXPECT_EQ(client.stream(after).data, std::to_string(kPiece));
  client.send_data(second, "", true);
  ASSERT_TRUE(client.wait_closed(second));
  EXPECT_EQ(client.stream(second).data, std::to_string(kPiece));
}

// Past 500 streams a peer that resets most of them at once is not served any longer.
TEST_F(Http2ConnectionTest, PeerThatResetsMostStreamsAtOnceIsClosed) {
  start([](ServerCall& call) -> asio::awaitable<void> {
    co_await sleep_for(std::chrono::hours(1));
    co_await answer(call, "late");
  });
  RawTcpClient peer(port());
  std::string attack = h2::client_start();
  const std::string block = h2::request_block("/hold");
  for (std::uint32_t id = 1; id <= 2 * 600; id += 2) {
    attack += h2::headers(id, block, false) +
              h2::frame(h2::kRstStream, 0, id, std::string("\0\0\0\x08", 4));
  }
  ASSERT_TRUE(peer.send(attack));
  const std::optional<std::string> received = peer.read_until_closed();
  ASSERT_TRUE(received);
  const std::vector<h2::Frame> frames = h2::parse(*received);
  const h2::Frame* goaway = h2::find(frames, h2::kGoaway, 0);
  ASSERT_NE(goaway, nullptr);
  EXPECT_EQ(goaway->error_code(), kEnhanceYourCalm);
}

// Only the rule above ends a connection for its resets: a peer that resets half its streams,
// past a thousand of them, is still served, and the one reset more closes it with
// ENHANCE_YOUR_CALM.
TEST_F(Http2ConnectionTest, ResetsUpToHalfOfTheStreamsAreServed) {
  start(
      [](ServerCall& call) -> asio::awaitable<void> {
        if (call.request().path == "/ping") {
          co_await answer(call, "pong");
          co_return;
        }
        co_await sleep_for(std::chrono::hours(1));
      },
      Limits{.max_concurrent_streams = 4000});
  RawTcpClient peer(port());
  constexpr std::uint32_t kPairs = 1500;
  std::string traffic = h2::client_start();
  const std::string ping = h2::request_block("/ping");
  const std::string hold = h2::request_block("/hold");
  const std::string cancel("\0\0\0\x08", 4);
  for (std::uint32_t i = 0; i < kPairs; ++i) {
    traffic += h2::headers(4 * i + 1, ping, true) + h2::headers(4 * i + 3, hold, false) +
               h2::frame(h2::kRstStream, 0, 4 * i + 3, cancel);
  }
  ASSERT_TRUE(peer.send(traffic));
  std::vector<h2::Frame> frames = frames_until(
      peer, [](const auto& seen) { return ended(seen, 4 * (kPairs - 1) + 1); },
      "the last ping to be answered");
  EXPECT_EQ(h2::find(frames, h2::kGoaway, 0), nullptr);
  EXPECT_EQ(status_of(frames, 4 * (kPairs - 1) + 1), "200");

  constexpr std::uint32_t kOneMore = 4 * kPairs + 1;
  ASSERT_TRUE(peer.send(h2::headers(kOneMore, hold, false) +
                        h2::frame(h2::kRstStream, 0, kOneMore, cancel)));
  const std::optional<std::string> received = peer.read_until_closed();
  ASSERT_TRUE(received);
  const std::vector<h2::Frame> received_frames = h2::parse(*received);
  const h2::Frame* goaway = h2::find(received_frames, h2::kGoaway, 0);
  ASSERT_NE(goaway, nullptr);
  EXPECT_EQ(goaway->error_code(), kEnhanceYourCalm);
}

TEST_F(Http2ConnectionTest, ClosedConnectionAbortsEveryCall) {
  constexpr int kCalls = 5;
  auto entered = std::make_shared<Counter>();
  auto unwound = std::make_shared<Counter>();
  start([entered, unwound](ServerCall& call) -> asio::awaitable<void> {
    CountOnUnwind guard(unwound);
    entered->add();
    co_await call.read();
    ADD_FAILURE() << "the read went on after the connection closed";
  });

  {
    H2Client client(port());
    for (int i = 0; i < kCalls; ++i) client.start_request(H2Client::post("/wait"), false);
    ASSERT_TRUE(client.wait_until([&] { return entered->value() == kCalls; }, "every call"));
    client.close();
  }
  EXPECT_TRUE(unwound->wait_for_at_least(kCalls));
  EXPECT_TRUE(connections_ended());
}

TEST_F(Http2ConnectionTest, HandlerThatDoesNotReadHoldsTheClientBack) {
  constexpr std::size_t kBody = 1024 * 1024;
  util::CancellationToken release;
  start([release](ServerCall& call) -> asio::awaitable<void> {
    if (call.request().path == "/hold") co_await release.cancelled();
    const std::string body = co_await read_body(call);
    co_await answer(call, std::to_string(body.size()));
  });

  H2Client client(port());
  const std::int32_t held = client.start_request(H2Client::post("/hold"), false);
  client.send_data(held, pattern(kBody), true);
  const auto sent = [&] { return kBody - client.unsent_bytes(held); };
  // The handler reads nothing: beyond its window (65535) and the connection's buffer of 64 KiB
  // the client may send nothing more. Round trips on other streams of the same connection give
  // any window update time to arrive, and show that one held stream does not hold the others.
  for (int round = 0; round < 3; ++round) {
    const std::int32_t quick = client.start_request(H2Client::post("/quick"), true);
    ASSERT_TRUE(client.wait_closed(quick));
    EXPECT_EQ(client.stream(quick).data, "0");
    ASSERT_TRUE(client.wait_until([&] { return client.remote_window(held) == 0; },
                                  "the held stream's window to close"));
    EXPECT_GE(sent(), 65535u);
    EXPECT_LE(sent(), 65535u + 64 * 1024);
  }
  EXPECT_FALSE(client.stream(held).closed);

  release.cancel();
  ASSERT_TRUE(client.wait_closed(held));
  EXPECT_EQ(client.stream(held).data, std::to_string(kBody));
}

TEST_F(Http2ConnectionTest, SlowReaderHoldsBackSendData) {
  constexpr int kChunks = 100;
  constexpr std::size_t kChunk = 16 * 1024;
  constexpr std::uint32_t kWindow = 1024;
  struct Progress {
    std::atomic<int> entered{0};
    std::atomic<int> returned{0};
  };
  auto progress = std::make_shared<Progress>();
  start([progress](ServerCall& call) -> asio::awaitable<void> {
    if (call.request().path == "/ping") {
      co_await answer(call, "pong");
      co_return;
    }
    ResponseHead head{200, {}};
    co_await call.send_head(std::move(head), false);
    for (int i = 0; i < kChunks; ++i) {
      progress->entered.fetch_add(1);
      co_await call.send_data(pattern(kChunk, i));
      progress->returned.fetch_add(1);
    }
    http::Fields trailers{{"grpc-status", "0"}};
    co_await call.send_trailers(std::move(trailers));
  });

  H2Client client(port(), {.initial_window_size = kWindow, .manual_window = true});
  const std::int32_t id = client.start_request(H2Client::post("/stream"), true);
  const auto blocked = [&] {
    return client.stream(id).data.size() == kWindow &&
           progress->entered.load() > progress->returned.load();
  };
  ASSERT_TRUE(client.wait_until(blocked, "send_data to wait for the client"));
  // A round trip on another stream: the handler is still held where it was.
  const int returned = progress->returned.load();
  const std::int32_t ping = client.start_request(H2Client::post("/ping"), true);
  ASSERT_TRUE(client.wait_until([&] { return client.stream(ping).closed; }, "the ping"));
  EXPECT_TRUE(blocked());
  EXPECT_EQ(progress->returned.load(), returned);
  // At most the 64 KiB bound was taken beyond what the client received.
  EXPECT_LE(static_cast<std::size_t>(returned) * kChunk, kWindow + 64 * 1024);
  EXPECT_LT(returned, kChunks);

  client.set_initial_window_size(1024 * 1024);
  client.set_auto_consume(true);
  ASSERT_TRUE(client.wait_closed(id));
  std::string expected;
  for (int i = 0; i < kChunks; ++i) expected += pattern(kChunk, i);
  EXPECT_EQ(client.stream(id).data.size(), expected.size());
  EXPECT_TRUE(client.stream(id).data == expected);
  EXPECT_EQ(client.stream(id).trailer("grpc-status"), "0");
}

// A peer that opens many streams and reads none cannot make the connection hold an answer for
// each: past the bound on the response bytes it holds, further answers reset their streams
// (ENHANCE_YOUR_CALM, which gRPC clients see as RESOURCE_EXHAUSTED), and the memory of the
// process stays far below what the answers would take. The ones taken arrive whole once the
// peer reads.
TEST_F(Http2ConnectionTest, AnswersAPeerDoesNotReadAreBoundedInBytesPerConnection) {
  constexpr std::size_t kAnswer = 4 * 1024 * 1024;
  constexpr int kCalls = 100;  // the default stream bound: 400 MiB of answers in all
  constexpr std::size_t kBound = 16 * 1024 * 1024;
  constexpr int kTaken = static_cast<int>(kBound / kAnswer);
  start(
      [](ServerCall& call) -> asio::awaitable<void> {
        ResponseHead head{200, {}};
        http::Fields trailers{{"grpc-status", "0"}};
        co_await call.send_response(std::move(head), std::string(kAnswer, 'a'),
                                    std::move(trailers));
      },
      Limits{.max_connection_answer_buffer = kBound});
  const std::size_t before = testing::resident_kib();
  H2Client client(port(), {.initial_window_size = 0, .manual_window = true});
  std::vector<std::int32_t> ids;
  for (int i = 0; i < kCalls; ++i) ids.push_back(client.start_request(H2Client::post("/a"), true));
  const auto refused = [&] {
    return std::count_if(ids.begin(), ids.end(), [&](std::int32_t id) {
      return client.stream(id).reset_code == kEnhanceYourCalm;
    });
  };
  ASSERT_TRUE(client.wait_until([&] { return refused() == kCalls - kTaken; }, "the refusals"));
  EXPECT_LT(testing::resident_kib() - std::min(before, testing::resident_kib()), 200u * 1024)
      << "KiB before: " << before;

  client.set_initial_window_size(8 * 1024 * 1024);
  client.set_auto_consume(true);
  for (const std::int32_t id : ids) {
    if (client.stream(id).reset_code) continue;
    ASSERT_TRUE(client.wait_closed(id));
    EXPECT_EQ(client.stream(id).data.size(), kAnswer);
    EXPECT_EQ(client.stream(id).trailer("grpc-status"), "0");
  }
  EXPECT_EQ(refused(), kCalls - kTaken);
}

TEST_F(Http2ConnectionTest, ShutdownSendsGoawayAndLetsOpenStreamsFinish) {
  auto entered = std::make_shared<Counter>();
  util::CancellationToken release;
  start([entered, release](ServerCall& call) -> asio::awaitable<void> {
    entered->add();
    co_await release.cancelled();
    co_await answer(call, "finished");
  });

  H2Client busy(port());
  // Does not answer the shutdown PING: the server waits a grace period before its final GOAWAY.
  H2Client::Options silent;
  silent.answer_pings = false;
  H2Client late(port(), silent);
  H2Client idle(port());
  const std::int32_t slow = busy.start_request(H2Client::post("/slow"), true);
  ASSERT_TRUE(busy.wait_until([&] { return entered->value() == 1; }, "the call to start"));
  ASSERT_TRUE(idle.wait_until([&] { return connections_started() == 3; }, "all connections"));

  shutdown_.cancel();
  // First the notice, which refuses nothing, then the final GOAWAY once the PING came back.
  ASSERT_TRUE(busy.wait_until([&] { return busy.goaways().size() == 2; }, "two GOAWAYs"));
  EXPECT_EQ(busy.goaways()[0].last_stream_id, 0x7fffffff);
  EXPECT_EQ(busy.goaways()[0].error_code, kNoError);
  EXPECT_EQ(busy.goaways()[1].last_stream_id, slow);
  EXPECT_EQ(busy.goaways()[1].error_code, kNoError);

  // A stream that the client opened after the notice left the server is still served. (The
  // client session must not see the notice first: it would open no more streams.)
  ASSERT_TRUE(late.wait_unread_bytes());
  const std::int32_t after_notice = late.start_request(H2Client::post("/slow"), true);
  ASSERT_TRUE(late.wait_until([&] { return entered->value() == 2; }, "the late call to start"));
  ASSERT_TRUE(late.wait_until([&] { return late.goaways().size() == 2; }, "the final GOAWAY"));
  EXPECT_EQ(late.goaways()[0].last_stream_id, 0x7fffffff);
  EXPECT_EQ(late.goaways()[1].last_stream_id, after_notice);

  // A connection with nothing open closes; the others wait for their streams.
  ASSERT_TRUE(idle.wait_peer_closed());
  EXPECT_FALSE(busy.peer_closed());
  EXPECT_FALSE(late.peer_closed());

  release.cancel();
  for (auto [client, id] : {std::pair{&busy, slow}, std::pair{&late, after_notice}}) {
    ASSERT_TRUE(client->wait_closed(id));
    EXPECT_EQ(client->stream(id).data, "finished");
    EXPECT_EQ(client->stream(id).trailer("grpc-status"), "0");
    ASSERT_TRUE(client->wait_peer_closed());
  }
  EXPECT_TRUE(connections_ended());
}

TEST_F(Http2ConnectionTest, UnfinishedResponseIsResetWithInternalError) {
  start([](ServerCall& call) -> asio::awaitable<void> {
    const std::string& path = call.request().path;
    if (path == "/throw") throw Error("handler failed");
    if (path == "/partial") {
      ResponseHead head{200, {}};
      co_await call.send_head(std::move(head), false);
      co_await call.send_data("part");
    }
  });

  const char* const cases[] = {"/return", "/throw", "/partial"};
  H2Client client(port());
  for (const char* path : cases) {
    SCOPED_TRACE(path);
    const std::int32_t id = client.start_request(H2Client::post(path), true);
    ASSERT_TRUE(client.wait_closed(id));
    EXPECT_EQ(client.stream(id).reset_code, kInternalError);
    EXPECT_EQ(client.stream(id).close_code, kInternalError);
    EXPECT_FALSE(client.stream(id).ended);
  }
}

// nghttp2 sends no header block past 64 KiB. Such a head or trailer section resets its stream
// instead of leaving the client waiting, with one warning per connection however many streams
// it hits.
TEST_F(Http2ConnectionTest, HeaderBlockTooLargeToSendResetsItsStream) {
  kovra::testing::CapturedLog log("warn");
  start([](ServerCall& call) -> asio::awaitable<void> {
    const std::string& path = call.request().path;
    http::Fields big{{"x-big", std::string(70'000, 'v')}};
    if (path == "/trailers-only") {
      co_await call.send_head(ResponseHead{200, std::move(big)}, true);
      co_return;
    }
    const bool big_head = path == "/head";
    co_await call.send_head(ResponseHead{200, big_head ? std::move(big) : http::Fields{}}, false);
    co_await call.send_data("x");
    http::Fields trailers{{"grpc-status", "0"}};
    co_await call.send_trailers(big_head ? std::move(trailers) : std::move(big));
  });

  const struct {
    const char* path;
    const char* status;  // of the head the client got; empty: none
  } cases[] = {
      {"/trailers-only", ""},
      {"/head", ""},
      {"/trailers", "200"},
  };
  const auto warnings = [&] {
    std::size_t count = 0;
    for (const std::string& line : log.lines()) {
      if (line.find("HTTP/2 response header block not sent") != std::string::npos) ++count;
    }
    return count;
  };
  for (int connection = 1; connection <= 2; ++connection) {
    SCOPED_TRACE(connection);
    H2Client client(port());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      const std::int32_t id = client.start_request(H2Client::post(c.path), true);
      ASSERT_TRUE(client.wait_closed(id));
      const H2Client::Stream& stream = client.stream(id);
      EXPECT_EQ(stream.reset_code, kInternalError);
      EXPECT_EQ(stream.header(":status"), c.status);
      EXPECT_TRUE(stream.trailers.empty());
      EXPECT_FALSE(stream.ended);
    }
    // The connection goes on serving.
    const std::int32_t after = client.start_request(H2Client::post("/trailers-only"), true);
    ASSERT_TRUE(client.wait_closed(after));
    EXPECT_TRUE(client.goaways().empty());
    EXPECT_EQ(warnings(), static_cast<std::size_t>(connection)) << log.text();
  }
}

TEST_F(Http2ConnectionTest, ProtocolErrorEndsTheConnectionWithGoaway) {
  start([](ServerCall& call) -> asio::awaitable<void> { co_await answer(call, "ok"); });

  const struct {
    const char* name;
    std::string frame;
    std::uint32_t error;
  } cases[] = {
      // DATA must belong to a stream.
      {"DATA on stream 0", std::string("\x00\x00\x01\x00\x00\x00\x00\x00\x00x", 10),
       kProtocolError},
      // Larger than the default SETTINGS_MAX_FRAME_SIZE (16384).
      {"an oversized frame",
       std::string("\x00\x40\x01\x00\x00\x00\x00\x00\x01", 9) + std::string(16385, 'x'),
       kFrameSizeError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H2Client client(port());
    const std::int32_t id = client.start_request(H2Client::post("/before"), true);
    ASSERT_TRUE(client.wait_closed(id));
    client.send_raw(c.frame);
    ASSERT_TRUE(client.wait_until([&] { return !client.goaways().empty(); }, "a GOAWAY"));
    EXPECT_EQ(client.goaways().back().error_code, c.error);
    EXPECT_EQ(client.goaways().back().last_stream_id, id);
    ASSERT_TRUE(client.wait_peer_closed());
  }
  EXPECT_TRUE(connections_ended());
}

TEST_F(Http2ConnectionTest, PeerWithoutThePrefaceIsClosed) {
  auto calls = std::make_shared<Counter>();
  start([calls](ServerCall& call) -> asio::awaitable<void> {
    calls->add();
    co_await answer(call, "ok");
  });

  testing::RawTcpClient peer(port());
  ASSERT_TRUE(peer.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(peer.read_until_closed().has_value());
  EXPECT_TRUE(connections_ended());
  EXPECT_EQ(calls->value(), 0);
}

}  // namespace
}  // namespace kovra::gateway::http
