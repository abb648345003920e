/*
 * Exercises the pending list through its public functions on a real file in a temporary home
 * directory. The tests pin the order and the cap of the list, the matching of digests without
 * regard to case, the different answers to a broken file, and the lock between concurrent writers.
 * Each test starts without a ~/.kelvra directory, so the first add usually has to create it.
 */
#include "aitools/pending.h"

#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/assert_ok.h"
#include "testing/process.h"

namespace kelvra::aitools {
namespace {

using kelvra::testing::ReadTextFile;
using kelvra::testing::WriteTextFile;

class PendingWrites : public ::testing::Test {
 protected:
  std::string file() const { return home_ + "/.kelvra/mcp-pending.json"; }
  static PendingWrite write(std::string bind, std::string statement = "DELETE FROM t") {
    PendingWrite w;
    w.Time = "2024-05-01T10:00:00Z";
    w.Source = "mcp";
    w.ConnectionID = "c1";
    w.Kind = "sql";
    w.Statement = std::move(statement);
    w.ConfirmBind = std::move(bind);
    return w;
  }
  std::vector<std::string> binds() {
    auto list = LoadPendingWrites(home_);
    EXPECT_OK(list);
    std::vector<std::string> out;
    if (list.ok()) {
      for (const auto& w : list.value()) out.push_back(w.ConfirmBind);
    }
    return out;
  }
  // Must stay above home_: members are initialised in the order of declaration, and home_ takes
  // its path from tmp_.
  kelvra::testing::TempDir tmp_{"kelvra-pending"};
  const std::string home_ = tmp_.path();
};

TEST_F(PendingWrites, AddKeepsTheNewestOncePerDigestInAPrivateFile) {
  EXPECT_TRUE(binds().empty()) << "no file: nothing pending";
  ASSERT_OK(AddPendingWrite(home_, write("aa", "UPDATE t SET a = '<x>'")));
  ASSERT_OK(AddPendingWrite(home_, write("bb")));
  PendingWrite again = write("AA", "UPDATE t SET a = 1");
  again.Time.clear();
  ASSERT_OK(AddPendingWrite(home_, again));
  EXPECT_EQ(binds(), (std::vector<std::string>{"bb", "AA"})) << "the same digest moves to the end, replaced";

  struct stat st;
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string text = ReadTextFile(file());
  EXPECT_EQ(text.rfind("[\n  {\n    \"time\": \"2024-05-01T10:00:00Z\",\n    \"source\": \"mcp\",\n", 0), 0u) << text;
  auto list = LoadPendingWrites(home_);
  ASSERT_OK(list);
  EXPECT_FALSE(list.value()[1].Time.empty()) << "an empty time is filled";

  // Two entries are there already, so the 30 new ones make 32 and the 12 oldest fall out: bb, AA
  // and d0 to d9.
  for (int i = 0; i < 30; i++) ASSERT_OK(AddPendingWrite(home_, write("d" + std::to_string(i))));
  std::vector<std::string> kept = binds();
  ASSERT_EQ(kept.size(), kMaxPendingWrites);
  EXPECT_EQ(kept.front(), "d10");
  EXPECT_EQ(kept.back(), "d29");
}

TEST_F(PendingWrites, RemoveDropsOneDigestIgnoringCase) {
  EXPECT_EQ(RemovePendingWrite(home_, "aa").value(), 0) << "no file";
  ASSERT_OK(AddPendingWrite(home_, write("aa")));
  ASSERT_OK(AddPendingWrite(home_, write("bb")));
  EXPECT_EQ(RemovePendingWrite(home_, "  AA ").value(), 1);
  EXPECT_EQ(RemovePendingWrite(home_, "aa").value(), 0);
  EXPECT_EQ(RemovePendingWrite(home_, "").value(), 0);
  EXPECT_EQ(binds(), (std::vector<std::string>{"bb"}));
}

TEST_F(PendingWrites, ABrokenFileIsReportedAndStartedAfreshByTheNextAdd) {
  ASSERT_EQ(::mkdir((home_ + "/.kelvra").c_str(), 0700), 0);
  ASSERT_TRUE(WriteTextFile(file(), "[{\"time\":", 0600));
  auto list = LoadPendingWrites(home_);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.status().message().rfind("mcp-pending.json: ", 0), 0u) << list.status().message();
  // Removing must fail here and not answer 0, which would say the digest was not pending when the
  // file could not be read.
  EXPECT_FALSE(RemovePendingWrite(home_, "aa").ok());
  ASSERT_OK(AddPendingWrite(home_, write("aa")));
  EXPECT_EQ(binds(), (std::vector<std::string>{"aa"}));
  EXPECT_FALSE(LoadPendingWrites("").ok()) << "no home directory";
}

// Writers that replace the file at once (several MCP servers, the back end)
// each read the others' entries under the lock: none is lost.
TEST_F(PendingWrites, ConcurrentAddsLoseNoEntry) {
  // Threads can stand in for processes because each add opens the lock file anew, and flock treats
  // separately opened descriptors as separate holders even within one process.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 5; i++) EXPECT_OK(AddPendingWrite(home_, write(std::to_string(t) + "-" + std::to_string(i))));
    });
  }
  for (auto& th : threads) th.join();
  // Four threads with five distinct digests each give exactly kMaxPendingWrites; one more would be
  // trimmed by the cap and look like a lost entry.
  EXPECT_EQ(binds().size(), 20u);
}

}  // namespace
}  // namespace kelvra::aitools
