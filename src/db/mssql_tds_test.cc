// The SQL Server driver end to end over the real client library, against a
// loopback server that speaks the TDS protocol (testing/tds_server.h).

#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "db/mssql.h"
#include "db/pool.h"
#include "gtest/gtest.h"
#include "testing/assert_ok.h"
#include "testing/collect_rows.h"
#include "testing/process.h"
#include "testing/tcp_server.h"
#include "testing/tds_server.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kelvra::db {
namespace {

using kelvra::testing::CollectRows;
using kelvra::testing::FakeTdsServer;
using kelvra::testing::TdsColumn;
using kelvra::testing::TdsError;
using kelvra::testing::TdsReply;
using kelvra::testing::TdsValue;
using T = TdsColumn::Type;

// One driver for the binary: the library reads one configuration file.
MSSQLDriver& driver() {
  static MSSQLDriver* d = new MSSQLDriver();
  return *d;
}

std::shared_ptr<Pool> poolFor(const ConnReq& req) {
  auto opener = driver().Opener(req);
  EXPECT_TRUE(opener.ok()) << opener.status().message();
  return Pool::Make(Family::kMSSQL, std::move(opener).value());
}

ConnReq reqFor(int port) {
  ConnReq r;
  r.Driver = "sqlserver";
  r.Host = "127.0.0.1";
  r.Port = port;
  r.User = "kelvra";
  r.Password = "p@ss:w/rd 密码";
  r.Database = "shop";
  return r;
}

// 2024-01-02 03:04:05.5 UTC
constexpr int64_t kInstant = 1704164645;

TdsReply typedRows() {
  TdsReply r;
  r.columns = {{"id", T::kInt},          {"big", T::kBigInt},        {"name", T::kNVarChar},
               {"ratio", T::kFloat},     {"flag", T::kBit},          {"price", T::kDecimal},
               {"at", T::kDateTime2},    {"zoned", T::kDateTimeOffset}, {"raw", T::kVarBinary}};
  r.rows = {
      {TdsValue::Int(1), TdsValue::Int(9007199254740993), TdsValue::Text("héllo 世界 😀"), TdsValue::Float(0.5),
       TdsValue::Int(1), TdsValue::Text("-12.345"), TdsValue::Time(kInstant, 5000000),
       TdsValue::Time(kInstant, 0, 90), TdsValue::Text(std::string("\x00\xff", 2))},
      {TdsValue::Null(), TdsValue::Null(), TdsValue::Null(), TdsValue::Null(), TdsValue::Null(), TdsValue::Null(),
       TdsValue::Null(), TdsValue::Null(), TdsValue::Null()},
      {TdsValue::Int(-7), TdsValue::Int(0), TdsValue::Text(""), TdsValue::Float(-2), TdsValue::Int(0),
       TdsValue::Text("0.000"), TdsValue::Time(0), TdsValue::Time(0, 0, -300), TdsValue::Text("")},
  };
  return r;
}

TEST(MSSQLOverTds, LogsInAndReadsRowsOfEveryKind) {
  FakeTdsServer server([](const std::string& sql) {
    if (sql.find("FROM typed") != std::string::npos) return typedRows();
    return TdsReply{};
  });
  auto pool = poolFor(reqFor(server.port()));
  auto ctx = Context::Background();
  CollectRows rows;
  auto out = pool->Run(*ctx, "SELECT * FROM typed", {}, &rows);
  ASSERT_TRUE(out.ok()) << out.status().message();
  EXPECT_TRUE(out->has_rows);

  auto logins = server.logins();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].user, "kelvra");
  EXPECT_EQ(logins[0].password, "p@ss:w/rd 密码");
  EXPECT_EQ(logins[0].database, "shop");
  EXPECT_EQ(logins[0].tds_version, 0x74000004u);

  ASSERT_EQ(rows.names, (std::vector<std::string>{"id", "big", "name", "ratio", "flag", "price", "at", "zoned", "raw"}));
  ASSERT_EQ(rows.rows.size(), 3u);
  const auto& a = rows.rows[0];
  EXPECT_EQ(a[0], Value(int64_t{1}));
  EXPECT_EQ(a[1], Value("9007199254740993"));
  EXPECT_EQ(a[2], Value("héllo 世界 😀"));
  EXPECT_EQ(a[3], Value(0.5));
  EXPECT_EQ(a[4], Value(true));
  EXPECT_EQ(a[5], Value("-12.345"));
  EXPECT_EQ(a[6], Value("2024-01-02T03:04:05.5Z"));
  EXPECT_EQ(a[7], Value("2024-01-02T04:34:05+01:30"));
  EXPECT_EQ(a[8], Value("\\x00ff"));
  for (const Value& v : rows.rows[1]) EXPECT_TRUE(v.is_null());
  const auto& c = rows.rows[2];
  EXPECT_EQ(c[0], Value(int64_t{-7}));
  EXPECT_EQ(c[2], Value(""));
  EXPECT_EQ(c[4], Value(false));
  EXPECT_EQ(c[5], Value("0.000"));
  EXPECT_EQ(c[6], Value("1970-01-01T00:00:00Z"));
  EXPECT_EQ(c[7], Value("1969-12-31T19:00:00-05:00"));
  EXPECT_EQ(c[8], Value(""));
}

TEST(MSSQLOverTds, ServerErrorsFailTheStatementAndTheLogin) {
  FakeTdsServer server(
      [](const std::string& sql) {
        TdsReply r;
        if (sql.find("missing") != std::string::npos) r.error = TdsError{208, 16, "Invalid object name 'missing'."};
        if (sql.find("UPDATE") != std::string::npos) r.affected = 3;
        return r;
      },
      [](const kelvra::testing::TdsLogin& l) -> std::optional<TdsError> {
        if (l.password == "wrong") return TdsError{18456, 14, "Login failed for user 'kelvra'."};
        return std::nullopt;
      });
  auto ctx = Context::Background();
  auto pool = poolFor(reqFor(server.port()));
  CollectRows rows;
  auto bad = pool->Run(*ctx, "SELECT * FROM missing", {}, &rows);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "mssql: Invalid object name 'missing'.");
  // The connection stays usable after a statement error.
  auto upd = pool->Run(*ctx, "UPDATE t SET a = 1", {}, nullptr);
  ASSERT_TRUE(upd.ok()) << upd.status().message();
  EXPECT_FALSE(upd->has_rows);
  EXPECT_EQ(upd->affected_rows, 3);
  EXPECT_EQ(server.logins().size(), 1u);

  ConnReq wrong = reqFor(server.port());
  wrong.Password = "wrong";
  auto refused = poolFor(wrong)->Ping(*ctx);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "mssql: Login failed for user 'kelvra'.");
}

TEST(MSSQLOverTds, ParametersTravelAsQuotedNVarCharValues) {
  FakeTdsServer server([](const std::string&) { return TdsReply{}; });
  auto ctx = Context::Background();
  auto pool = poolFor(reqFor(server.port()));
  std::vector<std::string> params = {"it's", "表"};
  ASSERT_OK(pool->Run(*ctx, "SELECT 1 WHERE 'a' = @p1 AND 'b' = @p2", params, nullptr));
  auto b = server.batches();
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(b.back(),
            "EXEC sp_executesql N'SELECT 1 WHERE ''a'' = @p1 AND ''b'' = @p2', N'@p1 nvarchar(max), @p2 "
            "nvarchar(max)', @p1 = N'it''s', @p2 = N'表'");
}

TEST(MSSQLOverTds, SinkThatStopsEndsTheReadAndKeepsTheConnection) {
  FakeTdsServer server([](const std::string& sql) {
    TdsReply r;
    if (sql.find("many") == std::string::npos) return r;
    r.columns = {{"n", T::kInt}};
    for (int i = 0; i < 5000; ++i) r.rows.push_back({TdsValue::Int(i)});
    return r;
  });
  auto ctx = Context::Background();
  auto pool = poolFor(reqFor(server.port()));
  CollectRows two(2);
  ASSERT_OK(pool->Run(*ctx, "SELECT n FROM many", {}, &two));
  EXPECT_EQ(two.rows.size(), 2u);
  CollectRows all;
  ASSERT_OK(pool->Run(*ctx, "SELECT n FROM many", {}, &all));
  ASSERT_EQ(all.rows.size(), 5000u);
  EXPECT_EQ(all.rows[4999][0], Value(int64_t{4999}));
}

// A reader that stops early cancels the rest of the batch (an ATTENTION); a
// server that never acknowledges it does not hold the statement beyond the
// stop's grace, and its connection is not used again.
TEST(MSSQLOverTds, SinkThatStopsReturnsFromAServerThatIgnoresTheAttention) {
  FakeTdsServer server([](const std::string& sql) {
    TdsReply r;
    if (sql.find("many") == std::string::npos) return r;
    r.columns = {{"n", T::kInt}};
    for (int i = 0; i < 5000; ++i) r.rows.push_back({TdsValue::Int(i)});
    r.deaf = true;
    return r;
  });
  auto ctx = Context::Background();
  auto pool = poolFor(reqFor(server.port()));
  CollectRows two(2);
  ASSERT_OK(pool->Run(*ctx, "SELECT n FROM many", {}, &two));
  EXPECT_EQ(two.rows.size(), 2u);
  // The rest is cancelled off the caller's path.
  ASSERT_TRUE(kelvra::testing::WaitUntil([&] { return pool->Stats().settling == 0; }));
  EXPECT_EQ(server.attentions(), 1);
  EXPECT_EQ(pool->Stats().open, 0) << "the connection that lost its server is not kept";
}

// SQL Server has no read-only transaction: the statement runs in one that is
// always rolled back, and never inside a transaction the session left open.
TEST(MSSQLOverTds, ReadOnlyRunIsRolledBackAndRefusesAnOpenTransaction) {
  int open = 0;
  FakeTdsServer server([&](const std::string& sql) {
    if (sql.find("FROM typed") != std::string::npos) return typedRows();
    if (sql == "SELECT @@TRANCOUNT") {
      TdsReply r;
      r.columns = {{"", T::kInt}};
      r.rows = {{TdsValue::Int(open)}};
      return r;
    }
    return TdsReply{};
  });
  PoolLimits one;
  one.max_open = 1;
  auto opener = driver().Opener(reqFor(server.port()));
  ASSERT_OK(opener);
  auto pool = Pool::Make(Family::kMSSQL, std::move(opener).value(), one);
  auto ctx = Context::Background();
  CollectRows rows;
  auto out = pool->RunReadOnly(*ctx, "SELECT * FROM typed", &rows);
  ASSERT_TRUE(out.ok()) << out.status().message();
  EXPECT_EQ(rows.rows.size(), 3u);
  std::vector<std::string> batches = server.batches();
  auto at = std::find(batches.begin(), batches.end(), "BEGIN TRANSACTION");
  ASSERT_NE(at, batches.end());
  ASSERT_GE(batches.end() - at, 3);
  EXPECT_EQ(at[1], "SELECT * FROM typed");
  EXPECT_EQ(at[2], "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION");

  open = 1;
  size_t before = server.batches().size();
  auto refused = pool->RunReadOnly(*ctx, "SELECT * FROM typed", &rows);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message(), "连接上有未结束的事务，无法只读执行");
  EXPECT_EQ(server.batches().size(), before + 1) << "only the transaction count was asked";
  pool->Close();
}

TEST(MSSQLOverTds, CancelSendsAttentionAndEndsTheStatement) {
  FakeTdsServer server([](const std::string& sql) {
    TdsReply r;
    r.hang = sql.find("WAITFOR") != std::string::npos;
    return r;
  });
  auto pool = poolFor(reqFor(server.port()));
  auto warm = Context::Background();
  ASSERT_OK(pool->Ping(*warm));
  auto ctx = Context::Background();
  Result<StatementOutcome> result = Status::Internal("not run");
  std::thread runner([&] { result = pool->Run(*ctx, "WAITFOR DELAY '01:00:00'", {}, nullptr); });
  ASSERT_TRUE(server.WaitForBatch("WAITFOR"));
  ctx->Cancel();
  runner.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.status().code(), Code::kCancelled);
  EXPECT_EQ(result.status().message(), "context canceled");
  EXPECT_EQ(server.attentions(), 1);
  // The pool goes on with a connection that has no cancelled statement behind it.
  auto after = Context::Background();
  EXPECT_OK(pool->Ping(*after));
}

TEST(MSSQLOverTds, CancelGivesUpOnAServerThatIgnoresTheAttention) {
  FakeTdsServer server([](const std::string& sql) {
    TdsReply r;
    r.hang = r.deaf = sql.find("WAITFOR") != std::string::npos;
    return r;
  });
  auto pool = poolFor(reqFor(server.port()));
  auto ctx = Context::Background();
  Result<StatementOutcome> result = Status::Internal("not run");
  std::thread runner([&] { result = pool->Run(*ctx, "WAITFOR DELAY '01:00:00'", {}, nullptr); });
  ASSERT_TRUE(server.WaitForBatch("WAITFOR"));
  ctx->Cancel();
  runner.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.status().message(), "context canceled");
  EXPECT_EQ(server.attentions(), 1);
  EXPECT_EQ(pool->Stats().open, 0) << "the connection that lost its server stays in the pool";
}

TEST(MSSQLOverTds, DeadlineEndsTheStatementWithItsOwnText) {
  FakeTdsServer server([](const std::string& sql) {
    TdsReply r;
    r.hang = sql.find("WAITFOR") != std::string::npos;
    return r;
  });
  auto pool = poolFor(reqFor(server.port()));
  auto warm = Context::Background();
  ASSERT_OK(pool->Ping(*warm));
  auto ctx = Context::WithDeadline(Context::Clock::now() + std::chrono::milliseconds(200));
  auto r = pool->Run(*ctx, "WAITFOR DELAY '01:00:00'", {}, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), Code::kDeadlineExceeded);
  EXPECT_EQ(r.status().message(), "context deadline exceeded");
}

// A server that takes connections and reads what arrives but never answers:
// a login to it waits until its timeout or its cancellation.
class SilentServer {
 public:
  SilentServer()
      : tcp_([this](int fd) {
          char buf[512];
          while (::recv(fd, buf, sizeof buf, 0) > 0) {
            std::lock_guard<std::mutex> l(mu_);
            heard_ = true;
            cv_.notify_all();
          }
        }) {}
  int port() const { return tcp_.port(); }
  // Waits until a client has sent something (its PRELOGIN).
  bool WaitHeard() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(15), [&] { return heard_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool heard_ = false;
  kelvra::testing::TcpServer tcp_;  // last: its threads stop before the fields above go
};

TEST(MSSQLOverTds, LoginGivesUpOnASilentServer) {
  SilentServer silent;
  auto ctx = Context::Background();
  Status st = poolFor(reqFor(silent.port()))->Ping(*ctx);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.code(), Code::kUnavailable);
  EXPECT_NE(st.message(), "context canceled");
  EXPECT_TRUE(silent.WaitHeard());
}

// The library checks the login only when its timeout expires; a cancelled
// login then reports the cancellation, not a failure of the server.
TEST(MSSQLOverTds, CancelledLoginReportsTheCancellation) {
  SilentServer silent;
  auto ctx = Context::Background();
  Status st;
  std::thread login([&] { st = poolFor(reqFor(silent.port()))->Ping(*ctx); });
  ASSERT_TRUE(silent.WaitHeard());
  ctx->Cancel();
  login.join();
  EXPECT_EQ(st.message(), "context canceled");
}

TEST(MSSQLOverTds, RequiredEncryptionFailsAgainstAServerWithout) {
  FakeTdsServer server([](const std::string&) { return TdsReply{}; });
  ConnReq req = reqFor(server.port());
  req.SSLMode = "skip-verify";
  auto ctx = Context::Background();
  Status st = poolFor(req)->Ping(*ctx);
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(server.logins().empty()) << "the login was sent without encryption";
}

}  // namespace
}  // namespace kelvra::db
