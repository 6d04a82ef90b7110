/*
 * Tests create_session against in-memory doubles: a store whose operations can be scripted to
 * fail, wrapped around a plain fake one, and a publisher that records payloads. The fixture turns
 * each outcome into a string, so that one test follows a successful creation down to the stored
 * bytes and the published event, while the other runs a table of refusals and failures. Records
 * are seeded and counted on the inner store, and create_session itself works through the scripted
 * one.
 */
#include "sessions/session_creation.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codec/codec.h"
#include "control/keys/resource_key.h"
#include "control/pubsub/topics.h"
#include "kovra/events/events.pb.h"
#include "kovra/records/records.pb.h"
#include "sessions/live_namespace.h"
#include "testing/async.h"
#include "testing/fake_publisher.h"
#include "testing/fake_store.h"
#include "testing/scripted_store.h"
#include "util/runtime.h"
#include "util/uuid.h"

namespace kovra::sessions {
namespace {

namespace keys = control::keys;
using ::testing::IsEmpty;
using ::testing::Pair;
using testing::StoreOp;
using ::testing::UnorderedElementsAre;
using Step = SessionCreationError::Step;

constexpr util::Micros kNow = 1'700'000'000'000'000;
constexpr const char* kNs = "team:dev";
constexpr const char* kAgent = "bot";

// Members are initialised in declaration order, and `store_` is built from `inner_`, so `inner_`
// has to stay declared before it.
class SessionCreationTest : public ::testing::Test {
 protected:
  // An empty record is enough, because create_session looks only at whether the agent has one.
  void put_agent() {
    inner_->put(keys::agent(kNs, kAgent), codec::encode_to_vec(records::Agent()));
  }

  // Without this call the namespace has no record at all, which create_session accepts: the test
  // of a successful creation never calls it.
  void put_namespace(bool deleted) {
    records::Namespace record;
    record.set_name(kNs);
    record.set_is_deleted(deleted);
    inner_->put(keys::namespace_metadata(kNs), codec::encode_to_vec(record));
  }

  // Lists through the inner store, so a failure scripted on `store_` cannot disturb the count.
  std::size_t sessions_stored() {
    return testing::run_bounded(
               runtime_, inner_->list_keys(keys::ResourceList(kNs, "Agent/bot", "Session")))
        .size();
  }

  // How create_session ended: "" when it created the session, else the error's kind and text.
  std::string create_error(control::pubsub::MessagePublisherPtr publisher) {
    try {
      // The two labels are the ones the stored record is checked for later.
      created_ =
          testing::run_bounded(runtime_, create_session(store_, std::move(publisher), kNs, kAgent,
                                                        {{"k", "v"}, {"x", "y"}}, kNow));
      return "";
    } catch (const AgentNotFoundError& error) {
      return "AgentNotFoundError: " + error.message();
    } catch (const NamespaceNotFoundError& error) {
      return "NamespaceNotFoundError: " + error.message();
    } catch (const SessionCreationError& error) {
      // The step appears as its number, so a failed write reads "SessionCreationError 2: "
      // followed by the message of the failure itself.
      return "SessionCreationError " + std::to_string(static_cast<int>(error.step())) + ": " +
             error.message();
    }
  }

  util::Runtime runtime_{{.threads = 1}};
  std::shared_ptr<testing::FakeStore> inner_ = std::make_shared<testing::FakeStore>();
  std::shared_ptr<testing::ScriptedStore> store_ = std::make_shared<testing::ScriptedStore>(inner_);
  std::shared_ptr<testing::FakePublisher> publisher_ = std::make_shared<testing::FakePublisher>();
  // Set only by a create_session that returned; an error leaves it as it was.
  std::optional<records::Session> created_;
};

TEST_F(SessionCreationTest, WritesTheRecordThenAnnouncesIt) {
  put_agent();
  EXPECT_EQ(create_error(publisher_), "");
  ASSERT_TRUE(created_);
  const auto id = util::Uuid::parse(created_->id());
  ASSERT_TRUE(id);
  EXPECT_EQ(id->version(), 7);
  // Reads the stored bytes instead of trusting the returned record, so a difference between the
  // two would show.
  const auto stored = inner_->peek(keys::session(kNs, kAgent, created_->id()));
  ASSERT_TRUE(stored);
  const auto session = codec::decode<records::Session>(*stored);
  EXPECT_EQ(session.id(), created_->id());
  EXPECT_EQ(session.agent(), kAgent);
  EXPECT_EQ(session.ns(), kNs);
  EXPECT_EQ(session.status(), "IDLE");
  EXPECT_EQ(session.created_at(), kNow);
  EXPECT_EQ(session.last_active(), kNow);
  EXPECT_THAT(session.metadata(), IsEmpty());
  EXPECT_THAT(session.labels(), UnorderedElementsAre(Pair("k", "v"), Pair("x", "y")));

  const auto payloads = publisher_->payloads(control::topics::kResourceLifecycleTopic);
  // One creation gives exactly one event, whose name is the session's id and not the agent's.
  ASSERT_EQ(payloads.size(), 1u);
  const auto event = codec::decode<events::LifecycleEvent>(payloads[0]);
  EXPECT_EQ(event.resource_type(), "Session");
  EXPECT_EQ(event.name(), created_->id());
  EXPECT_EQ(event.ns(), kNs);
  EXPECT_EQ(event.action(), 1);
}

// Each refusal and each failed step by its error; a refusal writes nothing, and only a failed
// announcement leaves the session stored.
TEST_F(SessionCreationTest, RefusalsAndFailedStepsHaveErrorsOfTheirOwn) {
  struct Case {
    const char* name;
    bool agent;
    // Empty means no namespace record, false a live one, true a deleted one.
    std::optional<bool> namespace_deleted;
    std::optional<StoreOp> failing;  // with "disk gone"
    // The canonical key whose operation fails; empty when the case singles out no key.
    std::optional<std::string> target;
    std::optional<std::string> publish_failure;
    bool no_publisher;
    std::string error;
    std::size_t stored;
  };
  // The agent and the namespace are both read with `get`, so only the key decides whether step 0
  // or step 1 fails.
  const std::string agent_key = keys::agent(kNs, kAgent).canonical();
  const std::string namespace_key = keys::namespace_metadata(kNs).canonical();
  const std::vector<Case> cases = {
      {"no agent", false, {}, {}, {}, {}, false, "AgentNotFoundError: agent 'bot' not found", 0},
      {"agent unread",
       true,
       {},
       StoreOp::get,
       agent_key,
       {},
       false,
       "SessionCreationError 0: disk gone",
       0},
      {"namespace deleted",
       true,
       true,
       {},
       {},
       {},
       false,
       "NamespaceNotFoundError: namespace 'team:dev' not found",
       0},
      {"namespace unread",
       true,
       false,
       StoreOp::get,
       namespace_key,
       {},
       false,
       "SessionCreationError 1: disk gone",
       0},
      {"record unwritten",
       true,
       {},
       StoreOp::set,
       {},
       {},
       false,
       "SessionCreationError 2: disk gone",
       0},
      {"announcement lost",
       true,
       {},
       {},
       {},
       "broker unavailable",
       false,
       "SessionCreationError 3: broker unavailable",
       1},
      {"no publisher",
       true,
       {},
       {},
       {},
       {},
       true,
       "SessionCreationError 3: no message publisher is configured",
       1},
  };
  // The expected texts hold step numbers. With the first enumerator at 0 and the last of the four
  // at 3, the two between can only be 1 and 2 as long as they count upwards in order, so adding a
  // step in the middle fails here first.
  static_assert(static_cast<int>(Step::read_agent) == 0 && static_cast<int>(Step::announce) == 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New doubles for each case, so that no record, scripted failure or payload carries over.
    // `store_` must be rebuilt after `inner_`, or it would go on wrapping the previous one.
    inner_ = std::make_shared<testing::FakeStore>();
    store_ = std::make_shared<testing::ScriptedStore>(inner_);
    publisher_ = std::make_shared<testing::FakePublisher>();
    if (c.agent) put_agent();
    if (c.namespace_deleted) put_namespace(*c.namespace_deleted);
    if (c.failing) store_->fail(*c.failing, c.target, Error("disk gone"));
    if (c.publish_failure) publisher_->fail_with(*c.publish_failure);
    EXPECT_EQ(create_error(c.no_publisher ? nullptr : publisher_), c.error);
    // Tells a failure before or at the write (0) from one after it (1): the last two cases fail at
    // the announcement and keep their session.
    EXPECT_EQ(sessions_stored(), c.stored);
    // Holds for the whole table, since no case gets as far as a successful announcement.
    EXPECT_THAT(publisher_->payloads(control::topics::kResourceLifecycleTopic), IsEmpty());
  }
}

}  // namespace
}  // namespace kovra::sessions
