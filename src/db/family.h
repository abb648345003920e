#pragma once

// What the shared code needs to know of a SQL family, as data: how it quotes
// names and writes values, which database its catalog lists from, its default
// port, how its grid plans are asked for, how it reads a dotted table name.
// Each family's driver file holds its settings (SqlDriver::settings); stores
// outside the SQL families answer StandardSettings with their own port.

#include <cstdint>
#include <string_view>

namespace kelvra::db {

// How an identifier is quoted: "name", `name`, [name] (inner quote characters
// doubled), or not at all.
enum class IdentQuoting : uint8_t { kDouble, kBacktick, kBracket, kNone };

// How values are written as literals in INSERT output (db/ident.h).
enum class LiteralStyle : uint8_t { kStandard, kMySQL, kPostgres, kSQLite };

// How a dotted table name ("a.b") is read where the name alone names a table
// (a dump of one table).
enum class DottedTable : uint8_t {
  kDatabaseAndTable,   // table b of database a, whatever the request's database
  kSchemaInName,       // a schema, kept as part of the table's name
  kDatabaseWhenBlank,  // a names the database only when the request names none
};

struct FamilySettings {
  IdentQuoting quoting = IdentQuoting::kDouble;
  LiteralStyle literals = LiteralStyle::kStandard;
  // The database the database list is read through: none at all
  // (`list_databases_bare`), else the request's, or `list_databases_from`
  // when the request names none ("" keeps an empty one).
  bool list_databases_bare = false;
  std::string_view list_databases_from;
  // The port a tunnel reaches when the request names none.
  int64_t default_port = 0;
  // A grid plan is the rows of this text followed by the statement
  // (families whose plan is not a grid override SqlDriver::Explain).
  std::string_view plan_prefix = "EXPLAIN ";
  DottedTable dotted_table = DottedTable::kDatabaseWhenBlank;
  // The stored database is the connection itself (a database file): a
  // session keeps it whatever a request names, and has one pool.
  bool session_keeps_database = false;
};

// Double quotes, standard literals, no default port: drivers of no known
// family and the stores outside the SQL families.
const FamilySettings& StandardSettings();

// The standard settings with a default port (a store outside the SQL families).
constexpr FamilySettings StandardSettingsWithPort(int64_t port) {
  FamilySettings s;
  s.default_port = port;
  return s;
}

}  // namespace kelvra::db
