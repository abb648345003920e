#include "db/oracle.h"

#include <dlfcn.h>

#include <signal.h>

#include <string>
#include <thread>

#include "db/oci_loader.h"
#include "db/ops.h"
#include "db/pool.h"
#include "db/service.h"
#include "gtest/gtest.h"
#include "testing/assert_ok.h"
#include "testing/certs.h"
#include "testing/collect_rows.h"
#include "testing/process.h"
#include "testing/scripted_sql.h"
#include "testing/tls_echo_server.h"

// Requests are written as designated initializers naming only the fields in play.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kelvra::db {
namespace {

using kelvra::testing::CollectRows;
using kelvra::testing::ScriptedAnswer;
using kelvra::testing::ScriptedCall;
using kelvra::testing::ScriptedSql;

TEST(OracleURL, ByRequest) {
  const struct {
    const char* name;
    ConnReq req;
    const char* want;
  } kCases[] = {
      {"empty request", {}, "oracle://system:@127.0.0.1:1521/XEPDB1"},
      {"database names the service when none is given", {.Host = "db", .Port = 1522, .Database = "HR"},
       "oracle://system:@db:1522/HR"},
      {"a service wins over the database", {.Database = "HR", .Service = "ORCL"}, "oracle://system:@127.0.0.1:1521/ORCL"},
      {"path-segment encoding of user and password",
       {.User = "a b", .Password = "p w@:d/;,?é$&+=~"},
       "oracle://a%20b:p%20w@:d%2F%3B%2C%3F%C3%A9$&+=~@127.0.0.1:1521/XEPDB1"},
      {"require", {.SSLMode = "require"}, "oracle://system:@127.0.0.1:1521/XEPDB1?SSL=true&SSL+VERIFY=true"},
      {"verify-ca", {.SSLMode = "verify-ca"}, "oracle://system:@127.0.0.1:1521/XEPDB1?SSL=true&SSL+VERIFY=true"},
      {"skip-verify", {.SSLMode = "skip-verify"}, "oracle://system:@127.0.0.1:1521/XEPDB1?SSL=true&SSL+VERIFY=false"},
      {"the ssl flag alone", {.SSL = true}, "oracle://system:@127.0.0.1:1521/XEPDB1?SSL=true&SSL+VERIFY=true"},
  };
  for (const auto& c : kCases) EXPECT_EQ(oracleURL(c.req), c.want) << c.name;
}

TEST(OracleDescriptor, AddressAndService) {
  auto d = oracleDescriptor("db", 1521, "ORCL");
  ASSERT_OK(d);
  EXPECT_EQ(d.value(),
            "(DESCRIPTION=(CONNECT_TIMEOUT=5)(TRANSPORT_CONNECT_TIMEOUT=5)(ADDRESS=(PROTOCOL=TCP)(HOST=db)(PORT=1521))"
            "(CONNECT_DATA=(SERVICE_NAME=ORCL)))");
  // A value may not open a part of its own in the descriptor.
  for (auto [host, service] : {std::pair{"db)(PORT=2", "S"}, std::pair{"db", "S)(SERVER=x"}, std::pair{"d b", "S"}}) {
    auto bad = oracleDescriptor(host, 1521, service);
    ASSERT_FALSE(bad.ok()) << host << " " << service;
    EXPECT_EQ(bad.status().message(), "Oracle 主机名或服务名中含有不允许的字符");
  }
  auto opener = OracleDriver({"/nonexistent/libclntsh.so"}).Opener({.Host = "h\n(x"});
  ASSERT_FALSE(opener.ok());
  EXPECT_EQ(opener.status().message(), "Oracle 主机名或服务名中含有不允许的字符");
}

TEST(OracleClientLibrary, MissingLibraryNamesWhatToInstall) {
  const std::string want_start =
      "未找到 Oracle 客户端库 libclntsh.so：请安装 Oracle Instant Client（Basic 或 Basic Light），"
      "并把其目录加入 LD_LIBRARY_PATH 后重启 Kelvra";
  OracleDriver absent({"/nonexistent/libclntsh.so"});
  auto opener = absent.Opener({.Driver = "oracle"});
  ASSERT_FALSE(opener.ok());
  EXPECT_EQ(opener.status().message().rfind(want_start, 0), 0u) << opener.status().message();

  // A library that opens but is not the client library is refused as well.
  oci::Loader wrong({"libc.so.6"});
  auto api = wrong.Load();
  ASSERT_FALSE(api.ok());
  EXPECT_NE(api.status().message().find("libc.so.6: not an Oracle client library"), std::string::npos);

  // Every operation answers with the message; the other drivers are unaffected.
  Service svc;
  svc.drivers.Add(std::make_unique<OracleDriver>(std::vector<std::string>{"/nonexistent/libclntsh.so"}));
  auto ctx = Context::Background();
  auto dbs = ListDatabases(*ctx, svc, {.Driver = "oracle"});
  ASSERT_FALSE(dbs.ok());
  EXPECT_EQ(dbs.status().message().rfind(want_start, 0), 0u);
  ExecResult r = ExecSQL(*ctx, svc, {.Driver = "Oracle", .SQL = "SELECT 1 FROM dual"});
  EXPECT_EQ(r.Error.rfind(want_start, 0), 0u);
}

TEST(OracleClientLibrary, TlsMaterialErrorsStopTheOpenFirst) {
  OracleDriver absent({"/nonexistent/libclntsh.so"});
  auto opener = absent.Opener({.SSLMode = "verify-ca"});
  ASSERT_FALSE(opener.ok());
  EXPECT_EQ(opener.status().message(), "verify-ca 模式需要填写 CA 证书路径");
}

using Row = std::vector<std::optional<std::string>>;

class OracleCatalog : public ::testing::Test {
 protected:
  void SetUp() override {
    sql_ = ScriptedSql::Make([](const ScriptedCall& c) {
      ScriptedAnswer a;
      if (c.sql.find("tab_columns") != std::string::npos) {
        a.names = {"COLUMN_NAME", "DATA_TYPE", "NULLABLE", "DATA_DEFAULT", ""};
        a.rows = {Row{"ID", "NUMBER", "N", std::nullopt, "PRI"}, Row{"NAME", "VARCHAR2", "Y", "'x' ", ""}};
      } else if (c.sql.find("table_name") != std::string::npos) {
        a.names = {"TABLE_NAME"};
        a.rows = {{"EMP"}, {"DEPT"}};
      } else if (c.sql.find("all_users") != std::string::npos) {
        a.names = {"USERNAME"};
        a.rows = {{"HR"}, {"SYSTEM"}};
      }
      return a;
    });
    pool_ = Pool::Make(Family::kOracle, sql_->Connector());
  }
  std::shared_ptr<ScriptedSql> sql_;
  std::shared_ptr<Pool> pool_;
  OracleDriver driver_{std::vector<std::string>{"/nonexistent/libclntsh.so"}};
};

TEST_F(OracleCatalog, SchemasAndTablesWithAndWithoutOwner) {
  auto ctx = Context::Background();
  EXPECT_EQ(driver_.ListDatabases(*ctx, *pool_).value(), (std::vector<std::string>{"HR", "SYSTEM"}));
  EXPECT_EQ(driver_.ListTables(*ctx, *pool_, "hr").value(), (std::vector<std::string>{"EMP", "DEPT"}));
  EXPECT_EQ(driver_.ListTables(*ctx, *pool_, "").value(), (std::vector<std::string>{"EMP", "DEPT"}));
  auto calls = sql_->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].sql, "SELECT username FROM all_users ORDER BY username");
  EXPECT_EQ(calls[1].sql, "SELECT table_name FROM all_tables WHERE owner = UPPER(:1) ORDER BY table_name");
  EXPECT_EQ(calls[1].params, (std::vector<std::string>{"hr"}));
  EXPECT_EQ(calls[2].sql, "SELECT table_name FROM user_tables ORDER BY table_name");
  EXPECT_TRUE(calls[2].params.empty());
}

TEST_F(OracleCatalog, ColumnsByOwnerAndMapping) {
  const struct {
    const char* name;
    std::string database, table;
    const char* from;
    std::vector<std::string> params;
  } kCases[] = {
      {"owner from the dotted name", "", "hr.employees", "FROM all_tab_columns c",
       {"hr", "employees", "hr", "employees"}},
      {"owner from the database", "HR", "emp", "FROM all_tab_columns c", {"HR", "emp", "HR", "emp"}},
      {"the user's own table", "", "emp", "FROM user_tab_columns c", {"emp", "emp"}},
  };
  for (const auto& c : kCases) {
    auto ctx = Context::Background();
    size_t before = sql_->calls().size();
    auto cols = driver_.ListColumns(*ctx, *pool_, c.database, c.table);
    ASSERT_TRUE(cols.ok()) << c.name << ": " << cols.status().message();
    auto call = sql_->calls().at(before);
    EXPECT_NE(call.sql.find(c.from), std::string::npos) << c.name;
    EXPECT_NE(call.sql.find("UPPER(:"), std::string::npos) << c.name;
    EXPECT_EQ(call.params, c.params) << c.name;
    ASSERT_EQ(cols->size(), 2u) << c.name;
    EXPECT_EQ((*cols)[0].Name, "ID");
    EXPECT_EQ((*cols)[0].Type, "NUMBER");
    EXPECT_FALSE((*cols)[0].Nullable);
    EXPECT_EQ((*cols)[0].Key, "PRI");
    EXPECT_FALSE((*cols)[0].Default.has_value());
    EXPECT_EQ((*cols)[1].Type, "VARCHAR2") << "no length is added";
    EXPECT_TRUE((*cols)[1].Nullable);
    EXPECT_EQ((*cols)[1].Key, "");
    EXPECT_EQ((*cols)[1].Default.value(), Value("'x' "));
  }
}

// The driver over the stand-in client library built by the tests.
class OracleOverStub : public ::testing::Test {
 protected:
  void SetUp() override {
    stub_ = ::dlopen(KELVRA_OCI_STUB, RTLD_NOW);
    ASSERT_NE(stub_, nullptr) << ::dlerror();
    reinterpret_cast<void (*)()>(::dlsym(stub_, "kelvra_oci_stub_clear"))();
  }
  void TearDown() override {
    if (stub_ != nullptr) ::dlclose(stub_);
  }
  std::string stubText(const char* fn) { return reinterpret_cast<const char* (*)()>(::dlsym(stub_, fn))(); }
  int breaks() { return reinterpret_cast<int (*)()>(::dlsym(stub_, "kelvra_oci_stub_breaks"))(); }

  std::shared_ptr<Pool> poolFor(const ConnReq& req) {
    auto opener = driver_.Opener(req);
    EXPECT_TRUE(opener.ok()) << opener.status().message();
    if (!opener.ok()) return nullptr;
    return Pool::Make(Family::kOracle, std::move(opener).value());
  }

  void* stub_ = nullptr;
  OracleDriver driver_{std::vector<std::string>{"/nonexistent/libclntsh.so", KELVRA_OCI_STUB}};
};

TEST_F(OracleOverStub, LogsInSetsTheSessionAndReadsTypedRows) {
  auto pool = poolFor({.Host = "db", .Port = 1600, .User = "hr", .Password = "pw", .Service = "ORCL"});
  ASSERT_NE(pool, nullptr);
  auto ctx = Context::Background();
  CollectRows rows;
  auto out = pool->Run(*ctx, "SELECT * FROM typed", {}, &rows);
  ASSERT_TRUE(out.ok()) << out.status().message();
  EXPECT_EQ(stubText("kelvra_oci_stub_descriptor"),
            "(DESCRIPTION=(CONNECT_TIMEOUT=5)(TRANSPORT_CONNECT_TIMEOUT=5)(ADDRESS=(PROTOCOL=TCP)(HOST=db)(PORT=1600))"
            "(CONNECT_DATA=(SERVICE_NAME=ORCL)))");
  EXPECT_EQ(stubText("kelvra_oci_stub_statements").rfind("ALTER SESSION SET NLS_DATE_FORMAT", 0), 0u);
  ASSERT_EQ(rows.names, (std::vector<std::string>{"N", "NAME", "AT", "TS", "RAWV", "BD", "BIG", "FRAC"}));
  ASSERT_EQ(rows.rows.size(), 2u);
  const auto& a = rows.rows[0];
  EXPECT_EQ(a[0], Value(int64_t{42}));
  EXPECT_EQ(a[1], Value("héllo 世界"));
  EXPECT_EQ(a[2], Value("2024-01-02T03:04:05Z"));
  EXPECT_EQ(a[3], Value("2024-01-02T03:04:05.5+01:30"));
  EXPECT_EQ(a[4], Value("\\x00ff"));
  EXPECT_EQ(a[5], Value(0.25));
  EXPECT_EQ(a[6], Value("123456789012345678901234567890"));
  EXPECT_EQ(a[7], Value(-0.5));
  for (const Value& v : rows.rows[1]) EXPECT_TRUE(v.is_null());
}

TEST_F(OracleOverStub, TlsGoesThroughTheRelayWithTheRequestsRules) {
  signal(SIGPIPE, SIG_IGN);  // as the service does: a peer that ends a handshake may close mid-write
  kelvra::testing::Unavailable why;
  const auto* certs = kelvra::testing::GetTestCerts(&why);
  if (certs == nullptr) KELVRA_SKIP_OR_FAIL(why);
  kelvra::testing::TlsEchoServer server(certs->server_crt, certs->server_key);
  ConnReq req{.Host = "127.0.0.1", .Port = server.port(), .Service = "ORCL", .SSLMode = "require",
              .SSLCA = certs->ca_crt};
  auto ctx = Context::Background();
  ASSERT_OK(poolFor(req)->Ping(*ctx));
  std::string d = stubText("kelvra_oci_stub_descriptor");
  EXPECT_NE(d.find("(PROTOCOL=TCP)(HOST=127.0.0.1)"), std::string::npos) << d;
  EXPECT_EQ(d.find("(PORT=" + std::to_string(server.port()) + ")"), std::string::npos) << "the library dialled the server itself";
  // Without a host the default one is dialled and verified.
  ConnReq no_host = req;
  no_host.Host.clear();
  EXPECT_OK(poolFor(no_host)->Ping(*ctx));
  req.SSLCA = certs->other_ca_crt;
  Status refused = poolFor(req)->Ping(*ctx);
  EXPECT_EQ(refused.message().rfind("tls: failed to verify certificate: ", 0), 0u) << refused.message();
}

TEST_F(OracleOverStub, ParametersStatementsAndErrors) {
  auto pool = poolFor({});
  ASSERT_NE(pool, nullptr);
  auto ctx = Context::Background();
  CollectRows echoed;
  std::vector<std::string> params = {"it's", "表"};
  ASSERT_OK(pool->Run(*ctx, "SELECT :1, :2 FROM dual", params, &echoed));
  ASSERT_EQ(echoed.rows.size(), 1u);
  EXPECT_EQ(echoed.rows[0], (std::vector<Value>{Value("it's"), Value("表")}));

  auto upd = pool->Run(*ctx, "UPDATE emp SET sal = 1", {}, nullptr);
  ASSERT_OK(upd);
  EXPECT_FALSE(upd->has_rows);
  EXPECT_EQ(upd->affected_rows, 3);

  auto missing = pool->Run(*ctx, "SELECT * FROM nope", {}, nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(), "ORA-00942: table or view does not exist");

  CollectRows big;
  auto cut = pool->Run(*ctx, "SELECT body FROM big", {}, &big);
  ASSERT_FALSE(cut.ok()) << "a value longer than the buffer must not be returned cut short";
  EXPECT_EQ(cut.status().message(), "Oracle: 列 BODY 的值超过 65534 字节，无法完整读取");

  auto refused = poolFor({.Password = "wrong"})->Ping(*ctx);
  EXPECT_EQ(refused.message(), "ORA-01017: invalid username/password; logon denied");
  auto unreachable = poolFor({.Port = 1})->Ping(*ctx);
  EXPECT_EQ(unreachable.message(), "ORA-12541: TNS:no listener");
}

// A read-only transaction is left uncommitted until its ROLLBACK, and only a
// statement the server parses as a query runs in it.
TEST_F(OracleOverStub, ReadOnlyRunInAReadOnlyTransaction) {
  auto pool = poolFor({});
  ASSERT_NE(pool, nullptr);
  auto ctx = Context::Background();
  ASSERT_OK(pool->Ping(*ctx));
  reinterpret_cast<void (*)()>(::dlsym(stub_, "kelvra_oci_stub_clear"))();
  CollectRows rows;
  auto out = pool->RunReadOnly(*ctx, "SELECT username FROM all_users ORDER BY username", &rows);
  ASSERT_TRUE(out.ok()) << out.status().message();
  EXPECT_EQ(rows.rows.size(), 3u);
  EXPECT_EQ(stubText("kelvra_oci_stub_statements"),
            "SET TRANSACTION READ ONLY\nSELECT username FROM all_users ORDER BY username\nROLLBACK\n");
  EXPECT_EQ(stubText("kelvra_oci_stub_committed").find("SET TRANSACTION"), std::string::npos);

  auto refused = pool->RunReadOnly(*ctx, "UPDATE emp SET sal = 1", nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message(), "Oracle: 只读执行只接受查询语句");
  EXPECT_EQ(stubText("kelvra_oci_stub_statements").find("UPDATE"), std::string::npos) << "it ran";
}

TEST_F(OracleOverStub, CancelBreaksTheRunningCall) {
  auto pool = poolFor({});
  ASSERT_NE(pool, nullptr);
  auto warm = Context::Background();
  ASSERT_OK(pool->Ping(*warm));
  auto ctx = Context::Background();
  Result<StatementOutcome> result = Status::Internal("not run");
  std::thread runner([&] { result = pool->Run(*ctx, "BEGIN DBMS_SESSION.SLEEP(3600); END;", {}, nullptr); });
  ASSERT_TRUE(kelvra::testing::WaitUntil(
      [&] { return stubText("kelvra_oci_stub_statements").find("DBMS_SESSION.SLEEP") != std::string::npos; }));
  ctx->Cancel();
  runner.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.status().message(), "context canceled");
  EXPECT_EQ(breaks(), 1);
}

// A server that answers neither the statement nor the break: the statement
// still returns (after the stop's grace), the connection is not used again,
// and the call left behind ends once the server lets go of it.
TEST_F(OracleOverStub, CancelReturnsFromAServerThatIgnoresTheBreak) {
  auto pool = poolFor({});
  ASSERT_NE(pool, nullptr);
  auto warm = Context::Background();
  ASSERT_OK(pool->Ping(*warm));
  auto ctx = Context::Background();
  Result<StatementOutcome> result = Status::Internal("not run");
  CollectRows rows;
  std::thread runner(
      [&] { result = pool->Run(*ctx, "BEGIN DBMS_SESSION.SLEEP(3600); END; /*deaf*/", {}, &rows); });
  ASSERT_TRUE(kelvra::testing::WaitUntil(
      [&] { return stubText("kelvra_oci_stub_statements").find("/*deaf*/") != std::string::npos; }));
  ctx->Cancel();
  runner.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.status().message(), "context canceled");
  EXPECT_EQ(breaks(), 1);
  EXPECT_EQ(pool->Stats().open, 0) << "the connection left behind is not kept";
  auto after = Context::Background();
  EXPECT_TRUE(pool->Ping(*after).ok()) << "a new connection serves the pool";
  reinterpret_cast<void (*)()>(::dlsym(stub_, "kelvra_oci_stub_release"))();
}

TEST_F(OracleOverStub, PlanOfTheSessionThatExplainedIt) {
  auto pool = poolFor({});
  ASSERT_NE(pool, nullptr);
  auto ctx = Context::Background();
  ExplainResult r = OracleDriver({"/nonexistent/libclntsh.so"}).Explain(*ctx, *pool, "SELECT * FROM emp");
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Text, "Plan hash value: 1\n\n| 0 | SELECT STATEMENT |\n");
}

// The text plan of Oracle: EXPLAIN PLAN and DBMS_XPLAN on one connection.
TEST(ExplainOracle, PlanWrittenAndReadOnOneConnection) {
  // The connection reaches the end of its lifetime while EXPLAIN PLAN runs:
  // a pool call after it would be served by another connection, whose
  // session has no plan.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  auto sql = ScriptedSql::Make([now](const ScriptedCall& call) {
    ScriptedAnswer a;
    if (call.sql.rfind("EXPLAIN PLAN", 0) == 0) *now += std::chrono::seconds(121);
    if (call.sql.find("DBMS_XPLAN") != std::string::npos) {
      a.names = {"PLAN_TABLE_OUTPUT"};
      a.rows = {{"Plan hash value: 1"}, {std::nullopt}, {"| 0 | SELECT STATEMENT |"}};
    }
    return a;
  });
  PoolLimits limits;
  limits.now = [now] { return *now; };
  auto pool = Pool::Make(Family::kOracle, sql->Connector(), limits);
  auto ctx = Context::Background();
  ExplainResult r = OracleDriver({"/nonexistent/libclntsh.so"}).Explain(*ctx, *pool, "SELECT * FROM emp");
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Text, "Plan hash value: 1\n\n| 0 | SELECT STATEMENT |\n");
  auto calls = sql->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].sql, "EXPLAIN PLAN FOR SELECT * FROM emp");
  EXPECT_EQ(calls[1].sql, "SELECT plan_table_output FROM TABLE(DBMS_XPLAN.DISPLAY())");
  EXPECT_EQ(calls[0].conn, calls[1].conn);
}

TEST(ExplainOracle, FailedExplainReadsNoPlan) {
  auto sql = ScriptedSql::Make([](const ScriptedCall& call) {
    ScriptedAnswer a;
    if (call.sql.rfind("EXPLAIN", 0) == 0) a.error = Status::InvalidArgument("ORA-00942: table or view does not exist");
    return a;
  });
  auto pool = Pool::Make(Family::kOracle, sql->Connector());
  auto ctx = Context::Background();
  ExplainResult r = OracleDriver({"/nonexistent/libclntsh.so"}).Explain(*ctx, *pool, "SELECT * FROM nope");
  EXPECT_EQ(r.Error, "ORA-00942: table or view does not exist");
  EXPECT_EQ(r.Text, "");
  EXPECT_EQ(sql->calls().size(), 1u);
}

}  // namespace
}  // namespace kelvra::db
