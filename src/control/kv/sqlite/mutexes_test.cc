/*
 * Drives the mutex method table directly, then opens a Database to see that SQLite itself uses the
 * same table. Exclusion is probed from a second thread, because a try on the owning thread shows
 * whether a mutex nests, not whether it shuts others out.
 */
#include "control/kv/sqlite/mutexes.h"

#include <sqlite3.h>

#include <future>
#include <set>

#include <gtest/gtest.h>

#include "control/kv/sqlite/database.h"
#include "control/kv/sqlite/test_support.h"

namespace kovra::control::kv::sqlite {
namespace {

const sqlite3_mutex_methods& methods() { return adaptive_mutex_methods(); }

// Whether another thread can take `mutex` right now.
bool free_for_another_thread(sqlite3_mutex* mutex) {
  // launch::async forces a separate thread, and get() waits until that thread has left the mutex
  // again, so the probe leaves no lock behind.
  return std::async(std::launch::async,
                    [mutex] {
                      const bool taken = methods().xMutexTry(mutex) == SQLITE_OK;
                      if (taken) methods().xMutexLeave(mutex);
                      return taken;
                    })
      .get();
}

TEST(SqliteMutexesTest, DynamicMutexesExcludeOtherThreadsAndOnlyRecursiveOnesNest) {
  struct Case {
    int id;
    bool nests;
  };
  for (const Case c : {Case{SQLITE_MUTEX_FAST, false}, Case{SQLITE_MUTEX_RECURSIVE, true}}) {
    SCOPED_TRACE(c.id);
    sqlite3_mutex* mutex = methods().xMutexAlloc(c.id);
    ASSERT_NE(mutex, nullptr);
    methods().xMutexEnter(mutex);
    EXPECT_FALSE(free_for_another_thread(mutex));
    EXPECT_EQ(methods().xMutexTry(mutex) == SQLITE_OK, c.nests);
    // A recursive mutex is now held twice by this thread and needs two leaves; with one, the probe
    // below would still find it taken.
    if (c.nests) methods().xMutexLeave(mutex);
    methods().xMutexLeave(mutex);
    EXPECT_TRUE(free_for_another_thread(mutex));
    methods().xMutexFree(mutex);
  }
}

TEST(SqliteMutexesTest, EachStaticIdHasOneMutexOfItsOwnAndUnknownIdsNone) {
  std::set<sqlite3_mutex*> seen;
  for (int id = SQLITE_MUTEX_STATIC_MAIN; id <= SQLITE_MUTEX_STATIC_VFS3; ++id) {
    SCOPED_TRACE(id);
    sqlite3_mutex* mutex = methods().xMutexAlloc(id);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(methods().xMutexAlloc(id), mutex);
    EXPECT_TRUE(seen.insert(mutex).second);
  }
  // With STATIC_MAIN at 2 and STATIC_VFS3 at 13 there are 12 slots: id 14 gives index 12, just
  // past the end, and -1 gives -3.
  EXPECT_EQ(methods().xMutexAlloc(SQLITE_MUTEX_STATIC_VFS3 + 1), nullptr);
  EXPECT_EQ(methods().xMutexAlloc(-1), nullptr);
}

TEST(SqliteMutexesTest, SqliteUsesThemOnceADatabaseIsOpen) {
  testing::TempDir dir;
  Database database((dir.path() / "kv.db").string(), Database::Mode::kReadWriteCreate);
  // A static id yields a fixed address, so equal pointers show that sqlite3_mutex_alloc went
  // through this table.
  EXPECT_EQ(sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_MAIN),
            methods().xMutexAlloc(SQLITE_MUTEX_STATIC_MAIN));
}

}  // namespace
}  // namespace kovra::control::kv::sqlite
