/*
 * Drives GcpPubSubBackend over HTTP against a FakePubSubServer and checks both what the calls
 * return and which requests the server recorded. A test sets up topics, subscriptions and
 * sometimes a hook, runs the backend's coroutines to completion on the fixture's runtime, then
 * reads the record. A hook sees a request first; when it returns nullopt the server answers from
 * its own state, so one kind of call can be made to fail while the others work. The lease tests
 * shorten the server's deadline second so that leases really run out. A backend that has opened a
 * stream must be closed before it is destroyed, because its lease keepers run beside the test.
 */
#include "control/pubsub/gcp/gcp_backend.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "control/pubsub/gcp/call_failure.h"
#include "control/pubsub/gcp/fake_pubsub_server.h"
#include "testing/async.h"
#include "testing/captured_log.h"
#include "util/base64.h"
#include "util/runtime.h"

namespace kovra::control::pubsub::gcp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::ElementsAre;
using testing::FakePubSubServer;
using testing::FakeReply;
using ::testing::HasSubstr;
using testing::RecordedRequest;

constexpr char kTopic[] = "projects/test-project/topics/kovra.session.dispatch";
constexpr char kSub[] = "projects/test-project/subscriptions/sub-1";

// Builds the service's error form, for example {"error": {"code": 404, "message": "...", "status":
// "NOT_FOUND"}}. Tests that need an answer outside this form write the body by hand.
std::string error_body(int code, const std::string& status, const std::string& message) {
  return json{{"error", {{"code", code}, {"message", message}, {"status", status}}}}.dump();
}

// Gives the text that a recorded request is compared with: "GET <resource>" without a verb, "POST
// <resource>:pull" with one.
std::string line(const std::string& method, const std::string& resource,
                 const std::string& verb = "") {
  return method + " " + resource + (verb.empty() ? "" : ":" + verb);
}

std::vector<std::string> ack_ids_of(const RecordedRequest& request) {
  // at() throws when the field is absent, so a request without ackIds fails the test instead of
  // passing as an empty list.
  return json::parse(request.body).at("ackIds").get<std::vector<std::string>>();
}

// Keeps the order of arrival, so at(0) is the first request with the verb and back() the latest.
// The result is a copy and does not change as more requests arrive.
std::vector<RecordedRequest> with_verb(const std::vector<RecordedRequest>& requests,
                                       const std::string& verb) {
  std::vector<RecordedRequest> out;
  for (const RecordedRequest& request : requests) {
    if (request.verb == verb) out.push_back(request);
  }
  return out;
}

class BackendTest : public ::testing::Test {
 protected:
  // The unit is how long one second of an acknowledgement deadline lasts on the server. At the
  // default of 1 s a 60 s deadline does not run out within a quick test; LeaseTest passes 10 ms
  // instead.
  explicit BackendTest(std::chrono::milliseconds deadline_unit = 1s) : server_(deadline_unit) {}

  std::shared_ptr<GcpPubSubBackend> make_backend(ReceiveOptions receive = {},
                                                 bool with_token = true) {
    ServiceOptions options;
    // The added slash also checks how the URL is joined: NamesArePercentEncodedIntoThePath expects
    // a target that starts with a single slash before v1.
    options.base_url = server_.base_url() + "/";
    if (with_token) {
      options.access_token = []() -> asio::awaitable<std::string> { co_return "test-token"; };
    }
    auto backend =
        std::make_shared<GcpPubSubBackend>(std::make_shared<ServiceClient>(options), receive);
    // Registered so that TearDown closes it. A test that builds its backend directly has to call
    // close() itself once it has opened a stream.
    made_.push_back(backend);
    return backend;
  }

  // A backend's lease keepers end with its close(), which comes before the backend goes.
  void TearDown() override {
    // A test may already have closed its backend, so this relies on close() accepting a repeated
    // call, which CloseEndsTheLeaseKeepers checks.
    for (const auto& backend : made_) run(backend->close());
  }

  template <typename T>
  T run(asio::awaitable<T> body) {
    // The 20 s bound leaves room for real waiting, such as the 600 ms that a shortened lease takes
    // to lapse.
    return kovra::testing::run_bounded(runtime_, std::move(body), 20s);
  }

  // The message of the kovra::Error that `body` ends with; a test failure when it succeeds.
  template <typename T>
  std::string failure(asio::awaitable<T> body) {
    const std::optional<testing::CallFailure> failed = run(testing::failure_of(std::move(body)));
    // ADD_FAILURE records the failure and carries on. FAIL would not compile here, since it
    // returns without a value and this function returns a string.
    if (!failed) ADD_FAILURE() << "the call succeeded";
    return failed ? failed->message : std::string();
  }

  std::optional<std::string> next(MessageStream& stream) { return run(stream.next()); }

  void add_subscription() {
    server_.add_topic(kTopic);
    server_.add_subscription(kSub, kTopic);
  }

  // The order of these members matters. The initializer of backend_ calls make_backend(), which
  // reads server_ and appends to made_, so both must be constructed before it; runtime_ comes
  // first and is therefore destroyed last.
  util::Runtime runtime_{util::RuntimeOptions{.threads = 2, .blocking_threads = 1}};
  FakePubSubServer server_;
  std::vector<std::shared_ptr<GcpPubSubBackend>> made_;  // by make_backend, closed by TearDown
  std::shared_ptr<GcpPubSubBackend> backend_ = make_backend();
};

// --- Topics and subscriptions ------------------------------------------------------------

TEST_F(BackendTest, EnsureTopicFollowsTheServiceAnswers) {
  const std::string get = line("GET", kTopic);
  const std::string put = line("PUT", kTopic);
  const std::string denied =
      error_body(403, "PERMISSION_DENIED", "User not authorized to perform this action.");
  // setup runs on a fresh server before the call, and expected_lines is the complete request
  // sequence, so an extra or a left-out request fails the case.
  struct Case {
    const char* name;
    std::function<void(FakePubSubServer&)> setup;
    std::vector<std::string> expected_lines;
    std::string expected_error;  // empty: success
  };
  // Together the cases fix the protocol: GET, then PUT if the topic is absent, then a second GET
  // only if the PUT failed. A topic found by the second GET means success; if it is still absent,
  // the error of the PUT is reported.
  const Case cases[] = {
      {"exists", [](FakePubSubServer& server) { server.add_topic(kTopic); }, {get}, ""},
      {"absent", [](FakePubSubServer&) {}, {get, put}, ""},
      {"created meanwhile by another node",
       [](FakePubSubServer& server) {
         server.set_hook([&server](const RecordedRequest& request) -> std::optional<FakeReply> {
           if (request.method != "PUT") return std::nullopt;
           // Adding the topic before answering 409 plays the other node winning the race: the PUT
           // fails, yet the second GET finds the topic.
           server.add_topic(kTopic);
           return FakeReply{409, error_body(409, "ALREADY_EXISTS", "Resource already exists")};
         });
       },
       {get, put, get},
       ""},
      {"create refused, still absent",
       [denied](FakePubSubServer& server) {
         // Only the PUT is answered here. Both GETs reach the server's own state, which has no
         // such topic, so the 403 stands as the final error.
         server.set_hook([denied](const RecordedRequest& request) -> std::optional<FakeReply> {
           if (request.method != "PUT") return std::nullopt;
           return FakeReply{403, denied};
         });
       },
       {get, put, get},
       "Pub/Sub error PERMISSION_DENIED (HTTP 403): User not authorized to perform this action."},
      {"create refused, second check fails",
       [denied](FakePubSubServer& server) {
         // Shared through a pointer because std::function copies its callable; with the pointer,
         // every copy of the hook advances the same count.
         auto gets = std::make_shared<std::atomic<int>>(0);
         server.set_hook(
             [denied, gets](const RecordedRequest& request) -> std::optional<FakeReply> {
               if (request.method == "PUT") return FakeReply{403, denied};
               // The count rises only for GETs, as && stops at the first false operand. The first
               // GET is left to the server, which reports the topic absent; the second gets the
               // 500, and that error is reported in place of the 403.
               if (request.method == "GET" && ++*gets == 2) {
                 return FakeReply{500, error_body(500, "INTERNAL", "Internal error")};
               }
               return std::nullopt;
             });
       },
       {get, put, get},
       "Pub/Sub error INTERNAL (HTTP 500): Internal error"},
      {"first check fails",
       [](FakePubSubServer& server) {
         // A 503 does not show that the topic is absent, so no PUT may follow it.
         server.set_hook([](const RecordedRequest&) -> std::optional<FakeReply> {
           return FakeReply{503, error_body(503, "UNAVAILABLE", "The service is unavailable.")};
         });
       },
       {get},
       "Pub/Sub error UNAVAILABLE (HTTP 503): The service is unavailable."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts with no topics and an empty record, which the exact
    // comparison of lines() needs.
    FakePubSubServer server;
    c.setup(server);
    ServiceOptions options;
    options.base_url = server.base_url();
    GcpPubSubBackend backend(std::make_shared<ServiceClient>(options));
    if (c.expected_error.empty()) {
      run(backend.ensure_topic(kTopic));
      EXPECT_TRUE(server.has_topic(kTopic));
    } else {
      EXPECT_EQ(failure(backend.ensure_topic(kTopic)), c.expected_error);
    }
    EXPECT_EQ(server.lines(), c.expected_lines);
    server.set_hook(nullptr);
  }
}

TEST_F(BackendTest, EnsureSubscriptionCreatesAPullSubscriptionWithTheNodesSettings) {
  server_.add_topic(kTopic);
  run(backend_->ensure_subscription(kTopic, kSub));

  EXPECT_THAT(server_.lines(), ElementsAre(line("GET", kSub), line("PUT", kSub)));
  const json settings = json::parse(server_.requests().at(1).body);
  EXPECT_EQ(settings.at("topic"), kTopic);
  // Three times the default extension interval of 20 s, so one late extension does not cost the
  // lease.
  EXPECT_EQ(settings.at("ackDeadlineSeconds"), 60);
  // 86400 s is one day: a subscription left behind by a node that is gone expires after a day
  // without use.
  EXPECT_EQ(settings.at("expirationPolicy"), json({{"ttl", "86400s"}}));
  EXPECT_EQ(settings.at("enableMessageOrdering"), false);
  EXPECT_EQ(settings.at("enableExactlyOnceDelivery"), false);
  EXPECT_EQ(settings.at("retainAckedMessages"), false);
  // In Pub/Sub a subscription without a push configuration is a pull subscription, which the
  // receive stream depends on.
  EXPECT_FALSE(settings.contains("pushConfig"));
  EXPECT_FALSE(settings.contains("deadLetterPolicy"));
  EXPECT_EQ(server_.subscription_topic(kSub), kTopic);
}

TEST_F(BackendTest, AnExistingSubscriptionIsAcceptedAsItIs) {
  server_.add_topic(kTopic);
  // Bound to a different topic on purpose: the GET alone decides, and the existing subscription is
  // neither recreated nor moved to kTopic.
  server_.add_subscription(kSub, "projects/test-project/topics/other");
  run(backend_->ensure_subscription(kTopic, kSub));
  EXPECT_THAT(server_.lines(), ElementsAre(line("GET", kSub)));
  EXPECT_EQ(server_.subscription_topic(kSub), "projects/test-project/topics/other");
}

TEST_F(BackendTest, DeletingOrReceivingAMissingSubscriptionFails) {
  const std::string not_found =
      "Pub/Sub error NOT_FOUND (HTTP 404): Resource not found (resource=sub-1).";
  EXPECT_EQ(failure(backend_->delete_subscription(kSub)), not_found);
  EXPECT_EQ(failure(backend_->receive(kSub, 10)), not_found);
  // receive fails before any pull.
  EXPECT_THAT(server_.lines(), ElementsAre(line("DELETE", kSub), line("GET", kSub)));
}

// --- Publishing --------------------------------------------------------------------------

TEST_F(BackendTest, PublishSendsTheDataAsBase64AndReturnsTheMessageId) {
  add_subscription();
  // The length is given because the data begins with a zero byte, at which a plain C string would
  // end: 2 bytes, the 5 letters of proto and 1 last byte make 8. The last byte is not valid UTF-8
  // either, so the data could not travel as bare JSON text.
  const std::string payload("\x00\x01proto\xff", 8);
  EXPECT_EQ(run(backend_->publish(kTopic, payload)), "1");

  const std::vector<RecordedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].line(), line("POST", kTopic, "publish"));
  EXPECT_EQ(requests[0].authorization, "Bearer test-token");
  // The braces nest into an array holding one object: {"messages": [{"data": "<base64>"}]}.
  EXPECT_EQ(json::parse(requests[0].body),
            json({{"messages", {{{"data", util::base64::encode(payload)}}}}}));

  auto stream = run(backend_->receive(kSub, 10));
  EXPECT_EQ(next(*stream), payload);
}

TEST_F(BackendTest, NamesArePercentEncodedIntoThePath) {
  // The plus sign becomes %2B and the percent sign %25, while the slashes stay as separators. Left
  // bare, %c would be a broken escape.
  const std::string topic = "projects/p/topics/a+b%c";
  server_.add_topic(topic);
  run(backend_->ensure_topic(topic));
  EXPECT_EQ(server_.requests().at(0).target, "/v1/projects/p/topics/a%2Bb%25c");
  EXPECT_EQ(server_.requests().at(0).resource, topic);
}

TEST_F(BackendTest, WithoutATokenProviderNoAuthorizationIsSent) {
  auto backend = make_backend({}, /*with_token=*/false);
  server_.add_topic(kTopic);
  run(backend->ensure_topic(kTopic));
  EXPECT_EQ(server_.requests().at(0).authorization, "");
}

TEST_F(BackendTest, ServiceFailuresBecomeErrorsWithTheServiceStatus) {
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  // The rows cover the ways an error text is formed: status and message when both are present, the
  // message alone when there is no status, and the HTTP reason phrase when the body lacks the
  // error form. The 200 rows are answers from which no string message id can be read.
  const Case cases[] = {
      {404, error_body(404, "NOT_FOUND", "Resource not found (resource=kovra.session.dispatch)."),
       "Pub/Sub error NOT_FOUND (HTTP 404): Resource not found (resource=kovra.session.dispatch)."},
      {403, error_body(403, "PERMISSION_DENIED", "User not authorized to perform this action."),
       "Pub/Sub error PERMISSION_DENIED (HTTP 403): User not authorized to perform this action."},
      {500, error_body(500, "INTERNAL", "Internal error encountered."),
       "Pub/Sub error INTERNAL (HTTP 500): Internal error encountered."},
      {500, "<html><body>Server Error</body></html>",
       "Pub/Sub error HTTP 500 Internal Server Error"},
      {502, R"({"error": "not the service's form"})", "Pub/Sub error HTTP 502 Bad Gateway"},
      {400, R"({"error": {"code": 400, "message": "Invalid data"}})",
       "Pub/Sub error HTTP 400: Invalid data"},
      {200, "this is not JSON", "Malformed Pub/Sub response to publish: not a JSON object"},
      {200, R"(["messageIds"])", "Malformed Pub/Sub response to publish: not a JSON object"},
      {200, "{}", "Malformed Pub/Sub response to publish: no message id"},
      {200, R"({"messageIds": []})", "Malformed Pub/Sub response to publish: no message id"},
      {200, R"({"messageIds": [7]})", "Malformed Pub/Sub response to publish: no message id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    server_.set_hook([&c](const RecordedRequest&) -> std::optional<FakeReply> {
      return FakeReply{c.status, c.body};
    });
    const auto failed = run(testing::failure_of(backend_->publish(kTopic, "x")));
    // ASSERT rather than EXPECT, because the lines below dereference the optional.
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->message, c.expected);
    // A status outside 2xx is a ServiceError; an unreadable success answer is not.
    EXPECT_EQ(failed->http_status, c.status == 200 ? 0 : c.status);
  }
}

// --- Receiving ---------------------------------------------------------------------------

TEST_F(BackendTest, AMessageIsAcknowledgedOnlyWhenTheNextHasArrived) {
  add_subscription();
  run(backend_->publish(kTopic, "A"));
  auto stream = run(backend_->receive(kSub, 10));

  EXPECT_EQ(next(*stream), "A");
  EXPECT_EQ(server_.outstanding(kSub), 1u);  // A is held, not acknowledged

  // Published before next() is called, since next() pulls until a message arrives or the stream
  // ends.
  run(backend_->publish(kTopic, "B"));
  EXPECT_EQ(next(*stream), "B");
  EXPECT_EQ(server_.outstanding(kSub), 1u);  // A acknowledged, B held

  // The service refuses further pulls: the stream acknowledges B and ends.
  server_.set_hook([](const RecordedRequest& request) -> std::optional<FakeReply> {
    if (request.verb != "pull") return std::nullopt;
    return FakeReply{403, error_body(403, "PERMISSION_DENIED", "Permission denied")};
  });
  EXPECT_EQ(next(*stream), std::nullopt);
  EXPECT_EQ(next(*stream), std::nullopt);  // the end stays the end
  EXPECT_EQ(server_.outstanding(kSub), 0u);

  // In each round the pull comes before the acknowledge: a message is given up only once the pull
  // after it has an outcome. There are three pulls for four calls of next(), so the call after the
  // end sends nothing.
  EXPECT_THAT(server_.lines(),
              ElementsAre(line("POST", kTopic, "publish"), line("GET", kSub),
                          line("POST", kSub, "pull"), line("POST", kTopic, "publish"),
                          line("POST", kSub, "pull"), line("POST", kSub, "acknowledge"),
                          line("POST", kSub, "pull"), line("POST", kSub, "acknowledge")));
  const auto pulls = with_verb(server_.requests(), "pull");
  EXPECT_EQ(json::parse(pulls.at(0).body), json({{"maxMessages", 10}}));
  const auto acks = with_verb(server_.requests(), "acknowledge");
  // The ids fit one running count over publishes and deliveries: A is published as 1 and delivered
  // as ack-2, B is published as 3 and delivered as ack-4.
  EXPECT_THAT(ack_ids_of(acks.at(0)), ElementsAre("ack-2"));  // A
  EXPECT_THAT(ack_ids_of(acks.at(1)), ElementsAre("ack-4"));  // B
}

TEST_F(BackendTest, OnePullCanServeSeveralMessages) {
  add_subscription();
  run(backend_->publish(kTopic, "A"));
  run(backend_->publish(kTopic, "B"));
  auto stream = run(backend_->receive(kSub, 10));
  EXPECT_EQ(next(*stream), "A");
  EXPECT_EQ(next(*stream), "B");
  // Both messages were waiting when the only pull was made. The second next() takes B from what
  // was already pulled and acknowledges A without pulling again.
  EXPECT_EQ(with_verb(server_.requests(), "pull").size(), 1u);
  EXPECT_EQ(with_verb(server_.requests(), "acknowledge").size(), 1u);
  EXPECT_EQ(server_.outstanding(kSub), 1u);
}

TEST_F(BackendTest, PullFailuresWorthRetryingAreRetriedOthersEndTheStream) {
  ReceiveOptions quick;
  // With doubling from 1 ms, the two failures of a retried row cost pauses of 1 ms and 2 ms, where
  // the defaults would cost 1 s and 2 s.
  quick.pull_retry_initial = 1ms;
  quick.pull_retry_max = 4ms;
  auto backend = make_backend(quick);
  struct Case {
    FakeReply reply;
    bool retried;
  };
  // A success status with an unreadable body and a dropped connection count as passing faults and
  // are retried, like 429 and 5xx. The last three rows are statuses that repeating the pull would
  // not change.
  const Case cases[] = {
      {{500, error_body(500, "INTERNAL", "Internal")}, true},
      {{503, "<html>unavailable</html>"}, true},
      {{429, error_body(429, "RESOURCE_EXHAUSTED", "Quota")}, true},
      {{200, "{not json"}, true},
      {{200, "", /*drop_connection=*/true}, true},
      {{404, error_body(404, "NOT_FOUND", "Resource not found")}, false},
      {{403, error_body(403, "PERMISSION_DENIED", "Denied")}, false},
      {{400, error_body(400, "INVALID_ARGUMENT", "Bad")}, false},
  };
  server_.add_topic(kTopic);
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.status);
    // Each row has its own subscription, because a refused row leaves its payload undelivered and
    // all rows publish to the same topic.
    const std::string sub = std::string(kSub) + "-" + std::to_string(row++);
    run(backend->ensure_subscription(kTopic, sub));
    kovra::testing::CapturedLog log("warn");
    auto failures = std::make_shared<std::atomic<int>>(0);
    server_.set_hook([c, failures](const RecordedRequest& request) -> std::optional<FakeReply> {
      // Lets pulls through after two failures, so a retried row ends with the payload. A refused
      // row stops at a count of 1, which shows that no second pull was sent.
      if (request.verb != "pull" || *failures >= 2) return std::nullopt;
      ++*failures;
      return c.reply;
    });
    // Published after the subscription was created, since Pub/Sub delivers only messages published
    // from then on.
    run(backend->publish(kTopic, "payload"));
    auto stream = run(backend->receive(sub, 10));
    if (c.retried) {
      EXPECT_EQ(next(*stream), "payload");
      EXPECT_EQ(*failures, 2);
      EXPECT_THAT(log.text(), HasSubstr("PubSub pull failed, retrying"));
    } else {
      EXPECT_EQ(next(*stream), std::nullopt);
      EXPECT_EQ(*failures, 1);
      EXPECT_THAT(log.text(), HasSubstr("PubSub pull refused; the subscription stream ends"));
      EXPECT_THAT(log.text(), HasSubstr(sub));
    }
    server_.set_hook(nullptr);
  }
}

TEST_F(BackendTest, DataThatIsNotBase64IsAcknowledgedAndSkipped) {
  add_subscription();
  // Three messages in one answer: undecodable data, valid data, and no data field at all.
  const std::string answer =
      json{{"receivedMessages",
            {{{"ackId", "bad-1"}, {"message", {{"data", "!!not base64!!"}}}},
             {{"ackId", "good-1"}, {"message", {{"data", util::base64::encode("ok")}}}},
             {{"ackId", "empty-1"}, {"message", {{"messageId", "9"}}}}}}}
          .dump();
  auto served = std::make_shared<std::atomic<bool>>(false);
  server_.set_hook([answer, served](const RecordedRequest& request) -> std::optional<FakeReply> {
    // exchange(true) returns the former value, so only the first pull gets the prepared answer.
    // Other verbs stop at the first operand and leave the flag alone.
    if (request.verb != "pull" || served->exchange(true)) return std::nullopt;
    return FakeReply{200, answer};
  });
  kovra::testing::CapturedLog log("warn");
  auto stream = run(backend_->receive(kSub, 10));
  EXPECT_EQ(next(*stream), "ok");
  // An empty string is still a message; only nullopt marks the end of the stream.
  EXPECT_EQ(next(*stream), "");  // no data: an empty payload
  const auto acks = with_verb(server_.requests(), "acknowledge");
  ASSERT_EQ(acks.size(), 2u);
  // The undecodable message is acknowledged on its own before "ok" is handed out; left
  // unacknowledged, it would be delivered again and again. good-1 follows with the next call, and
  // empty-1 is still held, hence two requests.
  EXPECT_THAT(ack_ids_of(acks[0]), ElementsAre("bad-1"));
  EXPECT_THAT(ack_ids_of(acks[1]), ElementsAre("good-1"));
  EXPECT_THAT(log.text(), HasSubstr("PubSub message data is not base64"));
}

// --- Holding a message: deadline extension ------------------------------------------------

// Here one "second" of a deadline lasts 10 ms: the subscription's 60 s deadline runs out after
// 600 ms of holding a message.
class LeaseTest : public BackendTest {
 protected:
  LeaseTest() : BackendTest(10ms) {}
};

TEST_F(LeaseTest, AHeldMessageKeepsItsLeaseThroughAQuietPeriod) {
  struct Case {
    const char* name;
    std::chrono::milliseconds interval;
    std::string second;  // what the next pull gives after the quiet period
  };
  const Case cases[] = {
      {"extended while held", 30ms, "B"},
      {"never extended: the service delivers it again", 1h, "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The interval in milliseconds keeps the cases apart: the names end in -30 and -3600000, so
    // messages of one case cannot reach the other.
    const std::string topic = std::string(kTopic) + "-" + std::to_string(c.interval.count());
    const std::string sub = std::string(kSub) + "-" + std::to_string(c.interval.count());
    server_.add_topic(topic);
    ServiceOptions options;
    options.base_url = server_.base_url();
    ReceiveOptions receive;
    receive.lease_extension_interval = c.interval;
    GcpPubSubBackend backend(std::make_shared<ServiceClient>(options), receive);
    run(backend.ensure_subscription(topic, sub));

    run(backend.publish(topic, "A"));
    auto stream = run(backend.receive(sub, 10));
    EXPECT_EQ(next(*stream), "A");

    // The quiet period: longer than the subscription's deadline.
    auto extensions = [&sub](const std::vector<RecordedRequest>& requests) {
      std::size_t count = 0;
      for (const RecordedRequest& request : requests) {
        // The comparison adds 1 or 0. Matching the subscription too keeps requests of the other
        // case out of the count.
        count += request.verb == "modifyAckDeadline" && request.resource == sub;
      }
      return count;
    };
    if (c.interval < 1h) {
      // 25 extensions at 30 ms apart take about 750 ms, longer than the 600 ms after which an
      // unextended lease lapses.
      ASSERT_TRUE(
          server_.wait_until([&](const auto& requests) { return extensions(requests) >= 25; }));
      EXPECT_FALSE(server_.has_expired_lease(sub));
    } else {
      ASSERT_TRUE(server_.wait_until([&](const auto&) { return server_.has_expired_lease(sub); }));
      EXPECT_EQ(extensions(server_.requests()), 0u);
    }

    run(backend.publish(topic, "B"));
    // Without extensions A has gone back to the subscription before B is published, so the pull
    // returns A a second time.
    EXPECT_EQ(next(*stream), c.second);
    stream.reset();
    // This backend is a local that TearDown does not know, so it is closed here, after its stream
    // is dropped and before it goes out of scope.
    run(backend.close());
  }
}

// close() ends the lease keepers with it: a message still held is no longer extended, so its
// lease runs out; a receive after close is refused.
TEST_F(LeaseTest, CloseEndsTheLeaseKeepers) {
  add_subscription();
  ReceiveOptions receive;
  receive.lease_extension_interval = 30ms;
  auto backend = make_backend(receive);
  run(backend->publish(kTopic, "A"));
  auto stream = run(backend->receive(kSub, 10));
  EXPECT_EQ(next(*stream), "A");
  // Waits for a first extension, so that the later lapse is caused by close() and not by a keeper
  // that never ran.
  ASSERT_TRUE(server_.wait_until([](const std::vector<RecordedRequest>& requests) {
    return !with_verb(requests, "modifyAckDeadline").empty();
  }));

  run(backend->close());
  ASSERT_TRUE(server_.wait_until([&](const auto&) { return server_.has_expired_lease(kSub); }));
  EXPECT_EQ(failure(backend->receive(kSub, 10)), "the Pub/Sub backend is closed");
  run(backend->close());
}

TEST_F(LeaseTest, ExtensionsCoverExactlyTheMessagesStillHeld) {
  add_subscription();
  ReceiveOptions receive;
  receive.lease_extension_interval = 20ms;
  // Differs from the subscription's own 60 s, so the request body shows that the option is what
  // gets sent.
  receive.lease_ack_deadline_seconds = 45;
  auto backend = make_backend(receive);
  run(backend->publish(kTopic, "A"));
  run(backend->publish(kTopic, "B"));
  auto stream = run(backend->receive(kSub, 10));
  EXPECT_EQ(next(*stream), "A");  // A held, B pulled and waiting: both leased

  // Reads the server's record anew at each call, so the same helper serves both before and after B
  // is taken.
  auto last_extension = [this]() -> std::optional<RecordedRequest> {
    const auto extensions = with_verb(server_.requests(), "modifyAckDeadline");
    if (extensions.empty()) return std::nullopt;
    return extensions.back();
  };
  ASSERT_TRUE(server_.wait_until([&](const auto&) { return last_extension().has_value(); }));
  // The two publishes took 1 and 2, so A and B were delivered as ack-3 and ack-4. B is covered
  // although the consumer has not been given it yet.
  EXPECT_THAT(ack_ids_of(*last_extension()), ElementsAre("ack-3", "ack-4"));
  EXPECT_EQ(json::parse(last_extension()->body).at("ackDeadlineSeconds"), 45);

  EXPECT_EQ(next(*stream), "B");  // A acknowledged: only B is extended from now on
  const std::size_t before = with_verb(server_.requests(), "modifyAckDeadline").size();
  ASSERT_TRUE(server_.wait_until([&](const auto& requests) {
    // Two more, not one: the first extension after the count may have been prepared while A was
    // still held, but the second follows a full interval later and must name B alone.
    return with_verb(requests, "modifyAckDeadline").size() >= before + 2;
  }));
  EXPECT_THAT(ack_ids_of(*last_extension()), ElementsAre("ack-4"));

  // Dropping the stream stops the extensions.
  stream.reset();
  const std::size_t after_drop = with_verb(server_.requests(), "modifyAckDeadline").size();
  server_.set_hook(nullptr);
  run([]() -> asio::awaitable<void> {
    // 100 ms is five intervals of 20 ms, so a keeper that was still running would send several
    // more extensions.
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    co_await timer.async_wait(asio::use_awaitable);
  }());
  // Allows for one extension that was already under way when the stream was dropped.
  EXPECT_LE(with_verb(server_.requests(), "modifyAckDeadline").size(), after_drop + 1);
}

}  // namespace
}  // namespace kovra::control::pubsub::gcp
