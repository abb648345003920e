#pragma once

// One key's contents as pages of rows, and the two deletions of the key
// browser: one key, and every key matching a pattern (bounded).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "db/types.h"

namespace kelvra::db {
struct Service;
}

namespace kelvra::redis {

// One page of a key's value. `columns` and `rows` are absent (null) until
// the value has been read: when the view fails before any row.
struct RedisKeyValue {
  std::string Name;
  std::string Type;
  int64_t TTL = 0;
  std::optional<std::vector<std::string>> Columns;
  std::optional<db::RowSet> Rows;
  int64_t RowCount = 0;
  int64_t TimeMs = 0;
  bool Truncated = false;
  int64_t Limit = 0;
  int64_t NextCursor = 0;
  std::string Error;

  template <typename V>
  static void describe(V& v) {
    v.field("name", &RedisKeyValue::Name);
    v.field("type", &RedisKeyValue::Type);
    v.field("ttl", &RedisKeyValue::TTL);
    v.field("columns", &RedisKeyValue::Columns);
    v.field("rows", &RedisKeyValue::Rows);
    v.field("rowCount", &RedisKeyValue::RowCount);
    v.field("timeMs", &RedisKeyValue::TimeMs);
    v.field("truncated", &RedisKeyValue::Truncated, json::Omit::kEmpty);
    v.field("limit", &RedisKeyValue::Limit, json::Omit::kEmpty);
    v.field("nextCursor", &RedisKeyValue::NextCursor);
    v.field("error", &RedisKeyValue::Error, json::Omit::kEmpty);
  }
};

struct RedisDelPatternResult {
  int64_t Deleted = 0;
  int64_t Scanned = 0;
  bool Truncated = false;
  std::string Error;
  int64_t TimeMs = 0;

  template <typename V>
  static void describe(V& v) {
    v.field("deleted", &RedisDelPatternResult::Deleted);
    v.field("scanned", &RedisDelPatternResult::Scanned);
    v.field("truncated", &RedisDelPatternResult::Truncated);
    v.field("error", &RedisDelPatternResult::Error);
    v.field("timeMs", &RedisDelPatternResult::TimeMs);
  }
};

// The key (`key`, else `table`) by its type: string, list and sorted-set
// pages by offset, hash and set pages by the server's SCAN cursor; at most
// `limit` (1..10000, default 500) elements a page.
RedisKeyValue GetRedisKey(Context& ctx, db::Service& svc, const db::ConnReq& req);
// DEL of the key; one row {affected_rows: 0 or 1}.
db::ExecResult DeleteRedisKey(Context& ctx, db::Service& svc, const db::ConnReq& req);
// UNLINK of every key matching `pattern` ("*" refused), at most 10000 keys.
RedisDelPatternResult DeleteRedisPattern(Context& ctx, db::Service& svc, const db::ConnReq& req);

}  // namespace kelvra::redis
