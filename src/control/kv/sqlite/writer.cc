#include "control/kv/sqlite/writer.h"

#include <pthread.h>

#include <exception>
#include <limits>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "util/error.h"
#include "util/outside_waiters.h"

namespace kovra::control::kv::sqlite {
namespace asio = boost::asio;

namespace {

std::uint32_t checked(std::uint32_t limit, const char* name) {
  if (limit == 0) throw Error("the SQLite writer's {} must be at least 1", name);
  return limit;
}

}  // namespace

Writer::Writer(std::unique_ptr<SqliteConnection> connection, WriterLimits limits)
    : limits_{checked(limits.max_queued_writes, "queue"),
              checked(limits.max_group_writes, "group size")},
      connection_(std::move(connection)),
      begin_(connection_->database().prepare("BEGIN IMMEDIATE", /*persistent=*/true)),
      commit_(connection_->database().prepare("COMMIT", /*persistent=*/true)),
      rollback_(connection_->database().prepare("ROLLBACK", /*persistent=*/true)),
      room_(limits_.max_queued_writes) {
  group_.reserve(limits_.max_group_writes);
  thread_ = std::thread([this] { serve(); });
  pthread_setname_np(thread_.native_handle(), "kovra-sqlite-w");
}

Writer::~Writer() {
  {
    std::unique_lock lock(mutex_);
    // The leaders run what is queued; the last one gives the leadership up.
    awaiting_idle_ = true;
    settled_.wait(lock, [this] { return !leading_; });
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

bool Writer::idle() const {
  std::lock_guard lock(mutex_);
  return queued_ == 0 && running_ == 0;
}

std::size_t Writer::queued() const {
  std::lock_guard lock(mutex_);
  return queued_;
}

asio::awaitable<void> Writer::submit(Request& request) {
  std::optional<util::AsyncSemaphore::Permit> room = room_.try_acquire();
  if (!room) room.emplace(co_await room_.acquire());
  if (try_lead(request)) {
    lead(kLeaderGroups, util::OutsideCompletions::Fanout::kDirect);
    co_return;
  }
  auto initiation = [this, &request](auto handler) {
    auto& callers = util::OutsideWaiters::of(asio::get_associated_executor(handler));
    util::detail::PendingHandler<> waiter(std::move(handler));
    if (!callers.enter()) {
      // The caller's context is shutting down: the write is not taken up.
      std::move(waiter).complete(asio::error::operation_aborted);
      return;
    }
    request.callers_ = &callers;
    request.waiter_.emplace(std::move(waiter));
    // Should the leader have left meanwhile, this caller leads after all; its own write is
    // then completed like a waiter's, through its executor.
    if (!enqueue(request)) lead(kLeaderGroups, util::OutsideCompletions::Fanout::kDirect);
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      initiation, asio::use_awaitable);
}

bool Writer::try_lead(Request& request) {
  std::lock_guard lock(mutex_);
  if (leading_) return false;
  leading_ = true;
  running_ = 1;
  group_.push_back(&request);
  return true;
}

bool Writer::enqueue(Request& request) {
  request.next_ = nullptr;
  std::lock_guard lock(mutex_);
  if (!leading_) {
    leading_ = true;
    running_ = 1;
    group_.push_back(&request);
    return false;
  }
  if (tail_ != nullptr) {
    tail_->next_ = &request;
  } else {
    head_ = &request;
  }
  tail_ = &request;
  ++queued_;
  has_work_.store(true, std::memory_order_relaxed);
  return true;
}

void Writer::lead(int max_groups, util::OutsideCompletions::Fanout fanout) {
  util::OutsideCompletions done;
  for (int led = 1;; ++led) {
    run_group(group_);
    // A request lives in its caller's frame, which may be gone once the caller resumes: each is
    // emptied before its waiter is completed. The leader's own write has no waiter.
    for (Request* request : group_) {
      if (!request->waiter_) continue;
      done.add(*request->callers_, std::move(*request->waiter_));
      request->waiter_.reset();
    }
    group_.clear();
    bool handed_over = false;
    bool more = false;  // whether this leader runs another group
    {
      std::lock_guard lock(mutex_);
      // The group is out of hand before any caller resumes, so that a caller that writes again
      // at once finds the writer idle.
      running_ = 0;
      if (head_ == nullptr) {
        leading_ = false;
        // Under the lock: once it sees the writer idle the destructor may go on.
        if (awaiting_idle_) settled_.notify_all();
      } else if (led < max_groups) {
        take_queued(group_);
        more = true;
      } else {
        handed_over = handed_over_ = true;
      }
    }
    if (handed_over) wake_.notify_one();
    // One post per caller loop, however many of its callers wrote in the group; the callers of
    // a group are on their way before the next group runs.
    done.flush(fanout);
    if (!more) return;
  }
}

void Writer::serve() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return handed_over_ || stopping_; });
    if (!handed_over_) return;  // asked to stop: no leader is left, and nothing is queued
    handed_over_ = false;
    take_queued(group_);
    lock.unlock();
    lead(std::numeric_limits<int>::max(), util::OutsideCompletions::Fanout::kRelay);
    lock.lock();
  }
}

void Writer::take_queued(std::vector<Request*>& group) {
  const std::size_t before = group.size();
  while (head_ != nullptr && group.size() < limits_.max_group_writes) {
    group.push_back(head_);
    head_ = head_->next_;
    --queued_;
  }
  if (head_ == nullptr) {
    tail_ = nullptr;
    has_work_.store(false, std::memory_order_relaxed);
  }
  running_ += group.size() - before;
}

void Writer::run_group(std::vector<Request*>& group) {
  const std::uint64_t id = groups_++;
  for (Request* request : group) request->report.group = id;
  // Alone, with nothing queued that could join it: autocommit spares the transaction's two
  // statements.
  const bool can_grow = limits_.max_group_writes > 1 && has_work_.load(std::memory_order_relaxed);
  if (group.size() == 1 && !can_grow) return run_alone(*group.front());
  if (run_in_transaction(group)) return;
  for (Request* request : group) run_alone(*request);
}

bool Writer::run_job(Request& request) {
  request.error = nullptr;
  request.report.started = WriteReport::Clock::now();
  try {
    request.run(*connection_);
    return true;
  } catch (...) {
    request.error = std::current_exception();
    return false;
  }
}

void Writer::run_alone(Request& request) {
  run_job(request);
  // A job must not leave a transaction open; should one do so, what it began is undone rather
  // than committed with the next group.
  if (connection_->database().in_transaction()) roll_back();
  request.report.finished = WriteReport::Clock::now();
}

void Writer::roll_back() noexcept {
  try {
    execute(rollback_);
  } catch (...) {
    // Nothing more to undo with: the jobs that come next fail on the open transaction.
  }
}

bool Writer::run_in_transaction(std::vector<Request*>& group) {
  Database& database = connection_->database();
  try {
    execute(begin_);
  } catch (const Error& error) {
    // Each caller gets an error of its own, free to add its context to.
    const auto now = WriteReport::Clock::now();
    for (Request* request : group) {
      request->error = std::make_exception_ptr(error);
      request->report.started = request->report.finished = now;
    }
    return true;
  } catch (...) {
    // Not the database's: the writes run alone and meet it there, or get through.
    return false;
  }
  // Requests that queue up while the group runs join it before the commit, up to the group
  // limit: they are answered no later than they would be by a group of their own.
  for (std::size_t next = 0; next < group.size();) {
    for (; next < group.size(); ++next) {
      // SQLite undoes a failed statement alone and keeps the transaction, unless the error was
      // one that rolls the whole transaction back.
      if (!run_job(*group[next]) && !database.in_transaction()) return false;
    }
    if (group.size() < limits_.max_group_writes && has_work_.load(std::memory_order_relaxed)) {
      const std::size_t before = group.size();
      {
        std::lock_guard lock(mutex_);
        take_queued(group);
      }
      for (std::size_t i = before; i < group.size(); ++i) {
        group[i]->report.group = group.front()->report.group;
      }
    }
  }
  try {
    execute(commit_);
  } catch (const Error&) {
    if (database.in_transaction()) roll_back();
    return false;
  }
  const auto committed = WriteReport::Clock::now();
  for (Request* request : group) request->report.finished = committed;
  return true;
}

void Writer::execute(Statement& statement) {
  StatementUse use(statement);
  while (statement.step()) {
  }
}

}  // namespace kovra::control::kv::sqlite
