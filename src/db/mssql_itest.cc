// The SQL Server driver against a real server, when KELVRA_TEST_MSSQL names
// one (sqlserver://user:password@host:port?database=...&sslMode=...); skipped
// otherwise, as no server can be started here.

#include <thread>

#include "db/mssql.h"
#include "db/ops.h"
#include "db/pool.h"
#include "gtest/gtest.h"
#include "testing/assert_ok.h"
#include "testing/collect_rows.h"
#include "testing/server_url.h"

namespace kelvra::db {
namespace {

using kelvra::testing::CollectRows;

class MSSQLITest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = kelvra::testing::ServerURLFromEnv("KELVRA_TEST_MSSQL");
    if (!url) GTEST_SKIP() << "KELVRA_TEST_MSSQL names no SQL Server (sqlserver://user:password@host:port)";
    req_.Driver = "sqlserver";
    req_.Host = url->host;
    req_.Port = url->port;
    req_.User = url->user;
    req_.Password = url->password;
    req_.Database = url->query["database"];
    req_.SSLMode = url->query["sslMode"];
    req_.SSLCA = url->query["sslCA"];
    auto opener = driver().Opener(req_);
    ASSERT_TRUE(opener.ok()) << opener.status().message();
    pool_ = Pool::Make(Family::kMSSQL, std::move(opener).value());
  }
  static MSSQLDriver& driver() {
    static MSSQLDriver* d = new MSSQLDriver();
    return *d;
  }
  ConnReq req_;
  std::shared_ptr<Pool> pool_;
};

TEST_F(MSSQLITest, ValuesOfEveryKind) {
  auto ctx = Context::Background();
  CollectRows rows;
  auto r = pool_->Run(*ctx,
                      "SELECT CAST(1 AS int) AS i, CAST(9007199254740993 AS bigint) AS b, N'héllo 世界' AS s, "
                      "CAST(NULL AS int) AS n, CAST('2024-01-02T03:04:05.5' AS datetime2) AS t, "
                      "CAST('2024-01-02T03:04:05+01:30' AS datetimeoffset) AS z, CAST(0x00FF AS varbinary(2)) AS r, "
                      "CAST(1 AS bit) AS f, CAST(-12.345 AS decimal(10,3)) AS d",
                      {}, &rows);
  ASSERT_TRUE(r.ok()) << r.status().message();
  ASSERT_EQ(rows.rows.size(), 1u);
  const auto& a = rows.rows[0];
  EXPECT_EQ(a[0], Value(int64_t{1}));
  EXPECT_EQ(a[1], Value("9007199254740993"));
  EXPECT_EQ(a[2], Value("héllo 世界"));
  EXPECT_TRUE(a[3].is_null());
  EXPECT_EQ(a[4], Value("2024-01-02T03:04:05.5Z"));
  EXPECT_EQ(a[5], Value("2024-01-02T03:04:05+01:30"));
  EXPECT_EQ(a[6], Value("\\x00ff"));
  EXPECT_EQ(a[7], Value(true));
  EXPECT_EQ(a[8], Value("-12.345"));
}

TEST_F(MSSQLITest, CatalogOfATable) {
  auto ctx = Context::Background();
  (void)pool_->Run(*ctx, "IF OBJECT_ID('dbo.kelvra_itest') IS NOT NULL DROP TABLE dbo.kelvra_itest", {}, nullptr);
  ASSERT_TRUE(pool_->Run(*ctx,
                         "CREATE TABLE dbo.kelvra_itest (id int PRIMARY KEY, name nvarchar(50) NULL DEFAULT N'x', "
                         "body nvarchar(max) NOT NULL)",
                         {}, nullptr)
                  .ok());
  auto cols = driver().ListColumns(*ctx, *pool_, "", "kelvra_itest");
  (void)pool_->Run(*ctx, "DROP TABLE dbo.kelvra_itest", {}, nullptr);
  ASSERT_TRUE(cols.ok()) << cols.status().message();
  ASSERT_EQ(cols->size(), 3u);
  EXPECT_EQ((*cols)[0].Type, "int");
  EXPECT_EQ((*cols)[0].Key, "PRI");
  EXPECT_EQ((*cols)[1].Type, "nvarchar(50)");
  EXPECT_TRUE((*cols)[1].Nullable);
  EXPECT_EQ((*cols)[1].Default.value(), Value("(N'x')"));
  EXPECT_EQ((*cols)[2].Type, "nvarchar");
  auto tables = driver().ListTables(*ctx, *pool_, "");
  EXPECT_OK(tables);
  EXPECT_OK(driver().ListDatabases(*ctx, *pool_));
}

TEST_F(MSSQLITest, CancelStopsAWaitfor) {
  auto ctx = Context::Background();
  Result<StatementOutcome> result = Status::Internal("not run");
  std::thread runner([&] { result = pool_->Run(*ctx, "WAITFOR DELAY '00:05:00'", {}, nullptr); });
  // The statement is running once the server lists it.
  auto probe = Context::Background();
  for (int i = 0; i < 100; ++i) {
    CollectRows n;
    (void)pool_->Run(*probe,
                     "SELECT COUNT(*) FROM sys.dm_exec_requests WHERE wait_type = 'WAITFOR'", {}, &n);
    if (!n.rows.empty() && n.rows[0][0] == Value(int64_t{1})) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ctx->Cancel();
  runner.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.status().message(), "context canceled");
}

TEST_F(MSSQLITest, PlanLeavesTheConnectionWithoutShowplan) {
  auto ctx = Context::Background();
  ExplainResult r = MSSQLDriver().Explain(*ctx, *pool_, "SELECT name FROM sys.objects");
  EXPECT_EQ(r.Error, "");
  EXPECT_NE(r.Text.find("ShowPlanXML"), std::string::npos);
  CollectRows rows;
  ASSERT_OK(pool_->Run(*ctx, "SELECT 7 AS seven", {}, &rows));
  ASSERT_EQ(rows.names, std::vector<std::string>{"seven"});
  EXPECT_EQ(rows.rows.at(0).at(0), Value(int64_t{7}));
}

}  // namespace
}  // namespace kelvra::db
