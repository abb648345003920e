// The InfluxDB store through the libcurl client against a loopback server
// speaking the InfluxDB 2.x HTTP API, and the annotated CSV reader.

#include "httpstores/influx.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/json.h"
#include "core/strings.h"
#include "httpstores/internal.h"
#include "testing/fake_influxdb.h"

namespace kelvra::httpstores {
namespace {

using testing::AnnotatedTable;
using testing::FakeHttpRequest;
using testing::FakeHttpResponse;
using testing::FakeInfluxDB;
using Mode = FakeHttpResponse::Mode;

// Flattens a result into one string so that a single comparison covers columns, rows, count and
// the truncated flag. Columns keep the header's order, while the keys of a row object come out
// sorted, which is why the expected texts can list the two in different orders.
std::string encoded(const db::ExecResult& r) {
  return json::Encode(r.Columns) + " " + json::Encode(r.Rows) + " rows=" + std::to_string(r.RowCount) +
         (r.Truncated ? " truncated" : "");
}

TEST(AnnotatedCSV, ReadsLinesWithoutQuotingRules) {
  // A limit of 0 reads the whole text. A row count that merely reaches the limit already counts as
  // truncated: "a\n1\n2\n" with limit 2 has nothing left to read, yet the flag is set. Lines
  // starting with '#' are skipped ahead of the header, and only one CR is taken off a line end, so
  // "1\r\r\n" leaves "1\r".
  const struct {
    const char* name;
    std::string text;
    int64_t limit;
    const char* want;
  } kCases[] = {
      {"annotation, header, one row", "#datatype,string,long\n,result,table\n,_result,0\n", 0,
       R"(["","result","table"] [{"":"","result":"_result","table":"0"}] rows=1)"},
      {"header pieces are not trimmed", ", a ,b\n1,2,3", 0, R"([""," a ","b"] [{"":"1"," a ":"2","b":"3"}] rows=1)"},
      {"short lines give empty texts, long ones lose the rest", "a,b,c\n1\n1,2,3,4,5\n", 0,
       R"(["a","b","c"] [{"a":"1","b":"","c":""},{"a":"1","b":"2","c":"3"}] rows=2)"},
      {"limit 2 of five rows", "a\n1\n2\n3\n4\n5\n", 2, R"(["a"] [{"a":"1"},{"a":"2"}] rows=2 truncated)"},
      {"exactly the limit", "a\n1\n2\n", 2, R"(["a"] [{"a":"1"},{"a":"2"}] rows=2 truncated)"},
      {"only annotations and blanks", "#datatype,string\n\n  \r\n#group,false\n", 5, R"([] [] rows=0)"},
      {"empty text", "", 0, R"([] [] rows=0)"},
      {"CR LF line ends, blank lines skipped", "a,b\r\n1,2\r\n\r\n\t\r\n3,4\r\n", 0,
       R"(["a","b"] [{"a":"1","b":"2"},{"a":"3","b":"4"}] rows=2)"},
      {"a lone CR stays in the text", "a\n1\r\r\n", 0, R"(["a"] [{"a":"1\r"}] rows=1)"},
      {"repeated column names keep the later piece", "x,y,x\n1,2,3\n", 0, R"(["x","y","x"] [{"x":"3","y":"2"}] rows=1)"},
      {"quotes are text", "a,b\n\"1,2\",3\n", 0, R"(["a","b"] [{"a":"\"1","b":"2\""}] rows=1)"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(encoded(parseAnnotatedCSV(c.text, c.limit)), c.want) << c.name;
  }
}

// Only the first header names the columns. The second table's three annotation lines and its own
// header therefore turn into rows, which gives 2 + 4 + 1 = 7. Its lines have five pieces against
// six columns, so "host" is empty in them, and "_time" holds what the second table calls "_value".
TEST(AnnotatedCSV, FurtherTablesAreReadAsRows) {
  const std::string text =
      AnnotatedTable({"_time", "_value", "host"}, {"dateTime:RFC3339", "double", "string"},
                     {{"2024-05-01T08:00:00Z", "0.5", "a"}, {"2024-05-01T08:00:10Z", "1.5", "b"}}) +
      AnnotatedTable({"_value", "region"}, {"long", "string"}, {{"7", "eu"}}, 1);
  db::ExecResult r = parseAnnotatedCSV(text, 0);
  EXPECT_EQ(json::Encode(r.Columns), R"(["","result","table","_time","_value","host"])");
  EXPECT_EQ(json::Encode(r.Rows),
            R"([{"":"","_time":"2024-05-01T08:00:00Z","_value":"0.5","host":"a","result":"","table":"0"},)"
            R"({"":"","_time":"2024-05-01T08:00:10Z","_value":"1.5","host":"b","result":"","table":"0"},)"
            R"({"":"#datatype","_time":"long","_value":"string","host":"","result":"string","table":"long"},)"
            R"({"":"#group","_time":"false","_value":"false","host":"","result":"false","table":"false"},)"
            R"({"":"#default","_time":"","_value":"","host":"","result":"_result","table":""},)"
            R"({"":"","_time":"_value","_value":"region","host":"","result":"result","table":"table"},)"
            R"({"":"","_time":"7","_value":"eu","host":"","result":"","table":"1"}])");
  EXPECT_EQ(r.RowCount, 7);
  EXPECT_EQ(r.Limit, 0);
}

// Runs the store through the real HTTP client against a fake server of its own for each test, so
// request counts start at zero and one test's override cannot reach another.
class InfluxTest : public ::testing::Test {
 protected:
  // The store keeps the bare pointer it gets here, so http_ has to be constructed before store_.
  // Members are initialised in the order of their declaration, not in the order of this list.
  InfluxTest() : http_(NewCurlHttpClient()), store_(http_.get()) {
    // "host" is deliberately both a field and a tag of "cpu", which gives the column test a
    // duplicate to drop.
    ifx_.AddBucket("telegraf", {{"cpu", {{"usage_user", "usage_system", "host"}, {"host", "cpu"}}},
                                {"mem", {{"used"}, {}}}});
    ifx_.AddBucket("odd\\name", {{"m", {{"f"}, {"t"}}}});
    ifx_.AddQuery("from(bucket: \"telegraf\") |> range(start: -1h)",
                  AnnotatedTable({"_time", "_value", "_field"}, {"dateTime:RFC3339", "double", "string"},
                                 {{"2024-05-01T08:00:00Z", "12.5", "usage_user"},
                                  {"2024-05-01T08:00:10Z", "13", "usage_user"},
                                  {"2024-05-01T08:00:20Z", "<&>", "usage_user"}}));
  }

  // A request with the least a call needs: no password, database or table. The blanks around the
  // org are intended: the targets expected below contain "org=kelv", so tests built on this also
  // check that the name is trimmed.
  db::ConnReq req(std::string sql = "") const {
    db::ConnReq r;
    r.Driver = "influxdb";
    r.Host = "127.0.0.1";
    r.Port = ifx_.port();
    r.User = " kelv ";
    r.SQL = std::move(sql);
    return r;
  }
  db::ExecResult exec(const db::ConnReq& r) { return store_.Exec(*ctx_, std::chrono::steady_clock::now(), r); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(ifx_.port()) + path; }

  // Declaration order matters: destruction runs backwards, so the store goes before the client it
  // points to, and the client before the server it talks to.
  FakeInfluxDB ifx_;
  std::unique_ptr<HttpClient> http_;
  InfluxDB store_;
  std::shared_ptr<Context> ctx_ = Context::Background();
};

// An untouched request has an empty host and port 0, and both fall back to the defaults. A given
// host is trimmed before it goes into the URL.
TEST(InfluxBase, HostAndPortDefaults) {
  db::ConnReq r;
  EXPECT_EQ(ifxBase(r), "http://127.0.0.1:8086");
  r.Host = " tsdb ";
  r.Port = 9999;
  EXPECT_EQ(ifxBase(r), "http://tsdb:9999");
}

// Bucket, measurement and query are all filled in, so the missing org is the only reason left to
// refuse. The org is blanks rather than empty, which shows that the check comes after trimming.
TEST_F(InfluxTest, EveryCallNeedsTheOrgAndSendsNothingWithoutIt) {
  db::ConnReq r = req("from(bucket: \"telegraf\")");
  r.User = " \t";
  r.Database = "telegraf";
  r.Table = "cpu";
  const std::string want = "InfluxDB 2.x 需要填「用户」= org 名（如 kelv）";
  EXPECT_EQ(store_.TestConnection(*ctx_, r).message(), want);
  EXPECT_EQ(store_.ListDatabases(*ctx_, r).status().message(), want);
  EXPECT_EQ(store_.ListTables(*ctx_, r).status().message(), want);
  EXPECT_EQ(store_.ListColumns(*ctx_, r).status().message(), want);
  EXPECT_EQ(exec(r).Error, want);
  EXPECT_EQ(ifx_.http().request_count(), 0u);
}

TEST_F(InfluxTest, BucketsAreTheDatabases) {
  ASSERT_EQ(store_.TestConnection(*ctx_, req()).message(), "");
  auto dbs = store_.ListDatabases(*ctx_, req());
  ASSERT_TRUE(dbs.ok()) << dbs.status().message();
  // "_monitoring" and "_tasks" come from the fake server, not from the fixture, and the store
  // passes them on without filtering.
  EXPECT_EQ(dbs.value(), (std::vector<std::string>{"_monitoring", "_tasks", "odd\\name", "telegraf"}));
  // Covers both requests so far, the connection test and the listing, which use the same target.
  for (const FakeHttpRequest& sent : ifx_.http().requests()) {
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.target, "/api/v2/buckets?org=kelv");
    EXPECT_FALSE(sent.HasHeader("Authorization"));  // no token, no header
    EXPECT_FALSE(sent.HasHeader("Content-Type"));   // no body, no type
  }

  // The org travels as a query value.
  FakeInfluxDB other("ops & dev/1", "");
  db::ConnReq r = req();
  r.Port = other.port();
  r.User = "ops & dev/1";
  ASSERT_EQ(store_.TestConnection(*ctx_, r).message(), "");
  // A blank becomes '+', '&' becomes %26 and '/' becomes %2F. A bare '&' would end the org
  // parameter after "ops " and start another one.
  EXPECT_EQ(other.http().requests()[0].target, "/api/v2/buckets?org=ops+%26+dev%2F1");

  // Starts again from the fixture's request, because r still points at the port of the other
  // server.
  r = req();
  r.User = "nobody";
  EXPECT_EQ(store_.ListDatabases(*ctx_, r).status().message(),
            R"(InfluxDB HTTP 404: {"code":"not found","message":"organization name \"nobody\" not found"})");
}

// Uses a second server that demands a token, as the fixture's own server accepts requests without
// one.
TEST_F(InfluxTest, TokenGoesInTheAuthorizationHeader) {
  FakeInfluxDB secured("kelv", "t0ken==");
  db::ConnReq r = req();
  r.Port = secured.port();
  r.Password = "t0ken==";
  EXPECT_EQ(store_.TestConnection(*ctx_, r).message(), "");
  // The token follows the word "Token" unchanged; its trailing "==" is not percent-encoded, since
  // this is a header and not part of the URL.
  EXPECT_EQ(secured.http().requests()[0].Header("Authorization"), "Token t0ken==");

  r.Password = "wrong-t0ken";
  Status st = store_.TestConnection(*ctx_, r);
  EXPECT_EQ(st.message(), R"(InfluxDB HTTP 401: {"code":"unauthorized","message":"unauthorized access"})");
  r.SQL = "from(bucket: \"telegraf\") |> range(start: -1h)";
  // Queries and the bucket list build their error messages separately, so this checks that a short
  // error body reads the same through either.
  EXPECT_EQ(exec(r).Error, st.message());
  for (const FakeHttpRequest& sent : secured.http().requests()) EXPECT_TRUE(sent.HasHeader("Authorization"));
}

TEST_F(InfluxTest, MeasurementsAreTheTables) {
  db::ConnReq r = req();
  r.Database = " tele\"graf ";  // double quotes are removed
  auto tables = store_.ListTables(*ctx_, r);
  ASSERT_TRUE(tables.ok()) << tables.status().message();
  EXPECT_EQ(tables.value(), (std::vector<std::string>{"cpu", "mem"}));
  FakeHttpRequest sent = ifx_.http().requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/api/v2/query?org=kelv");
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  EXPECT_EQ(sent.Header("Accept"), "application/csv");
  // The raw string needs the "js" delimiter because the body itself contains )" right after the
  // bucket name, which would end a plain R"( literal. The quotes of the Flux text appear escaped
  // since the query is a JSON string.
  EXPECT_EQ(sent.body,
            R"js({"query":"import \"influxdata/influxdb/schema\"\nschema.measurements(bucket: \"telegraf\")","type":"flux"})js");

  // A backslash stays part of the name rather than escaping its closing quote.
  r.Database = "odd\\name";
  // The bucket is named odd\name. In a Flux string a bare \n means a line break, so the backslash
  // has to be escaped in the query for the name to arrive whole.
  tables = store_.ListTables(*ctx_, r);
  ASSERT_TRUE(tables.ok()) << tables.status().message();
  EXPECT_EQ(tables.value(), std::vector<std::string>{"m"});

  r.Database = "nope";
  EXPECT_EQ(store_.ListTables(*ctx_, r).status().message(),
            R"(InfluxDB HTTP 404: {"code":"not found","message":"failed to initialize execute state: could not find bucket \"nope\""})");
  r.Database = "  ";
  EXPECT_EQ(store_.ListTables(*ctx_, r).status().message(), "InfluxDB 列表需要库名（bucket）");
  // The three requests are for "telegraf", "odd\name" and "nope". The blank name was refused
  // before anything was sent.
  EXPECT_EQ(ifx_.http().request_count(), 3u);
}

// Fields are listed ahead of tags, and a name already seen is skipped. The tag keys bring "host" a
// second time, so of the measurement's own tags only "cpu" is added at the end.
TEST_F(InfluxTest, FieldAndTagKeysAreTheColumns) {
  db::ConnReq r = req();
  r.Database = "telegraf";
  r.Table = " cpu ";
  auto cols = store_.ListColumns(*ctx_, r);
  ASSERT_TRUE(cols.ok()) << cols.status().message();
  std::vector<std::string> names;
  for (const auto& c : cols.value()) {
    names.push_back(c.Name);
    EXPECT_EQ(c.Type, "tag/field");
    EXPECT_TRUE(c.Nullable);
  }
  // "host" is a field and a tag: listed once, where first seen.
  EXPECT_EQ(names, (std::vector<std::string>{"usage_user", "usage_system", "host", "_start", "_stop", "_field",
                                             "_measurement", "cpu"}));
  EXPECT_EQ(ifx_.http().requests()[0].body,
            R"js({"query":"import \"influxdata/influxdb/schema\"\nunion(tables: [\n)js"
            R"js(  schema.fieldKeys(bucket: \"telegraf\", predicate: (r) =\u003e r._measurement == \"cpu\"),\n)js"
            R"js(  schema.tagKeys(bucket: \"telegraf\", predicate: (r) =\u003e r._measurement == \"cpu\")\n])","type":"flux"})js");

  // Leaves out the bucket first and then the measurement, the latter as a single blank to show
  // that it is trimmed before the check.
  for (auto [bucket, table] : {std::pair{"", "cpu"}, std::pair{"telegraf", " "}}) {
    r.Database = bucket;
    r.Table = table;
    EXPECT_EQ(store_.ListColumns(*ctx_, r).status().message(), "InfluxDB 列探查需要库名与 measurement");
  }
  // Still the one request of the successful listing above; neither refusal reached the server.
  EXPECT_EQ(ifx_.http().request_count(), 1u);
}

TEST_F(InfluxTest, ExecReadsTheCSVAnswer) {
  // The line break and blanks around the query must be trimmed off, or the text would not match
  // the one registered in the fixture.
  db::ConnReq r = req("\n from(bucket: \"telegraf\") |> range(start: -1h)  ");
  db::ExecResult res = exec(r);
  ASSERT_EQ(res.Error, "");
  EXPECT_EQ(json::Encode(res.Columns), R"(["","result","table","_time","_value","_field"])");
  EXPECT_EQ(json::Encode(res.Rows),
            R"([{"":"","_field":"usage_user","_time":"2024-05-01T08:00:00Z","_value":"12.5","result":"","table":"0"},)"
            R"({"":"","_field":"usage_user","_time":"2024-05-01T08:00:10Z","_value":"13","result":"","table":"0"},)"
            R"({"":"","_field":"usage_user","_time":"2024-05-01T08:00:20Z","_value":"\u003c\u0026\u003e","result":"","table":"0"}])");
  EXPECT_EQ(res.RowCount, 3);
  EXPECT_FALSE(res.Truncated);
  EXPECT_EQ(res.Limit, 0);

  // The answer has three rows, so a limit of 2 stops the reading early and sets the flag.
  r.Limit = 2;
  res = exec(r);
  EXPECT_EQ(res.RowCount, 2);
  EXPECT_TRUE(res.Truncated);

  r.Offset = 10;
  // Taken right before the refused call, so the comparison below holds however many queries ran
  // earlier in the test.
  const size_t before = ifx_.http().request_count();
  res = exec(r);
  EXPECT_EQ(res.Error, "InfluxDB Flux 结果暂不支持翻页（可缩小 range 重查）");
  // A refused result still encodes its columns and rows as empty arrays, not as null.
  EXPECT_EQ(json::Encode(res.Columns) + json::Encode(res.Rows), "[][]");
  EXPECT_EQ(ifx_.http().request_count(), before);
}

TEST_F(InfluxTest, QueryErrorsCarryTheWholeBody) {
  EXPECT_EQ(exec(req("bogus()")).Error,
            R"(InfluxDB HTTP 400: {"code":"invalid","message":"compilation failed: error @1:1-1:6: undefined identifier bogus"})");

  // Unlike the bucket list, a query error is not cut at 4096 bytes.
  const std::string long_message(6000, 'm');
  // The override replaces the fake's normal answers from here on, so the query and the bucket list
  // below get the same error. It captures long_message by reference, which has to stay alive as
  // long as requests arrive.
  ifx_.http().SetOverride([&](const FakeHttpRequest& r) -> std::optional<FakeHttpResponse> {
    return testing::InfluxError(500, "internal error", long_message);
  });
  const std::string want = R"(InfluxDB HTTP 500: {"code":"internal error","message":")" + long_message + "\"}";
  EXPECT_EQ(exec(req("x")).Error, want);
  // "InfluxDB HTTP 500: " is 19 characters long, and the 4096 bytes kept from the body follow it.
  EXPECT_EQ(store_.ListDatabases(*ctx_, req()).status().message(), want.substr(0, 19 + 4096));
}

TEST_F(InfluxTest, FaultyAnswers) {
  // Each answer goes to both a bucket list and a query, since they read bodies differently: HTML
  // breaks the JSON reader but passes the CSV reader without an error. The truncated case
  // announces 2000 bytes and lacks 1000 of them. A 307 keeps method and body, so following it
  // would send the query on to the other host.
  const struct {
    const char* name;
    FakeHttpResponse answer;
    std::string want_ping;  // bucket list: JSON
    std::string want_exec;  // query: CSV
  } kCases[] = {
      {"HTML page", {200, {{"Content-Type", "text/html"}}, "<html><body>proxy login</body></html>\n"},
       "invalid JSON: expected a value, got '<'", ""},
      {"truncated body", {200, {}, std::string(2000, 'x'), Mode::kTruncated},
       "Get \"" + url("/api/v2/buckets?org=kelv") + "\": transfer closed with 1000 bytes remaining to read",
       "Post \"" + url("/api/v2/query?org=kelv") + "\": transfer closed with 1000 bytes remaining to read"},
      {"redirect to another host", {307, {{"Location", "http://127.0.0.2:8086/api/v2/query"}}, ""},
       "Get \"" + url("/api/v2/buckets?org=kelv") +
           "\": refusing redirect to another host: http://127.0.0.2:8086/api/v2/query",
       "Post \"" + url("/api/v2/query?org=kelv") +
           "\": refusing redirect to another host: http://127.0.0.2:8086/api/v2/query"},
  };
  for (const auto& c : kCases) {
    // Replaces the override of the previous round. Capturing c by reference works because the case
    // table outlives the requests made in the loop.
    ifx_.http().SetOverride([&](const FakeHttpRequest&) -> std::optional<FakeHttpResponse> { return c.answer; });
    EXPECT_EQ(store_.TestConnection(*ctx_, req()).message(), c.want_ping) << c.name;
    EXPECT_EQ(exec(req("from(bucket: \"telegraf\")")).Error, c.want_exec) << c.name;
  }
  // An HTML page is no CSV error: its lines are read as the rows.
  ifx_.http().SetOverride([&](const FakeHttpRequest&) -> std::optional<FakeHttpResponse> { return kCases[0].answer; });
  // The page's single line has no comma, so it becomes one column name, with no rows after it.
  EXPECT_EQ(json::Encode(exec(req("x")).Columns), R"(["\u003chtml\u003e\u003cbody\u003eproxy login\u003c/body\u003e\u003c/html\u003e"])");
}

// Checks the two ways a caller can end a request the server never answers, cancelling and a
// deadline. They are reported differently: a cancelled query gives a short text, a passed deadline
// names the method and URL.
TEST_F(InfluxTest, SilentServerEndsByCancel) {
  ifx_.http().SetOverride([](const FakeHttpRequest&) -> std::optional<FakeHttpResponse> {
    FakeHttpResponse a;
    a.mode = Mode::kSilent;
    return a;
  });
  db::ConnReq r = req("from(bucket: \"telegraf\")");
  // A token is set so that the exact comparisons below also show that it does not appear in either
  // message.
  r.Password = "s3cret-token";
  // Cancels from a second thread, because exec blocks this one. Waiting for the request to arrive
  // first makes sure that the cancel hits a running exchange and not one that has yet to start.
  std::thread canceller([&] {
    if (ifx_.http().WaitForRequests(1)) ctx_->Cancel();
  });
  EXPECT_EQ(exec(r).Error, "已取消");
  canceller.join();
  // The client has to drop its connection when cancelled, not just return while the exchange goes
  // on.
  EXPECT_TRUE(ifx_.http().WaitForClientsGone(1));

  // Needs a context of its own, as ctx_ is already cancelled. Its 100 ms run out well before the 8
  // s that a connection test allows itself.
  auto deadline = Context::WithDeadline(Context::Clock::now() + std::chrono::milliseconds(100));
  Status st = store_.TestConnection(*deadline, r);
  EXPECT_EQ(st.code(), Code::kDeadlineExceeded);
  EXPECT_EQ(st.message(), "Get \"" + url("/api/v2/buckets?org=kelv") + "\": context deadline exceeded");
}

// The refusal is decided locally, whatever the statement says, so the request count stays at zero.
TEST_F(InfluxTest, ExplainHasNoPlans) {
  EXPECT_EQ(store_.Explain(*ctx_, "x", req("x")).Error, "InfluxDB 不支持执行计划");
  EXPECT_EQ(ifx_.http().request_count(), 0u);
}

}  // namespace
}  // namespace kelvra::httpstores
