#include "util/outcome.h"

#include <atomic>
#include <chrono>
#include <exception>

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

TEST(OutcomeOf, HandsBackFailuresAndLetsTheCallersAbortPass) {
  Runtime runtime{{.threads = 1}};
  auto returns = []() -> asio::awaitable<void> { co_return; };
  auto fails = []() -> asio::awaitable<void> {
    throw Error("disk full");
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

  std::atomic<bool> waiting{false};
  std::atomic<bool> handed_back{false};
  auto waits = [&]() -> asio::awaitable<void> {
    waiting = true;
    (void)co_await outcome_of(sleep_for(std::chrono::hours(1)));
    handed_back = true;
  };
  const Task task = runtime.spawn(waits(), "waits");
  ASSERT_TRUE(testing::eventually([&] { return waiting.load(); }));
  task.abort();
  EXPECT_TRUE(ended_by_abort(task, testing::run_bounded(runtime, task.join())));
  EXPECT_FALSE(handed_back);
}

}  // namespace
}  // namespace kovra::util
