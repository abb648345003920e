#pragma once

// Lexical helpers over SQL text, the same for every dialect. They work on
// bytes and look only for ASCII characters, so multi-byte UTF-8 passes through
// untouched; trimming removes every Unicode white-space character.

#include <string>
#include <string_view>
#include <vector>

namespace kelvra::db {

// Cuts a script into statements at semicolons outside quoted strings and
// comments. Each statement is trimmed and kept without its semicolon; empty
// ones are dropped; comments stay with the statement they sit in.
std::vector<std::string> SplitStatements(std::string_view sql);

// The text without comments ("--", "#", "/* */"; the body of "/*! */" is
// kept) and with every quoted literal and identifier emptied ('' "" ``), so
// that keyword tests see only the statement's own words.
std::string StripComments(std::string_view sql);

// The text without leading white space and leading "--" and "/* */" comments.
std::string stripSQLLead(std::string_view sql);

}  // namespace kelvra::db
