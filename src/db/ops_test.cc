// The operations' dispatch: which store a driver reaches, and what every
// operation checks once before the store is asked.

#include "db/ops.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "db/ddl.h"
#include "db/export.h"
#include "db/family.h"
#include "db/search.h"
#include "db/service.h"
#include "db/sqlite.h"
#include "testing/assert_ok.h"
#include "testing/process.h"

// Requests are written as designated initializers naming only the fields in play.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kelvra::db {
namespace {

// A store that serves one driver key and records what it was asked.
class RecordingStore : public Store {
 public:
  RecordingStore(std::string key, std::string name) : key_(std::move(key)), name_(std::move(name)) {}

  // An exact comparison, so a key such as " ALPHA" matches only if the caller has normalised it
  // first.
  bool Serves(std::string_view key) const override { return key == key_; }
  const FamilySettings& Settings(const ConnReq&) const override { return settings; }
  Status AdmitTunnel(const ConnReq& req) const override {
    if (refuse_tunnels && req.SSHEnabled) return Status::InvalidArgument(name_ + " refuses tunnels");
    return Status();
  }
  Status TestConnection(Context&, const ConnReq& req) override {
    record("dial " + req.Driver);
    return dial;
  }
  Result<std::vector<std::string>> ListDatabases(Context&, const ConnReq&) override {
    record("databases");
    return std::vector<std::string>{name_};
  }
  Result<std::vector<std::string>> ListTables(Context&, const ConnReq&) override {
    record("tables");
    return std::vector<std::string>{name_};
  }
  Result<std::vector<ColumnInfo>> ListColumns(Context&, const ConnReq& req) override {
    record("columns " + req.Table);
    return std::vector<ColumnInfo>{};
  }
  bool GuardsItself() const override { return guards_itself; }
  // Puts the store's name in front as an SQL comment, so a test can tell from the excerpt that the
  // guard asked this store. Only the driver and the text are passed on.
  std::vector<std::string> DangerFindings(const ConnReq& req) const override {
    return Store::DangerFindings(ConnReq{.Driver = req.Driver, .SQL = "-- " + name_ + "\n" + req.SQL});
  }
  ExecResult Exec(Context&, SteadyTime, const ConnReq& req) override {
    record("exec " + req.SQL);
    ExecResult r;
    // The name travels in the error field, which lets a test see which store answered.
    r.Error = name_;
    return r;
  }
  ExplainResult Explain(Context&, std::string_view stmt, const ConnReq&) override {
    record("explain " + std::string(stmt));
    ExplainResult r;
    r.Text = name_;
    return r;
  }

  // Returns a copy taken under the lock, so a caller can compare it while further calls are
  // recorded.
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }

  // Set by the tests between operations; unlike calls_, these fields are not guarded by mu_.
  FamilySettings settings;
  bool refuse_tunnels = false;
  bool guards_itself = false;
  Status dial;

 private:
  void record(std::string call) {
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back(std::move(call));
  }

  const std::string key_;
  const std::string name_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// Sets up a service with two stores for "alpha", one for "beta" that refuses tunnels and guards
// itself, and SQLite as its one SQL driver. "gamma" is served by none of them, so it shows the
// unknown-driver answers.
class OpsTest : public ::testing::Test {
 protected:
  OpsTest() {
    auto first = std::make_unique<RecordingStore>("alpha", "first");
    auto second = std::make_unique<RecordingStore>("alpha", "second");
    auto beta = std::make_unique<RecordingStore>("beta", "beta");
    // The raw pointers are taken before the moves. Moving a unique_ptr leaves the object where it
    // is, so they stay valid while svc_ holds the stores.
    alpha_ = first.get();
    beta_ = beta.get();
    beta_->refuse_tunnels = true;
    beta_->guards_itself = true;
    // The order matters: "first" has to be added ahead of "second" for the tests to show that the
    // earlier store wins.
    svc_.stores.Add(std::move(first));
    svc_.stores.Add(std::move(second));
    svc_.stores.Add(std::move(beta));
    svc_.drivers.Add(std::make_unique<SQLiteDriver>());
  }

  Service svc_;
  RecordingStore* alpha_;
  RecordingStore* beta_;
  std::shared_ptr<Context> ctx_ = Context::Background();
};

TEST_F(OpsTest, TheFirstStoreServingTheKeyAnswersAndTheSQLFamiliesTakeTheRest) {
  const struct {
    const char* driver;
    const char* want;  // the store's name, or the SQL families' answer
  } kCases[] = {
      {"alpha", "first"},
      {" ALPHA\u3000", "first"},  // the key is trimmed and lower-cased first
      {"Beta", "beta"},
      {"gamma", "驱动「gamma」尚未实现（当前支持: mysql/mariadb/tidb、postgresql、sqlserver、oracle、sqlite、redis）"},
      {" Gamma ", "驱动「 Gamma 」尚未实现（当前支持: mysql/mariadb/tidb、postgresql、sqlserver、oracle、sqlite、redis）"},
  };
  for (const auto& c : kCases) {
    ConnReq req{.Driver = c.driver, .Table = "t"};
    auto dbs = ListDatabases(*ctx_, svc_, req);
    // A store answers with its name as the one list entry, the SQL families with an error, so one
    // expected string covers both outcomes.
    EXPECT_EQ(dbs.ok() ? dbs.value().at(0) : dbs.status().message(), c.want) << c.driver;
    auto tables = ListTables(*ctx_, svc_, req);
    EXPECT_EQ(tables.ok() ? tables.value().at(0) : tables.status().message(), c.want) << c.driver;
    req.SQL = "SELECT 1";
    EXPECT_EQ(ExecSQL(*ctx_, svc_, req).Error, c.want) << c.driver;
  }
  // Two of the cases reach "alpha", with three operations each: databases, tables and exec.
  EXPECT_EQ(alpha_->calls().size(), 6u);
}

TEST_F(OpsTest, ExecAnswersEndedContextsBlankTextsAndDangerBeforeTheStore) {
  auto cancelled = Context::Background();
  cancelled->Cancel();
  // The statement itself is harmless, so the cancelled context alone explains the answer.
  EXPECT_EQ(ExecSQL(*cancelled, svc_, {.Driver = "alpha", .SQL = "SELECT 1"}).Error, "已取消");
  // The text holds a space, a tab and an ideographic space, so blank covers more than ASCII. The
  // zero timeMs expected below shows that no duration is reported.
  ExecResult blank = ExecSQL(*ctx_, svc_, {.Driver = "alpha", .SQL = " \t\u3000"});
  EXPECT_EQ(json::Encode(blank), R"({"columns":[],"rows":[],"rowCount":0,"timeMs":0,"error":"empty sql"})");

  // The guard reads the text as the store's statements are read: here with
  // a comment in front, which changes nothing but the excerpt.
  ExecResult refused = ExecSQL(*ctx_, svc_, {.Driver = "alpha", .SQL = "DELETE FROM t"});
  EXPECT_TRUE(refused.NeedConfirm);
  EXPECT_EQ(refused.Error, "检测到危险语句: DELETE 无 WHERE: -- first DELETE FROM t");
  EXPECT_TRUE(alpha_->calls().empty()) << "nothing ran";
  ExecResult confirmed = ExecSQL(*ctx_, svc_, {.Driver = "alpha", .SQL = "DELETE FROM t", .ConfirmDanger = true});
  EXPECT_FALSE(confirmed.NeedConfirm);
  // A single entry shows that the refused attempt left no trace, and that the text arrives without
  // the comment DangerFindings added.
  EXPECT_EQ(alpha_->calls(), (std::vector<std::string>{"exec DELETE FROM t"}));

  // A store that checks its own commands gets them unguarded.
  EXPECT_EQ(ExecSQL(*ctx_, svc_, {.Driver = "beta", .SQL = "DROP TABLE t"}).Error, "beta");
  EXPECT_EQ(beta_->calls(), (std::vector<std::string>{"exec DROP TABLE t"}));
}

// The read-only execution reaches only a store with a read-only run; any other
// refuses before the guard, so a dangerous text is refused the same way, and
// nothing runs. A key of no store reaches the SQL families.
TEST_F(OpsTest, ReadOnlyExecutionIsRefusedByStoresWithoutOne) {
  for (const char* sql : {"SELECT 1", "DELETE FROM t"}) {
    ExecResult r = ExecReadOnlySQL(*ctx_, svc_, {.Driver = " Alpha ", .SQL = sql});
    // The driver is named trimmed but in its own case: " Alpha " is shown as "Alpha", although the
    // lookup used the lower-case key.
    EXPECT_EQ(r.Error, "read-only execution is not available for driver Alpha") << sql;
    EXPECT_FALSE(r.NeedConfirm) << sql;
  }
  EXPECT_TRUE(alpha_->calls().empty());
  // The blank check comes even before the store's refusal.
  EXPECT_EQ(ExecReadOnlySQL(*ctx_, svc_, {.Driver = "alpha", .SQL = "  "}).Error, "empty sql");
  // For a driver without a store, the guard answers ahead of the unknown-driver message; the
  // harmless text on the next line gets that message instead.
  EXPECT_TRUE(ExecReadOnlySQL(*ctx_, svc_, {.Driver = "gamma", .SQL = "DELETE FROM t"}).NeedConfirm);
  EXPECT_EQ(ExecReadOnlySQL(*ctx_, svc_, {.Driver = "gamma", .SQL = "SELECT 1"}).Error,
            "驱动「gamma」尚未实现（当前支持: mysql/mariadb/tidb、postgresql、sqlserver、oracle、sqlite、redis）");
}

// The outer blanks go first, then one semicolon, with no second trim: "SELECT 1 ;" keeps the space
// that stood before it, and "SELECT 1;;" keeps one semicolon.
TEST_F(OpsTest, ExplainTrimsOneSemicolonAndTimesTheStoresAnswer) {
  const struct {
    const char* sql;
    const char* want_call;  // empty: the store is not asked
    const char* want_error;
  } kCases[] = {
      {"  SELECT 1;  ", "explain SELECT 1", ""},
      {"SELECT 1;;", "explain SELECT 1;", ""},
      {"SELECT 1 ;", "explain SELECT 1 ", ""},
      {" \n ", "", "empty sql"},
  };
  for (const auto& c : kCases) {
    RecordingStore* store = alpha_;
    // The record grows across the cases, so each one is judged by the difference.
    size_t before = store->calls().size();
    ExplainResult r = ExplainSQL(*ctx_, svc_, {.Driver = "alpha", .SQL = c.sql});
    EXPECT_EQ(r.Error, c.want_error) << c.sql;
    auto calls = store->calls();
    if (*c.want_call == '\0') {
      EXPECT_EQ(calls.size(), before) << c.sql;
    } else {
      // ASSERT rather than EXPECT, because calls.back() on an empty vector would be undefined.
      ASSERT_EQ(calls.size(), before + 1) << c.sql;
      EXPECT_EQ(calls.back(), c.want_call);
      EXPECT_EQ(r.Text, "first");
    }
  }
}

TEST_F(OpsTest, TestConnectionPrefixesTheDialTestOnlyAndRefusedTunnelsStartNothing) {
  alpha_->dial = Status::Unavailable("connection refused");
  EXPECT_EQ(TestConnection(*ctx_, svc_, {.Driver = "alpha"}).message(), "数据库: connection refused");
  alpha_->dial = Status();
  EXPECT_OK(TestConnection(*ctx_, svc_, {.Driver = "alpha"}));
  EXPECT_EQ(alpha_->calls(), (std::vector<std::string>{"dial alpha", "dial alpha"}));

  // The tunnel's own failures are not the database's.
  ConnReq tunnel{.Driver = "alpha", .SSHEnabled = true};
  // No SSH host is given, so the tunnel fails before any dialling, and the message lacks the
  // database prefix.
  EXPECT_EQ(TestConnection(*ctx_, svc_, tunnel).message(), "SSH: 请填写 SSH 主机");
  // Still the two dials from above: the failed tunnel kept the store from being asked.
  EXPECT_EQ(alpha_->calls().size(), 2u);

  // A host is filled in, so the refusal can't be mistaken for the missing-host failure.
  ConnReq refused{.Driver = "beta", .SSHEnabled = true, .SSHHost = "jump.example"};
  EXPECT_EQ(TestConnection(*ctx_, svc_, refused).message(), "beta refuses tunnels");
  EXPECT_EQ(OpenSession(*ctx_, svc_, refused).status().message(), "beta refuses tunnels");
  EXPECT_TRUE(beta_->calls().empty()) << "no dial test ran";
}

TEST_F(OpsTest, OpenSessionDialsThroughTheStoreAndKeepsTheConnectionPart) {
  auto id = OpenSession(*ctx_, svc_, {.Driver = "alpha", .Host = "h", .Database = "d", .SQL = "SELECT 1", .Limit = 5});
  ASSERT_OK(id);
  EXPECT_EQ(alpha_->calls(), (std::vector<std::string>{"dial alpha"}));
  auto s = svc_.sessions.GetSession(id.value());
  ASSERT_OK(s);
  EXPECT_EQ(s.value()->Conn.Host, "h");
  // The request's SQL and Limit are not carried into the session; Host is.
  EXPECT_EQ(s.value()->Conn.SQL, "");
  EXPECT_EQ(s.value()->Conn.Limit, 0);
  // Contrast with the SQLite session below: the database named by the request wins here.
  EXPECT_EQ(svc_.sessions.ResolveConn({.Database = "other", .SessionID = id.value()})->Database, "other");

  alpha_->dial = Status::Unavailable("no route");
  // The dial failure carries the same prefix as in TestConnection.
  EXPECT_EQ(OpenSession(*ctx_, svc_, {.Driver = "alpha"}).status().message(), "数据库: no route");
}

// A SQLite session keeps its file whatever a request names (its family's
// settings say so), where sessions of other stores take the request's.
TEST_F(OpsTest, SessionsOfAFamilyThatKeepsItsDatabaseIgnoreTheRequests) {
  std::string dir = kelvra::testing::MakeTempDir("kelvra-ops");
  std::string path = dir + "/a.db";
  // An empty file is a valid, empty SQLite database, so the dial test can open it.
  ASSERT_TRUE(kelvra::testing::WriteTextFile(path, ""));
  auto id = OpenSession(*ctx_, svc_, {.Driver = "sqlite", .Database = path});
  ASSERT_OK(id);
  EXPECT_EQ(svc_.sessions.ResolveConn({.Database = "/etc/passwd", .SessionID = id.value()})->Database, path);
  // The session is closed before its directory is removed, so the file is no longer in use by it.
  svc_.sessions.CloseSession(id.value());
  kelvra::testing::RemoveTree(dir);
}

TEST_F(OpsTest, CatalogDDLSearchAndExportChecksAndDefaults) {
  EXPECT_EQ(ListColumns(*ctx_, svc_, {.Driver = "alpha"}).status().message(), "缺少表名");
  EXPECT_EQ(GetDDL(*ctx_, svc_, {.Driver = "alpha"}).status().message(), "缺少表名");
  // Checked before the valid request below adds its own entry to the record.
  EXPECT_TRUE(alpha_->calls().empty()) << "a missing table asks no store";
  ASSERT_OK(ListColumns(*ctx_, svc_, {.Driver = "alpha", .Table = "t"}));
  EXPECT_EQ(alpha_->calls(), (std::vector<std::string>{"columns t"}));

  // What a store does not offer answers as the SQL families would, for a
  // driver of no SQL family.
  const std::string unknown =
      "驱动「alpha」尚未实现（当前支持: mysql/mariadb/tidb、postgresql、sqlserver、oracle、sqlite、redis）";
  EXPECT_EQ(GetDDL(*ctx_, svc_, {.Driver = "alpha", .Table = "t"}).status().message(), unknown);
  EXPECT_EQ(SearchObjects(*ctx_, svc_, {.Driver = "alpha", .Keyword = "t"}).status().message(), unknown);
  // Discards the output; the two exports below fail, so only their status matters.
  class NullSink : public OutputSink {
    Status Send(std::string_view) override { return Status(); }
  } sink;
  EXPECT_EQ(ExportQuery(*ctx_, svc_, sink, {.Driver = "alpha", .SQL = "SELECT 1"}).message(), unknown);
  // The missing text is reported in place of the unknown driver, so it is checked earlier.
  EXPECT_EQ(ExportQuery(*ctx_, svc_, sink, {.Driver = "alpha", .SQL = " "}).message(), "缺少导出 SQL");
}

TEST_F(OpsTest, ExportPlansCheckTheRequestAndQuoteTablesAsTheStoreDoes) {
  // Makes the table export for "alpha" come out as [dbo].[orders], while "gamma", which has no
  // store, gets double quotes.
  alpha_->settings.quoting = IdentQuoting::kBracket;
  // The rows cover these rules: " " counts as no SQL given, but ";;" as SQL with no statement in
  // it; of several statements the first is exported; the format ignores case; table names are
  // trimmed and quoted part by part. FOR UPDATE triggers the guard until confirmed, and its
  // excerpt lacks the "-- first" comment, so that text does not come from
  // RecordingStore::DangerFindings.
  const struct {
    ConnReq req;
    const char* sql;
    const char* refusal;
    bool need_confirm;
  } kCases[] = {
      {{.Driver = "alpha", .Format = "xml"}, "", "format 仅支持 csv/json/insert", false},
      {{.Driver = "alpha", .SQL = " ", .Table = " ", .Format = "csv"}, "", "请提供 sql 或 table", false},
      {{.Driver = "alpha", .SQL = ";;", .Format = "csv"}, "", "sql 为空", false},
      {{.Driver = "alpha", .SQL = "UPDATE t SET a = 1", .Format = "json"},
       "",
       "导出仅允许只读查询(SELECT/WITH/SHOW/DESCRIBE/EXPLAIN)",
       false},
      {{.Driver = "alpha", .SQL = "SELECT 1; DELETE FROM t", .Format = "CSV"}, "SELECT 1", "", false},
      {{.Driver = "alpha", .SQL = "SELECT * FROM t FOR UPDATE", .Format = "csv"},
       "",
       "检测到危险语句: UPDATE 无 WHERE: SELECT * FROM t FOR UPDATE",
       true},
      {{.Driver = "alpha", .SQL = "SELECT * FROM t FOR UPDATE", .Format = "csv", .ConfirmDanger = true},
       "SELECT * FROM t FOR UPDATE",
       "",
       false},
      {{.Driver = "alpha", .Table = " dbo.orders ", .Format = "insert"}, "SELECT * FROM [dbo].[orders]", "", false},
      {{.Driver = "gamma", .Table = "a.b", .Format = "insert"}, "SELECT * FROM \"a\".\"b\"", "", false},
  };
  for (const auto& c : kCases) {
    ExportPlan plan = PlanExport(svc_, c.req);
    EXPECT_EQ(plan.refusal.message(), c.refusal) << c.req.SQL << c.req.Table;
    EXPECT_EQ(plan.need_confirm, c.need_confirm) << c.req.SQL;
    // A refused plan carries no SQL, so each row expects either a statement or a refusal.
    EXPECT_EQ(plan.sql, c.sql) << c.req.SQL << c.req.Table;
  }
}

}  // namespace
}  // namespace kelvra::db
