#include "aitools/readonly.h"

#include <algorithm>
#include <array>
#include <vector>

#include "core/format.h"
#include "core/strings.h"
#include "db/danger.h"
#include "db/sqllex.h"
#include "db/sqlparse.h"
#include "redis/command.h"

namespace kelvra::aitools {
namespace {

constexpr std::array<std::string_view, 6> kReadVerbs = {"SELECT", "SHOW", "DESC", "DESCRIBE", "EXPLAIN", "PRAGMA"};

// The words the text rules look for, each with one blank on either side.
constexpr std::array<std::string_view, 14> kTextWriteVerbs = {
    " INSERT ", " UPDATE ", " DELETE ", " DROP ",  " ALTER ", " CREATE ", " TRUNCATE ",
    " REPLACE ", " MERGE ", " GRANT ",  " REVOKE ", " CALL ",  " EXEC ",   " EXECUTE "};

// Words that make a statement write wherever they stand in it: the
// data-changing statements a WITH or an EXPLAIN ANALYZE may carry, SELECT ...
// FOR UPDATE, schema changes, calls, and the statements that copy, attach or
// rewrite database files.
constexpr std::array<std::string_view, 18> kWriteWords = {
    "INSERT", "UPDATE",   "DELETE", "MERGE",  "REPLACE", "DROP",    "ALTER",  "CREATE", "TRUNCATE",
    "GRANT",  "REVOKE",   "CALL",   "EXEC",   "EXECUTE", "COPY",    "ATTACH", "DETACH", "VACUUM"};

// Functions that read or write the server's files, change its settings, or
// run statements on other sessions, outside any transaction of ours.
constexpr std::array<std::string_view, 28> kOutsideFunctions = {
    // PostgreSQL
    "PG_READ_FILE", "PG_READ_BINARY_FILE", "PG_LS_DIR", "PG_STAT_FILE", "PG_LS_LOGDIR", "PG_LS_WALDIR",
    "PG_LS_TMPDIR", "PG_LS_ARCHIVE_STATUSDIR", "PG_FILE_WRITE", "PG_FILE_RENAME", "PG_FILE_UNLINK",
    "PG_FILE_SYNC", "PG_LOGDIR_LS", "LO_IMPORT", "LO_EXPORT", "SET_CONFIG", "PG_RELOAD_CONF",
    "PG_ROTATE_LOGFILE", "PG_TERMINATE_BACKEND", "PG_CANCEL_BACKEND", "DBLINK", "DBLINK_EXEC",
    "DBLINK_SEND_QUERY",
    // MySQL family
    "LOAD_FILE",
    // SQLite
    "LOAD_EXTENSION",
    // SQL Server
    "OPENROWSET", "OPENDATASOURCE", "OPENQUERY"};

// PostgreSQL functions whose effect no rollback undoes: replication slots
// (created, dropped, advanced or consumed), statistics resets, WAL switches,
// restore points and backups, non-transactional WAL messages, promotion and
// replay control.
constexpr std::array<std::string_view, 3> kOutsideFunctionPrefixes = {"PG_STAT_RESET", "PG_LOGICAL_",
                                                                      "PG_WAL_REPLAY_"};
constexpr std::array<std::string_view, 14> kOutsideStateFunctions = {
    "PG_CREATE_PHYSICAL_REPLICATION_SLOT", "PG_CREATE_LOGICAL_REPLICATION_SLOT", "PG_DROP_REPLICATION_SLOT",
    "PG_COPY_PHYSICAL_REPLICATION_SLOT",   "PG_COPY_LOGICAL_REPLICATION_SLOT",   "PG_REPLICATION_SLOT_ADVANCE",
    "PG_SWITCH_WAL",                       "PG_CREATE_RESTORE_POINT",            "PG_PROMOTE",
    "PG_LOG_BACKEND_MEMORY_CONTEXTS",      "PG_BACKUP_START",                    "PG_BACKUP_STOP",
    "PG_START_BACKUP",                     "PG_STOP_BACKUP"};

// PRAGMAs that only report: without an argument, and (the first group) with
// the name of what they report on.
constexpr std::array<std::string_view, 10> kPragmasWithArgument = {
    "TABLE_INFO", "TABLE_XINFO", "TABLE_LIST",        "INDEX_INFO",      "INDEX_LIST",
    "INDEX_XINFO", "FOREIGN_KEY_LIST", "FOREIGN_KEY_CHECK", "INTEGRITY_CHECK", "QUICK_CHECK"};
constexpr std::array<std::string_view, 38> kPragmasReading = {
    "APPLICATION_ID", "AUTO_VACUUM",    "AUTOMATIC_INDEX",  "BUSY_TIMEOUT",     "CACHE_SIZE",
    "CACHE_SPILL",    "CELL_SIZE_CHECK", "COLLATION_LIST",  "COMPILE_OPTIONS",  "DATA_VERSION",
    "DATABASE_LIST",  "ENCODING",       "FOREIGN_KEYS",     "FREELIST_COUNT",   "FULLFSYNC",
    "FUNCTION_LIST",  "HARD_HEAP_LIMIT", "JOURNAL_MODE",    "JOURNAL_SIZE_LIMIT", "LEGACY_ALTER_TABLE",
    "LOCKING_MODE",   "MAX_PAGE_COUNT", "MMAP_SIZE",        "MODULE_LIST",      "PAGE_COUNT",
    "PAGE_SIZE",      "PRAGMA_LIST",    "QUERY_ONLY",       "READ_UNCOMMITTED", "RECURSIVE_TRIGGERS",
    "SECURE_DELETE",  "SOFT_HEAP_LIMIT", "SYNCHRONOUS",     "TEMP_STORE",       "THREADS",
    "TRUSTED_SCHEMA", "USER_VERSION",   "WAL_AUTOCHECKPOINT"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool reachesOutside(std::string_view name) {
  for (std::string_view prefix : kOutsideFunctionPrefixes) {
    if (name.substr(0, prefix.size()) == prefix) return true;
  }
  return contains(kOutsideFunctions, name) || contains(kOutsideStateFunctions, name);
}

// The leading run of letters and underscores.
std::string_view firstWord(std::string_view upper) {
  size_t i = 0;
  while (i < upper.size() && ((upper[i] >= 'A' && upper[i] <= 'Z') || upper[i] == '_')) i++;
  return upper.substr(0, i);
}

bool hasTextWriteVerb(std::string_view upper) {
  std::string padded = " " + std::string(upper) + " ";
  for (std::string_view verb : kTextWriteVerbs) {
    if (Contains(padded, verb)) return true;
  }
  return false;
}

std::string notReadOnlyStart(std::string_view word) {
  return Fmt("not a read-only statement (starts with %s); P0 MCP is read-only", {word});
}

std::string dangerReason(const std::vector<std::string>& hits) {
  return "dangerous sql blocked: " + Join(hits, "; ");
}

// The text rules: the first word after the leading comments, the write verbs
// of a WITH between single blanks, and the dangerous-statement guard.
ReadOnlyVerdict textRules(std::string_view sql) {
  std::string upper = ToUpperASCII(TrimSpace(db::stripSQLLead(sql)));
  if (upper.empty()) return {false, "empty sql"};
  std::string_view word = firstWord(upper);
  if (word == "WITH") {
    if (hasTextWriteVerb(upper)) return {false, "WITH statement contains write verb (P0 read-only)"};
    if (!Contains(upper, "SELECT")) return {false, "WITH without SELECT is not allowed in read-only mode"};
  } else if (!contains(kReadVerbs, word)) {
    return {false, notReadOnlyStart(word)};
  }
  std::vector<std::string> hits = db::checkDangerousNeutral(sql);
  if (!hits.empty()) return {false, dangerReason(hits)};
  return {true, ""};
}

// ---- the server's reading ----------------------------------------------------

struct Word {
  std::string text;  // upper-cased
  char next;         // the first character of the token after it; '\0' at the end
  bool qualified;    // a name part: a "." stands right before or after it
};

// The words the server parses in one statement, outside comments, literals
// and quoted names.
std::vector<Word> wordsOf(const db::SqlStatement& st) {
  std::vector<Word> out;
  const auto& t = st.tokens;
  for (size_t i = 0; i < t.size(); i++) {
    if (t[i].kind != db::SqlToken::Kind::kWord) continue;
    char next = i + 1 < t.size() && !t[i + 1].text.empty() ? t[i + 1].text[0] : '\0';
    bool qualified = next == '.' || (i > 0 && t[i - 1].IsPunct('.'));
    out.push_back({db::UpperForKeywords(t[i].text), next, qualified});
  }
  return out;
}

// A quoted name without its quotes (doubled quotes inside made single),
// upper-cased.
std::string unquotedUpper(std::string_view quoted) {
  if (quoted.size() < 2) return {};
  const char close = quoted.back();
  std::string out;
  for (size_t i = 1; i + 1 < quoted.size(); i++) {
    out += quoted[i];
    if (quoted[i] == close && i + 2 < quoted.size() && quoted[i + 1] == close) i++;
  }
  return db::UpperForKeywords(out);
}

// The function calls of a statement that reach outside its transaction. A
// function is found by its own name whether it is qualified by a schema
// (pg_catalog.pg_read_file) or written as a quoted name ("pg_read_file"); a
// name written with Unicode escapes (U&"...") cannot be told and is refused.
std::string checkCalls(const db::SqlStatement& st) {
  const auto& t = st.tokens;
  for (size_t i = 0; i < t.size(); i++) {
    const db::SqlToken& tok = t[i];
    if (tok.kind == db::SqlToken::Kind::kQuotedName && i >= 2 && t[i - 1].IsPunct('&') && t[i - 2].IsWord("U") &&
        t[i - 2].text.data() + 1 == t[i - 1].text.data() && t[i - 1].text.data() + 1 == tok.text.data()) {
      return "names written with Unicode escapes (U&\"...\") are not accepted in read-only mode";
    }
    if (i + 1 >= t.size() || !t[i + 1].IsPunct('(')) continue;
    std::string name;
    if (tok.kind == db::SqlToken::Kind::kWord) {
      name = db::UpperForKeywords(tok.text);
    } else if (tok.kind == db::SqlToken::Kind::kQuotedName) {
      name = unquotedUpper(tok.text);
    } else {
      continue;
    }
    if (reachesOutside(name)) {
      return Fmt("%s reaches the server's files, settings or other sessions; not read-only", {name});
    }
  }
  return {};
}

std::string pragmaReason(std::string_view name) {
  return Fmt("PRAGMA %s may change the database or its settings; not read-only", {name});
}

// A PRAGMA reads only when it names a reporting pragma and sets no value.
std::string checkPragma(const std::vector<Word>& words, std::string_view code) {
  size_t name = 1;
  if (words.size() > 2 && words[1].next == '.') name = 2;  // schema.pragma
  if (words.size() <= name) return pragmaReason("");
  std::string_view pragma = words[name].text;
  if (Contains(code, "=")) return pragmaReason(pragma);
  bool argument = words[name].next == '(' || words.size() > name + 1;
  if (argument ? !contains(kPragmasWithArgument, pragma)
               : !contains(kPragmasWithArgument, pragma) && !contains(kPragmasReading, pragma)) {
    return pragmaReason(pragma);
  }
  return {};
}

// One reading of the text, as one of the family's servers may give it.
ReadOnlyVerdict checkReading(const db::SqlReading& reading) {
  const std::vector<db::SqlStatement>& stmts = reading.statements();
  if (stmts.empty()) return {false, "empty sql"};
  if (stmts.size() > 1) {
    return {false, Fmt("multiple statements are not allowed in read-only mode (the server would run %d); "
                       "send one statement per call",
                       {stmts.size()})};
  }
  const db::SqlStatement& st = stmts[0];
  std::string_view first = firstWord(st.code);
  if (first != "WITH" && !contains(kReadVerbs, first)) return {false, notReadOnlyStart(first)};
  if (first == "WITH" && !Contains(st.code, "SELECT")) {
    return {false, "WITH without SELECT is not allowed in read-only mode"};
  }
  std::vector<Word> words = wordsOf(st);
  for (size_t i = 0; i < words.size(); i++) {
    const Word& w = words[i];
    if (w.qualified) continue;
    // SHOW CREATE TABLE and its kind only print a definition.
    if (first == "SHOW" && i == 1 && w.text == "CREATE") continue;
    // INSERT() and REPLACE() are string functions of the MySQL family.
    bool function_call = w.next == '(' && (w.text == "INSERT" || w.text == "REPLACE");
    if (contains(kWriteWords, w.text) && !function_call) {
      if (first == "WITH") return {false, "WITH statement contains write verb (P0 read-only)"};
      return {false, Fmt("statement contains the write verb %s; not read-only", {w.text})};
    }
    if (w.text == "INTO") return {false, "SELECT ... INTO writes a table, a variable or a file; not read-only"};
    if (w.text == "LOAD" && i + 1 < words.size() && (words[i + 1].text == "DATA" || words[i + 1].text == "XML")) {
      return {false, "LOAD DATA reads files into tables; not read-only"};
    }
  }
  if (std::string why = checkCalls(st); !why.empty()) return {false, why};
  if (first == "PRAGMA") {
    if (std::string why = checkPragma(words, st.code); !why.empty()) return {false, why};
  }
  return {true, ""};
}

// The text as the family's servers read it, in every way their settings
// allow (every family's way for a driver of none): each reading must hold
// one read-only statement, and the guard must find nothing in any of them.
ReadOnlyVerdict serverRules(std::string_view driver, std::string_view sql) {
  for (const db::SqlReading& reading : db::ReadSQLEveryWay(db::SqlDialectOf(driver), sql)) {
    if (ReadOnlyVerdict v = checkReading(reading); !v.ReadOnly) return v;
  }
  std::vector<std::string> hits = db::CheckDangerousSQL(driver, sql);
  if (!hits.empty()) return {false, dangerReason(hits)};
  return {true, ""};
}

// ---- Redis -------------------------------------------------------------------

constexpr std::array<std::string_view, 4> kRedisDenied = {"FLUSHALL", "FLUSHDB", "KEYS", "CONFIG"};
constexpr std::array<std::string_view, 28> kRedisAllowed = {
    "PING",  "GET",      "MGET",  "TYPE",   "TTL",   "PTTL",   "EXISTS",    "SCAN",    "HGET",   "HGETALL",
    "HLEN",  "HKEYS",    "HVALS", "LRANGE", "LLEN",  "LINDEX", "SMEMBERS",  "SCARD",   "SISMEMBER", "ZRANGE",
    "ZCARD", "ZSCORE",   "ZRANK", "STRLEN", "DBSIZE", "INFO",  "OBJECT",    "MEMORY"};

}  // namespace

ReadOnlyVerdict IsReadOnlySQL(std::string_view driver, std::string_view sql) {
  // The text rules decide first, with their own reasons; what they let
  // through must also pass as the server will read it.
  ReadOnlyVerdict v = textRules(sql);
  if (!v.ReadOnly) return v;
  return serverRules(driver, sql);
}

bool IsDeniedRedisVerb(std::string_view verb) { return contains(kRedisDenied, verb); }

RedisVerdict CheckRedisReadOnly(std::string_view command_line) {
  // The words as the console will split them, so a quoted or escaped verb is
  // judged as the command it runs.
  std::vector<std::string> words = redis::splitRedisCmd(TrimSpace(command_line));
  if (words.empty()) return {"", Status::InvalidArgument("empty redis command")};
  std::string verb = ToUpperASCII(words[0]);
  if (IsDeniedRedisVerb(verb)) {
    return {verb, Status::PermissionDenied(Fmt("redis command denied in P0 read-only: %s", {verb}))};
  }
  if (contains(kRedisAllowed, verb)) return {verb, Status()};
  return {verb, Status::PermissionDenied(Fmt("redis command not allowed in P0 read-only: %s (writes require P1)", {verb}))};
}

}  // namespace kelvra::aitools
