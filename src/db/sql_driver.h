#pragma once

// What one SQL family contributes. Pooling, paging, value normalising, the
// dangerous-statement guard, catalog dispatch, export and dump are written once
// in db/ on top of these interfaces; a family file (sqlite.cc, mysql.cc,
// postgres.cc, ...) implements them over its client library.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "core/status.h"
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
};

// What a family's pool opener produces: the checked settings of one request,
// able to make connections. Building it contacts nothing.
class SqlConnector {
 public:
  virtual ~SqlConnector() = default;
  virtual Result<std::unique_ptr<SqlConnection>> Connect(Context& ctx) = 0;
};

class Pool;

// One SQL family: its pool opener and its catalog statements. Instances are
// immutable and shared by every request; the set of drivers is built at start-up.
class SqlDriver {
 public:
  virtual ~SqlDriver() = default;
  virtual Family family() const = 0;
  // The pool opener: checks the request and prepares its connection settings
  // (TLS material, file checks) without connecting. Errors are the user's text.
  virtual Result<std::unique_ptr<SqlConnector>> Opener(const ConnReq& req) const = 0;

  // Catalog listers; the pool is connected to the database the dispatcher chose.
  virtual Result<std::vector<std::string>> ListDatabases(Context& ctx, Pool& pool) const = 0;
  virtual Result<std::vector<std::string>> ListTables(Context& ctx, Pool& pool,
                                                      const std::string& database) const = 0;
  virtual Result<std::vector<ColumnInfo>> ListColumns(Context& ctx, Pool& pool, const std::string& database,
                                                      const std::string& table) const = 0;
};

}  // namespace kelvra::db
