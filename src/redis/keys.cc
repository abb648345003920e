/*
 * Walks a Redis keyspace with SCAN in two ways that share scanOnce: resumable pages for a key
 * browser, and a one-shot collection up to a limit. ListRedisKeys opens a client, builds the node
 * list, starts from zero or from the request's token, lets scanKeyPage advance the position, then
 * reads types and TTLs in one pipeline. These functions keep nothing between pages: the walk's
 * state travels in the token, accepted only while pattern, database and node list match the new
 * request. scanAll hands out no position and starts at cursor 0 on each call.
 */
#include "redis/keys.h"

#include <algorithm>
#include <charconv>

#include "core/base64.h"
#include "core/mutex.h"
#include "core/strings.h"
#include "redis/open.h"
#include "redis/reply.h"

namespace kelvra::redis {
namespace {

constexpr std::string_view kTokenInvalid = "搜索位置已失效，请重新搜索";
constexpr size_t kMaxTokenBytes = 4096;
constexpr int kPageScanCalls = 20;
constexpr size_t kPageKeys = 500;
constexpr const char* kPageCount = "200";

struct ScanPage {
  // In a reply, 0 means the node's walk is complete; another value must go into the next SCAN to
  // that same node.
  uint64_t cursor = 0;
  std::vector<std::string> keys;
};

// A server error becomes Unavailable, while a reply that is not a pair of cursor and key list
// becomes Internal.
Result<ScanPage> scanOnce(Context& ctx, Client& c, uint64_t cursor, const std::string& pattern,
                          const std::string& count) {
  KELVRA_ASSIGN_OR_RETURN(Reply r, c.Do(ctx, Command{"SCAN", std::to_string(cursor), "MATCH", pattern, "COUNT", count}));
  if (r.is_error()) return Status::Unavailable(r.str);
  if (!r.is_list() || r.elems.size() != 2 || !r.elems[1].is_list()) {
    return Status::Internal("redis: unexpected SCAN reply");
  }
  ScanPage p;
  const std::string& cs = r.elems[0].str;
  // The cursor is a full unsigned 64-bit number sent as text. The whole text must parse, because
  // continuing from a partly read cursor would resume at the wrong place.
  auto [ptr, ec] = std::from_chars(cs.data(), cs.data() + cs.size(), p.cursor);
  if (ec != std::errc() || ptr != cs.data() + cs.size()) return Status::Internal("redis: bad SCAN cursor " + cs);
  p.keys.reserve(r.elems[1].elems.size());
  for (auto& k : r.elems[1].elems) p.keys.push_back(std::move(k.str));
  return p;
}

bool hasWildcard(const std::string& s) { return s.find_first_of("*?[") != std::string::npos; }

}  // namespace

std::string encodeKeyToken(const keyScanPosition& pos) { return EncodeBase64(json::Encode(pos), Base64Alphabet::kURL); }

bool decodeKeyToken(const std::string& token, keyScanPosition* pos) {
  std::string raw;
  // The size limit applies to the decoded JSON, before it is parsed.
  if (!DecodeBase64(token, Base64Alphabet::kURL, &raw) || raw.size() > kMaxTokenBytes) return false;
  return json::BindWhole(raw, pos).ok();
}

std::string redisBrowsePattern(const std::string& text) {
  if (text == "*" || hasWildcard(text)) return text;
  return "*" + text + "*";
}

Result<std::vector<scanClient>> keyScanClients(Context& ctx, const std::shared_ptr<Client>& client) {
  if (client->mode() != Mode::kCluster) return std::vector<scanClient>{{"single", client}};
  KELVRA_ASSIGN_OR_RETURN(auto masters, client->Masters(ctx));
  std::vector<scanClient> out;
  for (auto& [addr, c] : masters) out.push_back({addr, c});
  // A position refers to its node by index, so the order must be the same on the next request.
  // Sorting gives that whatever order the masters arrive in.
  std::sort(out.begin(), out.end(), [](const scanClient& a, const scanClient& b) { return a.addr < b.addr; });
  return out;
}

Result<std::pair<std::vector<std::string>, keyScanPosition>> scanKeyPage(Context& ctx,
                                                                        const std::vector<scanClient>& nodes,
                                                                        keyScanPosition pos) {
  std::vector<std::string> keys;
  int calls = 0;
  // The call limit bounds a page when few keys match, so a page may hold no keys and still have a
  // successor. The key limit is tested between calls: with 499 keys held, one more SCAN runs and
  // its whole batch is kept, since the cursor has already moved past those keys.
  while (pos.Index < static_cast<int64_t>(nodes.size()) && calls < kPageScanCalls && keys.size() < kPageKeys) {
    ++calls;
    KELVRA_ASSIGN_OR_RETURN(ScanPage p, scanOnce(ctx, *nodes[static_cast<size_t>(pos.Index)].client, pos.Cursor,
                                                 pos.Pattern, kPageCount));
    keys.insert(keys.end(), std::make_move_iterator(p.keys.begin()), std::make_move_iterator(p.keys.end()));
    if (p.cursor == 0) {
      // This node is finished, so the next one starts at cursor 0; cursors mean nothing on another
      // node. An index equal to the node count marks the end of the walk.
      ++pos.Index;
      pos.Cursor = 0;
    } else {
      pos.Cursor = p.cursor;
    }
  }
  return std::make_pair(std::move(keys), std::move(pos));
}

Result<ScanAllResult> scanAll(Context& ctx, Client& client, const std::string& pattern, int64_t count,
                              int64_t limit) {
  ScanAllResult res;
  const std::string cnt = std::to_string(count);
  // A negative limit counts as 0, which yields no keys.
  const size_t lim = static_cast<size_t>(std::max<int64_t>(limit, 0));
  // Walks one node's keys from the start until the walk ends or `lim` keys
  // are held.
  auto walk = [&](Context& c, Client& node) -> Status {
    uint64_t cursor = 0;
    do {
      KELVRA_ASSIGN_OR_RETURN(ScanPage p, scanOnce(c, node, cursor, pattern, cnt));
      res.keys.insert(res.keys.end(), p.keys.begin(), p.keys.end());
      cursor = p.cursor;
      if (res.keys.size() >= lim) {
        res.truncated = true;
        break;
      }
    } while (cursor != 0);
    return Status();
  };
  if (client.mode() == Mode::kCluster) {
    // One walk at a time holds the lock for its whole run, so the shared list
    // and flag need no finer locking and walks never interleave.
    Mutex walk_mu;
    Status st = client.ForEachMaster(ctx, [&](Context& c, const std::string&, Client& node) -> Status {
      MutexLock l(&walk_mu);
      // Once earlier masters have filled the limit, the remaining ones are skipped without a SCAN.
      if (res.keys.size() >= lim) {
        res.truncated = true;
        return Status();
      }
      return walk(c, node);
    });
    if (!st.ok()) return st;
    std::sort(res.keys.begin(), res.keys.end());
  } else {
    KELVRA_RETURN_IF_ERROR(walk(ctx, client));
  }
  // A batch can overshoot: with a limit of 1000 and 950 keys held, a reply of 100 makes 1050, cut
  // here to 1000. In a cluster the sort came first, so the names that sort last are dropped.
  if (res.keys.size() > lim) res.keys.resize(lim);
  return res;
}

RedisKeysResult ListRedisKeys(Context& ctx, db::Service& svc, const db::ConnReq& req) {
  const auto start = Clock::now();
  RedisKeysResult res;
  // Drops any partial page and its token, so a failure carries no keys to show and no position to
  // resume from.
  auto fail = [&res, start](const Status& st) {
    res.Keys.clear();
    res.NextCursor.clear();
    res.Truncated = false;
    res.Error = redisErrMsg(st);
    res.TimeMs = sinceMs(start);
    return res;
  };
  auto handle = redisClientFor(ctx, svc, req);
  if (!handle.ok()) return fail(handle.status());
  ClientHandle& h = handle.value();
  auto pctx = reqCtxRedis(ctx, kKeyPageLimit);
  Context& c = *pctx;
  // Cancels the child context on each return path. Declared after the handle, it is destroyed
  // first, so the cancellation comes before a one-off client closes.
  struct EndCtx {
    std::shared_ptr<Context> ctx;
    ~EndCtx() { ctx->Cancel(); }
  } end{pctx};

  std::string_view trimmed = TrimSpace(req.Pattern);
  const std::string text = trimmed.empty() ? std::string(1, '*') : std::string(trimmed);
  std::string pattern = text;
  std::optional<RedisKeyInfo> exact;
  // Plain text may be a complete key name, so it is looked up directly; the bounded scan might
  // reach that key only pages later. A failed lookup just means no exact hit.
  if (text != "*" && !hasWildcard(text)) {
    auto t = h->Do(c, Command{"TYPE", text});
    if (t.ok() && !t.value().is_error() && t.value().str != "none") {
      auto ttl = h->Do(c, Command{"TTL", text});
      exact = RedisKeyInfo{text, t.value().str, ttlSeconds(ttl), true};
      res.ExactHit = true;
    }
    pattern = redisBrowsePattern(text);
  }

  auto nodes = keyScanClients(c, h.get());
  if (!nodes.ok()) return fail(nodes.status());
  keyScanPosition pos;
  pos.Pattern = pattern;
  pos.DB = req.Database;
  for (const auto& n : nodes.value()) pos.Nodes.push_back(n.addr);
  if (!req.KeyCursor.empty()) {
    // The copy is overwritten by the token and compared with what this request would build. After
    // the checks only Index and Cursor can differ from a fresh position. Index must be below the
    // node count, as a finished walk gets no token.
    keyScanPosition tok = pos;
    bool valid = decodeKeyToken(req.KeyCursor, &tok) && tok.Pattern == pos.Pattern && tok.DB == pos.DB &&
                 tok.Nodes == pos.Nodes && tok.Index >= 0 &&
                 tok.Index < static_cast<int64_t>(pos.Nodes.size());
    if (!valid) return fail(Status::InvalidArgument(std::string(kTokenInvalid)));
    pos = std::move(tok);
  }

  auto page = scanKeyPage(c, nodes.value(), pos);
  if (!page.ok()) return fail(page.status());
  auto& [keys, next] = page.value();
  if (next.Index < static_cast<int64_t>(next.Nodes.size())) {
    res.Truncated = true;
    res.NextCursor = encodeKeyToken(next);
  }
  std::sort(keys.begin(), keys.end());
  if (req.KeyCursor.empty() && exact) {
    // The exact key also matches the widened pattern, so it is removed from the scanned keys and
    // placed first instead of being listed twice.
    keys.erase(std::remove(keys.begin(), keys.end(), exact->Name), keys.end());
    res.Keys.push_back(*exact);
  }
  std::vector<Command> cmds;
  cmds.reserve(keys.size() * 2);
  for (const auto& k : keys) {
    // Two commands per key, in key order: the replies for key 3 are at 6 and 7.
    cmds.push_back(Command{"TYPE", k});
    cmds.push_back(Command{"TTL", k});
  }
  auto replies = h->Pipeline(c, cmds);
  for (size_t i = 0; i < keys.size(); ++i) {
    RedisKeyInfo info;
    info.Name = keys[i];
    const auto& t = replies[2 * i];
    // A key can expire between the SCAN and this query; the server then answers "none" and a TTL
    // of -2. A failed TYPE is shown the same way, without failing the page.
    info.Type = (t.ok() && !t.value().is_error()) ? t.value().str : "none";
    info.TTL = ttlSeconds(replies[2 * i + 1]);
    res.Keys.push_back(std::move(info));
  }
  res.TimeMs = sinceMs(start);
  return res;
}

}  // namespace kelvra::redis
