#pragma once

// Writes held for the user's confirmation on behalf of the MCP server:
// mcp-pending.json in ~/.kelvra. The MCP server cannot run a write itself; it
// records each held write here, the desktop application lists them through
// the back end, shows the statement, and the user's approval runs it through
// the confirm endpoint with the recorded digest. The file holds the newest
// entries only; each digest at most once.

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/status.h"

namespace kelvra::aitools {

// Entries the file keeps; older ones are dropped when a new one comes.
inline constexpr size_t kMaxPendingWrites = 20;

struct PendingWrite {
  std::string Time;          // RFC 3339, when the write was held (filled when empty)
  std::string Source;        // who asked: "mcp"
  std::string ConnectionID;  // saved connection id
  std::string Database;      // the database the caller named (may be empty)
  std::string Kind;          // "sql" or "redis"
  std::string Statement;     // the statement or Redis command line, as held
  std::string ConfirmBind;   // ConfirmAgentBindHash of connection, database and statement
  std::string Reason;        // why it is a write

  template <typename V>
  static void describe(V& v) {
    v.field("time", &PendingWrite::Time);
    v.field("source", &PendingWrite::Source, json::Omit::kEmpty);
    v.field("connection_id", &PendingWrite::ConnectionID);
    v.field("database", &PendingWrite::Database);
    v.field("kind", &PendingWrite::Kind);
    v.field("statement", &PendingWrite::Statement);
    v.field("confirm_bind", &PendingWrite::ConfirmBind);
    v.field("reason", &PendingWrite::Reason, json::Omit::kEmpty);
  }
};

// The path of mcp-pending.json, or "$HOME is not defined".
Result<std::string> PendingWritesPath(std::string_view home);

// The held writes, oldest first. A missing file is an empty list; a file that
// does not decode fails with "mcp-pending.json: " and the decoder's message.
Result<std::vector<PendingWrite>> LoadPendingWrites(std::string_view home);

// Adds `w` as the newest entry: an entry with the same digest is replaced,
// and only the newest kMaxPendingWrites stay. An unreadable file is started
// afresh. The file (mode 0600, indented JSON) is replaced through a temporary
// file and a rename, under an exclusive lock on a lock file beside it, so
// concurrent writers of several processes lose no entry.
Status AddPendingWrite(std::string_view home, PendingWrite w);

// Drops the entries whose digest equals `bind` (ignoring letter case);
// returns how many went. A missing file removes nothing.
Result<int> RemovePendingWrite(std::string_view home, std::string_view bind);

}  // namespace kelvra::aitools
