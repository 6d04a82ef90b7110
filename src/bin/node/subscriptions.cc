#include "bin/node/subscriptions.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "codec/codec.h"
#include "control/pubsub/topics.h"
#include "kovra/events/events.pb.h"
#include "telemetry/log.h"
#include "util/env.h"
#include "util/error.h"
#include "util/runtime.h"
#include "util/task.h"

namespace kovra::node {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using telemetry::field;

constinit telemetry::LogTarget kLog{"kovra_node"};

// What one call of MessageStream::next gave: a payload, the end (nullopt), or what it threw.
struct NextPayload {
  std::optional<std::string> payload;
  std::exception_ptr error;
};

// The stream's next payload; never throws, so that it can race the cancel below (an `a || b`
// waits for the first to succeed).
asio::awaitable<NextPayload> next_payload(control::pubsub::MessageStream& stream) {
  NextPayload next;
  try {
    next.payload = co_await stream.next();
  } catch (...) {
    next.error = std::current_exception();
  }
  co_return next;
}

// One dispatch; gives what it threw, or null.
asio::awaitable<std::exception_ptr> dispatch_once(worker::EventDispatcherPtr handler,
                                                  std::string_view event_type,
                                                  std::string_view payload) {
  try {
    co_await handler->dispatch(event_type, payload);
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

// The consumer of one subscription. Its state is the consumer task's own: the loop that takes
// payloads and the completions of the handlings run on the task's executor, so it needs no lock.
// A handling runs on a loop of its own choosing and reads only what is const here, and the
// abort token, which is safe from any thread.
class Consumer : public std::enable_shared_from_this<Consumer> {
 public:
  Consumer(control::pubsub::MessageStreamPtr stream, const SubscriptionSpec& spec,
           worker::EventDispatcherPtr handler, util::CancellationToken token)
      : stream_(std::move(stream)),
        topic_(spec.topic),
        event_type_(spec.event_type),
        concurrency_(std::max<std::size_t>(spec.concurrency, 1)),
        key_of_(spec.per_key_concurrency > 0 ? spec.concurrency_key : nullptr),
        per_key_(spec.per_key_concurrency),
        backlog_(spec.backlog),
        handler_(std::move(handler)),
        token_(std::move(token)) {}

  static asio::awaitable<void> run(std::shared_ptr<Consumer> self) {
    self->executor_ = co_await asio::this_coro::executor;
    self->loops_.emplace(self->executor_);
    KOVRA_INFO(kLog, "Starting node worker subscription", field("topic", self->topic_),
               field("event_type", self->event_type_), field("concurrency", self->concurrency_));

    std::exception_ptr failure;
    bool ended_by_itself = false;
    try {
      ended_by_itself = co_await self->take_payloads();
    } catch (...) {
      failure = std::current_exception();
    }
    // Releasing the stream ends the subscription on the broker side.
    self->stream_.reset();
    if (!self->held_.empty()) {
      KOVRA_WARN(kLog, "Worker payloads held back at stop are not handled",
                 field("topic", self->topic_), field("held", self->held_.size()));
      self->held_.clear();
    }
    const bool aborted = util::is_aborted(failure, co_await asio::this_coro::cancellation_state);
    if (aborted) {
      // The task is being aborted; every later co_await would throw until this reset.
      self->abort_.cancel();
      co_await asio::this_coro::reset_cancellation_state();
    }
    co_await self->settle(failure);
    if (aborted) throw util::Aborted();
    if (failure) std::rethrow_exception(failure);
    if (ended_by_itself) {
      KOVRA_ERROR(kLog, "Worker subscription ended unexpectedly", field("topic", self->topic_));
      throw Error("Worker subscription to {} ended unexpectedly", self->topic_);
    }
  }

 private:
  // Takes payloads and starts their handlings until the token is cancelled (false) or the
  // stream has ended by itself (true). Throws what the stream threw.
  asio::awaitable<bool> take_payloads() {
    for (;;) {
      if (token_.is_cancelled()) co_return false;
      if (!has_room()) {
        const util::CancellationToken ended = handling_ended_;
        co_await (ended.cancelled() || token_.cancelled());
        continue;
      }
      auto next = co_await (next_payload(*stream_) || token_.cancelled());
      // A payload that arrived together with the cancel is not handled either.
      if (next.index() == 1 || token_.is_cancelled()) co_return false;
      NextPayload& taken = std::get<0>(next);
      if (taken.error) std::rethrow_exception(taken.error);
      if (!taken.payload) co_return true;
      take(std::move(*taken.payload));
      // What has arrived meanwhile is taken at once, while there is room for it. In a burst the
      // consumer's loop runs turns too, and each wait on the stream would put the next payload
      // behind all of their work. Every payload taken starts a handling or is held back, so
      // this ends within the concurrency and the backlog.
      while (has_room() && !token_.is_cancelled()) {
        std::optional<std::string> ready = stream_->try_next();
        if (!ready) break;
        take(std::move(*ready));
      }
    }
  }

  // Whether a payload taken now may start or be held back: a handling is free, and the backlog
  // of held payloads is not full.
  bool has_room() const {
    return running_ < concurrency_ && (held_.empty() || held_.size() < backlog_);
  }

  // Starts the handling of `payload`, or holds it back while its key is at its bound.
  void take(std::string payload) {
    std::optional<std::string> key;
    if (key_of_ != nullptr) key = key_of_(payload);
    if (key && must_wait(*key)) {
      held_.push_back(Held{std::move(payload), std::move(*key)});
      return;
    }
    start_handling(std::move(payload), std::move(key));
  }

  // Whether a payload of `key` taken now waits: its key runs as many as it may, or an earlier
  // payload of it waits already (the order of one key is kept).
  bool must_wait(const std::string& key) const {
    const auto running = running_by_key_.find(key);
    if (running != running_by_key_.end() && running->second >= per_key_) return true;
    return std::any_of(held_.begin(), held_.end(), [&](const Held& h) { return h.key == key; });
  }

  // Starts the held payloads, oldest first, whose key is below its bound, while slots are free.
  void start_held() {
    std::set<std::string, std::less<>> skipped;  // keys left waiting: their later payloads too
    for (auto it = held_.begin(); it != held_.end() && running_ < concurrency_;) {
      const auto running = running_by_key_.find(it->key);
      if (skipped.contains(it->key) ||
          (running != running_by_key_.end() && running->second >= per_key_)) {
        skipped.insert(it->key);
        ++it;
        continue;
      }
      Held next = std::move(*it);
      it = held_.erase(it);
      start_handling(std::move(next.payload), std::move(next.key));
    }
  }

  void start_handling(std::string payload, std::optional<std::string> key) {
    ++running_;
    if (key) ++running_by_key_[*key];
    auto done = [self = shared_from_this(), key = std::move(key)](std::exception_ptr) {
      --self->running_;
      if (key) {
        const auto running = self->running_by_key_.find(*key);
        if (--running->second == 0) self->running_by_key_.erase(running);
      }
      if (!self->token_.is_cancelled() && !self->abort_.is_cancelled()) self->start_held();
      self->handling_ended_.cancel();
      self->handling_ended_ = util::CancellationToken();
    };
    // With a context (and so a span) of its own; the completion comes back to the consumer.
    asio::co_spawn(handling_executor(), handle(shared_from_this(), std::move(payload)),
                   asio::bind_executor(executor_, std::move(done)));
  }

  // Where the next handling runs: on a runtime, its loops in turn, so that the turns of one
  // subscription spread over the cores; elsewhere beside the consumer, on its strand. A handling
  // that starts while no other runs stays beside the consumer even on a runtime (the turn of
  // the rotation passes all the same): the consumer's loop is awake, having just taken the
  // payload, while waking an idle loop costs tens of microseconds on a virtual machine.
  asio::any_io_executor handling_executor() {
    asio::any_io_executor next = loops_->next();
    return util::strand_sibling_executor(running_ == 1 ? executor_ : std::move(next));
  }

  static asio::awaitable<void> handle(std::shared_ptr<Consumer> self, std::string payload) {
    const telemetry::Span span(
        kLog, "KovraNode.dispatch",
        {field("topic", self->topic_), field("event_type", self->event_type_),
         field("worker.session_concurrency", self->concurrency_),
         field("payload_bytes", payload.size())});
    // A copy of the handler of its own for this payload; the copies share the handler's state.
    auto outcome = co_await (dispatch_once(self->handler_, self->event_type_, payload) ||
                             self->abort_.cancelled());
    // An aborted handling ends quietly, as its task does.
    if (outcome.index() == 1 || self->abort_.is_cancelled()) co_return;
    const std::exception_ptr failure = std::get<0>(outcome);
    if (!failure) co_return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      KOVRA_ERROR(kLog, "Colocated worker dispatch failed", field("event_type", self->event_type_),
                  field("error", e));
    } catch (...) {
      KOVRA_ERROR(kLog, "Colocated worker dispatch failed", field("event_type", self->event_type_),
                  field("error", "unknown error"));
    }
  }

  // Waits until every handling has ended. When the task is aborted during the wait, the
  // handlings are aborted as well, and the wait goes on until they have unwound: the task must
  // not end while they still run. `failure` then becomes the abort, unless it was set already.
  asio::awaitable<void> settle(std::exception_ptr& failure) {
    bool aborted = false;
    for (;;) {
      if (aborted) {
        abort_.cancel();
        co_await asio::this_coro::reset_cancellation_state();
        aborted = false;
      }
      if (running_ == 0) co_return;
      try {
        const util::CancellationToken ended = handling_ended_;
        co_await ended.cancelled();
      } catch (...) {
        // Only the wait throws, when the task is aborted; the reset above clears the state
        // that would tell so.
        if (!failure) failure = std::make_exception_ptr(util::Aborted());
        aborted = true;
      }
    }
  }

  control::pubsub::MessageStreamPtr stream_;
  const std::string topic_;
  const std::string event_type_;
  const std::size_t concurrency_;
  // Null when payloads have no key bound.
  std::optional<std::string> (*const key_of_)(std::string_view payload);
  const std::size_t per_key_;
  const std::size_t backlog_;
  const worker::EventDispatcherPtr handler_;
  const util::CancellationToken token_;

  asio::any_io_executor executor_;           // the consumer task's
  std::optional<util::LoopRotation> loops_;  // where the handlings go, from executor_
  std::size_t running_ = 0;                  // handlings started and not yet ended
  std::map<std::string, std::size_t, std::less<>> running_by_key_;  // of the keyed ones, by key
  // Payloads taken whose key was at its bound, in the order they were taken.
  struct Held {
    std::string payload;
    std::string key;
  };
  std::list<Held> held_;
  // Cancelled, and replaced, whenever a handling ends.
  util::CancellationToken handling_ended_;
  // Cancelled when the task is aborted: the running handlings stop with it.
  const util::CancellationToken abort_;
};

}  // namespace

std::size_t default_worker_session_concurrency(std::size_t loops) noexcept {
  constexpr std::size_t kPerLoop = 64;
  constexpr std::size_t kMost = 1024;
  return std::clamp<std::size_t>(kPerLoop * std::min(loops, kMost), kPerLoop, kMost);
}

std::size_t worker_session_concurrency(std::size_t loops) {
  return util::env::integer_or<std::size_t>(kWorkerSessionConcurrencyVariable,
                                            default_worker_session_concurrency(loops));
}

DispatchFairness worker_dispatch_fairness(std::size_t dispatch_concurrency) {
  const std::size_t half = dispatch_concurrency / 2 + dispatch_concurrency % 2;
  return DispatchFairness{.per_namespace = util::env::integer_or<std::size_t>(
                              kWorkerNamespaceConcurrencyVariable, std::max<std::size_t>(half, 1)),
                          .backlog = util::env::integer_or<std::size_t>(
                              kWorkerDispatchBacklogVariable, kDefaultWorkerDispatchBacklog)};
}

std::optional<std::string> session_message_namespace(std::string_view payload) {
  try {
    return codec::decode<events::SessionMessageEvent>(payload).ns();
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::array<SubscriptionSpec, 3> worker_subscriptions(std::size_t dispatch_concurrency,
                                                     DispatchFairness fairness) {
  return {{
      {control::topics::kSessionDispatchTopic, worker::kSessionDispatch, dispatch_concurrency,
       kDispatchSubscription, session_message_namespace, fairness.per_namespace, fairness.backlog},
      {control::topics::kResourceLifecycleTopic, worker::kResourceLifecycle, 1, std::nullopt},
      {control::topics::kSessionControlTopic, worker::kSessionControl, 1, std::nullopt},
  }};
}

asio::awaitable<util::Task> spawn_subscription(control::pubsub::MessagePublisherPtr publisher,
                                               SubscriptionSpec spec,
                                               worker::EventDispatcherPtr handler,
                                               util::CancellationToken token) {
  control::pubsub::MessageStreamPtr stream;
  if (spec.shared_subscription) {
    stream = co_await publisher->subscribe_shared(spec.topic, *spec.shared_subscription);
  } else {
    stream = co_await publisher->subscribe(spec.topic);
  }
  auto consumer =
      std::make_shared<Consumer>(std::move(stream), spec, std::move(handler), std::move(token));
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  co_return util::spawn(executor, Consumer::run(std::move(consumer)), std::string(spec.topic));
}

asio::awaitable<std::vector<util::Task>> spawn_worker_subscriptions(
    control::pubsub::MessagePublisherPtr publisher, worker::EventDispatcherPtr handler,
    util::CancellationToken root, std::size_t dispatch_concurrency, DispatchFairness fairness) {
  std::vector<util::Task> consumers;
  std::exception_ptr failure;
  try {
    for (const SubscriptionSpec& spec : worker_subscriptions(dispatch_concurrency, fairness)) {
      consumers.push_back(co_await spawn_subscription(publisher, spec, handler, root.child()));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return consumers;
  // The consumers started before the failure go with it: none outlives this call.
  co_await util::abort_and_join(std::move(consumers));
  std::rethrow_exception(failure);
}

}  // namespace kovra::node
