// The Redis workbench through the running binary: a session on a real
// redis-server, the console through the exec endpoint, the catalog, and the
// four key-browser endpoints with their status codes.

#include <gtest/gtest.h>

#include <string>

#include "testing/http_client.h"
#include "testing/kelvra_server.h"
#include "testing/process.h"
#include "testing/redis_server.h"

namespace kelvra::testing {
namespace {

class RedisHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Unavailable why;
    redis_ = RedisServer::Start(&why).release();
    if (redis_ == nullptr) {
      down_ = new Unavailable(why);
      return;
    }
    srv_ = new KelvraServer();
    if (!srv_->Start()) down_ = new Unavailable{"kelvra did not start: " + srv_->error()};
  }
  static void TearDownTestSuite() {
    delete srv_;
    delete redis_;
    srv_ = nullptr;
    redis_ = nullptr;
  }
  void SetUp() override {
    if (down_ != nullptr) KELVRA_SKIP_OR_FAIL(*down_);
  }
  std::string conn() const {
    return R"("driver":"redis","host":"127.0.0.1","password":"rootpw","port":)" + std::to_string(redis_->port());
  }
  static RedisServer* redis_;
  static KelvraServer* srv_;
  static Unavailable* down_;
};
RedisServer* RedisHttp::redis_ = nullptr;
KelvraServer* RedisHttp::srv_ = nullptr;
Unavailable* RedisHttp::down_ = nullptr;

TEST_F(RedisHttp, SessionConsoleCatalogAndKeyEndpoints) {
  HttpClient c(srv_->port());
  auto open = c.Post("/api/db/open", "{" + conn() + R"(,"database":"3"})");
  ASSERT_EQ(open.status, 200) << open.body;
  std::string sid = JsonString(open.body, "sessionId");
  ASSERT_FALSE(sid.empty());
  auto with = [&sid](const std::string& rest) { return R"({"sessionId":")" + sid + "\"," + rest + "}"; };

  auto set = c.Post("/api/db/exec", with(R"("database":"3","sql":"HSET h f2 v2 f1 v1")"));
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.body.find(R"("rows":[{"affected_rows":2}])") != std::string::npos, true) << set.body;
  EXPECT_EQ(redis_->Cli("-n 3 hget h f1"), "v1");
  auto danger = c.Post("/api/db/exec", with(R"("database":"3","sql":"flushdb")"));
  EXPECT_NE(danger.body.find(R"("error":"检测到危险命令: FLUSHDB")"), std::string::npos) << danger.body;
  EXPECT_NE(danger.body.find(R"("needConfirm":true)"), std::string::npos);

  auto dbs = c.Post("/api/db/databases", with(R"("database":"3")"));
  EXPECT_EQ(dbs.status, 200);
  EXPECT_NE(dbs.body.find(R"("15"])"), std::string::npos) << dbs.body;
  auto cols = c.Post("/api/db/columns", with(R"("database":"3","table":"h")"));
  EXPECT_NE(cols.body.find(R"({"name":"h","type":"hash","nullable":false,"comment":"ttl=-1s"})"), std::string::npos)
      << cols.body;

  auto keys = c.Post("/api/db/redis/keys", with(R"("database":"3","pattern":"h")"));
  EXPECT_EQ(keys.status, 200);
  EXPECT_NE(keys.body.find(R"("keys":[{"name":"h","type":"hash","ttl":-1,"exact":true}],"exactHit":true)"),
            std::string::npos)
      << keys.body;
  auto bad_token = c.Post("/api/db/redis/keys", with(R"("database":"3","keyCursor":"x")"));
  EXPECT_EQ(bad_token.status, 400);
  EXPECT_NE(bad_token.body.find("搜索位置已失效，请重新搜索"), std::string::npos);

  auto view = c.Post("/api/db/redis/key", with(R"("database":"3","key":"h")"));
  EXPECT_EQ(view.status, 200);
  EXPECT_NE(view.body.find(R"("rows":[{"field":"f1","value":"v1"},{"field":"f2","value":"v2"}],"rowCount":2)"),
            std::string::npos)
      << view.body;
  auto missing = c.Post("/api/db/redis/key", with(R"("database":"3","key":"nope")"));
  EXPECT_EQ(missing.status, 200);  // a known type ("none") is an answer
  EXPECT_NE(missing.body.find(R"("type":"none")"), std::string::npos);
  EXPECT_NE(missing.body.find(R"("error":"key 不存在")"), std::string::npos);
  auto nokey = c.Post("/api/db/redis/key", with(R"("database":"3")"));
  EXPECT_EQ(nokey.status, 400);

  auto del = c.Post("/api/db/redis/key/delete", with(R"("database":"3","key":"h")"));
  EXPECT_EQ(del.status, 200);
  EXPECT_NE(del.body.find(R"({"affected_rows":1})"), std::string::npos) << del.body;
  auto all = c.Post("/api/db/redis/del-pattern", with(R"("database":"3","pattern":" * ")"));
  EXPECT_EQ(all.status, 400);
  EXPECT_NE(all.body.find("拒绝全库模式删除（*），请指定目录前缀"), std::string::npos);
  c.Post("/api/db/close", with(R"("x":1)"));
}

TEST_F(RedisHttp, NonRedisAndUnboundBodiesAreRefused) {
  HttpClient c(srv_->port());
  for (const char* path : {"/api/db/redis/keys", "/api/db/redis/key", "/api/db/redis/key/delete"}) {
    auto r = c.Post(path, R"({"driver":"mysql","host":"127.0.0.1"})");
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.body, R"({"error":"仅 Redis 可用"})") << path;
  }
  auto r = c.Post("/api/db/redis/del-pattern", R"({"driver":"mysql"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"deleted":0,"error":"仅 Redis 可用"})");
  auto unbound = c.Post("/api/db/redis/del-pattern", R"({"port":"x"})");
  EXPECT_EQ(unbound.status, 400);
  EXPECT_NE(unbound.body.find(R"("deleted":0)"), std::string::npos) << unbound.body;
}

}  // namespace
}  // namespace kelvra::testing
