#include "control/kv/postgres/database.h"

#include <algorithm>
#include <deque>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/error.h"
#include "util/task.h"

namespace kovra::control::kv::postgres {

namespace asio = boost::asio;

// The reads of one loop that wait for a batch, and the reads running there whose callers serve
// them. Used on its loop only.
struct PgDatabase::Backlog {
  struct Rider {
    enum class State { waiting, sent, answered, returned };

    Rider(const asio::any_io_executor& executor, const std::string& sql,
          std::span<const PgParam> params, std::chrono::milliseconds timeout)
        : wake(executor, timeout) {
      item.sql = &sql;
      item.params = params;
    }

    PgBatchItem item;
    // Expires at the read's deadline; cancelled when a batch answered the read or gave it back.
    asio::steady_timer wake;
    State state = State::waiting;
  };

  // Ends the waits of the riders not yet sent: they run on their own.
  void return_waiting() {
    for (const std::shared_ptr<Rider>& rider : waiting) {
      rider->state = Rider::State::returned;
      rider->wake.cancel();
    }
    waiting.clear();
  }

  std::deque<std::shared_ptr<Rider>> waiting;
  std::size_t serving = 0;  // reads in PgDatabase::read on this loop
};

PgDatabase::PgDatabase(util::Runtime& runtime, Pools pools, PgDatabaseOptions options)
    : runtime_(&runtime),
      pools_(std::move(pools)),
      options_(options),
      backlogs_(std::make_shared<std::vector<Backlog>>(runtime.loop_count())) {}

PgDatabase::Backlog& PgDatabase::backlog() const {
  const std::optional<std::size_t> loop = runtime_->current_loop();
  if (!loop) throw Error("a PostgreSQL connection was asked for off the runtime's loops");
  return (*backlogs_)[*loop];
}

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

asio::awaitable<PgResult> PgDatabase::read(Lease& lease, const std::string& sql,
                                           std::span<const PgParam> params) const {
  Backlog& backlog = this->backlog();
  ++backlog.serving;
  // The last read of the loop to end gives the reads still waiting back to their callers.
  struct Leaving {
    Backlog& backlog;
    ~Leaving() {
      if (--backlog.serving == 0) backlog.return_waiting();
    }
  } leaving{backlog};
  PgResult result = co_await execute(lease, sql, params);
  if (!backlog.waiting.empty()) co_await serve_backlog(lease, backlog);
  co_return result;
}

asio::awaitable<void> PgDatabase::serve_backlog(Lease& lease, Backlog& backlog) const {
  using Rider = Backlog::Rider;
  if (backlog.waiting.empty() || !lease || !lease->ping()) co_return;
  std::vector<std::shared_ptr<Rider>> batch;
  std::vector<PgBatchItem*> items;
  while (!backlog.waiting.empty() && batch.size() < kMaxBatch) {
    batch.push_back(std::move(backlog.waiting.front()));
    backlog.waiting.pop_front();
    batch.back()->state = Rider::State::sent;
    items.push_back(&batch.back()->item);
  }
  bool answered = true;
  try {
    co_await lease->execute_batch_async(items, options_.statement_timeout);
  } catch (...) {
    // The batch's reads run again on their own; this caller's statement was answered.
    answered = false;
  }
  if (!answered && !lease->is_usable()) lease.discard();
  for (const std::shared_ptr<Rider>& rider : batch) {
    if (rider->state != Rider::State::sent) continue;  // it left meanwhile
    rider->state = answered ? Rider::State::answered : Rider::State::returned;
    rider->wake.cancel();
  }
}

bool PgDatabase::can_ride() const { return backlog().serving > 0; }

asio::awaitable<std::optional<PgResult>> PgDatabase::ride(const std::string& sql,
                                                          std::span<const PgParam> params) const {
  using Rider = Backlog::Rider;
  Backlog& backlog = this->backlog();
  auto rider = std::make_shared<Rider>(co_await asio::this_coro::executor, sql, params,
                                       options_.statement_timeout);
  backlog.waiting.push_back(rider);
  boost::system::error_code woken;
  co_await rider->wake.async_wait(asio::redirect_error(asio::use_awaitable, woken));
  switch (rider->state) {
    case Rider::State::answered:
      if (rider->item.error) throw Error(std::move(*rider->item.error));
      co_return std::move(rider->item.result);
    case Rider::State::returned:
      co_return std::nullopt;
    case Rider::State::waiting:
      std::erase(backlog.waiting, rider);
      break;
    case Rider::State::sent:
      break;  // its batch goes on without it
  }
  rider->state = Rider::State::returned;
  if (woken) throw boost::system::system_error(woken);  // the awaiting task was aborted
  throw Error("{} after {} ms", kStatementTimedOut, options_.statement_timeout.count());
}

asio::awaitable<PgResult> PgDatabase::execute(Lease& lease, const std::string& sql,
                                              std::span<const PgParam> params) const {
  for (std::uint32_t attempt = 1;; ++attempt) {
    std::exception_ptr failure;
    try {
      co_return co_await lease->execute_prepared_async(sql, params, options_.statement_timeout);
    } catch (...) {
      failure = std::current_exception();
    }
    const bool unsent = lease->ended_before_sending();
    if (!lease->is_usable()) lease.discard();
    // Each try that finds its session ended discards that connection, so within this many the
    // pool has handed out every idle one and then opens a new one.
    const std::uint32_t tries = loop_pool().options().max_connections + 1;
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
  // The body may refer to the caller's frame: it must end before the caller unwinds.
  (void)co_await task.join_or_abort();
}

}  // namespace kovra::control::kv::postgres
