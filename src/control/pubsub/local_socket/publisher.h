#pragma once

// LocalSocketMessagePublisher: the MessagePublisher of the broker driver "local_socket". It
// talks to the node's own broker over a Unix stream socket at one path on the machine, and
// starts that broker inside this process when none answers there (once, while the node starts;
// every other node process on the path reaches it as a client). The process that hosts the
// broker reaches it without the socket: its publishes go straight into the broker's fan-out and
// its subscriptions are members of the broker's table that it reads itself, with the same
// order, limits and slow-subscriber rule as over a connection; its listeners
// (subscribe_listener) are called by the fan-out itself.
//
// Log events carry the target "kovra::control::pubsub::local_socket".

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "control/pubsub/local_socket/broker.h"
#include "control/pubsub/publisher.h"

namespace kovra::util {
class Runtime;
}  // namespace kovra::util

namespace kovra::control::pubsub::local_socket {

inline constexpr const char* kSocketPathVariable = "KOVRA_LOCAL_SOCKET_PATH";
inline constexpr const char* kSocketFileName = "kovra-broker.sock";

// The broker's socket path: KOVRA_LOCAL_SOCKET_PATH trimmed of white space when it is set and
// not blank; else `data_dir` joined with "kovra-broker.sock"; else "kovra-broker.sock" in
// default_socket_folder(). Reads the variables on each call; throws that function's error.
std::filesystem::path configured_local_socket_path(
    const std::optional<std::filesystem::path>& data_dir);

// The folder of the socket when nothing names one: one of this user's own, never a folder that
// all users share (where another user could take the path first, or be the one who answers):
// "kovra" in $XDG_RUNTIME_DIR, else ".local/state/kovra" in the home folder ($HOME, else the
// user database's). Only absolute values count. Throws kovra::Error "no folder of this user for
// the local socket broker: ..." when there is neither.
std::filesystem::path default_socket_folder();

inline constexpr const char* kMaxOutstandingPublishesVariable =
    "KOVRA_LOCAL_SOCKET_MAX_OUTSTANDING_PUBLISHES";
inline constexpr std::size_t kDefaultMaxOutstandingPublishes = 256;
// The largest bound taken from the setting; a larger value is clamped to it.
inline constexpr std::size_t kMaxMaxOutstandingPublishes = 65536;

// KOVRA_LOCAL_SOCKET_MAX_OUTSTANDING_PUBLISHES by util::env::integer_or (unset, not a number or
// 0: 256), at most 65536. Read by LocalSocketOptions::from_env.
std::size_t max_outstanding_publishes();

struct LocalSocketOptions {
  // How long one publish attempt may take, from its start (waiting for room among the
  // outstanding publishes included) to the broker's answer; past it the attempt counts as
  // failed. The answer, should it come later, is dropped.
  std::chrono::milliseconds publish_timeout{std::chrono::seconds(10)};
  // How many publishes of this publisher may wait for their answers at once; a publish beyond
  // that waits for one of them to end.
  std::size_t max_outstanding_publishes = kDefaultMaxOutstandingPublishes;
  // The queue capacity of each subscriber of the broker this publisher starts, if it starts one.
  std::size_t subscriber_buffer_size = kDefaultSubscriberBufferSize;

  // The defaults with max_outstanding_publishes() and subscriber_buffer_size(). Read by the
  // control plane's assembly.
  static LocalSocketOptions from_env();
};

class LocalSocketMessagePublisher final : public MessagePublisher {
 public:
  // Makes sure a broker answers at `socket_path` (ensure_server) and returns the publisher;
  // throws that step's kovra::Error. `runtime` runs the sockets, the blocking file-system steps
  // and the broker started here, and must outlive the publisher.
  static boost::asio::awaitable<std::shared_ptr<LocalSocketMessagePublisher>> create(
      util::Runtime& runtime, std::filesystem::path socket_path, LocalSocketOptions options = {});

  ~LocalSocketMessagePublisher() override;
  LocalSocketMessagePublisher(const LocalSocketMessagePublisher&) = delete;
  LocalSocketMessagePublisher& operator=(const LocalSocketMessagePublisher&) = delete;

  // Returns at once once it has succeeded (even if the broker has gone since). Otherwise: the
  // socket's folder made ready (prepare_socket_folder: created when missing, refused when
  // another user owns it); then a broker already answering at the path is used; else a stale
  // socket file of this user is removed, the path bound and a broker started in this process,
  // owned by the publisher (close() stops it, and so does dropping the publisher). Errors:
  // "refusing local socket broker at {}: its folder {} belongs to uid {}", a file-system error of
  // the folder, "refusing to remove non-socket path at {}", "refusing to remove local socket at {}
  // owned by uid {}", "failed to remove stale local socket broker at {}", "failed to bind local
  // socket broker at {}".
  boost::asio::awaitable<void> ensure_server();

  // Returns after the broker's fan-out. With the broker in this process (serves_broker()) the
  // fan-out runs inside this call, for a payload that fits a frame (kMaxFrameBytes once
  // encoded); a larger one takes the path below and fails there. Otherwise the broker
  // acknowledges the publish after its fan-out. The publishes made on one runtime loop share
  // that loop's connection (opened at the loop's first publish; publishes from outside the loops
  // use the first loop's) and are pipelined on it: each request carries an id of its own, goes
  // out without waiting for the answers of the others, and is settled by the answer with its
  // id, whatever their order. At most LocalSocketOptions::max_outstanding_publishes wait for
  // answers at once.
  //
  // A failed attempt (an error answer, a connection that ends or breaks — which fails every
  // publish outstanding on it —, an answer out of step, or the publish time-out) logs the
  // warning "local socket publish failed; reconnecting" and is retried once on a new connection;
  // the connection it failed on takes no new publishes, but those still outstanding on it keep
  // waiting for their own answers. The last failure is thrown: "local socket publish failed:
  // {message}", "local socket broker closed before publish ack", "unexpected local socket
  // publish response: {frame}", "local socket publish timed out after {} ms", the system's
  // description of a failed read or write. Throws "failed to connect to local socket broker at
  // {}" when no broker can be reached, "local socket publisher is closed" after close().
  boost::asio::awaitable<void> publish(std::string_view topic, std::string_view payload) override;

  // A subscription of its own under a fresh name "local-sub-{uuid v7}" (broadcast). With the
  // broker in this process the stream reads its member's queue itself; else it is a
  // LocalSocketSubscriber's.
  boost::asio::awaitable<MessageStreamPtr> subscribe(std::string_view topic) override;

  // With the broker in this process (serves_broker()), a subscription of its own whose messages
  // the fan-out of each publish hands to `listener` (local_socket::subscribe_listener), whether
  // the publish came from this process or over a connection; null otherwise, and once the
  // broker is closed.
  boost::asio::awaitable<ListenerSubscriptionPtr> subscribe_listener(
      std::string_view topic, std::shared_ptr<MessageListener> listener) override;

  // Joins the subscription `subscription`, which the broker rotates messages among: each
  // message goes to one member of that name.
  boost::asio::awaitable<MessageStreamPtr> subscribe_shared(std::string_view topic,
                                                            std::string_view subscription) override;

  // Stops the broker hosted here, if any, and its connections (their subscription streams then
  // end, and so do the streams of this process, once they have taken what was queued), and the
  // publish connections (their outstanding publishes fail with "local socket publisher is closed"),
  // and returns once they have ended. Later publishes throw that error. Idempotent.
  boost::asio::awaitable<void> close() override;

  const std::filesystem::path& socket_path() const noexcept;

  // Whether ensure_server started the broker in this process.
  bool serves_broker() const noexcept;

 private:
  struct State;
  explicit LocalSocketMessagePublisher(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

// Opens one subscription over a connection of its own.
class LocalSocketSubscriber {
 public:
  LocalSocketSubscriber(util::Runtime& runtime, std::filesystem::path socket_path);

  // Connects, sends the subscribe request and waits for its acknowledgement; every message
  // published after this returns reaches the stream. The stream yields each delivered payload,
  // never an error: a broken connection, an error frame or an undecodable delivery is logged
  // and ends it. Errors: the connect error, "local socket subscribe failed: {}", "unexpected
  // local socket subscribe response: {}", "local socket broker closed before subscribe ack",
  // or the read error.
  boost::asio::awaitable<MessageStreamPtr> subscribe_named(std::string_view topic,
                                                           std::string_view subscription);

 private:
  util::Runtime& runtime_;
  std::filesystem::path socket_path_;
};

}  // namespace kovra::control::pubsub::local_socket
