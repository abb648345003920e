#pragma once

// The dangerous-statement guard: statements that destroy data or schema,
// change privileges, reach the server's file system or run operating-system
// commands are found before anything runs, so the user can confirm them.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "db/types.h"

namespace kelvra::db {

// The findings for `sql`, one "<label>: <excerpt>" per kind of danger, at its
// first occurrence; empty when the text is harmless.
//
// The text is read twice over. First dialect-neutrally: statements cut by
// SplitStatements, each normalised by StripComments. Then as the driver's
// server reads it, in every way its settings allow (see ReadSQLEveryWay; a
// driver of no known family: as each family's server does), where a
// statement also asks when one of its DELETEs or UPDATEs has no WHERE of its
// own, when it runs a procedure or dynamic SQL (EXEC, EXECUTE, CALL inside a
// block or behind EXPLAIN), when it is an anonymous code block (DO, BEGIN,
// DECLARE, BEGIN NOT ATOMIC; label: its first word) or uses an optional-word
// form of a rule (REPLACE without INTO, CREATE OR REPLACE USER, LOAD XML).
// The findings of the neutral reading come first, exactly as it gives them;
// the readings can only add findings, never remove one.
std::vector<std::string> CheckDangerousSQL(std::string_view driver, std::string_view sql);

// The findings of the dialect-neutral reading alone.
std::vector<std::string> checkDangerousNeutral(std::string_view sql);

// The statement with white space runs collapsed to one blank and trimmed,
// cut to `max_bytes` bytes followed by "…" when longer.
std::string truncateSQL(std::string_view sql, size_t max_bytes);

// The answer that asks for confirmation of `findings`; nothing has run.
ExecResult needConfirm(std::chrono::steady_clock::time_point start, const std::vector<std::string>& findings);

}  // namespace kelvra::db
