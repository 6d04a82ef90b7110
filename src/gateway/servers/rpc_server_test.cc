/*
 * Checks the gRPC server from its address text to its answers to browsers. The RpcServerStart
 * tests use the overload that binds for itself and look at how it ends and, where it fails, at
 * what it printed. The RpcServerBrowserAccess tests bind first to learn the port, spawn the other
 * overload and send it real requests over loopback. There start() has to come before any request,
 * and the destructor cancels and joins the server.
 */
#include "gateway/servers/rpc_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "testing/async.h"
#include "testing/fake_store.h"
#include "testing/h2_client.h"
#include "util/error.h"
#include "util/runtime.h"

namespace kovra::gateway {
namespace {

using ::testing::HasSubstr;

TEST(SocketAddress, ParsesNumericAddressesOnly) {
  struct Case {
    const char* text;
    const char* formatted;  // null: refused
  };
  // The port rows sit at the edges of the range: 0 is accepted, 65536 is one more than
  // std::uint16_t holds. "::1:50051" is refused because nothing marks where the address ends and
  // the port begins.
  const Case cases[] = {
      {"0.0.0.0:50051", "0.0.0.0:50051"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"[::1]:50051", "[::1]:50051"},
      {"[::]:8080", "[::]:8080"},
      {"localhost:50051", nullptr},
      {"example.com:80", nullptr},
      {"127.0.0.1", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:-1", nullptr},
      {"127.0.0.1:+80", nullptr},
      {"::1:50051", nullptr},
      {"[127.0.0.1]:80", nullptr},
      {"[::1]50051", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.formatted == nullptr) {
      EXPECT_THROW(parse_socket_address(c.text), Error);
    } else {
      // Formatting the parsed endpoint tests both functions at once, brackets included.
      EXPECT_EQ(format_socket_address(parse_socket_address(c.text)), c.formatted);
    }
  }
}

class RpcServerStart : public ::testing::Test {
 protected:
  Gateway gateway() const { return Gateway(std::nullopt, std::make_shared<testing::FakeStore>()); }

  // Runs the server on `addr` and gives what it printed and the error it ended with.
  std::pair<std::string, std::string> start(const std::string& addr) {
    // Nothing cancels this token, so start() suits only addresses whose server ends by itself with
    // an error.
    util::CancellationToken shutdown;
    ::testing::internal::CaptureStdout();
    std::string error;
    try {
      testing::run_bounded(runtime_, start_rpc_server_with_shutdown(gateway(), addr, shutdown));
    } catch (const Error& e) {
      // Kept rather than passed on, so that the capture is closed below: gtest allows one stdout
      // capture at a time.
      error = e.what();
    }
    return {::testing::internal::GetCapturedStdout(), error};
  }

  util::Runtime runtime_{util::RuntimeOptions{.threads = 2}};
};

// Parsing comes before the bind and the notice, so a bad address leaves stdout empty.
TEST_F(RpcServerStart, AHostNameFailsBeforeAnythingIsPrinted) {
  const auto [printed, error] = start("localhost:50051");
  EXPECT_EQ(printed, "");
  EXPECT_THAT(error, ::testing::HasSubstr("invalid socket address syntax"));
}

// The port is said to listen only once it is bound.
TEST_F(RpcServerStart, AnOccupiedPortFailsBeforeTheListeningLine) {
  boost::asio::io_context io;
  // This constructor opens, binds and listens, so the port stays occupied as long as `taken`
  // lives. No connection is accepted, so `io` need not run.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string addr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  const auto [printed, error] = start(addr);
  EXPECT_EQ(printed, "");
  EXPECT_THAT(error, ::testing::StartsWith("gRPC server failed: "));
}

TEST_F(RpcServerStart, EndsCleanlyWhenShutDown) {
  util::CancellationToken shutdown;
  util::Task server =
      runtime_.spawn(start_rpc_server_with_shutdown(gateway(), "127.0.0.1:0", shutdown));
  // Nothing waits for the server to listen first, so the cancellation may land before or after the
  // bind, and the task has to end without an error either way.
  shutdown.cancel();
  EXPECT_EQ(testing::run_bounded(runtime_, server.join()), nullptr);
}

// The port's answers to browsers, by credential, on both HTTP versions.
class RpcServerBrowserAccess : public ::testing::Test {
 protected:
  void start(std::optional<filters::AuthConfig> auth) {
    Gateway gateway(std::move(auth), std::make_shared<testing::FakeStore>());
    gateway.cors_allowed_origins = {"https://allowed.example"};
    // Bound here, on a port the kernel picks, and handed over as start-up hands its own.
    http::Listener listener =
        http::Listener::bind(runtime_.executor(), parse_socket_address("127.0.0.1:0"));
    // Read before the listener is moved into the server below.
    port_ = listener.local_endpoint().port();
    ::testing::internal::CaptureStdout();
    server_ = runtime_.spawn(start_rpc_server_with_shutdown(
        std::move(gateway), std::move(listener), "127.0.0.1:" + std::to_string(port_), shutdown_));
    ASSERT_TRUE(testing::connects_within(port_, std::chrono::seconds(10)));
    (void)::testing::internal::GetCapturedStdout();
  }

  // Runs before the members are destroyed, so the runtime is still there to finish the server. A
  // test that spawned no server has no task to join.
  ~RpcServerBrowserAccess() override {
    shutdown_.cancel();
    if (server_.valid()) EXPECT_EQ(testing::run_bounded(runtime_, server_.join()), nullptr);
  }

  // An HTTP/2 gRPC call of ListNamespaces under `authority`, with `origin` unless empty.
  testing::H2Client::Stream h2_call(const std::string& authority, const std::string& origin) {
    testing::H2Client client(port_);
    testing::H2Client::Fields fields = {{":method", "POST"},
                                        {":scheme", "http"},
                                        {":path", "/kovra.gateway.GatewayService/ListNamespaces"},
                                        {":authority", authority},
                                        {"content-type", "application/grpc"},
                                        {"te", "trailers"}};
    if (!origin.empty()) fields.emplace_back("origin", origin);
    const std::int32_t id = client.start_request(fields, false);
    // An empty message in gRPC framing: one flag byte for "not compressed" and a four-byte length
    // of 0.
    client.send_data(id, std::string(5, '\0'), true);
    EXPECT_TRUE(client.wait_closed(id));
    // Returned by value, since the client goes away with this call.
    return client.stream(id);
  }

  // The whole HTTP/1.1 answer to `request`, sent with "Connection: close".
  std::string h1_exchange(const std::string& request) {
    testing::RawTcpClient client(port_);
    EXPECT_TRUE(client.send(request));
    // A failed read becomes an empty text, which the StartsWith checks of the tests turn down.
    return client.read_until_closed().value_or("");
  }

  util::Runtime runtime_{util::RuntimeOptions{.threads = 2}};
  util::CancellationToken shutdown_;
  util::Task server_;
  std::uint16_t port_ = 0;
};

TEST_F(RpcServerBrowserAccess, WithoutACredentialOtherOriginsAndOtherNamesAreRefused) {
  start(std::nullopt);
  // The ASSERT in start() leaves only start() itself, so the test has to stop here or it would go
  // on without a reachable server.
  if (HasFatalFailure()) return;
  const std::string address = "127.0.0.1:" + std::to_string(port_);
  // The origin and the host are varied separately. In the last row the two agree, as they do for a
  // page whose own name was pointed at loopback, so comparing them with each other would let it
  // through; the host itself has to be checked.
  const struct {
    const char* name;
    std::string authority;
    std::string origin;
    bool refused;
  } rows[] = {
      {"no origin", address, "", false},
      {"own origin", address, "http://" + address, false},
      {"localhost", "localhost:" + std::to_string(port_), "", false},
      {"allowed origin", address, "https://allowed.example", false},
      {"page of another origin", address, "http://127.0.0.2:8000", true},
      {"rebound name", "rebind.test:" + std::to_string(port_), "", true},
      {"rebound name, its own origin", "rebind.test:" + std::to_string(port_),
       "http://rebind.test:" + std::to_string(port_), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row goes out as plain gRPC over HTTP/2 and as gRPC-web over HTTP/1.1, and both must get
    // the same verdict.
    const testing::H2Client::Stream h2 = h2_call(row.authority, row.origin);
    std::string h1_request =
        "POST /kovra.gateway.GatewayService/ListNamespaces HTTP/1.1\r\nHost: " + row.authority +
        "\r\nContent-Type: application/grpc-web+proto\r\nConnection: close\r\n";
    if (!row.origin.empty()) h1_request += "Origin: " + row.origin + "\r\n";
    // The body is built with an explicit length of 5, matching Content-Length, because a literal
    // would end at its first zero byte.
    h1_request += "Content-Length: 5\r\n\r\n" + std::string(5, '\0');
    const std::string h1 = h1_exchange(h1_request);
    if (row.refused) {
      EXPECT_EQ(h2.header(":status"), "403");
      // A trailers-only answer: its head ends the stream, so the status is read with header(),
      // where the accepted rows use trailer(). Status 7 is PERMISSION_DENIED.
      EXPECT_TRUE(h2.headers_ended_stream);
      EXPECT_EQ(h2.header("grpc-status"), "7");
      // grpc-message travels percent-encoded, so the space is matched as %20.
      EXPECT_THAT(h2.header("grpc-message"), HasSubstr("not%20authenticated"));
      EXPECT_EQ(h2.header("access-control-allow-origin"), "");
      EXPECT_THAT(h1, ::testing::StartsWith("HTTP/1.1 403 "));
      EXPECT_THAT(h1, HasSubstr("grpc-status: 7\r\n"));
      EXPECT_THAT(h1, ::testing::Not(HasSubstr("access-control-allow-origin")));
    } else {
      EXPECT_EQ(h2.header(":status"), "200");
      // On a failure the head's message is printed, since that is where a refusal puts its reason.
      EXPECT_EQ(h2.trailer("grpc-status"), "0") << h2.header("grpc-message");
      EXPECT_THAT(h1, ::testing::StartsWith("HTTP/1.1 200 ")) << h1;
      EXPECT_THAT(h1, ::testing::Not(HasSubstr("grpc-status: 7")));
    }
  }

  // A preflight of another origin is refused; one of the allowed origin names it.
  const std::string preflight =
      "OPTIONS /kovra.gateway.GatewayService/CreateMcpServer "
      "HTTP/1.1\r\nHost: " +
      address +
      "\r\nAccess-Control-Request-Method: POST\r\n"
      "Connection: close\r\nOrigin: ";
  // `preflight` stops after "Origin: ", so the origin and the blank line appended here complete
  // the request.
  const std::string foreign = h1_exchange(preflight + "http://127.0.0.2:8000\r\n\r\n");
  EXPECT_THAT(foreign, ::testing::StartsWith("HTTP/1.1 403 "));
  EXPECT_THAT(foreign, ::testing::Not(HasSubstr("access-control-allow-origin")));
  EXPECT_THAT(foreign, HasSubstr(std::string(filters::kForeignOriginRefused)));
  const std::string allowed = h1_exchange(preflight + "https://allowed.example\r\n\r\n");
  EXPECT_THAT(allowed, ::testing::StartsWith("HTTP/1.1 200 "));
  // Without a credential the allowed origin is named back, not answered with a wildcard as in the
  // test below.
  EXPECT_THAT(allowed, HasSubstr("access-control-allow-origin: https://allowed.example\r\n"));
}

TEST_F(RpcServerBrowserAccess, WithACredentialEveryOriginIsAnsweredWithTheWildcard) {
  filters::AuthConfig token;
  token.mode = filters::AuthMode::kStaticToken;
  token.tokens = {"s3cret"};
  start(token);
  if (HasFatalFailure()) return;
  // Both the host and the origin are of the kind refused in the test above; configuring a token is
  // what lets this preflight pass.
  const std::string answer = h1_exchange(
      "OPTIONS /kovra.gateway.GatewayService/ListNamespaces HTTP/1.1\r\n"
      "Host: rebind.test:" +
      std::to_string(port_) +
      "\r\nAccess-Control-Request-Method: POST\r\nConnection: close\r\n"
      "Origin: http://127.0.0.2:8000\r\n\r\n");
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200 "));
  EXPECT_THAT(answer, HasSubstr("access-control-allow-origin: *\r\n"));
  // The call is the interceptor's to refuse, not the browser rule's.
  const testing::H2Client::Stream call = h2_call("rebind.test", "http://127.0.0.2:8000");
  // The call carries no token. HTTP 200 with status 16, UNAUTHENTICATED, in the head marks the
  // interceptor's refusal, where the browser rule would answer 403 with status 7.
  EXPECT_EQ(call.header(":status"), "200");
  EXPECT_EQ(call.header("grpc-status"), "16");
  // The refusal needs this header too, or the browser would keep the answer from the page's
  // script.
  EXPECT_EQ(call.header("access-control-allow-origin"), "*");
}

}  // namespace
}  // namespace kovra::gateway
