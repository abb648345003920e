// The Elasticsearch store through the libcurl client against a loopback
// server speaking Elasticsearch's REST answers.

#include "httpstores/es.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/json.h"
#include "core/strings.h"
#include "httpstores/internal.h"
#include "testing/fake_elasticsearch.h"

namespace kelvra::httpstores {
namespace {

using testing::EsError;
using testing::FakeElasticsearch;
using testing::FakeHttpRequest;
using testing::FakeHttpResponse;
using Mode = FakeHttpResponse::Mode;

// Runs the store against a loopback server with three indices: "mixed" has rows of uneven length
// and nested values, "my-logs.2024" has a name that must be quoted in SQL, and the third has a
// double quote in its name. The members are built in the order server, client, store and destroyed
// in reverse, so the store's raw client pointer stays valid throughout.
class ElasticsearchTest : public ::testing::Test {
 protected:
  ElasticsearchTest() : http_(NewCurlHttpClient()), store_(http_.get()) {
    // The columns stand in the order b, a, nested, which is not alphabetical, so a test can tell
    // the answer's column order from the sorted keys of a row.
    es_.AddIndex("mixed", {{{"b", "long"}, {"a", "text"}, {"nested", "object"}},
                           {
                               R"([9007199254740993,"x",{"z":1,"y":[2,"t"],"z":3}])",
                               R"([1])",                     // short: lacks the missing names
                               R"([1,"y",null,"extra"])",    // long: the extra value is dropped
                               R"([true,"<&>",[1.5,-0.25]])",
                           }});
    // Twenty-five rows, [0] to [24], so that the limits 5, 25 and 26 used below fall under, on and
    // over the row count.
    std::vector<std::string> rows;
    for (int i = 0; i < 25; ++i) rows.push_back("[" + std::to_string(i) + "]");
    es_.AddIndex("my-logs.2024", {{{"n", "long"}}, rows});
    es_.AddIndex("with\"quote", {{{"q", "keyword"}}, {}});
  }

  // A request without user or password; tests that need credentials, a table, a limit or an offset
  // set them on the returned copy.
  db::ConnReq req(std::string sql = "") const {
    db::ConnReq r;
    r.Driver = "elasticsearch";
    r.Host = "127.0.0.1";
    r.Port = es_.port();
    r.SQL = std::move(sql);
    return r;
  }
  db::ExecResult exec(const db::ConnReq& r) { return store_.Exec(*ctx_, std::chrono::steady_clock::now(), r); }
  // The port is known only once the server runs, so expected messages that quote the request URL
  // are put together here.
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(es_.port()) + path; }

  FakeElasticsearch es_;
  // Must stay declared before store_, which is constructed from http_.get() and does not own the
  // client.
  std::unique_ptr<HttpClient> http_;
  Elasticsearch store_;
  // Shared by the calls of one test. Once a test cancels it, later calls in that test need another
  // context.
  std::shared_ptr<Context> ctx_ = Context::Background();
};

// Works on esBase alone and starts no server. Port 0 falls back to 9200. White space around the
// host is dropped, the ideographic space U+3000 included, so a host of nothing else counts as
// missing. An IPv6 address gets brackets, because the colons in ::1 would otherwise run into the
// one before the port.
TEST(ElasticsearchBase, HostAndPortDefaults) {
  const struct {
    const char* host;
    int64_t port;
    const char* want;
  } kCases[] = {
      {"", 0, "http://127.0.0.1:9200"},
      {"  search.local \t", 9300, "http://search.local:9300"},
      {"\u3000", 0, "http://127.0.0.1:9200"},
      {"::1", 0, "http://[::1]:9200"},
  };
  for (const auto& c : kCases) {
    db::ConnReq r;
    r.Host = c.host;
    r.Port = c.port;
    EXPECT_EQ(esBase(r), c.want) << "host: " << c.host;
  }
}

// Traces one query from the request on the wire to the encoded rows. The spaces before the SQL and
// the newline after it must be gone from the body sent.
TEST_F(ElasticsearchTest, ExecReadsRowsAsObjects) {
  db::ExecResult r = exec(req("  SELECT * FROM mixed\n"));
  ASSERT_EQ(r.Error, "");
  // Columns keep the answer's order, while the row objects below sort their keys. A name the row
  // does not reach is left out, so [1] gives {"b":1}; a null the row does hold stays as
  // "nested":null.
  EXPECT_EQ(r.Columns, (std::vector<std::string>{"b", "a", "nested"}));
  // Numbers are doubles (2^53+1 reads as 2^53), keys in byte order, the
  // last of repeated keys wins, <>& escaped.
  EXPECT_EQ(json::Encode(r.Rows),
            R"([{"a":"x","b":9007199254740992,"nested":{"y":[2,"t"],"z":3}},)"
            R"({"b":1},)"
            R"({"a":"y","b":1,"nested":null},)"
            R"({"a":"\u003c\u0026\u003e","b":true,"nested":[1.5,-0.25]}])");
  EXPECT_EQ(r.RowCount, 4);
  EXPECT_EQ(r.Limit, 1000);
  // Four rows are fewer than the page of 1000, so nothing can be waiting behind them.
  EXPECT_FALSE(r.Truncated);
  // One exchange serves the whole call; the requests()[0] below relies on it.
  ASSERT_EQ(es_.http().request_count(), 1u);
  FakeHttpRequest sent = es_.http().requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/_sql");
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  // The whole body is compared as text, so the order of its members counts too. The request sets
  // no limit, hence the 1000.
  EXPECT_EQ(sent.body, R"({"fetch_size":1000,"query":"SELECT * FROM mixed"})");
  EXPECT_FALSE(sent.HasHeader("Authorization"));
}

// The limit is brought into range, sent as fetch_size and reported back in Limit: -3 becomes 1000
// and 20000 becomes 10000. Truncated follows from a full page: limit 5 gives 5 of 25 rows and
// true, limit 26 gives 25 rows and false.
TEST_F(ElasticsearchTest, ExecPageSizeAndTruncation) {
  const struct {
    int64_t limit;
    int64_t want_fetch;
    int64_t want_rows;
    bool want_truncated;
  } kCases[] = {
      {0, 1000, 25, false},   {-3, 1000, 25, false}, {20000, 10000, 25, false},
      {5, 5, 5, true},        {25, 25, 25, true},  // exactly the page: more may wait behind the cursor
      {26, 26, 25, false},
  };
  for (const auto& c : kCases) {
    // The hyphen and the dot in the index name call for a quoted identifier; in the JSON body its
    // quotes appear escaped.
    db::ConnReq r = req("SELECT * FROM \"my-logs.2024\"");
    r.Limit = c.limit;
    // The server keeps the requests of earlier cases, so the count before the call is the index of
    // this case's request.
    const size_t before = es_.http().request_count();
    db::ExecResult res = exec(r);
    ASSERT_EQ(res.Error, "") << "limit " << c.limit;
    EXPECT_EQ(res.RowCount, c.want_rows) << "limit " << c.limit;
    EXPECT_EQ(res.Limit, c.want_fetch) << "limit " << c.limit;
    EXPECT_EQ(res.Truncated, c.want_truncated) << "limit " << c.limit;
    EXPECT_EQ(es_.http().requests()[before].body,
              R"({"fetch_size":)" + std::to_string(c.want_fetch) + R"(,"query":"SELECT * FROM \"my-logs.2024\""})");
  }
}

// The refusal comes before any exchange, which the request count of 0 proves. Columns and Rows
// must still encode as empty arrays, not as null.
TEST_F(ElasticsearchTest, ExecRefusesLaterPagesWithoutTraffic) {
  db::ConnReq r = req("SELECT * FROM mixed");
  r.Offset = 50;
  db::ExecResult res = exec(r);
  EXPECT_EQ(res.Error, "ES 游标分页暂不支持翻页（仅首屏，可缩小范围重查）");
  EXPECT_EQ(json::Encode(res.Columns), "[]");
  EXPECT_EQ(json::Encode(res.Rows), "[]");
  EXPECT_EQ(es_.http().request_count(), 0u);
}

// The server's JSON error is passed on whole after "ES HTTP 400: " and not reduced to its reason.
// The \n inside the raw strings is a backslash and an n, as in the body, so the message stays on
// one line.
TEST_F(ElasticsearchTest, ExecCarriesTheServersErrorObject) {
  const struct {
    const char* sql;
    const char* want;
  } kCases[] = {
      {"SELEC 1",
       R"(ES HTTP 400: {"error":{"root_cause":[{"type":"parsing_exception","reason":"line 1:1: mismatched input 'SELEC' expecting {'(', 'DESCRIBE', 'EXPLAIN', 'SELECT', 'SHOW'}"}],"type":"parsing_exception","reason":"line 1:1: mismatched input 'SELEC' expecting {'(', 'DESCRIBE', 'EXPLAIN', 'SELECT', 'SHOW'}"},"status":400})"},
      {"SELECT * FROM nope",
       R"(ES HTTP 400: {"error":{"root_cause":[{"type":"verification_exception","reason":"Found 1 problem\nline 1:15: Unknown index [nope]"}],"type":"verification_exception","reason":"Found 1 problem\nline 1:15: Unknown index [nope]"},"status":400})"},
  };
  for (const auto& c : kCases) {
    db::ExecResult res = exec(req(c.sql));
    EXPECT_EQ(res.Error, c.want);
    EXPECT_EQ(res.RowCount, 0);
    EXPECT_EQ(json::Encode(res.Rows), "[]");
  }
}

// Both columns are called "a", so they compete for one key. [1,2] writes 1 and then 2, which
// leaves 2; [3] ends after the first column and leaves 3; [] writes nothing and gives an object
// without keys.
TEST_F(ElasticsearchTest, RepeatedColumnNamesKeepTheLastValueARowReaches) {
  es_.http().SetOverride([](const FakeHttpRequest&) -> std::optional<FakeHttpResponse> {
    FakeHttpResponse a;
    a.body = R"({"columns":[{"name":"a","type":"long"},{"name":"a","type":"long"}],"rows":[[1,2],[3],[]]})";
    return a;
  });
  db::ExecResult res = exec(req("SELECT a, a FROM t"));
  ASSERT_EQ(res.Error, "");
  EXPECT_EQ(json::Encode(res.Rows), R"([{"a":2},{"a":3},{}])");
}

// Plain answers are read without building their values, the others by the
// general reader; both must give the same rows.
TEST_F(ElasticsearchTest, EveryShapeOfAnswerGivesTheSameRows) {
  // The expected numbers show both the reading and the encoding. 18446744073709551615 has no exact
  // double and becomes 18446744073709551616. On output 0.000001 keeps its plain form, while 1e-7
  // and 1e21 are written with an exponent, the latter as 1e+21.
  const struct {
    const char* name;
    const char* answer;
    const char* want;  // the rows
  } kCases[] = {
      {"scalars",
       R"({"columns":[{"name":"s","type":"text"},{"name":"n","type":"long"},{"name":"f","type":"double"},)"
       R"({"name":"b","type":"boolean"},{"name":"z","type":"keyword"}],)"
       R"("rows":[["a\"\\\u00e9\ud83d\ude00<&>",-12,1e21,true,null],["",0.000001,1e-7,false,"\u2028"]],"cursor":"abc"})",
       R"([{"b":true,"f":1e+21,"n":-12,"s":"a\"\\é😀\u003c\u0026\u003e","z":null},)"
       R"({"b":false,"f":1e-7,"n":0.000001,"s":"","z":"\u2028"}])"},
      {"big integers read as doubles",
       R"({"columns":[{"name":"i","type":"long"}],"rows":[[9007199254740993],[18446744073709551615],[-9223372036854775808]]})",
       R"([{"i":9007199254740992},{"i":18446744073709551616},{"i":-9223372036854775808}])"},
      {"members in another order, unknown members with nested values skipped",
       R"({"cursor":{"a":[1,{"b":2}]},"rows":[[1,"x"]],"took":[],"columns":[{"display":{"w":5},"type":"long","name":"n"},{"name":"t"}]})",
       R"([{"n":1,"t":"x"}])"},
      {"null rows and empty rows",
       R"({"columns":[{"name":"a"}],"rows":[null,[],[5]]})", R"([{},{},{"a":5}])"},
      {"no rows member", R"({"columns":[{"name":"a"}]})", "[]"},
      {"null answer", "null", "[]"},
      {"a nested cell among scalars",
       R"({"columns":[{"name":"a"},{"name":"o"}],"rows":[["x",{"k":2,"j":[1]}],["y",7]]})",
       R"([{"a":"x","o":{"j":[1],"k":2}},{"a":"y","o":7}])"},
      {"member names in other letter cases",
       R"({"Columns":[{"Name":"a"}],"ROWS":[[1]]})", R"([{"a":1}])"},
      {"a repeated member: the last counts",
       R"({"columns":[{"name":"a"}],"rows":[[1]],"rows":[[2],[3]]})", R"([{"a":2},{"a":3}])"},
      // The JSON library alone reads both a unit in the last place off.
      {"doubles as written",
       R"({"columns":[{"name":"f"}],"rows":[[1.2376548901297385e+29],[2.2250738585072011e-308]]})",
       R"([{"f":1.2376548901297385e+29},{"f":2.225073858507201e-308}])"},
      {"trailing text after the answer",
       R"({"columns":[{"name":"a"}],"rows":[[1]]} {"more":true})", R"([{"a":1}])"},
  };
  for (const auto& c : kCases) {
    // The lambda refers to the loop's `c`, so it serves this pass only; exec has returned before
    // the next pass installs its own.
    es_.http().SetOverride([&](const FakeHttpRequest&) -> std::optional<FakeHttpResponse> {
      FakeHttpResponse a;
      a.body = c.answer;
      return a;
    });
    // The SQL text has no influence here, since the override answers whatever is sent.
    db::ExecResult res = exec(req("SELECT 1"));
    ASSERT_EQ(res.Error, "") << c.name;
    EXPECT_EQ(json::Encode(res.Rows), c.want) << c.name;
  }
}

// Covers the ways a connection test can go wrong: a JSON answer without a tagline, a body that is
// not JSON, an error status, a broken transfer and a redirect elsewhere. Messages from the
// transport name the method and the URL; those about the answer's content do not.
TEST_F(ElasticsearchTest, TestConnectionAgainstServersThatAreNotQuiteRight) {
  // Three characters of white space lead the text, and the whole is far longer than the part of an
  // error body that is kept.
  const std::string long_html = "\n  <html>" + std::string(10000, 'x') + "</html>";
  const struct {
    const char* name;
    std::function<std::optional<FakeHttpResponse>(const FakeHttpRequest&)> answer;
    std::string want;  // empty: success; else the message, or its start when it ends in "..."
  } kCases[] = {
      {"a search server", nullptr, ""},
      {"no tagline",
       [](const FakeHttpRequest&) -> std::optional<FakeHttpResponse> {
         FakeHttpResponse a;
         a.body = R"({"name":"influx","version":"2.7"})";
         return a;
       },
       "ES 响应异常：缺少 tagline"},
      {"HTML page",
       [](const FakeHttpRequest&) -> std::optional<FakeHttpResponse> {
         FakeHttpResponse a;
         a.headers = {{"Content-Type", "text/html"}};
         a.body = "<!DOCTYPE html><html><body>It works!</body></html>";
         return a;
       },
       "invalid JSON: expected a value, got '<'"},
      {"401 with a long HTML body",
       [&](const FakeHttpRequest&) -> std::optional<FakeHttpResponse> {
         FakeHttpResponse a;
         a.status = 401;
         // The body is cut to 4096 bytes first and trimmed afterwards: the three leading white
         // space characters go, and 4096 - 3 = 4093 bytes remain in the message.
         a.body = long_html;
         return a;
       },
       "ES HTTP 401: " + long_html.substr(3, 4096 - 3)},
      {"truncated body",
       [](const FakeHttpRequest&) -> std::optional<FakeHttpResponse> {
         FakeHttpResponse a;
         // The body is 46 + 1000 + 2 = 1048 bytes long. The expected "524 bytes remaining"
         // therefore means that the connection ends after exactly half of it.
         a.body = R"({"tagline":"You Know, for Search", "padding":")" + std::string(1000, 'p') + "\"}";
         a.mode = Mode::kTruncated;
         return a;
       },
       "Get \"" + url("/") + "\": transfer closed with 524 bytes remaining to read"},
      {"redirect to another host",
       [](const FakeHttpRequest&) -> std::optional<FakeHttpResponse> {
         FakeHttpResponse a;
         a.status = 302;
         // Also a loopback address, yet a different host text, and that is what the client
         // compares. It refuses without contacting the target.
         a.headers = {{"Location", "http://127.0.0.2:9200/"}};
         return a;
       },
       "Get \"" + url("/") + "\": refusing redirect to another host: http://127.0.0.2:9200/"},
  };
  for (const auto& c : kCases) {
    // For the first case this passes nullptr, which leaves the fake server's own answer in place.
    es_.http().SetOverride(c.answer);
    Status st = store_.TestConnection(*ctx_, req());
    // A successful status has an empty message, so one comparison covers success and failure.
    EXPECT_EQ(st.message(), c.want) << c.name;
  }
}

// The user name decides whether the header is sent. The password holds '@' and ':', which would
// split a URL in the wrong place if the credentials were written into it; in Basic authentication
// only the first colon separates user from password.
TEST_F(ElasticsearchTest, BasicAuthenticationOnlyWithAUser) {
  es_.RequireUser("elastic", "ch@nge:me");
  const struct {
    const char* user;
    const char* password;
    bool want_header;
    std::string want;
  } kCases[] = {
      {"elastic", "ch@nge:me", true, ""},
      {"", "ch@nge:me", false,  // a password alone sends nothing
       R"(ES HTTP 401: {"error":{"root_cause":[{"type":"security_exception","reason":"missing authentication credentials for REST request [/]"}],"type":"security_exception","reason":"missing authentication credentials for REST request [/]"},"status":401})"},
      {"elastic", "wrong-Pa55", true,
       R"(ES HTTP 401: {"error":{"root_cause":[{"type":"security_exception","reason":"unable to authenticate user [elastic] for REST request [/]"}],"type":"security_exception","reason":"unable to authenticate user [elastic] for REST request [/]"},"status":401})"},
  };
  // Each TestConnection makes one request, so request i on the server belongs to case i.
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    db::ConnReq r = req();
    r.User = c.user;
    r.Password = c.password;
    Status st = store_.TestConnection(*ctx_, r);
    EXPECT_EQ(st.message(), c.want) << c.user << "/" << c.password;
    // Error texts may reach the user, so the password must not turn up in them, not even after a
    // failed login.
    EXPECT_FALSE(Contains(st.message(), c.password));
    EXPECT_EQ(es_.http().requests()[i].HasHeader("Authorization"), c.want_header) << c.user << "/" << c.password;
  }
}

// The request indices run through the whole test: 0 is SHOW TABLES, 1 the DESCRIBE of
// my-logs.2024, 2 the DESCRIBE of the name with a quote. Steps added in between shift them.
TEST_F(ElasticsearchTest, CatalogLists) {
  EXPECT_EQ(store_.ListDatabases(*ctx_, req()).value(), std::vector<std::string>{"default"});
  EXPECT_EQ(es_.http().request_count(), 0u);  // the one database is not asked for

  auto tables = store_.ListTables(*ctx_, req());
  ASSERT_TRUE(tables.ok()) << tables.status().message();
  EXPECT_EQ(tables.value(), (std::vector<std::string>{"mixed", "my-logs.2024", "with\"quote"}));
  // Tables are asked for with the largest page, 10000, whereas the DESCRIBE below uses 1000.
  EXPECT_EQ(es_.http().requests()[0].body, R"({"fetch_size":10000,"query":"SHOW TABLES"})");

  db::ConnReq r = req();
  // The blanks around the name must be gone before it is put in double quotes for DESCRIBE.
  r.Table = "  my-logs.2024 ";
  auto cols = store_.ListColumns(*ctx_, r);
  ASSERT_TRUE(cols.ok()) << cols.status().message();
  // The index was set up with the field type "long"; the column list shows the SQL type the server
  // names for it, BIGINT.
  EXPECT_EQ(json::Encode(cols.value()), R"([{"name":"n","type":"BIGINT","nullable":true}])");
  EXPECT_EQ(es_.http().requests()[1].body, R"({"fetch_size":1000,"query":"DESCRIBE \"my-logs.2024\""})");

  // Double quotes are removed from the name, not escaped.
  r.Table = "with\"quote";
  // The name becomes withquote, which no index bears, so the server's own error is the expected
  // outcome and shows which name was sent.
  cols = store_.ListColumns(*ctx_, r);
  ASSERT_FALSE(cols.ok());
  EXPECT_TRUE(Contains(cols.status().message(), "Unknown index [withquote]")) << cols.status().message();

  // Nothing is left after trimming, so the call fails before it sends anything and the count below
  // stays at 3.
  r.Table = " \t";
  cols = store_.ListColumns(*ctx_, r);
  ASSERT_FALSE(cols.ok());
  EXPECT_EQ(cols.status().message(), "缺少表名");
  EXPECT_EQ(es_.http().request_count(), 3u);
}

// Answers that deviate from the usual shape must yield fewer or emptier entries, not an error.
TEST_F(ElasticsearchTest, CatalogListsReadOddAnswers) {
  es_.http().SetOverride([](const FakeHttpRequest& r) -> std::optional<FakeHttpResponse> {
    FakeHttpResponse a;
    // One override serves both calls and tells them apart by the statement in the request body.
    if (Contains(r.body, "SHOW TABLES")) {
      // No column called "name": the first one; rows without a text skipped.
      a.body = R"({"columns":[{"name":"table","type":"keyword"},{"name":"kind","type":"keyword"}],)"
               R"("rows":[["t1","INDEX"],[null,"INDEX"],[""],[7],["t2"]]})";
    } else {
      // Neither column is called "name" here either. A type that is no text, as the 5 of f2, or
      // that the row does not reach, as in f3, becomes an empty type; the column itself is kept.
      a.body = R"({"columns":[{"name":"column","type":"keyword"},{"name":"type","type":"keyword"}],)"
               R"("rows":[["f1","TEXT"],["",  "LONG"],["f2",5],["f3"]]})";
    }
    return a;
  });
  auto tables = store_.ListTables(*ctx_, req());
  ASSERT_TRUE(tables.ok()) << tables.status().message();
  // Both null and the number 7 are passed over, which leaves t1 and t2 in the server's order.
  EXPECT_EQ(tables.value(), (std::vector<std::string>{"t1", "t2"}));
  db::ConnReq r = req();
  r.Table = "x";
  auto cols = store_.ListColumns(*ctx_, r);
  ASSERT_TRUE(cols.ok()) << cols.status().message();
  EXPECT_EQ(json::Encode(cols.value()),
            R"([{"name":"f1","type":"TEXT","nullable":true},{"name":"f2","type":"","nullable":true},)"
            R"({"name":"f3","type":"","nullable":true}])");
}

// The message gives the path to the offending value, counted from 0: in [[1],{"a":1}] the object
// is rows[1]. A wrong value at the top level has no path. An answer that breaks off inside a value
// reports "unexpected EOF".
TEST_F(ElasticsearchTest, MalformedAnswersFailWithTheDecoderMessage) {
  const struct {
    const char* body;
    const char* want;
  } kCases[] = {
      {R"({"columns":"nope"})", "columns: expected an array, got \"nope\""},
      {R"({"columns":[],"rows":[[1],{"a":1}]})", "rows[1]: expected an array, got an object"},
      {R"({"columns":[{"name":1}]})", "columns[0].name: expected a string, got a number"},
      {R"([1,2])", "expected an object, got an array"},
      {R"({"columns":[],"rows":[[1,)", "unexpected EOF"},
      {"", "EOF"},
  };
  for (const auto& c : kCases) {
    es_.http().SetOverride([&](const FakeHttpRequest&) -> std::optional<FakeHttpResponse> {
      FakeHttpResponse a;
      a.body = c.body;
      return a;
    });
    EXPECT_EQ(exec(req("SELECT 1")).Error, c.want) << c.body;
  }
}

// The cap is 134217728 bytes, 128 MiB. The body given here is only a little over 256 KiB, so it is
// the endless mode that carries the answer past the cap.
TEST_F(ElasticsearchTest, AnswerOverTheCapFails) {
  es_.http().SetOverride([](const FakeHttpRequest&) -> std::optional<FakeHttpResponse> {
    FakeHttpResponse a;
    a.body = "[" + std::string(256 << 10, ' ');
    a.mode = Mode::kEndless;
    return a;
  });
  EXPECT_EQ(exec(req("SELECT * FROM mixed")).Error,
            "Post \"" + url("/_sql") + "\": response body exceeds 134217728 bytes");
}

// The server takes the query and never answers.
TEST_F(ElasticsearchTest, SilentServerEndsByCancelOrDeadline) {
  es_.http().SetOverride([](const FakeHttpRequest&) -> std::optional<FakeHttpResponse> {
    FakeHttpResponse a;
    a.mode = Mode::kSilent;
    return a;
  });
  db::ConnReq r = req("SELECT * FROM mixed");
  // Credentials are set so that the exact messages below also show that neither user nor password
  // gets into them.
  r.Password = "hunter2";
  r.User = "elastic";

  // exec blocks this thread until the exchange ends, so the cancel has to come from another one.
  // Waiting for the request first makes sure that the cancel meets a running exchange and not one
  // that has yet to start.
  std::thread canceller([&] {
    if (es_.http().WaitForRequests(1)) ctx_->Cancel();
  });
  db::ExecResult res = exec(r);
  canceller.join();
  // A cancel yields the bare text, whereas the expired deadline below is reported together with
  // method and URL.
  EXPECT_EQ(res.Error, "已取消");

  // ctx_ is cancelled by now and would end the call at once, hence a new context. Its 100 ms run
  // out long before the store's own 30 seconds.
  auto deadline = Context::WithDeadline(Context::Clock::now() + std::chrono::milliseconds(100));
  res = store_.Exec(*deadline, std::chrono::steady_clock::now(), r);
  EXPECT_EQ(res.Error, "Post \"" + url("/_sql") + "\": context deadline exceeded");
  // Both abandoned exchanges, the cancelled one and the expired one, must have closed their
  // connections.
  EXPECT_TRUE(es_.http().WaitForClientsGone(2));
}

// The answer is fixed, so the server must not see a request.
TEST_F(ElasticsearchTest, ExplainHasNoPlans) {
  db::ExplainResult r = store_.Explain(*ctx_, "SELECT 1", req("SELECT 1"));
  EXPECT_EQ(r.Error, "ES SQL 不支持执行计划");
  EXPECT_EQ(es_.http().request_count(), 0u);
}

}  // namespace
}  // namespace kelvra::httpstores
