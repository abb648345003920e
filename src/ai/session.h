#pragma once

// The agent's stored sessions: one JSON file per session in ~/.kelvra/ai-sessions
// (indented, mode 0600), holding the conversation with secrets masked, the
// status of the last run and one record per run. Nothing is cached; two runs
// persisting into one session at once both rewrite the file, the later wins.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/agent.h"
#include "ai/provider.h"
#include "core/json.h"
#include "core/result.h"
#include "core/status.h"

namespace kelvra::ai {

struct SessionRun {
  std::string RunID;
  std::string Outcome;
  std::string IncompleteReason;
  bool Resumable = false;
  int64_t StepsUsed = 0;  // model rounds the run made
  int64_t StepsBudget = 0;
  std::string FinishedAt;  // RFC 3339

  template <typename V>
  static void describe(V& v) {
    v.field("runId", &SessionRun::RunID);
    v.field("outcome", &SessionRun::Outcome);
    v.field("incompleteReason", &SessionRun::IncompleteReason, Omit::kEmpty);
    v.field("resumable", &SessionRun::Resumable);
    v.field("stepsUsed", &SessionRun::StepsUsed);
    v.field("stepsBudget", &SessionRun::StepsBudget);
    v.field("finishedAt", &SessionRun::FinishedAt);
  }
};

struct Session {
  std::string ID;
  std::string Title;   // the first prompt, at most 48 characters and "…"
  std::string Status;  // the last run's outcome, or "idle"
  std::string CreatedAt;
  std::string UpdatedAt;
  std::vector<Message> Messages;
  std::vector<SessionRun> Runs;

  template <typename V>
  static void describe(V& v) {
    v.field("id", &Session::ID);
    v.field("title", &Session::Title, Omit::kEmpty);
    v.field("status", &Session::Status);
    v.field("createdAt", &Session::CreatedAt);
    v.field("updatedAt", &Session::UpdatedAt);
    v.field("messages", &Session::Messages);
    v.field("runs", &Session::Runs, Omit::kEmpty);
  }
};

struct SessionSummary {
  std::string ID;
  std::string Title;
  std::string Status;
  std::string CreatedAt;
  std::string UpdatedAt;
  int64_t MsgCount = 0;
  std::string LastRunID;

  template <typename V>
  static void describe(V& v) {
    v.field("id", &SessionSummary::ID);
    v.field("title", &SessionSummary::Title, Omit::kEmpty);
    v.field("status", &SessionSummary::Status);
    v.field("createdAt", &SessionSummary::CreatedAt);
    v.field("updatedAt", &SessionSummary::UpdatedAt);
    v.field("msgCount", &SessionSummary::MsgCount);
    v.field("lastRunId", &SessionSummary::LastRunID, Omit::kEmpty);
  }
};

// ~/.kelvra/ai-sessions, or "$HOME is not defined".
Result<std::string> sessionsDir(std::string_view home);

// The file of session `id` (trimmed). An empty id, or one holding "/", "\" or
// a NUL byte, fails with "invalid session id", which keeps every file inside
// the sessions directory.
Result<std::string> SessionPath(std::string_view home, std::string_view id);

// Masks the messages, stamps UpdatedAt (and CreatedAt when empty) and writes
// the file. *s gets the times; its messages stay unmasked. An empty id fails
// with "session id required".
Status SaveSession(std::string_view home, Session* s);

// The stored session; a missing file fails with Code::kNotFound.
Result<Session> LoadSession(std::string_view home, std::string_view id);

// Summaries of the stored sessions, newest update first, at most `limit` when
// it is positive. A missing directory gives an empty list; a directory without
// a readable session gives nullopt (written as null). Unreadable files are
// skipped.
Result<std::optional<std::vector<SessionSummary>>> ListSessions(std::string_view home, int limit);

// Removes the session's file; a missing file is not an error.
Status DeleteSession(std::string_view home, std::string_view id);

// Records a finished run in its session (created when missing, status "idle"
// until a run ends): the title from `title` when the session has none, the
// trajectory as its messages when non-empty, the status and one run record.
// Returns the stored session with unmasked messages.
Result<Session> PersistAgentRun(std::string_view home, std::string_view session_id, std::string_view title,
                                const std::vector<Message>& trajectory, const AgentRes& res);

}  // namespace kelvra::ai
