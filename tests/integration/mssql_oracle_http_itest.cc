// SQL Server and Oracle through the running binary: SQL Server against the
// loopback TDS server (catalog, execution, plan, DDL through the shared
// paths), Oracle on a machine without the client library.

#include <gtest/gtest.h>

#include <string>

#include "testing/http_client.h"
#include "testing/kelvra_server.h"
#include "testing/tds_server.h"

namespace kelvra::testing {
namespace {

using T = TdsColumn::Type;

// Picks the reply from the text of the statement. Conditions are tried in order and the first
// match wins; a statement that matches none gets a reply with no columns or rows filled in. The
// matching is case-sensitive.
TdsReply answer(const std::string& sql) {
  TdsReply r;
  if (sql.find("sys.databases") != std::string::npos) {
    r.columns = {{"name", T::kNVarChar}};
    r.rows = {{TdsValue::Text("shop")}};
  } else if (sql.find("INFORMATION_SCHEMA.COLUMNS") != std::string::npos) {
    // Two names are empty, as SQL Server sends them for expressions without an alias, so those
    // values can only be told apart by position.
    r.columns = {{"COLUMN_NAME", T::kNVarChar}, {"DATA_TYPE", T::kNVarChar}, {"", T::kNVarChar},
                 {"IS_NULLABLE", T::kNVarChar}, {"COLUMN_DEFAULT", T::kNVarChar}, {"", T::kNVarChar}};
    // The third value is the length: "nvarchar" and "50" have to come out as nvarchar(50) in the
    // DDL test. The sixth marks the key column.
    r.rows = {{TdsValue::Text("id"), TdsValue::Text("int"), TdsValue::Text(""), TdsValue::Text("NO"),
               TdsValue::Null(), TdsValue::Text("PRI")},
              {TdsValue::Text("name"), TdsValue::Text("nvarchar"), TdsValue::Text("50"), TdsValue::Text("YES"),
               TdsValue::Null(), TdsValue::Text("")}};
  } else if (sql.find("information_schema.TABLES") != std::string::npos) {
    r.columns = {{"TABLE_SCHEMA", T::kNVarChar}, {"TABLE_NAME", T::kNVarChar}, {"TABLE_TYPE", T::kNVarChar}};
    r.rows = {{TdsValue::Text("dbo"), TdsValue::Text("orders"), TdsValue::Text("BASE TABLE")}};
  } else if (sql == "SELECT id, name FROM orders" || sql == "SELECT * FROM [dbo].[orders]") {
    // The second spelling is what the export of "dbo.orders" has to send: schema and table split
    // at the dot and bracketed separately.
    r.columns = {{"id", T::kInt}, {"name", T::kNVarChar}};
    r.rows = {{TdsValue::Int(1), TdsValue::Text("<雪>")}};
  } else if (sql == "SELECT * FROM plan_me") {
    // The match is exact and has no semicolon, while the test sends "SELECT * FROM plan_me;". The
    // plan arrives only if the semicolon is dropped before the statement is sent.
    r.columns = {{"Microsoft SQL Server 2005 XML Showplan", T::kNVarChar}};
    r.rows = {{TdsValue::Text("<ShowPlanXML/>")}};
  }
  return r;
}

// The server is a plain member, so each test starts its own process and no session carries over
// between tests.
class MSSQLOracleHttp : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(srv_.Start()) << srv_.error(); }
  HttpResponse Post(const std::string& path, const std::string& body) {
    HttpClient c(srv_.port());
    return c.Post(path, body);
  }
  KelvraServer srv_;
};

TEST_F(MSSQLOracleHttp, SqlServerThroughTheSharedPaths) {
  FakeTdsServer tds(answer);
  // The object is left open so that each request can add its own members and the closing brace. It
  // names no database, which the login check at the end relies on.
  const std::string conn = R"({"driver":"MSSQL","host":"127.0.0.1","port":)" + std::to_string(tds.port()) +
                           R"(,"user":"sa","password":"pw")";
  auto test = Post("/api/db/test-connection", conn + "}");
  EXPECT_EQ(test.status, 200) << test.body;
  auto dbs = Post("/api/db/databases", conn + "}");
  EXPECT_EQ(dbs.body, R"({"databases":["shop"]})");
  auto exec = Post("/api/db/exec", conn + R"(,"sql":"SELECT id, name FROM orders"})");
  EXPECT_NE(exec.body.find(R"("rows":[{"id":1,"name":"\u003c雪\u003e"}])"), std::string::npos) << exec.body;
  auto plan = Post("/api/db/explain", conn + R"(,"sql":"SELECT * FROM plan_me;"})");
  EXPECT_NE(plan.body.find(R"("text":"\u003cShowPlanXML/\u003e")"), std::string::npos) << plan.body;
  auto ddl = Post("/api/db/ddl", conn + R"(,"table":"dbo.orders"})");
  EXPECT_EQ(ddl.status, 200) << ddl.body;
  EXPECT_NE(ddl.body.find("[dbo].[orders]"), std::string::npos) << ddl.body;
  EXPECT_NE(ddl.body.find("nvarchar(50)"), std::string::npos) << ddl.body;
  auto exported = Post("/api/db/export", conn + R"(,"table":"dbo.orders","format":"csv"})");
  EXPECT_EQ(exported.status, 200) << exported.body;
  EXPECT_NE(exported.body.find("<雪>"), std::string::npos) << exported.body;
  auto found = Post("/api/db/search", conn + R"(,"keyword":"ord"})");
  EXPECT_EQ(found.status, 200) << found.body;
  EXPECT_NE(found.body.find("orders"), std::string::npos) << found.body;
  bool searched = false;
  for (const auto& b : tds.batches()) {
    // Both parts must be in one batch: the row limit, and the keyword "ord" wrapped in wildcards
    // as the value of @p1.
    if (b.find("TOP 50") != std::string::npos && b.find("@p1 = N'%ord%'") != std::string::npos) searched = true;
  }
  EXPECT_TRUE(searched) << "the keyword did not travel as the statement's parameter";
  // The login carried the request's database default.
  ASSERT_FALSE(tds.logins().empty());
  EXPECT_EQ(tds.logins()[0].database, "master");
}

TEST_F(MSSQLOracleHttp, OracleWithoutClientLibrarySaysWhatToInstall) {
  auto test = Post("/api/db/test-connection", R"({"driver":"oracle","host":"127.0.0.1"})");
  EXPECT_EQ(test.status, 400);
  EXPECT_NE(test.body.find("数据库: 未找到 Oracle 客户端库 libclntsh.so：请安装 Oracle Instant Client"),
            std::string::npos)
      << test.body;
  // The same missing library gives status 400 from test-connection, but 200 with the message in
  // the body from exec.
  auto exec = Post("/api/db/exec", R"({"driver":"oracle","sql":"SELECT 1 FROM dual"})");
  EXPECT_EQ(exec.status, 200);
  EXPECT_NE(exec.body.find("Oracle Instant Client"), std::string::npos) << exec.body;
  HttpClient c(srv_.port());
  // The process must still answer after both failed attempts to use the library.
  EXPECT_EQ(c.Get("/health").status, 200);
}

}  // namespace
}  // namespace kelvra::testing
