#include "httpstores/influx.h"

#include <algorithm>
#include <optional>
#include <set>

#include "core/format.h"
#include "core/json.h"
#include "core/strings.h"
#include "db/family.h"
#include "db/normalize.h"
#include "httpstores/internal.h"

namespace kelvra::httpstores {
namespace {

constexpr int64_t kDefaultPort = 8086;
constexpr std::chrono::seconds kRequestLimit{30};
constexpr std::chrono::seconds kQueryLimit{60};
constexpr std::chrono::seconds kPingLimit{8};
constexpr int64_t kTablesLimit = 10000;
constexpr int64_t kColumnsLimit = 1000;

constexpr std::string_view kNoOrg = "InfluxDB 2.x 需要填「用户」= org 名（如 kelv）";
constexpr std::string_view kNoBucket = "InfluxDB 列表需要库名（bucket）";
constexpr std::string_view kNoProbeTarget = "InfluxDB 列探查需要库名与 measurement";
constexpr std::string_view kNoPaging = "InfluxDB Flux 结果暂不支持翻页（可缩小 range 重查）";
constexpr std::string_view kNoPlans = "InfluxDB 不支持执行计划";

constexpr std::string_view kMeasurementsFlux =
    "import \"influxdata/influxdb/schema\"\nschema.measurements(bucket: \"%s\")";
constexpr std::string_view kKeysFlux =
    "import \"influxdata/influxdb/schema\"\nunion(tables: [\n"
    "  schema.fieldKeys(bucket: \"%s\", predicate: (r) => r._measurement == \"%s\"),\n"
    "  schema.tagKeys(bucket: \"%s\", predicate: (r) => r._measurement == \"%s\")\n])";

struct ifxBucket {
  std::string Name;
  template <typename V>
  static void describe(V& v) {
    v.field("name", &ifxBucket::Name);
  }
};
struct ifxBucketList {
  std::vector<ifxBucket> Buckets;
  template <typename V>
  static void describe(V& v) {
    v.field("buckets", &ifxBucketList::Buckets);
  }
};

// A name placed inside a Flux string literal: double quotes removed, and
// backslashes and "${" escaped, so the name stays one literal (Flux strings
// interpolate "${...}").
std::string fluxLiteral(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '"') continue;
    if (c == '\\' || (c == '$' && i + 1 < name.size() && name[i + 1] == '{')) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

void splitAtCommas(std::string_view line, size_t max, std::vector<std::string_view>* pieces) {
  pieces->clear();
  size_t start = 0;
  while (pieces->size() < max) {
    size_t comma = line.find(',', start);
    if (comma == std::string_view::npos) {
      pieces->push_back(line.substr(start));
      return;
    }
    pieces->push_back(line.substr(start, comma - start));
    start = comma + 1;
  }
}

Result<std::vector<std::string>> ifxBuckets(Context& ctx, HttpClient& http, const db::ConnReq& req,
                                            const std::string& org) {
  ifxBucketList list;
  KELVRA_RETURN_IF_ERROR(ifxDo(
      ctx, http, "GET", "/api/v2/buckets?org=" + queryEscape(org), std::nullopt,
      [&](std::string& b) { return json::Bind(b, &list); }, req));
  std::vector<std::string> names;
  names.reserve(list.Buckets.size());
  for (auto& b : list.Buckets) names.push_back(std::move(b.Name));
  return names;
}

// The pieces of one column of every row, read as the row objects hold them
// (of equally named columns the last).
Result<std::vector<std::string>> columnTexts(Context& ctx, HttpClient& http, const std::string& flux, int64_t limit,
                                             const db::ConnReq& req, bool prefer_value) {
  KELVRA_ASSIGN_OR_RETURN(std::string text, ifxQueryText(ctx, http, flux, req));
  std::vector<std::string> out;
  size_t col = 0;
  bool have = false;
  scanAnnotatedCSV(
      text, limit,
      [&](const std::vector<std::string_view>& cols) {
        have = !cols.empty();
        std::string_view name = cols.back();
        if (prefer_value && std::find(cols.begin(), cols.end(), "_value") != cols.end()) name = "_value";
        for (size_t i = 0; i < cols.size(); ++i) {
          if (cols[i] == name) col = i;
        }
      },
      [&](const std::vector<std::string_view>& pieces) {
        if (have && !pieces[col].empty()) out.emplace_back(pieces[col]);
      });
  return out;
}

}  // namespace

std::string ifxBase(const db::ConnReq& req) { return storeBase(req, kDefaultPort); }

Result<std::string> ifxOrg(const db::ConnReq& req) {
  std::string_view org = TrimSpace(req.User);
  if (org.empty()) return Status::InvalidArgument(std::string(kNoOrg));
  return std::string(org);
}

Status ifxDo(Context& ctx, HttpClient& http, std::string_view method, std::string_view path,
             const std::optional<std::string>& body, const Decode& decode, const db::ConnReq& req) {
  HttpRequest h;
  h.method = std::string(method);
  h.url = ifxBase(req) + std::string(path);
  if (!req.Password.empty()) h.headers.emplace_back("Authorization", "Token " + req.Password);
  if (body) {
    h.headers.emplace_back("Content-Type", "application/json");
    h.body = *body;
  }
  h.timeout = kRequestLimit;
  h.max_body = kMaxStoreAnswer;
  h.max_error_body = kErrorPrefix;
  return storeExchange(ctx, http, h, "InfluxDB", decode);
}

Status ifxPing(Context& ctx, HttpClient& http, const db::ConnReq& req) {
  KELVRA_ASSIGN_OR_RETURN(std::string org, ifxOrg(req));
  auto limited = Context::Child(ctx.shared_from_this(), kPingLimit);
  return ifxBuckets(*limited, http, req, org).status();
}

Result<std::vector<std::string>> ifxListDatabases(Context& ctx, HttpClient& http, const db::ConnReq& req) {
  KELVRA_ASSIGN_OR_RETURN(std::string org, ifxOrg(req));
  return ifxBuckets(ctx, http, req, org);
}

Result<std::string> ifxQueryText(Context& ctx, HttpClient& http, std::string_view flux, const db::ConnReq& req) {
  KELVRA_ASSIGN_OR_RETURN(std::string org, ifxOrg(req));
  Value body;
  body.set("query", Value(flux));
  body.set("type", Value("flux"));
  HttpRequest h;
  h.method = "POST";
  h.url = ifxBase(req) + "/api/v2/query?org=" + queryEscape(org);
  h.headers = {{"Content-Type", "application/json"}, {"Accept", "application/csv"}};
  if (!req.Password.empty()) h.headers.emplace_back("Authorization", "Token " + req.Password);
  h.body = json::Encode(body);
  h.timeout = kQueryLimit;
  h.max_body = kMaxStoreAnswer;  // also for errors: their whole body is the message
  std::string text;
  KELVRA_RETURN_IF_ERROR(storeExchange(ctx, http, h, "InfluxDB", [&](std::string& b) {
    text = std::move(b);
    return Status();
  }));
  return text;
}

Result<db::ExecResult> ifxQueryFlux(Context& ctx, HttpClient& http, std::string_view flux, int64_t limit,
                                    const db::ConnReq& req) {
  KELVRA_ASSIGN_OR_RETURN(std::string text, ifxQueryText(ctx, http, flux, req));
  return parseAnnotatedCSV(text, limit);
}

bool scanAnnotatedCSV(std::string_view text, int64_t limit,
                      const std::function<void(const std::vector<std::string_view>& columns)>& header,
                      const std::function<void(const std::vector<std::string_view>& pieces)>& row) {
  std::vector<std::string_view> pieces;
  size_t width = 0;
  bool have_header = false;
  int64_t rows = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    std::string_view line;
    size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) {
      line = text.substr(pos);
      pos = text.size() + 1;
    } else {
      line = text.substr(pos, lf - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // CR LF reads as LF
      pos = lf + 1;
    }
    std::string_view trimmed = TrimSpace(line);
    if (trimmed.empty()) continue;
    if (!have_header) {
      // Annotation rows (#datatype, #group, #default) come before the header.
      if (trimmed.front() == '#') continue;
      splitAtCommas(line, static_cast<size_t>(-1), &pieces);
      width = pieces.size();
      have_header = true;
      header(pieces);
      continue;
    }
    // Later annotation rows and the headers of further tables are rows too.
    splitAtCommas(line, width, &pieces);
    pieces.resize(width, std::string_view());
    row(pieces);
    if (limit > 0 && ++rows >= limit) return true;
  }
  return false;
}

db::ExecResult parseAnnotatedCSV(std::string_view text, int64_t limit) {
  db::ExecResult r;
  std::vector<std::string>& names = *r.Columns;
  db::RowSet& rows = *r.Rows;
  std::optional<db::RowEncoder> encoder;
  std::vector<db::Cell> cells;
  size_t first_line = 0;
  r.Truncated = scanAnnotatedCSV(
      text, limit,
      [&](const std::vector<std::string_view>& cols) {
        names.assign(cols.begin(), cols.end());
        rows.names = names;
        encoder.emplace(&rows);
        db::Cell text_cell;
        text_cell.kind = db::Cell::Kind::kText;
        cells.assign(cols.size(), text_cell);
      },
      [&](const std::vector<std::string_view>& pieces) {
        for (size_t i = 0; i < pieces.size(); ++i) cells[i].s = pieces[i];
        encoder->Append(cells);
        if (rows.encoded_rows == 1) {
          // Room for the rest at the first row's size per line of text.
          for (auto p : pieces) first_line += p.size() + 1;
          const size_t lines = text.size() / std::max<size_t>(first_line, 1) + 1;
          const size_t want = rows.encoded.size() / 4 * 5 * lines;
          rows.encoded.reserve(std::min<size_t>(want, kMaxStoreAnswer * 2));
        }
      });
  r.RowCount = static_cast<int64_t>(rows.size());
  return r;
}

Result<std::vector<std::string>> ifxListTables(Context& ctx, HttpClient& http, const db::ConnReq& req) {
  std::string_view bucket = TrimSpace(req.Database);
  if (bucket.empty()) return Status::InvalidArgument(std::string(kNoBucket));
  const std::string flux = Fmt(kMeasurementsFlux, {fluxLiteral(bucket)});
  return columnTexts(ctx, http, flux, kTablesLimit, req, /*prefer_value=*/true);
}

Result<std::vector<db::ColumnInfo>> ifxListColumns(Context& ctx, HttpClient& http, const db::ConnReq& req) {
  std::string_view bucket = TrimSpace(req.Database);
  std::string_view measurement = TrimSpace(req.Table);
  if (bucket.empty() || measurement.empty()) return Status::InvalidArgument(std::string(kNoProbeTarget));
  const std::string b = fluxLiteral(bucket), m = fluxLiteral(measurement);
  const std::string flux = Fmt(kKeysFlux, {b, m, b, m});
  KELVRA_ASSIGN_OR_RETURN(std::vector<std::string> names,
                          columnTexts(ctx, http, flux, kColumnsLimit, req, /*prefer_value=*/false));
  // Field and tag keys are not told apart; a name that is both is listed once.
  std::vector<db::ColumnInfo> cols;
  std::set<std::string> seen;
  for (auto& n : names) {
    if (!seen.insert(n).second) continue;
    db::ColumnInfo c;
    c.Name = std::move(n);
    c.Type = "tag/field";
    c.Nullable = true;
    cols.push_back(std::move(c));
  }
  return cols;
}

db::ExecResult ifxExecSQL(Context& ctx, HttpClient& http, db::SteadyTime start, const db::ConnReq& req) {
  if (req.Offset > 0) return refusedExec(start, kNoPaging);
  auto res = ifxQueryFlux(ctx, http, TrimSpace(req.SQL), db::effectiveLimit(req.Limit), req);
  if (!res.ok()) return db::execFail(start, res.status());
  res->TimeMs = db::elapsedMs(start);
  return std::move(res).value();
}

Status InfluxDB::TestConnection(Context& ctx, const db::ConnReq& req) { return ifxPing(ctx, *http_, req); }

Result<std::vector<std::string>> InfluxDB::ListDatabases(Context& ctx, const db::ConnReq& req) {
  return ifxListDatabases(ctx, *http_, req);
}

Result<std::vector<std::string>> InfluxDB::ListTables(Context& ctx, const db::ConnReq& req) {
  return ifxListTables(ctx, *http_, req);
}

Result<std::vector<db::ColumnInfo>> InfluxDB::ListColumns(Context& ctx, const db::ConnReq& req) {
  return ifxListColumns(ctx, *http_, req);
}

db::ExecResult InfluxDB::Exec(Context& ctx, db::SteadyTime start, const db::ConnReq& req) {
  return ifxExecSQL(ctx, *http_, start, req);
}

db::ExplainResult InfluxDB::Explain(Context&, std::string_view, const db::ConnReq&) {
  return refusedExplain(std::chrono::steady_clock::now(), kNoPlans);
}

const db::FamilySettings& InfluxDB::Settings(const db::ConnReq&) const {
  static constexpr db::FamilySettings kSettings = db::StandardSettingsWithPort(kDefaultPort);
  return kSettings;
}

}  // namespace kelvra::httpstores
