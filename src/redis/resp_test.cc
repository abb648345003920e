/*
 * Checks reply decoding, command encoding and cluster key routing on literal input, with no
 * server. Most parser tests go through parseBytewise and compare the replies it collects; the
 * error and large-reply tests drive Feed and Next themselves to control the chunks. The routing
 * tests cover KeySlot and CommandKeyIndex from the client header.
 */
#include "redis/resp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "redis/client.h"
#include "testing/assert_ok.h"

namespace kelvra::redis {
namespace {

using Kind = Reply::Kind;

// Parses all of `bytes`, fed one byte at a time, so every split point of a
// reply is crossed at least once.
std::vector<Reply> parseBytewise(const std::string& bytes) {
  RespParser p;
  std::vector<Reply> out;
  for (char c : bytes) {
    p.Feed(&c, 1);
    // Drains until Next asks for more, since one byte can at most finish a reply and the following
    // call must report false.
    for (;;) {
      Reply r;
      auto got = p.Next(&r);
      EXPECT_TRUE(got.ok()) << got.status().message();
      if (!got.ok() || !got.value()) break;
      out.push_back(std::move(r));
    }
  }
  // An aggregate still waiting for elements also leaves zero bytes buffered, because its header is
  // consumed early; such a cut shows only as too few replies, which the callers' size checks
  // catch.
  EXPECT_EQ(p.buffered(), 0u);
  return out;
}

TEST(RespParser, Resp2Kinds) {
  auto r = parseBytewise("+OK\r\n-ERR wrong type\r\n:-42\r\n$5\r\nhe\r\nl\r\n$-1\r\n*-1\r\n*0\r\n"
                         "*3\r\n$1\r\na\r\n:1\r\n*1\r\n$0\r\n\r\n");
  // Fatal, unlike the checks below, because those index into r.
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(r[0].kind, Kind::kString);
  EXPECT_EQ(r[0].str, "OK");
  EXPECT_EQ(r[1].kind, Kind::kError);
  EXPECT_EQ(r[1].str, "ERR wrong type");
  EXPECT_EQ(r[2].integer, -42);
  EXPECT_EQ(r[3].str, "he\r\nl");  // bulk strings are binary-safe
  EXPECT_TRUE(r[4].is_null());
  EXPECT_TRUE(r[5].is_null());
  EXPECT_EQ(r[6].kind, Kind::kArray);
  EXPECT_TRUE(r[6].elems.empty());
  ASSERT_EQ(r[7].elems.size(), 3u);
  EXPECT_EQ(r[7].elems[1].integer, 1);
  ASSERT_EQ(r[7].elems[2].elems.size(), 1u);
  EXPECT_EQ(r[7].elems[2].elems[0].str, "");
}

TEST(RespParser, Resp3Kinds) {
  // A HELLO-like map, then null, booleans, doubles, big number, verbatim
  // string, bulk error, set and push.
  auto r = parseBytewise(
      "%2\r\n+server\r\n$5\r\nredis\r\n+proto\r\n:3\r\n"
      "_\r\n#t\r\n#f\r\n,3.5\r\n,-inf\r\n(3492890328409238509324850943850943825024385\r\n"
      "=15\r\ntxt:Some string\r\n!21\r\nSYNTAX invalid syntax\r\n~2\r\n+a\r\n+b\r\n"
      ">3\r\n+message\r\n+ch\r\n+hi\r\n");
  // A map counts as one reply, with its values at the odd positions: elems[1] belongs to "server"
  // and elems[3] to "proto".
  ASSERT_EQ(r.size(), 11u);
  ASSERT_EQ(r[0].kind, Kind::kMap);
  EXPECT_EQ(r[0].map_size(), 2u);
  EXPECT_EQ(r[0].elems[1].str, "redis");
  EXPECT_EQ(r[0].elems[3].integer, 3);
  EXPECT_TRUE(r[1].is_null());
  EXPECT_FALSE(r[1].is_error());
  EXPECT_TRUE(r[2].boolean);
  EXPECT_FALSE(r[3].boolean);
  EXPECT_EQ(r[4].dbl, 3.5);
  EXPECT_TRUE(std::isinf(r[5].dbl) && r[5].dbl < 0);
  EXPECT_EQ(r[6].str, "3492890328409238509324850943850943825024385");
  EXPECT_EQ(r[7].str, "Some string");
  EXPECT_EQ(r[8].kind, Kind::kError);
  EXPECT_EQ(r[8].str, "SYNTAX invalid syntax");
  EXPECT_EQ(r[9].kind, Kind::kSet);
  EXPECT_EQ(r[10].kind, Kind::kPush);
  EXPECT_EQ(r[10].elems[2].str, "hi");
}

TEST(RespParser, AttributesAreDroppedInsideAndOutsideAggregates) {
  // The first attribute stands before a top-level 7. The second stands inside a list of two and
  // must not count as one of its elements, or the list would close before the 2.
  auto r = parseBytewise("|1\r\n+ttl\r\n:3600\r\n:7\r\n*2\r\n|1\r\n+a\r\n+b\r\n:1\r\n:2\r\n");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].integer, 7);
  ASSERT_EQ(r[1].elems.size(), 2u);
  EXPECT_EQ(r[1].elems[0].integer, 1);
  EXPECT_EQ(r[1].elems[1].integer, 2);
}

TEST(RespParser, ProtocolErrorsBreakTheParser) {
  // In order: an unknown type byte, a stray character after an integer, a body longer than its
  // length, a boolean other than t or f, and a count below -1.
  const char* kBad[] = {"?x\r\n", ":12a\r\n", "$3\r\nabcd\r\n", "#x\r\n", "*-5\r\n"};
  for (const char* bad : kBad) {
    RespParser p;
    p.Feed(bad, std::strlen(bad));
    Reply r;
    auto got = p.Next(&r);
    EXPECT_FALSE(got.ok()) << bad;
    // Even a well-formed reply must be refused now, since the place where the next reply starts is
    // no longer known.
    p.Feed("+OK\r\n", 5);
    EXPECT_FALSE(p.Next(&r).ok()) << "parser must stay broken after " << bad;
  }
}

TEST(RespParser, LargeReplyInChunks) {
  std::string bytes = "*100000\r\n";
  // Each element takes 12 bytes, as the suffix runs from 100 to 999 and the key is always 6 long.
  // 4096 is not a multiple of 12, so chunks end inside elements. The total of about 1.2 MB passes
  // the 64 KiB compaction threshold many times, and 100000 elements exceed the parser's initial
  // reserve.
  for (int i = 0; i < 100000; ++i) bytes += "$6\r\nkey" + std::to_string(100 + i % 900) + "\r\n";
  RespParser p;
  Reply r;
  bool done = false;
  for (size_t off = 0; off < bytes.size(); off += 4096) {
    p.Feed(bytes.data() + off, std::min<size_t>(4096, bytes.size() - off));
    auto got = p.Next(&r);
    ASSERT_OK(got);
    done = got.value();
  }
  // Holds the answer of the last chunk only, the one that completes the list.
  ASSERT_TRUE(done);
  ASSERT_EQ(r.elems.size(), 100000u);
  // 99999 % 900 is 99, so the last key is "key199".
  EXPECT_EQ(r.elems[99999].str, "key" + std::to_string(100 + 99999 % 900));
}

TEST(RespEncoder, BinarySafeBulkArray) {
  std::string out;
  // The explicit length keeps the leading NUL, which would otherwise end the literal. The expected
  // text is 4 bytes of header plus three arguments of 9 bytes, 31 in all.
  AppendCommand(&out, {"SET", "a b", std::string("\0\r\n", 3)});
  EXPECT_EQ(out, std::string("*3\r\n$3\r\nSET\r\n$3\r\na b\r\n$3\r\n\0\r\n\r\n", 31));
}

TEST(ClusterRouting, KeySlotsAndHashTags) {
  EXPECT_EQ(KeySlot("foo"), 12182);
  EXPECT_EQ(KeySlot("123456789"), 12739);  // CRC16/XMODEM check value 0x31C3
  EXPECT_EQ(KeySlot("{user1000}.following"), KeySlot("user1000"));
  EXPECT_EQ(KeySlot("a{user1000}b"), KeySlot("user1000"));
  EXPECT_EQ(KeySlot("foo{}{bar}"), KeySlot("foo{}{bar}"));
  EXPECT_NE(KeySlot("foo{}{bar}"), KeySlot("bar"));      // an empty first tag hashes the whole key
  EXPECT_EQ(KeySlot("foo{{bar}}zap"), KeySlot("{bar"));  // the tag ends at the first closing brace
  EXPECT_EQ(KeySlot("foo{bar}{zap}"), KeySlot("bar"));   // only the first tag counts
}

TEST(ClusterRouting, CommandKeyIndex) {
  // The index counts the command name as 0, and -1 means no key. EVALSHA has its key count at 2,
  // so the first key is at 3, and a count of 0 gives -1; XREAD's first key follows STREAMS, at 4.
  const struct {
    Command cmd;
    int want;
  } kCases[] = {
      {{"GET", "k"}, 1},
      {{"ping"}, -1},
      {{"client", "list"}, -1},
      {{"SCAN", "0"}, -1},
      {{"EVALSHA", "abc", "1", "k", "v"}, 3},
      {{"EVAL", "return 1", "0"}, -1},
      {{"object", "encoding", "k"}, 2},
      {{"XREAD", "COUNT", "2", "STREAMS", "s1", "0"}, 4},
  };
  for (const auto& c : kCases) EXPECT_EQ(CommandKeyIndex(c.cmd), c.want) << c.cmd[0];
}

}  // namespace
}  // namespace kelvra::redis
