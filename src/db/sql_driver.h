#pragma once

// What one SQL family contributes. Pooling, paging, value normalising, the
// dangerous-statement guard, catalog dispatch, export and dump are written once
// in db/ on top of these interfaces (SqlStore, db/sql_store.h); a family file
// (sqlite.cc, mysql.cc, postgres.cc, mssql.cc, oracle.cc) implements them
// over its client library.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "core/status.h"
#include "db/family.h"
#include "db/types.h"

namespace kelvra::db {

// A point in time as a driver delivers it: seconds since the Unix epoch, the
// fraction in nanoseconds, and the zone offset it was delivered in (utc: "Z").
struct TimeCell {
  int64_t unix_seconds = 0;
  int32_t nanos = 0;
  int32_t offset_seconds = 0;
  bool utc = true;
};

// One cell before normalisation. Text and bytes point into the driver's
// buffers and stay valid only during the RowSink::Row call.
struct Cell {
  enum class Kind : uint8_t { kNull, kInt, kUint, kDouble, kBool, kText, kBytes, kTime, kDecimal };
  Kind kind = Kind::kNull;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  std::string_view s;  // kText, kBytes, kDecimal (the server's digits, written as a JSON string)
  TimeCell t;
};

// Receives a result set. The driver calls Columns once, then for every row
// NextRow, and Row only when NextRow answered kTake. A driver stops reading
// (and stops the statement on the server where it can) after kStop.
class RowSink {
 public:
  enum class Next : uint8_t { kSkip, kTake, kStop };
  virtual ~RowSink() = default;
  virtual Status Columns(std::span<const std::string> names) = 0;
  virtual Next NextRow() = 0;
  // A non-OK status stops the read and is returned by Run.
  virtual Status Row(std::span<const Cell> cells) = 0;
  // The number of rows after which the sink answers kStop whatever they
  // hold, known before the statement runs; 0 when there is no such number.
  // A family may have the server send no more rows than this, so that the
  // statement ends by itself instead of being stopped.
  virtual int64_t RowCap() const { return 0; }
};

struct StatementOutcome {
  bool has_rows = false;      // the statement produced a result set
  int64_t affected_rows = 0;  // 0 when the driver cannot tell
};

// One live connection. Used by one thread at a time (the pool hands it out);
// the context may be cancelled from another thread, which must interrupt a
// blocking call and make it return the context's error.
class SqlConnection {
 public:
  virtual ~SqlConnection() = default;
  virtual Status Ping(Context& ctx) = 0;
  // Runs one statement text (sent as it is) with positional parameters (bound
  // as text in the family's placeholder syntax). A result set streams into
  // `sink` (may be null for statements); rows the sink does not take are never
  // decoded.
  virtual Result<StatementOutcome> Run(Context& ctx, std::string_view sql,
                                       std::span<const std::string> params, RowSink* sink) = 0;
  // Runs one statement so that it cannot write: in a read-only transaction
  // (or with the family's read-only setting), sent so that the server runs
  // at most the text's first statement (a server that takes a whole script
  // refuses a second one). The connection is left as it was found: the
  // transaction ended, the setting restored; when that fails the connection
  // reports !Healthy(). A connection with a transaction of its own open is
  // refused. Families without such a mode refuse every call.
  virtual Result<StatementOutcome> RunReadOnly(Context& ctx, std::string_view sql, RowSink* sink);
  // False once the connection is broken and must not be reused.
  virtual bool Healthy() const { return true; }
  // Whether the last statement was cut short (its reader stopped early) and
  // what remains of it is still to be stopped on the server and read off the
  // connection. Such a connection runs nothing else before FinishTail, which
  // its pool runs off the request's path.
  virtual bool HasTail() const { return false; }
  // Stops and reads off what remains of a cut-short statement, within the
  // family's stop grace whatever the server does; Healthy() then says
  // whether the connection can be reused. Nothing when there is no tail.
  virtual void FinishTail() {}
};

// What a family's pool opener produces: the checked settings of one request,
// able to make connections. Building it contacts nothing.
class SqlConnector {
 public:
  virtual ~SqlConnector() = default;
  virtual Result<std::unique_ptr<SqlConnection>> Connect(Context& ctx) = 0;
};

class Pool;

// One SQL family: its settings, its pool opener, its catalog statements, and
// the statements where families differ (plans, table DDL, object search),
// each with a default that the family overrides where its SQL differs.
// Instances are shared by every request; the set of drivers is built at
// start-up. A driver may own state that the client library needs for the
// whole process (built with the driver, released with it).
//
// Adding a SQL family: a file of its own (settings, connection string, one
// SqlConnection over the client library, usually on ClientConnection in
// db/driver_internal.h, catalog statements, hooks), its family key in
// FamilyOf, and a line in main that adds the driver.
class SqlDriver {
 public:
  virtual ~SqlDriver() = default;
  virtual Family family() const = 0;
  virtual const FamilySettings& settings() const = 0;
  // The pool opener: checks the request and prepares its connection settings
  // (TLS material, file checks) without connecting. Errors are the user's text.
  virtual Result<std::unique_ptr<SqlConnector>> Opener(const ConnReq& req) const = 0;

  // Catalog listers; the pool is connected to the database the dispatcher
  // chose (settings().list_databases_*, else the request's).
  virtual Result<std::vector<std::string>> ListDatabases(Context& ctx, Pool& pool) const = 0;
  virtual Result<std::vector<std::string>> ListTables(Context& ctx, Pool& pool,
                                                      const std::string& database) const = 0;
  virtual Result<std::vector<ColumnInfo>> ListColumns(Context& ctx, Pool& pool, const std::string& database,
                                                      const std::string& table) const = 0;

  // The plan of `stmt` (the guard has passed it). Default: the rows of
  // settings().plan_prefix followed by the statement, run read-only.
  virtual ExplainResult Explain(Context& ctx, Pool& pool, std::string_view stmt) const;
  // The CREATE TABLE statement of req.Table (of req.Database). Default:
  // assembled from ListColumns (buildDDLFromColumns).
  virtual Result<std::string> TableDDL(Context& ctx, Pool& pool, const ConnReq& req) const;
  // Tables and views whose name contains req.Keyword (a LIKE pattern), at
  // most 50. Default: the unsupported-driver message.
  virtual Result<std::vector<ObjectHit>> SearchObjects(Context& ctx, Pool& pool, const ConnReq& req) const;
};

}  // namespace kelvra::db
