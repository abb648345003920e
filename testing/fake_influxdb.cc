/*
 * Answers a small part of the InfluxDB v2 HTTP API from maps held in memory, so that client code
 * can be tested without a database. A request enters through handle, which checks the token, then
 * the organization, then routes by path and method to the bucket list or to query. query looks for
 * the schema calls by searching the Flux text for fixed prefixes, then for an exact text
 * registered with AddQuery, and otherwise ends in a compilation error. Buckets and queries may be
 * added while the server is running, so both sides take mu_ around the maps.
 */
#include "testing/fake_influxdb.h"

#include "core/json.h"
#include "core/strings.h"

namespace kelvra::testing {
namespace {

std::string quote(std::string_view s) {
  std::string out;
  json::AppendString(&out, s);
  return out;
}

// The Flux string literal that starts right after `prefix` in `flux`,
// unescaped; nullopt when the prefix is absent or the literal is unclosed.
std::optional<std::string> literalAfter(std::string_view flux, std::string_view prefix, size_t* end = nullptr) {
  size_t at = flux.find(prefix);
  if (at == std::string_view::npos) return std::nullopt;
  std::string out;
  for (size_t i = at + prefix.size(); i < flux.size(); ++i) {
    char c = flux[i];
    // A backslash makes the next character part of the literal, so an escaped quote does not end
    // it: a\"b" yields a"b.
    if (c == '\\' && i + 1 < flux.size()) {
      out.push_back(flux[++i]);
      continue;
    }
    if (c == '"') {
      // The offset is relative to `flux` and lies just past the closing quote, so the caller can
      // go on searching from there. It is left untouched when nullopt is returned.
      if (end != nullptr) *end = i + 1;
      return out;
    }
    out.push_back(c);
  }
  return std::nullopt;
}

FakeHttpResponse csvAnswer(std::string body) {
  FakeHttpResponse a;
  a.headers = {{"Content-Type", "text/csv; charset=utf-8"}};
  a.body = std::move(body);
  return a;
}

std::string id(std::string_view name) {
  // A stable 16-digit hex id per name, as the server's ids look.
  uint64_t h = 1469598103934665603ull;
  // Unsigned arithmetic wraps on overflow, and reading the bytes as unsigned char keeps values
  // above 127 from being sign-extended, so a name hashes alike on every platform.
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  // Filled from the last digit backwards, four bits at a time, so leading zeros stay and the id is
  // 16 characters long whatever the hash.
  for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<size_t>(i)] = kHex[h & 15];
  return out;
}

}  // namespace

FakeHttpResponse InfluxError(int status, const std::string& code, const std::string& message) {
  FakeHttpResponse a;
  a.status = status;
  a.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  // Messages carry names taken from the request, quotes included; quote escapes them so that the
  // body stays valid JSON.
  a.body = "{\"code\":" + quote(code) + ",\"message\":" + quote(message) + "}";
  return a;
}

// `types` must be as long as `columns`: it fills the #datatype line, while the other header lines
// follow `columns`. Cells are written as given, so one with a comma or quote must arrive already
// CSV-quoted. The row {"cpu"} in table 0 becomes ",,0,cpu".
std::string AnnotatedTable(const std::vector<std::string>& columns, const std::vector<std::string>& types,
                           const std::vector<std::vector<std::string>>& rows, int table) {
  std::string out = "#datatype,string,long";
  for (const auto& t : types) out += "," + t;
  out += "\r\n#group,false,false";
  for (size_t i = 0; i < columns.size(); ++i) out += ",false";
  // Rows leave their result column empty; the default set here, _result, is what names it.
  out += "\r\n#default,_result,";
  for (size_t i = 0; i < columns.size(); ++i) out += ",";
  out += "\r\n,result,table";
  for (const auto& c : columns) out += "," + c;
  out += "\r\n";
  for (const auto& row : rows) {
    out += ",," + std::to_string(table);
    for (const auto& cell : row) out += "," + cell;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// The handler captures this. server_ is the last member, so the maps and the mutex exist before a
// request can reach handle.
FakeInfluxDB::FakeInfluxDB(std::string org, std::string token)
    : org_(std::move(org)), token_(std::move(token)), server_([this](const FakeHttpRequest& r) { return handle(r); }) {
  AddBucket("_monitoring");
  AddBucket("_tasks");
}

void FakeInfluxDB::AddBucket(const std::string& name, std::map<std::string, Measurement> measurements) {
  std::lock_guard<std::mutex> l(mu_);
  // An existing bucket of that name is replaced together with its measurements, not merged.
  buckets_[name] = std::move(measurements);
}

void FakeInfluxDB::AddQuery(const std::string& flux, std::string csv) {
  std::lock_guard<std::mutex> l(mu_);
  // The lookup compares the whole text, spaces included. A text that holds a complete schema call
  // never gets here, as query tries those branches first.
  queries_[flux] = std::move(csv);
}

FakeHttpResponse FakeInfluxDB::handle(const FakeHttpRequest& r) {
  // An empty token turns the check off. It comes before routing, so a bad token gives 401 even on
  // an unknown path.
  if (!token_.empty() && r.Header("Authorization") != "Token " + token_) {
    return InfluxError(401, "unauthorized", "unauthorized access");
  }
  const std::string org = r.Param("org");
  // The organization is checked before the method, so any method on these two paths gets 400 or
  // 404 for a missing or wrong org.
  if (r.path == "/api/v2/buckets" || r.path == "/api/v2/query") {
    if (org.empty()) return InfluxError(400, "invalid", "Please provide either orgID or org");
    if (org != org_) return InfluxError(404, "not found", "organization name \"" + org + "\" not found");
  }
  if (r.path == "/api/v2/buckets" && r.method == "GET") {
    std::lock_guard<std::mutex> l(mu_);
    std::string out = "{\n\t\"links\": {\n\t\t\"self\": \"/api/v2/buckets?descending=false\\u0026limit=20"
                      "\\u0026offset=0\\u0026org=" + org + "\"\n\t},\n\t\"buckets\": [";
    bool first = true;
    // The map yields buckets in name order, whatever the order of the AddBucket calls:
    // _monitoring, _tasks, then a bucket such as metrics.
    for (const auto& [name, m] : buckets_) {
      out += first ? "\n\t\t{" : ",\n\t\t{";
      first = false;
      out += "\n\t\t\t\"id\": \"" + id(name) + "\",\n\t\t\t\"orgID\": \"" + id(org_) + "\",\n\t\t\t\"type\": \"" +
             (StartsWith(name, "_") ? "system" : "user") + "\",\n\t\t\t\"name\": " + quote(name) +
             ",\n\t\t\t\"retentionRules\": [{\"type\": \"expire\", \"everySeconds\": 0}],"
             "\n\t\t\t\"createdAt\": \"2024-05-01T08:00:00Z\",\n\t\t\t\"updatedAt\": \"2024-05-01T08:00:00Z\"\n\t\t}";
    }
    out += "\n\t]\n}\n";
    FakeHttpResponse a;
    a.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    a.body = std::move(out);
    return a;
  }
  // query locks mu_ itself, and std::mutex is not recursive, so the lock of the bucket branch must
  // stay inside that block.
  if (r.path == "/api/v2/query" && r.method == "POST") return query(r);
  return InfluxError(404, "not found", "path not found");
}

FakeHttpResponse FakeInfluxDB::query(const FakeHttpRequest& r) {
  auto body = json::ParseFirst(r.body);
  const Value* q = body.ok() ? body->find("query") : nullptr;
  if (q == nullptr || !q->is_string() || q->as_string().empty()) {
    return InfluxError(400, "invalid", "failed to decode request body: request body requires a query");
  }
  // A reference into `body`, which therefore has to live until the end of the method.
  const std::string& flux = q->as_string();
  std::lock_guard<std::mutex> l(mu_);
  // The pointer refers into buckets_ and holds only under mu_. Null means an unknown bucket and
  // leads to a 404; a bucket without measurements gives a table with no rows.
  auto bucketOf = [&](const std::string& name) -> const std::map<std::string, Measurement>* {
    auto it = buckets_.find(name);
    return it == buckets_.end() ? nullptr : &it->second;
  };
  auto noBucket = [](const std::string& name) {
    return InfluxError(404, "not found", "failed to initialize execute state: could not find bucket \"" + name + "\"");
  };

  if (auto bucket = literalAfter(flux, "schema.measurements(bucket: \"")) {
    const auto* b = bucketOf(*bucket);
    if (b == nullptr) return noBucket(*bucket);
    std::vector<std::vector<std::string>> rows;
    for (const auto& [name, m] : *b) rows.push_back({name});
    return csvAnswer(AnnotatedTable({"_value"}, {"string"}, rows));
  }
  size_t end = 0;
  if (auto bucket = literalAfter(flux, "schema.fieldKeys(bucket: \"", &end)) {
    // Searching from `end` skips the bucket name, so text inside that name cannot be taken for the
    // filter. Without a known measurement the answer has no fields and just the four built-in
    // tags.
    auto measurement = literalAfter(std::string_view(flux).substr(end), "r._measurement == \"");
    const auto* b = bucketOf(*bucket);
    if (b == nullptr) return noBucket(*bucket);
    std::vector<std::string> fields, tags = {"_start", "_stop", "_field", "_measurement"};
    if (measurement) {
      if (auto it = b->find(*measurement); it != b->end()) {
        fields = it->second.fields;
        tags.insert(tags.end(), it->second.tags.begin(), it->second.tags.end());
      }
    }
    // One result: the field keys as table 0, the tag keys as table 1.
    std::string csv = AnnotatedTable({"_value"}, {"string"}, {});
    csv.resize(csv.size() - 2);  // the rows go before the closing blank line
    // Field usage and tag host give ",,0,usage", then ",,1," lines for _start, _stop, _field,
    // _measurement and host. Both tables share one header, so the table number alone separates
    // them.
    for (const auto& f : fields) csv += ",,0," + f + "\r\n";
    for (const auto& t : tags) csv += ",,1," + t + "\r\n";
    csv += "\r\n";
    return csvAnswer(std::move(csv));
  }
  if (auto it = queries_.find(flux); it != queries_.end()) return csvAnswer(it->second);
  // Without a delimiter the whole text is the word. For foo(x) the word is foo and the reported
  // range 1:1-1:4, its end column being one past the word.
  std::string word = flux.substr(0, flux.find_first_of(" (\n"));
  return InfluxError(400, "invalid",
                     "compilation failed: error @1:1-1:" + std::to_string(word.size() + 1) +
                         ": undefined identifier " + word);
}

}  // namespace kelvra::testing
