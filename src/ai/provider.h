#pragma once

// The chat records shared by every provider call, the assistant's prompts, the
// agent and the stored sessions, and the two small interfaces that provider
// objects implement: the one-shot actions (Provider) and one agent turn with
// tools (ToolChat).

#include <string>
#include <vector>

#include "ai/tool_runtime.h"
#include "core/context.h"
#include "core/json.h"
#include "core/result.h"

namespace kelvra::ai {

using json::Omit;

struct ToolCallFunc {
  std::string Name;
  std::string Arguments;  // the arguments as a JSON text

  template <typename V>
  static void describe(V& v) {
    v.field("name", &ToolCallFunc::Name);
    v.field("arguments", &ToolCallFunc::Arguments);
  }
};

struct ToolCall {
  std::string ID;
  std::string Type;  // always "function" when produced here
  ToolCallFunc Function;

  template <typename V>
  static void describe(V& v) {
    v.field("id", &ToolCall::ID);
    v.field("type", &ToolCall::Type);
    v.field("function", &ToolCall::Function);
  }
};

// One message of a conversation, in the shape of the OpenAI chat-completions
// format (the neutral form every protocol is translated from).
struct Message {
  std::string Role;  // "system", "user", "assistant" or "tool"
  std::string Content;
  std::vector<ToolCall> ToolCalls;
  std::string ToolCallID;  // on a "tool" message: the call it answers
  std::string Name;

  template <typename V>
  static void describe(V& v) {
    v.field("role", &Message::Role);
    v.field("content", &Message::Content, Omit::kEmpty);
    v.field("tool_calls", &Message::ToolCalls, Omit::kEmpty);
    v.field("tool_call_id", &Message::ToolCallID, Omit::kEmpty);
    v.field("name", &Message::Name, Omit::kEmpty);
  }
};

// A one-shot action on the SQL editor.
struct ChatReq {
  std::string Action;  // "ask", "generate", "explain", "optimize", "fix", "dialect", "sample"; any case
  std::string Prompt;
  std::string SQL;
  std::string Driver;  // "mysql" when empty
  std::string Database;
  std::string Error;
  std::string Schema;
  std::string Model;  // overrides the configured model

  template <typename V>
  static void describe(V& v) {
    v.field("action", &ChatReq::Action);
    v.field("prompt", &ChatReq::Prompt);
    v.field("sql", &ChatReq::SQL);
    v.field("driver", &ChatReq::Driver);
    v.field("database", &ChatReq::Database);
    v.field("error", &ChatReq::Error);
    v.field("schema", &ChatReq::Schema, Omit::kEmpty);
    v.field("model", &ChatReq::Model, Omit::kEmpty);
  }
};

struct ChatRes {
  std::string Content;
  std::string SQL;  // the SQL of the answer's first fenced sql block

  template <typename V>
  static void describe(V& v) {
    v.field("content", &ChatRes::Content);
    v.field("sql", &ChatRes::SQL, Omit::kEmpty);
  }
};

// One agent turn as the model answered it.
struct ToolsTurn {
  std::string Content;  // the model's text, trimmed
  std::vector<ToolCall> ToolCalls;
  std::string RawFinish;  // the finish or stop reason as sent; empty for the responses protocol
};

// The one-shot actions. Implementations are immutable; Complete may be called
// from any thread.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<ChatRes> Complete(Context& ctx, const ChatReq& req) = 0;
  virtual std::string Name() const = 0;
};

// One agent turn: the conversation and the tool declarations in, the model's
// text and requested tool calls out. An empty model means the configured one.
class ToolChat {
 public:
  virtual ~ToolChat() = default;
  virtual Result<ToolsTurn> ChatWithTools(Context& ctx, const std::string& model,
                                          const std::vector<Message>& messages,
                                          const std::vector<OpenAITool>& tools) = 0;
};

}  // namespace kelvra::ai
