/*
 * Turns identifiers and values into SQL text that differs by family. Callers pass an IdentQuoting
 * or LiteralStyle. The append functions add to the caller's buffer without clearing it, and the
 * string-returning ones start an empty buffer and delegate to them. Names pass through
 * appendIdent, either whole or split at dots. sqlLiteral picks a writer from the value's kind,
 * while binary and date-time text has writers of its own that callers must choose themselves.
 */
#include "db/ident.h"

#include <charconv>
#include <cstring>


namespace kelvra::db {

namespace {

// Only the closing character is doubled, since it alone could end the identifier early: with
// brackets, a]b becomes [a]]b], while an inner [ stays single.
void appendWrapped(std::string* out, std::string_view s, char open, char close) {
  out->push_back(open);
  for (char c : s) {
    out->push_back(c);
    if (c == close) out->push_back(c);
  }
  out->push_back(close);
}

void appendIdent(std::string* out, IdentQuoting q, std::string_view ident) {
  switch (q) {
    case IdentQuoting::kBacktick:
      appendWrapped(out, ident, '`', '`');
      break;
    case IdentQuoting::kBracket:
      appendWrapped(out, ident, '[', ']');
      break;
    case IdentQuoting::kNone:
      out->append(ident);
      break;
    case IdentQuoting::kDouble:
      appendWrapped(out, ident, '"', '"');
      break;
  }
}

}  // namespace

void appendQuotedIdent(std::string* out, IdentQuoting quoting, std::string_view ident) {
  appendIdent(out, quoting, ident);
}

std::string quoteIdentFor(IdentQuoting quoting, std::string_view ident) {
  std::string out;
  appendQuotedIdent(&out, quoting, ident);
  return out;
}

// Each dot separates two parts, so a name that itself contains a dot must go through
// appendQuotedIdent instead. Empty parts are kept: a..b in double quotes gives "a"."""."b" with an
// empty quoted middle, and an empty table name gives one empty quoted identifier.
void appendQuotedTableName(std::string* out, IdentQuoting quoting, std::string_view table) {
  if (quoting == IdentQuoting::kNone) {
    out->append(table);
    return;
  }
  size_t start = 0;
  while (true) {
    size_t dot = table.find('.', start);
    appendIdent(out, quoting,
                table.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    out->push_back('.');
    start = dot + 1;
  }
}

std::string quoteTableNameFor(IdentQuoting quoting, std::string_view table) {
  std::string out;
  appendQuotedTableName(&out, quoting, table);
  return out;
}

void appendStringLiteral(std::string* out, LiteralStyle style, std::string_view s) {
  out->push_back('\'');
  if (style == LiteralStyle::kMySQL) {
    for (char c : s) {
      switch (c) {
        case '\'':
          out->append("''");
          break;
        case '\\':
          out->append("\\\\");
          break;
        case '\0':
          out->append("\\0");
          break;
        // The mysql client drops a carriage return before a line feed as it
        // reads a script, and takes Ctrl-Z for the end of input on some systems.
        case '\r':
          out->append("\\r");
          break;
        case '\x1a':
          out->append("\\Z");
          break;
        default:
          out->push_back(c);
      }
    }
  } else {
    // Copies runs up to and including each quote, then adds the second one. For O'Brien, q is 1:
    // O' is copied, another quote follows, and the search resumes at 2. When the text ends in a
    // quote, start equals the size and the last run is empty.
    size_t start = 0;
    while (true) {
      size_t q = s.find('\'', start);
      if (q == std::string_view::npos) {
        out->append(s.substr(start));
        break;
      }
      out->append(s.substr(start, q - start + 1));
      out->push_back('\'');
      start = q + 1;
    }
  }
  out->push_back('\'');
}

void appendBoolLiteral(std::string* out, LiteralStyle style, bool b) {
  if (style == LiteralStyle::kPostgres) {
    out->append(b ? "TRUE" : "FALSE");
  } else {
    out->push_back(b ? '1' : '0');
  }
}

void appendBytesLiteral(std::string* out, LiteralStyle style, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto hex = [&] {
    // The bytes must be read as unsigned: a negative char would index outside kHex. Byte 0xAF
    // gives indexes 10 and 15, hence "af".
    for (unsigned char c : bytes) {
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 15]);
    }
  };
  switch (style) {
    case LiteralStyle::kMySQL:
    case LiteralStyle::kSQLite:
      out->append("X'");
      hex();
      out->push_back('\'');
      return;
    case LiteralStyle::kSQLServer:
      out->append("0x");
      hex();
      return;
    case LiteralStyle::kOracle:
      out->append("HEXTORAW('");
      hex();
      out->append("')");
      return;
    case LiteralStyle::kPostgres:
    case LiteralStyle::kStandard:
      break;
  }
  out->append("'\\x");
  hex();
  out->push_back('\'');
  // Typed, so that the hex text is never taken for a string.
  if (style == LiteralStyle::kPostgres) out->append("::bytea");
}

void appendTimeLiteral(std::string* out, LiteralStyle style, std::string_view t) {
  if (style != LiteralStyle::kMySQL) {
    appendStringLiteral(out, style, t);
    return;
  }
  size_t sep = t.find('T');
  if (sep == std::string_view::npos) {
    appendStringLiteral(out, style, t);
    return;
  }
  // The zone suffix starts at the "Z", "+" or "-" after the time part.
  size_t end = t.size();
  if (end > sep && t.back() == 'Z') {
    end--;
  } else {
    // Searching from the T skips the hyphens of the date. In 2024-01-02T03:04:05+08:00, sep is 10
    // and end becomes 19, so the 8 characters from 11 are the time. The offset is dropped, not
    // applied to the hour.
    size_t z = t.find_first_of("+-", sep);
    if (z != std::string_view::npos) end = z;
  }
  out->push_back('\'');
  out->append(t.substr(0, sep));
  out->push_back(' ');
  out->append(t.substr(sep + 1, end - sep - 1));
  out->push_back('\'');
}

void appendIntText(std::string* out, int64_t i) {
  // The longest results, the smallest int64_t with its sign and the largest uint64_t, take 20
  // characters, so to_chars can't run out of room. It writes no terminating NUL, so the length
  // comes from r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out->append(buf, r.ptr);
}

void appendUintText(std::string* out, uint64_t u) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out->append(buf, r.ptr);
}

// Strings are quoted even when they look like numbers, so "42" stays text. Style affects only
// booleans and strings here.
std::string sqlLiteral(const Value& v, LiteralStyle style) {
  std::string out;
  switch (v.kind()) {
    case Value::Kind::kNull:
      out = "NULL";
      break;
    case Value::Kind::kBool:
      appendBoolLiteral(&out, style, v.as_bool());
      break;
    case Value::Kind::kInt:
      appendIntText(&out, v.as_int());
      break;
    case Value::Kind::kUint:
      appendUintText(&out, v.as_uint());
      break;
    case Value::Kind::kDouble:
      AppendFloatText(&out, v.as_double());
      break;
    case Value::Kind::kString:
      appendStringLiteral(&out, style, v.as_string());
      break;
    case Value::Kind::kArray:
    case Value::Kind::kObject:
      // Not produced by normalisation; written as quoted JSON-ish text would
      // mislead, so such values load as NULL.
      out = "NULL";
      break;
  }
  return out;
}

}  // namespace kelvra::db
