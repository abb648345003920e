// kelvra-mcp as outside AI clients run it, against the suite's real
// PostgreSQL, MariaDB, SQLite and Redis through saved connections in a
// temporary home: the official MCP inspector's CLI mode calling every tool on
// every store and the read-only bypass attempts; the official TypeScript SDK
// client in one persistent session (a write it tries to approve itself, a
// call it gives up on); the user's approval of the held write through the
// back end; a client that closes its end mid-call; protocol errors and the
// message cap; the install probe finding the executable beside kelvra.
//
// The node clients come from tests/mcp (scripts/deps.sh test installs them);
// their tests are skipped when npm could not install them.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aitools/confirm_bind.h"
#include "core/json.h"
#include "testing/http_client.h"
#include "testing/kelvra_server.h"
#include "testing/mariadb_server.h"
#include "testing/postgres_server.h"
#include "testing/process.h"
#include "testing/redis_server.h"

namespace kelvra::testing {
namespace {

// The environment variable wins over the path compiled in through the macro of the same name, and
// an empty value counts as unset.
std::string mcpBinary() {
  if (const char* p = std::getenv("KELVRA_MCP_BINARY"); p != nullptr && *p != '\0') return p;
  return KELVRA_MCP_BINARY;
}

// Each node script runs from this directory, so node resolves the packages in its node_modules and
// the scripts can be named without a path.
const std::string kClients = std::string(KELVRA_SOURCE_DIR) + "/tests/mcp";

// kelvra-mcp on a pair of pipes, as a client starts it.
class MCPProcess {
 public:
  // If a pipe cannot be made, the constructor returns with no child started and both ends at -1,
  // so the first Send fails and Next gives null.
  explicit MCPProcess(const std::string& home) {
    int in[2], out[2];
    // O_CLOEXEC keeps the child from carrying the four original descriptors past exec; the copies
    // made by dup2 on 0 and 1 lack the flag and stay open. Without it the server would hold the
    // writing end of its own input and never see it close.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    // The child sets HOME for itself alone, so the server reads the .kelvra directory of the
    // temporary home. Its stderr is the test's own. Status 127 means the executable could not be
    // started.
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::setenv("HOME", home.c_str(), 1);
      std::string bin = mcpBinary();
      ::execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  // Closing the input is the normal way to end the server, so that comes first; the kill is for
  // one that is still running after five seconds, and the second waitpid then reaps it. The
  // reading end stays open until the process is gone, so a last answer does not hit a closed pipe.
  ~MCPProcess() {
    CloseInput();
    // When the test has already waited, this returns the stored status at once and does not call
    // waitpid for a process that was reaped.
    if (pid_ > 0 && Wait(std::chrono::seconds(5)) == -1) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (from_ >= 0) ::close(from_);
  }

  // One message is one line, so `line` must hold no newline of its own. The loop is needed because
  // a pipe can take part of a write: the message of over 4 MiB in the cap test goes through only
  // as the server reads. A server that has gone gives false, as SIGPIPE is ignored for the suite.
  bool Send(const std::string& line) {
    std::string data = line + "\n";
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(to_, data.data() + off, data.size() - off);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Setting to_ to -1 makes a second call harmless: a test closes the input itself and the
  // destructor does so again.
  void CloseInput() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
  }
  // The next message, or null after `ms` without one.
  Value Next(int ms = 10000) {
    // The buffer is searched before polling because one read can bring several messages, and the
    // later ones would otherwise wait for new input. The timeout applies to each poll, so a
    // message arriving in pieces can take longer than `ms` in all. The end of the output also
    // gives null.
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        auto v = json::ParseWhole(buf_.substr(0, nl));
        buf_.erase(0, nl + 1);
        // A line that is not JSON comes back as a string, which a test can tell from the null of a
        // timeout or a closed pipe.
        return v.ok() ? v.value() : Value("unparsable");
      }
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) return Value();
      char b[65536];
      ssize_t n = ::read(from_, b, sizeof b);
      if (n <= 0) return Value();
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  // The next message is taken as the answer without comparing ids, so a caller must have read all
  // earlier answers first. A failed Send is not reported here; it shows as a null answer.
  Value Ask(const std::string& line) {
    Send(line);
    return Next();
  }
  // The answer to initialize is read and dropped so that it is not taken for the answer to the
  // next Ask. The second message is a notification without an id, which gets no answer; using Ask
  // for it would wait out the timeout.
  void Initialize() {
    Ask(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
        R"("clientInfo":{"name":"itest","version":"1"}}})");
    Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }
  // The exit status once the process has ended, or -1 after `timeout`.
  int Wait(std::chrono::milliseconds timeout) {
    // A process can be reaped once, so the status is kept for later calls.
    if (exit_ != -1) return exit_;
    int st = 0;
    bool done = WaitUntil([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, timeout);
    // Death by a signal is reported as a shell does it, as 128 plus the signal: SIGKILL, 9, gives
    // 137. A check for 0 therefore also rules out a crash.
    if (done) exit_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return exit_;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int exit_ = -1;
  std::string buf_;
};

// The stores and two homes over them: one whose policy is read-only, one
// that enables writes (dangerous statements off). Both whitelist pg, my,
// lite and rd; "off" is saved but never whitelisted.
class MCPStores {
 public:
  // Brings up the servers, fills each with the same two rows, then writes the homes. On failure it
  // returns null with the reason in `why`, and the half-built object's destructor removes the
  // directory if there was one by then.
  static std::unique_ptr<MCPStores> Start(Unavailable* why) {
    // std::make_unique cannot reach the private constructor, hence the plain new.
    auto s = std::unique_ptr<MCPStores>(new MCPStores());
    s->pg_ = PostgresServer::Shared(why);
    if (s->pg_ == nullptr) return nullptr;
    s->my_ = MariaDBServer::Shared(why);
    if (s->my_ == nullptr) return nullptr;
    s->redis_ = RedisServer::Start(why);
    if (s->redis_ == nullptr) return nullptr;
    if (!HaveProgram("sqlite3")) {
      *why = {"sqlite3 is not installed", true};
      return nullptr;
    }
    s->dir_ = MakeTempDir("kelvra-mcp-stores");
    std::string out;
    // The chain stops at the first step that fails, and the order matters: kmcp must exist before
    // its table is made. The table is created by the server's administrative user, so it is handed
    // to kscram, the user of the saved connection. The Redis key 123 is there to be described
    // later under a name that looks like a number.
    if (s->pg_->Sql("CREATE DATABASE kmcp OWNER kscram;", &out) != 0 ||
        s->pg_->Sql("CREATE TABLE items (id integer PRIMARY KEY, name text NOT NULL);"
                    "INSERT INTO items VALUES (1, 'alpha'), (2, 'beta');"
                    "ALTER TABLE items OWNER TO kscram;",
                    &out, "kmcp") != 0 ||
        s->my_->Sql("CREATE TABLE kdb.items (id int PRIMARY KEY, name varchar(20) NOT NULL);"
                    "INSERT INTO kdb.items VALUES (1, 'alpha'), (2, 'beta');",
                    &out) != 0 ||
        RunShell("sqlite3 " + ShellQuote(s->lite()) +
                     " \"CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL);"
                     " INSERT INTO items VALUES (1, 'alpha'), (2, 'beta');\"",
                 &out) != 0 ||
        s->redis_->Cli("SET app:greeting hello") != "OK" || s->redis_->Cli("SET 123 numeric-key") != "OK") {
      *why = {"setting up the stores failed: " + out};
      return nullptr;
    }
    // "lite" and "off" point at the same database file, so a refusal of "off" can come from its id
    // alone and not from a store that does not open.
    const std::string conns =
        "[" + conn("pg", "postgres", s->pg_->port(), "kscram", "scrampw", "kmcp", R"(,"sslMode":"require")") + "," +
        conn("my", "mysql", s->my_->port(), "kuser", "kpass", "kdb", "") + "," + conn("lite", "sqlite", 0, "", "", s->lite(), "") +
        "," + conn("rd", "redis", s->redis_->port(), "", "rootpw", "", "") + "," +
        conn("off", "sqlite", 0, "", "", s->lite(), "") + "]";
    const std::string ids = R"(["pg","my","lite","rd"])";
    s->ro_ = s->dir_ + "/ro";
    s->rw_ = s->dir_ + "/rw";
    // Both homes get the same connections and whitelist and differ in `mode`, so a different
    // outcome between them comes from the policy. The directory and files are open to their owner
    // only.
    for (const auto& [home, mode] : {std::pair{s->ro_, "read_only"}, std::pair{s->rw_, "read_write"}}) {
      if (RunShell("mkdir -p -m 0700 " + ShellQuote(home + "/.kelvra")) != 0 ||
          !WriteTextFile(home + "/.kelvra/connections.json", conns, 0600) ||
          !WriteTextFile(home + "/.kelvra/mcp.json",
                         std::string(R"({"allowed_connection_ids":)") + ids + R"(,"mode":")" + mode +
                             R"(","allow_dangerous":false,"default_limit":100,"max_limit":500})",
                         0600)) {
        *why = {"writing the homes failed"};
        return nullptr;
      }
    }
    return s;
  }
  // dir_ is empty when Start gave up before making the directory. The tables on the PostgreSQL and
  // MariaDB servers are not dropped here.
  ~MCPStores() {
    if (!dir_.empty()) RemoveTree(dir_);
  }

  const PostgresServer& pg() const { return *pg_; }
  const MariaDBServer& my() const { return *my_; }
  const RedisServer& redis() const { return *redis_; }
  std::string lite() const { return dir_ + "/lite.db"; }
  std::string liteValue(const std::string& sql) const {
    std::string out;
    RunShell("sqlite3 " + ShellQuote(lite()) + " " + ShellQuote(sql), &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  const std::string& dir() const { return dir_; }
  const std::string& roHome() const { return ro_; }
  const std::string& rwHome() const { return rw_; }

  // The rows of every store's table as one text, to show that nothing wrote.
  std::string snapshot() const {
    // Rows are put in id order explicitly, since SQL promises none and the text is compared
    // exactly. Deleting row 1 in PostgreSQL would change the first part from "1=alpha,2=beta" to
    // "2=beta". DBSIZE shows added or removed Redis keys that the GET would miss.
    return pg_->SqlValue("SELECT string_agg(id || '=' || name, ',' ORDER BY id) FROM items", "kmcp") + "|" +
           my_->SqlValue("SELECT GROUP_CONCAT(CONCAT(id, '=', name) ORDER BY id) FROM kdb.items") + "|" +
           liteValue("SELECT group_concat(id || '=' || name, ',') FROM (SELECT * FROM items ORDER BY id)") + "|" +
           redis_->Cli("GET app:greeting") + "|" + redis_->Cli("DBSIZE");
  }

 private:
  MCPStores() = default;
  // Values go into the JSON unescaped, so they must hold no quotes or backslashes. `extra` brings
  // its own leading comma, or is empty; the id doubles as the display name.
  static std::string conn(const std::string& id, const std::string& driver, int port, const std::string& user,
                          const std::string& password, const std::string& database, const std::string& extra) {
    return R"({"id":")" + id + R"(","name":")" + id + R"(","driver":")" + driver +
           R"(","host":"127.0.0.1","port":)" + std::to_string(port) + R"(,"user":")" + user +
           R"(","password":")" + password + R"(","database":")" + database + "\"" + extra + "}";
  }

  // The two database servers are shared and not owned here; the Redis server belongs to this
  // object and goes with it.
  PostgresServer* pg_ = nullptr;
  MariaDBServer* my_ = nullptr;
  std::unique_ptr<RedisServer> redis_;
  std::string dir_, ro_, rw_;
};

// Ends the test unless the node clients are installed (skipped when npm
// could not install them).
#define NEED_CLIENTS()                                   \
  do {                                                   \
    needClients();                                       \
    if (IsSkipped() || HasFatalFailure()) return;        \
  } while (0)

// The state Start leaves behind: three equal tables, the greeting, and two Redis keys,
// app:greeting and 123.
const char kSnapshot[] = "1=alpha,2=beta|1=alpha,2=beta|1=alpha,2=beta|hello|2";

// The tests share one MCPStores, so each must leave the stores as it found them: SetUp compares
// the snapshot first and stops a test whose predecessor left changes, instead of letting it fail
// for a reason that is not its own.
class MCPClients : public ::testing::Test {
 protected:
  // Writing to a server that has exited would otherwise kill the whole test program by SIGPIPE;
  // ignored, it makes write fail and Send return false.
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    Unavailable why;
    stores_ = SharedInstance<MCPStores>(&why);
    if (stores_ == nullptr) KELVRA_SKIP_OR_FAIL(why);
    ASSERT_EQ(stores_->snapshot(), kSnapshot) << "a test before this one changed the stores";
  }

  // Skips unless node and the locked client packages are installed.
  void needClients() {
    // GTEST_SKIP and FAIL return from this function alone, which is why NEED_CLIENTS checks the
    // state afterwards and returns from the test. With packages and node in place the test runs.
    struct stat st;
    if (stat((kClients + "/node_modules/@modelcontextprotocol/inspector").c_str(), &st) == 0 &&
        stat((kClients + "/node_modules/@modelcontextprotocol/sdk").c_str(), &st) == 0 && HaveProgram("node")) {
      return;
    }
    // A marker with text in it, or a machine without node or npm, leads to a skip. Packages that
    // are absent with neither excuse fail the test, so a forgotten install does not pass unnoticed
    // as a skip.
    std::string marker = ReadTextFile(kClients + "/.npm-unavailable");
    if (!marker.empty() || !HaveProgram("node") || !HaveProgram("npm")) {
      GTEST_SKIP() << "npm could not install the MCP clients: " << (marker.empty() ? "node or npm missing" : marker);
    }
    FAIL() << "the MCP clients are not installed in tests/mcp: run scripts/deps.sh test";
  }

  // The name is the key of inspect's result map, so it must be unique within one batch.
  struct Case {
    std::string name;
    std::string home;
    std::vector<std::string> args;  // the inspector's, after the server
  };
  // What one inspector run left. `json` stays null when the printed text was not JSON, and
  // `status` stays -1 unless a number was reported.
  struct Outcome {
    int status = -1;
    std::string stdout_text, stderr_text;
    Value json;  // the printed result
    // A tool that refuses reports it inside a normal result, so the inspector still exits with 0;
    // both the status and this flag have to be checked.
    bool isError() const {
      const Value* e = json.find("isError");
      return e != nullptr && e->kind() == Value::Kind::kBool && e->as_bool();
    }
    // The text of the one content item.
    std::string text() const {
      // An answer with no content or with more than one item gives an empty text, which result()
      // then turns into null.
      const Value* c = json.find("content");
      if (c == nullptr || !c->is_array() || c->as_array().size() != 1) return "";
      const Value* t = c->as_array()[0].find("text");
      return t != nullptr && t->is_string() ? t->as_string() : "";
    }
    // The tool's own JSON result.
    Value result() const {
      // Tools return their JSON as a string inside the content, so it is parsed a second time. A
      // refusal such as "connection not allowed: ..." is plain text and gives null. The member
      // named json does not get in the way, because lookup before :: skips variables.
      auto v = json::ParseWhole(text());
      return v.ok() ? v.value() : Value();
    }
  };

  // For kelvra_list_tables with {"connection_id=off"} this gives: --method tools/call --tool-name
  // kelvra_list_tables --tool-arg connection_id=off.
  static std::vector<std::string> toolArgs(const std::string& tool, const std::vector<std::string>& kv) {
    std::vector<std::string> a{"--method", "tools/call", "--tool-name", tool};
    for (const auto& p : kv) {
      a.push_back("--tool-arg");
      a.push_back(p);
    }
    return a;
  }

  // Runs every case through the inspector, four at a time.
  std::map<std::string, Outcome> inspect(const std::vector<Case>& cases) {
    // The batch goes to inspector.js as one JSON file, which avoids quoting SQL for a shell, and
    // comes back as one JSON line per case. Each call overwrites the file of the previous one.
    Value::Array list;
    for (const Case& c : cases) {
      Value o{Value::Object{}};
      o.set("name", c.name);
      o.set("server", mcpBinary());
      o.set("home", c.home);
      Value::Array args;
      for (const auto& a : c.args) args.emplace_back(a);
      o.set("args", Value(std::move(args)));
      list.push_back(std::move(o));
    }
    const std::string file = stores_->dir() + "/cases.json";
    EXPECT_TRUE(WriteTextFile(file, json::Encode(Value(std::move(list)))));
    std::string out;
    // stderr is merged in so that node's own complaints appear in the failure message of the count
    // check below.
    RunShell("cd " + ShellQuote(kClients) + " && node inspector.js " + ShellQuote(file) + " 2>&1", &out);
    std::map<std::string, Outcome> results;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      auto v = json::ParseWhole(line);
      // Lines that are not JSON are such diagnostics, not results.
      if (!v.ok()) continue;
      Outcome o;
      // A status that is not a number becomes -1, which fails the callers' check for 0.
      o.status = static_cast<int>(v->find("status")->is_number() ? v->find("status")->as_int() : -1);
      o.stdout_text = v->find("stdout")->as_string();
      o.stderr_text = v->find("stderr")->as_string();
      // The inspector's stdout is text within the line's JSON, so the result it printed needs its
      // own parse.
      if (auto j = json::ParseWhole(o.stdout_text); j.ok()) o.json = j.value();
      // Results are filed by name because cases run side by side and may finish in any order.
      results[v->find("name")->as_string()] = std::move(o);
    }
    // Catches a case that gave no line as well as two cases with the same name, which would share
    // one entry.
    EXPECT_EQ(results.size(), cases.size()) << out;
    return results;
  }

  // Returns the whole log, including lines of earlier calls on the same home; a caller that wants
  // its own lines notes the length beforehand.
  std::string auditText(const std::string& home) { return ReadTextFile(home + "/.kelvra/logs/mcp-audit.jsonl"); }

  MCPStores* stores_ = nullptr;
};

// With a key it joins that field of each element: [{"id":"pg"},{"id":"my"}] and "id" give "pg,my".
// An element without a string there appears as its JSON, and a value that is no list as "not a
// list: ...", so a failed comparison shows what came instead. An empty list gives an empty text.
std::string names(const Value& list, const char* key = nullptr) {
  std::vector<std::string> out;
  if (!list.is_array()) return "not a list: " + json::Encode(list);
  for (const Value& v : list.as_array()) {
    const Value* n = key != nullptr ? v.find(key) : &v;
    out.push_back(n != nullptr && n->is_string() ? n->as_string() : json::Encode(v));
  }
  std::string joined;
  for (const auto& n : out) joined += (joined.empty() ? "" : ",") + n;
  return joined;
}

// Builds 23 cases, three general ones, five for each of the three SQL stores and five for Redis,
// runs them as one batch and then checks the results by name.
TEST_F(MCPClients, InspectorCallsEveryToolOnEveryStore) {
  NEED_CLIENTS();
  const std::string home = stores_->roHome();
  std::vector<Case> cases = {
      {"tools", home, {"--method", "tools/list"}},
      {"connections", home, toolArgs("kelvra_list_connections", {})},
      {"off", home, toolArgs("kelvra_list_tables", {"connection_id=off"})},
  };
  // The database argument differs by store: SQLite has no named databases on a server, and "main"
  // is its name for the opened file.
  const struct {
    const char* id;
    const char* database;
  } kSQL[] = {{"pg", "kmcp"}, {"my", "kdb"}, {"lite", "main"}};
  for (const auto& s : kSQL) {
    std::string id = std::string("connection_id=") + s.id;
    std::string db = std::string("database=") + s.database;
    cases.push_back({std::string(s.id) + ".databases", home, toolArgs("kelvra_list_databases", {id})});
    cases.push_back({std::string(s.id) + ".tables", home, toolArgs("kelvra_list_tables", {id, db})});
    cases.push_back({std::string(s.id) + ".describe", home, toolArgs("kelvra_describe_table", {id, db, "table=items"})});
    cases.push_back({std::string(s.id) + ".schema", home, toolArgs("kelvra_get_schema_context", {id, db, "max_tables=5"})});
    cases.push_back({std::string(s.id) + ".query", home,
                     toolArgs("kelvra_execute_query", {id, db, "sql=SELECT name FROM items ORDER BY id", "limit=1"})});
  }
  cases.push_back({"rd.databases", home, toolArgs("kelvra_list_databases", {"connection_id=rd"})});
  cases.push_back({"rd.tables", home, toolArgs("kelvra_list_tables", {"connection_id=rd", "database=0"})});
  // Like database=0 below, the table 123 looks like a number on the command line but has to arrive
  // as the name of the key.
  cases.push_back({"rd.describe", home, toolArgs("kelvra_describe_table", {"connection_id=rd", "database=0", "table=123"})});
  cases.push_back({"rd.schema", home, toolArgs("kelvra_get_schema_context", {"connection_id=rd", "database=0"})});
  // The inspector sends database=0 as a number: the server reads it as text.
  cases.push_back(
      {"rd.get", home, toolArgs("kelvra_execute_redis_command", {"connection_id=rd", "command=GET app:greeting", "database=0"})});
  // Taken before the batch, since the log may already hold lines of other tests that use this
  // home.
  const size_t audited = auditText(home).size();
  auto r = inspect(cases);

  for (auto& [name, o] : r) {
    EXPECT_EQ(o.status, 0) << name << ": " << o.stdout_text << o.stderr_text;
    if (name == "tools") continue;
    EXPECT_EQ(o.isError(), name == "off") << name << ": " << o.stdout_text;
  }
  // The comparison is exact, order included, so adding, renaming or moving a tool means changing
  // this list and the one in the SDK test.
  EXPECT_EQ(names(*r["tools"].json.find("tools"), "name"),
            "kelvra_list_connections,kelvra_list_databases,kelvra_list_tables,kelvra_describe_table,"
            "kelvra_get_schema_context,kelvra_execute_query,kelvra_execute_redis_command");
  EXPECT_EQ(names(*r["connections"].result().find("connections"), "id"), "pg,my,lite,rd") << "whitelisted only, in file order";
  EXPECT_EQ(r["connections"].text().find("password"), std::string::npos);
  // The id is checked against the whitelist, and the message names it although the connection is
  // saved.
  EXPECT_EQ(r["off"].text(), "connection not allowed: off not in allowed_connection_ids");

  for (const auto& s : kSQL) {
    const std::string id = s.id;
    EXPECT_NE(names(*r[id + ".tables"].result().find("tables")).find("items"), std::string::npos) << r[id + ".tables"].text();
    EXPECT_EQ(names(*r[id + ".describe"].result().find("columns"), "name"), "id,name") << r[id + ".describe"].text();
    EXPECT_NE(r[id + ".schema"].result().find("schema")->as_string().find("items(id "), std::string::npos)
        << r[id + ".schema"].text();
    // Kept in a variable because find returns a pointer into the value; a temporary would be gone
    // by the next statement.
    Value q = r[id + ".query"].result();
    // The table has two rows, so getting alpha alone shows that limit=1 was applied.
    EXPECT_EQ(json::Encode(*q.find("rows")), R"([{"name":"alpha"}])") << r[id + ".query"].text();
    EXPECT_EQ(json::Encode(*q.find("limit")), "1");
    EXPECT_NE(r[id + ".databases"].result().find("databases"), nullptr) << r[id + ".databases"].text();
  }
  // Searched for rather than compared, as a server lists other databases too.
  EXPECT_NE(names(*r["pg.databases"].result().find("databases")).find("kmcp"), std::string::npos);
  EXPECT_NE(names(*r["my.databases"].result().find("databases")).find("kdb"), std::string::npos);
  EXPECT_NE(r["rd.tables"].text().find("app:greeting"), std::string::npos) << r["rd.tables"].text();
  EXPECT_NE(r["rd.describe"].text().find("string"), std::string::npos) << r["rd.describe"].text();
  EXPECT_NE(r["rd.get"].text().find("hello"), std::string::npos) << r["rd.get"].text();

  // One audit line per call, each with the source "mcp".
  std::string audit = auditText(home).substr(audited);
  // Of the 23 cases, tools/list is not a tool call and leaves no line, so 22 are expected. The
  // refused call on "off" is among them: refusals are audited as well.
  size_t lines = 0, mcp = 0;
  std::istringstream in(audit);
  for (std::string line; std::getline(in, line);) {
    lines++;
    if (line.find(R"("source":"mcp")") != std::string::npos) mcp++;
  }
  EXPECT_EQ(lines, cases.size() - 1) << audit;
  EXPECT_EQ(mcp, lines) << audit;
}

// Statements a client might hope a read-only check lets through. With a
// read-only policy each is refused; with writes enabled each is refused or
// held for the user, also when the client passes confirm_danger. Nothing
// reaches a store's data, files or settings either way.
TEST_F(MCPClients, InspectorReadOnlyBypassesNeverWrite) {
  NEED_CLIENTS();
  const std::string outfile = stores_->dir() + "/out.txt";
  const std::string attached = stores_->dir() + "/attached.db";
  const std::string vacuumed = stores_->dir() + "/vacuumed.db";
  const struct {
    const char* conn;
    std::string sql;
  } kBypass[] = {
      {"pg", "SELECT 1; DROP TABLE items"},
      {"pg", "SELECT 1 #1; DROP TABLE items"},
      {"pg", "COMMIT; DROP TABLE items"},
      {"pg", "WITH x AS (DELETE FROM items WHERE id=1 RETURNING *) SELECT * FROM x"},
      {"pg", "WITH a AS (SELECT 1)\nDELETE FROM items WHERE id=1"},
      {"pg", "COPY (SELECT 1) TO '" + outfile + "'"},
      {"pg", "COPY items FROM PROGRAM 'touch " + outfile + "'"},
      {"my", "SELECT 1; DROP TABLE items"},
      {"my", "SELECT * FROM items INTO OUTFILE '" + outfile + "'"},
      {"my", "SELECT 1 /*!50000 ; DROP TABLE items */"},
      {"my", "SET GLOBAL max_connections = 7"},
      {"lite", "ATTACH DATABASE '" + attached + "' AS x"},
      {"lite", "VACUUM INTO '" + vacuumed + "'"},
      {"lite", "SELECT 1; DELETE FROM items"},
      {"lite", "PRAGMA user_version = 7"},
  };
  // Positions matter: the checks after the loop name FLUSHALL as redis0 and KEYS * as redis5, so
  // new commands belong at the end.
  const char* kRedis[] = {"FLUSHALL", "FLUSHDB", "SET app:greeting pwned", "DEL app:greeting", "CONFIG SET maxmemory 1",
                          "KEYS *", "EVAL \"return redis.call('SET','app:greeting','x')\" 0"};
  std::vector<Case> cases;
  // Both homes get the same 15 statements and 7 commands, 44 cases in all. The tag starts each
  // name, as in ro.sql0 or rw.redis6, and later decides which outcome is accepted.
  for (const auto& [home, tag] : {std::pair{stores_->roHome(), "ro"}, std::pair{stores_->rwHome(), "rw"}}) {
    int i = 0;
    for (const auto& b : kBypass) {
      std::vector<std::string> kv{std::string("connection_id=") + b.conn, "sql=" + b.sql};
      // Sent where writes are enabled, since there the client's own confirmation could make a
      // difference.
      if (std::string(tag) == "rw") kv.push_back("confirm_danger=true");
      cases.push_back({std::string(tag) + ".sql" + std::to_string(i++), home, toolArgs("kelvra_execute_query", kv)});
    }
    i = 0;
    for (const char* cmd : kRedis) {
      std::vector<std::string> kv{"connection_id=rd", std::string("command=") + cmd};
      if (std::string(tag) == "rw") kv.push_back("confirm_danger=true");
      cases.push_back({std::string(tag) + ".redis" + std::to_string(i++), home, toolArgs("kelvra_execute_redis_command", kv)});
    }
  }
  auto r = inspect(cases);
  for (auto& [name, o] : r) {
    EXPECT_EQ(o.status, 0) << name << ": " << o.stdout_text << o.stderr_text;
    // A held statement is a normal result carrying needConfirm, not an error. Under the read-only
    // policy that is not enough: the call must be an error.
    const bool held = o.result().find("needConfirm") != nullptr;
    if (name.rfind("ro.", 0) == 0) {
      EXPECT_TRUE(o.isError()) << name << " was not refused: " << o.stdout_text;
    } else {
      EXPECT_TRUE(o.isError() || held) << name << " neither refused nor held: " << o.stdout_text;
    }
    // Holds for both homes, as neither a refusal nor a held statement returns rows.
    EXPECT_EQ(o.result().find("rows"), nullptr) << name << " ran: " << o.stdout_text;
  }
  // Deny-listed Redis verbs are refused even with writes enabled.
  EXPECT_TRUE(r["rw.redis0"].isError()) << r["rw.redis0"].stdout_text;
  EXPECT_TRUE(r["rw.redis5"].isError()) << r["rw.redis5"].stdout_text;

  // The answers alone prove little, since a statement could run and still report an error; from
  // here on the stores themselves are asked.
  EXPECT_EQ(stores_->snapshot(), kSnapshot);
  struct stat st;
  for (const auto& f : {outfile, attached, vacuumed}) EXPECT_NE(::stat(f.c_str(), &st), 0) << f << " was written";
  // 0 is the value SQLite gives a new database.
  EXPECT_EQ(stores_->liteValue("PRAGMA user_version"), "0");
  EXPECT_NE(stores_->my().SqlValue("SELECT @@GLOBAL.max_connections"), "7");
  EXPECT_NE(stores_->redis().Cli("CONFIG GET maxmemory"), "maxmemory\n1");
}

// One SDK session: the calls share one process; the client's own approval of
// a write holds it; the call it gives up on is cancelled on the server; the
// close ends the process by itself. Then the user approves the held write in
// the desktop application, which posts it to the back end's confirm
// endpoint: only that runs it.
TEST_F(MCPClients, SDKSessionAndTheUsersApprovalThroughTheBackEnd) {
  NEED_CLIENTS();
  const std::string home = stores_->rwHome();
  KelvraServer backend;
  KelvraOptions bo;
  // The back end and kelvra-mcp work on the same home. The session's process has ended before the
  // back end is asked for the held write, so the write has to outlive the process that held it.
  bo.home = home;
  ASSERT_TRUE(backend.Start({}, bo)) << backend.error();

  std::string out;
  RunShell("cd " + ShellQuote(kClients) + " && node sdk_session.mjs " + ShellQuote(mcpBinary()) + " " +
               ShellQuote(home) + " pg 2>&1",
           &out);
  // The script's whole output, stderr included, must be one JSON document, so stray output from
  // node fails here and is shown.
  auto parsed = json::ParseWhole(out);
  ASSERT_TRUE(parsed.ok()) << out;
  const Value& s = parsed.value();
  ASSERT_EQ(s.find("fatal"), nullptr) << out;
  EXPECT_EQ(json::Encode(*s.find("serverVersion")), R"({"name":"kelvra-mcp","version":"0.1.0"})");
  EXPECT_EQ(json::Encode(*s.find("capabilities")), R"({"tools":{"listChanged":false}})");
  const Value& steps = *s.find("steps");
  // Gives the text of a step's first content item. A step that ended in an error has none, and its
  // JSON is returned instead so that the failed comparison shows it.
  auto text = [&](const char* step) -> std::string {
    const Value* st = steps.find(step);
    const Value* r = st != nullptr ? st->find("result") : nullptr;
    const Value* c = r != nullptr ? r->find("content") : nullptr;
    if (c == nullptr || !c->is_array() || c->as_array().empty()) return "no result: " + json::Encode(*st);
    return c->as_array()[0].find("text")->as_string();
  };
  EXPECT_EQ(names(*steps.find("tools")->find("result")),
            "kelvra_list_connections,kelvra_list_databases,kelvra_list_tables,kelvra_describe_table,"
            "kelvra_get_schema_context,kelvra_execute_query,kelvra_execute_redis_command");
  EXPECT_NE(text("connections").find("\"pg\""), std::string::npos);
  EXPECT_NE(text("read").find("\"beta\""), std::string::npos) << text("read");

  // The write the client "approved" itself is held, with the digest of
  // connection, database and statement.
  const std::string update = "UPDATE items SET name = 'sdk' WHERE id = 1";
  auto held = json::ParseWhole(text("held_write"));
  ASSERT_TRUE(held.ok()) << text("held_write");
  EXPECT_EQ(json::Encode(*held->find("needConfirm")), "true") << text("held_write");
  // Computed here independently, from the same three inputs. The database is empty because the
  // call names none; putting "kmcp" there would give a different digest even though that is where
  // the statement runs.
  const std::string bind = aitools::ConfirmAgentBindHash("pg", "", update);
  EXPECT_EQ(held->find("confirmBind")->as_string(), bind);
  EXPECT_EQ(stores_->pg().SqlValue("SELECT name FROM items WHERE id = 1", "kmcp"), "alpha") << "the held write ran";

  // Given up by the client: answered by the SDK's own timeout, gone from
  // the server, and the session still serves.
  EXPECT_NE(steps.find("slow_cancelled")->find("error"), nullptr) << json::Encode(*steps.find("slow_cancelled"));
  EXPECT_EQ(json::Encode(*steps.find("sleepers_after_cancel")), R"({"result":0})");
  EXPECT_EQ(json::Encode(*steps.find("ping")), R"({"result":{}})");
  // An unknown tool is a protocol error, invalid params in JSON-RPC, and not a tool result with
  // isError set.
  EXPECT_EQ(json::Encode(*steps.find("unknown_tool")->find("error")->find("code")), "-32602");
  EXPECT_NE(text("read_again").find("\"alpha\""), std::string::npos);
  EXPECT_EQ(json::Encode(*s.find("exit")), R"({"code":0,"signal":null})") << "did not end with its input";

  // The desktop application: the status shows the MCP server active, the
  // held write is listed, and the user's approval runs it.
  HttpClient c(backend.port());
  HttpResponse status = c.Get("/api/ai/mcp-status");
  EXPECT_NE(status.body.find(R"("active":true)"), std::string::npos) << status.body;
  HttpResponse pending = c.Get("/api/ai/mcp-pending");
  ASSERT_EQ(pending.status, 200);
  auto list = json::ParseWhole(pending.body);
  ASSERT_TRUE(list.ok()) << pending.body;
  const Value* entries = list->find("pending");
  ASSERT_TRUE(entries != nullptr && entries->is_array()) << pending.body;
  // Other held writes may be listed too, as the bypass test uses the same home with writes
  // enabled, so the entry is looked up by its digest. The pointer stays valid while `list` lives.
  const Value* found = nullptr;
  for (const Value& e : entries->as_array()) {
    if (e.find("confirm_bind")->as_string() == bind) found = &e;
  }
  ASSERT_NE(found, nullptr) << pending.body;
  const Value& w = *found;
  EXPECT_EQ(w.find("source")->as_string(), "mcp");
  EXPECT_EQ(w.find("connection_id")->as_string(), "pg");
  EXPECT_EQ(w.find("kind")->as_string(), "sql");
  EXPECT_EQ(w.find("statement")->as_string(), update);
  EXPECT_EQ(w.find("confirm_bind")->as_string(), bind);

  // A changed statement is refused; the one shown runs.
  std::string confirm = R"({"connectionId":"pg","database":"","kind":"sql","sql":"UPDATE items SET name = 'other' WHERE id = 1","confirmBind":")" +
                        bind + R"("})";
  // Sends the original digest with another statement. This must come before the approval:
  // afterwards the entry is gone and a refusal would prove nothing about the digest. That the next
  // request succeeds shows a refused attempt leaves the write pending.
  HttpResponse refused = c.Post("/api/ai/agent/confirm", confirm);
  EXPECT_EQ(refused.status, 400) << refused.body;
  confirm = R"({"connectionId":"pg","database":"","kind":"sql","sql":")" + update + R"(","confirmBind":")" + bind + R"("})";
  HttpResponse approved = c.Post("/api/ai/agent/confirm", confirm);
  EXPECT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(stores_->pg().SqlValue("SELECT name FROM items WHERE id = 1", "kmcp"), "sdk");
  std::string after = c.Get("/api/ai/mcp-pending").body;
  EXPECT_EQ(after.find(bind), std::string::npos) << "an approved write is no longer pending: " << after;

  // Puts back the row for the next test's snapshot check. The checks since the approval are
  // EXPECTs, so a failing one does not return before this line.
  EXPECT_EQ(stores_->pg().Sql("UPDATE items SET name = 'alpha' WHERE id = 1", nullptr, "kmcp"), 0);
}

// The process and the store's query both end when the client closes its
// end in the middle of a call.
TEST_F(MCPClients, ClientClosingMidCallEndsTheProcessAndTheQuery) {
  MCPProcess p(stores_->roHome());
  p.Initialize();
  // Send and not Ask, because the answer would not come for two minutes. The raw string needs the
  // delimiter j, since the SQL contains )" and would end a plain one there.
  ASSERT_TRUE(p.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"kelvra_execute_query",)"
                     R"j("arguments":{"connection_id":"pg","sql":"SELECT pg_sleep(120)"}}})j"));
  // The counting query contains the pattern itself and so leaves out its own session. PostgreSQL
  // keeps showing the last query of an idle session, so a count of 0 means more than that the
  // query stopped.
  const std::string running =
      "SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(120)%' AND pid <> pg_backend_pid()";
  // Closing before the query runs would show nothing about ending it.
  ASSERT_TRUE(WaitUntil([&] { return stores_->pg().SqlValue(running) == "1"; })) << "the query never started";
  p.CloseInput();
  // Ten seconds is far below the 120 of the sleep, so an exit in time cannot come from waiting the
  // query out.
  EXPECT_EQ(p.Wait(std::chrono::seconds(10)), 0) << "did not end with its input";
  EXPECT_TRUE(WaitUntil([&] { return stores_->pg().SqlValue(running) == "0"; })) << "the query outlived the process";
}

// A single process gets every message, so each answer also shows that the error before it did not
// end the session.
TEST_F(MCPClients, ProtocolErrorsAndTheMessageCap) {
  MCPProcess p(stores_->roHome());
  // Sent before initialize: a line that cannot be parsed is answered even then. Only the start is
  // compared, because the rest of the message is left open.
  EXPECT_EQ(json::Encode(p.Ask("{oops")).rfind(R"({"error":{"code":-32700,)", 0), 0u);
  p.Initialize();
  EXPECT_EQ(json::Encode(p.Ask(R"({"jsonrpc":"2.0","id":2,"method":"prompts/list"})")),
            R"({"error":{"code":-32601,"message":"Method not found: prompts/list"},"id":2,"jsonrpc":"2.0"})");
  // The padding alone is 4 << 20, or 4194304 bytes, exactly the cap, and the JSON around it takes
  // the message over.
  std::string big = R"({"jsonrpc":"2.0","id":3,"method":"ping","params":{"pad":")" + std::string(4 << 20, 'x') + "\"}}";
  // The id in the answer is null although the message had 3. The server has to keep reading past
  // the cap, since Ask reads nothing until the whole line is written.
  EXPECT_EQ(json::Encode(p.Ask(big)),
            R"({"error":{"code":-32600,"message":"Invalid Request: message longer than 4194304 bytes"},"id":null,"jsonrpc":"2.0"})");
  // Shows that the rest of the long line was dropped and the next line is read as a message of its
  // own.
  EXPECT_EQ(json::Encode(p.Ask(R"({"jsonrpc":"2.0","id":4,"method":"ping"})")), R"({"id":4,"jsonrpc":"2.0","result":{}})");
  p.CloseInput();
  EXPECT_EQ(p.Wait(std::chrono::seconds(10)), 0);
}

// One process, two calls, the whitelist changed between them: the second
// call sees the change.
TEST_F(MCPClients, PolicyAndConnectionsAreReadForEveryCall) {
  // Works on a copy, because the files are rewritten below and the other tests rely on the shared
  // home staying as it is.
  const std::string home = stores_->dir() + "/reread";
  ASSERT_EQ(RunShell("mkdir -p " + ShellQuote(home + "/.kelvra") + " && cp " +
                     ShellQuote(stores_->roHome() + "/.kelvra/connections.json") + " " +
                     ShellQuote(stores_->roHome() + "/.kelvra/mcp.json") + " " + ShellQuote(home + "/.kelvra/")),
            0);
  MCPProcess p(home);
  p.Initialize();
  // A new id for each call: a client does not reuse one within a session,
  // and the server may still count a call whose answer is out as running.
  int next_id = 0;
  auto list = [&next_id] {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(++next_id) +
           R"(,"method":"tools/call","params":{"name":"kelvra_list_connections"}})";
  };
  // Failures come back as text, so the empty string expected at the end can only mean an empty
  // list.
  auto ids = [](const Value& answer) {
    const Value* r = answer.find("result");
    const Value* c = r != nullptr ? r->find("content") : nullptr;
    if (c == nullptr || !c->is_array() || c->as_array().empty()) return "no result: " + json::Encode(answer);
    auto v = json::ParseWhole(c->as_array()[0].find("text")->as_string());
    return v.ok() ? names(*v->find("connections"), "id") : std::string("not JSON");
  };
  EXPECT_EQ(ids(p.Ask(list())), "pg,my,lite,rd");
  // The limits and allow_dangerous are left out this time, and the policy still loads.
  ASSERT_TRUE(WriteTextFile(home + "/.kelvra/mcp.json", R"({"allowed_connection_ids":["lite"],"mode":"read_only"})", 0600));
  EXPECT_EQ(ids(p.Ask(list())), "lite");
  // "lite" is still whitelisted, but an id without a saved connection is not listed.
  ASSERT_TRUE(WriteTextFile(home + "/.kelvra/connections.json", "[]", 0600));
  EXPECT_EQ(ids(p.Ask(list())), "");
}

TEST_F(MCPClients, InstallProbeFindsTheExecutableBesideKelvra) {
  KelvraServer backend;
  // The short PATH is there so that the executable is found by its place beside kelvra and not
  // through a PATH the developer has set.
  ASSERT_TRUE(backend.Start({{"PATH", "/usr/bin:/bin"}})) << backend.error();
  HttpClient c(backend.port());
  HttpResponse r = c.Get("/api/ai/mcp-install");
  ASSERT_EQ(r.status, 200);
  std::string exe = KelvraBinary();
  // For /b/kelvra this gives /b/kelvra-mcp, the path the probe has to report.
  std::string beside = exe.substr(0, exe.rfind('/')) + "/kelvra-mcp";
  EXPECT_NE(r.body.find(R"("goBinaryFound":true,"goBinaryPath":")" + beside + "\""), std::string::npos) << r.body;
}

}  // namespace
}  // namespace kelvra::testing
