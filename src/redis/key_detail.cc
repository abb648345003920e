/*
 * Shows one Redis key as a page of rows and deletes keys, singly or by pattern. GetRedisKey asks
 * for the key's type and TTL, then fillValue picks the read command for that type, lays out the
 * rows and sets the cursor of the next page. Failed calls and error replies are brought to one
 * form by the checked helper and end up in the result's Error field. Server calls run on a context
 * from reqCtxRedis, which is cancelled once the work is done.
 */
#include "redis/key_detail.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/format.h"
#include "core/strings.h"
#include "redis/client.h"
#include "redis/keys.h"
#include "redis/open.h"
#include "redis/reply.h"

namespace kelvra::redis {
namespace {

constexpr std::string_view kNoKey = "缺少 key";
constexpr std::string_view kKeyMissing = "key 不存在";
constexpr std::string_view kOtherType = "类型 %s 暂不展开，可用命令查看";
constexpr std::string_view kRefuseAll = "拒绝全库模式删除（*），请指定目录前缀";
constexpr std::string_view kTooMany = "匹配键 %d 个超过上限 %d，请缩小目录范围";
constexpr int64_t kDefaultPage = 500;
constexpr int64_t kMaxPage = 10000;
constexpr int64_t kMaxPatternKeys = 10000;
constexpr size_t kUnlinkBatch = 500;

// An error reply or a failed call as a status.
Result<Reply> checked(Result<Reply> r) {
  if (r.ok() && r.value().is_error()) return Status::Unavailable(r.value().str);
  return r;
}

// A score as a JSON number; infinite scores (not representable) as text.
Value scoreValue(double d) {
  if (std::isinf(d)) return Value(d > 0 ? "inf" : "-inf");
  return Value(d);
}

// RESP3 sends scores as doubles, RESP2 as text such as "3.5". The infinities are matched by hand
// because from_chars does not take a leading plus sign; text it cannot parse leaves 0.
double parseScore(const Reply& r) {
  if (r.kind == Reply::Kind::kDouble) return r.dbl;
  if (r.kind == Reply::Kind::kInt) return static_cast<double>(r.integer);
  if (r.str == "inf" || r.str == "+inf") return INFINITY;
  if (r.str == "-inf") return -INFINITY;
  double d = 0;
  std::from_chars(r.str.data(), r.str.data() + r.str.size(), d);
  return d;
}

// The cursor and the elements of an HSCAN/SSCAN reply.
Status scanReply(const Reply& r, int64_t* cursor, const std::vector<Reply>** elems) {
  // On success elems points into r, so the caller has to keep the reply alive while it reads the
  // elements.
  if (!r.is_list() || r.elems.size() != 2 || !r.elems[1].is_list()) {
    return Status::Internal("redis: unexpected SCAN reply");
  }
  uint64_t c = 0;
  const std::string& cs = r.elems[0].str;
  std::from_chars(cs.data(), cs.data() + cs.size(), c);
  *cursor = static_cast<int64_t>(c);
  *elems = &r.elems[1].elems;
  return Status();
}

void setColumns(RedisKeyValue* v, std::vector<std::string> cols) {
  // Columns takes a copy first, because the last line moves the names into the row set.
  v->Columns = cols;
  v->Rows = db::RowSet();
  v->Rows->names = std::move(cols);
}

// The cursor has two meanings: for lists and sorted sets it is a row offset, for hashes and sets
// it is the server's scan cursor.
void fillValue(Context& ctx, Client& c, const std::string& key, int64_t size, int64_t cursor, RedisKeyValue* v) {
  // A negative start would make LRANGE and ZRANGE count from the end, so it becomes 0.
  const int64_t s = cursor < 0 ? 0 : cursor;
  // Drops columns and rows along with setting the error, so a failure does not leave a half-filled
  // grid.
  auto fail = [v](const Status& st) {
    v->Error = redisErrMsg(st);
    v->Columns.reset();
    v->Rows.reset();
  };
  if (v->Type == "string") {
    setColumns(v, {"value"});
    auto r = checked(c.Do(ctx, Command{"GET", key}));
    if (!r.ok()) return fail(r.status());
    // A key that vanished after TYPE answers null, which leaves the value column with no row.
    if (!r.value().is_null()) v->Rows->rows.push_back({Value(r.value().str)});
  } else if (v->Type == "list") {
    setColumns(v, {"index", "value"});
    // The end index is inclusive, hence the minus one: size 500 at offset 500 asks for 500 to 999.
    auto r = checked(c.Do(ctx, Command{"LRANGE", key, std::to_string(s), std::to_string(s + size - 1)}));
    if (!r.ok()) return fail(r.status());
    int64_t i = s;
    for (const auto& e : r.value().elems) v->Rows->rows.push_back({Value(i++), Value(e.str)});
    auto len = checked(c.Do(ctx, Command{"LLEN", key}));
    int64_t n = static_cast<int64_t>(v->Rows->rows.size());
    // With offset 500, 500 rows read and a length of 1200, 1000 is below 1200, so the next page
    // starts at 1000. If LLEN fails, the rows are still shown, only without a next page.
    if (len.ok() && s + n < len.value().integer) {
      v->NextCursor = s + n;
      v->Truncated = true;
    }
  } else if (v->Type == "hash" || v->Type == "set") {
    bool hash = v->Type == "hash";
    setColumns(v, hash ? std::vector<std::string>{"field", "value"} : std::vector<std::string>{"member"});
    // COUNT is a hint to the server, so a page may hold more or fewer rows than size.
    auto r = checked(c.Do(ctx, Command{hash ? "HSCAN" : "SSCAN", key, std::to_string(cursor), "MATCH", "*", "COUNT",
                                       std::to_string(size)}));
    if (!r.ok()) return fail(r.status());
    int64_t next = 0;
    const std::vector<Reply>* elems = nullptr;
    Status st = scanReply(r.value(), &next, &elems);
    if (!st.ok()) return fail(st);
    if (hash) {
      std::vector<std::pair<std::string, std::string>> pairs;
      for (size_t i = 0; i + 1 < elems->size(); i += 2) pairs.emplace_back((*elems)[i].str, (*elems)[i + 1].str);
      // Sorts this page only; the order across pages remains that of the scan.
      std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (auto& [f, val] : pairs) v->Rows->rows.push_back({Value(std::move(f)), Value(std::move(val))});
    } else {
      for (const auto& e : *elems) v->Rows->rows.push_back({Value(e.str)});
    }
    v->NextCursor = next;
    // The scan is complete only at cursor 0. An empty page with another cursor still has more to
    // come.
    v->Truncated = next != 0;
  } else if (v->Type == "zset") {
    setColumns(v, {"score", "member"});
    auto r = checked(
        c.Do(ctx, Command{"ZRANGE", key, std::to_string(s), std::to_string(s + size - 1), "WITHSCORES"}));
    if (!r.ok()) return fail(r.status());
    const auto& el = r.value().elems;
    if (!el.empty() && el[0].is_list()) {  // RESP3: [member, score] pairs
      for (const auto& p : el) {
        if (p.elems.size() == 2) v->Rows->rows.push_back({scoreValue(parseScore(p.elems[1])), Value(p.elems[0].str)});
      }
    } else {
      // RESP2 sends a flat list of member, score, member, score. The row puts the score first, so
      // the two are swapped.
      for (size_t i = 0; i + 1 < el.size(); i += 2) {
        v->Rows->rows.push_back({scoreValue(parseScore(el[i + 1])), Value(el[i].str)});
      }
    }
    auto card = checked(c.Do(ctx, Command{"ZCARD", key}));
    int64_t n = static_cast<int64_t>(v->Rows->rows.size());
    if (card.ok() && s + n < card.value().integer) {
      v->NextCursor = s + n;
      v->Truncated = true;
    }
  } else if (v->Type == "none") {
    // TYPE answers "none" for a key that does not exist.
    setColumns(v, {"value"});
    v->Error = std::string(kKeyMissing);
  } else {
    // Other types, streams for example, get one row of explanation and their value is not read.
    setColumns(v, {"info"});
    v->Rows->rows.push_back({Value(Fmt(kOtherType, {v->Type}))});
  }
}

// Table stands in when the request carries no Key.
std::string keyOf(const db::ConnReq& req) { return req.Key.empty() ? req.Table : req.Key; }

}  // namespace

RedisKeyValue GetRedisKey(Context& ctx, db::Service& svc, const db::ConnReq& req) {
  const auto start = Clock::now();
  RedisKeyValue v;
  v.Name = keyOf(req);
  // Works on v by reference, so the row count reflects the final state: 0 when a failure removed
  // the rows.
  auto done = [&v, start]() {
    v.RowCount = v.Rows ? static_cast<int64_t>(v.Rows->rows.size()) : 0;
    v.TimeMs = sinceMs(start);
    return v;
  };
  if (v.Name.empty()) {
    v.Error = std::string(kNoKey);
    return done();
  }
  auto h = redisClientFor(ctx, svc, req);
  if (!h.ok()) {
    v.Error = redisErrMsg(h.status());
    return done();
  }
  auto c = reqCtxRedis(ctx, kKeyViewLimit);
  auto t = checked(h.value()->Do(*c, Command{"TYPE", v.Name}));
  if (!t.ok()) {
    v.Error = redisErrMsg(t.status());
    c->Cancel();
    return done();
  }
  v.Type = t.value().str;
  v.TTL = ttlSeconds(h.value()->Do(*c, Command{"TTL", v.Name}));
  // A limit of 0 or less gives 500, 50 stays 50, and 20000 is cut to 10000.
  int64_t size = req.Limit < 1 ? kDefaultPage : std::min(req.Limit, kMaxPage);
  v.Limit = size;
  fillValue(*c, *h.value(), v.Name, size, req.Cursor, &v);
  c->Cancel();
  return done();
}

db::ExecResult DeleteRedisKey(Context& ctx, db::Service& svc, const db::ConnReq& req) {
  const auto start = Clock::now();
  std::string key = keyOf(req);
  if (key.empty()) return redisFailure(start, std::string(kNoKey));
  auto h = redisClientFor(ctx, svc, req);
  if (!h.ok()) return redisErr(start, h.status());
  auto c = reqCtxRedis(ctx, kDeleteKeyLimit);
  auto r = checked(h.value()->Do(*c, Command{"DEL", key}));
  c->Cancel();
  if (!r.ok()) return redisErr(start, r.status());
  // DEL answers with the number of keys removed, so a missing key yields 0 affected rows, not an
  // error.
  return redisAffected(start, r.value().integer);
}

RedisDelPatternResult DeleteRedisPattern(Context& ctx, db::Service& svc, const db::ConnReq& req) {
  const auto start = Clock::now();
  RedisDelPatternResult res;
  auto finish = [&res, start](std::string err) {
    res.Error = std::move(err);
    res.TimeMs = sinceMs(start);
    return res;
  };
  std::string_view trimmed = TrimSpace(req.Pattern);
  // A blank pattern becomes "*" and is refused on the next line, before a client is fetched, so an
  // empty field cannot clear the database.
  const std::string pattern = trimmed.empty() ? std::string(1, '*') : std::string(trimmed);
  if (pattern == "*") return finish(std::string(kRefuseAll));
  auto h = redisClientFor(ctx, svc, req);
  if (!h.ok()) return finish(redisErrMsg(h.status()));
  Client& client = *h.value();
  auto cp = reqCtxRedis(ctx, kDeletePatternLimit);
  // Cancels the context on each of the many returns below.
  struct EndCtx {
    std::shared_ptr<Context> ctx;
    ~EndCtx() { ctx->Cancel(); }
  } end{cp};
  Context& c = *cp;
  // Asks for one key more than the limit, so that 10001 found keys reveal an oversized match.
  // Deleting starts only after the scan has ended, so an oversized match removes nothing.
  auto found = scanAll(c, client, pattern, 500, kMaxPatternKeys + 1);
  if (!found.ok()) return finish(redisErrMsg(found.status()));
  const auto& keys = found.value().keys;
  if (static_cast<int64_t>(keys.size()) > kMaxPatternKeys) {
    return finish(Fmt(kTooMany, {static_cast<int64_t>(keys.size()), kMaxPatternKeys}));
  }
  res.Scanned = static_cast<int64_t>(keys.size());
  res.Truncated = found.value().truncated;
  const bool cluster = client.mode() == Mode::kCluster;
  // Works in batches of 500: 1200 keys go out as 500, 500 and 200. Batches already done are not
  // undone by a later failure, and Deleted keeps their count.
  for (size_t off = 0; off < keys.size(); off += kUnlinkBatch) {
    size_t end_i = std::min(keys.size(), off + kUnlinkBatch);
    if (cluster) {
      // Keys of different slots cannot share a command: one UNLINK per key,
      // pipelined per node.
      std::vector<Command> cmds;
      for (size_t i = off; i < end_i; ++i) cmds.push_back(Command{"UNLINK", keys[i]});
      auto replies = client.Pipeline(c, cmds);
      for (auto& r : replies) {
        // The pipeline gives each command its own result, so each is checked, and the first
        // failure ends the run.
        auto one = checked(std::move(r));
        if (!one.ok()) return finish(redisErrMsg(one.status()));
        res.Deleted += one.value().integer;
      }
    } else {
      Command cmd = {"UNLINK"};
      cmd.insert(cmd.end(), keys.begin() + static_cast<std::ptrdiff_t>(off),
                 keys.begin() + static_cast<std::ptrdiff_t>(end_i));
      auto r = checked(client.Do(c, cmd));
      if (!r.ok()) return finish(redisErrMsg(r.status()));
      // UNLINK answers with the number of keys it removed, which can be below the batch size if
      // some expired after the scan.
      res.Deleted += r.value().integer;
    }
  }
  return finish("");
}

}  // namespace kelvra::redis
