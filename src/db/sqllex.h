#pragma once

// How the server of each SQL family reads a text: where its comments, string
// literals, quoted names, executable comments and statements begin and end.
// One table row per family (SQLite, the MySQL family, the PostgreSQL family,
// SQL Server, Oracle); stores of no known family are read every way.
//
// The readings answer what the server will run: how many statements, the
// first word of each, and every token outside comments and literals (so a
// check can look for words such as INTO OUTFILE or SET, or for a word used as
// a function name). Callers that must not be fooled ask for every reading the
// family's servers may give (ReadSQLEveryWay): session settings such as
// MySQL's NO_BACKSLASH_ESCAPES and ANSI_QUOTES, PostgreSQL's
// standard_conforming_strings or a multi-byte client character set, and the
// server version that decides a MySQL version-conditional comment, change
// where a literal ends.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra::db {

enum class SqlDialect : uint8_t { kSQLite, kMySQL, kPostgres, kMSSQL, kOracle, kUnknown };

// The dialect of a driver name as sent (trimmed, any case): the family's,
// kUnknown for every store outside the five SQL families.
SqlDialect SqlDialectOf(std::string_view driver);

struct SqlToken {
  enum class Kind : uint8_t {
    kWord,        // keyword or unquoted name
    kQuotedName,  // "name", `name`, [name]
    kString,      // any string literal, with its prefix (N'', E'', q'[]', $$..$$, X'')
    kNumber,
    kVariable,    // SQLite's $name, :name, @name, #name
    kPunct,       // one byte of anything else: ( ) , ; . * and operator characters
  };
  Kind kind = Kind::kPunct;
  // MySQL family: from a version-conditional comment (/*!NNNNN */, /*M! */),
  // which a server of another version or make skips.
  bool conditional = false;
  std::string_view text;  // as written, a view into the text read

  // A word equal to `upper` (ASCII upper case) in any letter case.
  bool IsWord(std::string_view upper) const;
  bool IsPunct(char c) const { return kind == Kind::kPunct && text.size() == 1 && text[0] == c; }
};

// One statement the server runs.
struct SqlStatement {
  // As written, comments and letter case kept, trimmed, without the ";" that
  // ends it: a view into the text read.
  std::string_view text;
  // What the server parses, in order; never empty (a piece of comments only
  // is no statement).
  std::span<const SqlToken> tokens;
  // The statement as keyword rules read it: comments replaced by one blank,
  // executable comments by their content, every literal by '' (its prefix
  // kept: N'', E'') and every quoted name by "" or ``, the rest as written,
  // upper-cased by UpperForKeywords and trimmed.
  std::string_view code;

  // The first token as written when it is a word, else empty.
  std::string_view FirstWord() const;
};

// The statements of one reading of a text. The views point into the text read
// (which must outlive the reading) and into the reading itself; moving a
// reading keeps them valid.
class SqlReading {
 public:
  SqlReading();
  SqlReading(SqlReading&&) noexcept;
  SqlReading& operator=(SqlReading&&) noexcept;
  ~SqlReading();

  SqlDialect dialect() const;
  const std::vector<SqlStatement>& statements() const;

 private:
  friend class SqlLexer;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The family's usual reading (server defaults). kUnknown: standard SQL ('…'
// with doubled quotes, "…" names, -- and /* */ comments).
SqlReading ReadSQL(SqlDialect dialect, std::string_view sql);

// Every reading a server of the family may give the text, the usual one first;
// a reading is added only where a setting changes the outcome (for instance a
// backslash before a quote inside a literal). kUnknown: every family's
// readings.
std::vector<SqlReading> ReadSQLEveryWay(SqlDialect dialect, std::string_view sql);

// Upper case as keyword tests need it: ASCII letters, and the two non-ASCII
// letters whose upper case is ASCII (dotless i to I, long s to S).
std::string UpperForKeywords(std::string_view s);

}  // namespace kelvra::db
