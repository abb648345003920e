/*
 * Runs SQL on Elasticsearch over HTTP and turns the JSON answers into query results, table names
 * and column lists. The Elasticsearch methods that need the server pass their client to the es
 * functions, and each request goes out through esDo. For queries, esRunSQL first tries FastAnswer,
 * which writes cells as JSON text while parsing, and falls back to decodeAnswer; both ways end in
 * the same columns and EncodedCells, from which rowsResult builds the row objects. The two
 * listings use esQuery and look cells up by column name instead. Just the first page of an answer
 * is read, so the fetch size is also the upper limit of what a caller sees.
 */
#include "httpstores/es.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <boost/json/basic_parser_impl.hpp>

#include "core/json.h"
#include "core/strings.h"
#include "db/family.h"
#include "httpstores/internal.h"

namespace kelvra::httpstores {
namespace {

constexpr int64_t kDefaultPort = 9200;
constexpr std::chrono::seconds kRequestLimit{30};
constexpr std::chrono::seconds kPingLimit{8};
// Fetch sizes of the two listings. No cursor is followed, so tables or columns beyond these counts
// are not listed.
constexpr int64_t kTablesFetch = 10000;
constexpr int64_t kColumnsFetch = 1000;

constexpr std::string_view kNoTagline = "ES 响应异常：缺少 tagline";
constexpr std::string_view kNoTable = "缺少表名";
constexpr std::string_view kNoPaging = "ES 游标分页暂不支持翻页（仅首屏，可缩小范围重查）";
constexpr std::string_view kNoPlans = "ES SQL 不支持执行计划";

struct esRoot {
  std::string Tagline;
  template <typename V>
  static void describe(V& v) {
    v.field("tagline", &esRoot::Tagline);
  }
};

// The answer's numbers are read as double-precision floating point, inside
// nested lists and objects too.
void numbersToDouble(Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      // Integers beyond 2^53 are rounded here: 9007199254740993 becomes 9007199254740992.
      // FastAnswer casts its integers in the same way, so a query shows the same number whichever
      // reader handled it.
      v = Value(static_cast<double>(v.as_int()));
      break;
    case Value::Kind::kUint:
      v = Value(static_cast<double>(v.as_uint()));
      break;
    case Value::Kind::kArray:
      for (Value& e : v.as_array()) numbersToDouble(e);
      break;
    case Value::Kind::kObject:
      for (auto& m : v.as_object()) numbersToDouble(m.second);
      break;
    default:
      break;
  }
}

// Encodes one cell for the fallback path of esRunSQL. Strings, null and booleans are appended
// directly; numbers, lists and objects are first converted in place, so v may be changed
// afterwards.
void appendValue(std::string* out, Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString:
      json::AppendString(out, v.as_string());
      return;
    case Value::Kind::kNull:
      out->append("null");
      return;
    case Value::Kind::kBool:
      out->append(v.as_bool() ? "true" : "false");
      return;
    default: {
      numbersToDouble(v);
      json::Writer w(out);
      w.Write(v);
      return;
    }
  }
}

// The value a row object holds under `name`: the last position of that
// name that the row reaches; null when it reaches none.
const Value* cellOf(const esSQLResult& a, const Value& row, std::string_view name) {
  if (!row.is_array()) return nullptr;
  const auto& cells = row.as_array();
  // The smaller of the two sizes bounds the search, so neither a short row nor surplus cells lead
  // outside a list. With columns a, b, a the row [1,2,3] yields 3 for "a", and the row [1,2]
  // yields 1. The pointer refers into row and lives no longer than it.
  for (size_t i = std::min(cells.size(), a.columns.size()); i-- > 0;) {
    if (a.columns[i].name == name) return &cells[i];
  }
  return nullptr;
}

// A missing cell and one that is not a string both read as empty text, which the listings take as
// a reason to skip the row.
std::string textOf(const Value* v) { return v != nullptr && v->is_string() ? v->as_string() : std::string(); }

Value sqlBody(std::string_view sql, int64_t fetch_size) {
  Value body;
  body.set("query", Value(sql));
  // A size of zero or less is left out of the request, which leaves the page size to the server.
  if (fetch_size > 0) body.set("fetch_size", Value(fetch_size));
  return body;
}

// The general reader of an SQL answer: any JSON, with the decoder's messages
// for answers of the wrong shape.
Status decodeAnswer(std::string_view body, esSQLResult* out) {
  auto parsed = json::ParseFirst(body);
  if (!parsed.ok()) return parsed.status();
  Value& answer = parsed.value();
  // A null answer counts as success and leaves out untouched, so the caller sees no columns and no
  // rows.
  if (answer.is_null()) return Status();
  if (!answer.is_object()) return json::BindError("", "an object", answer);
  // Member names match without regard to case; of repeated members the
  // last one counts.
  Value* columns = nullptr;
  // Both pointers refer into parsed, which therefore has to stay alive until the rows are moved
  // out below.
  Value* rows = nullptr;
  for (auto& [key, value] : answer.as_object()) {
    if (json::KeyMatches(key, "columns")) columns = &value;
    if (json::KeyMatches(key, "rows")) rows = &value;
  }
  if (columns != nullptr) KELVRA_RETURN_IF_ERROR(json::BindField(*columns, "columns", &out->columns));
  if (rows != nullptr && !rows->is_null()) {
    if (!rows->is_array()) return json::BindError("rows", "an array", *rows);
    const auto& list = rows->as_array();
    // Each row is checked before the list is handed over, so a row in out is either an array or
    // null; the index in the message names the first one that is neither.
    for (size_t i = 0; i < list.size(); ++i) {
      if (!list[i].is_array() && !list[i].is_null()) {
        return json::BindError("rows[" + std::to_string(i) + "]", "an array", list[i]);
      }
    }
    out->rows = std::move(rows->as_array());
  }
  return Status();
}

// The answer's cells as encoded JSON values, row by row.
struct EncodedCells {
  // The cells stand in text without separators; ends alone tells them apart. The rows [true,null]
  // and [] give text "truenull", ends {4, 8} and row_first {0, 2}. beginRow has to come before the
  // cells of its row, and endCell after the text of each cell, or the indexes shift.
  std::string text;
  std::vector<size_t> ends;       // end of each cell in text
  std::vector<size_t> row_first;  // index in ends of each row's first cell

  void beginRow() { row_first.push_back(ends.size()); }
  void endCell() { ends.push_back(text.size()); }
  size_t rows() const { return row_first.size(); }
};

// Reads an SQL answer of the usual shape (an object whose columns are
// objects with text names and types and whose rows are lists of scalars)
// straight into encoded cells, without building its values. Anything else
// (nested values, null columns, members spelt in other letter cases,
// repeated members, malformed JSON) stops it; the general reader takes over.
class FastAnswer {
 public:
  // basic_parser takes its size limits from these four constants of its handler. The largest
  // size_t amounts to no limit; the length of the body bounds them anyway.
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);
  using error_code = boost::json::error_code;
  using string_view = boost::json::string_view;

  // The handler writes through both pointers while parsing, so a stopped parse can leave partial
  // columns and cells there. readAnswerFast clears them in that case.
  FastAnswer(std::vector<esSQLResult::Column>* columns, EncodedCells* cells) : columns_(columns), cells_(cells) {}

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code& ec) {
    // The value of an unread member may itself hold objects and lists; skip_ counts how deep the
    // parser is inside it. This test comes first because at_ does not change while skipping.
    if (skip_ > 0 || value_ == Member::kOther) return skipBegin();
    if (at_ == At::kStart) {
      at_ = At::kTop;
      return true;
    }
    if (at_ == At::kColumns) {
      at_ = At::kColumn;
      columns_->emplace_back();
      return true;
    }
    return stop(ec);
  }
  bool on_object_end(std::size_t, error_code&) {
    if (skip_ > 0) return skipEnd();
    if (at_ == At::kColumn) at_ = At::kColumns;
    else if (at_ == At::kTop) at_ = At::kDone;
    return true;
  }
  bool on_array_begin(error_code& ec) {
    if (skip_ > 0 || value_ == Member::kOther) return skipBegin();
    // The array's role follows from the state: under the top object the last key decides, inside
    // rows it is a new row. An array as a cell or as the whole answer fits none of the cases and
    // stops the parse.
    if (at_ == At::kTop && value_ == Member::kColumns) {
      at_ = At::kColumns;
      return true;
    }
    if (at_ == At::kTop && value_ == Member::kRows) {
      at_ = At::kRows;
      return true;
    }
    if (at_ == At::kRows) {
      at_ = At::kRow;
      cells_->beginRow();
      return true;
    }
    return stop(ec);
  }
  bool on_array_end(std::size_t, error_code&) {
    if (skip_ > 0) return skipEnd();
    if (at_ == At::kRow) at_ = At::kRows;
    else if (at_ == At::kColumns || at_ == At::kRows) at_ = At::kTop, value_ = Member::kNone;
    return true;
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    // The parser may deliver a key in several pieces; they gather in key_ until on_key brings the
    // last one. Keys inside a skipped value are not gathered.
    if (skip_ == 0) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code& ec) {
    if (skip_ > 0) return true;
    key_.append(s.data(), s.size());
    // The comparison needs the complete key, so it runs after the last piece is added, and key_ is
    // emptied for the next key whatever the outcome.
    const bool ok = at_ == At::kTop ? topKey() : at_ == At::kColumn ? columnKey() : false;
    key_.clear();
    return ok || stop(ec);
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    if (skip_ == 0) str_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code& ec) {
    if (skip_ > 0 || value_ == Member::kOther) return scalarDone();
    if (at_ == At::kRow) {
      // Invalid UTF-8 is written as \ufffd per byte, as the general reader's
      // U+FFFD reads.
      if (str_.empty()) {
        json::AppendString(&cells_->text, std::string_view(s.data(), s.size()));
      } else {
        str_.append(s.data(), s.size());
        json::AppendString(&cells_->text, str_);
        str_.clear();
      }
      cells_->endCell();
      return true;
    }
    if (at_ == At::kColumn && (value_ == Member::kName || value_ == Member::kType)) {
      str_.append(s.data(), s.size());
      std::string& field = value_ == Member::kName ? columns_->back().name : columns_->back().type;
      field = std::move(str_);
      // A moved-from string has an unspecified content, so it is emptied before the next string is
      // appended to it.
      str_.clear();
      value_ = Member::kNone;
      return true;
    }
    return stop(ec);
  }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(int64_t i, string_view, error_code& ec) { return number(static_cast<double>(i), ec); }
  bool on_uint64(uint64_t u, string_view, error_code& ec) { return number(static_cast<double>(u), ec); }
  // JSON has no notation for infinity or NaN, so a value that is not finite cannot become a cell
  // and stops the parse, even inside a skipped member.
  bool on_double(double d, string_view, error_code& ec) { return std::isfinite(d) ? number(d, ec) : stop(ec); }
  bool on_bool(bool b, error_code& ec) { return literal(b ? "true" : "false", ec); }
  bool on_null(error_code& ec) {
    if (skip_ > 0 || value_ == Member::kOther) return scalarDone();
    if (at_ == At::kRows) {  // a null row is an empty one
      // Starting a row without adding cells keeps the row count right; rowsResult writes such a
      // row as an empty object.
      cells_->beginRow();
      return true;
    }
    return literal("null", ec);
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  enum class At : uint8_t { kStart, kTop, kColumns, kColumn, kRows, kRow, kDone };
  enum class Member : uint8_t { kNone, kColumns, kRows, kName, kType, kOther };

  static bool stop(error_code& ec) {
    // The code is just a signal to end the parse. readAnswerFast turns it into false, and an error
    // message, if one is due, comes from decodeAnswer.
    ec = boost::json::error::syntax;
    return false;
  }
  bool topKey() {
    const bool columns = key_ == "columns", rows = key_ == "rows";
    // Members spelt in other letter cases, and repeated ones, are the general
    // reader's.
    if (!columns && !rows && (json::KeyMatches(key_, "columns") || json::KeyMatches(key_, "rows"))) return false;
    // A second columns or rows list would append to the first one's data, whereas decodeAnswer
    // lets the last one count; hence the switch to that reader.
    if ((columns && seen_columns_) || (rows && seen_rows_)) return false;
    seen_columns_ |= columns;
    seen_rows_ |= rows;
    value_ = columns ? Member::kColumns : rows ? Member::kRows : Member::kOther;
    return true;
  }
  bool columnKey() {
    const bool name = key_ == "name", type = key_ == "type";
    if (!name && !type && (json::KeyMatches(key_, "name") || json::KeyMatches(key_, "type"))) return false;
    // Members other than name and type are marked kOther, so their values are passed over whatever
    // their shape.
    value_ = name ? Member::kName : type ? Member::kType : Member::kOther;
    return true;
  }
  bool skipBegin() {
    ++skip_;
    return true;
  }
  bool skipEnd() {
    // With "cursor":{"a":[1]} skip_ goes 1, 2, 1, 0. Only the return to 0 ends the member, and
    // value_ is reset so that the next key is read normally.
    if (--skip_ == 0) value_ = Member::kNone;
    return true;
  }
  bool scalarDone() {
    // on_string_part also gathers the pieces of strings that are not read; without this they would
    // end up in front of the next string.
    str_.clear();
    if (skip_ == 0) value_ = Member::kNone;
    return true;
  }
  bool number(double d, error_code& ec) {
    if (skip_ > 0 || value_ == Member::kOther) return scalarDone();
    // Numbers are accepted as cells only. One in place of a name, a row or a list stops the parse.
    if (at_ != At::kRow) return stop(ec);
    json::Writer w(&cells_->text);
    w.Double(d);
    cells_->endCell();
    return true;
  }
  bool literal(std::string_view text, error_code& ec) {
    if (skip_ > 0 || value_ == Member::kOther) return scalarDone();
    if (at_ != At::kRow) return stop(ec);
    cells_->text.append(text);
    cells_->endCell();
    return true;
  }

  std::vector<esSQLResult::Column>* const columns_;
  EncodedCells* const cells_;
  At at_ = At::kStart;
  Member value_ = Member::kNone;  // the member whose value comes next
  int skip_ = 0;                  // depth inside a value that is not read
  bool seen_columns_ = false, seen_rows_ = false;
  std::string key_, str_;
};

// Returns true with both outputs filled, or false with both empty, so the caller can read the same
// body again from the start.
bool readAnswerFast(std::string_view body, std::vector<esSQLResult::Column>* columns, EncodedCells* cells) {
  boost::json::parse_options opts;
  opts.allow_invalid_utf8 = true;
  opts.max_depth = 1000;
  // The cells take about as many bytes as the answer.
  cells->text.reserve(body.size());
  // Assumes roughly one cell per 16 bytes: 1600 bytes reserve room for 100 ends. The vector still
  // grows if there are more.
  cells->ends.reserve(body.size() / 16);
  boost::json::basic_parser<FastAnswer> p(opts, columns, cells);
  boost::json::error_code ec;
  try {
    // The first argument says that no more input follows, so an answer cut off in the middle is an
    // error instead of a wait for the rest.
    p.write_some(false, body.data(), body.size(), ec);
  } catch (const std::exception&) {
    ec = boost::json::error::syntax;
  }
  if (!ec && p.done()) return true;
  columns->clear();
  *cells = EncodedCells();
  return false;
}

// The result of an answer: one object per row, keys in byte order, values
// beyond the columns dropped, a short row lacking the missing names; of
// repeated names the last position a row reaches wins.
db::ExecResult rowsResult(const std::vector<esSQLResult::Column>& columns, const EncodedCells& cells,
                          int64_t fetch_size) {
  db::ExecResult r;
  std::vector<std::string>& names = *r.Columns;
  db::RowSet& rows = *r.Rows;
  names.reserve(columns.size());
  for (const auto& c : columns) names.push_back(c.name);
  rows.names = names;

  struct Key {
    std::string encoded;  // "name":
    std::vector<size_t> positions;
  };
  std::vector<size_t> order(names.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Sorting indexes instead of names keeps the column order in names intact. The sort must be
  // stable: equal names keep their positions ascending, and the backward search below relies on
  // that.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return names[a] < names[b]; });
  std::vector<Key> keys;
  size_t key_bytes = 0;
  for (size_t i : order) {
    // Equal names are neighbours after the sort and share one Key. Columns b, a, b give the order
    // 1, 0, 2 and the keys a with {1} and b with {0, 2}.
    if (keys.empty() || names[keys.back().positions.front()] != names[i]) {
      Key k;
      json::AppendString(&k.encoded, names[i]);
      k.encoded.push_back(':');
      key_bytes += k.encoded.size() + 1;
      keys.push_back(std::move(k));
    }
    keys.back().positions.push_back(i);
  }

  std::string& out = rows.encoded;
  const size_t n = cells.rows();
  // An upper bound, so out does not have to grow: the cells, each key with its colon and one comma
  // per row, and three bytes for the braces and the comma between rows.
  out.reserve(cells.text.size() + n * (key_bytes + 3));
  for (size_t row = 0; row < n; ++row) {
    const size_t first = cells.row_first[row];
    // A row ends where the next one starts; the last row ends with the last cell.
    const size_t width = (row + 1 < n ? cells.row_first[row + 1] : cells.ends.size()) - first;
    if (row > 0) out.push_back(',');
    out.push_back('{');
    bool first_key = true;
    for (const Key& k : keys) {
      // Searching from the back finds the last position inside the row. For columns b, a, b the
      // row [true,false,null] becomes {"a":false,"b":null}, and the row [true] becomes {"b":true},
      // because position 1 of a is not reached.
      auto reached = std::find_if(k.positions.rbegin(), k.positions.rend(), [&](size_t p) { return p < width; });
      if (reached == k.positions.rend()) continue;
      if (!first_key) out.push_back(',');
      first_key = false;
      out.append(k.encoded);
      const size_t cell = first + *reached;
      // A cell begins where the previous one ends, also across rows, since text runs on without
      // gaps; the very first begins at 0.
      const size_t begin = cell == 0 ? 0 : cells.ends[cell - 1];
      out.append(cells.text, begin, cells.ends[cell] - begin);
    }
    out.push_back('}');
  }
  // encoded holds the objects joined by commas without enclosing brackets, so the number of rows
  // has to be passed along separately.
  rows.encoded_rows = n;
  r.RowCount = static_cast<int64_t>(n);
  r.Limit = fetch_size;
  // The server holds further rows behind a cursor that is not followed.
  r.Truncated = fetch_size > 0 && r.RowCount >= fetch_size;
  return r;
}

}  // namespace

std::string esBase(const db::ConnReq& req) { return storeBase(req, kDefaultPort); }

Status esDo(Context& ctx, HttpClient& http, std::string_view method, std::string_view path, const Value* body,
            const Decode& decode, const db::ConnReq& req) {
  HttpRequest h;
  h.method = std::string(method);
  h.url = esBase(req) + std::string(path);
  h.headers = {{"Content-Type", "application/json"}};
  // Without a body, as in esPing, h.body stays empty.
  if (body != nullptr) {
    json::Writer w(&h.body);
    w.Write(*body);
  }
  // The user name decides whether credentials are sent; a password without a user is ignored.
  if (!req.User.empty()) {
    h.basic_auth = true;
    h.user = req.User;
    h.password = req.Password;
  }
  h.timeout = kRequestLimit;
  h.max_body = kMaxStoreAnswer;
  h.max_error_body = kErrorPrefix;
  return storeExchange(ctx, http, h, "ES", decode);
}

Status esPing(Context& ctx, HttpClient& http, const db::ConnReq& req) {
  // The child context puts the shorter limit of 8 seconds on this call, while the request itself
  // still carries the 30 seconds that esDo sets.
  auto limited = Context::Child(ctx.shared_from_this(), kPingLimit);
  esRoot root;
  KELVRA_RETURN_IF_ERROR(esDo(
      *limited, http, "GET", "/", nullptr, [&](std::string& b) { return json::Bind(b, &root); }, req));
  // A server that answers with fitting JSON but no tagline is not accepted as Elasticsearch.
  if (root.Tagline.empty()) return Status::Unavailable(std::string(kNoTagline));
  return Status();
}

Result<esSQLResult> esQuery(Context& ctx, HttpClient& http, std::string_view sql, int64_t fetch_size,
                            const db::ConnReq& req) {
  // The decode callback fills out before esDo returns; on an error the macro leaves first and out
  // is discarded.
  esSQLResult out;
  const Value body = sqlBody(sql, fetch_size);
  KELVRA_RETURN_IF_ERROR(
      esDo(ctx, http, "POST", "/_sql", &body, [&](std::string& b) { return decodeAnswer(b, &out); }, req));
  return out;
}

Result<db::ExecResult> esRunSQL(Context& ctx, HttpClient& http, std::string_view sql, int64_t fetch_size,
                                const db::ConnReq& req) {
  std::vector<esSQLResult::Column> columns;
  EncodedCells cells;
  const Value body = sqlBody(sql, fetch_size);
  KELVRA_RETURN_IF_ERROR(esDo(
      ctx, http, "POST", "/_sql", &body,
      [&](std::string& b) {
        if (readAnswerFast(b, &columns, &cells)) return Status();
        esSQLResult answer;
        KELVRA_RETURN_IF_ERROR(decodeAnswer(b, &answer));
        columns = std::move(answer.columns);
        cells = EncodedCells();
        for (Value& row : answer.rows) {
          // The row is started before its type is checked, so a null row is counted here just as
          // FastAnswer counts it.
          cells.beginRow();
          if (!row.is_array()) continue;
          for (Value& v : row.as_array()) {
            appendValue(&cells.text, v);
            cells.endCell();
          }
        }
        return Status();
      },
      req));
  // Reached only after one of the two readers succeeded. Empty columns and cells are valid too and
  // give a result without rows.
  return rowsResult(columns, cells, fetch_size);
}

Result<std::vector<std::string>> esListTables(Context& ctx, HttpClient& http, const db::ConnReq& req) {
  KELVRA_ASSIGN_OR_RETURN(esSQLResult answer, esQuery(ctx, http, "SHOW TABLES", kTablesFetch, req));
  std::vector<std::string> names;
  if (answer.columns.empty()) return names;
  // The column called "name" is preferred wherever it stands; if there is none, the first column
  // supplies the table names.
  std::string column = answer.columns[0].name;
  for (const auto& c : answer.columns) {
    if (c.name == "name") column = "name";
  }
  for (const Value& row : answer.rows) {
    std::string name = textOf(cellOf(answer, row, column));
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

Result<std::vector<db::ColumnInfo>> esListColumns(Context& ctx, HttpClient& http, const db::ConnReq& req) {
  std::string table(TrimSpace(req.Table));
  if (table.empty()) return Status::InvalidArgument(std::string(kNoTable));
  // Quoted, so that names with dashes or dots work.
  const std::string sql = "DESCRIBE \"" + ReplaceAll(table, "\"", "") + "\"";
  KELVRA_ASSIGN_OR_RETURN(esSQLResult answer, esQuery(ctx, http, sql, kColumnsFetch, req));
  std::vector<db::ColumnInfo> cols;
  for (const Value& row : answer.rows) {
    db::ColumnInfo c;
    c.Name = textOf(cellOf(answer, row, "column"));
    if (c.Name.empty()) continue;
    c.Type = textOf(cellOf(answer, row, "type"));
    // Set for each column without looking at the answer.
    c.Nullable = true;
    cols.push_back(std::move(c));
  }
  return cols;
}

db::ExecResult esExecSQL(Context& ctx, HttpClient& http, db::SteadyTime start, const db::ConnReq& req) {
  // Only the first page: the cursor of the first answer is not kept.
  if (req.Offset > 0) return refusedExec(start, kNoPaging);
  const int64_t fetch = db::effectiveLimit(req.Limit);
  auto res = esRunSQL(ctx, http, TrimSpace(req.SQL), fetch, req);
  if (!res.ok()) return db::execFail(start, res.status());
  // Measured from the caller's start, so the time includes the request and the conversion of its
  // answer.
  res->TimeMs = db::elapsedMs(start);
  return std::move(res).value();
}

Status Elasticsearch::TestConnection(Context& ctx, const db::ConnReq& req) { return esPing(ctx, *http_, req); }

Result<std::vector<std::string>> Elasticsearch::ListDatabases(Context&, const db::ConnReq&) {
  // A fixed name, returned without asking the server; success here says nothing about whether it
  // can be reached.
  return std::vector<std::string>{"default"};
}

Result<std::vector<std::string>> Elasticsearch::ListTables(Context& ctx, const db::ConnReq& req) {
  return esListTables(ctx, *http_, req);
}

Result<std::vector<db::ColumnInfo>> Elasticsearch::ListColumns(Context& ctx, const db::ConnReq& req) {
  return esListColumns(ctx, *http_, req);
}

db::ExecResult Elasticsearch::Exec(Context& ctx, db::SteadyTime start, const db::ConnReq& req) {
  return esExecSQL(ctx, *http_, start, req);
}

db::ExplainResult Elasticsearch::Explain(Context&, std::string_view, const db::ConnReq&) {
  return refusedExplain(std::chrono::steady_clock::now(), kNoPlans);
}

const db::FamilySettings& Elasticsearch::Settings(const db::ConnReq&) const {
  // Static, because the method returns a reference that has to outlive the call.
  static constexpr db::FamilySettings kSettings = db::StandardSettingsWithPort(kDefaultPort);
  return kSettings;
}

}  // namespace kelvra::httpstores
