#include "control/kv/pool.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "telemetry/log.h"
#include "util/error.h"
#include "util/runtime.h"
#include "util/task.h"

namespace kovra::control::kv {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {
constinit telemetry::LogTarget kLog{"kovra::control::kv::pool"};

std::uint64_t whole_millis(Clock::duration duration) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()));
}
}  // namespace

namespace detail {

// The state of one pool. Its reaper runs on the loop that opened the pool; the idle list sits
// under a mutex because a lease may end on any thread, but the pools of LoopPools are each used
// by their own loop alone, so the mutex is never contended there.
class PoolCore : public std::enable_shared_from_this<PoolCore> {
 public:
  PoolCore(util::Runtime& runtime, PoolOptions options, ConnectionPoolBase::Opener opener)
      : runtime_(runtime),
        options_(std::move(options)),
        opener_(std::move(opener)),
        permits_(options_.max_connections),
        reaper_(runtime.executor()) {
    if (!options_.clock) options_.clock = [] { return Clock::now(); };
  }

  // Idle connections left at the end close here, on whichever thread drops the last handle.
  ~PoolCore() = default;

  // acquire's path when it need not wait: a free permit and an idle connection that needs no
  // blocking ping. Nullopt, holding nothing, when the pool is closed or either is missing.
  static std::optional<ConnectionPoolBase::Lease> try_acquire_idle(
      const std::shared_ptr<PoolCore>& self) {
    auto permit = self->permits_.try_acquire();
    if (!permit) return std::nullopt;
    while (auto idle = self->take_idle_unless_blocking()) {
      if (self->expired(*idle, self->now())) {
        self->close_later(std::move(idle->connection));
        continue;
      }
      if (self->options_.test_before_acquire && !self->ping_inline(*idle->connection)) {
        self->close_later(std::move(idle->connection));
        continue;
      }
      return ConnectionPoolBase::Lease(self, std::move(idle->connection), idle->created,
                                       std::move(*permit));
    }
    return std::nullopt;
  }

  static asio::awaitable<ConnectionPoolBase::Lease> acquire(std::shared_ptr<PoolCore> self) {
    const Clock::time_point start = self->now();
    if (self->is_closed()) throw Error(std::string(kPoolClosed));

    util::AsyncSemaphore::Permit permit;
    if (auto free = self->permits_.try_acquire()) {
      permit = std::move(*free);
    } else {
      permit = co_await self->wait_for_permit();
    }

    while (auto idle = self->take_idle()) {
      if (self->is_closed()) {
        self->close_later(std::move(idle->connection));
        throw Error(std::string(kPoolClosed));
      }
      if (self->expired(*idle, self->now())) {
        self->close_later(std::move(idle->connection));
        continue;
      }
      const bool usable = !self->options_.test_before_acquire ||
                          (idle->connection->ping_blocks() ? co_await self->ping(*idle->connection)
                                                           : self->ping_inline(*idle->connection));
      if (!usable) {
        self->close_later(std::move(idle->connection));
        continue;
      }
      self->warn_if_slow(start);
      co_return ConnectionPoolBase::Lease(self, std::move(idle->connection), idle->created,
                                          std::move(permit));
    }
    if (self->is_closed()) throw Error(std::string(kPoolClosed));

    // No idle connection: the permit leaves room for one more.
    self->size_.fetch_add(1, std::memory_order_relaxed);
    std::unique_ptr<PooledConnection> connection;
    try {
      auto open = [core = self.get()] { return core->opener_(); };
      connection = co_await util::run_blocking(self->runtime_.blocking_pool(), std::move(open));
    } catch (...) {
      self->size_.fetch_sub(1, std::memory_order_relaxed);
      throw;
    }
    if (!connection) {
      self->size_.fetch_sub(1, std::memory_order_relaxed);
      throw Error("the connection opener returned no connection");
    }
    self->warn_if_slow(start);
    co_return ConnectionPoolBase::Lease(self, std::move(connection), self->now(),
                                        std::move(permit));
  }

  // Takes back the connection of an ending lease; the caller releases the lease's permit after
  // this, so that the next waiter finds the connection idle.
  void give_back(std::unique_ptr<PooledConnection> connection, Clock::time_point created,
                 bool discard) {
    const Clock::time_point now = this->now();
    {
      std::lock_guard lock(mutex_);
      if (!closed_ && !discard && now - created < options_.max_lifetime) {
        idle_.push_back(Idle{std::move(connection), created, now});
        idle_count_.store(idle_.size(), std::memory_order_relaxed);
        arm_reaper_locked(now);
        return;
      }
    }
    close_later(std::move(connection));
  }

  void close() {
    std::vector<Idle> idle;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      idle.swap(idle_);
      idle_count_.store(0, std::memory_order_relaxed);
      reaper_.cancel();
    }
    for (auto& entry : idle) close_later(std::move(entry.connection));
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  PoolCounts counts() const noexcept {
    return {size_.load(std::memory_order_relaxed), idle_count_.load(std::memory_order_relaxed)};
  }

  const PoolOptions& options() const noexcept { return options_; }
  asio::thread_pool& blocking_pool() const noexcept { return runtime_.blocking_pool(); }

 private:
  struct Idle {
    std::unique_ptr<PooledConnection> connection;
    Clock::time_point created;
    Clock::time_point idle_since;
  };

  Clock::time_point now() const { return options_.clock(); }

  // Both sides complete on the waiter's executor (the semaphore posts its wake-up there and the
  // timer runs there), so on a loop the loser's cancellation needs no strand. The timer reports
  // its cancellation as a value: a wait that gets its permit throws nothing.
  asio::awaitable<util::AsyncSemaphore::Permit> wait_for_permit() {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, options_.acquire_timeout);
    auto outcome =
        co_await (permits_.acquire() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() != 0) throw Error(std::string(kPoolTimedOut));
    co_return std::get<0>(std::move(outcome));
  }

  // The most recently returned idle connection: the one most likely to be warm, leaving the
  // others to reach their idle timeout when the load drops.
  std::optional<Idle> take_idle() {
    std::lock_guard lock(mutex_);
    return take_idle_locked();
  }

  // take_idle for try_acquire_idle: none once the pool is closed, nor when the connection would
  // need a ping on the blocking pool (acquire then takes it).
  std::optional<Idle> take_idle_unless_blocking() {
    std::lock_guard lock(mutex_);
    if (closed_ || idle_.empty()) return std::nullopt;
    if (options_.test_before_acquire && idle_.back().connection->ping_blocks()) return std::nullopt;
    return take_idle_locked();
  }

  std::optional<Idle> take_idle_locked() {
    if (idle_.empty()) return std::nullopt;
    Idle entry = std::move(idle_.back());
    idle_.pop_back();
    idle_count_.store(idle_.size(), std::memory_order_relaxed);
    return entry;
  }

  bool expired(const Idle& entry, Clock::time_point now) const {
    return now - entry.created >= options_.max_lifetime ||
           now - entry.idle_since >= options_.idle_timeout;
  }

  // The ping of a connection whose ping blocks, on the blocking pool.
  asio::awaitable<bool> ping(PooledConnection& connection) {
    try {
      auto work = [&connection] { return connection.ping(); };
      co_return co_await util::run_blocking(runtime_.blocking_pool(), std::move(work));
    } catch (const std::exception& error) {
      log_failed_ping(error);
      co_return false;
    }
  }

  // The ping of a connection whose ping does not block, on the calling thread.
  bool ping_inline(PooledConnection& connection) {
    try {
      return connection.ping();
    } catch (const std::exception& error) {
      log_failed_ping(error);
      return false;
    }
  }

  static void log_failed_ping(const std::exception& error) {
    KOVRA_DEBUG(kLog, "Pooled connection failed its ping", telemetry::field("error", error));
  }

  // Closes `connection` on the blocking pool; `size` drops once it is closed.
  void close_later(std::unique_ptr<PooledConnection> connection) {
    if (!connection) return;
    auto close = [self = shared_from_this(), connection = std::move(connection)]() mutable {
      connection.reset();
      self->size_.fetch_sub(1, std::memory_order_relaxed);
    };
    asio::post(runtime_.blocking_pool(), std::move(close));
  }

  void warn_if_slow(Clock::time_point start) const {
    const Clock::duration waited = now() - start;
    if (waited <= options_.slow_acquire_threshold) return;
    KOVRA_WARN(kLog, "connection acquisition took longer than the slow-acquire threshold",
               telemetry::field("acquired_after_ms", whole_millis(waited)),
               telemetry::field("slow_acquire_threshold_ms",
                                whole_millis(options_.slow_acquire_threshold)));
  }

  // Under mutex_: makes sure a reaper wait is pending while connections lie idle. It wakes at
  // the earliest moment an idle connection expires.
  void arm_reaper_locked(Clock::time_point now) {
    if (reaper_armed_ || idle_.empty() || closed_) return;
    Clock::time_point due = Clock::time_point::max();
    for (const Idle& entry : idle_) {
      due = std::min(
          {due, entry.idle_since + options_.idle_timeout, entry.created + options_.max_lifetime});
    }
    reaper_armed_ = true;
    reaper_.expires_after(std::max<Clock::duration>(due - now, std::chrono::milliseconds(1)));
    reaper_.async_wait([weak = weak_from_this()](const boost::system::error_code&) {
      if (auto self = weak.lock()) self->reap();
    });
  }

  void reap() {
    std::vector<Idle> expired;
    {
      std::lock_guard lock(mutex_);
      reaper_armed_ = false;
      if (closed_) return;
      const Clock::time_point now = this->now();
      auto kept = std::partition(idle_.begin(), idle_.end(),
                                 [&](const Idle& entry) { return !this->expired(entry, now); });
      std::move(kept, idle_.end(), std::back_inserter(expired));
      idle_.erase(kept, idle_.end());
      idle_count_.store(idle_.size(), std::memory_order_relaxed);
      arm_reaper_locked(now);
    }
    for (auto& entry : expired) close_later(std::move(entry.connection));
  }

  util::Runtime& runtime_;
  PoolOptions options_;
  const ConnectionPoolBase::Opener opener_;
  util::AsyncSemaphore permits_;  // one per connection that is in use or being opened

  mutable std::mutex mutex_;
  std::vector<Idle> idle_;     // guarded by mutex_; the back was returned last
  bool closed_ = false;        // guarded by mutex_
  asio::steady_timer reaper_;  // guarded by mutex_
  bool reaper_armed_ = false;  // guarded by mutex_

  std::atomic<std::uint64_t> size_{0};
  std::atomic<std::uint64_t> idle_count_{0};  // idle_.size(), for lock-free snapshots
};

}  // namespace detail

ConnectionPoolBase::Lease::Lease(std::shared_ptr<detail::PoolCore> core,
                                 std::unique_ptr<PooledConnection> connection,
                                 Clock::time_point created,
                                 util::AsyncSemaphore::Permit permit) noexcept
    : core_(std::move(core)),
      connection_(std::move(connection)),
      created_(created),
      permit_(std::move(permit)) {}

ConnectionPoolBase::Lease::Lease(Lease&& other) noexcept
    : core_(std::move(other.core_)),
      connection_(std::move(other.connection_)),
      created_(other.created_),
      permit_(std::move(other.permit_)),
      discard_(other.discard_) {}

ConnectionPoolBase::Lease& ConnectionPoolBase::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
    connection_ = std::move(other.connection_);
    created_ = other.created_;
    permit_ = std::move(other.permit_);
    discard_ = other.discard_;
  }
  return *this;
}

ConnectionPoolBase::Lease::~Lease() { release(); }

void ConnectionPoolBase::Lease::release() noexcept {
  if (core_ && connection_) core_->give_back(std::move(connection_), created_, discard_);
  permit_.release();
  core_.reset();
  discard_ = false;
}

asio::awaitable<ConnectionPoolBase> ConnectionPoolBase::open(util::Runtime& runtime,
                                                             PoolOptions options, Opener opener) {
  if (options.max_connections == 0) {
    throw Error("a connection pool needs room for at least one connection");
  }
  auto core = std::make_shared<detail::PoolCore>(runtime, std::move(options), std::move(opener));
  Lease first = co_await detail::PoolCore::acquire(core);
  first.release();
  co_return ConnectionPoolBase(std::move(core));
}

asio::awaitable<ConnectionPoolBase::Lease> ConnectionPoolBase::acquire() const {
  return detail::PoolCore::acquire(core_);
}

std::optional<ConnectionPoolBase::Lease> ConnectionPoolBase::try_acquire_idle() const {
  return detail::PoolCore::try_acquire_idle(core_);
}

PoolCounts ConnectionPoolBase::counts() const noexcept { return core_->counts(); }

void ConnectionPoolBase::close() const { core_->close(); }

bool ConnectionPoolBase::is_closed() const { return core_->is_closed(); }

const PoolOptions& ConnectionPoolBase::options() const noexcept { return core_->options(); }

asio::thread_pool& ConnectionPoolBase::blocking_pool() const noexcept {
  return core_->blocking_pool();
}

std::uint32_t loop_share(std::uint32_t total, std::size_t loops, std::size_t loop) noexcept {
  if (loops == 0) return std::max<std::uint32_t>(total, 1);
  const std::uint64_t share = total / loops + (loop < total % loops ? 1 : 0);
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(share, 1));
}

namespace detail {

std::optional<std::size_t> current_loop(const util::Runtime& runtime) noexcept {
  return runtime.current_loop();
}

asio::awaitable<std::vector<ConnectionPoolBase>> open_loop_pools(
    util::Runtime& runtime, PoolOptions options, ConnectionPoolBase::Opener opener) {
  if (options.max_connections == 0) {
    throw Error("a connection pool needs room for at least one connection");
  }
  const std::size_t loops = runtime.loop_count();
  // Written by the opening tasks, each in its own slot; read once every task has been joined.
  struct Opening {
    std::vector<std::optional<ConnectionPoolBase>> pools;
    std::vector<std::exception_ptr> failures;
  };
  auto opening = std::make_shared<Opening>();
  opening->pools.resize(loops);
  opening->failures.resize(loops);
  auto open_one = [](util::Runtime& runtime, PoolOptions options, ConnectionPoolBase::Opener opener,
                     std::shared_ptr<Opening> opening, std::size_t loop) -> asio::awaitable<void> {
    try {
      opening->pools[loop].emplace(
          co_await ConnectionPoolBase::open(runtime, std::move(options), std::move(opener)));
    } catch (...) {
      opening->failures[loop] = std::current_exception();
    }
  };
  std::vector<util::Task> tasks;
  tasks.reserve(loops);
  for (std::size_t loop = 0; loop < loops; ++loop) {
    PoolOptions share = options;
    share.max_connections = loop_share(options.max_connections, loops, loop);
    // Spawned on the loop itself, so that the pool belongs to it (ConnectionPoolBase::open).
    tasks.push_back(util::spawn(runtime.loop_executor(loop),
                                open_one(runtime, std::move(share), opener, opening, loop),
                                "open loop pool"));
  }
  // Each writes into `opening` and opens a pool of `runtime`: all have ended before this goes on,
  // or unwinds.
  co_await util::join_all_or_abort(std::move(tasks));

  std::exception_ptr failure;
  for (const std::exception_ptr& error : opening->failures) {
    if (error && !failure) failure = error;
  }
  std::vector<ConnectionPoolBase> pools;
  pools.reserve(loops);
  for (std::optional<ConnectionPoolBase>& pool : opening->pools) {
    if (failure && pool) pool->close();
    if (pool) pools.push_back(std::move(*pool));
  }
  if (failure) std::rethrow_exception(failure);
  co_return pools;
}

}  // namespace detail

}  // namespace kovra::control::kv
