#pragma once

// Streaming export of one read-only query (or a whole table) as CSV, a JSON
// array or INSERT statements. Rows go from the driver through the encoder into
// a 64 KiB buffer and on to the output; at most one row (plus, for JSON, the
// previous row's encoded text) and the buffer are held at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/status.h"
#include "core/value.h"
#include "db/family.h"
#include "db/ident.h"
#include "db/types.h"

namespace kelvra::db {

class Pool;
struct Cell;
struct TimeCell;
struct Service;

// Where exported bytes go (an HTTP response body, a file, a string in tests).
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // Hands `data` to the destination and pushes it out (one chunk of a
  // streamed answer). Fails once the destination is gone.
  virtual Status Send(std::string_view data) = 0;
  // Send for a buffer the caller gives up: a sink may take the bytes (swap)
  // and send them while the caller fills the buffer again. On return *buf is
  // empty (its capacity may be kept).
  virtual Status SendOwned(std::string* buf) {
    Status st = Send(*buf);
    buf->clear();
    return st;
  }
};

// A 64 KiB write buffer over an OutputSink: appended bytes are sent when the
// buffer is full and on Flush. What is still buffered when an error ends the
// export is never sent.
class BufferedWriter {
 public:
  static constexpr size_t kSize = 65536;
  explicit BufferedWriter(OutputSink* sink);
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  // The buffer to append to; call Spill after appending.
  std::string& buf() { return buf_; }
  // Sends the buffer when it has reached kSize.
  Status Spill() { return buf_.size() >= kSize ? Flush() : Status(); }
  Status Write(std::string_view data);
  // Sends whatever is buffered.
  Status Flush();
  // Bytes handed to the sink so far.
  uint64_t sent() const { return sent_; }

 private:
  OutputSink* const sink_;
  std::string buf_;
  uint64_t sent_ = 0;
};

enum class ExportFormat : uint8_t { kCSV, kJSON, kInsert };

// "csv", "json" or "insert" after trimming and lower-casing; nullopt otherwise.
std::optional<ExportFormat> parseExportFormat(std::string_view format);
std::string_view exportFormatName(ExportFormat f);      // csv, json, insert
std::string_view exportContentType(ExportFormat f);     // text/csv, application/json, text/plain
std::string_view exportFileExtension(ExportFormat f);   // csv, json, sql

// One cell of a row as the encoder sees it: a normalised value, with text
// pointing into the caller's buffers for the duration of one Row call.
struct ExportField {
  // kBytes: the bytes of a binary column. CSV and JSON get their normalised
  // text ("\x" and hex; bytes that are valid UTF-8 arrive as kText there);
  // INSERT output always gets the binary literal (see appendBytesLiteral).
  // kTime: a date-time as its normalised RFC 3339 text (see appendTimeLiteral).
  enum class Kind : uint8_t { kNull, kBool, kInt, kUint, kDouble, kText, kBytes, kTime };
  Kind kind = Kind::kNull;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string_view s;

  static ExportField FromValue(const Value& v);  // arrays and objects become null
};

// Encodes rows into a BufferedWriter in one of the three formats.
//   csv:    a header record, one record per row ("," separated, "\n" ended).
//   json:   "[\n", one object per line (keys in byte order, later duplicate
//           columns winning), objects separated by ",\n", then "\n]\n".
//   insert: one "INSERT INTO t (cols) VALUES (literals);\n" per row.
class ExportEncoder {
 public:
  // `format` as sent by the client; Begin fails on an unknown one. INSERT
  // output quotes names as `quoting` says and writes values in `literals`.
  ExportEncoder(BufferedWriter* out, std::string format, IdentQuoting quoting, LiteralStyle literals,
                std::string table);
  ~ExportEncoder();
  ExportEncoder(const ExportEncoder&) = delete;
  ExportEncoder& operator=(const ExportEncoder&) = delete;

  Status Begin(std::span<const std::string> columns);
  // REQUIRES: Begin succeeded; one field per column.
  Status Row(std::span<const ExportField> fields);
  Status Row(std::span<const Value> values);
  Status End();
  int64_t rows() const { return rows_; }

 private:
  void csvField(const ExportField& f);
  void jsonValue(const ExportField& f);

  BufferedWriter* const out_;
  const std::string format_;
  const IdentQuoting quoting_;
  const LiteralStyle literals_;
  const std::string table_;
  ExportFormat fmt_ = ExportFormat::kCSV;
  std::vector<std::string> columns_;
  // json: the key order (byte order, the last of equal names) and each key
  // encoded once as "name":
  std::vector<size_t> json_order_;
  std::vector<std::string> json_keys_;
  std::string held_;  // json: the previous row's object, not yet written
  bool has_held_ = false;
  // insert: "INSERT INTO t (a, b) VALUES (" written once
  std::string insert_head_;
  std::vector<ExportField> scratch_;
  int64_t rows_ = 0;
};

// Whether a statement may be exported: after trimming and leading comments,
// it is SELECT, WITH, SHOW, DESCRIBE or EXPLAIN (any letter case), alone or
// followed by a blank, a tab or a line feed.
bool ExportAllowedQuery(std::string_view stmt);

// What an export of the text `sql` runs, and the checks on it.
struct ExportStatement {
  // The first statement as the driver's server reads it (that one alone is
  // sent).
  std::string sql;
  // ExportAllowedQuery holds for the neutral first statement, and in every
  // way the server may read `sql` each statement starts with SELECT, WITH,
  // SHOW, DESCRIBE or EXPLAIN and names no write (a data-changing statement
  // in WITH, SELECT ... INTO a new table, EXPLAIN ANALYZE of a write).
  bool read_only = false;
  // The danger guard's findings for the neutral first statement, then those
  // it gives only for `sql`.
  std::vector<std::string> findings;
};

// REQUIRES: `neutral_first` is the first of SplitStatements(sql).
ExportStatement exportStatementFor(std::string_view driver, std::string_view sql, const std::string& neutral_first);

// The row limit of an export: 100000 when not positive, at most 500000.
int64_t exportRowLimit(int64_t limit);

// What an export request runs, after the checks of the export endpoint (the
// AI tools make the same ones).
struct ExportPlan {
  std::optional<ExportFormat> format;
  // The one statement to run: the text's first statement as the driver's
  // server reads it, or "SELECT * FROM " and the quoted table.
  std::string sql;
  // The refusal, when the export may not run: "format 仅支持 csv/json/insert",
  // "请提供 sql 或 table", "sql 为空", the read-only message, or the danger
  // guard's "检测到危险语句: ..." (then `need_confirm`; confirmDanger lets the
  // statement through).
  Status refusal;
  bool need_confirm = false;
};
ExportPlan PlanExport(Service& svc, const ConnReq& req);

// Runs req.SQL on `pool` (read-only: SqlConnection::RunReadOnly) and writes
// the encoded rows (req.Format, in the family's style `fs`, req.Table as the
// INSERT table name, "result" when blank) through a 64 KiB buffer to `out`,
// flushing every 512 rows and at the end. Stops with the context's error once
// ctx is done; stops quietly at the row limit.
Status exportOnPool(Context& ctx, Pool& pool, OutputSink& out, const ConnReq& req, const FamilySettings& fs);

// The store's export of req.SQL (the SQL families: exportOnPool through
// withDB, the session's pool or a one-shot connection with its SSH tunnel,
// closed afterwards). req.SQL blank: "缺少导出 SQL".
Status ExportQuery(Context& ctx, Service& svc, OutputSink& out, const ConnReq& req);

}  // namespace kelvra::db
