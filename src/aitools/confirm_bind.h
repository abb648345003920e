#pragma once

// The digest that binds a user's confirmation of a write to exactly one
// statement on one saved connection and database: computed when a write is
// held for confirmation and checked before the confirmed write runs. Any
// change of connection, database or statement words breaks it; changes of
// spacing do not.

#include <string>
#include <string_view>

#include "core/status.h"

namespace kelvra::aitools {

// SHA-256, as 64 lower-case hexadecimal digits, of the trimmed connection id,
// a line feed, and the statement with every white-space run collapsed to one
// blank and its ends trimmed.
std::string ConfirmBindHash(std::string_view connection_id, std::string_view statement);

// ConfirmBindHash of the connection id and the trimmed database, a line feed
// and the statement (the line feed collapses like any white space). With an
// empty database it equals ConfirmBindHash(connection_id, statement).
std::string ConfirmAgentBindHash(std::string_view connection_id, std::string_view database,
                                 std::string_view statement);

// OK when `bind`, trimmed, is non-empty and equals ConfirmAgentBindHash of the
// three inputs ignoring letter case; otherwise "confirmBind mismatch:
// statement, connection or database changed; re-confirm required".
Status VerifyAgentBind(std::string_view connection_id, std::string_view database, std::string_view statement,
                       std::string_view bind);

}  // namespace kelvra::aitools
