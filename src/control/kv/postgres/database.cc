#include "control/kv/postgres/database.h"

#include <boost/asio/this_coro.hpp>

#include "util/error.h"
#include "util/task.h"

namespace kovra::control::kv::postgres {

namespace asio = boost::asio;

asio::awaitable<PgDatabase> PgDatabase::open(util::Runtime& runtime, std::string address,
                                             PgDatabaseOptions options) {
  PoolOptions pool_options;
  pool_options.max_connections = options.max_connections;
  Pools::Opener opener = [address = std::move(address)] {
    return std::make_unique<PgConnection>(address);
  };
  Pools pools = co_await Pools::open(runtime, std::move(pool_options), std::move(opener));
  co_return PgDatabase(runtime, std::move(pools), options);
}

const PgDatabase::Pool& PgDatabase::loop_pool() const {
  const Pool* pool = pools_.current();
  if (pool == nullptr) throw Error("a PostgreSQL connection was asked for off the runtime's loops");
  return *pool;
}

asio::awaitable<PgResult> PgDatabase::execute(Lease& lease, const std::string& sql,
                                              std::span<const PgParam> params) const {
  // Each try that finds its session ended discards that connection, so within this many the
  // pool has handed out every idle one and then opens a new one.
  const std::uint32_t tries = loop_pool().options().max_connections + 1;
  for (std::uint32_t attempt = 1;; ++attempt) {
    std::exception_ptr failure;
    try {
      co_return co_await lease->execute_prepared_async(sql, params, options_.statement_timeout);
    } catch (...) {
      failure = std::current_exception();
    }
    const bool unsent = lease->ended_before_sending();
    if (!lease->is_usable()) lease.discard();
    if (!unsent || attempt >= tries) std::rethrow_exception(failure);
    // Nothing reached the server: the statement goes out on another connection.
    lease.release();
    lease = co_await loop_pool().acquire();
  }
}

asio::awaitable<PgResult> PgDatabase::run(const std::string& sql,
                                          std::span<const PgParam> params) const {
  return on_loop(run_here(*this, sql, params));
}

asio::awaitable<PgResult> PgDatabase::run_here(PgDatabase database, const std::string& sql,
                                               std::span<const PgParam> params) {
  Lease lease = co_await database.loop_pool().acquire();
  co_return co_await database.execute(lease, sql, params);
}

asio::awaitable<void> PgDatabase::run_as_task(asio::awaitable<void> body) const {
  const util::Task task = util::spawn(runtime_->executor(), std::move(body), "PostgreSQL call");
  std::exception_ptr aborted;
  try {
    co_await task.join();
  } catch (...) {
    aborted = std::current_exception();  // this caller was aborted
  }
  if (!aborted) co_return;
  // The body may refer to the caller's frame: it must end before the caller unwinds.
  task.abort();
  co_await asio::this_coro::reset_cancellation_state();
  co_await task.join();
  throw util::Aborted();
}

}  // namespace kovra::control::kv::postgres
