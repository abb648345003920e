// The MySQL and PostgreSQL families through the running binary: sessions over
// TLS, execution with values, paging and affected rows, plans, the catalog
// endpoints, cancellation that stops the statement on the server, deadlines.

#include <gtest/gtest.h>

#include <string>
#include <thread>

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
  const char* name;
  const char* driver;
  const char* series;        // 1500 numbered rows "n"
  const char* sleep;         // a statement that sleeps 30 s
  const char* running;       // counts the running sleep on the server (marked /*kx-sleep*/)
  const char* value_sql;     // one row of typed values
  const char* value_row;     // its JSON row
  const char* plan_column;   // a column of the plan grid
};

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
};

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
};

class FamilyHttp : public ::testing::TestWithParam<const Family*> {
 protected:
  static void SetUpTestSuite() {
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
    if (&f == &kMariaDB) {
      my_ = MariaDBServer::Shared(&why);
      if (my_ == nullptr) {
        why.why = "MariaDB: " + why.why;
        KELVRA_SKIP_OR_FAIL(why);
      }
      conn_ = R"("driver":)" + Quoted(f.driver) + R"(,"host":"127.0.0.1","port":)" + std::to_string(my_->port()) +
              R"(,"user":"ksecure","password":"spass","database":"kdb","sslMode":"verify-ca","sslCA":)" +
              Quoted(my_->certs().ca_crt);
      runSql_ = [this](const std::string& q) { return my_->SqlValue(q); };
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
    }
    auto open = Post("/api/db/open", "{" + conn_ + "}");
    sid_ = JsonString(open.body, "sessionId");
    ASSERT_FALSE(sid_.empty()) << open.body;
  }
  void TearDown() override {
    if (!sid_.empty()) Post("/api/db/close", R"({"sessionId":")" + sid_ + "\"}");
  }

  static HttpResponse Post(const std::string& path, const std::string& body) {
    HttpClient c(srv_->port());
    return c.Post(path, body);
  }
  HttpResponse Exec(const std::string& sql, const std::string& extra = "") {
    return Post("/api/db/exec", R"({"sessionId":")" + sid_ + R"(","sql":)" + Quoted(sql) + extra + "}");
  }

  static KelvraServer* srv_;
  static Unavailable down_;
  MariaDBServer* my_ = nullptr;
  PostgresServer* pg_ = nullptr;
  std::function<std::string(const std::string&)> runSql_;
  std::string conn_;
  std::string sid_;
};

KelvraServer* FamilyHttp::srv_ = nullptr;
Unavailable FamilyHttp::down_;

TEST_P(FamilyHttp, TestConnectionOverTls) {
  auto r = Post("/api/db/test-connection", "{" + conn_ + "}");
  EXPECT_EQ(r.body, R"({"message":"connected","ok":true})");
  r = Post("/api/db/test-connection", "{" + conn_ + R"(,"password":"wrong"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body.rfind(R"({"error":"数据库: )", 0), 0u) << r.body;
  EXPECT_EQ(r.body.find("wrong"), std::string::npos) << "the password must not appear: " << r.body;
}

// An empty host is 127.0.0.1, also as the name a verifying TLS mode checks
// (the test certificate names 127.0.0.1); a port outside 1..65535 is refused,
// never replaced by the default.
TEST_P(FamilyHttp, EmptyHostAndPortRange) {
  std::string no_host = conn_;
  const std::string host = R"("host":"127.0.0.1",)";
  no_host.erase(no_host.find(host), host.size());
  for (const char* tls : {R"("sslMode":"require")", R"("sslMode":"","ssl":true)"}) {
    auto r = Post("/api/db/test-connection", "{" + no_host + "," + tls + "}");
    EXPECT_EQ(r.body, R"({"message":"connected","ok":true})") << tls;
  }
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

  r = Exec(f.series);  // the default limit
  EXPECT_NE(r.body.find(R"("rowCount":1000,)"), std::string::npos);
  EXPECT_NE(r.body.find(R"("truncated":true,"limit":1000})"), std::string::npos) << r.body.substr(r.body.size() - 80);
  r = Exec(std::string(f.series) + " ORDER BY n", R"(,"limit":3,"offset":1496)");
  EXPECT_EQ(Head(r.body), R"({"columns":["n"],"rows":[{"n":1497},{"n":1498},{"n":1499}],"rowCount":3,)");
  EXPECT_NE(r.body.find(R"("truncated":true,"limit":3,"offset":1496})"), std::string::npos) << r.body;

  r = Exec("DROP TABLE IF EXISTS http_t");
  EXPECT_NE(r.body.find(R"("needConfirm":true)"), std::string::npos) << r.body;
  r = Exec("DROP TABLE IF EXISTS http_t", R"(,"confirmDanger":true)");
  EXPECT_EQ(r.body.find("\"error\""), std::string::npos) << r.body;
  r = Exec("CREATE TABLE http_t (id int)");
  EXPECT_EQ(Head(r.body), R"({"columns":["affected_rows"],"rows":[{"affected_rows":0}],"rowCount":1,)");
  r = Exec("INSERT INTO http_t VALUES (1), (2), (3)");
  EXPECT_EQ(Head(r.body), R"({"columns":["affected_rows"],"rows":[{"affected_rows":3}],"rowCount":1,)");
  r = Exec("-- a comment first\nSELECT count(*) AS c FROM http_t");
  EXPECT_EQ(Head(r.body), R"({"columns":["c"],"rows":[{"c":3}],"rowCount":1,)");
  r = Exec("SELEC 1");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("error":")"), std::string::npos) << r.body;
}

TEST_P(FamilyHttp, ExplainGivesAGrid) {
  const Family& f = *GetParam();
  auto r = Post("/api/db/explain", R"({"sessionId":")" + sid_ + R"(","sql":"SELECT 1;"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(std::string("\"") + f.plan_column + "\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("rows":[{)"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("\"error\""), std::string::npos) << r.body;
}

TEST_P(FamilyHttp, CatalogEndpoints) {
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
  EXPECT_NE(r.body.find(R"("key":"PRI")"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"({"name":"label",)"), std::string::npos) << r.body;
}

TEST_P(FamilyHttp, CancelStopsTheStatementOnTheServer) {
  const Family& f = *GetParam();
  const std::string id = std::string("cancel-") + f.name;
  HttpResponse result;
  std::thread runner([&] { result = Exec(f.sleep, R"(,"requestId":")" + id + "\""); });
  bool running = WaitUntil([&] { return runSql_(f.running) == "1"; });
  std::string cancelled = Post("/api/db/cancel", R"({"requestId":")" + id + "\"}").body;
  runner.join();
  ASSERT_TRUE(running) << "the statement never ran";
  EXPECT_EQ(cancelled, R"({"cancelled":true,"ok":true})");
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body.substr(result.body.find("\"error\"")), R"("error":"已取消"})") << result.body;
  EXPECT_TRUE(WaitUntil([&] { return runSql_(f.running) == "0"; })) << "the statement still runs on the server";
  // The session keeps working.
  auto again = Exec("SELECT 1 AS one");
  EXPECT_EQ(Head(again.body), R"({"columns":["one"],"rows":[{"one":1}],"rowCount":1,)");
}

TEST_P(FamilyHttp, AnExpiredTimeoutAnswersTheDeadlineText) {
  const Family& f = *GetParam();
  auto r = Exec(f.sleep, R"(,"timeoutMs":300)");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.substr(r.body.find("\"error\"")), R"("error":"context deadline exceeded"})") << r.body;
  EXPECT_TRUE(WaitUntil([&] { return runSql_(f.running) == "0"; })) << "the statement still runs on the server";
}

INSTANTIATE_TEST_SUITE_P(Families, FamilyHttp, ::testing::Values(&kMariaDB, &kPostgres),
                         [](const ::testing::TestParamInfo<const Family*>& i) { return std::string(i.param->name); });

}  // namespace
}  // namespace kelvra::testing
