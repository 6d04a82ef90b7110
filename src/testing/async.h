#pragma once

// Helpers for tests of asynchronous code (test executables only): bounded runs, so that a test
// ends by itself even when the code under test hangs, and one task-local value to observe how
// util::TaskContext travels.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/runtime.h"
#include "util/task.h"
#include "util/task_context.h"

namespace kovra::testing {

// A one-shot event for plain threads, with bounded waits.
class Latch {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

  // Whether the latch opened within `limit`.
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Waits at most `limit` for `latch`; a hang past that ends the process, since code that still
// runs may touch the test's stack.
inline void wait_or_die(Latch& latch, std::chrono::milliseconds limit, const char* what) {
  if (latch.wait_for(limit)) return;
  std::fprintf(stderr, "test hung: %s did not finish within %lld ms\n", what,
               static_cast<long long>(limit.count()));
  std::abort();
}

// Waits until `condition` holds, checking it every few milliseconds, at most `limit`; whether it
// held. For state that can only be polled (a server's, another process's), never for ordering.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// util::Runtime::block_on with a bound: runs `body` as a task on `executor` and waits at most
// `limit` for it. When it does not finish in time, the task is aborted and this throws
// std::runtime_error (failing the test); if even the aborted task does not end, the process ends.
template <typename T>
T run_bounded(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> body,
              std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto outcome = std::make_shared<util::detail::Outcome<T>>();
  auto finished = std::make_shared<Latch>();
  auto wrapper = [](boost::asio::awaitable<T> inner, std::shared_ptr<util::detail::Outcome<T>> out,
                    std::shared_ptr<Latch> done) -> boost::asio::awaitable<void> {
    co_await util::detail::capture_outcome(std::move(inner), out);
    done->open();
  };
  util::Task task = util::spawn(executor, wrapper(std::move(body), outcome, finished), "test");
  // Its end is learnt through `finished`, the body's last step: what is left of the task then
  // touches nothing of this frame.
  task.detach();
  if (!finished->wait_for(limit)) {
    task.abort();
    wait_or_die(*finished, std::chrono::seconds(10), "an aborted test body");
    throw std::runtime_error("the test body did not finish in time");
  }
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (std::is_void_v<T>) {
    return;
  } else {
    return std::move(*outcome->value);
  }
}

// The same on the runtime's first loop (so that successive bodies of a test share one loop, as
// the calls of one connection would).
template <typename T>
T run_bounded(util::Runtime& runtime, boost::asio::awaitable<T> body,
              std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return run_bounded(boost::asio::any_io_executor(runtime.loop_executor(0)), std::move(body),
                     limit);
}

// A task that a test spawned and that uses what the test owns (a connection, a runtime's
// reactor, the test's stack). Declared after those, it ends the task before they go: when the
// test leaves while the task still runs (a failed assertion, a bounded wait that ran out), the
// task is aborted and awaited on `executor` for at most `limit`; if even the aborted task does
// not end, the process ends, since the task may still touch what goes next.
class EndedFirst {
 public:
  EndedFirst(util::Task task, boost::asio::any_io_executor executor,
             std::chrono::milliseconds limit = std::chrono::seconds(10))
      : task_(std::move(task)), executor_(std::move(executor)), limit_(limit) {}
  ~EndedFirst() {
    if (task_.done()) return;
    task_.abort();
    auto ended = std::make_shared<Latch>();
    auto wait = [](util::Task task, std::shared_ptr<Latch> ended) -> boost::asio::awaitable<void> {
      co_await task.join();
      ended->open();
    };
    // Its end is learnt through `ended`, as run_bounded's is.
    util::spawn(executor_, wait(task_, ended), "ending a test's task").detach();
    wait_or_die(*ended, limit_, "an aborted task of the test");
  }
  EndedFirst(const EndedFirst&) = delete;
  EndedFirst& operator=(const EndedFirst&) = delete;

  const util::Task& task() const noexcept { return task_; }

 private:
  util::Task task_;
  boost::asio::any_io_executor executor_;
  std::chrono::milliseconds limit_;
};

// One task-local string, the same slot in every test file.
using Value = util::TaskLocal<std::string>;

inline void set_value(std::string value) {
  Value::set(std::make_shared<const std::string>(std::move(value)));
}

// The current value, or "<none>".
inline std::string value() {
  const auto current = Value::get();
  return current ? *current : std::string("<none>");
}

}  // namespace kovra::testing
