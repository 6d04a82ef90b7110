#pragma once

// Asynchronous synchronisation for coroutines: a semaphore, a mutex, a reader/writer lock and a
// bounded queue. A
// waiting coroutine holds no thread and no std::mutex. Every wait supports per-operation
// cancellation (terminal, partial, total): it then throws boost::system::system_error with
// operation_aborted and leaves nothing behind, so `co_await (queue.pop() || timer.async_wait(
// asio::use_awaitable))` gives up cleanly. Waiters are served in arrival order. Every member is
// safe to call from any thread; a woken waiter resumes on its own executor, never inside the
// call that woke it.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "util/error.h"
#include "util/wait_queue.h"

namespace kovra::util {

template <typename T>
class AsyncRwLock;

namespace detail {

struct SemaphoreState : std::enable_shared_from_this<SemaphoreState> {
  explicit SemaphoreState(std::size_t permits) : available(permits) {}

  void start_acquire(PendingHandler<> handler) {
    std::unique_lock lock(mutex);
    if (available > 0) {
      --available;
      lock.unlock();
      std::move(handler).complete({});
      return;
    }
    const auto slot = handler.slot();
    const auto id = waiters.push(std::move(handler));
    install_cancel_wait(slot, weak_from_this(), id);
  }

  bool try_acquire() {
    std::lock_guard lock(mutex);
    if (available == 0) return false;
    --available;
    return true;
  }

  // A released permit goes straight to the first waiter, so a newcomer cannot overtake it.
  void release() {
    std::optional<PendingHandler<>> next;
    {
      std::lock_guard lock(mutex);
      next = waiters.pop();
      if (!next) ++available;
    }
    if (next) std::move(*next).complete({});
  }

  void cancel_wait(std::uint64_t id) {
    std::optional<PendingHandler<>> waiter;
    {
      std::lock_guard lock(mutex);
      waiter = waiters.take(id);
    }
    if (waiter) std::move(*waiter).complete(boost::asio::error::operation_aborted);
  }

  void abort_all() {
    std::vector<PendingHandler<>> all;
    {
      std::lock_guard lock(mutex);
      all = waiters.take_all();
    }
    for (auto& waiter : all) std::move(waiter).complete(boost::asio::error::operation_aborted);
  }

  std::mutex mutex;
  std::size_t available;                // guarded by mutex; never above zero while waiters wait
  WaitQueue<PendingHandler<>> waiters;  // guarded by mutex
};

}  // namespace detail

// Limits how many coroutines do something at once.
class AsyncSemaphore {
 public:
  // Ownership of one permit; releases it when destroyed. Move-only.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Permit() { release(); }

    // Gives the permit back early; afterwards this holds none.
    void release() noexcept {
      if (auto state = std::move(state_)) state->release();
    }

    explicit operator bool() const noexcept { return state_ != nullptr; }

   private:
    friend class AsyncSemaphore;
    explicit Permit(std::shared_ptr<detail::SemaphoreState> state) noexcept
        : state_(std::move(state)) {}

    // Shared, so that a permit may outlive its semaphore.
    std::shared_ptr<detail::SemaphoreState> state_;
  };

  // Throws kovra::Error when `permits` is zero.
  explicit AsyncSemaphore(std::size_t permits)
      : state_(std::make_shared<detail::SemaphoreState>(checked(permits))) {}

  // Pending acquire() calls end with operation_aborted.
  ~AsyncSemaphore() { state_->abort_all(); }

  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Waits for a permit.
  boost::asio::awaitable<Permit> acquire() { return acquire_from(state_); }

  // A permit if one is free now, else nullopt. Does not queue: it may overtake waiters only
  // when none wait.
  std::optional<Permit> try_acquire() {
    if (!state_->try_acquire()) return std::nullopt;
    return Permit(state_);
  }

  // Free permits at this moment (for diagnostics).
  std::size_t available() const {
    std::lock_guard lock(state_->mutex);
    return state_->available;
  }

 private:
  static std::size_t checked(std::size_t permits) {
    if (permits == 0) throw Error("An AsyncSemaphore needs at least one permit");
    return permits;
  }

  static boost::asio::awaitable<Permit> acquire_from(
      std::shared_ptr<detail::SemaphoreState> state) {
    auto initiation = [](auto handler, const std::shared_ptr<detail::SemaphoreState>& target) {
      target->start_acquire(detail::PendingHandler<>(std::move(handler)));
    };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                         void(boost::system::error_code)>(
        initiation, boost::asio::use_awaitable, state);
    co_return Permit(std::move(state));
  }

  std::shared_ptr<detail::SemaphoreState> state_;
};

// Mutual exclusion for coroutines: the guard may be held across co_await, unlike a std::mutex.
class AsyncMutex {
 public:
  using Guard = AsyncSemaphore::Permit;

  AsyncMutex() = default;

  // Waits for the lock; it is held until the guard is destroyed or released.
  boost::asio::awaitable<Guard> lock() { return semaphore_.acquire(); }

  // The lock if it is free now, else nullopt.
  std::optional<Guard> try_lock() { return semaphore_.try_acquire(); }

 private:
  AsyncSemaphore semaphore_{1};
};

namespace detail {

struct RwLockState : std::enable_shared_from_this<RwLockState> {
  struct Waiter {
    PendingHandler<> handler;
    bool exclusive;
  };

  void start_lock(PendingHandler<> handler, bool exclusive) {
    std::unique_lock lock(mutex);
    if (waiters.empty() && can_enter(exclusive)) {
      enter(exclusive);
      lock.unlock();
      std::move(handler).complete({});
      return;
    }
    const auto slot = handler.slot();
    const auto id = waiters.push(Waiter{std::move(handler), exclusive});
    install_cancel_wait(slot, weak_from_this(), id);
  }

  bool try_lock(bool exclusive) {
    std::lock_guard lock(mutex);
    if (!waiters.empty() || !can_enter(exclusive)) return false;
    enter(exclusive);
    return true;
  }

  void unlock(bool exclusive) {
    std::vector<PendingHandler<>> admitted;
    {
      std::lock_guard lock(mutex);
      if (exclusive) {
        writer = false;
      } else {
        --readers;
      }
      admitted = admit_waiters();
    }
    for (auto& waiter : admitted) std::move(waiter).complete({});
  }

  // A writer that gives up its place may let the readers queued behind it in.
  void cancel_wait(std::uint64_t id) {
    std::optional<Waiter> waiter;
    std::vector<PendingHandler<>> admitted;
    {
      std::lock_guard lock(mutex);
      waiter = waiters.take(id);
      if (waiter) admitted = admit_waiters();
    }
    if (waiter) std::move(waiter->handler).complete(boost::asio::error::operation_aborted);
    for (auto& next : admitted) std::move(next).complete({});
  }

  void abort_all() {
    std::vector<Waiter> all;
    {
      std::lock_guard lock(mutex);
      all = waiters.take_all();
    }
    for (auto& waiter : all) {
      std::move(waiter.handler).complete(boost::asio::error::operation_aborted);
    }
  }

  bool can_enter(bool exclusive) const { return exclusive ? !writer && readers == 0 : !writer; }

  void enter(bool exclusive) {
    if (exclusive) {
      writer = true;
    } else {
      ++readers;
    }
  }

  // Under the mutex: lets in the waiters at the front of the queue that may enter now, in
  // arrival order. A writer at the front holds back everyone behind it, so readers that keep
  // arriving cannot starve it.
  std::vector<PendingHandler<>> admit_waiters() {
    std::vector<PendingHandler<>> admitted;
    while (Waiter* front = waiters.front()) {
      const bool exclusive = front->exclusive;
      if (!can_enter(exclusive)) break;
      enter(exclusive);
      admitted.push_back(std::move(waiters.pop()->handler));
      if (exclusive) break;
    }
    return admitted;
  }

  std::mutex mutex;
  std::size_t readers = 0;  // guarded by mutex
  bool writer = false;      // guarded by mutex; never true while readers > 0
  WaitQueue<Waiter> waiters;
};

// Holds one side of an RwLockState and gives it back when destroyed. Move-only.
template <typename Value, bool kExclusive>
class RwLockGuard {
 public:
  RwLockGuard() = default;
  RwLockGuard(RwLockGuard&& other) noexcept
      : state_(std::move(other.state_)), value_(std::exchange(other.value_, nullptr)) {}
  RwLockGuard& operator=(RwLockGuard&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      value_ = std::exchange(other.value_, nullptr);
    }
    return *this;
  }
  ~RwLockGuard() { release(); }

  // Gives the lock back early; afterwards the guard holds nothing and must not be dereferenced.
  void release() noexcept {
    if (auto state = std::move(state_)) state->unlock(kExclusive);
    value_ = nullptr;
  }

  explicit operator bool() const noexcept { return state_ != nullptr; }
  Value& operator*() const noexcept { return *value_; }
  Value* operator->() const noexcept { return value_; }

 private:
  template <typename>
  friend class ::kovra::util::AsyncRwLock;
  RwLockGuard(std::shared_ptr<RwLockState> state, Value* value) noexcept
      : state_(std::move(state)), value_(value) {}

  std::shared_ptr<RwLockState> state_;
  Value* value_ = nullptr;
};

}  // namespace detail

// A reader/writer lock for coroutines over the value it guards: any number of readers at once,
// or one writer. Waiters enter in arrival order; readers queued behind a waiting writer wait for
// it, so a writer is never starved. A guard may be held across co_await and released on any
// thread; it points to the lock's value, so it must not be dereferenced once the lock is gone
// (releasing it then is harmless).
template <typename T>
class AsyncRwLock {
 public:
  using ReadGuard = detail::RwLockGuard<const T, false>;
  using WriteGuard = detail::RwLockGuard<T, true>;

  AsyncRwLock() = default;
  explicit AsyncRwLock(T value) : value_(std::move(value)) {}

  // Pending read() and write() calls end with operation_aborted.
  ~AsyncRwLock() { state_->abort_all(); }

  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Waits for shared access.
  boost::asio::awaitable<ReadGuard> read() { return lock_as<ReadGuard>(state_, &value_, false); }

  // Waits for exclusive access.
  boost::asio::awaitable<WriteGuard> write() { return lock_as<WriteGuard>(state_, &value_, true); }

  // Access now if it can be had without waiting and nobody waits; else nullopt.
  std::optional<ReadGuard> try_read() {
    if (!state_->try_lock(false)) return std::nullopt;
    return ReadGuard(state_, &value_);
  }
  std::optional<WriteGuard> try_write() {
    if (!state_->try_lock(true)) return std::nullopt;
    return WriteGuard(state_, &value_);
  }

 private:
  template <typename Guard, typename Value>
  static boost::asio::awaitable<Guard> lock_as(std::shared_ptr<detail::RwLockState> state,
                                               Value* value, bool exclusive) {
    auto initiation = [](auto handler, const std::shared_ptr<detail::RwLockState>& target,
                         bool exclusive_access) {
      target->start_lock(detail::PendingHandler<>(std::move(handler)), exclusive_access);
    };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                         void(boost::system::error_code)>(
        initiation, boost::asio::use_awaitable, state, exclusive);
    co_return Guard(std::move(state), value);
  }

  std::shared_ptr<detail::RwLockState> state_ = std::make_shared<detail::RwLockState>();
  T value_{};
};

namespace detail {

template <typename T>
struct QueueState : std::enable_shared_from_this<QueueState<T>> {
  struct Producer {
    PendingHandler<bool> handler;
    T value;
  };
  using Consumer = PendingHandler<std::optional<T>>;

  explicit QueueState(std::size_t max_items) : capacity(max_items) {}

  void start_push(PendingHandler<bool> handler, T value) {
    std::optional<Consumer> consumer;
    bool accepted = true;
    {
      std::lock_guard lock(mutex);
      if (closed) {
        accepted = false;  // `value` is dropped
      } else if (!consumers.empty()) {
        consumer = consumers.pop();
      } else if (items.size() < capacity) {
        items.push_back(std::move(value));
      } else {
        const auto slot = handler.slot();
        const auto id = producers.push(Producer{std::move(handler), std::move(value)});
        install_cancel_wait(slot, this->weak_from_this(), id);
        return;
      }
    }
    if (consumer) std::move(*consumer).complete({}, std::optional<T>(std::move(value)));
    std::move(handler).complete({}, accepted);
  }

  // A consumer woken by the push completes through `wakeups` when given, else at once.
  template <typename U>
  bool try_push(U&& value, CompletionBatch<std::optional<T>>* wakeups = nullptr) {
    std::optional<Consumer> consumer;
    {
      std::lock_guard lock(mutex);
      if (closed) return false;
      if (!consumers.empty()) {
        consumer = consumers.pop();
      } else if (items.size() < capacity) {
        items.push_back(std::forward<U>(value));
        return true;
      } else {
        return false;
      }
    }
    if (wakeups != nullptr) {
      wakeups->add(std::move(*consumer), {}, std::optional<T>(std::forward<U>(value)));
    } else {
      std::move(*consumer).complete({}, std::optional<T>(std::forward<U>(value)));
    }
    return true;
  }

  void start_pop(Consumer handler) {
    std::optional<T> item;
    std::optional<Producer> producer;
    {
      std::lock_guard lock(mutex);
      if (!items.empty()) {
        item = take_front(producer);
      } else if (!closed) {
        const auto slot = handler.slot();
        const auto id = consumers.push(std::move(handler));
        install_cancel_wait(slot, this->weak_from_this(), id);
        return;
      }
      // Closed and drained: `item` stays empty.
    }
    if (producer) std::move(producer->handler).complete({}, true);
    std::move(handler).complete({}, std::move(item));
  }

  std::optional<T> try_pop() {
    std::optional<T> item;
    std::optional<Producer> producer;
    {
      std::lock_guard lock(mutex);
      if (items.empty()) return std::nullopt;
      item = take_front(producer);
    }
    if (producer) std::move(producer->handler).complete({}, true);
    return item;
  }

  void close() {
    std::vector<Consumer> idle_consumers;
    std::vector<Producer> blocked_producers;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      closed = true;
      idle_consumers = consumers.take_all();
      blocked_producers = producers.take_all();
    }
    for (auto& consumer : idle_consumers) std::move(consumer).complete({}, std::nullopt);
    for (auto& producer : blocked_producers) std::move(producer.handler).complete({}, false);
  }

  void abort_all() {
    std::vector<Consumer> all_consumers;
    std::vector<Producer> all_producers;
    {
      std::lock_guard lock(mutex);
      all_consumers = consumers.take_all();
      all_producers = producers.take_all();
    }
    for (auto& consumer : all_consumers) {
      std::move(consumer).complete(boost::asio::error::operation_aborted, std::nullopt);
    }
    for (auto& producer : all_producers) {
      std::move(producer.handler).complete(boost::asio::error::operation_aborted, false);
    }
  }

  // Producers have even ids, consumers odd ones.
  void cancel_wait(std::uint64_t id) {
    std::optional<Producer> producer;
    std::optional<Consumer> consumer;
    {
      std::lock_guard lock(mutex);
      if (id % 2 == 0) {
        producer = producers.take(id);
      } else {
        consumer = consumers.take(id);
      }
    }
    if (producer)
      std::move(producer->handler).complete(boost::asio::error::operation_aborted, false);
    if (consumer)
      std::move(*consumer).complete(boost::asio::error::operation_aborted, std::nullopt);
  }

  // Under the mutex: the front item, refilled from the first blocked producer (whose handler is
  // left in `producer` to complete after unlocking).
  T take_front(std::optional<Producer>& producer) {
    T item = std::move(items.front());
    items.pop_front();
    producer = producers.pop();
    if (producer) items.push_back(std::move(producer->value));
    return item;
  }

  const std::size_t capacity;
  mutable std::mutex mutex;
  // Guarded by mutex. Consumers wait only while `items` is empty, producers only while it is
  // full.
  std::deque<T> items;
  bool closed = false;
  WaitQueue<Producer> producers{0, 2};
  WaitQueue<Consumer> consumers{1, 2};
};

}  // namespace detail

// A multi-producer multi-consumer FIFO of at most `capacity` items. push() waits while the
// queue is full; pop() waits while it is empty. After close(), pushes are refused, and pops
// drain what is queued and then give nullopt.
template <typename T>
class BoundedQueue {
 public:
  // Throws kovra::Error when `capacity` is zero.
  explicit BoundedQueue(std::size_t capacity)
      : state_(std::make_shared<detail::QueueState<T>>(checked(capacity))) {}

  // Pending push() and pop() calls end with operation_aborted.
  ~BoundedQueue() { state_->abort_all(); }

  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Queues `value`, waiting while the queue is full. Gives true once it is queued (or handed to
  // a waiting consumer) and false when the queue is closed, before or during the wait; the value
  // is then dropped, as it is when the wait is cancelled.
  boost::asio::awaitable<bool> push(T value) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(boost::system::error_code, bool)>(
        [](auto handler, const std::shared_ptr<detail::QueueState<T>>& state, T item) {
          state->start_push(detail::PendingHandler<bool>(std::move(handler)), std::move(item));
        },
        boost::asio::use_awaitable, state_, std::move(value));
  }

  // Queues `value` if there is room now. Returns false, leaving `value` untouched, when the
  // queue is full or closed.
  bool try_push(T&& value) { return state_->try_push(std::move(value)); }
  bool try_push(const T& value) { return state_->try_push(value); }

  // Wake-ups that one thread gathers across queues of this type and hands over with one post
  // per loop.
  using Wakeups = detail::CompletionBatch<std::optional<T>>;

  // As try_push, but a consumer that the push wakes is handed to `wakeups`, to resume once the
  // batch is flushed, together with the others of its loop.
  bool try_push(T&& value, Wakeups& wakeups) {
    return state_->try_push(std::move(value), &wakeups);
  }

  // The next item, waiting while the queue is empty; nullopt once the queue is closed and
  // drained.
  boost::asio::awaitable<std::optional<T>> pop() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(boost::system::error_code, std::optional<T>)>(
        [](auto handler, const std::shared_ptr<detail::QueueState<T>>& state) {
          state->start_pop(detail::PendingHandler<std::optional<T>>(std::move(handler)));
        },
        boost::asio::use_awaitable, state_);
  }

  // The next item if one is queued now.
  std::optional<T> try_pop() { return state_->try_pop(); }

  // Refuses further pushes, ends blocked pushes with false and idle pops with nullopt.
  // Idempotent.
  void close() { state_->close(); }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

  std::size_t capacity() const noexcept { return state_->capacity; }

 private:
  static std::size_t checked(std::size_t capacity) {
    if (capacity == 0) throw Error("A BoundedQueue needs a capacity of at least one");
    return capacity;
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

}  // namespace kovra::util
