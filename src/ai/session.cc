/*
 * Stores agent conversations as one JSON file per session and keeps nothing in memory between
 * calls. After a run, PersistAgentRun loads or starts the session, appends a run record and passes
 * it to SaveSession, which writes a redacted copy. Loading, saving and deleting all get their file
 * name from SessionPath, which rejects unusable ids. ListSessions reads every session file in the
 * directory to build its summaries.
 */
#include "ai/session.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "ai/config.h"
#include "ai/harness.h"
#include "ai/redact.h"
#include "aitools/audit.h"
#include "core/files.h"
#include "core/strings.h"

namespace kelvra::ai {

namespace {

// Counted in UTF-8 sequences, not bytes.
constexpr size_t kMaxTitleChars = 48;

Status invalidID() { return Status::InvalidArgument("invalid session id"); }

// Steps over whole UTF-8 sequences, so the cut never falls inside a character. The limit is tested
// only while text remains: 48 characters come back unchanged, 49 become the first 48 plus an
// ellipsis.
std::string titleOf(std::string_view text) {
  std::string t(TrimSpace(text));
  size_t i = 0, chars = 0;
  while (i < t.size()) {
    if (chars == kMaxTitleChars) return t.substr(0, i) + "…";
    i += utf8SeqLen(static_cast<unsigned char>(t[i]));
    ++chars;
  }
  return t;
}

}  // namespace

Result<std::string> sessionsDir(std::string_view home) {
  KELVRA_ASSIGN_OR_RETURN(std::string dir, KelvraDir(home));
  return dir + "/ai-sessions";
}

Result<std::string> SessionPath(std::string_view home, std::string_view id) {
  std::string_view t = TrimSpace(id);
  // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
  // end before it. Refusing separators keeps the id a single file name.
  if (t.empty() || t.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return invalidID();
  KELVRA_ASSIGN_OR_RETURN(std::string dir, sessionsDir(home));
  return dir + "/" + std::string(t) + ".json";
}

Status SaveSession(std::string_view home, Session* s) {
  if (s->ID.empty()) return Status::InvalidArgument("session id required");
  // Redaction works on a copy, so the caller's messages stay as they were while the file gets the
  // redacted ones.
  Session stored = *s;
  stored.Messages = RedactMessages(s->Messages);
  stored.UpdatedAt = aitools::AuditTimeNow();
  if (stored.CreatedAt.empty()) stored.CreatedAt = stored.UpdatedAt;
  KELVRA_ASSIGN_OR_RETURN(std::string path, SessionPath(home, stored.ID));
  KELVRA_ASSIGN_OR_RETURN(std::string dir, sessionsDir(home));
  KELVRA_RETURN_IF_ERROR(EnsurePrivateDir(dir));
  KELVRA_RETURN_IF_ERROR(WritePrivateFile(path, json::Encode(stored, 2)));
  // Copied back only after the write succeeded, so a failed save leaves the caller's session
  // untouched.
  s->CreatedAt = stored.CreatedAt;
  s->UpdatedAt = stored.UpdatedAt;
  return Status();
}

Result<Session> LoadSession(std::string_view home, std::string_view id) {
  KELVRA_ASSIGN_OR_RETURN(std::string path, SessionPath(home, id));
  KELVRA_ASSIGN_OR_RETURN(std::string data, ReadFile(path));
  Session s;
  KELVRA_RETURN_IF_ERROR(json::BindWhole(data, &s));
  return s;
}

// A missing directory gives an empty list, while an existing one without a loadable session gives
// no value; callers can tell the two apart.
Result<std::optional<std::vector<SessionSummary>>> ListSessions(std::string_view home, int limit) {
  KELVRA_ASSIGN_OR_RETURN(std::string dir, sessionsDir(home));
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) {
    if (errno == ENOENT) return std::optional<std::vector<SessionSummary>>(std::vector<SessionSummary>{});
    return Status::Internal("open " + dir + ": " + std::strerror(errno));
  }
  std::vector<SessionSummary> out;
  while (struct dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    if (!EndsWith(name, ".json")) continue;
    struct stat st;
    if (::stat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    auto s = LoadSession(home, name.substr(0, name.size() - 5));
    // One unreadable file is left out instead of failing the whole listing.
    if (!s.ok()) continue;
    SessionSummary sum;
    sum.ID = s->ID;
    sum.Title = s->Title;
    sum.Status = s->Status;
    sum.CreatedAt = s->CreatedAt;
    sum.UpdatedAt = s->UpdatedAt;
    sum.MsgCount = static_cast<int64_t>(s->Messages.size());
    if (!s->Runs.empty()) sum.LastRunID = s->Runs.back().RunID;
    out.push_back(std::move(sum));
  }
  if (out.empty()) return std::optional<std::vector<SessionSummary>>();
  std::stable_sort(out.begin(), out.end(),
                   [](const SessionSummary& a, const SessionSummary& b) { return a.UpdatedAt > b.UpdatedAt; });
  // Cutting after the sort keeps the most recently updated sessions; a limit of zero or less means
  // no limit.
  if (limit > 0 && static_cast<size_t>(limit) < out.size()) out.resize(static_cast<size_t>(limit));
  return std::optional<std::vector<SessionSummary>>(std::move(out));
}

Status DeleteSession(std::string_view home, std::string_view id) {
  KELVRA_ASSIGN_OR_RETURN(std::string path, SessionPath(home, id));
  // A file that is already gone counts as deleted, so repeating the call succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Status::Internal("remove " + path + ": " + std::strerror(errno));
  }
  return Status();
}

Result<Session> PersistAgentRun(std::string_view home, std::string_view session_id, std::string_view title,
                                const std::vector<Message>& trajectory, const AgentRes& res) {
  std::string id(TrimSpace(session_id));
  if (id.empty()) {
    KELVRA_ASSIGN_OR_RETURN(id, NewSessionID());
  }
  Session s;
  auto loaded = LoadSession(home, id);
  if (loaded.ok()) {
    s = std::move(loaded).value();
  } else if (loaded.status().code() == Code::kNotFound) {
    s.ID = id;
    s.Status = "idle";
  } else {
    return loaded.status();
  }
  if (!TrimSpace(title).empty() && s.Title.empty()) s.Title = titleOf(title);
  // The trajectory replaces the stored messages, so it must hold the whole conversation; an empty
  // one keeps what was stored.
  if (!trajectory.empty()) s.Messages = trajectory;
  s.Status = res.Outcome.empty() ? std::string("idle") : res.Outcome;
  SessionRun run;
  run.RunID = res.RunID;
  run.Outcome = res.Outcome;
  run.IncompleteReason = res.IncompleteReason;
  run.Resumable = res.Resumable;
  run.StepsUsed = res.Rounds;
  run.StepsBudget = res.StepsBudget;
  run.FinishedAt = aitools::AuditTimeNow();
  s.Runs.push_back(std::move(run));
  KELVRA_RETURN_IF_ERROR(SaveSession(home, &s));
  return s;
}

}  // namespace kelvra::ai
