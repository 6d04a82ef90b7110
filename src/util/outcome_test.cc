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

// The message of an outcome: "" for success, the error text otherwise.
std::string describe(const std::exception_ptr& outcome) {
  if (!outcome) return "";
  try {
    std::rethrow_exception(outcome);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted ? "aborted" : e.what();
  } catch (const std::exception& e) {
    return e.what();
  }
}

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
  EXPECT_EQ(describe(testing::run_bounded(runtime, outcome_of(returns()))), "");
  EXPECT_EQ(describe(testing::run_bounded(runtime, outcome_of(fails()))), "disk full");
  EXPECT_EQ(describe(testing::run_bounded(runtime, outcome_of(closed_elsewhere()))), "aborted");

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
