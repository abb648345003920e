#pragma once

// InfluxDB 2.x through its v2 HTTP interface: buckets are the databases,
// measurements the tables, a measurement's field and tag keys its columns,
// and the editor's text is a Flux query whose CSV answer becomes the rows
// (all cells text). The org name comes in `user` and the API token in
// `password`; the server is reached over plain HTTP at host:port (127.0.0.1
// and 8086 by default). Queries end after 60 seconds at the latest, other
// requests after 30, or when the caller's context ends.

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
class InfluxDB : public db::Store {
 public:
  // `http` must outlive the store.
  explicit InfluxDB(HttpClient* http) : http_(http) {}

  bool Serves(std::string_view key) const override { return key == "influxdb"; }
  // The standard settings with port 8086.
  const db::FamilySettings& Settings(const db::ConnReq& req) const override;

  // The org's bucket list (at most 8 s). Every call fails without contacting
  // the server when `user` is empty: "InfluxDB 2.x 需要填「用户」= org 名（如 kelv）".
  Status TestConnection(Context& ctx, const db::ConnReq& req) override;
  // The org's bucket names.
  Result<std::vector<std::string>> ListDatabases(Context& ctx, const db::ConnReq& req) override;
  // The measurements of the bucket `database` ("InfluxDB 列表需要库名（bucket）"
  // without one).
  Result<std::vector<std::string>> ListTables(Context& ctx, const db::ConnReq& req) override;
  // The field and tag keys of measurement `table` in bucket `database`, each
  // once, type "tag/field" ("InfluxDB 列探查需要库名与 measurement" without both).
  Result<std::vector<db::ColumnInfo>> ListColumns(Context& ctx, const db::ConnReq& req) override;
  // The rows of the trimmed Flux text in `sql` (at most `limit`: 1000 when 0
  // or less, at most 10000); a later page (`offset` above 0) is refused
  // without contacting the server. Failures are in the result's error.
  db::ExecResult Exec(Context& ctx, db::SteadyTime start, const db::ConnReq& req) override;
  // "InfluxDB 不支持执行计划".
  db::ExplainResult Explain(Context& ctx, std::string_view stmt, const db::ConnReq& req) override;

 private:
  HttpClient* const http_;
};

}  // namespace kelvra::httpstores
