#include "server/handlers_redis.h"

#include <string>

#include "core/json.h"
#include "db/service.h"
#include "redis/key_detail.h"
#include "redis/keys.h"
#include "server/bind.h"

namespace kelvra::server {
namespace {

constexpr std::string_view kOnlyRedis = "仅 Redis 可用";

// A Redis view route: the body bound with session resolution, a driver other
// than Redis refused (400 in the route's error shape), then the view, whose
// answer is 200 when `ok` says so and 400 otherwise.
template <typename R>
Handler redisRoute(const Services& s, Value error_extra, R (*view)(Context&, db::Service&, const db::ConnReq&),
                   bool (*ok)(const R&)) {
  ConnRoute route;
  route.error_extra = error_extra;
  db::Service* svc = s.db;
  return ConnHandler(s, std::move(route),
                     [svc, view, ok, extra = std::move(error_extra)](Context& ctx, db::ConnReq& in, ResponseWriter& w) {
                       if (db::driverKey(in.Driver) != "redis") return WriteFailure(w, 400, kOnlyRedis, extra);
                       R res = view(ctx, *svc, in);
                       WriteJSON(w, ok(res) ? 200 : 400, json::Encode(res));
                     });
}

template <typename R>
bool noError(const R& r) {
  return r.Error.empty();
}

// A view whose type is known (a missing key included) is an answer, not a failure.
bool typedOrNoError(const redis::RedisKeyValue& r) { return r.Error.empty() || !r.Type.empty(); }

Value deletedNone() {
  Value v{Value::Object{}};
  v.set("deleted", 0);
  return v;
}

}  // namespace

void RegisterRedisRoutes(Router& r, const Services& s) {
  if (s.db == nullptr) return;
  const Value none{Value::Object{}};
  r.POST("/api/db/redis/keys", redisRoute(s, none, &redis::ListRedisKeys, &noError<redis::RedisKeysResult>));
  r.POST("/api/db/redis/key", redisRoute(s, none, &redis::GetRedisKey, &typedOrNoError));
  r.POST("/api/db/redis/key/delete", redisRoute(s, none, &redis::DeleteRedisKey, &noError<db::ExecResult>));
  r.POST("/api/db/redis/del-pattern",
         redisRoute(s, deletedNone(), &redis::DeleteRedisPattern, &noError<redis::RedisDelPatternResult>));
}

}  // namespace kelvra::server
