// The AI tools' read-only check, against SQLite itself: whatever the check
// lets through for the sqlite driver must be one statement that SQLite
// prepares as read-only (sqlite3_stmt_readonly), and for any driver the
// dangerous-statement guard must find nothing in it. The first byte picks the
// driver, the rest is the text.

#include <sqlite3.h>

#include <string>

#include "aitools/readonly.h"
#include "check.h"
#include "core/strings.h"
#include "db/danger.h"

namespace {

// An in-memory database with a little of everything a query may name.
sqlite3* database() {
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    sqlite3_open(":memory:", &d);
    sqlite3_exec(d,
                 "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c);"
                 "CREATE TABLE u(x, y);"
                 "CREATE INDEX ti ON t(b);"
                 "CREATE VIEW v AS SELECT a, b FROM t;"
                 "CREATE TRIGGER tr AFTER INSERT ON u BEGIN DELETE FROM t; END;",
                 nullptr, nullptr, nullptr);
    return d;
  }();
  return db;
}

// Prepares every statement of the text in turn: each one SQLite would run
// must be read-only, and there must be just one.
void checkSQLite(std::string_view sql) {
  sqlite3* db = database();
  std::string text(sql);
  const char* tail = text.c_str();
  const char* end = text.c_str() + text.size();
  int statements = 0;
  while (tail < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* next = nullptr;
    int rc = sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &stmt, &next);
    if (rc != SQLITE_OK) return;  // SQLite refuses the text: nothing of it runs past here
    if (stmt != nullptr) {
      ++statements;
      const bool readonly = sqlite3_stmt_readonly(stmt) != 0;
      std::string shown = sqlite3_sql(stmt);
      sqlite3_finalize(stmt);
      FUZZ_CHECK(readonly, "passed as read-only, SQLite would write: [%s]", shown.c_str());
      FUZZ_CHECK(statements == 1, "passed as one statement, SQLite runs more: [%s]", shown.c_str());
    }
    if (next == nullptr || next <= tail) break;
    tail = next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvra;
  if (size == 0) return 0;
  static constexpr std::string_view kDrivers[] = {"sqlite", "sqlite", "sqlite",    "mysql",  "postgres",
                                                  "mssql",  "oracle", "mongodb", "unknown"};
  std::string_view driver = kDrivers[data[0] % std::size(kDrivers)];
  std::string_view sql = fuzz::Text(data + 1, size - 1);
  aitools::ReadOnlyVerdict v = aitools::IsReadOnlySQL(driver, sql);
  if (!v.ReadOnly) {
    FUZZ_CHECK(!v.Reason.empty(), "refused without a reason");
    return 0;
  }
  std::vector<std::string> hits = db::CheckDangerousSQL(driver, sql);
  FUZZ_CHECK(hits.empty(), "read-only, yet the guard finds: %s", hits[0].c_str());
  if (driver == "sqlite") checkSQLite(sql);
  return 0;
}
