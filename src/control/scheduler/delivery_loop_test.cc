// The delivery loop on both dialects, against a loopback wake-up receiver.

#include "control/scheduler/delivery_loop.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>

#include "control/scheduler/local_test_support.h"
#include "testing/async.h"
#include "testing/captured_log.h"
#include "testing/closed_port.h"
#include "testing/http_server.h"
#include "util/cancellation.h"
#include "util/runtime.h"
#include "util/task.h"

namespace kovra::control::scheduler {
namespace {

namespace asio = boost::asio;
using kovra::testing::HttpTestReply;
using kovra::testing::HttpTestRequest;
using kovra::testing::HttpTestServer;
using ::testing::AllOf;
using ::testing::Contains;
using testing::eventually;
using ::testing::HasSubstr;
using testing::JobRow;
using ::testing::Not;
using testing::TestClock;
using namespace std::chrono_literals;

// Times in the job table and the test clock are in microseconds.
constexpr std::int64_t kSecond = 1'000'000;
// The raw SQL in the tests below spells this name out, so a change here must be made there too.
constexpr const char* kTable = "wakeups";

// The receiver's answer, changeable while the loop runs.
class Receiver {
 public:
  HttpTestReply answer(const HttpTestRequest&) {
    // The server calls answer() while the test body may call set(), so the reply is copied out
    // under the lock.
    std::lock_guard lock(mutex_);
    return reply_;
  }
  void set(HttpTestReply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }

 private:
  std::mutex mutex_;
  HttpTestReply reply_{200, ""};
};

// Fixture for one database type. The loops run on runtime_ and post to server_, which asks
// receiver_ for its reply; the test body watches the job rows from outside and waits for them to
// change. Due times follow clock_, which moves only when a test advances it, while poll intervals,
// limits and time-outs pass in real time.
template <typename Database>
class DeliveryLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KOVRA_START_JOB_DATABASE(database_);
    options_.clock = clock_.clock();
    // Short, so that a loop soon notices rows scheduled or clock advances made while it runs.
    options_.poll_interval = 10ms;
    // Comes after the options are set because open() passes them to the table. Later changes to
    // options_ affect only loops and tables started after the change.
    jobs_ = open();
  }

  void TearDown() override {
    // All loops are cancelled before the first join, so they wind down side by side and none keeps
    // claiming while another is awaited.
    for (auto& [stop, task] : loops_) stop.cancel();
    for (auto& [stop, task] : loops_) {
      kovra::testing::run_bounded(runtime_, task.join(), 30s);
    }
  }

  // Each call opens another table object over the same rows, which lets a test run two independent
  // loops.
  std::shared_ptr<SchedulerJobTable> open() {
    return run(database_.open_table(runtime_, kTable, options_));
  }

  // Runs a coroutine to its end from the synchronous test body, with a bound on the wait.
  template <typename T>
  T run(asio::awaitable<T> body) {
    return kovra::testing::run_bounded(runtime_, std::move(body));
  }

  // Namespace "default" and revision 1 are fixed, so tests tell jobs apart by id. The result is
  // the handle, by which row(), delivered() and failed() find the job.
  std::string schedule(std::string id, std::string payload, std::int64_t fire_at) {
    return *run(jobs_->schedule({"default", std::move(id), 1, fire_at, std::move(payload)})).handle;
  }

  // Starts a loop over `jobs`; TearDown stops it and waits for its end.
  void start(std::shared_ptr<SchedulerJobTable> jobs, std::string target_url,
             std::optional<std::string> token = std::nullopt) {
    // Copies of a token share their state: one goes into the loop, the other into loops_, where
    // TearDown cancels it.
    util::CancellationToken stop;
    util::Task task = util::spawn(
        runtime_.executor(),
        run_delivery_loop(std::move(jobs), std::move(target_url), std::move(token), stop, options_),
        "test runner");
    loops_.emplace_back(stop, task);
  }
  void start(std::string target_url, std::optional<std::string> token = std::nullopt) {
    start(jobs_, std::move(target_url), std::move(token));
  }

  // Stops every loop and waits until they have ended (their batches included).
  void stop_all() {
    // The list is cleared afterwards, so the TearDown that the framework runs later has nothing
    // left to join, and a test can start new loops with other options.
    TearDown();
    loops_.clear();
  }

  // A missing row reads as a default JobRow, so the polling helpers simply see a condition that is
  // not met yet.
  JobRow row(const std::string& handle) { return database_.row(kTable, handle).value_or(JobRow{}); }

  bool delivered(const std::string& handle) {
    return eventually([&] { return row(handle).delivered_at_micros.has_value(); });
  }
  // Whether the `attempts`-th attempt's failure gets recorded: the row then waits for its
  // next attempt (no longer for the end of the lease) or is given up.
  bool failed(const std::string& handle, std::int64_t attempts) {
    return eventually([&] {
      const JobRow r = row(handle);
      // A claim sets the end of the lease to 60 s after the claim, while a recorded failure
      // replaces it by the retry time, such as 5 s after the first attempt. The comparison matters
      // from the second attempt on, when last_error may still hold the text of the attempt before.
      const bool leased = r.claimed_at_micros && r.claim_until_micros &&
                          *r.claim_until_micros == *r.claimed_at_micros + 60 * kSecond;
      return r.attempts == attempts && r.last_error.has_value() &&
             (r.canceled_at_micros.has_value() || (r.claim_until_micros && !leased));
    });
  }

  Database database_;
  TestClock clock_;
  LocalSchedulerOptions options_;
  Receiver receiver_;
  // Declared after receiver_, which its handler uses, so the server is destroyed first.
  HttpTestServer server_{[this](const HttpTestRequest& r) { return receiver_.answer(r); }};
  // Declared before jobs_ and loops_, so the runtime outlives the table and the tasks that use it.
  util::Runtime runtime_{util::RuntimeOptions{.threads = 2, .blocking_threads = 4}};
  std::shared_ptr<SchedulerJobTable> jobs_;
  // One entry per started loop: the token that stops it and the task to join.
  std::vector<std::pair<util::CancellationToken, util::Task>> loops_;
};

// Runs every test below once for each database type in the list.
TYPED_TEST_SUITE(DeliveryLoopTest, testing::JobDatabases, testing::JobDatabaseNames);

TYPED_TEST(DeliveryLoopTest, PostsThePayloadWithItsHeadersAndRecordsTheDelivery) {
  const std::string payload =
      R"({"namespace":"default","schedule_id":"daily","revision":1,"intended_run_at":5})";
  // One second in the past, so the row is due at the first poll.
  const std::string handle = this->schedule("daily", payload, this->clock_.now() - kSecond);
  // Capturing begins before the loop starts, so the line about the claim cannot be missed.
  kovra::testing::CapturedLog log("kovra::control=info");
  // The space in the token shows that its value is sent unchanged.
  this->start(this->server_.url("/wake"), "tok en");
  // Waiting for the row rather than the request ensures that the recording has happened before the
  // checks below read it.
  ASSERT_TRUE(this->delivered(handle));

  const auto requests = this->server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/wake");
  EXPECT_EQ(requests[0].body, payload);
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("X-Kovra-Scheduler-Token"), "tok en");
  const JobRow row = this->row(handle);
  // Exact equality works because the test clock has not moved since the row was scheduled.
  EXPECT_EQ(row.delivered_at_micros, this->clock_.now());
  // Recording a delivery also clears the lease.
  EXPECT_EQ(row.claim_until_micros, std::nullopt);
  EXPECT_EQ(row.attempts, 1);

  const std::string name(dialect_name(TypeParam::kDialect));
  const std::string text = log.text();
  EXPECT_THAT(text,
              HasSubstr(name + " scheduler claimed due wakeups claimed_wakeups=1 target_url=" +
                        this->server_.url("/wake")));
  EXPECT_THAT(text, HasSubstr("delivering local scheduler wakeup handle=" + handle +
                              " namespace=default schedule_id=daily revision=1 fire_at_micros=" +
                              std::to_string(this->clock_.now() - kSecond)));
  // Logged before mark_delivered is called, so it is certain to be there once the row shows the
  // delivery.
  EXPECT_THAT(text, HasSubstr("local scheduler wakeup HTTP delivery succeeded handle=" + handle));
}

TYPED_TEST(DeliveryLoopTest, WithoutATokenOnlyTheContentTypeIsAdded) {
  // A fire time equal to the current time already counts as due.
  const std::string handle = this->schedule("s", "{}", this->clock_.now());
  this->start(this->server_.url("/wake"));
  ASSERT_TRUE(this->delivered(handle));
  const auto requests = this->server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("X-Kovra-Scheduler-Token"), std::nullopt);
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
}

TYPED_TEST(DeliveryLoopTest, StatusesBelow400AreDeliveriesAndOthersFailures) {
  struct Case {
    int status;
    bool delivered;
  };
  // The pairs 399 and 400 mark the boundary between accepted and failed, and 599 is the last
  // status treated as a failure.
  const Case cases[] = {{200, true},  {204, true},  {302, true},  {399, true},
                        {400, false}, {404, false}, {500, false}, {599, false}};
  this->start(this->server_.url("/wake"));
  for (const Case& c : cases) {
    // Set before the row is scheduled: the loop is already running and may claim the row at once.
    this->receiver_.set(HttpTestReply{c.status, ""});
    const std::string handle =
        this->schedule("s" + std::to_string(c.status), "{}", this->clock_.now());
    if (c.delivered) {
      EXPECT_TRUE(this->delivered(handle)) << c.status;
      EXPECT_EQ(this->row(handle).last_error, std::nullopt);
    } else {
      ASSERT_TRUE(this->failed(handle, 1)) << c.status;
      const JobRow row = this->row(handle);
      EXPECT_EQ(row.delivered_at_micros, std::nullopt);
      // The first retry is due 5 s after the failure, measured on the test clock.
      EXPECT_EQ(row.claim_until_micros, this->clock_.now() + 5 * kSecond) << c.status;
      // The opening bracket and the trailing space tie the digits to the status text, so the same
      // digits elsewhere, for instance in the port, do not match.
      EXPECT_THAT(*row.last_error, HasSubstr("(" + std::to_string(c.status) + " ")) << c.status;
      // Taken out of the way: the next case's row must be the only due one.
      this->run(this->jobs_->cancel(handle));
    }
  }
}

TYPED_TEST(DeliveryLoopTest, RetriesWithTheGrowingDelayAndGivesUpLoudlyAtTheLastAttempt) {
  this->receiver_.set(HttpTestReply{503, "busy"});
  const std::string handle = this->schedule("flaky", "{}", this->clock_.now());
  kovra::testing::CapturedLog log("kovra::control=info");
  this->start(this->server_.url("/wake"));

  ASSERT_TRUE(this->failed(handle, 1));
  EXPECT_EQ(this->row(handle).claim_until_micros, this->clock_.now() + 5 * kSecond);
  // One microsecond past the retry time, so the row is due again.
  this->clock_.advance(5 * kSecond + 1);
  ASSERT_TRUE(this->failed(handle, 2));
  // The second delay is twice the first, 10 s instead of 5 s.
  EXPECT_EQ(this->row(handle).claim_until_micros, this->clock_.now() + 10 * kSecond);

  // Straight to the last attempt.
  this->database_.execute("UPDATE wakeups SET attempts = 19, claim_until_micros = NULL");
  // Clearing claim_until_micros made the row due without moving the clock, and the next claim
  // raises attempts from 19 to 20. Giving up shows as a cancellation time with no further retry
  // time.
  ASSERT_TRUE(eventually([&] { return this->row(handle).canceled_at_micros.has_value(); }));
  const JobRow row = this->row(handle);
  EXPECT_EQ(row.attempts, 20);
  EXPECT_EQ(row.claim_until_micros, std::nullopt);
  EXPECT_EQ(row.delivered_at_micros, std::nullopt);
  EXPECT_THAT(*row.last_error, HasSubstr("503 Service Unavailable"));

  const std::string name(dialect_name(TypeParam::kDialect));
  // The row is updated before the loop writes this line, so seeing the cancelled row does not yet
  // guarantee the log text.
  ASSERT_TRUE(eventually(
      [&] { return log.text().find("giving up local scheduler wakeup") != std::string::npos; }));
  const auto lines = log.lines();
  EXPECT_THAT(lines, Contains(AllOf(HasSubstr("WARN"), HasSubstr("failed to deliver local "
                                                                 "scheduler wakeup handle=" +
                                                                 handle))));
  EXPECT_THAT(lines, Contains(AllOf(HasSubstr("ERROR kovra::control::scheduler::" + name +
                                              ": giving up local scheduler wakeup after its "
                                              "last attempt handle=" +
                                              handle),
                                    HasSubstr("attempts=20"), HasSubstr("503"))));
}

TYPED_TEST(DeliveryLoopTest, AcceptedButNotRecordedIsDeliveredAgain) {
  const std::string handle = this->schedule("twice", "{\"again\":true}", this->clock_.now());
  // The database refuses to record deliveries (but still takes failures).
  if constexpr (TypeParam::kDialect == LocalDialect::kSqlite) {
    // Fires only when an update sets a delivery time, so recording a failure still goes through.
    this->database_.execute(
        "CREATE TRIGGER refuse_delivery BEFORE UPDATE OF delivered_at_micros ON wakeups "
        "WHEN NEW.delivered_at_micros IS NOT NULL BEGIN SELECT RAISE(ABORT, 'refused by test'); "
        "END");
  } else {
    // PostgreSQL triggers call a function, so the refusal needs one of its own before the trigger
    // can be created.
    this->database_.execute(
        "CREATE FUNCTION refuse_delivery() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "RAISE EXCEPTION 'refused by test'; END $$");
    this->database_.execute(
        "CREATE TRIGGER refuse_delivery BEFORE UPDATE ON wakeups FOR EACH ROW WHEN "
        "(NEW.delivered_at_micros IS NOT NULL) EXECUTE FUNCTION refuse_delivery()");
  }
  this->start(this->server_.url("/wake"));
  // The receiver answered 200, yet the error thrown by mark_delivered leaves deliver_wakeup and is
  // recorded like any failed attempt.
  ASSERT_TRUE(this->failed(handle, 1));
  EXPECT_THAT(*this->row(handle).last_error, HasSubstr("refused by test"));

  if constexpr (TypeParam::kDialect == LocalDialect::kSqlite) {
    this->database_.execute("DROP TRIGGER refuse_delivery");
  } else {
    // In PostgreSQL a trigger name belongs to its table, which must be given to drop it.
    this->database_.execute("DROP TRIGGER refuse_delivery ON wakeups");
  }
  this->clock_.advance(5 * kSecond + 1);
  ASSERT_TRUE(this->delivered(handle));
  const auto requests = this->server_.requests();
  // One request from the attempt that was accepted but not recorded, one from the retry.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, requests[1].body);
}

TYPED_TEST(DeliveryLoopTest, FullBatchesFollowOneAnotherWithoutTheWait) {
  // With an hour between polls, only the rule "claim again at once after a full batch" can
  // deliver 25 rows.
  this->options_.poll_interval = std::chrono::hours(1);
  std::vector<std::string> handles;
  // The fire times run from 100 to 76 microseconds in the past, so all 25 rows are due. They are
  // scheduled before the loop starts; a first claim that found fewer than 10 would send the loop
  // into its hour-long wait.
  for (int i = 0; i < 25; ++i) {
    handles.push_back(
        this->schedule("b" + std::to_string(i), std::to_string(i), this->clock_.now() - 100 + i));
  }
  kovra::testing::CapturedLog log("kovra::control=info");
  this->start(this->server_.url("/wake"));
  for (const std::string& handle : handles) ASSERT_TRUE(this->delivered(handle));
  std::vector<std::string> claims;
  for (const std::string& line : log.lines()) {
    // Cuts out the field up to the next space, giving for example "claimed_wakeups=10".
    if (const auto at = line.find("claimed_wakeups="); at != std::string::npos) {
      claims.push_back(line.substr(at, line.find(' ', at) - at));
    }
  }
  // 25 rows make two full batches and a rest of 5, which ends the run of immediate claims.
  EXPECT_THAT(claims, ::testing::ElementsAre("claimed_wakeups=10", "claimed_wakeups=10",
                                             "claimed_wakeups=5"));
}

TYPED_TEST(DeliveryLoopTest, AFutureFireTimeWaitsForItsTime) {
  const std::string handle = this->schedule("later", "{}", this->clock_.now() + 30 * kSecond);
  const std::string now = this->schedule("now", "{}", this->clock_.now());
  this->start(this->server_.url("/wake"));
  ASSERT_TRUE(this->delivered(now));
  // The delivery of the other row proves that the loop has polled; zero attempts show that this
  // one was not even claimed.
  EXPECT_EQ(this->row(handle).attempts, 0);
  // Advances exactly to the fire time, which is enough to make the row due.
  this->clock_.advance(30 * kSecond);
  ASSERT_TRUE(this->delivered(handle));
}

// The test clock stands still, so no lease can expire during the test. A second request for a job
// could therefore come only from both loops having claimed it.
TYPED_TEST(DeliveryLoopTest, TwoRunnersNeverDeliverOneJobTwice) {
  constexpr int kJobs = 60;
  std::map<std::string, std::string> payload_of;  // handle -> payload
  for (int i = 0; i < kJobs; ++i) {
    // Each payload is unique, so a request body identifies its job.
    const std::string payload = "{\"job\":" + std::to_string(i) + "}";
    payload_of[this->schedule("j" + std::to_string(i), payload, this->clock_.now() - i)] = payload;
  }
  // Two loops, each with a pool of its own, as two node processes would run them.
  this->start(this->jobs_, this->server_.url("/wake"));
  // The second loop uses a table object of its own, so the two can keep each other out only
  // through the database.
  this->start(this->open(), this->server_.url("/wake"));
  for (const auto& [handle, payload] : payload_of) ASSERT_TRUE(this->delivered(handle));
  // Every delivery that began has ended once both loops are stopped.
  this->stop_all();

  std::map<std::string, int> deliveries;
  for (const HttpTestRequest& request : this->server_.requests()) ++deliveries[request.body];
  // Counts distinct bodies, so it catches both a job that never arrived and a body that belongs to
  // no job.
  EXPECT_EQ(deliveries.size(), static_cast<std::size_t>(kJobs));
  for (const auto& [handle, payload] : payload_of) {
    EXPECT_EQ(deliveries[payload], 1) << payload;
  }
}

TYPED_TEST(DeliveryLoopTest, TheDeliveryLimitAndTheClientTimeout) {
  // The receiver takes the request but never answers, so only a time-out can end the delivery.
  this->receiver_.set(HttpTestReply::hanging());
  const std::string slow = this->schedule("slow", "{}", this->clock_.now());

  // The whole delivery is limited: its own error names the URL, without its query.
  this->options_.delivery_limit = 200ms;
  this->options_.request_timeout = 30s;
  this->start(this->server_.url("/wake?key=q-secret"));
  ASSERT_TRUE(this->failed(slow, 1));
  // An exact match: the query is gone from the URL, and nothing from the HTTP client is mixed into
  // the text.
  EXPECT_EQ(*this->row(slow).last_error,
            "timed out delivering scheduler wakeup to " + this->server_.url("/wake"));
  // The old loop keeps its own copy of the options and would otherwise claim the next row under
  // the 200 ms delivery limit.
  this->stop_all();

  // The client's own time-out comes first when it is the shorter one.
  this->run(this->jobs_->cancel(slow));
  const std::string again = this->schedule("again", "{}", this->clock_.now());
  // The two limits change places, so now the client gives up first.
  this->options_.delivery_limit = 30s;
  this->options_.request_timeout = 200ms;
  this->start(this->server_.url("/wake"));
  ASSERT_TRUE(this->failed(again, 1));
  EXPECT_THAT(*this->row(again).last_error, HasSubstr("timed out"));
  // The wording of the loop's own time-out must be absent, which shows that the error came from
  // the client.
  EXPECT_THAT(*this->row(again).last_error, Not(HasSubstr("delivering scheduler wakeup")));
}

TYPED_TEST(DeliveryLoopTest, UrlSecretsStayOutOfLogsAndStoredErrors) {
  struct Case {
    std::string url;
    HttpTestReply reply;
  };
  // A port where nothing listens: connection refused.
  const kovra::testing::ClosedPort refusing;
  const std::string closed = refusing.endpoint();
  // The bare host and port, so that user information can be put in front of them below.
  const std::string port_of_receiver = this->server_.url("").substr(std::string("http://").size());
  // Each case fails in its own way and with its own error text. All hidden values contain the word
  // "secret", so one substring check covers them.
  const Case cases[] = {
      {"http://alice:pw-secret@" + port_of_receiver + "/wake?token=q-secret", {200, ""}},
      {this->server_.url("/wake?token=q-secret"), {500, ""}},
      {closed + "/wake?token=q-secret", {200, ""}},
      {"not a url ?token=q-secret", {200, ""}},
  };
  for (const Case& c : cases) {
    // Debug level brings in the line about the stopped runner, which names the target URL as well.
    kovra::testing::CapturedLog log("kovra::control=debug");
    this->receiver_.set(c.reply);
    const std::string handle = this->schedule("hidden", "{}", this->clock_.now());
    this->start(c.url);
    ASSERT_TRUE(this->failed(handle, 1)) << c.url;
    // The loop has ended before the log is read, so its last lines are checked too.
    this->stop_all();
    const JobRow row = this->row(handle);
    EXPECT_THAT(*row.last_error, Not(HasSubstr("secret"))) << c.url;
    EXPECT_THAT(log.text(), Not(HasSubstr("secret"))) << c.url;
    EXPECT_THAT(log.text(), HasSubstr("failed to deliver local scheduler wakeup")) << c.url;
    this->run(this->jobs_->cancel(handle));
  }
}

TYPED_TEST(DeliveryLoopTest, AFailedPollIsLoggedAndTheLoopGoesOn) {
  kovra::testing::CapturedLog log("kovra::control=info");
  // With the table renamed, each claim fails in the database, and that failure leaves
  // claim_and_deliver as an exception.
  this->database_.execute("ALTER TABLE wakeups RENAME TO wakeups_away");
  this->start(this->server_.url("/wake"));
  const std::string name(dialect_name(TypeParam::kDialect));
  const std::string poll_failed =
      "ERROR kovra::control::scheduler::" + name + ": " + name + " scheduler poll failed error=";
  // The second occurrence is the real check: it shows that the loop polled again after the first
  // failure.
  ASSERT_TRUE(eventually([&] {
    const std::string text = log.text();
    const auto first = text.find(poll_failed);
    return first != std::string::npos && text.find(poll_failed, first + 1) != std::string::npos;
  }));
  this->database_.execute("ALTER TABLE wakeups_away RENAME TO wakeups");
  // Scheduling has to wait for the table to be back, since it writes to the same table.
  const std::string handle = this->schedule("after", "{}", this->clock_.now());
  ASSERT_TRUE(this->delivered(handle));
}

TYPED_TEST(DeliveryLoopTest, StoppingEndsTheLoopWithinItsWait) {
  // Longer than the 30 s bound on the join in TearDown, so the test can end in time only if
  // cancelling interrupts the wait.
  this->options_.poll_interval = std::chrono::hours(1);
  this->start(this->server_.url("/wake"));
  // The loop is in its hour-long wait (no rows); stopping must not wait for the hour.
  this->stop_all();
  SUCCEED();
}

// Deliveries are tasks under their loop: a loop that is aborted during a delivery that hangs
// takes the delivery with it (its connection closes), instead of leaving it to its limit.
TYPED_TEST(DeliveryLoopTest, AnAbortedLoopEndsItsDeliveriesBeforeItEnds) {
  this->receiver_.set(HttpTestReply::hanging());
  // Neither limit can run out during the test, so only the abort can end the delivery.
  this->options_.delivery_limit = 5min;
  this->options_.request_timeout = 5min;
  const std::string held = this->schedule("held", "{}", this->clock_.now());
  this->start(this->server_.url("/wake"));
  // The request must be in flight before the abort, or the test would abort a loop that has
  // nothing to clean up.
  ASSERT_TRUE(eventually([&] { return this->server_.held_connections() == 1; }));

  // A copy of the task handle; the entry in loops_ stays and is joined again by TearDown.
  const util::Task loop = this->loops_.back().second;
  loop.abort();
  this->run(loop.join());
  // Polled because the server may notice the closed connection slightly after the loop has ended.
  EXPECT_TRUE(eventually([&] { return this->server_.held_connections() == 0; }));
  // An abort is not a delivery failure, so nothing is written to the row.
  EXPECT_FALSE(this->row(held).last_error.has_value());
}

// The runner's orderly stop: an idle loop ends at once; a batch that outlasts the grace period
// is aborted, and stop() still returns only once the loop and its deliveries have ended.
TYPED_TEST(DeliveryLoopTest, TheRunnerStopsItsLoopAndWaitsForIt) {
  const std::string name(dialect_name(TypeParam::kDialect));
  {
    kovra::testing::CapturedLog log("kovra::control=debug");
    // Puts the idle loop into a long wait, which stop() has to interrupt within its default grace
    // period of one second.
    this->options_.poll_interval = std::chrono::hours(1);
    DeliveryRunner runner(this->runtime_.executor(), this->jobs_, this->server_.url("/wake"),
                          std::nullopt, this->options_);
    this->run(runner.stop());
    // This line is written only at the orderly end of the loop, so it tells a stop from an abort.
    EXPECT_THAT(log.text(), HasSubstr(name + " scheduler runner stopped"));
    this->run(runner.stop());  // idempotent
  }

  this->receiver_.set(HttpTestReply::hanging());
  this->options_.poll_interval = 10ms;
  this->options_.delivery_limit = 5min;
  this->options_.request_timeout = 5min;
  // The first runner is gone by now, so only the one created below can claim this row.
  this->schedule("held", "{}", this->clock_.now());
  kovra::testing::CapturedLog log("kovra::control=debug");
  DeliveryRunner runner(this->runtime_.executor(), this->jobs_, this->server_.url("/wake"),
                        std::nullopt, this->options_);
  ASSERT_TRUE(eventually([&] { return this->server_.held_connections() == 1; }));
  // The delivery could hang for five minutes, so 100 ms of grace always runs out and the loop is
  // aborted.
  this->run(runner.stop(100ms));
  EXPECT_TRUE(eventually([&] { return this->server_.held_connections() == 0; }));
  EXPECT_THAT(log.text(), Not(HasSubstr(name + " scheduler runner stopped")));  // aborted
}

}  // namespace
}  // namespace kovra::control::scheduler
