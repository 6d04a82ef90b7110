#include "control/kv/sqlite/shared_lock_hold.h"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "control/kv/sqlite/database.h"
#include "control/kv/sqlite/test_support.h"
#include "util/error.h"

namespace kovra::control::kv::sqlite {
namespace {

// A connection of the test's own that fails at once on a lock it cannot take.
Database other_connection(const std::filesystem::path& path) {
  Database database(path.string(), Database::Mode::kReadWrite);
  database.set_busy_timeout(0);
  return database;
}

class SharedLockHoldTest : public ::testing::Test {
 protected:
  // A file with one table in `journal_mode`.
  void create_file(const std::string& journal_mode) {
    Database database(path_.string(), Database::Mode::kReadWriteCreate);
    database.execute("PRAGMA journal_mode = " + journal_mode);
    database.execute("CREATE TABLE t (v)");
  }

  ConnectOptions options() const {
    return {.filename = path_.string(), .mode = Database::Mode::kReadWrite};
  }

  testing::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "db.sqlite";
};

// In WAL mode the lock is held from construction to destruction, and other connections go on
// writing, reading and checkpointing as before: the log still starts over. Only the EXCLUSIVE
// lock is out of their reach meanwhile (here: leaving WAL mode).
TEST_F(SharedLockHoldTest, HoldsTheLockOfAWalFileWithoutHoldingUpOtherConnections) {
  create_file("WAL");
  std::optional<SharedLockHold> hold(std::in_place, options());
  EXPECT_TRUE(hold->held());
  EXPECT_TRUE(testing::process_holds_shared_lock(path_));

  {
    Database other = other_connection(path_);
    other.execute("BEGIN IMMEDIATE; INSERT INTO t VALUES (1); COMMIT");
    EXPECT_EQ(testing::scalar(other, "SELECT count(*) FROM t"), "1");
    // busy, log frames, checkpointed frames: 0 busy and a log truncated to nothing.
    EXPECT_EQ(testing::scalar(other, "PRAGMA wal_checkpoint(TRUNCATE)"), "0");
    EXPECT_EQ(std::filesystem::file_size(path_.string() + "-wal"), 0u);
    EXPECT_THROW(other.execute("PRAGMA journal_mode = DELETE"), Error);
  }

  hold.reset();
  EXPECT_FALSE(testing::process_holds_shared_lock(path_));
  Database other = other_connection(path_);
  EXPECT_EQ(testing::scalar(other, "PRAGMA journal_mode = DELETE"), "delete");
}

// A store opened read-only ("mode=ro") holds the lock through a read-only handle all the same.
TEST_F(SharedLockHoldTest, AReadOnlyHandleHoldsTheLockOfAWalFile) {
  create_file("WAL");
  std::optional<SharedLockHold> hold(
      std::in_place, ConnectOptions{.filename = path_.string(), .mode = Database::Mode::kReadOnly});
  EXPECT_TRUE(hold->held());
  EXPECT_TRUE(testing::process_holds_shared_lock(path_));
  hold.reset();
  EXPECT_FALSE(testing::process_holds_shared_lock(path_));
}

// A file in a rollback-journal mode is not held: a SHARED lock there would keep every writer
// from committing.
TEST_F(SharedLockHoldTest, HoldsNothingOnAFileInARollbackJournalMode) {
  create_file("DELETE");
  const SharedLockHold hold(options());
  EXPECT_FALSE(hold.held());
  EXPECT_FALSE(testing::process_holds_shared_lock(path_));
  Database other = other_connection(path_);
  other.execute("BEGIN IMMEDIATE; INSERT INTO t VALUES (1); COMMIT");
  EXPECT_EQ(testing::scalar(other, "SELECT count(*) FROM t"), "1");
}

TEST_F(SharedLockHoldTest, AFileThatCannotBeOpenedIsAnError) {
  EXPECT_THROW(SharedLockHold hold(options()), Error);
}

}  // namespace
}  // namespace kovra::control::kv::sqlite
