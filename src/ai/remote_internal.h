#pragma once

// The provider client's rules, shared by remote.cc and remote_tools.cc and
// reached by their tests.

#include <string>
#include <string_view>
#include <vector>

#include "ai/provider.h"
#include "core/status.h"
#include "core/value.h"

namespace kelvra::ai {

// The OpenAI API's base URL (a build setting).
std::string_view defaultBaseURL();

// Fails with "Base URL 格式无效", the non-HTTPS message (plain HTTP without
// `allow_http`) or "Base URL 仅支持 HTTP/HTTPS".
Status validateEndpoint(std::string_view base_url, bool allow_http);

// base + "/" + path, unless the base already ends with "/" + path.
std::string endpoint(std::string_view base, std::string_view path);
// endpoint(base, "messages") after a base ending in "/v1", else "v1/messages".
std::string anthropicEndpoint(std::string_view base);

// Nothing for 2xx; otherwise "AI 服务 HTTP %d: %s" with the error object's
// message, the top-level message, or "未知错误".
Status httpErrMessage(std::string_view body, int status);

// The answer text of a one-shot completion by protocol.
Result<std::string> parseContent(std::string_view protocol, std::string_view body, int status);

// The tool-turn parsers.
Result<ToolsTurn> parseToolsTurnChat(std::string_view body, int status);
Result<ToolsTurn> parseToolsTurnAnthropic(std::string_view body, int status);
Result<ToolsTurn> parseToolsTurnResponses(std::string_view body, int status);

// The request bodies of a tool turn, encoded.
std::string chatToolsBody(const std::string& model, const std::vector<Message>& messages,
                          const std::vector<OpenAITool>& tools);
std::string anthropicToolsBody(const std::string& model, const std::vector<Message>& messages,
                               const std::vector<OpenAITool>& tools);
std::string responsesToolsBody(const std::string& model, const std::vector<Message>& messages,
                               const std::vector<OpenAITool>& tools);

// The request body of a one-shot completion by protocol, encoded.
std::string completionBody(std::string_view protocol, const std::string& model, const std::vector<Message>& two);

}  // namespace kelvra::ai
