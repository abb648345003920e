#pragma once

// Masking of secrets in stored conversations.

#include <string>
#include <string_view>
#include <vector>

#include "ai/provider.h"

namespace kelvra::ai {

// The text with, in this order: PEM private-key blocks replaced by
// "[REDACTED_PRIVATE_KEY]"; the password of mysql, postgres, postgresql,
// mongodb and redis URLs by "[REDACTED]"; Bearer tokens by "[REDACTED]"; keys
// of the "sk-" form by "sk-[REDACTED]"; the value after password, passwd or pwd
// and "=" or ":" by "=[REDACTED]".
std::string RedactSensitive(std::string_view text);

// A copy whose message contents are masked (tool-call arguments are kept).
std::vector<Message> RedactMessages(const std::vector<Message>& messages);

}  // namespace kelvra::ai
