/*
 * Turns loosely written requests into settled values and results into JSON. A driver name goes
 * through driverKey and then FamilyOf, whose answer tells the kinds of store apart. connectionOf
 * and takeRequestFields split and rejoin a request along the one field list in
 * ConnReq::requestFields, so they cannot disagree about what belongs to a request. A RowSet is
 * written with the column order from rowKeyOrder, its encoded rows ahead of its value rows, and
 * Values keeps that same row order.
 */
#include "db/types.h"

#include <algorithm>
#include <charconv>
#include <numeric>

#include "core/strings.h"

namespace kelvra::db {

// Lower-cases ASCII plus the two non-ASCII capitals handled below; other bytes are copied
// unchanged, so a letter such as "É" keeps its case. The result is never longer than the trimmed
// input.
std::string driverKey(std::string_view driver) {
  std::string_view t = TrimSpace(driver);
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    // Plain char may be signed, and then the comparisons with 0xE2 and 0xC4 could not match.
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c == 0xE2 && i + 2 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0x84 &&
               static_cast<unsigned char>(t[i + 2]) == 0xAA) {
      out.push_back('k');  // U+212A KELVIN SIGN lower-cases to "k"
      // Together with the loop's own step this passes all three bytes of the character.
      i += 2;
    } else if (c == 0xC4 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0xB0) {
      out.push_back('i');  // U+0130 LATIN CAPITAL LETTER I WITH DOT ABOVE lower-cases to "i"
      i += 1;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// An exact comparison: "MySQL" or " mysql" would give kUnknown, so the name has to go through
// driverKey first.
Family FamilyOf(std::string_view key) {
  struct Entry {
    std::string_view key;
    Family family;
  };
  static constexpr Entry kTable[] = {
      {"mysql", Family::kMySQL},         {"mariadb", Family::kMySQL},
      {"tidb", Family::kMySQL},          {"tdsql", Family::kMySQL},
      {"polardb", Family::kMySQL},       {"oceanbase", Family::kMySQL},
      {"postgres", Family::kPostgres},   {"postgresql", Family::kPostgres},
      {"kingbase", Family::kPostgres},   {"gaussdb", Family::kPostgres},
      {"opengauss", Family::kPostgres},  {"sqlserver", Family::kMSSQL},
      {"mssql", Family::kMSSQL},         {"oracle", Family::kOracle},
      {"sqlite", Family::kSQLite},       {"redis", Family::kRedis},
      {"elasticsearch", Family::kElasticsearch}, {"influxdb", Family::kInfluxDB},
      {"dameng", Family::kAgent},        {"mongodb", Family::kAgent},
      {"zookeeper", Family::kAgent},
  };
  for (const auto& e : kTable) {
    if (e.key == key) return e.family;
  }
  return Family::kUnknown;
}

ConnReq connectionOf(const ConnReq& req) {
  ConnReq out = req;
  ConnReq::requestFields([&out](auto member) { out.*member = {}; });
  // Cleared by hand because it is not in requestFields. For the same reason takeRequestFields
  // leaves the target's session id alone.
  out.SessionID.clear();
  return out;
}

// Overwrites rather than merges: a stored Limit of 50 becomes 0 when `from` has none.
void takeRequestFields(ConnReq* to, const ConnReq& from) {
  ConnReq::requestFields([&](auto member) { to->*member = from.*member; });
}

namespace {

constexpr int64_t kDefaultLimit = 1000;
constexpr int64_t kMaxLimit = 10000;

}  // namespace

// Rounds down, so 1.9 ms counts as 1. The steady clock keeps changes of the system time out of the
// result.
int64_t elapsedMs(SteadyTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Zero and negative values mean "not given", not "unlimited": 0 gives 1000, 500 stays 500 and
// 50000 gives 10000.
int64_t effectiveLimit(int64_t limit) {
  if (limit <= 0) return kDefaultLimit;
  return std::min(limit, kMaxLimit);
}

int64_t effectiveOffset(int64_t offset) { return offset < 0 ? 0 : offset; }

std::string errMsg(const Status& err) {
  if (err.ok()) return std::string();
  if (err.code() == Code::kCancelled) return "已取消";
  // Returns before the text search below, so an expired deadline whose message contains the cancel
  // text still shows its own message.
  if (err.code() == Code::kDeadlineExceeded) return ClipMessage(err.message());
  if (Contains(err.message(), kCancelledText)) return "已取消";
  return ClipMessage(err.message());
}

// With an ok status Error stays empty and is left out of the JSON.
ExecResult execFail(SteadyTime start, const Status& err) {
  ExecResult r;
  r.TimeMs = elapsedMs(start);
  r.Error = errMsg(err);
  return r;
}

bool IsSQLFamily(Family f) {
  return f == Family::kMySQL || f == Family::kPostgres || f == Family::kMSSQL || f == Family::kOracle ||
         f == Family::kSQLite;
}

// For the names b, a, b, <x> the sorted indexes are 3, 1, 0, 2. Index 0 is dropped as the earlier
// "b", so keep is 3, 1, 2. Sorting uses the raw names, not their escaped form.
void rowKeyOrder(const std::vector<std::string>& names, std::vector<size_t>* keep,
                 std::vector<std::string>* keys) {
  std::vector<size_t> order(names.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Must be stable: equal names stay in column order, so the last of a run is the later column.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return names[a] < names[b]; });
  keep->clear();
  keep->reserve(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && names[order[i + 1]] == names[order[i]]) continue;
    keep->push_back(order[i]);
  }
  keys->clear();
  keys->reserve(keep->size());
  // The comma is part of the key, so a row has to write all keys in this order, starting with the
  // first.
  for (size_t k = 0; k < keep->size(); ++k) {
    std::string enc;
    if (k > 0) enc.push_back(',');
    json::AppendString(&enc, names[(*keep)[k]]);
    enc.push_back(':');
    keys->push_back(std::move(enc));
  }
}

void RowSet::WriteJson(json::Writer& w) const {
  // The key order is the same for every row: computed once. Among equally
  // named columns the later one wins.
  std::vector<size_t> keep;
  std::vector<std::string> keys;
  rowKeyOrder(names, &keep, &keys);

  // Written straight into the writer's output: one reservation, no copy. The
  // size of the value rows is estimated from the first ones.
  size_t estimate = 2 + encoded.size() + 1;
  if (!rows.empty()) {
    size_t key_bytes = 2;
    for (const auto& k : keys) key_bytes += k.size();
    const size_t sample = std::min<size_t>(rows.size(), 16);
    size_t sampled = 0;
    for (size_t r = 0; r < sample; ++r) {
      sampled += key_bytes;
      for (size_t idx : keep) {
        const auto& row = rows[r];
        if (idx < row.size() && row[idx].is_string()) {
          // An eighth extra allows for escapes, and 2 for the quotes.
          sampled += row[idx].as_string().size() + row[idx].as_string().size() / 8 + 2;
        } else {
          sampled += 24;
        }
      }
    }
    // The average row times the row count, plus one row to spare: 16 sampled rows of 1600 bytes in
    // all and 1000 rows add 100100. A poor estimate costs only memory or a reallocation.
    estimate += sampled / sample * rows.size() + sampled / sample;
  }
  w.Raw({});
  std::string& out = *w.out();
  out.reserve(out.size() + estimate);
  out.push_back('[');
  out.append(encoded);
  // Taken from the count, not the text, so `encoded` and `encoded_rows` must be kept in step or
  // the comma between the two forms goes wrong.
  bool first = encoded_rows == 0;
  // The longest int64_t takes 20 characters, so to_chars cannot run out of room.
  char digits[24];
  for (size_t r = 0; r < rows.size(); ++r) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('{');
    const auto& row = rows[r];
    for (size_t k = 0; k < keep.size(); ++k) {
      out += keys[k];
      size_t idx = keep[k];
      // A short row still writes its missing columns, as null, so that every object has the same
      // keys.
      if (idx >= row.size()) {
        out += "null";
        continue;
      }
      const Value& v = row[idx];
      switch (v.kind()) {
        case Value::Kind::kString:
          json::AppendString(&out, v.as_string());
          break;
        case Value::Kind::kInt: {
          auto res = std::to_chars(digits, digits + sizeof digits, v.as_int());
          out.append(digits, static_cast<size_t>(res.ptr - digits));
          break;
        }
        case Value::Kind::kNull:
          out += "null";
          break;
        default: {
          json::Writer cell(&out);
          cell.Write(v);
          break;
        }
      }
    }
    out.push_back('}');
  }
  out.push_back(']');
}

std::vector<std::vector<Value>> RowSet::Values() const {
  std::vector<std::vector<Value>> out;
  out.reserve(size());
  if (encoded_rows > 0) {
    auto parsed = json::ParseFirst("[" + encoded + "]");
    // If the text does not parse, its rows are left out and the result is shorter than size().
    if (parsed.ok() && parsed->is_array()) {
      for (const Value& obj : parsed->as_array()) {
        std::vector<Value> row;
        row.reserve(names.size());
        for (const std::string& n : names) {
          const Value* v = obj.find(n);
          row.push_back(v != nullptr ? *v : Value());
        }
        out.push_back(std::move(row));
      }
    }
  }
  // These rows are copied as they are: equally named columns keep their separate values, and a
  // short row stays short.
  out.insert(out.end(), rows.begin(), rows.end());
  return out;
}

}  // namespace kelvra::db
