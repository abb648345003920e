#include "aitools/runtime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aitools/audit_internal.h"
#include "aitools/confirm_bind.h"
#include "aitools/runtime_internal.h"
#include "core/json.h"
#include "testing/assert_ok.h"
#include "testing/process.h"

namespace kelvra::aitools {
namespace {

using kelvra::testing::MakeTempDir;
using kelvra::testing::RemoveTree;

Value args(std::string_view json) {
  auto v = json::ParseWhole(json);
  EXPECT_TRUE(v.ok()) << json;
  return v.ok() ? v.value() : Value();
}

std::string str(const Value& v, std::string_view key) {
  const Value* f = v.find(key);
  return f != nullptr && f->is_string() ? f->as_string() : std::string();
}

db::ColumnInfo col(std::string name, std::string type, bool nullable = false, std::string key = "") {
  db::ColumnInfo c;
  c.Name = std::move(name);
  c.Type = std::move(type);
  c.Nullable = nullable;
  c.Key = std::move(key);
  return c;
}

TEST(ToolArguments, Readers) {
  Value a = args(R"({"s":"  x y ","n":3,"f":-2.9,"big":18446744073709551615,"str":" 25rows","neg":"-4",
                     "zero":"0","word":"abc","t":true,"one":"1","TRUE":"TRUE","nul":null,"arr":[1]})");
  EXPECT_EQ(ArgString(a, "s"), "x y");
  EXPECT_EQ(ArgString(a, "n"), "3");
  EXPECT_EQ(ArgString(a, "t"), "true");
  EXPECT_EQ(ArgString(a, "nul"), "");
  EXPECT_EQ(ArgString(a, "missing"), "");
  const struct {
    std::string_view key;
    int64_t want;
  } kInts[] = {{"n", 3},     {"f", -2},     {"big", 0},   {"str", 25}, {"neg", -4}, {"zero", 7},
               {"word", 7}, {"t", 7},      {"nul", 7},   {"arr", 7},  {"missing", 7}};
  for (const auto& c : kInts) EXPECT_EQ(argInt(a, c.key, 7), c.want) << c.key;
  const struct {
    std::string_view key;
    bool want;
  } kBools[] = {{"t", true},     {"n", true},     {"f", true},       {"one", true},    {"TRUE", true},
                {"zero", false}, {"word", false}, {"nul", false},    {"s", false},     {"missing", false}};
  for (const auto& c : kBools) EXPECT_EQ(argBool(a, c.key), c.want) << c.key;
  EXPECT_EQ(truncate("  SELECT\n\t1  ", 80), "SELECT 1");
  EXPECT_EQ(truncate("SELECT 12345", 8), "SELECT 1\xE2\x80\xA6");
}

// The saved connections of every test: c1 (SQLite), my (MySQL, no default
// database), r1 (Redis), and "off", which the whitelist leaves out.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTempDir("kelvra-rt");
    std::vector<SavedConnection> list;
    auto add = [&](std::string id, std::string driver, std::string database) {
      SavedConnection c;
      c.ID = std::move(id);
      c.Name = c.ID + " name";
      c.Driver = std::move(driver);
      c.Host = "127.0.0.1";
      c.Port = 1;
      c.User = "u";
      c.Password = "secret-pw";
      c.Database = std::move(database);
      list.push_back(c);
    };
    add("c1", "sqlite", "/data/app.db");
    add("my", "mysql", "");
    add("r1", "redis", "0");
    add("off", "sqlite", "/data/other.db");
    ASSERT_OK(SaveConnections(home_, list));
    policy_.AllowedConnectionIDs = std::vector<std::string>{"c1", "my", "r1"};
    policy_.Mode = "read_write";
    policy_.AllowDangerous = false;
  }
  void TearDown() override { RemoveTree(home_); }

  // A runtime over fake operations that record each request they get.
  std::unique_ptr<Runtime> runtime() {
    auto rt = std::make_unique<Runtime>(home_, nullptr, policy_);
    rt->ExecSQL = [this](Context&, const db::ConnReq& r) {
      seen_.push_back({"exec", r});
      return exec_result_;
    };
    rt->ExecReadOnly = [this](Context&, const db::ConnReq& r) {
      seen_.push_back({"readonly", r});
      return exec_result_;
    };
    rt->ListDB = [this](Context&, const db::ConnReq& r) -> Result<std::vector<std::string>> {
      seen_.push_back({"databases", r});
      return std::vector<std::string>{"a", "b"};
    };
    rt->ListTbl = [this](Context&, const db::ConnReq& r) -> Result<std::vector<std::string>> {
      seen_.push_back({"tables", r});
      return tables_;
    };
    rt->ListCol = [this](Context&, const db::ConnReq& r) -> Result<std::vector<db::ColumnInfo>> {
      seen_.push_back({"columns", r});
      if (r.Table == "broken") return Status::InvalidArgument("no such table");
      return columns_;
    };
    rt->Audit = [this](AuditEntry e) { audit_.push_back(std::move(e)); };
    return rt;
  }

  Result<Value> call(Runtime& rt, std::string_view tool, std::string_view json) {
    auto ctx = Context::Background();
    return rt.Call(*ctx, tool, args(json));
  }

  struct Seen {
    std::string op;
    db::ConnReq req;
  };
  std::string home_;
  Policy policy_;
  std::vector<Seen> seen_;
  std::vector<AuditEntry> audit_;
  std::vector<std::string> tables_{"users", "orders"};
  std::vector<db::ColumnInfo> columns_{col("id", "INTEGER", false, "PRI"), col("name", "TEXT", true)};
  db::ExecResult exec_result_ = [] {
    db::ExecResult r;
    r.Columns = std::vector<std::string>{"n"};
    r.Rows->names = {"n"};
    r.Rows->rows = {{Value(int64_t{1})}, {Value(int64_t{2})}};
    r.RowCount = 2;
    r.TimeMs = 3;
    r.Limit = 100;
    return r;
  }();
};

// A connection off the whitelist is never handed to an operation, whatever
// the tool; each refusal is audited.
TEST_F(RuntimeTest, AConnectionOffTheWhitelistIsNeverTouched) {
  auto rt = runtime();
  const std::string kOff = "connection not allowed: off not in allowed_connection_ids";
  const struct {
    std::string_view tool, args;
  } kCalls[] = {
      {"kelvra_list_databases", R"({"connection_id":"off"})"},
      {"kelvra_list_tables", R"({"connection_id":" off "})"},
      {"kelvra_describe_table", R"({"connection_id":"off","table":"t"})"},
      {"kelvra_get_schema_context", R"({"connection_id":"off"})"},
      {"kelvra_execute_query", R"({"connection_id":"off","sql":"SELECT 1"})"},
      {"kelvra_execute_query", R"({"connection_id":"off","sql":"DELETE FROM t WHERE id = 1","confirm_danger":true})"},
      {"kelvra_execute_redis_command", R"({"connection_id":"off","command":"GET k"})"},
  };
  for (const auto& c : kCalls) {
    auto r = call(*rt, c.tool, c.args);
    ASSERT_FALSE(r.ok()) << c.args;
    EXPECT_EQ(r.status().message(), kOff) << c.args;
  }
  EXPECT_TRUE(seen_.empty());
  ASSERT_EQ(audit_.size(), std::size(kCalls));
  EXPECT_EQ(audit_[1].ConnectionID, "off");
  EXPECT_EQ(audit_[1].Error, kOff);
  EXPECT_FALSE(audit_[1].OK);

  // The connection list shows the whitelisted profiles only, without secrets.
  auto list = call(*rt, "kelvra_list_connections", "{}");
  ASSERT_OK(list);
  EXPECT_EQ(json::Encode(list.value()),
            R"({"connections":[{"database":"/data/app.db","driver":"sqlite","host":"127.0.0.1","id":"c1","name":"c1 name","port":1},)"
            R"({"database":"","driver":"mysql","host":"127.0.0.1","id":"my","name":"my name","port":1},)"
            R"({"database":"0","driver":"redis","host":"127.0.0.1","id":"r1","name":"r1 name","port":1}]})");
  EXPECT_EQ(audit_.back().Summary, "3 connections");
  EXPECT_EQ(audit_.back().ConnectionID, "");

  policy_.AllowedConnectionIDs.reset();
  auto none = call(*runtime(), "kelvra_list_tables", R"({"connection_id":"c1"})");
  EXPECT_EQ(none.status().message(),
            "connection not allowed: whitelist empty (configure allowed_connection_ids in ~/.kelvra/mcp.json)");
  EXPECT_EQ(call(*runtime(), "kelvra_list_tables", "{}").status().message(), "connection_id required");
  EXPECT_TRUE(seen_.empty());
}

// A runtime bound to the agent's connection and database keeps every call
// there; the two bound answers and the refusals write no audit line.
TEST_F(RuntimeTest, ABoundRuntimeKeepsItsConnectionAndDatabase) {
  auto rt = runtime();
  rt->BoundConnectionID = "my";
  rt->BoundDatabase = "shop";
  const std::string kOtherConn = "tool connection differs from the current Agent connection";
  const std::string kOtherDB = "tool database differs from the current Agent database";
  const struct {
    std::string_view tool, args, error;
  } kRefused[] = {
      {"kelvra_list_tables", R"({"connection_id":"c1"})", kOtherConn},
      {"kelvra_list_tables", R"({})", kOtherConn},
      {"kelvra_execute_query", R"({"connection_id":"c1","sql":"SELECT 1"})", kOtherConn},
      {"kelvra_execute_query", R"({"connection_id":"my","database":"mysql","sql":"SELECT 1"})", kOtherDB},
      {"kelvra_nope", R"({"connection_id":"c1"})", kOtherConn},
      {"kelvra_nope", R"({"connection_id":"my"})", "unknown tool: kelvra_nope"},
  };
  for (const auto& c : kRefused) EXPECT_EQ(call(*rt, c.tool, c.args).status().message(), c.error) << c.args;
  EXPECT_TRUE(seen_.empty());
  EXPECT_TRUE(audit_.empty());

  auto conns = call(*rt, "kelvra_list_connections", "{}");
  ASSERT_OK(conns);
  ASSERT_EQ(conns->find("connections")->as_array().size(), 1u);
  EXPECT_EQ(str(conns->find("connections")->as_array()[0], "id"), "my");
  auto dbs = call(*rt, "kelvra_list_databases", R"({"connection_id":" my "})");
  ASSERT_OK(dbs);
  EXPECT_EQ(json::Encode(dbs.value()), R"({"databases":["shop"]})");
  EXPECT_TRUE(seen_.empty());
  EXPECT_TRUE(audit_.empty());

  // The bound database replaces an empty one.
  auto tables = call(*rt, "kelvra_list_tables", R"({"connection_id":"my"})");
  ASSERT_OK(tables);
  EXPECT_EQ(str(tables.value(), "database"), "shop");
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].req.Database, "shop");
  EXPECT_EQ(seen_[0].req.Password, "secret-pw");
  EXPECT_EQ(audit_.size(), 1u);

  // A bound connection that the whitelist no longer holds answers nothing.
  policy_.AllowedConnectionIDs = std::vector<std::string>{"c1"};
  auto off = runtime();
  off->BoundConnectionID = "my";
  EXPECT_EQ(call(*off, "kelvra_list_connections", "{}").status().message(),
            "connection not allowed: my not in allowed_connection_ids");
}

TEST_F(RuntimeTest, QueryLimitsComeFromThePolicy) {
  policy_.DefaultLimit = 20;
  policy_.MaxLimit = 50;
  const struct {
    std::string_view limit;
    int64_t want;
  } kCases[] = {{"0", 20}, {"-5", 20}, {"10", 10}, {"10000", 50}, {"\"30\"", 30}, {"\"many\"", 20}, {"null", 20}};
  for (const auto& c : kCases) {
    seen_.clear();
    auto r = call(*runtime(), "kelvra_execute_query",
                  R"({"connection_id":"c1","sql":"SELECT * FROM t","limit":)" + std::string(c.limit) + "}");
    ASSERT_OK(r);
    EXPECT_EQ(r->find("limit")->as_int(), c.want) << c.limit;
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].req.Limit, c.want) << c.limit;
  }
}

// A read-only call sends the one statement the family reads, through the
// read-only execution; nothing of the text after it.
TEST_F(RuntimeTest, ReadOnlyCallsSendOneStatementThroughTheReadOnlyExecution) {
  auto rt = runtime();
  rt->Source = "mcp";
  auto r = call(*rt, "kelvra_execute_query",
                R"({"connection_id":"c1","sql":"  SELECT n FROM t ;  -- the rest","database":"/etc/other.db"})");
  ASSERT_OK(r);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].op, "readonly");
  EXPECT_EQ(seen_[0].req.SQL, "SELECT n FROM t");
  EXPECT_FALSE(seen_[0].req.ConfirmDanger);
  // A SQLite connection's file is the saved one, whatever database is named.
  EXPECT_EQ(seen_[0].req.Database, "/data/app.db");
  EXPECT_EQ(json::Encode(r.value()),
            R"({"columns":["n"],"limit":100,"rowCount":2,"rows":[{"n":1},{"n":2}],"timeMs":3,"truncated":false})");
  ASSERT_EQ(audit_.size(), 1u);
  EXPECT_EQ(audit_[0].Summary, "rows=2 truncated=false sql=SELECT n FROM t ; -- the rest");
  EXPECT_EQ(audit_[0].Source, "mcp");
  EXPECT_EQ(audit_[0].Mode, "read_write");
  EXPECT_TRUE(audit_[0].OK);

  // A database refusal or failure reaches the model with its text.
  exec_result_.Error = "attempt to write a readonly database";
  auto failed = call(*rt, "kelvra_execute_query", R"j({"connection_id":"c1","sql":"SELECT f()"})j");
  EXPECT_EQ(failed.status().message(), "attempt to write a readonly database");
  EXPECT_EQ(audit_.back().Error, "attempt to write a readonly database");
  EXPECT_EQ(audit_.back().Summary, "SELECT f()");
}

// Writes: refused while the policy is read-only, held for confirmation until
// approved, never approved by the model in agent mode.
TEST_F(RuntimeTest, WritesAreHeldUntilApproved) {
  const std::string kUpdate = "UPDATE t SET a = 1 WHERE id = 2";
  const std::string kArgs = R"({"connection_id":"my","database":"shop","sql":")" + kUpdate + R"(","confirm_danger":true})";

  policy_.Mode = "read_only";
  auto ro = call(*runtime(), "kelvra_execute_query", kArgs);
  EXPECT_EQ(ro.status().message(), "not a read-only statement (starts with UPDATE); P0 MCP is read-only");
  policy_.Mode = "read_write";

  // The agent: the model's confirm_danger counts for nothing.
  auto agent = runtime();
  agent->RejectCallerConfirm = true;
  agent->BoundConnectionID = "my";
  agent->BoundDatabase = "shop";
  auto held = call(*agent, "kelvra_execute_query", kArgs);
  ASSERT_OK(held);
  EXPECT_EQ(json::Encode(held.value()),
            R"({"confirmBind":")" + ConfirmAgentBindHash("my", "shop", kUpdate) +
                R"(","message":"write requires explicit user confirmation","needConfirm":true,)"
                R"("reason":"not a read-only statement (starts with UPDATE); P0 MCP is read-only","sql":")" +
                kUpdate + R"("})");
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(audit_.back().Error, "needConfirm");
  EXPECT_EQ(audit_.back().Summary, kUpdate);
  EXPECT_FALSE(audit_.back().OK);

  // An unbound runtime binds the digest to connection and statement only.
  auto unbound = call(*runtime(), "kelvra_execute_query",
                      R"({"connection_id":"my","database":"shop","sql":")" + kUpdate + R"("})");
  EXPECT_EQ(str(unbound.value(), "confirmBind"), ConfirmBindHash("my", kUpdate));
  EXPECT_TRUE(seen_.empty());

  // The confirmation endpoint's runtime, and an MCP caller's confirm_danger,
  // run the write as it was written.
  auto confirmed = runtime();
  confirmed->AllowConfirmedWrite = true;
  ASSERT_OK(call(*confirmed, "kelvra_execute_query", R"({"connection_id":"my","database":"shop","sql":")" + kUpdate + R"("})"));
  ASSERT_OK(call(*runtime(), "kelvra_execute_query", kArgs));
  ASSERT_EQ(seen_.size(), 2u);
  for (const Seen& s : seen_) {
    EXPECT_EQ(s.op, "exec");
    EXPECT_EQ(s.req.SQL, kUpdate);
    EXPECT_TRUE(s.req.ConfirmDanger);
    EXPECT_EQ(s.req.Database, "shop");
  }

  // Statements the guard flags need allow_dangerous.
  auto drop = call(*runtime(), "kelvra_execute_query", R"({"connection_id":"my","sql":"DROP TABLE t","confirm_danger":true})");
  EXPECT_EQ(drop.status().message(),
            "dangerous sql disabled: enable allow_dangerous in Settings → MCP (or mcp.json); hits: DROP: DROP TABLE t");
  EXPECT_EQ(seen_.size(), 2u);

  // SQL is not sent to a Redis connection.
  auto redis = call(*runtime(), "kelvra_execute_query", R"({"connection_id":"r1","sql":"SELECT 1"})");
  EXPECT_EQ(redis.status().message(), "redis connections do not accept SQL; use kelvra_execute_redis_command");
  EXPECT_EQ(call(*runtime(), "kelvra_execute_query", R"({"connection_id":"my","sql":"  "})").status().message(),
            "sql required");
}

TEST_F(RuntimeTest, RedisCommands) {
  auto approved = runtime();
  approved->AllowConfirmedWrite = true;
  const struct {
    std::string_view command, error;
  } kDenied[] = {
      {"FLUSHALL", "redis command denied in P0 read-only: FLUSHALL"},
      {"\"flushdb\"", "redis command denied in P0 read-only: FLUSHDB"},
      {"keys *", "redis command denied in P0 read-only: KEYS"},
      {"config set dir /tmp", "redis command denied in P0 read-only: CONFIG"},
  };
  for (const auto& c : kDenied) {
    auto r = call(*approved, "kelvra_execute_redis_command",
                  R"({"connection_id":"r1","confirm_danger":true,"command":)" + json::Encode(Value(c.command)) + "}");
    EXPECT_EQ(r.status().message(), c.error) << c.command;
  }
  EXPECT_TRUE(seen_.empty());

  auto held = call(*runtime(), "kelvra_execute_redis_command", R"({"connection_id":"r1","command":"SET k v"})");
  ASSERT_OK(held);
  EXPECT_EQ(str(held.value(), "command"), "SET k v");
  EXPECT_EQ(str(held.value(), "message"), "redis write requires explicit user confirmation");
  EXPECT_EQ(str(held.value(), "reason"), "redis command not allowed in P0 read-only: SET (writes require P1)");
  EXPECT_TRUE(seen_.empty());

  ASSERT_OK(call(*approved, "kelvra_execute_redis_command", R"({"connection_id":"r1","database":"3","command":"SET k v"})"));
  auto get = call(*runtime(), "kelvra_execute_redis_command", R"({"connection_id":"r1","command":"get k"})");
  ASSERT_OK(get);
  EXPECT_EQ(get->find("limit"), nullptr);
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_TRUE(seen_[0].req.ConfirmDanger);
  EXPECT_EQ(seen_[0].req.Database, "3");
  EXPECT_FALSE(seen_[1].req.ConfirmDanger);
  EXPECT_EQ(seen_[1].req.SQL, "get k");
  EXPECT_EQ(audit_.back().Summary, "cmd=GET rows=2");

  policy_.Mode = "read_only";
  auto ro = runtime();
  ro->AllowConfirmedWrite = true;
  EXPECT_EQ(call(*ro, "kelvra_execute_redis_command", R"({"connection_id":"r1","command":"DEL k"})").status().message(),
            "redis command not allowed in P0 read-only: DEL (writes require P1)");
  EXPECT_EQ(call(*runtime(), "kelvra_execute_redis_command", R"({"connection_id":"c1","command":"GET k"})").status().message(),
            "connection is not redis");
  EXPECT_EQ(call(*runtime(), "kelvra_execute_redis_command", R"({"connection_id":"r1"})").status().message(),
            "command required");
  EXPECT_EQ(seen_.size(), 2u);
}

TEST_F(RuntimeTest, CatalogTools) {
  auto rt = runtime();
  auto dbs = call(*rt, "kelvra_list_databases", R"({"connection_id":"my"})");
  ASSERT_OK(dbs);
  EXPECT_EQ(json::Encode(dbs.value()), R"({"databases":["a","b"]})");
  EXPECT_EQ(audit_.back().Summary, "2 databases");

  auto tables = call(*rt, "kelvra_list_tables", R"({"connection_id":"c1","database":"main"})");
  EXPECT_EQ(json::Encode(tables.value()), R"({"database":"main","tables":["users","orders"]})");
  EXPECT_EQ(seen_.back().req.Database, "/data/app.db");

  auto desc = call(*rt, "kelvra_describe_table", R"({"connection_id":"my","database":"shop","table":"users"})");
  ASSERT_OK(desc);
  EXPECT_EQ(json::Encode(desc.value()),
            R"({"columns":[{"key":"PRI","name":"id","nullable":false,"type":"INTEGER"},{"name":"name","nullable":true,"type":"TEXT"}],)"
            R"("database":"shop","table":"users"})");
  EXPECT_EQ(seen_.back().req.Table, "users");
  EXPECT_EQ(audit_.back().Summary, "users (2 cols)");
  EXPECT_EQ(call(*rt, "kelvra_describe_table", R"({"connection_id":"my"})").status().message(), "table required");
  EXPECT_EQ(audit_.back().Error, "table required");
  EXPECT_EQ(audit_.back().ConnectionID, "my");
}

TEST_F(RuntimeTest, SchemaContextIsCapped) {
  tables_.clear();
  for (int i = 0; i < 250; i++) tables_.push_back("t" + std::to_string(i));
  columns_ = {col("i", "")};
  const struct {
    std::string_view args;
    size_t lines;
  } kCases[] = {
      {R"({"connection_id":"my"})", 40},
      {R"({"connection_id":"my","max_tables":0})", 40},
      {R"({"connection_id":"my","max_tables":500})", 200},
      {R"({"connection_id":"my","max_tables":"7"})", 7},
  };
  for (const auto& c : kCases) {
    auto r = call(*runtime(), "kelvra_get_schema_context", c.args);
    ASSERT_OK(r);
    std::string text = str(r.value(), "schema");
    EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), c.lines) << c.args;
    EXPECT_EQ(text.rfind("default.t0(i)\ndefault.t1(i)\n", 0), 0u) << text.substr(0, 40);
    EXPECT_TRUE(r->find("truncated")->as_bool()) << c.args;
  }

  // The text stops before 4000 bytes; a table whose columns cannot be read
  // is left out and does not count.
  tables_ = {"broken", "a", "b"};
  columns_ = {col(std::string(1500, 'x'), "int")};
  auto r = call(*runtime(), "kelvra_get_schema_context", R"({"connection_id":"my","database":"shop"})");
  ASSERT_OK(r);
  std::string text = str(r.value(), "schema");
  EXPECT_EQ(text, "shop.a(" + std::string(1500, 'x') + " int)\nshop.b(" + std::string(1500, 'x') + " int)\n");
  EXPECT_TRUE(r->find("truncated")->as_bool());
  EXPECT_EQ(audit_.back().Summary, "2 tables, " + std::to_string(text.size()) + " chars");

  tables_ = {"a"};
  columns_ = {col("id", "int"), col("note", "")};
  auto small = call(*runtime(), "kelvra_get_schema_context", R"({"connection_id":"c1"})");
  EXPECT_EQ(json::Encode(small.value()), R"({"schema":"main.a(id int, note)\n","truncated":false})");
}

// Without an audit hook every call leaves its line in the shared file, with
// the runtime's source, run id and the policy's mode.
TEST_F(RuntimeTest, AuditLinesGoToTheSharedFile) {
  auto rt = runtime();
  rt->Audit = nullptr;
  rt->Source = "agent";
  rt->RunID = "run_0123456789abcdef";
  rt->RejectCallerConfirm = true;
  ASSERT_OK(call(*rt, "kelvra_list_tables", R"({"connection_id":"my"})"));
  ASSERT_OK(call(*rt, "kelvra_execute_query", R"({"connection_id":"my","sql":"DELETE FROM t WHERE a < 3"})"));
  EXPECT_FALSE(call(*rt, "kelvra_list_tables", R"({"connection_id":"off"})").ok());
  EXPECT_FALSE(call(*rt, "kelvra_nope", "{}").ok());
  std::vector<AuditEntry> lines = tailAudit(home_ + "/.kelvra/logs/mcp-audit.jsonl", 10);
  ASSERT_EQ(lines.size(), 3u);
  for (const AuditEntry& e : lines) {
    EXPECT_EQ(e.Source, "agent");
    EXPECT_EQ(e.RunID, "run_0123456789abcdef");
    EXPECT_EQ(e.Mode, "read_write");
    EXPECT_FALSE(e.Time.empty());
  }
  EXPECT_EQ(lines[0].Tool, "kelvra_list_tables");
  EXPECT_TRUE(lines[0].OK);
  EXPECT_EQ(lines[0].Summary, "2 tables");
  EXPECT_EQ(lines[1].Error, "needConfirm");
  EXPECT_EQ(lines[1].Summary, "DELETE FROM t WHERE a \u003c 3");
  EXPECT_EQ(lines[2].Error, "connection not allowed: off not in allowed_connection_ids");
}

TEST(DefaultRuntime, LoadsThePolicy) {
  std::string home = MakeTempDir("kelvra-rtp");
  auto none = DefaultRuntime(home, nullptr);
  ASSERT_OK(none);
  EXPECT_TRUE((*none)->WritesEnabled());
  EXPECT_EQ((*none)->AllowConnection("c1").message(),
            "connection not allowed: whitelist empty (configure allowed_connection_ids in ~/.kelvra/mcp.json)");
  EXPECT_EQ((*none)->OpenAITools().size(), 7u);
  ASSERT_EQ(kelvra::testing::RunShell("mkdir -p " + home + "/.kelvra && echo '{' > " + home + "/.kelvra/mcp.json"), 0);
  auto broken = DefaultRuntime(home, nullptr);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.status().message().rfind("mcp.json: ", 0), 0u) << broken.status().message();
  EXPECT_FALSE(DefaultRuntime("", nullptr).ok());
  RemoveTree(home);
}

}  // namespace
}  // namespace kelvra::aitools
