#pragma once

// The seven tools the AI reaches databases with: their names, descriptions
// and parameter schemas, the same set the built-in agent and the external MCP
// server offer. The texts are read by the model and are fixed.

#include <string>
#include <string_view>
#include <vector>

#include "ai/tool_runtime.h"
#include "core/value.h"

namespace kelvra::aitools {

inline constexpr std::string_view kToolListConnections = "kelvra_list_connections";
inline constexpr std::string_view kToolListDatabases = "kelvra_list_databases";
inline constexpr std::string_view kToolListTables = "kelvra_list_tables";
inline constexpr std::string_view kToolDescribeTable = "kelvra_describe_table";
inline constexpr std::string_view kToolSchemaContext = "kelvra_get_schema_context";
inline constexpr std::string_view kToolExecuteQuery = "kelvra_execute_query";
inline constexpr std::string_view kToolExecuteRedis = "kelvra_execute_redis_command";

struct ToolSpec {
  std::string Name;
  std::string Description;
  Value Properties;  // an object: parameter name -> JSON-schema object ({"type", "description"})
  std::vector<std::string> Required;

  // The JSON-schema object of the arguments: "type" "object", "properties"
  // (an empty object when there are none) and "required" (left out when
  // none are).
  Value InputSchema() const;
};

// The seven tool declarations, in the order list_connections, list_databases,
// list_tables, describe_table, get_schema_context, execute_query,
// execute_redis_command. Built once; thread-safe.
const std::vector<ToolSpec>& ToolSpecs();

// ToolSpecs as function declarations of the OpenAI function-calling format,
// in the same order.
std::vector<ai::OpenAITool> OpenAITools();

}  // namespace kelvra::aitools
