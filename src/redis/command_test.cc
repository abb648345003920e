// Console splitting, reply shapes, connection settings and the key-browser
// token: everything that needs no server.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "redis/command.h"
#include "redis/keys.h"
#include "redis/open.h"
#include "redis/reply.h"
#include "testing/assert_ok.h"

namespace kelvra::redis {
namespace {

using Words = std::vector<std::string>;

// The whole word list is compared, so a stray empty word fails as surely as a wrong one. The
// inputs are C++ literals: the row for x\\n reaches the splitter as three characters, x, backslash
// and n, and comes back as xn.
TEST(SplitRedisCmd, QuotesEscapesAndSeparators) {
  const struct {
    const char* in;
    Words want;
  } kCases[] = {
      {"set \"a b\" 'c d'", {"set", "a b", "c d"}},
      {"SET k a\\ b", {"SET", "k", "a b"}},
      {"ab\"c d\"", {"abc d"}},               // quotes in a word join its parts
      {"get  \t k\n", {"get", "k"}},          // runs of separators make no empty word
      {"\"\" ''", {}},                        // empty quotes yield no word
      {"a\rb", {"a\rb"}},                     // a carriage return is not a separator
      {"'it\"s' \"x'y\"", {"it\"s", "x'y"}},  // the other quote is literal inside
      {"a\\\"b \"c\\\"d\"", {"a\"b", "c\"d"}},  // backslash escapes inside quotes too
      {"x\\n", {"xn"}},                       // no escape sequences
      {"end\\", {"end"}},                     // a trailing lone backslash is dropped
      {"\"open quote", {"open quote"}},
      {"键 '值 一'", {"键", "值 一"}},
  };
  // The input is streamed into the failure message because the rows share this one check.
  for (const auto& c : kCases) EXPECT_EQ(splitRedisCmd(c.in), c.want) << c.in;
}

// Comparing encoded rows also checks cell types: the number 11 and the text "11" give different
// JSON.
std::string rowsJSON(const db::ExecResult& r) { return json::Encode(r.Rows); }

// Shorthand for a text reply, which keeps the tables below readable.
Reply str(const char* s) { return Reply::String(s); }

// Pins column names, cell types and row order for each reply shape. An array of texts with an even
// count is read as field/value pairs; an odd count or a non-text element switches to index/value.
TEST(FormatRedisReply, ShapesByKind) {
  auto t0 = Clock::now();
  // A default Reply() is the null reply, so the outer array holds an integer, an inner array and a
  // null. The inner array is expected as the single text "x y", not as further rows.
  Reply nested = Reply::List(Reply::Kind::kArray, {Reply::Int(1), Reply::List(Reply::Kind::kArray, {str("x"), str("y")}), Reply()});
  Reply m;
  m.kind = Reply::Kind::kMap;
  // A map keeps keys and values alternating in elems. Putting b first makes the expected order a,
  // b prove that the rows are sorted.
  m.elems = {str("b"), Reply::Int(2), str("a"), Reply::Int(1)};
  Reply dbl;
  dbl.kind = Reply::Kind::kDouble;
  dbl.dbl = 1.5;
  // This is 2^53 + 1, the first positive integer a double cannot hold. As a JSON number it could
  // be read back as ...992, hence the expected text.
  Reply bigint = Reply::Int(9007199254740993);
  const struct {
    const char* name;
    Reply reply;
    std::vector<std::string> cols;
    const char* rows;
  } kCases[] = {
      {"integer", Reply::Int(11), {"result"}, R"js([{"result":11}])js"},
      {"big integer as text", bigint, {"result"}, R"js([{"result":"9007199254740993"}])js"},
      {"null", Reply(), {"result"}, R"js([{"result":"(nil)"}])js"},
      {"double", dbl, {"result"}, R"js([{"result":1.5}])js"},
      {"pairs", Reply::List(Reply::Kind::kArray, {str("a"), str("1"), str("b"), str("2")}), {"field", "value"},
       R"js([{"field":"a","value":"1"},{"field":"b","value":"2"}])js"},
      {"odd texts", Reply::List(Reply::Kind::kArray, {str("a"), str("b"), str("c")}), {"index", "value"},
       R"js([{"index":0,"value":"a"},{"index":1,"value":"b"},{"index":2,"value":"c"}])js"},
      {"mixed: no pairing, integer kept", Reply::List(Reply::Kind::kArray, {Reply::Int(7), str("t")}),
       {"index", "value"}, R"js([{"index":0,"value":7},{"index":1,"value":"t"}])js"},
      {"nested and null elements", nested, {"index", "value"},
       R"js([{"index":0,"value":1},{"index":1,"value":"x y"},{"index":2,"value":"(nil)"}])js"},
      {"empty array", Reply::List(Reply::Kind::kArray, {}), {"value"}, "[]"},
      {"map sorted by key", m, {"field", "value"}, R"js([{"field":"a","value":1},{"field":"b","value":2}])js"},
  };
  for (const auto& c : kCases) {
    db::ExecResult r = formatRedisReply(t0, c.reply);
    EXPECT_EQ(r.Columns, c.cols) << c.name;
    EXPECT_EQ(rowsJSON(r), c.rows) << c.name;
    // The count has to follow the rows, including 0 for the empty array, which still has a grid
    // and a "value" column.
    EXPECT_EQ(r.RowCount, static_cast<int64_t>(r.Rows->rows.size())) << c.name;
    EXPECT_TRUE(r.Error.empty()) << c.name;
  }
  // An error reply has no grid at all: null, not an empty one.
  db::ExecResult e = formatRedisReply(t0, Reply::Error("ERR unknown command"));
  EXPECT_EQ(e.Error, "ERR unknown command");
  // The expected prefix is exactly 40 characters long and ends at the 0 of rowCount; the fields
  // after it are not compared.
  EXPECT_EQ(json::Encode(e).substr(0, 40), R"js({"columns":null,"rows":null,"rowCount":0)js");
}

TEST(RedisReply, TextFormsAndHelpers) {
  Reply m;
  m.kind = Reply::Kind::kMap;
  m.elems = {str("port"), str("6379"), str("bind"), Reply::List(Reply::Kind::kArray, {str("a"), Reply::Int(1)})};
  // Keys are sorted here as well: port is stored first but bind is printed first. The nested list
  // prints in brackets with blanks between its elements.
  EXPECT_EQ(redisTextForm(m), "map[bind:[a 1] port:6379]");
  Reply big;
  big.kind = Reply::Kind::kDouble;
  // The two doubles sit on either side of the switch in notation: 1e21 is printed with an
  // exponent, 123456.5 in plain digits.
  big.dbl = 1e21;
  EXPECT_EQ(redisTextForm(big), "1e+21");
  big.dbl = 123456.5;
  EXPECT_EQ(redisTextForm(big), "123456.5");

  auto t0 = Clock::now();
  EXPECT_EQ(rowsJSON(redisAffected(t0, 3)), R"js([{"affected_rows":3}])js");
  // The server's text stays in front and the advice about cluster mode is appended to it.
  EXPECT_EQ(redisErr(t0, Status::Unavailable("MOVED 12182 127.0.0.1:7001")).Error,
            "MOVED 12182 127.0.0.1:7001；该键属于集群其他分片，当前按单机模式连接。请在连接表单把部署模式切为 "
            "Cluster 并填写种子节点。");
  // A cancelled call gets its own short wording in place of the status text, while the deadline
  // message on the next line passes through unchanged.
  EXPECT_EQ(redisErr(t0, Status::Cancelled("context canceled")).Error, "已取消");
  EXPECT_EQ(redisErr(t0, Status::DeadlineExceeded("context deadline exceeded")).Error, "context deadline exceeded");
}

TEST(RedisConnectionSettings, ModesAddressesAndDatabase) {
  // Semicolons, CR LF and blanks all separate addresses. The second a:1 is dropped and the first
  // keeps its place.
  EXPECT_EQ(parseRedisAddrs(" a:1;b:2\r\nc:3  a:1 "), (Words{"a:1", "b:2", "c:3"}));
  EXPECT_EQ(parseRedisAddrs("  "), Words{});
  const struct {
    const char* mode;
    const char* nodes;
    const char* want;
  } kModes[] = {
      {"", "h:1,h:2", "cluster"},     {"", "h:1", "standalone"},    {"", "h:1, h:1", "standalone"},
      {" Cluster ", "", "cluster"},   {"Sentinel", "", "sentinel"}, {"weird", "h:1,h:2", "weird"},
  };
  // With no mode given, the number of distinct addresses decides: "h:1, h:1" collapses to one and
  // stays standalone. A given mode is trimmed and lower-cased, and wins over the node count even
  // when it is unknown.
  for (const auto& c : kModes) {
    db::ConnReq r;
    r.RedisMode = c.mode;
    r.RedisNodes = c.nodes;
    EXPECT_EQ(normalizeRedisMode(r), c.want) << c.mode << "/" << c.nodes;
  }
  const struct {
    const char* db;
    int want;
  } kDBs[] = {{"3", 3}, {"", 0}, {"x", 0}, {" 3", 0}, {"3 ", 0}};
  // Parsing is strict: a blank on either side of the digit already gives database 0. The quotes in
  // the message make such blanks visible.
  for (const auto& c : kDBs) {
    db::ConnReq r;
    r.Database = c.db;
    EXPECT_EQ(redisDBIndex(r), c.want) << "'" << c.db << "'";
  }
}

TEST(RedisConnectionSettings, ModeChecksFailBeforeAnyTraffic) {
  db::ConnReq r;
  r.RedisMode = "cluster";
  r.Host = "127.0.0.1";
  // Host is set, yet it does not count as a seed node. The same request is then changed step by
  // step, so each check is reached only once the one before it is satisfied.
  EXPECT_EQ(openRedis(r).status().message(), "Cluster 模式请填写至少一个种子节点（host:port）");
  r.RedisMode = "sentinel";
  EXPECT_EQ(openRedis(r).status().message(), "Sentinel 模式请填写至少一个 Sentinel 节点（host:port）");
  r.RedisNodes = "127.0.0.1:26379";
  // A master name made only of blanks counts as missing.
  r.MasterName = "   ";
  EXPECT_EQ(openRedis(r).status().message(), "Sentinel 模式请填写主节点名 masterName");
  db::ConnReq t;
  t.SSLMode = "verify-ca";
  EXPECT_EQ(openRedis(t).status().message(), "verify-ca 模式需要填写 CA 证书路径");
  db::ConnReq u;
  u.RedisMode = "unknown";
  auto c = openRedis(u);
  // An unrecognised mode is not an error here; the client opens as standalone.
  ASSERT_OK(c);
  EXPECT_EQ(c.value()->mode(), Mode::kStandalone);
}

TEST(RedisConnectionSettings, RefusedClusterNodeGetsTheHint) {
  db::ConnReq r;
  r.RedisMode = "cluster";
  Status refused = Status::Unavailable("dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_EQ(redisConnectionError(refused, r).message(),
            "Redis 集群节点拒绝连接：dial tcp 127.0.0.1:1: connect: connection refused；请确认节点已启动，种子地址及 "
            "cluster-announce-ip/port 均能从当前电脑访问；远程集群返回 127.0.0.1 时需修正节点公布地址");
  r.RedisMode = "standalone";
  // Outside cluster mode the status comes back unchanged, without the hint about announced
  // addresses.
  EXPECT_EQ(redisConnectionError(refused, r), refused);
}

TEST(KeyBrowserToken, RoundTripAndRejects) {
  keyScanPosition p;
  p.Pattern = "*user*";
  p.DB = "2";
  p.Nodes = {"127.0.0.1:7000", "127.0.0.1:7001"};
  p.Index = 1;
  // The largest unsigned 64-bit value: a cursor passed through a double or a signed integer would
  // not survive the round trip.
  p.Cursor = 18446744073709551615ull;
  std::string tok = encodeKeyToken(p);
  // None of +, / and = may appear, so the token can stand in a URL without escaping.
  EXPECT_EQ(tok.find_first_of("+/="), std::string::npos);
  keyScanPosition back;
  ASSERT_TRUE(decodeKeyToken(tok, &back));
  EXPECT_EQ(json::Encode(back), json::Encode(p));

  keyScanPosition x;
  EXPECT_FALSE(decodeKeyToken("!!!", &x));
  EXPECT_FALSE(decodeKeyToken(tok + "=", &x));  // padding is not part of the alphabet
  std::string big = "{\"p\":\"" + std::string(5000, 'a') + "\"}";
  keyScanPosition huge;
  huge.Pattern = std::string(5000, 'a');
  // The encoder accepts the 5000-character pattern; it is the decoder that refuses the resulting
  // token.
  EXPECT_FALSE(decodeKeyToken(encodeKeyToken(huge), &x));
  // A plain word is wrapped in stars to match anywhere in the key, while text that already holds *
  // or [ is kept as a pattern.
  EXPECT_EQ(redisBrowsePattern("user"), "*user*");
  EXPECT_EQ(redisBrowsePattern("user:*"), "user:*");
  EXPECT_EQ(redisBrowsePattern("a[bc]"), "a[bc]");
}

}  // namespace
}  // namespace kelvra::redis
