/*
 * Gathers the status from two independent sources, the policy file and the tail of the audit log,
 * both located from the home directory. A step that fails is skipped and leaves its fields at the
 * MCPStatus defaults, so the later steps still run.
 */
#include "aitools/status.h"

#include <sys/stat.h>

#include "aitools/audit_internal.h"
#include "aitools/policy.h"

namespace kelvra::aitools {
namespace {

constexpr size_t kRecentLines = 20;
constexpr std::chrono::seconds kActiveWindow{300};

}  // namespace

MCPStatus GetMCPStatus(std::string_view home, std::chrono::system_clock::time_point now) {
  MCPStatus st;
  if (auto path = PolicyPath(home); path.ok()) {
    st.PolicyPath = path.value();
    struct stat info;
    if (::stat(st.PolicyPath.c_str(), &info) == 0) st.Configured = true;
  }
  if (auto policy = LoadPolicy(home); policy.ok()) {
    const Policy& p = policy.value();
    st.Mode = p.Mode.empty() ? std::string(kModeReadOnly) : p.Mode;
    st.WhitelistCount = p.AllowedConnectionIDs ? static_cast<int64_t>(p.AllowedConnectionIDs->size()) : 0;
    st.WritesEnabled = p.WritesEnabled();
    st.AllowDangerous = p.AllowDangerous;
    // A non-empty whitelist counts as configured even when the stat above did not succeed.
    if (st.WhitelistCount > 0) st.Configured = true;
  }
  if (auto path = AuditPath(home); path.ok()) {
    st.AuditPath = path.value();
    std::vector<AuditEntry> lines = tailAudit(st.AuditPath, kRecentLines);
    std::vector<AuditEntry> mcp;
    for (const AuditEntry& e : lines) {
      if (e.Source == "mcp") mcp.push_back(e);
    }
    if (mcp.empty()) {
      st.Recent = std::move(lines);
    } else {
      for (const AuditEntry& e : mcp) {
        std::chrono::system_clock::time_point at;
        // A time that does not parse is passed over. With now at 12:10:00 the cutoff is 12:05:00,
        // so a line from 12:06:00 makes the server active and one from 12:04:00 does not.
        if (ParseRFC3339(e.Time, &at) && at > now - kActiveWindow) st.Active = true;
      }
      st.Recent = std::move(mcp);
    }
  }
  return st;
}

}  // namespace kelvra::aitools
