/*
 * Exercises the agent loop end to end: a scripted fake model is reached through a RemoteProvider
 * over HTTP, and a fake tool backend answers the calls. A test scripts the model's turns first,
 * then calls the fixture's run(), which leaves the events in events_ and the result in res_. The
 * checks compare these with the request bodies the model received and the calls the backend
 * recorded. Two plain tests cover the system prompt builder and the tool result helpers directly,
 * without a model.
 */
#include "ai/agent.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "ai/harness.h"
#include "ai/remote.h"
#include "core/json.h"
#include "core/strings.h"
#include "httpstores/http_client.h"
#include "testing/assert_ok.h"
#include "testing/fake_llm.h"
#include "testing/fake_tool_runtime.h"

namespace kelvra::ai {
namespace {

using testing::FakeLLM;
using testing::FakeToolBackend;
using testing::FakeToolCall;
using testing::FakeTurn;

// Names the same connection as request(), since a call that names another one is turned into a
// failed step.
const std::string kListArgs = R"({"connection_id":"c1","database":"main"})";

// Gives the provider the name of the protocol the fake speaks, so both ends agree. The return
// after the switch covers a value outside the enum.
std::string protocolName(FakeLLM::Protocol p) {
  switch (p) {
    case FakeLLM::Protocol::kChat:
      return "openai-chat";
    case FakeLLM::Protocol::kResponses:
      return "openai-responses";
    case FakeLLM::Protocol::kAnthropic:
      return "anthropic";
  }
  return "";
}

// Fixture with two tables, users with two rows and orders with none, which is where "2 tables" and
// "rows=2" come from. GoogleTest builds a new fixture for each test, so tables, scripts and
// recorded calls do not carry over. Within one test, run() clears events_ but passes res_ in as
// the previous run left it.
class AgentTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first fixture is built, and so before the http_ member creates
  // its client.
  static void SetUpTestSuite() { httpstores::InitHttpClients(); }

  void SetUp() override {
    tools_.AddTable("users", {{"id", "INTEGER"}, {"name", "TEXT"}},
                    {R"({"id":1,"name":"ann"})", R"({"id":2,"name":"bo"})"});
    tools_.AddTable("orders", {{"id", "INTEGER"}, {"user_id", "INTEGER"}}, {});
  }

  // Runs the agent against the fake provider speaking `p`, with the events
  // collected.
  Status run(FakeLLM& llm, AgentReq req, Context* ctx = nullptr) {
    RemoteProvider provider(http_.get(), "label", llm.base_url(), "sk-test", "m", protocolName(llm.protocol()), "",
                            true);
    auto rt = tools_.Factory()();
    EXPECT_OK(rt);
    // The fixture owns the runtime because runAgent gets a bare pointer; a second run() replaces
    // it.
    runtime_ = std::move(rt).value();
    events_.clear();
    AgentSink sink = [this](const AgentEvent& ev) {
      events_.push_back(ev);
      // Called inside the sink, while the run is still going, so a test can act between two steps,
      // for instance cancel the context.
      if (on_event_) on_event_(ev);
    };
    // Without a context of its own a test gets the fixture's background one, which no test
    // cancels.
    return runAgent(ctx ? *ctx : *ctx_, &provider, runtime_.get(), sink, req, &res_);
  }

  // A request bound to connection c1 and database main. MaxRounds stays unset, so these runs get
  // the default budget of 8 rounds.
  static AgentReq request(std::string prompt) {
    AgentReq r;
    r.Prompt = std::move(prompt);
    r.ConnectionID = "c1";
    r.Driver = "sqlite";
    r.Database = "main";
    return r;
  }

  // Reduces the events to their types, so that a test can compare the whole order in one
  // assertion.
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.Type);
    return out;
  }

  // Every text the request sent to the model (message contents, tool results).
  static std::string sentText(const FakeLLM& llm, size_t i) { return llm.requests()[i].body; }

  std::unique_ptr<httpstores::HttpClient> http_ = httpstores::NewCurlHttpClient();
  std::shared_ptr<Context> ctx_ = Context::Background();
  FakeToolBackend tools_;
  std::unique_ptr<ToolRuntime> runtime_;
  std::vector<AgentEvent> events_;
  // Optional hook, empty unless a test sets it; it sees an event after that event has been
  // recorded.
  std::function<void(const AgentEvent&)> on_event_;
  AgentRes res_;
};

// Repeats the same flow for each protocol, so the result and the events must not depend on which
// one the provider speaks.
class AgentFlowTest : public AgentTest, public ::testing::WithParamInterface<FakeLLM::Protocol> {};

// The question answered through list_tables, describe_table and a query, in
// each protocol: what goes to the model, what the user is shown.
TEST_P(AgentFlowTest, AnswersThroughListDescribeQuery) {
  FakeLLM llm(GetParam());
  // Three turns with one call each and a text turn without calls, which ends the run: 4 rounds, 3
  // steps.
  llm.Script({
      FakeTurn::Calls({{"kelvra_list_tables", kListArgs, "t1"}}, "Let me look."),
      FakeTurn::Calls({{"kelvra_describe_table", R"({"connection_id":"c1","table":"users"})", "t2"}}),
      FakeTurn::Calls({{"kelvra_execute_query", R"({"connection_id":"c1","sql":"SELECT id, name FROM users"})", "t3"}}),
      FakeTurn::Text("There are 2 users.\n```sql\nSELECT count(*) FROM users;\n```"),
  });
  ASSERT_OK(run(llm, request("How many users?")));

  EXPECT_EQ(res_.Outcome, "completed");
  EXPECT_EQ(res_.Rounds, 4);
  EXPECT_EQ(res_.StepsBudget, 8);
  // Taken from the fenced sql block of the final answer, not from the query that ran; the executed
  // statement is found in the step's Result.
  EXPECT_EQ(res_.SQL, "SELECT count(*) FROM users;");
  EXPECT_EQ(res_.Content, "There are 2 users.\n```sql\nSELECT count(*) FROM users;\n```");
  EXPECT_FALSE(res_.Resumable);
  ASSERT_EQ(res_.Steps.size(), 3u);
  EXPECT_EQ(res_.Steps[0].Summary, "2 tables");
  EXPECT_EQ(res_.Steps[1].Summary, "users");
  EXPECT_EQ(res_.Steps[2].Summary, "rows=2");
  for (const auto& s : res_.Steps) EXPECT_TRUE(s.OK) << s.Tool << ": " << s.Error;
  ASSERT_TRUE(res_.Steps[2].Result.has_value());
  EXPECT_EQ(res_.Steps[2].Result->Columns, (std::vector<std::string>{"id", "name"}));
  EXPECT_EQ(res_.Steps[2].Result->RowCount, 2);
  EXPECT_EQ(res_.Steps[2].Result->SQL, "SELECT id, name FROM users");
  EXPECT_EQ(res_.Steps[2].Result->Tool, "kelvra_execute_query");
  EXPECT_TRUE(StartsWith(res_.RunID, "run_")) << res_.RunID;
  EXPECT_TRUE(StartsWith(res_.SessionID, "sess_")) << res_.SessionID;

  std::vector<std::string> want = {"step_start", "step", "step_start", "step", "step_start", "step"};
  size_t deltas = 0;
  // The deltas start at index 6, after three start and finish pairs. The answer is longer than 36
  // characters but not than 72, so it goes out in two pieces.
  for (size_t i = want.size(); i < events_.size() && events_[i].Type == "delta"; ++i) ++deltas;
  EXPECT_EQ(deltas, 2u);  // 59 characters
  for (size_t i = 0; i < deltas; ++i) want.push_back("delta");
  want.push_back("done");
  EXPECT_EQ(types(), want);
  // Index 0 announces the first call before it has run, and index 5 is the finished third call,
  // which therefore carries the rows.
  EXPECT_TRUE(events_[0].Step->Pending);
  EXPECT_EQ(events_[0].Step->Tool, "kelvra_list_tables");
  EXPECT_EQ(events_[0].RunID, res_.RunID);
  EXPECT_FALSE(events_[5].Step->Pending);
  ASSERT_TRUE(events_[5].Result.has_value());
  EXPECT_EQ(events_[5].Result->RowCount, 2);
  const AgentEvent& done = events_.back();
  EXPECT_EQ(done.Outcome, "completed");
  EXPECT_EQ(done.Steps.size(), 3u);
  EXPECT_EQ(done.Rounds, 4);
  EXPECT_EQ(done.SQL, "SELECT count(*) FROM users;");
  EXPECT_EQ(done.SessionID, res_.SessionID);
  EXPECT_EQ(done.StepsBudget, 8);

  // The runtime was bound to the request's connection, under the run's id,
  // with the model's own confirmations ignored.
  auto calls = tools_.calls();
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.run_id, res_.RunID);
    EXPECT_EQ(c.bound_connection, "c1");
    EXPECT_TRUE(c.reject_caller_confirm);
  }

  // The model saw the system prompt with the bound connection, the tools, and
  // every tool result answering its call.
  ASSERT_EQ(llm.request_count(), 4u);
  std::string first = sentText(llm, 0);
  EXPECT_NE(first.find("当前会话绑定连接 id: c1（sqlite），数据库: main。"), std::string::npos);
  // The Redis tool is offered to the model although this connection is sqlite.
  EXPECT_NE(first.find("kelvra_execute_redis_command"), std::string::npos);
  Value second = llm.body(1);
  // Body 1 is the request of the second round, the first that can hold a tool result. The
  // protocols name the link to the call differently, but it must carry the id t1 that the model
  // gave.
  std::string encoded = json::Encode(second);
  switch (GetParam()) {
    case FakeLLM::Protocol::kChat:
      EXPECT_NE(encoded.find(R"("tool_call_id":"t1")"), std::string::npos) << encoded;
      EXPECT_NE(encoded.find(R"("role":"tool")"), std::string::npos);
      break;
    case FakeLLM::Protocol::kResponses:
      EXPECT_NE(encoded.find(R"("call_id":"t1")"), std::string::npos) << encoded;
      EXPECT_NE(encoded.find(R"("type":"function_call_output")"), std::string::npos);
      break;
    case FakeLLM::Protocol::kAnthropic:
      EXPECT_NE(encoded.find(R"("tool_use_id":"t1")"), std::string::npos) << encoded;
      EXPECT_NE(encoded.find(R"("type":"tool_result")"), std::string::npos);
      break;
  }
  EXPECT_NE(encoded.find("users"), std::string::npos);
  // The final answer is not part of the conversation kept for the session.
  // system, user, 3 x (assistant, tool), the checkpoint before round 3.
  ASSERT_EQ(res_.Trajectory.size(), 9u);
  // Index 0 is the system prompt and 1 the user's question. The pairs of assistant and tool
  // messages fill 2 to 7, which leaves the checkpoint at 8.
  EXPECT_EQ(res_.Trajectory[2].Content, "Let me look.");
  EXPECT_EQ(res_.Trajectory[2].ToolCalls.size(), 1u);
  EXPECT_EQ(res_.Trajectory[8].Role, "system");
}

INSTANTIATE_TEST_SUITE_P(Protocols, AgentFlowTest,
                         ::testing::Values(FakeLLM::Protocol::kChat, FakeLLM::Protocol::kResponses,
                                           FakeLLM::Protocol::kAnthropic));

// The fourth identical call (same name, arguments equal up to spacing) is
// refused without running; the first three run.
TEST_F(AgentTest, FourthRepeatedCallIsRefused) {
  FakeLLM llm(FakeLLM::Protocol::kChat);
  // Differs from the tight form in spaces and a line break alone, so both must parse to the same
  // arguments.
  std::string spaced = "{\"connection_id\":  \"c1\",\n \"database\":\"main\"}";
  std::string tight = "{\"connection_id\": \"c1\", \"database\":\"main\"}";
  // Calls a, b and c run and d is refused. Call c also has spaces around its name; if that made it
  // a different call, d would be just the third repeat and would run.
  llm.Script({FakeTurn::Calls({{"kelvra_list_tables", tight, "a"}}), FakeTurn::Calls({{"kelvra_list_tables", tight, "b"}}),
              FakeTurn::Calls({{" kelvra_list_tables ", spaced, "c"}}), FakeTurn::Calls({{"kelvra_list_tables", spaced, "d"}}),
              FakeTurn::Text("done")});
  ASSERT_OK(run(llm, request("tables?")));
  EXPECT_EQ(tools_.calls().size(), 3u);
  ASSERT_EQ(res_.Steps.size(), 4u);
  EXPECT_FALSE(res_.Steps[3].OK);
  EXPECT_EQ(res_.Steps[3].Error, "repeated tool call rejected (same args)");
  EXPECT_EQ(res_.Steps[3].Summary, "repeated tool call rejected (same args)");
  // The refused call has a "step" but no "step_start", since nothing was started for it.
  EXPECT_EQ(types(), (std::vector<std::string>{"step_start", "step", "step_start", "step", "step_start", "step", "step",
                                               "delta", "done"}));
  // The refusal answers the call, so the model sees why.
  Value last = llm.body(4);
  // Body 4 is the fifth request, sent after call d was refused.
  std::string encoded = json::Encode(last);
  // The x delimiter is needed because the text itself contains a closing parenthesis followed by a
  // quote, which would end a plain raw string early.
  EXPECT_NE(encoded.find(R"x("content":"repeated tool call rejected (same args)")x"), std::string::npos);
  EXPECT_NE(encoded.find(R"("tool_call_id":"d")"), std::string::npos);
  // Round 3 was preceded by the first checkpoint.
  EXPECT_NE(sentText(llm, 3).find("[检查点] 若已有足够信息请直接作答；避免重复相同参数的工具调用。"), std::string::npos);
  // Rounds are counted from zero here: request 2 is the third one sent and has no checkpoint yet,
  // while request 3 has.
  EXPECT_EQ(sentText(llm, 2).find("[检查点]"), std::string::npos);
}

// A write the model asks for is held: the run ends awaiting confirmation with
// the statement and its digest, makes no further round, and the model's own
// confirm_danger changes nothing.
TEST_F(AgentTest, WriteStopsAwaitingConfirmation) {
  FakeLLM llm(FakeLLM::Protocol::kAnthropic);
  std::string sql = "UPDATE users SET name = 'x' WHERE id = 1";
  // The model tries to confirm its own write in both spellings of the flag, and puts a harmless
  // second call in the same turn. The text turn after it must stay unused.
  llm.Script({FakeTurn::Calls({{"kelvra_execute_query",
                                R"({"connection_id":"c1","database":"main","confirm_danger":true,"confirmDanger":true,"sql":")" +
                                    sql + R"("})"},
                               {"kelvra_list_tables", kListArgs}}),
              FakeTurn::Text("should not be asked")});
  ASSERT_OK(run(llm, request("rename ann")));
  EXPECT_EQ(res_.Outcome, "awaiting_confirm");
  EXPECT_TRUE(res_.Resumable);
  EXPECT_EQ(res_.Content, "需要确认写操作后才能继续。");
  EXPECT_EQ(res_.Rounds, 1);
  EXPECT_EQ(llm.request_count(), 1u);
  // Holding the statement means that the backend recorded no write, even though the call itself
  // did reach it, as the next checks on its arguments show.
  EXPECT_TRUE(tools_.writes().empty());
  ASSERT_EQ(res_.Steps.size(), 2u);  // the other call of the turn still ran
  const AgentStep& w = res_.Steps[0];
  EXPECT_FALSE(w.OK);
  EXPECT_TRUE(w.NeedConfirm);
  EXPECT_EQ(w.ConfirmSQL, sql);
  // The digest covers connection, database and statement together, so the confirmation is tied to
  // exactly this write.
  EXPECT_EQ(w.ConfirmBind, FakeToolBackend::Digest("c1", "main", sql));
  EXPECT_EQ(w.Error, "write requires explicit user confirmation");
  auto calls = tools_.calls();
  ASSERT_FALSE(calls.empty());
  // The flags are removed from the arguments before the backend sees them; find gives a null
  // pointer for an absent key.
  EXPECT_EQ(calls[0].args.find("confirm_danger"), nullptr);
  EXPECT_EQ(calls[0].args.find("confirmDanger"), nullptr);
  const AgentEvent& done = events_.back();
  EXPECT_EQ(done.Type, "done");
  EXPECT_EQ(done.Outcome, "awaiting_confirm");
  EXPECT_TRUE(done.Resumable);
  EXPECT_EQ(done.StepsBudget, 8);
  EXPECT_EQ(done.Content, "需要确认写操作后才能继续。");
}

// Pieces are cut by characters, not bytes. The sample character takes 3 bytes in UTF-8, so 100 of
// them are 300 bytes and must come out as 36 + 36 + 28 characters.
TEST_F(AgentTest, FinalTextGoesOutIn36CharacterDeltas) {
  FakeLLM llm(FakeLLM::Protocol::kChat);
  std::string text;
  for (int i = 0; i < 100; ++i) text += "数";
  llm.Script({FakeTurn::Text(text)});
  ASSERT_OK(run(llm, request("q")));
  std::vector<size_t> sizes;
  std::string joined;
  for (const auto& e : events_) {
    if (e.Type != "delta") continue;
    // Bytes to characters, at 3 bytes each. A cut inside a character would still be caught by the
    // sizes or by the joined text.
    sizes.push_back(e.Delta.size() / 3);
    joined += e.Delta;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{36, 36, 28}));
  EXPECT_EQ(joined, text);
  // Empty text gives no pieces at all, rather than one empty piece.
  EXPECT_EQ(splitDeltas(""), std::vector<std::string>{});
}

// A turn with neither text nor calls still ends the run as completed; the user gets a fixed
// message instead of an empty answer.
TEST_F(AgentTest, EmptyAnswerHasAPlaceholder) {
  FakeLLM llm(FakeLLM::Protocol::kResponses);
  llm.Script({FakeTurn::Text("")});
  ASSERT_OK(run(llm, request("q")));
  EXPECT_EQ(res_.Content, "（模型未返回文本，也未调用工具）");
  EXPECT_EQ(res_.Outcome, "completed");
}

// A model that never stops calling tools spends the budget (16 at most) and
// the run says so; checkpoints come before rounds 3 and 5.
TEST_F(AgentTest, BudgetSpentEndsIncomplete) {
  FakeLLM llm(FakeLLM::Protocol::kChat);
  std::vector<FakeTurn> turns;
  // Twenty turns are more than the cap of 16, so the budget ends the run and not the script. The
  // number in the SQL makes each call different, which keeps the refusal of repeated calls out of
  // this test.
  for (int i = 0; i < 20; ++i) {
    turns.push_back(FakeTurn::Calls({{"kelvra_execute_query",
                                      R"({"connection_id":"c1","sql":"SELECT )" + std::to_string(i) + R"("})"}}));
  }
  llm.Script(turns);
  AgentReq req = request("loop");
  // Asks for more than is allowed: 50 is lowered to 16, in both Rounds and StepsBudget.
  req.MaxRounds = 50;
  ASSERT_OK(run(llm, req));
  EXPECT_EQ(res_.Outcome, "incomplete");
  EXPECT_EQ(res_.IncompleteReason, "max_steps");
  EXPECT_TRUE(res_.Resumable);
  EXPECT_EQ(res_.Rounds, 16);
  EXPECT_EQ(res_.StepsBudget, 16);
  EXPECT_EQ(res_.Content, "已达最大工具轮次（16）。可加预算继续，或缩小问题后重试。");
  EXPECT_EQ(events_.back().Type, "incomplete");
  EXPECT_EQ(events_.back().IncompleteReason, "max_steps");
  // The closing message is sent as delta text too, ahead of the final "incomplete" event.
  EXPECT_EQ(events_[events_.size() - 2].Type, "delta");
  EXPECT_EQ(llm.request_count(), 16u);
  // Request 5 is the sixth one sent. The sharper second checkpoint appears there and not yet in
  // request 4.
  EXPECT_NE(sentText(llm, 5).find("[检查点] 请尽快收尾给出结论，勿再扩大探索范围。"), std::string::npos);
  EXPECT_EQ(sentText(llm, 4).find("请尽快收尾"), std::string::npos);
}

// The first round succeeds and the second meets a 503, so the failed run still reports its one
// step, and Rounds counts the failed round as well.
TEST_F(AgentTest, ProviderFailureEndsFailed) {
  FakeLLM llm(FakeLLM::Protocol::kChat);
  llm.Script({FakeTurn::Calls({{"kelvra_list_tables", kListArgs}}),
              FakeTurn::Raw(503, R"({"error":{"message":"overloaded"}})")});
  Status st = run(llm, request("q"));
  // The text after the status code comes from the message in the provider's JSON error body.
  EXPECT_EQ(st.message(), "AI 服务 HTTP 503: overloaded");
  EXPECT_EQ(res_.Outcome, "failed");
  // Unlike a cancelled run with a finished step, a failed one cannot be resumed.
  EXPECT_FALSE(res_.Resumable);
  EXPECT_EQ(res_.Content, "");
  EXPECT_EQ(res_.Rounds, 2);
  const AgentEvent& e = events_.back();
  EXPECT_EQ(e.Type, "error");
  EXPECT_EQ(e.Error, "AI 服务 HTTP 503: overloaded");
  EXPECT_EQ(e.Outcome, "failed");
  EXPECT_EQ(e.Steps.size(), 1u);
  // The conversation so far is kept on failure, so a caller can still store it.
  EXPECT_FALSE(res_.Trajectory.empty());
}

// A client gone between rounds stops the run at the start of the next one.
TEST_F(AgentTest, CancelStopsAtTheNextRound) {
  FakeLLM llm(FakeLLM::Protocol::kChat);
  llm.Script({FakeTurn::Calls({{"kelvra_list_tables", kListArgs}}), FakeTurn::Text("never")});
  auto ctx = Context::Background();
  on_event_ = [&](const AgentEvent& e) {
    // Cancels from within the sink as soon as the first call has finished, which is before the
    // second request goes out.
    if (e.Type == "step") ctx->Cancel();
  };
  Status st = run(llm, request("q"), ctx.get());
  EXPECT_EQ(st.code(), Code::kCancelled);
  EXPECT_EQ(res_.Outcome, "cancelled");
  EXPECT_EQ(res_.Content, "已取消");
  EXPECT_TRUE(res_.Resumable);
  // The second scripted turn was not asked for, so the cancellation was noticed before the
  // provider was called again.
  EXPECT_EQ(llm.request_count(), 1u);
  EXPECT_EQ(events_.back().Type, "error");
  EXPECT_EQ(events_.back().Error, "cancelled");
  EXPECT_EQ(events_.back().Outcome, "cancelled");
}

// A client gone while the provider is thinking aborts that call; the run ends
// as cancelled, not as a provider failure.
TEST_F(AgentTest, CancelAbortsTheProviderCallInFlight) {
  FakeLLM llm(FakeLLM::Protocol::kAnthropic);
  llm.Script({FakeTurn::Silent()});
  auto ctx = Context::Background();
  // The run blocks on the provider's answer, so it needs its own thread while this one cancels.
  auto fut = std::async(std::launch::async, [&] { return run(llm, request("q"), ctx.get()); });
  // Waits until the request has arrived; an earlier cancel could stop the run before the call and
  // would not test aborting it.
  ASSERT_TRUE(llm.http().WaitForRequests(1));
  ctx->Cancel();
  // Waits for the run to end, so that res_ can be read from this thread.
  Status st = fut.get();
  EXPECT_EQ(st.code(), Code::kCancelled);
  EXPECT_EQ(res_.Outcome, "cancelled");
  EXPECT_FALSE(res_.Resumable);  // no step yet
  // The fake server must also see the connection go, which shows that the HTTP call was dropped
  // and not just ignored.
  EXPECT_TRUE(llm.http().WaitForClientsGone(1));
}

TEST_F(AgentTest, ToolFailuresBecomeFailedSteps) {
  FakeLLM llm(FakeLLM::Protocol::kChat);
  // Three bad calls in one turn: broken JSON, a connection other than the bound c1, and blank
  // arguments. Each becomes a failed step, and the model gets another round to answer.
  llm.Script({FakeTurn::Calls({{"kelvra_describe_table", "{oops"},
                               {"kelvra_describe_table", R"({"connection_id":"c2","table":"users"})"},
                               {"kelvra_describe_table", "   "}}),
              FakeTurn::Text("sorry")});
  ASSERT_OK(run(llm, request("q")));
  ASSERT_EQ(res_.Steps.size(), 3u);
  // Just the start is compared, because the parser's own detail follows the colon.
  EXPECT_EQ(res_.Steps[0].Error.rfind("invalid tool arguments JSON: ", 0), 0u) << res_.Steps[0].Error;
  EXPECT_EQ(res_.Steps[1].Error, "tool connection differs from the current Agent connection");
  // Blank arguments are read as an empty object. That names no connection, so the call then fails
  // the same check as the one for c2.
  EXPECT_EQ(res_.Steps[2].Args, "{}");
  EXPECT_EQ(res_.Steps[2].Error, "tool connection differs from the current Agent connection");
  EXPECT_EQ(res_.Outcome, "completed");
  EXPECT_NE(sentText(llm, 1).find("tool connection differs from the current Agent connection"), std::string::npos);
}

// Continuing: old system prompts are replaced by a fresh one, a tool result
// whose call is gone is dropped, the new prompt goes last.
TEST_F(AgentTest, ContinueRefreshesTheSystemPromptAndPairsTools) {
  FakeLLM llm(FakeLLM::Protocol::kChat);
  llm.Script({FakeTurn::Text("a"), FakeTurn::Text("b")});
  // Makes the fresh system prompt carry the read-only rule, which tells it apart from the old one
  // in Prior.
  tools_.writes_enabled = false;
  AgentReq req = request("and orders?");
  req.Continue = true;
  // The tool message answers a call id, "gone", that no assistant message here contains.
  req.Prior = {Message{"system", "old prompt", {}, "", ""}, Message{"user", "users?", {}, "", ""},
               Message{"tool", "orphan", {}, "gone", "kelvra_list_tables"}, Message{"assistant", "2", {}, "", ""}};
  ASSERT_OK(run(llm, req));
  Value first = llm.body(0);
  const auto& msgs = first.find("messages")->as_array();
  // Of the four prior messages "users?" and "2" survive; the fresh system prompt before them and
  // the new prompt after them make four again.
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_NE(msgs[0].find("content")->as_string().find("当前策略为只读"), std::string::npos);
  EXPECT_EQ(msgs[1].find("content")->as_string(), "users?");
  EXPECT_EQ(msgs[2].find("content")->as_string(), "2");
  EXPECT_EQ(msgs[3].find("content")->as_string(), "and orders?");

  // Continuing without a prompt is allowed when the prior conversation has a user message, and no
  // empty user message is added: system and "hi" are the whole request.
  AgentReq bare;
  bare.ConnectionID = "c1";
  bare.Continue = true;
  bare.Prior = {Message{"user", "hi", {}, "", ""}};
  ASSERT_OK(run(llm, bare));
  Value second = llm.body(1);
  const auto& m2 = second.find("messages")->as_array();
  ASSERT_EQ(m2.size(), 2u);
  EXPECT_EQ(m2[0].find("role")->as_string(), "system");
  EXPECT_EQ(m2[1].find("content")->as_string(), "hi");
}

TEST_F(AgentTest, RefusesRunsItCannotStart) {
  FakeLLM llm(FakeLLM::Protocol::kChat);
  RemoteProvider provider(http_.get(), "openai", llm.base_url(), "k", "", "", "", true);
  // Built directly on the backend rather than through the factory, since these runs end before a
  // tool is called.
  testing::FakeToolRuntime rt(&tools_);
  AgentRes res;
  EXPECT_EQ(runAgent(*ctx_, &provider, nullptr, {}, request("q"), &res).message(), "aitools runtime required");
  EXPECT_EQ(runAgent(*ctx_, nullptr, &rt, {}, request("q"), &res).message(), "tool chat LLM required");
  // U+3000 is the ideographic space, so the prompt counts as blank although it is not made of
  // ASCII spaces alone.
  EXPECT_EQ(runAgent(*ctx_, &provider, &rt, {}, request(" \u3000 "), &res).message(), "prompt required");
  // Continue does not excuse a missing prompt when Prior is empty too, as there is nothing to
  // answer.
  AgentReq cont = request("");
  cont.Continue = true;
  EXPECT_EQ(runAgent(*ctx_, &provider, &rt, {}, cont, &res).message(), "prompt required");
  EXPECT_EQ(llm.request_count(), 0u);
}

TEST(AgentSystem, WriteRuleAndBinding) {
  AgentReq req;
  // The first argument says whether writes may be requested and selects the wording of rule 2.
  // With no connection in the request the text ends after rule 6.
  std::string ro = buildAgentSystem(false, req);
  EXPECT_NE(ro.find("2. 当前策略为只读"), std::string::npos);
  EXPECT_EQ(ro.find("当前会话绑定连接"), std::string::npos);
  EXPECT_TRUE(EndsWith(ro, "6. 工具结果可能截断，注意说明。\n"));
  req.ConnectionID = "c9";
  std::string rw = buildAgentSystem(true, req);
  EXPECT_NE(rw.find("2. 当前允许申请写操作"), std::string::npos);
  // Without a driver and a database the binding line gives just the id, with no empty brackets or
  // database part.
  EXPECT_TRUE(EndsWith(rw, "\n\n当前会话绑定连接 id: c9。\n")) << rw;
}

TEST(ToolResults, SummariesAndRows) {
  auto v = [](std::string_view s) { return json::ParseWhole(s).value(); };
  // One case per kind of summary. In the last two there is nothing to count: a "tables" value that
  // is not an array falls back to the JSON text on one line, and a bare string is shown without
  // its quotes.
  const struct {
    std::string_view tool, result, want;
  } kCases[] = {
      {"kelvra_list_tables", R"({"tables":["a","b","c"]})", "3 tables"},
      {"kelvra_list_databases", R"({"databases":[]})", "0 databases"},
      {"kelvra_list_connections", R"({"connections":[{}]})", "1 connections"},
      {"kelvra_describe_table", R"({"table":"users","columns":[]})", "users"},
      {"kelvra_get_schema_context", R"({"schema":"abcd"})", "schema 4 chars"},
      {"kelvra_execute_query", R"({"rowCount":7})", "rows=7"},
      {"kelvra_execute_redis_command", R"({"rowCount":1})", "rows=1"},
      {"kelvra_list_tables", R"({"tables":"odd"})", "{ \"tables\": \"odd\" }"},
      {"other", R"("plain")", "plain"},
  };
  for (const auto& c : kCases) EXPECT_EQ(summarizeToolResult(c.tool, v(c.result)), c.want) << c.result;

  // 250 row objects followed by the number 5, well past the 200 rows that are kept.
  std::string rows = "[";
  for (int i = 0; i < 250; ++i) rows += std::string(i ? "," : "") + R"({"n":)" + std::to_string(i) + "}";
  rows += ",5]";
  auto q = extractQueryResult("kelvra_execute_query", v(R"({"sql":"SELECT n"})"),
                              v(R"({"columns":["n",3],"rows":)" + rows + "}"));
  ASSERT_TRUE(q.has_value());
  // A column name that is not a string is turned into text, so 3 becomes "3".
  EXPECT_EQ(q->Columns, (std::vector<std::string>{"n", "3"}));
  EXPECT_EQ(q->Rows.size(), 200u);
  // The result gives no rowCount, so the count is that of the kept rows, 200 and not 250.
  EXPECT_EQ(q->RowCount, 200);
  EXPECT_EQ(q->SQL, "SELECT n");
  auto r = extractQueryResult("kelvra_execute_redis_command", v(R"({"command":"GET k"})"),
                              v(R"({"columns":["value"],"rows":[],"rowCount":9})"));
  ASSERT_TRUE(r.has_value());
  // A rowCount in the result wins over the number of rows: 9, although the list is empty. The
  // statement comes from "command" here, not from "sql".
  EXPECT_EQ(r->RowCount, 9);
  EXPECT_EQ(r->SQL, "GET k");
  // With neither columns nor rows there is no table to show, so the result is absent rather than
  // empty.
  EXPECT_FALSE(extractQueryResult("kelvra_execute_query", v("{}"), v(R"({"ok":true})")).has_value());
}

// A long result reaches the model cut at 12000 bytes.
TEST_F(AgentTest, LongToolResultsAreCut) {
  std::vector<std::string> rows;
  // A row takes 36 to 38 bytes, so 400 of them make about 15000 bytes, over the 12000 limit; they
  // also pass the limit of 200 rows.
  for (int i = 0; i < 400; ++i) rows.push_back(R"({"id":)" + std::to_string(i) + R"(,"name":"a fairly long name"})");
  tools_.AddTable("wide", {{"id", "INTEGER"}, {"name", "TEXT"}}, rows);
  FakeLLM llm(FakeLLM::Protocol::kChat);
  llm.Script({FakeTurn::Calls({{"kelvra_execute_query", R"({"connection_id":"c1","sql":"SELECT * FROM wide"})"}}),
              FakeTurn::Text("ok")});
  ASSERT_OK(run(llm, request("q")));
  // The last message is the tool result, because the final answer is not kept and two rounds are
  // too few for a checkpoint.
  const Message& tool = res_.Trajectory.back();
  EXPECT_EQ(tool.Role, "tool");
  // The marker is added after the 12000 bytes and is not counted within them.
  EXPECT_EQ(tool.Content.size(), 12000u + std::string("\n…(truncated)").size());
  EXPECT_TRUE(EndsWith(tool.Content, "\n…(truncated)"));
  // The rows shown to the user are cut separately, at 200, while RowCount still reports the full
  // 400.
  EXPECT_EQ(res_.Steps[0].Result->Rows.size(), 200u);
  EXPECT_EQ(res_.Steps[0].Result->RowCount, 400);
}

}  // namespace
}  // namespace kelvra::ai
