/*
 * Checks the send path and the lock's release against a real SQLite store wrapped in a
 * ScriptedStore, which counts calls, fails chosen operations or slips in a rival write just before
 * a swap. The code under test goes through the wrapper, while the tests prepare and inspect
 * records through the inner store, so their own reads are neither counted nor failed. A
 * FakePublisher keeps the published events or makes the publish step fail. The last test swaps
 * SQLite for PostgreSQL and lets two senders on separate loops compete for the same session.
 */
#include "sessions/send_path.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codec/codec.h"
#include "control/kv/identifiers.h"
#include "control/kv/postgres/postgres_store.h"
#include "control/kv/sqlite/sqlite_store.h"
#include "control/pubsub/topics.h"
#include "kovra/events/events.pb.h"
#include "kovra/records/records.pb.h"
#include "sessions/session_creation.h"
#include "sessions/session_lock.h"
#include "testing/async.h"
#include "testing/captured_log.h"
#include "testing/fake_publisher.h"
#include "testing/forwarding_store.h"
#include "testing/postgres.h"
#include "testing/temp_dir.h"
#include "util/env.h"
#include "util/runtime.h"
#include "util/task.h"
#include "util/uuid.h"

namespace kovra::sessions {
namespace {

using control::keys::ResourceKey;
using control::kv::KeyValueStore;
using control::kv::KeyValueStorePtr;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// A fixed time in microseconds, so that a test can put a lock's age exactly on the timeout or one
// microsecond past it.
constexpr util::Micros kNow = 1'700'000'000'000'000;
constexpr std::int64_t kSecond = 1'000'000;
constexpr const char* kNs = "team:dev";
constexpr const char* kAgent = "bot";
constexpr const char* kSessionId = "s1";

// A store that forwards to another and lets a test fail or interfere with single operations.
class ScriptedStore final : public testing::ForwardingStore {
 public:
  using Hook = std::function<boost::asio::awaitable<void>(KeyValueStorePtr inner)>;

  using ForwardingStore::ForwardingStore;

  // Runs before every compare_and_swap, on the inner store.
  Hook before_swap;
  // Error messages for every later call of one operation, or of all of them.
  std::optional<std::string> fail_set, fail_swap, fail_all;
  // Atomic because the store runs on the runtime's threads while the test body reads the counts.
  // Both count attempts, including those that a scripted error then ends.
  std::atomic<int> gets{0}, swaps{0};

  Awaitable<std::optional<std::string>> get(ResourceKey key) override {
    ++gets;
    // Reads have no error switch of their own; only fail_all stops them.
    check(std::nullopt);
    co_return co_await inner_->get(std::move(key));
  }
  // The session lock is written with compare_and_swap, so fail_set hits the message write and
  // leaves taking and releasing the lock intact.
  Awaitable<void> set(ResourceKey key, std::string value) override {
    check(fail_set);
    co_await inner_->set(std::move(key), std::move(value));
  }
  Awaitable<bool> compare_and_swap(ResourceKey key, std::optional<std::string> expected,
                                   std::string new_value) override {
    ++swaps;
    check(fail_swap);
    // By now the caller has read the record and worked out its new value, so a write made here
    // outdates `expected` and the swap is lost. The hook gets the inner store, so its writes
    // neither count nor run the hook again.
    if (before_swap) co_await before_swap(inner_);
    co_return co_await inner_->compare_and_swap(std::move(key), std::move(expected),
                                                std::move(new_value));
  }
  Awaitable<void> remove(ResourceKey key) override {
    check(std::nullopt);
    co_await inner_->remove(std::move(key));
  }

 private:
  // fail_all wins over the operation's own error. The callers are coroutines, so the throw
  // surfaces when the operation is awaited, as a real store failure would.
  void check(const std::optional<std::string>& own) const {
    if (fail_all) throw Error(*fail_all);
    if (own) throw Error(*own);
  }
};

records::Session session_record(std::string status, util::Micros last_active);

boost::asio::awaitable<void> relabel_round(KeyValueStorePtr inner, std::shared_ptr<int> rounds,
                                           int times) {
  // With its rounds used up the hook leaves the record alone, and the next swap can succeed.
  if (*rounds >= times) co_return;
  // The round number makes the stored bytes differ from those the caller read. Writing back an
  // identical record would let the comparison succeed and no round would be lost.
  records::Session changed = session_record("IDLE", 0);
  (*changed.mutable_labels())["round"] = std::to_string(++*rounds);
  co_await control::kv::set_msg(*inner, control::keys::session(kNs, kAgent, kSessionId), changed);
}

// Metadata and labels are filled in so that a lock write that dropped fields of the record would
// be noticed.
records::Session session_record(std::string status, util::Micros last_active) {
  records::Session session;
  session.set_id(kSessionId);
  session.set_agent(kAgent);
  session.set_ns(kNs);
  session.set_status(std::move(status));
  session.set_created_at(kNow - 3600 * kSecond);
  session.set_last_active(last_active);
  (*session.mutable_metadata())["title"] = "hello";
  (*session.mutable_labels())["team"] = "blue";
  return session;
}

const ResourceKey& session_key() {
  static const ResourceKey key = control::keys::session(kNs, kAgent, kSessionId);
  return key;
}

// Writes the session record from a hook or a test body.
boost::asio::awaitable<void> put_session(KeyValueStorePtr store, records::Session session) {
  // `session` is a by-value parameter and so lives in the coroutine frame. Hooks depend on that:
  // they return this awaitable before it has run, when their own local record is already gone.
  co_await control::kv::set_msg(*store, session_key(), session);
}

// A hook that changes the record's labels before the first `times` swaps.
ScriptedStore::Hook relabel(int times) {
  // The counter is shared because std::function may copy the hook; every copy must count towards
  // the same limit.
  auto rounds = std::make_shared<int>(0);
  return [rounds, times](KeyValueStorePtr inner) -> boost::asio::awaitable<void> {
    return relabel_round(std::move(inner), rounds, times);
  };
}

class SendPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sqlite_ = run(control::kv::sqlite::SqliteKvStore::create(
        runtime_, control::kv::sqlite_url_for_path(dir_.path() / "kv.sqlite"), "kovra_kv_store"));
    store_ = std::make_shared<ScriptedStore>(sqlite_);
  }

  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    return testing::run_bounded(runtime_, std::move(body));
  }

  void store_session(const records::Session& session) { run(put_session(sqlite_, session)); }

  // The namespace's record, live or deleted.
  void store_namespace(bool deleted) {
    records::Namespace record;
    record.set_name(kNs);
    record.set_parent("team");
    record.set_is_deleted(deleted);
    // The deletion time is written in seconds, here 1'700'000'000, unlike the microsecond stamps
    // of a session.
    if (deleted) record.set_deleted_at(kNow / kSecond);
    run(control::kv::set_msg(*sqlite_, control::keys::namespace_metadata(kNs), record));
  }

  std::optional<records::Session> stored_session() {
    return run(control::kv::get_msg<records::Session>(*sqlite_, session_key()));
  }
  // The raw bytes let a test show that a refused send did not rewrite the record at all, not even
  // with equal contents.
  std::optional<std::string> stored_session_bytes() { return run(sqlite_->get(session_key())); }

  std::vector<records::SessionMessage> stored_messages() {
    std::vector<records::SessionMessage> out;
    for (const auto& entry : run(sqlite_->list_entries(
             control::keys::session_message_prefix(kNs, kAgent, kSessionId)))) {
      out.push_back(codec::decode<records::SessionMessage>(entry.value));
    }
    return out;
  }

  // No lock holder is passed, so locks taken through this helper carry none. Tests that need one
  // call send_message directly.
  boost::asio::awaitable<void> send(std::string text, Labels labels = {}) {
    return send_message(store_, publisher_, kNs, kAgent, kSessionId, std::move(text),
                        std::move(labels), kNow, timeout_);
  }

  // The error that `send` ends with ("" when it succeeds); the typed errors by their type.
  std::string send_error(std::string text = "hello") {
    // Handlers are tried in order and EmptyMessageError derives from Error, so the clause for
    // Error has to stay last. An exception of another type is not caught and fails the test.
    try {
      run(send(std::move(text)));
      return "";
    } catch (const EmptyMessageError&) {
      return "EmptyMessageError";
    } catch (const SessionNotFoundError&) {
      return "SessionNotFoundError";
    } catch (const SessionCurrentlyProcessingError&) {
      return "SessionCurrentlyProcessingError";
    } catch (const NamespaceNotFoundError& error) {
      return "NamespaceNotFoundError: " + error.message();
    } catch (const Error& error) {
      return error.message();
    }
  }

  // Members are destroyed in reverse order: the publisher with its callbacks goes first, then the
  // stores, then the directory with the database file, and the runtime last.
  util::Runtime runtime_{util::RuntimeOptions{.threads = 2}};
  testing::TempDir dir_;
  // The processing timeout of `send`.
  std::int64_t timeout_ = kDefaultProcessingTimeoutSeconds;
  std::shared_ptr<control::kv::sqlite::SqliteKvStore> sqlite_;
  std::shared_ptr<ScriptedStore> store_;
  std::shared_ptr<testing::FakePublisher> publisher_ = std::make_shared<testing::FakePublisher>();
};

TEST_F(SendPathTest, RefusesBlankTextBeforeTouchingTheStore) {
  store_session(session_record("IDLE", 0));
  // The last text consists of an ideographic space, a no-break space and a plain one, so trimming
  // only ASCII white space would let it through.
  for (const std::string text : {"", " ", "\t\r\n", "\u3000\u00a0 "}) {
    EXPECT_EQ(send_error(text), "EmptyMessageError") << ::testing::PrintToString(text);
  }
  // The namespace check is the first step of a send that reads the store, so zero reads prove that
  // the text is judged before it. The session was written through the inner store and does not
  // count.
  EXPECT_EQ(store_->gets, 0);
  EXPECT_THAT(publisher_->published(), IsEmpty());
}

TEST_F(SendPathTest, MissingSessionIsNotFound) {
  // No namespace record exists either. The error is still the session's, which shows that a
  // namespace without a record passes as live.
  EXPECT_EQ(send_error(), "SessionNotFoundError");
  EXPECT_THAT(stored_messages(), IsEmpty());
  EXPECT_THAT(publisher_->published(), IsEmpty());
}

TEST_F(SendPathTest, TakesTheLockStoresTheMessageAndQueuesIt) {
  testing::CapturedLog log("info");
  // The old stamp lies ten seconds back, so that the new one is visible as a change.
  const records::Session before = session_record("IDLE", kNow - 10 * kSecond);
  store_session(before);

  run(send("  hi there \n", {{"source", "test"}}));

  // The lock: status and stamp change, every other field is carried over.
  records::Session expected = before;
  expected.set_status("PROCESSING");
  expected.set_last_active(kNow);
  const auto after = stored_session();
  ASSERT_TRUE(after);
  // Comparing the whole printed record also catches changes to fields that are not named here,
  // such as a lock holder, which this send must leave unset.
  EXPECT_EQ(after->DebugString(), expected.DebugString());

  // The message, untrimmed, with one caller's text part.
  const auto messages = stored_messages();
  ASSERT_EQ(messages.size(), 1u);
  const records::SessionMessage& message = messages[0];
  const auto id = util::Uuid::parse(message.id());
  ASSERT_TRUE(id);
  EXPECT_EQ(id->version(), 7);
  // Printing the parsed id must give the same text, so the id was stored in its canonical
  // spelling.
  EXPECT_EQ(id->to_string(), message.id());
  // The role, like the part type and the direction below, is compared with a plain number instead
  // of the schema constant, so a changed constant breaks the test.
  EXPECT_EQ(message.role(), 1);
  EXPECT_EQ(message.created_at(), kNow);
  EXPECT_THAT(message.labels(), UnorderedElementsAre(Pair("source", "test")));
  ASSERT_EQ(message.parts_size(), 1);
  EXPECT_EQ(message.parts(0).id(), "000000");
  EXPECT_EQ(message.parts(0).part_type(), 1);
  EXPECT_EQ(message.parts(0).content(), "  hi there \n");
  EXPECT_EQ(message.parts(0).name(), "");
  EXPECT_EQ(message.parts(0).payload_json(), "");
  EXPECT_EQ(message.parts(0).created_at(), kNow);

  // The event names the same message and carries the same stamp.
  const auto payloads = publisher_->payloads(control::topics::kSessionDispatchTopic);
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(publisher_->published().size(), 1u);
  const auto event = codec::decode<events::SessionMessageEvent>(payloads[0]);
  EXPECT_EQ(event.session_id(), kSessionId);
  EXPECT_EQ(event.message_id(), message.id());
  EXPECT_EQ(event.direction(), 1);
  EXPECT_EQ(event.timestamp(), kNow);
  EXPECT_EQ(event.agent(), kAgent);
  EXPECT_EQ(event.message(), "  hi there \n");
  EXPECT_EQ(event.ns(), kNs);

  EXPECT_THAT(log.text(), HasSubstr("Queued scheduled message for session dispatch"));
  EXPECT_THAT(log.text(), HasSubstr("message_id=" + message.id()));

  // The session is now busy for the next sender.
  EXPECT_EQ(send_error(), "SessionCurrentlyProcessingError");
}

// Which locks are held: busy ones are refused and left as stored, free and stale ones taken.
TEST_F(SendPathTest, BusyFreeAndStaleLocks) {
  // The extreme stamps test that the age calculation does not overflow.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string status;
    util::Micros last_active;
    // The setting as text; nullopt means that it is not set.
    std::optional<std::string> timeout;
    bool busy;
  };
  // A lock is held up to and including the timeout: at the default 1800 seconds an age of
  // 1'800'000'000 microseconds is busy and one more is stale. The status must match exactly, in
  // case and without a trailing space. With the stamp kMin the age saturates at
  // 9'223'372'036'854'775'807; a timeout of 9223372036854 seconds is 9'223'372'036'854'000'000
  // microseconds, still below it, so that lock is stale. The largest setting saturates at the same
  // maximum, the age is no longer greater, and the lock stays busy.
  const Case cases[] = {
      {"PROCESSING", kNow - 1800 * kSecond, std::nullopt, true},
      {"PROCESSING", kNow - 1800 * kSecond - 1, std::nullopt, false},
      {"PROCESSING", kNow + 5, std::nullopt, true},  // a stamp in the future
      {"PROCESSING", kMax, std::nullopt, true},
      {"PROCESSING", kMin, std::nullopt, false},  // the age saturates
      {"IDLE", kNow, std::nullopt, false},
      {"", kNow, std::nullopt, false},
      {"processing", kNow, std::nullopt, false},
      {"PROCESSING ", kNow, std::nullopt, false},
      {"PROCESSING", kNow - 10 * kSecond, "+10", true},
      {"PROCESSING", kNow - 10 * kSecond - 1, "+10", false},
      {"PROCESSING", kNow - 10 * kSecond - 1, "10", false},
      // Settings that fall back to 1800 seconds.
      {"PROCESSING", kNow - 1000 * kSecond, "0", true},
      {"PROCESSING", kNow - 1000 * kSecond, "-5", true},
      {"PROCESSING", kNow - 1000 * kSecond, " 10", true},
      {"PROCESSING", kNow - 1000 * kSecond, "10 ", true},
      {"PROCESSING", kNow - 1000 * kSecond, "ten", true},
      {"PROCESSING", kNow - 1000 * kSecond, "", true},
      // The largest setting: seconds to microseconds saturates instead of wrapping, so no lock
      // is ever stale.
      {"PROCESSING", kNow - 1'000'000'000 * kSecond, "9223372036854775807", true},
      {"PROCESSING", kMin, "9223372036854775807", true},
      {"PROCESSING", kMin, "9223372036854", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "status '" << c.status << "', last_active " << c.last_active << ", timeout "
                 << c.timeout.value_or("<unset>"));
    // The setting as the node's start-up reads KOVRA_SESSION_PROCESSING_TIMEOUT_SECONDS.
    timeout_ = util::env::parse_duration_seconds(
        c.timeout ? std::optional<std::string_view>(*c.timeout) : std::nullopt,
        kDefaultProcessingTimeoutSeconds);
    // Overwrites what the previous case left, so the cases do not depend on their order.
    store_session(session_record(c.status, c.last_active));
    const auto bytes = stored_session_bytes();
    // The publisher keeps its events across the cases, so only the growth of this count says
    // anything about the current one.
    const std::size_t published = publisher_->published().size();

    const std::string error = send_error();
    const auto after = stored_session();
    ASSERT_TRUE(after);
    if (c.busy) {
      EXPECT_EQ(error, "SessionCurrentlyProcessingError");
      EXPECT_EQ(stored_session_bytes(), bytes);
      EXPECT_EQ(publisher_->published().size(), published);
    } else {
      EXPECT_EQ(error, "");
      EXPECT_EQ(after->status(), "PROCESSING");
      EXPECT_EQ(after->last_active(), kNow);
      EXPECT_EQ(publisher_->published().size(), published + 1);
    }
  }
}

TEST_F(SendPathTest, ARoundLostToAnotherWriterIsRetriedOnTheFreshRecord) {
  store_session(session_record("IDLE", 0));
  // The first swap meets a record that the hook has just relabelled and fails; the second finds
  // the hook idle and succeeds, hence two swaps.
  store_->before_swap = relabel(1);

  EXPECT_EQ(send_error(), "");
  EXPECT_EQ(store_->swaps, 2);
  const auto after = stored_session();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status(), "PROCESSING");
  // The rival's label survives next to the new status, so the second attempt was built from a
  // fresh read and not from the record of the first.
  EXPECT_THAT(after->labels(), UnorderedElementsAre(Pair("team", "blue"), Pair("round", "1")));
}

TEST_F(SendPathTest, ARacingSenderThatWinsMakesTheSessionBusy) {
  store_session(session_record("IDLE", 0));
  // The rival's stamp is one microsecond old and well within the timeout. The sender reads the
  // record again after its lost swap, finds the lock held and stops without a second swap.
  store_->before_swap = [](KeyValueStorePtr inner) {
    return put_session(std::move(inner), session_record("PROCESSING", kNow - 1));
  };

  EXPECT_EQ(send_error(), "SessionCurrentlyProcessingError");
  EXPECT_EQ(store_->swaps, 1);
  EXPECT_EQ(stored_session()->last_active(), kNow - 1);
  EXPECT_THAT(stored_messages(), IsEmpty());
}

TEST_F(SendPathTest, GivesUpAfterEightLostRounds) {
  store_session(session_record("IDLE", 0));
  // Far more rounds than the sender tries, so each of its swaps is lost.
  store_->before_swap = relabel(1000);

  EXPECT_EQ(send_error(), "failed to atomically acquire session lock");
  EXPECT_EQ(store_->swaps, 8);
  EXPECT_EQ(stored_session()->status(), "IDLE");
  EXPECT_THAT(stored_messages(), IsEmpty());
  EXPECT_THAT(publisher_->published(), IsEmpty());
}

TEST_F(SendPathTest, StoreErrorsEndTheCallWithoutARelease) {
  store_session(session_record("IDLE", 0));
  store_->fail_swap = "disk I/O error";
  // The error strikes while the lock is being taken. The session is not yet held, so there is
  // nothing to release.
  EXPECT_EQ(send_error(), "disk I/O error");
  EXPECT_EQ(store_->gets, 2);  // the namespace's record and the session's, no release
  EXPECT_EQ(stored_session()->status(), "IDLE");

  store_->fail_swap.reset();
  store_->fail_all = "database is gone";
  EXPECT_EQ(send_error(), "database is gone");
  store_->fail_all.reset();

  // Two 0xff bytes are a varint cut off in the middle, which no Protobuf parser accepts as a field
  // tag.
  run(sqlite_->set(session_key(), "\xff\xff"));
  EXPECT_THAT(send_error(), HasSubstr("failed to decode Protobuf message"));
  EXPECT_THAT(publisher_->published(), IsEmpty());
}

TEST_F(SendPathTest, APublishFailureReleasesTheLockAndKeepsTheMessage) {
  testing::CapturedLog log("warn");
  store_session(session_record("IDLE", 0));
  publisher_->fail_with("broker unavailable");

  EXPECT_EQ(send_error(), "broker unavailable");
  const auto after = stored_session();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status(), "IDLE");
  EXPECT_EQ(after->last_active(), kNow);  // the release keeps the stamp
  // The message was stored before the publish was tried, and the release changes only the lock.
  EXPECT_EQ(stored_messages().size(), 1u);
  // Warnings are captured here; a release that works must not produce one.
  EXPECT_EQ(log.text(), "");

  // The session is free for the next message.
  publisher_->fail_with(std::nullopt);
  EXPECT_EQ(send_error(), "");
}

// A sender with a node id stamps the lock with it and records the lock under that id, so that
// the lock can be freed with the node; a send that fails after taking the lock leaves neither.
TEST_F(SendPathTest, ASenderWithANodeIdHoldsTheLockItTakes) {
  // held_by runs on a temporary SessionLock, which lives until the end of the full expression;
  // that is long enough because run returns only when the coroutine has finished.
  const auto held_records = [this] { return run(SessionLock(sqlite_).held_by("node-a")); };
  store_session(session_record("IDLE", 0));
  run(send_message(store_, publisher_, kNs, kAgent, kSessionId, "hello", {}, kNow,
                   kDefaultProcessingTimeoutSeconds, "node-a"));
  ASSERT_TRUE(stored_session());
  EXPECT_EQ(stored_session()->status(), "PROCESSING");
  EXPECT_EQ(stored_session()->lock_holder(), "node-a");
  const auto held = held_records();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].ns(), kNs);
  EXPECT_EQ(held[0].agent(), kAgent);
  EXPECT_EQ(held[0].session_id(), kSessionId);
  EXPECT_EQ(held[0].lock_stamp(), kNow);

  store_session(session_record("IDLE", 0));
  // The session has just been written back as IDLE without a holder, and the release with the
  // listed record still reports success.
  ASSERT_TRUE(run(SessionLock(sqlite_).release(held[0], "node-a")));
  publisher_->fail_with("broker unavailable");
  EXPECT_THROW(run(send_message(store_, publisher_, kNs, kAgent, kSessionId, "hello", {}, kNow,
                                kDefaultProcessingTimeoutSeconds, "node-a")),
               Error);
  EXPECT_EQ(stored_session()->status(), "IDLE");
  EXPECT_EQ(stored_session()->lock_holder(), "");
  EXPECT_TRUE(held_records().empty());
  publisher_->fail_with(std::nullopt);
}

TEST_F(SendPathTest, AFailedMessageWriteReleasesTheLockAndPublishesNothing) {
  store_session(session_record("IDLE", 0));
  // The lock is taken by a swap and is not affected; the message write right after it fails,
  // before the publish is reached.
  store_->fail_set = "readonly database";

  EXPECT_EQ(send_error(), "readonly database");
  EXPECT_EQ(stored_session()->status(), "IDLE");
  EXPECT_THAT(stored_messages(), IsEmpty());
  EXPECT_THAT(publisher_->published(), IsEmpty());
}

TEST_F(SendPathTest, TheReleaseLeavesALockThatAnotherSenderTookOver) {
  testing::CapturedLog log("warn");
  store_session(session_record("IDLE", 0));
  auto sqlite = sqlite_;
  auto* runtime = &runtime_;
  // The callback runs inside the send, when the lock is taken and the message stored. run_bounded
  // blocks until the rival's write is done, so that write is given to loop 1; a loop that waits
  // for itself would never get to it.
  publisher_->on_publish([sqlite, runtime](std::string_view, std::string_view) {
    // Another sender took the (by then stale) lock with a stamp of its own.
    testing::run_bounded(runtime->loop_executor(1),
                         put_session(sqlite, session_record("PROCESSING", kNow + 7)));
    throw Error("publish timed out");
  });

  EXPECT_EQ(send_error(), "publish timed out");
  EXPECT_EQ(stored_session()->status(), "PROCESSING");
  // The release looks for the stamp kNow, finds kNow + 7 and leaves the lock to its new owner. The
  // empty log below shows that this does not count as a failed release.
  EXPECT_EQ(stored_session()->last_active(), kNow + 7);
  EXPECT_EQ(log.text(), "");
}

TEST_F(SendPathTest, AFailedReleaseIsLoggedAndTheSendReportsItsOwnError) {
  testing::CapturedLog log("warn");
  store_session(session_record("IDLE", 0));
  auto store = store_;
  publisher_->on_publish([store](std::string_view, std::string_view) {
    // Switched on only here, after the lock and the message have gone through, so that the release
    // is the one step left to fail.
    store->fail_all = "connection reset";
    throw Error("broker unavailable");
  });

  EXPECT_EQ(send_error(), "broker unavailable");
  store_->fail_all.reset();
  // The lock stays behind. It has no holder, so only the processing timeout can free it.
  EXPECT_EQ(stored_session()->status(), "PROCESSING");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("WARN"));
  EXPECT_THAT(lines[0], HasSubstr("failed to release session lock after send_message error"));
  EXPECT_THAT(lines[0], HasSubstr("namespace=team:dev"));
  EXPECT_THAT(lines[0], HasSubstr("key=" + session_key().canonical()));
  EXPECT_THAT(lines[0], HasSubstr("error=connection reset"));
}

TEST_F(SendPathTest, ReleaseAfterFailureOnlyFreesItsOwnLock) {
  struct Case {
    std::optional<records::Session> stored;
    std::optional<std::string> want_status;  // nullopt: no record afterwards
    int want_swaps;
  };
  // A lock counts as the sender's own only if the status is exactly PROCESSING and the stamp is
  // exactly kNow. A stamp one microsecond later or a status in other letter case is left alone
  // without a swap.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 0},
      {session_record("PROCESSING", kNow), "IDLE", 1},
      {session_record("PROCESSING", kNow + 1), "PROCESSING", 0},
      {session_record("IDLE", kNow), "IDLE", 0},
      {session_record("Processing", kNow), "Processing", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored->ShortDebugString() : "<no record>");
    run(sqlite_->remove(session_key()));
    if (c.stored) store_session(*c.stored);
    const int swaps = store_->swaps;
    // This is called directly because it lets its error out, as the next test relies on, while the
    // release inside send_message logs a failure and goes on.
    run(SessionLock(store_).release_for_failed_send(held_lock(kNs, kAgent, kSessionId, kNow)));
    const auto after = stored_session();
    ASSERT_EQ(after.has_value(), c.want_status.has_value());
    if (!after) continue;
    EXPECT_EQ(after->status(), *c.want_status);
    // Freeing the lock changes the status but keeps the time of last activity.
    EXPECT_EQ(after->last_active(), c.stored->last_active());
    EXPECT_EQ(store_->swaps - swaps, c.want_swaps);
  }
}

TEST_F(SendPathTest, ReleaseGivesUpAfterEightLostRounds) {
  store_session(session_record("PROCESSING", kNow));
  store_->before_swap = [](KeyValueStorePtr inner) {
    // Status and stamp stay those of the sender's own lock, so the release keeps trying, while the
    // current time under "touched" changes the bytes and makes its swap fail.
    records::Session changed = session_record("PROCESSING", kNow);
    (*changed.mutable_metadata())["touched"] = std::to_string(util::now_micros());
    return put_session(std::move(inner), changed);
  };
  try {
    run(SessionLock(store_).release_for_failed_send(held_lock(kNs, kAgent, kSessionId, kNow)));
    FAIL() << "the release succeeded";
  } catch (const Error& error) {
    EXPECT_EQ(error.message(), "failed to release session lock after send_message error");
  }
  EXPECT_EQ(store_->swaps, 8);
  EXPECT_EQ(stored_session()->status(), "PROCESSING");
}

// A deleted namespace takes no new session and no message: nothing is locked, stored or
// queued. A namespace without a record, or one created anew, takes both as before.
TEST_F(SendPathTest, ADeletedNamespaceTakesNoSessionAndNoMessage) {
  store_session(session_record("IDLE", 0));
  records::Agent agent;
  run(control::kv::set_msg(*sqlite_, control::keys::agent(kNs, kAgent), agent));
  const std::string refused = "NamespaceNotFoundError: namespace 'team:dev' not found";
  const auto create_error = [&]() -> std::string {
    try {
      run(create_session(store_, publisher_, kNs, kAgent, {{"k", "v"}}, kNow));
      return "";
    } catch (const NamespaceNotFoundError& error) {
      return "NamespaceNotFoundError: " + error.message();
    } catch (const Error& error) {
      return error.message();
    }
  };
  // Counts the session records under the agent. The one stored above is included, so 1 means that
  // no session was created and 2 that one was.
  const auto sessions_stored = [&] {
    return run(sqlite_->list_entries(control::keys::ResourceList(kNs, "Agent/bot", "Session")))
        .size();
  };

  store_namespace(/*deleted=*/true);
  EXPECT_EQ(send_error(), refused);
  EXPECT_EQ(create_error(), refused);
  EXPECT_EQ(stored_session()->status(), "IDLE");
  EXPECT_THAT(stored_messages(), IsEmpty());
  EXPECT_EQ(sessions_stored(), 1u);
  EXPECT_THAT(publisher_->published(), IsEmpty());

  // Overwriting the record with one that is not deleted is enough to bring the namespace back.
  store_namespace(/*deleted=*/false);
  EXPECT_EQ(create_error(), "");
  EXPECT_EQ(sessions_stored(), 2u);
  // This works because the refused send above left the session IDLE.
  EXPECT_EQ(send_error(), "");
  EXPECT_EQ(stored_messages().size(), 1u);
}

// Shared by two senders on different threads, hence the atomic counters. A sender that ends with
// any other error adds to neither.
struct RaceOutcomes {
  std::atomic<int> won{0};
  std::atomic<int> busy{0};
};

boost::asio::awaitable<void> racing_sender(KeyValueStorePtr store,
                                           control::pubsub::MessagePublisherPtr publisher,
                                           std::string id, std::shared_ptr<RaceOutcomes> outcomes) {
  try {
    // Both senders use the same stamp, so to the loser the winner's lock has age zero and is busy,
    // never stale.
    co_await send_message(store, publisher, kNs, kAgent, id, "hello", {}, kNow,
                          kDefaultProcessingTimeoutSeconds);
    ++outcomes->won;
  } catch (const SessionCurrentlyProcessingError&) {
    ++outcomes->busy;
  }
}

// Starts one sender on each of the runtime's first two loops and waits for both.
boost::asio::awaitable<void> race(util::Runtime* runtime, KeyValueStorePtr store,
                                  control::pubsub::MessagePublisherPtr publisher, std::string id,
                                  std::shared_ptr<RaceOutcomes> outcomes) {
  const util::Task first =
      util::spawn(runtime->loop_executor(0), racing_sender(store, publisher, id, outcomes));
  // Both tasks are started before either is joined; waiting for the first one here would run the
  // senders one after the other and there would be no race.
  const util::Task second =
      util::spawn(runtime->loop_executor(1), racing_sender(store, publisher, id, outcomes));
  for (const util::Task& task : {first, second}) {
    // An unexpected error of a sender arrives here through its task and is thrown on, so it fails
    // the test instead of showing up only as a wrong count.
    if (auto outcome = co_await task.join()) std::rethrow_exception(outcome);
  }
}

// Two senders on two loops race for each of a number of free sessions in one PostgreSQL store:
// each session ends with exactly one winner, one stored message and one event.
TEST(SendPathPostgresTest, RacingSendersHaveExactlyOneWinner) {
  KOVRA_POSTGRES_URL_OR_SKIP(url);
  testing::TestDatabase database(url);
  util::Runtime runtime(util::RuntimeOptions{.threads = 2});
  const KeyValueStorePtr store = testing::run_bounded(
      runtime,
      control::kv::postgres::PostgresKvStore::create(runtime, database.url(), "kovra_kv_store"));
  auto publisher = std::make_shared<testing::FakePublisher>();

  // In a single round the senders may happen not to overlap, so the race is repeated on a new
  // session each time.
  constexpr int kSessions = 12;
  for (int i = 0; i < kSessions; ++i) {
    const std::string id = "race-" + std::to_string(i);
    records::Session session = session_record("IDLE", 0);
    // session_record fills in the fixed id s1, which has to match the key that this round's
    // session is stored under.
    session.set_id(id);
    testing::run_bounded(
        runtime, control::kv::set_msg(*store, control::keys::session(kNs, kAgent, id), session));

    auto outcomes = std::make_shared<RaceOutcomes>();
    testing::run_bounded(runtime, race(&runtime, store, publisher, id, outcomes));
    const int won = outcomes->won, busy = outcomes->busy;

    EXPECT_EQ(won, 1) << id;
    EXPECT_EQ(busy, 1) << id;
    EXPECT_EQ(
        testing::run_bounded(
            runtime, store->list_entries(control::keys::session_message_prefix(kNs, kAgent, id)))
            .size(),
        1u)
        << id;
  }
  // One event per session over all rounds: the losers published nothing.
  EXPECT_EQ(publisher->payloads(control::topics::kSessionDispatchTopic).size(),
            static_cast<std::size_t>(kSessions));
}

}  // namespace
}  // namespace kovra::sessions
