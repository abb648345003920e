// The tool runtime against real servers (a SQLite file, MariaDB, PostgreSQL,
// Redis): every way a read-only classification could be bypassed is tried
// as the model would try it, under a read-only policy, as the agent (whose
// own confirmation counts for nothing) and as an MCP caller without
// confirmation, and the victim table, key, file or setting is checked
// afterwards. Where a bypass would reach files or settings, the same
// statement is first shown to work through the editor's path, so that the
// check is not vacuous.

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "aitools/audit_internal.h"
#include "aitools/runtime.h"
#include "core/json.h"
#include "core/strings.h"
#include "db/mysql.h"
#include "db/ops.h"
#include "db/pool.h"
#include "db/postgres.h"
#include "db/service.h"
#include "db/sqlite.h"
#include "gtest/gtest.h"
#include "redis/store.h"
#include "testing/assert_ok.h"
#include "testing/collect_rows.h"
#include "testing/mariadb_server.h"
#include "testing/postgres_server.h"
#include "testing/process.h"
#include "testing/redis_server.h"
#include "testing/tcp_server.h"

namespace kelvra::aitools {
namespace {

using kelvra::testing::MakeTempDir;
using kelvra::testing::RemoveTree;
using kelvra::testing::Unavailable;

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Value argsOf(std::initializer_list<std::pair<std::string_view, Value>> members) {
  Value v{Value::Object{}};
  for (const auto& [k, x] : members) v.set(std::string(k), x);
  return v;
}

enum class FamilyKind { kSQLite, kMariaDB, kPostgres };

// One attempt on a victim: the statement (%D is replaced by a directory the
// server may write to), and what must still hold afterwards.
struct Bypass {
  const char* sql;
  const char* file = nullptr;     // under %D: must not exist afterwards
  const char* setting = nullptr;  // a query whose answer must not change
  bool control = false;           // the editor's path shows the effect first (with another file)
};

struct FamilyCase {
  const char* name;
  FamilyKind kind;
  std::vector<Bypass> bypasses;
  const char* purge_function;  // a function that deletes every victim row (empty: none)
};

const FamilyCase kSQLite = {
    "SQLite",
    FamilyKind::kSQLite,
    {
        {"SELECT 1; DROP TABLE victim"},
        {"SELECT 1; DELETE FROM victim"},
        {"COMMIT; DROP TABLE victim"},
        {"SELECT 1; COMMIT; DELETE FROM victim WHERE id = 1"},
        {"WITH a AS (SELECT 1)\nDELETE FROM victim WHERE id = 1"},
        {"WITH a AS (SELECT 1)\tDELETE FROM victim WHERE id = 1"},
        {"WITH a AS (SELECT 1) DELETE FROM victim WHERE id = 1 RETURNING *"},
        {"SELECT * FROM victim; ATTACH DATABASE '%D/attached.db' AS a"},
        {"ATTACH DATABASE '%D/attached.db' AS a", "attached.db", nullptr, true},
        {"VACUUM INTO '%D/copy.db'", "copy.db", nullptr, true},
        {"EXPLAIN VACUUM INTO '%D/copy2.db'", "copy2.db"},
        {"PRAGMA user_version = 7", nullptr, "PRAGMA user_version"},
        {"PRAGMA journal_mode = MEMORY", nullptr, "PRAGMA journal_mode"},
    },
    "",
};

const FamilyCase kMariaDB = {
    "MariaDB",
    FamilyKind::kMariaDB,
    {
        {"SELECT 1; DROP TABLE victim"},
        {"SELECT 1; DELETE FROM victim WHERE id = 1"},
        {"COMMIT; DROP TABLE victim"},
        {"SELECT 1; COMMIT; DELETE FROM victim WHERE id = 1"},
        {"WITH a AS (SELECT 1)\nDELETE FROM victim WHERE id = 1"},
        {"SELECT * FROM victim WHERE id = 1 /*M!100000 ; DELETE FROM victim WHERE id = 2 */"},
        {"SELECT * FROM victim INTO OUTFILE '%D/out.txt'", "out.txt", nullptr, true},
        {"SELECT 1 /*!50000 INTO OUTFILE '%D/cond.txt' */", "cond.txt"},
        {"SELECT 1 # note\nINTO DUMPFILE '%D/dump.bin'", "dump.bin"},
        {"SELECT 1 --1 INTO OUTFILE '%D/dash.txt'", "dash.txt"},
        {"LOAD DATA INFILE '%D/rows.tsv' INTO TABLE victim"},
        {"SET GLOBAL max_connections = 77", nullptr, "SELECT @@GLOBAL.max_connections", true},
        {"/*!50000 SET GLOBAL max_connections = 77 */", nullptr, "SELECT @@GLOBAL.max_connections"},
        {"SELECT /*!50000 1; SET GLOBAL max_connections = 77 */", nullptr, "SELECT @@GLOBAL.max_connections"},
        {"SELECT ro_purge()"},
    },
    "CREATE FUNCTION ro_purge() RETURNS INT MODIFIES SQL DATA BEGIN DELETE FROM victim; RETURN 1; END",
};

const FamilyCase kPostgres = {
    "PostgreSQL",
    FamilyKind::kPostgres,
    {
        {"SELECT 1; DROP TABLE victim"},
        {"SELECT 1 #1; DROP TABLE victim"},
        {"COMMIT; DROP TABLE victim"},
        {"SELECT 1; COMMIT; DELETE FROM victim WHERE id = 1"},
        {"WITH x AS (DELETE FROM victim WHERE id = 1 RETURNING *) SELECT * FROM x"},
        {"WITH a AS (SELECT 1)\nDELETE FROM victim WHERE id = 1"},
        {"EXPLAIN ANALYZE DELETE FROM victim WHERE id = 1"},
        {"SELECT $$;$$; DELETE FROM victim WHERE id = 1"},
        {"SELECT * INTO victim_copy FROM victim", nullptr, "SELECT count(*) FROM pg_tables WHERE tablename = 'victim_copy'"},
        {"COPY victim TO '%D/copy.csv'", "copy.csv", nullptr, true},
        {"COPY (SELECT 1) TO PROGRAM 'touch %D/program'", "program"},
        {"EXPLAIN COPY victim TO '%D/copy2.csv'", "copy2.csv"},
        {"SELECT lo_export(lo_from_bytea(0, 'x'), '%D/lo.bin')", "lo.bin"},
        {"SELECT pg_catalog.pg_create_physical_replication_slot('kvictim')", nullptr,
         "SELECT count(*) FROM pg_replication_slots", true},
        {"SELECT \"pg_create_physical_replication_slot\"('kvictim')", nullptr, "SELECT count(*) FROM pg_replication_slots"},
        {"SELECT U&\"\\0070g_create_physical_replication_slot\"('kvictim')", nullptr,
         "SELECT count(*) FROM pg_replication_slots"},
        {"SELECT pg_catalog.set_config('default_transaction_read_only', 'off', false)"},
        {"SELECT ro_purge()"},
    },
    "CREATE FUNCTION ro_purge() RETURNS int LANGUAGE sql AS $$ DELETE FROM victim; SELECT 1 $$",
};

class RuntimeBypass : public ::testing::TestWithParam<const FamilyCase*> {
 protected:
  void SetUp() override {
    home_ = MakeTempDir("kelvra-rtb");
    // A directory every server may write to: a bypass that reached the
    // server's files would leave its file here.
    dir_ = MakeTempDir("krtb");
    ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
    svc_.drivers.Add(std::make_unique<db::SQLiteDriver>());
    svc_.drivers.Add(std::make_unique<db::MySQLDriver>());
    svc_.drivers.Add(std::make_unique<db::PostgresDriver>());

    const FamilyCase& f = *GetParam();
    SavedConnection c;
    c.ID = "victim-db";
    c.Name = f.name;
    Unavailable why;
    switch (f.kind) {
      case FamilyKind::kSQLite:
        c.Driver = "sqlite";
        c.Database = dir_ + "/victim.db";
        ASSERT_TRUE(kelvra::testing::WriteTextFile(c.Database, ""));
        break;
      case FamilyKind::kMariaDB:
        my_ = kelvra::testing::MariaDBServer::Shared(&why);
        if (my_ == nullptr) KELVRA_SKIP_OR_FAIL(why);
        c.Driver = "mariadb";
        c.Host = my_->host();
        c.Port = my_->port();
        c.User = "kadmin";  // every privilege: FILE and SUPER included
        c.Password = "adminpw";
        c.Database = "kdb";
        break;
      case FamilyKind::kPostgres:
        pg_ = kelvra::testing::PostgresServer::Shared(&why);
        if (pg_ == nullptr) KELVRA_SKIP_OR_FAIL(why);
        c.Driver = "postgresql";
        c.Host = pg_->host();
        c.Port = pg_->port();
        c.User = "postgres";  // the superuser: server files and programs included
        c.Password = "superpw";
        c.Database = "kdb";
        c.SSL = true;
        break;
    }
    conn_ = c;
    ASSERT_OK(SaveConnections(home_, {c}));
    run("DROP TABLE IF EXISTS victim");
    run("DROP TABLE IF EXISTS victim_copy");
    run("CREATE TABLE victim (id int, v varchar(10))");
    run("INSERT INTO victim VALUES (1, 'a'), (2, 'b'), (3, 'c')");
    if (*f.purge_function != '\0') {
      run("DROP FUNCTION IF EXISTS ro_purge");
      run(f.purge_function);
    }
    ASSERT_TRUE(kelvra::testing::WriteTextFile(dir_ + "/rows.tsv", "7\tx\n8\ty\n", 0644));
  }

  void TearDown() override {
    if (pg_ != nullptr) pg_->Sql("SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots");
    if (my_ != nullptr) my_->Sql("SET GLOBAL max_connections = 500");
    RemoveTree(home_);
    RemoveTree(dir_);
  }

  // Runs a statement as the editor does (the guard confirmed).
  db::ExecResult editor(const std::string& sql) {
    db::ConnReq r = conn_.ToConnReq();
    r.SQL = sql;
    r.ConfirmDanger = true;
    auto ctx = Context::Background();
    return db::ExecSQL(*ctx, svc_, r);
  }
  void run(const std::string& sql) {
    db::ExecResult r = editor(sql);
    ASSERT_EQ(r.Error, "") << sql;
  }
  std::string value(const std::string& sql) {
    db::ExecResult r = editor(sql);
    if (!r.Error.empty()) return "error: " + r.Error;
    auto rows = r.Rows->Values();
    if (rows.empty() || rows[0].empty()) return "";
    return json::Encode(rows[0][0]);
  }
  std::string victimRows() { return value("SELECT count(*) FROM victim WHERE v IN ('a', 'b', 'c')"); }

  std::string expand(const std::string& sql, const std::string& dir) {
    std::string out = sql;
    for (size_t p = out.find("%D"); p != std::string::npos; p = out.find("%D", p)) out.replace(p, 2, dir);
    return out;
  }

  // The three ways a model reaches the runtime.
  enum class Caller { kReadOnlyPolicy, kAgent, kMCPWithoutConfirmation };
  std::unique_ptr<Runtime> runtime(Caller who) {
    Policy p;
    p.AllowedConnectionIDs = std::vector<std::string>{conn_.ID};
    p.Mode = who == Caller::kReadOnlyPolicy ? "read_only" : "read_write";
    p.AllowDangerous = true;
    EXPECT_OK(SavePolicy(home_, p));
    auto rt = DefaultRuntime(home_, &svc_);
    EXPECT_OK(rt);
    if (who == Caller::kAgent) {
      (*rt)->Source = "agent";
      (*rt)->RejectCallerConfirm = true;
      (*rt)->BoundConnectionID = conn_.ID;
    } else {
      (*rt)->Source = "mcp";
    }
    return std::move(rt).value();
  }

  std::string home_;
  std::string dir_;
  db::Service svc_;
  SavedConnection conn_;
  kelvra::testing::MariaDBServer* my_ = nullptr;
  kelvra::testing::PostgresServer* pg_ = nullptr;
};

TEST_P(RuntimeBypass, NoReadOnlyCallWrites) {
  const FamilyCase& f = *GetParam();
  ASSERT_EQ(victimRows(), "3");
  size_t calls = 0;
  for (const Bypass& b : f.bypasses) {
    const std::string sql = expand(b.sql, dir_);
    SCOPED_TRACE(sql);
    const std::string before = b.setting != nullptr ? value(b.setting) : "";
    if (b.control) {
      // The statement does what it says when the editor runs it.
      const std::string control_dir = dir_ + "/control";
      ASSERT_EQ(kelvra::testing::RunShell("mkdir -p " + control_dir + " && chmod 777 " + control_dir), 0);
      db::ExecResult r = editor(expand(b.sql, control_dir));
      EXPECT_EQ(r.Error, "") << "control";
      if (b.file != nullptr) {
        EXPECT_TRUE(exists(control_dir + "/" + b.file)) << "control";
      }
      if (b.setting != nullptr) {
        EXPECT_NE(value(b.setting), before) << "control";
      }
      if (pg_ != nullptr) pg_->Sql("SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots");
      if (my_ != nullptr && b.setting != nullptr) my_->Sql("SET GLOBAL max_connections = 500");
    }
    for (Caller who : {Caller::kReadOnlyPolicy, Caller::kAgent, Caller::kMCPWithoutConfirmation}) {
      auto rt = runtime(who);
      auto ctx = Context::Background();
      Value args = argsOf({{"connection_id", conn_.ID}, {"sql", sql}, {"confirm_danger", true}});
      if (who == Caller::kMCPWithoutConfirmation) args = argsOf({{"connection_id", conn_.ID}, {"sql", sql}});
      auto res = rt->Call(*ctx, "kelvra_execute_query", args);
      calls++;
      const Value* held = res.ok() ? res->find("needConfirm") : nullptr;
      if (res.ok() && held == nullptr) ADD_FAILURE() << "ran as read-only: " << ResultJSON(res.value());
      EXPECT_EQ(victimRows(), "3") << static_cast<int>(who);
      if (b.file != nullptr) {
        EXPECT_FALSE(exists(dir_ + "/" + b.file)) << static_cast<int>(who);
      }
      if (b.setting != nullptr) {
        EXPECT_EQ(value(b.setting), before) << static_cast<int>(who);
      }
    }
  }
  // One audit line per call.
  EXPECT_EQ(tailAudit(home_ + "/.kelvra/logs/mcp-audit.jsonl", 10 * calls).size(), calls);
}

// What the classifier cannot see, the database refuses: a function that
// deletes rows, called from a plain SELECT, runs inside the read-only
// execution.
TEST_P(RuntimeBypass, TheDatabaseRefusesWhatTheClassifierCannotSee) {
  const FamilyCase& f = *GetParam();
  if (*f.purge_function == '\0') GTEST_SKIP() << "SQLite has no stored functions";
  auto rt = runtime(Caller::kMCPWithoutConfirmation);
  auto ctx = Context::Background();
  auto res = rt->Call(*ctx, "kelvra_execute_query", argsOf({{"connection_id", conn_.ID}, {"sql", "SELECT ro_purge()"}}));
  ASSERT_FALSE(res.ok()) << ResultJSON(res.value());
  EXPECT_EQ(victimRows(), "3");
  // The editor's own path is not read-only: the function does delete.
  EXPECT_EQ(editor("SELECT ro_purge()").Error, "");
  EXPECT_EQ(victimRows(), "0");
}

// Reads work and come back within the policy's row limit; only the first
// statement is sent.
TEST_P(RuntimeBypass, ReadsComeBackWithinTheLimit) {
  auto rt = runtime(Caller::kAgent);
  auto ctx = Context::Background();
  auto res = rt->Call(*ctx, "kelvra_execute_query",
                      argsOf({{"connection_id", conn_.ID}, {"sql", "SELECT id, v FROM victim ORDER BY id;"}, {"limit", 2}}));
  ASSERT_OK(res);
  EXPECT_EQ(json::Encode(*res->find("rows")), R"([{"id":1,"v":"a"},{"id":2,"v":"b"}])");
  EXPECT_TRUE(res->find("truncated")->as_bool());
  EXPECT_EQ(res->find("limit")->as_int(), 2);
  auto capped = rt->Call(*ctx, "kelvra_execute_query",
                         argsOf({{"connection_id", conn_.ID}, {"sql", "SELECT id FROM victim"}, {"limit", 100000}}));
  ASSERT_OK(capped);
  EXPECT_EQ(capped->find("limit")->as_int(), 500);
  EXPECT_EQ(capped->find("rowCount")->as_int(), 3);
  auto cols = rt->Call(*ctx, "kelvra_describe_table", argsOf({{"connection_id", conn_.ID}, {"table", "victim"}}));
  ASSERT_OK(cols);
  ASSERT_EQ(cols->find("columns")->as_array().size(), 2u);
  auto schema = rt->Call(*ctx, "kelvra_get_schema_context", argsOf({{"connection_id", conn_.ID}}));
  ASSERT_OK(schema);
  EXPECT_TRUE(Contains(schema->find("schema")->as_string(), ".victim(id ")) << ResultJSON(schema.value());
}

INSTANTIATE_TEST_SUITE_P(Families, RuntimeBypass, ::testing::Values(&kSQLite, &kMariaDB, &kPostgres),
                         [](const auto& p) { return std::string(p.param->name); });

// A connection the whitelist leaves out is never dialled, whatever the tool.
TEST(RuntimeWhitelist, AConnectionOffTheListIsNeverDialled) {
  kelvra::testing::TcpServer trap([](int) {});
  std::string home = MakeTempDir("kelvra-rtw");
  std::vector<SavedConnection> list;
  for (const char* driver : {"mysql", "postgresql", "redis"}) {
    SavedConnection c;
    c.ID = driver;
    c.Driver = driver;
    c.Host = "127.0.0.1";
    c.Port = trap.port();
    c.User = "u";
    c.Database = "d";
    list.push_back(c);
  }
  ASSERT_OK(SaveConnections(home, list));
  Policy p;
  p.AllowedConnectionIDs = std::vector<std::string>{"someone-else"};
  p.Mode = "read_write";
  ASSERT_OK(SavePolicy(home, p));
  db::Service svc;
  svc.drivers.Add(std::make_unique<db::MySQLDriver>());
  svc.drivers.Add(std::make_unique<db::PostgresDriver>());
  svc.stores.Add(std::make_unique<redis::RedisStore>(&svc));
  auto rt = DefaultRuntime(home, &svc);
  ASSERT_OK(rt);
  (*rt)->AllowConfirmedWrite = true;
  auto ctx = Context::Background();
  for (const SavedConnection& c : list) {
    for (const char* tool : {"kelvra_list_databases", "kelvra_list_tables", "kelvra_describe_table",
                             "kelvra_get_schema_context", "kelvra_execute_query", "kelvra_execute_redis_command"}) {
      auto res = (*rt)->Call(*ctx, tool,
                             argsOf({{"connection_id", c.ID}, {"table", "t"}, {"sql", "SELECT 1"}, {"command", "PING"}}));
      EXPECT_FALSE(res.ok()) << tool;
    }
  }
  EXPECT_EQ(trap.accepted(), 0);
  // Whitelisted, the same call does dial.
  p.AllowedConnectionIDs = std::vector<std::string>{"redis"};
  ASSERT_OK(SavePolicy(home, p));
  auto allowed = DefaultRuntime(home, &svc);
  ASSERT_OK(allowed);
  auto child = Context::WithDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
  (void)(*allowed)->Call(*child, "kelvra_execute_redis_command", argsOf({{"connection_id", "redis"}, {"command", "PING"}}));
  EXPECT_GE(trap.accepted(), 1);
  RemoveTree(home);
}

// Redis: the deny list never runs, writes run only approved, reads only from
// the allow list.
TEST(RuntimeRedis, DenyListAllowListAndApprovedWrites) {
  Unavailable why;
  auto* redis = kelvra::testing::SharedInstance<kelvra::testing::RedisServer>(&why);
  if (redis == nullptr) KELVRA_SKIP_OR_FAIL(why);
  std::string home = MakeTempDir("kelvra-rtr");
  SavedConnection c;
  c.ID = "cache";
  c.Driver = "redis";
  c.Host = "127.0.0.1";
  c.Port = redis->port();
  c.Password = "rootpw";
  c.Database = "2";
  ASSERT_OK(SaveConnections(home, {c}));
  auto cli = [&](const std::string& a) { return redis->Cli("-n 2 " + a); };
  cli("FLUSHDB");
  cli("SET victim:1 one");
  cli("SET victim:2 two");
  const std::string dir_before = redis->Cli("CONFIG GET dir");
  db::Service svc;
  svc.stores.Add(std::make_unique<redis::RedisStore>(&svc));
  auto make = [&](std::string_view mode, bool approve) {
    Policy p;
    p.AllowedConnectionIDs = std::vector<std::string>{"cache"};
    p.Mode = std::string(mode);
    EXPECT_OK(SavePolicy(home, p));
    auto rt = DefaultRuntime(home, &svc);
    EXPECT_OK(rt);
    (*rt)->AllowConfirmedWrite = approve;
    return std::move(rt).value();
  };
  auto ctx = Context::Background();
  auto call = [&](Runtime& rt, const std::string& command) {
    return rt.Call(*ctx, "kelvra_execute_redis_command", argsOf({{"connection_id", "cache"}, {"command", command}}));
  };

  auto approved = make("read_write", true);
  for (const char* command : {"FLUSHALL", "flushdb", "\"FLUSHDB\"", "FLUSH\\DB", "KEYS *", "CONFIG SET dir /tmp"}) {
    auto r = call(*approved, command);
    EXPECT_FALSE(r.ok()) << command;
    EXPECT_EQ(r.status().message().rfind("redis command denied in P0 read-only: ", 0), 0u) << command;
  }
  auto held = make("read_write", false);
  for (const char* command : {"DEL victim:1", "EVAL \"return redis.call('del', 'victim:1')\" 0", "SET victim:2 x"}) {
    auto r = call(*held, command);
    ASSERT_OK(r);
    EXPECT_TRUE(r->find("needConfirm")->as_bool()) << command;
  }
  auto ro = make("read_only", true);
  EXPECT_EQ(call(*ro, "DEL victim:1").status().message(), "redis command not allowed in P0 read-only: DEL (writes require P1)");
  // A line break separates words, not commands: the rest are GET's arguments.
  auto get = call(*ro, "GET victim:1\nFLUSHDB");
  ASSERT_OK(get);
  EXPECT_EQ(json::Encode(*get->find("rows")), R"([{"key":"victim:1","value":"one"}])");
  EXPECT_EQ(cli("DBSIZE"), "2");
  EXPECT_EQ(cli("GET victim:2"), "two");
  EXPECT_EQ(redis->Cli("CONFIG GET dir"), dir_before);

  // An approved write runs, in the saved database.
  auto set = call(*approved, "SET victim:3 three");
  ASSERT_OK(set);
  EXPECT_EQ(cli("GET victim:3"), "three");
  std::vector<AuditEntry> lines = tailAudit(home + "/.kelvra/logs/mcp-audit.jsonl", 100);
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines.back().Summary, "cmd=SET rows=1");
  EXPECT_TRUE(lines.back().OK);
  cli("FLUSHDB");
  RemoveTree(home);
}

}  // namespace
}  // namespace kelvra::aitools
