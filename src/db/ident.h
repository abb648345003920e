#pragma once

// Identifier quoting and SQL literals per driver family, for INSERT output,
// table exports, table DDL and dumps.

#include <string>
#include <string_view>

#include "core/format.h"
#include "core/value.h"

namespace kelvra::db {

// One identifier quoted for the driver: backticks for the MySQL family, square
// brackets for SQL Server, unchanged for Oracle, double quotes otherwise (the
// PostgreSQL family, SQLite, unknown drivers). Inner quote characters doubled.
std::string quoteIdentFor(std::string_view driver, std::string_view ident);

// A table name quoted part by part at every "." (Oracle: unchanged).
std::string quoteTableNameFor(std::string_view driver, std::string_view table);

// The SQL literal of a normalised value for the driver's INSERT output:
// NULL; booleans 1/0 (TRUE/FALSE for the PostgreSQL family, whose boolean
// columns refuse integers); numbers in their default text form; text in single
// quotes with inner quotes doubled. For the MySQL family, whose string literals
// treat the backslash as an escape character, backslashes are doubled and NUL,
// carriage return and Ctrl-Z are written \0, \r and \Z, so that the statement
// loads back the same text through the mysql client.
std::string sqlLiteral(const Value& v, std::string_view driver);

// Appending forms of the above, for the streaming encoders.
void appendQuotedIdent(std::string* out, std::string_view driver, std::string_view ident);
void appendQuotedTableName(std::string* out, std::string_view driver, std::string_view table);

// The literal style of a driver, resolved once per export.
enum class LiteralStyle : uint8_t { kStandard, kMySQL, kPostgres, kSQLite };
LiteralStyle literalStyleFor(std::string_view driver);
void appendStringLiteral(std::string* out, LiteralStyle style, std::string_view s);
void appendBoolLiteral(std::string* out, LiteralStyle style, bool b);
// The bytes of a binary column: a hex blob literal X'..' for the MySQL family
// and SQLite; '\x..'::bytea for the PostgreSQL family; elsewhere the quoted
// "\x" and hex text. Never as text, even when the bytes are valid UTF-8, so
// that every byte loads back as it was.
void appendBytesLiteral(std::string* out, LiteralStyle style, std::string_view bytes);
// A date-time given as its RFC 3339 text: for the MySQL family, which refuses
// the "T" and the zone suffix in date and time literals, as
// 'YYYY-MM-DD HH:MM:SS[.fraction]' in the zone it was delivered in (the
// wall-clock time the server stores); elsewhere the quoted RFC 3339 text.
void appendTimeLiteral(std::string* out, LiteralStyle style, std::string_view rfc3339);

// Integers in decimal.
void appendIntText(std::string* out, int64_t i);
void appendUintText(std::string* out, uint64_t u);

}  // namespace kelvra::db
