// Text plans of SQL Server and Oracle: which statements run on which
// connection, and what happens to that connection afterwards.

#include <string>

#include "db/ops.h"
#include "db/pool.h"
#include "gtest/gtest.h"
#include "testing/scripted_sql.h"

namespace kelvra::db {
namespace {

using kelvra::testing::ScriptedAnswer;
using kelvra::testing::ScriptedCall;
using kelvra::testing::ScriptedSql;

// Only Driver is set; the tests pass the statement to explainOnDB as its own argument, so SQL
// stays empty.
ConnReq driverReq(const char* driver) {
  ConnReq r;
  r.Driver = driver;
  return r;
}

std::vector<std::string> sqlOf(const std::vector<ScriptedCall>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.sql);
  return out;
}

// SHOWPLAN_XML is a session setting: while it is on, SQL Server returns plans instead of running
// statements. Each case therefore checks the text, the order of the three statements and the fate
// of the connection that carried them.
TEST(ExplainMSSQL, ShowplanOnPlanAndOffOnOneConnection) {
  const struct {
    const char* name;
    bool plan_fails;
    bool off_fails;
    const char* want_text;
    const char* want_error;
    bool kept;  // the connection went back to the pool
  } kCases[] = {
      {"plan read", false, false, "<ShowPlanXML>part</ShowPlanXML>", "", true},
      {"failing statement still turns the option off", true, false, "", "mssql: Incorrect syntax", true},
      {"off that fails retires the connection", false, true, "<ShowPlanXML>part</ShowPlanXML>", "", false},
  };
  for (const auto& c : kCases) {
    // Answers by exact SQL text; a statement that matches neither test below, such as the ON,
    // succeeds with no rows.
    auto sql = ScriptedSql::Make([&](const ScriptedCall& call) {
      ScriptedAnswer a;
      if (call.sql == "SELECT * FROM t") {
        if (c.plan_fails) {
          a.error = Status::InvalidArgument("mssql: Incorrect syntax");
          return a;
        }
        a.names = {"Microsoft SQL Server 2005 XML Showplan"};
        // The plan arrives in pieces with a NULL between them. They are joined with no separator,
        // so the three rows read "<ShowPlanXML>part</ShowPlanXML>".
        a.rows = {{"<ShowPlanXML>"}, {std::nullopt}, {"part</ShowPlanXML>"}};
      }
      // This failure comes after the plan was read, so the case expects the plan text and an empty
      // Error; only the connection is given up.
      if (call.sql == "SET SHOWPLAN_XML OFF" && c.off_fails) a.error = Status::Unavailable("connection lost");
      return a;
    });
    auto pool = Pool::Make(Family::kMSSQL, sql->Connector());
    auto ctx = Context::Background();
    ExplainResult r = explainOnDB(*ctx, *pool, "SELECT * FROM t", driverReq("mssql"));
    EXPECT_EQ(r.Text, c.want_text) << c.name;
    EXPECT_EQ(r.Error, c.want_error) << c.name;
    auto calls = sql->calls();
    // The same list holds for all cases: OFF is sent even when the statement before it failed.
    EXPECT_EQ(sqlOf(calls), (std::vector<std::string>{"SET SHOWPLAN_XML ON", "SELECT * FROM t", "SET SHOWPLAN_XML OFF"}))
        << c.name;
    // Turning the option on or off on another connection would leave this session as it was.
    for (const auto& call : calls) EXPECT_EQ(call.conn, 1) << c.name << ": " << call.sql;
    // A connection whose OFF failed may still have the option on, and its next user would get
    // plans instead of rows. It must be closed, so both counts drop to 0.
    EXPECT_EQ(pool->Stats().idle, c.kept ? 1 : 0) << c.name;
    EXPECT_EQ(pool->Stats().open, c.kept ? 1 : 0) << c.name;
  }
}

TEST(ExplainMSSQL, CancelledRequestStillTurnsTheOptionOff) {
  std::shared_ptr<Context> ctx = Context::Background();
  auto sql = ScriptedSql::Make([&](const ScriptedCall& call) {
    // Cancels from inside the first answer, when the option is already on but the statement has
    // not been sent.
    if (call.sql == "SET SHOWPLAN_XML ON") ctx->Cancel();
    return ScriptedAnswer{};
  });
  auto pool = Pool::Make(Family::kMSSQL, sql->Connector());
  ExplainResult r = explainOnDB(*ctx, *pool, "SELECT 1", driverReq("sqlserver"));
  EXPECT_EQ(r.Error, "已取消");
  // The statement itself is skipped, yet OFF still goes out, so the clean-up cannot depend on the
  // request's ended context.
  EXPECT_EQ(sqlOf(sql->calls()), (std::vector<std::string>{"SET SHOWPLAN_XML ON", "SET SHOWPLAN_XML OFF"}));
}

TEST(ExplainOracle, PlanWrittenAndReadOnOneConnection) {
  // The connection reaches the end of its lifetime while EXPLAIN PLAN runs:
  // a pool call after it would be served by another connection, whose
  // session has no plan.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  // The clock is shared by pointer: the script moves the same time point that limits.now reads.
  auto sql = ScriptedSql::Make([now](const ScriptedCall& call) {
    ScriptedAnswer a;
    // Ages the connection by 121 seconds between the two statements without the test waiting.
    if (call.sql.rfind("EXPLAIN PLAN", 0) == 0) *now += std::chrono::seconds(121);
    if (call.sql.find("DBMS_XPLAN") != std::string::npos) {
      a.names = {"PLAN_TABLE_OUTPUT"};
      a.rows = {{"Plan hash value: 1"}, {std::nullopt}, {"| 0 | SELECT STATEMENT |"}};
    }
    return a;
  });
  PoolLimits limits;
  limits.now = [now] { return *now; };
  auto pool = Pool::Make(Family::kOracle, sql->Connector(), limits);
  auto ctx = Context::Background();
  ExplainResult r = explainOnDB(*ctx, *pool, "SELECT * FROM emp", driverReq("oracle"));
  EXPECT_EQ(r.Error, "");
  // Unlike the XML plan, each row ends in a newline, so the NULL row in the middle shows up as an
  // empty line.
  EXPECT_EQ(r.Text, "Plan hash value: 1\n\n| 0 | SELECT STATEMENT |\n");
  auto calls = sql->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].sql, "EXPLAIN PLAN FOR SELECT * FROM emp");
  EXPECT_EQ(calls[1].sql, "SELECT plan_table_output FROM TABLE(DBMS_XPLAN.DISPLAY())");
  // Compares the two numbers with each other, since what matters is that the plan is read in the
  // session that wrote it.
  EXPECT_EQ(calls[0].conn, calls[1].conn);
}

// Reading after a failed EXPLAIN PLAN could show a plan left by an earlier statement, so the one
// call must be the failing one and Text must stay empty.
TEST(ExplainOracle, FailedExplainReadsNoPlan) {
  auto sql = ScriptedSql::Make([](const ScriptedCall& call) {
    ScriptedAnswer a;
    if (call.sql.rfind("EXPLAIN", 0) == 0) a.error = Status::InvalidArgument("ORA-00942: table or view does not exist");
    return a;
  });
  auto pool = Pool::Make(Family::kOracle, sql->Connector());
  auto ctx = Context::Background();
  ExplainResult r = explainOnDB(*ctx, *pool, "SELECT * FROM nope", driverReq("oracle"));
  EXPECT_EQ(r.Error, "ORA-00942: table or view does not exist");
  EXPECT_EQ(r.Text, "");
  EXPECT_EQ(sql->calls().size(), 1u);
}

}  // namespace
}  // namespace kelvra::db
