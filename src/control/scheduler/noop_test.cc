/*
 * Runs the do-nothing scheduler over ordinary and odd input and checks that it arms nothing,
 * throws nothing and stays silent.
 */
#include "control/scheduler/noop.h"

#include <gtest/gtest.h>

#include "testing/async.h"
#include "testing/captured_log.h"
#include "util/runtime.h"

namespace kovra::control::scheduler {
namespace {

TEST(NoopSchedulerBackend, ArmsNothingAcceptsEveryHandleAndLogsNothing) {
  util::Runtime runtime(util::RuntimeOptions{.threads = 1, .blocking_threads = 1});
  // Captures from trace level up and starts before the first call, so the final check covers the
  // whole test.
  kovra::testing::CapturedLog log("trace");
  const auto backend = NoopSchedulerBackend::shared();
  EXPECT_EQ(backend, NoopSchedulerBackend::shared());

  // The last request has a negative revision and time. Its payload is given a length of 2, because
  // the text would otherwise end at the leading zero byte.
  const ScheduleWakeupRequest requests[] = {
      {},
      {"default", "daily", 7, 1'700'000'000'000'000, R"({"namespace":"default"})"},
      {"a:b", "past", -1, -5, std::string("\0\xff", 2)},
  };
  for (const ScheduleWakeupRequest& request : requests) {
    const ScheduledWakeup result = kovra::testing::run_bounded(runtime, backend->schedule(request));
    EXPECT_FALSE(result.handle.has_value());
    EXPECT_FALSE(result.armed);
  }
  // An empty handle, one in UUID form and one in path form; this backend issued none of them.
  for (const char* handle :
       {"", "0190c3f1-0000-7000-8000-000000000000", "projects/p/locations/l/queues/q/tasks/t"}) {
    EXPECT_NO_THROW(kovra::testing::run_bounded(runtime, backend->cancel(handle)));
  }
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace kovra::control::scheduler
