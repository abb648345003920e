/*
 * Runs a chat model in a loop where it may call database tools, and reports progress through an
 * event sink. runAgent prepares the conversation and the runtime, then asks the model for a turn;
 * each tool call of that turn goes through execOneTool, and its answer is appended for the next
 * round. The runs of identical calls are counted by fingerprint, and further repeats are refused
 * without reaching the runtime. A turn without tool calls supplies the final text, which
 * splitDeltas cuts into pieces for display. Endings set the outcome in the result first, because
 * the closing event is built from it, and then save the conversation.
 */
#include "ai/agent.h"

#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "ai/harness.h"
#include "ai/prompt.h"
#include "core/format.h"
#include "core/json.h"
#include "core/strings.h"

namespace kelvra::ai {

namespace {

constexpr std::string_view kQueryTool = "kelvra_execute_query";
constexpr std::string_view kRedisTool = "kelvra_execute_redis_command";
// Counted in bytes of the JSON text sent back to the model; the truncation marker is added on top
// of it.
constexpr size_t kMaxToolMessageBytes = 12000;
constexpr size_t kMaxStepArgs = 200;
constexpr size_t kMaxResultRows = 200;
constexpr size_t kMaxSummaryChars = 120;

// Used both as the step's error and as the answer the model reads, so the model learns why it got
// no data.
constexpr std::string_view kRepeatRejected = "repeated tool call rejected (same args)";
constexpr std::string_view kAwaitingText = "需要确认写操作后才能继续。";
constexpr std::string_view kCheckpoint3 = "[检查点] 若已有足够信息请直接作答；避免重复相同参数的工具调用。";
constexpr std::string_view kCheckpoint5 = "[检查点] 请尽快收尾给出结论，勿再扩大探索范围。";

std::string indented(const Value& v) { return json::Encode(v, 2); }

// A value in its default text form: a text as it is, anything else as JSON.
std::string defaultText(const Value& v) { return v.is_string() ? v.as_string() : json::Encode(v); }

// The pointer refers into v, so it is usable only while v lives and stays unchanged. Null means
// the key is absent or holds something other than text.
const std::string* stringField(const Value& v, std::string_view key) {
  const Value* f = v.find(key);
  return f != nullptr && f->is_string() ? &f->as_string() : nullptr;
}

// Only a real boolean true counts; a number 1 or the text "true" does not stop the run.
bool needsConfirm(const Value& result) {
  const Value* f = result.find("needConfirm");
  return f != nullptr && f->kind() == Value::Kind::kBool && f->as_bool();
}

Message message(std::string role, std::string content) {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

void send(const AgentSink& sink, const AgentEvent& ev) {
  if (sink) sink(ev);
}

}  // namespace

// Cuts on character boundaries, so a multi-byte character is never split over two events. With 36
// characters per piece, 80 characters give pieces of 36, 36 and 8. Empty text gives no pieces.
std::vector<std::string> splitDeltas(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0, i = 0, chars = 0;
  while (i < text.size()) {
    i += utf8SeqLen(static_cast<unsigned char>(text[i]));
    // A sequence cut off at the end of the text can claim more bytes than remain; the clamp keeps
    // both i and start inside the text.
    if (i > text.size()) i = text.size();
    if (++chars == kDeltaChars) {
      out.emplace_back(text.substr(start, i - start));
      start = i;
      chars = 0;
    }
  }
  // The remainder shorter than a full piece. After exactly 36 characters start equals the size, so
  // no empty piece follows.
  if (start < text.size()) out.emplace_back(text.substr(start));
  return out;
}

std::string buildAgentSystem(bool writes_enabled, const AgentReq& req) {
  std::string s;
  s += "你是 Kelvra 数据库 Agent。你可以通过工具查询用户已白名单的连接。\n";
  s += "规则：\n";
  s += "1. 需要查库时必须调用工具；不要假装已执行 SQL。\n";
  // This only tells the model what to expect. runAgent takes the flag from the runtime, so the
  // prompt matches the policy in force when the run starts.
  if (writes_enabled) {
    s += "2. 当前允许申请写操作：有写入意图时调用对应工具生成待确认命令；工具要求确认后必须停下，等待用户在界面确认，不能自行确认。\n";
  } else {
    s += "2. 当前策略为只读：仅能查询，写操作会被拒绝，也不会出现写操作确认。用户需要写入时，说明需先在设置 → MCP 选择使用默认权限，再提交任务并逐次确认。\n";
  }
  s += "3. 写操作若被拒绝并提示需要确认，向用户说明须在界面确认后执行；不要声称已写入。\n";
  s += "4. 只使用当前会话绑定的 connection_id 和数据库；调用工具时传入它们，不要切换到其他连接或库。\n";
  s += "5. 用中文简明回答；可执行 SQL 放在 ```sql 代码块中。\n";
  s += "6. 工具结果可能截断，注意说明。\n";
  // A database without a connection id is not mentioned, just as runAgent binds the database only
  // together with a connection.
  if (!req.ConnectionID.empty()) {
    s += Fmt("\n当前会话绑定连接 id: %s", {req.ConnectionID});
    if (!req.Driver.empty()) s += Fmt("（%s）", {req.Driver});
    if (!req.Database.empty()) s += Fmt("，数据库: %s", {req.Database});
    s += "。\n";
  }
  return s;
}

// Either array is enough: columns without rows describe an empty result, and rows without columns
// are kept too.
std::optional<AgentQueryResult> extractQueryResult(std::string_view tool, const Value& args, const Value& result) {
  AgentQueryResult q;
  bool any = false;
  if (const Value* cols = result.find("columns"); cols != nullptr && cols->is_array()) {
    any = true;
    for (const auto& c : cols->as_array()) q.Columns.push_back(defaultText(c));
  }
  if (const Value* rows = result.find("rows"); rows != nullptr && rows->is_array()) {
    any = true;
    for (const auto& r : rows->as_array()) {
      if (!r.is_object()) continue;
      // Tested after the object check, so skipped entries do not use up the limit.
      if (q.Rows.size() == kMaxResultRows) break;
      q.Rows.push_back(r);
    }
  }
  if (!any) return std::nullopt;
  // The tool's own count wins over the number of rows kept. A result with 5000 rows and rowCount
  // 5000 keeps 200 rows but reports 5000; without a numeric rowCount it reports 200.
  const Value* rc = result.find("rowCount");
  if (rc != nullptr && rc->kind() == Value::Kind::kInt) {
    q.RowCount = rc->as_int();
  } else if (rc != nullptr && rc->kind() == Value::Kind::kUint) {
    q.RowCount = static_cast<int64_t>(rc->as_uint());
  } else if (rc != nullptr && rc->kind() == Value::Kind::kDouble) {
    q.RowCount = static_cast<int64_t>(rc->as_double());
  } else {
    q.RowCount = static_cast<int64_t>(q.Rows.size());
  }
  const std::string* sql = stringField(args, "sql");
  const std::string* command = stringField(args, "command");
  q.SQL = sql != nullptr && !sql->empty() ? *sql : (command != nullptr ? *command : std::string());
  q.Tool = std::string(tool);
  return q;
}

// Picks a short form by tool name. When the tool is not listed, or the field it relies on is
// missing or of another type, the start of the result's JSON is used instead.
std::string summarizeToolResult(std::string_view tool, const Value& result) {
  if (!result.is_object()) return truncateRunes(defaultText(result), kMaxSummaryChars);
  auto listLen = [&](std::string_view key) -> std::optional<int64_t> {
    const Value* v = result.find(key);
    if (v == nullptr || !v->is_array()) return std::nullopt;
    return static_cast<int64_t>(v->as_array().size());
  };
  std::optional<std::string> s;
  if (tool == "kelvra_list_tables") {
    if (auto n = listLen("tables")) s = Fmt("%d tables", {*n});
  } else if (tool == "kelvra_list_databases") {
    if (auto n = listLen("databases")) s = Fmt("%d databases", {*n});
  } else if (tool == "kelvra_list_connections") {
    if (auto n = listLen("connections")) s = Fmt("%d connections", {*n});
  } else if (tool == "kelvra_describe_table") {
    if (const std::string* t = stringField(result, "table")) s = *t;
  } else if (tool == "kelvra_get_schema_context") {
    if (const std::string* t = stringField(result, "schema")) s = Fmt("schema %d chars", {t->size()});
  } else if (tool == kQueryTool || tool == kRedisTool) {
    const Value* rc = result.find("rowCount");
    if (rc != nullptr && rc->is_number()) {
      int64_t n = rc->kind() == Value::Kind::kInt    ? rc->as_int()
                  : rc->kind() == Value::Kind::kUint ? static_cast<int64_t>(rc->as_uint())
                                                     : static_cast<int64_t>(rc->as_double());
      s = Fmt("rows=%d", {n});
    }
  }
  if (s) return *s;
  return truncateRunes(indented(result), kMaxSummaryChars);
}

// Every path produces a tool message carrying the call id, failures included, so the caller can
// always append an answer. The outcome is one of three: failure, a request for confirmation, or
// success.
Message execOneTool(Context& ctx, ToolRuntime& rt, std::string_view call_id, std::string_view call_type,
                    std::string_view name, std::string_view arguments, AgentStep* step) {
  (void)call_type;
  auto started = std::chrono::steady_clock::now();
  std::string tool(TrimSpace(name));
  std::string args(TrimSpace(arguments));
  // A tool without parameters may be called with blank arguments; an empty object lets it pass the
  // parse below.
  if (args.empty()) args = "{}";
  *step = AgentStep();
  step->Tool = tool;
  step->Args = truncateRunes(args, kMaxStepArgs);

  Message msg;
  msg.Role = "tool";
  msg.ToolCallID = std::string(call_id);
  msg.Name = tool;
  // The same text goes to the user's step and to the model, which can correct its call in the next
  // round.
  auto fail = [&](std::string text) {
    step->OK = false;
    step->Summary = text;
    step->Error = text;
    msg.Content = std::move(text);
  };

  auto parsed = json::ParseWhole(args);
  if (!parsed.ok()) {
    fail("invalid tool arguments JSON: " + parsed.status().message());
  } else if (!parsed.value().is_object()) {
    fail("invalid tool arguments JSON: expected an object, got " + truncateRunes(args, 40));
  } else {
    Value callArgs = std::move(parsed).value();
    auto& members = callArgs.as_object();
    // Must run before the call: confirmation belongs to the user, so a flag the model wrote itself
    // is dropped in both spellings.
    std::erase_if(members, [](const Value::Member& m) { return m.first == "confirm_danger" || m.first == "confirmDanger"; });
    auto result = rt.Call(ctx, tool, callArgs);
    if (!result.ok()) {
      fail(result.status().message());
    } else if (result.value().is_object() && needsConfirm(result.value())) {
      const Value& r = result.value();
      const std::string* sql = stringField(r, "sql");
      const std::string* command = stringField(r, "command");
      const std::string* bind = stringField(r, "confirmBind");
      const std::string* text = stringField(r, "message");
      step->OK = false;
      step->NeedConfirm = true;
      step->ConfirmSQL = sql != nullptr && !sql->empty() ? *sql : (command != nullptr ? *command : std::string());
      step->ConfirmBind = bind != nullptr ? *bind : std::string();
      step->Summary = text != nullptr && !text->empty() ? *text : "requires user confirmation (confirm_danger)";
      step->Error = step->Summary;
      msg.Content = indented(r);
    } else {
      const Value& r = result.value();
      step->OK = true;
      // Taken from the whole result, so the byte limit on the model's text below does not affect
      // the rows shown to the user.
      if (tool == kQueryTool || tool == kRedisTool) step->Result = extractQueryResult(tool, callArgs, r);
      step->Summary = summarizeToolResult(tool, r);
      std::string content = indented(r);
      if (content.size() > kMaxToolMessageBytes) {
        content.resize(kMaxToolMessageBytes);
        content += "\n…(truncated)";
      }
      msg.Content = std::move(content);
    }
  }
  step->Ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  return msg;
}

// Invalid arguments and failures to create an id return before any event is sent and leave *res in
// its reset state. From the first round on, each ending sends one closing event and stores the
// conversation.
Status runAgent(Context& ctx, ToolChat* chat, ToolRuntime* rt, const AgentSink& sink, const AgentReq& req,
                AgentRes* res) {
  *res = AgentRes();
  if (rt == nullptr) return Status::InvalidArgument("aitools runtime required");
  if (chat == nullptr) return Status::InvalidArgument("tool chat LLM required");
  std::string prompt(TrimSpace(req.Prompt));
  // Continue without prior messages counts as a new run and therefore needs a prompt. A real
  // continuation may have none and simply picks up the earlier conversation.
  bool continuing = req.Continue && !req.Prior.empty();
  if (prompt.empty() && !continuing) return Status::InvalidArgument("prompt required");

  const int budget = RoundBudget(req.MaxRounds);
  std::string runID(TrimSpace(req.RunID));
  if (runID.empty()) {
    KELVRA_ASSIGN_OR_RETURN(runID, NewRunID());
  }
  std::string sessionID(TrimSpace(req.SessionID));
  if (sessionID.empty()) {
    KELVRA_ASSIGN_OR_RETURN(sessionID, NewSessionID());
  }

  rt->RunID = runID;
  // Without a connection id the runtime's existing binding is left alone. With one, the database
  // is overwritten as well, even by an empty name.
  if (!req.ConnectionID.empty()) {
    rt->BoundConnectionID = req.ConnectionID;
    rt->BoundDatabase = req.Database;
  }
  rt->RejectCallerConfirm = true;
  const std::vector<OpenAITool> tools = rt->OpenAITools();
  const std::string system = buildAgentSystem(rt->WritesEnabled(), req);

  std::vector<Message> conv;
  if (continuing) {
    conv = req.Prior;
    bool hadSystem = false;
    for (auto& m : conv) {
      if (m.Role != "system") continue;
      // Stored system text is replaced, since the write policy or the bound connection may differ
      // from those of the earlier run.
      m.Content = system;
      hadSystem = true;
    }
    if (!hadSystem) conv.insert(conv.begin(), message("system", system));
    if (!prompt.empty()) conv.push_back(message("user", prompt));
    conv = TrimMessages(conv, kBudget);
  } else {
    conv.push_back(message("system", system));
    conv.push_back(message("user", prompt));
  }

  res->RunID = runID;
  res->SessionID = sessionID;
  res->StepsBudget = budget;
  // The closing event of every ending carries the run's totals.
  auto closing = [&](std::string type) {
    AgentEvent ev;
    ev.Type = std::move(type);
    ev.Steps = res->Steps;
    ev.Rounds = res->Rounds;
    ev.RunID = runID;
    ev.SessionID = sessionID;
    ev.Outcome = res->Outcome;
    return ev;
  };
  auto finish = [&] { res->Trajectory = conv; };
  auto cancelled = [&] {
    res->Content = "已取消";
    res->Outcome = "cancelled";
    // Before the first step there is nothing to pick up again, so such a run is not resumable.
    res->Resumable = !res->Steps.empty();
    AgentEvent ev = closing("error");
    ev.Error = "cancelled";
    send(sink, ev);
    finish();
    Status why = ctx.Err();
    return why.ok() ? Status::Cancelled(std::string(kCancelledText)) : why;
  };
  auto deltas = [&](const std::string& text) {
    for (auto& piece : splitDeltas(text)) {
      AgentEvent ev;
      ev.Type = "delta";
      ev.Delta = std::move(piece);
      send(sink, ev);
    }
  };

  // Lives for one runAgent call; a continued run starts counting afresh.
  std::map<std::string, int, std::less<>> seen;  // fingerprint -> calls so far
  for (int r = 0; r < budget; ++r) {
    if (ctx.Done()) return cancelled();
    // Rounds count from 0, so this precedes the fourth model call and the next reminder the sixth.
    // A budget of 3 ends before either.
    if (r == 3) conv.push_back(message("system", std::string(kCheckpoint3)));
    if (r == 5) conv.push_back(message("system", std::string(kCheckpoint5)));

    auto turn = chat->ChatWithTools(ctx, req.Model, conv, tools);
    // Incremented before the status check, so a failed model call is counted too.
    res->Rounds++;
    if (!turn.ok()) {
      // A call aborted because the client went away ends the run as cancelled.
      if (ctx.Done()) return cancelled();
      res->Outcome = "failed";
      AgentEvent ev = closing("error");
      ev.Error = turn.status().message();
      send(sink, ev);
      finish();
      return turn.status();
    }
    ToolsTurn& t = turn.value();
    // Tool calls take precedence over text: words accompanying them enter the conversation but are
    // not sent as deltas.
    if (!t.ToolCalls.empty()) {
      Message assistant = message("assistant", t.Content);
      assistant.ToolCalls = t.ToolCalls;
      // The assistant message has to come before the tool answers, which refer to its call ids.
      conv.push_back(std::move(assistant));
      bool awaiting = false;
      for (const auto& call : t.ToolCalls) {
        std::string fp = ToolCallFingerprint(call.Function.Name, call.Function.Arguments);
        // A new fingerprint starts at 0. The reference stays valid because inserting into a
        // std::map does not move its entries.
        int& count = seen[fp];
        AgentStep step;
        Message answer;
        // With a limit of 2, the first two identical calls see 0 and 1 and run; the third sees 2
        // and is refused. A refused call has no step_start event but still gets an answer under
        // its id.
        if (count >= kBudget.RepeatLimit) {
          step.Tool = std::string(TrimSpace(call.Function.Name));
          step.Args = truncateRunes(call.Function.Arguments, kMaxStepArgs);
          step.OK = false;
          step.Summary = std::string(kRepeatRejected);
          step.Error = std::string(kRepeatRejected);
          answer = message("tool", std::string(kRepeatRejected));
          answer.ToolCallID = call.ID;
          answer.Name = step.Tool;
        } else {
          AgentEvent start;
          start.Type = "step_start";
          start.Step = AgentStep();
          start.Step->Tool = std::string(TrimSpace(call.Function.Name));
          start.Step->Args = truncateRunes(call.Function.Arguments, kMaxStepArgs);
          start.Step->Pending = true;
          start.RunID = runID;
          send(sink, start);
          answer = execOneTool(ctx, *rt, call.ID, call.Type, call.Function.Name, call.Function.Arguments, &step);
        }
        ++count;
        // The loop goes on so that each call of the turn is answered. If the second of three calls
        // needs confirmation, the third is still processed before the run stops.
        if (step.NeedConfirm) awaiting = true;
        AgentEvent done;
        done.Type = "step";
        done.Step = step;
        done.RunID = runID;
        done.Result = step.Result;
        send(sink, done);
        // Moved only now, because the event above copies the step and its result.
        res->Steps.push_back(std::move(step));
        conv.push_back(std::move(answer));
      }
      if (awaiting) {
        res->Content = std::string(kAwaitingText);
        res->Outcome = "awaiting_confirm";
        res->Resumable = true;
        AgentEvent ev = closing("done");
        ev.Content = res->Content;
        ev.Resumable = true;
        ev.StepsBudget = budget;
        send(sink, ev);
        finish();
        // Waiting for the user is not an error: the status is OK, and Outcome tells the caller
        // what happened.
        return Status();
      }
      conv = TrimMessages(conv, kBudget);
      continue;
    }

    std::string text = t.Content.empty() ? std::string("（模型未返回文本，也未调用工具）") : t.Content;
    // The turn is already complete here, so the pieces are cut from finished text; the closing
    // event then repeats it whole.
    deltas(text);
    res->Content = text;
    res->SQL = extractSQL(text);
    res->Outcome = "completed";
    AgentEvent ev = closing("done");
    ev.Content = res->Content;
    ev.SQL = res->SQL;
    ev.StepsBudget = budget;
    send(sink, ev);
    finish();
    return Status();
  }

  // Reached when every round of the budget used tools. The last answers are in the saved
  // trajectory although the model has not seen them, so a continuation can build on them.
  std::string text = Fmt("已达最大工具轮次（%d）。可加预算继续，或缩小问题后重试。", {budget});
  deltas(text);
  res->Content = text;
  res->Outcome = "incomplete";
  res->IncompleteReason = "max_steps";
  res->Resumable = true;
  AgentEvent ev = closing("incomplete");
  ev.Content = text;
  ev.IncompleteReason = "max_steps";
  ev.Resumable = true;
  ev.StepsBudget = budget;
  send(sink, ev);
  finish();
  return Status();
}

}  // namespace kelvra::ai
