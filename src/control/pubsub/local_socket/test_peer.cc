// A second node process for the local socket tests. Usage:
//
//   local_socket_test_peer [--uid UID] SOCKET_PATH serve
//       builds a publisher on the path (hosting the broker when none answers), prints
//       "ready serves_broker=0|1" and waits to be killed (at most 60 s)
//   local_socket_test_peer [--uid UID] SOCKET_PATH subscribe TOPIC COUNT [SHARED_NAME]
//       subscribes (to the shared subscription SHARED_NAME when given), prints "subscribed",
//       then "got PAYLOAD" for each message until COUNT have come, the stream ends or 20 s
//       pass, and then "done"
//   local_socket_test_peer [--uid UID] SOCKET_PATH publish TOPIC PAYLOAD...
//       publishes each payload in order and prints "published N"
//   local_socket_test_peer [--uid UID] SOCKET_PATH raw-publish TOPIC PAYLOAD
//       sends one publish request on a plain connection, without the publisher's checks, and
//       prints "ack" when it is acknowledged, "closed" when the broker ends the connection
//
// --uid switches to that user (and its group) first, so that a test run as root can play a
// peer of another user. Errors are printed as "error: ..." with exit status 1.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "control/pubsub/local_socket/frame_io.h"
#include "control/pubsub/local_socket/publisher.h"
#include "util/runtime.h"
#include "util/sleep.h"

namespace asio = boost::asio;
using kovra::control::pubsub::MessageStreamPtr;
using kovra::control::pubsub::local_socket::LocalSocketMessagePublisher;

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

asio::awaitable<void> receive(MessageStreamPtr stream, long count) {
  for (long received = 0; received < count; ++received) {
    auto payload = co_await stream->next();
    if (!payload) break;
    say("got " + *payload);
  }
}

asio::awaitable<void> raw_publish(const std::string& path, const std::string& topic,
                                  const std::string& payload) {
  namespace local = kovra::control::pubsub::local_socket;
  local::Socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(asio::local::stream_protocol::endpoint(path), asio::use_awaitable);
  std::optional<local::ServerFrame> answer;
  try {
    const local::ClientFrame request{
        local::ClientFrame::Publish{1, topic, local::encode_payload(payload)}};
    co_await local::write_frame(socket, request);
    answer = co_await local::read_frame<local::ServerFrame>(socket);
  } catch (const std::exception&) {
  }
  say(answer ? "ack" : "closed");
}

asio::awaitable<void> run(kovra::util::Runtime& runtime, std::vector<std::string> args) {
  using namespace asio::experimental::awaitable_operators;
  if (args[1] == "raw-publish" && args.size() >= 4) {
    co_await raw_publish(args[0], args[2], args[3]);
    co_return;
  }
  auto publisher = co_await LocalSocketMessagePublisher::create(runtime, args[0]);
  const std::string& command = args[1];
  if (command == "serve") {
    say(std::string("ready serves_broker=") + (publisher->serves_broker() ? "1" : "0"));
    co_await kovra::util::sleep_for(std::chrono::seconds(60));
  } else if (command == "subscribe" && args.size() >= 4) {
    MessageStreamPtr stream;
    if (args.size() >= 5) {
      stream = co_await publisher->subscribe_shared(args[2], args[4]);
    } else {
      stream = co_await publisher->subscribe(args[2]);
    }
    say("subscribed");
    auto messages = receive(std::move(stream), std::stol(args[3]));
    auto deadline = kovra::util::sleep_for(std::chrono::seconds(20));
    co_await (std::move(messages) || std::move(deadline));
    say("done");
  } else if (command == "publish" && args.size() >= 3) {
    for (std::size_t i = 3; i < args.size(); ++i) co_await publisher->publish(args[2], args[i]);
    say("published " + std::to_string(args.size() - 3));
  } else {
    throw std::runtime_error("unknown command " + command);
  }
  // Its broker and connections end before the runtime does.
  co_await publisher->close();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--uid") {
    const auto uid = static_cast<uid_t>(std::stoul(args[1]));
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) {
      say("error: cannot switch to uid " + args[1]);
      return 1;
    }
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() < 2) {
    say("error: usage: local_socket_test_peer [--uid UID] SOCKET_PATH COMMAND ...");
    return 2;
  }
  try {
    kovra::util::Runtime runtime({.threads = 2});
    runtime.block_on(run(runtime, args));
  } catch (const std::exception& e) {
    say(std::string("error: ") + e.what());
    return 1;
  }
  return 0;
}
