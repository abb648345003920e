#include "db/sqllex.h"

#include <array>

#include "core/strings.h"
#include "db/types.h"

namespace kelvra::db {
namespace {

// Settings a server may read a text under; each bit changes one lexical rule.
enum : uint8_t {
  kBackslashInSingle = 1 << 0,  // '\' escapes the next byte in '...'
  kBackslashInDouble = 1 << 1,  // '\' escapes the next byte in "..." (MySQL strings)
  kSkipConditional = 1 << 2,    // version-conditional comments are plain comments
  kMultiBytePairs = 1 << 3,     // a byte 0x81..0xFE and the next one 0x40..0xFE are one
                                // character (GBK, Big5, Shift-JIS client character sets)
  kCrEndsLine = 1 << 4,         // a carriage return ends a -- comment
  kFlatSkip = 1 << 5,           // a skipped conditional comment ends at its first */ (MySQL reads
                                // /*M! as a plain comment; /*!NNNNN may hold one nested comment)
};

// How one family's server reads text. `usual` holds the settings of a server
// left at its defaults, `variable` those a session or server may change.
struct LexRules {
  SqlDialect dialect = SqlDialect::kUnknown;
  uint8_t usual = 0;
  uint8_t variable = 0;
  bool hash_comment = false;         // # starts a line comment
  bool dash_needs_blank = false;     // -- starts a comment only before a blank, a control character or the end
  bool cr_ends_line = false;         // a carriage return always ends a -- comment
  bool nul_ends_line = false;        // a NUL byte ends a line comment
  bool nested_comments = false;      // /* /* */ */ is one comment
  bool executable_comments = false;  // /*! */, /*M! */ and /*T! */ hold code
  bool double_quote_string = false;  // "..." is a string literal, not a name
  bool backticks = false;            // `name`
  bool brackets = false;             // [name]
  bool bracket_doubled = false;      // ]] inside [name] stands for ]
  bool e_strings = false;            // E'...' honours backslashes
  bool dollar_quotes = false;        // $tag$ ... $tag$
  bool q_quotes = false;             // q'[...]', q'{...}', q'!...!'
  bool tcl_variables = false;        // $name(...), :name, @name, #name
  bool nul_ends_text = false;        // the server never sees what follows a NUL byte
  bool runs_before_error = false;    // statements before a syntax error run (else the text runs whole or not at all)
  std::string_view name_start = {};  // bytes beyond letters, _ and bytes >= 0x80 that start a name
  std::string_view name_more = {};   // bytes beyond letters, digits, _, $ and bytes >= 0x80 inside a name
};

// One row per family. The MySQL family: # and -- comments (a -- needs a blank
// or control character after it; both end at a NUL byte too), executable
// comments, backslash escapes in '...' and "..." unless NO_BACKSLASH_ESCAPES
// (and none in "..." names under ANSI_QUOTES). PostgreSQL: nested comments, --
// ending at a carriage return too, E'...' with escapes (plain '...' too when
// standard_conforming_strings is off), dollar quotes; libpq sends the text up
// to its first NUL byte. SQLite: [names] and `names`, Tcl-style variables
// whose (...) suffix may hold any byte but a blank, and the text ends at a
// NUL byte. SQL Server: nested comments, [names] with ]] escapes, @variables
// and #temporary names. Oracle: q'...' literals and # inside names. The
// standard row reads the text of a driver of no known family.
constexpr LexRules kSQLite{.dialect = SqlDialect::kSQLite,
                           .backticks = true,
                           .brackets = true,
                           .tcl_variables = true,
                           .nul_ends_text = true,
                           .runs_before_error = true};
constexpr LexRules kMySQL{.dialect = SqlDialect::kMySQL,
                          .usual = kBackslashInSingle | kBackslashInDouble,
                          .variable = kBackslashInSingle | kBackslashInDouble | kSkipConditional | kMultiBytePairs |
                                      kFlatSkip,
                          .hash_comment = true,
                          .dash_needs_blank = true,
                          .nul_ends_line = true,
                          .executable_comments = true,
                          .double_quote_string = true,
                          .backticks = true,
                          .name_start = "$"};
constexpr LexRules kPostgres{.dialect = SqlDialect::kPostgres,
                             .variable = kBackslashInSingle | kMultiBytePairs,
                             .cr_ends_line = true,
                             .nested_comments = true,
                             .e_strings = true,
                             .dollar_quotes = true,
                             .nul_ends_text = true};
constexpr LexRules kMSSQL{.dialect = SqlDialect::kMSSQL,
                          .variable = kCrEndsLine,
                          .nested_comments = true,
                          .brackets = true,
                          .bracket_doubled = true,
                          .name_start = "@#",
                          .name_more = "@#"};
constexpr LexRules kOracle{.dialect = SqlDialect::kOracle,
                           .variable = kCrEndsLine,
                           .q_quotes = true,
                           .name_more = "#"};
constexpr LexRules kStandard{};

constexpr std::array<const LexRules*, 5> kFamilies = {&kSQLite, &kMySQL, &kPostgres, &kMSSQL, &kOracle};

const LexRules& rulesOf(SqlDialect d) {
  for (const LexRules* r : kFamilies) {
    if (r->dialect == d) return *r;
  }
  return kStandard;
}

// Per byte of a family: whether it starts a name, whether it continues one.
enum : uint8_t { kStartsName = 1, kInName = 2 };
using NameTable = std::array<uint8_t, 256>;

NameTable buildNames(const LexRules& r) {
  NameTable t{};
  for (int c = 0; c < 256; c++) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
    const bool digit = c >= '0' && c <= '9';
    const char ch = static_cast<char>(c);
    if (letter || (c != 0 && r.name_start.find(ch) != std::string_view::npos)) t[c] |= kStartsName;
    if (letter || digit || c == '$' || (c != 0 && r.name_more.find(ch) != std::string_view::npos)) t[c] |= kInName;
  }
  return t;
}

const NameTable& namesOf(const LexRules& r) {
  static const std::array<NameTable, 6> tables = [] {
    std::array<NameTable, 6> all{};
    for (const LexRules* f : kFamilies) all[static_cast<size_t>(f->dialect)] = buildNames(*f);
    all[static_cast<size_t>(SqlDialect::kUnknown)] = buildNames(kStandard);
    return all;
  }();
  return tables[static_cast<size_t>(r.dialect)];
}

// MySQL has no mode in which "..." honours backslashes and '...' does not.
uint8_t settled(uint8_t s) { return (s & kBackslashInSingle) ? s : static_cast<uint8_t>(s & ~kBackslashInDouble); }

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void appendUpper(std::string* out, std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') {
      out->push_back(static_cast<char>(c - 'a' + 'A'));
    } else if (c == '\xC4' && i + 1 < s.size() && s[i + 1] == '\xB1') {
      out->push_back('I');
      i++;
    } else if (c == '\xC5' && i + 1 < s.size() && s[i + 1] == '\xBF') {
      out->push_back('S');
      i++;
    } else {
      out->push_back(c);
    }
  }
}

}  // namespace

struct SqlReading::Impl {
  SqlDialect dialect = SqlDialect::kUnknown;
  std::vector<SqlToken> tokens;
  std::string code;
  std::vector<SqlStatement> statements;
};

SqlReading::SqlReading() : impl_(std::make_unique<Impl>()) {}
SqlReading::SqlReading(SqlReading&&) noexcept = default;
SqlReading& SqlReading::operator=(SqlReading&&) noexcept = default;
SqlReading::~SqlReading() = default;
SqlDialect SqlReading::dialect() const { return impl_->dialect; }
const std::vector<SqlStatement>& SqlReading::statements() const { return impl_->statements; }

bool SqlToken::IsWord(std::string_view upper) const {
  return kind == Kind::kWord && EqualFoldASCII(text, upper);
}

std::string_view SqlStatement::FirstWord() const {
  return tokens.empty() || tokens[0].kind != SqlToken::Kind::kWord ? std::string_view() : tokens[0].text;
}

// One pass over a text under one set of settings. Besides the reading it
// reports which settings the text depends on: a setting that never came into
// play (no backslash before a quote inside a literal, no conditional comment)
// cannot change the outcome, so the other readings are skipped.
class SqlLexer {
 public:
  SqlLexer(const LexRules& rules, uint8_t settings, std::string_view sql)
      : r_(rules), names_(namesOf(rules)), set_(settings), s_(sql), n_(sql.size()) {
    if (r_.nul_ends_text) {
      size_t nul = s_.find('\0');
      if (nul != std::string_view::npos) n_ = nul;
    }
    out_.impl_->dialect = r_.dialect;
    out_.impl_->tokens.reserve(n_ / 5 + 8);
    out_.impl_->code.reserve(n_ + 8);
  }

  SqlReading Run() {
    lex();
    Impl& o = *out_.impl_;
    for (const Range& g : ranges_) {
      SqlStatement st;
      st.text = s_.substr(g.text_begin, g.text_size);
      st.tokens = std::span<const SqlToken>(o.tokens.data() + g.tok_begin, g.tok_end - g.tok_begin);
      st.code = std::string_view(o.code).substr(g.code_begin, g.code_size);
      o.statements.push_back(st);
    }
    return std::move(out_);
  }

  // The settings the text came to depend on, of those the family may vary.
  uint8_t depends() const { return static_cast<uint8_t>(depends_ & r_.variable); }
  // The text ended inside a literal, quoted name or comment.
  bool open() const { return open_; }

 private:
  using Impl = SqlReading::Impl;
  using Kind = SqlToken::Kind;
  struct Range {
    size_t text_begin, text_size, tok_begin, tok_end, code_begin, code_size;
  };

  unsigned char at(size_t i) const { return i < n_ ? static_cast<unsigned char>(s_[i]) : 0; }
  bool has(size_t i, char c) const { return i < n_ && s_[i] == c; }

  bool nameStart(unsigned char c) const { return names_[c] & kStartsName; }
  bool nameMore(unsigned char c) const { return names_[c] & kInName; }

  void token(Kind kind, size_t begin, size_t end) {
    out_.impl_->tokens.push_back(SqlToken{kind, conditional_, s_.substr(begin, end - begin)});
  }
  void codeToken(Kind kind, size_t begin, size_t end) {
    token(kind, begin, end);
    code_.append(s_.substr(begin, end - begin));
  }

  void lex() {
    size_t i = 0;
    while (i < n_) {
      const unsigned char c = at(i);
      switch (c) {
        case ' ': case '\t': case '\n': case '\r': case '\f': case '\v':
          code_.push_back(static_cast<char>(c));
          i++;
          continue;
        case ';':
          endStatement(i);
          i++;
          continue;
        case '-':
          if (has(i + 1, '-') && dashComment(i)) {
            i = lineComment(i + 2);
            continue;
          }
          break;
        case '#':
          if (r_.hash_comment) {
            i = lineComment(i + 1);
            continue;
          }
          if (r_.tcl_variables) {
            i = variable(i);
            continue;
          }
          break;
        case '/':
          if (has(i + 1, '*')) {
            i = blockComment(i);
            continue;
          }
          break;
        case '*':
          if (in_exec_ && has(i + 1, '/')) {
            in_exec_ = false;
            conditional_ = false;
            code_.push_back(' ');
            i += 2;
            continue;
          }
          break;
        case '\'':
          i = literal(i, i, '\'', Kind::kString, set_ & kBackslashInSingle, kBackslashInSingle);
          continue;
        case '"':
          if (r_.double_quote_string) {
            i = literal(i, i, '"', Kind::kString, set_ & kBackslashInDouble, kBackslashInDouble);
          } else {
            i = literal(i, i, '"', Kind::kQuotedName, false, 0);
          }
          continue;
        case '`':
          if (r_.backticks) {
            i = literal(i, i, '`', Kind::kQuotedName, false, 0);
            continue;
          }
          break;
        case '[':
          if (r_.brackets) {
            i = literal(i, i, ']', Kind::kQuotedName, false, 0);
            continue;
          }
          break;
        case '$':
          if (r_.dollar_quotes) {
            i = dollar(i);
            continue;
          }
          if (r_.tcl_variables) {
            i = variable(i);
            continue;
          }
          break;
        case ':':
        case '@':
          if (r_.tcl_variables) {
            i = variable(i);
            continue;
          }
          break;
        default:
          break;
      }
      if (nameStart(c)) {
        i = word(i);
      } else if (isDigit(c) || (c == '.' && isDigit(at(i + 1)))) {
        size_t j = i + 1;
        while (j < n_ && (isLetter(at(j)) || isDigit(at(j)) || at(j) == '_' || at(j) == '.')) j++;
        codeToken(Kind::kNumber, i, j);
        i = j;
      } else {
        codeToken(Kind::kPunct, i, i + 1);
        i++;
      }
    }
    endStatement(n_);
  }

  // A name or keyword, or the prefix of a literal that reads its own way.
  size_t word(size_t i) {
    const unsigned char c = at(i);
    if (r_.e_strings && (c == 'E' || c == 'e') && has(i + 1, '\'')) {
      return literal(i, i + 1, '\'', Kind::kString, true, 0);
    }
    if (r_.q_quotes) {
      size_t q = (c == 'N' || c == 'n') && (at(i + 1) == 'q' || at(i + 1) == 'Q') ? i + 1 : i;
      if ((at(q) == 'q' || at(q) == 'Q') && has(q + 1, '\'') && q + 2 < n_) return qQuote(i, q + 1);
    }
    size_t j = i + 1;
    while (j < n_ && nameMore(at(j))) j++;
    codeToken(Kind::kWord, i, j);
    return j;
  }

  bool dashComment(size_t i) const {
    if (!r_.dash_needs_blank) return true;
    unsigned char after = at(i + 2);  // the end of the text reads as 0
    return after <= 0x20 || after == 0x7F;
  }

  // The rest of the line from `p`; the line end itself is white space.
  size_t lineComment(size_t p) {
    for (; p < n_; p++) {
      const char b = s_[p];
      if (b == '\n') break;
      if (b == '\r') {
        if (r_.cr_ends_line) break;
        depends_ |= kCrEndsLine;
        if (set_ & kCrEndsLine) break;
      }
      if (b == '\0' && r_.nul_ends_line) break;
    }
    code_.push_back(' ');
    return p;
  }

  size_t blockComment(size_t i) {
    if (r_.executable_comments) {
      size_t p = i + 2;
      bool exec = false;
      bool conditional = false;
      if (has(p, '!')) {
        exec = true;
        p++;
      } else if ((has(p, 'M') || has(p, 'T')) && has(p + 1, '!')) {
        exec = true;  // run by MariaDB (TiDB) only
        conditional = true;
        p += 2;
      }
      if (exec) {
        size_t digits = 0;
        while (digits < 6 && isDigit(at(p + digits))) digits++;
        if (digits >= 5) {  // a version: 5 digits, or 6 on MariaDB
          conditional = true;
          p += digits;
        }
        if (conditional) {
          depends_ |= kSkipConditional;
          if (set_ & kSkipConditional) {
            // Skipped, it may hold one plain comment, unless the server reads
            // it as a plain comment itself.
            size_t close = s_.substr(0, n_).find("*/", i + 2);
            if (close == std::string_view::npos) close = n_;
            if (s_.substr(i + 2, close - (i + 2)).find("/*") != std::string_view::npos) depends_ |= kFlatSkip;
            return skipComment(i + 2, (set_ & kFlatSkip) ? 1 : 2);
          }
        }
        code_.push_back(' ');
        in_exec_ = true;
        conditional_ = conditional_ || conditional;
        return p;
      }
    }
    return skipComment(i + 2, r_.nested_comments ? SIZE_MAX : 1);
  }

  // The comment whose content starts at `p`, `max_depth` levels deep at most.
  // Unterminated, it takes the rest of the text.
  size_t skipComment(size_t p, size_t max_depth) {
    size_t depth = 1;
    while (p < n_) {
      if (s_[p] == '*' && has(p + 1, '/')) {
        p += 2;
        if (--depth == 0) {
          code_.push_back(' ');
          return p;
        }
      } else if (s_[p] == '/' && has(p + 1, '*') && depth < max_depth) {
        depth++;
        p += 2;
      } else {
        p++;
      }
    }
    open_ = true;
    return n_;
  }

  // A literal or quoted name from `start` (its prefix included) whose opening
  // quote is at `open`, up to the first `close` that is neither doubled nor
  // escaped; unterminated, it takes the rest of the text. `setting` names the
  // setting the backslash rule comes from (0: fixed).
  size_t literal(size_t start, size_t open, char close, Kind kind, bool backslash, uint8_t setting) {
    const bool multibyte = backslash || close == '`';
    size_t j = open + 1;
    bool closed = false;
    while (j < n_) {
      const unsigned char b = at(j);
      if (multibyte && b >= 0x81 && b <= 0xFE && j + 1 < n_) {
        const unsigned char t = at(j + 1);
        if (t == '\\' || t == '`') depends_ |= kMultiBytePairs;
        if ((set_ & kMultiBytePairs) && t >= 0x40 && t <= 0xFE && t != 0x7F) {
          j += 2;
          continue;
        }
      }
      if (b == '\\' && kind == Kind::kString) {
        if (has(j + 1, close)) depends_ |= setting;
        if (backslash) {
          j += 2;
          continue;
        }
      }
      if (b == static_cast<unsigned char>(close)) {
        if (has(j + 1, close) && (close != ']' || r_.bracket_doubled)) {
          j += 2;
          continue;
        }
        j++;
        closed = true;
        break;
      }
      j++;
    }
    if (j > n_) j = n_;
    token(kind, start, j);
    code_.append(s_.substr(start, open - start));
    if (kind == Kind::kString) {
      code_.append(close == '"' ? "\"\"" : "''");
    } else {
      code_.append(close == '`' ? "``" : "\"\"");
    }
    if (!closed) open_ = true;
    return closed ? j : n_;
  }

  // q'<d>...<d>' from `start`; the quote is at `open`.
  size_t qQuote(size_t start, size_t open) {
    char d = s_[open + 1];
    if (d == ' ' || d == '\t' || d == '\n' || d == '\r') return literal(start, open, '\'', Kind::kString, false, 0);
    char closing = d == '[' ? ']' : d == '{' ? '}' : d == '(' ? ')' : d == '<' ? '>' : d;
    size_t end = n_;
    open_ = true;
    for (size_t j = open + 2; j + 1 < n_; j++) {
      if (s_[j] == closing && s_[j + 1] == '\'') {
        end = j + 2;
        open_ = false;
        break;
      }
    }
    token(Kind::kString, start, end);
    code_.append(s_.substr(start, open - start));
    code_.append("''");
    return end;
  }

  // PostgreSQL: $tag$ ... $tag$, a $1 parameter, or a lone $.
  size_t dollar(size_t i) {
    size_t j = i + 1;
    auto tagStart = [](unsigned char c) { return isLetter(c) || c == '_' || c >= 0x80; };
    if (tagStart(at(j))) {
      while (j < n_ && (tagStart(at(j)) || isDigit(at(j)))) j++;
    }
    if (has(j, '$')) {
      std::string_view tag = s_.substr(i, j + 1 - i);
      size_t close = s_.substr(0, n_).find(tag, j + 1);
      size_t end = close == std::string_view::npos ? n_ : close + tag.size();
      if (close == std::string_view::npos) open_ = true;
      token(Kind::kString, i, end);
      code_.append("''");
      return end;
    }
    if (isDigit(at(i + 1))) {
      j = i + 1;
      while (j < n_ && isDigit(at(j))) j++;
      codeToken(Kind::kVariable, i, j);
      return j;
    }
    codeToken(Kind::kPunct, i, i + 1);
    return i + 1;
  }

  // SQLite: $name, :name, @name or #name, with Tcl's :: and a (...) suffix
  // that runs to the first blank or ')'.
  size_t variable(size_t i) {
    auto idChar = [](unsigned char c) { return isLetter(c) || isDigit(c) || c == '_' || c == '$' || c >= 0x80; };
    auto blank = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    size_t j = i + 1;
    size_t chars = 0;
    while (j < n_) {
      const unsigned char c = at(j);
      if (idChar(c)) {
        chars++;
        j++;
      } else if (c == '(' && chars > 0) {
        j++;
        while (j < n_ && !blank(at(j)) && at(j) != ')') j++;
        if (has(j, ')')) j++;
        break;
      } else if (c == ':' && has(j + 1, ':')) {
        j += 2;
      } else {
        break;
      }
    }
    if (chars == 0) {
      codeToken(Kind::kPunct, i, i + 1);
      return i + 1;
    }
    codeToken(Kind::kVariable, i, j);
    return j;
  }

  void endStatement(size_t end) {
    Impl& o = *out_.impl_;
    if (o.tokens.size() > tok_begin_) {
      std::string_view all = s_.substr(stmt_begin_, end - stmt_begin_);
      std::string_view text = TrimSpace(all);
      Range g;
      g.text_begin = text.empty() ? stmt_begin_ : static_cast<size_t>(text.data() - s_.data());
      g.text_size = text.size();
      g.tok_begin = tok_begin_;
      g.tok_end = o.tokens.size();
      g.code_begin = o.code.size();
      appendUpper(&o.code, TrimSpace(code_));
      g.code_size = o.code.size() - g.code_begin;
      ranges_.push_back(g);
    }
    code_.clear();
    tok_begin_ = o.tokens.size();
    stmt_begin_ = end + 1;
  }

  const LexRules& r_;
  const NameTable& names_;
  const uint8_t set_;
  const std::string_view s_;
  size_t n_;
  SqlReading out_;
  std::vector<Range> ranges_;
  std::string code_;  // the current statement's code, as written
  size_t tok_begin_ = 0;
  size_t stmt_begin_ = 0;
  bool in_exec_ = false;      // inside the code of an executable comment
  bool conditional_ = false;  // ... of a version-conditional one
  uint8_t depends_ = 0;
  bool open_ = false;
};

SqlDialect SqlDialectOf(std::string_view driver) {
  switch (FamilyOf(driverKey(driver))) {
    case Family::kMySQL:
      return SqlDialect::kMySQL;
    case Family::kPostgres:
      return SqlDialect::kPostgres;
    case Family::kMSSQL:
      return SqlDialect::kMSSQL;
    case Family::kOracle:
      return SqlDialect::kOracle;
    case Family::kSQLite:
      return SqlDialect::kSQLite;
    default:
      // DM8 speaks Oracle's dialect (its quoting, q'..' literals, PL/SQL blocks).
      if (driverKey(driver) == "dameng") return SqlDialect::kOracle;
      return SqlDialect::kUnknown;
  }
}

SqlReading ReadSQL(SqlDialect dialect, std::string_view sql) {
  const LexRules& r = rulesOf(dialect);
  return SqlLexer(r, r.usual, sql).Run();
}

std::vector<SqlReading> ReadSQLEveryWay(SqlDialect dialect, std::string_view sql) {
  std::vector<SqlReading> out;
  // A reading depends only on the settings it consulted: two settings that
  // agree on every setting any reading so far consulted read alike.
  auto readAllWays = [&](const LexRules& r) {
    std::vector<uint8_t> done;
    uint8_t consulted = 0;
    for (bool more = true; more;) {
      more = false;
      for (uint8_t sub = 0; sub <= consulted; sub++) {
        if ((sub & consulted) != sub) continue;
        const uint8_t settings = settled(static_cast<uint8_t>(r.usual ^ sub));
        bool seen = false;
        for (uint8_t d : done) seen = seen || (d & consulted) == (settings & consulted);
        if (seen) continue;
        SqlLexer lexer(r, settings, sql);
        SqlReading reading = lexer.Run();
        // A server that parses the whole text before it runs any of it runs
        // nothing of a text that leaves a literal or comment open.
        if (done.empty() || !lexer.open() || r.runs_before_error) out.push_back(std::move(reading));
        done.push_back(settings);
        const uint8_t before = consulted;
        consulted |= lexer.depends();
        if (consulted != before) {
          more = true;
          break;
        }
      }
    }
  };
  if (dialect == SqlDialect::kUnknown) {
    for (const LexRules* r : kFamilies) readAllWays(*r);
  } else {
    readAllWays(rulesOf(dialect));
  }
  return out;
}

std::string UpperForKeywords(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendUpper(&out, s);
  return out;
}

}  // namespace kelvra::db
