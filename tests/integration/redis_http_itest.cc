// The Redis workbench through the running binary: a session on a real
// redis-server, the console through the exec endpoint, the catalog, and the
// four key-browser endpoints with their status codes; TLS; a cluster that
// loses a master.

#include <gtest/gtest.h>

#include <string>

#include "testing/certs.h"
#include "testing/http_client.h"
#include "testing/kelvra_server.h"
#include "testing/process.h"
#include "testing/redis_server.h"

namespace kelvra::testing {
namespace {

// Sends JSON requests to the running service and compares status codes and pieces of the JSON
// text, while Cli() sets up and reads back state in Redis without passing through the service. The
// fixture's tests share one Redis and one service process, so the tests that write keep apart by
// database number, 3 to 6. A request either names a session opened earlier or carries the
// connection fields itself, which conn() supplies. The TLS and cluster tests stand outside the
// fixture and start servers of their own.
class RedisHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Unavailable why;
    // The suite owns the raw pointer from here until TearDownTestSuite deletes it.
    redis_ = RedisServer::Start(&why).release();
    if (redis_ == nullptr) {
      // A non-null down_ is the only sign of a failed start. It is kept here and reported by
      // SetUp, and returning now leaves srv_ null, which the delete in TearDownTestSuite accepts.
      down_ = new Unavailable(why);
      return;
    }
    srv_ = new KelvraServer();
    if (!srv_->Start()) down_ = new Unavailable{"kelvra did not start: " + srv_->error()};
  }
  static void TearDownTestSuite() {
    // The service goes first, so that it does not outlive the Redis it talks to.
    delete srv_;
    delete redis_;
    srv_ = nullptr;
    redis_ = nullptr;
  }
  void SetUp() override {
    // Runs before each test body, so that none of them reaches a null redis_ or srv_.
    if (down_ != nullptr) KELVRA_SKIP_OR_FAIL(*down_);
  }
  // Yields bare members with no braces and no comma at either end; callers add the braces and put
  // a comma before whatever they append.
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
  // Always writes a comma after the session id, so rest must hold at least one member and no
  // leading comma. For example "x":1 becomes {"sessionId":"...","x":1}.
  auto with = [&sid](const std::string& rest) { return R"({"sessionId":")" + sid + "\"," + rest + "}"; };

  // Both fields are new, hence 2 affected rows. They are written f2 first, while the key view
  // below must list f1 first, so the order written cannot satisfy that check by itself.
  auto set = c.Post("/api/db/exec", with(R"("database":"3","sql":"HSET h f2 v2 f1 v1")"));
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.body.find(R"("rows":[{"affected_rows":2}])") != std::string::npos, true) << set.body;
  // Reads database 3 directly, which shows that the write landed there and not in the default
  // database 0.
  EXPECT_EQ(redis_->Cli("-n 3 hget h f1"), "v1");
  // Typed in lower case but reported as FLUSHDB. The command must only ask for confirmation and
  // not run, as the steps below still need h.
  auto danger = c.Post("/api/db/exec", with(R"("database":"3","sql":"flushdb")"));
  EXPECT_NE(danger.body.find(R"("error":"检测到危险命令: FLUSHDB")"), std::string::npos) << danger.body;
  EXPECT_NE(danger.body.find(R"("needConfirm":true)"), std::string::npos);

  auto dbs = c.Post("/api/db/databases", with(R"("database":"3")"));
  EXPECT_EQ(dbs.status, 200);
  // The closing bracket is part of the match, so 15 has to be the last entry: databases count from
  // 0, and 16 of them end at 15.
  EXPECT_NE(dbs.body.find(R"("15"])"), std::string::npos) << dbs.body;
  // For Redis the "table" is a key, answered as one column row; a ttl of -1 is how Redis reports a
  // key that does not expire.
  auto cols = c.Post("/api/db/columns", with(R"("database":"3","table":"h")"));
  EXPECT_NE(cols.body.find(R"({"name":"h","type":"hash","nullable":false,"comment":"ttl=-1s"})"), std::string::npos)
      << cols.body;

  auto keys = c.Post("/api/db/redis/keys", with(R"("database":"3","pattern":"h")"));
  EXPECT_EQ(keys.status, 200);
  EXPECT_NE(keys.body.find(R"("keys":[{"name":"h","type":"hash","ttl":-1,"exact":true}],"exactHit":true)"),
            std::string::npos)
      << keys.body;
  // One Base64 character carries 6 bits, less than a byte, so this cursor cannot be decoded.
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
  // Leaving the key out is a bad request, unlike naming a key that does not exist.
  auto nokey = c.Post("/api/db/redis/key", with(R"("database":"3")"));
  EXPECT_EQ(nokey.status, 400);

  auto del = c.Post("/api/db/redis/key/delete", with(R"("database":"3","key":"h")"));
  EXPECT_EQ(del.status, 200);
  EXPECT_NE(del.body.find(R"({"affected_rows":1})"), std::string::npos) << del.body;
  // The blanks around the star must not hide it: the pattern is refused just as a bare * is.
  auto all = c.Post("/api/db/redis/del-pattern", with(R"("database":"3","pattern":" * ")"));
  EXPECT_EQ(all.status, 400);
  EXPECT_NE(all.body.find("拒绝全库模式删除（*），请指定目录前缀"), std::string::npos);
  // The member x is filler, since with() needs something after its comma.
  c.Post("/api/db/close", with(R"("x":1)"));
}

TEST_F(RedisHttp, NonRedisAndUnboundBodiesAreRefused) {
  HttpClient c(srv_->port());
  for (const char* path : {"/api/db/redis/keys", "/api/db/redis/key", "/api/db/redis/key/delete"}) {
    auto r = c.Post(path, R"({"driver":"mysql","host":"127.0.0.1"})");
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.body, R"({"error":"仅 Redis 可用"})") << path;
  }
  // This endpoint's refusal also carries a deleted count, so its body differs from the three
  // above.
  auto r = c.Post("/api/db/redis/del-pattern", R"({"driver":"mysql"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"deleted":0,"error":"仅 Redis 可用"})");
  // A port given as a string does not fit the request, and even then the answer has to state that
  // nothing was deleted.
  auto unbound = c.Post("/api/db/redis/del-pattern", R"({"port":"x"})");
  EXPECT_EQ(unbound.status, 400);
  EXPECT_NE(unbound.body.find(R"("deleted":0)"), std::string::npos) << unbound.body;
}

// The answer up to its timing field, which varies.
std::string head(const std::string& body) { return body.substr(0, body.find("\"timeMs\"")); }

// A result with no grid says so with null, which the front end tells from an
// empty grid: usage errors, refusals, error replies, and a view that fails
// before any row. A view of a known (missing) key still has its empty grid.
TEST_F(RedisHttp, FailuresHaveNullColumnsAndRows) {
  // A value that is no integer, so that INCR text passes the console's own checks and fails in
  // Redis.
  redis_->Cli("-n 4 set text abc");
  // Ends right after "sql": so that each case only adds its quoted statement and the closing
  // brace.
  const std::string base = conn() + R"(,"database":"4","sql":)";
  const struct {
    const char* sql;
    const char* head;
  } kCases[] = {
      {"INCR", R"({"columns":null,"rows":null,"rowCount":0,)"},
      {"\"\"", R"({"columns":null,"rows":null,"rowCount":0,)"},
      {"flushall", R"({"columns":null,"rows":null,"rowCount":0,)"},
      {"INCR text", R"({"columns":null,"rows":null,"rowCount":0,)"},
      {"NOSUCHCOMMAND x", R"({"columns":null,"rows":null,"rowCount":0,)"},
      {"LRANGE nokey", R"({"columns":["value"],"rows":[],"rowCount":0,)"},
      {"GET nokey", R"({"columns":["key","value"],"rows":[],"rowCount":0,)"},
  };
  HttpClient c(srv_->port());
  for (const auto& k : kCases) {
    auto r = c.Post("/api/db/exec", "{" + base + Quoted(k.sql) + "}");
    // A failed statement is still a 200 from exec; the failure is told in the body.
    EXPECT_EQ(r.status, 200) << k.sql;
    EXPECT_EQ(head(r.body), k.head) << k.sql << ": " << r.body;
  }
  auto incr = c.Post("/api/db/exec", "{" + base + R"("INCR text"})");
  EXPECT_NE(incr.body.find(R"("error":"ERR value is not an integer or out of range")"), std::string::npos) << incr.body;

  // The key view and the deletion of one key.
  auto nokey = c.Post("/api/db/redis/key", "{" + conn() + "}");
  EXPECT_EQ(nokey.status, 400);
  EXPECT_EQ(head(nokey.body), R"({"name":"","type":"","ttl":0,"columns":null,"rows":null,"rowCount":0,)") << nokey.body;
  // The read-only ACL user may not even ask the type of a key outside app:*.
  auto denied = c.Post("/api/db/redis/key", "{" + conn() + R"(,"user":"kro","password":"ropass","database":"4","key":"text"})");
  EXPECT_EQ(denied.status, 400);
  EXPECT_EQ(head(denied.body), R"({"name":"text","type":"","ttl":0,"columns":null,"rows":null,"rowCount":0,)")
      << denied.body;
  EXPECT_NE(denied.body.find("NOPERM"), std::string::npos) << denied.body;
  // No key is named here, and the refusal has the shape of an exec result, without the name, type
  // and ttl of the key view.
  auto del = c.Post("/api/db/redis/key/delete", "{" + conn() + "}");
  EXPECT_EQ(del.status, 400);
  EXPECT_EQ(head(del.body), R"({"columns":null,"rows":null,"rowCount":0,)") << del.body;
}

// Integer arguments go to the server as the number that passed the check.
TEST_F(RedisHttp, ConsoleSendsCheckedIntegers) {
  // RPUSH appends to an existing list, so a leftover l would shift the indexes checked below.
  redis_->Cli("-n 5 del ek l");
  HttpClient c(srv_->port());
  auto exec = [&](const std::string& sql) {
    return c.Post("/api/db/exec", "{" + conn() + R"(,"database":"5","sql":)" + Quoted(sql) + "}");
  };
  exec("SET ek v");
  exec("RPUSH l a b c");
  // Redis itself rejects a leading zero or a plus sign in an integer, so these succeed only if the
  // plain number is sent. The cases run in order on shared keys: the list a b c becomes a v c,
  // then -01 means -1, the last element, giving a v w.
  const struct {
    const char* sql;
    const char* check;
    const char* want;
  } kCases[] = {
      {"EXPIRE ek 0050", "-n 5 ttl ek", "50"},
      {"EXPIRE ek +600", "-n 5 ttl ek", "600"},
      {"LSET l +1 v", "-n 5 lindex l 1", "v"},
      {"LSET l -01 w", "-n 5 lindex l 2", "w"},
  };
  for (const auto& k : kCases) {
    auto r = exec(k.sql);
    EXPECT_EQ(r.body.find("\"error\""), std::string::npos) << k.sql << ": " << r.body;
    EXPECT_NE(r.body.find(R"("rows":[{"affected_rows":1}])"), std::string::npos) << k.sql << ": " << r.body;
    std::string got = redis_->Cli(k.check);
    if (std::string(k.check).find(" ttl ") != std::string::npos) {
      // Whole seconds left: the time set, less any second that passed since.
      const int want = std::stoi(k.want), left = std::atoi(got.c_str());
      // For 50 this takes 45 to 50. Output that is no number becomes 0 through atoi and falls
      // outside both windows.
      EXPECT_TRUE(left <= want && left >= want - 5) << k.sql << ": ttl " << got;
    } else {
      EXPECT_EQ(got, k.want) << k.sql;
    }
  }
}

// URL-safe Base64 without padding, as the key browser's tokens are written.
std::string base64URL(const std::string& in) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // At most 4 bits are left over between bytes, so no more than 12 are ever needed; older bits
  // shift out of the unsigned value or are masked by 63.
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char ch : in) {
    acc = (acc << 8) | ch;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  // The 2 or 4 bits left are filled with zeros on the right. For example "x" is 01111000: 011110
  // is 30, giving e, and the remaining 00 becomes 000000, giving A, so the result is eA.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

TEST_F(RedisHttp, TokenWithAnythingAfterItsJsonIsInvalid) {
  redis_->Cli("-n 6 set tk 1");
  HttpClient c(srv_->port());
  const std::string json = R"({"p":"*","d":"6","n":["single"],"i":0,"c":0})";
  // The four tokens differ only in what follows the same object. JSON allows white space after a
  // value, so the newline passes, while a letter or a second object does not.
  const struct {
    std::string token;
    int status;
  } kCases[] = {
      {base64URL(json), 200},
      {base64URL(json + "\n"), 200},
      {base64URL(json + "x"), 400},
      {base64URL(json + R"({"i":0})"), 400},
  };
  for (const auto& k : kCases) {
    // The token goes in without Quoted(), as its alphabet has no character that JSON must escape.
    auto r = c.Post("/api/db/redis/keys", "{" + conn() + R"(,"database":"6","keyCursor":")" + k.token + "\"}");
    EXPECT_EQ(r.status, k.status) << k.token << ": " << r.body;
    if (k.status == 200) {
      // The brace right after ttl is part of the match: a key that is not an exact hit has no
      // "exact" member.
      EXPECT_NE(r.body.find(R"({"name":"tk","type":"string","ttl":-1})"), std::string::npos) << r.body;
    } else {
      // A failed key search keeps an empty list here, not the null of a failed exec.
      EXPECT_EQ(head(r.body), R"({"keys":[],)") << r.body;
      EXPECT_NE(r.body.find(R"("error":"搜索位置已失效，请重新搜索")"), std::string::npos) << r.body;
    }
  }
}

// TLS with full verification and no host: the client dials 127.0.0.1 and
// checks that name (the test certificate carries it).
TEST(RedisTlsHttp, EmptyHostVerifies127001) {
  Unavailable why;
  auto redis = RedisServer::Start(&why, true);
  if (!redis) KELVRA_SKIP_OR_FAIL(why);
  KelvraServer srv;
  ASSERT_TRUE(srv.Start()) << srv.error();
  HttpClient c(srv.port());
  // Left without its closing brace, so that each request can add its own TLS members.
  const std::string base = R"({"driver":"redis","password":"rootpw","port":)" + std::to_string(redis->tls_port()) +
                           R"(,"sslCA":)" + Quoted(redis->certs()->ca_crt);
  // Both spellings must turn TLS on with the same result, for the connection test as well as for a
  // statement.
  for (const char* tls : {R"("sslMode":"require")", R"("ssl":true)"}) {
    auto r = c.Post("/api/db/test-connection", base + "," + tls + "}");
    EXPECT_EQ(r.body, R"({"message":"connected","ok":true})") << tls;
    auto ping = c.Post("/api/db/exec", base + "," + tls + R"(,"sql":"PING"})");
    EXPECT_EQ(head(ping.body), R"({"columns":["result"],"rows":[{"result":"PONG"}],"rowCount":1,)") << ping.body;
  }
  // Another name to verify still fails: the check is real.
  auto wrong = c.Post("/api/db/test-connection", base + R"(,"ssl":true,"tlsServerName":"wrong.invalid"})");
  EXPECT_EQ(wrong.status, 400) << wrong.body;
}

// A master that has failed is still a master of the topology: the key
// browser and the console's SCAN report it instead of walking the others
// and answering with a third of the keys missing. Its own cluster, as the
// master is killed.
TEST(RedisClusterHttp, AFailedMasterIsAnErrorOfTheWalk) {
  Unavailable why;
  auto cluster = RedisCluster::Start(&why);
  if (!cluster) KELVRA_SKIP_OR_FAIL(why);
  // The numbered names hash to different slots, which spreads the keys over the masters.
  for (int i = 0; i < 30; ++i) cluster->Cli("set fk" + std::to_string(i) + " v");
  KelvraServer srv;
  ASSERT_TRUE(srv.Start()) << srv.error();
  HttpClient c(srv.port());
  const std::string conn = R"({"driver":"redis","redisMode":"cluster","password":"clpw","redisNodes":)" +
                           Quoted(cluster->Seeds());
  auto before = c.Post("/api/db/redis/keys", conn + R"(,"pattern":"fk*"})");
  ASSERT_EQ(before.status, 200) << before.body;
  size_t listed = 0;
  // Counts rows by the start of their name member; moving on by one character is enough, as
  // matches cannot overlap.
  for (size_t at = before.body.find("\"name\":\"fk"); at != std::string::npos; at = before.body.find("\"name\":\"fk", at + 1)) {
    listed++;
  }
  // Without a complete listing before the kill, the error expected afterwards would prove little.
  ASSERT_EQ(listed, 30u) << before.body;

  ASSERT_TRUE(cluster->KillNodeUntilFailed(1)) << "the cluster did not mark the killed master failed";
  // Index 1 must be the node killed above, as the errors below are searched for this address.
  const std::string lost = "127.0.0.1:" + std::to_string(cluster->ports()[1]);

  auto page = c.Post("/api/db/redis/keys", conn + R"(,"pattern":"fk*"})");
  EXPECT_EQ(page.status, 400) << page.body;
  EXPECT_EQ(head(page.body), R"({"keys":[],)") << page.body;
  EXPECT_NE(page.body.find(lost), std::string::npos) << "the error names the lost master: " << page.body;

  auto scan = c.Post("/api/db/exec", conn + R"(,"sql":"SCAN 0 MATCH fk*"})");
  EXPECT_EQ(scan.status, 200);
  EXPECT_EQ(head(scan.body), R"({"columns":null,"rows":null,"rowCount":0,)") << scan.body;
  EXPECT_NE(scan.body.find(lost), std::string::npos) << scan.body;
  // The loss has to show as an error, not as a shortened result marked truncated.
  EXPECT_EQ(scan.body.find("truncated"), std::string::npos) << scan.body;
}

}  // namespace
}  // namespace kelvra::testing
