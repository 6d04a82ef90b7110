// The chat server over loopback TCP: a real HTTP client posts a transcript and reads the reply
// line by line as it streams, against a fake worker on the fake broker.

#include "gateway/servers/chat_server.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "codec/codec.h"
#include "control/keys/resource_key.h"
#include "gateway/filters/browser_access.h"
#include "gateway/streaming/session_stream_hub.h"
#include "kovra/records/records.pb.h"
#include "net/client.h"
#include "testing/async.h"
#include "testing/fake_publisher.h"
#include "testing/fake_store.h"
#include "testing/fake_worker.h"
#include "testing/h2_client.h"
#include "util/base64.h"
#include "util/runtime.h"
#include "util/task.h"
#include "util/time.h"

namespace kovra::gateway {
namespace {

namespace asio = boost::asio;
using net::Client;
using net::Request;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ChatServer : public ::testing::Test {
 protected:
  explicit ChatServer(std::optional<filters::AuthConfig> auth = std::nullopt,
                      http::Limits limits = {}) {
    records::Session session;
    session.set_id("s-1");
    session.set_agent("helper");
    session.set_ns("team");
    session.set_status("IDLE");
    session.set_last_active(util::now_micros());
    store_->put(control::keys::session("team", "helper", "s-1"), codec::encode_to_vec(session));

    auto listener = std::make_shared<http::Listener>(
        testing::run_bounded(runtime_, bind_chat_listener("127.0.0.1:0")));
    port_ = listener->local_endpoint().port();
    auto serve = [](std::shared_ptr<http::Listener> listener, http::CallHandler handler,
                    util::CancellationToken shutdown,
                    http::Limits limits) -> asio::awaitable<void> {
      co_await listener->serve(std::move(handler), std::move(shutdown), limits);
    };
    auto gateway = std::make_shared<const Gateway>(std::move(auth), store_, publisher_, hub_);
    server_ =
        runtime_.spawn(serve(listener, chat::http_ui_router(gateway), shutdown_, limits), "chat");
  }

  // The hub closes after the server: its shard tasks wait on streams of the fake publisher and
  // would otherwise stay parked there past the runtime.
  ~ChatServer() override {
    shutdown_.cancel();
    (void)testing::run_bounded(runtime_, server_.join());
    testing::run_bounded(runtime_, hub_->close());
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  util::Runtime runtime_{util::RuntimeOptions{.threads = 2, .blocking_threads = 2}};
  std::shared_ptr<testing::FakeStore> store_ = std::make_shared<testing::FakeStore>();
  std::shared_ptr<testing::FakePublisher> publisher_ = std::make_shared<testing::FakePublisher>();
  std::shared_ptr<streaming::SessionStreamHub> hub_ =
      std::make_shared<streaming::SessionStreamHub>(publisher_, runtime_.loop_executor(0));
  util::CancellationToken shutdown_;
  util::Task server_;
  std::uint16_t port_ = 0;
};

constexpr std::string_view kRoute = "/v1/ui/ns/team/agents/helper/sessions/s-1";

TEST_F(ChatServer, StreamsTheReplyAsChunkedLines) {
  testing::FakeWorker worker(runtime_, publisher_, [](const events::SessionMessageEvent&) {
    return testing::FakeReply{.events = {testing::part_event(1, "Hi"),
                                         testing::part_event(1, " there"), testing::done_event()}};
  });
  auto exchange = [](std::shared_ptr<Client> client,
                     std::string url) -> asio::awaitable<std::vector<std::string>> {
    Request request{.method = "POST",
                    .url = std::move(url),
                    .headers = {{"Content-Type", "application/json"}},
                    .body = R"({"messages":[{"role":"user","content":"Hello"}]})"};
    net::ResponseStream stream = co_await client->send_streaming(std::move(request));
    std::vector<std::string> seen = {
        std::to_string(stream.status()),
        std::string(stream.header("x-vercel-ai-data-stream").value_or("")),
        std::string(stream.header("content-type").value_or(""))};
    std::string body;
    while (std::optional<std::string> chunk = co_await stream.next_chunk()) body += *chunk;
    seen.push_back(std::move(body));
    co_return seen;
  };
  const auto seen = testing::run_bounded(runtime_, exchange(Client::create(), url(kRoute)));
  EXPECT_THAT(seen, ElementsAre("200", "v1", "text/plain; charset=utf-8",
                                "f:{\"messageId\":\"reply-1\"}\n0:\"Hi\"\n0:\" there\"\n"
                                "e:{\"finishReason\":\"stop\",\"isContinued\":false}\n"
                                "d:{\"finishReason\":\"stop\"}\n"));
}

TEST_F(ChatServer, AnswersOtherMethodsWithoutCorsHeaders) {
  auto exchange = [](std::shared_ptr<Client> client, std::string url,
                     std::string method) -> asio::awaitable<net::Response> {
    co_return co_await client->send(Request{.method = std::move(method), .url = std::move(url)});
  };
  const auto client = Client::create();
  const auto put = testing::run_bounded(runtime_, exchange(client, url(kRoute), "PUT"));
  EXPECT_EQ(put.status, 405);
  EXPECT_FALSE(put.header("access-control-allow-origin"));
  const auto preflight = testing::run_bounded(runtime_, exchange(client, url(kRoute), "OPTIONS"));
  EXPECT_EQ(preflight.status, 405);
  EXPECT_EQ(testing::run_bounded(runtime_, exchange(client, url("/elsewhere"), "GET")).status, 404);
  const auto deleted = testing::run_bounded(runtime_, exchange(client, url(kRoute), "DELETE"));
  EXPECT_EQ(deleted.status, 415);
  EXPECT_EQ(deleted.body, "Expected request with `Content-Type: application/json`");
}

filters::AuthConfig password(std::string value) {
  filters::AuthConfig auth;
  auth.mode = filters::AuthMode::kPassword;
  auth.password = std::move(value);
  return auth;
}

class AuthenticatedChatServer : public ChatServer {
 protected:
  AuthenticatedChatServer() : ChatServer(password("pw")) {}
};

// A caller who may not act on the session is answered from the head alone: the port never holds
// an unauthenticated body, however large it says it is.
TEST_F(AuthenticatedChatServer, RefusesACallerBeforeReadingItsBody) {
  const struct {
    const char* method;
    std::string authorization;
    const char* status;
  } cases[] = {
      {"POST", "", "HTTP/1.1 401"},
      {"POST", "Authorization: Basic " + util::base64::encode("u:wrong") + "\r\n", "HTTP/1.1 401"},
      {"DELETE", "", "HTTP/1.1 401"},
  };
  for (const auto& row : cases) {
    testing::RawTcpClient client(port_);
    // The head announces a body just under the bound and none of it is sent.
    ASSERT_TRUE(client.send(std::string(row.method) + " " + std::string(kRoute) +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                            row.authorization + "Content-Length: 4194303\r\n\r\n"));
    const std::optional<std::string> head = client.read_until("\r\n\r\n");
    ASSERT_TRUE(head.has_value()) << row.method;
    EXPECT_TRUE(head->starts_with(row.status)) << row.method << ": " << *head;
  }
}

// Four places, one of them kept for connections that have authenticated.
class ReservedChatServer : public ChatServer {
 protected:
  ReservedChatServer()
      : ChatServer(password("pw"),
                   http::Limits{.max_connections = 4, .reserved_authenticated_connections = 1}) {}
};

// A caller whose credentials passed keeps its connection between calls while unauthenticated
// callers fill the port: a newcomer at the bound takes the place of an unauthenticated one,
// though the authenticated connection has been idle longest.
TEST_F(ReservedChatServer, AnAuthenticatedConnectionOutlastsUnauthenticatedOnesAtTheBound) {
  const std::string honest_call =
      "DELETE " + std::string(kRoute) +
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nAuthorization: Basic " +
      util::base64::encode("u:pw") + "\r\nContent-Length: 2\r\n\r\n{}";
  const std::string hostile_call =
      "GET " + std::string(kRoute) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // `count` answers of `status` have arrived whole: the 204 has no body, the 401 a chunked one.
  const auto answers = [](std::string_view status, int count) {
    return [status, count](std::string_view received) {
      int found = 0;
      for (std::size_t at = received.find(status); at != std::string_view::npos;
           at = received.find(status, at + status.size())) {
        ++found;
      }
      return found == count &&
             received.ends_with(status.ends_with("204") ? "\r\n\r\n" : "0\r\n\r\n");
    };
  };

  testing::RawTcpClient honest(port_);
  ASSERT_TRUE(honest.send(honest_call));
  ASSERT_TRUE(honest.read_until(answers("HTTP/1.1 204", 1), "the first honest answer"));
  // Unauthenticated callers fill the rest of the port and wait between calls, as the honest one
  // does.
  std::vector<std::unique_ptr<testing::RawTcpClient>> hostile;
  for (int i = 0; i < 3; ++i) {
    hostile.push_back(std::make_unique<testing::RawTcpClient>(port_));
    ASSERT_TRUE(hostile.back()->send(hostile_call));
    ASSERT_TRUE(hostile.back()->read_until(answers("HTTP/1.1 401", 1), "a refusal"));
    // The server counts a connection idle once it waits for the next request, a moment after
    // the answer left: on a busy machine the next caller's answer could come first.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  testing::RawTcpClient newcomer(port_);
  ASSERT_TRUE(newcomer.send(hostile_call));
  ASSERT_TRUE(newcomer.read_until(answers("HTTP/1.1 401", 1), "the newcomer's refusal"));
  // The first unauthenticated connection, idle longest of those, gave way.
  EXPECT_TRUE(hostile.front()->read_until_closed().has_value());
  ASSERT_TRUE(honest.send(honest_call));
  EXPECT_TRUE(honest.read_until(answers("HTTP/1.1 204", 2), "the second honest answer"));
}

// The chat server as node start-up runs it, on loopback, without a credential: pages of
// other origins and requests under other names are refused before the route; the allowed origin
// is answered.
TEST(ChatServerBrowserAccess, WithoutACredentialOtherOriginsAndOtherNamesAreRefused) {
  util::Runtime runtime{util::RuntimeOptions{.threads = 2, .blocking_threads = 1}};
  Gateway gateway(filters::AuthConfig{}, std::make_shared<testing::FakeStore>());
  gateway.cors_allowed_origins = {"https://allowed.example"};
  // Bound here, on a port the kernel picks, and handed over as start-up hands its own.
  http::Listener listener = testing::run_bounded(runtime, bind_chat_listener("127.0.0.1:0"));
  const std::uint16_t port = listener.local_endpoint().port();
  const std::string own = "localhost:" + std::to_string(port);
  util::CancellationToken shutdown;
  util::Task server = runtime.spawn(start_http_ui_server_with_shutdown(
      std::move(gateway), std::move(listener), "127.0.0.1:" + std::to_string(port), shutdown));

  const std::string refused_origin =
      nlohmann::json{{"error", filters::kForeignOriginRefused}}.dump();
  const std::string refused_host = nlohmann::json{{"error", filters::kForeignHostRefused}}.dump();
  const struct {
    const char* name;
    std::string head;
    std::string status;
    std::string body;  // empty: not looked at
  } rows[] = {
      {"page of another origin",
       "POST " + std::string(kRoute) + " HTTP/1.1\r\nHost: " + own +
           "\r\nOrigin: http://127.0.0.2:8000\r\n",
       "HTTP/1.1 403 ", refused_origin},
      {"preflight of another origin",
       "OPTIONS " + std::string(kRoute) + " HTTP/1.1\r\nHost: " + own +
           "\r\nOrigin: http://127.0.0.2:8000\r\nAccess-Control-Request-Method: POST\r\n",
       "HTTP/1.1 403 ", refused_origin},
      {"rebound name",
       "POST " + std::string(kRoute) + " HTTP/1.1\r\nHost: rebind.test:" + std::to_string(port) +
           "\r\nOrigin: http://rebind.test:" + std::to_string(port) + "\r\n",
       "HTTP/1.1 403 ", refused_host},
      // Let through to the route, which wants a JSON body.
      {"own origin",
       "POST " + std::string(kRoute) + " HTTP/1.1\r\nHost: " + own + "\r\nOrigin: http://" + own +
           "\r\n",
       "HTTP/1.1 415 ", ""},
      {"no origin", "POST " + std::string(kRoute) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n",
       "HTTP/1.1 415 ", ""},
      {"preflight of the allowed origin",
       "OPTIONS " + std::string(kRoute) + " HTTP/1.1\r\nHost: " + own +
           "\r\nOrigin: https://allowed.example\r\n"
           "Access-Control-Request-Method: POST\r\n",
       "HTTP/1.1 200 ", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::RawTcpClient client(port);
    ASSERT_TRUE(client.send(row.head + "Content-Length: 0\r\nConnection: close\r\n\r\n"));
    const std::string answer = client.read_until_closed().value_or("");
    EXPECT_THAT(answer, ::testing::StartsWith(row.status)) << answer;
    if (!row.body.empty()) {
      EXPECT_THAT(answer, HasSubstr("content-type: application/json\r\n"));
      EXPECT_THAT(answer, HasSubstr("\r\n" + row.body + "\r\n"));
      EXPECT_THAT(answer, ::testing::Not(HasSubstr("access-control-allow-origin")));
    }
  }
  shutdown.cancel();
  EXPECT_EQ(testing::run_bounded(runtime, server.join()), nullptr);
}

TEST(ChatListener, ResolvesNamesAndReportsWhatCannotBind) {
  util::Runtime runtime{util::RuntimeOptions{.threads = 1, .blocking_threads = 1}};
  const http::Listener named = testing::run_bounded(runtime, bind_chat_listener("localhost:0"));
  EXPECT_TRUE(named.local_endpoint().address().is_loopback());
  const std::uint16_t taken = named.local_endpoint().port();

  const struct {
    std::string addr;
    std::string message;
  } failures[] = {
      {"127.0.0.1", "invalid socket address"},
      {"no-such-host.invalid:80", ""},
      {"127.0.0.1:" + std::to_string(taken), ""},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.addr);
    try {
      (void)testing::run_bounded(runtime, bind_chat_listener(failure.addr));
      ADD_FAILURE() << "bound";
    } catch (const Error& error) {
      EXPECT_THAT(error.message(), HasSubstr(failure.message));
      EXPECT_FALSE(std::string(error.message()).starts_with("Gateway UI"));
    }
  }
}

}  // namespace
}  // namespace kovra::gateway
