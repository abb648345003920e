#pragma once

// The provider client: one immutable object per request, built from the
// settings, speaking one of three wire protocols (OpenAI chat completions,
// OpenAI responses, Anthropic messages) with the configured authentication.
// It serves the one-shot actions (Complete) and the agent's tool turns
// (ChatWithTools).

#include <memory>
#include <string>
#include <vector>

#include "ai/provider.h"

namespace kelvra::httpstores {
class HttpClient;
}  // namespace kelvra::httpstores

namespace kelvra::ai {

struct Config;
struct Environment;

class RemoteProvider : public Provider, public ToolChat {
 public:
  // The settings after the client defaults: protocol "anthropic" for the
  // provider label "anthropic" (any case), else "openai-chat"; authentication
  // "x-api-key" for the protocol "anthropic", else "bearer"; the base URL
  // trimmed of trailing "/" or the OpenAI API's default; model "gpt-4o-mini"
  // when empty. `http` performs the requests (120-second limit each) and
  // outlives the provider.
  RemoteProvider(httpstores::HttpClient* http, std::string_view provider, std::string_view base_url,
                 std::string api_key, std::string_view model, std::string_view protocol,
                 std::string_view auth_style, bool allow_http);

  // The protocol.
  std::string Name() const override;
  Result<ChatRes> Complete(Context& ctx, const ChatReq& req) override;
  Result<ToolsTurn> ChatWithTools(Context& ctx, const std::string& model, const std::vector<Message>& messages,
                                  const std::vector<OpenAITool>& tools) override;

  const std::string& protocol() const { return protocol_; }
  const std::string& authStyle() const { return authStyle_; }
  const std::string& baseURL() const { return baseURL_; }
  const std::string& model() const { return model_; }

  // The shared POST of every provider request: the body to `url` with the
  // content type and authentication headers, under ctx, at most 4 MiB of the
  // answer kept. Fails with "AI 请求失败: %w" (no answer) or "读取 AI 响应失败:
  // %w" (an answer whose body could not be read; *status is set).
  Result<std::string> doJSON(Context& ctx, const std::string& url, std::string body, int* status) const;

 private:
  Result<ToolsTurn> chatToolsOpenAI(Context& ctx, const std::string& model, const std::vector<Message>& messages,
                                    const std::vector<OpenAITool>& tools) const;
  Result<ToolsTurn> chatToolsAnthropic(Context& ctx, const std::string& model,
                                       const std::vector<Message>& messages,
                                       const std::vector<OpenAITool>& tools) const;
  Result<ToolsTurn> chatToolsResponses(Context& ctx, const std::string& model,
                                       const std::vector<Message>& messages,
                                       const std::vector<OpenAITool>& tools) const;

  const std::string protocol_;
  const std::string authStyle_;
  const std::string baseURL_;
  const std::string apiKey_;
  const std::string model_;
  const bool allowHTTP_;
  httpstores::HttpClient* const hc_;
};

std::unique_ptr<RemoteProvider> NewRemoteProvider(httpstores::HttpClient* http, const Config& cfg);

// The one-shot provider of the settings in effect: the stub for the provider
// "stub" or empty, and for a missing key unless the authentication style is
// exactly "none"; otherwise the remote provider.
std::unique_ptr<Provider> Default(const Environment& env);

// The agent's provider: fails with the real-LLM message for the stub or an
// empty provider, with the API-key message for a missing key unless the
// authentication style is exactly "none".
Result<std::unique_ptr<ToolChat>> DefaultToolChat(const Environment& env);

}  // namespace kelvra::ai
