#pragma once

// Waits that a thread outside the runtime (a database's writer thread, a library's own thread)
// completes into the waiters' loops. Such a thread cannot tell when a loop goes away, so every
// wait it holds is counted on the waiter's execution context, and the context's shutdown waits
// until the outside thread has handed back each of them.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include "util/wait_queue.h"

namespace kovra::util {

// The waits in flight on one execution context (a runtime's loop, a thread pool) that outside
// threads complete. Shutting the context down (when its runtime goes) waits until every counted
// wait has been completed; those that could no longer be posted are destroyed there, on the
// thread that shuts the context down, while the context still exists (as the runtime does with
// its abandoned coroutines).
//
// Thread safety: every member may be called from any thread.
class OutsideWaiters final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit OutsideWaiters(boost::asio::execution_context& context) : service(context) {}

  // The registry of the execution context that `executor` submits to.
  template <typename Executor>
  static OutsideWaiters& of(const Executor& executor) {
    return boost::asio::use_service<OutsideWaiters>(
        boost::asio::query(executor, boost::asio::execution::context));
  }

  // Counts one more wait in flight, which the caller must later hand to complete() (alone or in
  // an OutsideCompletions batch). False once the context has shut down: then nothing is counted
  // and the wait must not be started.
  bool enter();

  // Completes `waiters`, all of which entered here, with one post to the context: each handler
  // then runs on its own executor, in order. Leaves `waiters` empty.
  void complete(std::vector<detail::PendingHandler<>>& waiters);

  // Batches of other contexts that ride along with a post and are handed on from the thread
  // that runs it (or destroys it unrun), so that the outside thread wakes one loop rather than
  // every loop of a batch. Move-only; whatever it still holds when destroyed is handed on then.
  class Relay;

  // As complete(), with `relay` handed on within the same post before the waiters resume (or at
  // once, when this context has shut down).
  void complete(std::vector<detail::PendingHandler<>>& waiters, Relay relay);

 private:
  // Called each time the context shuts its services down; only the first finds work to do.
  void shutdown() override;

  std::mutex mutex_;
  std::condition_variable settled_;
  bool closed_ = false;                            // guarded by mutex_
  std::size_t in_flight_ = 0;                      // guarded by mutex_
  std::vector<detail::PendingHandler<>> orphans_;  // guarded by mutex_
};

class OutsideWaiters::Relay {
 public:
  using Batches = std::vector<std::pair<OutsideWaiters*, std::vector<detail::PendingHandler<>>>>;

  Relay() = default;
  explicit Relay(Batches batches);
  Relay(Relay&&) noexcept;
  Relay& operator=(Relay&&) noexcept;
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay();

  // Completes the batches held, split in two halves: the first context of each half gets one
  // post carrying the rest of its half, so that no thread wakes more than two loops for one
  // batch and the last loop is woken after about log2(n) hops.
  void hand_on();

  // What a relay holds while it waits to be handed on (defined with the registry of relays).
  struct Held;

 private:
  friend class OutsideWaiters;

  // Takes out of every relay not yet handed on the batches that belong to `owner` (shutting
  // down: its loop may be shut down before the loop that carries the relay runs or goes).
  static Batches reclaim(const OutsideWaiters* owner);

  std::unique_ptr<Held> held_;
};

// Completions that an outside thread gathers (the callers of one database transaction) and hands
// back together: one post per execution context, however many of its waiters are among them.
// Not synchronised: one thread fills and flushes it.
class OutsideCompletions {
 public:
  OutsideCompletions() = default;
  OutsideCompletions(const OutsideCompletions&) = delete;
  OutsideCompletions& operator=(const OutsideCompletions&) = delete;
  // Flushes what is left.
  ~OutsideCompletions() { flush(); }

  // Adds the completion (without an error) of `waiter`, which entered `waiters`.
  void add(OutsideWaiters& waiters, detail::PendingHandler<> waiter);

  // How a flush reaches the contexts of its waiters.
  enum class Fanout {
    // One post, to the first context, whose loop hands the others on (see OutsideWaiters::Relay):
    // a thread outside the runtime pays for one wake-up per flush.
    kRelay,
    // One post to each context from the calling thread: for a thread that is itself a loop of
    // the runtime (a caller that leads a writer's queue), which pays for a wake-up as cheaply as
    // a relaying loop would, while a relayed waiter also waits for what that loop runs first.
    kDirect,
  };

  // Completes everything added, in the order added within each context, and starts afresh.
  void flush(Fanout fanout = Fanout::kRelay);

 private:
  OutsideWaiters::Relay::Batches batches_;
};

}  // namespace kovra::util
