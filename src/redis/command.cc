/*
 * Runs one Redis command typed as text and turns its reply into a table-like db::ExecResult.
 * execRedis splits the text into words, holds back dangerous commands that lack confirmation,
 * obtains a client, and then picks a branch by the upper-cased command name. Known commands have
 * their arguments checked before anything is sent, and their replies become named columns, an
 * affected count or a plain OK; other commands go out as typed and get a generic format. Two edits
 * that need several steps on the server, keeping an expiry and deleting a list element by index,
 * run as Lua scripts so that no other command comes between the steps.
 */
#include "redis/command.h"

#include <charconv>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "core/random.h"
#include "core/strings.h"
#include "redis/client.h"
#include "redis/key_detail.h"
#include "redis/keys.h"
#include "redis/open.h"
#include "redis/reply.h"

namespace kelvra::redis {

// Replaces a string value without losing its expiry. PTTL has to be read before SET, because a
// plain SET drops the expiry; PTTL is negative for a key without one, and then nothing is
// restored. A missing key has the type "none" and is refused like any other non-string. The object
// is allocated once and never freed, so the reference stays valid until the process ends.
const Script& redisKeepTTLScript() {
  static const Script* s = new Script(
      "local kind = redis.call('TYPE', KEYS[1])\n"
      "if kind.ok ~= 'string' then return redis.error_reply('键已变化，请刷新后重试') end\n"
      "local ttl = redis.call('PTTL', KEYS[1])\n"
      "redis.call('SET', KEYS[1], ARGV[1])\n"
      "if ttl > 0 then redis.call('PEXPIRE', KEYS[1], ttl) end\n"
      "return 'OK'");
  return *s;
}

// Redis has no delete by list index, and LREM by value would take the first equal element. The
// script therefore overwrites the chosen element with a marker and removes the marker. With [a, b,
// a], index 2 and expected value a, the list becomes [a, b, marker] and then [a, b], whereas LREM
// of a would have removed index 0. LINDEX gives false for an index outside the list, which is
// refused like a changed value.
const Script& redisListDeleteScript() {
  static const Script* s = new Script(
      "local value = redis.call('LINDEX', KEYS[1], ARGV[1])\n"
      "if value == false or value ~= ARGV[2] then return redis.error_reply('列表已变化，请刷新后重试') end\n"
      "redis.call('LSET', KEYS[1], ARGV[1], ARGV[3])\n"
      "return redis.call('LREM', KEYS[1], 1, ARGV[3])");
  return *s;
}

namespace {

std::string upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

// Accepts a whole decimal int64. One leading plus is stripped because from_chars takes none, so
// "+5" gives 5; "5x", an empty string and a number out of range are refused. `out` is written only
// on success.
bool isInt(const std::string& s, int64_t* out = nullptr) {
  int64_t v = 0;
  std::string_view d = s;
  if (!d.empty() && d[0] == '+') d.remove_prefix(1);
  if (d.empty() || d[0] == '+') return false;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
  if (ec != std::errc() || p != d.data() + d.size()) return false;
  if (out) *out = v;
  return true;
}

// A decimal floating-point number as a score (also inf and -inf).
bool isFloat(const std::string& s) {
  std::string_view d = s;
  if (!d.empty() && d[0] == '+') d.remove_prefix(1);
  if (d.empty()) return false;
  std::string low = ToLowerASCII(d);
  if (low == "inf" || low == "-inf" || low == "infinity" || low == "-infinity") return true;
  double v = 0;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
  // from_chars also reads "nan", which is no usable score, hence the last test. Requiring the end
  // of the text refuses "1.5x", and a value beyond the range of double fails through ec.
  return ec == std::errc() && p == d.data() + d.size() && !std::isnan(v);
}

// A script's own refusal, without the "ERR " that servers put before error
// texts lacking an error code.
Status scriptError(const std::string& text) {
  // These texts must stay byte for byte the same as those in the two Lua scripts above; if one is
  // changed in a single place, its "ERR " prefix is no longer removed.
  for (std::string_view own : {"键已变化，请刷新后重试", "列表已变化，请刷新后重试"}) {
    if (text == "ERR " + std::string(own)) return Status::Unavailable(std::string(own));
  }
  return Status::Unavailable(text);
}

// Keeps the two copies of the column names, in the result and in its row set, equal. It
// dereferences Rows, so that pointer must be set.
void setColumns(db::ExecResult* r, std::vector<std::string> cols) {
  r->Columns = cols;
  r->Rows->names = std::move(cols);
}

// The reply, or its error as a status.
Result<Reply> run(Context& ctx, Client& c, Command cmd) {
  // Folding both kinds of failure into the status lets callers test ok() alone. Code that must
  // look at the server's error text first, such as the KEEPTTL fallback, calls Do directly.
  KELVRA_ASSIGN_OR_RETURN(Reply r, c.Do(ctx, cmd));
  if (r.is_error()) return Status::Unavailable(r.str);
  return r;
}

// Builds the command from its name and the words of `args` starting at `from`, which must not
// exceed args.size().
Command withArgs(std::string name, const std::vector<std::string>& args, size_t from = 0) {
  Command cmd = {std::move(name)};
  cmd.insert(cmd.end(), args.begin() + static_cast<std::ptrdiff_t>(from), args.end());
  return cmd;
}

// Meant for commands that answer with an integer, such as DEL or SADD, whose count becomes the
// affected number.
db::ExecResult affectedOf(Clock::time_point start, Result<Reply> r) {
  if (!r.ok()) return redisErr(start, r.status());
  return redisAffected(start, r.value().integer);
}

// Looks only at the status, not at an error reply inside an ok result. Callers pass what run()
// returns, or test is_error() themselves beforehand.
db::ExecResult okOf(Clock::time_point start, const Result<Reply>& r) {
  if (!r.ok()) return redisErr(start, r.status());
  return redisOK(start);
}

// Shows a key through GetRedisKey instead of sending the typed command. The request is copied
// because Key, and with fixed_limit also Limit, are replaced while the caller's request is const.
// TimeMs counts from the start of the whole command, not just from the key read.
db::ExecResult keyView(Context& ctx, db::Service& svc, const db::ConnReq& req, Clock::time_point start,
                       const std::string& key, bool fixed_limit) {
  db::ConnReq copy = req;
  copy.Key = key;
  if (fixed_limit) copy.Limit = 500;
  RedisKeyValue v = GetRedisKey(ctx, svc, copy);
  db::ExecResult r;
  r.Columns = std::move(v.Columns);
  r.Rows = std::move(v.Rows);
  r.RowCount = v.RowCount;
  r.Truncated = v.Truncated;
  r.Limit = v.Limit;
  r.NextCursor = v.NextCursor;
  r.Error = std::move(v.Error);
  r.TimeMs = sinceMs(start);
  return r;
}

db::ExecResult setCommand(Context& ctx, Client& c, Clock::time_point start, const std::vector<std::string>& a) {
  if (a.size() < 2) return redisFailure(start, "SET key value [EX seconds]");
  if (a.size() == 3 && upper(a[2]) == "KEEPTTL") {
    auto r = c.Do(ctx, Command{"SET", a[0], a[1], "KEEPTTL"});
    if (!r.ok()) return redisErr(start, r.status());
    if (!r.value().is_error()) return redisOK(start);
    // Servers older than the KEEPTTL option answer it with a syntax error, and only that answer
    // leads to the script. Any other error is returned as it is, since retrying would hide its
    // cause.
    if (!Contains(ToLowerASCII(r.value().str), "syntax error")) return redisErr(start, Status::Unavailable(r.value().str));
    auto s = c.Eval(ctx, redisKeepTTLScript(), {a[0]}, {a[1]});
    // An error raised inside the script arrives as an ok result with an error reply, which okOf
    // would report as success, so it is handled first.
    if (s.ok() && s.value().is_error()) return redisErr(start, scriptError(s.value().str));
    return okOf(start, s);
  }
  std::string ex;
  if (a.size() >= 4 && upper(a[2]) == "EX") {
    int64_t secs = 0;
    if (!isInt(a[3], &secs) || secs < 1) return redisFailure(start, "SET key value EX seconds(秒数需为正整数)");
    // The parsed number is sent rather than the typed word, so "+60" goes out as "60".
    ex = std::to_string(secs);
  }
  // Refuses leftover words instead of dropping them. An unquoted `SET k hello world` has three
  // arguments and ends here, so "hello" is not stored as the value by mistake.
  if (a.size() > 2 && !(a.size() == 4 && upper(a[2]) == "EX")) {
    return redisFailure(start, "SET key value [EX seconds | KEEPTTL]");
  }
  Command cmd = {"SET", a[0], a[1]};
  if (!ex.empty()) {
    cmd.push_back("EX");
    cmd.push_back(ex);
  }
  return okOf(start, run(ctx, c, cmd));
}

db::ExecResult scanCommand(Context& ctx, Client& c, Clock::time_point start, const std::vector<std::string>& a) {
  std::string pattern = "*";
  int64_t count = 200;
  // Starts at 1 because the first argument is the place of SCAN's cursor, which is not read. `SCAN
  // 0 MATCH u:* COUNT 100` gives the pattern u:* and the count 100.
  for (size_t i = 1; i < a.size(); ++i) {
    std::string u = upper(a[i]);
    if (u == "MATCH" && i + 1 < a.size()) {
      pattern = a[++i];
    } else if (u == "COUNT" && i + 1 < a.size()) {
      int64_t n = 0;
      // A COUNT that is no positive integer leaves the default of 200; its word is skipped either
      // way, so it is not taken for an option.
      if (isInt(a[i + 1], &n) && n > 0) count = n;
      ++i;
    }
  }
  auto found = scanAll(ctx, c, pattern, count, 500);
  if (!found.ok()) return redisErr(start, found.status());
  db::ExecResult r;
  setColumns(&r, {"key"});
  for (auto& k : found.value().keys) r.Rows->rows.push_back({Value(std::move(k))});
  r.RowCount = static_cast<int64_t>(r.Rows->rows.size());
  r.Truncated = found.value().truncated;
  r.TimeMs = sinceMs(start);
  return r;
}

db::ExecResult lDeleteIndex(Context& ctx, Client& c, Clock::time_point start, const std::vector<std::string>& a) {
  if (a.size() != 3) return redisFailure(start, "LDELETEINDEX key index expectedValue");
  int64_t index = 0;
  // Redis counts negative indexes from the tail, and such indexes are refused here.
  if (!isInt(a[1], &index) || index < 0) return redisFailure(start, "LDELETEINDEX index 需为非负整数");
  auto hex = RandomHex(24);
  if (!hex.ok()) return redisErr(start, hex.status());
  // The script removes the first element equal to the marker, so the marker must not occur in the
  // list already. The leading zero byte and the random part make a match with real data very
  // unlikely.
  std::string marker = std::string(1, '\0') + "kelvra-delete:" + hex.value();
  auto r = c.Eval(ctx, redisListDeleteScript(), {a[0]}, {std::to_string(index), a[2], marker});
  if (r.ok() && r.value().is_error()) return redisErr(start, scriptError(r.value().str));
  return okOf(start, r);
}

}  // namespace

// Compares in upper case only, so the caller must convert the name first, as execRedis does.
// CONFIG counts as a whole, so CONFIG GET needs confirmation too.
bool isRedisDangerousCommand(const std::string& name) {
  static const std::unordered_set<std::string>* kSet =
      new std::unordered_set<std::string>{"FLUSHALL", "FLUSHDB", "CONFIG", "KEYS"};
  return kSet->count(name) > 0;
}

// Splits on spaces, tabs and newlines outside quotes. Quotes are dropped and do not end a word, so
// a"b c"d is the one word "ab cd". A backslash makes the next character literal, inside both kinds
// of quotes as well, so \n gives the letter n and not a newline. A quote left open runs to the end
// of the text.
std::vector<std::string> splitRedisCmd(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  bool esc = false, dq = false, sq = false;
  size_t i = 0;
  while (i < text.size()) {
    // One Unicode character: a whole UTF-8 sequence (a lone invalid byte alone).
    unsigned char b = static_cast<unsigned char>(text[i]);
    // The lead byte tells the length: 0xE9 shifted right by 4 is 0xE, so three bytes are taken
    // together.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    if (i + len > text.size()) len = 1;
    std::string_view ch = text.substr(i, len);
    i += len;
    if (esc) {
      cur.append(ch);
      esc = false;
    } else if (ch == "\\") {
      esc = true;
    } else if (ch == "\"" && !sq) {
      dq = !dq;
    } else if (ch == "'" && !dq) {
      sq = !sq;
    } else if (!dq && !sq && (ch == " " || ch == "\t" || ch == "\n")) {
      if (!cur.empty()) words.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it must be cleared before the next word
      // is gathered.
      cur.clear();
    } else {
      cur.append(ch);
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

db::ExecResult execRedis(Context& ctx, db::Service& svc, const db::ConnReq& req) {
  const auto start = Clock::now();
  std::string_view text = TrimSpace(req.SQL);
  if (text.empty()) {
    db::ExecResult r = redisFailure(start, "empty sql");
    r.TimeMs = 0;
    return r;
  }
  std::vector<std::string> words = splitRedisCmd(text);
  // Text made only of quotes is not blank yet splits into no words, and words[0] below needs one.
  if (words.empty()) return redisFailure(start, "empty command");
  const std::string name = upper(words[0]);
  const std::vector<std::string> a(words.begin() + 1, words.end());

  // Comes before a client is obtained, so an unconfirmed command reaches no server. NeedConfirm
  // lets the caller tell this refusal from a failure; the same request with ConfirmDanger set goes
  // through.
  if (isRedisDangerousCommand(name) && !req.ConfirmDanger) {
    db::ExecResult r = redisFailure(start, "检测到危险命令: " + name);
    r.NeedConfirm = true;
    return r;
  }

  auto handle = redisClientFor(ctx, svc, req);
  if (!handle.ok()) return redisErr(start, handle.status());
  // `c` refers to the object held by `handle`, which therefore has to live until the function
  // returns.
  Client& c = *handle.value();
  auto cctx = reqCtxRedis(ctx, kCommandLimit);
  // Cancels the command's context on every return path below, early errors included.
  struct EndCtx {
    std::shared_ptr<Context> ctx;
    ~EndCtx() { ctx->Cancel(); }
  } end{cctx};
  Context& x = *cctx;

  // Runs `fn` only when the argument check has passed, so the lambdas can index `a` without
  // testing its size again. They capture by reference, which works because they are called at once
  // and not stored.
  auto needs = [&](bool bad, std::string msg, auto&& fn) -> db::ExecResult {
    if (bad) return redisFailure(start, std::move(msg));
    return fn();
  };

  if (name == "GET") {
    return needs(a.empty(), "GET key", [&] {
      auto r = run(x, c, Command{"GET", a[0]});
      if (!r.ok()) return redisErr(start, r.status());
      db::ExecResult res;
      setColumns(&res, {"key", "value"});
      // A missing key gives no row and a RowCount of 0, while an existing empty string gives one
      // row.
      if (!r.value().is_null()) res.Rows->rows.push_back({Value(a[0]), Value(r.value().str)});
      res.RowCount = static_cast<int64_t>(res.Rows->rows.size());
      res.TimeMs = sinceMs(start);
      return res;
    });
  }
  if (name == "SET") return setCommand(x, c, start, a);
  if (name == "TTL" || name == "TYPE") {
    return needs(a.empty(), name + " key", [&] {
      auto r = c.Do(x, Command{name, a[0]});
      if (!r.ok()) return redisErr(start, r.status());
      if (name == "TYPE" && r.value().is_error()) return redisErr(start, Status::Unavailable(r.value().str));
      db::ExecResult res;
      setColumns(&res, {"key", name == "TTL" ? "ttl_sec" : "type"});
      res.Rows->rows.push_back({Value(a[0]), name == "TTL" ? Value(ttlSeconds(r)) : Value(r.value().str)});
      res.RowCount = 1;
      res.TimeMs = sinceMs(start);
      return res;
    });
  }
  if (name == "DEL") return needs(a.empty(), "DEL key [key...]", [&] { return affectedOf(start, run(x, c, withArgs("DEL", a))); });
  if (name == "MGET") {
    return needs(a.empty(), "MGET key [key...]", [&] {
      auto r = run(x, c, withArgs("MGET", a));
      if (!r.ok()) return redisErr(start, r.status());
      db::ExecResult res;
      setColumns(&res, {"key", "value"});
      for (size_t i = 0; i < a.size(); ++i) {
        // Rows follow the order of the typed keys, repeated keys included. A nil element, or one
        // absent from a shorter reply, gives a null value, so a missing key keeps its row, unlike
        // in GET.
        const Reply* e = i < r.value().elems.size() ? &r.value().elems[i] : nullptr;
        res.Rows->rows.push_back({Value(a[i]), (e == nullptr || e->is_null()) ? Value() : Value(e->str)});
      }
      res.RowCount = static_cast<int64_t>(res.Rows->rows.size());
      res.TimeMs = sinceMs(start);
      return res;
    });
  }
  if (name == "MSET") {
    // Keys and values come in pairs, so the number of arguments must be even.
    return needs(a.size() < 2 || a.size() % 2 != 0, "MSET key value [key value...]",
                 [&] { return okOf(start, run(x, c, withArgs("MSET", a))); });
  }
  if (name == "INCR" || name == "DECR") {
    return needs(a.empty(), name + " key", [&] {
      auto r = run(x, c, Command{name, a[0]});
      if (!r.ok()) return redisErr(start, r.status());
      db::ExecResult res;
      setColumns(&res, {"value"});
      res.Rows->rows.push_back({Value(r.value().integer)});
      res.RowCount = 1;
      res.TimeMs = sinceMs(start);
      return res;
    });
  }
  if (name == "EXPIRE") {
    if (a.size() < 2) return redisFailure(start, "EXPIRE key seconds");
    int64_t secs = 0;
    if (!isInt(a[1], &secs)) return redisFailure(start, "EXPIRE key seconds(秒数需为整数)");
    // Sent as the number checked: the server reads neither "+5" nor "0050" as one.
    return affectedOf(start, run(x, c, Command{"EXPIRE", a[0], std::to_string(secs)}));
  }
  if (name == "PERSIST") return needs(a.empty(), "PERSIST key", [&] { return affectedOf(start, run(x, c, Command{"PERSIST", a[0]})); });
  if (name == "RENAME") {
    return needs(a.size() < 2, "RENAME key newkey", [&] { return okOf(start, run(x, c, Command{"RENAME", a[0], a[1]})); });
  }
  if (name == "LPUSH" || name == "RPUSH") {
    return needs(a.size() < 2, name + " key value [value...]", [&] { return affectedOf(start, run(x, c, withArgs(name, a))); });
  }
  if (name == "LSET") {
    if (a.size() < 3) return redisFailure(start, "LSET key index value");
    int64_t index = 0;
    // Negative indexes are allowed here and count from the tail, unlike in LDELETEINDEX.
    if (!isInt(a[1], &index)) return redisFailure(start, "LSET key index value(index 需为整数)");
    return okOf(start, run(x, c, Command{"LSET", a[0], std::to_string(index), a[2]}));
  }
  if (name == "SADD" || name == "SREM") {
    return needs(a.size() < 2, name + " key member [member...]", [&] { return affectedOf(start, run(x, c, withArgs(name, a))); });
  }
  if (name == "HSET") {
    // The key plus field and value pairs make an odd count: `HSET h f v` has three arguments.
    return needs(a.size() < 3 || a.size() % 2 == 0, "HSET key field value [field value...]",
                 [&] { return affectedOf(start, run(x, c, withArgs("HSET", a))); });
  }
  if (name == "HDEL") {
    return needs(a.size() < 2, "HDEL key field [field...]", [&] { return affectedOf(start, run(x, c, withArgs("HDEL", a))); });
  }
  if (name == "ZADD") {
    if (a.size() < 3 || a.size() % 2 == 0) return redisFailure(start, "ZADD key score member [score member...]");
    // Scores stand at the odd positions: `ZADD z 1.5 a 2 b` checks a[1] and a[3]. All are checked
    // before sending. Options are not supported: with NX the count becomes even, and with NX CH
    // the word NX fails as a score.
    for (size_t i = 1; i < a.size(); i += 2) {
      if (!isFloat(a[i])) return redisFailure(start, "ZADD score 需为数字: " + a[i]);
    }
    return affectedOf(start, run(x, c, withArgs("ZADD", a)));
  }
  if (name == "ZREM") {
    return needs(a.size() < 2, "ZREM key member [member...]", [&] { return affectedOf(start, run(x, c, withArgs("ZREM", a))); });
  }
  if (name == "PING") {
    auto r = run(x, c, Command{"PING"});
    if (!r.ok()) return redisErr(start, r.status());
    db::ExecResult res;
    setColumns(&res, {"result"});
    res.Rows->rows.push_back({Value(r.value().str)});
    res.RowCount = 1;
    res.TimeMs = sinceMs(start);
    return res;
  }
  if (name == "KEYS") {
    // Without a pattern every key is listed. This point is reached only with ConfirmDanger set.
    auto r = run(x, c, Command{"KEYS", a.empty() ? std::string("*") : a[0]});
    if (!r.ok()) return redisErr(start, r.status());
    db::ExecResult res;
    setColumns(&res, {"key"});
    for (auto& k : r.value().elems) res.Rows->rows.push_back({Value(std::move(k.str))});
    res.RowCount = static_cast<int64_t>(res.Rows->rows.size());
    res.TimeMs = sinceMs(start);
    return res;
  }
  if (name == "SCAN") return scanCommand(x, c, start, a);
  if (name == "FLUSHALL" || name == "FLUSHDB") return okOf(start, run(x, c, Command{name}));
  if (name == "CONFIG") {
    return needs(a.empty(), "CONFIG GET|SET parameter [value]", [&] {
      auto r = run(x, c, withArgs("CONFIG", a));
      if (!r.ok()) return redisErr(start, r.status());
      db::ExecResult res;
      setColumns(&res, {"result"});
      // CONFIG replies can be nested or a plain status, so the whole reply is put as text into a
      // single cell.
      res.Rows->rows.push_back({Value(redisTextForm(r.value()))});
      res.RowCount = 1;
      res.TimeMs = sinceMs(start);
      return res;
    });
  }
  if (name == "LRANGE" || name == "HGETALL" || name == "ZRANGE" || name == "SMEMBERS") {
    static const std::unordered_map<std::string, std::string> kUsage = {{"LRANGE", "LRANGE key [start stop]"},
                                                                       {"HGETALL", "HGETALL key"},
                                                                       {"ZRANGE", "ZRANGE key [start stop]"},
                                                                       {"SMEMBERS", "SMEMBERS key"}};
    if (a.empty()) return redisFailure(start, kUsage.at(name));
    // LRANGE and HGETALL replace the request's Limit with the fixed one, while ZRANGE and SMEMBERS
    // keep it. The caller's context is passed on, not the one made for a single command.
    return keyView(ctx, svc, req, start, a[0], name == "LRANGE" || name == "HGETALL");
  }
  // LDELETEINDEX is not a Redis command, so it must be caught before the fallback below would send
  // it to the server.
  if (name == "LDELETEINDEX") return lDeleteIndex(x, c, start, a);

  // Every other command is sent with its name in upper case and its arguments unchanged, leaving
  // their check to the server.
  auto r = c.Do(x, withArgs(name, a));
  if (!r.ok()) return redisErr(start, r.status());
  // A nil reply becomes one row with the text "(nil)", so the user sees an answer and not an empty
  // table.
  if (r.value().is_null()) {
    db::ExecResult res;
    setColumns(&res, {"result"});
    res.Rows->rows.push_back({Value("(nil)")});
    res.RowCount = 1;
    res.TimeMs = sinceMs(start);
    return res;
  }
  if (r.value().is_error()) return redisErr(start, Status::Unavailable(r.value().str));
  return formatRedisReply(start, r.value());
}

}  // namespace kelvra::redis
