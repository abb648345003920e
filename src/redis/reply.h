#pragma once

// Replies shown as tables: the console's generic replies, the fixed shapes of
// write acknowledgements and errors, and the catalog views (databases, keys,
// one key as a column).

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "core/value.h"
#include "db/types.h"
#include "redis/resp.h"

namespace kelvra::db {
struct Service;
}

namespace kelvra::redis {

using Clock = std::chrono::steady_clock;

// Whole milliseconds since `start`, truncated.
int64_t sinceMs(Clock::time_point start);

// One row {affected_rows: 1}.
db::ExecResult redisOK(Clock::time_point start);
// One row {affected_rows: n}.
db::ExecResult redisAffected(Clock::time_point start, int64_t n);
// No columns or rows (both null); the error's user text, with the cluster
// hint appended to MOVED and ASK redirections.
db::ExecResult redisErr(Clock::time_point start, const Status& err);
// No columns or rows (both null), the message as given: usage errors and
// refusals.
db::ExecResult redisFailure(Clock::time_point start, std::string msg);
// The user text redisErr shows.
std::string redisErrText(const Status& err);

// A reply as a table: one "result" cell, field/value rows (maps and flat
// text pairs) or index/value rows.
db::ExecResult formatRedisReply(Clock::time_point start, const Reply& reply);
// Rows {field, value} for an even number (at least 2) of text elements;
// nothing otherwise.
std::optional<std::vector<std::vector<Value>>> redisPairRows(const Reply& array);
// One reply value as one cell: "(nil)" for null, arrays as one text of their
// elements' forms joined by spaces, integers beyond 2^53 as text.
Value normalizeRedisReply(const Reply& r);
// The default text form of a reply (text as is, numbers in decimal, arrays
// in brackets, maps as "map[k:v ...]" in key order).
std::string redisTextForm(const Reply& r);

Result<std::vector<std::string>> listDatabasesRedis(Context& ctx, db::Service& svc, const db::ConnReq& req);
Result<std::vector<std::string>> listTablesRedis(Context& ctx, db::Service& svc, const db::ConnReq& req);
Result<db::ColumnInfo> listColumnsRedis(Context& ctx, db::Service& svc, const std::string& key,
                                        const db::ConnReq& req);

}  // namespace kelvra::redis
