#pragma once

// Object search: tables and views whose name contains a keyword, at most 50,
// through one catalog query per family.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "db/types.h"

namespace kelvra::db {

class Pool;
struct Service;

struct ObjectHit {
  std::string Schema;  // schema, database or owner; empty for SQLite
  std::string Name;
  std::string Type;  // "table" or "view"

  template <typename V>
  static void describe(V& v) {
    v.field("schema", &ObjectHit::Schema);
    v.field("name", &ObjectHit::Name);
    v.field("type", &ObjectHit::Type);
  }
};

// Uses req.Keyword (as sent: % and _ act as wildcards), Driver, Database and
// User. Redis: an empty list. Never returns a partial list.
Result<std::vector<ObjectHit>> SearchObjects(Context& ctx, Service& svc, const ConnReq& req);

Result<std::vector<ObjectHit>> searchObjectsMySQL(Context& ctx, Pool& pool, const std::string& database,
                                                  const std::string& keyword);
Result<std::vector<ObjectHit>> searchObjectsPostgres(Context& ctx, Pool& pool, const std::string& keyword);
Result<std::vector<ObjectHit>> searchObjectsMSSQL(Context& ctx, Pool& pool, const std::string& keyword);
Result<std::vector<ObjectHit>> searchObjectsOracle(Context& ctx, Pool& pool, const std::string& database,
                                                   const std::string& user, const std::string& keyword);
Result<std::vector<ObjectHit>> searchObjectsSQLite(Context& ctx, Pool& pool, const std::string& keyword);

// Runs the statement and makes one hit per row of three text columns. The
// type is kept as returned for SQLite; otherwise "view" when it contains VIEW
// (any case), else "table".
Result<std::vector<ObjectHit>> scanObjectHits(Context& ctx, Pool& pool, std::string_view sql,
                                              std::span<const std::string> params, Family family);

}  // namespace kelvra::db
