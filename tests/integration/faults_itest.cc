// Faults of the world around the running binary: a database server that
// crashes mid-query and comes back, a jump host that goes away, a driver
// agent that is killed, a cluster master killed while a key walk waits on
// it, a full disk under ~/.kelvra, files there that are malformed or cannot
// be read, and a download client that stops reading. Each answer comes (no
// request hangs), says what failed, and the service goes on serving.

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/fd.h"
#include "testing/http_client.h"
#include "testing/kelvra_server.h"
#include "testing/mariadb_server.h"
#include "testing/postgres_server.h"
#include "testing/process.h"
#include "testing/redis_server.h"
#include "testing/sshd_server.h"
#include "testing/zookeeper_server.h"

namespace kelvra::testing {
namespace {

using std::chrono::seconds;

// Every request of these tests answers within Fetch's 30 s bound or counts
// as hung (the longest statement any of them starts runs 60 s).
HttpResponse Post(int port, const std::string& path, const std::string& body) {
  return Fetch(port, "POST", path, body);
}

std::string Session(const std::string& sid) { return R"({"sessionId":")" + sid + "\""; }

bool Readable(const std::string& p) { return !p.empty() && ::access(p.c_str(), R_OK) == 0; }

// ---- A database server killed mid-query, then restarted ---------------------

struct Family {
  const char* name;
  std::string (*conn)(int port);
  const char* sleep;    // runs 60 s, marked /*kx-crash*/
  const char* running;  // counts it on the server
};

const Family kMariaDB = {
    "MariaDB",
    [](int port) {
      return R"("driver":"mariadb","host":"127.0.0.1","user":"kuser","password":"kpass","database":"kdb","port":)" +
             std::to_string(port);
    },
    "SELECT SLEEP(60) /*kx-crash*/",
    "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '%kx-crash%' AND INFO NOT LIKE "
    "'%PROCESSLIST%'",
};

const Family kPostgres = {
    "PostgreSQL",
    [](int port) {
      return R"("driver":"postgres","host":"127.0.0.1","user":"knossl","password":"nosslpw","database":"postgres","sslMode":"disable","port":)" +
             std::to_string(port);
    },
    "SELECT pg_sleep(60) /*kx-crash*/",
    "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%kx-crash%' AND pid <> "
    "pg_backend_pid()",
};

class DatabaseCrash : public ::testing::TestWithParam<const Family*> {};

// The statement running when the server died fails with the driver's error;
// the connections the session's pool held died with the server, and none of
// them is handed to a later request: the first statements after the restart
// run.
TEST_P(DatabaseCrash, RunningStatementFailsAndThePoolRecovers) {
  const Family& f = *GetParam();
  Unavailable why;
  std::unique_ptr<MariaDBServer> my;
  std::unique_ptr<PostgresServer> pg;
  int port = 0;
  std::function<std::string(const std::string&)> sql;
  std::function<bool()> restart;
  if (&f == &kMariaDB) {
    my = MariaDBServer::Start(&why);
    if (!my) KELVRA_SKIP_OR_FAIL(why);
    port = my->port();
    sql = [&](const std::string& q) { return my->SqlValue(q); };
    restart = [&] { return my->KillAndRestart(); };
  } else {
    pg = PostgresServer::Start(&why);
    if (!pg) KELVRA_SKIP_OR_FAIL(why);
    port = pg->port();
    sql = [&](const std::string& q) { return pg->SqlValue(q); };
    restart = [&] { return pg->KillAndRestart(); };
  }
  KelvraServer srv;
  ASSERT_TRUE(srv.Start()) << srv.error();
  auto open = Post(srv.port(), "/api/db/open", "{" + f.conn(port) + "}");
  const std::string sid = JsonString(open.body, "sessionId");
  ASSERT_FALSE(sid.empty()) << open.body;
  // Several statements at once leave several connections in the pool.
  {
    std::vector<std::thread> warm;
    for (int i = 0; i < 4; ++i) {
      warm.emplace_back([&] {
        auto r = Post(srv.port(), "/api/db/exec", Session(sid) + R"(,"sql":"SELECT 1 AS one"})");
        EXPECT_NE(r.body.find(R"("one":1)"), std::string::npos) << r.body;
      });
    }
    for (auto& t : warm) t.join();
  }

  HttpResponse running;
  std::thread runner([&] {
    running = Post(srv.port(), "/api/db/exec", Session(sid) + R"(,"sql":)" + Quoted(f.sleep) + "}");
  });
  const bool started = WaitUntil([&] { return sql(f.running) == "1"; });
  const bool back = started && restart();
  runner.join();
  ASSERT_TRUE(started) << "the statement never ran on the server";
  ASSERT_TRUE(back) << "the server did not come back";
  EXPECT_EQ(running.status, 200) << running.error;
  EXPECT_NE(running.body.find(R"("error":")"), std::string::npos) << running.body;
  EXPECT_EQ(running.body.find(R"("error":"")"), std::string::npos) << running.body;
  std::printf("%s killed mid-query: %s\n", f.name, running.body.c_str());

  for (int i = 0; i < 4; ++i) {
    auto after = Post(srv.port(), "/api/db/exec", Session(sid) + R"(,"sql":"SELECT 40 + 2 AS answer"})");
    EXPECT_NE(after.body.find(R"("answer":42)"), std::string::npos) << "statement " << i << ": " << after.body;
  }
  auto tables = Post(srv.port(), "/api/db/tables", Session(sid) + "}");
  EXPECT_EQ(tables.status, 200) << tables.body;
  EXPECT_EQ(Post(srv.port(), "/api/db/close", Session(sid) + "}").status, 200);
}

INSTANTIATE_TEST_SUITE_P(Families, DatabaseCrash, ::testing::Values(&kMariaDB, &kPostgres),
                         [](const auto& p) { return std::string(p.param->name); });

// A Redis session whose server was killed and restarted: the connection
// its client held is dead, and the next command runs on a new one.
TEST(RedisCrash, TheNextCommandAfterARestartRuns) {
  Unavailable why;
  auto redis = RedisServer::Start(&why);
  if (!redis) KELVRA_SKIP_OR_FAIL(why);
  KelvraServer srv;
  ASSERT_TRUE(srv.Start()) << srv.error();
  auto open = Post(srv.port(), "/api/db/open",
                   R"({"driver":"redis","host":"127.0.0.1","password":"rootpw","port":)" +
                       std::to_string(redis->port()) + "}");
  const std::string sid = JsonString(open.body, "sessionId");
  ASSERT_FALSE(sid.empty()) << open.body;
  for (const char* db : {"0", "3"}) {
    auto set = Post(srv.port(), "/api/db/exec", Session(sid) + R"(,"database":")" + db + R"(","sql":"SET k before"})");
    ASSERT_EQ(set.body.find(R"("error")"), std::string::npos) << set.body;
  }
  ASSERT_TRUE(redis->KillAndRestart());
  for (const char* db : {"0", "3"}) {
    SCOPED_TRACE(db);
    auto set = Post(srv.port(), "/api/db/exec", Session(sid) + R"(,"database":")" + db + R"(","sql":"SET k after"})");
    EXPECT_EQ(set.body.find(R"("error")"), std::string::npos) << set.body;
    auto keys = Post(srv.port(), "/api/db/redis/keys", Session(sid) + R"(,"database":")" + db + R"(","pattern":"k"})");
    EXPECT_EQ(keys.status, 200) << keys.body;
    EXPECT_NE(keys.body.find(R"("name":"k")"), std::string::npos) << keys.body;
  }
  EXPECT_EQ(redis->Cli("get k"), "after");
  EXPECT_EQ(redis->Cli("-n 3 get k"), "after");
  EXPECT_EQ(Post(srv.port(), "/api/db/close", Session(sid) + "}").status, 200);
}

// ---- The SSH jump host dropped mid-use -------------------------------------

// The statement running through the tunnel fails when the jump host goes,
// and so does the session's next one, at once and with a reason, instead of
// waiting on a dead tunnel; closing the session still answers.
TEST(JumpHostDropped, StatementsThroughItFailAndTheServiceGoesOn) {
  Unavailable why;
  auto sshd = SshdServer::Start(&why);
  if (!sshd) KELVRA_SKIP_OR_FAIL(why);
  MariaDBServer* my = MariaDBServer::Shared(&why);
  if (!my) KELVRA_SKIP_OR_FAIL(why);
  const TempDir tmp("kfault-ssh");
  const std::string& home = tmp.path();
  KelvraServer srv;
  ::mkdir((home + "/.ssh").c_str(), 0700);
  WriteTextFile(home + "/.ssh/known_hosts", ReadTextFile(sshd->known_hosts()), 0600);
  KelvraOptions o;
  o.home = home;
  ASSERT_TRUE(srv.Start({}, o)) << srv.error();
  const std::string conn = R"({"driver":"mariadb","host":"127.0.0.1","user":"kuser","password":"kpass","port":)" +
                           std::to_string(my->port()) +
                           R"(,"sshEnabled":true,"sshHost":"127.0.0.1","sshUser":"kssh","sshPassword":)" +
                           Quoted(sshd->password()) + R"(,"sshPort":)" + std::to_string(sshd->port()) + "}";
  auto open = Post(srv.port(), "/api/db/open", conn);
  const std::string sid = JsonString(open.body, "sessionId");
  ASSERT_FALSE(sid.empty()) << open.body;
  auto warm = Post(srv.port(), "/api/db/exec", Session(sid) + R"(,"sql":"SELECT 1 AS one"})");
  ASSERT_NE(warm.body.find(R"("one":1)"), std::string::npos) << warm.body;

  HttpResponse running;
  std::thread runner([&] {
    running = Post(srv.port(), "/api/db/exec", Session(sid) + R"(,"sql":"SELECT SLEEP(60) /*kx-ssh*/"})");
  });
  const bool started = WaitUntil([&] {
    return my->SqlValue("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '%kx-ssh%' AND INFO NOT "
                        "LIKE '%PROCESSLIST%'") == "1";
  });
  sshd->Kill();
  runner.join();
  ASSERT_TRUE(started);
  EXPECT_EQ(running.status, 200) << running.error;
  EXPECT_NE(running.body.find(R"("error":")"), std::string::npos) << running.body;
  auto next = Post(srv.port(), "/api/db/exec", Session(sid) + R"(,"sql":"SELECT 2 AS two"})");
  EXPECT_NE(next.status, 0) << next.error;
  EXPECT_EQ(next.body.find(R"("two":2)"), std::string::npos) << next.body;
  EXPECT_NE(next.body.find(R"("error":")"), std::string::npos) << next.body;
  std::printf("jump host killed: running %s; next %s\n", running.body.c_str(), next.body.c_str());
  auto closed = Post(srv.port(), "/api/db/close", Session(sid) + "}");
  EXPECT_EQ(closed.status, 200) << closed.error;
  EXPECT_EQ(HttpClient(srv.port()).Get("/health").status, 200);
  // The statement the dropped tunnel left behind on the shared server.
  const std::string left = my->SqlValue(
      "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE '%kx-ssh%' AND INFO NOT LIKE '%PROCESSLIST%'");
  if (!left.empty()) my->Sql("KILL " + left);
  srv.Stop();
}

// ---- The driver agent killed ----------------------------------------------

// A query waiting on the agent fails when its process is killed, with the
// agent's own words, and later calls fail when writing to it; neither waits
// for a deadline, and the other stores go on serving.
TEST(AgentKilled, WaitingAndLaterCallsFailAtOnce) {
  if (!Readable(KELVRA_AGENT_JAR_BUILT)) GTEST_SKIP() << "the agent jar was not built (no JDK)";
  if (!Readable(KELVRA_JAVA_PATH) || !Readable("/usr/share/java/gson.jar")) {
    GTEST_SKIP() << "java or gson.jar is not installed";
  }
  for (const char* j : {"zookeeper.jar", "zookeeper-jute.jar", "slf4j-api.jar", "slf4j-nop.jar"}) {
    if (!Readable(std::string("/usr/share/java/") + j)) GTEST_SKIP() << j << " is not installed";
  }
  // The driver jars in place under the names the provisioning looks for, so
  // that nothing is downloaded.
  const TempDir tmp("kfault-agent");
  const std::string& home = tmp.path();
  namespace fs = std::filesystem;
  fs::create_directories(home + "/.kelvra/libs");
  fs::create_symlink("/usr/share/java/gson.jar", home + "/.kelvra/libs/gson-2.12.1.jar");
  const std::string jars = home + "/zk";
  fs::create_directories(jars);
  const std::pair<const char*, const char*> kJars[] = {
      {"zookeeper-3.9.3.jar", "zookeeper.jar"},
      {"zookeeper-jute-3.9.3.jar", "zookeeper-jute.jar"},
      {"slf4j-api-2.0.16.jar", "slf4j-api.jar"},
      {"slf4j-nop.jar", "slf4j-nop.jar"},
      // The client runs on its NIO socket: the netty jars are not loaded.
      {"netty-common-4.1.113.Final.jar", "slf4j-nop.jar"},
      {"netty-buffer-4.1.113.Final.jar", "slf4j-nop.jar"},
      {"netty-transport-4.1.113.Final.jar", "slf4j-nop.jar"},
      {"netty-resolver-4.1.113.Final.jar", "slf4j-nop.jar"},
      {"netty-codec-4.1.113.Final.jar", "slf4j-nop.jar"},
      {"netty-handler-4.1.113.Final.jar", "slf4j-nop.jar"},
      {"netty-transport-native-unix-common-4.1.113.Final.jar", "slf4j-nop.jar"},
  };
  for (const auto& [name, from] : kJars) fs::create_symlink(std::string("/usr/share/java/") + from, jars + "/" + name);
  KelvraServer srv;
  KelvraOptions o;
  o.home = home;
  ASSERT_TRUE(srv.Start({{"KELVRA_AGENT_JAR", KELVRA_AGENT_JAR_BUILT},
                         {"KELVRA_JAVA_BIN", KELVRA_JAVA_PATH},
                         {"KELVRA_ZK_JARS", jars}},
                        o))
      << srv.error();
  Unavailable why;
  auto zk = ZooKeeperServer::Start(&why);
  if (!zk) KELVRA_SKIP_OR_FAIL(why);
  const std::string zkconn = R"({"driver":"zookeeper","host":"127.0.0.1","port":)" + std::to_string(zk->port());
  auto ls = Post(srv.port(), "/api/db/exec", zkconn + R"(,"sql":"ls /"})");
  ASSERT_NE(ls.body.find(R"("name":"zookeeper")"), std::string::npos) << ls.body;
  std::vector<pid_t> agent = Descendants(srv.pid());
  ASSERT_EQ(agent.size(), 1u) << "one agent process below the service";

  HttpResponse waiting;
  {
    // The agent waits on a server that does not answer.
    Frozen frozen = zk->Freeze();
    std::thread runner([&] { waiting = Post(srv.port(), "/api/db/exec", zkconn + R"(,"sql":"get /zookeeper"})"); });
    // The call is with the agent once the agent's client has written to
    // the server.
    const bool sent = WaitUntil([&] { return UnreadOnPort(zk->port()) > 0; });
    ::kill(agent[0], SIGKILL);
    runner.join();
    ASSERT_TRUE(sent) << "the agent never reached the server";
  }
  EXPECT_EQ(waiting.status, 200) << waiting.error;
  EXPECT_NE(waiting.body.find(R"("error":"agent)"), std::string::npos) << waiting.body;
  auto later = Post(srv.port(), "/api/db/exec", zkconn + R"(,"sql":"ls /"})");
  EXPECT_EQ(later.status, 200) << later.error;
  EXPECT_NE(later.body.find(R"("error":"写入 agent 失败)"), std::string::npos) << later.body;
  std::printf("agent killed: waiting %s; later %s\n", waiting.body.c_str(), later.body.c_str());
  EXPECT_EQ(HttpClient(srv.port()).Get("/health").status, 200);
  srv.Stop();
}


// ---- A cluster master killed during a key walk ------------------------------

// The walk is waiting on a master when that master dies: the page answers
// with the lost master named, and so does the next page, at once; the walk
// does not hang on the dead node nor answer a partial key list as complete.
TEST(ClusterMasterKilled, TheWalkWaitingOnItFailsAndNamesIt) {
  Unavailable why;
  auto cluster = RedisCluster::Start(&why);
  if (!cluster) KELVRA_SKIP_OR_FAIL(why);
  for (int i = 0; i < 30; ++i) cluster->Cli("set wk" + std::to_string(i) + " v");
  KelvraServer srv;
  ASSERT_TRUE(srv.Start()) << srv.error();
  auto open = Post(srv.port(), "/api/db/open",
                   R"({"driver":"redis","redisMode":"cluster","password":"clpw","redisNodes":)" +
                       Quoted(cluster->Seeds()) + "}");
  const std::string sid = JsonString(open.body, "sessionId");
  ASSERT_FALSE(sid.empty()) << open.body;
  const std::string page = Session(sid) + R"(,"pattern":"wk*"})";
  auto whole = Post(srv.port(), "/api/db/redis/keys", page);
  ASSERT_EQ(whole.status, 200) << whole.body;

  const int lost_port = cluster->ports()[1];
  const std::string lost = "127.0.0.1:" + std::to_string(lost_port);
  HttpResponse during;
  {
    Frozen frozen = cluster->FreezeNode(1);
    std::thread walker([&] { during = Post(srv.port(), "/api/db/redis/keys", page); });
    const bool waiting = WaitUntil([&] { return UnreadOnPort(lost_port) > 0; });
    cluster->KillNode(1);
    walker.join();
    ASSERT_TRUE(waiting) << "the walk never reached the frozen master";
  }
  EXPECT_EQ(during.status, 400) << during.error << during.body;
  EXPECT_EQ(during.body.rfind(R"({"keys":[],)", 0), 0u) << during.body;
  EXPECT_NE(during.body.find(lost), std::string::npos) << during.body;
  auto next = Post(srv.port(), "/api/db/redis/keys", page);
  EXPECT_EQ(next.status, 400) << next.error << next.body;
  EXPECT_NE(next.body.find(lost), std::string::npos) << next.body;
  std::printf("master killed during the walk: %s; next %s\n", during.body.c_str(), next.body.c_str());
  EXPECT_EQ(Post(srv.port(), "/api/db/close", Session(sid) + "}").status, 200);
}

// ---- Files under ~/.kelvra -------------------------------------------------

class KelvraFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTempDir("kfault-home");
    ASSERT_EQ(::mkdir((home_ + "/.kelvra").c_str(), 0700), 0);
  }
  void TearDown() override {
    srv_.Stop();
    if (mounted_) ::umount2(dir().c_str(), MNT_DETACH);
    RemoveTree(home_);
  }
  void start(long file_size = 0) {
    KelvraOptions o;
    o.home = home_;
    o.file_size = file_size;
    ASSERT_TRUE(srv_.Start({}, o)) << srv_.error();
  }
  std::string dir() const { return home_ + "/.kelvra"; }
  HttpResponse Do(const std::string& method, const std::string& path, const std::string& body = "") {
    return Fetch(srv_.port(), method, path, body);
  }
  // The names in ~/.kelvra, for the check that nothing was left behind.
  std::string listing() const {
    std::string names;
    for (const auto& e : std::filesystem::directory_iterator(dir())) names += e.path().filename().string() + " ";
    return names;
  }

  std::string home_;
  bool mounted_ = false;
  KelvraServer srv_;
};

std::string Connections(size_t n, size_t note_bytes) {
  std::string list;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) list += ",";
    list += R"({"id":"c)" + std::to_string(i) + R"(","name":)" + Quoted(std::string(note_bytes, 'n')) +
            R"(,"driver":"sqlite","database":"/tmp/x.db"})";
  }
  return R"({"connections":[)" + list + "]}";
}

// A write that finds the disk full fails with 500 and leaves the file as it
// was, with no half-written temporary beside it; once there is room again
// the same write succeeds. The disk is a small tmpfs; where none can be
// mounted (or KELVRA_TEST_FULL_DISK=fsize asks for it), a file-size limit on
// the service stands in for it: its writes past 64 KiB fail as they would on
// a full disk.
TEST_F(KelvraFiles, AFullDiskKeepsTheOldFiles) {
  const char* how = std::getenv("KELVRA_TEST_FULL_DISK");
  const bool tmpfs = (how == nullptr || std::string(how) != "fsize") && geteuid() == 0 &&
                     ::mount("tmpfs", dir().c_str(), "tmpfs", 0, "size=1m,mode=0700") == 0;
  mounted_ = tmpfs;
  ASSERT_NO_FATAL_FAILURE(start(tmpfs ? 0 : 64 << 10));
  const struct {
    const char* file;
    const char* method;
    const char* path;
    std::string small, large;
  } kWrites[] = {
      {"connections.json", "PUT", "/api/db/connections-store", Connections(1, 10), Connections(40, 4000)},
      {"mcp.json", "PUT", "/api/ai/mcp-policy", R"({"allowed_connection_ids":["c0"],"mode":"read_only"})",
       R"({"mode":"read_only","allowed_connection_ids":[)" + [] {
         std::string ids;
         for (int i = 0; i < 4000; ++i) ids += (i ? ",\"" : "\"") + std::string(40, 'i') + std::to_string(i) + "\"";
         return ids;
       }() + "]}"},
      {"ai.json", "POST", "/api/ai/config", R"({"provider":"stub","model":"m1"})",
       R"({"provider":"stub","model":)" + Quoted(std::string(300 << 10, 'm')) + "}"},
  };
  for (const auto& w : kWrites) {
    SCOPED_TRACE(w.file);
    auto first = Do(w.method, w.path, w.small);
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string before = ReadTextFile(dir() + "/" + w.file);
    ASSERT_FALSE(before.empty());
    const std::string names = listing();
    // Fill the disk.
    std::string out;
    if (tmpfs) {
      RunShell("dd if=/dev/zero of=" + ShellQuote(dir() + "/filler") + " bs=1k count=2048 2>/dev/null; true", &out);
    }
    auto full = Do(w.method, w.path, w.large);
    EXPECT_EQ(full.status, 500) << full.body;
    EXPECT_NE(JsonString(full.body, "error"), "") << full.body;
    EXPECT_EQ(ReadTextFile(dir() + "/" + w.file), before) << "the old file was damaged";
    ::unlink((dir() + "/filler").c_str());
    EXPECT_EQ(listing(), names) << "a temporary file was left behind";
    ASSERT_TRUE(srv_.Running()) << "the failed write ended the service";
    if (!tmpfs) continue;  // the limit stays
    auto again = Do(w.method, w.path, w.large);
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_NE(ReadTextFile(dir() + "/" + w.file), before);
    EXPECT_EQ(Do(w.method, w.path, w.small).status, 200);
  }
}

// Files that do not parse, or that cannot be read, give the reader's error
// naming the file; reading them never rewrites them.
TEST_F(KelvraFiles, MalformedAndUnreadableFilesAreReportedAndLeftAlone) {
  const std::string kGarbage = "{\"connections\": [ {\"id\": \"c1\", \x01 broken";
  for (const char* f : {"connections.json", "mcp.json", "ai.json"}) {
    ASSERT_TRUE(WriteTextFile(dir() + "/" + f, kGarbage, 0600));
  }
  ASSERT_EQ(::mkdir((dir() + "/ai-sessions").c_str(), 0700), 0);
  ASSERT_TRUE(WriteTextFile(dir() + "/ai-sessions/0123456789abcdef.json", kGarbage, 0600));
  ASSERT_NO_FATAL_FAILURE(start());

  const struct {
    const char* method;
    const char* path;
    int status;
    const char* error_prefix;  // "" when the answer is not an error
  } kReads[] = {
      {"GET", "/api/db/connections-store", 500, "connections.json: "},
      {"GET", "/api/ai/mcp-policy", 500, "mcp.json: "},
      // A settings file that does not parse is passed over: the defaults apply.
      {"GET", "/api/ai/config", 200, ""},
      {"GET", "/api/ai/mcp-status", 200, ""},
      {"GET", "/api/ai/sessions", 200, ""},
  };
  for (const auto& r : kReads) {
    SCOPED_TRACE(r.path);
    auto got = Do(r.method, r.path);
    EXPECT_EQ(got.status, r.status) << got.body;
    if (*r.error_prefix != '\0') {
      EXPECT_EQ(JsonString(got.body, "error").rfind(r.error_prefix, 0), 0u) << got.body;
    }
  }
  auto session = Do("GET", "/api/ai/sessions/0123456789abcdef");
  EXPECT_NE(session.status, 200) << session.body;
  EXPECT_NE(session.status, 0) << session.error;
  auto agent = Do("POST", "/api/ai/agent", R"({"question":"how many tables","connectionId":"c1"})");
  EXPECT_EQ(agent.status, 500) << agent.body;
  for (const char* f : {"connections.json", "mcp.json", "ai.json", "ai-sessions/0123456789abcdef.json"}) {
    EXPECT_EQ(ReadTextFile(dir() + "/" + f), kGarbage) << f << " was rewritten";
  }

  // Unreadable: a directory where the file should be.
  srv_.Stop();
  for (const char* f : {"connections.json", "mcp.json"}) {
    ::unlink((dir() + "/" + f).c_str());
    ASSERT_EQ(::mkdir((dir() + "/" + f).c_str(), 0700), 0);
  }
  ASSERT_NO_FATAL_FAILURE(start());
  for (const char* path : {"/api/db/connections-store", "/api/ai/mcp-policy"}) {
    auto got = Do("GET", path);
    EXPECT_EQ(got.status, 500) << path << " " << got.body;
    EXPECT_NE(JsonString(got.body, "error"), "") << path << " " << got.body;
  }
  EXPECT_EQ(HttpClient(srv_.port()).Get("/health").status, 200);
}

// ---- A download client that stops reading ---------------------------------

// An export to a client that reads nothing fills the socket and then waits:
// it holds no growing buffer, other requests are served meanwhile, and the
// export ends with its resources once the client goes.
TEST(SlowExportClient, TheServiceStaysResponsiveAndMemoryBounded) {
  const TempDir dir("kfault-export");
  const std::string db = dir.path() + "/e.db";
  ASSERT_TRUE(WriteTextFile(db, ""));  // an empty file is an empty database
  KelvraServer srv;
  ASSERT_TRUE(srv.Start()) << srv.error();
  auto open = Post(srv.port(), "/api/db/open", R"({"driver":"sqlite","database":)" + Quoted(db) + "}");
  const std::string sid = JsonString(open.body, "sessionId");
  ASSERT_FALSE(sid.empty()) << open.body;
  const int fds_before = OpenFdCount(srv.pid());
  std::string fd_list_before;
  RunShell("ls -l /proc/" + std::to_string(srv.pid()) + "/fd", &fd_list_before);
  const long rss_before = ResidentKiB(srv.pid());

  // 500000 rows of about 410 bytes: 200 MB of CSV.
  const std::string body =
      Session(sid) + R"(,"format":"csv","limit":500000,"sql":)" +
      Quoted("WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c LIMIT 500000) "
             "SELECT n, printf('%0400d', n) AS pad FROM c") +
      "}";
  UniqueFd client(ConnectLoopback(srv.port()));
  ASSERT_TRUE(client.valid());
  const int fd = client.get();
  const std::string req = "POST /api/db/export HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  // Stalled once the bytes waiting for the client stop growing.
  int waiting = -1;
  int same = 0;
  const bool stalled = WaitUntil([&] {
    int now = 0;
    ::ioctl(fd, FIONREAD, &now);
    same = now > 0 && now == waiting ? same + 1 : 0;
    waiting = now;
    return same >= 10;
  }, seconds(30));
  ASSERT_TRUE(stalled) << "the export never filled the connection";

  // Served meanwhile, on the same session too.
  EXPECT_EQ(HttpClient(srv.port()).Get("/health").status, 200);
  auto exec = Post(srv.port(), "/api/db/exec", Session(sid) + R"(,"sql":"SELECT 7 AS seven"})");
  EXPECT_NE(exec.body.find(R"("seven":7)"), std::string::npos) << exec.body;
  const long rss_stalled = ResidentKiB(srv.pid());
  std::printf("export stalled with %d bytes unread: RSS %ld KiB before, %ld KiB while stalled\n", waiting,
              rss_before, rss_stalled);
  // Far below the file: what a sanitizer's allocator keeps aside stays within it.
  EXPECT_LT(rss_stalled - rss_before, 96 * 1024) << "the export buffers what the client does not read";

  // With the client gone and the session closed, the export's connection to
  // the client and to the database go too.
  client.reset();
  EXPECT_EQ(Post(srv.port(), "/api/db/close", Session(sid) + "}").status, 200);
  if (!WaitUntil([&] { return OpenFdCount(srv.pid()) <= fds_before; })) {
    std::string after;
    RunShell("ls -l /proc/" + std::to_string(srv.pid()) + "/fd", &after);
    ADD_FAILURE() << "the export's resources stayed after the client went; before:\n" << fd_list_before << "after:\n" << after;
  }
  srv.Stop();
}

}  // namespace
}  // namespace kelvra::testing
