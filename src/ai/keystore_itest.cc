// The key store against a real Secret Service (gnome-keyring on a private
// session bus).

#include "ai/keystore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/assert_ok.h"
#include "testing/process.h"
#include "testing/secret_service.h"

namespace kelvra::ai {
namespace {

class SecretServiceKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::Unavailable why;
    service_ = testing::SharedInstance<testing::SecretService>(&why);
    if (service_ == nullptr) KELVRA_SKIP_OR_FAIL(why);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", service_->address().c_str(), 1);
    home_ = testing::MakeTempDir("kelvra-keys");
    store_ = NewSystemKeyStore(home_, [this](std::string_view line) { logs_.emplace_back(line); });
  }
  void TearDown() override {
    if (!home_.empty()) testing::RemoveTree(home_);
  }
  bool fileExists() const {
    struct stat st;
    return ::stat((home_ + "/.kelvra/ai-api-key").c_str(), &st) == 0;
  }

  testing::SecretService* service_ = nullptr;
  std::string home_;
  std::unique_ptr<KeyStore> store_;
  std::vector<std::string> logs_;
};

TEST_F(SecretServiceKeys, StoresAndReplacesTheEntry) {
  ASSERT_OK(store_->Store("sk-first-1234567"));
  EXPECT_EQ(store_->Lookup().value(), "sk-first-1234567");
  EXPECT_EQ(service_->Lookup("purpose", "ai-api-key"), "sk-first-1234567");
  ASSERT_OK(store_->Store("sk-second-7654321"));
  EXPECT_EQ(service_->Lookup("purpose", "ai-api-key"), "sk-second-7654321");
  // Another store object (a restarted process) finds it too.
  EXPECT_EQ(NewSystemKeyStore(home_, nullptr)->Lookup().value(), "sk-second-7654321");
  EXPECT_FALSE(fileExists());
  EXPECT_TRUE(logs_.empty());
}

// A key saved while no credential store could be reached is read from its
// file, and moves into the service with the next save.
TEST_F(SecretServiceKeys, KeyFromTheFallbackFileMovesIn) {
  ASSERT_OK(NewFileKeyStore(home_)->Store("sk-from-file-999"));
  EXPECT_EQ(store_->Lookup().value(), "sk-from-file-999");
  ASSERT_OK(store_->Store("sk-now-in-service"));
  EXPECT_FALSE(fileExists());
  EXPECT_EQ(store_->Lookup().value(), "sk-now-in-service");
  EXPECT_EQ(service_->Lookup("purpose", "ai-api-key"), "sk-now-in-service");
}

}  // namespace
}  // namespace kelvra::ai
