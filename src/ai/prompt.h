#pragma once

// The one-shot actions' prompts: the instruction of each action, the two
// messages sent to the provider, and the SQL taken from an answer.

#include <string>
#include <string_view>
#include <vector>

#include "ai/provider.h"

namespace kelvra::ai {

// The instruction of an action (lower-cased first; unknown or empty actions
// get the general one). `driver` is the driver text ("mysql" when empty).
std::string actionInstruction(std::string_view action, std::string_view driver);

// Exactly two messages: the system text (role, action, database, schema cut
// to 4000 bytes) and the user text (prompt, SQL, error; "你好" when all are
// empty).
std::vector<Message> BuildMessages(const ChatReq& req);

// The trimmed body of the first fenced block tagged sql; empty without one.
std::string extractSQL(std::string_view text);

}  // namespace kelvra::ai
