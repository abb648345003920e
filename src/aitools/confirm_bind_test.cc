/*
 * Pins the digest and its check to two fixed SHA-256 values, so a change in the canonical text
 * fails here even if hashing and checking still agree with each other. The first test covers what
 * does and does not alter the digest, the second what VerifyAgentBind accepts and refuses.
 */
#include "aitools/confirm_bind.h"

#include <string>

#include <gtest/gtest.h>

#include "testing/assert_ok.h"

namespace kelvra::aitools {
namespace {

// SHA-256 of "conn-1\nSELECT 1" and of "conn-1\nappdb SELECT * FROM t WHERE id = 1".
constexpr std::string_view kPlain = "9823f0e63b7b06f6c1f7d30eac5e7e98d7babe5478746c73552c2d31cf4c77a8";
constexpr std::string_view kWithDatabase = "a18d5846f4f82e7fc3f6d9c5cf8c48803f328c087987689c877ebd177c72c249";

TEST(ConfirmBind, DigestOfTheCollapsedText) {
  EXPECT_EQ(ConfirmBindHash("conn-1", "SELECT 1"), kPlain);
  // U+3000, the ideographic space, counts as white space too, so the run around it collapses to
  // one blank.
  EXPECT_EQ(ConfirmBindHash(" conn-1\t", "\n SELECT \u3000 1 \r\n"), kPlain) << "spacing does not count";
  EXPECT_EQ(ConfirmAgentBindHash("conn-1", " appdb ", "SELECT  *\tFROM t\n WHERE id = 1"), kWithDatabase);
  EXPECT_EQ(ConfirmAgentBindHash("conn-1", "", "SELECT 1"), kPlain) << "no database: the plain digest";

  // Any change of connection, database or words breaks the bind.
  EXPECT_NE(ConfirmBindHash("conn-2", "SELECT 1"), kPlain);
  EXPECT_NE(ConfirmBindHash("conn-1", "SELECT 2"), kPlain);
  // Letter case in the statement counts; only the presented digest is compared without case.
  EXPECT_NE(ConfirmBindHash("conn-1", "select 1"), kPlain);
  EXPECT_NE(ConfirmAgentBindHash("conn-1", "other", "SELECT * FROM t WHERE id = 1"), kWithDatabase);
}

TEST(ConfirmBind, VerifyAgentBind) {
  // The cast to unsigned char keeps std::toupper defined, since a negative char is not a valid
  // argument.
  const std::string upper = [] {
    std::string s(kWithDatabase);
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  // The double blank is deliberate: it still has to match the digest of the single-blank text.
  const std::string stmt = "SELECT * FROM t  WHERE id = 1";
  EXPECT_OK(VerifyAgentBind("conn-1", "appdb", stmt, kWithDatabase));
  EXPECT_TRUE(VerifyAgentBind("conn-1", "appdb", stmt, " " + upper + "\n").ok()) << "case and blanks";
  // The last row drops the first digit, leaving 63, so a partial digest is refused.
  const struct {
    std::string_view conn, database, statement, bind;
  } kRefused[] = {
      {"conn-1", "appdb", stmt, ""},
      {"conn-1", "appdb", stmt, "  "},
      {"conn-1", "appdb2", stmt, kWithDatabase},
      {"conn-2", "appdb", stmt, kWithDatabase},
      {"conn-1", "appdb", "SELECT * FROM t WHERE id = 2", kWithDatabase},
      {"conn-1", "appdb", stmt, kWithDatabase.substr(1)},
  };
  for (const auto& c : kRefused) {
    Status st = VerifyAgentBind(c.conn, c.database, c.statement, c.bind);
    EXPECT_EQ(st.message(), "confirmBind mismatch: statement, connection or database changed; re-confirm required")
        << c.conn << " " << c.database << " " << c.statement << " " << c.bind;
  }
}

}  // namespace
}  // namespace kelvra::aitools
