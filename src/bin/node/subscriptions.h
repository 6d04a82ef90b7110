#pragma once

// The node's worker subscriptions: the broker topics that feed the colocated worker, and one
// consumer task per subscription that hands every payload to the worker's event dispatcher.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "control/pubsub/publisher.h"
#include "util/cancellation.h"
#include "util/task.h"
#include "worker/event_handler.h"

namespace kovra::node {

// The one subscription that every node's dispatch consumer joins, so that each session turn runs
// on one node only.
inline constexpr std::string_view kDispatchSubscription = "kovra.session.dispatch.workers";

inline constexpr const char* kWorkerSessionConcurrencyVariable = "KOVRA_WORKER_SESSION_CONCURRENCY";
// Enough that a model call that is slow or never answers holds only its own session's turn
// while the others go on; each session's own turns stay one at a time through its lock.
inline constexpr std::size_t kDefaultWorkerSessionConcurrency = 64;

// How many dispatch payloads are handled at once: KOVRA_WORKER_SESSION_CONCURRENCY as an
// unsigned decimal, read as is (one optional "+", digits, leading zeros allowed). Unset, not
// valid UTF-8, anything else, a value above the machine word, and 0 give
// kDefaultWorkerSessionConcurrency. There is no upper bound. Reads the environment on every call.
std::size_t worker_session_concurrency();

// One broker subscription and how its consumer handles what it delivers.
struct SubscriptionSpec {
  std::string_view topic;
  std::string_view event_type;  // worker::kSessionDispatch etc., passed to every dispatch
  std::size_t concurrency = 1;  // payloads handled at once; 0 counts as 1
  // Set: join this shared subscription (subscribe_shared); else a subscription of its own.
  std::optional<std::string_view> shared_subscription;
};

// The node's three subscriptions in the order they are opened: dispatch (with
// `dispatch_concurrency`, on the shared subscription kDispatchSubscription), lifecycle and
// control (one payload at a time each, so each is handled in stream order).
std::array<SubscriptionSpec, 3> worker_subscriptions(std::size_t dispatch_concurrency);

// Opens the subscription of `spec` on `publisher` and spawns its consumer task on the current
// executor (label: the topic); returns the task's handle without waiting for it to start. The
// error of the subscribe call propagates unchanged, and nothing is spawned then.
//
// The consumer logs "Starting node worker subscription" when it first runs, then takes payloads
// in stream order, each only while fewer than `spec.concurrency` are being handled. Each handling
// runs inside the span "KovraNode.dispatch" and awaits `handler->dispatch(event_type, payload)`;
// one that fails is logged as "Colocated worker dispatch failed" and dropped. When the task runs
// on a loop of a util::Runtime, its handlings go to the runtime's loops in turn, each staying on
// its loop, except that one starting while no other runs stays on the consumer's own loop;
// elsewhere they interleave within its one task. When `token` is cancelled or the stream
// ends, the consumer releases the stream at once, takes nothing more and waits for the running
// handlings. It then ends with success after a cancel; a stream that ended by itself is logged as
// "Worker subscription ended unexpectedly" and the task ends with kovra::Error("Worker subscription
// to {topic} ended unexpectedly"), so that the node shuts down rather than run without it. Aborting
// the task aborts its running handlings too; it ends once they have unwound.
//
// The texts of `spec` are copied; they need not outlive the call.
boost::asio::awaitable<util::Task> spawn_subscription(
    control::pubsub::MessagePublisherPtr publisher, SubscriptionSpec spec,
    worker::EventDispatcherPtr handler, util::CancellationToken token);

// Opens the node's worker subscriptions of worker_subscriptions(`dispatch_concurrency`) in that
// order, each consumer with a child of `root` and `handler`; the consumers' tasks in the same
// order. The first subscribe that fails ends the call with its error; the consumers spawned
// before it are aborted then.
boost::asio::awaitable<std::vector<util::Task>> spawn_worker_subscriptions(
    control::pubsub::MessagePublisherPtr publisher, worker::EventDispatcherPtr handler,
    util::CancellationToken root, std::size_t dispatch_concurrency);

}  // namespace kovra::node
