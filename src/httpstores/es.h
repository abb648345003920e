#pragma once

// Elasticsearch through its SQL endpoint: the editor's text runs as an SQL
// query, indices are the tables of the one database "default", an index's
// fields its columns. The server is reached over plain HTTP at host:port
// (127.0.0.1 and 9200 by default), with Basic authentication when a user is
// given; every exchange ends after 30 seconds at the latest, or when the
// caller's context ends.

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "core/status.h"
#include "db/store.h"
#include "db/types.h"
#include "httpstores/http_client.h"

namespace kelvra::httpstores {

// Stateless: every call makes its own requests; safe on several threads at once.
class Elasticsearch : public db::Store {
 public:
  // `http` must outlive the store.
  explicit Elasticsearch(HttpClient* http) : http_(http) {}

  bool Serves(std::string_view key) const override { return key == "elasticsearch"; }
  // The standard settings with port 9200.
  const db::FamilySettings& Settings(const db::ConnReq& req) const override;

  // GET / (at most 8 s): the answer must be a search server's, carrying a
  // tagline ("ES 响应异常：缺少 tagline"). Transport and status failures as
  // the other calls word them.
  Status TestConnection(Context& ctx, const db::ConnReq& req) override;
  // ["default"], without contacting the server.
  Result<std::vector<std::string>> ListDatabases(Context& ctx, const db::ConnReq& req) override;
  // The non-empty names of SHOW TABLES, in the server's order.
  Result<std::vector<std::string>> ListTables(Context& ctx, const db::ConnReq& req) override;
  // DESCRIBE of `table` (trimmed, double quotes removed): name, type, nullable.
  // "缺少表名" without a table.
  Result<std::vector<db::ColumnInfo>> ListColumns(Context& ctx, const db::ConnReq& req) override;
  // The first page of the trimmed `sql` (page size `limit`: 1000 when 0 or
  // less, at most 10000); a later page (`offset` above 0) is refused without
  // contacting the server. Failures are in the result's error.
  db::ExecResult Exec(Context& ctx, db::SteadyTime start, const db::ConnReq& req) override;
  // "ES SQL 不支持执行计划": the SQL endpoint has no plans.
  db::ExplainResult Explain(Context& ctx, std::string_view stmt, const db::ConnReq& req) override;

 private:
  HttpClient* const http_;
};

}  // namespace kelvra::httpstores
