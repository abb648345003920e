/*
 * Turns the rows of a driver's catalog query into object hits and routes a search request to the
 * store its driver name selects. A driver without its own search falls back to the base method,
 * which answers with the unsupported-driver error.
 */
#include "db/search.h"

#include "core/format.h"
#include "core/strings.h"
#include "db/driver_internal.h"
#include "db/open.h"
#include "db/pool.h"
#include "db/service.h"

namespace kelvra::db {

Result<std::vector<ObjectHit>> scanObjectHits(Context& ctx, Pool& pool, std::string_view sql,
                                              std::span<const std::string> params, bool type_as_returned) {
  KELVRA_ASSIGN_OR_RETURN(RowSet rs, pool.Query(ctx, sql, params));
  std::vector<ObjectHit> hits;
  hits.reserve(rs.rows.size());
  for (const auto& row : rs.rows) {
    // One short row fails the whole search; the hits gathered so far are dropped.
    if (row.size() < 3) {
      return Status::InvalidArgument(
          Fmt("sql: expected %d destination arguments in Scan, not %d", {static_cast<int64_t>(row.size()), 3}));
    }
    ObjectHit h{cellText(row[0]), cellText(row[1]), cellText(row[2])};
    // Reduces the server's wording to two kinds: "BASE TABLE" becomes table, "SYSTEM VIEW" becomes
    // view, and an unknown kind counts as a table.
    if (!type_as_returned) h.Type = Contains(ToUpperASCII(h.Type), "VIEW") ? "view" : "table";
    hits.push_back(std::move(h));
  }
  return hits;
}

Result<std::vector<ObjectHit>> SqlDriver::SearchObjects(Context&, Pool&, const ConnReq& req) const {
  return Status::InvalidArgument(unsupportedDriverMessage(req.Driver));
}

Result<std::vector<ObjectHit>> SearchObjects(Context& ctx, Service& svc, const ConnReq& req) {
  return svc.StoreFor(req.Driver).SearchObjects(ctx, req);
}

}  // namespace kelvra::db
