/*
 * Drives the SQLite driver through the service-level calls against a real temporary database file
 * and compares results as JSON or exact error text. The fixture registers the driver, builds and
 * fills the file with the raw SQLite API, and removes the directory afterwards. Requests come from
 * Req and run through Exec, the read-only, explain or catalog calls; URI building and the
 * in-flight table are also tested directly. Statements within a test share one file, so an earlier
 * insert or delete changes the counts expected later and the order matters.
 */
#include "db/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <thread>

#include "db/ops.h"
#include "db/service.h"
#include "testing/assert_ok.h"
#include "testing/process.h"

namespace kelvra::db {
namespace {

using kelvra::testing::MakeTempDir;
using kelvra::testing::RemoveTree;
using kelvra::testing::WriteTextFile;

// Rows encode as objects with their keys in alphabetical order, so column order has to be checked
// through Columns instead.
std::string RowsJson(const ExecResult& r) { return json::Encode(r.Rows); }

// GoogleTest builds a new fixture object per test, so writes and sessions made by one test never
// reach another.
class SQLiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_.drivers.Add(std::make_unique<SQLiteDriver>());
    dir_ = MakeTempDir("kelvra-sqlite");
    path_ = dir_ + "/app.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    // The data is picked for edge cases: a BLOB column holding both a blob and text, a NULL score,
    // a table name containing a quote, an untyped column in a two-column key, and a view that
    // table listing must leave out. The 1500 rows of big exceed the default page of 1000.
    const char* schema =
        "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT 'anon', score REAL, data BLOB);"
        "INSERT INTO users (id, name, score, data) VALUES (1, 'ann', 1.5, x'00ff'), (2, 'bob', NULL, 'hi');"
        "CREATE TABLE \"odd\"\"name\" (a, b INT, PRIMARY KEY (a, b));"
        "CREATE VIEW v AS SELECT 1;"
        "CREATE TABLE big (n INTEGER);"
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1500) INSERT INTO big SELECT x FROM c;";
    ASSERT_EQ(sqlite3_exec(db, schema, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  void TearDown() override { RemoveTree(dir_); }

  ConnReq Req(const std::string& sql = "") {
    ConnReq r;
    r.Driver = "SQLite";
    r.Database = path_;
    r.SQL = sql;
    return r;
  }
  // Runs on the background context, so the only time limits are those the connection itself sets.
  ExecResult Exec(const ConnReq& r) { return ExecSQL(*ctx_, svc_, r); }

  Service svc_;
  std::shared_ptr<Context> ctx_ = Context::Background();
  std::string dir_, path_;
};

TEST_F(SQLiteTest, URIBuilding) {
  ConnReq r;
  EXPECT_EQ(sqliteURI(r).status().message(), "SQLite 需要 database 填文件路径");
  // With Database empty the path is taken from Host. Host stays set from here on, so the later
  // cases also show that Database wins.
  r.Host = path_;
  EXPECT_EQ(sqliteURI(r).value(), "file:" + path_ + "?_pragma=busy_timeout(5000)&_pragma=foreign_keys(1)");
  r.Database = ":memory:";
  EXPECT_EQ(sqliteURI(r).value(), "file::memory:?_pragma=busy_timeout(5000)&_pragma=foreign_keys(1)");
  r.Database = "file:/some/dir/y.db?mode=ro";
  EXPECT_EQ(sqliteURI(r).value(), "file:/some/dir/y.db?mode=ro&_pragma=busy_timeout(5000)&_pragma=foreign_keys(1)");
  r.Database = "no/such/rel.db";
  EXPECT_EQ(sqliteURI(r).status().message(), "SQLite 文件不存在: no/such/rel.db");
  // The explicit length 2 keeps the NUL byte and the x; built from a plain C string, the suffix
  // would be empty.
  r.Database = path_ + std::string("\0x", 2);
  EXPECT_FALSE(sqliteURI(r).ok());
  r.Database = "file:" + path_ + std::string("\0x", 2);
  EXPECT_FALSE(sqliteURI(r).ok());
  // In a URI, ? would start the query, # the fragment and % an escape, so a plain path needs them
  // encoded as %3f, %23 and %25.
  std::string odd = dir_ + "/a?b#c%d.db";
  ASSERT_TRUE(WriteTextFile(odd, ""));
  r.Database = odd;
  EXPECT_EQ(sqliteURI(r).value(),
            "file:" + dir_ + "/a%3fb%23c%25d.db?_pragma=busy_timeout(5000)&_pragma=foreign_keys(1)");
}

// Both settings belong to a connection, not to the file, so they are read back through the same
// path that opens connections for requests.
TEST_F(SQLiteTest, ConnectionsApplyThePragmas) {
  auto r = Exec(Req("PRAGMA busy_timeout"));
  EXPECT_EQ(RowsJson(r), R"([{"timeout":5000}])") << r.Error;
  r = Exec(Req("PRAGMA foreign_keys"));
  EXPECT_EQ(RowsJson(r), R"([{"foreign_keys":1}])") << r.Error;
}

TEST_F(SQLiteTest, QueryPathValuesAndPaging) {
  // The leading comment must not hide the SELECT: the text still takes the query path, with
  // columns and a limit.
  auto r = Exec(Req("-- users\nSELECT id, name, score, data FROM users ORDER BY id"));
  ASSERT_EQ(r.Error, "");
  EXPECT_EQ(r.Columns, (std::vector<std::string>{"id", "name", "score", "data"}));
  // The blob comes back as the text \x00ff, its backslash doubled by JSON, while the text stored
  // in the same column stays as it is.
  EXPECT_EQ(RowsJson(r), R"([{"data":"\\x00ff","id":1,"name":"ann","score":1.5},{"data":"hi","id":2,"name":"bob","score":null}])");
  EXPECT_EQ(r.RowCount, 2);
  EXPECT_FALSE(r.Truncated);
  EXPECT_EQ(r.Limit, 1000);

  // A limit of 0 becomes 1000, 20000 is capped at 10000, and a negative offset becomes 0.
  // Truncated reports a page filled to its limit, not proof of further rows: offset 500 plus 1000
  // rows reaches the last row, 1500, and still sets it, while offset 1498 with limit 5 yields 2
  // rows and does not.
  struct Case {
    int64_t limit, offset;
    int64_t rows, first;
    bool truncated;
    int64_t want_limit, want_offset;
  } cases[] = {
      {0, 0, 1000, 1, true, 1000, 0},     // default limit; more rows remain
      {0, 500, 1000, 501, true, 1000, 500},  // exactly 1000 rows left: still truncated
      {0, 501, 999, 502, false, 1000, 501},
      {20000, 0, 1500, 1, false, 10000, 0},
      {10, -5, 10, 1, true, 10, 0},
      {5, 1498, 2, 1499, false, 5, 1498},
  };
  for (const auto& c : cases) {
    ConnReq q = Req("SELECT n FROM big ORDER BY n");
    q.Limit = c.limit;
    q.Offset = c.offset;
    auto p = Exec(q);
    ASSERT_EQ(p.Error, "");
    EXPECT_EQ(p.RowCount, c.rows) << c.limit << "/" << c.offset;
    auto rows = p.Rows->Values();
    ASSERT_FALSE(rows.empty());
    // Since n counts up from 1, the first value on a page is the effective offset plus one.
    EXPECT_EQ(rows[0][0], Value(c.first));
    EXPECT_EQ(p.Truncated, c.truncated) << c.limit << "/" << c.offset;
    EXPECT_EQ(p.Limit, c.want_limit);
    EXPECT_EQ(p.Offset, c.want_offset);
  }

  // An object holds one value per key, so the last a wins; Columns still lists both.
  r = Exec(Req("SELECT 1 AS a, 2 AS a, 'x' AS b"));
  EXPECT_EQ(RowsJson(r), R"([{"a":2,"b":"x"}])");
  EXPECT_EQ(r.Columns, (std::vector<std::string>{"a", "a", "b"}));
  // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly, so it is sent as a string.
  // The second value, -(2^53 - 1), is still exact and stays a number.
  r = Exec(Req("SELECT 9007199254740993 AS big, -9007199254740991 AS ok"));
  EXPECT_EQ(RowsJson(r), R"([{"big":"9007199254740993","ok":-9007199254740991}])");
  r = Exec(Req("SELECT * FROM users WHERE id = 99"));
  // The elapsed time varies by run and is spliced into the expected text. A false truncated and a
  // zero offset are left out of the JSON.
  EXPECT_EQ(json::Encode(r), R"({"columns":["id","name","score","data"],"rows":[],"rowCount":0,"timeMs":)" +
                                 std::to_string(r.TimeMs) + R"(,"limit":1000})");
}

TEST_F(SQLiteTest, StatementPathAndConfirmation) {
  auto r = Exec(Req("INSERT INTO users (id, name) VALUES (3, 'cy'), (4, 'di')"));
  EXPECT_EQ(json::Encode(r), R"({"columns":["affected_rows"],"rows":[{"affected_rows":2}],"rowCount":1,"timeMs":)" +
                                 std::to_string(r.TimeMs) + "}");
  r = Exec(Req("SELECT\r\n1"));
  EXPECT_EQ(RowsJson(r), R"([{"affected_rows":0}])") << "a carriage return after the keyword is a statement";
  // The count adds up over the script: two one-row inserts give 2 and CREATE TABLE adds nothing.
  r = Exec(Req("INSERT INTO big VALUES (1); INSERT INTO big VALUES (2); CREATE TABLE t2 (x)"));
  EXPECT_EQ(RowsJson(r), R"([{"affected_rows":2}])") << r.Error << ": every statement of a script runs";

  ConnReq upd = Req("UPDATE users SET score = 0");
  r = Exec(upd);
  EXPECT_TRUE(r.NeedConfirm);
  EXPECT_EQ(r.Error, "检测到危险语句: UPDATE 无 WHERE: UPDATE users SET score = 0");
  EXPECT_EQ(json::Encode(r.Columns), "[]");
  // Scores so far are 1.5 or NULL, so a single match would mean the unconfirmed update had run.
  EXPECT_EQ(RowsJson(Exec(Req("SELECT count(*) AS n FROM users WHERE score = 0"))), R"([{"n":0}])") << "nothing ran";
  upd.ConfirmDanger = true;
  r = Exec(upd);
  EXPECT_FALSE(r.NeedConfirm);
  // Four rows: two from the fixture and two from the insert at the start of this test.
  EXPECT_EQ(RowsJson(r), R"([{"affected_rows":4}])") << r.Error;

  // Blank text is answered before anything runs, so timeMs is exactly 0 and needs no splicing.
  r = Exec(Req(" \n\t"));
  EXPECT_EQ(json::Encode(r), R"({"columns":[],"rows":[],"rowCount":0,"timeMs":0,"error":"empty sql"})");
  r = Exec(Req("SELEC 1"));
  EXPECT_EQ(r.Error, "near \"SELEC\": syntax error");
  r = Exec(Req("INSERT INTO nope VALUES (1)"));
  EXPECT_EQ(r.Error, "no such table: nope");
  EXPECT_EQ(json::Encode(r.Rows), "[]");
}

// The read-only execution pages as the editor does, sends only the first
// statement, and the library refuses every write.
TEST_F(SQLiteTest, ReadOnlyExecution) {
  ConnReq page = Req("SELECT n FROM big ORDER BY n");
  page.Limit = 2;
  page.Offset = 5;
  ExecResult r = ExecReadOnlySQL(*ctx_, svc_, page);
  EXPECT_EQ(json::Encode(r), R"({"columns":["n"],"rows":[{"n":6},{"n":7}],"rowCount":2,"timeMs":)" +
                                 std::to_string(r.TimeMs) + R"(,"truncated":true,"limit":2,"offset":5})");
  // The second entry hides its write behind a SELECT; it has no effect because only the first
  // statement is sent.
  const char* kWrites[] = {"DELETE FROM users WHERE id = 1", "SELECT 1; DELETE FROM users WHERE id = 1",
                           "INSERT INTO users (id) VALUES (9)", "CREATE TABLE t3 (x)"};
  for (const char* sql : kWrites) {
    ConnReq w = Req(sql);
    // Confirmation is granted up front, so the confirmation prompt cannot be what stops these
    // writes.
    w.ConfirmDanger = true;
    ExecReadOnlySQL(*ctx_, svc_, w);
  }
  // The loop ignores its results; what counts is the state seen through the ordinary path, still
  // two users and no t3.
  EXPECT_EQ(RowsJson(Exec(Req("SELECT count(*) AS n FROM users"))), R"([{"n":2}])");
  EXPECT_EQ(Exec(Req("SELECT * FROM t3")).Error, "no such table: t3");
  EXPECT_EQ(ExecReadOnlySQL(*ctx_, svc_, Req("DELETE FROM users WHERE id = 1")).Error,
            "attempt to write a readonly database");
  // The connection goes back writable.
  EXPECT_EQ(RowsJson(Exec(Req("DELETE FROM users WHERE id = 2"))), R"([{"affected_rows":1}])");

  // The danger check comes before the read-only run, so a DELETE without WHERE asks for
  // confirmation instead of failing as a write.
  EXPECT_TRUE(ExecReadOnlySQL(*ctx_, svc_, Req("DELETE FROM users")).NeedConfirm);
  EXPECT_EQ(ExecReadOnlySQL(*ctx_, svc_, Req("  ")).Error, "empty sql");
}

TEST_F(SQLiteTest, ForeignKeysAreEnforced) {
  ASSERT_EQ(Exec(Req("CREATE TABLE p (id INTEGER PRIMARY KEY); CREATE TABLE c (pid REFERENCES p(id))")).Error, "");
  // Table p is empty, so 7 has no parent row. SQLite checks this only on connections with
  // foreign_keys switched on.
  EXPECT_EQ(Exec(Req("INSERT INTO c VALUES (7)")).Error, "FOREIGN KEY constraint failed");
}

TEST_F(SQLiteTest, Catalog) {
  auto dbs = ListDatabases(*ctx_, svc_, Req());
  ASSERT_OK(dbs);
  EXPECT_EQ(dbs.value(), (std::vector<std::string>{"main"}));
  auto tables = ListTables(*ctx_, svc_, Req());
  ASSERT_TRUE(tables.ok()) << tables.status().message();
  // Names come back sorted and unquoted, without the view v.
  EXPECT_EQ(tables.value(), (std::vector<std::string>{"big", "odd\"name", "users"}));

  ConnReq c = Req();
  c.Table = "users";
  auto cols = ListColumns(*ctx_, svc_, c);
  ASSERT_TRUE(cols.ok()) << cols.status().message();
  // The primary key shows as nullable because its declaration lacks NOT NULL. The default is the
  // SQL expression, quotes included, and absent keys or defaults are omitted.
  EXPECT_EQ(json::Encode(cols.value()),
            R"([{"name":"id","type":"INTEGER","nullable":true,"key":"PRI"},)"
            R"({"name":"name","type":"TEXT","nullable":false,"default":"'anon'"},)"
            R"({"name":"score","type":"REAL","nullable":true},{"name":"data","type":"BLOB","nullable":true}])");
  // The raw name is passed in; quoting it is up to the callee.
  c.Table = "odd\"name";
  cols = ListColumns(*ctx_, svc_, c);
  ASSERT_OK(cols);
  EXPECT_EQ(json::Encode(cols.value()),
            R"([{"name":"a","type":"","nullable":true,"key":"PRI"},{"name":"b","type":"INT","nullable":true,"key":"PRI"}])");
  // An unknown table gives an empty list, not an error; only an empty name is refused.
  c.Table = "missing";
  cols = ListColumns(*ctx_, svc_, c);
  ASSERT_OK(cols);
  EXPECT_TRUE(cols->empty());
  c.Table = "";
  EXPECT_EQ(ListColumns(*ctx_, svc_, c).status().message(), "缺少表名");

  // An in-memory database starts empty and shares nothing with app.db. The lower-case driver name
  // works as well as the mixed-case one in Req.
  ConnReq mem;
  mem.Driver = "sqlite";
  mem.Database = ":memory:";
  tables = ListTables(*ctx_, svc_, mem);
  ASSERT_OK(tables);
  EXPECT_TRUE(tables->empty());
}

TEST_F(SQLiteTest, Explain) {
  auto r = ExplainSQL(*ctx_, svc_, Req("SELECT * FROM users WHERE id = 1;"));
  ASSERT_EQ(r.Error, "");
  EXPECT_EQ(r.Columns, (std::vector<std::string>{"id", "parent", "notused", "detail"}));
  ASSERT_EQ(r.Rows.rows.size(), 1u);
  // This wording comes from the SQLite library itself and may change when the library does.
  EXPECT_EQ(r.Rows.rows[0][3], Value("SEARCH users USING INTEGER PRIMARY KEY (rowid=?)"));
  r = ExplainSQL(*ctx_, svc_, Req("SELEC 1;"));
  EXPECT_EQ(r.Error, "near \"SELEC\": syntax error");
  ConnReq del = Req("DELETE FROM users");
  // Explaining does not honour the confirmation: the dangerous statement is still refused.
  del.ConfirmDanger = true;
  r = ExplainSQL(*ctx_, svc_, del);
  EXPECT_EQ(r.Error, "检测到危险语句: DELETE 无 WHERE: DELETE FROM users");
  r = ExplainSQL(*ctx_, svc_, Req("  "));
  EXPECT_EQ(r.Error, "empty sql");
  // A plan without rows omits them.
  ExplainResult empty;
  empty.Columns = {"id"};
  EXPECT_EQ(json::Encode(empty), R"({"columns":["id"],"timeMs":0})");
}

TEST_F(SQLiteTest, BadFilesAnswerTheirMessages) {
  struct Case {
    std::string name, path, want;
  };
  std::string garbage = dir_ + "/garbage.db";
  ASSERT_TRUE(WriteTextFile(garbage, std::string(4096, 'x')));
  // The missing file gets the same message as in URI building; the directory and the garbage file
  // get past that check and fail with SQLite's own kind of error.
  const Case cases[] = {
      {"missing", dir_ + "/missing.db", "SQLite 文件不存在: " + dir_ + "/missing.db"},
      {"directory", dir_, "unable to open database file: is a directory"},
      {"not a database", garbage, "file is not a database"},
  };
  for (const auto& c : cases) {
    // SQLite reads the file header only when a statement needs it, so the query must touch the
    // schema for the garbage to be noticed.
    ConnReq q = Req("SELECT * FROM sqlite_master");
    q.Database = c.path;
    EXPECT_EQ(Exec(q).Error, c.want) << c.name;
    Status st = TestConnection(*ctx_, svc_, q);
    EXPECT_EQ(st.message(), "数据库: " + c.want) << c.name;
  }
  ConnReq unknown;
  unknown.Driver = " Foo ";
  // The driver name is echoed exactly as given, its surrounding blanks included.
  EXPECT_EQ(TestConnection(*ctx_, svc_, unknown).message(),
            "数据库: 驱动「 Foo 」尚未实现（当前支持: mysql/mariadb/tidb、postgresql、sqlserver、oracle、sqlite、redis）");
  EXPECT_OK(TestConnection(*ctx_, svc_, Req()));
}

TEST_F(SQLiteTest, LockedDatabaseWaitsForTheBusyTimeoutOrTheDeadline) {
  sqlite3* holder = nullptr;
  // This connection bypasses the service, so its lock acts like that of another program using the
  // file.
  ASSERT_EQ(sqlite3_open(path_.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  // The request's deadline ends the lock wait.
  auto limited = Context::Child(ctx_, std::chrono::milliseconds(200));
  auto r = ExecSQL(*limited, svc_, Req("INSERT INTO big VALUES (1)"));
  EXPECT_EQ(r.Error, "context deadline exceeded");

  // Without one, the busy timeout does.
  r = Exec(Req("INSERT INTO big VALUES (1)"));
  // This half waits out the full busy timeout of 5000 ms, so the test takes over five seconds.
  EXPECT_EQ(r.Error, "database is locked");
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
}

// The recursion has no end condition and count(*) yields no row before its input ends, so only an
// interrupt can stop this query.
constexpr const char* kEndless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

TEST_F(SQLiteTest, CancelStopsARunningQuery) {
  // A session pool, so the test can see the statement holding its connection.
  auto id = OpenSession(*ctx_, svc_, Req());
  ASSERT_TRUE(id.ok()) << id.status().message();
  auto session = svc_.sessions.GetSession(id.value()).value();
  auto pool = session->sqlDB("").value();

  ConnReq q = Req(kEndless);
  q.SessionID = id.value();
  q.RequestID = "job-1";
  // Registers the cancel function under job-1 before the thread starts, so Cancel is sure to find
  // it.
  auto control = withExecControl(svc_.inflight, ctx_, q);
  ExecResult r;
  std::thread runner([&] { r = ExecSQL(*control.ctx, svc_, q); });
  // One open connection and none idle means the statement holds it. Cancelling sooner could end
  // the context before the query starts, which is a different case, tested below.
  ASSERT_TRUE(kelvra::testing::WaitUntil([&] { return pool->Stats().idle == 0 && pool->Stats().open == 1; }));
  EXPECT_TRUE(svc_.inflight.Cancel("job-1"));
  // The thread writes r, so it may be read only after the join.
  runner.join();
  EXPECT_EQ(r.Error, "已取消");
  // Cancel already took the entry out, so a second call finds nothing even before the cleanup
  // runs.
  EXPECT_FALSE(svc_.inflight.Cancel("job-1"));
  control.cleanup.Run();
  EXPECT_EQ(svc_.inflight.size(), 0u);

  // The connection is usable again.
  ConnReq again = Req("SELECT 1 AS one");
  again.SessionID = id.value();
  EXPECT_EQ(RowsJson(Exec(again)), R"([{"one":1}])");

  // A deadline gives the deadline text; a context ended before the start "已取消".
  q.RequestID.clear();
  // withExecControl turns this timeout into the deadline of the context it returns.
  q.TimeoutMs = 50;
  auto timed = withExecControl(svc_.inflight, ctx_, q);
  EXPECT_EQ(ExecSQL(*timed.ctx, svc_, q).Error, "context deadline exceeded");
  auto gone = Context::Child(ctx_);
  gone->Cancel();
  EXPECT_EQ(ExecSQL(*gone, svc_, q).Error, "已取消");
  EXPECT_EQ(ExplainSQL(*gone, svc_, q).Error, "已取消");
}

TEST_F(SQLiteTest, InflightTable) {
  Inflight t;
  int first = 0, second = 0;
  // An empty id or a null callback is ignored, so the table stays empty.
  t.Register("", [&] { ++first; });
  t.Register("x", nullptr);
  EXPECT_EQ(t.size(), 0u);
  t.Register("a", [&] { ++first; });
  t.Register("a", [&] { ++second; });  // replaces without calling
  EXPECT_TRUE(t.Cancel("a"));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_FALSE(t.Cancel("a"));
  // Ids are compared byte for byte without trimming, so " a " and "a" are different entries.
  t.Register(" a ", [&] { ++first; });
  EXPECT_FALSE(t.Cancel("a"));
  EXPECT_TRUE(t.Cancel(" a "));

  // Without a request id nothing is registered; the cleanup cancels the context.
  ConnReq r;
  auto c = withExecControl(t, ctx_, r);
  EXPECT_EQ(t.size(), 0u);
  EXPECT_FALSE(c.ctx->Done());
  // With TimeoutMs unset the context gets no deadline.
  EXPECT_FALSE(c.ctx->HasDeadline());
  c.cleanup.Run();
  EXPECT_TRUE(c.ctx->Done());
  // Cancelling the derived context must leave its parent running, since other requests use the
  // parent too.
  EXPECT_FALSE(ctx_->Done());
}

}  // namespace
}  // namespace kelvra::db
