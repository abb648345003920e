#pragma once

// Whether the external MCP server is configured and active: read from the
// policy file and the last audit lines, which that server shares with this
// program.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "aitools/audit.h"
#include "core/json.h"

namespace kelvra::aitools {

struct MCPStatus {
  bool Configured = false;  // the policy file exists, or its whitelist is non-empty
  std::string Mode{"read_only"};
  int64_t WhitelistCount = 0;
  bool WritesEnabled = false;
  bool AllowDangerous = false;
  bool Active = false;               // an MCP-sourced audit line is at most 5 minutes old
  std::vector<AuditEntry> Recent;    // the MCP lines among the last 20, else all of those
  std::string PolicyPath;
  std::string AuditPath;

  template <typename V>
  static void describe(V& v) {
    v.field("configured", &MCPStatus::Configured);
    v.field("mode", &MCPStatus::Mode);
    v.field("whitelistCount", &MCPStatus::WhitelistCount);
    v.field("writesEnabled", &MCPStatus::WritesEnabled);
    v.field("allowDangerous", &MCPStatus::AllowDangerous);
    v.field("active", &MCPStatus::Active);
    v.field("recent", &MCPStatus::Recent, json::Omit::kEmpty);
    v.field("policyPath", &MCPStatus::PolicyPath, json::Omit::kEmpty);
    v.field("auditPath", &MCPStatus::AuditPath, json::Omit::kEmpty);
  }
};

// The status as of `now`; never fails (what cannot be read stays empty).
// Without a policy file the loaded defaults apply (mode "read_write", writes
// and dangerous statements allowed, no whitelist).
MCPStatus GetMCPStatus(std::string_view home,
                       std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace kelvra::aitools
