/*
 * Keeps an agent's conversation within its limits: it clamps the rounds, estimates tokens from
 * byte counts, cuts old messages and drops tool results that have no call. TrimMessages ties these
 * together, measuring with the same per-message sum as EstimateTokens and pairing last, because a
 * cut can part a result from its call. collapseSpace feeds both the fingerprint and truncateRunes,
 * which also steps by utf8SeqLen. The functions leave their inputs unchanged and return new
 * values.
 */
#include "ai/harness.h"

#include <set>
#include <string>

#include "core/json.h"
#include "core/random.h"
#include "core/strings.h"

namespace kelvra::ai {

// Each mask keeps the length bits and the zero after them: 0xE6 & 0xF0 is 0xE0, so 3. A
// continuation byte falls through to 1, so a caller stepping by the result always moves on.
size_t utf8SeqLen(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

namespace {

// The bytes a message adds to the estimate; a message without tool calls
// counts their encoding as "null".
int64_t estimateBytes(const Message& m) {
  int64_t b = static_cast<int64_t>(m.Content.size());
  b += m.ToolCalls.empty() ? 4 : static_cast<int64_t>(json::Encode(m.ToolCalls).size());
  // Even an empty message costs 12 bytes, 4 for "null" and 8 flat, which is 3 tokens.
  return b + static_cast<int64_t>(m.ToolCallID.size() + m.Name.size()) + 8;
}

}  // namespace

// The comparisons run on 64 bits, so the cast only sees values from 1 to 16.
int RoundBudget(int64_t requested) {
  if (requested <= 0) return kBudget.DefaultRounds;
  if (requested > kBudget.MaxRounds) return kBudget.MaxRounds;
  return static_cast<int>(requested);
}

int64_t EstimateTokens(const std::vector<Message>& messages) {
  int64_t total = 0;
  for (const auto& m : messages) total += estimateBytes(m);
  // Dividing once after the sum keeps the remainders: two messages of 14 bytes give 28 / 4 = 7,
  // not 3 + 3.
  return total < 0 ? 0 : total / 4;
}

std::vector<Message> ensureToolPairing(const std::vector<Message>& messages) {
  // Ids are collected from the whole list first, so a result placed before its call is kept too.
  std::set<std::string, std::less<>> ids;
  for (const auto& m : messages) {
    if (m.Role != "assistant") continue;
    for (const auto& c : m.ToolCalls) ids.insert(c.ID);
  }
  std::vector<Message> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    // The empty id is tested by itself because a call with an empty ID would put "" into the set.
    if (m.Role == "tool" && (m.ToolCallID.empty() || ids.count(m.ToolCallID) == 0)) continue;
    out.push_back(m);
  }
  return out;
}

std::vector<Message> TrimMessages(const std::vector<Message>& messages, const Budget& budget) {
  if (messages.empty()) return messages;
  std::vector<Message> system, rest;
  for (const auto& m : messages) (m.Role == "system" ? system : rest).push_back(m);
  int64_t tokens = budget.TokenBudget > 0 ? budget.TokenBudget : 8000;
  // With the default budget this is 8000 * 9 / 10 = 7200 tokens.
  int64_t limit = tokens * 9 / 10;
  // On this path the system messages stay where they were; they move to the front only when
  // trimming.
  if (EstimateTokens(messages) <= limit) return ensureToolPairing(messages);

  // The estimate of the system messages and a suffix, from byte sums, so that
  // trimming a long conversation stays linear.
  int64_t sysBytes = 0;
  for (const auto& m : system) sysBytes += estimateBytes(m);
  size_t kept = 0;  // the accepted suffix's length
  int64_t suffixBytes = 0;
  // Walks from the newest message to the oldest; testing before decrementing lets the unsigned
  // index end at 0.
  for (size_t i = rest.size(); i-- > 0;) {
    int64_t candBytes = suffixBytes + estimateBytes(rest[i]);
    size_t cand = kept + 1;
    int64_t est = (sysBytes + candBytes) / 4;
    // Going over the limit ends the walk only once MinKeptMessages are held.
    if (est > limit && kept >= budget.MinKeptMessages) break;
    kept = cand;
    suffixBytes = candBytes;
    if (cand >= budget.MinKeptMessages && est <= limit) break;
  }
  std::vector<Message> out = std::move(system);
  out.insert(out.end(), rest.end() - static_cast<std::ptrdiff_t>(kept), rest.end());
  return ensureToolPairing(out);
}

std::string collapseSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inSpace = false;
  size_t i = 0;
  while (i < text.size()) {
    size_t len = 0;
    // len is the byte length of the space found, so a multi-byte one such as U+3000 is skipped
    // whole.
    if (IsSpaceAt(text.substr(i), &len)) {
      if (!inSpace) out += ' ';
      inSpace = true;
      i += len;
      continue;
    }
    inSpace = false;
    out += text[i];
    ++i;
  }
  return out;
}

// The arguments are compared as text, not as parsed JSON, so {"a":1} and {"a": 1} give different
// fingerprints.
std::string ToolCallFingerprint(std::string_view name, std::string_view arguments) {
  return std::string(TrimSpace(name)) + "\n" + collapseSpace(arguments);
}

std::string truncateRunes(std::string_view text, size_t n) {
  std::string s(TrimSpace(collapseSpace(text)));
  size_t count = 0;
  size_t i = 0;
  while (i < s.size()) {
    // This runs only while bytes remain, so "abc" with n = 3 leaves the loop first and gets no
    // "…".
    if (count == n) return s.substr(0, i) + "…";
    i += utf8SeqLen(static_cast<unsigned char>(s[i]));
    ++count;
  }
  return s;
}

Result<std::string> NewRunID() {
  KELVRA_ASSIGN_OR_RETURN(std::string hex, RandomHex(8));
  return "run_" + hex;
}

Result<std::string> NewSessionID() {
  KELVRA_ASSIGN_OR_RETURN(std::string hex, RandomHex(8));
  return "sess_" + hex;
}

}  // namespace kelvra::ai
