/*
 * Turns a statement into a plan: ExplainSQL trims it and hands it to the store of the request's
 * driver, while the default SqlDriver::Explain puts the family's plan_prefix in front and reads
 * the rows through a read-only query. Failures travel as the result's Error text, and ExplainSQL
 * stamps the elapsed time on success and failure alike.
 */
#include "core/strings.h"
#include "db/driver_internal.h"
#include "db/ops.h"
#include "db/pool.h"
#include "db/service.h"

namespace kelvra::db {

// Only the first column counts. NULL adds just the separator: with a newline as separator, "a",
// NULL, "b" give "a\n\nb\n".
Status TextSink::Row(std::span<const Cell> cells) {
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

ExplainResult explainFailure(std::string message) {
  ExplainResult r;
  r.Error = std::move(message);
  return r;
}

ExplainResult explainFailure(const Status& st) { return explainFailure(errMsg(st)); }

ExplainResult explainRows(Context& ctx, Pool& pool, std::string_view plan_sql) {
  // A plan request must not write, whatever follows EXPLAIN (ANALYZE runs
  // the statement): the database refuses any write, and a second statement.
  auto rows = pool.QueryReadOnly(ctx, plan_sql);
  if (!rows.ok()) return explainFailure(rows.status());
  if (ctx.Done()) return explainFailure(ctx.Err());
  ExplainResult r;
  // Copied before the next line moves the rows away.
  r.Columns = rows->names;
  r.Rows = std::move(rows.value());
  return r;
}

ExplainResult SqlDriver::Explain(Context& ctx, Pool& pool, std::string_view stmt) const {
  return explainRows(ctx, pool, std::string(settings().plan_prefix) + std::string(stmt));
}

ExplainResult ExplainSQL(Context& ctx, Service& svc, const ConnReq& req) {
  const SteadyTime start = std::chrono::steady_clock::now();
  std::string_view stmt = TrimSpace(req.SQL);
  ExplainResult r;
  if (stmt.empty()) {
    r.Error = "empty sql";
  } else {
    // One semicolon goes: "SELECT 1;;" keeps its first.
    if (stmt.back() == ';') stmt.remove_suffix(1);
    r = svc.StoreFor(req.Driver).Explain(ctx, stmt, req);
  }
  r.TimeMs = elapsedMs(start);
  return r;
}

}  // namespace kelvra::db
