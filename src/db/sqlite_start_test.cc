// The library's process-wide set-up, in a test binary of its own: nothing
// else may use SQLite before it.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "db/pool.h"
#include "db/sqlite.h"
#include "testing/collect_rows.h"

namespace kelvra::db {
namespace {

// With memory statistics on, every allocation of every connection takes one
// global mutex: ten heavy queries at once ran about ten times slower.
TEST(SQLiteStartUp, MemoryStatisticsAreOffBeforeFirstUse) {
  SQLiteDriver driver;  // as at start-up, before any other use of the library
  ConnReq req;
  req.Driver = "sqlite";
  req.Database = ":memory:";
  auto opener = driver.Opener(req);
  ASSERT_TRUE(opener.ok()) << opener.status().message();
  auto pool = Pool::Make(Family::kSQLite, std::move(opener).value());
  auto ctx = Context::Background();
  kelvra::testing::CollectRows rows;
  auto r = pool->Run(*ctx,
                     "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20000) "
                     "SELECT group_concat(x) FROM c",
                     {}, &rows);
  ASSERT_TRUE(r.ok()) << r.status().message();
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(sqlite3_memory_used(), 0) << "memory statistics are being kept";
  // The set-up came first: the library is initialised now and takes no more.
  EXPECT_EQ(sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1), SQLITE_MISUSE);
  pool->Close();
}

}  // namespace
}  // namespace kelvra::db
