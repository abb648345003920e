/*
 * Pins down how names become file tokens and how a request body becomes a connection request. The
 * bindConn cases build a Request in memory through withBody, pass a fresh Services, and compare
 * the decoded fields or the exact error text. The boolean argument decides whether a session id is
 * resolved through s.resolve_conn or left alone.
 */
#include "server/bind.h"

#include <string>

#include "gtest/gtest.h"
#include "server/services.h"
#include "testing/assert_ok.h"

namespace kelvra::server {
namespace {

// Blank input falls back to "table", and replacement counts characters, not bytes: "用户表" is nine
// bytes but gives three underscores.
TEST(SanitizeFileToken, Table) {
  const struct {
    std::string_view in, want;
  } kCases[] = {
      {"", "table"},
      {" \t\u3000 ", "table"},
      {"用户表", "___"},
      {"my table/x", "my_table_x"},
      {"Ab-9_.@z", "Ab-9_.@z"},
      {"  orders  ", "orders"},
      {"a\xff" "b", "a_b"},         // one invalid byte, one "_"
      {"e\xcc\x81", "e_"},          // a combining mark is its own character
      {"x\xe4\xb8", "x__"},         // truncated sequence: each byte counts
      {"😀", "_"},
  };
  for (const auto& c : kCases) EXPECT_EQ(sanitizeFileToken(c.in), c.want) << c.in;
}

Request withBody(std::string body) {
  Request r;
  r.body = std::move(body);
  return r;
}

TEST(BindConn, DecodesWhateverTheContentType) {
  Services s;
  db::ConnReq req;
  // Keys match whatever their case, the unknown "extra" is skipped, and text after the first JSON
  // value is ignored.
  Request r = withBody(R"({"DRIVER":"mysql","Port":3306,"SessionID":"","extra":1} trailing junk)");
  r.headers.emplace_back("Content-Type", "text/plain");
  ASSERT_OK(bindConn(r, true, s, &req));
  EXPECT_EQ(req.Driver, "mysql");
  EXPECT_EQ(req.Port, 3306);
}

TEST(BindConn, Errors) {
  Services s;
  db::ConnReq req;
  EXPECT_EQ(bindConn(withBody(""), true, s, &req).message(), "EOF");
  EXPECT_EQ(bindConn(withBody(R"({"port":"x"})"), false, s, &req).message(),
            "port: expected an integer, got \"x\"");
  // No session table yet: every session id is unknown.
  EXPECT_EQ(bindConn(withBody(R"({"SESSIONID":"abc"})"), true, s, &req).message(), "会话已失效，请重新连接");
  // Without resolution the id is kept as sent.
  ASSERT_OK(bindConn(withBody(R"({"SessionId":"abc"})"), false, s, &req));
  EXPECT_EQ(req.SessionID, "abc");
}

TEST(BindConn, ResolvesSessions) {
  Services s;
  // Plays the session table: the result starts from the request's own fields and only the driver
  // changes, so the SQL sent must survive.
  s.resolve_conn = [](const db::ConnReq& in) -> Result<db::ConnReq> {
    if (in.SessionID != "good") return Status::InvalidArgument("会话已失效，请重新连接");
    db::ConnReq merged = in;
    merged.Driver = "postgres";
    return merged;
  };
  db::ConnReq req;
  ASSERT_OK(bindConn(withBody(R"({"sessionId":"good","sql":"select 1"})"), true, s, &req));
  EXPECT_EQ(req.Driver, "postgres");
  EXPECT_EQ(req.SQL, "select 1");
  EXPECT_EQ(bindConn(withBody(R"({"sessionId":"bad"})"), true, s, &req).message(), "会话已失效，请重新连接");
}

}  // namespace
}  // namespace kelvra::server
