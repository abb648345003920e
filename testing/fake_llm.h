#pragma once

// A loopback stand-in for an AI provider, speaking the documented request and
// reply shapes of three APIs: OpenAI chat completions (POST
// /v1/chat/completions, "choices" with a message carrying "tool_calls"),
// OpenAI responses (POST /v1/responses, "output" items of type "message" and
// "function_call") and Anthropic messages (POST /v1/messages, "content" blocks
// of type "text" and "tool_use", "stop_reason"). Errors come in each API's
// error object. It is scripted turn by turn and records every request, so a
// test checks both what the client sent and how it acted on the replies.
//
//   FakeLLM llm(FakeLLM::Protocol::kChat);
//   llm.Script({FakeTurn::Calls({{"kelvra_list_tables", R"({"connection_id":"c1"})"}}),
//               FakeTurn::Text("two tables")});
//   ... point the client at llm.base_url() ...
//   Value body = llm.body(0);   // the first request's JSON

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/value.h"
#include "testing/fake_http_server.h"

namespace kelvra::testing {

struct FakeToolCall {
  FakeToolCall(std::string n, std::string args, std::string call_id = "")
      : name(std::move(n)), arguments(std::move(args)), id(std::move(call_id)) {}
  std::string name;
  std::string arguments;  // a JSON text
  std::string id;         // "call_<n>" when empty
};

struct FakeTurn {
  std::string text;
  std::vector<FakeToolCall> calls;
  // Sent as it is in place of the built reply (an error, a malformed body).
  std::optional<FakeHttpResponse> raw;

  static FakeTurn Text(std::string t) {
    FakeTurn turn;
    turn.text = std::move(t);
    return turn;
  }
  static FakeTurn Calls(std::vector<FakeToolCall> c, std::string t = "") {
    FakeTurn turn;
    turn.calls = std::move(c);
    turn.text = std::move(t);
    return turn;
  }
  static FakeTurn Raw(int status, std::string body) {
    FakeTurn turn;
    FakeHttpResponse r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    turn.raw = std::move(r);
    return turn;
  }
  // No answer until the client goes away.
  static FakeTurn Silent() {
    FakeTurn turn;
    FakeHttpResponse r;
    r.mode = FakeHttpResponse::Mode::kSilent;
    turn.raw = std::move(r);
    return turn;
  }
};

class FakeLLM {
 public:
  enum class Protocol { kChat, kResponses, kAnthropic };

  explicit FakeLLM(Protocol p);
  ~FakeLLM();
  FakeLLM(const FakeLLM&) = delete;
  FakeLLM& operator=(const FakeLLM&) = delete;

  // The turns answered in order, one per request; past the end every request
  // gets the text "script exhausted".
  void Script(std::vector<FakeTurn> turns);
  // Requests must authenticate with this key as the protocol does (Bearer for
  // the OpenAI APIs, x-api-key with anthropic-version for Anthropic);
  // otherwise 401 with the API's error object.
  void RequireKey(std::string key);
  // Called with the turn's index right before each reply is written.
  void OnReply(std::function<void(size_t)> fn);

  // "http://127.0.0.1:<port>/v1"
  std::string base_url() const;
  int port() const { return http_.port(); }
  Protocol protocol() const { return protocol_; }
  FakeHttpServer& http() { return http_; }

  std::vector<FakeHttpRequest> requests() const { return http_.requests(); }
  size_t request_count() const { return http_.request_count(); }
  // The JSON body of request i (null when it does not parse).
  Value body(size_t i) const;

  // The reply body of a turn in this protocol (exposed for benchmarks).
  std::string ReplyBody(const FakeTurn& turn, size_t index) const;

 private:
  FakeHttpResponse handle(const FakeHttpRequest& r);

  const Protocol protocol_;
  mutable std::mutex mu_;
  std::vector<FakeTurn> turns_;
  size_t next_ = 0;
  std::string key_;
  std::function<void(size_t)> on_reply_;
  FakeHttpServer http_;  // last: stops serving before the members above go
};

// The API's error object of that status and message.
FakeHttpResponse FakeLLMError(FakeLLM::Protocol p, int status, const std::string& message);

}  // namespace kelvra::testing
