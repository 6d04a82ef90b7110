/*
 * Checks both overloads of outcome_of on a one-thread runtime, and the text that what_of gives.
 * Each overload gets an operation that returns, one that throws Error and one that throws
 * operation_aborted by itself, and all three must come back as outcomes. A shared helper then
 * aborts the task around a long wait, where the exception must end the task instead of being
 * handed back.
 */
#include "util/outcome.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "testing/async.h"
#include "util/error.h"
#include "util/runtime.h"
#include "util/sleep.h"
#include "util/task.h"

namespace kovra::util {
namespace {

namespace asio = boost::asio;

// Aborts a task that waits in outcome_of of what `operation()` gives: the abort must end the task
// rather than come back as the operation's failure.
template <typename Operation>
void expect_the_callers_abort_passes(Runtime& runtime, Operation operation) {
  // Atomic because the runtime's thread writes the flags while the test's thread reads them.
  std::atomic<bool> waiting{false};
  std::atomic<bool> handed_back{false};
  // The coroutine reaches its captures through this closure, so the closure is a named local that
  // outlives the join below.
  auto waits = [&]() -> asio::awaitable<void> {
    waiting = true;
    (void)co_await outcome_of(operation());
    handed_back = true;
  };
  const Task task = runtime.spawn(waits(), "waits");
  // An abort sent before the coroutine has started could end it short of outcome_of, and the test
  // would prove nothing.
  ASSERT_TRUE(testing::eventually([&] { return waiting.load(); }));
  task.abort();
  EXPECT_TRUE(ended_by_abort(task, testing::run_bounded(runtime, task.join())));
  EXPECT_FALSE(handed_back);
}

TEST(OutcomeOf, HandsBackFailuresAndLetsTheCallersAbortPass) {
  Runtime runtime{{.threads = 1}};
  auto returns = []() -> asio::awaitable<void> { co_return; };
  auto fails = []() -> asio::awaitable<void> {
    throw Error("disk full");
    // Never reached, but without it the lambda is no coroutine and would throw at the call, before
    // outcome_of is entered.
    co_return;
  };
  // The shape of an abort without the caller's cancellation is an ordinary failure.
  auto closed_elsewhere = []() -> asio::awaitable<void> {
    throw boost::system::system_error(asio::error::operation_aborted);
    co_return;
  };
  EXPECT_FALSE(testing::run_bounded(runtime, outcome_of(returns())));
  const std::exception_ptr failed = testing::run_bounded(runtime, outcome_of(fails()));
  ASSERT_TRUE(failed);
  EXPECT_THROW(std::rethrow_exception(failed), Error);
  const std::exception_ptr closed = testing::run_bounded(runtime, outcome_of(closed_elsewhere()));
  ASSERT_TRUE(closed);
  EXPECT_THROW(std::rethrow_exception(closed), boost::system::system_error);

  expect_the_callers_abort_passes(runtime, [] { return sleep_for(std::chrono::hours(1)); });
}

TEST(OutcomeOf, GivesTheValueOrTheFailureAndLetsTheCallersAbortPass) {
  Runtime runtime{{.threads = 1}};
  auto gives = []() -> asio::awaitable<std::string> { co_return "written"; };
  auto fails = []() -> asio::awaitable<std::string> {
    throw Error("disk full");
    co_return "";
  };
  auto closed_elsewhere = []() -> asio::awaitable<std::string> {
    throw boost::system::system_error(asio::error::operation_aborted);
    co_return "";
  };
  Outcome<std::string> given = testing::run_bounded(runtime, outcome_of(gives()));
  EXPECT_FALSE(given.failure());
  EXPECT_EQ(given.value(), "written");
  // Moves the string out, so this comes last for `given`.
  EXPECT_EQ(std::move(given).value_or("fallback"), "written");

  Outcome<std::string> failed = testing::run_bounded(runtime, outcome_of(fails()));
  ASSERT_TRUE(failed.failure());
  EXPECT_EQ(what_of(failed.failure()), "disk full");
  EXPECT_THROW((void)failed.value(), Error);
  EXPECT_EQ(std::move(failed).value_or("fallback"), "fallback");

  Outcome<std::string> closed = testing::run_bounded(runtime, outcome_of(closed_elsewhere()));
  ASSERT_TRUE(closed.failure());
  EXPECT_THROW(std::rethrow_exception(closed.failure()), boost::system::system_error);

  // The int result selects the overload for values; the hour leaves the abort as the only way out
  // in time.
  expect_the_callers_abort_passes(runtime, []() -> asio::awaitable<int> {
    co_await sleep_for(std::chrono::hours(1));
    co_return 1;
  });
}

TEST(WhatOf, GivesTheTextOfAnyThrownObject) {
  EXPECT_EQ(what_of(std::make_exception_ptr(Error("disk full"))), "disk full");
  // An int is no std::exception, so it lands in the catch-all branch.
  EXPECT_EQ(what_of(std::make_exception_ptr(42)), "unknown error");
}

}  // namespace
}  // namespace kovra::util
