#pragma once

// Helpers shared by the SQL drivers and the operations built on them; only
// src/db includes this header.

#include <cstdlib>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "core/value.h"
#include "db/sql_driver.h"

namespace kelvra::db {

class Pool;

// The refusal of a read-only run on a connection whose own transaction is
// still open: starting another one would end it (or be ignored).
inline constexpr std::string_view kOpenTransactionText = "连接上有未结束的事务，无法只读执行";

// A read-only run on `conn`: `begin` (the read-only transaction or setting),
// then `statement`, then `end` on a context of its own, so that a failed or
// cancelled statement still ends the transaction. `end` is skipped on a
// connection already retired; when it fails, *healthy turns false so the
// pool closes the connection instead of reusing it.
Result<StatementOutcome> readOnlyRun(Context& ctx, SqlConnection& conn, const std::function<Status()>& begin,
                                     std::string_view end, const std::function<Result<StatementOutcome>()>& statement,
                                     bool* healthy);
// The same with `begin` a statement run on `conn`.
inline Result<StatementOutcome> readOnlyRun(Context& ctx, SqlConnection& conn, std::string_view begin,
                                            std::string_view end,
                                            const std::function<Result<StatementOutcome>()>& statement, bool* healthy) {
  return readOnlyRun(
      ctx, conn, [&] { return conn.Run(ctx, begin, {}, nullptr).status(); }, end, statement, healthy);
}

// Keeps the first cell of a result as an integer: 0 when there is no row or
// the cell holds none.
class FirstIntSink : public RowSink {
 public:
  Status Columns(std::span<const std::string>) override { return Status(); }
  Next NextRow() override { return taken_ ? Next::kSkip : Next::kTake; }
  Status Row(std::span<const Cell> cells) override {
    taken_ = true;
    if (cells.empty()) return Status();
    const Cell& c = cells[0];
    if (c.kind == Cell::Kind::kInt) value = c.i;
    if (c.kind == Cell::Kind::kUint) value = static_cast<int64_t>(c.u);
    if (c.kind == Cell::Kind::kText || c.kind == Cell::Kind::kDecimal) value = std::atoll(std::string(c.s).c_str());
    return Status();
  }
  int64_t value = 0;

 private:
  bool taken_ = false;
};

// Text of a catalog cell; NULL and non-text values as the empty text.
inline std::string cellText(const Value& v) { return v.is_string() ? v.as_string() : std::string(); }

// Runs `sql` (with positional text parameters) and answers the text of every
// row's first cell.
Result<std::vector<std::string>> firstColumn(Context& ctx, Pool& pool, std::string_view sql,
                                             std::span<const std::string> params = {});

// Whether a pooled connection's socket shows the server has ended it: no
// socket, or something to read while idle (an idle connection receives
// nothing unless the server is closing it, after its farewell message).
bool idleSocketEnded(int fd);

// `s` with every byte written as % and two upper-case hexadecimal digits,
// except ASCII letters, digits, "-", "_", ".", "~" and the bytes of `keep`; a
// space becomes "+" when `space_as_plus`.
std::string percentEncode(std::string_view s, std::string_view keep, bool space_as_plus = false);

}  // namespace kelvra::db
