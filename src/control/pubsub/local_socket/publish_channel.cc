#include "control/pubsub/local_socket/publish_channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "util/error.h"
#include "util/task.h"

namespace kovra::control::pubsub::local_socket {

namespace asio = boost::asio;

PublishChannel::PublishChannel(Socket socket)
    : socket_(std::move(socket)), send_fd_(::dup(socket_.native_handle())) {}

PublishChannel::~PublishChannel() {
  if (send_fd_ >= 0) ::close(send_fd_);
}

asio::any_io_executor PublishChannel::executor() { return socket_.get_executor(); }

asio::awaitable<void> PublishChannel::run(std::shared_ptr<PublishChannel> self) {
  using namespace asio::experimental::awaitable_operators;
  std::exception_ptr ended_by;
  std::string reason;
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  try {
    auto ended =
        co_await (self->read_answers() || self->write_requests() || self->watch_deadlines());
    reason = std::visit([](std::string& text) { return std::move(text); }, ended);
  } catch (...) {
    ended_by = std::current_exception();
    if (util::is_aborted(ended_by, cancellation)) {
      reason = kPublisherClosed;
    } else {
      try {
        std::rethrow_exception(ended_by);
      } catch (const std::exception& e) {
        reason = e.what();
      } catch (...) {
        reason = "unknown error";
      }
    }
  }
  self->fail(reason);
  // The connection ends here for the broker too, although send_fd_ still refers to it.
  boost::system::error_code ignored;
  self->socket_.shutdown(Socket::shutdown_both, ignored);
  self->socket_.close(ignored);
  if (ended_by) std::rethrow_exception(ended_by);
}

std::variant<std::uint64_t, std::string> PublishChannel::start(const EncodedPublish& request,
                                                               PendingPublish& pending,
                                                               Clock::time_point deadline) {
  std::optional<util::CancellationToken> wake_watcher;
  std::string to_send;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (unusable_) return *unusable_;
    id = next_id_;
    request.append_to(queued_, id);
    ++next_id_;
    outstanding_.emplace(id, &pending);
    forget_settled_deadlines();
    deadlines_.emplace(deadline, id);
    // The watcher looks again only when this deadline comes before the one it waits for.
    if (!watched_ || deadline < *watched_) {
      wake_watcher = std::exchange(watcher_wake_, std::nullopt);
    }
    // Nobody is writing: this call sends, with what else is queued.
    if (!writing_ && send_fd_ >= 0) {
      writing_ = true;
      to_send.swap(queued_);
    }
  }
  if (wake_watcher) wake_watcher->cancel();
  if (!to_send.empty()) send_directly(std::move(to_send));
  return id;
}

bool PublishChannel::abandon(std::uint64_t id) {
  std::optional<util::CancellationToken> wake;
  {
    std::lock_guard lock(mutex_);
    if (outstanding_.erase(id) == 0) return false;
    abandoned_.insert(id);
    wake = finish_if_drained();
  }
  if (wake) wake->cancel();
  return true;
}

void PublishChannel::retire(const std::string& reason) {
  std::optional<util::CancellationToken> wake;
  {
    std::lock_guard lock(mutex_);
    if (!unusable_) unusable_ = reason;
    retired_ = true;
    wake = finish_if_drained();
  }
  if (wake) wake->cancel();
}

bool PublishChannel::usable() const {
  std::lock_guard lock(mutex_);
  return !unusable_;
}

// Under mutex_: once a retired channel has nothing outstanding, its writer ends, and the channel
// with it. Gives the writer's wake-up, to be cancelled after unlocking.
std::optional<util::CancellationToken> PublishChannel::finish_if_drained() {
  if (!retired_ || !outstanding_.empty() || finished_) return std::nullopt;
  finished_ = true;
  return std::exchange(writer_wake_, std::nullopt);
}

// Sends `batch` from the calling thread with non-blocking sends, holding the writer's role
// (writing_), so that a request on an idle connection needs no hand-off to the channel's loop.
// Requests queued meanwhile go too, for a few rounds; what does not go out at once (the socket
// is full, or broken) is left to the writer, which reports a failure.
void PublishChannel::send_directly(std::string batch) {
  constexpr int kRounds = 4;
  for (int round = 1;; ++round) {
    const ssize_t sent = ::send(send_fd_, batch.data(), batch.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    const std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
    std::optional<util::CancellationToken> wake;
    {
      std::lock_guard lock(mutex_);
      if (done < batch.size()) {
        queued_.insert(0, batch, done);  // the rest goes first
      } else if (!queued_.empty() && round < kRounds) {
        batch.clear();
        batch.swap(queued_);
        continue;
      }
      writing_ = false;
      if (!queued_.empty()) wake = std::exchange(writer_wake_, std::nullopt);
    }
    if (wake) wake->cancel();
    return;
  }
}

// Under mutex_: drops the deadlines of settled publishes from the top.
void PublishChannel::forget_settled_deadlines() {
  while (!deadlines_.empty() && !outstanding_.contains(deadlines_.top().second)) deadlines_.pop();
}

// Settles every outstanding publish with `reason`; the channel is unusable afterwards.
void PublishChannel::fail(const std::string& reason) {
  std::vector<util::CancellationToken> settled;
  {
    std::lock_guard lock(mutex_);
    if (!unusable_) unusable_ = reason;
    for (auto& [id, pending] : outstanding_) {
      pending->failure = reason;
      settled.push_back(pending->answered);
    }
    outstanding_.clear();
    abandoned_.clear();
    deadlines_ = {};
  }
  for (const util::CancellationToken& token : settled) token.cancel();
}

// Settles the publish that `frame` answers, or drops the answer of an abandoned one. Gives the
// channel's failure when the frame answers nothing of this channel.
std::optional<std::string> PublishChannel::take_answer(const ServerFrame& frame,
                                                       Wakeups& answered) {
  std::optional<std::uint64_t> id;
  std::optional<std::string> failure;
  if (const auto* ack = std::get_if<ServerFrame::Ack>(&frame.kind)) {
    id = ack->request_id;
  } else if (const auto* error = std::get_if<ServerFrame::Error>(&frame.kind)) {
    id = error->request_id;
    failure = fmt::format("local socket publish failed: {}", error->message);
  }
  std::optional<util::CancellationToken> wake;
  {
    std::lock_guard lock(mutex_);
    const auto found = id ? outstanding_.find(*id) : outstanding_.end();
    if (found != outstanding_.end()) {
      found->second->failure = std::move(failure);
      answered.emplace_back(found->second->loop, found->second->answered);
      outstanding_.erase(found);
      forget_settled_deadlines();
      wake = finish_if_drained();
    } else if (!id || abandoned_.erase(*id) == 0) {
      // An error frame about no request of ours concerns the whole connection.
      if (failure) return failure;
      return fmt::format("unexpected local socket publish response: {}", debug_text(frame));
    }
  }
  if (wake) wake->cancel();
  return std::nullopt;
}

// Wakes the publishes in `answered`, with one hand-off to each loop they wait on.
void PublishChannel::wake(Wakeups& answered) {
  while (!answered.empty()) {
    const boost::asio::any_io_executor loop = answered.back().first;
    std::vector<util::CancellationToken> tokens;
    std::erase_if(answered, [&](auto& entry) {
      if (entry.first != loop) return false;
      tokens.push_back(std::move(entry.second));
      return true;
    });
    if (!loop) {
      for (const util::CancellationToken& token : tokens) token.cancel();
    } else {
      asio::post(loop, [tokens = std::move(tokens)] {
        for (const util::CancellationToken& token : tokens) token.cancel();
      });
    }
  }
}

// Reads answers until the connection ends or breaks or the broker answers out of step; gives
// why.
asio::awaitable<std::string> PublishChannel::read_answers() {
  BufferedFrameReader reader(socket_);
  // Answers read together are woken together, before the reader waits for more.
  Wakeups answered;
  for (;;) {
    if (!reader.has_frame()) wake(answered);
    std::optional<ServerFrame> frame;
    try {
      frame = co_await reader.next<ServerFrame>();
    } catch (const Error& e) {
      wake(answered);
      co_return e.message();
    } catch (...) {
      wake(answered);  // settled already: they must not wait for the channel's end
      throw;
    }
    std::optional<std::string> out_of_step =
        frame ? take_answer(*frame, answered)
              : std::optional<std::string>("local socket broker closed before publish ack");
    if (out_of_step) {
      wake(answered);
      co_return *out_of_step;
    }
  }
}

// Writes the queued requests until a write fails (gives its error) or the retired channel has
// nothing outstanding.
asio::awaitable<std::string> PublishChannel::write_requests() {
  std::string batch;
  for (;;) {
    std::optional<util::CancellationToken> wait;
    {
      std::lock_guard lock(mutex_);
      if (finished_) break;
      if (writing_ || queued_.empty()) {
        // Woken when a request is queued and nobody else sends it.
        writer_wake_.emplace();
        wait = writer_wake_;
      } else {
        batch.swap(queued_);
        writing_ = true;
      }
    }
    if (wait) {
      co_await wait->cancelled();
      continue;
    }
    try {
      co_await write_framed(socket_, batch);
    } catch (const Error& e) {
      co_return e.message();
    }
    batch.clear();
    std::lock_guard lock(mutex_);
    writing_ = false;
  }
  co_return "retired";
}

// Settles the publishes whose deadlines pass as timed out, waiting each time for the earliest
// deadline (or for a first one). Ends only when cancelled with the channel.
asio::awaitable<std::string> PublishChannel::watch_deadlines() {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    std::vector<util::CancellationToken> timed_out;
    std::optional<util::CancellationToken> wake_writer;
    std::optional<Clock::time_point> next;
    util::CancellationToken look_again;
    {
      std::lock_guard lock(mutex_);
      const Clock::time_point now = Clock::now();
      for (forget_settled_deadlines(); !deadlines_.empty() && deadlines_.top().first <= now;
           forget_settled_deadlines()) {
        const auto found = outstanding_.find(deadlines_.top().second);
        found->second->failure = "timed out";
        found->second->timed_out = true;
        timed_out.push_back(found->second->answered);
        abandoned_.insert(found->first);
        outstanding_.erase(found);
      }
      if (!timed_out.empty()) wake_writer = finish_if_drained();
      if (!deadlines_.empty()) next = deadlines_.top().first;
      watched_ = next;
      watcher_wake_ = look_again;
    }
    for (const util::CancellationToken& token : timed_out) token.cancel();
    if (wake_writer) wake_writer->cancel();
    if (next) {
      timer.expires_at(*next);
      co_await (timer.async_wait(asio::use_awaitable) || look_again.cancelled());
    } else {
      co_await look_again.cancelled();
    }
  }
}

}  // namespace kovra::control::pubsub::local_socket
