// The driver agent's output, cut into lines as the reader cuts it, each line
// read as a response and as a "query" result. The first byte sets how many
// rows the query reading skips. Checks, against the same line read whole as
// a JSON value: the response scanner gives the id, "ok" and "error" that the
// value holds (and takes only lines the value reading takes), and the
// streaming rows decoder, when it takes a line, gives the columns, rows and
// "truncated" that the value's "result" holds.

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/protocol.h"
#include "check.h"
#include "core/json.h"

namespace {

using namespace kelvra;

constexpr int64_t kMaxSafeInt = 9007199254740991;

// The response the value holds: the last of each key (case-folded), null
// leaving a field as it was; nullopt when a field has the wrong type.
std::optional<agent::Response> responseOf(const Value& v) {
  if (!v.is_object()) return std::nullopt;
  agent::Response r;
  bool has_id = false;
  for (const auto& [key, val] : v.as_object()) {
    if (json::KeyMatches(key, "id")) {
      if (val.kind() == Value::Kind::kUint) {
        r.id = val.as_uint();
      } else if (val.kind() == Value::Kind::kInt && val.as_int() >= 0) {
        r.id = static_cast<uint64_t>(val.as_int());
      } else if (!val.is_null()) {
        return std::nullopt;
      }
      has_id = true;
    } else if (json::KeyMatches(key, "ok")) {
      if (val.kind() == Value::Kind::kBool) r.ok = val.as_bool();
      else if (!val.is_null()) return std::nullopt;
    } else if (json::KeyMatches(key, "error")) {
      if (val.is_string()) r.error = val.as_string();
      else if (!val.is_null()) return std::nullopt;
    }
  }
  if (!has_id) return std::nullopt;
  return r;
}

// The rows of a "query" result read as a value: each column's cell is the
// row's member of that name (the last one), integers beyond 2^53-1 as text.
struct Query {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
  bool truncated = false;
};

std::optional<Query> queryOf(const Value& result) {
  Query q;
  if (result.is_null()) return q;
  if (!result.is_object()) return std::nullopt;
  const Value* rows = nullptr;
  for (const auto& [key, val] : result.as_object()) {
    if (json::KeyMatches(key, "columns")) {
      if (!json::BindField(val, "columns", &q.columns).ok()) return std::nullopt;
    } else if (json::KeyMatches(key, "rows")) {
      rows = &val;
    } else if (json::KeyMatches(key, "truncated")) {
      if (!json::BindField(val, "truncated", &q.truncated).ok()) return std::nullopt;
    }
  }
  if (rows == nullptr || rows->is_null()) return q;
  if (!rows->is_array()) return std::nullopt;
  std::unordered_map<std::string_view, std::vector<size_t>> where;
  for (size_t i = 0; i < q.columns.size(); ++i) where[q.columns[i]].push_back(i);
  for (const Value& row : rows->as_array()) {
    std::vector<Value> cells(q.columns.size());
    if (!row.is_null()) {
      if (!row.is_object()) return std::nullopt;
      for (const auto& [key, val] : row.as_object()) {
        auto it = where.find(key);
        if (it == where.end()) continue;
        Value cell = val;
        if (cell.kind() == Value::Kind::kInt && (cell.as_int() > kMaxSafeInt || cell.as_int() < -kMaxSafeInt)) {
          cell = Value(std::to_string(cell.as_int()));
        } else if (cell.kind() == Value::Kind::kUint && cell.as_uint() > static_cast<uint64_t>(kMaxSafeInt)) {
          cell = Value(std::to_string(cell.as_uint()));
        }
        for (size_t idx : it->second) cells[idx] = cell;
      }
    }
    q.rows.push_back(std::move(cells));
  }
  return q;
}

void checkLine(std::string_view line, size_t skip) {
  std::optional<agent::Response> scanned = agent::parseResponse(std::string(line));
  auto result = agent::responseResult(line);
  std::optional<agent::QueryRows> fast = agent::decodeQueryRows(line, skip);
  // A line the value reading refuses (a number out of range) has nothing to
  // compare with.
  auto whole = json::ParseWhole(line);
  if (!whole.ok()) return;
  if (scanned) {
    std::optional<agent::Response> want = responseOf(whole.value());
    FUZZ_CHECK(want.has_value(), "a response from a line that holds none");
    FUZZ_CHECK(scanned->id == want->id && scanned->ok == want->ok && fuzz::AsRead(scanned->error) == fuzz::AsRead(want->error),
               "response id %llu ok %d error %s, the line holds id %llu ok %d error %s",
               static_cast<unsigned long long>(scanned->id), scanned->ok, fuzz::AsRead(scanned->error).c_str(),
               static_cast<unsigned long long>(want->id), want->ok, fuzz::AsRead(want->error).c_str());
    FUZZ_CHECK(scanned->line == line, "the line was not kept");
  } else {
    FUZZ_CHECK(!responseOf(whole.value()).has_value(), "a response line was dropped");
  }

  if (!fast) return;
  FUZZ_CHECK(result.ok(), "rows from a line whose result does not read");
  std::optional<Query> want = queryOf(result.value());
  FUZZ_CHECK(want.has_value(), "rows from a result of another shape");
  db::RowSet slow;
  slow.names = want->columns;
  for (size_t i = skip; i < want->rows.size(); ++i) slow.rows.push_back(want->rows[i]);
  const std::string fast_rows = fuzz::Canonical(json::Encode(fast->rows)),
                    slow_rows = fuzz::Canonical(json::Encode(slow));
  FUZZ_CHECK(fuzz::Canonical(json::Encode(fast->columns)) == fuzz::Canonical(json::Encode(want->columns)), "columns %s, the result holds %s",
             json::Encode(fast->columns).c_str(), json::Encode(want->columns).c_str());
  FUZZ_CHECK(fast_rows == slow_rows, "rows\n%s\nthe result holds\n%s", fast_rows.c_str(), slow_rows.c_str());
  FUZZ_CHECK(fast->truncated == want->truncated, "truncated %d, the result holds %d", fast->truncated,
             want->truncated);
  FUZZ_CHECK(fast->received == want->rows.size(), "%zu rows received, the result holds %zu", fast->received,
             want->rows.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t skip = data[0] % 4;
  std::string_view out = fuzz::Text(data + 1, size - 1);
  size_t start = 0;
  while (start <= out.size()) {
    size_t nl = out.find('\n', start);
    if (nl == std::string_view::npos) nl = out.size();
    checkLine(out.substr(start, nl - start), skip);
    start = nl + 1;
  }
  return 0;
}
