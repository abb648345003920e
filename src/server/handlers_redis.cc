#include "server/handlers_redis.h"

#include <memory>
#include <string>

#include "core/json.h"
#include "core/strings.h"
#include "db/service.h"
#include "redis/key_detail.h"
#include "redis/keys.h"
#include "server/bind.h"

namespace kelvra::server {
namespace {

constexpr std::string_view kOnlyRedis = "仅 Redis 可用";

std::shared_ptr<Context> requestContext(const Request& req) {
  return req.ctx ? req.ctx : Context::Background();
}

// Binds the body with session resolution and checks the driver; on failure
// answers 400 and returns false. `deleted` adds "deleted": 0 to that answer.
bool bindRedis(Request& req, ResponseWriter& w, const Services& s, bool deleted, db::ConnReq* out) {
  Status st = bindConn(req, true, s, out);
  if (st.ok() && db::driverKey(out->Driver) != "redis") st = Status::InvalidArgument(std::string(kOnlyRedis));
  if (st.ok()) return true;
  Value v{Value::Object{}};
  v.set("error", ClipMessage(st.message()));
  if (deleted) v.set("deleted", 0);
  WriteValue(w, 400, v);
  return false;
}

}  // namespace

void RegisterRedisRoutes(Router& r, const Services& s) {
  db::Service* svc = s.db;
  if (!svc) return;
  const Services* services = &s;

  r.POST("/api/db/redis/keys", [svc, services](Request& req, ResponseWriter& w) {
    db::ConnReq in;
    if (!bindRedis(req, w, *services, false, &in)) return;
    auto ctx = requestContext(req);
    redis::RedisKeysResult res = redis::ListRedisKeys(*ctx, *svc, in);
    WriteJSON(w, res.Error.empty() ? 200 : 400, json::Encode(res));
  });

  r.POST("/api/db/redis/key", [svc, services](Request& req, ResponseWriter& w) {
    db::ConnReq in;
    if (!bindRedis(req, w, *services, false, &in)) return;
    auto ctx = requestContext(req);
    redis::RedisKeyValue res = redis::GetRedisKey(*ctx, *svc, in);
    // A view whose type is known (a missing key included) is an answer, not a failure.
    WriteJSON(w, res.Error.empty() || !res.Type.empty() ? 200 : 400, json::Encode(res));
  });

  r.POST("/api/db/redis/key/delete", [svc, services](Request& req, ResponseWriter& w) {
    db::ConnReq in;
    if (!bindRedis(req, w, *services, false, &in)) return;
    auto ctx = requestContext(req);
    db::ExecResult res = redis::DeleteRedisKey(*ctx, *svc, in);
    WriteJSON(w, res.Error.empty() ? 200 : 400, json::Encode(res));
  });

  r.POST("/api/db/redis/del-pattern", [svc, services](Request& req, ResponseWriter& w) {
    db::ConnReq in;
    if (!bindRedis(req, w, *services, true, &in)) return;
    auto ctx = requestContext(req);
    redis::RedisDelPatternResult res = redis::DeleteRedisPattern(*ctx, *svc, in);
    WriteJSON(w, res.Error.empty() ? 200 : 400, json::Encode(res));
  });
}

}  // namespace kelvra::server
