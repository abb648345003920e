#pragma once

// The key browser: pages of keys with their types and TTLs, resumable across
// requests (and cluster masters) through an opaque token, and the bounded
// SCAN walk shared by the console and the deletion by pattern.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "core/result.h"
#include "db/types.h"
#include "redis/client.h"

namespace kelvra::db {
struct Service;
}

namespace kelvra::redis {

struct RedisKeyInfo {
  std::string Name;
  std::string Type;
  int64_t TTL = 0;
  bool Exact = false;

  template <typename V>
  static void describe(V& v) {
    v.field("name", &RedisKeyInfo::Name);
    v.field("type", &RedisKeyInfo::Type);
    v.field("ttl", &RedisKeyInfo::TTL);
    v.field("exact", &RedisKeyInfo::Exact, json::Omit::kEmpty);
  }
};

struct RedisKeysResult {
  std::vector<RedisKeyInfo> Keys;
  std::string NextCursor;
  bool ExactHit = false;
  bool Truncated = false;
  int64_t TimeMs = 0;
  std::string Error;

  template <typename V>
  static void describe(V& v) {
    v.field("keys", &RedisKeysResult::Keys);
    v.field("nextCursor", &RedisKeysResult::NextCursor, json::Omit::kEmpty);
    v.field("exactHit", &RedisKeysResult::ExactHit, json::Omit::kEmpty);
    v.field("truncated", &RedisKeysResult::Truncated, json::Omit::kEmpty);
    v.field("timeMs", &RedisKeysResult::TimeMs);
    v.field("error", &RedisKeysResult::Error, json::Omit::kEmpty);
  }
};

// Where a key-browser walk stands: carried in the token between pages.
struct keyScanPosition {
  std::string Pattern;
  std::string DB;
  std::vector<std::string> Nodes;
  int64_t Index = 0;
  uint64_t Cursor = 0;

  template <typename V>
  static void describe(V& v) {
    v.field("p", &keyScanPosition::Pattern);
    v.field("d", &keyScanPosition::DB);
    v.field("n", &keyScanPosition::Nodes);
    v.field("i", &keyScanPosition::Index);
    v.field("c", &keyScanPosition::Cursor);
  }
};

// A node SCAN is sent to: the client itself, or one cluster master.
struct scanClient {
  std::string addr;  // "single" for a standalone or sentinel client
  std::shared_ptr<Client> client;
};

// One page of the key browser.
RedisKeysResult ListRedisKeys(Context& ctx, db::Service& svc, const db::ConnReq& req);

// The text itself when it is "*" or holds * ? [, else "*text*".
std::string redisBrowsePattern(const std::string& text);
// The nodes to walk (cluster masters sorted by address; otherwise the client).
Result<std::vector<scanClient>> keyScanClients(Context& ctx, const std::shared_ptr<Client>& client);
// Up to 20 SCAN calls of COUNT 200 from the position, stopping once 500 keys
// are held; returns the keys and the advanced position.
Result<std::pair<std::vector<std::string>, keyScanPosition>> scanKeyPage(Context& ctx,
                                                                        const std::vector<scanClient>& nodes,
                                                                        keyScanPosition pos);

struct ScanAllResult {
  std::vector<std::string> keys;
  bool truncated = false;
};
// Every key matching `pattern` (all masters of a cluster, sorted then), at
// most `limit`; truncated when the limit stopped the walk.
Result<ScanAllResult> scanAll(Context& ctx, Client& client, const std::string& pattern, int64_t count,
                              int64_t limit);

// The token of a position (JSON, URL-safe Base64 without padding) and back.
std::string encodeKeyToken(const keyScanPosition& pos);
bool decodeKeyToken(const std::string& token, keyScanPosition* pos);

}  // namespace kelvra::redis
