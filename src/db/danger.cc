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

// The words and marks the family rules look at; each token is classified once.
enum class Kw : uint8_t {
  kNone, kLParen, kRParen, kComma, kDot,
  kAfter, kAlter, kAnalyse, kAnalyze, kAs, kAtomic, kBefore, kBegin, kCall, kCase, kCommit, kCreate, kDeclare,
  kDelete, kDeny, kDo, kDrop, kElse, kElseif, kEnd, kExec, kExecute, kExplain, kFor, kGrant, kGroup, kIf, kInsert,
  kKey, kLoad, kLogin, kLoop, kMerge, kNot, kOf, kOn, kOr, kPrint, kRaiserror, kRepeat, kReplace, kReturn,
  kReturning, kRevoke, kRole, kRollback, kSelect, kThen, kThrow, kTruncate, kUpdate, kUser, kVerbose, kWhen, kWhere,
  kWhile, kXml,
};

struct KwName {
  std::string_view word;
  Kw id;
};

// In byte order, for the binary search.
constexpr KwName kKeywords[] = {
    {"AFTER", Kw::kAfter},       {"ALTER", Kw::kAlter},         {"ANALYSE", Kw::kAnalyse},
    {"ANALYZE", Kw::kAnalyze},   {"AS", Kw::kAs},               {"ATOMIC", Kw::kAtomic},
    {"BEFORE", Kw::kBefore},     {"BEGIN", Kw::kBegin},         {"CALL", Kw::kCall},
    {"CASE", Kw::kCase},         {"COMMIT", Kw::kCommit},       {"CREATE", Kw::kCreate},
    {"DECLARE", Kw::kDeclare},   {"DELETE", Kw::kDelete},       {"DENY", Kw::kDeny},
    {"DO", Kw::kDo},             {"DROP", Kw::kDrop},           {"ELSE", Kw::kElse},
    {"ELSEIF", Kw::kElseif},     {"END", Kw::kEnd},             {"EXEC", Kw::kExec},
    {"EXECUTE", Kw::kExecute},   {"EXPLAIN", Kw::kExplain},     {"FOR", Kw::kFor},
    {"GRANT", Kw::kGrant},       {"GROUP", Kw::kGroup},         {"IF", Kw::kIf},
    {"INSERT", Kw::kInsert},     {"KEY", Kw::kKey},             {"LOAD", Kw::kLoad},
    {"LOGIN", Kw::kLogin},       {"LOOP", Kw::kLoop},           {"MERGE", Kw::kMerge},
    {"NOT", Kw::kNot},           {"OF", Kw::kOf},               {"ON", Kw::kOn},
    {"OR", Kw::kOr},             {"PRINT", Kw::kPrint},         {"RAISERROR", Kw::kRaiserror},
    {"REPEAT", Kw::kRepeat},     {"REPLACE", Kw::kReplace},     {"RETURN", Kw::kReturn},
    {"RETURNING", Kw::kReturning}, {"REVOKE", Kw::kRevoke},     {"ROLE", Kw::kRole},
    {"ROLLBACK", Kw::kRollback}, {"SELECT", Kw::kSelect},       {"THEN", Kw::kThen},
    {"THROW", Kw::kThrow},       {"TRUNCATE", Kw::kTruncate},   {"UPDATE", Kw::kUpdate},
    {"USER", Kw::kUser},         {"VERBOSE", Kw::kVerbose},     {"WHEN", Kw::kWhen},
    {"WHERE", Kw::kWhere},       {"WHILE", Kw::kWhile},         {"XML", Kw::kXml},
};
static_assert(std::is_sorted(std::begin(kKeywords), std::end(kKeywords),
                             [](const KwName& a, const KwName& b) { return a.word < b.word; }));

Kw classify(const SqlToken& t) {
  if (t.kind == Kind::kPunct) {
    switch (t.text[0]) {
      case '(': return Kw::kLParen;
      case ')': return Kw::kRParen;
      case ',': return Kw::kComma;
      case '.': return Kw::kDot;
      default: return Kw::kNone;
    }
  }
  if (t.kind != Kind::kWord || t.text.size() < 2 || t.text.size() > 9) return Kw::kNone;
  char up[9];
  for (size_t i = 0; i < t.text.size(); i++) {
    char c = t.text[i];
    up[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  std::string_view w(up, t.text.size());
  const KwName* it = std::lower_bound(std::begin(kKeywords), std::end(kKeywords), w,
                                      [](const KwName& k, std::string_view v) { return k.word < v; });
  return it != std::end(kKeywords) && it->word == w ? it->id : Kw::kNone;
}

bool isAny(Kw k, std::initializer_list<Kw> set) {
  for (Kw s : set) {
    if (k == s) return true;
  }
  return false;
}

// What a family's grammar adds to the rules, beyond what its lexer decides.
struct FamilyGuard {
  SqlDialect dialect;
  // Tokens after which EXEC, EXECUTE or CALL starts a statement of its own
  // (in a block, after EXPLAIN); with exec_anywhere, any place but a
  // privilege list or a qualified name.
  std::array<Kw, 7> exec_after;
  bool exec_anywhere;
  // First words of an anonymous code block, which always asks.
  std::array<Kw, 2> block_first;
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
    {SqlDialect::kMySQL, {Kw::kThen, Kw::kElse, Kw::kDo, Kw::kLoop, Kw::kRepeat, Kw::kAtomic}, false, {}, true, true,
     true, false},
    {SqlDialect::kPostgres, {Kw::kAs, Kw::kExplain, Kw::kAnalyze, Kw::kAnalyse, Kw::kVerbose, Kw::kAtomic, Kw::kRParen},
     false, {Kw::kDo}, false, false, false, false},
    {SqlDialect::kMSSQL, {}, true, {}, false, false, false, true},
    {SqlDialect::kOracle, {}, false, {Kw::kBegin, Kw::kDeclare}, false, false, false, false},
};

const FamilyGuard& guardOf(SqlDialect d) {
  for (const FamilyGuard& g : kGuards) {
    if (g.dialect == d) return g;
  }
  return kGuards[0];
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

// One statement's tokens with their classes.
struct Words {
  std::span<const SqlToken> t;
  std::vector<Kw> k;
  Kw at(size_t i) const { return i < k.size() ? k[i] : Kw::kNone; }
};

// Whether the DELETE or UPDATE at i starts a statement, rather than naming an
// event (ON DELETE, FOR UPDATE, AFTER INSERT OR UPDATE, ON DUPLICATE KEY
// UPDATE), a privilege, a column or a function.
bool isWriteVerb(const Words& w, size_t i) {
  if (isAny(w.at(i + 1), {Kw::kLParen, Kw::kDot})) return false;
  if (i == 0) return true;
  return !isAny(w.k[i - 1], {Kw::kDot, Kw::kComma, Kw::kFor, Kw::kKey, Kw::kOn, Kw::kOf, Kw::kOr, Kw::kBefore,
                             Kw::kAfter, Kw::kGrant, Kw::kRevoke, Kw::kDeny});
}

// Words that end the statement before them at the same level of parentheses.
bool startsStatement(const Words& w, size_t i) {
  if (w.k[i] == Kw::kIf) return w.at(i + 1) != Kw::kLParen;
  return isAny(w.k[i], {Kw::kSelect, Kw::kInsert, Kw::kMerge, Kw::kReturning, Kw::kEnd, Kw::kElse, Kw::kElseif,
                        Kw::kWhen, Kw::kCreate, Kw::kDrop, Kw::kAlter, Kw::kTruncate, Kw::kExec, Kw::kExecute,
                        Kw::kCall, Kw::kDeclare, Kw::kBegin, Kw::kCommit, Kw::kRollback, Kw::kWhile, Kw::kPrint,
                        Kw::kReturn, Kw::kThrow, Kw::kRaiserror});
}

// Rule 13 by the statement's own WHERE: each DELETE or UPDATE needs a WHERE
// at its own level of parentheses (CASE ... END counting as one), before the
// level closes or another statement starts. A WHERE in a CTE, in a subquery
// of SET, in RETURNING or in a comment that a server may skip is not its own.
// Appends (token index, label) of each one without.
void ownWhere(const Words& w, std::vector<std::pair<size_t, std::string>>* out) {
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
        out->emplace_back(open.back().at, w.k[open.back().at] == Kw::kDelete ? "DELETE 无 WHERE" : "UPDATE 无 WHERE");
      }
      open.pop_back();
    }
  };
  for (size_t i = 0; i < w.k.size(); i++) {
    const Kw k = w.k[i];
    if (k == Kw::kNone) continue;
    const size_t depth = nest.size();
    switch (k) {
      case Kw::kLParen:
        nest.push_back('(');
        continue;
      case Kw::kRParen:
        while (!nest.empty() && nest.back() != '(') nest.pop_back();
        if (!nest.empty()) nest.pop_back();
        closeFrom(nest.size() + 1);
        continue;
      case Kw::kCase:
        nest.push_back('C');
        continue;
      case Kw::kEnd:
        if (!nest.empty() && nest.back() == 'C') {
          nest.pop_back();
          closeFrom(nest.size() + 1);
          continue;
        }
        break;
      case Kw::kWhere:
        if (!w.t[i].conditional && !open.empty() && open.back().depth == depth) open.back().where = true;
        continue;
      default:
        break;
    }
    const bool verb = (k == Kw::kDelete || k == Kw::kUpdate) && isWriteVerb(w, i);
    if (verb || startsStatement(w, i)) closeFrom(depth);
    if (verb) open.push_back({depth, i, false});
  }
  closeFrom(0);
}

// EXEC, EXECUTE and CALL where the family starts a statement with them, and
// anonymous blocks: (token index, label).
void execRule(const FamilyGuard& g, const Words& w, bool first_in_text,
              std::vector<std::pair<size_t, std::string>>* out) {
  for (size_t i = 1; i < w.k.size(); i++) {
    if (!isAny(w.k[i], {Kw::kExec, Kw::kExecute, Kw::kCall})) continue;
    const Kw p = w.k[i - 1];
    bool starts = false;
    if (g.exec_anywhere) {
      starts = !isAny(p, {Kw::kDot, Kw::kComma, Kw::kGrant, Kw::kRevoke, Kw::kDeny});
    } else {
      for (Kw a : g.exec_after) starts = starts || (a != Kw::kNone && a == p);
    }
    if (starts) out->emplace_back(i, ToUpperASCII(w.t[i].text));
  }
  for (Kw b : g.block_first) {
    if (b != Kw::kNone && w.k[0] == b) out->emplace_back(0, ToUpperASCII(w.t[0].text));
  }
  if (g.begin_not_atomic) {
    for (size_t i = 0; i + 2 < w.k.size(); i++) {
      if (w.k[i] == Kw::kBegin && w.k[i + 1] == Kw::kNot && w.k[i + 2] == Kw::kAtomic) out->emplace_back(i, "BEGIN");
    }
  }
  if (g.bare_procedure && first_in_text) {
    const SqlToken& t = w.t[0];
    bool statement = false;
    for (std::string_view s : kTSQLStatements) statement = statement || t.IsWord(s);
    bool variable = t.kind == Kind::kWord && t.text[0] == '@';
    if ((t.kind == Kind::kWord && !statement && !variable) || t.kind == Kind::kQuotedName) out->emplace_back(0, "EXEC");
  }
}

// The forms of rules 6, 8 and 9 that their patterns miss: optional words
// (CREATE OR REPLACE USER, REPLACE without INTO) and siblings (CREATE GROUP,
// CREATE LOGIN, LOAD XML). Appends (rule number, label).
void optionalWords(const FamilyGuard& g, const Words& w, std::vector<std::pair<int, std::string>>* out) {
  for (size_t i = 0; i < w.k.size(); i++) {
    if (w.k[i] == Kw::kCreate) {
      size_t j = i + 1;
      if (w.at(j) == Kw::kOr && w.at(j + 1) == Kw::kReplace) j += 2;
      if (isAny(w.at(j), {Kw::kUser, Kw::kRole, Kw::kGroup, Kw::kLogin})) out->emplace_back(6, "CREATE USER/ROLE");
    }
    if (g.load_xml && w.k[i] == Kw::kLoad && w.at(i + 1) == Kw::kXml) out->emplace_back(9, "LOAD DATA");
  }
  if (g.replace_without_into && w.k[0] == Kw::kReplace && w.k.size() > 1 && w.k[1] != Kw::kLParen) {
    out->emplace_back(8, "REPLACE INTO");
  }
}

// One statement of a family's reading: the patterns on its code (unless the
// neutral reading already matched them on the same text), then what the
// family's grammar adds, each in rule order.
void familyStatement(const FamilyGuard& g, const SqlStatement& st, bool first_in_text, bool patterns_done,
                     Words* w, Findings* f) {
  w->t = st.tokens;
  w->k.clear();
  for (const SqlToken& t : st.tokens) w->k.push_back(classify(t));
  std::vector<std::pair<int, std::string>> extra;
  optionalWords(g, *w, &extra);
  std::vector<std::pair<size_t, std::string>> writes;
  ownWhere(*w, &writes);
  std::vector<std::pair<size_t, std::string>> execs;
  execRule(g, *w, first_in_text, &execs);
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
  for (const auto& x : writes) f->Report(x.second, st.text);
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
  // A document store's shell verbs, a coordination service's path commands
  // and a time-series server's Flux queries reach no SQL server: no server's
  // lexer applies to them.
  const std::string key = driverKey(driver);
  if (key == "mongodb" || key == "zookeeper" || key == "influxdb") return f.Take();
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
    Words words;
    for (size_t k = 0; k < stmts.size(); k++) familyStatement(g, stmts[k], k == 0, seen(k, stmts[k].code), &words, &f);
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
