// The AI endpoints over HTTP: the service's own server, router and handlers
// on a loopback port, a loopback provider speaking the chat-completions API,
// and the fake tool runtime standing in for the runtime over saved
// connections.

#include "server/handlers_ai.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ai/config.h"
#include "ai/keystore.h"
#include "ai/session.h"
#include "aitools/connections.h"
#include "core/files.h"
#include "core/json.h"
#include "httpstores/http_client.h"
#include "server/http_server.h"
#include "server/router.h"
#include "server/services.h"
#include "testing/assert_ok.h"
#include "testing/fake_llm.h"
#include "testing/fake_tool_runtime.h"
#include "testing/http_client.h"
#include "testing/process.h"

namespace kelvra::server {
namespace {

using testing::FakeLLM;
using testing::FakeTurn;

// One server-sent event: the name from its "event:" line and the JSON from its "data:" line.
struct Event {
  std::string type;
  Value data;
};

// Arguments shared by several scripted calls; reusing the exact text is what makes them count as
// repeats of one call.
const std::string kList = R"({"connection_id":"c1","database":"main"})";

// Each test gets its own home directory, key file, fake provider, fake tools and running server. A
// request travels over loopback to server_, through router_ into the handlers, and from there to
// llm_ or tools_, whose records the tests then inspect. Tests may change tools_ and the settings
// files between requests, since the handlers read them afresh for each one.
class AIEndpoints : public ::testing::Test {
 protected:
  // Runs once, ahead of the first test in the suite, so the HTTP client library is set up before
  // this fixture starts a server thread.
  static void SetUpTestSuite() { httpstores::InitHttpClients(); }

  // The order matters. The home directory and key store must exist before useProvider and
  // saveConnection write to them, and services_ must be filled in before RegisterRoutes, which
  // leaves out routes whose service is missing.
  void SetUp() override {
    home_ = testing::MakeTempDir("kelvra-aihttp");
    keys_ = ai::NewFileKeyStore(home_);
    env_.home = home_;
    env_.keys = keys_.get();
    env_.http = http_.get();
    tools_.AddTable("users", {{"id", "INTEGER"}, {"name", "TEXT"}}, {R"({"id":1,"name":"ann"})"});
    useProvider(R"("provider":"openai")");
    saveConnection("c1");
    services_.ai = &env_;
    services_.new_tool_runtime = tools_.Factory();
    RegisterRoutes(router_, services_);
    ServerOptions o;
    // Port 0 lets the system choose a free port; the helpers ask server_->port() for the actual
    // one.
    o.addr = "127.0.0.1:0";
    auto s = HttpServer::Listen(o, [this](Request& req, ResponseWriter& w) { router_.Serve(req, w); });
    ASSERT_OK(s);
    server_ = std::move(s).value();
    // Serve occupies its thread until Stop is called, so it cannot run on the test's own thread.
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }

  // Stop comes first, because join waits for Serve to return, and destroying a thread that was
  // never joined would end the process. The home directory goes last, once the server no longer
  // writes to it.
  void TearDown() override {
    server_->Stop();
    thread_.join();
    testing::RemoveTree(home_);
  }

  // The saved connections hold only `id` (none when empty).
  void saveConnection(const std::string& id) {
    // The whole list is replaced, so saving "C1" also removes an earlier "c1".
    std::vector<aitools::SavedConnection> list;
    if (!id.empty()) {
      aitools::SavedConnection c;
      c.ID = id;
      c.Name = "local";
      c.Driver = "sqlite";
      list.push_back(c);
    }
    ASSERT_OK(aitools::SaveConnections(home_, list));
  }

  // Settings pointing at the fake provider, with `extra` fields.
  void useProvider(const std::string& extra) {
    // A comma follows `extra` directly, so it must hold at least one field: "provider":"stub"
    // gives {"provider":"stub","baseURL":...}.
    std::string cfg = "{" + extra + R"(,"baseURL":")" + llm_.base_url() + R"(","model":"m","allowInsecureHttp":true})";
    ASSERT_OK(EnsurePrivateDir(home_ + "/.kelvra"));
    ASSERT_OK(WritePrivateFile(home_ + "/.kelvra/ai.json", cfg));
    // The key goes to the key store and not into ai.json, which is how the service itself keeps
    // them apart.
    ASSERT_OK(keys_->Store("sk-test-key-0001"));
  }

  testing::HttpResponse post(const std::string& path, const std::string& body, const testing::Headers& h = {}) {
    return testing::Fetch(server_->port(), "POST", path, body, h);
  }
  testing::HttpResponse get(const std::string& path) { return testing::Fetch(server_->port(), "GET", path); }

  // Posts and reads the whole event stream.
  std::vector<Event> stream(const std::string& path, const std::string& body, testing::Headers h = {}) {
    testing::HttpClient c(server_->port());
    auto head = c.Start("POST", path, body, h);
    EXPECT_EQ(head.status, 200) << head.body;
    EXPECT_EQ(head.Header("Content-Type"), "text/event-stream");
    EXPECT_EQ(head.Header("Cache-Control"), "no-cache");
    std::vector<Event> out;
    std::string ev;
    while (c.NextEvent(&ev)) out.push_back(parse(ev));
    return out;
  }

  // Splits one event at its first newline. In "event: step\ndata: {...}" the newline is at 11, so
  // the type is the 4 characters from 7 and the JSON starts at 11 + 7 = 18, past "data: ".
  static Event parse(const std::string& ev) {
    Event e;
    size_t nl = ev.find('\n');
    e.type = ev.substr(7, nl - 7);
    EXPECT_EQ(ev.substr(0, 7), "event: ");
    EXPECT_EQ(ev.substr(nl + 1, 6), "data: ");
    auto v = json::ParseWhole(ev.substr(nl + 7));
    EXPECT_TRUE(v.ok()) << ev;
    if (v.ok()) e.data = v.value();
    // The payload repeats the event name in its own "type", and the two must agree.
    EXPECT_EQ(e.data.find("type")->as_string(), e.type);
    return e;
  }

  static std::vector<std::string> types(const std::vector<Event>& evs) {
    std::vector<std::string> out;
    for (const auto& e : evs) out.push_back(e.type);
    return out;
  }

  // Missing and non-string fields both give "", so a lookup that finds nothing fails the
  // comparison instead of dereferencing null.
  static std::string str(const Value& v, std::string_view key) {
    const Value* f = v.find(key);
    return f != nullptr && f->is_string() ? f->as_string() : std::string();
  }

  static Value body(const testing::HttpResponse& r) {
    auto v = json::ParseWhole(r.body);
    EXPECT_TRUE(v.ok()) << r.body;
    return v.ok() ? v.value() : Value();
  }

  std::string home_;
  // Created with the fixture object, so the raw pointer to it is ready when SetUp fills env_.
  std::unique_ptr<httpstores::HttpClient> http_ = httpstores::NewCurlHttpClient();
  std::unique_ptr<ai::KeyStore> keys_;
  // Holds plain pointers to keys_ and http_, which are declared earlier and therefore destroyed
  // later.
  ai::Environment env_;
  FakeLLM llm_{FakeLLM::Protocol::kChat};
  testing::FakeToolBackend tools_;
  // The routes refer to this object and do not copy it, so it has to stay in place while the
  // server runs.
  Services services_;
  Router router_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

// The question answered through list_tables -> describe_table -> a query, as
// a stream, then stored as a session.
TEST_F(AIEndpoints, StreamedRunAnswersAndIsStored) {
  // Makes the provider insist on the key that useProvider stored, which shows that it travels from
  // the key store into the request.
  llm_.RequireKey("sk-test-key-0001");
  llm_.Script({FakeTurn::Calls({{"kelvra_list_tables", kList}}),
               FakeTurn::Calls({{"kelvra_describe_table", R"({"connection_id":"c1","table":"users"})"}}),
               FakeTurn::Calls({{"kelvra_execute_query", R"({"connection_id":"c1","sql":"SELECT * FROM users"})"}}),
               FakeTurn::Text("One user: ann. 这是一个足够长的答案，用来分成两段增量文本发给客户端。")});
  auto evs = stream("/api/ai/agent",
                    R"({"prompt":"who is there?","connectionId":"c1","driver":"sqlite","database":"main","stream":true,"runId":"run_client1"})");
  // Three tool calls give a step_start and a step each, the long answer is cut into two deltas,
  // and done and session close the stream: 6 + 2 + 2 = 10 events.
  EXPECT_EQ(types(evs), (std::vector<std::string>{"step_start", "step", "step_start", "step", "step_start", "step",
                                                  "delta", "delta", "done", "session"}));
  // An ASSERT, because the fixed indexes below would read past the end of a shorter list.
  ASSERT_EQ(evs.size(), 10u);
  EXPECT_EQ(evs[0].data.find("step")->find("pending")->as_bool(), true);
  EXPECT_EQ(str(evs[0].data, "runId"), "run_client1");
  // Event 5 is the result of the third call, the query, and the fake table holds one row.
  EXPECT_EQ(evs[5].data.find("result")->find("rowCount")->as_int(), 1);
  const Value& done = evs[8].data;
  EXPECT_EQ(str(done, "runOutcome"), "completed");
  EXPECT_EQ(done.find("steps")->as_array().size(), 3u);
  // Rounds count provider turns, so three tool calls and the answer make 4. The budget of 8
  // applies because the request names no maxRounds.
  EXPECT_EQ(done.find("rounds")->as_int(), 4);
  EXPECT_EQ(done.find("stepsBudget")->as_int(), 8);
  const Value& session = evs[9].data;
  // The session event carries the new session's id in its "content" field.
  std::string id = str(session, "content");
  EXPECT_EQ(id, str(done, "sessionId"));
  EXPECT_EQ(str(session, "runId"), "run_client1");
  EXPECT_EQ(str(session, "runOutcome"), "completed");
  EXPECT_EQ(session.find("rounds")->as_int(), 4);

  auto stored = get("/api/ai/sessions/" + id);
  ASSERT_EQ(stored.status, 200) << stored.body;
  Value s = body(stored);
  EXPECT_EQ(str(s, "title"), "who is there?");
  EXPECT_EQ(str(s, "status"), "completed");
  EXPECT_EQ(s.find("runs")->as_array().size(), 1u);
  auto list = get("/api/ai/sessions");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(str(body(list).find("sessions")->as_array()[0], "id"), id);
  // The source set by runAgentHTTP and the client's own run id must reach the tools unchanged.
  for (const auto& c : tools_.calls()) {
    EXPECT_EQ(c.source, "agent");
    EXPECT_EQ(c.run_id, "run_client1");
  }
}

// A write stops the run awaiting confirmation; it runs only through the
// confirm endpoint, with the digest of what the user saw.
TEST_F(AIEndpoints, WriteRunsOnlyThroughConfirmWithItsDigest) {
  std::string sql = "UPDATE users SET name = 'x' WHERE id = 1";
  // The model itself claims confirm_danger here, and the write must be held all the same.
  llm_.Script({FakeTurn::Calls({{"kelvra_execute_query",
                                 R"({"connection_id":"c1","database":"main","confirm_danger":true,"sql":")" + sql + R"("})"}})});
  auto r = post("/api/ai/agent", R"({"prompt":"rename","connectionId":"c1","database":"main"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  Value res = body(r);
  EXPECT_EQ(str(res, "runOutcome"), "awaiting_confirm");
  EXPECT_EQ(res.find("resumable")->as_bool(), true);
  EXPECT_EQ(res.find("trajectory"), nullptr);
  // The raw text is searched as well, since the parsed lookup above sees only the top level.
  EXPECT_EQ(r.body.find("trajectory"), std::string::npos);
  const Value& step = res.find("steps")->as_array()[0];
  EXPECT_EQ(step.find("needConfirm")->as_bool(), true);
  EXPECT_EQ(str(step, "confirmSql"), sql);
  std::string bind = str(step, "confirmBind");
  EXPECT_EQ(bind.size(), 64u);
  EXPECT_TRUE(tools_.writes().empty());
  // One provider request means the run stopped at the held write and did not hand a result back to
  // the model.
  EXPECT_EQ(llm_.request_count(), 1u);

  // Posts a confirmation with a chosen statement, database and digest. The blanks around run_x are
  // deliberate: the handler trims them, as the check on the recorded run id shows.
  auto confirm = [&](const std::string& stmt, const std::string& db, const std::string& b) {
    return post("/api/ai/agent/confirm", R"({"connectionId":"c1","sql":)" + testing::Quoted(stmt) +
                                             R"(,"database":")" + db + R"(","confirmBind":")" + b +
                                             R"(","runId":" run_x "})");
  };
  const std::string kMismatch =
      R"({"error":"confirmBind mismatch: statement, connection or database changed; re-confirm required"})";
  // Each attempt changes one thing against what the digest covers: the statement, then the
  // database, then the digest itself. None of them may write.
  EXPECT_EQ(confirm("UPDATE users SET name = 'y' WHERE id = 1", "main", bind).body, kMismatch);
  EXPECT_EQ(confirm(sql, "other", bind).body, kMismatch);
  EXPECT_EQ(confirm(sql, "main", "").status, 400);
  EXPECT_TRUE(tools_.writes().empty());

  // The doubled space and the line break sit outside the quoted text and do not change the digest,
  // so the statement still matches.
  auto ok = confirm("UPDATE  users SET name = 'x'\n WHERE id = 1", "main", bind);
  ASSERT_EQ(ok.status, 200) << ok.body;
  Value out = body(ok);
  EXPECT_EQ(out.find("rowCount")->as_int(), 0);
  EXPECT_NE(out.find("limit"), nullptr);
  ASSERT_EQ(tools_.writes().size(), 1u);
  auto last = tools_.calls().back();
  EXPECT_EQ(last.tool, "kelvra_execute_query");
  EXPECT_EQ(last.source, "agent");
  EXPECT_EQ(last.run_id, "run_x");
  EXPECT_TRUE(last.allow_confirmed_write);
  EXPECT_EQ(last.bound_connection, "");
  EXPECT_EQ(last.args.find("confirm_danger")->as_bool(), true);

  // The digest is still the right one; the refusal comes from the write setting, which the handler
  // tests first.
  tools_.writes_enabled = false;
  EXPECT_EQ(confirm(sql, "main", bind).body, R"({"error":"writes disabled: set mode=read_write in ~/.kelvra/mcp.json"})");
  EXPECT_EQ(confirm(sql, "main", bind).status, 403);
}

TEST_F(AIEndpoints, ConfirmPicksTheToolByKind) {
  // Completes the given fields into a request with a matching digest. It is inserted at size - 1,
  // just before the closing brace, and computed with an empty database because the body names
  // none.
  auto send = [&](const std::string& fields) {
    std::string b = "{" + fields + R"(,"connectionId":"c1"})";
    Value v = json::ParseWhole(b).value();
    std::string stmt = str(v, "sql").empty() ? str(v, "command") : str(v, "sql");
    b.insert(b.size() - 1, R"(,"confirmBind":")" + testing::FakeToolBackend::Digest("c1", "", stmt) + "\"");
    return post("/api/ai/agent/confirm", b);
  };
  // With no kind and no command the text goes to the query tool, even though it reads like a Redis
  // command. Naming the kind sends the same text to the Redis tool as its "command", and a command
  // without any kind selects that tool too.
  ASSERT_EQ(send(R"("kind":"","sql":"SET k v")").status, 200);
  EXPECT_EQ(tools_.calls().back().tool, "kelvra_execute_query");
  ASSERT_EQ(send(R"("kind":" Redis ","sql":"SET k v")").status, 200);
  EXPECT_EQ(tools_.calls().back().tool, "kelvra_execute_redis_command");
  EXPECT_EQ(str(tools_.calls().back().args, "command"), "SET k v");
  ASSERT_EQ(send(R"("command":"DEL k")").status, 200);
  EXPECT_EQ(tools_.calls().back().tool, "kelvra_execute_redis_command");
}

TEST_F(AIEndpoints, StreamShowsTheRefusedFourthRepeat) {
  // Four identical calls, then an answer. Three of them run and the fourth is refused before it
  // reaches the tools.
  std::vector<FakeTurn> turns(4, FakeTurn::Calls({{"kelvra_list_tables", kList}}));
  turns.push_back(FakeTurn::Text("ok"));
  llm_.Script(turns);
  // The body has no stream flag; the Accept header alone asks for the stream.
  auto evs = stream("/api/ai/agent", R"({"prompt":"t","connectionId":"c1"})", {{"Accept", "text/event-stream"}});
  EXPECT_EQ(types(evs), (std::vector<std::string>{"step_start", "step", "step_start", "step", "step_start", "step",
                                                  "step", "delta", "done", "session"}));
  // The refused call shows as a single step with no step_start before it, which puts it at index
  // 6, after three pairs.
  ASSERT_GE(evs.size(), 7u);
  EXPECT_EQ(str(*evs[6].data.find("step"), "error"), "repeated tool call rejected (same args)");
  EXPECT_EQ(tools_.calls().size(), 3u);
}

// The faults are piled up instead of being cleared: the connection is unsaved, then also not
// allowed, then the policy is also broken. Each new answer shows that its check comes before the
// ones already failing.
TEST_F(AIEndpoints, RunChecksAnswerInOrder) {
  const std::string body = R"({"prompt":"q","connectionId":"c1"})";
  EXPECT_EQ(post("/api/ai/agent", "").body, R"({"error":"EOF"})");
  auto blank = post("/api/ai/agent", R"({"prompt":"q","connectionId":"  "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, R"({"error":"请先选择当前数据库连接，再使用 Agent"})");
  saveConnection("C1");  // ids match exactly
  auto unsaved = post("/api/ai/agent", body);
  EXPECT_EQ(unsaved.status, 409);
  EXPECT_EQ(unsaved.body, R"({"error":"当前连接尚未同步至本机服务或已被删除，请重新保存连接后重试 Agent"})");
  tools_.whitelisted = false;
  auto denied = post("/api/ai/agent", body);
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, R"({"error":"当前连接未授权 Agent 使用，请在设置 → MCP 中勾选此连接"})");
  tools_.policy_error = "mcp.json: invalid JSON";
  auto broken = post("/api/ai/agent", body);
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, R"({"error":"mcp.json: invalid JSON"})");
  // The confirm endpoint builds its runtime before it looks at the digest, so a body with neither
  // digest nor statement still gets the policy's 500.
  EXPECT_EQ(post("/api/ai/agent/confirm", R"({"connectionId":"c1"})").status, 500);
  // Clears the earlier faults, so that the provider is the only thing left to fail.
  tools_.policy_error.clear();
  tools_.whitelisted = true;
  saveConnection("c1");
  useProvider(R"("provider":"stub")");
  auto stub = post("/api/ai/agent", body);
  EXPECT_EQ(stub.status, 400);
  // The local string named body hides the fixture's helper, hence this->body.
  EXPECT_EQ(str(this->body(stub), "error"),
            "Agent 需要真实 LLM：请在设置中配置 DeepSeek / OpenAI / Anthropic 等（stub 仅支持 Ask 生成）");
  // None of the refused runs may have reached the provider.
  EXPECT_EQ(llm_.request_count(), 0u);
}

TEST_F(AIEndpoints, RunErrorsInJSONAndInTheStream) {
  // One failing turn for each of the two runs below, the JSON one and the streamed one.
  llm_.Script({FakeTurn::Raw(500, R"({"error":{"message":"boom"}})"), FakeTurn::Raw(500, R"({"error":{"message":"boom"}})")});
  auto r = post("/api/ai/agent", R"({"prompt":"q","connectionId":"c1"})");
  EXPECT_EQ(r.status, 502);
  Value v = body(r);
  EXPECT_EQ(str(v, "error"), "AI 服务 HTTP 500: boom");
  EXPECT_EQ(str(v, "runOutcome"), "failed");
  // The round that failed counts too.
  EXPECT_EQ(v.find("rounds")->as_int(), 1);
  EXPECT_TRUE(v.find("steps")->is_array());
  // A search from position 0 that returns 0 is a prefix test. The request sent no run id, so the
  // service made one up.
  EXPECT_EQ(str(v, "runId").rfind("run_", 0), 0u);
  std::string sid = str(v, "sessionId");
  // A failed run is stored as well, under the session id given with the error.
  EXPECT_EQ(str(body(get("/api/ai/sessions/" + sid)), "status"), "failed");

  auto evs = stream("/api/ai/agent", R"({"prompt":"q","connectionId":"c1","stream":true})");
  // The stream helper still expects status 200, since the headers precede the run; the failure
  // shows only in the events. The second of them carries the message and has no steps.
  EXPECT_EQ(types(evs), (std::vector<std::string>{"error", "error"}));
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(str(evs[0].data, "runOutcome"), "failed");
  EXPECT_EQ(str(evs[1].data, "error"), "AI 服务 HTTP 500: boom");
  EXPECT_EQ(str(evs[1].data, "runOutcome"), "failed");
  EXPECT_EQ(evs[1].data.find("steps"), nullptr);
}

TEST_F(AIEndpoints, ContinueUsesTheStoredConversation) {
  llm_.Script({FakeTurn::Text("first answer"), FakeTurn::Text("second answer")});
  Value first = body(post("/api/ai/agent", R"({"prompt":"first question","connectionId":"c1"})"));
  std::string sid = str(first, "sessionId");
  // The body {} names no connection, yet the answer is 404 and not 400: the session is loaded
  // before the connection is checked.
  EXPECT_EQ(post("/api/ai/sessions/sess_missing/continue", "{}").status, 404);
  EXPECT_EQ(post("/api/ai/sessions/sess_missing/continue", "{}").body, R"({"error":"session not found"})");
  // The session exists here, so the 400 can come only from the malformed body.
  EXPECT_EQ(post("/api/ai/sessions/" + sid + "/continue", "[").status, 400);
  auto r = post("/api/ai/sessions/" + sid + "/continue", R"({"prompt":"and then?","connectionId":"c1","maxRounds":0})");
  ASSERT_EQ(r.status, 200) << r.body;
  Value v = body(r);
  // The maxRounds of 0 sent above was replaced by the continue endpoint's default of 12.
  EXPECT_EQ(v.find("stepsBudget")->as_int(), 12);
  EXPECT_EQ(str(v, "sessionId"), sid);
  // Requests are counted from 0, so this is the second one. The stored question comes before the
  // new prompt in its messages, which shows that the earlier conversation was sent along.
  Value sent = llm_.body(1);
  const auto& msgs = sent.find("messages")->as_array();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(str(msgs[1], "content"), "first question");
  EXPECT_EQ(str(msgs[2], "content"), "and then?");
  Value stored = body(get("/api/ai/sessions/" + sid));
  EXPECT_EQ(str(stored, "title"), "first question");
  // Both runs belong to one session, which keeps the title taken from the first question.
  EXPECT_EQ(stored.find("runs")->as_array().size(), 2u);

  // The agent endpoint continues from a session id when no prior is sent.
  llm_.Script({FakeTurn::Text("third")});
  ASSERT_EQ(post("/api/ai/agent", R"({"connectionId":"c1","continue":true,"sessionId":")" + sid + R"("})").status, 200);
  // The body carried no prompt, so the three messages must come from the stored conversation. The
  // last index is used because earlier runs have made requests of their own.
  Value third = llm_.body(llm_.request_count() - 1);
  EXPECT_EQ(third.find("messages")->as_array().size(), 3u);
}

// A client that goes away stops the run: the provider call in flight is
// aborted and the session records the cancellation.
TEST_F(AIEndpoints, ClientGoneCancelsTheRun) {
  // The second turn never answers, which leaves the run waiting inside a provider call when the
  // client goes away.
  llm_.Script({FakeTurn::Calls({{"kelvra_list_tables", kList}}), FakeTurn::Silent()});
  std::string sid;
  {
    testing::HttpClient c(server_->port());
    auto head = c.Start("POST", "/api/ai/agent", R"({"prompt":"q","connectionId":"c1","stream":true,"sessionId":"sess_gone"})");
    ASSERT_EQ(head.status, 200);
    std::string ev;
    // Reads the step_start and the step of the first call, so one tool call is complete before the
    // client leaves.
    ASSERT_TRUE(c.NextEvent(&ev));
    ASSERT_TRUE(c.NextEvent(&ev));
    EXPECT_EQ(parse(ev).type, "step");
    // Closing before the second request arrives would cancel the run between calls and not test
    // the aborted one.
    ASSERT_TRUE(llm_.http().WaitForRequests(2));
    c.Close();
  }
  EXPECT_TRUE(llm_.http().WaitForClientsGone(1));
  // The server thread saves the session some time after the client has closed, so the status is
  // polled.
  EXPECT_TRUE(testing::WaitUntil([&] {
    auto s = ai::LoadSession(home_, "sess_gone");
    return s.ok() && s->Status == "cancelled";
  }));
  auto s = ai::LoadSession(home_, "sess_gone");
  ASSERT_OK(s);
  // A cancelled run is marked resumable, so its session can be continued later.
  EXPECT_TRUE(s->Runs.back().Resumable);
}

TEST_F(AIEndpoints, SettingsEndpoints) {
  auto g = get("/api/ai/config");
  ASSERT_EQ(g.status, 200);
  // The whole body is compared: the fields come out in alphabetical order, not in the order the
  // handler sets them, and the key appears only masked.
  EXPECT_EQ(g.body, R"({"allowInsecureHttp":true,"apiKey":"sk-***","authStyle":"","baseURL":")" + llm_.base_url() +
                        R"(","hasKey":true,"model":"m","protocol":"","provider":"openai"})");
  EXPECT_EQ(post("/api/ai/config", R"({"provider":5})").status, 400);
  // An empty key keeps the one in effect.
  auto p = post("/api/ai/config", R"({"provider":"anthropic","baseURL":"https://a.example/v1","model":"c"})");
  ASSERT_EQ(p.status, 200);
  EXPECT_EQ(p.body, R"({"ok":true})");
  // Provider and URL changed, but the stored key did not, and the next line checks that it was not
  // copied into the settings file.
  EXPECT_EQ(keys_->Lookup().value(), "sk-test-key-0001");
  EXPECT_EQ(ReadFile(home_ + "/.kelvra/ai.json").value().find("sk-test"), std::string::npos);
  ASSERT_EQ(post("/api/ai/config", R"({"provider":"anthropic","apiKey":"abcdef"})").status, 200);
  Value v = body(get("/api/ai/config"));
  // A short key such as "abcdef" is masked completely, without the "sk-" start seen above.
  EXPECT_EQ(str(v, "apiKey"), "***");
  EXPECT_EQ(str(v, "provider"), "anthropic");
}

TEST_F(AIEndpoints, ChatAndGenerate) {
  // The first reply holds a fenced SQL block, which comes back a second time on its own in the
  // "sql" field.
  llm_.Script({FakeTurn::Text("Use:\n```sql\nSELECT 2\n```"), FakeTurn::Raw(401, R"({"error":{"message":"bad key"}})")});
  auto r = post("/api/ai/chat", R"({"action":"ask","prompt":"x"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"content":"Use:\n```sql\nSELECT 2\n```","sql":"SELECT 2"})");
  auto e = post("/api/ai/chat", R"({"action":"ask","prompt":"x"})");
  // The provider's 401 becomes a 502, so the client does not take it for a refusal by this
  // service; the original code stays in the message.
  EXPECT_EQ(e.status, 502);
  EXPECT_EQ(e.body, R"({"error":"AI 服务 HTTP 401: bad key"})");
  EXPECT_EQ(post("/api/ai/chat", "nope").status, 400);
  useProvider(R"("provider":"stub")");
  // The body asks for "explain", but the generate route replaces the action, and the stub answers
  // with generated SQL without calling the fake provider.
  auto g = post("/api/ai/generate", R"({"action":"explain","prompt":"top users"})");
  ASSERT_EQ(g.status, 200);
  EXPECT_EQ(str(body(g), "content").rfind("已根据「top users」生成 SQL", 0), 0u) << g.body;
}

TEST_F(AIEndpoints, SessionEndpoints) {
  // Nothing has been saved yet and the list is []. After the last session is deleted, at the end
  // of this test, it is null, so a client must accept both.
  EXPECT_EQ(get("/api/ai/sessions").body, R"({"sessions":[]})");
  EXPECT_EQ(get("/api/ai/sessions/sess_nope").status, 404);
  // An id that would leave the sessions directory (the path's %5C is a
  // backslash) is refused.
  auto bad = get("/api/ai/sessions/..%5Cx");
  // A refused id counts as an error other than "not found", hence 500 and not 404.
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, R"({"error":"invalid session id"})");
  ai::Session s;
  s.ID = "sess_one";
  s.Status = "idle";
  // Saved straight into the home directory, so the handlers are tested on a session that no run
  // produced.
  ASSERT_OK(ai::SaveSession(home_, &s));
  EXPECT_EQ(get("/api/ai/sessions/sess_one").status, 200);
  // The second pass deletes a session that is already gone and must answer just like the first.
  for (int i = 0; i < 2; ++i) {
    auto d = testing::Fetch(server_->port(), "DELETE", "/api/ai/sessions/sess_one");
    EXPECT_EQ(d.status, 200);
    EXPECT_EQ(d.body, R"({"ok":true})");
  }
  EXPECT_EQ(get("/api/ai/sessions").body, R"({"sessions":null})");
}

}  // namespace
}  // namespace kelvra::server
