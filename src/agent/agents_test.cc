// The agent processes and the agent-backed operations against scripted agents
// (testing/agents/fake_agent.py) that speak the line protocol and misbehave
// on request.

#include "agent/agents.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/ops.h"
#include "agent/process.h"
#include "core/json.h"
#include "core/strings.h"
#include "db/ops.h"
#include "db/service.h"
#include "db/session.h"
#include "db/ssh_tunnel.h"
#include "testing/assert_ok.h"
#include "testing/process.h"

namespace kelvra::agent {
namespace {

using testing::MakeTempDir;
using testing::ReadTextFile;
using testing::RemoveTree;
using testing::WaitUntil;

// Gives an empty path when the interpreter isn't found, which SetUp uses to skip. The fallback
// matters because building a string from the null of an unset PATH is undefined.
std::string python() {
  const char* path = std::getenv("PATH");
  return lookPath("python3", path ? path : "/usr/bin:/bin");
}

AgentSpec spec(const std::string& key, const std::string& main_class = "") {
  AgentSpec s;
  s.DriverKey = key;
  s.URLTemplate = key + "://{{.Host}}:{{.Port}}/{{.Database}}";
  s.MainClass = main_class;
  return s;
}

// Agents whose processes are the fake agent; each driver key gets a mode
// (default "ok") and its own request log.
class FakeAgents {
 public:
  explicit FakeAgents(std::map<std::string, std::string> modes = {}, std::vector<AgentSpec> registry = {},
                      db::SessionTable* sessions = nullptr)
      : dir_(MakeTempDir("kelvra-agent")), modes_(std::move(modes)) {
    if (registry.empty()) {
      registry = {spec("dameng"), spec("mongodb", "KelvMongoAgent"), spec("zookeeper", "KelvZkAgent")};
    }
    agents_ = std::make_unique<Agents>(
        std::move(registry),
        [this](Context&, const AgentSpec& s) -> Result<std::vector<std::string>> {
          auto it = modes_.find(s.DriverKey);
          std::string mode = it == modes_.end() ? "ok" : it->second;
          // A path that doesn't exist makes the process start itself fail, before there is a child
          // to shake hands with.
          if (mode == "missing") return std::vector<std::string>{"/nonexistent/agent"};
          return std::vector<std::string>{python(), std::string(KELVRA_FAKE_AGENTS) + "/fake_agent.py", mode,
                                          log(s.DriverKey)};
        },
        sessions);
  }
  ~FakeAgents() {
    // The agents go first, since their children write logs into this directory and would otherwise
    // still be running while it is removed.
    agents_.reset();
    RemoveTree(dir_);
  }

  Agents& agents() { return *agents_; }
  std::string log(const std::string& key) const { return dir_ + "/" + key + ".log"; }
  std::string logText(const std::string& key) const { return ReadTextFile(log(key)); }
  // The request lines for `op` in the driver's log.
  std::vector<std::string> requests(const std::string& key, const std::string& op) const {
    // Picks lines by the compact JSON text of the op and keeps log order, so at(0) is the first
    // such request and back() the latest. The log grows over a whole test, which is why some tests
    // compare counts from before and after.
    std::vector<std::string> out;
    for (const std::string& line : Split(logText(key), "\n")) {
      if (Contains(line, "\"op\":\"" + op + "\"")) out.push_back(line);
    }
    return out;
  }
  int starts(const std::string& key) const {
    int n = 0;
    // A line that is exactly "start" marks one launch of the process, so the sum tells a shared
    // process from a restarted one.
    for (const std::string& line : Split(logText(key), "\n")) n += line == "start";
    return n;
  }
 private:
  std::string dir_;
  std::map<std::string, std::string> modes_;
  // Declared last because the command builder reads dir_ and modes_ through this, so both must be
  // built before it and destroyed after it.
  std::unique_ptr<Agents> agents_;
};

// Port, user, password and database are all filled in, so a test changes just the field it is
// about. The database "D" is what shows up in the logs as the handle "h-D".
db::ConnReq request(const std::string& driver, const std::string& sql = "") {
  db::ConnReq r;
  r.Driver = driver;
  r.Host = "127.0.0.1";
  r.Port = 5236;
  r.User = "u";
  r.Password = "p";
  r.Database = "D";
  r.SQL = sql;
  return r;
}

class AgentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake agent is a Python script, so without an interpreter every test here would fail for
    // a reason unrelated to the code.
    if (python().empty()) GTEST_SKIP() << "python3 is not installed";
  }
};

TEST_F(AgentsTest, HandshakeFailuresKillTheChildAndStoreNothing) {
  const struct {
    const char* mode;
    const char* want_prefix;
    // An empty suffix matches any message; it is set where the child's standard error follows the
    // prefix and can't be spelled out in full.
    const char* want_suffix;
  } kCases[] = {
      {"proto2", "agent 协议不匹配: agent=kelv-agent-jdbc protocol=2（期望 protocol=1）", ""},
      {"wrong-name", "agent 协议不匹配: agent=someone-else protocol=1（期望 protocol=1）", ""},
      {"bad-hello",
       "agent 握手失败: 解析 agent 响应失败: protocol: expected an integer, got \"1\"（stderr: ",
       "）"},
      {"stderr-exit", "agent 握手失败: agent: agent 进程已退出（stderr: x", "reason: the driver jar is missing\n）"},
      {"missing", "启动 agent 进程失败: fork/exec /nonexistent/agent: no such file or directory", ""},
  };
  for (const auto& c : kCases) {
    FakeAgents f(std::map<std::string, std::string>{{"mongodb", c.mode}});
    auto ctx = Context::Background();
    // The second attempt must give the same error as the first, which shows that the failed client
    // was not left in the table.
    for (int attempt = 1; attempt <= 2; ++attempt) {
      auto client = f.agents().getAgentClient(*ctx, "mongodb");
      ASSERT_FALSE(client.ok()) << c.mode;
      const std::string msg = client.status().message();
      EXPECT_TRUE(StartsWith(msg, c.want_prefix)) << c.mode << ": " << msg;
      EXPECT_TRUE(EndsWith(msg, c.want_suffix)) << c.mode << ": " << msg;
      if (std::string_view(c.mode) == "stderr-exit") {
        // Only the last 16384 bytes of standard error are kept.
        const std::string tail = "reason: the driver jar is missing\n";
        // 8 is the length of "stderr: ". Taking that start and the bytes of the closing bracket
        // off the message leaves just the captured output, which must be exactly at its cap.
        size_t start = msg.find("stderr: ") + 8;
        EXPECT_EQ(msg.size() - start - std::string("）").size(), 16384u) << "stderr tail length";
        EXPECT_TRUE(Contains(msg, tail));
      }
    }
    // A failed start is not remembered: the second use started a new process.
    if (std::string_view(c.mode) != "missing") {
      EXPECT_EQ(f.starts("mongodb"), 2) << c.mode;
    }
  }
}

TEST_F(AgentsTest, ConcurrentFirstUsesShareOneProcess) {
  FakeAgents f;
  // Each thread writes its own element and the vector isn't resized, so no lock is needed; the
  // joins make the results visible to the checks.
  std::vector<std::shared_ptr<AgentClient>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto ctx = Context::Background();
      // Spaces and capitals are there on purpose: all eight callers must end up at the key
      // "mongodb".
      auto c = f.agents().getAgentClient(*ctx, " MongoDB ");
      // A failed call leaves its element null, and the loop after the joins reports it on the main
      // thread.
      if (c.ok()) got[i] = c.value();
    });
  }
  for (auto& t : threads) t.join();
  for (auto& c : got) {
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c, got[0]);
  }
  EXPECT_EQ(f.starts("mongodb"), 1);
  auto ctx = Context::Background();
  EXPECT_EQ(f.agents().getAgentClient(*ctx, "oracle").status().message(),
            "不支持的驱动「oracle」(当前支持: mysql/mariadb/tidb、postgresql、sqlserver、oracle、sqlite、redis；agent 桥: "
            "dameng)");
}

// Request ids show the whole life of a one-shot call: the handshake takes id 1, so open is 2, the
// operation 3 and close 4. The same handle "h-D" runs through the last two.
TEST_F(AgentsTest, OneShotOperationsOpenAndCloseAHandle) {
  FakeAgents f;
  auto ctx = Context::Background();
  db::ConnReq req = request("dameng");
  req.Password = "a<b&c";
  auto dbs = agentListDatabases(*ctx, f.agents(), req);
  ASSERT_TRUE(dbs.ok()) << dbs.status().message();
  EXPECT_EQ(dbs.value(), (std::vector<std::string>{"d1", "d2"}));
  auto opens = f.requests("dameng", "open");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0],
            R"({"id":2,"op":"open","args":{"db":"D","password":"a\u003cb\u0026c","readOnly":false,"url":"dameng://127.0.0.1:5236/D","user":"u"}})");
  EXPECT_EQ(f.requests("dameng", "metaDatabases").at(0), R"({"id":3,"op":"metaDatabases","args":{"handle":"h-D"}})");
  EXPECT_EQ(f.requests("dameng", "close").at(0), R"({"id":4,"op":"close","args":{"handle":"h-D"}})");

  auto tables = agentListTables(*ctx, f.agents(), req);
  ASSERT_TRUE(tables.ok()) << tables.status().message();
  EXPECT_EQ(tables.value(), (std::vector<std::string>{"t_D"}));
  EXPECT_TRUE(Contains(f.requests("dameng", "metaTables").at(0), R"("args":{"handle":"h-D","schema":"D"})"));

  req.Table = "users";
  auto cols = agentListColumns(*ctx, f.agents(), req);
  ASSERT_TRUE(cols.ok()) << cols.status().message();
  EXPECT_EQ(json::Encode(cols.value()),
            R"([{"name":"id","type":"int","nullable":false,"key":"PRI"},{"name":"users","type":"text","nullable":true,"default":"x","comment":"c"}])");
  // Databases, tables and columns were each listed once, so three handles were opened and three
  // closes must be logged. The log can be read at once because withAgent waits for the close
  // before it returns.
  EXPECT_EQ(f.requests("dameng", "close").size(), 3u) << "every one-shot handle is closed";
}

// agentOpen renders the URL before it calls the agent, so an address that can't be built must
// leave no "open" in the log.
TEST_F(AgentsTest, MissingPortFailsBeforeAnyOpen) {
  FakeAgents f;
  auto ctx = Context::Background();
  db::ConnReq req = request("dameng");
  req.Port = 0;
  EXPECT_EQ(agentListDatabases(*ctx, f.agents(), req).status().message(), "dameng 需要端口");
  EXPECT_TRUE(f.requests("dameng", "open").empty());
}

// Whether a statement goes out as "query" or "exec" depends on the driver's own language. For
// mongodb find is a query but countDocuments is sent as exec; for zookeeper ls and get read, while
// create is exec.
TEST_F(AgentsTest, QueryOrExecByDriver) {
  const struct {
    const char* driver;
    const char* sql;
    const char* op;
  } kCases[] = {
      {"mongodb", "db.users.find({\"a\": 1})", "query"}, {"mongodb", "db.users.deleteMany({})", "exec"},
      {"mongodb", "db.users.countDocuments({})", "exec"}, {"zookeeper", "ls /", "query"},
      {"zookeeper", "get /a", "query"},                  {"zookeeper", "create /a x", "exec"},
      {"dameng", "SELECT 1", "query"},                   {"dameng", "UPDATE t SET a = 1 WHERE b = 2", "exec"},
  };
  FakeAgents f;
  for (const auto& c : kCases) {
    auto ctx = Context::Background();
    db::ExecResult r = agentExecSQL(*ctx, f.agents(), std::chrono::steady_clock::now(), request(c.driver, c.sql));
    EXPECT_EQ(r.Error, "") << c.sql;
    // Cases for one driver share a log, so only the last line for the op belongs to this case. Had
    // the statement gone out under the other op, that line would hold an earlier statement and the
    // check would fail.
    auto sent = f.requests(c.driver, c.op);
    ASSERT_FALSE(sent.empty()) << c.sql;
    // The statement is compared in its JSON form, since the quotes inside the find filter are
    // escaped in the log.
    EXPECT_TRUE(Contains(sent.back(), json::Encode(std::string(c.sql)))) << c.sql << " was sent as " << c.op;
  }
  auto ctx = Context::Background();
  db::ExecResult r = agentExecSQL(*ctx, f.agents(), std::chrono::steady_clock::now(), request("dameng", "DELETE FROM t"));
  std::string j = json::Encode(r);
  // An exec has no rows of its own; the count 7 is presented as a single row, hence rowCount 1.
  // The comparison stops at timeMs because its value varies from run to run.
  EXPECT_TRUE(StartsWith(j, R"({"columns":["affected_rows"],"rows":[{"affected_rows":7}],"rowCount":1,"timeMs":)")) << j;
  EXPECT_TRUE(Contains(f.requests("dameng", "exec").back(), R"("args":{"db":"D","handle":"h-D","sql":"DELETE FROM t","timeoutSec":60})"));
}

// maxRows must be offset plus limit, since the agent knows no offset and the leading rows are
// dropped here. A limit of 0 counts as 1000 and one above 10000 is cut to it. So offset 40 without
// a limit asks for 1040 rows, and 10000 + 15000 = 25000 exceeds the 20000 allowed and is refused.
TEST_F(AgentsTest, PagingLimits) {
  const struct {
    const char* name;
    int64_t limit, offset;
    const char* sql;
    int64_t want_max_rows;  // 0: nothing is sent
    const char* want_error;
    // Rows left once the offset is dropped. With limit 10 and offset 3 the agent is asked for 13
    // of 30 rows, 3 are dropped and 10 remain, marked as truncated.
    int64_t want_rows;
    bool want_truncated;
  } kCases[] = {
      {"defaults", 0, 0, "ROWS 5", 1000, "", 5, false},
      {"limit cut to 10000", 50000, 0, "ROWS 5", 10000, "", 5, false},
      {"offset and limit at the cap", 10000, 10000, "ROWS 5", 20000, "", 0, false},
      {"deep paging", 10000, 15000, "ROWS 5", 0, "agent 驱动暂不支持深分页（offset+limit ≤ 20000）", 0, false},
      {"offset beyond the rows", 0, 40, "ROWS 30", 1040, "", 0, false},
      {"offset drops rows", 10, 3, "ROWS 30", 13, "", 10, true},
      {"negative offset", 20, -5, "ROWS 30", 20, "", 20, true},
  };
  FakeAgents f;
  for (const auto& c : kCases) {
    auto ctx = Context::Background();
    db::ConnReq req = request("dameng", std::string("SELECT ") + c.sql);
    req.Limit = c.limit;
    req.Offset = c.offset;
    // Counting first tells whether this case sent anything, because the log still holds the
    // queries of the cases before it.
    size_t before = f.requests("dameng", "query").size();
    db::ExecResult r = agentExecSQL(*ctx, f.agents(), std::chrono::steady_clock::now(), req);
    EXPECT_EQ(r.Error, c.want_error) << c.name;
    auto sent = f.requests("dameng", "query");
    if (c.want_max_rows == 0) {
      EXPECT_EQ(sent.size(), before) << c.name << ": nothing may be sent";
      continue;
    }
    ASSERT_EQ(sent.size(), before + 1) << c.name;
    EXPECT_TRUE(Contains(sent.back(), "\"maxRows\":" + std::to_string(c.want_max_rows) + ",")) << c.name << sent.back();
    EXPECT_EQ(r.RowCount, c.want_rows) << c.name;
    EXPECT_EQ(static_cast<int64_t>(r.Rows->size()), c.want_rows) << c.name;
    EXPECT_EQ(r.Truncated, c.want_truncated) << c.name;
    // A negative offset is treated as 0 and reported back as 0: limit 20 with offset -5 asks for
    // 20 rows, not 15.
    EXPECT_EQ(r.Offset, c.offset < 0 ? 0 : c.offset) << c.name;
  }
}

// An offset past the end must still give the column names and an empty array for the rows, not
// null or a missing field. The limit reported is the default actually applied, 1000, although the
// request left it at 0.
TEST_F(AgentsTest, OffsetBeyondTheRowsAnswersAnEmptyList) {
  FakeAgents f;
  auto ctx = Context::Background();
  db::ConnReq req = request("dameng", "SELECT ROWS 30");
  req.Offset = 40;
  std::string j = json::Encode(agentExecSQL(*ctx, f.agents(), std::chrono::steady_clock::now(), req));
  EXPECT_TRUE(StartsWith(j, R"({"columns":["i","s"],"rows":[],"rowCount":0,)")) << j;
  EXPECT_TRUE(EndsWith(j, R"(,"limit":1000,"offset":40})")) << j;
}

TEST_F(AgentsTest, PlansAndTimeoutSeconds) {
  FakeAgents f;
  // What is left of the deadline is rounded up to whole seconds: a little under 10.5 s becomes 11,
  // where rounding down or to the nearest would give 10. The check holds as long as more than 10 s
  // remain when the timeout is worked out.
  auto ctx = Context::WithDeadline(Context::Clock::now() + std::chrono::milliseconds(10500));
  db::ExplainResult plan = agentExplain(*ctx, f.agents(), "SELECT * FROM t", request("dameng"));
  EXPECT_EQ(plan.Error, "");
  EXPECT_EQ(plan.Columns, (std::vector<std::string>{"i", "s"}));
  auto sent = f.requests("dameng", "query");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(Contains(sent[0], R"("args":{"handle":"h-D","maxRows":200,"sql":"EXPLAIN SELECT * FROM t","timeoutSec":11})"))
      << sent[0];

  // Without a deadline the two operations fall back to different timeouts: 30 s for a plan and 60
  // s for a statement.
  auto none = Context::Background();
  (void)agentExplain(*none, f.agents(), "SELECT 1", request("dameng"));
  EXPECT_TRUE(Contains(f.requests("dameng", "query").back(), R"("timeoutSec":30})"));
  (void)agentExecSQL(*none, f.agents(), std::chrono::steady_clock::now(), request("dameng", "SELECT 1"));
  EXPECT_TRUE(Contains(f.requests("dameng", "query").back(), R"("timeoutSec":60})"));
}

TEST_F(AgentsTest, TablesFromATablesQuerySkipNonTextCells) {
  AgentSpec s = spec("dameng");
  // With a tables query in the spec, the list comes from an ordinary "query" capped at 10000 rows
  // instead of "metaTables".
  s.TablesSQL = "TEXTS";
  AgentSpec d = spec("zookeeper");
  // With this set, the database list is answered from the spec itself.
  d.DefaultDatabase = "only";
  FakeAgents f({}, {s, d});
  auto ctx = Context::Background();
  auto tables = agentListTables(*ctx, f.agents(), request("dameng"));
  ASSERT_TRUE(tables.ok()) << tables.status().message();
  EXPECT_EQ(tables.value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(Contains(f.requests("dameng", "query").at(0), R"("args":{"handle":"h-D","maxRows":10000,"sql":"TEXTS","timeoutSec":30})"));

  auto dbs = agentListDatabases(*ctx, f.agents(), request("zookeeper"));
  ASSERT_OK(dbs);
  EXPECT_EQ(dbs.value(), (std::vector<std::string>{"only"}));
  EXPECT_EQ(f.starts("zookeeper"), 0) << "a default database needs no agent";
}

TEST_F(AgentsTest, AgentFailuresGarbageAndLateReplies) {
  FakeAgents f;
  auto ctx = Context::Background();
  // A pointer to the clock function, not a time: every now() below takes a fresh start time for
  // its own call.
  auto now = std::chrono::steady_clock::now;
  EXPECT_EQ(agentExecSQL(*ctx, f.agents(), now(), request("dameng", "FAIL no such table")).Error,
            "agent: boom: no such table");
  db::ExecResult garbage = agentExecSQL(*ctx, f.agents(), now(), request("dameng", "SELECT GARBAGE ROWS 2"));
  EXPECT_EQ(garbage.Error, "");
  EXPECT_EQ(garbage.RowCount, 2) << "garbage lines and unknown ids are skipped";

  // A reply that arrives after its call gave up is dropped; the next call
  // gets its own reply (the late one comes first, being due first).
  auto short_ctx = Context::WithDeadline(Context::Clock::now() + std::chrono::milliseconds(200));
  // The calls above have already started the agent, so none of the 200 ms goes into launching it
  // and the deadline runs out while the reply is awaited.
  db::ExecResult late = agentExecSQL(*short_ctx, f.agents(), now(), request("dameng", "SELECT SLOW ROWS 5"));
  EXPECT_EQ(late.Error, "context deadline exceeded");
  auto long_ctx = Context::WithDeadline(Context::Clock::now() + std::chrono::seconds(20));
  // The two slow queries ask for 5 and 2 rows so that the count tells the replies apart; 5 here
  // would mean the late one was taken for this call.
  db::ExecResult next = agentExecSQL(*long_ctx, f.agents(), now(), request("dameng", "SELECT SLOW ROWS 2"));
  EXPECT_EQ(next.Error, "");
  EXPECT_EQ(next.RowCount, 2);
}

TEST_F(AgentsTest, CancelEndsAWaitingCall) {
  FakeAgents f;
  auto ctx = Context::Background();
  std::atomic<bool> done{false};
  db::ExecResult r;
  std::thread t([&] {
    r = agentExecSQL(*ctx, f.agents(), std::chrono::steady_clock::now(), request("dameng", "SELECT SLOW"));
    done = true;
  });
  // Waits until the query is in the log, so the cancel hits a call that is waiting for its reply
  // and not the start or the open before it.
  ASSERT_TRUE(WaitUntil([&] { return !f.requests("dameng", "query").empty(); }));
  ctx->Cancel();
  t.join();
  // Read after the join, since the other thread writes r.
  EXPECT_EQ(r.Error, "已取消");
}

TEST_F(AgentsTest, AnAgentThatExitsMidCall) {
  FakeAgents f;
  auto ctx = Context::Background();
  auto now = std::chrono::steady_clock::now;
  auto client = f.agents().getAgentClient(*ctx, "dameng");
  ASSERT_OK(client);
  Value args(Value::Object{});
  args.set("sql", "EXIT");
  // The child quits without replying. The reader sees the end of its output and answers the
  // pending call itself, so the caller doesn't hang although its context has no deadline.
  EXPECT_EQ(client.value()->call(*ctx, "query", &args).status().message(), "agent: agent 进程已退出");
  // Once the reader is done, callLine no longer registers calls and reports a write failure
  // without touching the pipe, so the error below doesn't depend on when the pipe breaks.
  ASSERT_TRUE(WaitUntil([&] { return client.value()->readerDone(); }));
  // The process is gone and not restarted: later calls fail when writing.
  db::ExecResult later = agentExecSQL(*ctx, f.agents(), now(), request("dameng", "SELECT 1"));
  EXPECT_TRUE(StartsWith(later.Error, "写入 agent 失败: ")) << later.Error;
  // The table still holds the dead client, so the later call reused it and launched nothing.
  EXPECT_EQ(f.starts("dameng"), 1);
  // Other agents keep serving.
  db::ExecResult other = agentExecSQL(*ctx, f.agents(), now(), request("mongodb", "db.t.find({})"));
  EXPECT_EQ(other.Error, "");
}

TEST_F(AgentsTest, KillIsIdempotentAndEndsPendingCalls) {
  FakeAgents f;
  auto ctx = Context::Background();
  auto client = f.agents().getAgentClient(*ctx, "zookeeper");
  ASSERT_OK(client);
  Value args(Value::Object{});
  args.set("sql", "SLOW");
  Status waiting;
  std::thread t([&] { waiting = client.value()->call(*ctx, "query", &args).status(); });
  // The call must be pending before the kill; otherwise it could fail as a refused write and give
  // a different message.
  ASSERT_TRUE(WaitUntil([&] { return !f.requests("zookeeper", "query").empty(); }));
  std::thread k1([&] { client.value()->Kill(); });
  // Two threads kill at the same time. The once flag lets one do the work and makes the other wait
  // for it, so after either returns the reader has been joined and readerDone() must be true.
  client.value()->Kill();
  k1.join();
  t.join();
  EXPECT_EQ(waiting.message(), "agent: agent 进程已退出");
  EXPECT_TRUE(client.value()->readerDone());
}

TEST_F(AgentsTest, SessionHandlesPerDatabaseClosedWithTheSession) {
  // Built before the agents because they take a pointer to its session table.
  db::Service svc;
  FakeAgents f({}, {}, &svc.sessions);
  svc.stores.Add(std::make_unique<AgentStore>(&f.agents()));
  auto ctx = Context::Background();

  // The message must show the driver as the request spelled it, "MongoDB", not the normalized key.
  db::ConnReq ssh_req = request("MongoDB");
  ssh_req.SSHEnabled = true;
  EXPECT_EQ(db::OpenSession(*ctx, svc, ssh_req).status().message(), "MongoDB 走 JDBC agent，暂不支持 SSH 隧道");
  EXPECT_EQ(f.starts("mongodb"), 0) << "no agent starts for an SSH request";

  auto id = db::OpenSession(*ctx, svc, request("mongodb"));
  ASSERT_TRUE(id.ok()) << id.status().message();
  EXPECT_EQ(f.requests("mongodb", "ping").size(), 1u);
  // Opening the session already closed the handle it dialled with, so later checks count from this
  // base.
  const size_t one_shot_closes = f.requests("mongodb", "close").size();

  // Four requests for two names may open just two handles. The return to A after B shows that a
  // second database doesn't push out the first one's handle.
  for (const char* database : {"A", "A", "B", "A"}) {
    db::ConnReq in;
    in.SessionID = id.value();
    in.Database = database;
    // The request carries only the session id and a database; the driver that agentConn needs
    // comes from what the session stored.
    auto req = svc.sessions.ResolveConn(in);
    ASSERT_OK(req);
    auto tables = db::ListTables(*ctx, svc, req.value());
    ASSERT_TRUE(tables.ok()) << tables.status().message();
    EXPECT_EQ(tables.value(), (std::vector<std::string>{std::string("t_") + database}));
  }
  auto opens = f.requests("mongodb", "open");
  ASSERT_EQ(opens.size(), 3u) << "one dial handle, then one per database name";
  EXPECT_TRUE(Contains(opens[1], R"("db":"A")"));
  EXPECT_TRUE(Contains(opens[2], R"("db":"B")"));
  EXPECT_EQ(f.requests("mongodb", "close").size(), one_shot_closes) << "session handles stay open";

  // The log is read right after this without waiting: closing a session closes its handles in the
  // same call, and each close waits for the agent's reply. They must appear in the order the
  // handles were opened, A then B.
  svc.sessions.CloseSession(id.value());
  auto closes = f.requests("mongodb", "close");
  ASSERT_EQ(closes.size(), one_shot_closes + 2);
  EXPECT_TRUE(Contains(closes[one_shot_closes], R"({"handle":"h-A"})"));
  EXPECT_TRUE(Contains(closes[one_shot_closes + 1], R"({"handle":"h-B"})"));

  db::ConnReq gone;
  gone.SessionID = id.value();
  // This request skips ResolveConn, so the driver is set by hand; the closed session id must still
  // be turned down.
  gone.Driver = "mongodb";
  EXPECT_EQ(db::ListTables(*ctx, svc, gone).status().message(), "会话已失效，请重新连接");
}

}  // namespace
}  // namespace kelvra::agent
