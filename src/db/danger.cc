#include "db/danger.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <memory>

#include "core/strings.h"
#include "db/sqllex.h"
#include "db/sqlparse.h"

namespace kelvra::db {
namespace {

// The blank between two keywords: blank, tab, line feed, form feed, carriage
// return, and the vertical tab too, which the servers' lexers also take as a
// separator ("LOAD\vDATA" must not slip through).
#define KELVRA_S "[ \\t\\n\\v\\f\\r]"

struct Rule {
  const char* label;
  const char* pattern;
};

constexpr std::array<Rule, 12> kRules = {{
    {"DROP", "\\bDROP\\b"},
    {"TRUNCATE", "\\bTRUNCATE\\b"},
    {"ALTER", "\\bALTER\\b"},
    {"GRANT", "\\bGRANT\\b"},
    {"REVOKE", "\\bREVOKE\\b"},
    {"CREATE USER/ROLE", "\\bCREATE" KELVRA_S "+(USER|ROLE)\\b"},
    {"RENAME TABLE", "\\bRENAME" KELVRA_S "+TABLE\\b"},
    {"REPLACE INTO", "\\bREPLACE" KELVRA_S "+INTO\\b"},
    {"LOAD DATA", "\\bLOAD" KELVRA_S "+DATA\\b"},
    {"INTO OUTFILE/DUMPFILE", "\\bINTO" KELVRA_S "+(OUTFILE|DUMPFILE)\\b"},
    {"xp_cmdshell", "(?i)\\bxp_cmdshell\\b"},
    {"COPY FROM/TO PROGRAM", "\\bCOPY\\b[^;]*\\b(FROM|TO)" KELVRA_S "+PROGRAM\\b"},
}};

// Compiled once for the process; RE2 objects are safe to share between threads.
struct Compiled {
  std::vector<std::unique_ptr<RE2>> rules;
  std::unique_ptr<RE2> write;  // DELETE or UPDATE, captured
  std::unique_ptr<RE2> where;
  std::unique_ptr<RE2> call;  // EXEC, EXECUTE or CALL at the start, captured

  Compiled() {
    // Latin-1: every byte is one character, so invalid UTF-8 cannot stop a
    // match; the keywords are ASCII and \b is an ASCII word boundary.
    RE2::Options opts;
    opts.set_log_errors(false);
    opts.set_encoding(RE2::Options::EncodingLatin1);
    for (const Rule& r : kRules) rules.push_back(std::make_unique<RE2>(r.pattern, opts));
    write = std::make_unique<RE2>("\\b(DELETE|UPDATE)\\b", opts);
    where = std::make_unique<RE2>("\\bWHERE\\b", opts);
    call = std::make_unique<RE2>("^(EXEC|EXECUTE|CALL)\\b", opts);
  }
};

const Compiled& compiled() {
  static const Compiled* c = new Compiled();  // lives as long as the process
  return *c;
}

}  // namespace

std::string truncateSQL(std::string_view sql, size_t max_bytes) {
  std::string out;
  out.reserve(sql.size() < max_bytes + 8 ? sql.size() : max_bytes + 8);
  bool pending_blank = false;
  size_t i = 0;
  while (i < sql.size()) {
    size_t len = 0;
    if (IsSpaceAt(sql.substr(i), &len)) {
      pending_blank = !out.empty();
      i += len;
      continue;
    }
    if (pending_blank) {
      out.push_back(' ');
      pending_blank = false;
    }
    out.push_back(sql[i]);
    i++;
    if (out.size() > max_bytes) break;  // enough to know it is cut
  }
  if (out.size() <= max_bytes) return out;
  out.resize(max_bytes);
  out.append("\xE2\x80\xA6");  // …
  return out;
}

namespace {

// The findings of one text: each label once, at its first occurrence.
class Findings {
 public:
  void Report(const std::string& label, std::string_view stmt) {
    for (const std::string& l : labels_) {
      if (l == label) return;
    }
    labels_.push_back(label);
    list_.push_back(label + ": " + truncateSQL(stmt, 80));
  }
  std::vector<std::string> Take() { return std::move(list_); }

 private:
  std::vector<std::string> labels_;  // a handful at most
  std::vector<std::string> list_;
};

// Rules 1 to 14 on one normalised statement, in rule order.
void matchRules(std::string_view norm, std::string_view stmt, Findings* f) {
  const Compiled& c = compiled();
  re2::StringPiece text(norm.data(), norm.size());
  for (size_t r = 0; r < kRules.size(); r++) {
    if (RE2::PartialMatch(text, *c.rules[r])) f->Report(kRules[r].label, stmt);
  }
  std::string word;
  if (RE2::PartialMatch(text, *c.write, &word) && !RE2::PartialMatch(text, *c.where)) {
    f->Report(word + " 无 WHERE", stmt);
  }
  if (RE2::PartialMatch(text, *c.call, &word)) f->Report(word, stmt);
}

// The dialect-neutral reading: statements cut by SplitStatements, normalised
// by StripComments, upper case and trimming. The normalised statements are
// added to *norms when it is given.
void neutralReading(std::string_view sql, Findings* f, std::vector<std::string>* norms) {
  for (const std::string& stmt : SplitStatements(sql)) {
    std::string upper = UpperForKeywords(StripComments(stmt));
    std::string_view norm = TrimSpace(upper);
    if (norm.empty()) continue;
    matchRules(norm, stmt, f);
    if (norms != nullptr) norms->emplace_back(norm);
  }
}

// ---- the families' readings --------------------------------------------------

using Kind = SqlToken::Kind;

// What a family's grammar adds to the rules, beyond what its lexer decides.
struct FamilyGuard {
  SqlDialect dialect;
  // Tokens after which EXEC, EXECUTE or CALL starts a statement of its own
  // (in a block, after EXPLAIN); with exec_anywhere, any place but a
  // privilege list or a qualified name.
  std::array<std::string_view, 7> exec_after;
  bool exec_anywhere;
  // First words of an anonymous code block, which always asks.
  std::array<std::string_view, 2> block_first;
  bool begin_not_atomic;      // BEGIN NOT ATOMIC opens a block anywhere
  bool replace_without_into;  // REPLACE [LOW_PRIORITY | DELAYED] [INTO] t ...
  bool load_xml;              // LOAD XML reads a file as LOAD DATA does
  bool bare_procedure;        // a batch whose first word starts no statement calls that procedure
};

// The MySQL family runs compound statements outside stored programs (MariaDB)
// and events (DO ...); PostgreSQL runs DO blocks, and EXECUTE behind EXPLAIN
// ANALYZE or CREATE TABLE ... AS; SQL Server reads statements without
// semicolons and runs a procedure named first in a batch without EXEC;
// Oracle runs BEGIN and DECLARE blocks.
constexpr FamilyGuard kGuards[] = {
    {SqlDialect::kSQLite, {}, false, {}, false, false, false, false},
    {SqlDialect::kMySQL, {"THEN", "ELSE", "DO", "LOOP", "REPEAT", "ATOMIC"}, false, {}, true, true, true, false},
    {SqlDialect::kPostgres, {"AS", "EXPLAIN", "ANALYZE", "ANALYSE", "VERBOSE", "ATOMIC", ")"}, false, {"DO"}, false,
     false, false, false},
    {SqlDialect::kMSSQL, {}, true, {}, false, false, false, true},
    {SqlDialect::kOracle, {}, false, {"BEGIN", "DECLARE"}, false, false, false, false},
};

const FamilyGuard& guardOf(SqlDialect d) {
  for (const FamilyGuard& g : kGuards) {
    if (g.dialect == d) return g;
  }
  return kGuards[0];
}

bool isAnyWord(const SqlToken& t, std::initializer_list<std::string_view> words) {
  if (t.kind != Kind::kWord) return false;
  for (std::string_view w : words) {
    if (t.IsWord(w)) return true;
  }
  return false;
}

// The words that open an SQL Server statement; any other first word of a
// batch names a procedure to run.
constexpr std::string_view kTSQLStatements[] = {
    "ADD", "ALTER", "BACKUP", "BEGIN", "BREAK", "BULK", "CHECKPOINT", "CLOSE", "COMMIT", "CONTINUE", "CREATE",
    "DBCC", "DEALLOCATE", "DECLARE", "DELETE", "DENY", "DISABLE", "DROP", "ENABLE", "END", "EXEC", "EXECUTE",
    "FETCH", "GET", "GOTO", "GRANT", "IF", "INSERT", "KILL", "MERGE", "MOVE", "OPEN", "PRINT", "RAISERROR",
    "READTEXT", "RECEIVE", "RECONFIGURE", "RESTORE", "RETURN", "REVERT", "REVOKE", "ROLLBACK", "SAVE", "SELECT",
    "SEND", "SET", "SETUSER", "SHUTDOWN", "THROW", "TRUNCATE", "UPDATE", "UPDATETEXT", "USE", "WAITFOR", "WHILE",
    "WITH", "WRITETEXT",
};

// Whether the DELETE or UPDATE at t[i] starts a statement, rather than naming
// an event (ON DELETE, FOR UPDATE, AFTER INSERT OR UPDATE, ON DUPLICATE KEY
// UPDATE), a privilege, a column or a function.
bool isWriteVerb(std::span<const SqlToken> t, size_t i) {
  if (i + 1 < t.size() && (t[i + 1].IsPunct('(') || t[i + 1].IsPunct('.'))) return false;
  if (i == 0) return true;
  const SqlToken& p = t[i - 1];
  if (p.IsPunct('.') || p.IsPunct(',')) return false;
  return !isAnyWord(p, {"FOR", "KEY", "ON", "OF", "OR", "BEFORE", "AFTER", "GRANT", "REVOKE", "DENY"});
}

// Words that end the statement before them at the same level of parentheses.
bool startsStatement(std::span<const SqlToken> t, size_t i) {
  const SqlToken& k = t[i];
  if (k.IsWord("IF")) return !(i + 1 < t.size() && t[i + 1].IsPunct('('));
  return isAnyWord(k, {"SELECT", "INSERT", "MERGE", "RETURNING", "END", "ELSE", "ELSEIF", "WHEN", "CREATE", "DROP",
                       "ALTER", "TRUNCATE", "EXEC", "EXECUTE", "CALL", "DECLARE", "BEGIN", "COMMIT", "ROLLBACK",
                       "WHILE", "PRINT", "RETURN", "THROW", "RAISERROR"});
}

// Rule 13 by the statement's own WHERE: each DELETE or UPDATE needs a WHERE
// at its own level of parentheses (CASE ... END counting as one), before the
// level closes or another statement starts. A WHERE in a CTE, in a subquery
// of SET, in RETURNING or in a comment that a server may skip is not its own.
// Appends (token index, label) of each one without.
void ownWhere(std::span<const SqlToken> t, std::vector<std::pair<size_t, std::string>>* out) {
  struct Open {
    size_t depth;
    size_t at;
    bool where;
  };
  std::vector<Open> open;  // depths increase towards the back
  std::vector<char> nest;  // '(' or 'C' for CASE
  auto closeFrom = [&](size_t depth) {
    while (!open.empty() && open.back().depth >= depth) {
      if (!open.back().where) {
        out->emplace_back(open.back().at, t[open.back().at].IsWord("DELETE") ? "DELETE 无 WHERE" : "UPDATE 无 WHERE");
      }
      open.pop_back();
    }
  };
  for (size_t i = 0; i < t.size(); i++) {
    const SqlToken& k = t[i];
    const size_t depth = nest.size();
    if (k.kind == Kind::kPunct) {
      if (k.IsPunct('(')) {
        nest.push_back('(');
      } else if (k.IsPunct(')')) {
        while (!nest.empty() && nest.back() != '(') nest.pop_back();
        if (!nest.empty()) nest.pop_back();
        closeFrom(nest.size() + 1);
      }
      continue;
    }
    if (k.kind != Kind::kWord) continue;
    if (k.IsWord("CASE")) {
      nest.push_back('C');
      continue;
    }
    if (k.IsWord("END") && !nest.empty() && nest.back() == 'C') {
      nest.pop_back();
      closeFrom(nest.size() + 1);
      continue;
    }
    if (k.IsWord("WHERE")) {
      if (!k.conditional && !open.empty() && open.back().depth == depth) open.back().where = true;
      continue;
    }
    const bool verb = (k.IsWord("DELETE") || k.IsWord("UPDATE")) && isWriteVerb(t, i);
    if (verb || startsStatement(t, i)) closeFrom(depth);
    if (verb) open.push_back({depth, i, false});
  }
  closeFrom(0);
}

// EXEC, EXECUTE and CALL where the family starts a statement with them, and
// anonymous blocks: (token index, label).
void execRule(const FamilyGuard& g, std::span<const SqlToken> t, bool first_in_text,
              std::vector<std::pair<size_t, std::string>>* out) {
  for (size_t i = 0; i < t.size(); i++) {
    const SqlToken& k = t[i];
    if (!isAnyWord(k, {"EXEC", "EXECUTE", "CALL"}) || i == 0) continue;
    const SqlToken& p = t[i - 1];
    bool starts = false;
    if (g.exec_anywhere) {
      starts = !p.IsPunct('.') && !p.IsPunct(',') && !isAnyWord(p, {"GRANT", "REVOKE", "DENY"});
    } else {
      for (std::string_view w : g.exec_after) starts = starts || (!w.empty() && EqualFoldASCII(p.text, w) &&
                                                                  (p.kind == Kind::kWord || p.kind == Kind::kPunct));
    }
    if (starts) out->emplace_back(i, ToUpperASCII(k.text));
  }
  for (std::string_view w : g.block_first) {
    if (!w.empty() && t[0].IsWord(w)) out->emplace_back(0, std::string(w));
  }
  if (g.begin_not_atomic) {
    for (size_t i = 0; i + 2 < t.size(); i++) {
      if (t[i].IsWord("BEGIN") && t[i + 1].IsWord("NOT") && t[i + 2].IsWord("ATOMIC")) out->emplace_back(i, "BEGIN");
    }
  }
  if (g.bare_procedure && first_in_text) {
    bool statement = false;
    for (std::string_view w : kTSQLStatements) statement = statement || t[0].IsWord(w);
    bool variable = t[0].kind == Kind::kWord && t[0].text[0] == '@';
    if ((t[0].kind == Kind::kWord && !statement && !variable) || t[0].kind == Kind::kQuotedName) {
      out->emplace_back(0, "EXEC");
    }
  }
}

// The forms of rules 6, 8 and 9 that their patterns miss: optional words
// (CREATE OR REPLACE USER, REPLACE without INTO) and siblings (CREATE GROUP,
// CREATE LOGIN, LOAD XML). Appends (rule number, label).
void optionalWords(const FamilyGuard& g, std::span<const SqlToken> t, std::vector<std::pair<int, std::string>>* out) {
  for (size_t i = 0; i < t.size(); i++) {
    if (t[i].IsWord("CREATE")) {
      size_t j = i + 1;
      if (j + 1 < t.size() && t[j].IsWord("OR") && t[j + 1].IsWord("REPLACE")) j += 2;
      if (j < t.size() && isAnyWord(t[j], {"USER", "ROLE", "GROUP", "LOGIN"})) out->emplace_back(6, "CREATE USER/ROLE");
    }
    if (g.load_xml && i + 1 < t.size() && t[i].IsWord("LOAD") && t[i + 1].IsWord("XML")) {
      out->emplace_back(9, "LOAD DATA");
    }
  }
  if (g.replace_without_into && t.size() > 1 && t[0].IsWord("REPLACE") && !t[1].IsPunct('(')) {
    out->emplace_back(8, "REPLACE INTO");
  }
}

// One statement of a family's reading: the patterns on its code (unless the
// neutral reading already matched them on the same text), then what the
// family's grammar adds, each in rule order.
void familyStatement(const FamilyGuard& g, const SqlStatement& st, bool first_in_text, bool patterns_done,
                     Findings* f) {
  std::vector<std::pair<int, std::string>> extra;
  optionalWords(g, st.tokens, &extra);
  std::vector<std::pair<size_t, std::string>> writes;
  ownWhere(st.tokens, &writes);
  std::vector<std::pair<size_t, std::string>> execs;
  execRule(g, st.tokens, first_in_text, &execs);
  if (patterns_done && extra.empty() && writes.empty() && execs.empty()) return;

  const Compiled& c = compiled();
  re2::StringPiece text(st.code.data(), st.code.size());
  for (size_t r = 0; r < kRules.size(); r++) {
    if (!patterns_done && RE2::PartialMatch(text, *c.rules[r])) f->Report(kRules[r].label, st.text);
    for (const auto& [rule, label] : extra) {
      if (rule == static_cast<int>(r) + 1) f->Report(label, st.text);
    }
  }
  std::string word;
  if (!patterns_done && RE2::PartialMatch(text, *c.write, &word) && !RE2::PartialMatch(text, *c.where)) {
    f->Report(word + " 无 WHERE", st.text);
  }
  std::sort(writes.begin(), writes.end());
  for (const auto& w : writes) f->Report(w.second, st.text);
  if (!patterns_done && RE2::PartialMatch(text, *c.call, &word)) f->Report(word, st.text);
  std::stable_sort(execs.begin(), execs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& e : execs) f->Report(e.second, st.text);
}

}  // namespace

std::vector<std::string> checkDangerousNeutral(std::string_view sql) {
  Findings f;
  neutralReading(sql, &f, nullptr);
  return f.Take();
}

std::vector<std::string> CheckDangerousSQL(std::string_view driver, std::string_view sql) {
  Findings f;
  std::vector<std::string> norms;
  neutralReading(sql, &f, &norms);
  // The patterns match the same on the same text: a statement whose code the
  // neutral reading already saw needs only the family's own rules. Most are
  // found at the same position; the rest by a sorted search.
  std::vector<std::string_view> sorted;
  auto seen = [&](size_t k, std::string_view code) {
    if (k < norms.size() && norms[k] == code) return true;
    if (sorted.empty() && !norms.empty()) {
      sorted.assign(norms.begin(), norms.end());
      std::sort(sorted.begin(), sorted.end());
    }
    return std::binary_search(sorted.begin(), sorted.end(), code);
  };
  for (const SqlReading& reading : ReadSQLEveryWay(SqlDialectOf(driver), sql)) {
    const FamilyGuard& g = guardOf(reading.dialect());
    const std::vector<SqlStatement>& stmts = reading.statements();
    for (size_t k = 0; k < stmts.size(); k++) familyStatement(g, stmts[k], k == 0, seen(k, stmts[k].code), &f);
  }
  return f.Take();
}

ExecResult needConfirm(std::chrono::steady_clock::time_point start, const std::vector<std::string>& findings) {
  ExecResult res;
  res.TimeMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  res.Error = "检测到危险语句: " + Join(findings, "; ");
  res.NeedConfirm = true;
  return res;
}

}  // namespace kelvra::db
