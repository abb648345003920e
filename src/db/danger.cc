#include "db/danger.h"

#include <re2/re2.h>

#include <array>
#include <memory>
#include <set>

#include "core/strings.h"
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

// Upper case as the keyword tests need it: ASCII letters, plus the two
// non-ASCII letters whose upper case is ASCII (dotless i -> I, long s -> S).
std::string upperForRules(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if (c == '\xC4' && i + 1 < s.size() && s[i + 1] == '\xB1') {
      out.push_back('I');
      i++;
    } else if (c == '\xC5' && i + 1 < s.size() && s[i + 1] == '\xBF') {
      out.push_back('S');
      i++;
    } else {
      out.push_back(c);
    }
  }
  return out;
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

std::vector<std::string> CheckDangerousSQL(std::string_view /*driver*/, std::string_view sql) {
  const Compiled& c = compiled();
  std::vector<std::string> findings;
  std::set<std::string> reported;
  auto report = [&](const std::string& label, const std::string& stmt) {
    if (!reported.insert(label).second) return;
    findings.push_back(label + ": " + truncateSQL(stmt, 80));
  };
  for (const std::string& stmt : SplitStatements(sql)) {
    std::string upper = upperForRules(StripComments(stmt));
    std::string_view norm = TrimSpace(upper);
    if (norm.empty()) continue;
    re2::StringPiece text(norm.data(), norm.size());
    for (size_t r = 0; r < kRules.size(); r++) {
      if (RE2::PartialMatch(text, *c.rules[r])) report(kRules[r].label, stmt);
    }
    std::string word;
    if (RE2::PartialMatch(text, *c.write, &word) && !RE2::PartialMatch(text, *c.where)) {
      report(word + " 无 WHERE", stmt);
    }
    if (RE2::PartialMatch(text, *c.call, &word)) report(word, stmt);
  }
  return findings;
}

ExecResult needConfirm(std::chrono::steady_clock::time_point start, const std::vector<std::string>& findings) {
  ExecResult res;
  res.TimeMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  res.Error = "检测到危险语句: " + Join(findings, "; ");
  res.NeedConfirm = true;
  return res;
}

}  // namespace kelvra::db
