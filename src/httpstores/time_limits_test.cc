// The time limits each store call runs under, seen from a client in place of
// libcurl that records what it is asked to do.

#include <gtest/gtest.h>

#include "httpstores/es.h"
#include "httpstores/influx.h"
#include "httpstores/internal.h"
#include "testing/assert_ok.h"

namespace kelvra::httpstores {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Answers every request with status 200 and a small body picked by URL, so that the stores' calls
// succeed without a network and the test can compare the recorded limits afterwards.
class RecordingHttp : public HttpClient {
 public:
  struct Call {
    std::string method, url;
    milliseconds timeout;
    milliseconds context_left;  // what the context allowed when the call came
  };
  Result<HttpResponse> Send(Context& ctx, const HttpRequest& req, BodySink*) override {
    // The remaining time is sampled here, during the call, so it already lies slightly below the
    // limit that was set.
    calls.push_back({req.method, req.url, req.timeout, ctx.Remaining()});
    HttpResponse r;
    r.status = 200;
    // The first match wins; a URL ending in '/' is the Elasticsearch root, and whatever is left
    // gets an empty SQL result. back() needs a URL that is not empty.
    r.body = Contains(req.url, "/api/v2/buckets") ? R"({"buckets":[]})"
             : Contains(req.url, "/api/v2/query") ? ",a\n,1\n"
             : req.url.back() == '/'              ? R"({"tagline":"t"})"
                                                  : R"({"columns":[],"rows":[]})";
    return r;
  }
  static bool Contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }
  std::vector<Call> calls;
};

TEST(StoreTimeLimits, PingsTakeEightSecondsQueriesSixtyOthersThirty) {
  RecordingHttp http;
  Elasticsearch es(&http);
  InfluxDB ifx(&http);
  auto ctx = Context::Background();
  // Host and Port stay unset, so the expected URLs show the local address with each store's
  // default port; User comes back as org=kelv.
  db::ConnReq r;
  r.User = "kelv";
  r.Database = "b";
  r.Table = "m";
  r.SQL = "q";

  // The order of these nine calls must match the rows of kWant, which are compared by index.
  ASSERT_OK(es.TestConnection(*ctx, r));
  ASSERT_OK(es.ListTables(*ctx, r));
  ASSERT_OK(es.ListColumns(*ctx, r));
  ASSERT_EQ(es.Exec(*ctx, std::chrono::steady_clock::now(), r).Error, "");
  ASSERT_OK(ifx.TestConnection(*ctx, r));
  ASSERT_OK(ifx.ListDatabases(*ctx, r));
  ASSERT_OK(ifx.ListTables(*ctx, r));
  ASSERT_OK(ifx.ListColumns(*ctx, r));
  ASSERT_EQ(ifx.Exec(*ctx, std::chrono::steady_clock::now(), r).Error, "");

  const struct {
    const char* what;
    const char* url;
    seconds timeout;
    bool ping;  // the context allows at most 8 s
  } kWant[] = {
      {"es test", "http://127.0.0.1:9200/", seconds(30), true},
      {"es tables", "http://127.0.0.1:9200/_sql", seconds(30), false},
      {"es columns", "http://127.0.0.1:9200/_sql", seconds(30), false},
      {"es exec", "http://127.0.0.1:9200/_sql", seconds(30), false},
      {"influx test", "http://127.0.0.1:8086/api/v2/buckets?org=kelv", seconds(30), true},
      {"influx databases", "http://127.0.0.1:8086/api/v2/buckets?org=kelv", seconds(30), false},
      {"influx tables", "http://127.0.0.1:8086/api/v2/query?org=kelv", seconds(60), false},
      {"influx columns", "http://127.0.0.1:8086/api/v2/query?org=kelv", seconds(60), false},
      {"influx exec", "http://127.0.0.1:8086/api/v2/query?org=kelv", seconds(60), false},
  };
  // Fatal on purpose: with fewer calls than rows, the loop would read past the end of http.calls.
  ASSERT_EQ(http.calls.size(), std::size(kWant));
  for (size_t i = 0; i < std::size(kWant); ++i) {
    const auto& got = http.calls[i];
    EXPECT_EQ(got.url, kWant[i].url) << kWant[i].what;
    // A ping's request timeout is the ordinary 30 s; its shorter limit shows only in the context.
    EXPECT_EQ(got.timeout, kWant[i].timeout) << kWant[i].what;
    if (kWant[i].ping) {
      EXPECT_LE(got.context_left, seconds(8)) << kWant[i].what;
      // With the check above, this pins the limit to 8 s while leaving just under a second for the
      // time spent before the request is sent.
      EXPECT_GT(got.context_left, seconds(7)) << kWant[i].what;
    } else {
      EXPECT_GT(got.context_left, seconds(3600)) << kWant[i].what;  // the caller's, without a deadline
    }
  }

  // A ping keeps the caller's earlier deadline.
  auto soon = Context::WithDeadline(Context::Clock::now() + seconds(2));
  // With about 2 s left, the ping must keep those 2 s and not stretch them to 8.
  ASSERT_OK(es.TestConnection(*soon, r));
  EXPECT_LE(http.calls.back().context_left, seconds(2));
}

}  // namespace
}  // namespace kelvra::httpstores
