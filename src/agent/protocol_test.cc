/*
 * Checks the text side of the agent protocol without starting an agent: hand-written request,
 * response and reply lines go straight into the encoding and decoding functions, and the results
 * are compared as text or fields. The rest covers what surrounds a call: the connection URL, the
 * timeout argument, and how a statement's verb decides whether it is a query or a dangerous write.
 * Most tests walk a table of cases and stream the case name or input into the assertion, so a
 * failure shows which row broke.
 */
#include "agent/protocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "agent/ops.h"
#include "core/json.h"
#include "testing/assert_ok.h"

namespace kelvra::agent {
namespace {

TEST(CappedBuffer, KeepsTheMostRecentBytes) {
  cappedBuffer b(8);
  EXPECT_EQ(b.Write("abc"), 3u);
  EXPECT_EQ(b.String(), "abc");
  EXPECT_EQ(b.Write("defghij"), 7u);  // 10 bytes written: the first two go
  EXPECT_EQ(b.String(), "cdefghij");
  // Write reports the length it was given, not what it kept: of 12 bytes with a capacity of 8, the
  // first 4 are dropped.
  EXPECT_EQ(b.Write("0123456789XY"), 12u);  // one write larger than the capacity
  EXPECT_EQ(b.String(), "456789XY");
}

// The members are set as user, password, readOnly, maxRows, so the sorted output shows that
// insertion order has no influence.
TEST(RequestLine, CompactWithArgsKeysInByteOrderAndHtmlEscapes) {
  Value args(Value::Object{});
  args.set("user", "u");
  args.set("password", "a<b>&c");
  args.set("readOnly", false);
  args.set("maxRows", int64_t{1000});
  EXPECT_EQ(encodeRequest(7, "open", &args),
            R"({"id":7,"op":"open","args":{"maxRows":1000,"password":"a\u003cb\u003e\u0026c","readOnly":false,"user":"u"}})");
  // The largest unsigned 64-bit id must come out digit for digit; a detour through a signed
  // integer or a double would change it.
  EXPECT_EQ(encodeRequest(18446744073709551615ull, "hello", nullptr),
            R"({"id":18446744073709551615,"op":"hello","args":null})");
}

TEST(ResponseLine, ValidRecordsAndTheLinesThatAreNot) {
  auto r = parseResponse(R"({"id":3,"ok":true,"result":{"handle":"h"}})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->id, 3u);
  EXPECT_TRUE(r->ok);
  auto result = responseResult(r->line);
  ASSERT_OK(result);
  ASSERT_NE(result->find("handle"), nullptr);
  // The upper-case "ID" checks matching without regard to case, and its value checks that the full
  // unsigned range survives parsing.
  auto f = parseResponse(R"({"ID":18446744073709551615,"ok":false,"error":"bad"})");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->id, 18446744073709551615ull);
  EXPECT_FALSE(f->ok);
  EXPECT_EQ(f->error, "bad");

  // These are near misses as well as plain noise: ids that are a string, negative, fractional or
  // an array, text after the closing brace, and an object that is never closed.
  const char* kNotResponses[] = {
      "", "   ", "not json", "[1,2]", "42", R"({"ok":true})", R"({"id":"7","ok":true})", R"({"id":-1,"ok":true})",
      R"({"id":1.5,"ok":true})", R"({"id":1,"ok":"yes"})", R"({"id":1,"ok":false,"error":5})",
      R"({"id":[1],"ok":true})", R"({"id":1,"ok":true} trailing)", R"({"id":1,"ok":true)",
  };
  for (const char* line : kNotResponses) EXPECT_FALSE(parseResponse(line).has_value()) << line;
}

// The rows of a query reply decoded straight into result rows must read as
// the same rows decoded through values and written by the result writer.
TEST(QueryRowsDecode, SameRowsAsThroughValues) {
  // The integer cases sit at the edge of what a double holds exactly: 9007199254740991 is 2^53−1
  // and stays a number, while -9007199254740993 lies beyond the range and becomes text. A column
  // without a member reads as null, and a member without a column is dropped.
  const struct {
    const char* name;
    const char* result;
    size_t skip;
    const char* rows;  // the encoded rows
  } kCases[] = {
      {"plain", R"({"columns":["b","a"],"rows":[{"b":1,"a":"x<y"},{"a":null,"b":2.5}],"truncated":true})", 0,
       R"([{"a":"x\u003cy","b":1},{"a":null,"b":2.5}])"},
      {"missing and unknown members", R"({"columns":["a","b"],"rows":[{"z":1},{"b":true}]})", 0,
       R"([{"a":null,"b":null},{"a":null,"b":true}])"},
      {"repeated column and member", R"({"columns":["a","a"],"rows":[{"a":1,"a":2}]})", 0, R"([{"a":2}])"},
      {"unsafe integers", R"({"columns":["i","u"],"rows":[{"i":-9007199254740993,"u":18446744073709551615},{"i":9007199254740991}]})",
       0, R"([{"i":"-9007199254740993","u":"18446744073709551615"},{"i":9007199254740991,"u":null}])"},
      {"nested values in key order", R"({"columns":["d"],"rows":[{"d":{"z":[1,{"y":2,"x":3}],"a":"<"}}]})", 0,
       R"([{"d":{"a":"\u003c","z":[1,{"x":3,"y":2}]}}])"},
      {"skipped rows and a null row", R"({"columns":["n"],"rows":[{"n":1},{"n":2},null,{"n":4}]})", 1,
       R"([{"n":2},{"n":null},{"n":4}])"},
  };
  for (const auto& c : kCases) {
    // decodeQueryRows takes a whole response line, so each result is wrapped in a record first.
    std::string line = std::string(R"({"id":1,"ok":true,"result":)") + c.result + "}";
    auto rows = decodeQueryRows(line, c.skip);
    ASSERT_TRUE(rows.has_value()) << c.name;
    EXPECT_EQ(json::Encode(rows->rows), c.rows) << c.name;
    // In the skipping case 4 rows arrive and 3 are kept, so 3 + 1 = 4. The sum holds because no
    // case skips more rows than it has.
    EXPECT_EQ(rows->received, rows->rows.size() + c.skip) << c.name;
  }
  auto t = decodeQueryRows(R"({"id":1,"ok":true,"result":{"columns":["a"],"rows":[],"truncated":true}})", 0);
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->truncated);

  // Other shapes are left to the general decoder, which words the fault.
  const char* kOther[] = {
      R"({"id":1,"ok":true,"result":{"rows":[{"a":1}],"columns":["a"]}})",
      R"({"id":1,"ok":true,"result":{"columns":["a"],"rows":[[1]]}})",
      R"({"id":1,"ok":true,"result":{"columns":["a"],"rows":[1]}})",
      R"({"id":1,"ok":true,"result":{"columns":[1],"rows":[]}})",
      R"({"id":1,"ok":true,"result":{"columns":"a","rows":[]}})",
      R"({"id":1,"ok":true,"result":{"columns":["a"],"rows":[],"truncated":"no"}})",
      R"({"id":1,"ok":true,"result":[1]})",
      R"({"id":1,"ok":true,"result":{"columns":["a"],"rows":[{"a":1}]})",
  };
  // The first line has its rows before its columns. The last lacks the outer closing brace, so
  // broken JSON must also give nullopt and not a partial result.
  for (const char* line : kOther) EXPECT_FALSE(decodeQueryRows(line, 0).has_value()) << line;
}

// {{.Host}} stands twice in the template, so every occurrence has to be replaced, not just the
// first.
TEST(RenderAgentURL, PlaceholdersAndMissingAddress) {
  AgentSpec spec;
  spec.DriverKey = "dameng";
  spec.URLTemplate = "jdbc:x://{{.Host}}:{{.Port}}/{{.Database}}?h={{.Host}}";
  db::ConnReq req;
  req.Host = "db.local";
  req.Port = 5236;
  req.Database = "SYSDBA";
  auto url = renderAgentURL(spec, req);
  ASSERT_TRUE(url.ok()) << url.status().message();
  EXPECT_EQ(url.value(), "jdbc:x://db.local:5236/SYSDBA?h=db.local");

  db::ConnReq no_port = req;
  no_port.Port = 0;
  EXPECT_EQ(renderAgentURL(spec, no_port).status().message(), "dameng 需要端口");
  // With host and port both missing, the host message is expected, which fixes the order of the
  // two checks.
  db::ConnReq no_host = req;
  no_host.Host.clear();
  no_host.Port = 0;
  EXPECT_EQ(renderAgentURL(spec, no_host).status().message(), "dameng 需要主机地址");
}

// The times left stay clear of a boundary that a slow run could cross: 10500 ms truncates to 10
// and gives 11, even if up to half a second passes before the call. An hour has shrunk to just
// under 3600 s by then, still beyond 3598, so the default 60 is used.
TEST(AgentTimeoutSec, FromTheDeadline) {
  using std::chrono::milliseconds;
  const struct {
    const char* name;
    int64_t left_ms;  // -1: no deadline
    int64_t want;
  } kCases[] = {
      {"no deadline", -1, 60},
      {"10.5 s left", 10500, 11},
      {"0.4 s left", 400, 1},
      {"3598.9 s left", 3598900, 3599},
      {"an hour left", 3600000, 60},
  };
  for (const auto& c : kCases) {
    auto ctx = c.left_ms < 0 ? Context::Background()
                             : Context::WithDeadline(Context::Clock::now() + milliseconds(c.left_ms));
    EXPECT_EQ(agentTimeoutSec(*ctx, 60), c.want) << c.name;
  }
  // One millisecond past would truncate to 0 seconds and give 1, so a passed deadline has to be
  // told apart from a nearly reached one.
  auto passed = Context::WithDeadline(Context::Clock::now() - milliseconds(1));
  EXPECT_EQ(agentTimeoutSec(*passed, 30), 30) << "deadline passed";
}

// A collection call needs a second dot: "db.x" has none and is read as an ordinary first word.
// U+3000, the ideographic space, counts as leading white space.
TEST(AgentVerb, CommandWords) {
  const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {"  db.users.find({\"a\": 1})", "FIND"},
      {"db.users.countDocuments({})", "COUNTDOCUMENTS"},
      {"db.users.find{}", "FIND"},
      {"db.x", "DB.X"},
      {"ls /", "LS"},
      {"\u3000get /a", "GET"},
      {"create /a x", "CREATE"},
      {"select(1)", "SELECT"},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(agentVerb(c.in), c.want) << c.in;
}

TEST(MongoVerbAsSQL, WriteVerbsBecomeSQLWords) {
  EXPECT_EQ(mongoVerbAsSQL("db.u.deleteMany({})"), "db.u.DELETE({})");
  EXPECT_EQ(mongoVerbAsSQL("db.u.updateOne({a:1},{$set:{b:2}}); db.v.deleteOne({})"),
            "db.u.UPDATE({a:1},{$set:{b:2}}); db.v.DELETE({})");
  // The replacement is plain text without a word boundary: "updateMany" becomes "UPDATE" and the
  // trailing X stays.
  EXPECT_EQ(mongoVerbAsSQL("db.u.updateManyX()"), "db.u.UPDATEX()");
  EXPECT_EQ(mongoVerbAsSQL("db.u.find({})"), "db.u.find({})");
}

TEST(AgentIsQuery, ByDriver) {
  AgentSpec mongo, zk, jdbc;
  mongo.DriverKey = "mongodb";
  zk.DriverKey = "zookeeper";
  jdbc.DriverKey = "dameng";
  const struct {
    const AgentSpec* spec;
    const char* sql;
    bool query;
  } kCases[] = {
      {&mongo, "db.users.find({\"a\": 1})", true},     {&mongo, "db.users.count()", true},
      {&mongo, "db.users.deleteMany({})", false},     {&mongo, "db.users.countDocuments({})", false},
      {&zk, "ls /", true},                            {&zk, "get /a", true},
      {&zk, "create /a x", false},                    {&jdbc, "-- c\nSELECT 1", true},
      {&jdbc, "UPDATE t SET a = 1 WHERE b = 2", false}, {&jdbc, "SELECT\r\n1", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(agentIsQuery(*c.spec, c.sql), c.query) << c.spec->DriverKey << ": " << c.sql;
}

TEST(AgentDanger, MongoWritesAreCheckedInTheirSQLForm) {
  db::ConnReq req;
  // The mixed-case driver name checks that the driver is matched without regard to case.
  req.Driver = "MongoDB";
  req.SQL = "db.users.deleteMany({})";
  auto findings = agentDangerFindings(req);
  // The danger check may report more than one finding for the statement, so only the first is
  // compared in full and the others by their prefix.
  ASSERT_GE(findings.size(), 1u);
  EXPECT_EQ(findings[0], "DELETE 无 WHERE: db.users.DELETE({})");
  for (const auto& f : findings) EXPECT_TRUE(f.starts_with("DELETE 无 WHERE: ")) << f;
  req.SQL = "db.users.find({})";
  EXPECT_TRUE(agentDangerFindings(req).empty());
  req.Driver = "dameng";
  req.SQL = "db.users.deleteMany({})";
  EXPECT_TRUE(agentDangerFindings(req).empty()) << "only MongoDB statements are rewritten";
}

}  // namespace
}  // namespace kelvra::agent
