/*
 * Checks GetMCPStatus against real files in a temporary home directory. The fixture writes audit
 * lines through AppendAudit and policies through SavePolicy, then reads the status back at a fixed
 * time, so the age of a line never depends on the clock. The cases cover an empty home, a saved
 * policy and the choice of recent audit lines.
 */
#include "aitools/status.h"

#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "aitools/policy.h"
#include "testing/assert_ok.h"
#include "testing/process.h"

namespace kelvra::aitools {
namespace {


// The RFC 3339 text (UTC) of a point in time.
std::string rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  // The text takes 20 characters and a terminating null, so 32 bytes are enough.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

class MCPStatusTest : public ::testing::Test {
 protected:
  // Adds one successful audit line; only source, time and tool vary, as the tests tell lines apart
  // by these.
  void append(std::string source, std::chrono::system_clock::time_point at, std::string tool = "kelvra_list_tables") {
    AuditEntry e;
    e.Time = rfc3339(at);
    e.Tool = std::move(tool);
    e.Mode = "read_only";
    e.Source = std::move(source);
    e.OK = true;
    AppendAudit(home_, e);
  }
  // Declared before home_, which is initialized from it; members are initialized in declaration
  // order.
  kelvra::testing::TempDir tmp_{"kelvra-status"};
  const std::string home_ = tmp_.path();
  const std::chrono::system_clock::time_point now_ = std::chrono::system_clock::from_time_t(1714564800);
};

TEST_F(MCPStatusTest, NothingConfigured) {
  EXPECT_EQ(json::Encode(GetMCPStatus(home_, now_)),
            R"({"configured":false,"mode":"read_write","whitelistCount":0,"writesEnabled":true,"allowDangerous":true,)"
            R"("active":false,"policyPath":")" + home_ + R"(/.kelvra/mcp.json","auditPath":")" + home_ +
                R"(/.kelvra/logs/mcp-audit.jsonl"})");
  // With an empty home neither path resolves, so both are omitted and the mode is the struct's own
  // "read_only" rather than the "read_write" of a loaded default policy.
  EXPECT_EQ(json::Encode(GetMCPStatus("", now_)),
            R"({"configured":false,"mode":"read_only","whitelistCount":0,"writesEnabled":false,"allowDangerous":false,"active":false})");
}

TEST_F(MCPStatusTest, PolicyCounts) {
  Policy p;
  p.AllowedConnectionIDs = std::vector<std::string>{"a", "b"};
  p.Mode = "read_only";
  p.AllowDangerous = false;
  ASSERT_OK(SavePolicy(home_, p));
  MCPStatus st = GetMCPStatus(home_, now_);
  EXPECT_TRUE(st.Configured);
  EXPECT_EQ(st.Mode, "read_only");
  EXPECT_EQ(st.WhitelistCount, 2);
  EXPECT_FALSE(st.WritesEnabled);
  EXPECT_FALSE(st.AllowDangerous);
}

TEST_F(MCPStatusTest, ActivityFromMCPLines) {
  using std::chrono::minutes;
  append("agent", now_ - minutes(1));
  append("agent", now_ - minutes(2));
  MCPStatus agent_only = GetMCPStatus(home_, now_);
  EXPECT_FALSE(agent_only.Active);
  ASSERT_EQ(agent_only.Recent.size(), 2u) << "without MCP lines every recent line is listed";

  // A single MCP line is enough to drop the two agent lines from Recent, even though it is too old
  // to count as activity.
  append("mcp", now_ - minutes(6), "old");
  MCPStatus stale = GetMCPStatus(home_, now_);
  EXPECT_FALSE(stale.Active) << "six minutes is too old";
  ASSERT_EQ(stale.Recent.size(), 1u);
  EXPECT_EQ(stale.Recent[0].Tool, "old");

  append("mcp", now_ - minutes(4), "recent");
  append("agent", now_);
  MCPStatus active = GetMCPStatus(home_, now_);
  EXPECT_TRUE(active.Active);
  ASSERT_EQ(active.Recent.size(), 2u) << "only the MCP lines";
  // Recent keeps the order of the log, so the line appended later comes second.
  EXPECT_EQ(active.Recent[1].Tool, "recent");

  // Only the last 20 lines count.
  for (int i = 0; i < 20; i++) append("agent", now_);
  MCPStatus pushed_out = GetMCPStatus(home_, now_);
  EXPECT_FALSE(pushed_out.Active);
  EXPECT_EQ(pushed_out.Recent.size(), 20u);
}

}  // namespace
}  // namespace kelvra::aitools
