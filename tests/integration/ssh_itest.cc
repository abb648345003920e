// Connections through an SSH jump host, through the running binary: the
// connection test and one-shot operations close their tunnel when done (also
// on failure), an open session keeps one tunnel until it is closed, and the
// host key is checked against the user's ~/.ssh/known_hosts.

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/http_client.h"
#include "testing/kelvra_server.h"
#include "testing/mariadb_server.h"
#include "testing/process.h"
#include "testing/redis_server.h"
#include "testing/sshd_server.h"

namespace kelvra::testing {
namespace {

// One jump host, one MariaDB and one server process serve the suite. The server runs with a
// temporary home directory, so the known_hosts file it reads is the one written here. Tests judge
// tunnels from the far end, by counting the connections the jump host holds, so each must leave
// that count at zero for the next.
class SSHEndpoints : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Unavailable why;
    // The suite takes ownership from the smart pointer, and TearDownTestSuite deletes the jump
    // host.
    sshd_ = SshdServer::Start(&why).release();
    if (!sshd_) {
      down_ = {"sshd: " + why.why, why.missing};
      return;
    }
    // This server is shared, so the pointer is only borrowed and the teardown doesn't delete it.
    my_ = MariaDBServer::Shared(&why);
    if (!my_) {
      down_ = {"MariaDB: " + why.why, why.missing};
      return;
    }
    home_ = MakeTempDir("ksshhome");
    ::mkdir((home_ + "/.ssh").c_str(), 0700);
    // The jump host must already be running, since its own key list is copied here. The modes are
    // the usual private ones for an SSH directory and its files.
    WriteTextFile(home_ + "/.ssh/known_hosts", ReadTextFile(sshd_->known_hosts()), 0600);
    srv_ = new KelvraServer();
    KelvraOptions opts;
    opts.home = home_;
    if (!srv_->Start({}, opts)) down_ = {"kelvra did not start: " + srv_->error()};
  }
  static void TearDownTestSuite() {
    // The server is stopped before the jump host it connects to. The home directory may never have
    // been made if the setup returned early, hence the check below.
    delete srv_;
    srv_ = nullptr;
    delete sshd_;
    sshd_ = nullptr;
    if (!home_.empty()) RemoveTree(home_);
  }
  void SetUp() override {
    if (!down_.why.empty()) KELVRA_SKIP_OR_FAIL(down_);
  }

  // A MariaDB request through the jump host; `extra` is added to the object.
  static std::string body(const std::string& extra, const std::string& db_password = "kpass") {
    // The database address is dialled from the jump host; here both are the same machine. extra
    // comes last, so a key repeated in it overrides the earlier value: the test of a bad SSH
    // password depends on this.
    return "{\"driver\":\"mariadb\",\"host\":\"127.0.0.1\",\"port\":" + std::to_string(my_->port()) +
           ",\"user\":\"kuser\",\"password\":\"" + db_password +
           "\",\"database\":\"kdb\",\"sshEnabled\":true,\"sshHost\":\"127.0.0.1\",\"sshPort\":" +
           std::to_string(sshd_->port()) + ",\"sshUser\":\"" + SshdServer::kUser + "\",\"sshPassword\":\"" +
           sshd_->password() + "\"" + extra + "}";
  }
  // The jump host holds no SSH connection of ours any more.
  static bool tunnelsGone() {
    // The count is polled because the jump host may notice a closed connection a little after the
    // HTTP answer has arrived.
    return WaitUntil([] { return sshd_->Connections() == 0; });
  }

  // Inline statics need no separate definitions outside the class.
  static inline SshdServer* sshd_ = nullptr;
  static inline MariaDBServer* my_ = nullptr;
  static inline KelvraServer* srv_ = nullptr;
  static inline std::string home_;
  static inline Unavailable down_;
};

TEST_F(SSHEndpoints, TestConnectionClosesItsTunnelOnSuccessAndFailure) {
  HttpClient c(srv_->port());
  auto ok = c.Post("/api/db/test-connection", body(""));
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"message":"connected","ok":true})");
  EXPECT_TRUE(tunnelsGone()) << "the tunnel of a finished connection test stayed up";

  // The database refuses; the tunnel worked, so the message is the database's.
  auto bad_db = c.Post("/api/db/test-connection", body("", "wrong"));
  EXPECT_EQ(bad_db.status, 400);
  // Searching backwards from position 0 is a prefix test. The rest of the message is the
  // database's and isn't pinned.
  EXPECT_EQ(bad_db.body.rfind(R"({"error":"数据库: )", 0), 0u) << bad_db.body;
  EXPECT_TRUE(tunnelsGone()) << "the tunnel of a failed connection test stayed up";

  const std::string addr = "127.0.0.1:" + std::to_string(sshd_->port());
  // The body now holds sshPassword twice, first the right one and then "nope". The later one
  // counts, so the login fails.
  auto bad_ssh = c.Post("/api/db/test-connection", body(",\"sshPassword\":\"nope\""));
  EXPECT_EQ(bad_ssh.status, 400);
  EXPECT_EQ(bad_ssh.body, "{\"error\":\"SSH: 无法连接跳板机 " + addr +
                              ": ssh: handshake failed: ssh: unable to authenticate, attempted methods [password], no "
                              "supported methods remain\",\"ok\":false}");
  // The right password was still in the request, so this checks that the message doesn't echo it.
  EXPECT_EQ(bad_ssh.body.find(sshd_->password()), std::string::npos);
}

TEST_F(SSHEndpoints, HostKeyIsCheckedAgainstTheUsersKnownHosts) {
  // The running server picks up the replaced file without a restart, so the host keys are read for
  // each new connection.
  WriteTextFile(home_ + "/.ssh/known_hosts", ReadTextFile(sshd_->wrong_known_hosts()), 0600);
  HttpClient c(srv_->port());
  auto r = c.Post("/api/db/test-connection", body(""));
  // The good file is put back before anything is checked, so the tests that follow can connect
  // again.
  WriteTextFile(home_ + "/.ssh/known_hosts", ReadTextFile(sshd_->known_hosts()), 0600);
  EXPECT_EQ(r.status, 400);
  // The message names the file under home_, which also shows that the server used the temporary
  // home.
  EXPECT_EQ(r.body, "{\"error\":\"SSH: 无法连接跳板机 127.0.0.1:" + std::to_string(sshd_->port()) +
                        ": ssh: handshake failed: knownhosts: key mismatch (the host key differs from " + home_ +
                        "/.ssh/known_hosts)\",\"ok\":false}");
}

TEST_F(SSHEndpoints, SessionKeepsOneTunnelUntilClosed) {
  HttpClient c(srv_->port());
  auto open = c.Post("/api/db/open", body(""));
  ASSERT_EQ(open.status, 200) << open.body;
  // The answer up to the id is fixed text, so the 32 characters after it are the session id.
  const std::string prefix = R"({"message":"connected","ok":true,"sessionId":")";
  ASSERT_EQ(open.body.rfind(prefix, 0), 0u) << open.body;
  const std::string id = open.body.substr(prefix.size(), 32);
  // No waiting is needed here: the open request was answered only after its connection through the
  // tunnel worked.
  EXPECT_EQ(sshd_->Connections(), 1);

  for (int i = 0; i < 3; ++i) {
    auto exec = c.Post("/api/db/exec", "{\"sessionId\":\"" + id + "\",\"sql\":\"SELECT 40 + 2 AS answer\"}");
    EXPECT_EQ(exec.status, 200);
    EXPECT_NE(exec.body.find(R"("answer":42)"), std::string::npos) << exec.body;
  }
  // Still exactly one: the three statements reused the session's tunnel.
  EXPECT_EQ(sshd_->Connections(), 1) << "requests of a session opened tunnels of their own";

  auto close = c.Post("/api/db/close", "{\"sessionId\":\"" + id + "\"}");
  EXPECT_EQ(close.status, 200);
  EXPECT_TRUE(tunnelsGone()) << "closing the session left its tunnel up";
}

TEST_F(SSHEndpoints, OneShotOperationsCloseTheirTunnel) {
  HttpClient c(srv_->port());
  auto exec = c.Post("/api/db/exec", body(",\"sql\":\"SELECT 7 AS seven\""));
  EXPECT_EQ(exec.status, 200);
  EXPECT_NE(exec.body.find(R"("seven":7)"), std::string::npos) << exec.body;
  auto tables = c.Post("/api/db/tables", body(""));
  EXPECT_EQ(tables.status, 200) << tables.body;
  // A failing statement gives status 200 with an error in the result, and its tunnel must go like
  // that of a successful one. The single check at the end covers all three requests.
  auto failing = c.Post("/api/db/exec", body(",\"sql\":\"SELEKT nonsense\""));
  EXPECT_EQ(failing.status, 200);
  EXPECT_NE(failing.body.find(R"("error":)"), std::string::npos) << failing.body;
  EXPECT_TRUE(tunnelsGone()) << "a one-shot operation left its tunnel up";
}

// A jump host that stops answering (asleep, or the network to it gone) must
// not hold a request past its timeoutMs or its cancel; once it answers again
// the sessions' tunnels carry new connections.
TEST_F(SSHEndpoints, DeadlineAndCancelHoldWhileTheJumpHostIsStopped) {
  HttpClient c(srv_->port());
  // The deadline and the cancel each get their own session, so what one does to its connection
  // can't affect the other.
  std::string ids[2];
  for (std::string& id : ids) {
    auto open = c.Post("/api/db/open", body(""));
    id = JsonString(open.body, "sessionId");
    ASSERT_FALSE(id.empty()) << open.body;
    // A first statement makes sure that each session has a working connection before the jump host
    // stops. The stop then hits connections in use, not a first dial.
    auto warm = c.Post("/api/db/exec", "{\"sessionId\":\"" + id + "\",\"sql\":\"SELECT 1 AS one\"}");
    ASSERT_NE(warm.body.find(R"("one":1)"), std::string::npos) << warm.body;
  }
  // The outcomes are kept outside the block and checked after it, when the jump host is running
  // again.
  HttpResponse timed, cancelled;
  bool cancel_found = false;
  std::chrono::milliseconds deadline_answer{0}, cancel_answer{0};
  {
    // The jump host stays stopped for as long as this object lives, so the closing brace of the
    // block is what lets it go on.
    Frozen frozen = sshd_->Freeze();
    // Each answer must come while the jump host is stopped; the client gives
    // up after 30 s.
    auto start = std::chrono::steady_clock::now();
    timed = Fetch(srv_->port(), "POST", "/api/db/exec",
                  "{\"sessionId\":\"" + ids[0] + "\",\"sql\":\"SELECT 2 AS two\",\"timeoutMs\":500}");
    // Taking off the timeout leaves only the delay past the deadline: an answer after 620 ms would
    // give 120.
    deadline_answer = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start) -
                      std::chrono::milliseconds(500);
    // Set anew before every attempt, so in the end it holds the time of the cancel that was
    // accepted, not of the first one tried.
    std::chrono::steady_clock::time_point sent;
    std::thread runner([&] {
      cancelled = Fetch(srv_->port(), "POST", "/api/db/exec",
                        "{\"sessionId\":\"" + ids[1] + "\",\"sql\":\"SELECT 3 AS three\",\"requestId\":\"ssh-frozen\"}");
    });
    // Until the statement is registered the endpoint reports that nothing was cancelled, so the
    // request is repeated.
    cancel_found = WaitUntil([&] {
      sent = std::chrono::steady_clock::now();
      return Fetch(srv_->port(), "POST", "/api/db/cancel", R"({"requestId":"ssh-frozen"})").body ==
             R"({"cancelled":true,"ok":true})";
    });
    // Joining inside the block proves that the cancelled request was answered while the jump host
    // was still stopped. It also makes cancelled readable from this thread.
    runner.join();
    cancel_answer = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  }
  EXPECT_NE(timed.body.find(R"("error":"context deadline exceeded")"), std::string::npos) << timed.error << timed.body;
  EXPECT_TRUE(cancel_found);
  EXPECT_NE(cancelled.body.find(R"("error":"已取消")"), std::string::npos) << cancelled.error << cancelled.body;
  // The two delays are recorded and printed for information; no upper bound is checked on them.
  RecordProperty("deadline_answer_after_deadline_ms", static_cast<int>(deadline_answer.count()));
  RecordProperty("cancel_answer_ms", static_cast<int>(cancel_answer.count()));
  std::printf("jump host stopped: answer %lld ms after the deadline, %lld ms after the cancel\n",
              static_cast<long long>(deadline_answer.count()), static_cast<long long>(cancel_answer.count()));
  // Both sessions must work again without being reopened, whatever became of the connections that
  // were interrupted.
  for (const std::string& id : ids) {
    auto again = c.Post("/api/db/exec", "{\"sessionId\":\"" + id + "\",\"sql\":\"SELECT 4 AS four\"}");
    EXPECT_NE(again.body.find(R"("four":4)"), std::string::npos) << again.body;
    c.Post("/api/db/close", "{\"sessionId\":\"" + id + "\"}");
  }
  EXPECT_TRUE(tunnelsGone());
}

TEST_F(SSHEndpoints, AgentDriversRefuseSSH) {
  HttpClient c(srv_->port());
  auto r = c.Post("/api/db/test-connection",
                  R"({"driver":"DaMeng","host":"127.0.0.1","sshEnabled":true,"sshHost":"127.0.0.1","sshUser":"u","sshPassword":"p"})");
  EXPECT_EQ(r.status, 400);
  // The driver is recognised in any case, but the message repeats the name as it was sent.
  EXPECT_EQ(r.body, R"({"error":"DaMeng 走 JDBC agent，暂不支持 SSH 隧道","ok":false})");
  auto o = c.Post("/api/db/open",
                  R"({"driver":"mongodb","sshEnabled":true,"sshHost":"127.0.0.1","sshUser":"u","sshPassword":"p"})");
  EXPECT_EQ(o.status, 400);
  EXPECT_EQ(o.body, R"({"error":"mongodb 走 JDBC agent，暂不支持 SSH 隧道"})");
  // Checked at once, without polling: a refusal comes before any dialling, so there is no tunnel
  // to wait for.
  EXPECT_EQ(sshd_->Connections(), 0);
}

// A Redis request without a session that enables SSH goes through the jump
// host like every other: with a wrong SSH password it fails instead of
// reaching the address directly; with the right one it runs and leaves no
// tunnel. Sentinel and cluster clients dial nodes a tunnel cannot follow, so
// SSH with them is refused before anything is dialled.
TEST_F(SSHEndpoints, RedisOneOffRequestsUseTheTunnelAndOtherModesRefuseIt) {
  Unavailable why;
  // Owned by this test alone, so it stops when the test ends.
  std::unique_ptr<RedisServer> redis = RedisServer::Start(&why);
  if (!redis) KELVRA_SKIP_OR_FAIL(why);
  // Like body, but for Redis and with the SSH password as a parameter. extra again needs its
  // leading comma.
  auto req = [&](const std::string& ssh_password, const std::string& extra) {
    return "{\"driver\":\"redis\",\"host\":\"127.0.0.1\",\"password\":\"rootpw\",\"port\":" + std::to_string(redis->port()) +
           ",\"sshEnabled\":true,\"sshHost\":\"127.0.0.1\",\"sshPort\":" + std::to_string(sshd_->port()) +
           ",\"sshUser\":\"" + SshdServer::kUser + "\",\"sshPassword\":\"" + ssh_password + "\"" + extra + "}";
  };
  HttpClient c(srv_->port());
  auto wrong = c.Post("/api/db/exec", req("not-the-password", ",\"sql\":\"SET via tunnel\""));
  // The execution endpoint reports even a failed SSH login inside the result, so the status is
  // 200.
  EXPECT_EQ(wrong.status, 200);
  EXPECT_NE(wrong.body.find("\"error\":\""), std::string::npos) << wrong.body;
  // The server is asked directly, past the binary under test. An absent key proves that the
  // command wasn't run, which the error message alone wouldn't.
  EXPECT_EQ(redis->Cli("EXISTS via"), "0") << "the command reached the server around the jump host";

  auto set = c.Post("/api/db/exec", req(sshd_->password(), ",\"sql\":\"SET via tunnel\""));
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.body.find("\"error\":\""), std::string::npos) << set.body;
  // The same command with the right password does set the key, so its absence above was due to the
  // refused login.
  EXPECT_EQ(redis->Cli("GET via"), "tunnel");
  EXPECT_TRUE(tunnelsGone()) << "a one-off Redis request left its tunnel up";

  const std::string refusal = "SSH 隧道只支持单机模式的 Redis：Sentinel 和 Cluster 模式会直接连接各节点，请关闭 SSH 隧道或改用单机模式";
  for (const char* mode : {R"(,"redisMode":"cluster","redisNodes":"127.0.0.1:1")",
                           R"(,"redisMode":"sentinel","redisNodes":"127.0.0.1:1","masterName":"m")"}) {
    // All three ways to reach a server are tried for each mode, since each has to make the refusal
    // itself or share it. The right SSH password is sent, so the login can't be the reason for
    // failing.
    auto test = c.Post("/api/db/test-connection", req(sshd_->password(), mode));
    EXPECT_EQ(test.status, 400) << mode;
    EXPECT_NE(test.body.find(refusal), std::string::npos) << test.body;
    auto open = c.Post("/api/db/open", req(sshd_->password(), mode));
    EXPECT_EQ(open.status, 400) << mode;
    EXPECT_NE(open.body.find(refusal), std::string::npos) << open.body;
    // The conversion to std::string is needed because two plain character pointers can't be joined
    // with a plus.
    auto exec = c.Post("/api/db/exec", req(sshd_->password(), std::string(mode) + R"(,"sql":"PING")"));
    EXPECT_NE(exec.body.find(refusal), std::string::npos) << exec.body;
  }
  EXPECT_EQ(sshd_->Connections(), 0);
}

}  // namespace
}  // namespace kelvra::testing
