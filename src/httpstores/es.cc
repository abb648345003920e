#include "httpstores/es.h"

#include <algorithm>
#include <numeric>

#include "core/json.h"
#include "core/strings.h"
#include "httpstores/internal.h"

namespace kelvra::httpstores {
namespace {

constexpr int64_t kDefaultPort = 9200;
constexpr std::chrono::seconds kRequestLimit{30};
constexpr std::chrono::seconds kPingLimit{8};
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
  for (size_t i = std::min(cells.size(), a.columns.size()); i-- > 0;) {
    if (a.columns[i].name == name) return &cells[i];
  }
  return nullptr;
}

std::string textOf(const Value* v) { return v != nullptr && v->is_string() ? v->as_string() : std::string(); }

}  // namespace

std::string esBase(const db::ConnReq& req) { return storeBase(req, kDefaultPort); }

Status esDo(Context& ctx, HttpClient& http, std::string_view method, std::string_view path, const Value* body,
            const Decode& decode, const db::ConnReq& req) {
  HttpRequest h;
  h.method = std::string(method);
  h.url = esBase(req) + std::string(path);
  h.headers = {{"Content-Type", "application/json"}};
  if (body != nullptr) {
    json::Writer w(&h.body);
    w.Write(*body);
  }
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
  auto limited = Context::Child(ctx.shared_from_this(), kPingLimit);
  esRoot root;
  KELVRA_RETURN_IF_ERROR(esDo(
      *limited, http, "GET", "/", nullptr, [&](std::string& b) { return json::Bind(b, "esRoot", &root); }, req));
  if (root.Tagline.empty()) return Status::Unavailable(std::string(kNoTagline));
  return Status();
}

Result<esSQLResult> esQuery(Context& ctx, HttpClient& http, std::string_view sql, int64_t fetch_size,
                            const db::ConnReq& req) {
  Value body;
  body.set("query", Value(sql));
  if (fetch_size > 0) body.set("fetch_size", Value(fetch_size));
  Value answer;
  KELVRA_RETURN_IF_ERROR(esDo(
      ctx, http, "POST", "/_sql", &body,
      [&](std::string& b) {
        auto parsed = json::ParseFirst(b);
        if (!parsed.ok()) return parsed.status();
        answer = std::move(parsed).value();
        return Status();
      },
      req));

  esSQLResult out;
  if (answer.is_null()) return out;
  if (!answer.is_object()) return json::TypeError(answer, "esSQLResult", "", "");
  // Of repeated members the last one counts.
  Value* columns = nullptr;
  Value* rows = nullptr;
  for (auto& [key, value] : answer.as_object()) {
    if (key == "columns") columns = &value;
    if (key == "rows") rows = &value;
  }
  if (columns != nullptr) KELVRA_RETURN_IF_ERROR(json::BindField(*columns, "esSQLResult", "columns", &out.columns));
  if (rows != nullptr && !rows->is_null()) {
    if (!rows->is_array()) return json::TypeError(*rows, "esSQLResult", "rows", "[][]interface {}");
    for (const Value& r : rows->as_array()) {
      if (!r.is_array() && !r.is_null()) return json::TypeError(r, "esSQLResult", "rows", "[]interface {}");
    }
    out.rows = std::move(rows->as_array());
  }
  return out;
}

db::ExecResult esResult(esSQLResult answer, int64_t fetch_size) {
  db::ExecResult r;
  r.Columns.reserve(answer.columns.size());
  for (const auto& c : answer.columns) r.Columns.push_back(c.name);
  r.Rows.names = r.Columns;

  // Row objects keep their keys in byte order; each key with the positions
  // that carry it, in column order (the last one a row reaches wins).
  struct Key {
    std::string encoded;  // "name":
    std::vector<size_t> positions;
  };
  std::vector<size_t> order(r.Columns.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return r.Columns[a] < r.Columns[b]; });
  std::vector<Key> keys;
  for (size_t i : order) {
    if (keys.empty() || r.Columns[keys.back().positions.front()] != r.Columns[i]) {
      Key k;
      json::AppendString(&k.encoded, r.Columns[i]);
      k.encoded.push_back(':');
      keys.push_back(std::move(k));
    }
    keys.back().positions.push_back(i);
  }

  std::string& out = r.Rows.encoded;
  for (Value& row : answer.rows) {
    if (r.Rows.encoded_rows > 0) out.push_back(',');
    out.push_back('{');
    if (row.is_array()) {
      auto& cells = row.as_array();
      bool first = true;
      for (const Key& k : keys) {
        auto reached = std::find_if(k.positions.rbegin(), k.positions.rend(),
                                    [&](size_t p) { return p < cells.size(); });
        if (reached == k.positions.rend()) continue;  // a short row lacks the name
        if (!first) out.push_back(',');
        first = false;
        out.append(k.encoded);
        appendValue(&out, cells[*reached]);
      }
    }
    out.push_back('}');
    ++r.Rows.encoded_rows;
  }
  r.RowCount = static_cast<int64_t>(answer.rows.size());
  r.Limit = fetch_size;
  // The server holds further rows behind a cursor that is not followed.
  r.Truncated = fetch_size > 0 && r.RowCount >= fetch_size;
  return r;
}

Result<db::ExecResult> esRunSQL(Context& ctx, HttpClient& http, std::string_view sql, int64_t fetch_size,
                                const db::ConnReq& req) {
  KELVRA_ASSIGN_OR_RETURN(esSQLResult answer, esQuery(ctx, http, sql, fetch_size, req));
  return esResult(std::move(answer), fetch_size);
}

Result<std::vector<std::string>> esListTables(Context& ctx, HttpClient& http, const db::ConnReq& req) {
  KELVRA_ASSIGN_OR_RETURN(esSQLResult answer, esQuery(ctx, http, "SHOW TABLES", kTablesFetch, req));
  std::vector<std::string> names;
  if (answer.columns.empty()) return names;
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
    c.Nullable = true;
    cols.push_back(std::move(c));
  }
  return cols;
}

db::ExecResult esExecSQL(Context& ctx, HttpClient& http, db::SteadyTime start, const db::ConnReq& req) {
  if (req.Offset > 0) {
    // Only the first page: the cursor of the first answer is not kept.
    db::ExecResult r;
    r.TimeMs = db::elapsedMs(start);
    r.Error = std::string(kNoPaging);
    return r;
  }
  const int64_t fetch = db::effectiveLimit(req.Limit);
  auto res = esRunSQL(ctx, http, TrimSpace(req.SQL), fetch, req);
  if (!res.ok()) return db::execFail(start, res.status());
  res->TimeMs = db::elapsedMs(start);
  return std::move(res).value();
}

Status Elasticsearch::TestConnection(Context& ctx, const db::ConnReq& req) { return esPing(ctx, *http_, req); }

Result<std::vector<std::string>> Elasticsearch::ListDatabases(Context&, const db::ConnReq&) {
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

db::ExplainResult Elasticsearch::Explain(db::SteadyTime start, const db::ConnReq&) {
  db::ExplainResult r;
  r.TimeMs = db::elapsedMs(start);
  r.Error = std::string(kNoPlans);
  return r;
}

}  // namespace kelvra::httpstores
