#pragma once

// The SQL families as one store: every operation obtains a pool through
// withDB (the session's, or a one-shot pool behind the request's SSH tunnel)
// and hands it to the family's driver, whose settings and hooks hold what the
// family does differently. It serves every driver key that no store before it
// serves; a key of no SQL family fails where the pool is opened, with the
// "尚未实现" message.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "db/store.h"

namespace kelvra::db {

struct Service;
class Pool;
class SqlDriver;

class SqlStore : public Store {
 public:
  // `svc` (its drivers, sessions and SSH settings) must outlive the store.
  explicit SqlStore(Service* svc) : svc_(svc) {}

  bool Serves(std::string_view) const override { return true; }
  const FamilySettings& Settings(const ConnReq& req) const override;
  // Open, one ping, close.
  Status TestConnection(Context& ctx, const ConnReq& req) override;
  // Through the database the family lists from (FamilySettings).
  Result<std::vector<std::string>> ListDatabases(Context& ctx, const ConnReq& req) override;
  Result<std::vector<std::string>> ListTables(Context& ctx, const ConnReq& req) override;
  Result<std::vector<ColumnInfo>> ListColumns(Context& ctx, const ConnReq& req) override;
  // execOnDB on the pool.
  ExecResult Exec(Context& ctx, SteadyTime start, const ConnReq& req) override;
  // Every family has a read-only run (SqlConnection::RunReadOnly): OK.
  Status AdmitReadOnly(const ConnReq& req) const override;
  // execOnDBReadOnly on the pool.
  ExecResult ExecReadOnly(Context& ctx, SteadyTime start, const ConnReq& req) override;
  // The guard first (a dangerous statement never gets a plan, confirmed or
  // not), then the driver's plan.
  ExplainResult Explain(Context& ctx, std::string_view stmt, const ConnReq& req) override;
  Result<std::string> TableDDL(Context& ctx, const ConnReq& req) override;
  Result<std::vector<ObjectHit>> SearchObjects(Context& ctx, const ConnReq& req) override;
  // exportOnPool on the pool.
  Status Export(Context& ctx, OutputSink& out, const ConnReq& req) override;

 private:
  // withDB with the request's driver; a driver name of no family fails
  // (where the pool is opened) before `fn` runs.
  Status onPool(Context& ctx, const ConnReq& req, const std::function<Status(const SqlDriver&, Pool&)>& fn);
  // `exec` on the request's pool; the failure to get one is the answer.
  ExecResult execOnPool(Context& ctx, SteadyTime start, const ConnReq& req,
                        ExecResult (*exec)(Context&, Pool&, SteadyTime, const ConnReq&));

  Service* const svc_;
};

}  // namespace kelvra::db
