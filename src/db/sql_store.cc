/*
 * Runs the SQL operations by getting a pool for the request and handing it, together with the
 * family's driver, to a callback. The catalog, plan and export methods call onPool directly;
 * execution goes through execOnPool, which also turns a failed pool into an ExecResult. Where an
 * operation has a value to return, the callback stores it in a local of the calling method, while
 * the Status it returns carries failure alone. TestConnection stays outside this path and opens a
 * pool of its own.
 */
#include "db/sql_store.h"

#include "core/strings.h"
#include "db/danger.h"
#include "db/drivers.h"
#include "db/driver_internal.h"
#include "db/export.h"
#include "db/open.h"
#include "db/ops.h"
#include "db/pool.h"
#include "db/service.h"

namespace kelvra::db {

const FamilySettings& SqlStore::Settings(const ConnReq& req) const { return svc_->drivers.SettingsFor(req.Driver); }

Status SqlStore::onPool(Context& ctx, const ConnReq& req, const std::function<Status(const SqlDriver&, Pool&)>& fn) {
  return withDB(ctx, *svc_, req, [&](Pool& pool) -> Status {
    // The lookup runs once the pool is there; the null check guards the dereference that follows.
    const SqlDriver* d = svc_->drivers.For(req.Driver);
    if (d == nullptr) return Status::InvalidArgument(unknownDriverMessage(req.Driver));
    return fn(*d, pool);
  });
}

Status SqlStore::TestConnection(Context& ctx, const ConnReq& req) {
  KELVRA_ASSIGN_OR_RETURN(std::shared_ptr<Pool> pool, Open(svc_->drivers, req));
  // The ping's status is kept so that the pool is closed whether or not the ping succeeded. A
  // failed Open has already returned, with nothing to close.
  Status st = pool->Ping(ctx);
  pool->Close();
  return st;
}

Result<std::vector<std::string>> SqlStore::ListDatabases(Context& ctx, const ConnReq& req) {
  const FamilySettings& fs = Settings(req);
  // Work on a copy: the database name decides what the pool connects to, so onPool must get `r`. A
  // bare family drops even a database the request names; otherwise a named one stays and only a
  // blank one is filled in.
  ConnReq r = req;
  if (fs.list_databases_bare) {
    r.Database.clear();
  } else if (r.Database.empty()) {
    r.Database = std::string(fs.list_databases_from);
  }
  std::vector<std::string> out;
  KELVRA_RETURN_IF_ERROR(onPool(ctx, r, [&](const SqlDriver& d, Pool& pool) -> Status {
    // The macro returns from the lambda, not from ListDatabases; the outer macro then passes that
    // status on, so `out` is returned only after success.
    KELVRA_ASSIGN_OR_RETURN(out, d.ListDatabases(ctx, pool));
    return Status();
  }));
  return out;
}

Result<std::vector<std::string>> SqlStore::ListTables(Context& ctx, const ConnReq& req) {
  std::vector<std::string> out;
  KELVRA_RETURN_IF_ERROR(onPool(ctx, req, [&](const SqlDriver& d, Pool& pool) -> Status {
    KELVRA_ASSIGN_OR_RETURN(out, d.ListTables(ctx, pool, req.Database));
    return Status();
  }));
  return out;
}

Result<std::vector<ColumnInfo>> SqlStore::ListColumns(Context& ctx, const ConnReq& req) {
  std::vector<ColumnInfo> out;
  KELVRA_RETURN_IF_ERROR(onPool(ctx, req, [&](const SqlDriver& d, Pool& pool) -> Status {
    KELVRA_ASSIGN_OR_RETURN(out, d.ListColumns(ctx, pool, req.Database, req.Table));
    return Status();
  }));
  return out;
}

ExecResult SqlStore::execOnPool(Context& ctx, SteadyTime start, const ConnReq& req,
                                ExecResult (*exec)(Context&, Pool&, SteadyTime, const ConnReq&)) {
  ExecResult result;
  // The callback reports OK even when `exec` failed, because that failure is already inside
  // `result`. A bad `st` therefore means that `result` was not filled by a run.
  Status st = onPool(ctx, req, [&](const SqlDriver&, Pool& pool) {
    result = exec(ctx, pool, start, req);
    return Status();
  });
  if (!st.ok()) return execFail(start, st);
  return result;
}

ExecResult SqlStore::Exec(Context& ctx, SteadyTime start, const ConnReq& req) {
  return execOnPool(ctx, start, req, execOnDB);
}

Status SqlStore::AdmitReadOnly(const ConnReq&) const { return Status(); }

ExecResult SqlStore::ExecReadOnly(Context& ctx, SteadyTime start, const ConnReq& req) {
  return execOnPool(ctx, start, req, execOnDBReadOnly);
}

ExplainResult SqlStore::Explain(Context& ctx, std::string_view stmt, const ConnReq& req) {
  // The guard runs before a pool is asked for, so a refused statement costs no connection.
  std::vector<std::string> findings = CheckDangerousSQL(req.Driver, stmt);
  if (!findings.empty()) return explainFailure("检测到危险语句: " + Join(findings, "; "));
  ExplainResult result;
  Status st = onPool(ctx, req, [&](const SqlDriver& d, Pool& pool) {
    result = d.Explain(ctx, pool, stmt);
    return Status();
  });
  if (!st.ok()) return explainFailure(errMsg(st));
  return result;
}

Result<std::string> SqlStore::TableDDL(Context& ctx, const ConnReq& req) {
  std::string ddl;
  KELVRA_RETURN_IF_ERROR(onPool(ctx, req, [&](const SqlDriver& d, Pool& pool) -> Status {
    KELVRA_ASSIGN_OR_RETURN(ddl, d.TableDDL(ctx, pool, req));
    return Status();
  }));
  return ddl;
}

Result<std::vector<ObjectHit>> SqlStore::SearchObjects(Context& ctx, const ConnReq& req) {
  std::vector<ObjectHit> hits;
  KELVRA_RETURN_IF_ERROR(onPool(ctx, req, [&](const SqlDriver& d, Pool& pool) -> Status {
    KELVRA_ASSIGN_OR_RETURN(hits, d.SearchObjects(ctx, pool, req));
    return Status();
  }));
  return hits;
}

Status SqlStore::Export(Context& ctx, OutputSink& out, const ConnReq& req) {
  // Output goes straight to `out`, so there is no local result and the export's own status is the
  // answer.
  return onPool(ctx, req, [&](const SqlDriver& d, Pool& pool) { return exportOnPool(ctx, pool, out, req, d.settings()); });
}

}  // namespace kelvra::db
