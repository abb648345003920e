// The Java agents built into kelv-agent-jdbc.jar against real servers: the
// ZooKeeper agent against Debian's ZooKeeper, the generic JDBC agent against
// the suite's PostgreSQL (pgjdbc) and against SQLite files (xerial), standing
// in for a proprietary JDBC database.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/agents.h"
#include "agent/ops.h"
#include "agent/provision.h"
#include "core/json.h"
#include "core/random.h"
#include "core/strings.h"
#include "db/ops.h"
#include "db/service.h"
#include "testing/assert_ok.h"
#include "testing/postgres_server.h"
#include "testing/process.h"
#include "testing/zookeeper_server.h"

namespace kelvra::agent {
namespace {

using testing::MakeTempDir;
using testing::RemoveTree;

// An empty path is refused before the system is asked, so a build path that expands to nothing
// counts as a jar that is not there.
bool readable(const std::string& p) { return !p.empty() && ::access(p.c_str(), R_OK) == 0; }

// A directory of symbolic links to the given Debian jars.
std::string jarDir(const std::string& dir, const std::vector<std::string>& jars) {
  std::filesystem::create_directories(dir);
  for (const std::string& j : jars) {
    std::filesystem::path src(j);
    // Each link keeps its jar's own file name. create_symlink throws when that name is taken, so a
    // directory can be filled once and two jars in one list must not share a file name.
    std::filesystem::create_symlink(src, std::filesystem::path(dir) / src.filename());
  }
  return dir;
}

// Agents started from the built jar and Debian's Gson, with a jar directory per driver key.
class JavaAgents {
 public:
  // The launch callback keeps `this` and looks up the jar directory when it is called, not at
  // construction. The object must therefore stay at one address, which the fixtures ensure by
  // creating it with new and holding a pointer.
  JavaAgents(std::vector<AgentSpec> registry, std::map<std::string, std::string> jar_dirs)
      : jar_dirs_(std::move(jar_dirs)),
        agents_(std::move(registry),
                [this](Context&, const AgentSpec& spec) -> Result<std::vector<std::string>> {
                  // operator[] adds an empty string for a driver key that has no directory, so
                  // such a driver reaches buildAgentCommand with an empty directory instead of
                  // failing at the lookup.
                  return buildAgentCommand(KELVRA_JAVA_PATH, spec, KELVRA_AGENT_JAR_BUILT, KELVRA_GSON_JAR_PATH,
                                           jar_dirs_[spec.DriverKey]);
                },
                &svc_.sessions) {
    svc_.stores.Add(std::make_unique<AgentStore>(&agents_));
  }
  Agents& agents() { return agents_; }
  // The database operations with the agents as their store.
  db::Service& svc() { return svc_; }

 private:
  // The declaration order matters: agents_ is constructed with the address of svc_.sessions, so
  // svc_ has to come first. Destruction runs the other way, which ends agents_ while the sessions
  // still exist.
  std::map<std::string, std::string> jar_dirs_;
  db::Service svc_;
  Agents agents_;
};

// Returns the reason Java tests cannot run, or an empty string when they can. The jar is checked
// first, so a missing build is reported ahead of a missing runtime.
std::string unavailableJava() {
  if (!readable(KELVRA_AGENT_JAR_BUILT)) return "the agent jar was not built (no JDK)";
  if (!readable(KELVRA_GSON_JAR_PATH) || !readable(KELVRA_JAVA_PATH)) return "java or gson.jar is not installed";
  return "";
}

// Object keys come out in alphabetical order, not in column order: the columns id, name, n encode
// as id, n, name. Tests that care about column order compare Columns separately.
std::string rowsJson(const db::ExecResult& r) { return json::Encode(r.Rows); }

// Every call of these tests ends within a minute: a wedged call fails with
// the deadline's text instead of hanging the suite.
std::shared_ptr<Context> callContext() {
  // The deadline is fixed when the context is made. A test that keeps one context for many calls
  // spends the same 60 seconds on all of them together.
  return Context::WithDeadline(Context::Clock::now() + std::chrono::seconds(60));
}

// ---- ZooKeeper ---------------------------------------------------------------

class ZooKeeperAgentTest : public ::testing::Test {
 protected:
  // Runs once for the suite. The directory is made before the Java check because the teardown
  // dereferences dir_ in either case; agents_ may stay null, which delete accepts. The skip itself
  // is left to SetUp, which runs for each test.
  static void SetUpTestSuite() {
    dir_ = new std::string(MakeTempDir("kelvra-zkagent"));
    if (!unavailableJava().empty()) return;
    std::vector<std::string> jars;
    for (const char* j : {"zookeeper.jar", "zookeeper-jute.jar", "slf4j-api.jar", "slf4j-nop.jar"}) {
      // Jars that are absent are left out of the list without skipping the suite.
      if (readable(std::string("/usr/share/java/") + j)) jars.push_back(std::string("/usr/share/java/") + j);
    }
    std::vector<AgentSpec> registry = DefaultRegistry();
    agents_ = new JavaAgents(registry, {{"zookeeper", jarDir(*dir_ + "/zk", jars)}});
  }
  static void TearDownTestSuite() {
    // The agents go before the directory, since their command lines are built from the jar links
    // inside it.
    delete agents_;
    agents_ = nullptr;
    RemoveTree(*dir_);
    delete dir_;
  }
  void SetUp() override {
    if (std::string why = unavailableJava(); !why.empty()) GTEST_SKIP() << why;
    testing::Unavailable why;
    zk_ = testing::ZooKeeperServer::Shared(&why);
    if (zk_ == nullptr) KELVRA_SKIP_OR_FAIL(why);
  }
  db::ConnReq req(const std::string& sql = "") {
    db::ConnReq r;
    r.Driver = "zookeeper";
    r.Host = "127.0.0.1";
    r.Port = zk_->port();
    r.SQL = sql;
    return r;
  }
  // Runs one statement under a fresh 60-second context. ConfirmDanger is set so that statements
  // such as delete run at once instead of coming back with NeedConfirm.
  db::ExecResult exec(const std::string& sql) {
    auto ctx = callContext();
    db::Service& svc = agents_->svc();
    db::ConnReq r = req(sql);
    r.ConfirmDanger = true;
    return db::ExecSQL(*ctx, svc, r);
  }

  // The directory and the agents are shared by the whole suite, while zk_ is looked up again for
  // each test and is not deleted here.
  static std::string* dir_;
  static JavaAgents* agents_;
  testing::ZooKeeperServer* zk_ = nullptr;
};
std::string* ZooKeeperAgentTest::dir_ = nullptr;
JavaAgents* ZooKeeperAgentTest::agents_ = nullptr;

TEST_F(ZooKeeperAgentTest, NodesThroughQueriesAndExec) {
  // The server is shared and this test leaves its root node and the child b behind, so a random
  // name keeps a later run from meeting nodes that already exist.
  const std::string root = "/kelvra-" + RandomHex(4).value();
  db::ExecResult created = exec("create " + root + " hello");
  ASSERT_EQ(created.Error, "") << "the agent cannot reach the server; the other steps would wait as long";
  EXPECT_EQ(rowsJson(created), R"([{"affected_rows":1}])");
  EXPECT_EQ(exec("create " + root + "/b").Error, "");
  EXPECT_EQ(exec("create " + root + "/a \"two words\"").Error, "");

  db::ExecResult ls = exec("ls " + root);
  ASSERT_EQ(ls.Error, "");
  EXPECT_EQ(ls.Columns, (std::vector<std::string>{"name", "path"}));
  // b was created before a, yet a is listed first: the listing is ordered by name.
  EXPECT_EQ(rowsJson(ls), "[{\"name\":\"a\",\"path\":\"" + root + "/a\"},{\"name\":\"b\",\"path\":\"" + root + "/b\"}]");

  db::ExecResult get = exec("get " + root + "/a");
  ASSERT_EQ(get.Error, "");
  EXPECT_EQ(get.Columns, (std::vector<std::string>{"path", "data", "version", "ctime", "mtime", "dataLength",
                                                   "numChildren", "ephemeralOwner"}));
  ASSERT_EQ(get.RowCount, 1);
  // Values() gives the cells in column order, so index 1 is "data" and index 2 is "version". A new
  // node has version 0, and the single set below raises it to 1.
  auto cells = get.Rows->Values();
  EXPECT_EQ(cells[0][1], Value("two words"));
  EXPECT_EQ(cells[0][2], Value(int64_t{0}));

  EXPECT_EQ(exec("set " + root + "/a changed").Error, "");
  cells = exec("get " + root + "/a").Rows->Values();
  EXPECT_EQ(cells[0][1], Value("changed"));
  EXPECT_EQ(cells[0][2], Value(int64_t{1}));

  EXPECT_EQ(exec("delete " + root + "/a").Error, "");
  EXPECT_EQ(exec("get " + root + "/a").Error, "agent: KeeperErrorCode = NoNode for " + root + "/a");
  // "stat" is neither GET nor LS, so agentIsQuery sends it down the "exec" path, and the refusal
  // comes back from the agent as its error text.
  EXPECT_EQ(exec("stat /").Error, "agent: 不支持的 ZooKeeper 命令: stat（支持 ls、get、create、set、delete）");

  // The catalog is the node tree.
  auto ctx = callContext();
  db::Service& svc = agents_->svc();
  auto dbs = db::ListDatabases(*ctx, svc, req());
  ASSERT_TRUE(dbs.ok()) << dbs.status().message();
  EXPECT_EQ(dbs.value(), (std::vector<std::string>{"/"}));
  db::ConnReq t = req();
  // The request's database is the parent node and its tables are the full paths of the children.
  // Since a was deleted above, b is the one left.
  t.Database = root;
  auto tables = db::ListTables(*ctx, svc, t);
  ASSERT_TRUE(tables.ok()) << tables.status().message();
  EXPECT_EQ(tables.value(), (std::vector<std::string>{root + "/b"}));
  t.Table = root + "/b";
  auto cols = db::ListColumns(*ctx, svc, t);
  ASSERT_OK(cols);
  EXPECT_EQ(cols->size(), 8u);
  EXPECT_OK(db::TestConnection(*ctx, svc, req()));
}

// ---- JDBC: PostgreSQL and SQLite ------------------------------------------------

AgentSpec pgSpec() {
  // The URL names the database postgres outright and does not use the request's Database, which is
  // free to carry a schema name instead. With neither DefaultDatabase nor TablesSQL set, the
  // catalog calls go to the agent as metaDatabases and metaTables.
  AgentSpec s;
  s.DriverKey = "pgjdbc";
  s.URLTemplate = "jdbc:postgresql://{{.Host}}:{{.Port}}/postgres?sslmode=disable";
  return s;
}

// Here the request's Database is the path of the file to open. DefaultDatabase makes the database
// list a fixed answer, "main", given without calling the agent.
AgentSpec sqliteSpec() {
  AgentSpec s;
  s.DriverKey = "sqlitejdbc";
  s.URLTemplate = "jdbc:sqlite:{{.Database}}";
  s.DefaultDatabase = "main";
  return s;
}

class JdbcAgentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(MakeTempDir("kelvra-jdbcagent"));
    if (!unavailableJava().empty()) return;
    std::map<std::string, std::string> dirs;
    // A driver gets a directory only when its jar exists, so one missing driver does not stop the
    // tests of the other.
    if (readable("/usr/share/java/postgresql.jar")) dirs["pgjdbc"] = jarDir(*dir_ + "/pg", {"/usr/share/java/postgresql.jar"});
    if (readable("/usr/share/java/sqlite-jdbc.jar")) dirs["sqlitejdbc"] = jarDir(*dir_ + "/sq", {"/usr/share/java/sqlite-jdbc.jar"});
    agents_ = new JavaAgents({pgSpec(), sqliteSpec()}, dirs);
  }
  static void TearDownTestSuite() {
    delete agents_;
    agents_ = nullptr;
    RemoveTree(*dir_);
    delete dir_;
  }
  void SetUp() override {
    if (std::string why = unavailableJava(); !why.empty()) GTEST_SKIP() << why;
  }
  // On failure the reason is kept in why_, where PG_OR_SKIP reads it after this method has
  // returned null.
  testing::PostgresServer* pg() {
    testing::Unavailable why;
    auto* s = testing::PostgresServer::Shared(&why);
    if (s == nullptr) why_ = why;
    return s;
  }

  // Database holds the schema kagent, not a PostgreSQL database. ConfirmDanger is on by default,
  // and the test of the confirmation itself switches it off.
  static db::ConnReq pgReq(testing::PostgresServer* s, const std::string& sql = "") {
    db::ConnReq r;
    r.Driver = "pgjdbc";
    r.Host = "127.0.0.1";
    r.Port = s->port();
    r.User = "knossl";
    r.Password = "nosslpw";
    r.Database = "kagent";
    r.SQL = sql;
    r.ConfirmDanger = true;
    return r;
  }

  static std::string* dir_;
  static JavaAgents* agents_;
  testing::Unavailable why_;
};
std::string* JdbcAgentTest::dir_ = nullptr;
JavaAgents* JdbcAgentTest::agents_ = nullptr;

// This is a macro because a skip has to return from the test body, which a helper function could
// not do for its caller. It declares `var` in the enclosing scope, so it needs to stand as a
// statement of its own, not as the body of an if.
#define PG_OR_SKIP(var)                      \
  testing::PostgresServer* var = pg();       \
  if (var == nullptr) KELVRA_SKIP_OR_FAIL(why_)

TEST_F(JdbcAgentTest, PostgresRowsPagingCatalogAndPlans) {
  PG_OR_SKIP(s);
  // The server is shared, so the schema is dropped and rebuilt to make the exact table list below
  // hold on every run. AUTHORIZATION makes the test's login its owner, which lets it create tables
  // there.
  ASSERT_EQ(s->Sql("DROP SCHEMA IF EXISTS kagent CASCADE; CREATE SCHEMA kagent AUTHORIZATION knossl;"), 0);
  db::Service& svc = agents_->svc();
  auto ctx = callContext();
  auto run = [&](const std::string& sql, int64_t limit = 0, int64_t offset = 0) {
    db::ConnReq r = pgReq(s, sql);
    r.Limit = limit;
    r.Offset = offset;
    return db::ExecSQL(*ctx, svc, r);
  };
  ASSERT_EQ(run("CREATE TABLE t (id bigint PRIMARY KEY, name text NOT NULL DEFAULT 'x', n numeric(10,2), ok boolean, "
                "b bytea, big bigint)").Error, "");
  // 9007199254740993 is 2^53 + 1, the first positive integer a double cannot hold. It must come
  // back digit for digit, which is why the rows below expect it as a string.
  db::ExecResult ins = run("INSERT INTO t SELECT g, 'n' || g, g * 1.5, g % 2 = 0, NULL, 9007199254740993 "
                           "FROM generate_series(1, 30) g");
  ASSERT_EQ(ins.Error, "");
  EXPECT_EQ(rowsJson(ins), R"([{"affected_rows":30}])");

  db::ExecResult first = run("SELECT id, name, n, ok, b, big FROM t ORDER BY id", 2);
  ASSERT_EQ(first.Error, "");
  EXPECT_EQ(first.Columns, (std::vector<std::string>{"id", "name", "n", "ok", "b", "big"}));
  EXPECT_EQ(rowsJson(first), R"([{"b":null,"big":"9007199254740993","id":1,"n":"1.50","name":"n1","ok":false},)"
                             R"({"b":null,"big":"9007199254740993","id":2,"n":"3.00","name":"n2","ok":true}])");
  EXPECT_TRUE(first.Truncated);
  // Offset 27 with limit 5 asks the agent for 32 rows. The table has 30, the first 27 are skipped
  // and 3 remain, so nothing was cut off. The query before it asked for 2 of the 30 and is
  // therefore truncated.
  db::ExecResult page = run("SELECT id FROM t ORDER BY id", 5, 27);
  EXPECT_EQ(rowsJson(page), R"([{"id":28},{"id":29},{"id":30}])");
  EXPECT_FALSE(page.Truncated);
  EXPECT_EQ(page.Offset, 27);

  db::ConnReq cat = pgReq(s);
  auto schemas = db::ListDatabases(*ctx, svc, cat);
  ASSERT_TRUE(schemas.ok()) << schemas.status().message();
  EXPECT_NE(std::find(schemas->begin(), schemas->end(), "kagent"), schemas->end());
  auto tables = db::ListTables(*ctx, svc, cat);
  ASSERT_TRUE(tables.ok()) << tables.status().message();
  EXPECT_EQ(tables.value(), (std::vector<std::string>{"t"}));
  cat.Table = "t";
  auto cols = db::ListColumns(*ctx, svc, cat);
  ASSERT_TRUE(cols.ok()) << cols.status().message();
  ASSERT_EQ(cols->size(), 6u);
  EXPECT_EQ(json::Encode((*cols)[0]), R"({"name":"id","type":"int8","nullable":false,"key":"PRI"})");
  EXPECT_EQ(json::Encode((*cols)[1]), R"({"name":"name","type":"text","nullable":false,"default":"'x'::text"})");

  db::ConnReq plan = pgReq(s, "SELECT * FROM t WHERE id = 3;");
  db::ExplainResult ex = db::ExplainSQL(*ctx, svc, plan);
  EXPECT_EQ(ex.Error, "");
  EXPECT_EQ(ex.Columns, (std::vector<std::string>{"QUERY PLAN"}));

  // The operand after << is evaluated only when the check fails, so the statement normally runs
  // once.
  EXPECT_TRUE(StartsWith(run("SELECT nope FROM t").Error, "agent: ERROR: column \"nope\" does not exist"))
      << run("SELECT nope FROM t").Error;
  // An unconfirmed DELETE without a condition must be held back. The count of 30 afterwards shows
  // that it was not run.
  db::ConnReq guarded = pgReq(s, "DELETE FROM t");
  guarded.ConfirmDanger = false;
  db::ExecResult refused = db::ExecSQL(*ctx, svc, guarded);
  EXPECT_TRUE(refused.NeedConfirm);
  EXPECT_EQ(run("SELECT count(*) AS c FROM t").Rows->Values()[0][0], Value(int64_t{30}));
}

TEST_F(JdbcAgentTest, PostgresFailuresAndCancel) {
  PG_OR_SKIP(s);
  db::Service& svc = agents_->svc();
  auto ctx = callContext();
  db::ConnReq bad = pgReq(s);
  bad.Password = "wrong";
  Status st = db::TestConnection(*ctx, svc, bad);
  EXPECT_TRUE(StartsWith(st.message(), "数据库: agent: FATAL: password authentication failed for user \"knossl\""))
      << st.message();
  EXPECT_TRUE(Contains(st.message(), "knossl")) << st.message();
  EXPECT_FALSE(Contains(st.message(), "wrong")) << "the password is not shown";
  testing::RefusingPort refused;
  db::ConnReq down = pgReq(s);
  down.Port = refused.port();
  EXPECT_FALSE(db::TestConnection(*ctx, svc, down).ok());
  // A good connection after two failed ones shows that the failures left the agent usable.
  EXPECT_OK(db::TestConnection(*ctx, svc, pgReq(s)));

  // A cancelled statement ends its call at once; the agent keeps serving.
  auto cctx = callContext();
  db::ExecResult slow;
  std::thread t([&] { slow = db::ExecSQL(*cctx, svc, pgReq(s, "SELECT pg_sleep(30)")); });
  // Cancelling before the statement reaches the server would not test an abandoned query, so the
  // test waits until it is active. The equality also keeps this polling query from counting
  // itself, as its own text is longer.
  ASSERT_TRUE(testing::WaitUntil([&] {
    return s->SqlValue("SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(30)' AND state = 'active'") == "1";
  }));
  cctx->Cancel();
  t.join();
  EXPECT_EQ(slow.Error, "已取消");
  EXPECT_EQ(rowsJson(db::ExecSQL(*ctx, svc, pgReq(s, "SELECT 1 AS one"))), R"([{"one":1}])");
  // The state is no longer tested here: pg_stat_activity keeps an idle session's last query, so a
  // count of 0 means that no session still shows the sleep at all.
  EXPECT_TRUE(testing::WaitUntil([&] {
    return s->SqlValue("SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(30)'") == "0";
  })) << "closing the abandoned call's handle cancels its statement on the server";

  // The same check for a deadline instead of a cancel. The sleep is 20 seconds rather than 30, so
  // its text cannot be confused with the earlier statement.
  auto dctx = Context::WithDeadline(Context::Clock::now() + std::chrono::milliseconds(1500));
  db::ExecResult late = db::ExecSQL(*dctx, svc, pgReq(s, "SELECT pg_sleep(20)"));
  EXPECT_EQ(late.Error, "context deadline exceeded");
  EXPECT_TRUE(testing::WaitUntil([&] {
    return s->SqlValue("SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(20)'") == "0";
  }));
}

TEST_F(JdbcAgentTest, SQLiteThroughTheGenericAgent) {
  if (!readable("/usr/share/java/sqlite-jdbc.jar")) GTEST_SKIP() << "libxerial-sqlite-jdbc-java is not installed";
  db::Service& svc = agents_->svc();
  auto ctx = callContext();
  db::ConnReq r;
  r.Driver = "sqlitejdbc";
  // The URL template reads only the Database, so host and port do not influence which file is
  // opened.
  r.Host = "local";
  r.Port = 1;
  // SQLite creates the file when it is first written, and it goes away with the suite's directory.
  r.Database = *dir_ + "/t.db";
  r.ConfirmDanger = true;
  auto run = [&](const std::string& sql) {
    db::ConnReq q = r;
    q.SQL = sql;
    return db::ExecSQL(*ctx, svc, q);
  };
  ASSERT_EQ(run("CREATE TABLE u (id INTEGER PRIMARY KEY, name TEXT, v REAL, raw BLOB)").Error, "");
  EXPECT_EQ(rowsJson(run("INSERT INTO u (name, v, raw) VALUES ('ann<&>', 1.5, x'00ff'), ('bob', NULL, x'6869')")),
            R"([{"affected_rows":2}])");
  // The angle brackets and the ampersand are escaped by the JSON encoder. A blob that is readable
  // text is shown as that text (x'6869' gives hi), while x'00ff' is shown in hex.
  EXPECT_EQ(rowsJson(run("SELECT * FROM u ORDER BY id")),
            R"([{"id":1,"name":"ann\u003c\u0026\u003e","raw":"\\x00ff","v":1.5},{"id":2,"name":"bob","raw":"hi","v":null}])");
  auto dbs = db::ListDatabases(*ctx, svc, r);
  ASSERT_OK(dbs);
  EXPECT_EQ(dbs.value(), (std::vector<std::string>{"main"}));
  auto tables = db::ListTables(*ctx, svc, r);
  ASSERT_TRUE(tables.ok()) << tables.status().message();
  EXPECT_EQ(tables.value(), (std::vector<std::string>{"u"}));
  EXPECT_TRUE(StartsWith(run("SELEC 1").Error, "agent: [SQLITE_ERROR]")) << run("SELEC 1").Error;
}

}  // namespace
}  // namespace kelvra::agent
