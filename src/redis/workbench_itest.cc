// The Redis workbench against real servers: a standalone server with ACL
// users, a password and a TLS port; a three-master cluster; a sentinel with
// its master.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/json.h"
#include "core/strings.h"
#include "db/ops.h"
#include "db/service.h"
#include "redis/client.h"
#include "redis/command.h"
#include "redis/key_detail.h"
#include "redis/keys.h"
#include "redis/open.h"
#include "redis/reply.h"
#include "redis/store.h"
#include "testing/assert_ok.h"
#include "testing/certs.h"
#include "testing/redis_server.h"

namespace kelvra::redis {
namespace {

using testing::RedisCluster;
using testing::RedisSentinel;
using testing::RedisServer;
using testing::Unavailable;

// Encodes the rows as one JSON string, so a single comparison covers column names, column order,
// row order and value types: the number 1 and the string "1" differ.
std::string rowsJSON(const db::ExecResult& r) { return json::Encode(r.Rows); }

// One server serves the whole suite, and the tests keep out of each other's way by using different
// database indexes. Server-wide state, such as the command statistics and the client list, is
// still shared, so the tests must not run at the same time against one server.
class RedisStandalone : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Unavailable why;
    // The suite owns the server through a raw static pointer, which TearDownTestSuite deletes. A
    // failed start leaves it null and stores the reason, so SetUp may dereference why_ whenever
    // server_ is null.
    server_ = RedisServer::Start(&why, /*tls=*/true).release();
    if (server_ == nullptr) why_ = new Unavailable(why);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (server_ == nullptr) KELVRA_SKIP_OR_FAIL(*why_);
    // gtest builds a new fixture object for each test, so svc_ starts out new and needs its store
    // added every time.
    svc_.stores.Add(std::make_unique<RedisStore>(&svc_));
  }

  // Logs in with a password and no user name. Tests change single fields of the returned copy to
  // reach another user, port or TLS mode.
  db::ConnReq req(const std::string& db = "0") const {
    db::ConnReq r;
    r.Driver = "redis";
    r.Host = "127.0.0.1";
    r.Port = server_->port();
    r.Password = "rootpw";
    r.Database = db;
    return r;
  }
  // Takes the request by value: the SQL and the confirmation flag are set on a copy, so callers
  // can reuse one request for many statements and a confirmation never carries over to the next
  // call.
  db::ExecResult exec(const std::string& sql, db::ConnReq r, bool confirm = false) {
    r.SQL = sql;
    r.ConfirmDanger = confirm;
    return execRedis(*ctx_, svc_, r);
  }

  static RedisServer* server_;
  static Unavailable* why_;
  db::Service svc_;
  std::shared_ptr<Context> ctx_ = Context::Background();
};
RedisServer* RedisStandalone::server_ = nullptr;
Unavailable* RedisStandalone::why_ = nullptr;

// Writes as kuser into database 3, then reads back through the command-line client in both 3 and
// 0. The second read shows that the key did not land in the default database.
TEST_F(RedisStandalone, LoginsAndDatabaseSelection) {
  db::ConnReq r = req("3");
  r.User = "kuser";
  r.Password = "kpass";
  ASSERT_EQ(exec("SET login:k v3", r).Error, "");
  EXPECT_EQ(server_->Cli("-n 3 get login:k"), "v3");
  EXPECT_EQ(server_->Cli("-n 0 exists login:k"), "0");
  // kuser may not flush: the server's ACL refusal reaches the user.
  EXPECT_NE(exec("FLUSHDB", r, true).Error.find("NOPERM"), std::string::npos);

  db::ConnReq bad = req();
  bad.Password = "nope";
  EXPECT_NE(exec("PING", bad).Error.find("WRONGPASS"), std::string::npos);
  // An empty password must lead to NOAUTH, not WRONGPASS: the server was asked to run a command
  // without a login, rather than given a bad one.
  db::ConnReq none = req();
  none.Password.clear();
  EXPECT_NE(exec("PING", none).Error.find("NOAUTH"), std::string::npos);
  // Index 99 lies beyond the server's 16 databases, and its own error text must come back
  // unchanged.
  db::ConnReq range = req("99");
  EXPECT_EQ(exec("PING", range).Error, "ERR DB index is out of range");
  EXPECT_OK(testRedis(req()));
}

// The steps run in order in database 1 and build on the keys left by earlier ones, so moving or
// inserting a step can change later results. For example, INCRBY n 10 gives 11 only because INCR n
// ran just before it.
TEST_F(RedisStandalone, ConsoleCommands) {
  db::ConnReq r = req("1");
  // Starting empty matters because the table expects exact replies, such as 1 from the first INCR.
  ASSERT_EQ(exec("FLUSHDB", r, true).Error, "");
  const struct {
    const char* sql;
    const char* rows;   // nullptr: not checked
    const char* error;  // "" for success
  } kSteps[] = {
      {"   ", nullptr, "empty sql"},
      {"\"\"", nullptr, "empty command"},
      {"flushall", nullptr, "检测到危险命令: FLUSHALL"},
      {"keys *", nullptr, "检测到危险命令: KEYS"},
      {"SET \"a b\" 'c d'", R"js([{"affected_rows":1}])js", ""},
      {"get \"a b\"", R"js([{"key":"a b","value":"c d"}])js", ""},
      {"SET k a\\ b", R"js([{"affected_rows":1}])js", ""},
      {"GET k", R"js([{"key":"k","value":"a b"}])js", ""},
      {"GET missing", "[]", ""},
      {"MGET k missing", R"js([{"key":"k","value":"a b"},{"key":"missing","value":null}])js", ""},
      {"SET k v ex 0", nullptr, "SET key value EX seconds(秒数需为正整数)"},
      {"SET k v EX 5 NX", nullptr, "SET key value [EX seconds | KEEPTTL]"},
      {"SET k v PX 5", nullptr, "SET key value [EX seconds | KEEPTTL]"},
      {"SET t v EX 500", R"js([{"affected_rows":1}])js", ""},
      {"SET t w keepttl", R"js([{"affected_rows":1}])js", ""},
      {"TTL k", R"js([{"key":"k","ttl_sec":-1}])js", ""},
      {"TTL nokey", R"js([{"key":"nokey","ttl_sec":-2}])js", ""},
      {"TYPE k", R"js([{"key":"k","type":"string"}])js", ""},
      {"INCR", nullptr, "INCR key"},
      {"rpush", nullptr, "RPUSH key value [value...]"},
      {"INCR n", R"js([{"value":1}])js", ""},
      {"INCRBY n 10", R"js([{"result":11}])js", ""},
      {"EXPIRE n x", nullptr, "EXPIRE key seconds(秒数需为整数)"},
      {"EXPIRE n 100", R"js([{"affected_rows":1}])js", ""},
      {"PERSIST n", R"js([{"affected_rows":1}])js", ""},
      {"ZADD z one a", nullptr, "ZADD score 需为数字: one"},
      {"ZADD z 1 a 2.5 b", R"js([{"affected_rows":2}])js", ""},
      {"HSET h f1 v1 f2", nullptr, "HSET key field value [field value...]"},
      {"HSET h f2 v2 f1 v1", R"js([{"affected_rows":2}])js", ""},
      {"RPUSH l a b x c", R"js([{"affected_rows":4}])js", ""},
      {"LSET l one v", nullptr, "LSET key index value(index 需为整数)"},
      {"LDELETEINDEX l -1 x", nullptr, "LDELETEINDEX index 需为非负整数"},
      {"LDELETEINDEX l 2", nullptr, "LDELETEINDEX key index expectedValue"},
      {"LDELETEINDEX l 1 x", nullptr, "列表已变化，请刷新后重试"},
      {"LDELETEINDEX l 2 x", R"js([{"affected_rows":1}])js", ""},
      {"LDELETEINDEX l 2 c", R"js([{"affected_rows":1}])js", ""},  // now by digest
      {"LRANGE l 0 -1", R"js([{"index":0,"value":"a"},{"index":1,"value":"b"}])js", ""},
      {"HGETALL h", R"js([{"field":"f1","value":"v1"},{"field":"f2","value":"v2"}])js", ""},
      {"ZRANGE z", R"js([{"member":"a","score":1},{"member":"b","score":2.5}])js", ""},
      {"DEL k nokey", R"js([{"affected_rows":1}])js", ""},
      {"PING", R"js([{"result":"PONG"}])js", ""},
      {"lpop nokey", R"js([{"result":"(nil)"}])js", ""},
      {"HINCRBY k", nullptr, "ERR wrong number of arguments for 'hincrby' command"},
      {"GET h", nullptr, "WRONGTYPE Operation against a key holding the wrong kind of value"},
      {"CONFIG GET maxmemory-policy", nullptr, "检测到危险命令: CONFIG"},
  };
  for (const auto& s : kSteps) {
    db::ExecResult res = exec(s.sql, r);
    EXPECT_EQ(res.Error, s.error) << s.sql;
    if (s.rows != nullptr) {
      EXPECT_EQ(rowsJSON(res), s.rows) << s.sql;
    }
    // NeedConfirm must be true exactly when the error begins with the dangerous-command text.
    // "flushall" needs it set, while a usage error such as the one for a bare INCR needs it clear.
    EXPECT_EQ(res.NeedConfirm, std::string(s.error).rfind("检测到危险命令", 0) == 0) << s.sql;
  }
  // The list began as a, b, x, c. The attempt at index 1 was refused because b was there, not x;
  // then x went from index 2, and c, which had moved into index 2, went next.
  EXPECT_EQ(server_->Cli("-n 1 lrange l 0 -1"), "a\nb");
  EXPECT_EQ(server_->Cli("-n 1 get t"), "w");
  EXPECT_GT(std::stoi(server_->Cli("-n 1 ttl t")), 400);  // KEEPTTL kept the expiry

  // The table saw this same command refused for lack of confirmation; with the flag set it runs,
  // and the map reply is flattened into one text result.
  EXPECT_EQ(rowsJSON(exec("CONFIG GET maxmemory-policy", r, true)),
            R"js([{"result":"map[maxmemory-policy:noeviction]"}])js");
  // CLIENT LIST passes without confirmation. Its text changes from run to run, so only the column
  // name is compared.
  db::ExecResult cl = exec("client list", r);
  ASSERT_EQ(cl.Error, "");
  EXPECT_EQ(cl.Columns, std::vector<std::string>{"result"});
  // The reply reports 1 for success, not the number of keys removed: the database still held
  // several keys here.
  EXPECT_EQ(rowsJSON(exec("flushdb", r, true)), R"js([{"affected_rows":1}])js");
}

// The keep-TTL script stands in for SET KEEPTTL on servers without it: it
// must keep the remaining expiry and refuse keys that are not strings.
TEST_F(RedisStandalone, KeepTTLScript) {
  // Runs the script straight through a client, so it is exercised whichever way the console would
  // handle KEEPTTL on this server.
  auto c = openRedis(req("11"));
  ASSERT_OK(c);
  server_->Cli("-n 11 set s old ex 500");
  server_->Cli("-n 11 rpush l a");
  auto ok = c.value()->Eval(*ctx_, redisKeepTTLScript(), {"s"}, {"new"});
  ASSERT_OK(ok);
  EXPECT_EQ(ok.value().str, "OK");
  EXPECT_EQ(server_->Cli("-n 11 get s"), "new");
  // The key had 500 seconds left, so anything above 400 shows that the expiry survived the
  // overwrite while leaving room for a slow run.
  EXPECT_GT(std::stoi(server_->Cli("-n 11 ttl s")), 400);
  // A refusal by the script is an error reply, not a failed call. The result is therefore ok, and
  // the reply inside it has to be checked separately.
  auto refused = c.value()->Eval(*ctx_, redisKeepTTLScript(), {"l"}, {"x"});
  ASSERT_OK(refused);
  EXPECT_TRUE(refused.value().is_error());
  EXPECT_NE(refused.value().str.find("键已变化，请刷新后重试"), std::string::npos);
  auto missing = c.value()->Eval(*ctx_, redisKeepTTLScript(), {"nokey"}, {"x"});
  ASSERT_OK(missing);
  EXPECT_TRUE(missing.value().is_error());
  // A refused write must not create the missing key as a side effect.
  EXPECT_EQ(server_->Cli("-n 11 exists nokey"), "0");
  c.value()->Close();
}

TEST_F(RedisStandalone, KeysAsTablesStopAfterTheReplyReaching500) {
  db::ConnReq r = req("10");
  exec("FLUSHDB", r, true);
  // Seeding inside a server-side script takes one round trip instead of 10000.
  server_->Cli("-n 10 eval \"for i=1,10000 do redis.call('SET','t:'..i,i) end\" 0");
  auto tables = listTablesRedis(*ctx_, svc_, r);
  ASSERT_OK(tables);
  // SCAN decides how many keys each reply holds, so the listing may overshoot 500 by part of a
  // reply. The test pins a range that proves an early stop, not an exact count.
  EXPECT_GE(tables.value().size(), 500u);
  EXPECT_LT(tables.value().size(), 1000u);
}

TEST_F(RedisStandalone, ConsoleScanIsBoundedAndStartsOver) {
  db::ConnReq r = req("2");
  exec("FLUSHDB", r, true);
  server_->Cli("-n 2 eval \"for i=1,800 do redis.call('SET','user:'..i,i) end for i=1,50 do redis.call('SET','other:'..i,i) end\" 0");
  // Neither the typed cursor nor the large COUNT may change the outcome: 800 keys match, 500 rows
  // come back, and Truncated tells that some were left out.
  db::ExecResult s = exec("SCAN 12345 MATCH user:* COUNT 1000", r);
  ASSERT_EQ(s.Error, "");
  EXPECT_EQ(s.RowCount, 500);
  EXPECT_TRUE(s.Truncated);
  // A negative COUNT must not reach the user as an error or cut the result short: all 50 matches
  // arrive, below the row limit, so Truncated stays false.
  db::ExecResult o = exec("SCAN 0 MATCH other:* COUNT -5", r);
  EXPECT_EQ(o.RowCount, 50);
  EXPECT_FALSE(o.Truncated);
}

TEST_F(RedisStandalone, CancellationAndDeadlineEndABlockedCommand) {
  db::ConnReq r = req("4");
  // A timeout of 0 makes BLPOP wait without end, and nothing fills the key, so only the context
  // can finish the call.
  r.SQL = "BLPOP never:filled 0";
  auto ctx = Context::Background();
  // execRedis blocks the test's own thread, so the cancellation has to come from a second one.
  // Waiting for the blocked client first ensures that a running command is interrupted, not one
  // that has yet to start.
  std::thread canceller([&] {
    // Cancel once the server shows the client blocked.
    testing::WaitUntil([&] { return server_->Cli("client list").find("cmd=blpop") != std::string::npos; });
    ctx->Cancel();
  });
  db::ExecResult res = execRedis(*ctx, svc_, r);
  canceller.join();
  EXPECT_EQ(res.Error, "已取消");

  // The same blocked command ends by itself after 200 ms, and the message must tell a deadline
  // apart from a cancellation by the user.
  auto dl = Context::Child(Context::Background(), std::chrono::milliseconds(200));
  res = execRedis(*dl, svc_, r);
  EXPECT_EQ(res.Error, "context deadline exceeded");
}

// Each step changes one setting and keeps the earlier ones, so the order carries meaning. The
// wrong server name is still set when verify-ca succeeds, and the foreign CA is still set when
// skip-verify succeeds.
TEST_F(RedisStandalone, TLSModes) {
  const testing::TestCerts* certs = server_->certs();
  db::ConnReq r = req();
  r.Port = server_->tls_port();
  r.SSLMode = "require";
  r.SSLCA = certs->ca_crt;
  EXPECT_EQ(exec("PING", r).Error, "");
  r.TLSServerName = "wrong.invalid";  // the certificate names localhost and 127.0.0.1
  EXPECT_NE(exec("PING", r).Error, "");
  r.SSLMode = "verify-ca";  // chain only: the name does not matter
  EXPECT_EQ(exec("PING", r).Error, "");
  r.SSLCA = certs->other_ca_crt;
  EXPECT_NE(exec("PING", r).Error.find("certificate verify failed"), std::string::npos);
  r.SSLMode = "skip-verify";
  EXPECT_EQ(exec("PING", r).Error, "");
  // A request without TLS settings must fail on the TLS port rather than switch to TLS unasked.
  db::ConnReq plain = req();
  plain.Port = server_->tls_port();
  EXPECT_NE(exec("PING", plain).Error, "");
}

TEST_F(RedisStandalone, KeyBrowserPagesAndTokens) {
  db::ConnReq r = req("5");
  exec("FLUSHDB", r, true);
  // Creates 1500 keys user:1 to user:1500, the key "user" with an expiry of 100 seconds, and one
  // list, so that the search text "user" is both an exact name and part of many others.
  server_->Cli("-n 5 eval \"for i=1,1500 do redis.call('SET','user:'..i,i) end redis.call('SET','user','x') redis.call('EXPIRE','user',100) redis.call('RPUSH','lst','a')\" 0");
  r.Pattern = "user";
  RedisKeysResult p1 = ListRedisKeys(*ctx_, svc_, r);
  ASSERT_EQ(p1.Error, "");
  ASSERT_FALSE(p1.Keys.empty());
  EXPECT_EQ(p1.Keys[0].Name, "user");
  EXPECT_TRUE(p1.Keys[0].Exact);
  EXPECT_EQ(p1.Keys[0].TTL, 100);
  EXPECT_TRUE(p1.ExactHit);
  EXPECT_TRUE(p1.Truncated);
  ASSERT_FALSE(p1.NextCursor.empty());
  std::set<std::string> seen;
  // Starts at 1 because entry 0 is the exact match, which is placed ahead of the sorted names.
  for (size_t i = 1; i < p1.Keys.size(); ++i) {
    EXPECT_NE(p1.Keys[i].Name, "user");
    EXPECT_EQ(p1.Keys[i].Type, "string");
    EXPECT_EQ(p1.Keys[i].TTL, -1);
    // Entry 0 stands outside the order, so comparison begins between entries 1 and 2. Strictly
    // less also rules out duplicates within the page.
    if (i > 1) {
      EXPECT_LT(p1.Keys[i - 1].Name, p1.Keys[i].Name);
    }
    seen.insert(p1.Keys[i].Name);
  }
  std::string token = p1.NextCursor;
  int pages = 1;
  // The page limit turns a token that never runs out into a failed count instead of an endless
  // loop.
  while (!token.empty() && pages < 50) {
    r.KeyCursor = token;
    RedisKeysResult p = ListRedisKeys(*ctx_, svc_, r);
    ASSERT_EQ(p.Error, "");
    // Later pages still report that the exact name exists, although none of their entries is
    // marked as the exact one.
    EXPECT_TRUE(p.ExactHit);
    for (const auto& k : p.Keys) {
      EXPECT_FALSE(k.Exact);
      // Later pages do not hide the exact name: only the first page lists it first.
      if (k.Name != "user") seen.insert(k.Name);
    }
    token = p.NextCursor;
    ++pages;
  }
  // SCAN may return a key more than once, so names are gathered in a set. "user" is left out of
  // it, which leaves exactly the 1500 numbered keys.
  EXPECT_EQ(seen.size(), 1500u);

  // A token is bound to its search text and database.
  r.KeyCursor = p1.NextCursor;
  r.Pattern = "user:";
  EXPECT_EQ(ListRedisKeys(*ctx_, svc_, r).Error, "搜索位置已失效，请重新搜索");
  r.Pattern = "user";
  r.Database = "6";
  EXPECT_EQ(ListRedisKeys(*ctx_, svc_, r).Error, "搜索位置已失效，请重新搜索");
  // Goes back to the token's own database, so that the unreadable token is the only thing left to
  // refuse.
  r.Database = "5";
  r.KeyCursor = "garbage!";
  EXPECT_EQ(ListRedisKeys(*ctx_, svc_, r).Error, "搜索位置已失效，请重新搜索");

  db::ConnReq small = req("5");
  small.Pattern = "lst";
  RedisKeysResult one = ListRedisKeys(*ctx_, svc_, small);
  ASSERT_EQ(one.Keys.size(), 1u);
  EXPECT_EQ(one.Keys[0].Type, "list");
  // When everything fits in one page there is no token, and an empty token is what ends a caller's
  // paging loop.
  EXPECT_TRUE(one.NextCursor.empty());
  EXPECT_FALSE(one.Truncated);
  small.Pattern = "user:1*";  // wildcards: used as is, no exact lookup
  RedisKeysResult wild = ListRedisKeys(*ctx_, svc_, small);
  EXPECT_FALSE(wild.ExactHit);
}

TEST_F(RedisStandalone, KeyViewsByType) {
  db::ConnReq r = req("7");
  exec("FLUSHDB", r, true);
  // The hash fields are written in the order f3=1, f2=2, f1=3, so the expected f1, f2, f3 below
  // shows that the view sorts them by name.
  server_->Cli("-n 7 eval \"for i=0,1199 do redis.call('RPUSH','l',i) end for i=1,3 do redis.call('HSET','h','f'..(4-i),i) end redis.call('ZADD','z',1,'a',2.5,'b') redis.call('SET','s','v') redis.call('XADD','st','*','a','1')\" 0");
  r.Key = "l";
  r.Limit = 500;
  RedisKeyValue v = GetRedisKey(*ctx_, svc_, r);
  ASSERT_EQ(v.Error, "");
  EXPECT_EQ(v.RowCount, 500);
  EXPECT_EQ(v.NextCursor, 500);
  EXPECT_TRUE(v.Truncated);
  // For a list the cursor is an element index. Starting at 1000 of 1200 leaves 200 rows, fewer
  // than the limit, so the next cursor is 0 and nothing is truncated.
  r.Cursor = 1000;
  v = GetRedisKey(*ctx_, svc_, r);
  EXPECT_EQ(v.RowCount, 200);
  EXPECT_EQ(v.NextCursor, 0);
  EXPECT_FALSE(v.Truncated);
  EXPECT_EQ(json::Encode(v.Rows->rows[0][0]), "1000");
  // A negative cursor counts as the beginning and an oversized limit is lowered to 10000, which
  // still covers all 1200 elements.
  r.Cursor = -3;
  r.Limit = 50000;
  v = GetRedisKey(*ctx_, svc_, r);
  EXPECT_EQ(v.Limit, 10000);
  EXPECT_EQ(v.RowCount, 1200);

  db::ConnReq t = req("7");
  t.Table = "h";  // table names the key when key is empty
  v = GetRedisKey(*ctx_, svc_, t);
  // With no limit in the request, the view falls back to 500.
  EXPECT_EQ(v.Limit, 500);
  EXPECT_EQ(json::Encode(v.Rows), R"js([{"field":"f1","value":"3"},{"field":"f2","value":"2"},{"field":"f3","value":"1"}])js");
  t.Table = "z";
  EXPECT_EQ(json::Encode(GetRedisKey(*ctx_, svc_, t).Rows), R"js([{"member":"a","score":1},{"member":"b","score":2.5}])js");
  t.Table = "st";
  EXPECT_EQ(json::Encode(GetRedisKey(*ctx_, svc_, t).Rows), R"js([{"info":"类型 stream 暂不展开，可用命令查看"}])js");
  t.Table = "gone";
  // A missing key yields an error but still a type and a column, so the result keeps its usual
  // shape.
  v = GetRedisKey(*ctx_, svc_, t);
  EXPECT_EQ(v.Type, "none");
  EXPECT_EQ(v.Error, "key 不存在");
  EXPECT_EQ(v.Columns, std::vector<std::string>{"value"});
  t.Table.clear();
  EXPECT_EQ(GetRedisKey(*ctx_, svc_, t).Error, "缺少 key");
  EXPECT_EQ(DeleteRedisKey(*ctx_, svc_, t).Error, "缺少 key");
  t.Key = "s";
  EXPECT_EQ(json::Encode(DeleteRedisKey(*ctx_, svc_, t).Rows), R"js([{"affected_rows":1}])js");
  // Deleting a key that is already gone is no error; it just reports 0 affected rows.
  EXPECT_EQ(json::Encode(DeleteRedisKey(*ctx_, svc_, t).Rows), R"js([{"affected_rows":0}])js");
}

TEST_F(RedisStandalone, DeleteByPatternLimits) {
  db::ConnReq r = req("8");
  exec("FLUSHDB", r, true);
  // Blank patterns are treated like "*", since each of them would cover the whole database.
  for (const char* p : {"", "  ", "*"}) {
    r.Pattern = p;
    EXPECT_EQ(DeleteRedisPattern(*ctx_, svc_, r).Error, "拒绝全库模式删除（*），请指定目录前缀") << p;
  }
  // The two groups sit on either side of the limit: 10001 keys is one too many, 10000 is just
  // allowed.
  server_->Cli("-n 8 eval \"for i=1,10001 do redis.call('SET','big:'..i,i) end for i=1,10000 do redis.call('SET','ten:'..i,i) end\" 0");
  r.Pattern = "big:*";
  RedisDelPatternResult big = DeleteRedisPattern(*ctx_, svc_, r);
  EXPECT_EQ(big.Error, "匹配键 10001 个超过上限 10000，请缩小目录范围");
  EXPECT_EQ(big.Deleted, 0);
  EXPECT_EQ(big.Scanned, 0);
  // The refusal comes before any deletion, so all 10001 + 10000 keys are still there.
  EXPECT_EQ(server_->Cli("-n 8 dbsize"), "20001");
  r.Pattern = "ten:*";
  // Clears the server's counters right before the deletion, so the UNLINK count belongs to this
  // call alone: 10000 keys in batches of 500 make 20 calls.
  server_->Cli("config resetstat");
  RedisDelPatternResult ten = DeleteRedisPattern(*ctx_, svc_, r);
  // A standalone server gets one UNLINK per batch of 500 keys.
  EXPECT_NE(server_->Cli("info commandstats").find("cmdstat_unlink:calls=20,"), std::string::npos);
  EXPECT_EQ(ten.Error, "");
  EXPECT_EQ(ten.Deleted, 10000);
  EXPECT_EQ(ten.Scanned, 10000);
  EXPECT_FALSE(ten.Truncated);
  EXPECT_EQ(server_->Cli("-n 8 dbsize"), "10001");
  r.Pattern = "big:1";  // no wildcard: only that key
  // As a prefix, "big:1" would also cover big:10 and big:100; a count of 1 shows that it was taken
  // as a full name.
  EXPECT_EQ(DeleteRedisPattern(*ctx_, svc_, r).Deleted, 1);
}

// One session client serves concurrent requests: its pool must neither lose
// nor cross replies.
TEST_F(RedisStandalone, ConcurrentRequestsShareOneClient) {
  auto id = db::OpenSession(*ctx_, svc_, req());
  ASSERT_OK(id);
  // Carries no host or password: those come from the open session, which the id names. The threads
  // share this request without a lock because exec copies it and none of them changes it.
  db::ConnReq s;
  s.Driver = "redis";
  s.SessionID = id.value();
  s.Database = "12";
  // Removes the counter so that the final total can be checked exactly.
  exec("DEL counter", s);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        // Each thread owns one key and reads back the number it has just written, so a reply
        // delivered to the wrong caller shows up as a foreign key or number.
        std::string key = "own:" + std::to_string(t);
        db::ExecResult set = exec("SET " + key + " " + std::to_string(i), s);
        db::ExecResult get = exec("GET " + key, s);
        db::ExecResult inc = exec("INCR counter", s);
        if (!set.Error.empty() || !inc.Error.empty() ||
            rowsJSON(get) != R"js([{"key":")js" + key + R"js(","value":")js" + std::to_string(i) + R"js("}])js") {
          ++bad;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Eight threads with 100 increments each make 800; a lost or repeated INCR would change the
  // total.
  EXPECT_EQ(server_->Cli("-n 12 get counter"), "800");
  svc_.sessions.CloseSession(id.value());
}

TEST_F(RedisStandalone, SessionClientsPerDatabaseIndex) {
  auto id = db::OpenSession(*ctx_, svc_, req());
  ASSERT_TRUE(id.ok()) << id.status().message();
  db::ConnReq s;
  s.Driver = "redis";
  s.SessionID = id.value();
  // The session was opened on database 0, while this request asks for 9; the index in the request
  // decides.
  s.Database = "9";
  EXPECT_EQ(exec("SET sess:k 1", s).Error, "");
  EXPECT_EQ(server_->Cli("-n 9 get sess:k"), "1");
  // SELECT typed in the console must not move the session's pooled connection.
  EXPECT_EQ(exec("SELECT 0", s).Error, "");
  EXPECT_EQ(rowsJSON(exec("GET sess:k", s)), R"js([{"key":"sess:k","value":"1"}])js");
  auto dbs = listDatabasesRedis(*ctx_, svc_, s);
  ASSERT_OK(dbs);
  EXPECT_EQ(dbs.value().size(), 16u);
  auto col = listColumnsRedis(*ctx_, svc_, "sess:k", s);
  ASSERT_OK(col);
  // A TTL of -1 means that the key exists and has no expiry.
  EXPECT_EQ(col.value().Comment, "ttl=-1s");
  svc_.sessions.CloseSession(id.value());
}

// ---- cluster -----------------------------------------------------------------

class RedisClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Unavailable why;
    cluster_ = RedisCluster::Start(&why).release();
    if (cluster_ == nullptr) why_ = new Unavailable(why);
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    if (cluster_ == nullptr) KELVRA_SKIP_OR_FAIL(*why_);
  }
  // Gives only the seed nodes and the password. RedisMode stays unset, so these tests rely on the
  // node list to select the cluster.
  db::ConnReq req() const {
    db::ConnReq r;
    r.Driver = "redis";
    r.RedisNodes = cluster_->Seeds();
    r.Password = "clpw";
    return r;
  }
  db::ExecResult exec(const std::string& sql, bool confirm = false) {
    db::ConnReq r = req();
    r.SQL = sql;
    r.ConfirmDanger = confirm;
    return execRedis(*ctx_, svc_, r);
  }
  static RedisCluster* cluster_;
  static Unavailable* why_;
  db::Service svc_;
  std::shared_ptr<Context> ctx_ = Context::Background();
};
RedisCluster* RedisClusterTest::cluster_ = nullptr;
Unavailable* RedisClusterTest::why_ = nullptr;

TEST_F(RedisClusterTest, RoutingAndRedirects) {
  // The names fall into different slots, except the two with {tag}: only the part in braces is
  // hashed, so those share one.
  for (const char* k : {"foo", "bar", "{tag}a", "{tag}b", "zzz"}) {
    ASSERT_EQ(exec(std::string("SET ") + k + " v-" + k).Error, "") << k;
    EXPECT_EQ(rowsJSON(exec(std::string("GET ") + k)),
              std::string(R"js([{"key":")js") + k + R"js(","value":"v-)js" + k + R"js("}])js");
  }
  EXPECT_EQ(std::to_string(KeySlot("foo")), cluster_->Cli("cluster keyslot foo"));
  EXPECT_EQ(std::to_string(KeySlot("{user1000}.following")), cluster_->Cli("cluster keyslot {user1000}.following"));
  // A standalone connection to a node that does not own the key: MOVED with the hint.
  for (int port : cluster_->ports()) {
    db::ConnReq s;
    s.Driver = "redis";
    s.Port = port;
    s.Password = "clpw";
    s.SQL = "GET foo";
    db::ExecResult r = execRedis(*ctx_, svc_, s);
    // The node that owns the key answers normally and is passed over; the others must redirect.
    if (r.Error.empty()) continue;
    EXPECT_EQ(r.Error.rfind("MOVED 12182 127.0.0.1:", 0), 0u) << r.Error;
    EXPECT_NE(r.Error.find("；该键属于集群其他分片，当前按单机模式连接。请在连接表单把部署模式切为 Cluster 并填写种子节点。"),
              std::string::npos);
  }
  auto dbs = listDatabasesRedis(*ctx_, svc_, req());
  ASSERT_OK(dbs);
  EXPECT_EQ(dbs.value(), std::vector<std::string>{"0"});
  // LDELETEINDEX through EVALSHA/EVAL routed by the key.
  exec("RPUSH clist a b c");
  EXPECT_EQ(exec("LDELETEINDEX clist 1 b").Error, "");
  EXPECT_EQ(cluster_->Cli("lrange clist 0 -1"), "a\nc");
}

TEST_F(RedisClusterTest, KeyBrowserResumesAcrossMasters) {
  // FLUSHALL empties only the node that receives it, so every port needs its own call. Keys from
  // other cluster tests would otherwise stay behind.
  for (int port : cluster_->ports()) {
    std::string out;
    testing::RunShell("redis-cli -p " + std::to_string(port) + " -a clpw --no-auth-warning flushall >/dev/null", &out);
  }
  // 3000 keys spread over the three masters by slot.
  for (int j = 0; j < 3000; ++j) {
    ASSERT_EQ(exec("SET ck:" + std::to_string(j) + " " + std::to_string(j)).Error, "");
  }
  db::ConnReq r = req();
  r.Pattern = "ck:";
  std::set<std::string> seen;
  std::string token;
  int pages = 0;
  keyScanPosition first;
  do {
    r.KeyCursor = token;
    RedisKeysResult p = ListRedisKeys(*ctx_, svc_, r);
    ASSERT_EQ(p.Error, "");
    // Keeps the decoded position of the first page, so that its contents can be checked once the
    // walk is over.
    if (pages == 0) {
      ASSERT_TRUE(decodeKeyToken(p.NextCursor, &first));
    }
    for (const auto& k : p.Keys) {
      EXPECT_EQ(k.Type, "string") << k.Name;
      seen.insert(k.Name);
    }
    token = p.NextCursor;
    ++pages;
  } while (!token.empty() && pages < 100);
  EXPECT_EQ(seen.size(), 3000u);
  EXPECT_GE(pages, 4);
  ASSERT_EQ(first.Nodes.size(), 3u);
  // Index points into this node list, so the list needs a fixed order for a later page to resume
  // at the same master.
  EXPECT_TRUE(std::is_sorted(first.Nodes.begin(), first.Nodes.end()));
  EXPECT_EQ(first.Index, 0);  // the first page ended inside the first master
  EXPECT_NE(first.Cursor, 0u);

  // Console SCAN walks every master and sorts.
  db::ExecResult scan = exec("SCAN 0 MATCH ck:1?? COUNT 100");
  // Each ? stands for one character, so the pattern matches ck:100 to ck:199.
  EXPECT_EQ(scan.RowCount, 100);
  // Deletion by pattern: one UNLINK per key across the masters.
  r.Pattern = "ck:2*";
  RedisDelPatternResult del = DeleteRedisPattern(*ctx_, svc_, r);
  EXPECT_EQ(del.Error, "");
  // Names starting with ck:2 are 2, 20 to 29, 200 to 299 and 2000 to 2999: 1 + 10 + 100 + 1000 =
  // 1111.
  EXPECT_EQ(del.Deleted, 1111);
  EXPECT_EQ(del.Scanned, 1111);
  // Keys of different slots cannot share a command: one UNLINK per key.
  int64_t unlinks = 0;
  for (int port : cluster_->ports()) {
    std::string out;
    testing::RunShell("redis-cli -p " + std::to_string(port) + " -a clpw --no-auth-warning info commandstats", &out);
    size_t at = out.find("cmdstat_unlink:calls=");
    // 21 is the length of the searched text, so parsing starts at the number and stops at the
    // comma after it. A node that has run no UNLINK has no such line and adds nothing.
    if (at != std::string::npos) unlinks += std::stoll(out.substr(at + 21));
  }
  EXPECT_EQ(unlinks, 1111);
}

// A client whose slot map went stale follows MOVED to the new owner; a slot
// being migrated answers ASK, and the command is repeated after ASKING on the
// importing node.
TEST_F(RedisClusterTest, FollowsMovedAndAsk) {
  // Talks to one node without cluster mode, so redis-cli prints a redirect instead of following
  // it. Trailing newlines are cut to allow plain comparisons.
  auto nodeCli = [](int port, const std::string& args) {
    std::string out;
    testing::RunShell("redis-cli -p " + std::to_string(port) + " -a clpw --no-auth-warning " + args, &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  auto c = openRedis(req());
  ASSERT_OK(c);
  Client& cl = *c.value();
  ASSERT_TRUE(cl.Do(*ctx_, Command{"SET", "warm", "1"}).ok());  // loads the slot map
  const auto& ports = cluster_->ports();
  // Must run while no slot is in migration: such a slot appears as an entry in square brackets, on
  // which stoi would throw. Both calls therefore come before the importing and migrating marks are
  // set.
  auto ownerOf = [&](int slot) {
    // The node whose own CLUSTER NODES line ("myself") lists a range holding the slot.
    for (size_t i = 0; i < ports.size(); ++i) {
      std::string nodes = nodeCli(ports[i], "cluster nodes");
      for (const auto& line : Split(nodes, "\n")) {
        if (line.find("myself") == std::string::npos) continue;
        auto parts = Split(line, " ");
        // The first eight fields describe the node and its link; slots start at index 8, either as
        // a range "0-5460" or as a single number, for which both ends are equal.
        for (size_t k = 8; k < parts.size(); ++k) {
          auto range = Split(parts[k], "-");
          int lo = std::stoi(range[0]);
          int hi = range.size() > 1 ? std::stoi(range[1]) : lo;
          if (slot >= lo && slot <= hi) return static_cast<int>(i);
        }
      }
    }
    return -1;
  };
  auto id = [&](int i) { return nodeCli(ports[static_cast<size_t>(i)], "cluster myid"); };

  const int moved_slot = KeySlot("mv{moved}");
  int src = ownerOf(moved_slot);
  ASSERT_GE(src, 0);
  int dst = (src + 1) % 3;
  // Every node learns the new owner while the client keeps the map it loaded earlier, which makes
  // that map stale. The slot has to be empty, as Redis refuses to hand over a slot whose keys it
  // still holds.
  for (int port : ports) nodeCli(port, "cluster setslot " + std::to_string(moved_slot) + " node " + id(dst));
  auto set = cl.Do(*ctx_, Command{"SET", "mv{moved}", "there"});
  ASSERT_TRUE(set.ok()) << set.status().message();
  EXPECT_EQ(set.value().str, "OK");
  EXPECT_EQ(nodeCli(ports[static_cast<size_t>(dst)], "get mv{moved}"), "there");

  const int ask_slot = KeySlot("ak{asked}");
  src = ownerOf(ask_slot);
  ASSERT_GE(src, 0);
  dst = (src + 1) % 3;
  const std::string s = std::to_string(ask_slot);
  // The importing side is prepared first, so that the target is ready by the time the migrating
  // node starts to answer ASK.
  nodeCli(ports[static_cast<size_t>(dst)], "cluster setslot " + s + " importing " + id(src));
  nodeCli(ports[static_cast<size_t>(src)], "cluster setslot " + s + " migrating " + id(dst));
  auto ask = cl.Do(*ctx_, Command{"SET", "ak{asked}", "v"});
  ASSERT_TRUE(ask.ok()) << ask.status().message();
  EXPECT_EQ(ask.value().str, "OK");
  // ASK covers a single command and does not change the slot's owner, so this read is sent to the
  // old node and redirected again.
  auto get = cl.Do(*ctx_, Command{"GET", "ak{asked}"});
  ASSERT_OK(get);
  EXPECT_EQ(get.value().str, "v");
  // The key lives on the importer: the migrating node redirects a plain client.
  EXPECT_EQ(nodeCli(ports[static_cast<size_t>(src)], "exists ak{asked}").rfind("ASK ", 0), 0u);
  // Completes the migration on all nodes, leaving the shared cluster settled for whatever test
  // runs next.
  for (int port : ports) nodeCli(port, "cluster setslot " + s + " node " + id(dst));
  cl.Close();
}

TEST(RedisClusterRefused, HintOnlyInClusterMode) {
  testing::RefusingPort refusing;
  int port = refusing.port();
  db::ConnReq r;
  r.Driver = "redis";
  r.RedisMode = "cluster";
  r.RedisNodes = "127.0.0.1:" + std::to_string(port);
  Status st = testRedis(r);
  EXPECT_EQ(st.message().rfind("Redis 集群节点拒绝连接：", 0), 0u) << st.message();
  EXPECT_NE(st.message().find("connection refused"), std::string::npos);
  // The same refused port, now without cluster settings, must give the bare dial error with no
  // cluster prefix.
  r.RedisMode = "";
  r.Port = port;
  r.RedisNodes = "";
  st = testRedis(r);
  EXPECT_EQ(st.message(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

// ---- sentinel ------------------------------------------------------------------

TEST(RedisSentinelTest, DiscoversTheMasterWithTheSentinelPassword) {
  Unavailable why;
  auto s = RedisSentinel::Start(&why);
  if (!s) KELVRA_SKIP_OR_FAIL(why);
  db::Service svc;
  auto ctx = Context::Background();
  db::ConnReq r;
  r.Driver = "redis";
  r.RedisMode = "sentinel";
  r.RedisNodes = "127.0.0.1:" + std::to_string(s->sentinel_port());
  r.MasterName = "mymaster";
  r.SentinelPassword = "sentpw";
  // The sentinel and the master have separate passwords: one is used to ask for the master's
  // address, the other to log in to the master itself.
  r.Password = "rootpw";
  r.Database = "2";
  r.SQL = "SET via:sentinel yes";
  EXPECT_EQ(execRedis(*ctx, svc, r).Error, "");
  // Reading from the master directly shows that both the discovered address and database 2 were
  // used.
  EXPECT_EQ(s->master().Cli("-n 2 get via:sentinel"), "yes");
  auto dbs = listDatabasesRedis(*ctx, svc, r);
  ASSERT_OK(dbs);
  EXPECT_EQ(dbs.value().size(), 16u);

  // The master's password is still right, so WRONGPASS can only come from the sentinel.
  r.SentinelPassword = "wrong";
  EXPECT_NE(execRedis(*ctx, svc, r).Error.find("WRONGPASS"), std::string::npos);
  // Puts the right password back, so that the unknown master name is the only cause of the
  // failure.
  r.SentinelPassword = "sentpw";
  r.MasterName = "nosuch";
  EXPECT_NE(execRedis(*ctx, svc, r).Error, "");
}

}  // namespace
}  // namespace kelvra::redis
