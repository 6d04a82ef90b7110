#pragma once

// The waiting machinery shared by CancellationToken, AsyncSemaphore, AsyncMutex, AsyncRwLock and
// BoundedQueue: a suspended wait is a completion handler taken out of its operation, kept in its
// owner's queue, and completed later by posting it to the handler's own executor. A wait can be
// cancelled per operation (terminal, partial or total): the owner takes it out of its queue and
// completes it with operation_aborted.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

namespace kovra::util::detail {

// Hands `function` to the io_context behind `tracked`, an executor that holds work on it, and lets
// that work go inside the function, on the io_context's own thread. Nothing that holds work may
// be released on a foreign thread once the function is queued: the function may already have run
// there, and its io_context be gone, when the foreign thread releases it. With `inline_if_inside`
// the function runs within the call when the calling thread already runs that io_context.
template <bool inline_if_inside = false, typename Function>
void hand_over_releasing_work(boost::asio::any_io_executor tracked, Function function) {
  const boost::asio::any_io_executor target =
      boost::asio::prefer(tracked, boost::asio::execution::outstanding_work.untracked);
  auto run = [work = std::move(tracked), function = std::move(function)]() mutable {
    { const boost::asio::any_io_executor released = std::move(work); }
    std::move(function)();
  };
  if constexpr (inline_if_inside) {
    boost::asio::dispatch(target, std::move(run));
  } else {
    boost::asio::post(target, std::move(run));
  }
}

// A completion handler with signature void(error_code, Args...), type-erased, together with its
// associated executor and cancellation slot. While it is pending it keeps work on the executor,
// as Asio's own operations do, so an io_context does not run out of work under a waiter.
template <typename... Args>
class PendingHandler {
 public:
  // Handlers without an associated executor complete on the system executor, as with asio::post.
  template <typename Handler>
  explicit PendingHandler(Handler handler)
      : executor_(boost::asio::prefer(
            boost::asio::get_associated_executor(handler, boost::asio::system_executor()),
            boost::asio::execution::outstanding_work.tracked)),
        slot_(boost::asio::get_associated_cancellation_slot(handler)),
        handler_(std::make_unique<Model<Handler>>(std::move(handler))) {}

  PendingHandler(PendingHandler&&) noexcept = default;
  PendingHandler& operator=(PendingHandler&&) noexcept = default;

  boost::asio::cancellation_slot slot() const noexcept { return slot_; }
  const boost::asio::any_io_executor& executor() const noexcept { return executor_; }

  // Posts the handler with these arguments to its executor; it never runs inside this call.
  // Call once.
  void complete(boost::system::error_code error, Args... args) && {
    hand_over_releasing_work(std::move(executor_), [handler = std::move(handler_), error,
                                                    ... args = std::move(args)]() mutable {
      handler->invoke(error, std::move(args)...);
    });
  }

  // Runs the handler with these arguments on its executor: inside this call when the calling
  // thread already runs in that executor, otherwise posted. Call once.
  void dispatch(boost::system::error_code error, Args... args) && {
    hand_over_releasing_work<true>(std::move(executor_), [handler = std::move(handler_), error,
                                                          ... args = std::move(args)]() mutable {
      handler->invoke(error, std::move(args)...);
    });
  }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual void invoke(boost::system::error_code error, Args... args) = 0;
  };
  template <typename Handler>
  struct Model final : Concept {
    explicit Model(Handler h) : handler(std::move(h)) {}
    void invoke(boost::system::error_code error, Args... args) override {
      std::move(handler)(error, std::move(args)...);
    }
    Handler handler;
  };

  boost::asio::any_io_executor executor_;
  boost::asio::cancellation_slot slot_;
  std::unique_ptr<Concept> handler_;
};

// Posts one function to `untracked`, an executor that holds no work (each item holds its own,
// and hands it back where it runs), that calls `before()` and then runs `items` in order, each
// by `run_here(item)`, inline where the item resumes on the loop the function runs on. Should one
// throw, the rest are handed on by `post_alone(item)`, a post each, and the exception ends that
// run of the loop as it would have alone.
template <typename Item, typename RunHere, typename PostAlone, typename Before>
void post_together(const boost::asio::any_io_executor& untracked, std::vector<Item> items,
                   RunHere run_here, PostAlone post_alone, Before before) {
  boost::asio::post(untracked,
                    [items = std::move(items), run_here = std::move(run_here),
                     post_alone = std::move(post_alone), before = std::move(before)]() mutable {
                      before();
                      std::size_t next = 0;
                      try {
                        for (; next < items.size(); ++next) run_here(items[next]);
                      } catch (...) {
                        for (++next; next < items.size(); ++next) post_alone(items[next]);
                        throw;
                      }
                    });
}

// Completions of handlers with signature void(error_code, Args...) that one thread gathers and
// hands over together: one post per execution context (a runtime loop), however many of the
// gathered handlers resume there, so that waking many waiters spread over a few loops costs a
// few posts. Within the post each handler is dispatched to its own executor, so it runs there
// and then when that executor runs on the loop's thread (a task's executor) and is posted on
// otherwise (a strand). Handlers run in the order added within each context. Not synchronised:
// one thread fills and flushes it.
template <typename... Args>
class CompletionBatch {
 public:
  CompletionBatch() = default;
  CompletionBatch(const CompletionBatch&) = delete;
  CompletionBatch& operator=(const CompletionBatch&) = delete;
  // Flushes what is left.
  ~CompletionBatch() { flush(); }

  // Adds the completion of `handler` with these arguments.
  void add(PendingHandler<Args...> handler, boost::system::error_code error, Args... args) {
    const void* context = &boost::asio::query(handler.executor(), boost::asio::execution::context);
    Group* group = nullptr;
    for (Group& candidate : groups_) {
      if (candidate.context == context) {
        group = &candidate;
        break;
      }
    }
    if (group == nullptr) {
      // The target holds no work: the batch keeps it past its posts, on a thread foreign to
      // them.
      group = &groups_.emplace_back(
          Group{.context = context,
                .target = boost::asio::prefer(handler.executor(),
                                              boost::asio::execution::outstanding_work.untracked),
                .items = {}});
      group->items.reserve(reserve_);
    }
    group->items.push_back(Item{std::move(handler), error, {std::move(args)...}});
  }

  // Posts everything added and starts afresh.
  void flush() {
    for (Group& group : groups_) {
      reserve_ = std::max(reserve_, group.items.size());
      post_together(
          group.target, std::move(group.items), [](Item& item) { item.run(true); },
          [](Item& item) { item.run(false); }, [] {});
    }
    groups_.clear();
  }

  bool empty() const noexcept { return groups_.empty(); }

 private:
  struct Item {
    // Completes the handler: dispatched to its executor when `inline_ok`, else posted.
    void run(bool inline_ok) {
      std::apply(
          [&](Args&... values) {
            if (inline_ok) {
              std::move(handler).dispatch(error, std::move(values)...);
            } else {
              std::move(handler).complete(error, std::move(values)...);
            }
          },
          args);
    }
    PendingHandler<Args...> handler;
    boost::system::error_code error;
    std::tuple<Args...> args;
  };
  struct Group {
    const void* context;
    boost::asio::any_io_executor target;
    std::vector<Item> items;
  };

  std::vector<Group> groups_;
  // The largest group handed over so far: new groups start with room for as many.
  std::size_t reserve_ = 0;
};

// Suspended waits in arrival order, each under an id that stays unique for the queue's life (a
// cancellation that arrives late finds nothing rather than a newer waiter). Not synchronised:
// the owner calls it under its own mutex. Ids rise along the queue, so a cancelled wait is found
// by a binary search; the common path (push at the back, pop at the front) allocates only a
// block now and then.
template <typename Waiter>
class WaitQueue {
 public:
  // Ids are first_id, first_id + step, ...; an owner with several queues gives them disjoint ids.
  explicit WaitQueue(std::uint64_t first_id = 0, std::uint64_t step = 1) noexcept
      : next_id_(first_id), step_(step) {}

  std::uint64_t push(Waiter waiter) {
    const std::uint64_t id = next_id_;
    next_id_ += step_;
    waiters_.emplace_back(id, std::move(waiter));
    return id;
  }

  std::optional<Waiter> take(std::uint64_t id) {
    const auto it = std::lower_bound(waiters_.begin(), waiters_.end(), id,
                                     [](const std::pair<std::uint64_t, Waiter>& entry,
                                        std::uint64_t wanted) { return entry.first < wanted; });
    if (it == waiters_.end() || it->first != id) return std::nullopt;
    Waiter waiter = std::move(it->second);
    waiters_.erase(it);
    return waiter;
  }

  std::optional<Waiter> pop() {
    if (waiters_.empty()) return std::nullopt;
    Waiter waiter = std::move(waiters_.front().second);
    waiters_.pop_front();
    return waiter;
  }

  std::vector<Waiter> take_all() {
    std::vector<Waiter> all;
    all.reserve(waiters_.size());
    for (auto& [id, waiter] : waiters_) all.push_back(std::move(waiter));
    waiters_.clear();
    return all;
  }

  // The first waiter, left in the queue; null when there is none.
  Waiter* front() noexcept { return waiters_.empty() ? nullptr : &waiters_.front().second; }

  bool empty() const noexcept { return waiters_.empty(); }
  std::size_t size() const noexcept { return waiters_.size(); }

 private:
  std::deque<std::pair<std::uint64_t, Waiter>> waiters_;
  std::uint64_t next_id_;
  std::uint64_t step_;
};

// The per-operation cancellation handler of one queued wait. `Owner::cancel_wait(id)` takes the
// wait out of the queue, if it is still there, and completes it with operation_aborted; it must
// be safe to call from any thread. The owner is held weakly: a late signal after the owner is
// gone does nothing.
template <typename Owner>
class CancelWait {
 public:
  CancelWait(std::weak_ptr<Owner> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}

  void operator()(boost::asio::cancellation_type_t type) {
    using boost::asio::cancellation_type;
    if ((type & (cancellation_type::terminal | cancellation_type::partial |
                 cancellation_type::total)) == cancellation_type::none) {
      return;
    }
    if (auto owner = owner_.lock()) owner->cancel_wait(id_);
  }

 private:
  std::weak_ptr<Owner> owner_;
  std::uint64_t id_;
};

// Installs the cancellation handler for wait `id` in `slot`, if the slot is connected. Call it
// under the owner's mutex, right after queueing the wait, on the thread that started the wait
// (the slot belongs to the waiting operation and is not thread-safe).
template <typename Owner>
void install_cancel_wait(boost::asio::cancellation_slot slot, std::weak_ptr<Owner> owner,
                         std::uint64_t id) {
  if (slot.is_connected()) slot.template emplace<CancelWait<Owner>>(std::move(owner), id);
}

}  // namespace kovra::util::detail
