#pragma once

// The audit log: one JSON line per tool call in ~/.kelvra/logs/mcp-audit.jsonl,
// appended by the built-in agent (source "agent") and by the external MCP
// server (source "mcp"). Never rotated or truncated.

#include <chrono>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace kelvra::aitools {

struct AuditEntry {
  std::string Time;  // RFC 3339 with seconds and the local offset (or "Z")
  std::string Tool;  // e.g. "kelvra_execute_query"
  std::string ConnectionID;
  std::string Mode;    // the policy mode in force
  std::string Source;  // "agent" or "mcp"
  std::string RunID;   // the agent run that made the call
  bool OK = false;
  std::string Summary;
  std::string Error;  // failure text, or "needConfirm" for a write held for confirmation

  template <typename V>
  static void describe(V& v) {
    v.field("time", &AuditEntry::Time);
    v.field("tool", &AuditEntry::Tool);
    v.field("connection_id", &AuditEntry::ConnectionID, json::Omit::kEmpty);
    v.field("mode", &AuditEntry::Mode);
    v.field("source", &AuditEntry::Source, json::Omit::kEmpty);
    v.field("run_id", &AuditEntry::RunID, json::Omit::kEmpty);
    v.field("ok", &AuditEntry::OK);
    v.field("summary", &AuditEntry::Summary, json::Omit::kEmpty);
    v.field("error", &AuditEntry::Error, json::Omit::kEmpty);
  }
};

// The path of the audit file, or "$HOME is not defined".
Result<std::string> AuditPath(std::string_view home);

// Appends the entry as one line (an empty Time becomes the current local
// time). The logs directory is created with mode 0700 and the file with mode
// 0600. Appends of this process are serialised by one lock; each line goes out
// in one append-mode write, so lines of other processes interleave whole; a
// file that ends inside a line (a write cut short by a full disk) gets a line
// break before the entry. Never fails a caller: every error is swallowed. Thread-safe.
void AppendAudit(std::string_view home, AuditEntry e);

// The current local time as RFC 3339 with whole seconds ("Z" for UTC).
std::string AuditTimeNow();

// Reads an RFC 3339 time (fraction of a second allowed) as a point in time;
// false when the text is not one.
bool ParseRFC3339(std::string_view text, std::chrono::system_clock::time_point* out);

}  // namespace kelvra::aitools
