/*
 * Builds the tool declarations from literals and hands them out in two forms. buildSpecs passes
 * the texts and parameters of each tool to spec, which turns them into a ToolSpec; ToolSpecs keeps
 * the finished vector for the whole process. OpenAITools walks that vector and wraps each entry
 * with the schema InputSchema assembles, so a tool added in buildSpecs shows up in both forms.
 */
#include "aitools/schema.h"

#include <utility>

namespace kelvra::aitools {
namespace {

// One parameter before it becomes a JSON-schema object. The views do not own their text, so it has
// to outlive the Param, as string literals do.
struct Param {
  std::string_view name;
  std::string_view type;
  std::string_view description;
};

constexpr Param kConnectionID = {"connection_id", "string", "Saved connection id from kelvra_list_connections"};
constexpr Param kDatabase = {"database", "string", "Database / schema / Redis DB index"};

// Each Param becomes one property: {"table", "string", "Table name"} ends up as "table" with type
// "string" and that description. Names in required must match names in params; the caller keeps
// the two in step.
ToolSpec spec(std::string_view name, std::string_view description, std::vector<Param> params,
              std::vector<std::string> required) {
  ToolSpec s;
  s.Name = std::string(name);
  s.Description = std::string(description);
  s.Properties = Value(Value::Object{});
  for (const Param& p : params) {
    Value schema{Value::Object{}};
    schema.set("type", p.type);
    schema.set("description", p.description);
    s.Properties.set(std::string(p.name), std::move(schema));
  }
  s.Required = std::move(required);
  return s;
}

// The order of the calls is the order callers see. The unit test picks the query tool by index 5,
// so inserting a tool before it shifts that index.
std::vector<ToolSpec> buildSpecs() {
  std::vector<ToolSpec> out;
  out.push_back(spec(kToolListConnections,
                     "List whitelisted Kelvra connections (id/name/driver/host/port/database; never passwords).", {},
                     {}));
  out.push_back(spec(kToolListDatabases, "List databases for a connection.", {kConnectionID}, {"connection_id"}));
  // database is offered but not required, so the schema accepts connection_id alone.
  out.push_back(spec(kToolListTables, "List tables/views (or engine equivalents) in a database.",
                     {kConnectionID, kDatabase}, {"connection_id"}));
  out.push_back(spec(kToolDescribeTable, "Describe columns and metadata for a table.",
                     {kConnectionID, kDatabase, {"table", "string", "Table name"}}, {"connection_id", "table"}));
  out.push_back(spec(kToolSchemaContext, "Compact schema text for LLM context (capped ~4k chars).",
                     {kConnectionID, kDatabase, {"max_tables", "integer", "Max tables to include (default 40)"}},
                     {"connection_id"}));
  // The row limits and write conditions are wording for the model; the schema built here carries
  // no maximum or condition.
  out.push_back(spec(kToolExecuteQuery,
                     "Execute SQL. Default read-only (SELECT/SHOW/EXPLAIN/WITH…SELECT). Writes require mcp.json "
                     "mode=read_write AND confirm_danger=true (never auto). Default limit 100, max 500.",
                     {kConnectionID,
                      {"sql", "string", "SQL statement"},
                      kDatabase,
                      {"limit", "integer", "Row limit (default 100, max 500)"},
                      {"confirm_danger", "boolean",
                       "Required for writes when mode=read_write; Agent UI sets this only after user confirms"}},
                     {"connection_id", "sql"}));
  out.push_back(spec(kToolExecuteRedis,
                     "Execute Redis command. Default read-only whitelist. Writes require mode=read_write AND "
                     "confirm_danger=true. FLUSH*/KEYS/CONFIG always denied.",
                     {kConnectionID,
                      {"command", "string", "Single Redis command line"},
                      kDatabase,
                      {"confirm_danger", "boolean", "Required for writes when mode=read_write"}},
                     {"connection_id", "command"}));
  return out;
}

}  // namespace

Value ToolSpec::InputSchema() const {
  Value schema{Value::Object{}};
  schema.set("type", "object");
  // A ToolSpec filled in without spec may hold something other than an object here; the fallback
  // keeps "properties" an object either way.
  schema.set("properties", Properties.is_object() ? Properties : Value(Value::Object{}));
  if (!Required.empty()) {
    Value::Array names;
    for (const std::string& r : Required) names.emplace_back(r);
    schema.set("required", Value(std::move(names)));
  }
  return schema;
}

const std::vector<ToolSpec>& ToolSpecs() {
  // The vector is never deleted, so references to it stay valid even while static destructors run
  // at exit.
  static const std::vector<ToolSpec>* specs = new std::vector<ToolSpec>(buildSpecs());  // lives as long as the process
  return *specs;
}

std::vector<ai::OpenAITool> OpenAITools() {
  std::vector<ai::OpenAITool> out;
  for (const ToolSpec& s : ToolSpecs()) {
    ai::OpenAITool t;
    t.Function.Name = s.Name;
    t.Function.Description = s.Description;
    t.Function.Parameters = s.InputSchema();
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace kelvra::aitools
