#include "agent/protocol.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include <boost/json/basic_parser_impl.hpp>

#include "core/format.h"
#include "core/json.h"
#include "core/strings.h"

namespace kelvra::agent {

std::vector<AgentSpec> DefaultRegistry() {
  std::vector<AgentSpec> r(3);
  r[0].DriverKey = "dameng";
  r[0].DriverClass = "dm.jdbc.driver.DmDriver";
  r[0].URLTemplate = "jdbc:dm://{{.Host}}:{{.Port}}";
  r[0].JarsDirEnv = "KELVRA_DAMENG_JARS";
  r[1].DriverKey = "mongodb";
  r[1].DriverClass = "com.mongodb.client.MongoClients";
  r[1].URLTemplate = "mongodb://{{.Host}}:{{.Port}}";
  r[1].JarsDirEnv = "KELVRA_MONGO_JARS";
  r[1].MainClass = "KelvMongoAgent";
  r[2].DriverKey = "zookeeper";
  r[2].DriverClass = "org.apache.zookeeper.ZooKeeper";
  r[2].URLTemplate = "{{.Host}}:{{.Port}}";
  r[2].JarsDirEnv = "KELVRA_ZK_JARS";
  r[2].MainClass = "KelvZkAgent";
  r[2].JVMArgs = {"-Dzookeeper.clientCnxnSocket=org.apache.zookeeper.ClientCnxnSocketNIO"};
  return r;
}

std::string mainClassOf(const AgentSpec& spec) {
  return spec.MainClass.empty() ? std::string(kJdbcAgentClass) : spec.MainClass;
}

size_t cappedBuffer::Write(std::string_view data) {
  MutexLock lock(&mu_);
  if (data.size() >= cap_) {
    buf_.assign(data.substr(data.size() - cap_));
  } else {
    buf_.append(data);
    if (buf_.size() > cap_) buf_.erase(0, buf_.size() - cap_);
  }
  return data.size();
}

std::string cappedBuffer::String() const {
  MutexLock lock(&mu_);
  return buf_;
}

std::string encodeRequest(uint64_t id, std::string_view op, const Value* args) {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("id");
  w.Uint(id);
  w.Key("op");
  w.String(op);
  w.Key("args");
  if (args == nullptr) {
    w.Null();
  } else {
    w.Write(*args);
  }
  w.EndObject();
  return out;
}

namespace {

using boost::json::error_code;
using bstring_view = boost::json::string_view;

// The parser events every handler below ignores.
struct IgnoreRest {
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);
  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_number_part(bstring_view, error_code&) { return true; }
  bool on_comment_part(bstring_view, error_code&) { return true; }
  bool on_comment(bstring_view, error_code&) { return true; }
};

// Reads the top-level "id", "ok" and "error" of a response line, checking
// their types, and validates the rest of the line without building it.
class ResponseScan : public IgnoreRest {
 public:
  bool on_object_begin(error_code&) { return enter(); }
  bool on_object_end(std::size_t, error_code&) { return leave(); }
  bool on_array_begin(error_code&) {
    if (depth_ == 0) top_array_ = true;
    return enter();
  }
  bool on_array_end(std::size_t, error_code&) { return leave(); }
  bool on_key_part(bstring_view s, std::size_t, error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bstring_view s, std::size_t, error_code&) {
    if (depth_ != 1) return true;
    key_.append(s.data(), s.size());
    field_ = json::KeyMatches(key_, "id") ? Field::kId
             : json::KeyMatches(key_, "ok") ? Field::kOk
             : json::KeyMatches(key_, "error") ? Field::kError
                                               : Field::kOther;
    key_.clear();
    return true;
  }
  bool on_string_part(bstring_view s, std::size_t, error_code&) {
    if (atTop() && field_ == Field::kError) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bstring_view s, std::size_t, error_code&) {
    if (!atTop()) return true;
    if (field_ == Field::kError) {
      text_.append(s.data(), s.size());
      r_.error = std::move(text_);
      text_.clear();
      return true;
    }
    return typeOK(field_ == Field::kOther);
  }
  bool on_int64(int64_t i, bstring_view, error_code&) {
    if (!atTop()) return true;
    if (field_ == Field::kId && i >= 0) {
      r_.id = static_cast<uint64_t>(i);
      has_id_ = true;
      return true;
    }
    return typeOK(field_ == Field::kOther);
  }
  bool on_uint64(uint64_t u, bstring_view, error_code&) {
    if (!atTop()) return true;
    if (field_ == Field::kId) {
      r_.id = u;
      has_id_ = true;
      return true;
    }
    return typeOK(field_ == Field::kOther);
  }
  bool on_double(double, bstring_view, error_code&) { return !atTop() || typeOK(field_ == Field::kOther); }
  bool on_bool(bool b, error_code&) {
    if (!atTop()) return true;
    if (field_ == Field::kOk) {
      r_.ok = b;
      return true;
    }
    return typeOK(field_ == Field::kOther);
  }
  bool on_null(error_code&) {
    if (atTop() && field_ == Field::kId) has_id_ = true;  // null leaves the id as it was
    return true;
  }

  bool valid() const { return !bad_ && !top_array_ && top_object_ && has_id_; }
  Response& response() { return r_; }

 private:
  enum class Field : uint8_t { kId, kOk, kError, kOther };
  // A member value directly in the top-level object.
  bool atTop() const { return depth_ == 1; }
  bool enter() {
    if (depth_ == 0) top_object_ = !top_array_;
    if (depth_ == 1 && field_ != Field::kOther) bad_ = true;  // an object or array where a scalar belongs
    ++depth_;
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }
  bool typeOK(bool ok) {
    if (!ok) bad_ = true;
    return true;
  }

  int depth_ = 0;
  bool top_object_ = false;
  bool top_array_ = false;
  bool bad_ = false;
  bool has_id_ = false;
  Field field_ = Field::kOther;
  std::string key_;
  std::string text_;
  Response r_;
};

template <typename Handler>
bool runParser(std::string_view text, Handler** out, boost::json::basic_parser<Handler>* p) {
  error_code ec;
  size_t n = 0;
  try {
    n = p->write_some(false, text.data(), text.size(), ec);
  } catch (const std::exception&) {
    return false;
  }
  if (ec || !p->done()) return false;
  // One value per line: anything after it but blanks makes the line invalid.
  if (text.substr(n).find_first_not_of(" \t\r\n") != std::string_view::npos) return false;
  *out = &p->handler();
  return true;
}

boost::json::parse_options parseOptions() {
  boost::json::parse_options opts;
  opts.allow_invalid_utf8 = true;
  opts.max_depth = 1000;
  return opts;
}

// Decodes {"result": {"columns", "rows", "truncated"}} of a response line,
// writing every row object (from the `skip`-th on) as the result rows are
// written: keys in byte order, one per column, missing members null, the
// later of equally named columns kept, integers beyond ±(2^53−1) as text.
// Nested objects and arrays are built as values and written in their
// canonical form. Any other shape, and a line that names "result",
// "columns", "rows" or "truncated" twice, marks the decode as failed.
//
// A row's members are matched to columns by name; a member in its column's
// place (the usual order) is matched without a lookup. Each cell is written
// once, into its column's buffer, and the row is put together from those.
class RowsDecode : public IgnoreRest {
 public:
  RowsDecode(size_t skip, size_t size_hint) : skip_(skip), size_hint_(size_hint) {}

  bool on_object_begin(error_code& ec) {
    if (nested_ > 0 || (depth_ == kRowDepth && in_rows_ && has_key_)) return beginNested(Value(Value::Object{}));
    ++depth_;
    if (depth_ == 2 && key_ == Key::kResult) in_result_ = true;
    if (depth_ == 3 && in_result_ && key_ != Key::kOther) fail_ = true;  // columns, rows or truncated as an object
    if (depth_ == kRowDepth && in_columns_) fail_ = true;
    if (depth_ == kRowDepth && in_rows_) startRow();
    has_key_ = false;
    return ok(ec);
  }
  bool on_object_end(std::size_t, error_code& ec) {
    if (nested_ > 0) return endNested();
    if (depth_ == kRowDepth && in_rows_) endRow();
    if (depth_ == 2) in_result_ = false;
    --depth_;
    return ok(ec);
  }
  bool on_array_begin(error_code& ec) {
    if (nested_ > 0 || (depth_ == kRowDepth && in_rows_ && has_key_)) return beginNested(Value(Value::Array{}));
    ++depth_;
    if (depth_ == 2 && key_ == Key::kResult) fail_ = true;  // a result that is not an object
    if (depth_ == kRowDepth && in_columns_) fail_ = true;
    if (depth_ == 3 && in_result_) {
      if (key_ == Key::kColumns) {
        in_columns_ = true;
        columns_seen_ = true;
      } else if (key_ == Key::kRows) {
        if (!columns_seen_) fail_ = true;  // rows before columns: no key order yet
        prepare();
        in_rows_ = true;
      } else {
        fail_ = true;
      }
    } else if (depth_ == kRowDepth && in_rows_) {
      fail_ = true;  // a row that is not an object
    }
    return ok(ec);
  }
  bool on_array_end(std::size_t, error_code& ec) {
    if (nested_ > 0) return endNested();
    if (depth_ == 3) {
      in_columns_ = false;
      in_rows_ = false;
    }
    --depth_;
    return ok(ec);
  }
  bool on_key_part(bstring_view s, std::size_t, error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bstring_view s, std::size_t, error_code& ec) {
    std::string_view k = whole(s);
    if (nested_ > 0) {
      nested_keys_.back().assign(k);
    } else if (depth_ == kRowDepth && in_rows_) {
      // Column names are kept repaired: a name that matches one is valid
      // UTF-8 already, and only one that matches none needs the repair.
      member_ = columnOf(k);
      if (member_ == kNone && !ValidUTF8(k)) member_ = columnOf(repaired(k));
      has_key_ = true;
      ++pos_;
    } else if (depth_ == 1) {
      key_ = json::KeyMatches(k, "result") ? Key::kResult : Key::kOther;
      noteKey();
    } else if (depth_ == 2 && in_result_) {
      key_ = json::KeyMatches(k, "columns")   ? Key::kColumns
             : json::KeyMatches(k, "rows")      ? Key::kRows
             : json::KeyMatches(k, "truncated") ? Key::kTruncated
                                                : Key::kOther;
      noteKey();
    }
    buf_.clear();
    return ok(ec);
  }
  bool on_string_part(bstring_view s, std::size_t, error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bstring_view s, std::size_t, error_code& ec) {
    std::string_view v = whole(s);
    if (nested_ > 0) {
      addNested(Value(std::string(v)));
    } else if (rowMember()) {
      if (std::string* c = cell()) json::AppendString(c, v);
    } else if (in_columns_ && depth_ == 3) {
      out_.columns.emplace_back(repaired(v));
    } else {
      scalarAt(false);
    }
    buf_.clear();
    return ok(ec);
  }
  bool on_int64(int64_t i, bstring_view, error_code& ec) {
    if (nested_ > 0) {
      addNested(Value(i));
    } else if (rowMember()) {
      if (std::string* c = cell()) {
        json::Writer w(c);
        if (!json::IsSafeInteger(i)) w.String(std::to_string(i)); else w.Int(i);
      }
    } else {
      scalarAt(false);
    }
    return ok(ec);
  }
  bool on_uint64(uint64_t u, bstring_view, error_code& ec) {
    if (nested_ > 0) {
      addNested(Value(u));
    } else if (rowMember()) {
      if (std::string* c = cell()) {
        json::Writer w(c);
        if (!json::IsSafeInteger(u)) w.String(std::to_string(u)); else w.Uint(u);
      }
    } else {
      scalarAt(false);
    }
    return ok(ec);
  }
  bool on_double(double d, bstring_view s, error_code& ec) {
    d = json::ExactDouble(std::string_view(s.data(), s.size()), d);
    if (nested_ > 0) {
      addNested(Value(d));
    } else if (rowMember()) {
      if (std::string* c = cell()) json::Writer(c).Double(d);
    } else {
      scalarAt(false);
    }
    return ok(ec);
  }
  bool on_bool(bool b, error_code& ec) {
    if (nested_ > 0) {
      addNested(Value(b));
    } else if (rowMember()) {
      if (std::string* c = cell()) c->append(b ? "true" : "false");
    } else if (depth_ == 2 && in_result_ && key_ == Key::kTruncated) {
      out_.truncated = b;
    } else {
      scalarAt(false);
    }
    return ok(ec);
  }
  bool on_null(error_code& ec) {
    if (nested_ > 0) {
      addNested(Value());
    } else if (rowMember()) {
      if (std::string* c = cell()) c->append("null", 4);
    } else if (depth_ == kRowDepth - 1 && in_rows_) {
      startRow();  // a null row: every cell null
      endRow();
    } else {
      scalarAt(true);
    }
    return ok(ec);
  }

  bool failed() const { return fail_; }
  QueryRows& result() { return out_; }

 private:
  static constexpr int kRowDepth = 4;  // line > result > rows > row
  static constexpr size_t kNone = size_t(-1);
  enum class Key : uint8_t { kOther, kResult, kColumns, kRows, kTruncated };

  bool ok(error_code&) { return !fail_; }
  bool rowMember() const { return depth_ == kRowDepth && in_rows_ && has_key_; }
  // The text of a key or string: the parts gathered so far and the last one.
  std::string_view whole(bstring_view last) {
    if (buf_.empty()) return std::string_view(last.data(), last.size());
    buf_.append(last.data(), last.size());
    return buf_;
  }
  // The general decoder keeps the last of repeated members, so a line that
  // repeats one of the members read here is left to it.
  void noteKey() {
    if (key_ == Key::kOther) return;
    bool& seen = seen_[static_cast<int>(key_)];
    if (seen) fail_ = true;
    seen = true;
  }
  // A scalar outside a row: only where nothing is expected of it.
  void scalarAt(bool is_null) {
    if (depth_ == 3 && (in_columns_ || in_rows_)) fail_ = true;  // a column name or row of the wrong type
    if (depth_ == 2 && in_result_ && key_ != Key::kOther && !is_null) fail_ = true;
    if (depth_ == 1 && key_ == Key::kResult && !is_null) fail_ = true;
  }

  void prepare() {
    const std::vector<std::string>& cols = out_.columns;
    out_.rows.names = cols;
    db::rowKeyOrder(cols, &keep_, &keys_);
    // Of equally named columns only the one kept is written: every name
    // leads to that column.
    for (size_t idx : keep_) where_[cols[idx]] = idx;
    kept_at_.resize(cols.size());
    for (size_t i = 0; i < cols.size(); ++i) kept_at_[i] = where_[cols[i]];
    cells_.assign(cols.size(), std::string());
    set_.assign(cols.size(), false);
    out_.rows.encoded.reserve(size_hint_);
  }
  // A name as the general reader gives it: invalid UTF-8 repaired, so that
  // two names it reads as one are one here too.
  std::string_view repaired(std::string_view name) {
    if (ValidUTF8(name)) return name;
    scratch_.assign(name);
    json::RepairUTF8(&scratch_);
    return scratch_;
  }
  // The column a row member's name leads to; kNone for no column.
  size_t columnOf(std::string_view name) const {
    const std::vector<std::string>& cols = out_.columns;
    if (pos_ < cols.size() && cols[pos_] == name) return kept_at_[pos_];
    auto it = where_.find(name);
    return it == where_.end() ? kNone : it->second;
  }
  void startRow() {
    std::fill(set_.begin(), set_.end(), false);
    has_key_ = false;
    pos_ = 0;
  }
  // The emptied buffer of the current member's column; null when the member
  // names no column.
  std::string* cell() {
    has_key_ = false;
    if (member_ == kNone) return nullptr;
    set_[member_] = true;
    std::string* c = &cells_[member_];
    c->clear();
    return c;
  }
  void endRow() {
    const size_t n = out_.received++;
    if (n < skip_) return;
    std::string& text = out_.rows.encoded;
    if (out_.rows.encoded_rows > 0) text.push_back(',');
    text.push_back('{');
    for (size_t k = 0; k < keep_.size(); ++k) {
      text += keys_[k];
      size_t idx = keep_[k];
      if (set_[idx]) text += cells_[idx]; else text.append("null", 4);
    }
    text.push_back('}');
    ++out_.rows.encoded_rows;
  }

  // Nested values of a row member, built as values.
  bool beginNested(Value v) {
    nested_stack_.push_back(std::move(v));
    nested_keys_.emplace_back();
    ++nested_;
    return !fail_;
  }
  bool endNested() {
    Value v = std::move(nested_stack_.back());
    nested_stack_.pop_back();
    nested_keys_.pop_back();
    --nested_;
    addNested(std::move(v));
    return !fail_;
  }
  void addNested(Value v) {
    if (nested_ == 0) {
      if (std::string* c = cell()) json::Writer(c).Write(v);
      return;
    }
    Value& top = nested_stack_.back();
    if (top.is_array()) {
      top.as_array().push_back(std::move(v));
    } else {
      top.as_object().emplace_back(std::move(nested_keys_.back()), std::move(v));
    }
  }

  // std::hash of a string_view: names look up without a copy.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  const size_t skip_;
  const size_t size_hint_;
  QueryRows out_;
  int depth_ = 0;
  Key key_ = Key::kOther;
  bool seen_[5] = {};  // by Key: the members met so far
  bool in_result_ = false, in_columns_ = false, in_rows_ = false, columns_seen_ = false;
  bool has_key_ = false;
  bool fail_ = false;
  std::string buf_, scratch_;
  std::vector<size_t> keep_;
  std::vector<std::string> keys_;
  std::vector<std::string> cells_;
  std::vector<bool> set_;
  std::unordered_map<std::string, size_t, NameHash, std::equal_to<>> where_;
  std::vector<size_t> kept_at_;  // by column: the column written for its name
  size_t member_ = kNone;        // the column of the current row member
  size_t pos_ = 0;               // members of the current row so far
  int nested_ = 0;
  std::vector<Value> nested_stack_;
  std::vector<std::string> nested_keys_;
};

}  // namespace

std::optional<Response> parseResponse(std::string line) {
  if (line.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
  boost::json::basic_parser<ResponseScan> p(parseOptions());
  ResponseScan* scan = nullptr;
  if (!runParser(line, &scan, &p) || !scan->valid()) return std::nullopt;
  Response r = std::move(scan->response());
  r.line = std::move(line);
  return r;
}

Result<Value> responseResult(std::string_view line) {
  auto v = json::ParseFirst(line);
  if (!v.ok()) return v.status();
  Value out;
  if (v->is_object()) {
    for (auto& [key, val] : v->as_object()) {
      if (json::KeyMatches(key, "result")) out = std::move(val);
    }
  }
  return out;
}

std::optional<QueryRows> decodeQueryRows(std::string_view line, size_t skip) {
  boost::json::basic_parser<RowsDecode> p(parseOptions(), skip, line.size());
  RowsDecode* d = nullptr;
  if (!runParser(line, &d, &p) || d->failed()) return std::nullopt;
  return std::move(d->result());
}

Status asObject(const Value& v, std::string_view record) {
  if (v.is_null() || v.is_object()) return Status();
  return decodeFailure(json::BindError(record, "an object", v));
}

namespace {

// Integers beyond ±(2^53−1) as their decimal text, as every result row has them.
void normalizeValue(Value* v) {
  if (v->kind() == Value::Kind::kInt) {
    int64_t i = v->as_int();
    if (!json::IsSafeInteger(i)) *v = Value(std::to_string(i));
  } else if (v->kind() == Value::Kind::kUint) {
    if (!json::IsSafeInteger(v->as_uint())) *v = Value(std::to_string(v->as_uint()));
  }
}

}  // namespace

Result<QueryReply> decodeQuery(Value v) {
  KELVRA_RETURN_IF_ERROR(asObject(v, "result"));
  QueryReply q;
  if (v.is_null()) return q;
  Value* rows = nullptr;
  for (auto& [key, val] : v.as_object()) {
    if (json::KeyMatches(key, "columns")) {
      if (Status st = json::BindField(val, "columns", &q.columns); !st.ok()) return decodeFailure(st);
    } else if (json::KeyMatches(key, "rows")) {
      rows = &val;
    } else if (json::KeyMatches(key, "truncated")) {
      if (Status st = json::BindField(val, "truncated", &q.truncated); !st.ok()) {
        return decodeFailure(st);
      }
    }
  }
  if (rows == nullptr || rows->is_null()) return q;
  if (!rows->is_array()) return decodeFailure(json::BindError("rows", "an array", *rows));
  // Each column's cell is the row's member of that name (the last one when
  // a name repeats); a missing member is null.
  std::unordered_map<std::string_view, std::vector<size_t>> where;
  for (size_t i = 0; i < q.columns.size(); ++i) where[q.columns[i]].push_back(i);
  q.rows.reserve(rows->as_array().size());
  for (Value& row : rows->as_array()) {
    if (row.is_null()) {
      q.rows.emplace_back(q.columns.size());
      continue;
    }
    if (!row.is_object()) return decodeFailure(json::BindError("rows[]", "an object", row));
    std::vector<Value> cells(q.columns.size());
    for (auto& [key, val] : row.as_object()) {
      auto it = where.find(key);
      if (it == where.end()) continue;
      normalizeValue(&val);
      for (size_t idx : it->second) cells[idx] = val;
    }
    q.rows.push_back(std::move(cells));
  }
  return q;
}


Result<QueryRows> queryRowsOf(std::string_view line, size_t skip) {
  if (auto fast = decodeQueryRows(line, skip)) return std::move(*fast);
  auto result = responseResult(line);
  if (!result.ok()) return decodeFailure(result.status());
  KELVRA_ASSIGN_OR_RETURN(QueryReply q, decodeQuery(std::move(result).value()));
  QueryRows out;
  out.columns = std::move(q.columns);
  out.rows.names = out.columns;
  out.received = q.rows.size();
  out.truncated = q.truncated;
  if (skip > 0) q.rows.erase(q.rows.begin(), q.rows.begin() + static_cast<std::ptrdiff_t>(std::min(skip, q.rows.size())));
  out.rows.rows = std::move(q.rows);
  return out;
}

Result<std::string> renderAgentURL(const AgentSpec& spec, const db::ConnReq& req) {
  std::string url = ReplaceAll(spec.URLTemplate, "{{.Host}}", req.Host);
  url = ReplaceAll(url, "{{.Port}}", std::to_string(req.Port));
  url = ReplaceAll(url, "{{.Database}}", req.Database);
  if (req.Host.empty()) return Status::InvalidArgument(Fmt("%s 需要主机地址", {spec.DriverKey}));
  if (req.Port == 0) return Status::InvalidArgument(Fmt("%s 需要端口", {spec.DriverKey}));
  return url;
}

int64_t agentTimeoutSec(const Context& ctx, int64_t dflt) {
  if (!ctx.HasDeadline()) return dflt;
  auto left = ctx.deadline() - Context::Clock::now();
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(left).count();  // truncates toward zero
  if (left.count() <= 0) return dflt;
  if (secs >= 0 && secs <= 3598) return secs + 1;
  return dflt;
}

Status decodeFailure(const Status& why) { return Wrapf(why, "解析 agent 响应失败: %w", {why}); }

}  // namespace kelvra::agent
