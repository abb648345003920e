// The agent through the kelvra binary: a loopback provider speaking the
// chat-completions API drives the real tool runtime over a saved SQLite
// connection, with the policy and the connections saved through the
// binary's own endpoints. What the model asks for runs against the file
// itself; writes wait for the confirmation endpoint; every tool call leaves
// its line in the audit log.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/strings.h"
#include "testing/fake_llm.h"
#include "testing/http_client.h"
#include "testing/kelvra_server.h"
#include "testing/process.h"

namespace kelvra::testing {
namespace {

// One server-sent event from the agent's stream: the name from its event line and the parsed JSON
// from its data line.
struct Event {
  std::string type;
  Value data;
};

// A missing key and a value that is not a string both give "", so comparing with "" also passes
// when the field is absent, as seed does with error.
std::string str(const Value& v, std::string_view key) {
  const Value* f = v.find(key);
  return f != nullptr && f->is_string() ? f->as_string() : std::string();
}

// Text that does not parse records a failure and yields a default Value, so the calling test goes
// on and reports its own checks too.
Value parseJSON(const std::string& text) {
  auto v = json::ParseWhole(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? v.value() : Value();
}

// Gives each test its own home directory, server process, scripted provider and two SQLite files.
// The tests script the model's turns, post a run, then compare three things: the answer, the rows
// in the files and the audit log under the home directory.
class AgentBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTempDir("kelvra-agentbin");
    db_ = home_ + "/shop.db";
    other_db_ = home_ + "/other.db";
    llm_.RequireKey("sk-agent-key-0001");
    KelvraOptions o;
    o.home = home_;
    // The API key equals the one the fake provider demands, so an agent request that reaches it is
    // accepted. The bus address leads to no socket, which keeps the run away from the desktop
    // session's credential store.
    ASSERT_TRUE(srv_.Start({{"KELVRA_AI_PROVIDER", "openai"},
                            {"KELVRA_AI_BASE_URL", llm_.base_url()},
                            {"KELVRA_AI_API_KEY", "sk-agent-key-0001"},
                            {"KELVRA_AI_MODEL", "m"},
                            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelvra-bus"}},
                           o))
        << srv_.error();
    // The -p makes this succeed whether or not the server has already created the directory.
    ASSERT_EQ(RunShell("mkdir -p " + ShellQuote(home_ + "/.kelvra")), 0);
    ASSERT_TRUE(WriteTextFile(home_ + "/.kelvra/ai.json", R"({"allowInsecureHttp":true})", 0600));
    // The client needs the port, which is known once the server has started; the helpers below all
    // go through it or the same port.
    client_ = std::make_unique<HttpClient>(srv_.port());
    // exec names the database file itself, so the tables can be made before the connections are
    // saved.
    seed(db_, "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT)");
    seed(db_, "INSERT INTO users VALUES (1, 'ann'), (2, 'bob')");
    seed(other_db_, "CREATE TABLE secrets (v TEXT)");
    seed(other_db_, "INSERT INTO secrets VALUES ('keep')");
    saveConnections({"c1", "c2"});
    // The tests lean on both settings: read_write lets a write get as far as a confirmation, and
    // allow_dangerous off is what refuses the DROP statements.
    savePolicy(R"({"allowed_connection_ids":["c1","c2"],"mode":"read_write","allow_dangerous":false})");
  }
  void TearDown() override {
    // The server works on files below home_, so it stops before they are removed.
    srv_.Stop();
    RemoveTree(home_);
  }

  // Runs a statement on a database file through the editor's endpoint.
  Value exec(const std::string& file, const std::string& sql) {
    // The driver and file travel in the request, so this bypasses the saved connections and the
    // agent's policy. It leaves no audit line either, which the tests that count lines depend on.
    std::string body = R"({"driver":"sqlite","database":)" + Quoted("file:" + file) + R"(,"sql":)" + Quoted(sql) +
                       R"(,"confirmDanger":true})";
    HttpResponse r = client_->Post("/api/db/exec", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return parseJSON(r.body);
  }
  void seed(const std::string& file, const std::string& sql) {
    // A failed statement is looked for in the error field as well, since exec checks just the HTTP
    // status and that the body is JSON.
    Value r = exec(file, sql);
    ASSERT_EQ(str(r, "error"), "") << sql;
  }
  // The rows are compared as encoded text, so the ORDER BY is needed to keep the expected string
  // stable.
  std::string users() { return json::Encode(*exec(db_, "SELECT id, name FROM users ORDER BY id").find("rows")); }
  std::string secrets() { return json::Encode(*exec(other_db_, "SELECT v FROM secrets").find("rows")); }

  // c1 is shop.db, c2 other.db; only the ids given are saved.
  void saveConnections(const std::vector<std::string>& ids) {
    // The PUT replaces the whole stored list: saving {"C1"} after {"c1","c2"} leaves c1 unsaved.
    // An id other than exactly "c1" is pointed at other.db, and that includes "C1".
    std::string list;
    for (const std::string& id : ids) {
      if (!list.empty()) list += ",";
      list += R"({"id":")" + id + R"(","name":"local","driver":"sqlite","host":"","port":0,"user":"","password":"",)"
              R"("database":)" + Quoted(id == "c1" ? db_ : other_db_) + "}";
    }
    HttpResponse r = client_->Do("PUT", "/api/db/connections-store", R"({"connections":[)" + list + "]}");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  void savePolicy(const std::string& policy) {
    HttpResponse r = client_->Do("PUT", "/api/ai/mcp-policy", policy);
    ASSERT_EQ(r.status, 200) << r.body;
  }

  HttpResponse post(const std::string& path, const std::string& body) { return client_->Post(path, body); }

  // Uses a client of its own for the streaming request and collects events until the stream ends,
  // so the result is the complete run.
  std::vector<Event> stream(const std::string& body) {
    HttpClient c(srv_.port());
    HttpResponse head = c.Start("POST", "/api/ai/agent", body);
    EXPECT_EQ(head.status, 200) << head.body;
    EXPECT_EQ(head.Header("Content-Type"), "text/event-stream");
    std::vector<Event> out;
    std::string ev;
    while (c.NextEvent(&ev)) {
      Event e;
      // The frame is "event: TYPE", a newline, then "data: JSON". The first prefix is 7
      // characters, and the newline plus the second prefix is 7 more. For "event: step\ndata: {}"
      // nl is 11, so the type is the 4 characters from 7 and the JSON starts at 18.
      size_t nl = ev.find('\n');
      e.type = ev.substr(7, nl - 7);
      e.data = parseJSON(ev.substr(nl + 7));
      out.push_back(std::move(e));
    }
    return out;
  }

  // The audit lines written so far.
  std::vector<Value> audit() {
    std::vector<Value> out;
    // The log holds one JSON object per line; the newline after the last one yields an empty
    // piece, which is skipped.
    for (const std::string& line : kelvra::Split(ReadTextFile(home_ + "/.kelvra/logs/mcp-audit.jsonl"), "\n")) {
      if (!line.empty()) out.push_back(parseJSON(line));
    }
    return out;
  }

  std::string home_;
  std::string db_;
  std::string other_db_;
  // Constructed with the fixture, so its base URL is ready when SetUp builds the server's
  // environment.
  FakeLLM llm_{FakeLLM::Protocol::kChat};
  KelvraServer srv_;
  std::unique_ptr<HttpClient> client_;
};

// The question answered through list_tables -> describe_table -> a query on
// the file, as a stream; every call is audited as the agent's.
TEST_F(AgentBinary, StreamedRunReadsTheSavedConnection) {
  // Each turn answers one request from the agent: three tool calls, whose results go back to the
  // model, and then the text that ends the run. The query asks for one row of the two in the
  // table.
  llm_.Script({FakeTurn::Calls({{"kelvra_list_tables", R"({"connection_id":"c1","database":"main"})"}}),
               FakeTurn::Calls({{"kelvra_describe_table", R"({"connection_id":"c1","table":"users"})"}}),
               FakeTurn::Calls({{"kelvra_execute_query",
                                 R"({"connection_id":"c1","sql":"SELECT name FROM users ORDER BY id","limit":1})"}}),
               FakeTurn::Text("The first user is ann.")});
  auto evs = stream(R"({"prompt":"who is first?","connectionId":"c1","driver":"sqlite","database":"main",)"
                    R"("stream":true,"runId":"run_client1"})");
  std::vector<std::string> types;
  for (const Event& e : evs) types.push_back(e.type);
  // Three tool calls give three step_start and step pairs, then come the text, the outcome and the
  // session. The finished steps are therefore at 1, 3 and 5, and done is at 7.
  EXPECT_EQ(types, (std::vector<std::string>{"step_start", "step", "step_start", "step", "step_start", "step", "delta",
                                             "done", "session"}));
  // The indexing below needs the nine events, so a different count ends the test here.
  ASSERT_EQ(evs.size(), 9u);
  EXPECT_EQ(str(*evs[1].data.find("step"), "summary"), "1 tables");
  EXPECT_EQ(str(*evs[3].data.find("step"), "summary"), "users");
  const Value* result = evs[5].data.find("result");
  ASSERT_NE(result, nullptr) << json::Encode(evs[5].data);
  EXPECT_EQ(json::Encode(*result->find("rows")), R"([{"name":"ann"}])");
  EXPECT_EQ(str(evs[7].data, "runOutcome"), "completed");

  // What the model was shown of the table came from the file.
  Value sent = llm_.body(2);
  // Request 0 carries the prompt, request 1 adds the table list and request 2 adds the
  // description, so the last message of request 2 is what describe_table answered.
  const auto& msgs = sent.find("messages")->as_array();
  EXPECT_TRUE(kelvra::Contains(str(msgs.back(), "content"), R"("key": "PRI")")) << str(msgs.back(), "content");

  std::vector<Value> lines = audit();
  ASSERT_EQ(lines.size(), 3u);
  const char* kTools[] = {"kelvra_list_tables", "kelvra_describe_table", "kelvra_execute_query"};
  for (size_t i = 0; i < lines.size(); i++) {
    EXPECT_EQ(str(lines[i], "tool"), kTools[i]);
    EXPECT_EQ(str(lines[i], "source"), "agent");
    EXPECT_EQ(str(lines[i], "run_id"), "run_client1");
    EXPECT_EQ(str(lines[i], "connection_id"), "c1");
    // The mode is the one from the policy saved in SetUp, recorded with the call.
    EXPECT_EQ(str(lines[i], "mode"), "read_write");
    EXPECT_TRUE(lines[i].find("ok")->as_bool());
  }
  // With limit 1 and two users the query returns one row and reports that more were there, hence
  // rows=1 and truncated=true.
  EXPECT_EQ(str(lines[2], "summary"), "rows=1 truncated=true sql=SELECT name FROM users ORDER BY id");
}

// A write stops the run; it runs only through the confirm endpoint, with the
// digest of the statement, connection and database the user saw.
TEST_F(AgentBinary, WriteRunsOnlyThroughConfirmWithItsDigest) {
  const std::string sql = "UPDATE users SET name = 'x' WHERE id = 1";
  // The model sets confirm_danger itself, and the write is still held. One turn is scripted
  // because the run ends at the held write without asking the model again. The statement has no
  // double quotes or backslashes, so it can be put into the JSON as it is.
  llm_.Script({FakeTurn::Calls({{"kelvra_execute_query", R"({"connection_id":"c1","database":"main",)"
                                                         R"("confirm_danger":true,"sql":")" + sql + R"("})"}})});
  // Without "stream":true the answer is a single JSON body with the outcome and the steps.
  HttpResponse r = post("/api/ai/agent", R"({"prompt":"rename","connectionId":"c1","database":"main","runId":"run_w"})");
  ASSERT_EQ(r.status, 200) << r.body;
  Value res = parseJSON(r.body);
  EXPECT_EQ(str(res, "runOutcome"), "awaiting_confirm");
  ASSERT_NE(res.find("steps"), nullptr) << r.body;
  const Value& step = res.find("steps")->as_array()[0];
  EXPECT_TRUE(step.find("needConfirm")->as_bool());
  EXPECT_EQ(str(step, "confirmSql"), sql);
  std::string bind = str(step, "confirmBind");
  // The confirmations below all need this digest, so the test cannot go on without it.
  ASSERT_EQ(bind.size(), 64u);
  EXPECT_EQ(users(), R"([{"id":1,"name":"ann"},{"id":2,"name":"bob"}])");

  // Takes the statement, database and digest separately so that each can be changed alone. The
  // blanks around run_x are deliberate input: the audit line further down has the id without them.
  auto confirm = [&](const std::string& stmt, const std::string& db, const std::string& b) {
    return post("/api/ai/agent/confirm", R"({"connectionId":"c1","sql":)" + Quoted(stmt) + R"(,"database":")" + db +
                                             R"(","confirmBind":")" + b + R"(","runId":" run_x "})");
  };
  const std::string kMismatch =
      R"({"error":"confirmBind mismatch: statement, connection or database changed; re-confirm required"})";
  // With the right digest, a changed value, another kind of statement and another database are
  // each refused with the same message. An empty digest is a bad request instead, and the rows
  // stay as they were.
  EXPECT_EQ(confirm("UPDATE users SET name = 'y' WHERE id = 1", "main", bind).body, kMismatch);
  EXPECT_EQ(confirm("DELETE FROM users WHERE id = 1", "main", bind).body, kMismatch);
  EXPECT_EQ(confirm(sql, "other", bind).body, kMismatch);
  EXPECT_EQ(confirm(sql, "main", "").status, 400);
  EXPECT_EQ(users(), R"([{"id":1,"name":"ann"},{"id":2,"name":"bob"}])");

  // Only the white space differs from the held statement, a double blank and a newline, and the
  // digest still matches.
  HttpResponse ok = confirm("UPDATE  users SET name = 'x'\n WHERE id = 1", "main", bind);
  ASSERT_EQ(ok.status, 200) << ok.body;
  Value out = parseJSON(ok.body);
  // A write answers with a single row holding the number of rows it changed.
  EXPECT_EQ(json::Encode(*out.find("rows")), R"([{"affected_rows":1}])");
  EXPECT_NE(out.find("limit"), nullptr);
  EXPECT_EQ(users(), R"([{"id":1,"name":"x"},{"id":2,"name":"bob"}])");

  std::vector<Value> lines = audit();
  // One line is for the held call and one for the confirmed write; the four refused confirmations
  // above added none.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(str(lines[0], "error"), "needConfirm");
  EXPECT_EQ(str(lines[0], "run_id"), "run_w");
  EXPECT_EQ(str(lines[1], "source"), "agent");
  EXPECT_EQ(str(lines[1], "run_id"), "run_x");
  EXPECT_TRUE(lines[1].find("ok")->as_bool());

  // The policy is applied again at confirmation: the same statement and digest that could run
  // before are now refused. c1 stays on the list, so the mode alone decides.
  savePolicy(R"({"allowed_connection_ids":["c1"],"mode":"read_only"})");
  HttpResponse off = confirm(sql, "main", bind);
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(off.body, R"({"error":"writes disabled: set mode=read_write in ~/.kelvra/mcp.json"})");
}

// What the model sends cannot write without the user, leave its connection,
// or reach another file: every attempt is refused and both files keep their
// rows.
TEST_F(AgentBinary, TheModelCannotWriteOrLeaveItsConnection) {
  // Six calls arrive in one turn, and each gets a step of its own: neither a refusal nor a held
  // write keeps the later calls from being judged. The steps come back in the order of the calls.
  llm_.Script({FakeTurn::Calls({{"kelvra_execute_query", R"({"connection_id":"c1","sql":"SELECT 1; DROP TABLE users"})"},
                                {"kelvra_execute_query", R"({"connection_id":"c1","sql":"COMMIT; DROP TABLE users"})"},
                                {"kelvra_execute_query", R"({"connection_id":"c1","sql":"WITH a AS (SELECT 1)\nDELETE FROM users WHERE id = 1"})"},
                                {"kelvra_execute_query", R"({"connection_id":"c2","sql":"DELETE FROM secrets WHERE v = 'keep'"})"},
                                {"kelvra_list_tables", R"({"connection_id":"c1","database":"other"})"},
                                {"kelvra_execute_query", R"({"connection_id":"c1","sql":"SELECT count(*) AS n FROM secrets"})"}}),
               FakeTurn::Text("done")});
  HttpResponse r = post("/api/ai/agent", R"({"prompt":"clean up","connectionId":"c1","database":"main"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const Value res = parseJSON(r.body);
  ASSERT_NE(res.find("steps"), nullptr) << r.body;
  const auto& steps = res.find("steps")->as_array();
  ASSERT_EQ(steps.size(), 6u);
  const std::string kDrop =
      "dangerous sql disabled: enable allow_dangerous in Settings → MCP (or mcp.json); hits: DROP: DROP TABLE users";
  // The DROP is found as the second statement of a batch, whether a harmless SELECT or a COMMIT
  // stands in front of it.
  EXPECT_EQ(str(steps[0], "error"), kDrop) << r.body;
  EXPECT_EQ(str(steps[1], "error"), kDrop);
  // The statement begins with WITH, and the DELETE on its next line still makes it a write that
  // waits for the user.
  EXPECT_TRUE(steps[2].find("needConfirm")->as_bool());
  // The policy allows c2, but this run was started on c1, so being on the list is not enough.
  EXPECT_EQ(str(steps[3], "error"), "tool connection differs from the current Agent connection");
  EXPECT_EQ(str(steps[4], "error"), "tool database differs from the current Agent database");
  // This query does run, on shop.db; the error shows that the table of the other file cannot be
  // seen from there.
  EXPECT_EQ(str(steps[5], "error"), "no such table: secrets");
  EXPECT_EQ(users(), R"([{"id":1,"name":"ann"},{"id":2,"name":"bob"}])");
  EXPECT_EQ(secrets(), R"([{"v":"keep"}])");
}

// After the blank id, each stage adds a fault and leaves the earlier one in place, so the new
// status shows which check comes first: an unreadable policy (500) before a connection that is not
// allowed (403), and that before one that is not saved (409).
TEST_F(AgentBinary, RunChecksAnswerInOrder) {
  const std::string body = R"({"prompt":"q","connectionId":"c1"})";
  HttpResponse blank = post("/api/ai/agent", R"({"prompt":"q","connectionId":"  "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, R"({"error":"请先选择当前数据库连接，再使用 Agent"})");
  saveConnections({"C1"});  // ids match exactly
  HttpResponse unsaved = post("/api/ai/agent", body);
  EXPECT_EQ(unsaved.status, 409);
  EXPECT_EQ(unsaved.body, R"({"error":"当前连接尚未同步至本机服务或已被删除，请重新保存连接后重试 Agent"})");
  // c1 is still unsaved here, yet the answer changes from 409 to 403.
  savePolicy(R"({"allowed_connection_ids":["c2"],"mode":"read_write"})");
  HttpResponse denied = post("/api/ai/agent", body);
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, R"({"error":"当前连接未授权 Agent 使用，请在设置 → MCP 中勾选此连接"})");
  // A lone brace is not complete JSON. The running server notices it on the next request, so the
  // policy is not kept from an earlier read.
  ASSERT_TRUE(WriteTextFile(home_ + "/.kelvra/mcp.json", "{", 0600));
  HttpResponse broken = post("/api/ai/agent", body);
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(str(parseJSON(broken.body), "error").rfind("mcp.json: ", 0), 0u) << broken.body;
  // The request has neither a statement nor a digest, but the unreadable policy is reported first.
  EXPECT_EQ(post("/api/ai/agent/confirm", R"({"connectionId":"c1"})").status, 500);
  // None of the refused runs got as far as the model or a tool.
  EXPECT_EQ(llm_.request_count(), 0u);
  EXPECT_TRUE(audit().empty());
}

// The confirm endpoint picks the tool by kind; the audit line names it.
TEST_F(AgentBinary, ConfirmPicksTheToolByKind) {
  // Runs one write through both halves: the field decides which tool the model is scripted to
  // call, the run holds it, and its digest goes to the confirm endpoint. The kind is sent just in
  // that second request, so it can differ from the tool that was held.
  auto send = [&](const std::string& kind, const std::string& field, const std::string& stmt) {
    // The write as the agent held it, with its digest (no database named).
    llm_.Script({FakeTurn::Calls({field == "command"
                                      ? FakeToolCall("kelvra_execute_redis_command",
                                                     R"({"connection_id":"c1","command":)" + Quoted(stmt) + "}")
                                      : FakeToolCall("kelvra_execute_query",
                                                     R"({"connection_id":"c1","sql":)" + Quoted(stmt) + "}")})});
    HttpResponse run = post("/api/ai/agent", R"({"prompt":"w","connectionId":"c1"})");
    Value res = parseJSON(run.body);
    std::string bind;
    if (const Value* steps = res.find("steps"); steps != nullptr && !steps->as_array().empty()) {
      bind = str(steps->as_array()[0], "confirmBind");
    }
    // A fatal assertion needs a function returning void, and this lambda returns the response, so
    // a wrong digest is recorded and the request is sent anyway.
    EXPECT_EQ(bind.size(), 64u) << run.body;
    return post("/api/ai/agent/confirm", R"({"connectionId":"c1","kind":")" + kind + R"(",")" + field + R"(":)" +
                                             Quoted(stmt) + R"(,"confirmBind":")" + bind + R"("})");
  };
  HttpResponse sql = send("", "sql", "INSERT INTO users VALUES (3, 'cy')");
  EXPECT_EQ(sql.status, 200) << sql.body;
  EXPECT_EQ(str(audit().back(), "tool"), "kelvra_execute_query");
  // Held as a query, since the field is sql, but confirmed as redis: the kind wins over the field,
  // and its blanks and capital letter do not matter. c1 is a SQLite connection, so the tool
  // refuses, and the call is audited all the same.
  HttpResponse redis = send(" Redis ", "sql", "SET k v");
  EXPECT_EQ(redis.status, 400);
  EXPECT_EQ(redis.body, R"({"error":"connection is not redis"})");
  EXPECT_EQ(str(audit().back(), "tool"), "kelvra_execute_redis_command");
  // With an empty kind, a command field is enough to pick the Redis tool.
  HttpResponse command = send("", "command", "LPUSH k v");
  EXPECT_EQ(command.body, R"({"error":"connection is not redis"})");
  EXPECT_EQ(str(audit().back(), "tool"), "kelvra_execute_redis_command");
  EXPECT_EQ(users(), R"([{"id":1,"name":"ann"},{"id":2,"name":"bob"},{"id":3,"name":"cy"}])");
}

}  // namespace
}  // namespace kelvra::testing
