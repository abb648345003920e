// How each SQL family's server reads a text. The first byte picks the
// dialect, the rest is the text. Checks: every statement and token is a view
// into the text, tokens are non-empty, in order and lie between the texts of
// the statements around their own, statements are in order and never empty,
// the usual reading comes first among every reading, and keyword upper-casing
// never lengthens the text.

#include <string>

#include "check.h"
#include "db/sqllex.h"

namespace {

using namespace kelvra;

void checkReading(const db::SqlReading& r, std::string_view sql) {
  const std::vector<db::SqlStatement>& stmts = r.statements();
  const char* tok_end = sql.data();
  for (size_t i = 0; i < stmts.size(); ++i) {
    const db::SqlStatement& st = stmts[i];
    FUZZ_CHECK(fuzz::Within(st.text, sql), "statement text outside the text");
    // Between the neighbours' texts: a statement's text is trimmed of the
    // Unicode blanks that a server may read as part of a name, and a literal
    // left open at the end keeps its blanks.
    const char* lo = i == 0 ? sql.data() : stmts[i - 1].text.data() + stmts[i - 1].text.size();
    const char* hi = i + 1 < stmts.size() ? stmts[i + 1].text.data() : sql.data() + sql.size();
    FUZZ_CHECK(st.text.data() >= lo, "statements overlap or go backwards");
    FUZZ_CHECK(!st.tokens.empty(), "a statement without tokens: [%.*s]", static_cast<int>(st.text.size()),
               st.text.data());
    for (const db::SqlToken& t : st.tokens) {
      FUZZ_CHECK(!t.text.empty(), "an empty token");
      FUZZ_CHECK(t.text.data() >= lo && t.text.data() + t.text.size() <= hi, "token [%.*s] outside its statement",
                 static_cast<int>(t.text.size()), t.text.data());
      FUZZ_CHECK(t.text.data() >= tok_end, "tokens overlap or go backwards");
      tok_end = t.text.data() + t.text.size();
    }
    (void)st.FirstWord();
  }
}

bool sameStatements(const db::SqlReading& a, const db::SqlReading& b) {
  if (a.statements().size() != b.statements().size()) return false;
  for (size_t i = 0; i < a.statements().size(); ++i) {
    const auto& x = a.statements()[i];
    const auto& y = b.statements()[i];
    if (x.text.data() != y.text.data() || x.text.size() != y.text.size() || x.code != y.code ||
        x.tokens.size() != y.tokens.size()) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  constexpr db::SqlDialect kDialects[] = {db::SqlDialect::kSQLite,   db::SqlDialect::kMySQL,
                                          db::SqlDialect::kPostgres, db::SqlDialect::kMSSQL,
                                          db::SqlDialect::kOracle,   db::SqlDialect::kUnknown};
  const db::SqlDialect dialect = kDialects[data[0] % 6];
  std::string_view sql = fuzz::Text(data + 1, size - 1);
  db::SqlReading usual = db::ReadSQL(dialect, sql);
  checkReading(usual, sql);
  std::vector<db::SqlReading> all = db::ReadSQLEveryWay(dialect, sql);
  FUZZ_CHECK(!all.empty(), "no reading at all");
  if (dialect != db::SqlDialect::kUnknown) {
    FUZZ_CHECK(sameStatements(all[0], usual), "the usual reading is not the first");
  }
  for (const db::SqlReading& r : all) checkReading(r, sql);
  FUZZ_CHECK(db::UpperForKeywords(sql).size() <= sql.size(), "upper-casing grew the text");
  return 0;
}
