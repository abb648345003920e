// The stores outside the SQL families through the running binary and the
// database endpoints: Elasticsearch and InfluxDB against loopback servers
// speaking their documented answers, and the ZooKeeper agent (the built
// agent jar on the system's Java) against a real ZooKeeper server.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testing/fake_elasticsearch.h"
#include "testing/fake_influxdb.h"
#include "testing/http_client.h"
#include "testing/kelvra_server.h"
#include "testing/process.h"
#include "testing/zookeeper_server.h"

namespace kelvra::testing {
namespace {

// The session id of an {"message":"connected","ok":true,"sessionId":"..."} answer.
std::string sessionOf(const HttpResponse& r) {
  // The key includes the opening quote of the value, 13 characters in all. For "sessionId":"ab12"
  // the start moves past them and the cut ends at the next quote, giving ab12. An answer without
  // the key, such as an error, gives an empty string, which callers assert against.
  const std::string key = R"("sessionId":")";
  size_t at = r.body.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return r.body.substr(at, r.body.find('"', at) - at);
}

// Unlike the SQL suites, every test gets its own server process. The fixture doesn't start it: a
// test first prepares its store and then starts the server, and a derived fixture can start it
// with its own environment.
class StoresHttp : public ::testing::Test {
 protected:
  HttpResponse Post(const std::string& path, const std::string& body) {
    HttpClient c(srv_.port());
    return c.Post(path, body);
  }
  KelvraServer srv_;
};

TEST_F(StoresHttp, ElasticsearchThroughEveryEndpoint) {
  FakeElasticsearch es;
  // One index with two fields and two rows, each row a JSON array in field order. The angle
  // brackets are there for the escaping check below.
  es.AddIndex("logs", {{{"level", "keyword"}, {"n", "long"}}, {R"(["warn",1])", R"(["<error>",2])"}});
  es.RequireUser("elastic", "s3cret");
  ASSERT_TRUE(srv_.Start()) << srv_.error();
  // conn lacks its closing brace so that requests can add members to it, while wrong is a complete
  // body. The spaces and mixed case in the driver name check that it is normalised.
  const std::string conn = R"({"driver":" ElasticSearch ","host":"127.0.0.1","port":)" + std::to_string(es.port()) +
                           R"(,"user":"elastic","password":"s3cret")";
  const std::string wrong = R"({"driver":"elasticsearch","host":"127.0.0.1","port":)" + std::to_string(es.port()) +
                            R"(,"user":"elastic","password":"nope"})";

  auto ok = Post("/api/db/test-connection", conn + "}");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"message":"connected","ok":true})");
  auto refused = Post("/api/db/test-connection", wrong);
  EXPECT_EQ(refused.status, 400);
  // Only the start is compared: the prefix and the HTTP status are fixed here, the rest comes from
  // the store's answer.
  EXPECT_EQ(refused.body.rfind(R"({"error":"数据库: ES HTTP 401: )", 0), 0u) << refused.body;

  EXPECT_EQ(Post("/api/db/databases", conn + "}").body, R"({"databases":["default"]})");
  EXPECT_EQ(Post("/api/db/tables", conn + "}").body, R"({"tables":["logs"]})");
  auto cols = Post("/api/db/columns", conn + R"(,"table":"logs"})");
  EXPECT_EQ(cols.status, 200) << cols.body;
  // The store's keyword type is shown under the SQL name VARCHAR.
  EXPECT_NE(cols.body.find(R"({"name":"level","type":"VARCHAR","nullable":true})"), std::string::npos) << cols.body;

  // Through a session: the credentials are sent once.
  std::string sid = sessionOf(Post("/api/db/open", conn + "}"));
  ASSERT_FALSE(sid.empty());
  auto rows = Post("/api/db/exec", R"({"sessionId":")" + sid + R"(","sql":"SELECT * FROM logs","limit":5})");
  EXPECT_EQ(rows.status, 200);
  // The arrays of the store have become objects keyed by column name: ["warn",1] turns into level
  // and n.
  EXPECT_NE(rows.body.find(R"("rows":[{"level":"warn","n":1},{"level":"\u003cerror\u003e","n":2}],"rowCount":2)"),
            std::string::npos)
      << rows.body;
  // The guard runs before the store: nothing is sent for a dangerous text.
  const size_t sent = es.http().request_count();
  auto danger = Post("/api/db/exec", R"({"sessionId":")" + sid + R"(","sql":"DELETE FROM logs"})");
  EXPECT_NE(danger.body.find(R"("needConfirm":true)"), std::string::npos) << danger.body;
  auto blank = Post("/api/db/exec", R"({"sessionId":")" + sid + R"(","sql":"  "})");
  EXPECT_NE(blank.body.find(R"("error":"empty sql")"), std::string::npos) << blank.body;
  auto plan = Post("/api/db/explain", R"({"sessionId":")" + sid + R"(","sql":"SELECT 1"})");
  EXPECT_NE(plan.body.find(R"("error":"ES SQL 不支持执行计划")"), std::string::npos) << plan.body;
  EXPECT_EQ(es.http().request_count(), sent) << "refusals contact nothing";
  auto ddl = Post("/api/db/ddl", R"({"sessionId":")" + sid + R"(","table":"logs"})");
  // A missing feature is reported as text in a successful answer, not as a failed request. This
  // comes after the count is compared, so nothing is claimed here about contacting the store.
  EXPECT_EQ(ddl.status, 200);
  EXPECT_NE(ddl.body.find("尚未实现"), std::string::npos) << ddl.body;
  EXPECT_EQ(Post("/api/db/close", R"({"sessionId":")" + sid + R"("})").body, R"({"ok":true})");
}

TEST_F(StoresHttp, InfluxDBThroughEveryEndpoint) {
  // The user and password in conn repeat these two values, as the organisation goes in the user
  // field.
  FakeInfluxDB ifx("kelv", "tok");
  ifx.AddBucket("telegraf", {{"cpu", {{"usage_user"}, {"host"}}}});
  // The answer is registered for this Flux text, and the execution below sends the same text.
  ifx.AddQuery("from(bucket: \"telegraf\") |> range(start: -1h)",
               AnnotatedTable({"_value", "host"}, {"double", "string"}, {{"0.5", "a"}, {"1.5", "b"}}));
  ASSERT_TRUE(srv_.Start()) << srv_.error();
  const std::string conn = R"({"driver":"InfluxDB","host":"127.0.0.1","port":)" + std::to_string(ifx.port()) +
                           R"(,"user":"kelv","password":"tok")";

  EXPECT_EQ(Post("/api/db/test-connection", conn + "}").body, R"({"message":"connected","ok":true})");
  // No user is given, so the organisation is missing and the message tells the user which field to
  // fill.
  auto no_org = Post("/api/db/test-connection", R"({"driver":"influxdb","host":"127.0.0.1","port":)" +
                                                    std::to_string(ifx.port()) + "}");
  EXPECT_EQ(no_org.body, R"({"error":"数据库: InfluxDB 2.x 需要填「用户」= org 名（如 kelv）","ok":false})");
  auto dbs = Post("/api/db/databases", conn + "}");
  EXPECT_NE(dbs.body.find(R"("telegraf")"), std::string::npos) << dbs.body;
  EXPECT_EQ(Post("/api/db/tables", conn + R"(,"database":"telegraf"})").body, R"({"tables":["cpu"]})");
  auto cols = Post("/api/db/columns", conn + R"(,"database":"telegraf","table":"cpu"})");
  EXPECT_NE(cols.body.find(R"("name":"usage_user")"), std::string::npos) << cols.body;
  // The table name is required here just as for the SQL stores, with the same message.
  EXPECT_EQ(Post("/api/db/columns", conn + R"(,"database":"telegraf"})").body, R"({"error":"缺少表名"})");

  // The js delimiter is needed because the Flux text ends in a parenthesis followed by a quote,
  // which would close a plain raw string.
  auto rows = Post("/api/db/exec", conn + R"js(,"sql":"from(bucket: \"telegraf\") |> range(start: -1h)"})js");
  // The value arrives as a JSON string although the column is declared as double.
  EXPECT_NE(rows.body.find(R"("_value":"1.5")"), std::string::npos) << rows.body;
  EXPECT_NE(rows.body.find(R"("rowCount":2)"), std::string::npos) << rows.body;
  auto plan = Post("/api/db/explain", conn + R"js(,"sql":"from(bucket: \"telegraf\")"})js");
  EXPECT_NE(plan.body.find(R"("error":"InfluxDB 不支持执行计划")"), std::string::npos) << plan.body;
}

// The agent's jar as the install step puts it, the system's Gson as the
// pinned one, and the pinned ZooKeeper jars as the system's.
class ZooKeeperAgentHttp : public StoresHttp {
 protected:
  void SetUp() override {
    // The paths come from the build and may be empty. Everything the test needs is checked before
    // anything is created, so a machine without Java skips instead of failing.
    for (const char* p : {KELVRA_AGENT_JAR_BUILT, KELVRA_GSON_JAR_PATH, KELVRA_JAVA_PATH}) {
      if (std::string(p).empty() || ::access(p, R_OK) != 0) GTEST_SKIP() << p << ": no JDK, Gson or agent jar here";
    }
    // The pinned artifact names, each a link to the system's jar of that part.
    const std::pair<const char*, const char*> kJars[] = {
        {"zookeeper-3.9.3.jar", "zookeeper.jar"},
        {"zookeeper-jute-3.9.3.jar", "zookeeper-jute.jar"},
        {"slf4j-api-2.0.16.jar", "slf4j-api.jar"},
        {"netty-common-4.1.113.Final.jar", "netty-common.jar"},
        {"netty-buffer-4.1.113.Final.jar", "netty-buffer.jar"},
        {"netty-transport-4.1.113.Final.jar", "netty-transport.jar"},
        {"netty-resolver-4.1.113.Final.jar", "netty-resolver.jar"},
        {"netty-codec-4.1.113.Final.jar", "netty-codec.jar"},
        {"netty-handler-4.1.113.Final.jar", "netty-handler.jar"},
    };
    for (const auto& [pinned, system] : kJars) {
      // Making a symbolic link succeeds even when its target is absent. Checking first turns a
      // missing jar into a skip with a clear reason instead of a later failure in the agent.
      if (::access((std::string("/usr/share/java/") + system).c_str(), R_OK) != 0) {
        GTEST_SKIP() << "/usr/share/java/" << system << " is not installed";
      }
    }
    Unavailable why;
    // A shared server, so the pointer is borrowed and TearDown leaves it alone.
    zk_ = ZooKeeperServer::Shared(&why);
    if (zk_ == nullptr) KELVRA_SKIP_OR_FAIL(why);
    dir_ = MakeTempDir("kzkhttp");
    // Two separate places: Gson goes into the home directory's libs, the ZooKeeper jars into a
    // directory of their own that is passed by variable.
    std::filesystem::create_directories(dir_ + "/home/libs");
    std::filesystem::create_directories(dir_ + "/zk");
    std::filesystem::create_symlink(KELVRA_GSON_JAR_PATH, dir_ + "/home/libs/gson-2.12.1.jar");
    for (const auto& [pinned, system] : kJars) {
      std::filesystem::create_symlink(std::string("/usr/share/java/") + system, dir_ + "/zk/" + pinned);
    }
    // This SLF4J binding discards log output. It isn't in kJars, so it is linked without a check
    // and its absence doesn't skip the test.
    std::filesystem::create_symlink("/usr/share/java/slf4j-nop.jar", dir_ + "/zk/slf4j-nop.jar");
    ASSERT_TRUE(srv_.Start({{"KELVRA_HOME", dir_ + "/home"},
                            {"KELVRA_JAVA_BIN", KELVRA_JAVA_PATH},
                            {"KELVRA_AGENT_JAR", KELVRA_AGENT_JAR_BUILT},
                            {"KELVRA_ZK_JARS", dir_ + "/zk"}}))
        << srv_.error();
  }
  void TearDown() override {
    // The server stops before the directory with its home and jars is removed. gtest runs this
    // after a skipped SetUp too, when dir_ may still be empty.
    srv_.Stop();
    if (!dir_.empty()) RemoveTree(dir_);
  }

  ZooKeeperServer* zk_ = nullptr;
  std::string dir_;
};

TEST_F(ZooKeeperAgentHttp, NodesThroughTheDatabaseEndpoints) {
  const std::string conn = R"({"driver":"ZooKeeper","host":"127.0.0.1","port":)" + std::to_string(zk_->port());
  // The process id keeps the nodes of separate runs on one ZooKeeper server apart.
  const std::string root = "/kelvra-http-" + std::to_string(::getpid());

  auto ssh = Post("/api/db/test-connection", conn + R"(,"sshEnabled":true,"sshHost":"jump.example"})");
  EXPECT_EQ(ssh.body, R"({"error":"ZooKeeper 走 JDBC agent，暂不支持 SSH 隧道","ok":false})");
  auto ok = Post("/api/db/test-connection", conn + "}");
  ASSERT_EQ(ok.body, R"({"message":"connected","ok":true})");

  std::string sid = sessionOf(Post("/api/db/open", conn + "}"));
  ASSERT_FALSE(sid.empty());
  // The text is pasted into the JSON unescaped, so commands given here must contain no quotes or
  // backslashes. confirm maps to confirmDanger, which is sent either way.
  auto exec = [&](const std::string& sql, bool confirm = false) {
    return Post("/api/db/exec", R"({"sessionId":")" + sid + R"(","sql":")" + sql + R"(","confirmDanger":)" +
                                    (confirm ? "true" : "false") + "}");
  };
  // The parent has to come first, because ZooKeeper doesn't create a node under a missing one.
  EXPECT_NE(exec("create " + root + " top").body.find(R"("affected_rows")"), std::string::npos);
  EXPECT_NE(exec("create " + root + "/a one").body.find(R"("affected_rows")"), std::string::npos);
  auto got = exec("get " + root + "/a");
  EXPECT_NE(got.body.find(R"("one")"), std::string::npos) << got.body;

  EXPECT_EQ(Post("/api/db/databases", R"({"sessionId":")" + sid + R"("})").body, R"({"databases":["/"]})");
  // A node path takes the place of the database name, and its children are listed as tables by
  // their full paths.
  auto tables = Post("/api/db/tables", R"({"sessionId":")" + sid + R"(","database":")" + root + R"("})");
  EXPECT_EQ(tables.body, R"({"tables":[")" + root + R"(/a"]})");
  auto cols = Post("/api/db/columns", R"({"sessionId":")" + sid + R"(","database":")" + root + R"(","table":")" +
                                          root + R"(/a"})");
  EXPECT_EQ(cols.status, 200) << cols.body;

  // Deleting is guarded as a DELETE without WHERE until confirmed.
  auto guarded = exec("delete " + root + "/a");
  EXPECT_NE(guarded.body.find(R"("needConfirm":true)"), std::string::npos) << guarded.body;
  // Reading the node again shows that the guard stopped the command itself and didn't just add a
  // warning.
  EXPECT_NE(exec("get " + root + "/a").body.find(R"("one")"), std::string::npos) << "nothing was deleted";
  // The child goes before its parent, since ZooKeeper refuses to delete a node that has children.
  // This also leaves the shared server as it was.
  EXPECT_EQ(exec("delete " + root + "/a", true).status, 200);
  EXPECT_EQ(exec("delete " + root, true).status, 200);
  EXPECT_EQ(Post("/api/db/close", R"({"sessionId":")" + sid + R"("})").body, R"({"ok":true})");
}

}  // namespace
}  // namespace kelvra::testing
