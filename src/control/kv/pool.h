#pragma once

// The asynchronous connection pool that the stores draw their connections from, and the set of
// one pool per runtime loop (LoopPools) for connections whose sockets are awaited on a loop.
//
// A backend supplies two things: a connection class derived from `PooledConnection`, and an
// opener, a blocking function that makes one new connection or throws kovra::Error. The pool
// runs the opener, blocking pings and the closing of connections on the runtime's blocking
// pool, never on a runtime thread. A caller that waits for a connection holds no thread: the
// wait is a queued completion handler (util::AsyncSemaphore), served in arrival order.
//
//   class PgConnection final : public kv::PooledConnection {
//    public:
//     bool ping() override;  // one round trip; runs on the blocking pool
//     ...
//   };
//   kv::PoolOptions options;
//   options.max_connections = settings.max_connections;
//   auto opener = [url] { return std::make_unique<PgConnection>(url); };
//   auto pool = co_await kv::ConnectionPool<PgConnection>::open(runtime, options, opener);
//   ...
//   kv::ConnectionPool<PgConnection>::Lease lease = co_await pool.acquire();
//   auto work = [&connection = *lease] { return connection.run(...); };
//   auto result = co_await util::run_blocking(pool.blocking_pool(), std::move(work));
//   // The lease hands the connection back when it is destroyed; lease.discard() first closes
//   // it instead (for a connection that a failure left unusable).
//
// The options default to those the stores use: at most `max_connections` connections, none
// kept open for their own sake (minimum 0), acquire timeout 30 s, idle timeout 10 min, maximum
// lifetime 30 min, an idle connection pinged before it is handed out again, and a warning logged
// when an acquisition takes longer than 2 s.
//
// Loops and threads: a pool belongs to the loop that opens it (runtime.executor() at open: the
// calling loop, else the next one in turn), which reaps its idle connections. Every member may
// be called from any thread, and a lease may end on any thread. The timed wait of `acquire`
// (the semaphore's wake-up or its timer, whichever comes first) completes on the caller's own
// executor: on a runtime loop, whose one thread serialises it, it needs no strand; a caller on
// any other executor must be a task started by util::spawn, which gives it a strand. The
// runtime must outlive the pool.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/async.h"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace kovra::util {
class Runtime;
}  // namespace kovra::util

namespace kovra::control::kv {

// The error texts of a failed acquisition; callers see them unchanged (kovra::Error, no context).
inline constexpr std::string_view kPoolTimedOut =
    "pool timed out while waiting for an open connection";
inline constexpr std::string_view kPoolClosed =
    "attempted to acquire a connection on a closed pool";

// One connection of a backend. The pool owns it while it is idle and a lease owns it while it
// is in use; the destructor closes it and may block (the pool destroys connections on the
// blocking pool, except for idle ones left when the pool itself goes).
class PooledConnection {
 public:
  virtual ~PooledConnection() = default;

  // Whether the connection can still serve statements; called before an idle connection is
  // handed out again. A false result or an exception closes the connection and the pool tries
  // the next idle one or opens a new one. Runs on the blocking pool when `ping_blocks()`, else
  // inline on the acquiring thread, and then it must be cheap and must not block.
  virtual bool ping() = 0;
  virtual bool ping_blocks() const noexcept { return true; }
};

struct PoolOptions {
  // At most this many connections exist at once, idle, in use or being opened. At least 1.
  std::uint32_t max_connections = 10;
  // How long `acquire` waits for a connection before it fails with kPoolTimedOut.
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
  // An idle connection is closed after lying idle this long.
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(10);
  // A connection older than this is closed instead of being handed out or taken back.
  std::chrono::milliseconds max_lifetime = std::chrono::minutes(30);
  // Ping an idle connection before handing it out again.
  bool test_before_acquire = true;
  // An acquisition slower than this is logged as a warning.
  std::chrono::milliseconds slow_acquire_threshold = std::chrono::seconds(2);
  // The clock of the idle and lifetime rules and the slow-acquire warning; null means
  // std::chrono::steady_clock::now. A seam for tests.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// A snapshot of the pool's two counters, each read without a lock: `size` counts the
// connections the pool holds, idle or in use, from the moment their opening starts until they
// are closed; `idle` those waiting to be handed out. Concurrent calls move them at any time.
struct PoolCounts {
  std::uint64_t size = 0;
  std::uint64_t idle = 0;
};

namespace detail {
class PoolCore;
}  // namespace detail

// The pool over PooledConnection; ConnectionPool<C> below is the typed face that backends use.
// Copies share one pool (a handle); the pool lives as long as any handle or lease.
class ConnectionPoolBase {
 public:
  using Opener = std::function<std::unique_ptr<PooledConnection>()>;

  // Ownership of one connection for one caller; hands it back when destroyed. Move-only.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();

    PooledConnection* get() const noexcept { return connection_.get(); }
    explicit operator bool() const noexcept { return connection_ != nullptr; }

    // Closes the connection (on the blocking pool) instead of handing it back when the lease
    // ends, for a connection that a failure left in an unknown state.
    void discard() noexcept { discard_ = true; }

    // Ends the lease now; afterwards it holds nothing.
    void release() noexcept;

   private:
    friend class detail::PoolCore;
    Lease(std::shared_ptr<detail::PoolCore> core, std::unique_ptr<PooledConnection> connection,
          std::chrono::steady_clock::time_point created,
          util::AsyncSemaphore::Permit permit) noexcept;

    std::shared_ptr<detail::PoolCore> core_;
    std::unique_ptr<PooledConnection> connection_;
    std::chrono::steady_clock::time_point created_;
    util::AsyncSemaphore::Permit permit_;
    bool discard_ = false;
  };

  // Opens a pool and one connection at once, which then waits idle in the pool; so a database
  // that cannot be opened fails here, with the opener's error. Throws kovra::Error when
  // `options.max_connections` is 0.
  static boost::asio::awaitable<ConnectionPoolBase> open(util::Runtime& runtime,
                                                         PoolOptions options, Opener opener);

  // A connection for the caller: an idle one (pinged first, when the options say so) or a new
  // one when the pool has room, else the first one given back, waiting in arrival order.
  // Throws kovra::Error: kPoolTimedOut when the wait outlasts the acquire timeout, kPoolClosed
  // after close(), or the opener's error. The wait supports per-operation cancellation.
  boost::asio::awaitable<Lease> acquire() const;

  // What acquire gives at once when it need not wait: an idle connection (pinged first, when
  // the options say so, where the ping does not block), with a permit free. Else nullopt,
  // having taken nothing, for the caller to await acquire, which also reports a closed pool;
  // idle connections found expired or failing their ping on the way are closed as acquire
  // closes them. Never waits.
  std::optional<Lease> try_acquire_idle() const;

  PoolCounts counts() const noexcept;

  // Refuses further acquisitions with kPoolClosed and closes the idle connections; leased ones
  // are closed when they come back, and callers already waiting fail when their turn comes (or
  // at their timeout). Idempotent.
  void close() const;
  bool is_closed() const;

  const PoolOptions& options() const noexcept;
  boost::asio::thread_pool& blocking_pool() const noexcept;

 private:
  explicit ConnectionPoolBase(std::shared_ptr<detail::PoolCore> core) noexcept
      : core_(std::move(core)) {}

  std::shared_ptr<detail::PoolCore> core_;
};

template <typename C>
class LoopPools;

// The pool over one backend's connection type `C` (derived from PooledConnection).
template <typename C>
class ConnectionPool {
 public:
  using Opener = std::function<std::unique_ptr<C>()>;

  class Lease {
   public:
    Lease() = default;
    explicit Lease(ConnectionPoolBase::Lease lease) noexcept : lease_(std::move(lease)) {}

    C& operator*() const noexcept { return *static_cast<C*>(lease_.get()); }
    C* operator->() const noexcept { return static_cast<C*>(lease_.get()); }
    explicit operator bool() const noexcept { return static_cast<bool>(lease_); }

    void discard() noexcept { lease_.discard(); }
    void release() noexcept { lease_.release(); }

   private:
    ConnectionPoolBase::Lease lease_;
  };

  static boost::asio::awaitable<ConnectionPool> open(util::Runtime& runtime, PoolOptions options,
                                                     Opener opener) {
    ConnectionPoolBase::Opener erased = [opener = std::move(opener)] {
      return std::unique_ptr<PooledConnection>(opener());
    };
    co_return ConnectionPool(
        co_await ConnectionPoolBase::open(runtime, std::move(options), std::move(erased)));
  }

  boost::asio::awaitable<Lease> acquire() const {
    if (auto idle = try_acquire_idle()) co_return std::move(*idle);
    co_return Lease(co_await base_.acquire());
  }
  // ConnectionPoolBase::try_acquire_idle.
  std::optional<Lease> try_acquire_idle() const {
    auto idle = base_.try_acquire_idle();
    if (!idle) return std::nullopt;
    return Lease(std::move(*idle));
  }

  PoolCounts counts() const noexcept { return base_.counts(); }
  void close() const { base_.close(); }
  bool is_closed() const { return base_.is_closed(); }
  const PoolOptions& options() const noexcept { return base_.options(); }
  boost::asio::thread_pool& blocking_pool() const noexcept { return base_.blocking_pool(); }

 private:
  friend class LoopPools<C>;
  explicit ConnectionPool(ConnectionPoolBase base) noexcept : base_(std::move(base)) {}

  ConnectionPoolBase base_;
};

// The connection limit of loop `loop`'s pool when `total` connections are spread over `loops`
// loops: an even share, the first `total % loops` loops one more, and at least 1. So the loops
// together hold at most max(total, loops) connections.
std::uint32_t loop_share(std::uint32_t total, std::size_t loops, std::size_t loop) noexcept;

namespace detail {
// Opens one pool per loop of `runtime` (each on its own loop, all at once), with
// `options.max_connections` spread by loop_share. On a failure the pools already open are closed
// and the first loop's failure is thrown.
boost::asio::awaitable<std::vector<ConnectionPoolBase>> open_loop_pools(
    util::Runtime& runtime, PoolOptions options, ConnectionPoolBase::Opener opener);
// The loop of `runtime` that runs the calling thread.
std::optional<std::size_t> current_loop(const util::Runtime& runtime) noexcept;
}  // namespace detail

// One ConnectionPool per loop of a runtime, for connections that must stay on one loop (a
// socket awaited on that loop's reactor): a caller on loop i draws from pool i, whose waits,
// wake-ups and reaping all happen on loop i, so the pools never hand work between threads.
// Copies share the pools; members may be called from any thread. The runtime must outlive them.
template <typename C>
class LoopPools {
 public:
  using Pool = ConnectionPool<C>;
  using Opener = typename Pool::Opener;

  // Opens a pool on every loop, each with one connection made at once (ConnectionPoolBase::open)
  // and room for its loop_share of `options.max_connections`. Throws what the first failing
  // loop's opening threw; then no pool stays open.
  static boost::asio::awaitable<LoopPools> open(util::Runtime& runtime, PoolOptions options,
                                                Opener opener) {
    ConnectionPoolBase::Opener erased = [opener = std::move(opener)] {
      return std::unique_ptr<PooledConnection>(opener());
    };
    std::vector<ConnectionPoolBase> bases =
        co_await detail::open_loop_pools(runtime, std::move(options), std::move(erased));
    auto pools = std::make_shared<std::vector<Pool>>();
    pools->reserve(bases.size());
    for (ConnectionPoolBase& base : bases) pools->push_back(Pool(std::move(base)));
    co_return LoopPools(runtime, std::move(pools));
  }

  std::size_t loop_count() const noexcept { return pools_->size(); }
  const Pool& pool(std::size_t loop) const { return pools_->at(loop); }

  // The pool of the loop that runs the calling thread, or null on any other thread.
  const Pool* current() const noexcept {
    const std::optional<std::size_t> loop = detail::current_loop(*runtime_);
    return loop ? &(*pools_)[*loop] : nullptr;
  }

  // Closes every pool (ConnectionPoolBase::close).
  void close() const {
    for (const Pool& pool : *pools_) pool.close();
  }

 private:
  LoopPools(util::Runtime& runtime, std::shared_ptr<const std::vector<Pool>> pools) noexcept
      : runtime_(&runtime), pools_(std::move(pools)) {}

  util::Runtime* runtime_;
  std::shared_ptr<const std::vector<Pool>> pools_;
};

}  // namespace kovra::control::kv
