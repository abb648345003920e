// Read-only runs against the real SQLite, MariaDB and PostgreSQL: the
// database itself refuses every write, a second statement never runs, and
// the connection goes back clean (transaction ended, setting restored) on
// every path: success, refusal, error and cancellation.

#include <string>
#include <vector>

#include "core/json.h"
#include "db/driver_internal.h"
#include "db/mysql.h"
#include "db/pool.h"
#include "db/postgres.h"
#include "db/sqlite.h"
#include "gtest/gtest.h"
#include "testing/assert_ok.h"
#include "testing/collect_rows.h"
#include "testing/mariadb_server.h"
#include "testing/postgres_server.h"
#include "testing/process.h"

namespace kelvra::db {
namespace {

using kelvra::testing::CollectRows;
using kelvra::testing::Unavailable;

// One statement tried through RunReadOnly. Whether it is refused or merely has no effect, ro_t
// must keep its three rows.
struct Writer {
  const char* sql;
  bool refused;  // the run fails (else it runs only what reads)
};

// What differs between the databases; the tests themselves are written once and read everything
// specific from here.
struct FamilyCase {
  const char* name;
  // Statements that would change ro_t (3 rows) or the session.
  std::vector<Writer> writers;
  // Null where the database has no stored functions, as in SQLite; SetUp then creates none.
  const char* writer_function;  // creates ro_purge(), which deletes every row of ro_t
  const char* many_rows;        // a query of 100000 rows
  const char* begin;            // opens a transaction of the caller's own
  const char* setting_check;    // a session setting one writer changes, and its value afterwards
  const char* setting_value;
};

// The text with two statements isn't refused here: its SELECT runs and the DELETE after it never
// does, so the run succeeds and the row count still has to be 3.
const FamilyCase kSQLiteCase = {
    "SQLite",
    {{"DELETE FROM ro_t", true},
     {"WITH x AS (SELECT 1) DELETE FROM ro_t WHERE n > 0", true},
     {"SELECT 1; DELETE FROM ro_t", false},
     {"CREATE TABLE ro_new (a int)", true}},
    nullptr,
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000) SELECT x FROM c",
    "BEGIN",
    "PRAGMA query_only",
    "0",
};

// The function hides its DELETE behind a SELECT, so looking at the first word of a statement
// wouldn't be enough to stop it. seq_1_to_100000 is a virtual table of MariaDB's sequence engine
// and needs no set-up.
const FamilyCase kMariaDBCase = {
    "MariaDB",
    {{"DELETE FROM ro_t", true},
     {"SELECT 1; DELETE FROM ro_t", true},
     {"SELECT ro_purge()", true},
     {"SELECT 1 FROM ro_t; SET SESSION sql_mode = 'ANSI_QUOTES'", true}},
    "CREATE FUNCTION ro_purge() RETURNS INT MODIFIES SQL DATA BEGIN DELETE FROM ro_t; RETURN 1; END",
    "SELECT seq FROM seq_1_to_100000",
    "BEGIN",
    "SELECT @@SESSION.sql_mode LIKE '%ANSI_QUOTES%'",
    "0",
};

// EXPLAIN ANALYZE really executes its statement, and SELECT INTO creates a table, so both are
// writes despite how they begin. set_config with false applies to the session, not just the
// transaction. It is allowed to run, yet the setting must read on again afterwards.
const FamilyCase kPostgresCase = {
    "PostgreSQL",
    {{"DELETE FROM ro_t", true},
     {"SELECT 1; DELETE FROM ro_t", true},
     {"SELECT ro_purge()", true},
     {"EXPLAIN ANALYZE DELETE FROM ro_t", true},
     {"SELECT * INTO ro_copy FROM ro_t", true},
     {"SELECT set_config('standard_conforming_strings', 'off', false)", false}},
    "CREATE FUNCTION ro_purge() RETURNS int LANGUAGE sql AS $$ DELETE FROM ro_t; SELECT 1 $$",
    "SELECT g FROM generate_series(1, 100000) g",
    "BEGIN",
    "SHOW standard_conforming_strings",
    "on",
};

// The parameter is a pointer to one of the constants above, and its address serves as the identity
// of the family.
class ReadOnlyRun : public ::testing::TestWithParam<const FamilyCase*> {
 protected:
  void SetUp() override {
    const FamilyCase& f = *GetParam();
    Unavailable why;
    // Starts as an error and is replaced by the branch taken, so the check further down also
    // covers the request being turned down by the driver.
    Result<std::unique_ptr<SqlConnector>> opener = Status::Internal("no driver");
    Family family = Family::kUnknown;
    ConnReq r;
    if (&f == &kSQLiteCase) {
      // Only SQLite uses a directory; dir_ stays empty for the servers, and TearDown relies on
      // that.
      dir_ = kelvra::testing::MakeTempDir("kro");
      r.Driver = "sqlite";
      r.Database = "file:" + dir_ + "/ro.db";
      opener = SQLiteDriver().Opener(r);
      family = Family::kSQLite;
    } else if (&f == &kMariaDBCase) {
      auto* srv = kelvra::testing::MariaDBServer::Shared(&why);
      if (srv == nullptr) KELVRA_SKIP_OR_FAIL(why);
      r.Driver = "mariadb";
      r.Host = srv->host();
      r.Port = srv->port();
      r.User = "kuser";
      r.Password = "kpass";
      r.Database = "kdb";
      opener = MySQLDriver().Opener(r);
      family = Family::kMySQL;
    } else {
      auto* srv = kelvra::testing::PostgresServer::Shared(&why);
      if (srv == nullptr) KELVRA_SKIP_OR_FAIL(why);
      r.Driver = "postgresql";
      r.Host = srv->host();
      r.Port = srv->port();
      r.User = "kscram";
      r.Password = "scrampw";
      r.Database = "kdb";
      r.SSL = true;
      opener = PostgresDriver().Opener(r);
      family = Family::kPostgres;
    }
    ASSERT_TRUE(opener.ok()) << opener.status().message();
    // One connection, so every run below is on the connection the read-only
    // run gave back (or on its replacement when it was retired).
    PoolLimits one;
    one.max_open = 1;
    pool_ = Pool::Make(family, std::move(opener).value(), one);
    // The servers outlive a single test, so tables of earlier tests may still be there. ro_copy is
    // dropped as well, because a later check takes its absence as proof that nothing was created.
    run("DROP TABLE IF EXISTS ro_t");
    run("DROP TABLE IF EXISTS ro_copy");
    run("CREATE TABLE ro_t (n int)");
    run("INSERT INTO ro_t VALUES (1), (2), (3)");
    if (f.writer_function != nullptr) {
      run("DROP FUNCTION IF EXISTS ro_purge");
      run(f.writer_function);
    }
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when no pool was made.
    if (pool_) pool_->Close();
    if (!dir_.empty()) kelvra::testing::RemoveTree(dir_);
  }

  // A failed ASSERT returns from this helper only; the test is marked failed but carries on with
  // its next line.
  void run(const std::string& sql) {
    auto ctx = Context::Background();
    auto r = pool_->Run(*ctx, sql, {}, nullptr);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.status().message();
  }
  // Gives the first cell as text, so a count of three reads "3" whatever type the driver returned.
  // A failure becomes a string starting with "error: ", which lets a test expect an error through
  // the same call.
  std::string value(const std::string& sql) {
    auto ctx = Context::Background();
    auto rs = pool_->Query(*ctx, sql);
    if (!rs.ok()) return "error: " + rs.status().message();
    if (rs->rows.empty() || rs->rows[0].empty()) return "";
    const Value& v = rs->rows[0][0];
    return v.is_string() ? v.as_string() : json::Encode(v);
  }
  // The pool's connection takes a write, so no read-only transaction or
  // setting is left on it.
  void expectWritable() {
    // The row is added and removed again, so the table must hold exactly its three rows on entry
    // and does so on return.
    run("INSERT INTO ro_t VALUES (4)");
    run("DELETE FROM ro_t WHERE n = 4");
    EXPECT_EQ(value("SELECT count(*) FROM ro_t"), "3");
  }

  std::shared_ptr<Pool> pool_;
  std::string dir_;
};

TEST_P(ReadOnlyRun, TheDatabaseRefusesWritesAndTheConnectionComesBackClean) {
  const FamilyCase& f = *GetParam();
  for (const Writer& w : f.writers) {
    SCOPED_TRACE(w.sql);
    auto ctx = Context::Background();
    CollectRows rows;
    auto r = pool_->RunReadOnly(*ctx, w.sql, &rows);
    // Compares failure with the expected refusal in both directions: a write that got through and
    // a harmless statement that was turned down are both reported.
    EXPECT_EQ(!r.ok(), w.refused) << (r.ok() ? "ran" : r.status().message());
    EXPECT_EQ(value("SELECT count(*) FROM ro_t"), "3");
    EXPECT_EQ(value(f.setting_check), f.setting_value);
    expectWritable();
  }
  // The query has to fail because the table doesn't exist; a count, even 0, would mean that one of
  // the writers had created it.
  EXPECT_EQ(value("SELECT count(*) FROM ro_copy").rfind("error: ", 0), 0u) << "SELECT INTO made a table";
}

TEST_P(ReadOnlyRun, ReadsStream) {
  auto ctx = Context::Background();
  CollectRows rows;
  auto r = pool_->RunReadOnly(*ctx, "SELECT n FROM ro_t ORDER BY n", &rows);
  ASSERT_TRUE(r.ok()) << r.status().message();
  ASSERT_EQ(rows.rows.size(), 3u);
  EXPECT_EQ(rows.rows[2][0], Value(int64_t{3}));
  // SQLite's plain EXPLAIN lists the program of its virtual machine; EXPLAIN QUERY PLAN is the
  // form that describes the plan.
  auto plan = pool_->QueryReadOnly(*ctx, std::string(GetParam() == &kSQLiteCase ? "EXPLAIN QUERY PLAN " : "EXPLAIN ") +
                                             "SELECT n FROM ro_t");
  EXPECT_TRUE(plan.ok()) << plan.status().message();
  expectWritable();
}

// A sink that cancels the request at the first row, as a client going away.
class CancelAtFirstRow : public CollectRows {
 public:
  explicit CancelAtFirstRow(Context* ctx) : ctx_(ctx) {}
  Next NextRow() override {
    // Cancels once a row has been collected, then answers as the base class does, so it is the
    // context and not the sink's answer that breaks off the run.
    if (!rows.empty()) ctx_->Cancel();
    return CollectRows::NextRow();
  }

 private:
  // Borrowed, so the context must outlive the sink.
  Context* ctx_;
};

TEST_P(ReadOnlyRun, CancelledMidwayLeavesNoTransaction) {
  auto ctx = Context::Background();
  CancelAtFirstRow sink(ctx.get());
  // With 100000 rows the cancel falls in the middle of the result. The pool has a single
  // connection, so the write check below meets that same one or its replacement.
  auto r = pool_->RunReadOnly(*ctx, GetParam()->many_rows, &sink);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), Code::kCancelled);
  expectWritable();
}

TEST_P(ReadOnlyRun, AnOpenTransactionOfTheCallerIsNeverEndedByIt) {
  const FamilyCase& f = *GetParam();
  run(f.begin);
  // This row is not committed. Only the same connection can see it, which is why SQLite's read
  // counts 4 rows below.
  run("INSERT INTO ro_t VALUES (5)");
  auto ctx = Context::Background();
  CollectRows rows;
  auto r = pool_->RunReadOnly(*ctx, "SELECT n FROM ro_t", &rows);
  if (&f == &kSQLiteCase) {
    // The setting works inside a transaction and leaves it open.
    EXPECT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(rows.rows.size(), 4u);
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), kOpenTransactionText);
  }
  // Had the read-only run committed the transaction, row 5 would survive the rollback and the
  // count would be 4 instead of 3.
  run("ROLLBACK");  // the caller's transaction was still open
  EXPECT_EQ(value("SELECT count(*) FROM ro_t"), "3");
  expectWritable();
}

// The run turns query_only on for itself, so it has to put back the value it found rather than a
// fixed 0. Here the session had set 1, and 1 must remain.
TEST(ReadOnlyRunSQLite, KeepsTheSessionsOwnSetting) {
  std::string dir = kelvra::testing::MakeTempDir("kro");
  ConnReq r;
  r.Driver = "sqlite";
  r.Database = "file:" + dir + "/q.db";
  auto opener = SQLiteDriver().Opener(r);
  ASSERT_OK(opener);
  PoolLimits one;
  one.max_open = 1;
  auto pool = Pool::Make(Family::kSQLite, std::move(opener).value(), one);
  auto ctx = Context::Background();
  ASSERT_OK(pool->Run(*ctx, "PRAGMA query_only = 1", {}, nullptr));
  CollectRows rows;
  ASSERT_OK(pool->RunReadOnly(*ctx, "SELECT 1", &rows));
  auto q = pool->Query(*ctx, "PRAGMA query_only");
  ASSERT_OK(q);
  EXPECT_EQ(q->rows[0][0], Value(int64_t{1}));
  // The pool is closed first, so that the database file is no longer open when its directory is
  // removed.
  pool->Close();
  kelvra::testing::RemoveTree(dir);
}

// The names become part of the test names, where gtest accepts only letters, digits and
// underscores, each name once.
INSTANTIATE_TEST_SUITE_P(Families, ReadOnlyRun, ::testing::Values(&kSQLiteCase, &kMariaDBCase, &kPostgresCase),
                         [](const auto& p) { return std::string(p.param->name); });

}  // namespace
}  // namespace kelvra::db
