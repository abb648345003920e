// The dialect-neutral lexical routines over SQL text. Checks: each statement
// of the split splits again into just itself and, in a text of valid UTF-8
// (where a piece cannot be found inside a character), the statements appear
// in the text in order with only blanks and semicolons between and around
// them; the lead stripper gives a piece of the text that it leaves as it is.

#include <string>

#include "check.h"
#include "core/strings.h"
#include "db/sqlparse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvra;
  std::string_view sql = fuzz::Text(data, size);
  std::vector<std::string> stmts = db::SplitStatements(sql);
  const bool utf8 = ValidUTF8(sql);
  size_t at = 0;
  std::string between;  // what the statements leave of the text
  for (const std::string& s : stmts) {
    FUZZ_CHECK(!s.empty() && TrimSpace(s) == s, "statement not trimmed: [%s]", s.c_str());
    if (utf8) {
      size_t found = sql.find(s, at);
      FUZZ_CHECK(found != std::string_view::npos, "statement not in the text in order: [%s]", s.c_str());
      between.append(sql.substr(at, found - at));
      at = found + s.size();
    }
    std::vector<std::string> again = db::SplitStatements(s);
    FUZZ_CHECK(again.size() == 1 && again[0] == s, "statement [%s] splits into %zu", s.c_str(), again.size());
  }
  if (utf8) {
    between.append(sql.substr(at));
    std::string rest = ReplaceAll(between, ";", "");
    FUZZ_CHECK(TrimSpace(rest).empty(), "text outside the statements: [%s]", rest.c_str());
  }

  (void)db::StripComments(sql);

  std::string lead = db::stripSQLLead(sql);
  FUZZ_CHECK(Contains(sql, lead), "stripped lead is not a piece of the text");
  FUZZ_CHECK(db::stripSQLLead(lead) == lead, "stripping the lead twice changes it: [%s]", lead.c_str());
  return 0;
}
