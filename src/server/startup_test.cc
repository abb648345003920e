/*
 * Checks the start-up rules: which addresses count as public, how the settings choose the listen
 * address, and where the access token comes from. The address and flag tests work on plain strings
 * or on Config values built in memory by configWith. The TokenTest fixture gives each test its own
 * temporary home, runs ResolveToken through resolve with a fixed token source, and keeps the
 * logged lines in logs_ for the assertions. Those tests touch real files, modes, owners and, in
 * one case, a process-wide resource limit, which has to be put back.
 */
#include "server/startup.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/assert_ok.h"
#include "testing/process.h"

namespace kelvra::server {
namespace {

TEST(PublicBind, Table) {
  const struct {
    const char* addr;
    bool is_public;
  } kCases[] = {
      {"127.0.0.1:8788", false},
      {"127.0.0.2:9000", false},
      {"[::1]:8788", false},
      {"localhost:8788", false},
      {":8788", true},
      {"0.0.0.0:8788", true},
      {"[::]:8788", true},
      {"192.168.1.5:8788", true},
      {"LOCALHOST:8788", true},   // the name is compared case-sensitively
      {"myhost:8788", true},
      {"127.0.0.1", false},       // no port: cannot be split, not public
      {"0.0.0.0", false},
      {"::1:8788", false},        // too many colons
  };
  for (const auto& c : kCases) EXPECT_EQ(IsPublicBind(c.addr), c.is_public) << c.addr;
}

TEST(ReadsAsTrue, Table) {
  for (const char* v : {"1", "true", "TRUE", "True", "yes", "YES"}) EXPECT_TRUE(ReadsAsTrue(v)) << v;
  for (const char* v : {"", "0", "on", "y", "false", "2", "true1"}) EXPECT_FALSE(ReadsAsTrue(v)) << v;
}

TEST(SplitHostPort, Messages) {
  std::string host, port;
  ASSERT_OK(SplitHostPort("[::1]:80", &host, &port));
  EXPECT_EQ(host, "::1");
  EXPECT_EQ(port, "80");
  ASSERT_OK(SplitHostPort(":8788", &host, &port));
  EXPECT_EQ(host, "");
  EXPECT_EQ(port, "8788");
  EXPECT_EQ(SplitHostPort("127.0.0.1", &host, &port).message(),
            "listen tcp: address 127.0.0.1: missing port in address");
  EXPECT_EQ(SplitHostPort("::1:80", &host, &port).message(), "listen tcp: address ::1:80: too many colons in address");
}

// Sets env and home directly, so neither the real environment nor the real home directory affects
// a test.
Config configWith(std::map<std::string, std::string, std::less<>> env, std::string home) {
  Config c;
  c.env = std::move(env);
  c.home = std::move(home);
  return c;
}

TEST(ListenAddress, Rules) {
  EXPECT_EQ(ListenAddress(configWith({}, "")), "127.0.0.1:8788");
  // Config::Get trims the value before ReadsAsTrue sees it; ReadsAsTrue itself would reject the
  // spaces.
  EXPECT_EQ(ListenAddress(configWith({{"KELVRA_BIND_PUBLIC", " TRUE "}}, "")), ":8788");
  EXPECT_EQ(ListenAddress(configWith({{"KELVRA_BIND_PUBLIC", "on"}}, "")), "127.0.0.1:8788");
  EXPECT_EQ(ListenAddress(configWith({{"KELVRA_ADDR", "  [::1]:9 "}, {"KELVRA_BIND_PUBLIC", "1"}}, "")), "[::1]:9");
  EXPECT_EQ(ListenAddress(configWith({{"KELVRA_ADDR", "   "}}, "")), "127.0.0.1:8788");
}

TEST(TokenRequired, PublicOrFlag) {
  EXPECT_FALSE(TokenRequired(configWith({}, ""), "127.0.0.1:8788"));
  EXPECT_TRUE(TokenRequired(configWith({}, ""), ":8788"));
  // A loopback address with the flag set still needs a token.
  EXPECT_TRUE(TokenRequired(configWith({{"KELVRA_BIND_PUBLIC", "yes"}}, ""), "127.0.0.1:1"));
}

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override { home_ = kelvra::testing::MakeTempDir("kelvra-token"); }
  void TearDown() override { kelvra::testing::RemoveTree(home_); }

  // logs_ is cleared first, so it holds the lines of the latest call alone. The default token is
  // 64 letters a, easy to recognise in a file or a log line.
  Result<std::string> resolve(std::map<std::string, std::string, std::less<>> env, bool required,
                              Result<std::string> random = std::string(64, 'a')) {
    logs_.clear();
    Config c = configWith(std::move(env), home_);
    return ResolveToken(
        c, required, [&] { return random; }, [&](std::string_view l) { logs_.emplace_back(l); });
  }

  std::string home_;
  std::vector<std::string> logs_;
};

TEST_F(TokenTest, NoTokenOnLoopbackWithoutFile) {
  auto t = resolve({}, false);
  ASSERT_OK(t);
  EXPECT_EQ(t.value(), "");
  EXPECT_TRUE(logs_.empty());
  // Neither the attempt to narrow the directory nor the search for the token creates it.
  struct stat st;
  EXPECT_NE(stat((home_ + "/.kelvra").c_str(), &st), 0) << "nothing is written without a token";
}

TEST_F(TokenTest, EnvironmentWinsAndIsTrimmed) {
  auto t = resolve({{"KELVRA_TOKEN", "  s3cret\n"}}, false);
  ASSERT_OK(t);
  EXPECT_EQ(t.value(), "s3cret");
}

TEST_F(TokenTest, GeneratedTokenIsStoredPrivatelyAndReadBack) {
  auto t = resolve({}, true);
  ASSERT_OK(t);
  EXPECT_EQ(t.value(), std::string(64, 'a'));
  std::string path = home_ + "/.kelvra/token";
  EXPECT_EQ(kelvra::testing::ReadTextFile(path), std::string(64, 'a') + "\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((home_ + "/.kelvra").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // One line means the success notice alone; a failed write would add a line before the closing
  // notice.
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_NE(logs_[0].find(path), std::string::npos) << logs_[0];
  EXPECT_EQ(logs_[0].find(std::string(64, 'a')), std::string::npos) << "the token must not be logged";

  // The next start, even on loopback, reads the file.
  auto again = resolve({}, false, Status::Internal("unused"));
  ASSERT_OK(again);
  // `required` is false and the token source would fail, so this value can have come from the file
  // and nowhere else.
  EXPECT_EQ(again.value(), std::string(64, 'a'));
}

TEST_F(TokenTest, BlankFileCountsAsAbsent) {
  ASSERT_EQ(mkdir((home_ + "/.kelvra").c_str(), 0700), 0);
  ASSERT_TRUE(kelvra::testing::WriteTextFile(home_ + "/.kelvra/token", " \n\n\t \n", 0600));
  auto t = resolve({}, false);
  ASSERT_OK(t);
  EXPECT_EQ(t.value(), "");
}

TEST_F(TokenTest, RandomFailureIsFatal) {
  auto t = resolve({}, true, Status::Internal("entropy gone"));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.status().message(), "公网监听必须配置访问令牌,且自动生成失败: entropy gone(请设置 KELVRA_TOKEN)");
}

TEST_F(TokenTest, UnwritableFileKeepsTokenForThisProcess) {
  // No byte may be written (as root too): the write of the file fails.
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  // Writing past the file size limit raises SIGXFSZ, which ends the process by default. While it
  // is ignored, the write fails with an error that ResolveToken can log.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit none = before;
  // Lowering the soft limit alone lets an unprivileged process raise it again afterwards.
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
  auto t = resolve({}, true);
  // Limit and handler are restored before the next assertion, since a failing ASSERT leaves the
  // test at once and would pass them on to later tests.
  setrlimit(RLIMIT_FSIZE, &before);
  signal(SIGXFSZ, old_handler);
  ASSERT_OK(t);
  EXPECT_EQ(t.value(), std::string(64, 'a'));
  ASSERT_FALSE(logs_.empty());
  EXPECT_EQ(logs_[0].rfind("写入 token 文件失败(仅本次进程有效): ", 0), 0u) << logs_[0];
}

// A token file others could read or have put there is refused with the
// reason, never used and never replaced by a new one.
TEST_F(TokenTest, TokenFileThatIsNotPrivateIsRefused) {
  const std::string dir = home_ + "/.kelvra";
  const std::string path = dir + "/token";
  const std::string elsewhere = home_ + "/shared-token";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_TRUE(kelvra::testing::WriteTextFile(elsewhere, "planted\n", 0644));
  // Each row puts something at path that fails the check, and reason is the part of the message
  // that names the cause. The fifo row also shows that the check does not hang, as a plain
  // blocking open for reading would wait for a writer.
  const struct {
    const char* name;
    std::function<void()> make;
    const char* reason;
  } kCases[] = {
      {"symlink", [&] { ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0); }, "是符号链接"},
      {"world-readable", [&] { ASSERT_TRUE(kelvra::testing::WriteTextFile(path, "t0k\n", 0644)); }, "权限为 0644"},
      {"executable", [&] { ASSERT_TRUE(kelvra::testing::WriteTextFile(path, "t0k\n", 0700)); }, "权限为 0700"},
      {"directory", [&] { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }, "不是普通文件"},
      {"fifo", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, "不是普通文件"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    c.make();
    // The file is judged before `required` is looked at: needing no token does not excuse a bad
    // file, and needing one does not lead to a new token.
    for (bool required : {false, true}) {
      auto t = resolve({}, required);
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.status().message(), "拒绝使用 token 文件 " + path + ": " + c.reason +
                                          "(须为当前用户所有、权限为 0600 的普通文件)");
    }
    EXPECT_EQ(kelvra::testing::ReadTextFile(elsewhere), "planted\n");
    // Clears the path for the next row, which creates its own entry there; -r is needed for the
    // directory row.
    kelvra::testing::RunShell("rm -rf " + kelvra::testing::ShellQuote(path));
  }
  // The environment's token does not look at the file.
  ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
  auto env = resolve({{"KELVRA_TOKEN", "from-env"}}, true);
  ASSERT_OK(env);
  EXPECT_EQ(env.value(), "from-env");
}

TEST_F(TokenTest, TokenFileOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  ASSERT_EQ(mkdir((home_ + "/.kelvra").c_str(), 0700), 0);
  const std::string path = home_ + "/.kelvra/token";
  ASSERT_TRUE(kelvra::testing::WriteTextFile(path, "t0k\n", 0600));
  // The mode stays 0600, so the owner is the sole ground for refusal. Root could read the file
  // anyway, so the refusal comes from the ownership check and not from a failed open.
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  auto t = resolve({}, false);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.status().message(),
            "拒绝使用 token 文件 " + path + ": 属于用户 65534(须为当前用户所有、权限为 0600 的普通文件)");
}

// A directory made (or planted) with a wider mode is narrowed to the owner.
TEST_F(TokenTest, OwnDirectoryIsSetToOwnerOnly) {
  const std::string dir = home_ + "/.kelvra";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  // chmod sets the mode exactly, whereas the mode given to mkdir is reduced by the umask.
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  ASSERT_TRUE(kelvra::testing::WriteTextFile(dir + "/token", "t0k\n", 0600));
  auto t = resolve({}, false);
  ASSERT_TRUE(t.ok()) << t.status().message();
  EXPECT_EQ(t.value(), "t0k");
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Also when the token comes from the environment.
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  ASSERT_OK(resolve({{"KELVRA_TOKEN", "e"}}, false));
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(LogPrefix, Layout) {
  std::string p = LogPrefix();
  // Ten characters of date, a space, eight of time and a closing space make 20.
  ASSERT_EQ(p.size(), 20u) << p;
  for (size_t i : {4u, 7u}) EXPECT_EQ(p[i], '/') << p;
  EXPECT_EQ(p[10], ' ');
  for (size_t i : {13u, 16u}) EXPECT_EQ(p[i], ':') << p;
  EXPECT_EQ(p[19], ' ');
}

}  // namespace
}  // namespace kelvra::server
