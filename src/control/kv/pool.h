#pragma once

// The asynchronous connection pool that both stores draw their connections from (SqliteKvStore
// over sqlite3 handles, PostgresKvStore over libpq connections).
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
// The options default to those both stores use: at most `max_connections` connections, none
// kept open for their own sake (minimum 0), acquire timeout 30 s, idle timeout 10 min, maximum
// lifetime 30 min, an idle connection pinged before it is handed out again, and a warning logged
// when an acquisition takes longer than 2 s.
//
// Thread safety: every member may be called from any thread. `acquire` must run inside a task
// started by util::spawn (as all node code does): its timed wait cancels one of two operations,
// which needs the task's strand on a multi-threaded runtime. The runtime must outlive the pool.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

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

  boost::asio::awaitable<Lease> acquire() const { co_return Lease(co_await base_.acquire()); }

  PoolCounts counts() const noexcept { return base_.counts(); }
  void close() const { base_.close(); }
  bool is_closed() const { return base_.is_closed(); }
  const PoolOptions& options() const noexcept { return base_.options(); }
  boost::asio::thread_pool& blocking_pool() const noexcept { return base_.blocking_pool(); }

 private:
  explicit ConnectionPool(ConnectionPoolBase base) noexcept : base_(std::move(base)) {}

  ConnectionPoolBase base_;
};

}  // namespace kovra::control::kv
