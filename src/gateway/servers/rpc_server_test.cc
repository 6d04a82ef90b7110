#include "gateway/servers/rpc_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "testing/async.h"
#include "testing/fake_store.h"
#include "util/error.h"
#include "util/runtime.h"

namespace kovra::gateway {
namespace {

TEST(SocketAddress, ParsesNumericAddressesOnly) {
  struct Case {
    const char* text;
    const char* formatted;  // null: refused
  };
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
      EXPECT_EQ(format_socket_address(parse_socket_address(c.text)), c.formatted);
    }
  }
}

class RpcServerStart : public ::testing::Test {
 protected:
  Gateway gateway() const { return Gateway(std::nullopt, std::make_shared<testing::FakeStore>()); }

  // Runs the server on `addr` and gives what it printed and the error it ended with.
  std::pair<std::string, std::string> start(const std::string& addr) {
    util::CancellationToken shutdown;
    ::testing::internal::CaptureStdout();
    std::string error;
    try {
      testing::run_bounded(runtime_, start_rpc_server_with_shutdown(gateway(), addr, shutdown));
    } catch (const Error& e) {
      error = e.what();
    }
    return {::testing::internal::GetCapturedStdout(), error};
  }

  util::Runtime runtime_{util::RuntimeOptions{.threads = 2}};
};

TEST_F(RpcServerStart, AHostNameFailsBeforeAnythingIsPrinted) {
  const auto [printed, error] = start("localhost:50051");
  EXPECT_EQ(printed, "");
  EXPECT_THAT(error, ::testing::HasSubstr("invalid socket address syntax"));
}

TEST_F(RpcServerStart, AnOccupiedPortFailsAfterTheListeningLine) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string addr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  const auto [printed, error] = start(addr);
  EXPECT_EQ(printed, "gRPC Gateway listening on: " + addr + "\n");
  EXPECT_THAT(error, ::testing::StartsWith("gRPC server failed: "));
}

TEST_F(RpcServerStart, EndsCleanlyWhenShutDown) {
  util::CancellationToken shutdown;
  util::Task server =
      runtime_.spawn(start_rpc_server_with_shutdown(gateway(), "127.0.0.1:0", shutdown));
  shutdown.cancel();
  EXPECT_EQ(testing::run_bounded(runtime_, server.join()), nullptr);
}

}  // namespace
}  // namespace kovra::gateway
