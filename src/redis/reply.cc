/*
 * Renders decoded replies as result tables and answers the catalog queries for databases, keys and
 * one key. formatRedisReply picks the table's shape from the reply's kind and fills cells through
 * normalizeRedisReply, which flattens lists; redisTextForm is the second rendering, keeps
 * brackets, and supplies map keys. Both recurse as deep as the reply nests. The catalog functions
 * each get a client handle, run commands under a context with its own limit, and turn failed calls
 * and error replies alike into a Status.
 */
#include "redis/reply.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/format.h"
#include "core/json.h"
#include "core/strings.h"
#include "redis/open.h"

namespace kelvra::redis {
namespace {

// Starts with a separator because it is appended straight onto the error text.
constexpr std::string_view kClusterHint =
    "；该键属于集群其他分片，当前按单机模式连接。请在连接表单把部署模式切为 Cluster 并填写种子节点。";

// A double in its shortest form that reads back exactly, in plain decimal
// for exponents from -4 to 20 and with an exponent otherwise.
std::string floatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // 64 bytes hold both forms, since the fixed one is used for at most 21 integer digits; widening
  // the exponent range needs a larger buffer.
  char buf[64];
  // The scientific form is made first to learn the exponent: 1500 gives "1.5e+03", so the exponent
  // is 3 and the result "1500", while 1e21 stays "1e+21".
  auto sci = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  size_t e = s.find('e');
  int exp = std::atoi(s.c_str() + e + 1);
  if (exp >= -4 && exp < 21) {
    auto fx = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
    return std::string(buf, fx.ptr);
  }
  return s;
}

// Callers pass values that went through normalizeRedisReply, so a null reply arrives as the string
// "(nil)" and prints as that, not as "<nil>".
std::string valueText(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "<nil>";
    case Value::Kind::kBool:
      return v.as_bool() ? "true" : "false";
    case Value::Kind::kInt:
      return std::to_string(v.as_int());
    case Value::Kind::kUint:
      return std::to_string(v.as_uint());
    case Value::Kind::kDouble:
      return floatText(v.as_double());
    case Value::Kind::kString:
      return v.as_string();
    default:
      return "";
  }
}

Value normInt(int64_t i) {
  // Text keeps every digit where a reader that holds numbers as doubles would round:
  // 9007199254740993 would turn into 9007199254740992.
  if (!json::IsSafeInteger(i)) return Value(std::to_string(i));
  return Value(i);
}

// The flag affects values only; keys use redisTextForm either way. A last element without a
// partner is skipped by the i + 1 bound.
std::string mapText(const Reply& r, bool normalized) {
  std::vector<std::pair<std::string, std::string>> kv;
  for (size_t i = 0; i + 1 < r.elems.size(); i += 2) {
    std::string v = normalized ? valueText(normalizeRedisReply(r.elems[i + 1])) : redisTextForm(r.elems[i + 1]);
    kv.emplace_back(redisTextForm(r.elems[i]), std::move(v));
  }
  // Pairs compare by key, then by value, so the text does not depend on the order the server sent:
  // b, 2, a, 1 gives "map[a:1 b:2]".
  std::sort(kv.begin(), kv.end());
  std::string out = "map[";
  for (size_t i = 0; i < kv.size(); ++i) {
    if (i > 0) out += ' ';
    out += kv[i].first + ":" + kv[i].second;
  }
  return out + "]";
}

// Writes through Rows without creating it, so it relies on a fresh ExecResult already holding a
// grid; redisFailure is the path that drops it.
db::ExecResult oneCell(Clock::time_point start, const char* column, Value v) {
  db::ExecResult res;
  res.Columns = std::vector<std::string>{column};
  res.Rows->names = *res.Columns;
  res.Rows->rows.push_back({std::move(v)});
  res.RowCount = 1;
  res.TimeMs = sinceMs(start);
  return res;
}

}  // namespace

int64_t sinceMs(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

db::ExecResult redisAffected(Clock::time_point start, int64_t n) {
  return oneCell(start, "affected_rows", Value(n));
}

db::ExecResult redisOK(Clock::time_point start) { return redisAffected(start, 1); }

std::string redisErrText(const Status& err) {
  std::string msg = redisErrMsg(err);
  // The search covers the whole message, so words ahead of the redirection do not hide it.
  if (Contains(msg, "MOVED ") || Contains(msg, "ASK ")) msg += kClusterHint;
  return msg;
}

db::ExecResult redisFailure(Clock::time_point start, std::string msg) {
  db::ExecResult res;
  res.DropGrid();
  res.Error = std::move(msg);
  res.TimeMs = sinceMs(start);
  return res;
}

db::ExecResult redisErr(Clock::time_point start, const Status& err) { return redisFailure(start, redisErrText(err)); }

// Nesting stays visible: a list of 1 and a list of "a" and null gives "[1 [a <nil>]]". Errors
// inside a list read as plain text.
std::string redisTextForm(const Reply& r) {
  switch (r.kind) {
    case Reply::Kind::kNull:
      return "<nil>";
    case Reply::Kind::kString:
    case Reply::Kind::kError:
      return r.str;
    case Reply::Kind::kInt:
      return std::to_string(r.integer);
    case Reply::Kind::kDouble:
      return floatText(r.dbl);
    case Reply::Kind::kBool:
      return r.boolean ? "true" : "false";
    case Reply::Kind::kMap:
      return mapText(r, false);
    case Reply::Kind::kArray:
    case Reply::Kind::kSet:
    case Reply::Kind::kPush: {
      std::string out = "[";
      for (size_t i = 0; i < r.elems.size(); ++i) {
        if (i > 0) out += ' ';
        out += redisTextForm(r.elems[i]);
      }
      return out + "]";
    }
  }
  return "";
}

// Scalars at the top keep their type, but inside a list or map they become text. Nested lists lose
// their boundaries: 1 followed by a list of "a" and null gives "1 a (nil)".
Value normalizeRedisReply(const Reply& r) {
  switch (r.kind) {
    case Reply::Kind::kNull:
      return Value("(nil)");
    case Reply::Kind::kString:
    case Reply::Kind::kError:
      return Value(r.str);
    case Reply::Kind::kInt:
      return normInt(r.integer);
    case Reply::Kind::kDouble:
      return Value(r.dbl);
    case Reply::Kind::kBool:
      return Value(r.boolean);
    case Reply::Kind::kMap:
      return Value(mapText(r, true));
    case Reply::Kind::kArray:
    case Reply::Kind::kSet:
    case Reply::Kind::kPush: {
      std::string out;
      for (size_t i = 0; i < r.elems.size(); ++i) {
        if (i > 0) out += ' ';
        out += valueText(normalizeRedisReply(r.elems[i]));
      }
      return Value(std::move(out));
    }
  }
  return Value();
}

// Goes by shape alone, not by the command: four strings k1 to k4 become the rows k1/k2 and k3/k4.
// One integer or null among them rejects the whole list. Order and duplicates are kept.
std::optional<std::vector<std::vector<Value>>> redisPairRows(const Reply& array) {
  if (!array.is_list() || array.elems.size() < 2 || array.elems.size() % 2 != 0) return std::nullopt;
  for (const auto& e : array.elems) {
    if (!e.is_string()) return std::nullopt;
  }
  std::vector<std::vector<Value>> rows;
  rows.reserve(array.elems.size() / 2);
  for (size_t i = 0; i < array.elems.size(); i += 2) {
    rows.push_back({normalizeRedisReply(array.elems[i]), normalizeRedisReply(array.elems[i + 1])});
  }
  return rows;
}

db::ExecResult formatRedisReply(Clock::time_point start, const Reply& reply) {
  // Read before any rendering, so the reported time leaves out the cost of building the rows.
  const int64_t ms = sinceMs(start);
  db::ExecResult res;
  res.TimeMs = ms;
  auto setCols = [&res](std::vector<std::string> cols) {
    // Columns and the grid's names must match; the copy has to come before the move on the next
    // line.
    res.Columns = cols;
    res.Rows->names = std::move(cols);
  };
  switch (reply.kind) {
    case Reply::Kind::kNull:
    case Reply::Kind::kDouble:
    case Reply::Kind::kString:
    case Reply::Kind::kInt:
    case Reply::Kind::kBool: {
      setCols({"result"});
      res.Rows->rows.push_back({normalizeRedisReply(reply)});
      res.RowCount = 1;
      return res;
    }
    case Reply::Kind::kError:
      res.Error = reply.str;
      res.DropGrid();
      return res;
    case Reply::Kind::kMap: {
      setCols({"field", "value"});
      // Sorts key texts with their element positions, so no reply is moved. Elements b, 1, a, 2
      // give (b,0), (a,2), sorted to (a,2), (b,0), and the values are then read at 3 and 1. The
      // stable sort leaves equal keys in reply order.
      std::vector<std::pair<std::string, size_t>> order;
      for (size_t i = 0; i + 1 < reply.elems.size(); i += 2) order.emplace_back(redisTextForm(reply.elems[i]), i);
      std::stable_sort(order.begin(), order.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [k, i] : order) res.Rows->rows.push_back({Value(k), normalizeRedisReply(reply.elems[i + 1])});
      res.RowCount = static_cast<int64_t>(res.Rows->rows.size());
      return res;
    }
    case Reply::Kind::kArray:
    case Reply::Kind::kSet:
    case Reply::Kind::kPush: {
      // Handled first because redisPairRows rejects an empty list, which would then get the
      // index/value columns.
      if (reply.elems.empty()) {
        setCols({"value"});
        return res;
      }
      // Must come before the index/value fallback, which accepts lists of every shape.
      if (auto pairs = redisPairRows(reply)) {
        setCols({"field", "value"});
        res.Rows->rows = std::move(*pairs);
        res.RowCount = static_cast<int64_t>(res.Rows->rows.size());
        return res;
      }
      setCols({"index", "value"});
      for (size_t i = 0; i < reply.elems.size(); ++i) {
        res.Rows->rows.push_back({Value(static_cast<int64_t>(i)), normalizeRedisReply(reply.elems[i])});
      }
      res.RowCount = static_cast<int64_t>(res.Rows->rows.size());
      return res;
    }
  }
  return res;
}

Result<std::vector<std::string>> listDatabasesRedis(Context& ctx, db::Service& svc, const db::ConnReq& req) {
  KELVRA_ASSIGN_OR_RETURN(ClientHandle h, redisClientFor(ctx, svc, req));
  auto c = reqCtxRedis(ctx, kListDatabasesLimit);
  auto r = h->Do(*c, Command{"PING"});
  c->Cancel();
  // An error reply counts as a successful call, so both levels are checked and folded into one
  // status before redisConnectionError words it.
  Status st = r.ok() ? (r.value().is_error() ? Status::Unavailable(r.value().str) : Status()) : r.status();
  if (!st.ok()) return redisConnectionError(st, req);
  // Redis Cluster supports database 0 only.
  if (h->mode() == Mode::kCluster) return std::vector<std::string>{"0"};
  std::vector<std::string> out;
  // A fixed list, "0" to "15", matching Redis's default of 16 databases; the PING above is the
  // only exchange with the server.
  for (int i = 0; i < 16; ++i) out.push_back(std::to_string(i));
  return out;
}

Result<std::vector<std::string>> listTablesRedis(Context& ctx, db::Service& svc, const db::ConnReq& req) {
  KELVRA_ASSIGN_OR_RETURN(ClientHandle h, redisClientFor(ctx, svc, req));
  auto c = reqCtxRedis(ctx, kListTablesLimit);
  std::vector<std::string> keys;
  std::string cursor = "0";
  // SCAN starts and ends with cursor "0", so the test comes after the call. COUNT is a hint and a
  // page may be empty midway, hence the loop goes by the cursor. The cap is checked after whole
  // pages: three pages of 200 return 600 keys. SCAN may repeat a key, and repeats are kept.
  for (;;) {
    auto r = h->Do(*c, Command{"SCAN", cursor, "MATCH", "*", "COUNT", "200"});
    if (!r.ok()) return r.status();
    const Reply& rep = r.value();
    if (rep.is_error()) return Status::Unavailable(rep.str);
    // Checks the shape before elems[0] and elems[1] are read: the next cursor, then the page of
    // keys.
    if (!rep.is_list() || rep.elems.size() != 2 || !rep.elems[1].is_list()) {
      return Status::Internal("redis: unexpected SCAN reply");
    }
    for (const auto& k : rep.elems[1].elems) keys.push_back(k.str);
    cursor = rep.elems[0].str;
    if (cursor == "0" || keys.size() >= 500) break;
  }
  return keys;
}

Result<db::ColumnInfo> listColumnsRedis(Context& ctx, db::Service& svc, const std::string& key,
                                        const db::ConnReq& req) {
  KELVRA_ASSIGN_OR_RETURN(ClientHandle h, redisClientFor(ctx, svc, req));
  auto c = reqCtxRedis(ctx, kListColumnsLimit);
  auto t = h->Do(*c, Command{"TYPE", key});
  if (!t.ok()) return t.status();
  if (t.value().is_error()) return Status::Unavailable(t.value().str);
  // Shares one time limit with TYPE. Its result goes to ttlSeconds unopened, so a failed TTL
  // causes no early return here, unlike a failed TYPE.
  auto ttl = h->Do(*c, Command{"TTL", key});
  db::ColumnInfo col;
  col.Name = key;
  col.Type = t.value().str;
  col.Nullable = false;
  col.Comment = Fmt("ttl=%ds", {ttlSeconds(ttl)});
  return col;
}

}  // namespace kelvra::redis
