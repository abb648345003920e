/*
 * Checks the pure text side of the PostgreSQL driver, with no server involved: quoting of single
 * values, splitting of table names, and the translation of a request into connection settings. The
 * settings are tested in both forms, as one quoted string and as raw keyword pairs, because a
 * value is escaped in the first and must stay untouched in the second. Modes that can't work fail
 * with a message before any connection is tried.
 */
#include "db/postgres.h"

#include <string>

#include "gtest/gtest.h"
#include "testing/assert_ok.h"

// Requests are written as designated initializers naming only the fields in play.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kelvra::db {
namespace {

TEST(PqEscape, QuotesOnlyWhenNeeded) {
  const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {"", "''"},
      {"plain", "plain"},
      {"tab\there", "tab\there"},  // only space, quote and backslash force quoting
      {"a b", "'a b'"},
      {"it's", "'it\\'s'"},
      {"back\\slash", "'back\\\\slash'"},
      {"p w'\\x", "'p w\\'\\\\x'"},
  };
  for (const auto& c : kCases) EXPECT_EQ(pqEscape(c.in), c.want) << c.in;
}

// For a.b.c the last dot leaves a.b as the schema and c as the table. A trailing dot is accepted
// and gives an empty table name, so callers can't count on one being there.
TEST(SplitSchemaTable, SplitsAtTheLastDot) {
  const struct {
    const char* in;
    const char* schema;
    const char* table;
  } kCases[] = {
      {"users", "", "users"},
      {" public.users ", "public", "users"},
      {"sales.orders", "sales", "orders"},
      {"a.b.c", "a.b", "c"},
      {".hidden", "", ".hidden"},
      {"s.\"my.t\"", "s.\"my", "t\""},  // a dot inside a quoted name splits too
      {"s.", "s", ""},
  };
  for (const auto& c : kCases) {
    auto [schema, table] = splitSchemaTable(c.in);
    EXPECT_EQ(schema, c.schema) << c.in;
    EXPECT_EQ(table, c.table) << c.in;
  }
}

// Returns the first value stored under the key. The marker for a missing key keeps it apart from a
// key with an empty value.
std::string param(const PqParams& p, const std::string& key) {
  for (const auto& [k, v] : p) {
    if (k == key) return v;
  }
  return "<absent>";
}

TEST(PostgresParams, DefaultsModesAndCertificatePaths) {
  auto empty = postgresConnString(ConnReq{});
  ASSERT_OK(empty);
  EXPECT_EQ(empty.value(),
            "host=127.0.0.1 port=5432 user=postgres password='' dbname=postgres sslmode=disable connect_timeout=5");

  // skip-verify comes out as require, and the blanks around the CA path are trimmed, so the path
  // needs no quotes.
  auto quoted = postgresConnString({.Host = "db", .Port = 6543, .User = "me", .Password = "p w'\\x", .Database = "d b",
                                    .SSLMode = "skip-verify", .SSLCA = " /ca.pem ", .SSLCert = "/c.pem",
                                    .SSLKey = "/k.pem"});
  ASSERT_OK(quoted);
  EXPECT_EQ(quoted.value(),
            "host=db port=6543 user=me password='p w\\'\\\\x' dbname='d b' sslmode=require connect_timeout=5 "
            "sslrootcert=/ca.pem sslcert=/c.pem sslkey=/k.pem");

  // The keyword arrays carry the values as they are, never quoted.
  auto p = postgresParamsFrom({.Password = "a b'c\\d\te\nf", .SSLMode = "verify-ca", .SSLCA = "/ca.pem"});
  ASSERT_OK(p);
  EXPECT_EQ(param(p.value(), "password"), "a b'c\\d\te\nf");
  EXPECT_EQ(param(p.value(), "sslmode"), "verify-ca");
  EXPECT_EQ(param(p.value(), "sslrootcert"), "/ca.pem");

  // Without a CA, require must not pick up a root certificate file by itself.
  auto req = postgresParamsFrom({.SSL = true});
  ASSERT_OK(req);
  EXPECT_EQ(param(req.value(), "sslmode"), "require");
  // rfind with position 0 tests for a prefix only. The path leads nowhere on purpose, so that
  // libpq doesn't fall back to the user's default root file and start checking the chain.
  EXPECT_EQ(param(req.value(), "sslrootcert").rfind("/nonexistent/", 0), 0u);
  auto plain = postgresParamsFrom({});
  ASSERT_OK(plain);
  EXPECT_EQ(param(plain.value(), "sslrootcert"), "<absent>");
}

TEST(PostgresParams, VerifyCaNeedsACAPath) {
  auto inline_only = postgresParamsFrom({.SSLMode = "verify-ca", .SSLCAContent = "-----BEGIN CERTIFICATE-----"});
  ASSERT_FALSE(inline_only.ok());
  EXPECT_EQ(inline_only.status().message(), "verify-ca 模式需要 CA 证书路径(pg 驱动暂不支持证书内容,请改用 sslCA)");
  // A path of blanks counts as missing. Inline certificate content gets its own message above,
  // since it is present but can't be used.
  auto none = postgresParamsFrom({.SSLMode = "verify-ca", .SSLCA = "  "});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.status().message(), "verify-ca 模式需要填写 CA 证书路径");
}

}  // namespace
}  // namespace kelvra::db
