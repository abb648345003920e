// How each SQL family's server reads a text. The first byte picks the
// dialect, the rest is the text. Checks: every statement and token is a view
// into the text, tokens are non-empty, in order and overlap their statement
// (its text is trimmed of Unicode blanks that a server may read as part of a
// name, and a literal left open at the end keeps its blanks), statements are
// in order and never empty, the usual reading comes first
// among every reading, and keyword upper-casing never lengthens the text.

#include <algorithm>
#include <string>

#include "check.h"
#include "db/sqllex.h"

namespace {

using namespace kelvra;

void checkReading(const db::SqlReading& r, std::string_view sql) {
  const char* prev_end = sql.data();
  const char* tok_end = sql.data();
  for (const db::SqlStatement& st : r.statements()) {
    FUZZ_CHECK(fuzz::Within(st.text, sql), "statement text outside the text");
    FUZZ_CHECK(st.text.data() >= prev_end, "statements overlap or go backwards");
    FUZZ_CHECK(!st.tokens.empty(), "a statement without tokens: [%.*s]", static_cast<int>(st.text.size()),
               st.text.data());
    for (const db::SqlToken& t : st.tokens) {
      FUZZ_CHECK(!t.text.empty(), "an empty token");
      FUZZ_CHECK(fuzz::Within(t.text, sql) && t.text.data() < st.text.data() + st.text.size() &&
                     t.text.data() + t.text.size() > st.text.data(),
                 "token [%.*s] outside its statement", static_cast<int>(t.text.size()), t.text.data());
      FUZZ_CHECK(t.text.data() >= tok_end, "tokens overlap or go backwards");
      tok_end = t.text.data() + t.text.size();
    }
    (void)st.FirstWord();
    prev_end = std::max(tok_end, st.text.data() + st.text.size());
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
