#include "worker/node_liveness.h"

#include <chrono>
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
#include "sessions/lock_holders.h"
#include "sessions/session_lock.h"
#include "testing/async.h"
#include "testing/fake_publisher.h"
#include "testing/fake_scheduler.h"
#include "testing/fake_store.h"
#include "testing/forwarding_store.h"
#include "util/runtime.h"
#include "worker/event_handler.h"

namespace kovra::worker {
namespace {

namespace asio = boost::asio;
using std::chrono_literals::operator""s;

constexpr const char* kNs = "default";
constexpr const char* kAgent = "helper";
constexpr const char* kSelf = "node-self";
constexpr util::Micros kNow = 1'700'000'000'000'000;
constexpr util::Micros kStamp = kNow - 1'000'000;
const std::string kStoppedReply = "Error: " + std::string(kNodeStopped);

class NodeLivenessTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(asio::awaitable<T> body) {
    return testing::run_bounded(runtime_, std::move(body), 30s);
  }

  std::shared_ptr<const WorkerEventHandler> handler() const {
    return std::make_shared<const WorkerEventHandler>(
        std::make_shared<const control::ControlPlane>(plane_),
        std::make_shared<const config::proto::KovraConfig>(),
        std::make_shared<const SchedulerRequestAuthenticator>(),
        WorkerServices{.clock = [] { return kNow; }});
  }

  NodeLiveness liveness() const {
    return NodeLiveness(handler(), 10s, [] { return kNow; });
  }

  // A node's liveness record that expires `expires_in` from now (negative: expired).
  void store_node(const std::string& node, util::Micros expires_in) {
    records::NodeLiveness record;
    record.set_node_id(node);
    record.set_expires_at(kNow + expires_in);
    store_->put(sessions::node_liveness_key(node), codec::encode_to_vec(record));
  }

  // A session locked at kStamp by `holder` (empty: a lock without a holder), and the holder's
  // record of the lock under `recorded_by` when given.
  void store_locked_session(const std::string& id, const std::string& holder,
                            std::optional<std::string> recorded_by) {
    records::Session session;
    session.set_id(id);
    session.set_agent(kAgent);
    session.set_ns(kNs);
    session.set_status("PROCESSING");
    session.set_last_active(kStamp);
    session.set_lock_holder(holder);
    store_->put(control::keys::session(kNs, kAgent, id), codec::encode_to_vec(session));
    if (recorded_by) {
      store_->put(sessions::held_lock_key(*recorded_by, lock_of(id)),
                  codec::encode_to_vec(lock_of(id)));
    }
  }

  static records::HeldSessionLock lock_of(const std::string& id) {
    return sessions::held_lock(kNs, kAgent, id, kStamp);
  }

  records::Session session(const std::string& id) const {
    return codec::decode<records::Session>(
        store_->peek(control::keys::session(kNs, kAgent, id)).value());
  }

  // The contents of the last parts of the replies stored in session `id`.
  std::vector<std::string> replies(const std::string& id) const {
    std::vector<std::string> found;
    const control::keys::ResourceList list = control::keys::session_message_prefix(kNs, kAgent, id);
    for (const control::kv::Entry& row : store_->rows()) {
      if (!list.contains(row.key)) continue;
      const auto message = codec::decode<records::SessionMessage>(row.value);
      if (message.role() == 2 && message.parts_size() > 0) {
        found.push_back(message.parts(message.parts_size() - 1).content());
      }
    }
    return found;
  }

  // The kinds and contents of the part events published for session `id`.
  std::vector<std::string> events(const std::string& id) const {
    std::vector<std::string> found;
    for (const std::string& payload :
         publisher_->payloads(control::topics::session_part_topic_for_session(
             id, control::topics::kDefaultSessionPartShards))) {
      const auto event = codec::decode<events::SessionMessagePartEvent>(payload);
      found.push_back(std::to_string(event.kind()) + " " + event.part().content());
    }
    return found;
  }

  std::size_t held_lock_records(const std::string& holder) const {
    return run_const(sessions::SessionLock(store_).held_by(holder)).size();
  }

  template <typename T>
  T run_const(asio::awaitable<T> body) const {
    return testing::run_bounded(runtime_, std::move(body), 30s);
  }

  mutable util::Runtime runtime_{{.threads = 2, .blocking_threads = 1}};
  std::shared_ptr<testing::FakeStore> store_ = std::make_shared<testing::FakeStore>();
  std::shared_ptr<testing::FakePublisher> publisher_ = std::make_shared<testing::FakePublisher>();
  control::ControlPlane plane_{store_, publisher_, std::make_shared<testing::FakeScheduler>(),
                               kSelf};
};

// Only the locks of nodes that no longer run are freed: a node whose record has not expired
// keeps its locks, and so does a lock without a holder (the processing timeout frees it) and a
// lock that another node took over from the node that is gone.
TEST_F(NodeLivenessTest, OnlyTheLocksOfNodesThatAreGoneAreFreed) {
  store_node("alive", 5'000'000);
  store_node("gone", -1);
  store_locked_session("held-by-alive", "alive", "alive");
  store_locked_session("held-by-gone", "gone", "gone");
  store_locked_session("taken-over-from-gone", "alive", "gone");
  store_locked_session("without-holder", "", std::nullopt);

  run(liveness().free_locks_of_gone_nodes());

  EXPECT_EQ(session("held-by-gone").status(), "IDLE");
  EXPECT_EQ(session("held-by-gone").lock_holder(), "");
  EXPECT_EQ(replies("held-by-gone"), std::vector<std::string>{kStoppedReply});
  // Watchers see the reply end as a failed turn's does.
  ASSERT_FALSE(events("held-by-gone").empty());
  EXPECT_EQ(events("held-by-gone").back(), "3 " + kStoppedReply);

  for (const char* kept : {"held-by-alive", "taken-over-from-gone", "without-holder"}) {
    SCOPED_TRACE(kept);
    EXPECT_EQ(session(kept).status(), "PROCESSING");
    EXPECT_TRUE(replies(kept).empty());
    EXPECT_TRUE(events(kept).empty());
  }
  EXPECT_EQ(session("held-by-alive").lock_holder(), "alive");
  EXPECT_EQ(session("taken-over-from-gone").lock_holder(), "alive");

  // The node that is gone leaves nothing behind; the running one keeps its record and lock.
  EXPECT_FALSE(store_->peek(sessions::node_liveness_key("gone")));
  EXPECT_EQ(held_lock_records("gone"), 0u);
  EXPECT_TRUE(store_->peek(sessions::node_liveness_key("alive")));
  EXPECT_EQ(held_lock_records("alive"), 1u);
  EXPECT_EQ(held_lock_records(kSelf), 0u);
}

// At its orderly stop a node ends the turns of the locks it still holds and takes its record
// away; a lock it recorded but that is free already gets no reply.
TEST_F(NodeLivenessTest, LeavingEndsTheTurnsOfTheNodesOwnLocks) {
  NodeLiveness self = liveness();
  run(self.announce());
  ASSERT_TRUE(store_->peek(sessions::node_liveness_key(kSelf)));
  store_locked_session("queued", kSelf, kSelf);
  store_locked_session("released", kSelf, kSelf);
  records::Session released = session("released");
  released.set_status("IDLE");
  store_->put(control::keys::session(kNs, kAgent, "released"), codec::encode_to_vec(released));

  run(self.leave());

  EXPECT_EQ(session("queued").status(), "IDLE");
  EXPECT_EQ(replies("queued"), std::vector<std::string>{kStoppedReply});
  EXPECT_TRUE(replies("released").empty());
  EXPECT_EQ(held_lock_records(kSelf), 0u);
  EXPECT_FALSE(store_->peek(sessions::node_liveness_key(kSelf)));
}

// A turn takes its lock over from the node that sent the message, so that the sender's end
// does not free a lock whose turn runs elsewhere, and leaves no record of it once released.
TEST_F(NodeLivenessTest, ATurnTakesTheLockOverFromItsSenderAndLeavesNoRecord) {
  store_locked_session("s1", "sender", "sender");
  events::SessionMessageEvent event;
  event.set_session_id("s1");
  event.set_agent(kAgent);  // no agent record: the turn fails at once, and ends as usual
  event.set_ns(kNs);
  event.set_message_id("m-user");
  event.set_timestamp(kStamp);
  event.set_message("hi");
  run(handler()->dispatch(kSessionDispatch, codec::encode_to_vec(event)));

  EXPECT_EQ(session("s1").status(), "IDLE");
  EXPECT_EQ(held_lock_records("sender"), 0u);
  EXPECT_EQ(held_lock_records(kSelf), 0u);
}

}  // namespace
}  // namespace kovra::worker

namespace kovra::worker {
namespace {

// A store that cancels `done` once a session's lock was swapped free: the end of a round of run().
class ReleaseWatchingStore final : public testing::ForwardingStore {
 public:
  ReleaseWatchingStore(control::kv::KeyValueStorePtr inner, util::CancellationToken done)
      : ForwardingStore(std::move(inner)), done_(std::move(done)) {}

  Awaitable<bool> compare_and_swap(control::keys::ResourceKey key,
                                   std::optional<std::string> expected,
                                   std::string new_value) override {
    const bool session = key.kind == "Session";
    const bool swapped = co_await inner_->compare_and_swap(std::move(key), std::move(expected),
                                                           std::move(new_value));
    if (session && swapped) done_.cancel();
    co_return swapped;
  }

 private:
  const util::CancellationToken done_;
};

// A turn whose end the store refused in every try, while the node runs: the next round of the
// node's liveness loop ends it once the store answers, rather than leaving it "PROCESSING".
TEST_F(NodeLivenessTest, ARoundEndsTheTurnsWhoseEndTheStoreRefused) {
  store_locked_session("s1", "", std::nullopt);
  const util::CancellationToken stop;
  plane_.kv = std::make_shared<ReleaseWatchingStore>(store_, stop);
  const auto worker = std::make_shared<const WorkerEventHandler>(
      std::make_shared<const control::ControlPlane>(plane_),
      std::make_shared<const config::proto::KovraConfig>(),
      std::make_shared<const SchedulerRequestAuthenticator>(),
      WorkerServices{.clock = [] { return kNow; },
                     .store_retry = {.attempts = 2, .total = std::chrono::milliseconds(2)}});
  events::SessionMessageEvent event;
  event.set_session_id("s1");
  event.set_agent(kAgent);
  event.set_ns(kNs);
  event.set_timestamp(kStamp);
  event.set_message("hi");

  store_->fail_with("connection to server was lost");
  run(worker->handle_session_message(event));
  store_->fail_with(std::nullopt);
  EXPECT_EQ(session("s1").status(), "PROCESSING");
  EXPECT_TRUE(replies("s1").empty());

  NodeLiveness node(worker, 10s, [] { return kNow; });
  run(node.run(stop));  // one round: the release ends it
  EXPECT_EQ(session("s1").status(), "IDLE");
  const std::vector<std::string> stored = replies("s1");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_THAT(stored[0], ::testing::StartsWith("Error: "));
  EXPECT_NE(stored[0], kStoppedReply);
  EXPECT_EQ(run(worker->end_postponed_turns()), 0u);
}

}  // namespace
}  // namespace kovra::worker
