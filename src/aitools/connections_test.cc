/*
 * Checks secret decoding, the conversion of a profile to a connection request, and the store on
 * disk. The first tests work on plain values; the ConnectionStore tests run against a temporary
 * home and exercise save, load and find together. Several of them write connections.json by hand
 * to reach input that SaveConnections would not produce.
 */
#include "aitools/connections.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "aitools/secrets.h"
#include "core/files.h"
#include "testing/assert_ok.h"
#include "testing/process.h"

namespace kelvra::aitools {
namespace {

using kelvra::testing::ReadTextFile;
using kelvra::testing::WriteTextFile;

// The mask drops the file type bits and keeps the permissions with the set-id and sticky bits, so
// a plain 0600 comparison works. EXPECT is used because ASSERT cannot return from a function that
// yields a value.
mode_t modeOf(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own home. tmp_ must
// stay declared before home_, which is initialised from its path.
class ConnectionStore : public ::testing::Test {
 protected:
  std::string file() const { return home_ + "/.kelvra/connections.json"; }
  kelvra::testing::TempDir tmp_{"kelvra-conn"};
  const std::string home_ = tmp_.path();
};

// The rows show two different fallbacks. When the Base64 part is bad, the whole stored text comes
// back with its marker; when only the percent-decoding fails, the Base64-decoded text is returned,
// as with "100%".
TEST(DecodeSecret, StoredAndPlainForms) {
  const struct {
    std::string_view stored, want;
  } kCases[] = {
      {"", ""},
      {"secret", "secret"},
      {"kv1", "kv1"},                                                   // too short to carry the marker
      {"kv1.", ""},                                                     // marker and an empty encoding
      {"kv1.cCU0MHNzJTIwdyUyQnJkJTJGJUMzJUE5JTI1", "p@ss w+rd/\xC3\xA9%"},  // encodeURIComponent, then Base64
      {"kv1.YSti", "a b"},                                              // "a+b": a plus is a blank
      {"kv1.MTAwJQ==", "100%"},                                         // "100%" does not percent-decode
      {"kv1.not*base64", "kv1.not*base64"},                             // the marker stays with the rest
      {"kv1.YSt", "kv1.YSt"},                                           // padding missing
      {"KV1.YSti", "KV1.YSti"},                                         // the marker is case-sensitive
      {" kv1.YSti", " kv1.YSti"},
  };
  for (const auto& c : kCases) EXPECT_EQ(DecodeSecret(c.stored), c.want) << c.stored;
}

// Either field can turn TLS on: a mode like "verify-full" does so with the flag unset, and the
// flag does so over an explicit "disable", which then becomes "require".
TEST(SavedConnectionToConnReq, TLSModeFromTheTwoFields) {
  const struct {
    bool ssl;
    std::string_view mode;
    bool want_ssl;
    std::string_view want_mode;
  } kCases[] = {
      {false, "", false, "disable"},
      {false, "disable", false, "disable"},
      {false, "verify-full", true, "verify-full"},
      {false, "skip-verify", true, "skip-verify"},
      {true, "", true, "require"},
      {true, "disable", true, "require"},
      {true, "verify-ca", true, "verify-ca"},
  };
  for (const auto& c : kCases) {
    SavedConnection s;
    s.SSL = c.ssl;
    s.SSLMode = std::string(c.mode);
    db::ConnReq r = s.ToConnReq();
    EXPECT_EQ(r.SSL, c.want_ssl) << c.ssl << " " << c.mode;
    EXPECT_EQ(r.SSLMode, c.want_mode) << c.ssl << " " << c.mode;
  }
}

// The four secrets share the stored value "kv1.YSti", which decodes to "a b", so one left
// undecoded stands out. The private key carries the same value to prove the opposite, that it is
// not decoded. The three SSL paths differ so that swapped copies would show.
TEST(SavedConnectionToConnReq, CopiesDecodesAndLeavesRequestFieldsEmpty) {
  SavedConnection s;
  s.ID = "c1";
  s.Name = "prod";
  s.Driver = "PostgreSQL";
  s.Host = "db.local";
  s.Port = 5432;
  s.User = "app";
  s.Password = "kv1.YSti";
  s.Database = "shop";
  s.Service = "ORCL";
  s.SSLCA = "/ca.pem";
  s.SSLCert = "/c.pem";
  s.SSLKey = "/k.pem";
  // Includes a no-break space, which has to count as blank for the "standalone" default to apply.
  s.RedisMode = " \t\u00a0";
  s.RedisNodes = "h1:1,h2:2";
  s.MasterName = "m";
  s.SentinelPassword = "kv1.YSti";
  s.SSHEnabled = true;
  s.SSHHost = "jump";
  s.SSHPort = 22;
  s.SSHUser = "u";
  s.SSHAuth = "key";
  s.SSHPassword = "kv1.YSti";
  s.SSHPrivateKey = "kv1.YSti";  // passed on as it is
  s.SSHPassphrase = "kv1.YSti";
  db::ConnReq r = s.ToConnReq();
  EXPECT_EQ(r.Driver, "PostgreSQL");
  EXPECT_EQ(r.Host, "db.local");
  EXPECT_EQ(r.Port, 5432);
  EXPECT_EQ(r.User, "app");
  EXPECT_EQ(r.Password, "a b");
  EXPECT_EQ(r.Database, "shop");
  EXPECT_EQ(r.Service, "ORCL");
  EXPECT_EQ(r.SSLCA, "/ca.pem");
  EXPECT_EQ(r.SSLCert, "/c.pem");
  EXPECT_EQ(r.SSLKey, "/k.pem");
  EXPECT_EQ(r.RedisMode, "standalone") << "a blank mode";
  EXPECT_EQ(r.RedisNodes, "h1:1,h2:2");
  EXPECT_EQ(r.MasterName, "m");
  EXPECT_EQ(r.SentinelPassword, "a b");
  EXPECT_TRUE(r.SSHEnabled);
  EXPECT_EQ(r.SSHHost, "jump");
  EXPECT_EQ(r.SSHPort, 22);
  EXPECT_EQ(r.SSHUser, "u");
  EXPECT_EQ(r.SSHAuth, "key");
  EXPECT_EQ(r.SSHPassword, "a b");
  EXPECT_EQ(r.SSHPrivateKey, "kv1.YSti");
  EXPECT_EQ(r.SSHPassphrase, "a b");
  // These request fields have no counterpart in the profile and must keep their defaults.
  EXPECT_EQ(r.SQL, "");
  EXPECT_EQ(r.SessionID, "");
  EXPECT_EQ(r.Limit, 0);
  EXPECT_EQ(r.SSLCAContent, "");
  EXPECT_EQ(r.TLSServerName, "");
  s.RedisMode = "cluster";
  EXPECT_EQ(s.ToConnReq().RedisMode, "cluster");

  // The profile has a user and secrets set at this point, so the exact text would expose any of
  // them leaking into the summary.
  EXPECT_EQ(json::Encode(s.Summary()),
            R"({"id":"c1","name":"prod","driver":"PostgreSQL","host":"db.local","port":5432,"database":"shop"})");
}

TEST_F(ConnectionStore, MissingFileIsEmptyAndSaveWritesThePrivateFile) {
  auto none = LoadConnections(home_);
  ASSERT_TRUE(none.ok()) << none.status().message();
  EXPECT_TRUE(none->empty());

  SavedConnection a;
  a.ID = "a";
  a.Name = "A <&>";
  a.Driver = "mysql";
  a.Port = 3306;
  a.SavePassword = false;  // present when set, even false
  SavedConnection b;
  b.ID = "b";
  b.SSL = true;
  b.SSHPort = 2222;
  b.RedisMode = "cluster";
  ASSERT_OK(SaveConnections(home_, {a, b}));
  EXPECT_EQ(modeOf(home_ + "/.kelvra"), 0700u);
  EXPECT_EQ(modeOf(file()), 0600u);
  // The full text pins field order, the two-space indent and the escaping of <, & and >. It also
  // shows the omission rule: user, password and database appear even when empty, while fields
  // marked Omit::kEmpty, such as ssl in the first profile, vanish.
  EXPECT_EQ(ReadTextFile(file()),
            "[\n"
            "  {\n"
            "    \"id\": \"a\",\n"
            "    \"name\": \"A \\u003c\\u0026\\u003e\",\n"
            "    \"driver\": \"mysql\",\n"
            "    \"host\": \"\",\n"
            "    \"port\": 3306,\n"
            "    \"user\": \"\",\n"
            "    \"password\": \"\",\n"
            "    \"database\": \"\",\n"
            "    \"savePassword\": false\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"b\",\n"
            "    \"name\": \"\",\n"
            "    \"driver\": \"\",\n"
            "    \"host\": \"\",\n"
            "    \"port\": 0,\n"
            "    \"user\": \"\",\n"
            "    \"password\": \"\",\n"
            "    \"database\": \"\",\n"
            "    \"ssl\": true,\n"
            "    \"redisMode\": \"cluster\",\n"
            "    \"sshPort\": 2222\n"
            "  }\n"
            "]");

  auto back = LoadConnections(home_);
  ASSERT_OK(back);
  ASSERT_EQ(back->size(), 2u);
  // SavedConnection declares no equality operator, so the two lists are compared through their
  // encodings.
  EXPECT_EQ(json::Encode(back.value()), json::Encode(std::vector<SavedConnection>{a, b}));
  // A stored false and a missing choice must stay distinct after a round trip, which is why the
  // field is optional.
  EXPECT_EQ((*back)[0].SavePassword, std::optional<bool>(false));
  EXPECT_FALSE((*back)[1].SavePassword.has_value());

  // An empty list is written as an array, so the next load still finds the type it expects.
  ASSERT_OK(SaveConnections(home_, {}));
  EXPECT_EQ(ReadTextFile(file()), "[]");
  EXPECT_TRUE(LoadConnections(home_)->empty());
}

// Two profiles share the id "Prod"; the named one comes second, so an empty name proves that the
// first was returned.
TEST_F(ConnectionStore, FindMatchesTheIdExactly) {
  SavedConnection one, two, dup;
  one.ID = "Prod";
  two.ID = "dev";
  dup.ID = "Prod";
  dup.Name = "second";
  ASSERT_OK(SaveConnections(home_, {one, two, dup}));
  auto got = FindConnection(home_, "Prod");
  ASSERT_OK(got);
  EXPECT_EQ(got->Name, "") << "the first of equal ids";
  // Another letter case, a blank at either end and an empty id must all miss.
  for (std::string_view miss : {"prod", " Prod", "Prod ", ""}) {
    auto r = FindConnection(home_, miss);
    ASSERT_FALSE(r.ok()) << miss;
    EXPECT_EQ(r.status().message(), "connection not found: " + std::string(miss));
  }
}

TEST_F(ConnectionStore, UnreadableFilesAndHomes) {
  // The files below are written directly, without SaveConnections, so the directory has to be made
  // first.
  ASSERT_OK(EnsurePrivateDir(home_ + "/.kelvra"));
  const struct {
    std::string_view text, want;
  } kCases[] = {
      {"[{\"id\":", "connections.json: "},
      {"{\"id\":\"x\"}", "connections.json: expected an array, got an object"},
      {"[{\"port\":\"5432\"}]", "connections.json: [0].port: expected an integer, got \"5432\""},
      {"[{\"savePassword\":\"yes\"}]", "connections.json: [0].savePassword: expected true or false, got \"yes\""},
      {"[] trailing", "connections.json: "},
  };
  // Every row is compared as a prefix: rfind with position 0 can match only at the start. That
  // leaves the decoder free in its wording of syntax errors, where the row holds just
  // "connections.json: ".
  for (const auto& c : kCases) {
    ASSERT_TRUE(WriteTextFile(file(), std::string(c.text), 0600));
    auto r = LoadConnections(home_);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.status().message().rfind(c.want, 0), 0u) << r.status().message();
    // The load error must reach the caller of FindConnection too.
    EXPECT_FALSE(FindConnection(home_, "x").ok());
  }
  // Keys are matched without regard to case, as the front end's decoder does.
  ASSERT_TRUE(WriteTextFile(file(), R"([{"ID":"k","Port":1,"unknown":true}])", 0600));
  // The unknown key in this text is ignored and does not fail the load.
  auto folded = LoadConnections(home_);
  ASSERT_OK(folded);
  EXPECT_EQ((*folded)[0].ID, "k");
  EXPECT_EQ((*folded)[0].Port, 1);

  // Without a home there is no path to build, so load and save both return the error.
  EXPECT_EQ(LoadConnections("").status().message(), "$HOME is not defined");
  EXPECT_EQ(SaveConnections("", {}).message(), "$HOME is not defined");
  EXPECT_EQ(ConnectionsPath(home_).value(), home_ + "/.kelvra/connections.json");
}

}  // namespace
}  // namespace kelvra::aitools
