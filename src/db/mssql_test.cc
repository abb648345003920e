/*
 * Checks how the SQL Server driver turns connection requests into URLs and FreeTDS configuration
 * sections, binds parameters, reads the catalog and fetches XML plans. The first three tests call
 * plain functions and compare the text they produce. The catalog and plan tests run the driver on
 * a Pool whose connections come from a ScriptedSql, which answers each statement from a lambda and
 * records it. They then check both the driver's result and the recorded calls, so the wording,
 * order, parameters and connection of statements are part of what is tested.
 */
#include "db/mssql.h"

#include <string>

#include "db/pool.h"
#include "gtest/gtest.h"
#include "testing/assert_ok.h"
#include "testing/scripted_sql.h"

// Requests are written as designated initializers naming only the fields in play.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kelvra::db {
namespace {

using kelvra::testing::ScriptedAnswer;
using kelvra::testing::ScriptedCall;
using kelvra::testing::ScriptedSql;

// Compares whole URLs, so escaping, defaults and key order are all fixed. A space becomes %20 in
// the user information but + in the query: "ain user" gives ain%20user, "ca b.pem" gives ca+b.pem.
// Byte order puts the capital T of TrustServerCertificate before the lower-case keys.
TEST(MSSQLDSN, UrlByRequest) {
  const struct {
    const char* name;
    ConnReq req;
    const char* want;
  } kCases[] = {
      {"empty request", {}, "sqlserver://sa:@127.0.0.1:1433?connection+timeout=5&database=master&encrypt=disable"},
      {"user information escapes the delimiters of the URL",
       {.Host = "db", .Port = 1500, .User = "dom:ain user", .Password = "p@ss:w/rd?#%&+=$,; é"},
       "sqlserver://dom%3Aain%20user:p%40ss%3Aw%2Frd%3F%23%25&+=$,;%20%C3%A9@db:1500?connection+timeout=5&"
       "database=master&encrypt=disable"},
      {"require with a CA, keys in byte order",
       {.Host = "db.example", .SSLMode = " Require ", .SSLCA = " /etc/ca b.pem "},
       "sqlserver://sa:@db.example:1433?TrustServerCertificate=false&certificate=%2Fetc%2Fca+b.pem&"
       "connection+timeout=5&database=master&encrypt=true&hostnameincertificate=db.example"},
      {"the ssl flag alone is require; the host name defaults too",
       {.SSL = true},
       "sqlserver://sa:@127.0.0.1:1433?TrustServerCertificate=false&connection+timeout=5&database=master&"
       "encrypt=true&hostnameincertificate=127.0.0.1"},
      {"skip-verify trusts any certificate and names no host",
       {.Host = "db", .SSLMode = "skip-verify", .SSLCA = "/ca.pem"},
       "sqlserver://sa:@db:1433?TrustServerCertificate=true&certificate=%2Fca.pem&connection+timeout=5&"
       "database=master&encrypt=true"},
      {"verify-ca with a CA; database text encoded",
       {.Host = "::1", .Port = 14330, .Database = "销售 db", .SSLMode = "verify-ca", .SSLCA = "/ca.pem"},
       "sqlserver://sa:@::1:14330?TrustServerCertificate=false&certificate=%2Fca.pem&connection+timeout=5&"
       "database=%E9%94%80%E5%94%AE+db&encrypt=true&hostnameincertificate=%3A%3A1"},
      {"an unknown mode without the flag is disable",
       {.SSLMode = "verify-full", .SSLCA = "/ca.pem"},
       "sqlserver://sa:@127.0.0.1:1433?connection+timeout=5&database=master&encrypt=disable"},
  };
  for (const auto& c : kCases) {
    auto url = mssqlDSN(c.req);
    ASSERT_TRUE(url.ok()) << c.name << ": " << url.status().message();
    EXPECT_EQ(url.value(), c.want) << c.name;
  }
  // A CA path of blanks counts as missing, and verify-ca is refused without one instead of falling
  // back to a weaker mode.
  auto bad = mssqlDSN({.SSLMode = "verify-ca", .SSLCA = "  "});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "verify-ca 模式需要填写 CA 证书路径");
}

// No case sets a user, so the search for "sa" at the end of the loop looks for the default login
// name that the URL test shows.
TEST(MSSQLLoginSettings, ConfigurationSectionByMode) {
  const struct {
    const char* name;
    ConnReq req;
    // Each entry is a complete line with its tab and newline, so "port = 1500" could not match a
    // longer number such as 15000.
    std::vector<std::string> has;
    // Bare fragments without a value: the setting must be absent whatever it would be set to.
    std::vector<std::string> lacks;
  } kCases[] = {
      {"disable", {.Host = "db", .Port = 1500}, {"\thost = db\n", "\tport = 1500\n", "\tencryption = off\n",
                                                 "\tconnect timeout = 5\n", "\ttds version = 7.4\n"},
       {"ca file", "check certificate"}},
      {"require without CA checks against the system roots and the host",
       {.Host = "db", .SSLMode = "require"},
       {"\tencryption = require\n", "\tca file = system\n", "\tcheck certificate hostname = yes\n"},
       {}},
      {"verify-ca trusts the CA file",
       {.Host = "db", .SSLMode = "verify-ca", .SSLCA = "/ca.pem"},
       {"\tencryption = require\n", "\tca file = /ca.pem\n", "\tcheck certificate hostname = yes\n"},
       {}},
      {"skip-verify checks nothing, even with a CA",
       {.Host = "db", .SSLMode = "skip-verify", .SSLCA = "/ca.pem"},
       {"\tencryption = require\n", "\tcheck certificate hostname = no\n"},
       {"ca file"}},
  };
  for (const auto& c : kCases) {
    auto s = mssqlSettingsFrom(c.req);
    ASSERT_TRUE(s.ok()) << c.name;
    auto sec = freetdsSectionFor(s.value());
    ASSERT_TRUE(sec.ok()) << c.name;
    // rfind with position 0 can match only at the start, which makes this a "starts with" check:
    // the header must be the first line and carry the same name that is returned to the caller.
    EXPECT_EQ(sec->text.rfind("[" + sec->name + "]\n", 0), 0u) << c.name;
    for (const auto& h : c.has) EXPECT_NE(sec->text.find(h), std::string::npos) << c.name << ": " << h;
    for (const auto& l : c.lacks) EXPECT_EQ(sec->text.find(l), std::string::npos) << c.name << ": " << l;
    // Credentials never reach the file.
    EXPECT_EQ(sec->text.find("sa"), std::string::npos) << c.name;
  }
  // The section name depends on the server and not on the login: a and b differ in user and
  // password yet share a name, while another host gets its own.
  auto a = freetdsSectionFor(mssqlSettingsFrom({.Host = "db", .Password = "x"}).value());
  auto b = freetdsSectionFor(mssqlSettingsFrom({.Host = "db", .User = "u", .Password = "y"}).value());
  auto other = freetdsSectionFor(mssqlSettingsFrom({.Host = "db2"}).value());
  EXPECT_EQ(a->name, b->name);
  EXPECT_NE(a->name, other->name);
  // A line break would add settings of its own to the file.
  for (ConnReq bad : {ConnReq{.Host = "db\n\tport = 1"}, ConnReq{.SSLMode = "require", .SSLCA = "/ca\r.pem"}}) {
    // The settings step accepts these values, as value() needs; the refusal comes from building
    // the section, where a line break would matter.
    auto s = freetdsSectionFor(mssqlSettingsFrom(bad).value());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.status().message(), "SQL Server 连接参数中不能含有换行等控制字符");
  }
}

// The statement and its values travel as N'...' literals inside one sp_executesql batch, so a
// quote in a value must be doubled. Here a'; becomes a''; and the DROP TABLE remains text within
// the literal.
TEST(MSSQLParams, LiteralsDoubleQuotesAndRefuseNul) {
  auto b = mssqlParamBatch("SELECT @p1", {"a'; DROP TABLE t; --"});
  ASSERT_OK(b);
  EXPECT_EQ(b.value(), "EXEC sp_executesql N'SELECT @p1', N'@p1 nvarchar(max)', @p1 = N'a''; DROP TABLE t; --'");
  // The explicit length of 3 keeps the NUL and the b; built from the bare literal, the string
  // would end after "a" and the refusal would go untested.
  auto nul = mssqlParamBatch("SELECT @p1", {std::string("a\0b", 3)});
  EXPECT_FALSE(nul.ok());
}

using Row = std::vector<std::optional<std::string>>;

// Plays a server with a small catalog. The script picks its answer by a fragment of the statement,
// and a statement that matches none gets an empty answer without an error, so the tests also check
// the recorded calls.
class MSSQLCatalog : public ::testing::Test {
 protected:
  void SetUp() override {
    sql_ = ScriptedSql::Make([](const ScriptedCall& c) {
      ScriptedAnswer a;
      if (c.sql.find("sys.databases") != std::string::npos) {
        a.names = {"name"};
        a.rows = {{"shop"}, {"hr"}};
      } else if (c.sql.find("INFORMATION_SCHEMA.TABLES") != std::string::npos) {
        // The column has no name because the statement selects an expression, TABLE_SCHEMA + '.' +
        // TABLE_NAME; the driver has to read it by position.
        a.names = {""};
        a.rows = {{"dbo.orders"}, {"sales.items"}};
      } else if (c.sql.find("INFORMATION_SCHEMA.COLUMNS") != std::string::npos) {
        a.names = {"COLUMN_NAME", "DATA_TYPE", "", "IS_NULLABLE", "COLUMN_DEFAULT", ""};
        // Only the table "orders" has columns. Other names get the same header with no rows, which
        // is how a missing table looks.
        if (c.params.size() == 2 && c.params[1] == "orders") {
          // The third value is the length: "50" is shown as nvarchar(50), while "-1" (max) and the
          // empty text leave the bare type name. A null default differs from a default whose text
          // is present.
          a.rows = {Row{"id", "int", "", "NO", std::nullopt, "PRI"},
                    Row{"name", "nvarchar", "50", "YES", "(N'x')", ""},
                    Row{"body", "nvarchar", "-1", "YES", std::nullopt, ""},
                    Row{"at", "datetime2", "", "NO", "(getdate())", ""}};
        }
      }
      return a;
    });
    pool_ = Pool::Make(Family::kMSSQL, sql_->Connector());
  }
  // Declared before the pool, so it is destroyed after it.
  std::shared_ptr<ScriptedSql> sql_;
  std::shared_ptr<Pool> pool_;
  MSSQLDriver driver_;
};

TEST_F(MSSQLCatalog, DatabasesAndTablesAreTheFirstColumn) {
  auto ctx = Context::Background();
  auto dbs = driver_.ListDatabases(*ctx, *pool_);
  ASSERT_OK(dbs);
  EXPECT_EQ(dbs.value(), (std::vector<std::string>{"shop", "hr"}));
  // The database argument leaves no trace in the statement checked below.
  auto tables = driver_.ListTables(*ctx, *pool_, "ignored");
  ASSERT_OK(tables);
  EXPECT_EQ(tables.value(), (std::vector<std::string>{"dbo.orders", "sales.items"}));
  auto calls = sql_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].sql,
            "SELECT name FROM sys.databases WHERE name NOT IN ('master','tempdb','model','msdb') ORDER BY name");
  EXPECT_EQ(calls[1].sql,
            "\n\t\tSELECT TABLE_SCHEMA + '.' + TABLE_NAME\n\t\tFROM INFORMATION_SCHEMA.TABLES\n\t\tWHERE TABLE_TYPE = "
            "'BASE TABLE'\n\t\tORDER BY 1");
}

TEST_F(MSSQLCatalog, ColumnsMapTypeLengthKeyAndDefault) {
  auto ctx = Context::Background();
  auto cols = driver_.ListColumns(*ctx, *pool_, "shop", "orders");
  ASSERT_TRUE(cols.ok()) << cols.status().message();
  ASSERT_EQ(cols->size(), 4u);
  const auto& c = cols.value();
  EXPECT_EQ(c[0].Name, "id");
  EXPECT_EQ(c[0].Type, "int");
  EXPECT_FALSE(c[0].Nullable);
  EXPECT_EQ(c[0].Key, "PRI");
  EXPECT_FALSE(c[0].Default.has_value());
  EXPECT_EQ(c[1].Type, "nvarchar(50)");
  EXPECT_TRUE(c[1].Nullable);
  EXPECT_EQ(c[1].Key, "");
  ASSERT_TRUE(c[1].Default.has_value());
  // The default keeps the server's expression text, parentheses and N prefix included; it is not
  // evaluated or unquoted.
  EXPECT_EQ(c[1].Default.value(), Value("(N'x')"));
  EXPECT_EQ(c[2].Type, "nvarchar") << "a max type shows its bare name";
  EXPECT_EQ(c[3].Type, "datetime2");
  EXPECT_EQ(c[3].Default.value(), Value("(getdate())"));
  for (const auto& col : c) {
    EXPECT_TRUE(col.Comment.empty());
    EXPECT_TRUE(col.Extra.empty());
  }
  auto calls = sql_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].params, (std::vector<std::string>{"dbo", "orders"})) << "a bare name reads schema dbo";
  EXPECT_NE(calls[0].sql.find("WHERE c.TABLE_SCHEMA = @p1 AND c.TABLE_NAME = @p2"), std::string::npos);
}

// The name is split at the dot, so "sales.items" is looked up as schema sales and table items. The
// script has no rows for it, and the result is an empty list, not an error.
TEST_F(MSSQLCatalog, SchemaFromTheDottedNameAndNoRowsForAMissingTable) {
  auto ctx = Context::Background();
  auto cols = driver_.ListColumns(*ctx, *pool_, "", "sales.items");
  ASSERT_OK(cols);
  EXPECT_TRUE(cols->empty());
  EXPECT_EQ(sql_->calls().at(0).params, (std::vector<std::string>{"sales", "items"}));
}

// The XML plan of SQL Server: which statements run on which connection,
// and what happens to that connection afterwards.
std::vector<std::string> sqlOf(const std::vector<ScriptedCall>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.sql);
  return out;
}

// SHOWPLAN_XML is a session option: while it is on, the server returns plans instead of running
// statements. All three statements must therefore share one connection, and that connection may
// return to the pool only once the option is off again.
TEST(ExplainMSSQL, ShowplanOnPlanAndOffOnOneConnection) {
  const struct {
    const char* name;
    bool plan_fails;
    bool off_fails;
    const char* want_text;
    const char* want_error;
    bool kept;  // the connection went back to the pool
  } kCases[] = {
      {"plan read", false, false, "<ShowPlanXML>part</ShowPlanXML>", "", true},
      {"failing statement still turns the option off", true, false, "", "mssql: Incorrect syntax", true},
      {"off that fails retires the connection", false, true, "<ShowPlanXML>part</ShowPlanXML>", "", false},
  };
  for (const auto& c : kCases) {
    auto sql = ScriptedSql::Make([&](const ScriptedCall& call) {
      ScriptedAnswer a;
      if (call.sql == "SELECT * FROM t") {
        if (c.plan_fails) {
          a.error = Status::InvalidArgument("mssql: Incorrect syntax");
          return a;
        }
        a.names = {"Microsoft SQL Server 2005 XML Showplan"};
        // The plan arrives in pieces: the rows are joined in order and the null one adds nothing,
        // giving "<ShowPlanXML>part</ShowPlanXML>".
        a.rows = {{"<ShowPlanXML>"}, {std::nullopt}, {"part</ShowPlanXML>"}};
      }
      // A failure here leaves the session in an unknown state. The plan already read is still
      // returned with no error, and only the connection is given up.
      if (call.sql == "SET SHOWPLAN_XML OFF" && c.off_fails) a.error = Status::Unavailable("connection lost");
      return a;
    });
    auto pool = Pool::Make(Family::kMSSQL, sql->Connector());
    auto ctx = Context::Background();
    ExplainResult r = MSSQLDriver().Explain(*ctx, *pool, "SELECT * FROM t");
    EXPECT_EQ(r.Text, c.want_text) << c.name;
    EXPECT_EQ(r.Error, c.want_error) << c.name;
    auto calls = sql->calls();
    // The same list holds for every case: a failing plan statement must not skip the OFF.
    EXPECT_EQ(sqlOf(calls), (std::vector<std::string>{"SET SHOWPLAN_XML ON", "SELECT * FROM t", "SET SHOWPLAN_XML OFF"}))
        << c.name;
    for (const auto& call : calls) EXPECT_EQ(call.conn, 1) << c.name << ": " << call.sql;
    // Idle and open are checked together: a retired connection has to be closed (0 and 0), not
    // merely kept out of the idle set while still counted as open.
    EXPECT_EQ(pool->Stats().idle, c.kept ? 1 : 0) << c.name;
    EXPECT_EQ(pool->Stats().open, c.kept ? 1 : 0) << c.name;
  }
}

// The cancel arrives once the option has been sent, so the plan statement must not run but the OFF
// still must. The cleanup therefore cannot depend on the request's context, which has already
// ended.
TEST(ExplainMSSQL, CancelledRequestStillTurnsTheOptionOff) {
  std::shared_ptr<Context> ctx = Context::Background();
  auto sql = ScriptedSql::Make([&](const ScriptedCall& call) {
    // Cancelling from within the script places the cancel exactly between the first statement and
    // the second, with no timing involved.
    if (call.sql == "SET SHOWPLAN_XML ON") ctx->Cancel();
    return ScriptedAnswer{};
  });
  auto pool = Pool::Make(Family::kMSSQL, sql->Connector());
  ExplainResult r = MSSQLDriver().Explain(*ctx, *pool, "SELECT 1");
  EXPECT_EQ(r.Error, "已取消");
  EXPECT_EQ(sqlOf(sql->calls()), (std::vector<std::string>{"SET SHOWPLAN_XML ON", "SET SHOWPLAN_XML OFF"}));
}

}  // namespace
}  // namespace kelvra::db
