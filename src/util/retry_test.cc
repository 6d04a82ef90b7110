#include "util/retry.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/async.h"
#include "util/error.h"
#include "util/runtime.h"

namespace kovra::util {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(RetryPause, PausesDoubleAndAddUpToTheTotal) {
  const struct {
    RetryPolicy policy;
    std::vector<std::int64_t> pauses_ms;  // after the 1st, 2nd, ... failure
  } cases[] = {
      {{.attempts = 6, .total = 62s}, {2000, 4000, 8000, 16000, 32000, 0}},
      {{.attempts = 2, .total = 5s}, {5000, 0}},
      {{.attempts = 1, .total = 60s}, {0}},
      {{.attempts = 0, .total = 60s}, {0}},
      {{.attempts = 3, .total = 0s}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy.attempts);
    for (std::size_t i = 0; i < c.pauses_ms.size(); ++i) {
      EXPECT_EQ(retry_pause(c.policy, static_cast<std::uint32_t>(i + 1)).count(), c.pauses_ms[i]);
    }
  }
  // The default: 6 tries over a minute, the pauses never more than the total.
  const RetryPolicy defaults;
  std::int64_t sum = 0;
  for (std::uint32_t n = 1; n < defaults.attempts; ++n) sum += retry_pause(defaults, n).count();
  EXPECT_LE(sum, 60'000);
  EXPECT_GE(sum, 59'990);
  EXPECT_EQ(retry_pause({.attempts = 200, .total = 1s}, 199).count() >= 0, true);
}

class RetryTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(asio::awaitable<T> body) {
    return testing::run_bounded(runtime_, std::move(body), 30s);
  }

  // Fails the first `failures` tries; what `retry` gave and the failures it reported.
  std::string outcome(RetryPolicy policy, int failures, CancellationToken stop = {}) {
    int tries = 0;
    reported_.clear();
    try {
      return run(retry(
          policy, stop,
          [&]() -> asio::awaitable<std::string> {
            if (++tries <= failures) throw Error("down {}", tries);
            co_return "ok after " + std::to_string(tries);
          },
          [&](std::uint32_t attempt, const std::exception& error) {
            reported_.push_back(std::to_string(attempt) + " " + error.what());
          }));
    } catch (const Error& error) {
      return std::string("failed: ") + error.what();
    }
  }

  Runtime runtime_{{.threads = 1, .blocking_threads = 1}};
  std::vector<std::string> reported_;
};

TEST_F(RetryTest, TriesUntilItWorksOrTheTriesAreSpent) {
  const RetryPolicy quick{.attempts = 3, .total = 3ms};
  EXPECT_EQ(outcome(quick, 0), "ok after 1");
  EXPECT_TRUE(reported_.empty());
  EXPECT_EQ(outcome(quick, 2), "ok after 3");
  EXPECT_EQ(reported_, (std::vector<std::string>{"1 down 1", "2 down 2"}));
  EXPECT_EQ(outcome(quick, 3), "failed: down 3");
  EXPECT_EQ(reported_.size(), 2u);  // the last failure is thrown, not reported

  // Once stopped, a failure is the last one; a stop during a pause cuts it short.
  CancellationToken stop;
  stop.cancel();
  EXPECT_EQ(outcome(quick, 1, stop), "failed: down 1");
  const CancellationToken later;
  int tries = 0;
  const std::string text = [&] {
    try {
      return run(retry(
          RetryPolicy{.attempts = 3, .total = 1h}, later,
          [&]() -> asio::awaitable<std::string> {
            ++tries;
            throw Error("down");
            co_return "";
          },
          [&](std::uint32_t, const std::exception&) { later.cancel(); }));
    } catch (const Error& error) {
      return std::string(error.what());
    }
  }();
  EXPECT_EQ(text, "down");
  EXPECT_EQ(tries, 2);
}

}  // namespace
}  // namespace kovra::util
