#pragma once

// PublishChannel: one connection to the local broker that carries pipelined publishes. Each
// request goes out under a request id of its own and is settled by the answer that carries that
// id, so any number of publishes may be outstanding on the connection at once and the broker may
// answer them in any order.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "control/pubsub/local_socket/frame_io.h"
#include "control/pubsub/local_socket/frames.h"
#include "util/cancellation.h"

namespace kovra::control::pubsub::local_socket {

// What the publishes still outstanding on a channel fail with when its task is aborted (the
// publisher was closed or dropped).
inline constexpr const char* kPublisherClosed = "local socket publisher is closed";

// One publish waiting for its answer; lives with the publishing coroutine, which hands it to
// PublishChannel::start and must not let it go before it is settled or abandoned.
struct PendingPublish {
  // Cancelled by the channel once `failure` holds the outcome.
  util::CancellationToken answered;
  // Written by the channel before `answered` is cancelled: nullopt when the broker acknowledged
  // the message, else why the publish failed.
  std::optional<std::string> failure;
  // Set with `failure` when the publish failed because its deadline passed first.
  bool timed_out = false;
  // The loop of the waiting coroutine, if it has one: answers that arrive together are handed
  // to each loop once.
  boost::asio::any_io_executor loop;
};

// A channel is usable until it fails or is retired.
// - It fails when the connection ends ("local socket broker closed before publish ack") or
//   breaks (the system's description of the failed read or write), when the broker answers out
//   of step ("unexpected local socket publish response: {frame}" for an answer to no request
//   of the channel; "local socket publish failed: {message}" for an error frame that names
//   none), or when its task is aborted (kPublisherClosed). Every outstanding publish is then
//   settled with that failure.
// - A retired channel takes no new publishes; the outstanding ones still get their answers, and
//   the channel closes once none is left.
// An error frame that names an outstanding publish fails only that one ("local socket publish
// failed: {message}"). A publish whose deadline passes before its answer is settled as timed out
// (its answer, should it come, is dropped), as is the answer to an abandoned publish; neither
// disturbs the others.
//
// The socket belongs to the channel's task (run), on the loop of the socket's executor, except
// that start() sends a request on an idle connection itself; start, abandon, retire and usable
// may be called from any thread.
class PublishChannel {
 public:
  explicit PublishChannel(Socket socket);
  ~PublishChannel();
  PublishChannel(const PublishChannel&) = delete;
  PublishChannel& operator=(const PublishChannel&) = delete;

  // The executor to run the channel's task on.
  boost::asio::any_io_executor executor();

  // The channel's task: writes the queued requests, those queued meanwhile together, and reads
  // the answers, until the channel fails or, retired, has nothing outstanding; then settles what
  // is left and closes the socket. Run once, on executor(). Ends normally, except
  // operation_aborted when its task is aborted.
  static boost::asio::awaitable<void> run(std::shared_ptr<PublishChannel> self);

  using Clock = std::chrono::steady_clock;

  // Queues `request` under a new request id, whose answer will settle `pending`, and gives that
  // id; or, when the channel is no longer usable, why (nothing is queued). Without an answer by
  // `deadline` the publish is settled as timed out. Throws kovra::Error "frame too large: {}"
  // when the request does not fit a frame under that id.
  std::variant<std::uint64_t, std::string> start(const EncodedPublish& request,
                                                 PendingPublish& pending,
                                                 Clock::time_point deadline);

  // Publish `id` stops waiting (its task is being aborted): its answer, should it come, is
  // dropped. False when it had been settled already.
  bool abandon(std::uint64_t id);

  // Takes no new publishes from now on; they are refused with `reason`, unless the channel has
  // a reason already. Idempotent.
  void retire(const std::string& reason);

  bool usable() const;

 private:
  std::optional<util::CancellationToken> finish_if_drained();
  void fail(const std::string& reason);
  using Wakeups = std::vector<std::pair<boost::asio::any_io_executor, util::CancellationToken>>;
  std::optional<std::string> take_answer(const ServerFrame& frame, Wakeups& answered);
  void wake(Wakeups& answered);
  void send_directly(std::string batch);
  void forget_settled_deadlines();
  boost::asio::awaitable<std::string> read_answers();
  boost::asio::awaitable<std::string> write_requests();
  boost::asio::awaitable<std::string> watch_deadlines();

  Socket socket_;  // used by run() only
  // A second descriptor of the connection for start()'s own sends (-1 when none could be made):
  // it stays valid, unlike socket_'s, for as long as the channel exists.
  const int send_fd_;

  mutable std::mutex mutex_;
  // Guarded by mutex_:
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, PendingPublish*> outstanding_;
  std::unordered_set<std::uint64_t> abandoned_;  // ids whose answers are still to be dropped
  std::string queued_;                           // framed requests not yet sent
  bool writing_ = false;  // a batch is being sent, by the writer or by start()
  std::optional<util::CancellationToken> writer_wake_;  // set while the writer waits for work
  // The deadlines of the outstanding publishes, earliest first (with some of settled ones, which
  // are dropped as they come to the top).
  using Deadline = std::pair<Clock::time_point, std::uint64_t>;
  std::priority_queue<Deadline, std::vector<Deadline>, std::greater<>> deadlines_;
  // The deadline the watcher waits for, or nullopt while it waits for a first one.
  std::optional<Clock::time_point> watched_;
  std::optional<util::CancellationToken> watcher_wake_;  // wakes the watcher to look again
  std::optional<std::string> unusable_;                  // why new publishes are refused
  bool retired_ = false;
  bool finished_ = false;  // retired with nothing outstanding: the writer ends
};

}  // namespace kovra::control::pubsub::local_socket
