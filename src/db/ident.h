#pragma once

// Identifier quoting and SQL literals in a family's style (db/family.h), for
// INSERT output, table exports, table DDL and dumps.

#include <string>
#include <string_view>

#include "core/format.h"
#include "core/value.h"
#include "db/family.h"

namespace kelvra::db {

// One identifier quoted as `quoting` says, inner quote characters doubled
// (the family's FamilySettings::quoting: backticks for the MySQL family,
// square brackets for SQL Server, none for Oracle, double quotes otherwise).
std::string quoteIdentFor(IdentQuoting quoting, std::string_view ident);

// A table name quoted part by part at every "." (kNone: unchanged).
std::string quoteTableNameFor(IdentQuoting quoting, std::string_view table);

// The SQL literal of a normalised value for INSERT output in `style`:
// NULL; booleans 1/0 (TRUE/FALSE for the PostgreSQL family, whose boolean
// columns refuse integers); numbers in their default text form; text in single
// quotes with inner quotes doubled. For the MySQL family, whose string literals
// treat the backslash as an escape character, backslashes are doubled and NUL,
// carriage return and Ctrl-Z are written \0, \r and \Z, so that the statement
// loads back the same text through the mysql client.
std::string sqlLiteral(const Value& v, LiteralStyle style);

// Appending forms of the above, for the streaming encoders.
void appendQuotedIdent(std::string* out, IdentQuoting quoting, std::string_view ident);
void appendQuotedTableName(std::string* out, IdentQuoting quoting, std::string_view table);

void appendStringLiteral(std::string* out, LiteralStyle style, std::string_view s);
void appendBoolLiteral(std::string* out, LiteralStyle style, bool b);
// The bytes of a binary column: a hex blob literal X'..' for the MySQL family
// and SQLite; '\x..'::bytea for the PostgreSQL family; 0x.. for SQL Server;
// HEXTORAW('..') for Oracle; elsewhere the quoted "\x" and hex text. Never as text, even when the bytes are valid UTF-8, so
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
