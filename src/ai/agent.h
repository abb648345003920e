#pragma once

// The agent loop: the model answers a question about the current database by
// calling the read-only tools over several rounds. It stops when the model
// answers without tools, when a write needs the user's confirmation, when the
// round budget is spent, when the request is cancelled, or when the provider
// fails. Every step goes to an optional event sink and into the run result.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/provider.h"
#include "ai/tool_runtime.h"
#include "core/context.h"
#include "core/json.h"
#include "core/status.h"
#include "core/value.h"

namespace kelvra::ai {

struct AgentReq {
  std::string Prompt;
  std::string ConnectionID;  // the saved connection the run is bound to
  std::string Driver;        // that connection's driver, shown to the model
  std::string Database;      // the database the run is bound to
  std::string Model;
  int64_t MaxRounds = 0;
  bool Stream = false;
  std::string SessionID;
  bool Continue = false;
  std::vector<Message> Prior;
  std::string RunID;

  template <typename V>
  static void describe(V& v) {
    v.field("prompt", &AgentReq::Prompt);
    v.field("connectionId", &AgentReq::ConnectionID, Omit::kEmpty);
    v.field("driver", &AgentReq::Driver, Omit::kEmpty);
    v.field("database", &AgentReq::Database, Omit::kEmpty);
    v.field("model", &AgentReq::Model, Omit::kEmpty);
    v.field("maxRounds", &AgentReq::MaxRounds, Omit::kEmpty);
    v.field("stream", &AgentReq::Stream, Omit::kEmpty);
    v.field("sessionId", &AgentReq::SessionID, Omit::kEmpty);
    v.field("continue", &AgentReq::Continue, Omit::kEmpty);
    v.field("prior", &AgentReq::Prior, Omit::kEmpty);
    v.field("runId", &AgentReq::RunID, Omit::kEmpty);
  }
};

// The rows of a query or Redis call, as shown with its step.
struct AgentQueryResult {
  std::vector<std::string> Columns;
  std::vector<Value> Rows;  // objects
  int64_t RowCount = 0;
  std::string SQL;
  std::string Tool;

  template <typename V>
  static void describe(V& v) {
    v.field("columns", &AgentQueryResult::Columns);
    v.field("rows", &AgentQueryResult::Rows);
    v.field("rowCount", &AgentQueryResult::RowCount);
    v.field("sql", &AgentQueryResult::SQL, Omit::kEmpty);
    v.field("tool", &AgentQueryResult::Tool, Omit::kEmpty);
  }
};

// One tool call as shown to the user.
struct AgentStep {
  std::string Tool;
  std::string Args;  // white space collapsed, at most 200 characters and "…"
  bool OK = false;
  std::string Summary;
  std::string Error;
  int64_t Ms = 0;
  bool NeedConfirm = false;
  std::string ConfirmSQL;
  std::string ConfirmBind;
  bool Pending = false;  // the announcement before the call runs
  std::optional<AgentQueryResult> Result;

  template <typename V>
  static void describe(V& v) {
    v.field("tool", &AgentStep::Tool);
    v.field("args", &AgentStep::Args, Omit::kEmpty);
    v.field("ok", &AgentStep::OK);
    v.field("summary", &AgentStep::Summary);
    v.field("error", &AgentStep::Error, Omit::kEmpty);
    v.field("ms", &AgentStep::Ms);
    v.field("needConfirm", &AgentStep::NeedConfirm, Omit::kEmpty);
    v.field("confirmSql", &AgentStep::ConfirmSQL, Omit::kEmpty);
    v.field("confirmBind", &AgentStep::ConfirmBind, Omit::kEmpty);
    v.field("pending", &AgentStep::Pending, Omit::kEmpty);
    v.field("result", &AgentStep::Result, Omit::kEmpty);
  }
};

struct AgentRes {
  std::string Content;
  std::string SQL;
  std::vector<AgentStep> Steps;
  int64_t Rounds = 0;  // model calls made
  std::string RunID;
  std::string SessionID;
  std::string Outcome;  // "completed", "awaiting_confirm", "incomplete", "cancelled" or "failed"
  std::string IncompleteReason;  // "max_steps"
  bool Resumable = false;
  int64_t StepsBudget = 0;
  std::vector<Message> Trajectory;  // the conversation at the end, for persistence only

  template <typename V>
  static void describe(V& v) {
    v.field("content", &AgentRes::Content);
    v.field("sql", &AgentRes::SQL, Omit::kEmpty);
    v.field("steps", &AgentRes::Steps);
    v.field("rounds", &AgentRes::Rounds);
    v.field("runId", &AgentRes::RunID, Omit::kEmpty);
    v.field("sessionId", &AgentRes::SessionID, Omit::kEmpty);
    v.field("runOutcome", &AgentRes::Outcome, Omit::kEmpty);
    v.field("incompleteReason", &AgentRes::IncompleteReason, Omit::kEmpty);
    v.field("resumable", &AgentRes::Resumable, Omit::kEmpty);
    v.field("stepsBudget", &AgentRes::StepsBudget, Omit::kEmpty);
    v.field("trajectory", &AgentRes::Trajectory, Omit::kEmpty);
  }
};

// One event of a run; every field but Type is left out when empty.
struct AgentEvent {
  std::string Type;  // "step_start", "step", "delta", "done", "incomplete", "error", "session"
  std::optional<AgentStep> Step;
  std::string Delta;
  std::string Content;
  std::string SQL;
  std::vector<AgentStep> Steps;
  int64_t Rounds = 0;
  std::string Error;
  std::optional<AgentQueryResult> Result;
  std::string RunID;
  std::string SessionID;
  std::string Outcome;
  std::string IncompleteReason;
  bool Resumable = false;
  int64_t StepsBudget = 0;

  template <typename V>
  static void describe(V& v) {
    v.field("type", &AgentEvent::Type);
    v.field("step", &AgentEvent::Step, Omit::kEmpty);
    v.field("delta", &AgentEvent::Delta, Omit::kEmpty);
    v.field("content", &AgentEvent::Content, Omit::kEmpty);
    v.field("sql", &AgentEvent::SQL, Omit::kEmpty);
    v.field("steps", &AgentEvent::Steps, Omit::kEmpty);
    v.field("rounds", &AgentEvent::Rounds, Omit::kEmpty);
    v.field("error", &AgentEvent::Error, Omit::kEmpty);
    v.field("result", &AgentEvent::Result, Omit::kEmpty);
    v.field("runId", &AgentEvent::RunID, Omit::kEmpty);
    v.field("sessionId", &AgentEvent::SessionID, Omit::kEmpty);
    v.field("runOutcome", &AgentEvent::Outcome, Omit::kEmpty);
    v.field("incompleteReason", &AgentEvent::IncompleteReason, Omit::kEmpty);
    v.field("resumable", &AgentEvent::Resumable, Omit::kEmpty);
    v.field("stepsBudget", &AgentEvent::StepsBudget, Omit::kEmpty);
  }
};

// Receives the events of a run, in order, on the run's thread.
using AgentSink = std::function<void(const AgentEvent&)>;

// The longest piece of the final text in one "delta" event, in characters.
inline constexpr size_t kDeltaChars = 36;

// Runs one agent turn sequence (see the header comment). `chat` and `rt` may be
// null (then the run fails at once); `sink` may be empty. Fills *res on every
// ending; returns the provider's error or the context's reason for the
// endings "failed" and "cancelled", OK otherwise. Sets rt's run id, binds it
// to the request's connection and database and rejects caller confirmation.
Status runAgent(Context& ctx, ToolChat* chat, ToolRuntime* rt, const AgentSink& sink, const AgentReq& req,
                AgentRes* res);

// The system prompt: the rules (the write rule by `writes_enabled`) and the
// bound connection.
std::string buildAgentSystem(bool writes_enabled, const AgentReq& req);

// Runs one tool call through the runtime and describes it: the step shown to
// the user, and the tool message that answers the call.
Message execOneTool(Context& ctx, ToolRuntime& rt, std::string_view call_id, std::string_view call_type,
                    std::string_view name, std::string_view arguments, AgentStep* step);

// The rows of a query or Redis tool result, at most 200; none without columns
// or rows.
std::optional<AgentQueryResult> extractQueryResult(std::string_view tool, const Value& args, const Value& result);
// A short text of a tool's result ("3 tables", "rows=5", ...).
std::string summarizeToolResult(std::string_view tool, const Value& result);

// The final text in pieces of at most kDeltaChars characters.
std::vector<std::string> splitDeltas(std::string_view text);

}  // namespace kelvra::ai
