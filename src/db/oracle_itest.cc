// The Oracle driver against a real server and the installed client library,
// when KELVRA_TEST_ORACLE names one (oracle://user:password@host:port/service);
// skipped otherwise, as neither can be had here.

#include <thread>

#include "db/ops.h"
#include "db/oracle.h"
#include "db/pool.h"
#include "gtest/gtest.h"
#include "testing/assert_ok.h"
#include "testing/collect_rows.h"
#include "testing/server_url.h"

namespace kelvra::db {
namespace {

using kelvra::testing::CollectRows;

class OracleITest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = kelvra::testing::ServerURLFromEnv("KELVRA_TEST_ORACLE");
    if (!url) GTEST_SKIP() << "KELVRA_TEST_ORACLE names no Oracle server (oracle://user:password@host:port/service)";
    req_.Driver = "oracle";
    req_.Host = url->host;
    req_.Port = url->port;
    req_.User = url->user;
    req_.Password = url->password;
    req_.Service = url->path;
    auto opener = driver_.Opener(req_);
    ASSERT_TRUE(opener.ok()) << opener.status().message();
    pool_ = Pool::Make(Family::kOracle, std::move(opener).value());
  }
  OracleDriver driver_;
  ConnReq req_;
  std::shared_ptr<Pool> pool_;
};

TEST_F(OracleITest, ValuesOfEveryKind) {
  auto ctx = Context::Background();
  CollectRows rows;
  auto r = pool_->Run(*ctx,
                      "SELECT 42 AS n, -0.5 AS f, 'héllo 世界' AS s, CAST(NULL AS NUMBER) AS z, "
                      "DATE '2024-01-02' AS d, HEXTORAW('00FF') AS r FROM dual",
                      {}, &rows);
  ASSERT_TRUE(r.ok()) << r.status().message();
  const auto& a = rows.rows.at(0);
  EXPECT_EQ(a[0], Value(int64_t{42}));
  EXPECT_EQ(a[1], Value(-0.5));
  EXPECT_EQ(a[2], Value("héllo 世界"));
  EXPECT_TRUE(a[3].is_null());
  EXPECT_EQ(a[4], Value("2024-01-02T00:00:00Z"));
  EXPECT_EQ(a[5], Value("\\x00ff"));
}

TEST_F(OracleITest, CatalogOfATable) {
  auto ctx = Context::Background();
  (void)pool_->Run(*ctx, "DROP TABLE kelvra_itest", {}, nullptr);
  ASSERT_TRUE(pool_->Run(*ctx, "CREATE TABLE kelvra_itest (id NUMBER PRIMARY KEY, name VARCHAR2(50) DEFAULT 'x')", {},
                         nullptr)
                  .ok());
  auto cols = driver_.ListColumns(*ctx, *pool_, "", "kelvra_itest");
  (void)pool_->Run(*ctx, "DROP TABLE kelvra_itest", {}, nullptr);
  ASSERT_TRUE(cols.ok()) << cols.status().message();
  ASSERT_EQ(cols->size(), 2u);
  EXPECT_EQ((*cols)[0].Name, "ID");
  EXPECT_EQ((*cols)[0].Key, "PRI");
  EXPECT_EQ((*cols)[1].Type, "VARCHAR2");
  EXPECT_TRUE((*cols)[1].Nullable);
  EXPECT_OK(driver_.ListDatabases(*ctx, *pool_));
}

TEST_F(OracleITest, CancelBreaksASleep) {
  auto warm = Context::Background();
  ASSERT_OK(pool_->Ping(*warm));
  auto ctx = Context::WithDeadline(Context::Clock::now() + std::chrono::seconds(2));
  auto r = pool_->Run(*ctx, "BEGIN DBMS_SESSION.SLEEP(300); END;", {}, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "context deadline exceeded");
}

TEST_F(OracleITest, PlanText) {
  auto ctx = Context::Background();
  ExplainResult r = OracleDriver().Explain(*ctx, *pool_, "SELECT * FROM dual");
  EXPECT_EQ(r.Error, "");
  ASSERT_FALSE(r.Text.empty());
  EXPECT_EQ(r.Text.back(), '\n');
}

}  // namespace
}  // namespace kelvra::db
