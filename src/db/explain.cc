#include "core/strings.h"
#include "db/danger.h"
#include "db/open.h"
#include "db/ops.h"
#include "db/service.h"

namespace kelvra::db {
namespace {

// Appends the one text column of every row (NULL as empty), each followed by
// `sep`.
class TextSink : public RowSink {
 public:
  TextSink(std::string* out, std::string_view sep) : out_(out), sep_(sep) {}
  Status Columns(std::span<const std::string>) override { return Status(); }
  Next NextRow() override { return Next::kTake; }
  Status Row(std::span<const Cell> cells) override {
    if (!cells.empty()) {
      const Cell& c = cells[0];
      switch (c.kind) {
        case Cell::Kind::kText:
        case Cell::Kind::kBytes:
        case Cell::Kind::kDecimal:
          out_->append(c.s);
          break;
        case Cell::Kind::kInt:
          *out_ += std::to_string(c.i);
          break;
        case Cell::Kind::kUint:
          *out_ += std::to_string(c.u);
          break;
        default:
          break;
      }
    }
    out_->append(sep_);
    return Status();
  }

 private:
  std::string* out_;
  std::string_view sep_;
};

ExplainResult explainFail(const Status& st) {
  ExplainResult r;
  r.Error = errMsg(st);
  return r;
}

// SET SHOWPLAN_XML holds for the session it was set on: the plan is read on
// one dedicated connection, which goes back to the pool only when turning the
// option off again succeeded.
ExplainResult explainMSSQL(Context& ctx, Pool& pool, std::string_view stmt) {
  auto lease = pool.Acquire(ctx);
  if (!lease.ok()) return explainFail(lease.status());
  SqlConnection& conn = *lease.value();
  auto on = conn.Run(ctx, "SET SHOWPLAN_XML ON", {}, nullptr);
  if (!on.ok()) return explainFail(on.status());
  ExplainResult r;
  TextSink sink(&r.Text, "");
  auto plan = conn.Run(ctx, stmt, {}, &sink);
  if (!plan.ok()) r = explainFail(plan.status());
  // Switched back whatever the request's context says.
  auto background = Context::Background();
  auto off = conn.Run(*background, "SET SHOWPLAN_XML OFF", {}, nullptr);
  if (!off.ok()) lease.value().Retire();
  return r;
}

// The plan table is per session: EXPLAIN PLAN and DBMS_XPLAN run on one connection.
ExplainResult explainOracle(Context& ctx, Pool& pool, std::string_view stmt) {
  auto lease = pool.Acquire(ctx);
  if (!lease.ok()) return explainFail(lease.status());
  SqlConnection& conn = *lease.value();
  auto st = conn.Run(ctx, "EXPLAIN PLAN FOR " + std::string(stmt), {}, nullptr);
  if (!st.ok()) return explainFail(st.status());
  ExplainResult r;
  TextSink sink(&r.Text, "\n");
  auto q = conn.Run(ctx, "SELECT plan_table_output FROM TABLE(DBMS_XPLAN.DISPLAY())", {}, &sink);
  if (!q.ok()) return explainFail(q.status());
  return r;
}

}  // namespace

ExplainResult explainRows(Context& ctx, Pool& pool, std::string_view plan_sql) {
  // A plan request must not write, whatever follows EXPLAIN (ANALYZE runs
  // the statement): the database refuses any write, and a second statement.
  auto rows = pool.QueryReadOnly(ctx, plan_sql);
  if (!rows.ok()) return explainFail(rows.status());
  if (ctx.Done()) return explainFail(ctx.Err());
  ExplainResult r;
  r.Columns = rows->names;
  r.Rows = std::move(rows.value());
  return r;
}

ExplainResult explainOnDB(Context& ctx, Pool& pool, std::string_view stmt, const ConnReq& req) {
  switch (FamilyOf(driverKey(req.Driver))) {
    case Family::kMySQL:
    case Family::kPostgres:
      return explainRows(ctx, pool, "EXPLAIN " + std::string(stmt));
    case Family::kSQLite:
      return explainRows(ctx, pool, "EXPLAIN QUERY PLAN " + std::string(stmt));
    case Family::kMSSQL:
      return explainMSSQL(ctx, pool, stmt);
    case Family::kOracle:
      return explainOracle(ctx, pool, stmt);
    default:
      return explainFail(Status::InvalidArgument(unknownDriverMessage(req.Driver)));
  }
}

ExplainResult ExplainSQL(Context& ctx, Service& svc, const ConnReq& req) {
  const SteadyTime start = std::chrono::steady_clock::now();
  auto done = [&](ExplainResult r) {
    r.TimeMs = elapsedMs(start);
    return r;
  };
  std::string_view stmt = TrimSpace(req.SQL);
  if (stmt.empty()) {
    ExplainResult r;
    r.Error = "empty sql";
    return done(std::move(r));
  }
  if (stmt.back() == ';') stmt.remove_suffix(1);
  const Family family = FamilyOf(driverKey(req.Driver));
  auto refuse = [&](std::string msg) {
    ExplainResult r;
    r.Error = std::move(msg);
    return done(std::move(r));
  };
  if (family == Family::kRedis) return refuse("Redis 不支持执行计划");
  if (family == Family::kElasticsearch) return refuse("ES SQL 不支持执行计划");
  if (family == Family::kInfluxDB) return refuse("InfluxDB 不支持执行计划");
  if (family == Family::kAgent) return refuse(agentUnavailableMessage(req.Driver));
  std::vector<std::string> findings = CheckDangerousSQL(req.Driver, stmt);
  if (!findings.empty()) return refuse("检测到危险语句: " + Join(findings, "; "));
  ExplainResult result;
  Status st = withDB(ctx, svc, req, [&](Pool& pool) {
    result = explainOnDB(ctx, pool, stmt, req);
    return Status();
  });
  if (!st.ok()) return refuse(errMsg(st));
  return done(std::move(result));
}

}  // namespace kelvra::db
