#pragma once

// The records every database operation shares: the connection request, the
// execution and plan results, and the column description.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/status.h"
#include "core/value.h"

namespace kelvra::db {

using json::Omit;

// Connection settings plus the parameters of the request at hand. A plain
// value: rewriting it (session merge, tunnel, default database) makes a copy.
struct ConnReq {
  std::string Driver;
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string Database;
  std::string SQL;
  std::string Service;
  bool SSL = false;
  std::string SSLMode;
  std::string SSLCA;
  std::string SSLCert;
  std::string SSLKey;
  std::string SSLCAContent;
  std::string SSLCertContent;
  std::string SSLKeyContent;
  std::string TLSServerName;
  std::string SessionID;
  std::string Table;
  int64_t Limit = 0;
  int64_t Offset = 0;
  std::string Key;
  std::string Pattern;
  std::string KeyCursor;
  int64_t Cursor = 0;
  std::string Keyword;
  std::string Format;
  int64_t TimeoutMs = 0;
  std::string RequestID;
  bool ConfirmDanger = false;
  bool SSHEnabled = false;
  std::string SSHHost;
  int64_t SSHPort = 0;
  std::string SSHUser;
  std::string SSHAuth;
  std::string SSHPassword;
  std::string SSHPrivateKey;
  std::string SSHPassphrase;
  std::string RedisMode;
  std::string RedisNodes;
  std::string MasterName;
  std::string SentinelPassword;

  template <typename V>
  static void describe(V& v) {
    v.field("driver", &ConnReq::Driver);
    v.field("host", &ConnReq::Host);
    v.field("port", &ConnReq::Port);
    v.field("user", &ConnReq::User);
    v.field("password", &ConnReq::Password);
    v.field("database", &ConnReq::Database);
    v.field("sql", &ConnReq::SQL);
    v.field("service", &ConnReq::Service);
    v.field("ssl", &ConnReq::SSL);
    v.field("sslMode", &ConnReq::SSLMode);
    v.field("sslCA", &ConnReq::SSLCA);
    v.field("sslCert", &ConnReq::SSLCert);
    v.field("sslKey", &ConnReq::SSLKey);
    v.field("sslCAContent", &ConnReq::SSLCAContent);
    v.field("sslCertContent", &ConnReq::SSLCertContent);
    v.field("sslKeyContent", &ConnReq::SSLKeyContent);
    v.field("tlsServerName", &ConnReq::TLSServerName);
    v.field("sessionId", &ConnReq::SessionID);
    v.field("table", &ConnReq::Table);
    v.field("limit", &ConnReq::Limit);
    v.field("offset", &ConnReq::Offset);
    v.field("key", &ConnReq::Key);
    v.field("pattern", &ConnReq::Pattern);
    v.field("keyCursor", &ConnReq::KeyCursor);
    v.field("cursor", &ConnReq::Cursor);
    v.field("keyword", &ConnReq::Keyword);
    v.field("format", &ConnReq::Format);
    v.field("timeoutMs", &ConnReq::TimeoutMs);
    v.field("requestId", &ConnReq::RequestID);
    v.field("confirmDanger", &ConnReq::ConfirmDanger);
    v.field("sshEnabled", &ConnReq::SSHEnabled);
    v.field("sshHost", &ConnReq::SSHHost);
    v.field("sshPort", &ConnReq::SSHPort);
    v.field("sshUser", &ConnReq::SSHUser);
    v.field("sshAuth", &ConnReq::SSHAuth);
    v.field("sshPassword", &ConnReq::SSHPassword);
    v.field("sshPrivateKey", &ConnReq::SSHPrivateKey);
    v.field("sshPassphrase", &ConnReq::SSHPassphrase);
    v.field("redisMode", &ConnReq::RedisMode);
    v.field("redisNodes", &ConnReq::RedisNodes);
    v.field("masterName", &ConnReq::MasterName);
    v.field("sentinelPassword", &ConnReq::SentinelPassword);
  }

  // The fields that belong to one request rather than to the connection: a
  // session's stored settings never keep them, and take each request's own.
  // `f` is called with each member pointer.
  template <typename F>
  static void requestFields(F&& f) {
    f(&ConnReq::SQL);
    f(&ConnReq::Table);
    f(&ConnReq::Key);
    f(&ConnReq::Pattern);
    f(&ConnReq::KeyCursor);
    f(&ConnReq::Keyword);
    f(&ConnReq::Format);
    f(&ConnReq::Limit);
    f(&ConnReq::Offset);
    f(&ConnReq::ConfirmDanger);
    f(&ConnReq::TimeoutMs);
    f(&ConnReq::Cursor);
    f(&ConnReq::RequestID);
  }
};

// The connection part of a request: a copy with every request field (and the
// session id) at its zero value.
ConnReq connectionOf(const ConnReq& req);
// Copies every request field of `from` into *to, also the empty and zero ones.
void takeRequestFields(ConnReq* to, const ConnReq& from);

// The trimmed (Unicode white space), lower-cased driver name every dispatch compares.
std::string driverKey(std::string_view driver);

enum class Family : uint8_t {
  kMySQL,
  kPostgres,
  kMSSQL,
  kOracle,
  kSQLite,
  kRedis,
  kElasticsearch,
  kInfluxDB,
  kAgent,
  kUnknown,
};
// The family of a driver key (already normalised by driverKey).
Family FamilyOf(std::string_view key);
// MySQL, PostgreSQL, SQL Server, Oracle and SQLite: reached through a pool.
bool IsSQLFamily(Family f);

// Result rows: the column names once, and per row one normalised value per
// column. Written as one object per row, keys in byte order, the later of two
// equally named columns winning.
//
// Rows come in two forms: as values in `rows`, or already encoded (the
// statement-execution path writes each row's object straight from the
// driver's cells, see RowEncoder in db/normalize.h). The encoded rows are
// written first, then those in `rows`.
struct RowSet {
  std::vector<std::string> names;
  std::vector<std::vector<Value>> rows;
  // The encoded row objects, comma-separated, without the array's brackets.
  std::string encoded;
  size_t encoded_rows = 0;

  bool empty() const { return rows.empty() && encoded_rows == 0; }
  // Rows of both forms.
  size_t size() const { return rows.size() + encoded_rows; }
  void WriteJson(json::Writer& w) const;
  // Every row as one value per column (encoded rows decoded first). A column
  // whose name repeats holds the value the row's object kept for that name,
  // the later column's.
  std::vector<std::vector<Value>> Values() const;
};

// The member order of a row object: the indexes of the columns written, in
// key order (among equal names the later column), and each one's encoded
// key with its separators (`"name":`, from the second on `,"name":`).
void rowKeyOrder(const std::vector<std::string>& names, std::vector<size_t>* keep,
                 std::vector<std::string>* keys);

// The result of one execution, shared by every store. `columns` and `rows`
// are lists (empty ones on an SQL failure); a result that has no grid at all
// (a Redis usage error, refusal or error reply) leaves both absent, written
// as null, so that the front end tells it from an empty grid.
struct ExecResult {
  std::optional<std::vector<std::string>> Columns = std::vector<std::string>();
  std::optional<RowSet> Rows = RowSet();
  int64_t RowCount = 0;
  int64_t TimeMs = 0;
  std::string Error;
  bool Truncated = false;
  int64_t Limit = 0;
  int64_t Offset = 0;
  bool NeedConfirm = false;
  int64_t NextCursor = 0;

  // Leaves `columns` and `rows` absent.
  void DropGrid() {
    Columns.reset();
    Rows.reset();
  }

  template <typename V>
  static void describe(V& v) {
    v.field("columns", &ExecResult::Columns);
    v.field("rows", &ExecResult::Rows);
    v.field("rowCount", &ExecResult::RowCount);
    v.field("timeMs", &ExecResult::TimeMs);
    v.field("error", &ExecResult::Error, Omit::kEmpty);
    v.field("truncated", &ExecResult::Truncated, Omit::kEmpty);
    v.field("limit", &ExecResult::Limit, Omit::kEmpty);
    v.field("offset", &ExecResult::Offset, Omit::kEmpty);
    v.field("needConfirm", &ExecResult::NeedConfirm, Omit::kEmpty);
    v.field("nextCursor", &ExecResult::NextCursor, Omit::kEmpty);
  }
};

using SteadyTime = std::chrono::steady_clock::time_point;

// The failure result: empty columns and rows, the time since `start`, and
// errMsg of the error.
ExecResult execFail(SteadyTime start, const Status& err);
// The user text of an error: "已取消" for a cancelled context, the deadline
// text for an expired one.
std::string errMsg(const Status& err);
// The row limit in force (1000 by default, at most 10000) and the offset.
int64_t effectiveLimit(int64_t limit);
int64_t effectiveOffset(int64_t offset);
// Whole milliseconds since start.
int64_t elapsedMs(SteadyTime start);

struct ColumnInfo {
  std::string Name;
  std::string Type;
  bool Nullable = false;
  std::string Key;
  std::optional<Value> Default;
  std::string Comment;
  std::string Extra;

  template <typename V>
  static void describe(V& v) {
    v.field("name", &ColumnInfo::Name);
    v.field("type", &ColumnInfo::Type);
    v.field("nullable", &ColumnInfo::Nullable);
    v.field("key", &ColumnInfo::Key, Omit::kEmpty);
    v.field("default", &ColumnInfo::Default, Omit::kEmpty);
    v.field("comment", &ColumnInfo::Comment, Omit::kEmpty);
    v.field("extra", &ColumnInfo::Extra, Omit::kEmpty);
  }
};

// One hit of the object search: a table or view.
struct ObjectHit {
  std::string Schema;  // schema, database or owner; empty for SQLite
  std::string Name;
  std::string Type;  // "table" or "view"

  template <typename V>
  static void describe(V& v) {
    v.field("schema", &ObjectHit::Schema);
    v.field("name", &ObjectHit::Name);
    v.field("type", &ObjectHit::Type);
  }
};

struct ExplainResult {
  std::vector<std::string> Columns;
  RowSet Rows;  // omitted when it has no rows
  std::string Text;
  int64_t TimeMs = 0;
  std::string Error;

  template <typename V>
  static void describe(V& v) {
    v.field("columns", &ExplainResult::Columns, Omit::kEmpty);
    v.field("rows", &ExplainResult::Rows, Omit::kEmpty);
    v.field("text", &ExplainResult::Text, Omit::kEmpty);
    v.field("timeMs", &ExplainResult::TimeMs);
    v.field("error", &ExplainResult::Error, Omit::kEmpty);
  }
};

}  // namespace kelvra::db
