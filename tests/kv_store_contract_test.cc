// The contract of KeyValueStore, run unchanged against every backend: each backend adds one
// StoreBackend to `backends()` below and gets the whole suite.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "control/keys/resource_key.h"
#include "control/kv/identifiers.h"
#include "control/kv/postgres/connection.h"
#include "control/kv/postgres/postgres_store.h"
#include "control/kv/sqlite/database.h"
#include "control/kv/sqlite/sqlite_store.h"
#include "control/kv/sqlite/test_support.h"
#include "control/kv/store.h"
#include "testing/async.h"
#include "testing/captured_log.h"
#include "testing/fake_store.h"
#include "testing/postgres.h"
#include "util/error.h"
#include "util/runtime.h"
#include "util/task.h"

namespace kovra::control::kv {
namespace {

namespace asio = boost::asio;
using keys::ResourceKey;
using keys::ResourceList;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::run_bounded;

// Runs one suite of checks through the KeyValueStore interface against an in-memory fake, SQLite
// and PostgreSQL. backends() supplies the parameters, SetUp has the chosen backend build a fresh
// harness, and the fixture's helpers run each store coroutine to its end, so that tests read as
// plain calls. Tests of failures call break_table() first and then expect errors from the
// operations that reach the store. The concurrency tests spawn tasks on the runtime's loops and
// join them before looking at results.
constexpr const char* kTable = "kovra_kv_store";
// Number of concurrent callers in the race tests. They are dealt out over the loops by index
// modulo the loop count, so changing it changes the load but not the expectations, which are
// computed from it.
constexpr int kRacers = 16;

// One store under test, fresh and empty, for one test.
class StoreHarness {
 public:
  // The fixture deletes harnesses through this base class, so the destructor has to be virtual for
  // the database and directory to be cleaned up.
  virtual ~StoreHarness() = default;
  virtual std::shared_ptr<KeyValueStore> store() = 0;
  // Drops the store's table behind its back, so that every later operation fails inside the
  // database.
  virtual void break_table() = 0;
};

// A backend of the suite. `make` builds a harness on `runtime` into `out`; it may skip the test
// instead (GTEST_SKIP, KOVRA_POSTGRES_URL_OR_SKIP), leaving `out` empty.
struct StoreBackend {
  // Also becomes the last part of the test name, so it must be unique among the backends and hold
  // only characters GoogleTest accepts there.
  const char* name;
  // Returns nothing and fills `out` because the skip macros leave the function with a plain
  // return, which a function with a result could not allow.
  void (*make)(util::Runtime& runtime, std::unique_ptr<StoreHarness>& out);
  // The store's span names: "SqliteKvStore", "sqlite". Null for a store without spans.
  const char* store_type = nullptr;
  // Read by the tracing test once it has seen a store_type, so a backend that sets the one must
  // set this and db_system as well.
  const char* pool_prefix = nullptr;  // the pool fields' prefix, "sqlite" or "postgres"
  // The expected "db.system" value. It is separate from the pool prefix because they can differ:
  // "postgresql" against "postgres".
  const char* db_system = nullptr;
};

// GoogleTest finds this by its name and argument type and prints the backend's name in place of
// the raw bytes of the struct.
void PrintTo(const StoreBackend& backend, std::ostream* out) { *out << backend.name; }

// --- The in-memory fake of testing/fake_store.h, which other subsystems test against ---

class FakeHarness final : public StoreHarness {
 public:
  std::shared_ptr<KeyValueStore> store() override { return store_; }
  // There is no table to drop here, so the fake is told to fail its operations with a text like
  // the one SQLite gives.
  void break_table() override { store_->fail_with("no such table: kovra_kv_store"); }

 private:
  std::shared_ptr<testing::FakeStore> store_ = std::make_shared<testing::FakeStore>();
};

// The runtime goes unused; the parameter is there to fit the type of StoreBackend::make.
void make_fake(util::Runtime&, std::unique_ptr<StoreHarness>& out) {
  out = std::make_unique<FakeHarness>();
}

// --- SQLite ---

class SqliteHarness final : public StoreHarness {
 public:
  // Initialisation follows the order of the declarations: the directory exists before the path is
  // made from it, and the path before the store opens its file.
  explicit SqliteHarness(util::Runtime& runtime)
      : path_(dir_.path() / "kv.sqlite"),
        store_(run_bounded(
            runtime, sqlite::SqliteKvStore::create(runtime, sqlite_url_for_path(path_), kTable))) {}

  std::shared_ptr<KeyValueStore> store() override { return store_; }

  // Works through a connection of its own to the same file, while the store keeps its connections
  // open and learns nothing of the change.
  void break_table() override {
    sqlite::Database database(path_.string(), sqlite::Database::Mode::kReadWrite);
    // Lets the DROP wait for a lock still held by the store's connections, instead of failing at
    // once.
    database.set_busy_timeout(5000);
    database.execute(std::string("DROP TABLE ") + kTable);
  }

 private:
  // Declared ahead of the store, so that the store is released before the directory is removed.
  sqlite::testing::TempDir dir_;
  std::filesystem::path path_;
  std::shared_ptr<KeyValueStore> store_;
};

void make_sqlite(util::Runtime& runtime, std::unique_ptr<StoreHarness>& out) {
  out = std::make_unique<SqliteHarness>(runtime);
}

// --- PostgreSQL ---

class PostgresHarness final : public StoreHarness {
 public:
  // `server_url` is where the test database is made; the store then connects to the URL of that
  // database, so tests do not see each other's rows.
  PostgresHarness(util::Runtime& runtime, const std::string& server_url)
      : database_(server_url),
        store_(run_bounded(runtime,
                           postgres::PostgresKvStore::create(runtime, database_.url(), kTable))) {}

  std::shared_ptr<KeyValueStore> store() override { return store_; }

  // As with SQLite, the table goes through a separate connection, so the store's pool stays open
  // and its next statement is the one to fail.
  void break_table() override {
    postgres::PgConnection connection(database_.url());
    connection.execute(std::string("DROP TABLE ") + kTable);
  }

 private:
  testing::TestDatabase database_;  // declared first: it must outlive the store's connections
  std::shared_ptr<KeyValueStore> store_;
};

void make_postgres(util::Runtime& runtime, std::unique_ptr<StoreHarness>& out) {
  // When no server is configured this returns from here alone, with `out` still empty. SetUp
  // therefore has to check for the skip itself.
  KOVRA_POSTGRES_URL_OR_SKIP(url);
  out = std::make_unique<PostgresHarness>(runtime, url);
}

// The fake gives no span names, and the tracing test takes that null as its sign to skip. A new
// backend gets the other tests by being listed here.
std::vector<StoreBackend> backends() {
  return {
      {"Fake", &make_fake},
      {"Sqlite", &make_sqlite, "SqliteKvStore", "sqlite", "sqlite"},
      {"Postgres", &make_postgres, "PostgresKvStore", "postgres", "postgresql"},
  };
}

// The suite.

class KvStoreContract : public ::testing::TestWithParam<StoreBackend> {
 protected:
  void SetUp() override {
    GetParam().make(runtime_, harness_);
    // A skip or fatal failure inside `make` ends that function but not this one. Without the
    // check, a skipped backend would go on to fail the assertion below.
    if (IsSkipped() || HasFatalFailure()) return;
    // An empty harness without a skip is a mistake in the backend's maker and ends the test before
    // it is dereferenced.
    ASSERT_NE(harness_, nullptr);
    store_ = harness_->store();
  }

  // Blocks the test until the coroutine ends and returns its result. An exception from the
  // coroutine comes out of this call, which the error tests depend on.
  template <typename T>
  T run(asio::awaitable<T> body) {
    return run_bounded(runtime_, std::move(body));
  }

  std::optional<std::string> get(const ResourceKey& key) { return run(store_->get(key)); }
  void set(const ResourceKey& key, std::string value) { run(store_->set(key, std::move(value))); }
  // An `expected` of nullopt means "write only if there is no row"; an empty text is a value to
  // compare like any other.
  bool cas(const ResourceKey& key, std::optional<std::string> expected, std::string value) {
    return run(store_->compare_and_swap(key, std::move(expected), std::move(value)));
  }
  void remove(const ResourceKey& key) { run(store_->remove(key)); }
  std::vector<ResourceKey> keys(const ResourceList& list) { return run(store_->list_keys(list)); }
  std::vector<Entry> entries(const ResourceList& list) { return run(store_->list_entries(list)); }
  // The entries visit_entries hands over, copied as they come; at most `wanted` of them, the
  // listing stopped after the last.
  std::vector<Entry> visited(const ResourceList& list, std::size_t wanted = SIZE_MAX) {
    std::vector<Entry> seen;
    // The visitor writes to a local by reference. That holds because run() does not return before
    // the listing has ended.
    run(store_->visit_entries(list, [&](const ResourceKey& key, std::string_view value) {
      // Key and value are copied, so the result does not depend on the store's buffers once the
      // visitor has returned.
      seen.emplace_back(key, std::string(value));
      // The entry is added before the count is tested, so `wanted` = 2 stops the listing after the
      // second entry. A `wanted` of 0 would still take one.
      return seen.size() < wanted;
    }));
    return seen;
  }
  // The entries visit_entries_page hands over, as visited() does.
  std::vector<Entry> visited_page(const ResourceList& list, std::optional<std::string> before,
                                  std::uint64_t limit, std::size_t wanted = SIZE_MAX) {
    std::vector<Entry> seen;
    run(store_->visit_entries_page(list, std::move(before), limit,
                                   [&](const ResourceKey& key, std::string_view value) {
                                     seen.emplace_back(key, std::string(value));
                                     return seen.size() < wanted;
                                   }));
    return seen;
  }
  std::vector<std::string> page(const ResourceList& list, std::optional<std::string> before,
                                std::uint64_t limit) {
    // Only names are kept, as the tests that page compare children of one parent and kind.
    return names(run(store_->list_keys_page(list, std::move(before), limit)));
  }

  static std::vector<std::string> names(const std::vector<ResourceKey>& keys) {
    std::vector<std::string> out;
    for (const auto& key : keys) out.push_back(key.name);
    return out;
  }

  // Declared first: the store's pool must go before the runtime that serves it.
  util::Runtime runtime_{util::RuntimeOptions{.threads = 4}};
  // Released after store_ and before the runtime: the harness still holds its own reference to the
  // store, and whatever that store needs to shut down is then still there.
  std::unique_ptr<StoreHarness> harness_;
  std::shared_ptr<KeyValueStore> store_;
};

// Each value overwrites the one before it under the same key, so this checks replacement as well
// as the exact bytes.
TEST_P(KvStoreContract, PointOperationsKeepTheBytesExactly) {
  const ResourceKey key = keys::agent("default", "bot");
  EXPECT_EQ(get(key), std::nullopt);

  const std::string values[] = {
      std::string(""),                 // an empty value is a value
      std::string("\0", 1),            // a single NUL byte
      std::string("a\0b\xff\xfe", 5),  // NULs and bytes that are not UTF-8
      std::string(200'000, '\x80'),    // large
      std::string("plain text"),
  };
  for (const std::string& value : values) {
    // The trace shows the size, because the values themselves hold NULs or are too long to print.
    SCOPED_TRACE(value.size());
    set(key, value);
    const auto read = get(key);
    // Tells a missing row from a stored empty value, and guards the dereference that follows.
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, value);
  }

  remove(key);
  EXPECT_EQ(get(key), std::nullopt);
  remove(key);  // deleting a missing key succeeds
  EXPECT_EQ(get(key), std::nullopt);
}

TEST_P(KvStoreContract, KeysThatDifferInOneFieldAreDifferentRows) {
  const std::vector<ResourceKey> distinct = {
      {"default", "", "Agent", "bot"},        {"team", "", "Agent", "bot"},
      {"default", "Agent/x", "Agent", "bot"}, {"default", "", "Schedule", "bot"},
      {"default", "", "Agent", "Bot"},        {"Default", "", "Agent", "bot"},
      {"default", "", "Agent", "bot "},       {"", "", "", ""},
  };
  // All rows are written before the first one is read, so keys that collide are noticed. If case
  // were ignored in names, "Bot" (4) would overwrite "bot" (0), and reading key 0 would give "4".
  for (std::size_t i = 0; i < distinct.size(); ++i) set(distinct[i], std::to_string(i));
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    EXPECT_EQ(get(distinct[i]), std::to_string(i)) << distinct[i];
  }
}

TEST_P(KvStoreContract, CompareAndSwapComparesTheStoredBytes) {
  // `wrote` is the expected result of the swap. It also decides what the row must hold afterwards:
  // the new value, or whatever was there before.
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // nullopt: no row
    std::optional<std::string> expected;
    std::string new_value;
    bool wrote;
  };
  const Case cases[] = {
      {"absent, insert if absent", std::nullopt, std::nullopt, "new", true},
      {"present, insert if absent", "v1", std::nullopt, "new", false},
      {"present, equal", "v1", "v1", "new", true},
      {"present, one byte more", "v1", "v1x", "new", false},
      {"present, one byte less", "v1", "v", "new", false},
      {"present, one byte differs", "v1", "v2", "new", false},
      {"absent, expected given", std::nullopt, "v1", "new", false},
      {"unchanged bytes still count as written", "v1", "v1", "v1", true},
      {"empty matches empty", "", "", "new", true},
      {"empty does not match a value", "x", "", "new", false},
      {"a value does not match empty", "", "x", "new", false},
      {"binary values", std::string("\0\xff", 2), std::string("\0\xff", 2), "new", true},
      {"writes an empty value", "v1", "v1", "", true},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new key, s0, s1 and so on, so that no row is left over from the case before
    // it.
    const ResourceKey key = keys::session("default", "bot", "s" + std::to_string(i++));
    // Without a stored value the row is simply not written, which is how the cases for an absent
    // key begin.
    if (c.stored) set(key, *c.stored);
    EXPECT_EQ(cas(key, c.expected, c.new_value), c.wrote);
    // A refused swap must leave no trace. In "absent, expected given" the result is false and
    // there must still be no row.
    EXPECT_EQ(get(key), c.wrote ? std::optional<std::string>(c.new_value) : c.stored);
  }
}

// The primitive under every optimistic lock of the node: of many concurrent writers against
// the same old value (or against absence), exactly one wins and its value is the one stored.
TEST_P(KvStoreContract, ConcurrentCompareAndSwapHasExactlyOneWinner) {
  // Two keys for the two forms of the race: this one gets a row before it starts, while `inserted`
  // stays absent so that callers compete to create it.
  const ResourceKey replaced = keys::session("default", "bot", "locked");
  const ResourceKey inserted = keys::session("default", "bot", "created");
  set(replaced, "IDLE");

  for (const bool with_expected : {true, false}) {
    SCOPED_TRACE(with_expected ? "with an expected value" : "insert if absent");
    const ResourceKey& key = with_expected ? replaced : inserted;
    // Takes what it needs as parameters, which are copied into the coroutine's frame. The inner
    // lambda depends on this: its object ends with each pass of the loop while its coroutine may
    // still be running, so captures would dangle.
    auto race = [](std::shared_ptr<KeyValueStore> store, ResourceKey key,
                   std::optional<std::string> expected,
                   util::Runtime& runtime) -> asio::awaitable<std::vector<bool>> {
      // Each caller writes its own element from whichever thread it runs on. A plain vector<bool>
      // packs neighbours into shared bits, and such writes would race. The size is fixed here
      // because atomics cannot be moved by a growing vector.
      auto wins = std::make_shared<std::vector<std::atomic<bool>>>(kRacers);
      std::vector<util::Task> callers;
      for (int i = 0; i < kRacers; ++i) {
        auto caller =
            [](std::shared_ptr<KeyValueStore> store, ResourceKey key,
               std::optional<std::string> expected, int i,
               std::shared_ptr<std::vector<std::atomic<bool>>> wins) -> asio::awaitable<void> {
          (*wins)[i] =
              co_await store->compare_and_swap(key, expected, "caller " + std::to_string(i));
        };
        // All callers are started before the first is joined, so their swaps can overlap.
        callers.push_back(runtime.spawn(caller(store, key, expected, i, wins)));
      }
      for (auto& caller : callers) {
        // join() hands a task's failure back as a value, so it has to be rethrown for the test to
        // fail with the original error.
        if (auto error = co_await caller.join()) std::rethrow_exception(error);
      }
      std::vector<bool> out;
      for (auto& win : *wins) out.push_back(win.load());
      co_return out;
    };
    const auto wins = run(race(
        store_, key, with_expected ? std::optional<std::string>("IDLE") : std::nullopt, runtime_));
    // Fatal, because the index of the winner worked out next means nothing unless there is exactly
    // one.
    ASSERT_EQ(std::count(wins.begin(), wins.end(), true), 1);
    // The position of the win is the number of the caller, and so names the text that must be
    // stored: a win at index 3 means "caller 3".
    const auto winner = std::find(wins.begin(), wins.end(), true) - wins.begin();
    EXPECT_EQ(get(key), "caller " + std::to_string(winner));
  }
}

// Successful increments per caller. With 16 callers the counter has to end at 16 * 15 = 240.
constexpr int kIncrements = 15;

// kIncrements increments of the decimal counter under `key` by read and compare-and-swap,
// retrying when another caller got in first; counts its successful swaps in `swaps`.
asio::awaitable<void> increment(std::shared_ptr<KeyValueStore> store, ResourceKey key,
                                std::shared_ptr<std::atomic<int>> swaps) {
  // `done` moves on only after a successful swap, while `attempts` counts each pass, so a lost
  // race is retried without being counted as an increment.
  for (int done = 0, attempts = 0; done < kIncrements; ++attempts) {
    // An upper bound of 100 * 15 * 16 = 24000 retries. A store that keeps refusing swaps ends the
    // test with an error instead of a loop without end.
    if (attempts > 100 * kIncrements * kRacers) throw Error("the increments never got through");
    const std::optional<std::string> seen = co_await store->get(key);
    if (!seen) throw Error("the counter is gone");
    // The bytes just read are the expected value, so the swap is refused if another caller has
    // changed the counter since. Reading "7" leads to a write of "8" only while "7" is still
    // stored.
    if (co_await store->compare_and_swap(key, seen, std::to_string(std::stoi(*seen) + 1))) {
      ++done;
      // Shared by all callers across the loops, hence atomic. It counts the swaps that the store
      // reported as done.
      ++*swaps;
    }
  }
}

// Callers on every loop increment one counter: no increment is lost and none counts twice.
TEST_P(KvStoreContract, CompareAndSwapStaysExactUnderCallersOnEveryLoop) {
  // The counter has to exist before the callers start, since increment() treats a missing row as
  // an error.
  const ResourceKey counter = keys::session("default", "bot", "counter");
  set(counter, "0");
  auto swaps = std::make_shared<std::atomic<int>>(0);
  std::vector<util::Task> callers;
  for (int i = 0; i < kRacers; ++i) {
    // Spreads the callers over the loops by index, so that swaps arrive from different threads as
    // well as from several coroutines on one.
    callers.push_back(util::spawn(runtime_.loop_executor(i % runtime_.loop_count()),
                                  increment(store_, counter, swaps)));
  }
  for (util::Task& caller : callers) {
    if (auto error = run(caller.join())) std::rethrow_exception(error);
  }
  // The two checks belong together. The first says that each caller finished its increments; the
  // second that none of the reported swaps was overwritten, which would leave the counter below
  // 240.
  EXPECT_EQ(swaps->load(), kRacers * kIncrements);
  EXPECT_EQ(get(counter), std::to_string(kRacers * kIncrements));
}

// One step of a writer on a key of its own: the write, and what a read shows afterwards.
struct WriterStep {
  // Any text other than "cas" and "set" is run as a removal, so a misspelt step would delete the
  // row.
  const char* write;  // "cas" (with `expected`), "set" or "delete"
  std::optional<std::string> expected;
  std::string value;
  // The expected result of a swap. Steps that set or delete report no result and must say true
  // here, the value run_writer_steps assumes for them.
  bool wrote;
  std::optional<std::string> after;
};

// The steps build on each other and must stay in order. A row is inserted as "a", survives two
// refused swaps, becomes "b", "c" and then empty, and is deleted. The swap expecting "" is then
// refused, because an absent row is not an empty value, and the last step inserts it again.
const WriterStep kWriterSteps[] = {
    {"cas", std::nullopt, "a", true, "a"},  {"cas", std::nullopt, "b", false, "a"},
    {"cas", "zz", "c", false, "a"},         {"cas", "a", "b", true, "b"},
    {"set", std::nullopt, "c", true, "c"},  {"cas", "c", "", true, ""},
    {"delete", std::nullopt, "", true, {}}, {"cas", "", "d", false, {}},
    {"cas", std::nullopt, "e", true, "e"},
};

std::string describe(const WriterStep& step, bool wrote, const std::optional<std::string>& seen) {
  return fmt::format("{} {}: {} -> {}", step.write, step.value, wrote, seen.value_or("<none>"));
}

// Puts the value read into `out`, because joining the task that runs this gives back an error but
// no result. The shared pointers keep store and holder alive while the read runs on another loop.
asio::awaitable<void> read_into(std::shared_ptr<KeyValueStore> store, ResourceKey key,
                                std::shared_ptr<std::optional<std::string>> out) {
  *out = co_await store->get(key);
}

// Runs kWriterSteps on `key`, reading after each write on `other_loop`.
asio::awaitable<void> run_writer_steps(std::shared_ptr<KeyValueStore> store, ResourceKey key,
                                       asio::any_io_executor other_loop,
                                       std::shared_ptr<std::vector<std::string>> trace) {
  for (const WriterStep& step : kWriterSteps) {
    // Stays true for steps that set or delete, as the table expects.
    bool wrote = true;
    // Wrapped in string_view to compare the text; comparing the `const char*` values would compare
    // addresses.
    if (std::string_view(step.write) == "cas") {
      wrote = co_await store->compare_and_swap(key, step.expected, step.value);
    } else if (std::string_view(step.write) == "set") {
      co_await store->set(key, step.value);
    } else {
      co_await store->remove(key);
    }
    auto seen = std::make_shared<std::optional<std::string>>();
    // The read is joined before the next write starts. Its result therefore depends on the writes
    // so far and not on timing, and each step has one correct outcome.
    if (auto error = co_await util::spawn(other_loop, read_into(store, key, seen)).join()) {
      std::rethrow_exception(error);
    }
    trace->push_back(describe(step, wrote, *seen));
  }
}

// Concurrent writers on every loop each get the outcome of their own write, and a read that
// starts on another loop once a write has returned sees that write.
TEST_P(KvStoreContract, ConcurrentWritersGetTheirOwnOutcomesAndReadsSeeThem) {
  // One expected trace serves all writers: each has a key of its own, so the others must not
  // influence what it sees.
  std::vector<std::string> expected;
  for (const WriterStep& step : kWriterSteps) {
    expected.push_back(describe(step, step.wrote, step.after));
  }
  std::vector<std::shared_ptr<std::vector<std::string>>> traces;
  std::vector<util::Task> writers;
  const std::size_t loops = runtime_.loop_count();
  for (int i = 0; i < kRacers; ++i) {
    traces.push_back(std::make_shared<std::vector<std::string>>());
    // Writer i runs on loop i modulo the loop count and its reads on the next one. With four
    // loops, writer 3 writes on loop 3 and reads on loop 0. With a single loop both would be the
    // same.
    writers.push_back(util::spawn(
        runtime_.loop_executor(i % loops),
        run_writer_steps(store_, keys::session("default", "bot", "writer-" + std::to_string(i)),
                         runtime_.loop_executor((i + 1) % loops), traces.back())));
  }
  for (int i = 0; i < kRacers; ++i) {
    SCOPED_TRACE(i);
    // A trace is read only after its writer has been joined, so nothing is still adding to it.
    if (auto error = run(writers[i].join())) std::rethrow_exception(error);
    EXPECT_EQ(*traces[i], expected);
  }
}

// Removal acts on one row and does not cascade: a session and its message stay readable after
// their agent is gone.
TEST_P(KvStoreContract, RemoveLeavesTheChildrenOfAKey) {
  const ResourceKey agent = keys::agent("default", "bot");
  const ResourceKey session = keys::session("default", "bot", "s1");
  const ResourceKey message = keys::session_message("default", "bot", "s1", "m1");
  set(agent, "a");
  set(session, "s");
  set(message, "m");
  remove(agent);
  EXPECT_EQ(get(agent), std::nullopt);
  EXPECT_EQ(get(session), "s");
  EXPECT_EQ(get(message), "m");
}

TEST_P(KvStoreContract, ListingOrdersByKindThenNameInByteOrder) {
  set({"default", "Agent/bot", "Session", "b"}, "");
  set({"default", "Agent/bot", "Memory", "z"}, "");
  set({"default", "Agent/bot", "Session", "a"}, "");
  EXPECT_THAT(keys({"default", "Agent/bot", std::nullopt}),
              ElementsAre(ResourceKey{"default", "Agent/bot", "Memory", "z"},
                          ResourceKey{"default", "Agent/bot", "Session", "a"},
                          ResourceKey{"default", "Agent/bot", "Session", "b"}));

  // The names show plain byte order: "10" comes before "9" because "1" < "9", capitals before "_"
  // and small letters, and the two-byte UTF-8 name last. A database that sorts by language rules
  // would order them differently.
  for (const char* name : {"a", "B", "9", "10", "\xc3\xa9", "_", "Z"}) {
    set(keys::agent("order", name), name);
  }
  EXPECT_THAT(names(keys({"order", "", "Agent"})),
              ElementsAre("10", "9", "B", "Z", "_", "a", "\xc3\xa9"));
}

TEST_P(KvStoreContract, ListingHoldsTheDirectChildrenOfOneParentOnly) {
  // Listed here in the order of their names within a kind; the expectations below pick them by
  // index.
  const ResourceKey members[] = {
      keys::session("team", "bot", "s1"),
      keys::session("team", "bot", "s2"),
      {"team", "Agent/bot", "Memory", "notes"},
  };
  // Each of these differs from a direct child in one respect. The last one is a child after all,
  // with an empty kind, so it must appear when no kind is given and stay out when "Session" is
  // asked for.
  const ResourceKey others[] = {
      keys::session_message("team", "bot", "s1", "m1"),  // a grandchild
      keys::session("team", "other", "s1"),              // another parent
      keys::session("team:dev", "bot", "s1"),            // a child namespace
      keys::session("tea", "bot", "s1"),                 // a namespace that is a prefix
      keys::agent("team", "bot"),                        // the parent itself
      {"team", "", "Session", "s1"},                     // top level
      {"team", "Agent/bot", "", "blank-kind"},           // the empty kind
  };
  for (const auto& key : members) set(key, key.name);
  for (const auto& key : others) set(key, "other");

  // The empty kind sorts ahead of "Memory" and "Session", so the blank-kind row comes first.
  EXPECT_THAT(
      keys({"team", "Agent/bot", std::nullopt}),
      ElementsAre(ResourceKey{"team", "Agent/bot", "", "blank-kind"},
                  ResourceKey{"team", "Agent/bot", "Memory", "notes"}, members[0], members[1]));
  EXPECT_THAT(keys({"team", "Agent/bot", "Session"}), ElementsAre(members[0], members[1]));
  // A present but empty kind selects the empty kind, not every kind.
  EXPECT_THAT(names(keys({"team", "Agent/bot", ""})), ElementsAre("blank-kind"));
  // The empty path lists top-level keys only.
  EXPECT_THAT(keys({"team", "", std::nullopt}),
              ElementsAre(keys::agent("team", "bot"), ResourceKey{"team", "", "Session", "s1"}));
  // A namespace without rows gives an empty list and not an error; so does a kind without rows.
  EXPECT_THAT(keys({"nobody", "", std::nullopt}), ::testing::IsEmpty());
  EXPECT_THAT(keys({"team", "Agent/bot", "Schedule"}), ::testing::IsEmpty());
}

TEST_P(KvStoreContract, EntryListingsCarryTheValues) {
  const ResourceList list = keys::session_message_prefix("default", "bot", "s1");
  // Written in ascending order of names, the order a full listing returns. One value is empty and
  // one holds a NUL, so a listing that cut values at a NUL would be noticed.
  const std::vector<Entry> stored = {
      {keys::session_message("default", "bot", "s1", "m1"), ""},
      {keys::session_message("default", "bot", "s1", "m2"), std::string("\0\x01\xff", 3)},
      {keys::session_message("default", "bot", "s1", "m3"), "third"},
  };
  for (const auto& entry : stored) set(entry.key, entry.value);
  set(keys::session_message("default", "bot", "s2", "m1"), "elsewhere");

  EXPECT_THAT(entries(list), ElementsAreArray(stored));
  // Pages run the other way from full listings: the highest name comes first.
  EXPECT_THAT(run(store_->list_entries_page(list, std::nullopt, 10)),
              ElementsAre(stored[2], stored[1], stored[0]));
  // The cursor itself is left out. Below "m3" come "m2" and "m1", and a limit of 1 keeps "m2".
  EXPECT_THAT(run(store_->list_entries_page(list, "m3", 1)), ElementsAre(stored[1]));
  EXPECT_THAT(entries({"default", "Agent/bot/Session/none", std::nullopt}), ::testing::IsEmpty());

  // Visited, the same entries in the same order, with a kind or without; a visitor that has
  // seen enough ends the listing.
  EXPECT_THAT(visited(list), ElementsAreArray(stored));
  EXPECT_THAT(visited({list.ns, list.path, std::nullopt}), ElementsAreArray(stored));
  EXPECT_THAT(visited(list, 2), ElementsAre(stored[0], stored[1]));
  EXPECT_THAT(visited({"default", "Agent/bot/Session/none", std::nullopt}), ::testing::IsEmpty());
  // Pages visited: the entries of list_entries_page in the same order.
  EXPECT_THAT(visited_page(list, std::nullopt, 10), ElementsAre(stored[2], stored[1], stored[0]));
  EXPECT_THAT(visited_page(list, "m3", 1), ElementsAre(stored[1]));
  // The visitor stops after two entries although the page could hold ten, so both the limit and
  // the visitor can end a page.
  EXPECT_THAT(visited_page(list, std::nullopt, 10, 2), ElementsAre(stored[2], stored[1]));
  // A visitor's own failure comes out of the call, and the store serves the next one.
  EXPECT_THROW(run(store_->visit_entries(
                   list, [](const ResourceKey&, std::string_view) -> bool { throw Error("no"); })),
               Error);
  // A second full listing after the exception shows that the failed visit left the store able to
  // answer.
  EXPECT_THAT(visited(list), ElementsAreArray(stored));
}

TEST_P(KvStoreContract, PagesRunDownwardsStrictlyBelowTheCursor) {
  const ResourceList list = keys::session_message_prefix("default", "bot", "s1");
  for (const char* name : {"m1", "m2", "m3", "m4", "m5"}) {
    set(keys::session_message("default", "bot", "s1", name), name);
  }
  // Noise that no page may show: another kind, a grandchild, another session, a child namespace.
  set({"default", list.path, "SessionStep", "m9"}, "");
  set({"default", list.path + "/SessionMessage/m3", "SessionMessage", "m9"}, "");
  set(keys::session_message("default", "bot", "s2", "m9"), "");
  set(keys::session_message("default:dev", "bot", "s1", "m9"), "");

  // `before` is an exclusive upper bound on the names, with nullopt for the first page. `names` is
  // the expected page, from the highest name down.
  struct Case {
    std::optional<std::string> before;
    std::uint64_t limit;
    std::vector<std::string> names;
  };
  // "m35" sorts between "m3" and "m4", so the page below it starts at "m3": a cursor is compared
  // as text and need not exist. The largest 64-bit limit must act as no limit at all, rather than
  // turn negative in a signed parameter.
  const Case cases[] = {
      {std::nullopt, 2, {"m5", "m4"}},
      {"m4", 2, {"m3", "m2"}},
      {"m2", 2, {"m1"}},  // shorter than the limit: the last page
      {"m1", 2, {}},
      {"m35", 2, {"m3", "m2"}},  // a cursor that is no child's name
      {"", 10, {}},              // a present empty cursor: nothing sorts below it
      {std::nullopt, 1, {"m5"}},
      {std::nullopt, 5, {"m5", "m4", "m3", "m2", "m1"}},
      {std::nullopt, UINT64_MAX, {"m5", "m4", "m3", "m2", "m1"}},
      {"zzz", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << (c.before ? "'" + *c.before + "'" : "no cursor") << " limit " << c.limit);
    // The listing of keys and the visited page are held to the same names, so the two cannot drift
    // apart.
    EXPECT_EQ(page(list, c.before, c.limit), c.names);
    std::vector<std::string> visited_names;
    for (const Entry& entry : visited_page(list, c.before, c.limit)) {
      // Each child was stored with its own name as the value, so this notices a value paired with
      // the wrong key.
      EXPECT_EQ(entry.value, entry.key.name);
      visited_names.push_back(entry.key.name);
    }
    EXPECT_EQ(visited_names, c.names);
  }

  // When the last children fill a page exactly, the next page is empty.
  EXPECT_THAT(page(list, "m3", 2), ElementsAre("m2", "m1"));
  // The page before it ended with "m1" and was full, so a caller cannot tell from its length that
  // it was the last one; an empty page has to settle that.
  EXPECT_THAT(page(list, "m1", 2), ::testing::IsEmpty());
}

TEST_P(KvStoreContract, PagingVisitsEveryChildOnce) {
  const ResourceList list{"default", "Channel/general", "ChannelMessage"};
  std::vector<std::string> stored;
  for (int i = 0; i < 23; ++i) {
    // The numbers are padded to three digits, 000 to 022, so that byte order and numeric order
    // agree. Unpadded, "10" would sort before "9".
    stored.push_back(fmt::format("{:03}", i));
    set({"default", "Channel/general", "ChannelMessage", stored.back()}, "");
  }
  std::vector<std::string> seen;
  std::optional<std::string> cursor;
  // 23 children in pages of five take five pages: 5, 5, 5, 5 and 3. The bound of ten ends the loop
  // if a cursor fails to move on, and the comparison below then fails.
  for (int pages = 0; pages < 10; ++pages) {
    const auto names = page(list, cursor, 5);
    seen.insert(seen.end(), names.begin(), names.end());
    // A page shorter than the limit means there are no more children, so no further request is
    // made.
    if (names.size() < 5) break;
    // The last name of a page is its lowest. As the next page starts strictly below it, no child
    // is repeated or skipped.
    cursor = names.back();
  }
  // The pages ran from the highest name down, so the stored names are turned round before
  // comparing.
  std::reverse(stored.begin(), stored.end());
  EXPECT_EQ(seen, stored);
}

TEST_P(KvStoreContract, PagingChecksItsArgumentsBeforeTheDatabase) {
  const ResourceList without_kind{"default", "", std::nullopt};
  set(keys::agent("default", "bot"), "");
  // With the table gone, any call that reached the database would fail with an error of the
  // database. This makes the order of the checks visible.
  harness_->break_table();
  // limit 0 comes first: an empty page, even without a kind and with the table gone.
  EXPECT_THAT(run(store_->list_keys_page(without_kind, std::nullopt, 0)), ::testing::IsEmpty());
  EXPECT_THAT(run(store_->list_entries_page(without_kind, "x", 0)), ::testing::IsEmpty());
  EXPECT_THAT(visited_page(without_kind, "x", 0), ::testing::IsEmpty());
  // The three forms of a paged listing must refuse a missing kind in the same way, so each is
  // tried with the same arguments.
  for (const int operation : {0, 1, 2}) {
    try {
      if (operation == 0) {
        run(store_->list_keys_page(without_kind, std::nullopt, 1));
      } else if (operation == 1) {
        run(store_->list_entries_page(without_kind, std::nullopt, 1));
      } else {
        visited_page(without_kind, std::nullopt, 1);
      }
      ADD_FAILURE() << "expected an error";
    } catch (const Error& error) {
      // The exact text proves that the refusal comes from the argument check and not from the
      // dropped table.
      EXPECT_EQ(error.message(), kPagedListingNeedsKind);
      EXPECT_TRUE(error.causes().empty());
    }
  }
}

// Names, namespaces and kinds only ever travel as bound parameters.
TEST_P(KvStoreContract, KeyTextsAreDataNotSql) {
  // Each text serves as namespace, path, kind and name at once. The list holds quotes, an attempt
  // to drop the table, the placeholder forms "?1" and "$1", a keyword and the LIKE wildcards.
  const std::string hostile[] = {
      "it's", "\"quoted\"", "100%",   "a/b", "'; DROP TABLE kovra_kv_store; --",
      "?1",   "$1",         "select", "%",   "_",
  };
  // Everything is stored before anything is read, so a text that damaged the table or matched
  // another row would show in the checks that follow.
  for (const std::string& text : hostile) set({text, text, text, text}, text);
  for (const std::string& text : hostile) {
    EXPECT_EQ(get({text, text, text, text}), text);
    EXPECT_THAT(keys({text, text, text}), ElementsAre(ResourceKey{text, text, text, text}));
    EXPECT_THAT(page({text, text, text}, std::nullopt, 5), ElementsAre(text));
  }
  // LIKE wildcards are not wildcards: "%" and "_" match only themselves.
  EXPECT_THAT(keys({"%", "%", std::nullopt}), ElementsAre(ResourceKey{"%", "%", "%", "%"}));
}

TEST_P(KvStoreContract, DatabaseErrorsReachTheCallerUnwrapped) {
  const ResourceKey key = keys::agent("default", "bot");
  const ResourceList list{"default", "", "Agent"};
  set(key, "v");
  // The row above was stored successfully first, so the errors below come from the missing table
  // and not from a store that never worked.
  harness_->break_table();

  // Runs one operation and expects an Error with a text and no causes. An empty chain means that
  // the store passed on the database's error without wrapping it in one of its own.
  auto expect_error = [](const char* operation, auto&& call) {
    SCOPED_TRACE(operation);
    try {
      call();
      ADD_FAILURE() << "expected an error";
    } catch (const Error& error) {
      EXPECT_FALSE(error.message().empty());
      EXPECT_TRUE(error.causes().empty()) << error.chain_text();
    }
  };
  expect_error("get", [&] { get(key); });
  expect_error("set", [&] { set(key, "w"); });
  expect_error("compare_and_swap", [&] { cas(key, "v", "w"); });
  // The insert form is tried separately from the swap with an expected value, as either could fail
  // in its own way.
  expect_error("compare_and_swap absent", [&] { cas(key, std::nullopt, "w"); });
  expect_error("delete", [&] { remove(key); });
  expect_error("list_keys", [&] { keys(list); });
  expect_error("list_entries", [&] { entries(list); });
  expect_error("visit_entries", [&] { visited(list); });
  expect_error("list_keys_page", [&] { page(list, std::nullopt, 5); });
  expect_error("list_entries_page", [&] { run(store_->list_entries_page(list, "z", 5)); });
  // The pages here name a kind and a limit above 0, so they pass the argument checks and do reach
  // the broken table.
  expect_error("visit_entries_page", [&] { visited_page(list, "z", 5); });
}

// A write in progress when the store closes still completes; every operation after the close
// fails with an error of its own, and closing again changes nothing.
TEST_P(KvStoreContract, ClosingLetsTheWriteInProgressFinishAndRefusesLaterOperations) {
  const ResourceKey key = keys::agent("default", "bot");
  const ResourceList list{"default", "", "Agent"};
  auto write_then_close = [](std::shared_ptr<KeyValueStore> store,
                             ResourceKey key) -> asio::awaitable<void> {
    // The write is spawned on the executor that this coroutine runs on, so it gets its turn when
    // the coroutine yields at the post below.
    const auto executor = co_await asio::this_coro::executor;
    const util::Task write = util::spawn(executor, store->set(key, "v"), "write in progress");
    // The write runs until it waits for the database, then the store closes under it.
    co_await asio::post(executor, asio::use_awaitable);
    // The close is awaited while the write has not been joined yet; joining first would leave
    // nothing in progress to test.
    co_await store->close();
    // Once the store is closed the value cannot be read back through it, so the absence of an
    // error from the write is the evidence that it completed.
    if (auto error = co_await write.join()) std::rethrow_exception(error);
  };
  run(write_then_close(store_, key));

  // Asks for less than the check for database errors does: any Error with a text will do, with or
  // without causes.
  auto expect_refused = [](const char* operation, auto&& call) {
    SCOPED_TRACE(operation);
    try {
      call();
      ADD_FAILURE() << "expected an error";
    } catch (const Error& error) {
      EXPECT_FALSE(error.message().empty());
    }
  };
  expect_refused("get", [&] { get(key); });
  expect_refused("set", [&] { set(key, "w"); });
  expect_refused("compare_and_swap", [&] { cas(key, "v", "w"); });
  expect_refused("delete", [&] { remove(key); });
  expect_refused("list_keys", [&] { keys(list); });
  expect_refused("list_entries", [&] { entries(list); });
  expect_refused("visit_entries", [&] { visited(list); });
  expect_refused("list_keys_page", [&] { page(list, std::nullopt, 5); });
  expect_refused("list_entries_page", [&] { run(store_->list_entries_page(list, "z", 5)); });
  expect_refused("visit_entries_page", [&] { visited_page(list, "z", 5); });
  // The second close has to return normally; an exception would come out of run() and fail the
  // test.
  run(store_->close());
}

// Every operation is traced by its operation span, with an acquire span and a query span inside
// it. Each span declares its fields in one fixed order; the values recorded along the way are
// checked here for each operation, and a failed statement leaves its timing and counts empty.
TEST_P(KvStoreContract, TracesEveryOperationWithAcquireAndQuerySpans) {
  const StoreBackend& backend = GetParam();
  if (backend.store_type == nullptr) GTEST_SKIP() << "this store has no spans";
  // The pool's field names start with the backend's prefix, for example
  // "sqlite.pool.max_connections".
  const std::string pool = backend.pool_prefix + std::string(".pool.");
  const ResourceKey key = keys::agent("default", "bot");
  const ResourceList agents{"default", "", "Agent"};
  const ResourceList everything{"default", "", std::nullopt};

  using Values = std::vector<std::pair<std::string, std::optional<std::string>>>;
  // One traced call and the fields its spans must declare. `operation` is both the end of the
  // span's name and the value of "db.operation"; `kind` is "*" for a listing without a kind.
  struct Case {
    const char* operation;
    // Checks its own result too, so a span is not compared for a call that went wrong unnoticed.
    std::function<void()> call;
    const char* kind;
    std::vector<std::string> operation_fields;  // after the backend's common ones
    std::vector<std::string> query_fields;
    // A nullopt stands for a field that is declared but was given no value, such as the size of a
    // value that was not found.
    Values values;  // expected on both spans where both declare the field
  };
  const std::vector<std::string> read = {"query_elapsed_us", "rows_returned", "value_bytes"};
  const std::vector<std::string> write = {"query_elapsed_us", "rows_affected"};
  const std::vector<std::string> listed = {"query_elapsed_us", "rows_returned"};
  // The cases run in order on a single row and depend on it. "hello" is stored (5 bytes), swapped
  // for "hey!" (4 bytes, the size later listings report) and deleted at the end. The refused swap
  // still reports the size of the value it offered, 1. Visiting entries is expected under the
  // names of the listing calls, so those names appear twice.
  const Case cases[] = {
      {"set",
       [&] { set(key, "hello"); },
       "Agent",
       {"query_elapsed_us", "rows_affected", "value_bytes"},
       write,
       {{"rows_affected", "1"}, {"value_bytes", "5"}}},
      {"get",
       [&] { EXPECT_EQ(get(key), "hello"); },
       "Agent",
       read,
       read,
       {{"rows_returned", "1"}, {"value_bytes", "5"}}},
      {"get",
       [&] { EXPECT_EQ(get(keys::agent("default", "nobody")), std::nullopt); },
       "Agent",
       read,
       read,
       {{"rows_returned", "0"}, {"value_bytes", std::nullopt}}},
      {"compare_and_swap",
       [&] { EXPECT_TRUE(cas(key, "hello", "hey!")); },
       "Agent",
       {"query_elapsed_us", "rows_affected", "expected_present", "value_bytes"},
       write,
       {{"rows_affected", "1"}, {"expected_present", "true"}, {"value_bytes", "4"}}},
      {"compare_and_swap",
       [&] { EXPECT_FALSE(cas(key, std::nullopt, "x")); },
       "Agent",
       {"query_elapsed_us", "rows_affected", "expected_present", "value_bytes"},
       write,
       {{"rows_affected", "0"}, {"expected_present", "false"}, {"value_bytes", "1"}}},
      {"list_keys",
       [&] { EXPECT_EQ(keys(everything).size(), 1u); },
       "*",
       listed,
       listed,
       {{"rows_returned", "1"}}},
      {"list_entries",
       [&] { EXPECT_EQ(entries(agents).size(), 1u); },
       "Agent",
       read,
       read,
       {{"rows_returned", "1"}, {"value_bytes", "4"}}},
      {"list_entries",
       [&] { EXPECT_EQ(visited(agents).size(), 1u); },
       "Agent",
       read,
       read,
       {{"rows_returned", "1"}, {"value_bytes", "4"}}},
      {"list_keys_page",
       [&] { EXPECT_EQ(page(agents, "z", 10).size(), 1u); },
       "Agent",
       {"query_elapsed_us", "rows_returned", "limit"},
       listed,
       {{"rows_returned", "1"}, {"limit", "10"}}},
      {"list_entries_page",
       [&] { EXPECT_EQ(run(store_->list_entries_page(agents, std::nullopt, 7)).size(), 1u); },
       "Agent",
       {"query_elapsed_us", "rows_returned", "value_bytes", "limit"},
       read,
       {{"rows_returned", "1"}, {"value_bytes", "4"}, {"limit", "7"}}},
      // A page visited is traced as the page it lists.
      {"list_entries_page",
       [&] { EXPECT_EQ(visited_page(agents, std::nullopt, 7).size(), 1u); },
       "Agent",
       {"query_elapsed_us", "rows_returned", "value_bytes", "limit"},
       read,
       {{"rows_returned", "1"}, {"value_bytes", "4"}, {"limit", "7"}}},
      {"delete", [&] { remove(key); }, "Agent", write, write, {{"rows_affected", "1"}}},
  };

  // The order matters, since the names are compared as a list: the fields common to the backend
  // first, then those of the operation.
  std::vector<std::string> common = {"db.system", "db.operation", "kovra.kv.table",
                                     "kovra.resource.kind", pool + "max_connections"};
  // This field is expected for SQLite alone and has its place right after the maximum of the pool,
  // so it is added before the pool's counters.
  if (std::string(backend.pool_prefix) == "sqlite") common.push_back("sqlite.busy_timeout_ms");
  for (const char* name : {"size_before", "idle_before", "size_after", "idle_after"}) {
    common.push_back(pool + name);
  }
  common.push_back("pool_wait_us");
  const std::vector<std::string> acquire_fields = {pool + "max_connections", pool + "size_before",
                                                   pool + "idle_before",     pool + "size_after",
                                                   pool + "idle_after",      "pool_wait_us"};

  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    // A new capture for each case, so that the three spans counted below belong to this call
    // alone.
    testing::CapturedLog log("info,kovra::control::kv=debug");
    c.call();
    const auto spans = log.spans();
    // Fatal, because the spans are taken by index right after.
    ASSERT_EQ(spans.size(), 3u);
    // The two inner spans come ahead of the operation that encloses them. std::tie binds
    // references into `spans`, which must therefore outlive these names.
    const auto& [acquire, query, operation] = std::tie(spans[0], spans[1], spans[2]);

    EXPECT_EQ(operation.name, fmt::format("{}.{}", backend.store_type, c.operation));
    std::vector<std::string> declared = common;
    declared.insert(declared.end(), c.operation_fields.begin(), c.operation_fields.end());
    EXPECT_EQ(operation.field_names(), declared);
    EXPECT_EQ(operation.value("db.system"), backend.db_system);
    EXPECT_EQ(operation.value("db.operation"), c.operation);
    EXPECT_EQ(operation.value("kovra.kv.table"), kTable);
    EXPECT_EQ(operation.value("kovra.resource.kind"), c.kind);
    // An id of 0 means no parent: the operation is the outermost span, and the other two must name
    // it as theirs.
    EXPECT_EQ(operation.parent_id, 0u);

    EXPECT_EQ(acquire.name, fmt::format("{}.acquire_connection", backend.store_type));
    EXPECT_EQ(acquire.parent_id, operation.id);
    EXPECT_EQ(acquire.field_names(), acquire_fields);
    EXPECT_EQ(query.name, fmt::format("{}.query", backend.store_type));
    EXPECT_EQ(query.parent_id, operation.id);
    EXPECT_EQ(query.field_names(), c.query_fields);

    for (const std::string& name : acquire_fields) {
      EXPECT_TRUE(acquire.value(name).has_value()) << name;
      // What the acquire span learns about the pool must be repeated on the operation span with
      // the same values.
      EXPECT_EQ(operation.value(name), acquire.value(name)) << name;
    }
    // One call at a time: an idle connection is reused, none is opened.
    const auto count = [&](const std::string& name) {
      // The fallback for a missing value keeps the conversion from throwing; the loop above has
      // already reported the missing field.
      return std::stoull(acquire.value(pool + name).value_or("999"));
    };
    EXPECT_EQ(count("size_after"), count("size_before"));
    // Taking a connection from the pool leaves one fewer idle, while its size stays the same. A
    // pool that opened a new connection would break the check above.
    EXPECT_EQ(count("idle_after") + 1, count("idle_before"));
    EXPECT_TRUE(query.value("query_elapsed_us").has_value());
    EXPECT_EQ(operation.value("query_elapsed_us"), query.value("query_elapsed_us"));
    for (const auto& [name, value] : c.values) {
      EXPECT_EQ(operation.value(name), value) << name;
      const auto names = query.field_names();
      // Some values exist on the operation span alone, such as "limit" and "expected_present", so
      // the query span is checked only for fields it declares.
      if (std::find(names.begin(), names.end(), name) != names.end()) {
        EXPECT_EQ(query.value(name), value) << name;
      }
    }
  }

  // A statement that fails records no timing and no count; the connection was still obtained.
  harness_->break_table();
  // Opened after the table was dropped, so the capture holds the spans of the failing get alone.
  testing::CapturedLog log("info,kovra::control::kv=debug");
  EXPECT_THROW(get(key), Error);
  const auto spans = log.spans();
  ASSERT_EQ(spans.size(), 3u);
  // Indexes 1 and 2 are the query and the operation. Both keep the fields declared, but without
  // values, when the statement fails.
  for (const auto& span : {spans[1], spans[2]}) {
    EXPECT_EQ(span.value("query_elapsed_us"), std::nullopt) << span.name;
    EXPECT_EQ(span.value("rows_returned"), std::nullopt) << span.name;
  }
  // The wait for a connection came before the statement, so its value stays recorded despite the
  // failure.
  EXPECT_TRUE(spans[2].value("pool_wait_us").has_value());
}

// Creates the whole suite once for each entry of backends(), so a test added above runs against
// all of them without further registration.
INSTANTIATE_TEST_SUITE_P(Backends, KvStoreContract, ::testing::ValuesIn(backends()),
                         [](const ::testing::TestParamInfo<StoreBackend>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kovra::control::kv
