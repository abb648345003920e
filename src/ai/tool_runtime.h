#pragma once

// What an agent run and a confirmed write need of the tool runtime: the tool
// declarations offered to the model, one tool call under the run's settings,
// and the two answers of the runtime's policy that the endpoints check first.
//
// The header depends on core only, so the runtime can implement it without
// linking the assistant.
//
// Results of Call are JSON objects. A write that the policy allows but the
// user has not approved is not an error: Call returns an object with
// "needConfirm": true, the statement in "sql" (a Redis command in "command"),
// its digest in "confirmBind", a "message" and a "reason". Nothing has run.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "core/result.h"
#include "core/status.h"
#include "core/value.h"

namespace kelvra::ai {

struct OpenAIFunction {
  std::string Name;
  std::string Description;
  Value Parameters;  // a JSON-schema object

  template <typename V>
  static void describe(V& v) {
    v.field("name", &OpenAIFunction::Name);
    v.field("description", &OpenAIFunction::Description);
    v.field("parameters", &OpenAIFunction::Parameters);
  }
};

// A tool declaration in the OpenAI function-calling format.
struct OpenAITool {
  std::string Type = "function";
  OpenAIFunction Function;

  template <typename V>
  static void describe(V& v) {
    v.field("type", &OpenAITool::Type);
    v.field("function", &OpenAITool::Function);
  }
};

// One request's tool executor: built per agent run or per confirmation, used
// by that request's thread only.
class ToolRuntime {
 public:
  virtual ~ToolRuntime() = default;

  // The settings every Call reads.
  std::string BoundConnectionID;     // when set, every tool is confined to this saved connection
  std::string BoundDatabase;         // when set (with a bound connection), to this database
  bool RejectCallerConfirm = false;  // ignore the caller's confirm_danger (the model cannot approve a write)
  bool AllowConfirmedWrite = false;  // the user has approved this write
  std::string Source;                // audit source ("agent")
  std::string RunID;                 // audit run id

  // Whether the policy lets writes be requested at all.
  virtual bool WritesEnabled() const = 0;
  // Whether the policy's whitelist admits the saved connection `id`; the
  // policy's message otherwise.
  virtual Status AllowConnection(std::string_view id) const = 0;

  // The tool declarations, in the runtime's fixed order.
  virtual std::vector<OpenAITool> OpenAITools() const = 0;
  // Runs one tool with the argument object `args`. Errors carry the text the
  // model is shown.
  virtual Result<Value> Call(Context& ctx, std::string_view name, const Value& args) = 0;
};

}  // namespace kelvra::ai
