// The key store on a machine without a credential store: no session bus.

#include "ai/keystore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/files.h"
#include "testing/assert_ok.h"
#include "testing/process.h"

namespace kelvra::ai {
namespace {

// The bus address names a socket that does not exist and is set before the first test, so calls to
// the service fail and the fallback is exercised.
class NoCredentialStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelvra-bus", 1); }
  testing::TempDir tmp_{"kelvra-nokeys"};
  // Initialised from tmp_, which therefore has to be declared above it.
  const std::string home_ = tmp_.path();
};

TEST_F(NoCredentialStore, KeepsTheKeyInAPrivateFileAndSaysSoOnce) {
  std::vector<std::string> logs;
  auto store = NewSystemKeyStore(home_, [&](std::string_view line) { logs.emplace_back(line); });
  EXPECT_FALSE(store->Lookup().ok());  // the service cannot be asked, the file is not there
  ASSERT_OK(store->Store("sk-fallback-123456"));
  // The second store takes the fallback path again, which shows that the file is replaced and that
  // the log stays at one line.
  ASSERT_OK(store->Store("sk-fallback-654321"));
  EXPECT_EQ(store->Lookup().value(), "sk-fallback-654321");
  std::string path = home_ + "/.kelvra/ai-api-key";
  EXPECT_EQ(ReadFile(path).value(), "sk-fallback-654321");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("no credential store available"), std::string::npos) << logs[0];
  EXPECT_NE(logs[0].find(path), std::string::npos);
  // Looks for the prefix both keys share, so neither may appear in the line.
  EXPECT_EQ(logs[0].find("sk-fallback"), std::string::npos);
}

TEST_F(NoCredentialStore, WithoutAHomeTheStoreFails) {
  // Without a home there is no fallback file, so the service's error is returned before the null
  // log could matter.
  auto store = NewSystemKeyStore("", nullptr);
  EXPECT_FALSE(store->Store("sk-nowhere-123").ok());
}

}  // namespace
}  // namespace kelvra::ai
