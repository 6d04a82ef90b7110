#include "control/kv/sqlite/checkpointer.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "control/kv/sqlite/database.h"
#include "control/kv/sqlite/test_support.h"
#include "control/kv/sqlite/writer.h"
#include "testing/async.h"
#include "util/error.h"
#include "util/runtime.h"

namespace kovra::control::kv::sqlite {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr CheckpointLimits kLimits{.background_frames = 20, .inline_frames = 100};
constexpr std::uintmax_t kPageBytes = 4096;

// A writer over a fresh file whose commits hand their checkpoints to a checkpointer.
class CheckpointerTest : public ::testing::Test {
 protected:
  void open(CheckpointLimits limits = kLimits) {
    Database setup(path(), Database::Mode::kReadWriteCreate);
    setup.execute(
        "PRAGMA journal_mode = WAL; PRAGMA page_size = 4096;"
        "CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB NOT NULL)");
    checkpointer_ = std::make_unique<Checkpointer>(connect(), limits);
    auto connection = connect();
    checkpointer_->attach(connection->database());
    writer_ = std::make_unique<Writer>(std::move(connection), WriterLimits{});
  }

  std::string path() const { return (dir_.path() / "store.sqlite").string(); }

  std::unique_ptr<SqliteConnection> connect() const {
    return std::make_unique<SqliteConnection>(
        ConnectOptions{path(), Database::Mode::kReadWrite, 5000});
  }

  // `count` commits of a small row each, one after the other: a frame or two each.
  void commit(int count) {
    auto body = [](Writer* writer, int first, int count) -> asio::awaitable<void> {
      for (int k = first; k < first + count; ++k) {
        co_await writer->write([k](SqliteConnection& connection) {
          Statement insert =
              connection.database().prepare("INSERT INTO t (k, v) VALUES (?1, zeroblob(100))");
          insert.bind_int64(1, k);
          insert.step();
        });
      }
    };
    kovra::testing::run_bounded(runtime_, body(writer_.get(), next_, count), 60s);
    next_ += count;
  }

  // The frames that the log file has room for: it is not truncated when it starts over, so this
  // is the most it ever held.
  std::uintmax_t log_file_frames() const {
    const std::filesystem::path log = path() + "-wal";
    if (!std::filesystem::exists(log)) return 0;
    return std::filesystem::file_size(log) / (kPageBytes + 24);
  }

  // Waits, within a bound, until the thread has completed more than `count` checkpoints.
  bool wait_for_checkpoints(std::uint64_t count) const {
    for (int i = 0; i < 2000 && checkpointer_->completed() <= count; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    return checkpointer_->completed() > count;
  }

  testing::TempDir dir_;
  util::Runtime runtime_{util::RuntimeOptions{.threads = 1}};
  std::unique_ptr<Checkpointer> checkpointer_;
  std::unique_ptr<Writer> writer_;
  int next_ = 0;
};

// Every burst of commits past the thread's threshold gets a checkpoint of the thread's. The
// commits' own threshold is out of reach here, so that every checkpoint is the thread's.
TEST_F(CheckpointerTest, TheThreadCheckpointsEachBurst) {
  open({.background_frames = kLimits.background_frames, .inline_frames = 1'000'000});
  for (int round = 0; round < 20; ++round) {
    const std::uint64_t before = checkpointer_->completed();
    commit(kLimits.background_frames * 5 / 2);
    EXPECT_TRUE(wait_for_checkpoints(before)) << "round " << round;
  }

  // Everything committed is there, from another connection.
  Database reader(path(), Database::Mode::kReadOnly);
  Statement count = reader.prepare("SELECT count(*) AS n FROM t");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.integer("n"), next_);
}

// Under commits without a pause the log never starts over by itself; the commits' own
// checkpoints keep it bounded.
TEST_F(CheckpointerTest, TheLogStaysBoundedUnderCommitsWithoutAPause) {
  open();
  commit(30 * kLimits.inline_frames);
  EXPECT_LE(log_file_frames(), 2 * kLimits.inline_frames);
}

// A reader that keeps an old snapshot stops every checkpoint short of what it reads; the commits
// neither fail nor wait for it, and the log starts over once the reader has gone.
TEST_F(CheckpointerTest, AReaderOnAnOldSnapshotHoldsUpNoCommit) {
  open();
  commit(1);
  Database reader(path(), Database::Mode::kReadOnly);
  reader.execute("BEGIN");
  Statement count = reader.prepare("SELECT count(*) AS n FROM t");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.integer("n"), 1);

  commit(3 * kLimits.inline_frames);  // past the inline threshold, with nothing copyable
  count.reset();
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.integer("n"), 1) << "the reader's snapshot moved";
  count.reset();
  reader.execute("COMMIT");

  // Once all of the log is copied, the next write starts it over in the same file: what the
  // reader held up is not added to.
  const std::uintmax_t frames = log_file_frames();
  commit(kLimits.inline_frames * 3);
  EXPECT_LE(log_file_frames(), frames + kLimits.inline_frames);
}

TEST(CheckpointLimitsTest, ThresholdsOutOfOrderAreRefused) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "store.sqlite").string();
  for (const CheckpointLimits limits :
       {CheckpointLimits{.background_frames = 0},
        CheckpointLimits{.background_frames = 10, .inline_frames = 10}}) {
    EXPECT_THROW(Checkpointer(std::make_unique<SqliteConnection>(ConnectOptions{path}), limits),
                 Error);
  }
}

}  // namespace
}  // namespace kovra::control::kv::sqlite
