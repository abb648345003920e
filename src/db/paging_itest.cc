// Paging through a large result on one session, against the real SQLite,
// MariaDB and PostgreSQL, with cancels and time-outs in between: a page that
// is cut short answers at once while the rest of its statement is stopped in
// the background, and the connection it leaves behind is never handed out
// before that is done. Every answer is checked, and so is the server's own
// view of the session's connections: none left running a statement, none
// beyond the pool's limit.

#include <memory>
#include <string>
#include <thread>

#include "core/json.h"
#include "db/mysql.h"
#include "db/ops.h"
#include "db/pool.h"
#include "db/postgres.h"
#include "db/service.h"
#include "db/sqlite.h"
#include "gtest/gtest.h"
#include "testing/mariadb_server.h"
#include "testing/postgres_server.h"
#include "testing/process.h"

namespace kelvra::db {
namespace {

using kelvra::testing::Unavailable;
using kelvra::testing::WaitUntil;

struct FamilyCase {
  const char* name;
  // At least 1,000,000 rows in id order, ids from 1: `n` (id) and `t` (text).
  const char* big;
  // Runs until stopped; carries the marker kelvra-page-sleep.
  const char* slow;
};

const FamilyCase kSQLiteCase = {
    "SQLite",
    "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 1000000) SELECT n, hex(n) AS t FROM c",
    "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 2000000000) "
    "SELECT count(*) /* kelvra-page-sleep */ FROM c",
};
const FamilyCase kMariaDBCase = {
    "MariaDB",
    "SELECT seq AS n, md5(seq) AS t FROM seq_1_to_1000000",
    "SELECT SLEEP(30) /* kelvra-page-sleep */",
};
const FamilyCase kPostgresCase = {
    "PostgreSQL",
    "SELECT n, t FROM page_big ORDER BY n",
    "SELECT pg_sleep(30) /* kelvra-page-sleep */",
};

int64_t intOf(const Value& v) { return std::stoll(v.is_string() ? v.as_string() : json::Encode(v)); }

// What the server shows of the session user's connections.
struct ServerView {
  int64_t connections = -1;
  int64_t running = -1;  // of them, running a statement
};

class Paging : public ::testing::TestWithParam<const FamilyCase*> {
 protected:
  void SetUp() override {
    const FamilyCase& f = *GetParam();
    Unavailable why;
    auto ctx = Context::Background();
    ConnReq checker;
    if (&f == &kSQLiteCase) {
      dir_ = kelvra::testing::MakeTempDir("kpage");
      svc_.drivers.Add(std::make_unique<SQLiteDriver>());
      req_.Driver = "sqlite";
      req_.Database = dir_ + "/page.db";
      kelvra::testing::WriteTextFile(req_.Database, "");
      driver_ = [] { return std::make_unique<SQLiteDriver>(); };
    } else if (&f == &kMariaDBCase) {
      auto* srv = kelvra::testing::MariaDBServer::Shared(&why);
      if (srv == nullptr) KELVRA_SKIP_OR_FAIL(why);
      svc_.drivers.Add(std::make_unique<MySQLDriver>());
      req_.Driver = "mariadb";
      req_.Host = srv->host();
      req_.Port = srv->port();
      req_.User = "kuser";
      req_.Password = "kpass";
      req_.Database = "kdb";
      checker = req_;
      checker.User = "kadmin";
      checker.Password = "adminpw";
      view_sql_ =
          "SELECT COUNT(*), COALESCE(SUM(COMMAND <> 'Sleep'), 0) FROM information_schema.PROCESSLIST "
          "WHERE USER = 'kuser'";
      slow_running_sql_ =
          "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '%kelvra-page-sleep */%' "
          "AND ID <> CONNECTION_ID()";
      driver_ = [] { return std::make_unique<MySQLDriver>(); };
    } else {
      auto* srv = kelvra::testing::PostgresServer::Shared(&why);
      if (srv == nullptr) KELVRA_SKIP_OR_FAIL(why);
      ASSERT_EQ(srv->Sql("DROP TABLE IF EXISTS page_big; CREATE TABLE page_big (n int PRIMARY KEY, t text);"
                         "INSERT INTO page_big SELECT g, md5(g::text) FROM generate_series(1, 1000000) g;"
                         "GRANT SELECT ON page_big TO knossl",
                         nullptr, "kdb"),
                0);
      svc_.drivers.Add(std::make_unique<PostgresDriver>());
      req_.Driver = "postgresql";
      req_.Host = srv->host();
      req_.Port = srv->port();
      req_.User = "knossl";
      req_.Password = "nosslpw";
      req_.Database = "kdb";
      checker = req_;
      checker.User = "postgres";
      checker.Password = "superpw";
      checker.SSL = true;
      view_sql_ =
          "SELECT count(*), count(*) FILTER (WHERE state <> 'idle') FROM pg_stat_activity WHERE usename = 'knossl'";
      slow_running_sql_ =
          "SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%kelvra-page-sleep */%' AND state = 'active' "
          "AND pid <> pg_backend_pid()";
      driver_ = [] { return std::make_unique<PostgresDriver>(); };
    }
    if (!checker.Driver.empty()) {
      auto open = driver_()->Opener(checker);
      ASSERT_TRUE(open.ok()) << open.status().message();
      PoolLimits one;
      one.max_open = 1;
      checker_ = Pool::Make(Family::kUnknown, std::move(open).value(), one);
    }
    auto id = OpenSession(*ctx, svc_, req_);
    ASSERT_TRUE(id.ok()) << id.status().message();
    session_ = *id;
  }
  void TearDown() override {
    svc_.sessions.closeAll();
    if (checker_) checker_->Close();
    if (!dir_.empty()) kelvra::testing::RemoveTree(dir_);
  }

  ExecResult exec(const std::string& sql, int64_t limit, int64_t offset, int64_t timeout_ms = 0,
                  const std::string& request_id = "") {
    ConnReq r;
    r.SessionID = session_;
    r.SQL = sql;
    r.Limit = limit;
    r.Offset = offset;
    r.TimeoutMs = timeout_ms;
    r.RequestID = request_id;
    auto resolved = svc_.sessions.ResolveConn(r);
    EXPECT_TRUE(resolved.ok());
    ExecControl ec = withExecControl(svc_.inflight, Context::Background(), *resolved);
    return ExecSQL(*ec.ctx, svc_, *resolved);
  }

  // The rows of a page, checked: `limit` rows counted from offset + 1, cut
  // short (more rows follow).
  void expectPage(int64_t limit, int64_t offset) {
    ExecResult r = exec(GetParam()->big, limit, offset);
    ASSERT_EQ(r.Error, "") << "offset " << offset;
    ASSERT_EQ(r.RowCount, limit);
    EXPECT_TRUE(r.Truncated);
    auto doc = json::ParseWhole(json::Encode(r));
    ASSERT_TRUE(doc.ok());
    const Value* rows = doc->find("rows");
    ASSERT_TRUE(rows != nullptr && rows->is_array());
    ASSERT_EQ(rows->as_array().size(), static_cast<size_t>(limit));
    for (int64_t i = 0; i < limit; ++i) {
      const Value* n = rows->as_array()[i].find("n");
      ASSERT_TRUE(n != nullptr);
      ASSERT_EQ(json::Encode(*n), std::to_string(offset + 1 + i)) << "row " << i << " of the page at " << offset;
    }
  }

  // A short statement answers its own value: nothing of an earlier
  // statement is left on the connection it ran on.
  void expectValue(int64_t v) {
    ExecResult r = exec("SELECT " + std::to_string(v) + " AS v", 10, 0);
    ASSERT_EQ(r.Error, "");
    ASSERT_EQ(r.RowCount, 1);
    EXPECT_NE(json::Encode(r).find("{\"v\":" + std::to_string(v) + "}"), std::string::npos) << json::Encode(r);
  }

  std::shared_ptr<Pool> sessionPool() {
    auto s = svc_.sessions.GetSession(session_);
    EXPECT_TRUE(s.ok());
    auto p = (*s)->sqlDB(req_.Database);
    EXPECT_TRUE(p.ok());
    return *p;
  }

  ServerView serverView() {
    ServerView v;
    auto ctx = Context::Background();
    auto rs = checker_->Query(*ctx, view_sql_);
    EXPECT_TRUE(rs.ok()) << rs.status().message();
    if (!rs.ok() || rs->rows.empty()) return v;
    v.connections = intOf(rs->rows[0][0]);
    v.running = intOf(rs->rows[0][1]);
    return v;
  }
  bool slowRunning() {
    auto ctx = Context::Background();
    auto rs = checker_->Query(*ctx, slow_running_sql_);
    return rs.ok() && !rs->rows.empty() && intOf(rs->rows[0][0]) > 0;
  }

  // Once the stops of the cut-short pages are done, the server shows no
  // statement of the session left and no more connections than the pool
  // may open.
  void expectSettled() {
    std::shared_ptr<Pool> pool = sessionPool();
    ASSERT_TRUE(WaitUntil([&] { return pool->Stats().settling == 0; }));
    PoolStats st = pool->Stats();
    EXPECT_LE(st.open, PoolLimits().max_open);
    if (!checker_) return;
    ServerView v;
    // The server may take a moment to show a stopped statement as ended
    // (MariaDB's KILL QUERY side connection closes after the answer).
    EXPECT_TRUE(WaitUntil([&] {
      v = serverView();
      return v.running == 0 && v.connections <= st.open;
    })) << "connections " << v.connections << " (pool: " << st.open << "), running " << v.running;
  }

  Service svc_;
  ConnReq req_;
  std::string session_;
  std::string dir_;
  std::function<std::unique_ptr<SqlDriver>()> driver_;
  std::shared_ptr<Pool> checker_;
  std::string view_sql_;
  std::string slow_running_sql_;
};

TEST_P(Paging, PagesCancelsAndTimeOutsInARowOnOneSession) {
  const FamilyCase& f = *GetParam();
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Pages one after another, each cut short with most of the result to come.
    ASSERT_NO_FATAL_FAILURE(expectPage(100, (round * 137) % 5000));
    ASSERT_NO_FATAL_FAILURE(expectPage(1, round));
    ASSERT_NO_FATAL_FAILURE(expectValue(round));
    switch (round % 3) {
      case 0: {  // cancelled while it runs on the server
        const std::string id = "page-cancel-" + std::to_string(round);
        ExecResult r;
        std::thread runner([&] { r = exec(f.slow, 10, 0, 0, id); });
        bool started = WaitUntil([&] { return checker_ ? slowRunning() : svc_.inflight.size() == 1; });
        // A cancel that misses the registration is repeated.
        bool cancelled = WaitUntil([&] { return svc_.inflight.Cancel(id); });
        runner.join();
        ASSERT_TRUE(started && cancelled);
        EXPECT_EQ(r.Error, "已取消");
        break;
      }
      case 1: {  // its time runs out
        ExecResult r = exec(f.slow, 10, 0, 50);
        EXPECT_NE(r.Error, "");
        EXPECT_NE(r.Error, "已取消");
        break;
      }
      default:  // a page of the default size, whose request's time runs out only after it answered
        ExecResult r = exec(f.big, 0, 10, 60000);
        EXPECT_EQ(r.Error, "");
        EXPECT_EQ(r.RowCount, 1000);
        break;
    }
    if (round % 8 == 7) {
      ASSERT_NO_FATAL_FAILURE(expectSettled());
    }
  }
  ASSERT_NO_FATAL_FAILURE(expectValue(7));
  ASSERT_NO_FATAL_FAILURE(expectSettled());
}

// With one connection every page waits for the stop of the one before: the
// connection is never handed out while the rest of a statement is still
// coming.
TEST_P(Paging, OneConnectionIsNeverHandedOutBusy) {
  auto open = driver_()->Opener(req_);
  ASSERT_TRUE(open.ok()) << open.status().message();
  PoolLimits one;
  one.max_open = 1;
  auto pool = Pool::Make(Family::kUnknown, std::move(open).value(), one);
  for (int i = 0; i < 20; ++i) {
    auto ctx = Context::Background();
    ConnReq r = req_;
    r.SQL = GetParam()->big;
    r.Limit = 5;
    r.Offset = i;
    ExecResult page = execOnDB(*ctx, *pool, std::chrono::steady_clock::now(), r);
    ctx->Cancel();  // as a request's context ends with its answer
    ASSERT_EQ(page.Error, "");
    ASSERT_EQ(page.RowCount, 5);
    EXPECT_NE(json::Encode(page).find("{\"n\":" + std::to_string(i + 1) + ","), std::string::npos);
    EXPECT_LE(pool->Stats().open, 1);
  }
  pool->Close();
  EXPECT_EQ(pool->Stats().settling, 0);
  EXPECT_EQ(pool->Stats().open, 0);
}

INSTANTIATE_TEST_SUITE_P(Families, Paging, ::testing::Values(&kSQLiteCase, &kMariaDBCase, &kPostgresCase),
                         [](const auto& p) { return std::string(p.param->name); });

}  // namespace
}  // namespace kelvra::db
