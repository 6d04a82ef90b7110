#pragma once

// The one writer of a SQLite database file: one connection that runs the writes of every caller
// in arrival order and commits the writes that queued up together in one transaction (group
// commit). The caller that finds the writer idle runs its write itself, on its own thread, and
// the writes that queue up behind it meanwhile; the others wait without holding a thread.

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
#include "util/outside_waiters.h"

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

// The writer's connection and its queue. Each write is a job, a function of the connection:
// `job(connection)` gives the write's result or throws to fail it. A job must not begin or end a
// transaction itself, and it runs again (see below) when the group it ran in has to be rolled
// back, so it must depend on nothing but the database.
//
// Who runs the jobs (LevelDB's writer queue): a caller that finds the writer idle becomes its
// leader and runs its own job at once, on its own thread, without a hop or a wait; the callers
// that come while a leader runs queue up and wait. Once its group is settled the leader takes
// what has queued, up to max_group_writes, as the next group, for at most kLeaderGroups groups
// in all; what is still queued after that goes to the writer's thread, which runs it the same
// way until the queue is empty, so that no caller's thread is held for long by the writes of
// others. A leader never awaits anything while it leads: its thread is busy with the writes,
// as it would be with a read.
//
// A group is what queued before it began; writes that queue up while it runs join it before its
// commit, up to the same limit. A write alone, with nothing queued behind it, runs in autocommit
// mode. A group runs in one transaction (BEGIN IMMEDIATE ... COMMIT), each job with the outcome
// it would have alone in autocommit mode: SQLite undoes the statement that fails and keeps the
// transaction (a statement that succeeded stays, even when its job throws afterwards), so a job
// that fails fails alone and the others commit. When an error ends the transaction itself (a
// failed COMMIT, or an I/O error, a full disk or a RAISE(ROLLBACK) that rolls it back early),
// the group is rolled back and its jobs run again one by one in autocommit mode, each to its own
// outcome. A BEGIN that fails (another process holds the lock for longer than the busy timeout)
// fails every job of the group with its error, each caller with a copy of its own. A write that
// meets another process's lock waits for it, up to the busy timeout, on the leader's thread.
//
// A waiting caller resumes on its own executor (the leader posts to it) once its write has
// committed or failed, with its own result or error; the leader itself goes on without a post.
// The writes run one after another, so a compare-and-swap statement sees exactly the writes
// committed before it.
//
// Thread safety: every member may be called from any thread. The destructor waits until what is
// queued has been run, then joins the thread; it must not run inside a job (a job must not own
// the writer). A waiting caller's execution context (its runtime loop) may go first: shutting it
// down waits until the writer has settled the writes of its callers, and what can no longer
// resume there is destroyed by that shutdown (as the runtime does with its abandoned
// coroutines).
class Writer {
 public:
  // The most groups that a caller's thread runs as the leader, its own included, before it
  // leaves what is still queued to the writer's thread.
  static constexpr int kLeaderGroups = 4;

  // Takes `connection` and starts the thread, which sleeps until a leader leaves it work.
  // Throws kovra::Error when a limit is 0.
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

  // Runs `job` as write() runs a write that finds the writer idle, at once on the calling thread,
  // and gives its result or throws what it threw; gives nullopt, running nothing, when the
  // writer has a write in hand (or no room), so that the caller never waits behind the writes of
  // others. Like any leader, it then runs the writes that queued up meanwhile.
  template <typename Job>
  std::optional<std::invoke_result_t<Job&, SqliteConnection&>> run_if_idle(Job job);

  // Whether the writer has no write in hand, queued or running. A snapshot.
  bool idle() const;

  // Writes queued and not yet taken up by the writer. A snapshot, for diagnostics and tests.
  std::size_t queued() const;

 private:
  // One write; it lives in the frame of its caller.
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
    // Set for a caller that waits in the queue; empty for the leader's own write.
    std::optional<util::detail::PendingHandler<>> waiter_;
    util::OutsideWaiters* callers_ = nullptr;  // of the waiting caller's execution context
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

  // Waits for room, then runs `request` as the leader or queues it and waits until it is
  // settled.
  boost::asio::awaitable<void> submit(Request& request);
  // Makes the caller the leader, with `request` as its group, when the writer is idle.
  bool try_lead(Request& request);
  // Queues `request`, whose waiter is set; false (and nothing queued) when the writer fell idle
  // meanwhile: the caller leads instead, with `request` as its group.
  bool enqueue(Request& request);
  // The leader's part: runs `group_` and the groups that queue up behind it, at most
  // `max_groups` of them, settling each request and completing its waiter. Gives the leadership
  // up when the queue is empty, else hands it with what is queued to the writer's thread. A
  // caller's thread (a runtime loop) posts to each waiter's loop itself; the writer's thread
  // posts once per group and lets the loops hand the completions on.
  void lead(int max_groups, util::OutsideCompletions::Fanout fanout);

  // The writer thread: runs what a leader left it.
  void serve();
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
  // The leader's alone (a caller's thread or the writer's thread, one at a time): the
  // connection, its statements, the group in hand and the count of groups.
  std::unique_ptr<SqliteConnection> connection_;
  Statement begin_;
  Statement commit_;
  Statement rollback_;
  std::vector<Request*> group_;
  std::uint64_t groups_ = 0;

  util::AsyncSemaphore room_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;     // the thread's: a leader handed it the queue, or stop
  std::condition_variable settled_;  // the destructor's: the leadership was given up
  // Guarded by mutex_: the queue (oldest first), its length, the size of the group in hand,
  // whether someone leads (a caller or the thread), whether the thread was handed the queue,
  // whether the destructor waits for the leadership and whether it asked the thread to end.
  // Whoever leads holds the connection; a non-empty queue always has a leader.
  Request* head_ = nullptr;
  Request* tail_ = nullptr;
  std::size_t queued_ = 0;
  std::size_t running_ = 0;
  bool leading_ = false;
  bool handed_over_ = false;
  bool awaiting_idle_ = false;
  bool stopping_ = false;
  // Whether the queue holds anything, for the leader to look at without the mutex while its
  // group runs; written under mutex_.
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

template <typename Job>
std::optional<std::invoke_result_t<Job&, SqliteConnection&>> Writer::run_if_idle(Job job) {
  static_assert(!std::is_void_v<std::invoke_result_t<Job&, SqliteConnection&>>);
  JobRequest<Job> request(std::move(job));
  const std::optional<util::AsyncSemaphore::Permit> room = room_.try_acquire();
  if (!room || !try_lead(request)) return std::nullopt;
  lead(kLeaderGroups, util::OutsideCompletions::Fanout::kDirect);
  return request.take();
}

}  // namespace kovra::control::kv::sqlite
