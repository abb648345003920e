// The MySQL and PostgreSQL families through the running binary: sessions over
// TLS, execution with values, paging and affected rows, plans, the catalog
// endpoints, cancellation that stops the statement on the server, deadlines.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "testing/http_client.h"
#include "testing/kelvra_server.h"
#include "testing/mariadb_server.h"
#include "testing/postgres_server.h"
#include "testing/process.h"

namespace kelvra::testing {
namespace {

// The answer up to its timing field, which varies.
std::string Head(const std::string& body) { return body.substr(0, body.find("\"timeMs\"")); }

// What differs between the families in these tests.
struct Family {
  // Becomes the suffix of the test names, where gtest accepts only letters, digits and
  // underscores, and part of the request ids.
  const char* name;
  // Sent as written. The MariaDB entry has capitals and surrounding spaces, so its tests also
  // cover how the driver name is normalised.
  const char* driver;
  const char* series;        // 1500 numbered rows "n"
  const char* sleep;         // a statement that sleeps 30 s
  // The tests compare the result as text: "1" while the sleep runs, "0" once it is gone.
  const char* running;       // counts the running sleep on the server (marked /*kx-sleep*/)
  const char* value_sql;     // one row of typed values
  // Members stand in alphabetical order, unlike the "columns" array, which keeps the order of the
  // select list.
  const char* value_row;     // its JSON row
  const char* plan_column;   // a column of the plan grid
  const char* export_sql;    // a slow stream of rows (marked /*kx-export*/)
  const char* export_conn;   // the server's id of the connection running it
  const char* end_conn[2];   // a statement ending a connection: text before and after its id
};

// The process list also shows the query that reads it, and that query contains the marker too, so
// rows mentioning PROCESSLIST are left out. The big value is 2^53 + 1, which a double cannot hold,
// so it is expected as a string. The export sleeps 0.0005 s on each of 200000 rows, at least 100 s
// in all, which leaves time to end its connection.
const Family kMariaDB = {
    "MariaDB",
    " MariaDB ",
    "SELECT seq AS n FROM seq_1_to_1500",
    "SELECT SLEEP(30) /*kx-sleep*/",
    "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '%kx-sleep%' AND INFO NOT LIKE "
    "'%PROCESSLIST%'",
    "SELECT CAST('2024-01-02 03:04:05.5' AS DATETIME(1)) AS dt, CAST(9007199254740993 AS SIGNED) AS big, "
    "CAST(1.50 AS DECIMAL(5,2)) AS dec_, X'00FF' AS bin, NULL AS nothing, '<雪>' AS txt",
    R"({"big":"9007199254740993","bin":"\\x00ff","dec_":"1.50","dt":"2024-01-02T03:04:05.5+08:00","nothing":null,"txt":"\u003c雪\u003e"})",
    "select_type",
    "SELECT seq AS n, SLEEP(0.0005) AS s /*kx-export*/ FROM seq_1_to_200000",
    "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE '%kx-export%' AND INFO NOT LIKE '%PROCESSLIST%'",
    {"KILL CONNECTION ", ""},
};

// pg_stat_activity keeps the last query text of an idle session, so the sleep count needs state =
// 'active'; without it a cancelled sleep would still be counted. The pid condition leaves out the
// session that is asking.
const Family kPostgres = {
    "PostgreSQL",
    "PostgreSQL",
    "SELECT g AS n FROM generate_series(1, 1500) g",
    "SELECT pg_sleep(30) /*kx-sleep*/",
    "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%kx-sleep%' AND pid <> "
    "pg_backend_pid()",
    "SELECT '2024-01-02 03:04:05.5'::timestamp AS dt, 9007199254740993::int8 AS big, 1.50::numeric(5,2) AS dec_, "
    "'\\x00ff'::bytea AS bin, NULL AS nothing, '<雪>' AS txt",
    R"({"big":"9007199254740993","bin":"\\x00ff","dec_":"1.50","dt":"2024-01-02T03:04:05.5+08:00","nothing":null,"txt":"\u003c雪\u003e"})",
    "QUERY PLAN",
    "SELECT g AS n, pg_sleep(0.0005) /*kx-export*/ FROM generate_series(1, 200000) g",
    "SELECT pid FROM pg_stat_activity WHERE query LIKE '%kx-export%' AND pid <> pg_backend_pid()",
    {"SELECT pg_terminate_backend(", ")"},
};

// One kelvra process serves the tests of both families, while each test opens its own session in
// SetUp and closes it in TearDown. Tables created by one test stay in the database for later ones.
class FamilyHttp : public ::testing::TestWithParam<const Family*> {
 protected:
  static void SetUpTestSuite() {
    // POSIX TZ strings count west of Greenwich as positive, so "<+08>-8" means UTC+8. A failed
    // start is only stored here; SetUp reports it for each test.
    srv_ = new KelvraServer();
    // Date-time values are written in the machine's zone: +08:00 here.
    if (!srv_->Start({{"TZ", "<+08>-8"}})) down_ = {"kelvra did not start: " + srv_->error()};
  }
  static void TearDownTestSuite() {
    delete srv_;
    srv_ = nullptr;
  }

  void SetUp() override {
    if (!down_.why.empty()) KELVRA_SKIP_OR_FAIL(down_);
    Unavailable why;
    const Family& f = *GetParam();
    // Compares addresses, not names, so the suite's parameters must point at the two constants
    // themselves.
    if (&f == &kMariaDB) {
      my_ = MariaDBServer::Shared(&why);
      if (my_ == nullptr) {
        why.why = "MariaDB: " + why.why;
        // This has to leave SetUp, because the lines below dereference my_.
        KELVRA_SKIP_OR_FAIL(why);
      }
      // Holds members without the outer braces, so a test can append more. An appended member
      // repeats a key already present, and the tests count on the later one winning.
      conn_ = R"("driver":)" + Quoted(f.driver) + R"(,"host":"127.0.0.1","port":)" + std::to_string(my_->port()) +
              R"(,"user":"ksecure","password":"spass","database":"kdb","sslMode":"verify-ca","sslCA":)" +
              Quoted(my_->certs().ca_crt);
      // Goes straight to the database server, not through kelvra, so the tests can see what really
      // runs there and end a connection from outside.
      runSql_ = [this](const std::string& q) { return my_->SqlValue(q); };
      freeze_ = [this] { return my_->Freeze(); };
    } else {
      pg_ = PostgresServer::Shared(&why);
      if (pg_ == nullptr) {
        why.why = "PostgreSQL: " + why.why;
        KELVRA_SKIP_OR_FAIL(why);
      }
      conn_ = R"("driver":)" + Quoted(f.driver) + R"(,"host":"127.0.0.1","port":)" + std::to_string(pg_->port()) +
              R"(,"user":"kscram","password":"scrampw","database":"kdb","sslMode":"require","sslCA":)" +
              Quoted(pg_->certs().ca_crt);
      runSql_ = [this](const std::string& q) { return pg_->SqlValue(q); };
      freeze_ = [this] { return pg_->Freeze(); };
    }
    auto open = Post("/api/db/open", "{" + conn_ + "}");
    // Stays empty if the open failed. gtest calls TearDown even then, which is why TearDown checks
    // it before closing.
    sid_ = JsonString(open.body, "sessionId");
    ASSERT_FALSE(sid_.empty()) << open.body;
  }
  void TearDown() override {
    if (!sid_.empty()) Post("/api/db/close", R"({"sessionId":")" + sid_ + "\"}");
  }

  // Uses a new client for each call and touches no test state, so several threads may call it at
  // once.
  static HttpResponse Post(const std::string& path, const std::string& body) {
    HttpClient c(srv_->port());
    return c.Post(path, body);
  }
  // The extra text is raw JSON placed after the sql member, so it must begin with a comma.
  HttpResponse Exec(const std::string& sql, const std::string& extra = "") { return ExecOn(sid_, sql, extra); }
  static HttpResponse ExecOn(const std::string& sid, const std::string& sql, const std::string& extra = "") {
    return Post("/api/db/exec", R"({"sessionId":")" + sid + R"(","sql":)" + Quoted(sql) + extra + "}");
  }

  static KelvraServer* srv_;
  static Unavailable down_;
  MariaDBServer* my_ = nullptr;
  PostgresServer* pg_ = nullptr;
  std::function<std::string(const std::string&)> runSql_;
  std::function<Frozen()> freeze_;
  std::string conn_;
  std::string sid_;
};

KelvraServer* FamilyHttp::srv_ = nullptr;
Unavailable FamilyHttp::down_;

TEST_P(FamilyHttp, TestConnectionOverTls) {
  auto r = Post("/api/db/test-connection", "{" + conn_ + "}");
  EXPECT_EQ(r.body, R"({"message":"connected","ok":true})");
  // The second "password" overrides the one in conn_, so the login fails while all other settings
  // stay valid.
  r = Post("/api/db/test-connection", "{" + conn_ + R"(,"password":"wrong"})");
  EXPECT_EQ(r.status, 400);
  // rfind with position 0 matches only at the start, so the body must begin with this prefix.
  EXPECT_EQ(r.body.rfind(R"({"error":"数据库: )", 0), 0u) << r.body;
  EXPECT_EQ(r.body.find("wrong"), std::string::npos) << "the password must not appear: " << r.body;
}

// An empty host is 127.0.0.1, also as the name a verifying TLS mode checks
// (the test certificate names 127.0.0.1); a port outside 1..65535 is refused,
// never replaced by the default.
TEST_P(FamilyHttp, EmptyHostAndPortRange) {
  std::string no_host = conn_;
  const std::string host = R"("host":"127.0.0.1",)";
  // The erased text includes its trailing comma, which keeps the remaining members valid JSON.
  no_host.erase(no_host.find(host), host.size());
  // These modes override the one in conn_: first a named mode, then an empty sslMode with the ssl
  // flag set.
  for (const char* tls : {R"("sslMode":"require")", R"("sslMode":"","ssl":true)"}) {
    auto r = Post("/api/db/test-connection", "{" + no_host + "," + tls + "}");
    EXPECT_EQ(r.body, R"({"message":"connected","ok":true})") << tls;
  }
  // One value above the range and one below it. The refusal quotes the number as it was sent, for
  // example "70000".
  for (const char* port : {"70000", "-1"}) {
    auto r = Post("/api/db/test-connection", "{" + conn_ + R"(,"port":)" + port + "}");
    EXPECT_EQ(r.status, 400) << port;
    EXPECT_EQ(r.body, std::string(R"({"error":"数据库: invalid port number: \")") + port + R"(\"","ok":false})");
  }
}

TEST_P(FamilyHttp, ExecValuesPagingAndStatements) {
  const Family& f = *GetParam();
  auto r = Exec(f.value_sql);
  EXPECT_EQ(Head(r.body), R"({"columns":["dt","big","dec_","bin","nothing","txt"],"rows":[)" + std::string(f.value_row) +
                              R"(],"rowCount":1,)");

  // 1500 rows against a limit of 1000: the answer stops at 1000 and is marked truncated. No offset
  // was sent, so none is echoed after the limit.
  r = Exec(f.series);  // the default limit
  EXPECT_NE(r.body.find(R"("rowCount":1000,)"), std::string::npos);
  EXPECT_NE(r.body.find(R"("truncated":true,"limit":1000})"), std::string::npos) << r.body.substr(r.body.size() - 80);
  // Offset 1496 skips 1 to 1496 and the limit takes 1497 to 1499. Row 1500 is left over, so
  // truncated is still true. ORDER BY makes the page predictable.
  r = Exec(std::string(f.series) + " ORDER BY n", R"(,"limit":3,"offset":1496)");
  EXPECT_EQ(Head(r.body), R"({"columns":["n"],"rows":[{"n":1497},{"n":1498},{"n":1499}],"rowCount":3,)");
  EXPECT_NE(r.body.find(R"("truncated":true,"limit":3,"offset":1496})"), std::string::npos) << r.body;

  // Without confirmDanger a DROP is answered with needConfirm. The confirmed one below clears a
  // table left by an earlier run, so that the CREATE succeeds.
  r = Exec("DROP TABLE IF EXISTS http_t");
  EXPECT_NE(r.body.find(R"("needConfirm":true)"), std::string::npos) << r.body;
  r = Exec("DROP TABLE IF EXISTS http_t", R"(,"confirmDanger":true)");
  EXPECT_EQ(r.body.find("\"error\""), std::string::npos) << r.body;
  r = Exec("CREATE TABLE http_t (id int)");
  EXPECT_EQ(Head(r.body), R"({"columns":["affected_rows"],"rows":[{"affected_rows":0}],"rowCount":1,)");
  // rowCount counts the rows of the answer's grid, not the rows changed: three inserted rows give
  // affected_rows 3 and rowCount 1.
  r = Exec("INSERT INTO http_t VALUES (1), (2), (3)");
  EXPECT_EQ(Head(r.body), R"({"columns":["affected_rows"],"rows":[{"affected_rows":3}],"rowCount":1,)");
  // A leading comment must not hide that this is a query; otherwise the answer would be an
  // affected_rows grid instead of the count.
  r = Exec("-- a comment first\nSELECT count(*) AS c FROM http_t");
  EXPECT_EQ(Head(r.body), R"({"columns":["c"],"rows":[{"c":3}],"rowCount":1,)");
  // A statement the database rejects still gets status 200, with the error inside the body.
  r = Exec("SELEC 1");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("error":")"), std::string::npos) << r.body;
}

TEST_P(FamilyHttp, ExplainGivesAGrid) {
  const Family& f = *GetParam();
  // The statement ends in a semicolon, and the plan must come back all the same.
  auto r = Post("/api/db/explain", R"({"sessionId":")" + sid_ + R"(","sql":"SELECT 1;"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(std::string("\"") + f.plan_column + "\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("rows":[{)"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("\"error\""), std::string::npos) << r.body;
}

TEST_P(FamilyHttp, CatalogEndpoints) {
  // The result is not checked here; if the table could not be created, the lookups below fail. IF
  // NOT EXISTS lets the test run again on the same server.
  Exec("CREATE TABLE IF NOT EXISTS cat_t (id int PRIMARY KEY, label varchar(20))");
  std::string s = R"({"sessionId":")" + sid_ + "\"";
  auto r = Post("/api/db/databases", s + "}");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("kdb")"), std::string::npos) << r.body;
  r = Post("/api/db/tables", s + "}");
  EXPECT_NE(r.body.find(R"("cat_t")"), std::string::npos) << r.body;
  r = Post("/api/db/columns", s + R"(,"table":"cat_t"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"({"name":"id",)"), std::string::npos) << r.body;
  // Both families must report a primary key with the same word, PRI.
  EXPECT_NE(r.body.find(R"("key":"PRI")"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"({"name":"label",)"), std::string::npos) << r.body;
}

TEST_P(FamilyHttp, CancelStopsTheStatementOnTheServer) {
  const Family& f = *GetParam();
  const std::string id = std::string("cancel-") + f.name;
  HttpResponse result;
  // Exec blocks until the statement ends, so it needs its own thread. That thread writes result,
  // which is read only after the join.
  std::thread runner([&] { result = Exec(f.sleep, R"(,"requestId":")" + id + "\""); });
  // Cancelling before the server shows the sleep would not prove that a running statement is
  // stopped.
  bool running = WaitUntil([&] { return runSql_(f.running) == "1"; });
  std::string cancelled = Post("/api/db/cancel", R"({"requestId":")" + id + "\"}").body;
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  runner.join();
  ASSERT_TRUE(running) << "the statement never ran";
  EXPECT_EQ(cancelled, R"({"cancelled":true,"ok":true})");
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body.substr(result.body.find("\"error\"")), R"("error":"已取消"})") << result.body;
  // The client's answer alone does not show that the server let go, so the server is polled until
  // the count is 0.
  EXPECT_TRUE(WaitUntil([&] { return runSql_(f.running) == "0"; })) << "the statement still runs on the server";
  // The session keeps working.
  auto again = Exec("SELECT 1 AS one");
  EXPECT_EQ(Head(again.body), R"({"columns":["one"],"rows":[{"one":1}],"rowCount":1,)");
}

TEST_P(FamilyHttp, AnExpiredTimeoutAnswersTheDeadlineText) {
  const Family& f = *GetParam();
  // 300 ms against a sleep of 30 s, so only the deadline can end this request.
  auto r = Exec(f.sleep, R"(,"timeoutMs":300)");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.substr(r.body.find("\"error\"")), R"("error":"context deadline exceeded"})") << r.body;
  EXPECT_TRUE(WaitUntil([&] { return runSql_(f.running) == "0"; })) << "the statement still runs on the server";
}

// A database server that stops answering (its machine asleep, the VPN gone)
// must not hold a request past its timeoutMs or its cancel: both answer while
// the server is still stopped, within the bound of the stop (about 2 s).
TEST_P(FamilyHttp, DeadlineAndCancelHoldWhileTheServerIsStopped) {
  const Family& f = *GetParam();
  // Two sessions with a live connection each: both requests below stop a
  // statement sent to the stopped server, not a connect.
  const std::string other = JsonString(Post("/api/db/open", "{" + conn_ + "}").body, "sessionId");
  ASSERT_FALSE(other.empty());
  for (const std::string& sid : {sid_, other}) {
    ASSERT_NE(ExecOn(sid, "SELECT 1 AS one").body.find(R"("rows":[{"one":1}])"), std::string::npos);
  }
  const std::string id = std::string("frozen-") + f.name;
  HttpResponse timed, cancelled;
  bool cancel_found = false;
  int health = 0;
  std::chrono::milliseconds deadline_answer{0}, cancel_answer{0};
  {
    // The server stays stopped as long as this object lives. Nothing in the block may use runSql_,
    // which would ask that same stopped server.
    Frozen frozen = freeze_();
    // Each answer must come while the server is stopped; the client gives up
    // after 30 s.
    auto start = std::chrono::steady_clock::now();
    timed = Exec("SELECT 2 AS two", R"(,"timeoutMs":500)");
    // Subtracts the 500 ms timeout, leaving only the delay past it: an answer after 620 ms is
    // recorded as 120.
    deadline_answer = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start) -
                      std::chrono::milliseconds(500);
    std::chrono::steady_clock::time_point sent;
    std::thread runner([&] { cancelled = ExecOn(other, "SELECT 3 AS three", R"(,"requestId":")" + id + "\""); });
    // The request may not be registered yet when the first cancel arrives, so the cancel is
    // repeated until one is accepted. Each try overwrites sent, which ends up holding the start of
    // the accepted one.
    cancel_found = WaitUntil([&] {
      sent = std::chrono::steady_clock::now();
      return Post("/api/db/cancel", R"({"requestId":")" + id + "\"}").body == R"({"cancelled":true,"ok":true})";
    });
    runner.join();
    cancel_answer = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    health = Fetch(srv_->port(), "GET", "/health").status;
  }
  EXPECT_NE(timed.body.find(R"("error":"context deadline exceeded")"), std::string::npos) << timed.error << timed.body;
  EXPECT_TRUE(cancel_found);
  EXPECT_NE(cancelled.body.find(R"("error":"已取消")"), std::string::npos) << cancelled.error << cancelled.body;
  EXPECT_EQ(health, 200);
  // The times are recorded and printed, not compared with a limit.
  RecordProperty("deadline_answer_after_deadline_ms", static_cast<int>(deadline_answer.count()));
  RecordProperty("cancel_answer_ms", static_cast<int>(cancel_answer.count()));
  std::printf("%s stopped: answer %lld ms after the deadline, %lld ms after the cancel\n", f.name,
              static_cast<long long>(deadline_answer.count()), static_cast<long long>(cancel_answer.count()));
  // Once the server runs again, both sessions work.
  for (const std::string& sid : {sid_, other}) {
    EXPECT_NE(ExecOn(sid, "SELECT 4 AS four").body.find(R"("rows":[{"four":4}])"), std::string::npos);
  }
  // TearDown closes only sid_, so the second session is closed here.
  Post("/api/db/close", R"({"sessionId":")" + other + "\"}");
}

// Requests piling up on a stopped database hold a bounded number of request
// threads: past the pool's waiting limit they are answered at once, and the
// health check and other databases keep answering.
TEST_P(FamilyHttp, RequestsPilingUpOnAStoppedServerLeaveTheServiceAnswering) {
  // Gives the session a live connection before the server is stopped.
  ASSERT_NE(Exec("SELECT 1 AS one").body.find(R"("rows":[{"one":1}])"), std::string::npos);
  constexpr int kRequests = 60;  // the pool runs 5 and lets 32 wait
  // Sized in advance so that each thread writes its own element and the vector never moves.
  std::vector<HttpResponse> answers(kRequests);
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  bool piled = false;
  int health = 0;
  HttpResponse lite;
  {
    Frozen frozen = freeze_();
    for (int i = 0; i < kRequests; ++i) {
      // The index is captured by value because the loop changes it while the threads run.
      clients.emplace_back([&, i] {
        answers[i] = Exec("SELECT 5 AS five");
        if (answers[i].body.find("数据库连接繁忙: 已有 32 个请求在等待连接") != std::string::npos) ++refused;
      });
    }
    // 60 requests less 5 running and 32 waiting leaves at least 23 that must be refused while the
    // server is still stopped.
    piled = WaitUntil([&] { return refused.load() >= kRequests - 5 - 32; });
    health = Fetch(srv_->port(), "GET", "/health").status;
    // An in-memory SQLite database does not depend on the stopped server, so it must answer
    // normally.
    lite = Post("/api/db/exec", R"({"driver":"sqlite","database":":memory:","sql":"SELECT 6 AS six"})");
  }
  // Joined after the block, when the server runs again, so the requests still waiting can finish.
  for (auto& t : clients) t.join();
  EXPECT_TRUE(piled) << refused.load() << " refused";
  EXPECT_EQ(health, 200);
  EXPECT_NE(lite.body.find(R"("rows":[{"six":6}])"), std::string::npos) << lite.body;
  // Refused and served requests alike answer 200; a refusal is told only by its body.
  for (const auto& a : answers) EXPECT_EQ(a.status, 200) << a.error;
}

// A download whose database connection ends half-way must not look complete:
// the stream breaks off without its final chunk.
TEST_P(FamilyHttp, AConnectionEndingMidExportBreaksTheDownload) {
  const Family& f = *GetParam();
  HttpClient c(srv_->port());
  // Returns once the headers are in; the body is then read chunk by chunk. The 200 has already
  // been sent by then, so a later failure can show only in how the stream ends.
  HttpResponse head = c.Start("POST", "/api/db/export",
                              R"({"sessionId":")" + sid_ + R"(","format":"csv","sql":)" + Quoted(f.export_sql) + "}");
  ASSERT_EQ(head.status, 200) << head.error;
  ASSERT_TRUE(head.chunked);
  std::string piece;
  // Waiting for a first chunk makes sure the connection is ended in the middle of the export, not
  // before it.
  ASSERT_TRUE(c.ReadChunk(&piece)) << "no rows arrived";
  const std::string conn = runSql_(f.export_conn);
  ASSERT_FALSE(conn.empty());
  // With id 17 this sends "KILL CONNECTION 17" or "SELECT pg_terminate_backend(17)".
  runSql_(f.end_conn[0] + conn + f.end_conn[1]);
  size_t got = piece.size();
  while (c.ReadChunk(&piece)) got += piece.size();
  // ReadChunk stops the loop both at a proper end and at a break; StreamComplete tells the two
  // apart.
  EXPECT_FALSE(c.StreamComplete()) << "the cut download ended like a whole one, after " << got << " bytes";
}

// The lambda puts the family name in the test name, as in
// Families/FamilyHttp.CatalogEndpoints/MariaDB, instead of an index.
INSTANTIATE_TEST_SUITE_P(Families, FamilyHttp, ::testing::Values(&kMariaDB, &kPostgres),
                         [](const ::testing::TestParamInfo<const Family*>& i) { return std::string(i.param->name); });

}  // namespace
}  // namespace kelvra::testing
