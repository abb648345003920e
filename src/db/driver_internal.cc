#include "db/driver_internal.h"

#include <poll.h>

#include "db/pool.h"

namespace kelvra::db {

Result<std::vector<std::string>> firstColumn(Context& ctx, Pool& pool, std::string_view sql) {
  KELVRA_ASSIGN_OR_RETURN(RowSet rs, pool.Query(ctx, sql));
  std::vector<std::string> out;
  out.reserve(rs.rows.size());
  for (const auto& row : rs.rows) {
    if (!row.empty()) out.push_back(cellText(row[0]));
  }
  return out;
}

bool idleSocketEnded(int fd) {
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

}  // namespace kelvra::db
