// The assistant through the kelvra binary: the provider settings with the API
// key in a real Secret Service (gnome-keyring on a private session bus) or,
// without one, in a private file; the one-shot actions against a loopback
// provider, with the KELVRA_AI_* defaults read at start-up; the session list.

#include <sys/stat.h>

#include <string>

#include "gtest/gtest.h"
#include "testing/fake_llm.h"
#include "testing/http_client.h"
#include "testing/kelvra_server.h"
#include "testing/process.h"
#include "testing/secret_service.h"

namespace kelvra::testing {
namespace {

// Holds a home directory and a server that SetUp does not start: each test calls start with its
// own environment, after preparing what must be there beforehand.
class AIBinary : public ::testing::Test {
 protected:
  void SetUp() override { home_ = MakeTempDir("kelvra-aibin"); }
  void TearDown() override { RemoveTree(home_); }

  bool start(std::map<std::string, std::string> env) {
    KelvraOptions o;
    o.home = home_;
    return srv_.Start(env, o);
  }
  std::string aiFile() const { return ReadTextFile(home_ + "/.kelvra/ai.json"); }
  // Tells whether the key's fallback file exists. The permission bits go to mode when it is given;
  // without the file mode is left as it was.
  bool keyFile(int* mode = nullptr) const {
    struct stat st;
    if (::stat((home_ + "/.kelvra/ai-api-key").c_str(), &st) != 0) return false;
    if (mode) *mode = st.st_mode & 0777;
    return true;
  }

  std::string home_;
  KelvraServer srv_;
};

TEST_F(AIBinary, KeyGoesToTheSecretService) {
  Unavailable why;
  SecretService* keyring = SharedInstance<SecretService>(&why);
  // Without a usable keyring the test skips or fails according to the reason in why.
  if (keyring == nullptr) KELVRA_SKIP_OR_FAIL(why);
  ASSERT_TRUE(start({{"DBUS_SESSION_BUS_ADDRESS", keyring->address()}})) << srv_.error();
  HttpClient c(srv_.port());
  auto p = c.Post("/api/ai/config", R"({"provider":"openai","baseURL":"https://api.example.com/v1","apiKey":"sk-live-abcdef123456","model":"m"})");
  ASSERT_EQ(p.status, 200) << p.body;
  // Asks the keyring directly, so the check does not depend on what the server says it stored. The
  // next two show that neither ai.json nor the fallback file got the key.
  EXPECT_EQ(keyring->Lookup("purpose", "ai-api-key"), "sk-live-abcdef123456");
  EXPECT_EQ(aiFile().find("sk-live"), std::string::npos) << aiFile();
  EXPECT_FALSE(keyFile());
  auto g = c.Get("/api/ai/config");
  // The key comes back masked, with hasKey telling that there is one. Comparing the whole body
  // also catches a field that should not be there.
  EXPECT_EQ(g.body, R"({"allowInsecureHttp":false,"apiKey":"sk-***","authStyle":"","baseURL":"https://api.example.com/v1","hasKey":true,"model":"m","protocol":"","provider":"openai"})");
  EXPECT_EQ(srv_.Stderr().find("sk-live"), std::string::npos);
  EXPECT_EQ(srv_.Stdout().find("sk-live"), std::string::npos);
}

TEST_F(AIBinary, WithoutACredentialStoreTheKeyStaysInAPrivateFile) {
  ASSERT_TRUE(start({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelvra-bus"}})) << srv_.error();
  HttpClient c(srv_.port());
  ASSERT_EQ(c.Post("/api/ai/config", R"({"provider":"openai","apiKey":"sk-file-abcdef123456"})").status, 200);
  // The second save shows that the file is replaced and not appended to, and gives the warning
  // about the missing store a second chance to appear.
  ASSERT_EQ(c.Post("/api/ai/config", R"({"provider":"openai","apiKey":"sk-file-second-999"})").status, 200);
  int mode = 0;
  ASSERT_TRUE(keyFile(&mode));
  EXPECT_EQ(mode, 0600);
  EXPECT_EQ(ReadTextFile(home_ + "/.kelvra/ai-api-key"), "sk-file-second-999");
  EXPECT_EQ(aiFile().find("sk-file"), std::string::npos);
  std::string err = srv_.Stderr();
  size_t first = err.find("no credential store available");
  ASSERT_NE(first, std::string::npos) << err;
  // Searching again from one past the first hit finds nothing, so the two saves logged the warning
  // once.
  EXPECT_EQ(err.find("no credential store available", first + 1), std::string::npos) << "logged once";
  EXPECT_EQ(err.find("sk-file"), std::string::npos);
  EXPECT_NE(c.Get("/api/ai/config").body.find(R"("apiKey":"sk-***","authStyle":"")"), std::string::npos);
}

// The environment's defaults, read once at start-up, fill what the file
// leaves empty; the answer comes from the loopback provider.
TEST_F(AIBinary, ChatThroughTheConfiguredProvider) {
  FakeLLM llm(FakeLLM::Protocol::kAnthropic);
  llm.RequireKey("sk-env-key-1234567");
  llm.Script({FakeTurn::Text("Here:\n```sql\nSELECT 42;\n```")});
  ASSERT_EQ(RunShell("mkdir -p " + ShellQuote(home_ + "/.kelvra")), 0);
  // The file sets just this one option, so the provider, address, key and model have to come from
  // the environment below.
  ASSERT_TRUE(WriteTextFile(home_ + "/.kelvra/ai.json", R"({"allowInsecureHttp":true})", 0600));
  // The blanks around the provider's name are part of the test: the request must still reach the
  // Anthropic-style fake.
  ASSERT_TRUE(start({{"KELVRA_AI_PROVIDER", " anthropic "},
                     {"KELVRA_AI_BASE_URL", llm.base_url()},
                     {"KELVRA_AI_API_KEY", "sk-env-key-1234567"},
                     {"KELVRA_AI_MODEL", "claude-test"},
                     {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelvra-bus"}}))
      << srv_.error();
  HttpClient c(srv_.port());
  auto r = c.Post("/api/ai/chat", R"({"action":"sample","database":"shop"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // content is the model's text unchanged; sql is the inside of its fenced block, without the
  // fence and the language tag.
  EXPECT_EQ(r.body, R"({"content":"Here:\n```sql\nSELECT 42;\n```","sql":"SELECT 42;"})");
  ASSERT_EQ(llm.request_count(), 1u);
  EXPECT_NE(llm.requests()[0].body.find(R"("model":"claude-test")"), std::string::npos);
  // The request names a database but no driver, and the prompt then says mysql.
  EXPECT_NE(llm.requests()[0].body.find("当前数据库: shop(mysql)"), std::string::npos);
  // A one-shot chat leaves no entry in the session list.
  EXPECT_EQ(c.Get("/api/ai/sessions").body, R"({"sessions":[]})");
}

}  // namespace
}  // namespace kelvra::testing
