/*
 * Runs the agent and hands on its outcome, either as live events or as a filled result; both paths
 * call runAgent and then persistRun. In the streamed path the sink forwards events while the run
 * is under way. A closing event follows after storing, because it carries the session id that
 * storing may replace. Errors from writing events are dropped, so a failed write does not change
 * the returned status.
 */
#include "ai/agent_stream.h"

#include <string>

#include "ai/session.h"
#include "core/json.h"
#include "core/strings.h"

namespace kelvra::ai {

std::string EncodeAgentSSE(const AgentEvent& ev) {
  std::string out = "event: ";
  out += ev.Type;
  out += "\ndata: ";
  json::Writer w(&out);
  json::WriteField(w, ev);
  out += "\n\n";
  return out;
}

Status WriteAgentSSE(EventWriter& w, const AgentEvent& ev) {
  KELVRA_RETURN_IF_ERROR(w.Write(EncodeAgentSSE(ev)));
  return w.Flush();
}

void persistRun(std::string_view home, const AgentReq& req, AgentRes* res) {
  // A request refused before its run began (no prompt, no runtime) leaves no
  // session behind.
  if (res->RunID.empty()) return;
  std::string title(TrimSpace(req.Prompt));
  if (title.empty()) {
    for (const auto& m : req.Prior) {
      if (m.Role == "user" && !TrimSpace(m.Content).empty()) {
        // Trimming serves just the blank test; the title keeps the message as written.
        title = m.Content;
        break;
      }
    }
  }
  auto stored = PersistAgentRun(home, res->SessionID, title, res->Trajectory, *res);
  if (stored.ok()) res->SessionID = stored->ID;
  // Cleared after PersistAgentRun has been given it, even when storing failed.
  res->Trajectory.clear();
}

Status StreamAgentRun(Context& ctx, std::string_view home, ToolChat& chat, ToolRuntime& rt, const AgentReq& req,
                      EventWriter& out) {
  const std::string requestRunID = req.RunID;
  AgentSink sink = [&](const AgentEvent& ev) {
    if (ev.RunID.empty() && (ev.Type == "done" || ev.Type == "incomplete" || ev.Type == "error")) {
      // The event is const, so the id goes into a copy.
      AgentEvent filled = ev;
      filled.RunID = requestRunID;
      (void)WriteAgentSSE(out, filled);
      return;
    }
    (void)WriteAgentSSE(out, ev);
  };
  AgentRes res;
  Status st = runAgent(ctx, &chat, &rt, sink, req, &res);
  persistRun(home, req, &res);
  AgentEvent closing;
  // A failure after ctx is done takes the other branch, so a cancelled run closes with "session".
  if (!st.ok() && !ctx.Done()) {
    closing.Type = "error";
    closing.Error = st.message();
    // A run refused before it began has no id of its own.
    closing.RunID = res.RunID.empty() ? requestRunID : res.RunID;
    closing.Outcome = "failed";
  } else {
    closing.Type = "session";
    closing.Content = res.SessionID;
    closing.Rounds = res.Rounds;
    closing.RunID = res.RunID;
    closing.Outcome = res.Outcome;
    closing.IncompleteReason = res.IncompleteReason;
    closing.Resumable = res.Resumable;
    closing.StepsBudget = res.StepsBudget;
  }
  (void)WriteAgentSSE(out, closing);
  return st;
}

Status RunAgentJSON(Context& ctx, std::string_view home, ToolChat& chat, ToolRuntime& rt, const AgentReq& req,
                    AgentRes* res) {
  Status st = runAgent(ctx, &chat, &rt, AgentSink(), req, res);
  persistRun(home, req, res);
  return st;
}

}  // namespace kelvra::ai
