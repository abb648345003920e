#pragma once

// A store: one kind of database the back end reaches (Redis, the HTTP-backed
// stores, the agent-backed drivers, the SQL families as one), as the database
// operations see it. The operations (db/ops.h) check what is common to every
// store once (a blank statement, the dangerous-statement guard, the
// "数据库: " prefix of a failed dial test, SSH tunnels) and hand the rest to
// the store that serves the request's driver key (Service::StoreFor).
//
// Adding a store: implement this interface in the store's folder (the
// defaults answer the operations a store does not offer with its refusal)
// and register it in main, in dispatch order, before the SQL families.
//
// Stores are built at start-up and shared by every request: every method may
// run on several threads at once.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "core/status.h"
#include "db/types.h"

namespace kelvra::db {

class OutputSink;
struct FamilySettings;

class Store {
 public:
  virtual ~Store() = default;

  // Whether the store serves a driver key (driverKey's form).
  virtual bool Serves(std::string_view key) const = 0;

  // How names, values and dotted table names are written for the request's
  // driver, its default port (a tunnel's target when the request names
  // none), and the rest of a SQL family's settings; stores outside the SQL
  // families answer the standard settings with their own port.
  virtual const FamilySettings& Settings(const ConnReq& req) const;

  // A request the store never takes through an SSH tunnel is refused here,
  // before anything starts (an agent-backed driver). OK by default.
  virtual Status AdmitTunnel(const ConnReq& req) const;

  // The dial test on a request already rewritten for its tunnel. Errors are
  // the store's own words; the callers add "数据库: ".
  virtual Status TestConnection(Context& ctx, const ConnReq& req) = 0;

  virtual Result<std::vector<std::string>> ListDatabases(Context& ctx, const ConnReq& req) = 0;
  virtual Result<std::vector<std::string>> ListTables(Context& ctx, const ConnReq& req) = 0;
  // REQUIRES: req.Table is not empty.
  virtual Result<std::vector<ColumnInfo>> ListColumns(Context& ctx, const ConnReq& req) = 0;

  // Whether the store checks its own commands for danger (Redis): then the
  // dangerous-statement guard does not run before Exec.
  virtual bool GuardsItself() const { return false; }
  // The guard's findings for req.SQL: CheckDangerousSQL of the text as the
  // store's statements are read (agents: MongoDB statements in SQL form).
  virtual std::vector<std::string> DangerFindings(const ConnReq& req) const;

  // Runs req.SQL. REQUIRES: the context was live and the text not blank at
  // the start, and the guard found nothing or was confirmed (or the store
  // guards itself). Failures are carried in the result; `start` is when the
  // request's execution began.
  virtual ExecResult Exec(Context& ctx, SteadyTime start, const ConnReq& req) = 0;
  // Whether the store has a run of req.SQL in which the server itself
  // refuses writes (ExecReadOnly); the read-only execution refuses the
  // request with this status before the guard runs. Default: "read-only
  // execution is not available for driver <driver>".
  virtual Status AdmitReadOnly(const ConnReq& req) const;
  // Runs req.SQL so that it cannot write, with Exec's answers. REQUIRES: what
  // Exec requires, and AdmitReadOnly was OK. Default: AdmitReadOnly's refusal.
  virtual ExecResult ExecReadOnly(Context& ctx, SteadyTime start, const ConnReq& req);
  // The plan of `stmt` (trimmed, not empty, one trailing ";" dropped), or the
  // store's refusal; the caller sets the time.
  virtual ExplainResult Explain(Context& ctx, std::string_view stmt, const ConnReq& req) = 0;

  // The CREATE TABLE statement of req.Table. REQUIRES: req.Table is not
  // empty. Default: the SQL families' unknown-driver message.
  virtual Result<std::string> TableDDL(Context& ctx, const ConnReq& req);
  // Tables and views whose name contains req.Keyword, at most 50. Default:
  // the unknown-driver message.
  virtual Result<std::vector<ObjectHit>> SearchObjects(Context& ctx, const ConnReq& req);
  // Streams the rows of the read-only statement req.SQL, encoded in
  // req.Format, to `out`. REQUIRES: req.SQL is not blank. Default: the
  // unknown-driver message.
  virtual Status Export(Context& ctx, OutputSink& out, const ConnReq& req);
};

// The stores before the SQL families, in dispatch order. Filled once at
// start-up (main), then only read.
class Stores {
 public:
  Stores() = default;
  Stores(const Stores&) = delete;
  Stores& operator=(const Stores&) = delete;

  // Appends a store: it is asked after the ones added before it.
  void Add(std::unique_ptr<Store> store);
  // The first store that serves `key` (driverKey's form), or nullptr.
  Store* Find(std::string_view key) const;

 private:
  std::vector<std::unique_ptr<Store>> stores_;
};

}  // namespace kelvra::db
