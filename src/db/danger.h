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
// first occurrence; empty when the text is harmless. The rules are the same
// for every driver.
std::vector<std::string> CheckDangerousSQL(std::string_view driver, std::string_view sql);

// The statement with white space runs collapsed to one blank and trimmed,
// cut to `max_bytes` bytes followed by "…" when longer.
std::string truncateSQL(std::string_view sql, size_t max_bytes);

// The answer that asks for confirmation of `findings`; nothing has run.
ExecResult needConfirm(std::chrono::steady_clock::time_point start, const std::vector<std::string>& findings);

}  // namespace kelvra::db
