// Tunnel request handling without a jump host: the rewrite, the choice and
// parsing of the login method, key loading, and the checks that fail before
// any network work.

#include "db/ssh_tunnel.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/context.h"
#include "testing/assert_ok.h"
#include "testing/process.h"

namespace kelvra::db {
namespace {

TEST(RewriteHostForTunnel, PointsAtTheLocalPortAndKeepsTheRealServerName) {
  struct Case {
    const char* name;
    std::string host;
    std::string server_name;
    std::string want_server_name;
  };
  const std::vector<Case> cases = {
      {"empty server name takes the database host", "db.internal", "", "db.internal"},
      {"blank server name counts as empty", "db.internal", " \t\u3000", "db.internal"},
      {"a server name the user set stays", "10.0.0.5", "pg.example.com", "pg.example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnReq in;
    in.Host = c.host;
    in.Port = 5432;
    in.TLSServerName = c.server_name;
    in.SSHEnabled = true;
    in.SSHHost = "jump";
    ConnReq out = rewriteHostForTunnel(40001, in);
    EXPECT_EQ(out.Host, "127.0.0.1");
    EXPECT_EQ(out.Port, 40001);
    EXPECT_EQ(out.TLSServerName, c.want_server_name);
    EXPECT_FALSE(out.SSHEnabled);
    EXPECT_EQ(out.SSHHost, "jump");
    EXPECT_EQ(in.Host, c.host) << "the caller's request changed";
    EXPECT_TRUE(in.SSHEnabled);
  }
}

TEST(ApplySSHTunnel, DisabledLeavesTheRequestAlone) {
  ConnReq in;
  in.Driver = "postgres";
  in.Host = "db";
  in.Port = 5432;
  in.SSHHost = "jump";  // ignored without SSHEnabled
  auto r = ApplySSHTunnel(*Context::Background(), in, SSHSettings{});
  ASSERT_OK(r);
  EXPECT_EQ(r->tunnel, nullptr);
  EXPECT_EQ(r->req.Host, "db");
  EXPECT_EQ(r->req.Port, 5432);
  EXPECT_EQ(r->req.TLSServerName, "");
}

// Every case fails before a connection is tried: the jump host port is one
// nobody listens on, so a network attempt would show as a different error.
TEST(ApplySSHTunnel, ChecksFieldsBeforeConnecting) {
  struct Case {
    const char* name;
    std::function<void(ConnReq&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no host", [](ConnReq& r) { r.SSHHost = " \t"; }, "SSH: 请填写 SSH 主机"},
      {"no user", [](ConnReq& r) { r.SSHUser = "\u3000"; }, "SSH: 请填写 SSH 用户"},
      {"default method without password", [](ConnReq& r) { r.SSHPassword = ""; }, "SSH: 请填写 SSH 密码"},
      {"unknown method", [](ConnReq& r) { r.SSHAuth = " Agent "; }, "SSH: 不支持的 SSH 认证方式:  Agent "},
      {"key method without key",
       [](ConnReq& r) {
         r.SSHAuth = "key";
         r.SSHPrivateKey = "  ";
       },
       "SSH: 请填写私钥 PEM 或路径"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnReq r;
    r.SSHEnabled = true;
    r.SSHHost = "127.0.0.1";
    r.SSHPort = 1;
    r.SSHUser = "u";
    r.SSHPassword = "pw";
    c.change(r);
    auto t = ApplySSHTunnel(*Context::Background(), r, SSHSettings{});
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.status().message(), c.want);
  }
}

TEST(SSHAuthMethods, PasswordIsUsedExactlyAsGiven) {
  for (const char* kind : {"", "password", " PassWord "}) {
    SCOPED_TRACE(kind);
    ConnReq r;
    r.SSHAuth = kind;
    r.SSHPassword = "  spaced pw ";
    auto m = sshAuthMethods(r, SSHSettings{});
    ASSERT_TRUE(m.ok()) << m.status().message();
    ASSERT_EQ(m->size(), 1u);
    EXPECT_EQ((*m)[0].kind, SSHAuthMethod::Kind::kPassword);
    EXPECT_EQ((*m)[0].password, "  spaced pw ");
  }
}

// Keys made by ssh-keygen once for the suite, in a temp dir used as $HOME.
class SSHKeyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::HaveProgram("ssh-keygen")) return;
    dir_ = testing::MakeTempDir("ksshkey");
    std::string out;
    int rc = testing::RunShell("set -e; cd " + dir_ +
                                   "; mkdir .ssh; ssh-keygen -q -t ed25519 -N '' -C '' -f .ssh/id_ed25519;"
                                   " ssh-keygen -q -t ed25519 -N keypw -C '' -f ed_pass;"
                                   " ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -C '' -f rsa_pem;"
                                   " ssh-keygen -q -t rsa -b 2048 -m PEM -N keypw -C '' -f rsa_pem_pass;"
                                   " ssh-keygen -q -t rsa -b 2048 -N '' -C '' -f rsa_openssh;"
                                   " ssh-keygen -q -t ecdsa -b 384 -N '' -C '' -f ecdsa;"
                                   " ssh-keygen -q -t ecdsa -b 256 -m PEM -N '' -C '' -f ecdsa_pem;"
                                   " openssl genpkey -algorithm ed25519 -out ed_pkcs8 2>/dev/null;"
                                   " openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa_pkcs8 2>/dev/null;"
                                   " openssl pkcs8 -topk8 -in rsa_pkcs8 -passout pass:keypw -out rsa_pkcs8_pass;"
                                   " printf 'not a key\\n' > junk",
                               &out);
    if (rc != 0) {
      why_ = "ssh-keygen failed: " + out;
      testing::RemoveTree(dir_);
      dir_.clear();
    }
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) testing::RemoveTree(dir_);
  }
  void SetUp() override {
    if (dir_.empty() && why_.empty()) GTEST_SKIP() << "ssh-keygen is not installed";
    if (dir_.empty()) FAIL() << why_;
  }
  static SSHSettings settings() { return SSHSettings{dir_, ""}; }
  static std::string path(const std::string& name) { return dir_ + "/" + name; }
  static std::string text(const std::string& name) { return testing::ReadTextFile(path(name)); }

  static inline std::string dir_;
  static inline std::string why_;
};

TEST_F(SSHKeyTest, ParsesEveryKeyFormat) {
  struct Case {
    const char* name;
    std::string kind;
    std::string key;
    std::string passphrase;
    std::string want_type;
  };
  const std::vector<Case> cases = {
      {"ed25519 OpenSSH, ~/ path", "key", "~/.ssh/id_ed25519", "", "ssh-ed25519"},
      {"ed25519 encrypted, inline", "privatekey", text("ed_pass"), "keypw", "ssh-ed25519"},
      {"RSA PEM, path", "private_key", path("rsa_pem"), "", "ssh-rsa"},
      {"RSA PEM encrypted", "KEY", path("rsa_pem_pass"), "keypw", "ssh-rsa"},
      {"RSA OpenSSH", "key", path("rsa_openssh"), "", "ssh-rsa"},
      {"RSA PKCS#8 inline with blanks around", "key", "\n  " + text("rsa_pkcs8") + "\n", "", "ssh-rsa"},
      {"RSA PKCS#8 encrypted", "key", path("rsa_pkcs8_pass"), "keypw", "ssh-rsa"},
      {"ECDSA P-384", "key", path("ecdsa"), "", "ecdsa-sha2-nistp384"},
      {"ECDSA P-256 PEM", "key", text("ecdsa_pem"), "", "ecdsa-sha2-nistp256"},
      {"ed25519 PKCS#8", "key", path("ed_pkcs8"), "", "ssh-ed25519"},
      // A passphrase for a key that has none is not needed, and not an error.
      {"passphrase on a plain key", "key", path("rsa_pem"), "unused", "ssh-rsa"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnReq r;
    r.SSHAuth = c.kind;
    r.SSHPrivateKey = c.key;
    r.SSHPassphrase = c.passphrase;
    auto m = sshAuthMethods(r, settings());
    ASSERT_TRUE(m.ok()) << m.status().message();
    ASSERT_EQ(m->size(), 1u);
    EXPECT_EQ((*m)[0].kind, SSHAuthMethod::Kind::kPublicKey);
    EXPECT_NE((*m)[0].key, nullptr);
    EXPECT_EQ((*m)[0].key_type, c.want_type);
  }
}

TEST_F(SSHKeyTest, RefusesKeysItCannotUse) {
  struct Case {
    const char* name;
    std::string key;
    std::string passphrase;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"OpenSSH key encrypted, no passphrase", path("ed_pass"), "",
       "解析私钥失败: ssh: this private key is passphrase protected"},
      {"blank passphrase counts as none", path("ed_pass"), "  ",
       "解析私钥失败: ssh: this private key is passphrase protected"},
      {"PEM key encrypted, no passphrase", path("rsa_pem_pass"), "",
       "解析私钥失败: ssh: this private key is passphrase protected"},
      {"OpenSSH key, wrong passphrase", path("ed_pass"), "wrong", "解析私钥失败: x509: decryption password incorrect"},
      {"PEM key, wrong passphrase", path("rsa_pem_pass"), "wrong", "解析私钥失败: x509: decryption password incorrect"},
      {"PKCS#8 key, wrong passphrase", path("rsa_pkcs8_pass"), "wrong",
       "解析私钥失败: x509: decryption password incorrect"},
      {"a file that holds no key", path("junk"), "", "解析私钥失败: ssh: no key found"},
      {"a damaged key", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----", "",
       "解析私钥失败: ssh: unsupported or malformed private key"},
      {"a missing file", path("nope"), "", "读取私钥文件失败: open " + path("nope") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnReq r;
    r.SSHAuth = "key";
    r.SSHPrivateKey = c.key;
    r.SSHPassphrase = c.passphrase;
    auto m = sshAuthMethods(r, settings());
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.status().message(), c.want);
    EXPECT_EQ(m.status().message().find("keypw"), std::string::npos);
  }
}

TEST_F(SSHKeyTest, LoadPrivateKeyReadsTextOrFile) {
  const std::string pem = text(".ssh/id_ed25519");
  // Inline text is used as it is (trimmed), without touching the file system.
  auto inline_key = loadSSHPrivateKey("  " + pem, SSHSettings{"/nonexistent-home", ""});
  ASSERT_OK(inline_key);
  EXPECT_EQ(*inline_key, std::string(pem.substr(0, pem.find_last_not_of("\n") + 1)));
  // "~/" is the configured home directory.
  auto from_home = loadSSHPrivateKey("~/.ssh/id_ed25519", settings());
  ASSERT_TRUE(from_home.ok()) << from_home.status().message();
  EXPECT_EQ(*from_home, pem);
  // Text that only mentions BEGIN is a path, not a key.
  auto not_pem = loadSSHPrivateKey(dir_ + "/BEGIN", settings());
  ASSERT_FALSE(not_pem.ok());
  EXPECT_EQ(not_pem.status().message(), "读取私钥文件失败: open " + dir_ + "/BEGIN: no such file or directory");
  auto empty = loadSSHPrivateKey("\t\n", settings());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.status().message(), "请填写私钥 PEM 或路径");
}

}  // namespace
}  // namespace kelvra::db
