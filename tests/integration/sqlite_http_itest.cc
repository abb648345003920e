// The SQL core on SQLite through the running binary: sessions, catalog,
// execution with paging and confirmation, plans, cancellation and deadlines,
// and the messages for files that cannot be used.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "testing/http_client.h"
#include "testing/kelvra_server.h"
#include "testing/process.h"

namespace kelvra::testing {
namespace {

// The recursion has no stopping condition and count(*) must see every row before it can return
// one, so this statement ends only when something interrupts it. The cancellation test relies on
// that: the query can't finish by itself before the cancel or the deadline arrives.
constexpr const char* kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

// One server process and one database file serve the whole suite; tests differ only in the
// sessions they open. A failed suite setup is recorded in down_ instead of being asserted, and
// SetUp hands that reason to each test. Because the data is shared, a test that changes rows must
// put them back: the catalog, paging and counting checks expect exactly the tables users (3 rows)
// and big (1 to 1200).
class SQLiteHttp : public ::testing::Test {
 protected:
  // The order matters: the directory comes before the path inside it, the server before the
  // session, and the session before the schema. Every early return leaves a reason in down_.
  static void SetUpTestSuite() {
    dir_ = new std::string(MakeTempDir("ksqlhttp"));
    db_ = new std::string(*dir_ + "/app.db");
    srv_ = new KelvraServer();
    if (!srv_->Start()) {
      down_ = {"kelvra did not start: " + srv_->error()};
      return;
    }
    // An explicit file: URI creates the database.
    HttpClient c(srv_->port());
    // A plain path to a missing file is refused, as FilesThatCannotBeUsed checks, so only this
    // seeding session uses the URI form. Later sessions open the file by its plain path.
    auto open = c.Post("/api/db/open", R"({"driver":"sqlite","database":)" + Quoted("file:" + *db_) + "}");
    std::string sid = JsonString(open.body, "sessionId");
    if (sid.empty()) {
      down_ = {"could not create the test database: " + open.body};
      return;
    }
    // The rows are picked for the checks below: a NULL score, a name with angle brackets and a
    // non-ASCII character for the JSON escaping, and 1200 numbers so that big is larger than the
    // default page of 1000.
    const char* schema[] = {
        "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT NOT NULL, score REAL)",
        "INSERT INTO users VALUES (1, 'ann', 1.5), (2, 'bob', NULL), (3, '<雪>', 2)",
        "CREATE TABLE big (n INTEGER)",
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1200) INSERT INTO big SELECT x FROM c",
    };
    for (const char* sql : schema) {
      auto r = c.Post("/api/db/exec", R"({"sessionId":")" + sid + R"(","sql":)" + Quoted(sql) + "}");
      // A statement that fails is still answered with status 200, so the error field in the body
      // is what tells failure from success.
      if (r.body.find("\"error\"") != std::string::npos) {
        down_ = {"schema: " + r.body};
        return;
      }
    }
    c.Post("/api/db/close", R"({"sessionId":")" + sid + "\"}");
  }
  static void TearDownTestSuite() {
    // The server goes first, so that no process still has the database open when its directory is
    // removed.
    delete srv_;
    srv_ = nullptr;
    RemoveTree(*dir_);
    delete dir_;
    delete db_;
  }
  void SetUp() override {
    // An empty reason means the suite setup ran to its end.
    if (!down_.why.empty()) KELVRA_SKIP_OR_FAIL(down_);
  }

  // Each call builds its own client. That lets the cancellation test post from two threads at once
  // without sharing a connection object between them.
  HttpResponse Post(const std::string& path, const std::string& body) {
    HttpClient c(srv_->port());
    return c.Post(path, body);
  }
  // An empty path stands for the shared database. The driver name carries spaces and mixed case on
  // purpose, so every session opened here also checks that the name is trimmed and matched without
  // regard to case. EXPECT is used because a fatal gtest assertion can't be placed in a function
  // that returns a value.
  std::string OpenSession(const std::string& path = "") {
    auto r = Post("/api/db/open", R"({"driver":" SQLite ","database":)" + Quoted(path.empty() ? *db_ : path) + "}");
    EXPECT_EQ(r.status, 200) << r.body;
    return JsonString(r.body, "sessionId");
  }
  // The statement is quoted here, but extra is pasted in as it stands before the closing brace. It
  // must therefore be valid JSON members starting with a comma, such as ,"limit":2.
  HttpResponse Exec(const std::string& sid, const std::string& sql, const std::string& extra = "") {
    return Post("/api/db/exec", R"({"sessionId":")" + sid + R"(","sql":)" + Quoted(sql) + extra + "}");
  }

  // These are static because the suite setup and teardown are static and run once around all
  // tests, outside any fixture object.
  static std::string* dir_;
  static std::string* db_;
  static KelvraServer* srv_;
  static Unavailable down_;
};

std::string* SQLiteHttp::dir_ = nullptr;
std::string* SQLiteHttp::db_ = nullptr;
KelvraServer* SQLiteHttp::srv_ = nullptr;
Unavailable SQLiteHttp::down_;

TEST_F(SQLiteHttp, SessionCatalogAndClose) {
  // The path is sent as host and no database is given: the file is found through either field.
  auto tc = Post("/api/db/test-connection", R"({"driver":"sqlite","host":)" + Quoted(*db_) + "}");
  EXPECT_EQ(tc.status, 200);
  EXPECT_EQ(tc.body, R"({"message":"connected","ok":true})");

  std::string sid = OpenSession();
  ASSERT_EQ(sid.size(), 32u);
  // The object is left open, so each request below adds its own members and the closing brace.
  std::string s = R"({"sessionId":")" + sid + "\"";
  // The session decides the database, so the name "other" has no effect on the list.
  auto r = Post("/api/db/databases", s + R"(,"database":"other"})");
  EXPECT_EQ(r.body, R"({"databases":["main"]})");
  r = Post("/api/db/tables", s + "}");
  EXPECT_EQ(r.status, 200);
  // users was created before big; the expected list is in name order, not creation order.
  EXPECT_EQ(r.body, R"({"tables":["big","users"]})");
  r = Post("/api/db/columns", s + R"(,"table":"users"})");
  // id is reported as nullable although it is the primary key, because SQLite sets its not-null
  // flag only for a declared NOT NULL. The key member appears on the primary key column alone.
  EXPECT_EQ(r.body,
            R"({"columns":[{"name":"id","type":"INTEGER","nullable":true,"key":"PRI"},)"
            R"({"name":"name","type":"TEXT","nullable":false},{"name":"score","type":"REAL","nullable":true}]})");
  r = Post("/api/db/columns", s + "}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"缺少表名"})");

  // The session keeps its file whatever database a request names, and its
  // host or driver cannot be changed by a request.
  r = Exec(sid, "SELECT name FROM users WHERE id = 3", R"(,"database":"/nonexistent.db","driver":"mysql")");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.substr(0, r.body.find("\"timeMs\"")), R"({"columns":["name"],"rows":[{"name":"\u003c雪\u003e"}],"rowCount":1,)");

  r = Post("/api/db/close", s + "}");
  EXPECT_EQ(r.body, R"({"ok":true})");
  // A dead session is a failed request with status 400, unlike a failing statement, which gives
  // status 200 with an error in the result.
  r = Exec(sid, "SELECT 1");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"会话已失效，请重新连接"})");
  // Closing is idempotent: an id that was never issued gets the same answer as a live one.
  EXPECT_EQ(Post("/api/db/close", R"({"sessionId":"unknown"})").body, R"({"ok":true})");
  EXPECT_EQ(Post("/api/db/tables", "").body, R"({"error":"EOF"})");
}

// A body that cannot be bound is answered in the project's own words: the
// field, what it expects and what came.
TEST_F(SQLiteHttp, BindingErrorsNameTheFieldAndTheValue) {
  // error is the text as it stands inside the JSON string, so its quotes and backslashes are
  // already escaped and the check below wraps it without Quoted. The PORT case shows that keys
  // match in any case and are reported in lower case. The twenty nines come back as 1 followed by
  // twenty zeros, the nearest double.
  const struct {
    const char* body;
    const char* error;
  } kCases[] = {
      {"", "EOF"},
      {R"({"driver":"sqlite","sql":"SEL)", "unexpected EOF"},
      {R"({"port":1.5})", "port: expected an integer, got 1.5"},
      {R"({"PORT":"3306"})", R"(port: expected an integer, got \"3306\")"},
      {R"({"ssl":"yes"})", R"(ssl: expected true or false, got \"yes\")"},
      {R"({"password":123456})", "password: expected a string, got a number"},
      {R"({"limit":99999999999999999999})",
       "limit: expected an integer from -9223372036854775808 to 9223372036854775807, got 100000000000000000000"},
      {"[1]", "expected an object, got an array"},
      {R"({"sql" "x"})", "invalid JSON: expected ':' after an object key, got '\\\"'"},
      {R"({"host":"\ud800"})", R"(invalid JSON: lone surrogate escape \\ud800 in a string)"},
      {R"({"host":"a\uDC00b"})", R"(invalid JSON: lone surrogate escape \\uDC00 in a string)"},
  };
  // Most bodies name neither a session nor a driver. They still get the binding message, so
  // binding fails before either is looked at.
  for (const auto& c : kCases) {
    auto r = Post("/api/db/exec", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, std::string(R"({"error":")") + c.error + "\"}") << c.body;
    EXPECT_EQ(r.body.find("Go "), std::string::npos) << r.body;
  }
}

TEST_F(SQLiteHttp, ExecPagingConfirmationAndAffectedRows) {
  std::string sid = OpenSession();
  // Offset 1199 skips all rows but the last, n = 1200. One row is fewer than the limit of 2, so
  // the page isn't full and truncated is left out.
  auto r = Exec(sid, "SELECT n FROM big ORDER BY n", R"(,"limit":2,"offset":1199)");
  EXPECT_EQ(r.body.substr(0, r.body.find("\"timeMs\"")), R"({"columns":["n"],"rows":[{"n":1200}],"rowCount":1,)");
  EXPECT_EQ(r.body.find("truncated"), std::string::npos);
  // A limit of 0 becomes the default 1000. Offset 200 leaves 1200 - 200 = 1000 rows, which fill
  // the page exactly, and truncated is set although no row follows: the flag marks a full page.
  r = Exec(sid, "SELECT n FROM big", R"(,"limit":0,"offset":200)");
  EXPECT_NE(r.body.find(R"("rowCount":1000,)"), std::string::npos);
  EXPECT_NE(r.body.find(R"("truncated":true,"limit":1000,"offset":200})"), std::string::npos) << r.body.substr(r.body.size() - 80);

  // The refusal is an ordinary result with status 200, no rows and needConfirm. That nothing was
  // deleted shows in the next statement, which still finds its 200 rows.
  r = Exec(sid, "DELETE FROM big");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.substr(0, r.body.find("\"timeMs\"")), R"({"columns":[],"rows":[],"rowCount":0,)");
  EXPECT_NE(r.body.find(R"("error":"检测到危险语句: DELETE 无 WHERE: DELETE FROM big","needConfirm":true})"),
            std::string::npos)
      << r.body;
  // A WHERE clause is enough to pass without confirmation. The rows 1001 to 1200 go, which makes
  // 200.
  r = Exec(sid, "DELETE FROM big WHERE n > 1000");
  EXPECT_EQ(r.body.substr(0, r.body.find("\"timeMs\"")),
            R"({"columns":["affected_rows"],"rows":[{"affected_rows":200}],"rowCount":1,)");
  // Copying 1 to 200 with 1000 added restores 1001 to 1200, so big is whole again for other tests.
  r = Exec(sid, "INSERT INTO big SELECT n + 1000 FROM big WHERE n <= 200");
  EXPECT_NE(r.body.find(R"({"affected_rows":200})"), std::string::npos) << r.body;
  // The confirmation lets an UPDATE without WHERE through. Assigning score to itself changes no
  // data, and the row with the NULL score is counted too.
  r = Exec(sid, "UPDATE users SET score = score", R"(,"confirmDanger":true)");
  EXPECT_NE(r.body.find(R"({"affected_rows":3})"), std::string::npos) << r.body;
  r = Exec(sid, "   ");
  // The whole body can be compared here because timeMs is exactly 0 for a blank statement.
  EXPECT_EQ(r.body, R"({"columns":[],"rows":[],"rowCount":0,"timeMs":0,"error":"empty sql"})");
  r = Exec(sid, "SELEC 1");
  EXPECT_NE(r.body.find(R"("error":"near \"SELEC\": syntax error")"), std::string::npos) << r.body;

  auto e = Post("/api/db/explain", R"({"sessionId":")" + sid + R"(","sql":"SELECT * FROM users WHERE id = 1;"})");
  EXPECT_EQ(e.status, 200);
  // The columns keep the statement's order, while the members within a row are sorted by name. The
  // x delimiter is needed because the plan text itself contains a closing parenthesis followed by
  // a quote.
  EXPECT_EQ(e.body.substr(0, e.body.find("\"timeMs\"")),
            R"x({"columns":["id","parent","notused","detail"],"rows":[{"detail":"SEARCH users USING INTEGER PRIMARY KEY (rowid=?)","id":2,"notused":0,"parent":0}],)x");
  // Explaining a dangerous statement is refused even with confirmDanger, and users survives for
  // the tests that follow.
  e = Post("/api/db/explain", R"({"sessionId":")" + sid + R"(","sql":"DROP TABLE users","confirmDanger":true})");
  EXPECT_NE(e.body.find(R"("error":"检测到危险语句: DROP: DROP TABLE users")"), std::string::npos) << e.body;
  Post("/api/db/close", R"({"sessionId":")" + sid + "\"}");
}

TEST_F(SQLiteHttp, CancelThroughTheCancelEndpoint) {
  std::string sid = OpenSession();
  HttpResponse result;
  // The request blocks until it is cancelled, so it runs on its own thread. result is written
  // there and read only after the join.
  std::thread runner([&] { result = Exec(sid, kEndless, R"(,"requestId":"long-1")"); });
  // The request is registered once it runs; cancel as soon as it is.
  std::string cancelled;
  EXPECT_TRUE(WaitUntil([&] {
    cancelled = Post("/api/db/cancel", R"({"requestId":"long-1"})").body;
    return cancelled == R"({"cancelled":true,"ok":true})";
  }));
  runner.join();
  EXPECT_EQ(result.status, 200);
  // The cut runs from the error member to the end of the body, so this also checks that error
  // comes last.
  EXPECT_EQ(result.body.substr(result.body.find("\"error\"")), R"("error":"已取消"})");
  // A finished request is no longer registered. Cancelling it again is no error; it just reports
  // that nothing was cancelled.
  EXPECT_EQ(Post("/api/db/cancel", R"({"requestId":"long-1"})").body, R"({"cancelled":false,"ok":true})");
  EXPECT_EQ(Post("/api/db/cancel", R"({"other":1})").body, R"({"error":"requestId 不能为空"})");
  EXPECT_EQ(Post("/api/db/cancel", R"({"requestId":" \t"})").status, 400);

  // The same query now ends by its deadline, which has its own message, distinct from that of a
  // cancel.
  auto r = Exec(sid, kEndless, R"(,"timeoutMs":100)");
  EXPECT_NE(r.body.find(R"("error":"context deadline exceeded")"), std::string::npos) << r.body;
  // Only the status is checked: planning doesn't run the recursion, and whether it finishes within
  // 1 ms is left open.
  r = Post("/api/db/explain", R"({"sessionId":")" + sid + R"(","sql":)" + Quoted(kEndless) + R"(,"timeoutMs":1})");
  EXPECT_EQ(r.status, 200);
  // The session's connection is fine afterwards.
  r = Exec(sid, "SELECT 1 AS one");
  EXPECT_NE(r.body.find(R"("rows":[{"one":1}])"), std::string::npos) << r.body;
  Post("/api/db/close", R"({"sessionId":")" + sid + "\"}");
}

TEST_F(SQLiteHttp, FilesThatCannotBeUsed) {
  std::string garbage = *dir_ + "/garbage.db";
  ASSERT_TRUE(WriteTextFile(garbage, std::string(2048, 'g')));
  // want is plain text, unlike the table of binding errors, because Quoted escapes it when the
  // expected body is built.
  struct Case {
    std::string name, body, want;
  } cases[] = {
      {"missing", R"({"driver":"sqlite","database":)" + Quoted(*dir_ + "/none.db") + "}",
       "数据库: SQLite 文件不存在: " + *dir_ + "/none.db"},
      {"no path", R"({"driver":"sqlite"})", "数据库: SQLite 需要 database 填文件路径"},
      {"directory", R"({"driver":"sqlite","database":)" + Quoted(*dir_) + "}",
       "数据库: unable to open database file: is a directory"},
      {"not a database", R"({"driver":"sqlite","database":)" + Quoted(garbage) + "}", "数据库: file is not a database"},
      {"unknown driver", R"({"driver":"SQLite3"})",
       "数据库: 驱动「SQLite3」尚未实现（当前支持: mysql/mariadb/tidb、postgresql、sqlserver、oracle、sqlite、redis）"},
  };
  // Both endpoints give the same message with status 400; only the connection test adds ok set to
  // false.
  for (const auto& c : cases) {
    auto t = Post("/api/db/test-connection", c.body);
    EXPECT_EQ(t.status, 400) << c.name;
    EXPECT_EQ(t.body, R"({"error":)" + Quoted(c.want) + R"(,"ok":false})") << c.name;
    auto o = Post("/api/db/open", c.body);
    EXPECT_EQ(o.status, 400) << c.name;
    EXPECT_EQ(o.body, R"({"error":)" + Quoted(c.want) + "}") << c.name;
  }
  // One-shot execution reports the library's message in the result.
  auto r = Post("/api/db/exec", R"({"driver":"sqlite","database":)" + Quoted(garbage) + R"(,"sql":"SELECT 1 FROM t"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("error":"file is not a database")"), std::string::npos) << r.body;
  auto agent = Post("/api/db/test-connection", R"({"driver":"dameng","sshEnabled":true})");
  EXPECT_EQ(agent.body, R"({"error":"dameng 走 JDBC agent，暂不支持 SSH 隧道","ok":false})");
}

TEST_F(SQLiteHttp, OneShotRequestsWithoutASession) {
  // Left open like the session prefix above: every request brings its own connection data in place
  // of a session id.
  const std::string conn = R"({"driver":"sqlite","database":)" + Quoted(*db_);
  EXPECT_EQ(Post("/api/db/tables", conn + "}").body, R"({"tables":["big","users"]})");
  auto r = Post("/api/db/exec", conn + R"(,"sql":"SELECT count(*) AS n FROM users"})");
  EXPECT_NE(r.body.find(R"("rows":[{"n":3}])"), std::string::npos) << r.body;
  r = Post("/api/db/explain", conn + R"(,"sql":"SELECT 1"})");
  EXPECT_NE(r.body.find(R"("detail":"SCAN CONSTANT ROW")"), std::string::npos) << r.body;
  // An in-memory database has no tables: the list is null.
  EXPECT_EQ(Post("/api/db/tables", R"({"driver":"sqlite","database":":memory:"})").body, R"({"tables":null})");
}

TEST_F(SQLiteHttp, LockedDatabase) {
  // A session whose idle connection holds an exclusive lock.
  std::string holder = OpenSession();
  // Two sessions mean two connections, which is what lets one of them lock the other out.
  std::string other = OpenSession();
  // An affected_rows column shows that the statement ran. The transaction outlives the request
  // because the session keeps its connection.
  ASSERT_NE(Exec(holder, "BEGIN EXCLUSIVE").body.find("affected_rows"), std::string::npos);
  // The 300 ms deadline ends before SQLite's own wait for the lock does, so the deadline message
  // wins. Without a timeout, the next request waits that lock out and gets SQLite's message
  // instead.
  auto r = Exec(other, "SELECT count(*) FROM users", R"(,"timeoutMs":300)");
  EXPECT_NE(r.body.find(R"("error":"context deadline exceeded")"), std::string::npos) << r.body;
  r = Exec(other, "SELECT count(*) FROM users");
  EXPECT_NE(r.body.find(R"("error":"database is locked")"), std::string::npos) << r.body;
  // The dial test reads the file, so a new session waits for the lock too.
  auto o = Post("/api/db/open", R"({"driver":"sqlite","database":)" + Quoted(*db_) + R"(})");
  EXPECT_EQ(o.body, R"({"error":"数据库: database is locked"})");
  // Only the connection that began the transaction can end it, so the rollback must go through
  // holder.
  EXPECT_NE(Exec(holder, "ROLLBACK").body.find("affected_rows"), std::string::npos);
  r = Exec(other, "SELECT count(*) AS n FROM users");
  EXPECT_NE(r.body.find(R"("rows":[{"n":3}])"), std::string::npos) << r.body;
  Post("/api/db/close", R"({"sessionId":")" + holder + "\"}");
  Post("/api/db/close", R"({"sessionId":")" + other + "\"}");
}

}  // namespace
}  // namespace kelvra::testing
