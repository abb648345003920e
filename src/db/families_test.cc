// What each SQL family sends for the catalog, plans, table DDL and object
// search, and how it reads the answers: every family's real driver behind
// the operations, with a connection that records each statement and plays
// back scripted rows.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "db/ddl.h"
#include "db/mssql.h"
#include "db/mysql.h"
#include "db/ops.h"
#include "db/oracle.h"
#include "db/postgres.h"
#include "db/search.h"
#include "db/service.h"
#include "db/sqlite.h"
#include "testing/scripted_sql.h"

// Requests are written as designated initializers naming only the fields in play.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kelvra::db {
namespace {

using kelvra::testing::ScriptedAnswer;
using kelvra::testing::ScriptedCall;
using kelvra::testing::ScriptedSql;
using Row = std::vector<std::optional<std::string>>;

// A family's real driver whose pools connect to the scripted connection; the
// database each pool is opened for is recorded.
class ScriptedDriver : public SqlDriver {
 public:
  // Takes sole ownership of the real driver but shares the scripted connection, because check()
  // still reads the recorded calls from it after the driver has been moved into the service.
  ScriptedDriver(std::unique_ptr<SqlDriver> real, std::shared_ptr<ScriptedSql> sql)
      : real_(std::move(real)), sql_(std::move(sql)) {}

  // Family and settings come from the wrapped driver, so the service sees the wrapper as a driver
  // of that family with that family's real settings.
  Family family() const override { return real_->family(); }
  const FamilySettings& settings() const override { return real_->settings(); }
  // The one override that doesn't forward to the real driver. It notes the database of the request
  // as it arrives here, after the operation may have replaced it: a PostgreSQL request for the
  // database list that names no database is recorded as "postgres". The connector it returns
  // belongs to the script, so no server is needed.
  Result<std::unique_ptr<SqlConnector>> Opener(const ConnReq& req) const override {
    std::lock_guard<std::mutex> l(mu_);
    opened_.push_back(req.Database);
    return sql_->Connector();
  }
  // This and the overrides below hand the pool on unchanged. The real driver writes the SQL and
  // reads the rows, while the pool's connections are the scripted ones from Opener.
  Result<std::vector<std::string>> ListDatabases(Context& ctx, Pool& pool) const override {
    return real_->ListDatabases(ctx, pool);
  }
  Result<std::vector<std::string>> ListTables(Context& ctx, Pool& pool, const std::string& database) const override {
    return real_->ListTables(ctx, pool, database);
  }
  Result<std::vector<ColumnInfo>> ListColumns(Context& ctx, Pool& pool, const std::string& database,
                                              const std::string& table) const override {
    return real_->ListColumns(ctx, pool, database, table);
  }
  // Returns a plain ExplainResult rather than a Result, so a failure travels inside the value and
  // shows up as its "error" key in the JSON.
  ExplainResult Explain(Context& ctx, Pool& pool, std::string_view stmt) const override {
    return real_->Explain(ctx, pool, stmt);
  }
  Result<std::string> TableDDL(Context& ctx, Pool& pool, const ConnReq& req) const override {
    return real_->TableDDL(ctx, pool, req);
  }
  Result<std::vector<ObjectHit>> SearchObjects(Context& ctx, Pool& pool, const ConnReq& req) const override {
    return real_->SearchObjects(ctx, pool, req);
  }

  // Returns a copy made under the lock, so the caller can compare the list without holding the
  // mutex. The order is that of the Opener calls.
  std::vector<std::string> opened() const {
    std::lock_guard<std::mutex> l(mu_);
    return opened_;
  }

 private:
  const std::unique_ptr<SqlDriver> real_;
  // Shared with check(), which holds the same object to read the recorded statements.
  const std::shared_ptr<ScriptedSql> sql_;
  // Guards opened_. It is mutable, as is the list, because Opener is const and still has to
  // record.
  mutable std::mutex mu_;
  mutable std::vector<std::string> opened_;
};

// Builds the driver for a name as a request spells it. The name goes through driverKey and
// FamilyOf first, so "MariaDB" and "tidb" both end at MySQLDriver, and "kingbase" at
// PostgresDriver. A family without a case of its own gets the SQLite driver, so a new family must
// be added here before its cases mean anything.
std::unique_ptr<SqlDriver> realDriver(std::string_view driver) {
  switch (FamilyOf(driverKey(driver))) {
    case Family::kMySQL: return std::make_unique<MySQLDriver>();
    case Family::kPostgres: return std::make_unique<PostgresDriver>();
    case Family::kMSSQL: return std::make_unique<MSSQLDriver>();
    // The path points at no library. The cases can do without one because the wrapper supplies the
    // connector itself and never forwards Opener to this driver.
    case Family::kOracle: return std::make_unique<OracleDriver>(std::vector<std::string>{"/nonexistent/libclntsh.so"});
    default: return std::make_unique<SQLiteDriver>();
  }
}

// Selects which public operation run() calls. A new value needs a branch there, or its cases get
// an empty result.
enum class Op { kDatabases, kTables, kColumns, kExplain, kDDL, kSearch };

// A scripted answer to the statements that contain `needle`.
struct Answer {
  // Matched as a case-sensitive substring, so "information_schema.columns" doesn't match SQL
  // Server's upper-case spelling. An empty needle is found in any statement.
  std::string needle;
  // Column names of the result set, in the order of the cells in each row. For plan grids they
  // also become the keys of the JSON rows.
  std::vector<std::string> names;
  // An empty optional stands for SQL NULL, which is distinct from an empty string.
  std::vector<Row> rows;
};

// One statement as it must arrive: its whole text, or (starting with "~")
// a piece of it; its parameters; whether it ran read-only.
struct Sent {
  std::string sql;
  // Compared even when left out: a statement listed without parameters must arrive with none.
  std::vector<std::string> params = {};
  // Also compared when left out, so the default means the statement must not have run read-only,
  // not that the flag is ignored.
  bool read_only = false;
};

// The tables fill this struct by position, so reordering or inserting fields means changing each
// entry. Within req the initializers must follow the declaration order of ConnReq, as C++
// requires.
struct Case {
  const char* name;
  ConnReq req;
  Op op;
  // Tried in order and the first match wins, so a narrow needle belongs before a broad one. A
  // statement that matches nothing gets a default answer without rows, which is how the cases for
  // missing tables and empty lists are scripted.
  std::vector<Answer> answers;
  // The complete list in order of arrival. An extra statement fails the case just as a missing one
  // does.
  std::vector<Sent> sent;
  std::vector<std::string> opened;  // the database of each pool opened
  std::string want;                 // the result's JSON, or the error text
};

// Runs the operation through the same service-level functions for each family and reduces the
// outcome to one string, which check() compares with Case::want.
std::string run(Context& ctx, Service& svc, const Case& c) {
  // Generic because the operations return different value types. Success and failure stay
  // distinguishable: DDL text is encoded as a quoted JSON string, while an error message is
  // returned bare.
  auto text = [](auto r) { return r.ok() ? json::Encode(r.value()) : r.status().message(); };
  switch (c.op) {
    case Op::kDatabases: return text(ListDatabases(ctx, svc, c.req));
    case Op::kTables: return text(ListTables(ctx, svc, c.req));
    case Op::kColumns: return text(ListColumns(ctx, svc, c.req));
    case Op::kDDL: return text(GetDDL(ctx, svc, c.req));
    case Op::kSearch: return text(SearchObjects(ctx, svc, c.req));
    case Op::kExplain: {
      ExplainResult r = ExplainSQL(ctx, svc, c.req);
      // The elapsed time differs from run to run, so it is cleared before encoding. This is why
      // the expected plans all contain "timeMs":0.
      r.TimeMs = 0;
      return json::Encode(r);
    }
  }
  // Reached only if op holds none of the enumerators. It gives the function a return value on that
  // path too.
  return "";
}

// Plays one case from start to end with its own script, driver and service, then compares the
// result, the statements in order, and the databases opened. Nothing carries over to the next
// case.
void check(const Case& c) {
  // The cases of a test share the same assertions, so this tells which one failed. The driver is
  // included because case names can repeat: two plan cases are both called "grid, read-only".
  SCOPED_TRACE(std::string(c.req.Driver) + ": " + c.name);
  // The callback holds the case by reference. That works because the case belongs to the caller's
  // table, which outlives the service and connection created here.
  auto sql = ScriptedSql::Make([&c](const ScriptedCall& call) {
    ScriptedAnswer a;
    for (const Answer& ans : c.answers) {
      if (call.sql.find(ans.needle) != std::string::npos) {
        a.names = ans.names;
        a.rows = ans.rows;
        break;
      }
    }
    return a;
  });
  auto driver = std::make_unique<ScriptedDriver>(realDriver(c.req.Driver), sql);
  // Taken before the move below, which leaves driver null. The pointer stays usable for opened()
  // because svc keeps the driver until the end of this function.
  ScriptedDriver* scripted = driver.get();
  Service svc;
  svc.drivers.Add(std::move(driver));
  auto ctx = Context::Background();
  // The operation has to run before the calls are read, since the record fills up only while it
  // runs.
  EXPECT_EQ(run(*ctx, svc, c), c.want);
  std::vector<ScriptedCall> calls = sql->calls();
  // ASSERT rather than EXPECT, because the loop indexes both lists with the same i. On a mismatch
  // it returns from check() alone, so the later cases still run, but the databases opened are not
  // compared for this one.
  ASSERT_EQ(calls.size(), c.sent.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    const Sent& want = c.sent[i];
    // Searching backwards from position 0 can only match at the start, so this is a prefix test. A
    // "~" further into the text has no effect.
    if (want.sql.rfind("~", 0) == 0) {
      // The mark itself is cut off before searching. The full statement is printed on failure,
      // since the expected piece alone would not show what was sent.
      EXPECT_NE(calls[i].sql.find(want.sql.substr(1)), std::string::npos) << calls[i].sql;
    } else {
      EXPECT_EQ(calls[i].sql, want.sql);
    }
    // Order counts here, since the parameters are bound by position: {"public", "users"} means $1
    // is the schema and $2 the table.
    EXPECT_EQ(calls[i].params, want.params) << calls[i].sql;
    EXPECT_EQ(calls[i].read_only, want.read_only) << calls[i].sql;
    // Session state such as SHOWPLAN_XML exists only on the connection that set it, so a second
    // connection would run the following statement without it.
    EXPECT_EQ(calls[i].conn, 1) << "one connection serves the operation: " << calls[i].sql;
  }
  // Also covers cases that send no SQL: listing SQLite's databases still opens a pool, while a
  // refused plan must open none.
  EXPECT_EQ(scripted->opened(), c.opened);
}

// One column and two rows, enough for both the database and the table lists, which read a single
// name per row and give ["a","b"].
const Answer kNames{"", {"name"}, {{"a"}, {"b"}}};

// Checks quoting, the choice of schema or owner, and the mapping of catalog rows to JSON. A quote
// character inside a name is doubled: sh`op is sent as `sh``op`, and a"b as "a""b" in SQLite. A
// dotted table name is split into two parameters, so "sales.orders" gives sales and orders, while
// a bare name gets the family's default schema, public or dbo.
TEST(FamilyCatalog, DatabasesTablesAndColumnsPerFamily) {
  // In the expected column lists a NULL default leaves the key out altogether. A length joins the
  // type, so integer with 32 becomes integer(32), but SQL Server's -1 adds nothing. For Oracle,
  // SCOTT in the dotted name wins over the database HR. Owner and table appear twice in its
  // parameters because each placeholder is bound separately.
  const Case kCases[] = {
      // MySQL family: the server's databases, from no default database.
      {"databases without the request's database",
       {.Driver = "MariaDB", .Database = "shop"},
       Op::kDatabases,
       {kNames},
       {{"SHOW DATABASES"}},
       {""},
       R"js(["a","b"])js"},
      {"tables of the named database", {.Driver = "mysql", .Database = "sh`op"}, Op::kTables, {kNames},
       {{"SHOW TABLES FROM `sh``op`"}}, {"sh`op"}, R"js(["a","b"])js"},
      {"tables of the default database", {.Driver = "tidb"}, Op::kTables, {kNames}, {{"SHOW TABLES"}}, {""},
       R"js(["a","b"])js"},
      {"columns",
       {.Driver = "mysql", .Database = "shop", .Table = "t"},
       Op::kColumns,
       {{"SHOW FULL COLUMNS",
         {"Field", "Type", "Collation", "Null", "Key", "Default", "Extra", "Privileges", "Comment"},
         {Row{"id", "int(11)", std::nullopt, "NO", "PRI", std::nullopt, "auto_increment", "select", "the key"},
          Row{"name", "varchar(20)", "utf8mb4_general_ci", "YES", "", "x", "", "select", ""}}}},
       {{"SHOW FULL COLUMNS FROM `shop`.`t`"}},
       {"shop"},
       R"js([{"name":"id","type":"int(11)","nullable":false,"key":"PRI","comment":"the key","extra":"auto_increment"},)js"
       R"js({"name":"name","type":"varchar(20)","nullable":true,"default":"x"}])js"},

      // PostgreSQL family: databases through "postgres" when none is named.
      {"databases through postgres",
       {.Driver = "postgresql"},
       Op::kDatabases,
       {kNames},
       {{"SELECT datname FROM pg_database WHERE datistemplate = false ORDER BY 1"}},
       {"postgres"},
       R"js(["a","b"])js"},
      {"databases through the named database", {.Driver = "kingbase", .Database = "app"}, Op::kDatabases, {kNames},
       {{"SELECT datname FROM pg_database WHERE datistemplate = false ORDER BY 1"}}, {"app"}, R"js(["a","b"])js"},
      {"tables outside the system schemas",
       {.Driver = "postgres", .Database = "app"},
       Op::kTables,
       {kNames},
       {{"\n\t\tSELECT CASE WHEN schemaname = 'public' THEN tablename ELSE schemaname || '.' || tablename END\n\t\t"
         "FROM pg_catalog.pg_tables\n\t\tWHERE schemaname NOT IN ('pg_catalog','information_schema')\n\t\tORDER BY 1"}},
       {"app"},
       R"js(["a","b"])js"},
      {"columns of schema public, lengths in the type",
       {.Driver = "opengauss", .Database = "app", .Table = "users"},
       Op::kColumns,
       {{"information_schema.columns",
         {"column_name", "data_type", "len", "is_nullable", "column_default", "key"},
         {Row{"id", "integer", "32", "NO", "nextval('s')", "PRI"}, Row{"note", "text", "", "YES", std::nullopt, ""}}}},
       {{"~WHERE c.table_schema = $1 AND c.table_name = $2", {"public", "users"}}},
       {"app"},
       R"js([{"name":"id","type":"integer(32)","nullable":false,"key":"PRI","default":"nextval('s')"},)js"
       R"js({"name":"note","type":"text","nullable":true}])js"},
      {"columns of a named schema", {.Driver = "postgres", .Table = "sales.orders"}, Op::kColumns, {},
       {{"~information_schema.columns", {"sales", "orders"}}}, {""}, "[]"},

      // SQL Server: databases through "master" when none is named.
      {"databases through master",
       {.Driver = "sqlserver"},
       Op::kDatabases,
       {kNames},
       {{"SELECT name FROM sys.databases WHERE name NOT IN ('master','tempdb','model','msdb') ORDER BY name"}},
       {"master"},
       R"js(["a","b"])js"},
      {"base tables as schema.table",
       {.Driver = "mssql", .Database = "shop"},
       Op::kTables,
       {kNames},
       {{"\n\t\tSELECT TABLE_SCHEMA + '.' + TABLE_NAME\n\t\tFROM INFORMATION_SCHEMA.TABLES\n\t\tWHERE TABLE_TYPE = "
         "'BASE TABLE'\n\t\tORDER BY 1"}},
       {"shop"},
       R"js(["a","b"])js"},
      {"columns of schema dbo, a max length dropped",
       {.Driver = "mssql", .Database = "shop", .Table = "orders"},
       Op::kColumns,
       {{"INFORMATION_SCHEMA.COLUMNS",
         {"COLUMN_NAME", "DATA_TYPE", "", "IS_NULLABLE", "COLUMN_DEFAULT", ""},
         {Row{"id", "int", "", "NO", std::nullopt, "PRI"}, Row{"body", "nvarchar", "-1", "YES", "(N'x')", ""}}}},
       {{"~WHERE c.TABLE_SCHEMA = @p1 AND c.TABLE_NAME = @p2", {"dbo", "orders"}}},
       {"shop"},
       R"js([{"name":"id","type":"int","nullable":false,"key":"PRI"},)js"
       R"js({"name":"body","type":"nvarchar","nullable":true,"default":"(N'x')"}])js"},

      // Oracle: users are the databases; a database names the owner.
      {"users as databases, the request's database kept",
       {.Driver = "oracle", .Database = "HR"},
       Op::kDatabases,
       {kNames},
       {{"SELECT username FROM all_users ORDER BY username"}},
       {"HR"},
       R"js(["a","b"])js"},
      {"tables of an owner", {.Driver = "oracle", .Database = "hr"}, Op::kTables, {kNames},
       {{"SELECT table_name FROM all_tables WHERE owner = UPPER(:1) ORDER BY table_name", {"hr"}}}, {"hr"},
       R"js(["a","b"])js"},
      {"tables of the login user", {.Driver = "oracle"}, Op::kTables, {kNames},
       {{"SELECT table_name FROM user_tables ORDER BY table_name"}}, {""}, R"js(["a","b"])js"},
      {"columns of the owner in the dotted name",
       {.Driver = "oracle", .Database = "HR", .Table = "SCOTT.EMP"},
       Op::kColumns,
       {{"tab_columns",
         {"COLUMN_NAME", "DATA_TYPE", "NULLABLE", "DATA_DEFAULT", ""},
         {Row{"ID", "NUMBER", "N", std::nullopt, "PRI"}, Row{"NAME", "VARCHAR2", "Y", "'x' ", ""}}}},
       {{"~FROM all_tab_columns c", {"SCOTT", "EMP", "SCOTT", "EMP"}}},
       {"HR"},
       R"js([{"name":"ID","type":"NUMBER","nullable":false,"key":"PRI"},)js"
       R"js({"name":"NAME","type":"VARCHAR2","nullable":true,"default":"'x' "}])js"},
      {"columns of the login user", {.Driver = "oracle", .Table = "EMP"}, Op::kColumns, {},
       {{"~FROM user_tab_columns c", {"EMP", "EMP"}}}, {""}, "[]"},

      // SQLite: one database, "main", without a query.
      {"main", {.Driver = "sqlite", .Database = "/x.db"}, Op::kDatabases, {}, {}, {"/x.db"}, R"js(["main"])js"},
      {"tables without the library's own",
       {.Driver = "sqlite", .Database = "/x.db"},
       Op::kTables,
       {kNames},
       {{"SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY 1"}},
       {"/x.db"},
       R"js(["a","b"])js"},
      {"columns by table_info, the name quoted", {.Driver = "sqlite", .Database = "/x.db", .Table = "a\"b"},
       Op::kColumns, {}, {{"PRAGMA table_info(\"a\"\"b\")"}}, {"/x.db"}, "[]"},
  };
  for (const auto& c : kCases) check(c);
}

// Covers the two shapes of a plan. MySQL, PostgreSQL and SQLite give a grid from one read-only
// EXPLAIN; SQL Server and Oracle give text and need several statements. The first case also shows
// that a trailing semicolon is removed before the prefix is added: "SELECT * FROM t;" is sent as
// "EXPLAIN SELECT * FROM t".
TEST(FamilyPlans, PlanRequestsPerFamily) {
  const Case kCases[] = {
      {"grid, read-only",
       {.Driver = "mysql", .SQL = "SELECT * FROM t;"},
       Op::kExplain,
       {{"EXPLAIN", {"id", "select_type"}, {{"1", "SIMPLE"}}}},
       {{"EXPLAIN SELECT * FROM t", {}, true}},
       {""},
       R"js({"columns":["id","select_type"],"rows":[{"id":"1","select_type":"SIMPLE"}],"timeMs":0})js"},
      {"grid, read-only",
       {.Driver = "postgres", .SQL = "SELECT 1"},
       Op::kExplain,
       {{"EXPLAIN", {"QUERY PLAN"}, {{"Result  (cost=0.00..0.01 rows=1 width=4)"}}}},
       {{"EXPLAIN SELECT 1", {}, true}},
       {""},
       R"js({"columns":["QUERY PLAN"],"rows":[{"QUERY PLAN":"Result  (cost=0.00..0.01 rows=1 width=4)"}],"timeMs":0})js"},
      {"query plan, read-only",
       {.Driver = "sqlite", .Database = "/x.db", .SQL = "SELECT 1"},
       Op::kExplain,
       {},
       {{"EXPLAIN QUERY PLAN SELECT 1", {}, true}},
       {"/x.db"},
       R"js({"timeMs":0})js"},
      {"XML plan with SHOWPLAN on and off again on one connection",
       {.Driver = "sqlserver", .SQL = "SELECT * FROM t"},
       Op::kExplain,
       {{"SELECT * FROM t", {"Microsoft SQL Server 2005 XML Showplan"}, {{"<ShowPlanXML>"}, {"</ShowPlanXML>"}}}},
       {{"SET SHOWPLAN_XML ON"}, {"SELECT * FROM t"}, {"SET SHOWPLAN_XML OFF"}},
       {""},
       R"js({"text":"\u003cShowPlanXML\u003e\u003c/ShowPlanXML\u003e","timeMs":0})js"},
      {"plan table lines, each ending in a line feed",
       {.Driver = "oracle", .SQL = "SELECT * FROM emp"},
       Op::kExplain,
       {{"DBMS_XPLAN", {"PLAN_TABLE_OUTPUT"}, {{"Plan hash value: 1"}, {std::nullopt}}}},
       {{"EXPLAIN PLAN FOR SELECT * FROM emp"}, {"SELECT plan_table_output FROM TABLE(DBMS_XPLAN.DISPLAY())"}},
       {""},
       R"js({"text":"Plan hash value: 1\n\n","timeMs":0})js"},
      // A dangerous statement never gets a plan, confirmed or not: nothing
      // is opened.
      {"refused", {.Driver = "postgres", .SQL = "DELETE FROM t", .ConfirmDanger = true}, Op::kExplain, {}, {}, {},
       R"js({"timeMs":0,"error":"检测到危险语句: DELETE 无 WHERE: DELETE FROM t"})js"},
  };
  for (const auto& c : kCases) check(c);
}

// The length of price is only its precision, 12. The DDL case pairs this answer with a format_type
// answer of numeric(12,3), so the expected statement shows which of the two sources the type was
// taken from.
const Answer kUsersColumns{"information_schema.columns",
                           {"column_name", "data_type", "len", "is_nullable", "column_default", "key"},
                           {Row{"id", "integer", "32", "NO", std::nullopt, "PRI"},
                            Row{"price", "numeric", "12", "YES", std::nullopt, ""}}};

// MySQL and SQLite return text the server holds, so these cases are mostly about odd rows. The
// other families build the statement from the same column query that ListColumns sends, which is
// why those cases script catalog rows. Only PostgreSQL sends a second query, for the exact types.
TEST(FamilyDDL, TheServersTextOrAssembledFromTheColumns) {
  // In the assembled statements a column marked PRI ends up in a closing PRIMARY KEY clause, and
  // without such a column the clause is absent, as for [dbo].[t]. A table with no columns stops
  // after the first query: PostgreSQL's type query is not sent and the result is an error. In
  // SQLite, a row whose sql is NULL has an error message of its own.
  const Case kCases[] = {
      {"the server's statement",
       {.Driver = "mysql", .Database = "sh`op", .Table = "t"},
       Op::kDDL,
       {{"SHOW CREATE TABLE", {"Table", "Create Table"}, {{"t", "CREATE TABLE `t` (\n  `id` int\n)"}}}},
       {{"SHOW CREATE TABLE `sh``op`.`t`"}},
       {"sh`op"},
       R"js("CREATE TABLE `t` (\n  `id` int\n)")js"},
      {"a missing table", {.Driver = "mysql", .Table = "nope"}, Op::kDDL, {}, {{"SHOW CREATE TABLE `nope`"}}, {""},
       "表 nope 不存在"},
      {"a view's row of four columns",
       {.Driver = "mysql", .Table = "v"},
       Op::kDDL,
       {{"SHOW CREATE TABLE", {"View", "Create View", "character_set_client", "collation_connection"},
         {{"v", "CREATE VIEW v", "utf8", "utf8_bin"}}}},
       {{"SHOW CREATE TABLE `v`"}},
       {""},
       "sql: expected 4 destination arguments in Scan, not 2"},
      {"the stored definition",
       {.Driver = "sqlite", .Database = "/x.db", .Table = "t"},
       Op::kDDL,
       {{"sqlite_master", {"sql"}, {{"CREATE TABLE t (a)"}}}},
       {{"SELECT sql FROM sqlite_master WHERE name = ?", {"t"}}},
       {"/x.db"},
       R"js("CREATE TABLE t (a)")js"},
      {"an object without a stored definition",
       {.Driver = "sqlite", .Database = "/x.db", .Table = "sqlite_autoindex_t_1"},
       Op::kDDL,
       {{"sqlite_master", {"sql"}, {{std::nullopt}}}},
       {{"SELECT sql FROM sqlite_master WHERE name = ?", {"sqlite_autoindex_t_1"}}},
       {"/x.db"},
       "表 sqlite_autoindex_t_1 无 DDL 记录"},
      // The column list shows display types; the statement takes the types
      // as the server formats them.
      {"assembled with the server's types",
       {.Driver = "postgres", .Table = "users"},
       Op::kDDL,
       {kUsersColumns, {"format_type", {"attname", "format_type"}, {{"id", "integer"}, {"price", "numeric(12,3)"}}}},
       {{"~information_schema.columns", {"public", "users"}},
        {"SELECT a.attname, format_type(a.atttypid, a.atttypmod) FROM pg_catalog.pg_attribute a WHERE a.attrelid = "
         "to_regclass(quote_ident($1)||'.'||quote_ident($2)) AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum",
         {"public", "users"}}},
       {""},
       R"js("CREATE TABLE \"users\" (\n  \"id\" integer NOT NULL,\n  \"price\" numeric(12,3),\n  PRIMARY KEY (\"id\")\n);\n")js"},
      {"assembled with brackets",
       {.Driver = "mssql", .Table = "dbo.t"},
       Op::kDDL,
       {{"INFORMATION_SCHEMA.COLUMNS",
         {"COLUMN_NAME", "DATA_TYPE", "", "IS_NULLABLE", "COLUMN_DEFAULT", ""},
         {Row{"a", "int", "", "YES", std::nullopt, ""}, Row{"b", "nvarchar", "10", "NO", std::nullopt, ""}}}},
       {{"~INFORMATION_SCHEMA.COLUMNS", {"dbo", "t"}}},
       {""},
       R"js("CREATE TABLE [dbo].[t] (\n  [a] int,\n  [b] nvarchar(10) NOT NULL\n);\n")js"},
      {"assembled unquoted",
       {.Driver = "oracle", .Table = "HR.EMP"},
       Op::kDDL,
       {{"tab_columns", {"COLUMN_NAME", "DATA_TYPE", "NULLABLE", "DATA_DEFAULT", ""},
         {Row{"ID", "NUMBER", "N", std::nullopt, "PRI"}}}},
       {{"~FROM all_tab_columns c", {"HR", "EMP", "HR", "EMP"}}},
       {""},
       R"js("CREATE TABLE HR.EMP (\n  ID NUMBER NOT NULL,\n  PRIMARY KEY (ID)\n);\n")js"},
      {"a table without columns", {.Driver = "postgres", .Table = "nope"}, Op::kDDL, {},
       {{"~information_schema.columns", {"public", "nope"}}}, {""}, "表 nope 不存在或无列"},
  };
  for (const auto& c : kCases) check(c);
}

// The types are the catalog's own words. The search reduces them to "table" and "view", so "BASE
// TABLE" and "SYSTEM VIEW" must come out as those two.
const Answer kHits{"", {"schema", "name", "type"},
                   {{"shop", "orders", "BASE TABLE"}, {"shop", "order_view", "SYSTEM VIEW"}}};
// The result expected wherever kHits is played back, so the two have to change together.
const char* const kHitsJSON =
    R"js([{"schema":"shop","name":"orders","type":"table"},{"schema":"shop","name":"order_view","type":"view"}])js";

// The keyword is bound as a parameter between percent signs and is neither trimmed nor escaped: "
// o_d " becomes "% o_d %", where LIKE reads the underscore as any single character. The limit of
// fifty is part of the SQL in each family's own syntax, so it is checked through the statement
// text and not by counting rows.
TEST(FamilySearch, OneStatementPerFamilyAtMostFifty) {
  // A blank database counts as none for MySQL: " " selects the DATABASE() form, although the pool
  // is still opened with " ". For Oracle the owner is trimmed and upper-cased, so " hr " becomes
  // HR, and a named database takes precedence over the user, giving SCOTT. Owner and pattern are
  // bound twice, once for the tables and once for the views of the UNION ALL.
  const Case kCases[] = {
      {"the default database",
       {.Driver = "mysql", .Database = " ", .Keyword = "ord"},
       Op::kSearch,
       {kHits},
       {{"SELECT table_schema, table_name, table_type FROM information_schema.TABLES\n\t\tWHERE table_schema = "
         "DATABASE() AND table_name LIKE ? LIMIT 50",
         {"%ord%"}}},
       {" "},
       kHitsJSON},
      {"the named database, the keyword as sent",
       {.Driver = "mysql", .Database = "shop", .Keyword = " o_d "},
       Op::kSearch,
       {kHits},
       {{"SELECT table_schema, table_name, table_type FROM information_schema.TABLES\n\t\t\tWHERE table_schema = ? "
         "AND table_name LIKE ? LIMIT 50",
         {"shop", "% o_d %"}}},
       {"shop"},
       kHitsJSON},
      {"outside the system schemas",
       {.Driver = "postgres", .Keyword = "ord"},
       Op::kSearch,
       {kHits},
       {{"SELECT table_schema, table_name, table_type FROM information_schema.tables\n\t\t\tWHERE table_schema NOT "
         "IN ('pg_catalog','information_schema') AND table_name LIKE $1 LIMIT 50",
         {"%ord%"}}},
       {""},
       kHitsJSON},
      {"TOP 50",
       {.Driver = "sqlserver", .Keyword = "ord"},
       Op::kSearch,
       {kHits},
       {{"SELECT TOP 50 TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE FROM information_schema.TABLES\n\t\t\tWHERE TABLE_NAME "
         "LIKE @p1",
         {"%ord%"}}},
       {""},
       kHitsJSON},
      {"the owner from the user, upper-cased",
       {.Driver = "oracle", .User = " hr ", .Keyword = "ORD"},
       Op::kSearch,
       {{"all_tables", {"OWNER", "TABLE_NAME", "'TABLE'"}, {{"HR", "ORDERS", "table"}, {"HR", "ORD_V", "view"}}}},
       {{"SELECT owner, table_name, 'table' FROM all_tables WHERE owner = :1 AND table_name LIKE :2\n\t\t\tUNION "
         "ALL\n\t\t\tSELECT owner, view_name, 'view' FROM all_views WHERE owner = :3 AND view_name LIKE "
         ":4\n\t\t\tFETCH FIRST 50 ROWS ONLY",
         {"HR", "%ORD%", "HR", "%ORD%"}}},
       {""},
       R"js([{"schema":"HR","name":"ORDERS","type":"table"},{"schema":"HR","name":"ORD_V","type":"view"}])js"},
      {"the owner from the database", {.Driver = "oracle", .User = "hr", .Database = "scott", .Keyword = "E"},
       Op::kSearch, {}, {{"~FROM all_tables", {"SCOTT", "%E%", "SCOTT", "%E%"}}}, {"scott"}, "[]"},
      {"types as the catalog stores them",
       {.Driver = "sqlite", .Database = "/x.db", .Keyword = "o"},
       Op::kSearch,
       {{"sqlite_master", {"", "name", "type"}, {{"", "orders", "table"}, {"", "v", "view"}}}},
       {{"SELECT '', name, type FROM sqlite_master WHERE name LIKE ? AND type IN ('table','view') LIMIT 50", {"%o%"}}},
       {"/x.db"},
       R"js([{"schema":"","name":"orders","type":"table"},{"schema":"","name":"v","type":"view"}])js"},
  };
  // The scripted rows are returned whatever the keyword is, so these cases test the statement sent
  // and the mapping of the rows, not the matching itself.
  for (const auto& c : kCases) check(c);
}

}  // namespace
}  // namespace kelvra::db
