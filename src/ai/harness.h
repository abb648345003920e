#pragma once

// The agent's budgets and the bookkeeping of its conversation: the round
// budget, the token estimate and trimming, the pairing of tool results with
// their calls, the fingerprint that spots repeated calls, and the run and
// session identifiers.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ai/provider.h"
#include "core/result.h"

namespace kelvra::ai {

struct Budget {
  int DefaultRounds = 8;
  int MaxRounds = 16;
  int64_t TokenBudget = 8000;  // for trimming
  int RepeatLimit = 3;         // identical calls that run; later ones are refused
  size_t MinKeptMessages = 4;
};

inline constexpr Budget kBudget{};

// The requested rounds, 8 when 0 or less, at most 16.
int RoundBudget(int64_t requested);

// The byte lengths of each message's content, tool calls as JSON, tool call
// id and name, plus 8 per message, divided by 4.
int64_t EstimateTokens(const std::vector<Message>& messages);

// Within 90% of the token budget the list stays as it is; otherwise the
// system messages first, then the longest suffix of the others that fits, but
// never fewer than the last MinKeptMessages of them; tool pairing last.
std::vector<Message> TrimMessages(const std::vector<Message>& messages, const Budget& budget);

// Drops every "tool" message whose call id is empty or names no tool call of
// an assistant message.
std::vector<Message> ensureToolPairing(const std::vector<Message>& messages);

// The trimmed tool name, a line feed, and the arguments with white-space runs
// collapsed to single blanks.
std::string ToolCallFingerprint(std::string_view name, std::string_view arguments);

// White-space runs collapsed to single blanks and the ends trimmed; more than
// n characters (code points) become the first n and "…".
std::string truncateRunes(std::string_view text, size_t n);

// The byte length of the UTF-8 sequence that starts with `lead` (1 for a byte
// that starts none), for counting characters as code points.
size_t utf8SeqLen(unsigned char lead);

// White-space runs (Unicode) collapsed to single blanks, ends kept.
std::string collapseSpace(std::string_view text);

// "run_" / "sess_" and 16 lower-case hexadecimal digits of cryptographic
// randomness.
Result<std::string> NewRunID();
Result<std::string> NewSessionID();

}  // namespace kelvra::ai
