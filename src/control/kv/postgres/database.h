#pragma once

// The PostgreSQL database layer that PostgresKvStore and the scheduler's job table share: libpq
// connections in one pool per runtime loop (kv::LoopPools), and statements awaited on the
// connection's socket by the caller's own loop, so that no thread waits for the server and a
// call never leaves its loop. Reads that come while a read runs on the loop go out together,
// as one pipelined batch on that read's connection (read, ride).
//
//   PgDatabase database = co_await PgDatabase::open(runtime, url, {.max_connections = 10});
//   co_await database.run_blocking([](PgConnection& c) { c.execute("CREATE TABLE ..."); });
//   const PgResult rows = co_await database.run(sql, params);
//
// Connecting stays on the blocking pool (PQconnectdb): libpq resolves host names with a
// blocking lookup even in its asynchronous connect, and a connection is made rarely (at open,
// when a pool grows, after the idle timeout or the lifetime), never per statement.
//
// A caller on a thread that is no loop of the runtime (a test's own executor) has its call run
// on the runtime's loops in turn, as a task of its own that it awaits (on_loop).
//
// Copies share the pools; members may be called from any thread. The runtime must outlive the
// database and its copies.

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "control/kv/pool.h"
#include "control/kv/postgres/connection.h"
#include "util/runtime.h"

namespace kovra::control::kv::postgres {

struct PgDatabaseOptions {
  // The most connections open at once over all loops. Each loop's pool gets its share
  // (kv::loop_share), at least one: a runtime with more loops than this holds one per loop.
  std::uint32_t max_connections = 10;
  // How long one statement may wait for the server before it fails with kStatementTimedOut;
  // its connection is then closed, and the server asked to cancel the statement.
  std::chrono::milliseconds statement_timeout = std::chrono::seconds(30);
};

class PgDatabase {
 public:
  using Pool = ConnectionPool<PgConnection>;
  using Lease = Pool::Lease;

  // Opens a pool on every loop of `runtime` on `address` (a postgres:// or postgresql:// URL or
  // a libpq key/value string, used as given), each with one connection made at once. Throws
  // kovra::Error with the first failure (libpq's message, the address's secrets removed); then
  // nothing stays open.
  static boost::asio::awaitable<PgDatabase> open(util::Runtime& runtime, std::string address,
                                                 PgDatabaseOptions options = {});

  const PgDatabaseOptions& options() const noexcept { return options_; }

  // The pool of the loop that runs the calling thread. Only on a loop of the runtime (inside
  // on_loop); throws kovra::Error elsewhere.
  const Pool& loop_pool() const;

  // `body`, awaited on a loop of the runtime: as it is when the caller runs on one; else as a
  // task on the next loop in turn, which is aborted, and waited for, when the caller is
  // aborted, so that `body` may refer to the caller's frame.
  template <typename T>
  boost::asio::awaitable<T> on_loop(boost::asio::awaitable<T> body) const {
    if (pools_.current() != nullptr) return body;
    return elsewhere(*this, std::move(body));
  }

  // Runs `sql` with `params` as a prepared statement on `lease`'s connection (a lease of
  // loop_pool(), on its loop), awaited on the socket within the statement time-out. A failure
  // that leaves the connection unusable (a time-out, an abort, a session the server ended)
  // discards it, so that no later caller sees what is left of the statement. A session found
  // ended before the statement was sent (the server closed it while it lay idle in the pool)
  // is replaced: `lease` then holds another connection of the pool, and the statement goes out
  // there. Throws what PgConnection::execute_prepared_async throws, or a pool error when no
  // other connection can be had.
  boost::asio::awaitable<PgResult> execute(Lease& lease, const std::string& sql,
                                           std::span<const PgParam> params) const;

  // execute for a read (a statement that takes no locks and changes nothing), which then also
  // serves the loop's backlog: reads that came while a read ran on the loop wait there (ride),
  // and once its own rows are in, `read` sends those waiting (at most kMaxBatch) together, as
  // one batch on its connection (PgConnection::execute_batch_async), and returns once the batch
  // is answered. So on a busy loop one write and one wake-up serve many reads, where separate
  // connections would each need their own; a read waits for one read before it at most, and a
  // read that serves a batch for that batch.
  boost::asio::awaitable<PgResult> read(Lease& lease, const std::string& sql,
                                        std::span<const PgParam> params) const;
  static constexpr std::size_t kMaxBatch = 64;

  // Whether a read on the caller's loop (in on_loop) can ride: a read runs there in `read`.
  bool can_ride() const;

  // A read in the backlog of the caller's loop (in on_loop), answered in the next batch sent
  // there: its own rows, or the server's refusal of this statement alone (kovra::Error), within
  // the statement time-out (kStatementTimedOut). Nullopt when no batch answered it (the batch
  // failed as a whole, or the last read of the loop ended first): the caller then runs it
  // itself. `sql` and the parameters' data must stay valid until it completes. Supports the
  // abort of the awaiting task; a read that leaves after its batch went out leaves its answer
  // unread.
  boost::asio::awaitable<std::optional<PgResult>> ride(const std::string& sql,
                                                       std::span<const PgParam> params) const;

  // execute on a connection of the caller's loop, acquired for this statement alone; in
  // on_loop. `sql` and the parameters' data must stay valid until it completes. Throws a pool
  // error (kPoolTimedOut ...) or what execute throws.
  boost::asio::awaitable<PgResult> run(const std::string& sql,
                                       std::span<const PgParam> params) const;

  // `work(connection)` on the blocking pool with a connection of the caller's loop (in
  // on_loop), for the blocking calls of start-up: DDL, migrations, locks. A failure that leaves
  // the connection unusable discards it.
  template <typename Work>
  auto run_blocking(Work work) const
      -> boost::asio::awaitable<std::invoke_result_t<Work&, PgConnection&>> {
    return on_loop(blocking_here(*this, std::move(work)));
  }

  // Closes every loop's pool (ConnectionPoolBase::close).
  void close() const { pools_.close(); }

 private:
  using Pools = LoopPools<PgConnection>;

  PgDatabase(util::Runtime& runtime, Pools pools, PgDatabaseOptions options);

  static boost::asio::awaitable<PgResult> run_here(PgDatabase database, const std::string& sql,
                                                   std::span<const PgParam> params);

  template <typename Work>
  static auto blocking_here(PgDatabase database, Work work)
      -> boost::asio::awaitable<std::invoke_result_t<Work&, PgConnection&>> {
    Lease lease = co_await database.loop_pool().acquire();
    auto job = [&lease, &work]() -> std::invoke_result_t<Work&, PgConnection&> {
      try {
        return work(*lease);
      } catch (...) {
        if (!lease->is_usable()) lease.discard();
        throw;
      }
    };
    co_return co_await util::run_blocking(database.loop_pool().blocking_pool(), std::move(job));
  }

  template <typename T>
  static boost::asio::awaitable<T> elsewhere(PgDatabase database, boost::asio::awaitable<T> body) {
    auto outcome = std::make_shared<util::detail::Outcome<T>>();
    co_await database.run_as_task(util::detail::capture_outcome(std::move(body), outcome));
    if (outcome->error) std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>) co_return std::move(*outcome->value);
  }

  // Runs `body` (which throws nothing) as a task on the next loop and waits for it to end.
  boost::asio::awaitable<void> run_as_task(boost::asio::awaitable<void> body) const;

  struct Backlog;
  Backlog& backlog() const;
  // Sends the backlog's waiting reads (at most kMaxBatch) as one batch on `lease`'s connection.
  boost::asio::awaitable<void> serve_backlog(Lease& lease, Backlog& backlog) const;

  util::Runtime* runtime_;
  Pools pools_;
  PgDatabaseOptions options_;
  // One per loop, each used on its own loop only.
  std::shared_ptr<std::vector<Backlog>> backlogs_;
};

}  // namespace kovra::control::kv::postgres
