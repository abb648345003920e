#pragma once

// The tool policy: mcp.json in ~/.kelvra, edited in the settings screen and
// shared with the external MCP server. It says which saved connections the AI
// tools may touch, whether writes are possible at all, whether statements the
// dangerous-statement guard flags may run, and the row limits. Nothing is
// cached: every action loads it again.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/status.h"

namespace kelvra::aitools {

inline constexpr std::string_view kModeReadOnly = "read_only";
inline constexpr std::string_view kModeReadWrite = "read_write";

struct Policy {
  // Ids of the saved connections the tools may use. Absent (null) when no
  // file was read or the file leaves it out; always written as an array.
  std::optional<std::vector<std::string>> AllowedConnectionIDs;
  std::string Mode{kModeReadWrite};  // "read_only" or "read_write"; other words count as read-only
  bool AllowDangerous = true;        // guard findings may run (only when writes are enabled)
  int64_t DefaultLimit = 100;        // rows when a query names no limit
  int64_t MaxLimit = 500;            // upper bound for any row limit

  // True unless the mode is exactly "read_write".
  bool IsReadOnly() const;
  // The mode, trimmed, equals "read_write" ignoring case.
  bool WritesEnabled() const;
  // AllowDangerous and WritesEnabled together.
  bool AllowsDangerousDDL() const;
  // Whether the tools may use the connection `id` (trimmed): fails with
  // "connection_id required", with the whitelist-empty text, or with
  // "connection not allowed: <id> not in allowed_connection_ids".
  Status AllowConnection(std::string_view id) const;
  // A requested limit of 0 or less becomes DefaultLimit; never above MaxLimit.
  int64_t ClampLimit(int64_t requested) const;

  template <typename V>
  static void describe(V& v) {
    v.field("allowed_connection_ids", &Policy::AllowedConnectionIDs);
    v.field("mode", &Policy::Mode);
    v.field("allow_dangerous", &Policy::AllowDangerous);
    v.field("default_limit", &Policy::DefaultLimit, json::Omit::kEmpty);
    v.field("max_limit", &Policy::MaxLimit, json::Omit::kEmpty);
  }
};

// The path of mcp.json, or "$HOME is not defined".
Result<std::string> PolicyPath(std::string_view home);

// The policy in force. Without a file: the defaults above (no whitelist, so no
// connection is reachable; writes and dangerous statements allowed). In a file
// an absent mode means "read_only" and an absent allow_dangerous false. The
// mode is trimmed and lower-cased (empty: "read_only"); limits below 1 become
// 100 and 500, and the default never exceeds the maximum. A file that does
// not decode fails with "mcp.json: " and the decoder's message.
Result<Policy> LoadPolicy(std::string_view home);

// Writes the policy normalised: any mode other than "read_write" (trimmed,
// lower-cased) as "read_only"; limits as on load; whitelist ids trimmed, empty
// ones and repeats dropped (the first kept), always an array. Indented JSON
// and a newline, mode 0600, replaced through a temporary file and a rename.
Status SavePolicy(std::string_view home, const Policy& p);

}  // namespace kelvra::aitools
