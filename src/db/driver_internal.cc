#include "db/driver_internal.h"

#include <poll.h>

#include "db/pool.h"

namespace kelvra::db {

Result<std::vector<std::string>> firstColumn(Context& ctx, Pool& pool, std::string_view sql,
                                             std::span<const std::string> params) {
  KELVRA_ASSIGN_OR_RETURN(RowSet rs, pool.Query(ctx, sql, params));
  std::vector<std::string> out;
  out.reserve(rs.rows.size());
  for (const auto& row : rs.rows) {
    if (!row.empty()) out.push_back(cellText(row[0]));
  }
  return out;
}

Result<StatementOutcome> readOnlyRun(Context& ctx, SqlConnection& conn, const std::function<Status()>& begin,
                                     std::string_view end, const std::function<Result<StatementOutcome>()>& statement,
                                     bool* healthy) {
  KELVRA_RETURN_IF_ERROR(begin());
  Result<StatementOutcome> out = statement();
  if (conn.Healthy()) {
    auto own = Context::Background();
    if (!conn.Run(*own, end, {}, nullptr).ok()) *healthy = false;
  }
  return out;
}

// Families without a read-only mode cannot promise that a statement does not write.
Result<StatementOutcome> SqlConnection::RunReadOnly(Context&, std::string_view, RowSink*) {
  return Status::Unavailable("该数据库不支持只读执行");
}

bool idleSocketEnded(int fd) {
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

std::string percentEncode(std::string_view s, std::string_view keep, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.' || c == '~' || (c != 0 && keep.find(ch) != std::string_view::npos);
    if (plain) {
      out.push_back(ch);
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace kelvra::db
