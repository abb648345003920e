/*
 * Streams the result of one query to an OutputSink as CSV, a JSON array or INSERT statements, and
 * decides beforehand which statement may run. PlanExport settles format, statement and refusal;
 * exportOnPool then has the pool push driver cells into exportRowSink, which turns them into
 * ExportFields for ExportEncoder. The encoder appends to the buffer owned by BufferedWriter, and
 * the pump reads the encoder's row count for both the limit and the periodic flush. The order is
 * Begin, Row for each row, End, then Flush, because End by itself may leave bytes in the buffer.
 */
#include "db/export.h"

#include <algorithm>
#include <numeric>

#include "core/json.h"
#include "core/strings.h"
#include "db/danger.h"
#include "db/normalize.h"
#include "db/service.h"
#include "db/pool.h"
#include "db/sql_driver.h"
#include "db/sqllex.h"
#include "db/sqlparse.h"

namespace kelvra::db {

// ---- output buffer ---------------------------------------------------------

BufferedWriter::BufferedWriter(OutputSink* sink) : sink_(sink) { buf_.reserve(kSize + 4096); }

// The data is appended whole before the size is tested, so a chunk can be larger than kSize: 1000
// buffered bytes plus a write of 65536 go out as one chunk of 66536.
Status BufferedWriter::Write(std::string_view data) {
  buf_.append(data);
  return Spill();
}

Status BufferedWriter::Flush() {
  if (buf_.empty()) return Status();
  // The size has to be read before SendOwned, which leaves the buffer empty. It is added to sent_
  // only after success, so a failed chunk does not count.
  size_t n = buf_.size();
  Status st = sink_->SendOwned(&buf_);
  if (!st.ok()) return st;
  sent_ += n;
  // A sink that swaps buffers may hand back one with little capacity. Reserving again here avoids
  // repeated growth while the next chunk is filled.
  if (buf_.capacity() < kSize) buf_.reserve(kSize + 4096);
  return Status();
}

// ---- formats ---------------------------------------------------------------

std::optional<ExportFormat> parseExportFormat(std::string_view format) {
  std::string f = ToLowerASCII(TrimSpace(format));
  if (f == "csv") return ExportFormat::kCSV;
  if (f == "json") return ExportFormat::kJSON;
  if (f == "insert") return ExportFormat::kInsert;
  return std::nullopt;
}

namespace {

// Per format: the name in the file name, the Content-Type, the file extension.
struct FormatInfo {
  std::string_view name, content_type, extension;
};

// The table entries are static, so the reference and the views taken from it stay valid after the
// return. kInsert leaves the switch and shares the final return, which gives every path a value.
const FormatInfo& formatInfo(ExportFormat f) {
  static constexpr FormatInfo kCSV{"csv", "text/csv", "csv"};
  static constexpr FormatInfo kJSON{"json", "application/json", "json"};
  static constexpr FormatInfo kInsert{"insert", "text/plain", "sql"};
  switch (f) {
    case ExportFormat::kCSV:
      return kCSV;
    case ExportFormat::kJSON:
      return kJSON;
    case ExportFormat::kInsert:
      break;
  }
  return kInsert;
}

}  // namespace

std::string_view exportFormatName(ExportFormat f) { return formatInfo(f).name; }
std::string_view exportContentType(ExportFormat f) { return formatInfo(f).content_type; }
std::string_view exportFileExtension(ExportFormat f) { return formatInfo(f).extension; }

// For a string, the field only views the text inside `v`, so `v` must outlive the field and stay
// unchanged while it is in use.
ExportField ExportField::FromValue(const Value& v) {
  ExportField f;
  switch (v.kind()) {
    case Value::Kind::kBool:
      f.kind = Kind::kBool;
      f.b = v.as_bool();
      break;
    case Value::Kind::kInt:
      f.kind = Kind::kInt;
      f.i = v.as_int();
      break;
    case Value::Kind::kUint:
      f.kind = Kind::kUint;
      f.u = v.as_uint();
      break;
    case Value::Kind::kDouble:
      f.kind = Kind::kDouble;
      f.d = v.as_double();
      break;
    case Value::Kind::kString:
      f.kind = Kind::kText;
      f.s = v.as_string();
      break;
    // The kinds not listed keep the kNull that a fresh field starts with.
    default:
      break;
  }
  return f;
}

// ---- encoder ---------------------------------------------------------------

ExportEncoder::ExportEncoder(BufferedWriter* out, std::string format, IdentQuoting quoting, LiteralStyle literals,
                             std::string table)
    : out_(out), format_(std::move(format)), quoting_(quoting), literals_(literals), table_(std::move(table)) {}

ExportEncoder::~ExportEncoder() = default;

namespace {

// A CSV field is quoted when it holds the separator, a quote or a line break,
// when it starts with white space, or when it is exactly \. (which a reader of
// PostgreSQL's COPY format would take for the end of the data).
bool csvNeedsQuotes(std::string_view f) {
  // Empty text stays unquoted and therefore looks the same as null in the output. Returning here
  // also means the white space test below sees at least one byte.
  if (f.empty()) return false;
  if (f == "\\.") return true;
  for (char c : f) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  }
  size_t len = 0;
  // Only the start of the field is looked at, and the test covers multi-byte spaces such as
  // U+3000. Trailing blanks do not cause quoting.
  return IsSpaceAt(f, &len);
}

// Quotes inside a quoted field are doubled: say "hi" becomes "say ""hi""". Text is copied in runs
// that end with a quote, and after each run one more quote is added.
void appendCSVText(std::string* out, std::string_view f) {
  if (!csvNeedsQuotes(f)) {
    out->append(f);
    return;
  }
  out->push_back('"');
  size_t start = 0;
  while (true) {
    size_t q = f.find('"', start);
    if (q == std::string_view::npos) {
      out->append(f.substr(start));
      break;
    }
    out->append(f.substr(start, q - start + 1));
    out->push_back('"');
    start = q + 1;
  }
  out->push_back('"');
}

}  // namespace

// Resolves the format and prepares what Row reuses for each row. CSV writes its header and JSON
// its opening bracket at once, while INSERT only builds insert_head_, so an INSERT export without
// rows produces no output at all.
Status ExportEncoder::Begin(std::span<const std::string> columns) {
  auto f = parseExportFormat(format_);
  if (!f) return Status::InvalidArgument("不支持的导出格式: " + format_);
  fmt_ = *f;
  // The names are copied because the caller's span need not outlive this call.
  columns_.assign(columns.begin(), columns.end());
  scratch_.resize(columns_.size());
  std::string& b = out_->buf();
  switch (fmt_) {
    case ExportFormat::kCSV:
      for (size_t i = 0; i < columns_.size(); i++) {
        if (i) b.push_back(',');
        appendCSVText(&b, columns_[i]);
      }
      b.push_back('\n');
      break;
    case ExportFormat::kJSON: {
      // Byte order of the names; of equal names only the last column counts.
      std::vector<size_t> idx(columns_.size());
      std::iota(idx.begin(), idx.end(), 0);
      // The sort must be stable: equal names then stay in column order, so the last of a run is
      // the last column and the loop below keeps that one. For columns b, a, B, a the sorted
      // indexes are 2, 1, 3, 0; index 1 is dropped because index 3 has the same name, leaving 2,
      // 3, 0.
      std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t c) { return columns_[a] < columns_[c]; });
      json_order_.clear();
      for (size_t k = 0; k < idx.size(); k++) {
        if (k + 1 < idx.size() && columns_[idx[k + 1]] == columns_[idx[k]]) continue;
        json_order_.push_back(idx[k]);
      }
      json_keys_.clear();
      for (size_t k = 0; k < json_order_.size(); k++) {
        // The separating comma is part of each key after the first, as in ,"a": so Row can append
        // key and value in turn without tracking position.
        std::string key = k ? "," : "";
        json::AppendString(&key, columns_[json_order_[k]]);
        key.push_back(':');
        json_keys_.push_back(std::move(key));
      }
      b.append("[\n");
      break;
    }
    case ExportFormat::kInsert:
      insert_head_ = "INSERT INTO ";
      appendQuotedTableName(&insert_head_, quoting_, table_);
      insert_head_.append(" (");
      for (size_t i = 0; i < columns_.size(); i++) {
        if (i) insert_head_.append(", ");
        appendQuotedIdent(&insert_head_, quoting_, columns_[i]);
      }
      insert_head_.append(") VALUES (");
      break;
  }
  return out_->Spill();
}

namespace {

// Writes \x and two lower-case digits per byte, high half first: the bytes 00 and ff give \x00ff.
// The loop variable is unsigned so that the shift yields an index from 0 to 15 for bytes above 127
// too.
void appendHexText(std::string* out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->append("\\x");
  for (unsigned char c : bytes) {
    out->push_back(kHex[c >> 4]);
    out->push_back(kHex[c & 15]);
  }
}

}  // namespace

// Only text and times go through the quoting rules. The hex, boolean and number forms hold no
// separator, quote or line break, and null is written as nothing between the commas.
void ExportEncoder::csvField(const ExportField& f) {
  std::string& b = out_->buf();
  switch (f.kind) {
    case ExportField::Kind::kBytes:
      appendHexText(&b, f.s);
      break;
    case ExportField::Kind::kNull:
      break;
    case ExportField::Kind::kBool:
      b.append(f.b ? "true" : "false");
      break;
    case ExportField::Kind::kInt:
      appendIntText(&b, f.i);
      break;
    case ExportField::Kind::kUint:
      appendUintText(&b, f.u);
      break;
    case ExportField::Kind::kDouble:
      AppendFloatText(&b, f.d);
      break;
    case ExportField::Kind::kTime:
    case ExportField::Kind::kText:
      appendCSVText(&b, f.s);
      break;
  }
}

// Appends to held_ and not to the output buffer, because the object being built is written only
// once it is known whether another row follows.
void ExportEncoder::jsonValue(const ExportField& f) {
  switch (f.kind) {
    case ExportField::Kind::kBytes:
      // The backslash is doubled for JSON, so a reader that parses the string gets the same \x00ff
      // text that CSV shows.
      held_.append("\"\\\\x");
      held_.append(HexLower(f.s));
      held_.push_back('"');
      break;
    case ExportField::Kind::kNull:
      held_.append("null");
      break;
    case ExportField::Kind::kBool:
      held_.append(f.b ? "true" : "false");
      break;
    case ExportField::Kind::kInt:
      appendIntText(&held_, f.i);
      break;
    case ExportField::Kind::kUint:
      appendUintText(&held_, f.u);
      break;
    case ExportField::Kind::kDouble: {
      // JSON uses its own number form, which differs from the text in CSV and INSERT output:
      // 1234567.0 is 1234567 here but 1.234567e+06 there.
      json::Writer w(&held_);
      w.Double(f.d);
      break;
    }
    case ExportField::Kind::kTime:
    case ExportField::Kind::kText:
      json::AppendString(&held_, f.s);
      break;
  }
}

// CSV and INSERT rows go straight to the buffer. A JSON row is held back for one call, since the
// comma after an object is only right if another object comes, and the encoder learns that from
// the next Row or from End.
Status ExportEncoder::Row(std::span<const ExportField> fields) {
  std::string& b = out_->buf();
  switch (fmt_) {
    case ExportFormat::kCSV:
      for (size_t i = 0; i < fields.size(); i++) {
        if (i) b.push_back(',');
        csvField(fields[i]);
      }
      b.push_back('\n');
      break;
    case ExportFormat::kJSON:
      if (has_held_) {
        b.append(held_);
        b.append(",\n");
      }
      held_.clear();
      held_.push_back('{');
      for (size_t k = 0; k < json_order_.size(); k++) {
        held_.append(json_keys_[k]);
        size_t i = json_order_[k];
        // A row with fewer fields than columns still yields every key, with null for the absent
        // ones. Indexes in json_order_ refer to the original columns, not to the sorted position.
        jsonValue(i < fields.size() ? fields[i] : ExportField());
      }
      held_.push_back('}');
      has_held_ = true;
      break;
    case ExportFormat::kInsert:
      // The head already lists every column, so the number of fields must equal the number of
      // columns for the statement to be valid.
      b.append(insert_head_);
      for (size_t i = 0; i < fields.size(); i++) {
        if (i) b.append(", ");
        const ExportField& f = fields[i];
        switch (f.kind) {
          case ExportField::Kind::kNull:
            b.append("NULL");
            break;
          case ExportField::Kind::kBool:
            appendBoolLiteral(&b, literals_, f.b);
            break;
          case ExportField::Kind::kInt:
            appendIntText(&b, f.i);
            break;
          case ExportField::Kind::kUint:
            appendUintText(&b, f.u);
            break;
          case ExportField::Kind::kDouble:
            AppendFloatText(&b, f.d);
            break;
          case ExportField::Kind::kText:
            appendStringLiteral(&b, literals_, f.s);
            break;
          case ExportField::Kind::kBytes:
            appendBytesLiteral(&b, literals_, f.s);
            break;
          case ExportField::Kind::kTime:
            appendTimeLiteral(&b, literals_, f.s);
            break;
        }
      }
      b.append(");\n");
      break;
  }
  // Counts rows accepted, including a JSON row that is still held and a row whose Spill fails
  // right after.
  rows_++;
  return out_->Spill();
}

// The converted fields view the strings in `values`, so scratch_ is meaningful only during this
// call. It is a member so that its memory is reused from row to row.
Status ExportEncoder::Row(std::span<const Value> values) {
  scratch_.resize(values.size());
  for (size_t i = 0; i < values.size(); i++) scratch_[i] = ExportField::FromValue(values[i]);
  return Row(std::span<const ExportField>(scratch_));
}

// Writes the held JSON row without a comma and closes the array; without this call the last row
// would be lost. CSV and INSERT need no ending.
Status ExportEncoder::End() {
  if (fmt_ == ExportFormat::kJSON) {
    std::string& b = out_->buf();
    if (has_held_) {
      b.append(held_);
      b.push_back('\n');
      has_held_ = false;
    }
    b.append("]\n");
  }
  return out_->Spill();
}

// ---- query gate and limit ----------------------------------------------------

bool ExportAllowedQuery(std::string_view stmt) {
  // Outer blanks go first, then leading comments, and only then is the text upper-cased for the
  // comparison with the keywords.
  std::string s = ToUpperASCII(stripSQLLead(std::string(TrimSpace(stmt))));
  if (s.empty()) return false;
  for (std::string_view kw : {"SELECT", "WITH", "SHOW", "DESCRIBE", "EXPLAIN"}) {
    if (s.size() < kw.size() || s.compare(0, kw.size(), kw) != 0) continue;
    if (s.size() == kw.size()) return true;
    // The character after the keyword must be one of these blanks, so SELECTED and SELECT(1) are
    // refused, and so is SELECT followed by a carriage return.
    char c = s[kw.size()];
    if (c == ' ' || c == '\t' || c == '\n') return true;
  }
  return false;
}

namespace {

bool isAnyWord(const SqlToken& t, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (t.IsWord(w)) return true;
  }
  return false;
}

// Reserved words that start a statement of their own in a SQL Server batch,
// which needs no semicolon, and change data, schema, rights, settings or the
// transaction (a COMMIT would end the transaction that is rolled back).
constexpr std::string_view kTSQLWriteStatements[] = {
    "ALTER", "BACKUP", "BULK", "CHECKPOINT", "COMMIT", "CREATE", "DBCC", "DENY", "DROP", "EXEC", "EXECUTE",
    "GRANT", "KILL", "RECONFIGURE", "RESTORE", "REVOKE", "ROLLBACK", "SAVE", "SET", "SETUSER", "SHUTDOWN",
    "TRUNCATE", "UPDATETEXT", "WRITETEXT"};

// Whether a statement writes by its words: a data-changing statement inside
// WITH, (PostgreSQL, SQL Server) SELECT ... INTO a new table, or (SQL Server)
// a further statement of the batch that writes. A word used as a function
// name (REPLACE(...), INSERT(...)) and the locking clauses FOR UPDATE and FOR
// NO KEY UPDATE do not write.
bool namesWrite(SqlDialect d, std::span<const SqlToken> t) {
  const bool into_creates = d == SqlDialect::kPostgres || d == SqlDialect::kMSSQL;
  for (size_t i = 0; i < t.size(); i++) {
    if (d == SqlDialect::kMSSQL) {
      for (std::string_view w : kTSQLWriteStatements) {
        // This test comes before the exceptions for function and qualified names below, so for SQL
        // Server these words count wherever they appear. SELECT 1 COMMIT CREATE TABLE x is refused
        // at COMMIT.
        if (t[i].IsWord(w)) return true;
      }
    }
    if (t[i].kind != SqlToken::Kind::kWord) continue;
    if (i + 1 < t.size() && (t[i + 1].IsPunct('(') || t[i + 1].IsPunct('.'))) continue;
    // A word after a dot is the last part of a qualified name, such as a column called delete in
    // t.delete, and not a statement.
    if (i > 0 && t[i - 1].IsPunct('.')) continue;
    if (t[i].IsWord("UPDATE")) {
      // In FOR NO KEY UPDATE the word directly before UPDATE is KEY, so looking one token back
      // covers both locking clauses.
      if (i > 0 && isAnyWord(t[i - 1], {"FOR", "KEY"})) continue;
      return true;
    }
    if (isAnyWord(t[i], {"INSERT", "DELETE", "MERGE", "REPLACE"})) return true;
    if (into_creates && t[i].IsWord("INTO")) return true;
  }
  return false;
}

// The read-only test on one statement as the server reads it: it starts with
// SELECT, WITH, SHOW, DESCRIBE or EXPLAIN, and names no write (for EXPLAIN:
// none that ANALYZE would run).
bool readOnlyAs(SqlDialect d, const SqlStatement& st) {
  // The statement must hold at least one token.
  const SqlToken& first = st.tokens[0];
  if (isAnyWord(first, {"SHOW", "DESCRIBE"})) return true;
  if (isAnyWord(first, {"SELECT", "WITH"})) return !namesWrite(d, st.tokens);
  if (!first.IsWord("EXPLAIN")) return false;
  bool analyze = false;
  // ANALYZE is looked for among all tokens, as options may stand between it and EXPLAIN. EXPLAIN
  // DELETE passes because it only plans, while EXPLAIN ANALYZE DELETE would run the delete and is
  // refused.
  for (const SqlToken& t : st.tokens) analyze = analyze || isAnyWord(t, {"ANALYZE", "ANALYSE"});
  return !analyze || !namesWrite(d, st.tokens);
}

// Takes the part before the first ": ", so "DROP: DROP TABLE v" gives DROP. Without that separator
// find returns npos and the whole text is the label. The result views `finding`.
std::string_view labelOf(std::string_view finding) { return finding.substr(0, finding.find(": ")); }

}  // namespace

// Two readings of the text are combined: the neutral split that the caller made, and the driver's
// own, which decides what is sent. read_only needs both to agree, while findings are collected
// from either.
ExportStatement exportStatementFor(std::string_view driver, std::string_view sql, const std::string& neutral_first) {
  const SqlDialect d = SqlDialectOf(driver);
  ExportStatement out;
  SqlReading usual = ReadSQL(d, sql);
  // When the driver's reading finds no statement, the neutral one stands in, and the loop below
  // then judges that text.
  out.sql = usual.statements().empty() ? neutral_first : std::string(usual.statements()[0].text);
  out.read_only = ExportAllowedQuery(neutral_first);
  // Only the text that will be sent is read again. If one of the readings splits it into several
  // statements, each of them has to pass.
  for (const SqlReading& r : ReadSQLEveryWay(d, out.sql)) {
    if (r.statements().empty()) out.read_only = false;
    for (const SqlStatement& st : r.statements()) out.read_only = out.read_only && readOnlyAs(r.dialect(), st);
  }
  out.findings = CheckDangerousSQL(driver, neutral_first);
  if (out.sql != neutral_first) {
    for (std::string& f : CheckDangerousSQL(driver, out.sql)) {
      bool known = false;
      // Findings are compared by label, because the two texts may differ and the quoted part with
      // them. A kind of danger already listed is not reported twice.
      for (const std::string& g : out.findings) known = known || labelOf(g) == labelOf(f);
      if (!known) out.findings.push_back(std::move(f));
    }
  }
  return out;
}

int64_t exportRowLimit(int64_t limit) {
  if (limit <= 0) return 100000;
  return std::min<int64_t>(limit, 500000);
}

// ---- the row pump ------------------------------------------------------------

namespace {

// Sends small rows on before 64 KiB have gathered. In a JSON export the flush at row 512 carries
// 511 objects, as the newest one is still held.
constexpr int64_t kFlushEvery = 512;

// Receives the driver's rows, normalises each cell into an ExportField and
// encodes it. Plain text, numbers and booleans are their own normal form and
// are passed through without a copy; the other kinds go through normalize.
class exportRowSink : public RowSink {
 public:
  // `binary`: binary cells stay bytes even when they are valid UTF-8 (INSERT
  // output restores them byte for byte); otherwise they read as text then.
  exportRowSink(Context& ctx, BufferedWriter& out, ExportEncoder& enc, int64_t limit, bool binary)
      : ctx_(ctx), out_(out), enc_(enc), limit_(limit), binary_(binary) {}

  Status Columns(std::span<const std::string> names) override {
    // Tells exportOnPool that the driver announced columns, so that it does not call Begin a
    // second time.
    begun_ = true;
    return enc_.Begin(names);
  }

  // The driver is stopped in the same way for a finished context and for a reached limit;
  // cancelled_ is what tells them apart later. The context is tested first, so a cancellation at
  // the limit still counts as one.
  Next NextRow() override {
    if (ctx_.Done()) {
      cancelled_ = true;
      return Next::kStop;
    }
    if (enc_.rows() >= limit_) return Next::kStop;
    return Next::kTake;
  }

  Status Row(std::span<const Cell> cells) override {
    fields_.resize(cells.size());
    // Both vectors get their size before any cell is converted, because a field may view text
    // inside owned_, and growing that vector later could move the text.
    owned_.resize(cells.size());
    for (size_t i = 0; i < cells.size(); i++) convert(cells[i], binary_, &fields_[i], &owned_[i]);
    KELVRA_RETURN_IF_ERROR(enc_.Row(std::span<const ExportField>(fields_)));
    if (enc_.rows() % kFlushEvery == 0) return out_.Flush();
    return Status();
  }

  bool begun() const { return begun_; }
  bool cancelled() const { return cancelled_; }

 private:
  // 2^53 - 1: up to this magnitude every integer has an exact double. Larger signed values are
  // left to normalize.
  static constexpr int64_t kSafeInt = 9007199254740991;

  // A case that returns has filled the field itself; one that breaks falls through to normalize at
  // the end. `owned` backs text that is made here, while other text views the driver's cell and
  // lasts only as long as that cell.
  static void convert(const Cell& c, bool binary, ExportField* f, Value* owned) {
    *f = ExportField();
    switch (c.kind) {
      case Cell::Kind::kNull:
        return;
      case Cell::Kind::kInt:
        if (c.i >= -kSafeInt && c.i <= kSafeInt) {
          f->kind = ExportField::Kind::kInt;
          f->i = c.i;
          return;
        }
        break;
      case Cell::Kind::kUint:
        f->kind = ExportField::Kind::kUint;
        f->u = c.u;
        return;
      case Cell::Kind::kDouble:
        f->kind = ExportField::Kind::kDouble;
        f->d = c.d;
        return;
      case Cell::Kind::kBool:
        f->kind = ExportField::Kind::kBool;
        f->b = c.b;
        return;
      case Cell::Kind::kText:
      case Cell::Kind::kDecimal:
        f->kind = ExportField::Kind::kText;
        f->s = c.s;
        return;
      case Cell::Kind::kBytes:
        f->kind = !binary && ValidUTF8(c.s) ? ExportField::Kind::kText : ExportField::Kind::kBytes;
        f->s = c.s;
        return;
      case Cell::Kind::kTime: {
        // The slot is kept as a string across rows so that its memory can be reused for the next
        // time value.
        if (!owned->is_string()) *owned = Value(std::string());
        std::string& text = owned->as_string();
        text.clear();
        appendTimeText(&text, c.t);
        f->kind = ExportField::Kind::kTime;
        // The view is taken after the text is complete, since appending may move the string's
        // storage.
        f->s = text;
        return;
      }
    }
    *owned = normalize(c);
    *f = ExportField::FromValue(*owned);
  }

  Context& ctx_;
  BufferedWriter& out_;
  ExportEncoder& enc_;
  const int64_t limit_;
  const bool binary_;
  bool begun_ = false;
  bool cancelled_ = false;
  std::vector<ExportField> fields_;
  std::vector<Value> owned_;
};

}  // namespace

// Each early return leaves the remaining buffered bytes unsent, but chunks flushed before an error
// have already reached `out`.
Status exportOnPool(Context& ctx, Pool& pool, OutputSink& out, const ConnReq& req, const FamilySettings& fs) {
  std::string sql(TrimSpace(req.SQL));
  if (sql.empty()) return Status::InvalidArgument("缺少导出 SQL");
  int64_t limit = exportRowLimit(req.Limit);
  std::string table(TrimSpace(req.Table));
  BufferedWriter bw(&out);
  ExportEncoder enc(&bw, req.Format, fs.quoting, fs.literals, table.empty() ? "result" : req.Table);
  // An unknown format compares unequal to kInsert here and is reported later by Begin.
  exportRowSink sink(ctx, bw, enc, limit, parseExportFormat(req.Format) == ExportFormat::kInsert);
  auto run = pool.RunReadOnly(ctx, sql, &sink);
  // Checked before the run's own status, because a driver that was told to stop may return
  // success. Without this a cancelled export would be closed like a complete one.
  if (sink.cancelled() && ctx.Done()) return ctx.Err();
  if (!run.ok()) return run.status();
  // A statement without a result set may bring no Columns call. Beginning with no columns still
  // checks the format and gives JSON its opening bracket.
  if (!sink.begun()) KELVRA_RETURN_IF_ERROR(enc.Begin({}));
  KELVRA_RETURN_IF_ERROR(enc.End());
  return bw.Flush();
}

// Blank SQL is refused before a store is looked up; the rest is left to the store of the request's
// driver.
Status ExportQuery(Context& ctx, Service& svc, OutputSink& out, const ConnReq& req) {
  if (TrimSpace(req.SQL).empty()) return Status::InvalidArgument("缺少导出 SQL");
  return svc.StoreFor(req.Driver).Export(ctx, out, req);
}

// The checks run from cheap to costly and the first failure ends the plan with `refusal` set.
// Nothing is executed here: the caller runs plan.sql.
ExportPlan PlanExport(Service& svc, const ConnReq& req) {
  ExportPlan plan;
  plan.format = parseExportFormat(req.Format);
  if (!plan.format) {
    plan.refusal = Status::InvalidArgument("format 仅支持 csv/json/insert");
    return plan;
  }
  std::string sql(TrimSpace(req.SQL));
  std::string table(TrimSpace(req.Table));
  if (sql.empty() && table.empty()) {
    plan.refusal = Status::InvalidArgument("请提供 sql 或 table");
    return plan;
  }
  // SQL takes precedence when both are given. With a table alone the statement is built from the
  // quoted name and returned ahead of the checks below, which are for statements written by the
  // client.
  if (sql.empty()) {
    plan.sql = "SELECT * FROM " + quoteTableNameFor(svc.StoreFor(req.Driver).Settings(req).quoting, table);
    return plan;
  }
  std::vector<std::string> stmts = SplitStatements(sql);
  // SQL that is not blank can still split into no statements, and stmts[0] below needs one.
  if (stmts.empty()) {
    plan.refusal = Status::InvalidArgument("sql 为空");
    return plan;
  }
  ExportStatement checked = exportStatementFor(req.Driver, sql, stmts[0]);
  // Tested before the findings, so ConfirmDanger cannot let a statement through that is not
  // read-only.
  if (!checked.read_only) {
    plan.refusal = Status::InvalidArgument("导出仅允许只读查询(SELECT/WITH/SHOW/DESCRIBE/EXPLAIN)");
    return plan;
  }
  // A read can have findings too: SELECT * FROM t FOR UPDATE is read-only but flagged for its
  // UPDATE, and it runs once confirmed.
  if (!checked.findings.empty() && !req.ConfirmDanger) {
    plan.refusal = Status::InvalidArgument("检测到危险语句: " + Join(checked.findings, "; "));
    plan.need_confirm = true;
    return plan;
  }
  plan.sql = std::move(checked.sql);
  return plan;
}

}  // namespace kelvra::db
