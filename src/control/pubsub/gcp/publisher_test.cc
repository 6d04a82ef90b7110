/*
 * Runs the publisher against a fake Pub/Sub server and judges it mainly by the requests that
 * server records. The fixture owns the server and a two-thread runtime, and drives each coroutine
 * to its result from the test thread. Hooks installed on the server replace single answers with
 * errors or dropped connections, usually after the publisher has been created so that its
 * connection probe is not affected. Deletions run in the background, so tests wait for the
 * answered DELETE before they look at the server's state.
 */
#include "control/pubsub/gcp/publisher.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control/pubsub/gcp/call_failure.h"
#include "control/pubsub/gcp/fake_pubsub_server.h"
#include "control/pubsub/gcp/names.h"
#include "testing/async.h"
#include "testing/captured_log.h"
#include "testing/scoped_env.h"
#include "util/runtime.h"

namespace kovra::control::pubsub::gcp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakePubSubServer;
using testing::FakeReply;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::RecordedRequest;
using ::testing::StartsWith;

constexpr char kDispatch[] = "kovra.session.dispatch";
constexpr char kDispatchTopic[] = "projects/test-project/topics/kovra.session.dispatch";
constexpr char kProbe[] = "GET projects/test-project/topics";
// The dots are escaped since this is a regular expression. The 7 that opens the third group is the
// version digit of a version 7 UUID.
constexpr char kSubscriptionPattern[] =
    "projects/test-project/subscriptions/kovra\\.session\\.dispatch-sub-"
    "[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}";

std::string error_body(int code, const std::string& status, const std::string& message) {
  return json{{"error", {{"code", code}, {"message", message}, {"status", status}}}}.dump();
}

// Builds a request in the form that the server's lines() reports, for example "POST
// projects/p/topics/t:publish"; without a verb there is no colon.
std::string line(const std::string& method, const std::string& resource,
                 const std::string& verb = "") {
  return method + " " + resource + (verb.empty() ? "" : ":" + verb);
}

// The resources of the requests with `method` and no verb.
std::vector<std::string> resources(const std::vector<RecordedRequest>& requests,
                                   const std::string& method) {
  std::vector<std::string> out;
  for (const RecordedRequest& request : requests) {
    if (request.method == method && request.verb.empty()) out.push_back(request.resource);
  }
  return out;
}

class PublisherTest : public ::testing::Test {
 protected:
  // Takes the server as a parameter because the retry test starts one of its own per case. The
  // pause of 1 ms keeps ten retries short, and the fixed token means no real credentials are
  // needed.
  GcpPubSubPublisherOptions options(FakePubSubServer& server) {
    GcpPubSubPublisherOptions options;
    options.service.base_url = server.base_url();
    options.service.access_token = []() -> asio::awaitable<std::string> { co_return "test-token"; };
    options.project_id = "test-project";
    options.connect_retry_delay = 1ms;
    return options;
  }

  std::shared_ptr<GcpPubSubPublisher> create() {
    return run(GcpPubSubPublisher::create(options(server_)));
  }

  // Bounds the wait at 20 seconds, so that a coroutine that never finishes cannot hang the test
  // run.
  template <typename T>
  T run(asio::awaitable<T> body) {
    return kovra::testing::run_bounded(runtime_, std::move(body), 20s);
  }

  std::optional<std::string> next(MessageStream& stream) { return run(stream.next()); }

  // The message of the kovra::Error that `body` ends with; a test failure when it succeeds.
  template <typename T>
  std::string failure(asio::awaitable<T> body) {
    const std::optional<testing::CallFailure> failed = run(testing::failure_of(std::move(body)));
    // ADD_FAILURE does not stop the test; the empty text returned afterwards then fails the
    // caller's comparison as well.
    if (!failed) ADD_FAILURE() << "the call succeeded";
    return failed ? failed->message : std::string();
  }

  // Waits for a DELETE with any answer, an error included, which is what lets the failed clean-up
  // test use it. A test that needs the subscription to be really gone has to ask the server too.
  bool deleted(const std::string& subscription) {
    // Answered, not only received: the emulated state has dropped it by then.
    return server_.wait_until([&](const auto& requests) {
      return std::any_of(requests.begin(), requests.end(), [&](const RecordedRequest& request) {
        return request.method == "DELETE" && request.verb.empty() &&
               request.resource == subscription && request.answered;
      });
    });
  }

  // The subscription created by the last PUT of one.
  std::string last_created_subscription() {
    std::string name;
    for (const std::string& resource : resources(server_.requests(), "PUT")) {
      if (resource.find("/subscriptions/") != std::string::npos) name = resource;
    }
    return name;
  }

  // For events of background tasks: declared before the runtime so that it is closed only
  // after the runtime's threads have ended.
  std::optional<kovra::testing::CapturedLog> log_;
  util::Runtime runtime_{util::RuntimeOptions{.threads = 2, .blocking_threads = 1}};
  FakePubSubServer server_;
};

// --- Construction ------------------------------------------------------------------------

TEST_F(PublisherTest, CreateChecksOnceThatTheServiceAnswers) {
  kovra::testing::ScopedEnv env;
  env.set("GCP_PROJECT_ID", "env-project");
  GcpPubSubPublisherOptions from_env = options(server_);
  // Clears the project set by options(), so that create has to take it from the environment.
  from_env.project_id.reset();
  auto publisher = run(GcpPubSubPublisher::create(from_env));

  EXPECT_EQ(publisher->project_id(), "env-project");
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "/v1/projects/env-project/topics?pageSize=1");
  EXPECT_EQ(server_.requests()[0].authorization, "Bearer test-token");
}

TEST_F(PublisherTest, CreateRetriesAnUnreachableServiceUpToElevenAttempts) {
  struct Case {
    int failures;
    bool succeeds;
  };
  // The edge lies between 10 and 11: with 10 failures the eleventh and last attempt gets through,
  // with 11 none does.
  const Case cases[] = {{0, true}, {3, true}, {10, true}, {11, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    FakePubSubServer server;
    auto dropped = std::make_shared<std::atomic<int>>(0);
    // Returning nullopt leaves the request to the server's normal handling, so the service "comes
    // back" after the given number of dropped connections.
    server.set_hook([c, dropped](const RecordedRequest&) -> std::optional<FakeReply> {
      if (*dropped >= c.failures) return std::nullopt;
      ++*dropped;
      return FakeReply{.drop_connection = true};
    });
    kovra::testing::CapturedLog log("error");
    if (c.succeeds) {
      EXPECT_NE(run(GcpPubSubPublisher::create(options(server))), nullptr);
    } else {
      EXPECT_THAT(failure(GcpPubSubPublisher::create(options(server))),
                  StartsWith("Failed to connect to PubSub after 11 retries: "));
    }
    // The last failure is thrown instead of logged, so 11 failures still give 10 lines.
    const int logged = std::min(c.failures, 10);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(logged));
    for (int attempt = 1; attempt <= logged; ++attempt) {
      const std::string& text = lines[attempt - 1];
      EXPECT_THAT(text, HasSubstr("ERROR"));
      EXPECT_THAT(text, HasSubstr("PubSub connection failed, retrying in 2 seconds"));
      EXPECT_THAT(text, HasSubstr("attempt=" + std::to_string(attempt)));
      EXPECT_THAT(text, HasSubstr("error="));
      EXPECT_THAT(text, HasSubstr("kovra::control::pubsub"));
    }
    // One request per attempt: 3 failures make 3 + 1 = 4 requests, 10 make 11, and 11 also make 11
    // because no successful one follows.
    EXPECT_EQ(server.requests().size(),
              static_cast<std::size_t>(std::min(c.failures, 11) + (c.succeeds ? 1 : 0)));
  }
}

TEST_F(PublisherTest, MissingCredentialsFailAtOnce) {
  GcpPubSubPublisherOptions no_credentials = options(server_);
  no_credentials.service.access_token = []() -> asio::awaitable<std::string> {
    throw Error("Could not find default credentials");
    // Not reached, but it makes the lambda a coroutine, so the error is thrown when the token is
    // awaited and not when the lambda is called.
    co_return "";
  };
  kovra::testing::CapturedLog log("error");
  EXPECT_EQ(failure(GcpPubSubPublisher::create(no_credentials)),
            "Could not find default credentials");
  // No request and no log line together show that the error arose before the probe and never
  // entered the retry path.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(log.lines().empty());
}

// --- Publishing --------------------------------------------------------------------------

TEST_F(PublisherTest, PublishMakesSureOfTheTopicOnceThenOnlyPublishes) {
  auto publisher = create();
  run(publisher->publish(kDispatch, "one"));
  run(publisher->publish(kDispatch, "two"));
  // The GET looks for the topic and the PUT creates it, since the fake server starts without it.
  // The second publish adds only its own POST.
  EXPECT_THAT(server_.lines(),
              ElementsAre(kProbe, line("GET", kDispatchTopic), line("PUT", kDispatchTopic),
                          line("POST", kDispatchTopic, "publish"),
                          line("POST", kDispatchTopic, "publish")));
}

TEST_F(PublisherTest, AFailedTopicCheckIsTriedAgainNextTime) {
  auto publisher = create();
  auto failed = std::make_shared<std::atomic<bool>>(false);
  server_.set_hook([failed](const RecordedRequest& request) -> std::optional<FakeReply> {
    // The order of the two tests matters: exchange runs only for a GET, so the first one is
    // refused and later ones pass. The probe in create() is a GET too, which is why the hook is
    // set after it.
    if (request.method != "GET" || failed->exchange(true)) return std::nullopt;
    return FakeReply{403, error_body(403, "PERMISSION_DENIED", "Permission denied")};
  });
  EXPECT_EQ(failure(publisher->publish(kDispatch, "one")),
            "Pub/Sub error PERMISSION_DENIED (HTTP 403): Permission denied");
  run(publisher->publish(kDispatch, "two"));
  // The second GET is the point: a refused check must not be remembered as success, or the topic
  // would never be created.
  EXPECT_THAT(server_.lines(),
              ElementsAre(kProbe, line("GET", kDispatchTopic), line("GET", kDispatchTopic),
                          line("PUT", kDispatchTopic), line("POST", kDispatchTopic, "publish")));
}

// --- Per-call subscriptions --------------------------------------------------------------

TEST_F(PublisherTest, SubscribeCreatesASubscriptionOfItsOwnAndPullsFromIt) {
  auto publisher = create();
  auto stream = run(publisher->subscribe(kDispatch));
  const std::string subscription = last_created_subscription();
  EXPECT_THAT(subscription, MatchesRegex(kSubscriptionPattern));
  EXPECT_EQ(server_.subscription_topic(subscription), kDispatchTopic);

  run(publisher->publish(kDispatch, "A"));
  EXPECT_EQ(next(*stream), "A");
  run(publisher->publish(kDispatch, "B"));
  EXPECT_EQ(next(*stream), "B");

  // The second GET of the subscription, after its PUT, comes from receive. The acknowledge at the
  // end is for "A" and follows the pull that brought "B"; "B" has none, because nothing was asked
  // for after it.
  EXPECT_THAT(
      server_.lines(),
      ElementsAre(kProbe, line("GET", kDispatchTopic), line("PUT", kDispatchTopic),
                  line("GET", subscription), line("PUT", subscription), line("GET", subscription),
                  line("POST", kDispatchTopic, "publish"), line("POST", subscription, "pull"),
                  line("POST", kDispatchTopic, "publish"), line("POST", subscription, "pull"),
                  line("POST", subscription, "acknowledge")));
  const auto requests = server_.requests();
  // Index 7 is the first pull: the probe is 0, the topic takes 1 and 2, the subscription 3 to 5,
  // and the publish 6.
  EXPECT_EQ(json::parse(requests.at(7).body).at("maxMessages"), 100);
  run(publisher->close());
}

TEST_F(PublisherTest, DroppingTheStreamDeletesTheSubscriptionInTheBackground) {
  auto publisher = create();
  auto stream = run(publisher->subscribe(kDispatch));
  const std::string subscription = last_created_subscription();
  run(publisher->publish(kDispatch, "A"));
  EXPECT_EQ(next(*stream), "A");

  stream.reset();  // returns at once; the deletion follows
  ASSERT_TRUE(deleted(subscription));
  EXPECT_FALSE(server_.has_subscription(subscription));
  // Later publishes on the topic still succeed.
  run(publisher->publish(kDispatch, "B"));
}

TEST_F(PublisherTest, AStreamThatEndsDeletesItsSubscriptionAndLogsAFailedCleanup) {
  auto publisher = create();
  auto stream = run(publisher->subscribe(kDispatch));
  const std::string subscription = last_created_subscription();
  // Someone removes the subscription at the service: the pull is refused, the stream ends,
  // and its own deletion then finds nothing to delete.
  server_.set_hook([subscription](const RecordedRequest& request) -> std::optional<FakeReply> {
    // Hits each later request on this subscription, so the same 404 ends the pull and then fails
    // the deletion.
    if (request.resource != subscription) return std::nullopt;
    return FakeReply{404, error_body(404, "NOT_FOUND", "Resource not found (resource=x).")};
  });
  const kovra::testing::CapturedLog& log = log_.emplace("error");
  // The stream object is still alive here, so the deletion awaited next is started by the end of
  // the messages and not by the destructor.
  EXPECT_EQ(next(*stream), std::nullopt);
  ASSERT_TRUE(deleted(subscription));
  // The server has answered before the client can log the failure, so the log line needs a wait of
  // its own.
  ASSERT_TRUE(server_.wait_until([&](const auto&) {
    return log.text().find("Failed to cleanup PubSub subscription") != std::string::npos;
  }));
  EXPECT_THAT(log.text(), HasSubstr("subscription=" + subscription));
  EXPECT_THAT(log.text(),
              HasSubstr("error=Pub/Sub error NOT_FOUND (HTTP 404): Resource not found"));
}

// close() waits for the deletions already started; a stream dropped later starts none.
TEST_F(PublisherTest, CloseWaitsForTheDeletionsInFlightAndStartsNoneAfterwards) {
  auto publisher = create();
  auto dropped = run(publisher->subscribe(kDispatch));
  const std::string first = last_created_subscription();
  auto kept = run(publisher->subscribe(kDispatch));
  const std::string second = last_created_subscription();

  dropped.reset();
  // Nothing waits for the DELETE between the drop and this call; the check that follows holds only
  // if close itself joins the deletion.
  run(publisher->close());
  EXPECT_FALSE(server_.has_subscription(first));  // deleted before close returned
  kept.reset();
  EXPECT_TRUE(server_.has_subscription(second));
  // Also keeps the last check from coming too early: a deletion wrongly started by the drop would
  // be joined here and show up as a missing subscription.
  run(publisher->close());
  EXPECT_TRUE(server_.has_subscription(second));
}

TEST_F(PublisherTest, EverySubscribeGetsEveryLaterMessage) {
  auto publisher = create();
  // Sent before either subscription exists, so neither stream may return it; both start with
  // "after".
  run(publisher->publish(kDispatch, "before"));
  auto first = run(publisher->subscribe(kDispatch));
  auto second = run(publisher->subscribe(kDispatch));
  run(publisher->publish(kDispatch, "after"));

  EXPECT_EQ(next(*first), "after");
  EXPECT_EQ(next(*second), "after");
  const auto created = resources(server_.requests(), "PUT");
  ASSERT_EQ(created.size(), 3u);  // the topic and two subscriptions
  // Index 0 is the topic, so these two are the subscriptions; equal names would make the callers
  // share messages instead of each getting a copy.
  EXPECT_NE(created[1], created[2]);
  run(publisher->close());
}

TEST_F(PublisherTest, ASubscriptionWhosePullCannotStartIsDeletedAgain) {
  auto publisher = create();
  // Settles the topic first, so that subscribe goes straight to its subscription requests.
  run(publisher->ensure_topic_cached(kDispatch));
  auto gets = std::make_shared<std::atomic<int>>(0);
  server_.set_hook([gets](const RecordedRequest& request) -> std::optional<FakeReply> {
    // The counter goes up only for a GET of a subscription, because the tests before it cut the
    // expression short. The first such GET belongs to ensure_subscription and passes; the second
    // comes from receive and is refused.
    if (request.method != "GET" || request.resource.find("/subscriptions/") == std::string::npos ||
        ++*gets != 2) {
      return std::nullopt;
    }
    return FakeReply{403, error_body(403, "PERMISSION_DENIED", "Denied")};
  });
  EXPECT_EQ(failure(publisher->subscribe(kDispatch)),
            "Pub/Sub error PERMISSION_DENIED (HTTP 403): Denied");
  // The PUT between those two GETs succeeded, so there is a subscription to remove although the
  // caller never got a stream.
  const std::string subscription = last_created_subscription();
  ASSERT_TRUE(deleted(subscription));
  EXPECT_TRUE(server_.subscriptions().empty());
  run(publisher->close());
}

// --- The shared subscription ---------------------------------------------------------------

TEST_F(PublisherTest, NodesShareOneNamedSubscriptionThatOutlivesTheirStreams) {
  const std::string shared = "projects/test-project/subscriptions/kovra.session.dispatch.workers";
  auto node_a = create();
  auto node_b = create();
  auto stream_a = run(node_a->subscribe_shared(kDispatch, "kovra.session.dispatch.workers"));
  auto stream_b = run(node_b->subscribe_shared(kDispatch, "kovra.session.dispatch.workers"));
  EXPECT_THAT(server_.subscriptions(), ElementsAre(shared));
  // Two nodes, yet one PUT each for topic and subscription: the second node finds both in place
  // and creates nothing.
  EXPECT_THAT(resources(server_.requests(), "PUT"), ElementsAre(kDispatchTopic, shared));

  // Each message goes to one member.
  run(node_a->publish(kDispatch, "one"));
  run(node_a->publish(kDispatch, "two"));
  // Works because a pull asks for one message. With a larger batch the first stream could take
  // both, and the second would have nothing to return.
  EXPECT_EQ(next(*stream_a), "one");
  EXPECT_EQ(next(*stream_b), "two");
  for (const RecordedRequest& request : server_.requests()) {
    if (request.verb == "pull") {
      EXPECT_EQ(json::parse(request.body).at("maxMessages"), 1);
    }
  }

  // Dropping the streams leaves the subscription in place: work queued meanwhile waits there.
  stream_a.reset();
  stream_b.reset();
  run(node_b->publish(kDispatch, "queued"));
  auto fresh = run(node_a->subscribe(kDispatch));  // a per-call one, to see deletions run
  const std::string fresh_name = last_created_subscription();
  fresh.reset();
  ASSERT_TRUE(deleted(fresh_name));
  // Only the per-call subscription appears, although two shared streams were dropped before it.
  EXPECT_THAT(resources(server_.requests(), "DELETE"), ElementsAre(fresh_name));

  // A node that joins later gets what was queued.
  auto node_c = create();
  auto stream_c = run(node_c->subscribe_shared(kDispatch, "kovra.session.dispatch.workers"));
  EXPECT_EQ(next(*stream_c), "queued");
  for (const auto& node : {node_a, node_b, node_c}) run(node->close());
}

// --- Names the service would refuse --------------------------------------------------------

TEST_F(PublisherTest, TopicAndSubscriptionNamesAreMappedOntoValidIds) {
  const std::string topic = "kovra.channel.events.team:ops.alerts";
  // Takes the expected ID from the mapping itself, since this test is about the publisher applying
  // it to topics and subscriptions alike.
  const std::string mapped = "projects/test-project/topics/" + pubsub_resource_id(topic);
  auto publisher = create();
  auto stream = run(publisher->subscribe(topic));
  auto shared = run(publisher->subscribe_shared(topic, "channel:workers"));
  run(publisher->publish(topic, "alert"));
  // The per-call and the shared subscription hang on the same topic, so each gets its own copy of
  // the message.
  EXPECT_EQ(next(*stream), "alert");
  EXPECT_EQ(next(*shared), "alert");

  EXPECT_TRUE(server_.has_topic(mapped));
  for (const std::string& subscription : server_.subscriptions()) {
    EXPECT_EQ(server_.subscription_topic(subscription), mapped);
    EXPECT_TRUE(is_valid_resource_id(subscription_segment(subscription))) << subscription;
  }
  EXPECT_THAT(server_.subscriptions(), Contains("projects/test-project/subscriptions/" +
                                                pubsub_resource_id("channel:workers")));
  run(publisher->close());
}

TEST_F(PublisherTest, AFullTopicNameIsUsedAsItIs) {
  const std::string topic = "projects/other/topics/topic1";
  // The topic must exist beforehand: the check then finds it, and no PUT is sent into the other
  // project.
  server_.add_topic(topic);
  auto publisher = create();
  auto stream = run(publisher->subscribe(topic));
  // Only the topic lies in the other project; the subscription is created in the publisher's own
  // and takes just the last path segment, "topic1". The 36 characters are the 32 hex digits and 4
  // dashes of a UUID.
  EXPECT_THAT(last_created_subscription(),
              MatchesRegex("projects/test-project/subscriptions/topic1-sub-[0-9a-f-]{36}"));
  EXPECT_EQ(server_.subscription_topic(last_created_subscription()), topic);
  EXPECT_THAT(server_.lines(), Not(Contains(line("PUT", topic))));
  run(publisher->close());
}

}  // namespace
}  // namespace kovra::control::pubsub::gcp
