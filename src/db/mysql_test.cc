/*
 * Checks, without a server, how a request becomes connection settings and how a statement's text
 * decides its row cap. The settings tests pass a request and a fresh TLS registry to
 * mysqlSettingsFrom; the registry gets an entry only when neither fixed TLS profile fits. Cases
 * that name certificate files need the generated test certificates and are skipped or failed
 * without them. The last tests call plain functions of their input and share no state.
 */
#include "db/mysql.h"

#include <string>

#include "gtest/gtest.h"
#include "testing/assert_ok.h"
#include "testing/certs.h"

// Requests are written as designated initializers naming only the fields in play.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kelvra::db {
namespace {

TEST(MySQLSettings, DefaultsAndAddressForms) {
  MySQLTlsRegistry tls;
  auto s = mysqlSettingsFrom(ConnReq{}, &tls);
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_EQ(s->user, "root");
  EXPECT_EQ(s->address, "127.0.0.1:3306");
  EXPECT_EQ(s->database, "");
  EXPECT_EQ(s->tls, MySQLSettings::Tls::kNone);

  auto v6 = mysqlSettingsFrom({.Host = "::1", .Port = 3307, .User = "u", .Database = "d"}, &tls);
  ASSERT_OK(v6);
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  EXPECT_EQ(v6->address, "[::1]:3307");
  EXPECT_EQ(v6->user, "u");
  EXPECT_EQ(v6->database, "d");
}

TEST(MySQLSettings, PortOutsideTheRangeIsRefused) {
  MySQLTlsRegistry tls;
  // -1 and 65536 lie directly outside the range on either side. The error quotes the number as it
  // was given, not cut to 16 bits.
  for (int64_t port : {int64_t{-1}, int64_t{65536}, int64_t{70000}}) {
    auto s = mysqlSettingsFrom({.Port = port}, &tls);
    ASSERT_FALSE(s.ok()) << port;
    EXPECT_EQ(s.status().message(), "invalid port number: \"" + std::to_string(port) + "\"");
  }
  // The highest valid port, so a limit that is off by one shows up here.
  auto top = mysqlSettingsFrom({.Port = 65535}, &tls);
  ASSERT_OK(top);
  EXPECT_EQ(top->address, "127.0.0.1:65535");
}

TEST(MySQLSettings, TlsProfileByModeAndMaterial) {
  MySQLTlsRegistry tls;
  kelvra::testing::Unavailable why;
  const auto* certs = kelvra::testing::GetTestCerts(&why);
  if (certs == nullptr) KELVRA_SKIP_OR_FAIL(why);
  using Tls = MySQLSettings::Tls;
  // The two fixed profiles serve requests without certificate material whose server name is the
  // dialled host. A CA, a client pair, a different name or verify-ca needs a registered
  // configuration. An unknown mode falls back to what the SSL flag says: require with it, disable
  // without it.
  const struct {
    const char* name;
    ConnReq req;
    Tls want;
  } kCases[] = {
      {"require without material: the library's verifying profile", {.Host = "db", .SSLMode = "require"}, Tls::kVerify},
      {"an empty host is 127.0.0.1, the name the profile verifies", {.SSL = true}, Tls::kVerify},
      {"ssl flag with an unknown mode is require", {.Host = "db", .SSL = true, .SSLMode = "verify-full"}, Tls::kVerify},
      {"unknown mode without the flag is disable", {.Host = "db", .SSLMode = "verify-full"}, Tls::kNone},
      {"require with a CA path registers", {.Host = "db", .SSLMode = "require", .SSLCA = certs->ca_crt}, Tls::kNamed},
      {"require checking another name than the dialled host registers",
       {.Host = "127.0.0.1", .SSLMode = "require", .TLSServerName = "db.example.com"},
       Tls::kNamed},
      {"skip-verify without material", {.Host = "db", .SSLMode = "skip-verify"}, Tls::kSkipVerify},
      {"skip-verify with a client pair registers",
       {.Host = "db", .SSLMode = "skip-verify", .SSLCert = certs->client_crt, .SSLKey = certs->client_key},
       Tls::kNamed},
      {"verify-ca always registers", {.Host = "db", .SSLMode = "verify-ca", .SSLCA = certs->ca_crt}, Tls::kNamed},
  };
  for (const auto& c : kCases) {
    auto s = mysqlSettingsFrom(c.req, &tls);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.status().message();
    EXPECT_EQ(s->tls, c.want) << c.name;
    if (c.want == Tls::kNamed) {
      // "kelvra-" has 7 characters and the hex part 16, which makes 23.
      EXPECT_EQ(s->tls_name.size(), 23u) << c.name;
      EXPECT_EQ(s->tls_name.rfind("kelvra-", 0), 0u) << c.name;
    }
  }
}

TEST(MySQLSettings, RegistrationNameFollowsTheTlsInputs) {
  MySQLTlsRegistry tls;
  kelvra::testing::Unavailable why;
  const auto* certs = kelvra::testing::GetTestCerts(&why);
  if (certs == nullptr) KELVRA_SKIP_OR_FAIL(why);
  // Two requests that differ only in login data must share one configuration; one that checks
  // another server name must not.
  ConnReq a{.Host = "db", .User = "x", .SSLMode = "verify-ca", .SSLCA = certs->ca_crt};
  ConnReq b = a;
  b.User = "other";  // not part of the name
  b.Password = "pw";
  auto na = tls.Register(a), nb = tls.Register(b);
  ASSERT_TRUE(na.ok() && nb.ok());
  EXPECT_EQ(na.value(), nb.value());
  // The name to verify changes what is checked, so it has to change the registration name. Under a
  // shared name the later configuration would replace the earlier one.
  b.TLSServerName = "db2";
  auto nc = tls.Register(b);
  ASSERT_OK(nc);
  EXPECT_NE(nc.value(), na.value());
  // Errors of the TLS material stop the open unchanged.
  auto bad = mysqlSettingsFrom({.SSLMode = "verify-ca"}, &tls);
  // verify-ca without any CA has nothing to verify against, so it fails here, before a connection
  // is tried.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "verify-ca 模式需要填写 CA 证书路径");
}

TEST(MySQLSettings, HasTLSMaterialIgnoresBlanks) {
  // Spaces, tabs and newlines count as blank in path and text fields alike, so a field left with
  // stray whitespace does not ask for TLS material.
  EXPECT_FALSE(hasTLSMaterial({.SSLCA = " \t", .SSLKeyContent = "\n"}));
  EXPECT_TRUE(hasTLSMaterial({.SSLKeyContent = "x"}));
  EXPECT_TRUE(hasTLSMaterial({.SSLCert = "/p"}));
}

// Which texts run with a page's row cap, and after which the connection no
// longer knows its session's setting.
TEST(MySQLSelectLimit, TextRules) {
  const struct {
    const char* sql;
    int64_t cap;
    int64_t limit;
    bool in_doubt;
  } kCases[] = {
      {"SELECT * FROM t", 101, 101, false},
      {"SELECT * FROM t", 0, 0, false},
      {"select a into @v from t", 5, 0, false},
      {"SELECT * FROM t\nINTO OUTFILE '/tmp/x'", 5, 0, false},
      {"SELECT a FROM t /*!INTO DUMPFILE '/tmp/x' */", 5, 0, false},
      {"SELECT into_date, x_into, `into$` FROM t", 5, 5, false},  // names that hold the word
      {"SELECT @@SQL_Select_Limit", 5, 0, true},
      {"SET sql_select_limit = 3", 0, 0, true},
      {"call p()", 0, 0, true},
      {"EXECUTE s", 0, 0, true},
      {"SELECT recall, executed, call_id FROM t", 5, 5, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(mysqlSelectLimit(c.sql, c.cap), c.limit) << c.sql;
    EXPECT_EQ(mysqlSelectLimitInDoubt(c.sql), c.in_doubt) << c.sql;
  }
}

}  // namespace
}  // namespace kelvra::db
