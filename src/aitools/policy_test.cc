/*
 * Checks how the tool policy is loaded, saved and judged in memory. The fixture gives each file
 * test a temporary home of its own, and the tests compare loaded fields, encoded JSON, or the text
 * and permission bits on disk. Load and save normalise differently: an unknown mode survives a
 * load but is saved as "read_only", so both directions are tested. The last test needs no file and
 * calls the predicates on policies built by hand.
 */
#include "aitools/policy.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "core/files.h"
#include "testing/assert_ok.h"
#include "testing/process.h"

namespace kelvra::aitools {
namespace {

using kelvra::testing::MakeTempDir;
using kelvra::testing::ReadTextFile;
using kelvra::testing::RemoveTree;
using kelvra::testing::WriteTextFile;

class PolicyFile : public ::testing::Test {
 protected:
  // The .kelvra directory must exist before loadText, which writes mcp.json straight into it. A
  // fatal failure here makes gtest skip the test body.
  void SetUp() override {
    home_ = MakeTempDir("kelvra-policy");
    ASSERT_OK(EnsurePrivateDir(home_ + "/.kelvra"));
  }
  void TearDown() override { RemoveTree(home_); }
  std::string file() const { return home_ + "/.kelvra/mcp.json"; }
  // Returns a value, so it cannot use the ASSERT macros, which need a void function. A failed load
  // is recorded and a default Policy comes back, so the caller's comparisons still run.
  Policy loadText(const std::string& text) {
    EXPECT_TRUE(WriteTextFile(file(), text, 0600));
    auto p = LoadPolicy(home_);
    EXPECT_TRUE(p.ok()) << text << ": " << p.status().message();
    return p.ok() ? p.value() : Policy{};
  }
  std::string home_;
};

TEST_F(PolicyFile, NoFileAndAbsentKeys) {
  // Drops the directory SetUp made, so the load meets a missing directory as well as a missing
  // file.
  RemoveTree(home_ + "/.kelvra");
  auto none = LoadPolicy(home_);
  ASSERT_OK(none);
  EXPECT_EQ(json::Encode(none.value()),
            R"({"allowed_connection_ids":null,"mode":"read_write","allow_dangerous":true,"default_limit":100,"max_limit":500})");
  EXPECT_FALSE(none->AllowConnection("anything").ok()) << "no whitelist, no connection";

  ASSERT_OK(EnsurePrivateDir(home_ + "/.kelvra"));
  EXPECT_EQ(json::Encode(loadText("{}")),
            R"({"allowed_connection_ids":null,"mode":"read_only","allow_dangerous":false,"default_limit":100,"max_limit":500})");
}

TEST_F(PolicyFile, LoadNormalises) {
  // The maximum wins over the default: 300 with a maximum of 50 gives 50 and 50. In the last row
  // the keys match whatever their case, and the absent default becomes 100 and is then cut to 7.
  const struct {
    std::string_view text;
    std::string_view mode;
    int64_t def, max;
  } kCases[] = {
      {R"({"mode":" Read_Write "})", "read_write", 100, 500},
      {R"({"mode":""})", "read_only", 100, 500},
      {R"({"mode":"admin"})", "admin", 100, 500},  // kept, and read-only everywhere
      {R"({"default_limit":0,"max_limit":-3})", "read_only", 100, 500},
      {R"({"default_limit":300,"max_limit":50})", "read_only", 50, 50},
      {R"({"default_limit":20})", "read_only", 20, 500},
      {R"({"MODE":"READ_WRITE","Max_Limit":7})", "read_write", 7, 7},
  };
  for (const auto& c : kCases) {
    Policy p = loadText(std::string(c.text));
    EXPECT_EQ(p.Mode, c.mode) << c.text;
    EXPECT_EQ(p.DefaultLimit, c.def) << c.text;
    EXPECT_EQ(p.MaxLimit, c.max) << c.text;
  }
  // allow_dangerous is true in the file yet has no effect, because AllowsDangerousDDL also needs
  // writes enabled, and "admin" does not enable them.
  Policy admin = loadText(R"({"mode":"admin","allow_dangerous":true})");
  EXPECT_TRUE(admin.IsReadOnly());
  EXPECT_FALSE(admin.WritesEnabled());
  EXPECT_FALSE(admin.AllowsDangerousDDL());
}

TEST_F(PolicyFile, MalformedFile) {
  for (std::string_view text : {"{", "[1]", R"({"mode":5})", R"({"allowed_connection_ids":"a"})"}) {
    ASSERT_TRUE(WriteTextFile(file(), std::string(text), 0600));
    auto p = LoadPolicy(home_);
    ASSERT_FALSE(p.ok()) << text;
    // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
    // decoder's own wording free.
    EXPECT_EQ(p.status().message().rfind("mcp.json: ", 0), 0u) << p.status().message();
  }
  auto p = LoadPolicy("");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.status().message(), "$HOME is not defined");
}

TEST_F(PolicyFile, SaveNormalisesAndWritesTheSharedFormat) {
  Policy in;
  // After trimming, the first two ids are equal and the third is empty, so five entries shrink to
  // a and b.
  in.AllowedConnectionIDs = std::vector<std::string>{" a", "a", "", "b", "\tb\n"};
  in.Mode = "Read_Write ";
  in.AllowDangerous = true;
  // 0 becomes 100 first and is then cut to the maximum, so 50 is written.
  in.DefaultLimit = 0;
  in.MaxLimit = 50;
  ASSERT_OK(SavePolicy(home_, in));
  struct stat st;
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadTextFile(file()),
            "{\n"
            "  \"allowed_connection_ids\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"mode\": \"read_write\",\n"
            "  \"allow_dangerous\": true,\n"
            "  \"default_limit\": 50,\n"
            "  \"max_limit\": 50\n"
            "}\n");

  Policy other;
  // An absent list is written as [], so the load below finds a list that is present and empty, not
  // null.
  other.AllowedConnectionIDs.reset();
  other.Mode = "admin";
  other.AllowDangerous = false;
  ASSERT_OK(SavePolicy(home_, other));
  EXPECT_EQ(ReadTextFile(file()),
            "{\n"
            "  \"allowed_connection_ids\": [],\n"
            "  \"mode\": \"read_only\",\n"
            "  \"allow_dangerous\": false,\n"
            "  \"default_limit\": 100,\n"
            "  \"max_limit\": 500\n"
            "}\n");
  auto back = LoadPolicy(home_);
  ASSERT_OK(back);
  ASSERT_TRUE(back->AllowedConnectionIDs.has_value());
  EXPECT_TRUE(back->AllowedConnectionIDs->empty());

  // The directory is made when missing.
  RemoveTree(home_ + "/.kelvra");
  ASSERT_OK(SavePolicy(home_, in));
  ASSERT_EQ(::stat((home_ + "/.kelvra").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(PolicyPredicates, ModesConnectionsAndLimits) {
  const struct {
    std::string_view mode;
    bool read_only, writes, dangerous;
  } kModes[] = {
      {"read_write", false, true, true},
      {" READ_WRITE ", true, true, true},  // writes count, though not the exact word
      {"read_only", true, false, false},
      {"", true, false, false},
  };
  for (const auto& c : kModes) {
    Policy p;
    p.Mode = std::string(c.mode);
    EXPECT_EQ(p.IsReadOnly(), c.read_only) << c.mode;
    EXPECT_EQ(p.WritesEnabled(), c.writes) << c.mode;
    EXPECT_EQ(p.AllowsDangerousDDL(), c.dangerous) << c.mode;
    p.AllowDangerous = false;
    EXPECT_FALSE(p.AllowsDangerousDDL());
  }

  Policy p;
  EXPECT_EQ(p.AllowConnection(" a ").message(),
            "connection not allowed: whitelist empty (configure allowed_connection_ids in ~/.kelvra/mcp.json)");
  p.AllowedConnectionIDs = std::vector<std::string>{"a", "B"};
  EXPECT_OK(p.AllowConnection(" a\t"));
  EXPECT_OK(p.AllowConnection("B"));
  // Ids are trimmed but keep their case, so b does not match B.
  EXPECT_EQ(p.AllowConnection(" b ").message(), "connection not allowed: b not in allowed_connection_ids");
  // U+3000 is the ideographic space. Trimming removes it too, so the id counts as missing, not as
  // one that is not allowed.
  EXPECT_EQ(p.AllowConnection(" \u3000").message(), "connection_id required");

  p.DefaultLimit = 100;
  p.MaxLimit = 500;
  EXPECT_EQ(p.ClampLimit(0), 100);
  EXPECT_EQ(p.ClampLimit(-5), 100);
  EXPECT_EQ(p.ClampLimit(42), 42);
  EXPECT_EQ(p.ClampLimit(10000), 500);
}

}  // namespace
}  // namespace kelvra::aitools
