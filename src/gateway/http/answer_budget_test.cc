#include "gateway/http/answer_budget.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "testing/async.h"
#include "util/runtime.h"
#include "util/task.h"

namespace kovra::gateway::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Lets everything posted to the loop so far run.
asio::awaitable<void> settle() {
  const auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < 8; ++i) co_await asio::post(executor, asio::use_awaitable);
}

// What one waiting answer saw: "room" once its bytes were counted (its lease kept until the
// test lets it go), or "refused".
struct Seen {
  std::vector<std::string> events;
  std::vector<AnswerLease> leases;
};

asio::awaitable<void> wait_for_room(std::shared_ptr<AnswerBudget> budget, std::size_t bytes,
                                    std::string name, std::shared_ptr<Seen> seen) {
  try {
    seen->leases.push_back(co_await budget->reserve(bytes));
    seen->events.push_back(name + " room");
  } catch (const AnswerRefused&) {
    seen->events.push_back(name + " refused");
  }
}

class AnswerBudgetTest : public ::testing::Test {
 protected:
  std::shared_ptr<AnswerBudget> budget(std::size_t limit, std::chrono::milliseconds wait) {
    return std::make_shared<AnswerBudget>(runtime_.loop_executor(0), limit, wait);
  }

  util::Runtime runtime_{util::RuntimeOptions{.threads = 1}};
};

// Room given back goes to the answers that wait in the order they came, a small one behind a
// large one included; a step that gives bytes back and queues them at once keeps their room.
TEST_F(AnswerBudgetTest, AnswersWaitInArrivalOrderForTheRoomGivenBack) {
  auto scenario = [](std::shared_ptr<AnswerBudget> budget) -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    auto seen = std::make_shared<Seen>();
    std::optional<AnswerLease> first = budget->try_reserve(80);
    EXPECT_TRUE(first.has_value());
    util::Task large = util::spawn(executor, wait_for_room(budget, 60, "large", seen));
    util::Task small = util::spawn(executor, wait_for_room(budget, 10, "small", seen));
    co_await settle();
    // The small one would fit, but waits behind the large one; so does a newcomer.
    EXPECT_TRUE(seen->events.empty());
    EXPECT_FALSE(budget->try_reserve(10).has_value());

    // The lease given back in the step that queues its bytes: they keep their room.
    first->release();
    EXPECT_TRUE(budget->try_take(80));
    co_await settle();
    EXPECT_TRUE(seen->events.empty());
    EXPECT_EQ(budget->held(), 80u);

    budget->give_back(80);
    co_await large.join();
    co_await small.join();
    EXPECT_EQ(seen->events, (std::vector<std::string>{"large room", "small room"}));
    EXPECT_EQ(budget->held(), 70u);
    seen->leases.clear();
    EXPECT_EQ(budget->held(), 0u);
  };
  testing::run_bounded(runtime_, scenario(budget(100, 10s)));
}

// Answers wait only while those waiting stay within the bound, and only for the wait time-out;
// one that leaves the queue, refused or aborted, holds nothing and lets the next one through.
TEST_F(AnswerBudgetTest, AnswersAreRefusedPastTheWaitingRoomOrTheTimeOut) {
  auto scenario = [](std::shared_ptr<AnswerBudget> budget) -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    auto seen = std::make_shared<Seen>();
    EXPECT_TRUE(budget->try_take(100));
    util::Task aborted = util::spawn(executor, wait_for_room(budget, 70, "aborted", seen));
    util::Task timed_out = util::spawn(executor, wait_for_room(budget, 30, "timed out", seen));
    co_await settle();
    util::Task over = util::spawn(executor, wait_for_room(budget, 1, "over", seen));
    co_await over.join();
    EXPECT_EQ(seen->events, (std::vector<std::string>{"over refused"}));

    aborted.abort();
    co_await aborted.join();
    co_await timed_out.join();
    EXPECT_EQ(seen->events, (std::vector<std::string>{"over refused", "timed out refused"}));
    EXPECT_EQ(budget->held(), 100u);

    // Both left the queue: a newcomer waits again, and gets the room once it is given back.
    util::Task next = util::spawn(executor, wait_for_room(budget, 100, "next", seen));
    co_await settle();
    budget->give_back(100);
    co_await next.join();
    EXPECT_EQ(seen->events.back(), "next room");
    EXPECT_EQ(budget->held(), 100u);
  };
  testing::run_bounded(runtime_, scenario(budget(100, 200ms)));
}

}  // namespace
}  // namespace kovra::gateway::http
