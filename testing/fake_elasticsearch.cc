/*
 * Answers a small part of the Elasticsearch REST API from indices held in memory. Each request
 * enters handle() on a connection thread, which checks the credentials, answers the root document
 * itself and passes /_sql to sql(). That method validates the request, matches the statement by
 * its leading text and builds the answer from the stored columns and rows. One mutex guards the
 * indices and the credentials, so a test can add an index while the server runs.
 */
#include "testing/fake_elasticsearch.h"

#include <algorithm>

#include "core/base64.h"
#include "core/json.h"
#include "core/strings.h"

namespace kelvra::testing {
namespace {

constexpr const char* kCluster = "kelvra-test";

// The result includes the surrounding quotes, so callers splice it into JSON as it is.
std::string quote(std::string_view s) {
  std::string out;
  json::AppendString(&out, s);
  return out;
}

// Errors go through here as well, so they also carry X-elastic-product, the header by which
// Elasticsearch clients recognise the server.
FakeHttpResponse jsonAnswer(int status, std::string body) {
  FakeHttpResponse a;
  a.status = status;
  a.headers = {{"Content-Type", "application/json"}, {"X-elastic-product", "Elasticsearch"}};
  a.body = std::move(body);
  return a;
}

// The SQL type DESCRIBE shows for a field's mapping type.
std::string sqlType(const std::string& mapping) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {"text", "VARCHAR"},  {"keyword", "VARCHAR"}, {"long", "BIGINT"}, {"integer", "INTEGER"},
      {"short", "SMALLINT"}, {"double", "DOUBLE"},  {"float", "REAL"},  {"boolean", "BOOLEAN"},
      {"datetime", "TIMESTAMP"}, {"date", "TIMESTAMP"}, {"ip", "IP"},   {"object", "STRUCT"},
  };
  for (const auto& [m, t] : kTypes) {
    if (mapping == m) return t;
  }
  // A type outside the table shows under its own name, so half_float becomes HALF_FLOAT.
  return ToUpperASCII(mapping);
}

// An index name after a keyword: "quoted" (with "" for a quote) or bare.
std::string identifier(std::string_view s) {
  s = TrimSpace(s);
  if (!s.empty() && s.front() == '"') {
    std::string out;
    for (size_t i = 1; i < s.size(); ++i) {
      // A doubled quote stands for one quote and a single one ends the name, so "a""b" x gives a"b
      // and the rest is ignored.
      if (s[i] == '"') {
        if (i + 1 < s.size() && s[i + 1] == '"') {
          out.push_back('"');
          ++i;
          continue;
        }
        break;
      }
      out.push_back(s[i]);
    }
    return out;
  }
  return std::string(s);
}

// Each row is already a JSON array text and goes in verbatim, while column names and types are
// escaped here. With no rows the answer still has an empty rows array.
std::string answerJson(const std::vector<std::pair<std::string, std::string>>& columns,
                       const std::vector<std::string>& rows, size_t from, size_t count, bool cursor) {
  std::string out = "{\"columns\":[";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"name\":" + quote(columns[i].first) + ",\"type\":" + quote(columns[i].second) + "}";
  }
  out += "],\"rows\":[";
  for (size_t i = from; i < from + count && i < rows.size(); ++i) {
    if (i > from) out += ',';
    out += rows[i];
  }
  out += "]";
  // A fixed text: its presence is what tells the client that more rows remain.
  if (cursor) out += ",\"cursor\":\"c2VhcmNoOmN1cnNvcjox\"";
  out += "}";
  return out;
}

}  // namespace

FakeHttpResponse EsError(int status, const std::string& type, const std::string& reason) {
  // The same type and reason appear twice, in root_cause and at the top level, as Elasticsearch
  // does for an error with a single cause.
  const std::string cause = "{\"type\":" + quote(type) + ",\"reason\":" + quote(reason) + "}";
  return jsonAnswer(status, "{\"error\":{\"root_cause\":[" + cause + "],\"type\":" + quote(type) +
                                ",\"reason\":" + quote(reason) + "},\"status\":" + std::to_string(status) + "}");
}


// server_ is built last, so the mutex and the index map exist before a connection thread can call
// handle().
FakeElasticsearch::FakeElasticsearch() : server_([this](const FakeHttpRequest& r) { return handle(r); }) {}

void FakeElasticsearch::AddIndex(const std::string& name, Index index) {
  std::lock_guard<std::mutex> l(mu_);
  indices_[name] = std::move(index);
}

void FakeElasticsearch::RequireUser(std::string user, std::string password) {
  std::lock_guard<std::mutex> l(mu_);
  // The whole header value is prepared once, so handle() needs just a string comparison: user a
  // with password b gives Basic YTpi. The move of user comes afterwards because it is still read
  // here.
  auth_ = "Basic " + EncodeBase64(user + ":" + password, Base64Alphabet::kStandard);
  user_ = std::move(user);
}

FakeHttpResponse FakeElasticsearch::handle(const FakeHttpRequest& r) {
  std::string auth, user;
  {
    // Copied out and unlocked before sql() runs, since sql() locks the same non-recursive mutex.
    std::lock_guard<std::mutex> l(mu_);
    auth = auth_;
    user = user_;
  }
  if (!auth.empty() && r.Header("Authorization") != auth) {
    std::string reason = r.HasHeader("Authorization")
                             ? "unable to authenticate user [" + user + "] for REST request [" + r.path + "]"
                             : "missing authentication credentials for REST request [" + r.path + "]";
    FakeHttpResponse a = EsError(401, "security_exception", reason);
    a.headers.emplace_back("WWW-Authenticate", "Basic realm=\"security\" charset=\"UTF-8\"");
    return a;
  }
  if (r.path == "/" && (r.method == "GET" || r.method == "HEAD")) {
    return jsonAnswer(200, std::string("{\n  \"name\" : \"fake-node-1\",\n  \"cluster_name\" : \"") + kCluster +
                               "\",\n  \"cluster_uuid\" : \"Q3QZx0hmTyeYb2AT5WZdnA\",\n  \"version\" : {\n"
                               "    \"number\" : \"8.13.4\",\n    \"build_flavor\" : \"default\",\n"
                               "    \"lucene_version\" : \"9.10.0\"\n  },\n"
                               "  \"tagline\" : \"You Know, for Search\"\n}\n");
  }
  if (r.path == "/_sql") return sql(r);
  return EsError(400, "illegal_argument_exception",
                 "request [" + r.path + "] contains unrecognized parameter or path");
}

FakeHttpResponse FakeElasticsearch::sql(const FakeHttpRequest& r) {
  if (r.method != "POST" && r.method != "GET") {
    return EsError(405, "method_not_allowed", "Incorrect HTTP method for uri [" + r.target + "]");
  }
  std::string format = r.Param("format");
  if (!format.empty() && format != "json") {
    return EsError(400, "illegal_argument_exception", "invalid format [" + format + "]");
  }
  auto body = json::ParseFirst(r.body);
  const Value* query = body.ok() ? body->find("query") : nullptr;
  if (query == nullptr || !query->is_string()) {
    return EsError(400, "x_content_parse_exception", "[1:1] [sql/query] query is required");
  }
  size_t fetch = 1000;
  if (const Value* f = body->find("fetch_size"); f != nullptr && f->kind() == Value::Kind::kInt) {
    fetch = static_cast<size_t>(f->as_int());
  }
  std::string q(TrimSpace(query->as_string()));
  if (!q.empty() && q.back() == ';') q.pop_back();
  // Keywords are matched in upper case, but names are cut from q, whose case is intact; both have
  // the same length, so offsets agree.
  const std::string upper = ToUpperASCII(q);

  // Held until the answer is built, because idx points into indices_.
  std::lock_guard<std::mutex> l(mu_);
  if (upper == "SHOW TABLES") {
    std::vector<std::string> rows;
    for (const auto& [name, idx] : indices_) {
      rows.push_back("[" + quote(kCluster) + "," + quote(name) + ",\"TABLE\",\"INDEX\"]");
    }
    // A cursor is added only when rows are left over: with a fetch size of 1000, 1000 rows give
    // none and 1001 give one.
    return jsonAnswer(200, answerJson({{"catalog", "keyword"}, {"name", "keyword"}, {"type", "keyword"},
                                       {"kind", "keyword"}},
                                      rows, 0, fetch, rows.size() > fetch));
  }
  auto lookup = [&](const std::string& name, size_t at) -> const Index* {
    auto it = indices_.find(name);
    return it == indices_.end() ? nullptr : &it->second;
  };
  auto unknown = [&](const std::string& name, size_t at) {
    // at counts from zero and the message from one: after DESCRIBE and its blank, 9 characters,
    // the name is at column 10.
    return EsError(400, "verification_exception",
                   "Found 1 problem\nline 1:" + std::to_string(at + 1) + ": Unknown index [" + name + "]");
  };
  if (StartsWith(upper, "DESCRIBE ")) {
    const std::string name = identifier(std::string_view(q).substr(9));
    const Index* idx = lookup(name, 9);
    if (idx == nullptr) return unknown(name, 9);
    std::vector<std::string> rows;
    for (const auto& [field, type] : idx->columns) {
      rows.push_back("[" + quote(field) + "," + quote(sqlType(type)) + "," + quote(type) + "]");
    }
    return jsonAnswer(200, answerJson({{"column", "keyword"}, {"type", "keyword"}, {"mapping", "keyword"}}, rows,
                                      0, fetch, rows.size() > fetch));
  }
  if (StartsWith(upper, "SELECT * FROM ")) {
    const std::string name = identifier(std::string_view(q).substr(14));
    const Index* idx = lookup(name, 14);
    if (idx == nullptr) return unknown(name, 14);
    return jsonAnswer(200, answerJson(idx->columns, idx->rows, 0, fetch, idx->rows.size() > fetch));
  }
  std::string first = q.substr(0, q.find(' '));
  return EsError(400, "parsing_exception",
                 "line 1:1: mismatched input '" + first + "' expecting {'(', 'DESCRIBE', 'EXPLAIN', 'SELECT', 'SHOW'}");
}

}  // namespace kelvra::testing
