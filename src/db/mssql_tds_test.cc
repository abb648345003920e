// The SQL Server driver end to end over the real client library, against a
// loopback server that speaks the TDS protocol (testing/tds_server.h).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "db/mssql.h"
#include "db/pool.h"
#include "gtest/gtest.h"
#include "testing/collect_rows.h"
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

}  // namespace
}  // namespace kelvra::db
