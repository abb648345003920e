/*
 * Checks that LoadConfig merges the environment, ai.json and the key store in order of rank, that
 * SaveConfig parts the key from the file, and that the merged settings decide which provider is
 * built. The fixture gives its tests a temporary home directory and an in-memory key store, both
 * reached through env_. A test therefore sets one layer by assigning a field of env_, writing
 * ai.json or setting keys_.key, and then loads again to see the effect. File contents and modes
 * are read back from disk after a save.
 */
#include "ai/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "ai/keystore.h"
#include "ai/remote.h"
#include "core/files.h"
#include "testing/assert_ok.h"
#include "testing/process.h"

namespace kelvra::ai {
namespace {

// A key store that remembers in memory and can be made to fail.
class memoryKeys : public KeyStore {
 public:
  Result<std::string> Lookup() override { return key; }
  // The failure check comes first, so a refused store leaves both the key and the count as they
  // were.
  Status Store(std::string_view k) override {
    if (!fail.empty()) return Status::Unavailable(fail);
    key = std::string(k);
    ++stores;
    return Status();
  }
  std::string key;
  std::string fail;
  int stores = 0;
};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = testing::MakeTempDir("kelvra-aicfg");
    env_.home = home_;
    env_.keys = &keys_;
  }
  void TearDown() override { testing::RemoveTree(home_); }
  // The directory has to be made first, because the temporary home starts without a .kelvra in it.
  void writeFile(const std::string& json) {
    ASSERT_OK(EnsurePrivateDir(home_ + "/.kelvra"));
    ASSERT_OK(WritePrivateFile(home_ + "/.kelvra/ai.json", json));
  }
  std::string home_;
  memoryKeys keys_;
  Environment env_;
};

TEST(MaskedKey, ShowsAtMostThreeBytes) {
  // Six bytes is the longest key that is hidden whole; with seven, "abcdefg" shows as "abc***".
  const struct {
    std::string_view key, want;
  } kCases[] = {{"", ""}, {"a", "***"}, {"abcdef", "***"}, {"abcdefg", "abc***"}, {"sk-1234567890", "sk-***"}};
  for (const auto& c : kCases) {
    Config cfg;
    cfg.APIKey = c.key;
    EXPECT_EQ(cfg.MaskedKey(), c.want) << c.key;
  }
}

TEST_F(ConfigTest, FileWinsFieldByFieldOverTheEnvironment) {
  env_.provider = "envprov";
  env_.base_url = "https://env/v1";
  env_.model = "env-model";
  env_.api_key = "env-key";
  // No file: the environment alone.
  Config c = LoadConfig(env_);
  EXPECT_EQ(c.Provider, "envprov");
  EXPECT_EQ(c.APIKey, "env-key");
  EXPECT_EQ(c.Protocol, "");

  // The empty provider and model must not blank the environment's values. The key store is still
  // empty here, so the file's key replaces "env-key".
  writeFile(R"({"provider":"","baseURL":"https://file/v1","model":"","protocol":"anthropic","allowInsecureHttp":true,"apiKey":"file-key"})");
  c = LoadConfig(env_);
  EXPECT_EQ(c.Provider, "envprov");
  EXPECT_EQ(c.BaseURL, "https://file/v1");
  EXPECT_EQ(c.Model, "env-model");
  EXPECT_EQ(c.Protocol, "anthropic");
  EXPECT_TRUE(c.AllowInsecureHTTP);
  EXPECT_EQ(c.APIKey, "file-key");
  keys_.key = "stored-key";  // the credential store wins over a key left in the file
  EXPECT_EQ(LoadConfig(env_).APIKey, "stored-key");

  // A file that does not decode counts for nothing at all, so the base URL falls back to the
  // environment's value.
  writeFile("{broken");
  EXPECT_EQ(LoadConfig(env_).BaseURL, "https://env/v1");
}

TEST_F(ConfigTest, ProviderDefaults) {
  EXPECT_EQ(LoadConfig(env_).Provider, "stub");
  env_.api_key = "k";
  EXPECT_EQ(LoadConfig(env_).Provider, "openai");
  // Neither a home directory nor a key store is set, so loading has to cope with an empty path and
  // a null pointer.
  Environment nohome;
  EXPECT_EQ(LoadConfig(nohome).Provider, "stub");
}

TEST_F(ConfigTest, SaveKeepsTheKeyOutOfTheFile) {
  Config c;
  c.Provider = "openai";
  c.BaseURL = "https://x/v1";
  c.APIKey = "sk-secret-value";
  c.Model = "m";
  ASSERT_OK(SaveConfig(env_, c));
  EXPECT_EQ(keys_.key, "sk-secret-value");
  std::string path = home_ + "/.kelvra/ai.json";
  // The exact text pins the indentation, the field order of Config::describe and the omission of
  // the empty protocol, the empty authStyle and the false flag.
  EXPECT_EQ(ReadFile(path).value(),
            "{\n  \"provider\": \"openai\",\n  \"baseURL\": \"https://x/v1\",\n  \"model\": \"m\"\n}");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home_ + "/.kelvra").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The environment has no key and the file has none either, so this one can only come from the
  // key store.
  EXPECT_EQ(LoadConfig(env_).APIKey, "sk-secret-value");

  // An empty key leaves the stored one alone; a failing store fails the save.
  c.APIKey.clear();
  ASSERT_OK(SaveConfig(env_, c));
  EXPECT_EQ(keys_.stores, 1);
  c.APIKey = "new";
  keys_.fail = "store locked";
  EXPECT_EQ(SaveConfig(env_, c).message(), "store locked");
  // The missing home directory must be reported even though a key is waiting and there is no key
  // store to take it.
  Environment nohome;
  EXPECT_EQ(SaveConfig(nohome, c).message(), "$HOME is not defined");
}

TEST_F(ConfigTest, FactoriesPickStubOrRemote) {
  // The cases cover a chosen stub, a missing key, an authStyle that needs no key, and a protocol
  // that settles the client for an unknown provider label.
  const struct {
    std::string file;
    std::string key;
    std::string provider;  // Default's Name()
    std::string agent_error;
  } kCases[] = {
      {R"({"provider":"stub"})", "k", "stub",
       "Agent 需要真实 LLM：请在设置中配置 DeepSeek / OpenAI / Anthropic 等（stub 仅支持 Ask 生成）"},
      {R"({"provider":"openai"})", "", "stub", "Agent 需要 API Key：请在设置中填写后重试"},
      {R"({"provider":"openai","authStyle":"none"})", "", "openai-chat", ""},
      {R"({"provider":"anthropic"})", "k", "anthropic", ""},
      {R"({"provider":"x","protocol":"openai-responses"})", "k", "openai-responses", ""},
  };
  for (const auto& c : kCases) {
    writeFile(c.file);
    keys_.key = c.key;
    EXPECT_EQ(Default(env_)->Name(), c.provider) << c.file;
    auto chat = DefaultToolChat(env_);
    // An empty agent_error stands for success, as an OK status has no message.
    EXPECT_EQ(chat.status().message(), c.agent_error) << c.file;
  }
}

TEST_F(ConfigTest, FileKeyStoreIsPrivate) {
  auto store = NewFileKeyStore(home_);
  // Before the first store there is no file, which reads as an empty key and not as an error.
  EXPECT_EQ(store->Lookup().value(), "");
  ASSERT_OK(store->Store("sk-file-key"));
  EXPECT_EQ(store->Lookup().value(), "sk-file-key");
  struct stat st;
  ASSERT_EQ(::stat((home_ + "/.kelvra/ai-api-key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace kelvra::ai
