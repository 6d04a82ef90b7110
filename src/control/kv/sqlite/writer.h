#pragma once

// The one writer of a SQLite database file: a thread of its own with one connection, which runs
// the writes of every caller in arrival order and commits the writes that queued up together in
// one transaction (group commit). Callers wait without holding a thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "control/kv/sqlite/connection.h"
#include "util/async.h"

namespace kovra::util {
class OutsideWaiters;
}  // namespace kovra::util

namespace kovra::control::kv::sqlite {

struct WriterLimits {
  // The most writes the writer holds at once, queued or running; a caller that finds no room
  // waits for it, in arrival order. At least 1.
  std::uint32_t max_queued_writes = 1024;
  // The most writes committed in one transaction. At least 1.
  std::uint32_t max_group_writes = 64;
};

// How one write went through the writer, for the store's spans.
struct WriteReport {
  using Clock = std::chrono::steady_clock;

  // When the writer began the write's statements, or met the failure that ended its group
  // before that (a transaction that could not begin).
  Clock::time_point started;
  // When its outcome was settled: its group committed, or it failed.
  Clock::time_point finished;
  // The group it ran in, counted from 0 for this writer; writes of one group share it.
  std::uint64_t group = 0;
};

// The writer thread and its connection. Each write is a job, a function of the connection that
// runs on the writer's thread: `job(connection)` gives the write's result or throws to fail it.
// A job must not begin or end a transaction itself, and it runs again (see below) when the group
// it ran in has to be rolled back, so it must depend on nothing but the database.
//
// The writer takes what has queued, up to max_group_writes, as one group; writes that queue up
// while the group runs join it before its commit, up to the same limit. A write alone, with
// nothing queued behind it, runs in autocommit mode. A group runs in one transaction (BEGIN
// IMMEDIATE ... COMMIT), each job with the outcome it would have alone in autocommit mode:
// SQLite undoes the statement that fails and keeps the transaction (a statement that succeeded
// stays, even when its job throws afterwards), so a job that fails fails alone and the others
// commit. When an error ends the transaction itself (a failed COMMIT, or an I/O error, a full
// disk or a RAISE(ROLLBACK) that rolls it back early), the group is rolled back and its jobs run
// again one by one in autocommit mode, each to its own outcome. A BEGIN that fails (another
// process holds the lock for longer than the busy timeout) fails every job of the group with its
// error, each caller with a copy of its own.
//
// A caller resumes on its own executor (the writer posts to it) once its write has committed or
// failed, with its own result or error. The writer serialises every write, so a
// compare-and-swap statement sees exactly the writes committed before it. After a group the
// thread watches the queue for 50 us before it sleeps: a caller that writes again at once finds
// it awake.
//
// Thread safety: every member may be called from any thread. The destructor runs what is still
// queued, then joins the thread; it must not run on the writer's own thread (a job must not own
// the writer). A caller's execution context (its runtime loop) may go first: shutting it down
// waits until the writer has settled the writes of its callers, and what can no longer resume
// there is destroyed by that shutdown (as the runtime does with its abandoned coroutines).
class Writer {
 public:
  // Starts the thread, which owns `connection` from now on. Throws kovra::Error when a limit is
  // 0.
  Writer(std::unique_ptr<SqliteConnection> connection, WriterLimits limits);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  const WriterLimits& limits() const noexcept { return limits_; }

  // Runs `job` on the writer (see the class comment) and gives its result, or throws what it
  // threw (or the error of its group's BEGIN). `report`, when given, is filled in once the
  // writer has settled the write, before the result or the error comes back. The wait for room
  // in the queue supports per-operation cancellation (it then throws operation_aborted and the
  // job never runs); once the job is queued, the wait lasts until it is settled.
  template <typename Job>
  boost::asio::awaitable<std::invoke_result_t<Job&, SqliteConnection&>> write(
      Job job, WriteReport* report = nullptr);

  // Whether the writer has no write in hand, queued or running. A snapshot.
  bool idle() const;

  // Writes queued and not yet taken up by the writer. A snapshot, for diagnostics and tests.
  std::size_t queued() const;

 private:
  // One write in the queue; it lives in the frame of the caller that waits for it.
  class Request {
   public:
    virtual ~Request() = default;
    // Runs the job and keeps its result; throws what the job threw.
    virtual void run(SqliteConnection& connection) = 0;

    std::exception_ptr error;
    WriteReport report;

   private:
    friend class Writer;
    Request* next_ = nullptr;
    std::optional<util::detail::PendingHandler<>> waiter_;
    util::OutsideWaiters* callers_ = nullptr;  // of the caller's execution context
  };

  template <typename Job>
  class JobRequest final : public Request {
   public:
    using Result = std::invoke_result_t<Job&, SqliteConnection&>;
    explicit JobRequest(Job job) : job_(std::move(job)) {}

    void run(SqliteConnection& connection) override {
      if constexpr (std::is_void_v<Result>) {
        job_(connection);
      } else {
        result_.emplace(job_(connection));
      }
    }

    Result take() {
      if (error) std::rethrow_exception(error);
      if constexpr (!std::is_void_v<Result>) return std::move(*result_);
    }

   private:
    Job job_;
    std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result_{};
  };

  // Waits for room, queues `request` and waits until the writer has settled it.
  boost::asio::awaitable<void> submit(Request& request);
  void enqueue(Request& request, util::detail::PendingHandler<> waiter);

  // The writer thread.
  void serve();
  // Waits until something is queued (or the destructor asks the thread to end, with nothing
  // left: then false) and takes the next group into `group`.
  bool next_group(std::vector<Request*>& group, std::unique_lock<std::mutex>& lock);
  // Moves queued requests to the end of `group`, up to the group limit; under mutex_.
  void take_queued(std::vector<Request*>& group);
  // Runs one group, settling every request's error and report; the group may grow while it
  // runs.
  void run_group(std::vector<Request*>& group);
  // Runs the job of `request` and keeps its error; whether it succeeded.
  bool run_job(Request& request);
  // Runs `request` in autocommit mode.
  void run_alone(Request& request);
  void roll_back() noexcept;
  // Runs the group in one transaction, taking in the requests that queue up meanwhile; false
  // when the transaction itself failed and was rolled back, leaving the jobs to run again.
  bool run_in_transaction(std::vector<Request*>& group);
  void execute(Statement& statement);

  const WriterLimits limits_;
  std::unique_ptr<SqliteConnection> connection_;  // the writer thread's alone
  Statement begin_;
  Statement commit_;
  Statement rollback_;
  std::uint64_t groups_ = 0;  // the writer thread's alone

  util::AsyncSemaphore room_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  // Guarded by mutex_: the queue (oldest first), its length, the size of the group in hand,
  // whether the thread sleeps on wake_ and whether the destructor asked it to end.
  Request* head_ = nullptr;
  Request* tail_ = nullptr;
  std::size_t queued_ = 0;
  std::size_t running_ = 0;
  bool sleeping_ = false;
  bool stopping_ = false;
  // Whether the queue holds anything, for the thread to watch without the mutex before it
  // sleeps; written under mutex_.
  std::atomic<bool> has_work_{false};

  std::thread thread_;
};

template <typename Job>
boost::asio::awaitable<std::invoke_result_t<Job&, SqliteConnection&>> Writer::write(
    Job job, WriteReport* report) {
  JobRequest<Job> request(std::move(job));
  co_await submit(request);
  if (report != nullptr) *report = request.report;
  co_return request.take();
}

}  // namespace kovra::control::kv::sqlite
