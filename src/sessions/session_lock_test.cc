/*
 * Tests how the session record and the held records move together when a lock is passed, released
 * or listed. Each test seeds both kinds of record straight into a fake store, runs one SessionLock
 * operation through a scripted wrapper that can fail on demand, and then compares the holder, the
 * status and the set of nodes that still have a held record. Taking a lock is not exercised here;
 * the tests start from a session that is already stored.
 */
#include "sessions/session_lock.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/codec.h"
#include "testing/async.h"
#include "testing/fake_store.h"
#include "testing/scripted_store.h"
#include "util/runtime.h"

namespace kovra::sessions {
namespace {

using testing::StoreOp;

constexpr util::Micros kStamp = 1'700'000'000'000'000;
constexpr const char* kNs = "team:dev";
constexpr const char* kAgent = "bot";
constexpr const char* kSessionId = "s1";

// Each of `fake_`, `store_` and `session_lock_` is initialised from the one before it, so their
// declaration order matters.
class SessionLockTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    return testing::run_bounded(runtime_, std::move(body));
  }

  // The one lock that the operations under test are given. A session stored with another stamp
  // therefore stands for a lock taken by someone else.
  static records::HeldSessionLock lock() { return held_lock(kNs, kAgent, kSessionId, kStamp); }
  static control::keys::ResourceKey session_key() {
    return control::keys::session(kNs, kAgent, kSessionId);
  }

  // The session with `status`, stamped `stamp` and held by `holder`, and the held record of
  // every node in `recorded`.
  void store_session(std::string status, util::Micros stamp, std::string holder,
                     const std::vector<std::string>& recorded) {
    // Written to the fake store directly, so seeding works even while `store_` is scripted to
    // fail, and states that the operations would not produce themselves can be set up.
    records::Session session;
    session.set_id(kSessionId);
    session.set_agent(kAgent);
    session.set_ns(kNs);
    session.set_status(std::move(status));
    session.set_last_active(stamp);
    session.set_lock_holder(std::move(holder));
    fake_->put(session_key(), codec::encode_to_vec(session));
    for (const std::string& node : recorded) {
      // Always recorded with kStamp, whatever stamp the session itself got.
      fake_->put(held_lock_key(node, lock()), codec::encode_to_vec(lock()));
    }
  }

  // Throws through value() when the session is gone, so a test that lost the record fails instead
  // of comparing defaults.
  records::Session stored_session() const {
    return codec::decode<records::Session>(fake_->peek(session_key()).value());
  }

  // The nodes among "node-a", "node-b" and "node-c" that have a held record of lock().
  std::vector<std::string> recorded() const {
    std::vector<std::string> nodes;
    // The fixed order makes the result comparable with a plain vector; a node outside these three
    // would go unnoticed.
    for (const char* node : {"node-a", "node-b", "node-c"}) {
      if (fake_->peek(held_lock_key(node, lock()))) nodes.push_back(node);
    }
    return nodes;
  }

  // Empty stores.
  void reset() {
    fake_ = std::make_shared<testing::FakeStore>();
    store_ = std::make_shared<testing::ScriptedStore>(fake_);
    // SessionLock keeps its own store pointer, so without a new one it would go on working on the
    // old store.
    session_lock_ = SessionLock(store_);
  }

  util::Runtime runtime_{util::RuntimeOptions{.threads = 1}};
  std::shared_ptr<testing::FakeStore> fake_ = std::make_shared<testing::FakeStore>();
  std::shared_ptr<testing::ScriptedStore> store_ = std::make_shared<testing::ScriptedStore>(fake_);
  SessionLock session_lock_{store_};
};

// A lock passes only while it is the one the send took (and, with `from`, held by `from`); the
// held records follow it, so that the lock's holder always has one.
TEST_F(SessionLockTest, PassingMovesTheHeldRecordWithTheLock) {
  // The first group of fields is the state before the pass, `from` its argument and the rest the
  // state after. The new holder is "node-b" in every case.
  struct Case {
    const char* label;
    std::string status;
    util::Micros stamp;
    std::string holder;
    std::vector<std::string> recorded;
    std::optional<std::string> from;
    bool passed;
    std::string holder_after;
    std::vector<std::string> recorded_after;
  };
  const Case cases[] = {
      {"from the sender",
       "PROCESSING",
       kStamp,
       "node-a",
       {"node-a"},
       std::nullopt,
       true,
       "node-b",
       {"node-b"}},
      {"a lock without a holder",
       "PROCESSING",
       kStamp,
       "",
       {},
       std::nullopt,
       true,
       "node-b",
       {"node-b"}},
      {"held already",
       "PROCESSING",
       kStamp,
       "node-b",
       {"node-b"},
       std::nullopt,
       true,
       "node-b",
       {"node-b"}},
      {"from a gone holder",
       "PROCESSING",
       kStamp,
       "node-a",
       {"node-a"},
       "node-a",
       true,
       "node-b",
       {"node-b"}},
      {"from itself",
       "PROCESSING",
       kStamp,
       "node-b",
       {"node-b"},
       "node-b",
       true,
       "node-b",
       {"node-b"}},
      {"held by another node than from",
       "PROCESSING",
       kStamp,
       "node-c",
       {"node-a", "node-c"},
       "node-a",
       false,
       "node-c",
       {"node-c"}},
      {"released meanwhile", "IDLE", kStamp, "", {"node-a"}, "node-a", false, "", {}},
      {"taken over by a later send",
       "PROCESSING",
       kStamp + 1,
       "node-c",
       {},
       std::nullopt,
       false,
       "node-c",
       {}},
      {"a stale record of its own", "IDLE", kStamp, "", {"node-b"}, "node-b", false, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    reset();
    store_session(c.status, c.stamp, c.holder, c.recorded);
    // In the case "released meanwhile", pass_to first records "node-b", then finds the session
    // "IDLE" and removes the records of both "node-a" and "node-b", which leaves none.
    EXPECT_EQ(run(session_lock_.pass_to(lock(), "node-b", c.from)), c.passed);
    EXPECT_EQ(stored_session().lock_holder(), c.holder_after);
    // A pass changes the holder at most; the status stays as stored whether or not the lock moved.
    EXPECT_EQ(stored_session().status(), c.status);
    EXPECT_EQ(recorded(), c.recorded_after);
  }
}

// The new holder's record is written before the session names it: when that write fails, the
// lock stays with its holder, who still has its record.
TEST_F(SessionLockTest, APassWhoseRecordFailsLeavesTheLockWhereItWas) {
  store_session("PROCESSING", kStamp, "node-a", {"node-a"});
  // Fails only the write of the held record for "node-b", the first thing pass_to does here.
  store_->fail(StoreOp::set, held_lock_key("node-b", lock()).canonical(), Error("disk full"));
  EXPECT_THROW(run(session_lock_.pass_to(lock(), "node-b", "node-a")), Error);
  EXPECT_EQ(stored_session().lock_holder(), "node-a");
  EXPECT_EQ(recorded(), std::vector<std::string>{"node-a"});
  // The error left pass_to before take_over ran, so no swap was even tried.
  EXPECT_TRUE(store_->targets(StoreOp::compare_and_swap).empty());
}

// The held record goes only once the session no longer names its holder.
TEST_F(SessionLockTest, ReleaseFreesTheSessionBeforeTheHeldRecord) {
  store_session("PROCESSING", kStamp, "node-b", {"node-b"});
  EXPECT_TRUE(run(session_lock_.release(lock(), "node-b")));
  EXPECT_EQ(stored_session().status(), "IDLE");
  EXPECT_EQ(stored_session().lock_holder(), "");
  EXPECT_TRUE(recorded().empty());

  // The same session again, now with a swap that throws instead of losing: the error passes
  // through release before it reaches the held record.
  store_session("PROCESSING", kStamp, "node-b", {"node-b"});
  store_->fail(StoreOp::compare_and_swap, std::nullopt, Error("database is locked"));
  EXPECT_THROW(run(session_lock_.release(lock(), "node-b")), Error);
  EXPECT_EQ(stored_session().status(), "PROCESSING");
  EXPECT_EQ(recorded(), std::vector<std::string>{"node-b"});
  // Otherwise the scripted failure would remain for the operations that follow.
  store_->clear_failures();

  // Passed to another node meanwhile: nothing of that node's is touched, the stale record goes.
  store_session("PROCESSING", kStamp, "node-c", {"node-b", "node-c"});
  // True although nothing was released: "node-b" no longer has the lock, which counts as released.
  EXPECT_TRUE(run(session_lock_.release(lock(), "node-b")));
  EXPECT_EQ(stored_session().lock_holder(), "node-c");
  EXPECT_EQ(recorded(), (std::vector<std::string>{"node-c"}));
}

// Three records are stored under "node-a", for sessions s1, s2 and s3. Their keys differ by the
// session part, so none overwrites another, and the one that does not decode must not cost the
// other two.
TEST_F(SessionLockTest, HeldBySkipsRecordsThatDoNotDecode) {
  store_session("PROCESSING", kStamp, "node-a", {"node-a"});
  records::HeldSessionLock other = held_lock(kNs, kAgent, "s2", kStamp);
  fake_->put(held_lock_key("node-a", other), codec::encode_to_vec(other));
  fake_->put(held_lock_key("node-a", held_lock(kNs, kAgent, "s3", kStamp)), "\xff\xff");
  const std::vector<records::HeldSessionLock> held = run(session_lock_.held_by("node-a"));
  ASSERT_EQ(held.size(), 2u);
  // Records are listed per node, so those of "node-a" do not show up for another holder.
  EXPECT_TRUE(run(session_lock_.held_by("node-b")).empty());
}

}  // namespace
}  // namespace kovra::sessions
