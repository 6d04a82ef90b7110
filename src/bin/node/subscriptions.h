#pragma once

// The node's worker subscriptions: the broker topics that feed the colocated worker, and one
// consumer task per subscription that hands every payload to the worker's event dispatcher.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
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
// The default for a runtime of `loops` event loops: 64 per loop, at least 64 and at most 1024.
// A turn spends nearly all its time waiting on its model service (a streamed 200-token reply at
// 50 tokens/s holds its turn 4 s for a few milliseconds of the node's CPU), so the CPU is not
// what bounds the turns under way: it is the memory each holds (its history, up to the context
// budget, and its model call), about half a MiB at most, so 64 per loop is at most some 32 MiB
// per core. With 64 in all, 100 sessions that start at once wait for each other's turns and
// their slowest turns take twice as long. Each session's own turns stay one at a time through
// its lock.
std::size_t default_worker_session_concurrency(std::size_t loops) noexcept;

inline constexpr const char* kWorkerNamespaceConcurrencyVariable =
    "KOVRA_WORKER_NAMESPACE_CONCURRENCY";
inline constexpr const char* kWorkerDispatchBacklogVariable = "KOVRA_WORKER_DISPATCH_BACKLOG";
// Session messages taken from the dispatch stream and held back while their namespace runs as
// many turns as it may, so that the messages of other namespaces behind them can start.
inline constexpr std::size_t kDefaultWorkerDispatchBacklog = 1024;

// How many dispatch payloads are handled at once on a runtime of `loops` event loops:
// KOVRA_WORKER_SESSION_CONCURRENCY as an unsigned decimal, read as is (one optional "+", digits,
// leading zeros allowed). Unset, not valid UTF-8, anything else, a value above the machine word,
// and 0 give default_worker_session_concurrency(loops). There is no upper bound. Reads the
// environment on every call.
std::size_t worker_session_concurrency(std::size_t loops);

// How the dispatch subscription shares its turns between namespaces.
struct DispatchFairness {
  // The most turns of one namespace at once; 0: no bound of its own.
  std::size_t per_namespace = 0;
  // The most payloads held back for their namespace's bound.
  std::size_t backlog = kDefaultWorkerDispatchBacklog;
};

// KOVRA_WORKER_NAMESPACE_CONCURRENCY (default: half of `dispatch_concurrency`, rounded up, so
// that one namespace's burst leaves the other half to the rest) and
// KOVRA_WORKER_DISPATCH_BACKLOG (default kDefaultWorkerDispatchBacklog), unsigned decimals as
// worker_session_concurrency reads them. Reads the environment on every call.
DispatchFairness worker_dispatch_fairness(std::size_t dispatch_concurrency);

// The namespace of a session message payload, the key of DispatchFairness::per_namespace;
// nullopt for a payload that does not decode (its dispatch reports that).
std::optional<std::string> session_message_namespace(std::string_view payload);

// One broker subscription and how its consumer handles what it delivers.
struct SubscriptionSpec {
  std::string_view topic;
  std::string_view event_type;  // worker::kSessionDispatch etc., passed to every dispatch
  std::size_t concurrency = 1;  // payloads handled at once; 0 counts as 1
  // Set: join this shared subscription (subscribe_shared); else a subscription of its own.
  std::optional<std::string_view> shared_subscription;
  // Set: payloads of one key (what it gives; nullopt: no key) are handled at most
  // `per_key_concurrency` at once, in the order they were taken. A payload whose key is at its
  // bound is held back, and the stream is read on past it while fewer than `backlog` are held,
  // so that payloads of other keys start beside it; a held payload starts, before any later one
  // of its key, as soon as a handling of its key ends.
  std::optional<std::string> (*concurrency_key)(std::string_view payload) = nullptr;
  std::size_t per_key_concurrency = 0;  // 0: no bound per key
  std::size_t backlog = 0;
};

// The node's three subscriptions in the order they are opened: dispatch (with
// `dispatch_concurrency` and `fairness` per namespace, on the shared subscription
// kDispatchSubscription), lifecycle and control (one payload at a time each, so each is handled
// in stream order).
std::array<SubscriptionSpec, 3> worker_subscriptions(std::size_t dispatch_concurrency,
                                                     DispatchFairness fairness = {});

// Opens the subscription of `spec` on `publisher` and spawns its consumer task on the current
// executor (label: the topic); returns the task's handle without waiting for it to start. The
// error of the subscribe call propagates unchanged, and nothing is spawned then.
//
// The consumer logs "Starting node worker subscription" when it first runs, then takes payloads
// in stream order, each only while fewer than `spec.concurrency` are being handled (and fewer
// than `spec.backlog` are held back for their key's bound). Each handling
// runs inside the span "KovraNode.dispatch" and awaits `handler->dispatch(event_type, payload)`;
// one that fails is logged as "Colocated worker dispatch failed" and dropped. When the task runs
// on a loop of a util::Runtime, its handlings go to the runtime's loops in turn, each staying on
// its loop, except that one starting while no other runs stays on the consumer's own loop;
// elsewhere they interleave within its one task. When `token` is cancelled or the stream
// ends, the consumer releases the stream at once, takes nothing more and waits for the running
// handlings; payloads still held back are not handled (logged as "Worker payloads held back at
// stop are not handled" with their count). It then ends with success after a cancel; a stream that
// ended by itself is logged as "Worker subscription ended unexpectedly" and the task ends with
// kovra::Error("Worker subscription to {topic} ended unexpectedly"), so that the node shuts down
// rather than run without it. Aborting the task aborts its running handlings too; it ends once they
// have unwound.
//
// The texts of `spec` are copied; they need not outlive the call.
boost::asio::awaitable<util::Task> spawn_subscription(
    control::pubsub::MessagePublisherPtr publisher, SubscriptionSpec spec,
    worker::EventDispatcherPtr handler, util::CancellationToken token);

// Opens the node's worker subscriptions of worker_subscriptions(`dispatch_concurrency`,
// `fairness`) in that order, each consumer with a child of `root` and `handler`; the consumers'
// tasks in the same order. The first subscribe that fails ends the call with its error; the
// consumers spawned before it are aborted and waited for then.
boost::asio::awaitable<std::vector<util::Task>> spawn_worker_subscriptions(
    control::pubsub::MessagePublisherPtr publisher, worker::EventDispatcherPtr handler,
    util::CancellationToken root, std::size_t dispatch_concurrency, DispatchFairness fairness = {});

}  // namespace kovra::node
