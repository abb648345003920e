// One agent turn in each of the three wire protocols: the neutral
// conversation (chat-completions messages) and the OpenAI tool declarations
// translated into the protocol's request, and its reply parsed back into a
// ToolsTurn.

#include <string>
#include <utility>
#include <vector>

#include "ai/remote.h"
#include "ai/remote_internal.h"
#include "core/format.h"
#include "core/json.h"
#include "core/strings.h"

namespace kelvra::ai {

namespace {

// The three request builders share this reply cap; the chat and Anthropic bodies send it as
// max_tokens, the responses body as max_output_tokens.
constexpr int64_t kMaxTokens = 2048;

// Writes one string member; the caller must have an object open on the writer.
void keyString(json::Writer& w, std::string_view key, std::string_view value) {
  w.Key(key);
  w.String(value);
}

// ---- chat completions ------------------------------------------------------

struct chatError {
  std::string Message;
  template <typename V>
  static void describe(V& v) {
    v.field("message", &chatError::Message);
  }
};
struct chatToolChoice {
  std::string FinishReason;
  Message Msg;
  template <typename V>
  static void describe(V& v) {
    v.field("finish_reason", &chatToolChoice::FinishReason);
    v.field("message", &chatToolChoice::Msg);
  }
};
// Error is optional so that parseToolsTurnChat can tell a reply carrying an error object from an
// ordinary one before it looks at Choices.
struct chatToolReply {
  std::vector<chatToolChoice> Choices;
  std::optional<chatError> Error;
  template <typename V>
  static void describe(V& v) {
    v.field("choices", &chatToolReply::Choices);
    v.field("error", &chatToolReply::Error);
  }
};

// ---- Anthropic messages ----------------------------------------------------

struct anthropicBlock {
  // Type decides which other fields are read: "text" uses Text, "tool_use" uses ID, Name and
  // Input, and blocks of other types are skipped by the parser.
  std::string Type;
  std::string Text;
  std::string ID;
  std::string Name;
  Value Input;  // as sent
  template <typename V>
  static void describe(V& v) {
    v.field("type", &anthropicBlock::Type);
    v.field("text", &anthropicBlock::Text);
    v.field("id", &anthropicBlock::ID);
    v.field("name", &anthropicBlock::Name);
    v.field("input", &anthropicBlock::Input);
  }
};
struct anthropicReply {
  std::vector<anthropicBlock> Content;
  std::string StopReason;
  template <typename V>
  static void describe(V& v) {
    v.field("content", &anthropicReply::Content);
    v.field("stop_reason", &anthropicReply::StopReason);
  }
};

// ---- responses -------------------------------------------------------------

struct responsesPart {
  std::string Type;
  std::string Text;
  template <typename V>
  static void describe(V& v) {
    v.field("type", &responsesPart::Type);
    v.field("text", &responsesPart::Text);
  }
};
// One flat struct covers the different kinds of output item. For "message" only Content is read;
// for "function_call" the parser reads CallID or ID, Name and Arguments.
struct responsesItem {
  std::string Type;
  std::string ID;
  std::string CallID;
  std::string Name;
  std::string Arguments;
  std::vector<responsesPart> Content;
  template <typename V>
  static void describe(V& v) {
    v.field("type", &responsesItem::Type);
    v.field("id", &responsesItem::ID);
    v.field("call_id", &responsesItem::CallID);
    v.field("name", &responsesItem::Name);
    v.field("arguments", &responsesItem::Arguments);
    v.field("content", &responsesItem::Content);
  }
};
struct responsesReply {
  std::string OutputText;
  std::vector<responsesItem> Output;
  template <typename V>
  static void describe(V& v) {
    v.field("output_text", &responsesReply::OutputText);
    v.field("output", &responsesReply::Output);
  }
};

}  // namespace

// The neutral conversation and tool declarations already have this protocol's shape, so both are
// serialized directly, with no translation per role as in the other two builders.
std::string chatToolsBody(const std::string& model, const std::vector<Message>& messages,
                          const std::vector<OpenAITool>& tools) {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  keyString(w, "model", model);
  w.Key("messages");
  json::WriteField(w, messages);
  w.Key("tools");
  json::WriteField(w, tools);
  // "auto" leaves the model free to answer in text or to call tools.
  keyString(w, "tool_choice", "auto");
  w.Key("max_tokens");
  w.Int(kMaxTokens);
  w.Key("temperature");
  w.Double(0.2);
  w.EndObject();
  return out;
}

// Rebuilds the conversation in Anthropic's form: system messages leave the list for a top-level
// member, tool calls become content blocks, and tool results go back under the user role.
std::string anthropicToolsBody(const std::string& model, const std::vector<Message>& messages,
                               const std::vector<OpenAITool>& tools) {
  // Collected while the messages are written, because the writer emits output in order and the
  // system text is complete only after the loop.
  std::string system;
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  keyString(w, "model", model);
  w.Key("max_tokens");
  w.Int(kMaxTokens);
  w.Key("temperature");
  w.Double(0.2);
  w.Key("tools");
  w.BeginArray();
  // The declaration nested under Function is flattened here, and its parameter schema goes out
  // unchanged under the name input_schema.
  for (const auto& t : tools) {
    w.BeginObject();
    keyString(w, "name", t.Function.Name);
    keyString(w, "description", t.Function.Description);
    w.Key("input_schema");
    w.Write(t.Function.Parameters);
    w.EndObject();
  }
  w.EndArray();
  w.Key("messages");
  w.BeginArray();
  for (const auto& m : messages) {
    if (m.Role == "system") {
      // Several system messages are joined by line breaks, so "A" and "B" become "A\nB"; the check
      // avoids a leading break before the first.
      if (!system.empty()) system += "\n";
      system += m.Content;
      // Skipping before BeginObject matters: otherwise an empty object would be left in the
      // messages array.
      continue;
    }
    w.BeginObject();
    if (m.Role == "assistant") {
      keyString(w, "role", "assistant");
      w.Key("content");
      w.BeginArray();
      // Blank text gets no block, since the API refuses empty text blocks and an assistant turn
      // that only calls tools often has no text. The trim is just for the test; the text itself is
      // sent untrimmed.
      if (!TrimSpace(m.Content).empty()) {
        w.BeginObject();
        keyString(w, "type", "text");
        keyString(w, "text", m.Content);
        w.EndObject();
      }
      for (const auto& c : m.ToolCalls) {
        w.BeginObject();
        keyString(w, "type", "tool_use");
        keyString(w, "id", c.ID);
        keyString(w, "name", c.Function.Name);
        w.Key("input");
        // Neutral arguments are JSON held in a string, while input has to be a JSON object, so the
        // text is parsed first. Text that fails to parse, or parses to something else such as [1],
        // is sent as {} and the request stays well formed.
        auto input = json::ParseWhole(c.Function.Arguments);
        if (input.ok() && input.value().is_object()) {
          w.Write(input.value());
        } else {
          w.BeginObject();
          w.EndObject();
        }
        w.EndObject();
      }
      w.EndArray();
    } else if (m.Role == "tool") {
      // This protocol has no tool role: a result is a tool_result block in a user message, tied to
      // its call by the id that the earlier tool_use block carried.
      keyString(w, "role", "user");
      w.Key("content");
      w.BeginArray();
      w.BeginObject();
      keyString(w, "type", "tool_result");
      keyString(w, "tool_use_id", m.ToolCallID);
      keyString(w, "content", m.Content);
      w.EndObject();
      w.EndArray();
    } else {
      // Reached by every role other than system, assistant and tool, so an unknown role is sent as
      // user.
      keyString(w, "role", "user");
      keyString(w, "content", m.Content);
    }
    w.EndObject();
  }
  w.EndArray();
  // Position within the object has no meaning in JSON, so writing this after messages is fine;
  // without system text the member is left out.
  if (!system.empty()) keyString(w, "system", system);
  w.EndObject();
  return out;
}

// Builds the responses form, where the conversation is called input and system messages are
// gathered into instructions. Unlike the other two bodies, this one sends no temperature.
std::string responsesToolsBody(const std::string& model, const std::vector<Message>& messages,
                               const std::vector<OpenAITool>& tools) {
  std::string instructions;
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  keyString(w, "model", model);
  w.Key("input");
  w.BeginArray();
  for (const auto& m : messages) {
    if (m.Role == "system") {
      if (!instructions.empty()) instructions += "\n";
      instructions += m.Content;
      continue;
    }
    w.BeginObject();
    if (m.Role == "assistant") {
      keyString(w, "role", "assistant");
      keyString(w, "content", m.Content);
      if (!m.ToolCalls.empty()) {
        w.Key("tool_calls");
        w.BeginArray();
        for (const auto& c : m.ToolCalls) {
          w.BeginObject();
          keyString(w, "id", c.ID);
          keyString(w, "type", "function_call");
          keyString(w, "name", c.Function.Name);
          keyString(w, "arguments", c.Function.Arguments);
          w.EndObject();
        }
        w.EndArray();
      }
    } else if (m.Role == "tool") {
      // A tool result is an item of its own with a type and no role; call_id links it to the call
      // it answers.
      keyString(w, "type", "function_call_output");
      keyString(w, "call_id", m.ToolCallID);
      keyString(w, "output", m.Content);
    } else {
      keyString(w, "role", "user");
      keyString(w, "content", m.Content);
    }
    w.EndObject();
  }
  w.EndArray();
  // Written even when no system message was found, unlike the system member of the Anthropic body.
  keyString(w, "instructions", instructions);
  w.Key("tools");
  w.BeginArray();
  // Name, description and parameters sit beside type here, whereas the neutral declaration nests
  // them under Function.
  for (const auto& t : tools) {
    w.BeginObject();
    keyString(w, "type", "function");
    keyString(w, "name", t.Function.Name);
    keyString(w, "description", t.Function.Description);
    w.Key("parameters");
    w.Write(t.Function.Parameters);
    w.EndObject();
  }
  w.EndArray();
  w.Key("max_output_tokens");
  w.Int(kMaxTokens);
  w.EndObject();
  return out;
}

// The HTTP status serves only the text of the parse error; each failure here is returned as
// Unavailable.
Result<ToolsTurn> parseToolsTurnChat(std::string_view body, int status) {
  chatToolReply r;
  if (!json::Bind(body, &r).ok()) return Status::Unavailable(Fmt("解析 AI 响应失败(HTTP %d)", {status}));
  // Tested before Choices, so that an error body without choices reports the service's own message
  // instead of a missing candidate.
  if (r.Error) return Status::Unavailable(Fmt("AI 服务返回错误: %s", {r.Error->Message}));
  if (r.Choices.empty()) return Status::Unavailable("AI 服务未返回候选结果");
  ToolsTurn t;
  // Only the first choice is used; the empty check above must stay ahead of this indexing.
  t.Content = std::string(TrimSpace(r.Choices[0].Msg.Content));
  t.ToolCalls = std::move(r.Choices[0].Msg.ToolCalls);
  t.RawFinish = std::move(r.Choices[0].FinishReason);
  return t;
}

// Walks the content blocks in order, joining text and turning each tool_use block into a neutral
// call. A reply with no usable blocks yields an empty turn, not an error.
Result<ToolsTurn> parseToolsTurnAnthropic(std::string_view body, int status) {
  anthropicReply r;
  if (!json::Bind(body, &r).ok()) return Status::Unavailable(Fmt("解析 Anthropic 响应失败(HTTP %d)", {status}));
  ToolsTurn t;
  std::string text;
  for (auto& b : r.Content) {
    if (b.Type == "text") {
      text += b.Text;
    } else if (b.Type == "tool_use") {
      ToolCall c;
      c.ID = b.ID;
      c.Type = "function";
      c.Function.Name = b.Name;
      // Reverses the step in anthropicToolsBody: the input value is encoded back to a JSON string.
      // A null input becomes "{}" so that the arguments still read as an object.
      c.Function.Arguments = b.Input.is_null() ? std::string("{}") : json::Encode(b.Input);
      t.ToolCalls.push_back(std::move(c));
    }
  }
  // Trimming waits until the blocks are joined, which keeps spaces between them: "Let me " and
  // "check" give "Let me check".
  t.Content = std::string(TrimSpace(text));
  // The provider's own word is passed on unmapped, so the values differ between protocols, for
  // example "tool_use" here and "tool_calls" in chat completions.
  t.RawFinish = std::move(r.StopReason);
  return t;
}

// Leaves RawFinish at its default, because the reply struct binds no finish reason. Items that are
// neither messages nor function calls are ignored.
Result<ToolsTurn> parseToolsTurnResponses(std::string_view body, int status) {
  responsesReply r;
  if (!json::Bind(body, &r).ok()) return Status::Unavailable(Fmt("解析 responses 响应失败(HTTP %d)", {status}));
  ToolsTurn t;
  std::string text = r.OutputText;
  for (auto& item : r.Output) {
    if (item.Type == "message") {
      for (const auto& part : item.Content) text += part.Text;
    } else if (item.Type == "function_call") {
      ToolCall c;
      // The call id is preferred because the later function_call_output must quote it: call_id
      // "call_7" with id "fc_1" gives "call_7". The item id is used only when call_id is empty.
      c.ID = item.CallID.empty() ? item.ID : item.CallID;
      c.Type = "function";
      c.Function.Name = item.Name;
      c.Function.Arguments = item.Arguments.empty() ? std::string("{}") : item.Arguments;
      t.ToolCalls.push_back(std::move(c));
    }
  }
  t.Content = std::string(TrimSpace(text));
  return t;
}

// Checks the endpoint before any request is sent, settles the model name, then hands over to the
// method for the configured protocol.
Result<ToolsTurn> RemoteProvider::ChatWithTools(Context& ctx, const std::string& model,
                                                const std::vector<Message>& messages,
                                                const std::vector<OpenAITool>& tools) {
  KELVRA_RETURN_IF_ERROR(validateEndpoint(baseURL_, allowHTTP_));
  std::string m(TrimSpace(model));
  // A blank model argument selects the provider's configured model.
  if (m.empty()) m = model_;
  if (protocol_ == "anthropic") return chatToolsAnthropic(ctx, m, messages, tools);
  if (protocol_ == "openai-responses") return chatToolsResponses(ctx, m, messages, tools);
  // Chat completions is the fallback, so any protocol value not matched above ends up here.
  return chatToolsOpenAI(ctx, m, messages, tools);
}

Result<ToolsTurn> RemoteProvider::chatToolsOpenAI(Context& ctx, const std::string& model,
                                                  const std::vector<Message>& messages,
                                                  const std::vector<OpenAITool>& tools) const {
  int status = 0;
  KELVRA_ASSIGN_OR_RETURN(std::string body, doJSON(ctx, endpoint(baseURL_, "chat/completions"),
                                                   chatToolsBody(model, messages, tools), &status));
  // HTTP failures are handled before parsing; otherwise an error page would surface as a malformed
  // reply.
  KELVRA_RETURN_IF_ERROR(httpErrMessage(body, status));
  return parseToolsTurnChat(body, status);
}

// Same sequence as chatToolsOpenAI, but the address comes from anthropicEndpoint instead of the
// shared endpoint helper.
Result<ToolsTurn> RemoteProvider::chatToolsAnthropic(Context& ctx, const std::string& model,
                                                     const std::vector<Message>& messages,
                                                     const std::vector<OpenAITool>& tools) const {
  int status = 0;
  KELVRA_ASSIGN_OR_RETURN(std::string body, doJSON(ctx, anthropicEndpoint(baseURL_),
                                                   anthropicToolsBody(model, messages, tools), &status));
  KELVRA_RETURN_IF_ERROR(httpErrMessage(body, status));
  return parseToolsTurnAnthropic(body, status);
}

Result<ToolsTurn> RemoteProvider::chatToolsResponses(Context& ctx, const std::string& model,
                                                     const std::vector<Message>& messages,
                                                     const std::vector<OpenAITool>& tools) const {
  int status = 0;
  KELVRA_ASSIGN_OR_RETURN(std::string body, doJSON(ctx, endpoint(baseURL_, "responses"),
                                                   responsesToolsBody(model, messages, tools), &status));
  KELVRA_RETURN_IF_ERROR(httpErrMessage(body, status));
  return parseToolsTurnResponses(body, status);
}

}  // namespace kelvra::ai
