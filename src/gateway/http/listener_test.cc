#include "gateway/http/listener.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "testing/async.h"
#include "testing/captured_log.h"
#include "testing/h2_client.h"
#include "testing/h2_frames.h"
#include "util/async.h"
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

const tcp::endpoint kLoopback(asio::ip::address_v4::loopback(), 0);
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// A client's SETTINGS frame: empty, on stream 0.
const std::string kEmptySettings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
// The server's: SETTINGS_MAX_CONCURRENT_STREAMS 8192 and SETTINGS_MAX_HEADER_LIST_SIZE 16384,
// the defaults.
const std::string kServerSettings(
    "\x00\x00\x0c\x04\x00\x00\x00\x00\x00"
    "\x00\x03\x00\x00\x20\x00"
    "\x00\x06\x00\x00\x40\x00",
    21);

// Records the HTTP version of every call and answers it with a small gRPC-style response.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<HttpVersion> versions;

  // Whether `count` calls have arrived within `limit`.
  bool wait_for_calls(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return versions.size() >= count; });
  }

  CallHandler handler(std::shared_ptr<util::CancellationToken> hold = nullptr) {
    return [this, hold](ServerCall& call) -> asio::awaitable<void> {
      {
        std::lock_guard lock(mutex);
        versions.push_back(call.request().version);
      }
      changed.notify_all();
      if (hold && call.request().path == "/hold") co_await hold->cancelled();
      for (;;) {
        BodyChunk chunk = co_await call.read();
        if (chunk.end) break;
      }
      ResponseHead head{200, {{"content-type", "text/plain"}}};
      co_await call.send_head(std::move(head), false);
      co_await call.send_data("hello");
      co_await call.finish();
    };
  }

  std::vector<HttpVersion> seen() {
    std::lock_guard lock(mutex);
    return versions;
  }
};

class ListenerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    shutdown_.cancel();
    EXPECT_TRUE(serve_returned());
  }

  void start(CallHandler handler, Limits limits = {},
             std::shared_ptr<util::AsyncSemaphore> shared_slots = nullptr) {
    listener_.emplace(Listener::bind(runtime_.executor(), kLoopback));
    port_ = listener_->local_endpoint().port();
    serve_ = runtime_.spawn(
        listener_->serve(std::move(handler), shutdown_, limits, std::move(shared_slots)),
        "listener");
  }

  // Whether serve() returned (bounded).
  bool serve_returned() {
    if (!serve_.valid()) return true;
    auto join = [](util::Task task) -> asio::awaitable<void> { co_await task.join(); };
    try {
      testing::run_bounded(runtime_, join(serve_), std::chrono::seconds(10));
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  util::Runtime runtime_{{.threads = 4}};
  util::CancellationToken shutdown_;
  std::optional<Listener> listener_;
  std::uint16_t port_ = 0;
  util::Task serve_;
  Recorder recorder_;
};

TEST_F(ListenerTest, BindFailureGivesThePlatformsText) {
  Listener first = Listener::bind(runtime_.executor(), kLoopback);
  const std::uint16_t taken = first.local_endpoint().port();
  EXPECT_NE(taken, 0);

  const struct {
    const char* name;
    tcp::endpoint endpoint;
    int error;
  } cases[] = {
      {"port in use", tcp::endpoint(asio::ip::address_v4::loopback(), taken), EADDRINUSE},
      // TEST-NET-1: an address of no interface here.
      {"address of another host", tcp::endpoint(asio::ip::make_address_v4("192.0.2.1"), 0),
       EADDRNOTAVAIL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Listener::bind(runtime_.executor(), c.endpoint);
      ADD_FAILURE() << "bind succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), std::strerror(c.error));
    }
  }
}

TEST_F(ListenerTest, TellsTheProtocolByTheFirstBytes) {
  start(recorder_.handler());

  {
    SCOPED_TRACE("HTTP/2 preface");
    H2Client client(port_);
    const std::int32_t id = client.start_request(H2Client::post("/x"), true);
    ASSERT_TRUE(client.wait_closed(id));
    EXPECT_EQ(client.stream(id).data, "hello");
  }
  {
    SCOPED_TRACE("HTTP/2 preface a byte at a time");
    RawTcpClient peer(port_);
    for (char byte : kPreface) ASSERT_TRUE(peer.send(std::string(1, byte)));
    ASSERT_TRUE(peer.send(kEmptySettings));
    EXPECT_TRUE(peer.read_until(kServerSettings).has_value());
  }
  {
    SCOPED_TRACE("HTTP/1.1");
    RawTcpClient peer(port_);
    ASSERT_TRUE(peer.send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    const std::optional<std::string> reply = peer.read_until_closed();
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 200")) << *reply;
    EXPECT_NE(reply->find("hello"), std::string::npos) << *reply;
  }
  {
    SCOPED_TRACE("HTTP/1.1 that starts like the preface");
    RawTcpClient peer(port_);
    ASSERT_TRUE(peer.send("PRI * HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    const std::optional<std::string> reply = peer.read_until_closed();
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 ")) << *reply;
  }
  const std::vector<HttpVersion> versions = recorder_.seen();
  ASSERT_GE(versions.size(), 2u);
  EXPECT_EQ(versions[0], HttpVersion::http2);
  EXPECT_EQ(versions[1], HttpVersion::http1_1);
}

TEST_F(ListenerTest, GarbageClosesItsConnectionAndTheListenerGoesOn) {
  start(recorder_.handler());

  const std::string inputs[] = {
      // The start of a TLS ClientHello.
      std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),
      std::string("\x00\xff\x00\xff garbage\r\n\r\n", 16),
  };
  for (const std::string& input : inputs) {
    RawTcpClient peer(port_);
    ASSERT_TRUE(peer.send(input));
    EXPECT_TRUE(peer.read_until_closed().has_value());
  }
  {
    RawTcpClient silent(port_);  // closes without a word
  }
  H2Client client(port_);
  const std::int32_t id = client.start_request(H2Client::post("/after"), true);
  ASSERT_TRUE(client.wait_closed(id));
  EXPECT_EQ(client.stream(id).data, "hello");
  EXPECT_TRUE(recorder_.seen() == std::vector<HttpVersion>{HttpVersion::http2});
}

TEST_F(ListenerTest, SpreadsConnectionsOverTheLoopsAndKeepsEachOnItsLoop) {
  // Per call: its path, and the loop that ran the handler before and after its awaits.
  struct Seen {
    std::string path;
    std::optional<std::size_t> first_loop;
    std::optional<std::size_t> last_loop;
  };
  std::mutex mutex;
  std::vector<Seen> seen;
  util::Runtime& runtime = runtime_;
  start([&](ServerCall& call) -> asio::awaitable<void> {
    Seen entry{call.request().path, runtime.current_loop(), std::nullopt};
    for (;;) {
      BodyChunk chunk = co_await call.read();
      if (chunk.end) break;
    }
    co_await call.send_head(ResponseHead{200, {}}, false);
    co_await call.send_data("ok");
    entry.last_loop = runtime.current_loop();
    {
      std::lock_guard lock(mutex);
      seen.push_back(std::move(entry));
    }
    co_await call.finish();
  });

  constexpr int kConnections = 8;  // two for each of the four loops
  constexpr int kStreams = 3;
  std::vector<std::unique_ptr<H2Client>> clients;
  std::vector<std::vector<std::int32_t>> streams(kConnections);
  for (int c = 0; c < kConnections; ++c) {
    clients.push_back(std::make_unique<H2Client>(port_));
    for (int s = 0; s < kStreams; ++s) {
      const std::string path = "/c" + std::to_string(c);
      const std::int32_t id = clients.back()->start_request(H2Client::post(path), false);
      clients.back()->send_data(id, "body", true);
      streams[c].push_back(id);
    }
  }
  for (int c = 0; c < kConnections; ++c) {
    for (const std::int32_t id : streams[c]) {
      ASSERT_TRUE(clients[c]->wait_closed(id));
      EXPECT_EQ(clients[c]->stream(id).data, "ok");
    }
  }

  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kConnections * kStreams));
  std::vector<std::optional<std::size_t>> loop_of(kConnections);
  std::vector<bool> used(runtime_.loop_count(), false);
  for (const Seen& call : seen) {
    SCOPED_TRACE(call.path);
    ASSERT_TRUE(call.first_loop.has_value());
    EXPECT_EQ(call.last_loop, call.first_loop);
    const int c = std::stoi(call.path.substr(2));
    if (!loop_of[c]) loop_of[c] = call.first_loop;
    EXPECT_EQ(call.first_loop, loop_of[c]) << "calls of one connection on two loops";
    used[*call.first_loop] = true;
  }
  EXPECT_TRUE(std::all_of(used.begin(), used.end(), [](bool u) { return u; }))
      << "a loop got no connection";
}

TEST_F(ListenerTest, ShutdownStopsAcceptingAndWaitsForEveryConnection) {
  auto hold = std::make_shared<util::CancellationToken>();
  start(recorder_.handler(hold));

  H2Client busy(port_);
  const std::int32_t id = busy.start_request(H2Client::post("/hold"), true);
  ASSERT_TRUE(busy.wait_until([&] { return recorder_.seen().size() == 1; }, "the call"));
  RawTcpClient silent(port_);        // has not said anything yet
  RawTcpClient half_preface(port_);  // has not said enough to tell
  ASSERT_TRUE(half_preface.send(kPreface.substr(0, 10)));

  shutdown_.cancel();
  EXPECT_TRUE(silent.read_until_closed().has_value());
  EXPECT_TRUE(half_preface.read_until_closed().has_value());
  // The listening socket is closed: new connections are refused.
  EXPECT_THROW(RawTcpClient late(port_), std::runtime_error);
  ASSERT_TRUE(busy.wait_until([&] { return busy.goaways().size() == 2; }, "the final GOAWAY"));
  EXPECT_FALSE(serve_.done());  // the busy connection still has its stream

  hold->cancel();
  ASSERT_TRUE(busy.wait_closed(id));
  EXPECT_EQ(busy.stream(id).data, "hello");
  ASSERT_TRUE(busy.wait_peer_closed());
  EXPECT_TRUE(serve_returned());
}

TEST_F(ListenerTest, AtTheConnectionBoundAcceptingWaitsUntilOneCloses) {
  auto hold = std::make_shared<util::CancellationToken>();
  start(recorder_.handler(hold), Limits{.max_connections = 2});
  const std::string held = "GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  auto first = std::make_unique<RawTcpClient>(port_);
  RawTcpClient second(port_);
  ASSERT_TRUE(first->send(held));
  ASSERT_TRUE(second.send(held));
  ASSERT_TRUE(recorder_.wait_for_calls(2, std::chrono::seconds(10)));

  // The kernel completes the third connection, but the listener does not take it yet.
  RawTcpClient third(port_);
  ASSERT_TRUE(third.send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  EXPECT_FALSE(recorder_.wait_for_calls(3, std::chrono::milliseconds(300)));

  // One closes: its call is aborted, its place goes to the third.
  first.reset();
  const std::optional<std::string> reply = third.read_until_closed();
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->starts_with("HTTP/1.1 200")) << *reply;
  hold->cancel();
}

// Idle connections cannot keep callers out: at the bound, a new caller takes the place of the
// connection idle longest, HTTP/2 (GOAWAY NO_ERROR) or HTTP/1.1 between requests (closed).
TEST_F(ListenerTest, AtTheConnectionBoundTheLongestIdleMakesRoom) {
  start(recorder_.handler(), Limits{.max_connections = 2});
  const std::string request = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string_view last_chunk = "0\r\n\r\n";
  RawTcpClient h2_idle(port_);
  ASSERT_TRUE(h2_idle.send(std::string(kPreface) + kEmptySettings));
  ASSERT_TRUE(h2_idle.read_until(kServerSettings).has_value());
  RawTcpClient h1_idle(port_);
  ASSERT_TRUE(h1_idle.send(request));
  ASSERT_TRUE(h1_idle.read_until(last_chunk).has_value());

  // Within the bounded wait, far below the idle time-out.
  RawTcpClient third(port_);
  ASSERT_TRUE(third.send(request));
  ASSERT_TRUE(third.read_until(last_chunk).has_value());
  const std::optional<std::string> h2_received = h2_idle.read_until_closed();
  ASSERT_TRUE(h2_received.has_value());
  const std::vector<h2::Frame> h2_received_frames = h2::parse(*h2_received);
  const h2::Frame* goaway = h2::find(h2_received_frames, h2::kGoaway, 0);
  ASSERT_NE(goaway, nullptr);
  EXPECT_EQ(goaway->error_code(), 0u);  // NO_ERROR
  EXPECT_FALSE(h1_idle.peer_closed());

  // Now the HTTP/1.1 connection is the one idle longest.
  RawTcpClient fourth(port_);
  ASSERT_TRUE(fourth.send(request));
  ASSERT_TRUE(fourth.read_until(last_chunk).has_value());
  const std::optional<std::string> h1_received = h1_idle.read_until_closed();
  ASSERT_TRUE(h1_received.has_value());
  EXPECT_FALSE(third.peer_closed());
  EXPECT_EQ(recorder_.seen().size(), 3u);
}

// Connections whose first bytes or request head are still arriving cannot keep callers out until
// the head time-out: at the bound each new caller takes the place of one of them, before any
// connection that is merely idle after its calls.
TEST_F(ListenerTest, AtTheConnectionBoundAnArrivingHeadMakesRoom) {
  start(recorder_.handler(), Limits{.max_connections = 4, .head_timeout = std::chrono::minutes(5)});
  const std::string request = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string_view last_chunk = "0\r\n\r\n";
  RawTcpClient silent(port_);
  RawTcpClient h1_head(port_);
  ASSERT_TRUE(h1_head.send("GET /x HTTP/1.1\r\nHost: 127."));
  RawTcpClient h2_head(port_);
  ASSERT_TRUE(h2_head.send(std::string(kPreface) + kEmptySettings));
  ASSERT_TRUE(h2_head.read_until(kServerSettings).has_value());
  ASSERT_TRUE(h2_head.send(h2::headers(1, h2::request_block("/x"), false, false)));
  // Idle after its call, and later than the others began (were the HTTP/2 head not read yet,
  // that connection would be the one idle longest).
  RawTcpClient served(port_);
  ASSERT_TRUE(served.send(request));
  ASSERT_TRUE(served.read_until(last_chunk).has_value());

  std::vector<std::unique_ptr<RawTcpClient>> callers;
  for (int i = 0; i < 3; ++i) {
    callers.push_back(std::make_unique<RawTcpClient>(port_));
    ASSERT_TRUE(callers.back()->send(request));
    ASSERT_TRUE(callers.back()->read_until(last_chunk).has_value()) << "caller " << i;
  }
  for (RawTcpClient* held : {&silent, &h1_head, &h2_head}) {
    EXPECT_TRUE(held->read_until_closed().has_value());
  }
  EXPECT_FALSE(served.peer_closed());
  EXPECT_EQ(recorder_.seen().size(), 4u);
}

// Stands in for the credential check: a call that carries "authorization: ok" passes it.
CallHandler authenticating(CallHandler inner) {
  return [inner = std::move(inner)](ServerCall& call) -> asio::awaitable<void> {
    if (call.request().headers.first("authorization") == "ok") call.mark_authenticated();
    co_await inner(call);
  };
}

// The places kept for connections that have authenticated: unauthenticated ones, whatever they
// hold, never take them, and an authenticated connection idle between its calls keeps its place
// while unauthenticated ones come and go.
TEST_F(ListenerTest, UnauthenticatedConnectionsLeaveTheReserveToAuthenticatedOnes) {
  const std::string honest_call = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: ok\r\n\r\n";
  const std::string hostile_call = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string held_call = "GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string_view last_chunk = "0\r\n\r\n";
  struct Case {
    const char* name;
    std::size_t reserved;
    // An unauthenticated connection idle after its call, begun after the honest one: at the
    // bound, the one to give way instead of the honest connection idle longer.
    bool idle_hostile;
    bool honest_http2;
  };
  const Case cases[] = {
      {"the port full", 1, true, false},
      {"the port full, the honest caller on HTTP/2", 1, true, true},
      {"a place free, but only in the reserve", 2, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hold = std::make_shared<util::CancellationToken>();
    Recorder recorder;
    shutdown_ = util::CancellationToken();
    start(authenticating(recorder.handler(hold)),
          Limits{.max_connections = 4, .reserved_authenticated_connections = c.reserved});
    // The honest caller: a call with its credentials, then, later, another on its connection.
    std::optional<RawTcpClient> h1;
    std::optional<H2Client> h2;
    int honest_calls = 0;
    const auto honest = [&] {
      ++honest_calls;
      if (c.honest_http2) {
        const std::int32_t id =
            h2->start_request(H2Client::post("/x", {{"authorization", "ok"}}), true);
        return h2->wait_closed(id) && h2->stream(id).header(":status") == "200";
      }
      if (!h1->send(honest_call)) return false;
      const auto answers = [&](std::string_view received) {
        int found = 0;
        for (std::size_t at = received.find(last_chunk); at != std::string_view::npos;
             at = received.find(last_chunk, at + last_chunk.size())) {
          ++found;
        }
        return found == honest_calls;
      };
      return h1->read_until(answers, "the honest answer").has_value();
    };
    if (c.honest_http2) {
      h2.emplace(port_);
    } else {
      h1.emplace(port_);
    }
    ASSERT_TRUE(honest());
    std::optional<RawTcpClient> idle_hostile;
    if (c.idle_hostile) {
      idle_hostile.emplace(port_);
      ASSERT_TRUE(idle_hostile->send(hostile_call));
      ASSERT_TRUE(idle_hostile->read_until(last_chunk).has_value());
    }
    // Unauthenticated calls that go on: these connections cannot be closed for anyone.
    std::vector<std::unique_ptr<RawTcpClient>> held;
    for (int i = 0; i < 2; ++i) {
      held.push_back(std::make_unique<RawTcpClient>(port_));
      ASSERT_TRUE(held.back()->send(held_call));
    }
    ASSERT_TRUE(recorder.wait_for_calls(c.idle_hostile ? 4 : 3, std::chrono::seconds(10)));

    RawTcpClient newcomer(port_);
    ASSERT_TRUE(newcomer.send(hostile_call));
    if (c.idle_hostile) {
      // It takes the place of the other unauthenticated one.
      ASSERT_TRUE(newcomer.read_until(last_chunk).has_value());
      EXPECT_TRUE(idle_hostile->read_until_closed().has_value());
    } else {
      const std::optional<std::string> refused = newcomer.read_until_closed();
      ASSERT_TRUE(refused.has_value());
      EXPECT_EQ(*refused, "");
    }
    // The honest caller's connection still serves it.
    EXPECT_TRUE(honest());
    hold->cancel();
    shutdown_.cancel();
    ASSERT_TRUE(serve_returned());
  }
}

// One peer address holds at most its bound of connections, whatever the port's bound: one more is
// closed at once, and a place is given back when one of them closes.
TEST_F(ListenerTest, OnePeerAddressHoldsAtMostItsBoundOfConnections) {
  start(recorder_.handler(), Limits{.max_connections = 10, .max_connections_per_peer = 2});
  const std::string request = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string_view last_chunk = "0\r\n\r\n";
  auto first = std::make_unique<RawTcpClient>(port_);
  RawTcpClient second(port_);
  for (RawTcpClient* client : {first.get(), &second}) {
    ASSERT_TRUE(client->send(request));
    ASSERT_TRUE(client->read_until(last_chunk).has_value());
  }
  RawTcpClient third(port_);
  const std::optional<std::string> refused = third.read_until_closed();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, "");

  first.reset();
  // The first's place comes back once the server has seen it close; a bounded number of tries.
  bool served = false;
  for (int attempt = 0; attempt < 100 && !served; ++attempt) {
    RawTcpClient next(port_);
    if (!next.send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) continue;
    const std::optional<std::string> reply = next.read_until_closed();
    served = reply.has_value() && reply->starts_with("HTTP/1.1 200");
  }
  EXPECT_TRUE(served);
  EXPECT_FALSE(second.peer_closed());
}

// Two ports drawing on one count of connections (the node's descriptors) hold no more together.
TEST_F(ListenerTest, PortsThatShareConnectionSlotsStayWithinThemTogether) {
  auto hold = std::make_shared<util::CancellationToken>();
  auto shared = std::make_shared<util::AsyncSemaphore>(1);
  start(recorder_.handler(hold), Limits{.max_connections = 10}, shared);
  Listener other = Listener::bind(runtime_.executor(), kLoopback);
  const std::uint16_t other_port = other.local_endpoint().port();
  util::CancellationToken other_shutdown;
  util::Task other_serve = runtime_.spawn(
      other.serve(recorder_.handler(), other_shutdown, Limits{.max_connections = 10}, shared),
      "other listener");

  auto first = std::make_unique<RawTcpClient>(port_);
  ASSERT_TRUE(first->send("GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(recorder_.wait_for_calls(1, std::chrono::seconds(10)));
  RawTcpClient second(other_port);
  ASSERT_TRUE(second.send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  EXPECT_FALSE(recorder_.wait_for_calls(2, std::chrono::milliseconds(300)));

  first.reset();  // its slot goes to the other port's connection
  const std::optional<std::string> reply = second.read_until_closed();
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->starts_with("HTTP/1.1 200")) << *reply;
  hold->cancel();
  other_shutdown.cancel();
  auto join = [](util::Task task) -> asio::awaitable<void> { co_await task.join(); };
  testing::run_bounded(runtime_, join(other_serve), std::chrono::seconds(10));
}

// Connections that each stay within their own buffer bound cannot together hold more than the
// port's: the body that would pass it fails, and the port takes bodies again once the held one
// is given back.
TEST_F(ListenerTest, TheBodiesAllConnectionsHoldAreBoundedPerPort) {
  constexpr std::size_t kBody = 60 * 1024;
  struct Held {
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
  };
  auto held = std::make_shared<Held>();
  auto release = std::make_shared<util::CancellationToken>();
  CallHandler handler = [held, release](ServerCall& call) -> asio::awaitable<void> {
    std::vector<BodyChunk> kept;  // the chunks' leases keep their bytes counted
    std::size_t received = 0;
    bool failed = false;
    try {
      for (;;) {
        BodyChunk chunk = co_await call.read();
        received += chunk.data.size();
        const bool end = chunk.end;
        kept.push_back(std::move(chunk));
        if (end) break;
      }
    } catch (const BodyError&) {
      failed = true;
    }
    if (call.request().path == "/hold") {
      {
        std::lock_guard lock(held->mutex);
        held->holding = true;
      }
      held->changed.notify_all();
      co_await release->cancelled();
    }
    ResponseHead head{failed ? 413u : 200u, {{"content-type", "text/plain"}}};
    co_await call.send_head(std::move(head), false);
    co_await call.send_data(std::to_string(received));
    co_await call.finish();
  };
  start(handler, Limits{.max_connection_buffer = 64 * 1024, .max_port_buffer = 96 * 1024});
  const auto post = [](std::string_view path) {
    return "POST " + std::string(path) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(kBody) +
           "\r\nConnection: close\r\n\r\n" + std::string(kBody, 'b');
  };

  RawTcpClient holder(port_);
  ASSERT_TRUE(holder.send(post("/hold")));
  {
    std::unique_lock lock(held->mutex);
    ASSERT_TRUE(
        held->changed.wait_for(lock, std::chrono::seconds(10), [&] { return held->holding; }));
  }
  RawTcpClient refused(port_);
  ASSERT_TRUE(refused.send(post("/x")));
  const std::optional<std::string> refusal = refused.read_until_closed();
  ASSERT_TRUE(refusal.has_value());
  EXPECT_FALSE(refusal->starts_with("HTTP/1.1 200")) << *refusal;

  release->cancel();
  const std::optional<std::string> holder_reply = holder.read_until_closed();
  ASSERT_TRUE(holder_reply.has_value());
  EXPECT_TRUE(holder_reply->starts_with("HTTP/1.1 200")) << *holder_reply;
  RawTcpClient later(port_);
  ASSERT_TRUE(later.send(post("/x")));
  const std::optional<std::string> reply = later.read_until_closed();
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->starts_with("HTTP/1.1 200")) << *reply;
}

// The body time-out is a deadline for the whole body: a peer that sends a byte now and then,
// each well within the time-out of the one before, cannot keep a call waiting past it. Over
// HTTP/1.1 the connection closes; over HTTP/2 the stream is reset.
TEST_F(ListenerTest, TheBodyTimeOutBoundsTheWholeBody) {
  const auto body_timeout = std::chrono::milliseconds(400);
  const auto gap = std::chrono::milliseconds(100);
  constexpr int kBytes = 12;  // 1.2 s in all, three times the time-out
  start(recorder_.handler(), Limits{.body_timeout = body_timeout});

  RawTcpClient http1(port_);
  ASSERT_TRUE(http1.send("POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                         std::to_string(kBytes) + "\r\nConnection: close\r\n\r\n"));
  for (int i = 0; i < kBytes && http1.send("b"); ++i) std::this_thread::sleep_for(gap);
  const std::optional<std::string> reply = http1.read_until_closed();
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(reply->starts_with("HTTP/1.1 200")) << *reply;

  H2Client http2(port_);
  const std::int32_t id = http2.start_request(H2Client::post("/x"), false);
  for (int i = 0; i < kBytes; ++i) {
    http2.send_data(id, "b", i + 1 == kBytes);
    std::this_thread::sleep_for(gap);
  }
  ASSERT_TRUE(http2.wait_closed(id));
  EXPECT_NE(http2.stream(id).header(":status"), "200");
  EXPECT_EQ(http2.stream(id).reset_code, 8u);  // CANCEL
}

TEST_F(ListenerTest, ConnectionThatSaysNothingIsClosedAtTheHeadTimeOut) {
  start(recorder_.handler(), Limits{.head_timeout = std::chrono::milliseconds(200)});
  RawTcpClient silent(port_);
  RawTcpClient half_preface(port_);
  ASSERT_TRUE(half_preface.send(kPreface.substr(0, 10)));
  EXPECT_EQ(silent.read_until_closed(), "");
  EXPECT_EQ(half_preface.read_until_closed(), "");
  EXPECT_TRUE(recorder_.seen().empty());
}

// An HTTP/2 handshake is part of the connection's head: the client's SETTINGS frame must follow
// its preface within the head time-out. After it, the connection serves as ever, and only the
// idle time-out closes it once it has no stream.
TEST_F(ListenerTest, HandshakeWithoutClientSettingsIsClosedAtTheHeadTimeOut) {
  start(recorder_.handler(), Limits{.head_timeout = std::chrono::milliseconds(200),
                                    .idle_timeout = std::chrono::milliseconds(1500)});
  const std::string handshake = std::string(kPreface) + kEmptySettings;
  const struct {
    const char* name;
    std::string sent;
    std::uint32_t goaway;  // the error code of the GOAWAY before the close
    bool answered;         // stream 1 got its response head
  } cases[] = {
      {"preface only", std::string(kPreface), 11, false},  // ENHANCE_YOUR_CALM
      {"preface and SETTINGS", handshake, 0, false},       // NO_ERROR, idle
      {"preface, SETTINGS and a request", handshake + h2::headers(1, h2::request_block("/x"), true),
       0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawTcpClient peer(port_);
    ASSERT_TRUE(peer.send(c.sent));
    const std::optional<std::string> received = peer.read_until_closed();
    ASSERT_TRUE(received.has_value());
    const std::vector<h2::Frame> frames = h2::parse(*received);
    const h2::Frame* goaway = h2::find(frames, h2::kGoaway, 0);
    ASSERT_NE(goaway, nullptr);
    EXPECT_EQ(goaway->error_code(), c.goaway);
    EXPECT_EQ(h2::find(frames, h2::kHeaders, 1) != nullptr, c.answered);
  }
  EXPECT_TRUE(recorder_.seen() == std::vector<HttpVersion>{HttpVersion::http2});
}

// The highest descriptor number in use.
int highest_descriptor() {
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  return highest;
}

// Out of descriptors, every accept fails until one is free again: a burst of failures, logged
// as its first failure and its count rather than one line each.
TEST_F(ListenerTest, AcceptFailuresAreLoggedOncePerBurst) {
  kovra::testing::CapturedLog log("warn");
  start(recorder_.handler());

  // Each loop sets up its reactor (descriptors of its own) on first use: before the
  // descriptors run out, not while they are.
  for (std::size_t loop = 0; loop < runtime_.loop_count(); ++loop) {
    auto tick = [](asio::any_io_executor executor) -> asio::awaitable<void> {
      asio::steady_timer timer(executor, std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    };
    testing::run_bounded(runtime_, tick(runtime_.loop_executor(loop)));
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The limit bounds descriptor numbers, and a new descriptor takes the lowest free one: fill
  // every gap below the highest, so that exactly one number is left under the limit.
  const int highest = highest_descriptor();
  std::vector<int> fillers;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (fd > highest) {
      ::close(fd);
      break;
    }
    fillers.push_back(fd);
  }
  std::optional<RawTcpClient> waiting;
  {
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(highest) + 2;  // the client's socket takes the last one
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    try {
      waiting.emplace(port_);
    } catch (...) {
    }
    // Reading the log would need a descriptor too: let the accepts fail for a while (the
    // listener retries every 100 ms), then give the descriptors back.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  }
  for (const int fd : fillers) ::close(fd);
  ASSERT_TRUE(waiting.has_value());
  ASSERT_TRUE(waiting->send("GET /y HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  const std::optional<std::string> reply = waiting->read_until_closed();
  ASSERT_TRUE(reply.has_value()) << log.text();
  EXPECT_TRUE(reply->starts_with("HTTP/1.1 200")) << *reply << log.text();

  std::size_t first_lines = 0;
  std::size_t summaries = 0;
  for (const std::string& line : log.lines()) {
    if (line.find("Failed to accept a connection") != std::string::npos) ++first_lines;
    if (line.find("Accepting connections failed repeatedly") != std::string::npos) {
      ++summaries;
      EXPECT_THAT(line, ::testing::HasSubstr("Too many open files"));
    }
  }
  EXPECT_EQ(first_lines, 1u) << log.text();
  EXPECT_EQ(summaries, 1u) << log.text();
}

}  // namespace
}  // namespace kovra::gateway::http
