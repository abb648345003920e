// The AI provider's answers, in each of the three wire protocols, and what
// the assistant makes of the model's text. The first byte picks the protocol
// and whether the answer is an error; the rest is the body. Checks: a tool
// turn read from an answer has its content trimmed, and goes back to the
// provider, in the next turn's request, as valid JSON; the
// SQL taken from an answer is a trimmed piece of it; masking secrets twice
// masks nothing more.

#include <string>
#include <vector>

#include "ai/prompt.h"
#include "ai/redact.h"
#include "ai/remote_internal.h"
#include "check.h"
#include "core/json.h"
#include "core/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvra;
  if (size == 0) return 0;
  std::string_view body = fuzz::Text(data + 1, size - 1);
  const int status = data[0] & 0x80 ? 429 : 200;
  static constexpr std::string_view kProtocols[] = {"openai-chat", "anthropic", "openai-responses"};
  const size_t proto = (data[0] & 0x7f) % 3;

  if (status != 200) FUZZ_CHECK(!ai::httpErrMessage(body, status).ok(), "an error answer passed");
  if (auto content = ai::parseContent(kProtocols[proto], body, status); content.ok()) {
    std::string sql = ai::extractSQL(content.value());
    FUZZ_CHECK(TrimSpace(sql) == sql && Contains(content.value(), sql), "SQL not a trimmed piece of the answer");
  }
  Result<ai::ToolsTurn> turn = proto == 0   ? ai::parseToolsTurnChat(body, status)
                               : proto == 1 ? ai::parseToolsTurnAnthropic(body, status)
                                            : ai::parseToolsTurnResponses(body, status);
  if (turn.ok()) {
    FUZZ_CHECK(TrimSpace(turn->Content) == turn->Content, "content not trimmed");
    ai::Message assistant;
    assistant.Role = "assistant";
    assistant.Content = turn->Content;
    assistant.ToolCalls = turn->ToolCalls;
    std::vector<ai::Message> conv = {assistant};
    for (const ai::ToolCall& c : turn->ToolCalls) {
      ai::Message answer;
      answer.Role = "tool";
      answer.ToolCallID = c.ID;
      answer.Content = "{}";
      conv.push_back(answer);
    }
    const std::string next = proto == 0   ? ai::chatToolsBody("m", conv, {})
                             : proto == 1 ? ai::anthropicToolsBody("m", conv, {})
                                          : ai::responsesToolsBody("m", conv, {});
    auto sent = json::ParseWhole(next);
    FUZZ_CHECK(sent.ok(), "the next request is not JSON: %s\n%s", sent.status().message().c_str(), next.c_str());
  }
  const std::string masked = ai::RedactSensitive(body);
  FUZZ_CHECK(ai::RedactSensitive(masked) == masked, "masking twice changes the text:\n%s\n%s", masked.c_str(),
             ai::RedactSensitive(masked).c_str());
  return 0;
}
