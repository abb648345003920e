/*
 * Pins the tool declarations to their exact JSON text, so that a changed word, parameter or order
 * fails the test. OpenAITools produces the declarations, json::Encode serializes them, and each
 * result is compared with the entry at the same position in kWant. A final check reads ToolSpecs
 * directly, since both functions have to describe the same tools.
 */
#include "aitools/schema.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json.h"

namespace kelvra::aitools {
namespace {

// The declarations the model reads, word for word; the property objects are
// written with their keys in byte order.
TEST(ToolSpecs, DeclarationsAreExactlyAsWorded) {
  // The two shared parameters are spliced into the expected texts, so their wording is written
  // once here, as it is in the code under test.
  const std::string kConn =
      R"j("connection_id":{"description":"Saved connection id from kelvra_list_connections","type":"string"})j";
  const std::string kDB = R"j("database":{"description":"Database / schema / Redis DB index","type":"string"})j";
  // Entries follow the order of ToolSpecs. Because keys are sorted, confirm_danger comes before
  // connection_id in the query tool although it is declared last, and "parameters" lists
  // "properties", "required", "type". The names inside "required" are an array and keep their
  // declared order.
  const std::string kWant[] = {
      R"j({"type":"function","function":{"name":"kelvra_list_connections","description":"List whitelisted Kelvra connections (id/name/driver/host/port/database; never passwords).","parameters":{"properties":{},"type":"object"}}})j",
      R"j({"type":"function","function":{"name":"kelvra_list_databases","description":"List databases for a connection.","parameters":{"properties":{)j" +
          kConn + R"j(},"required":["connection_id"],"type":"object"}}})j",
      R"j({"type":"function","function":{"name":"kelvra_list_tables","description":"List tables/views (or engine equivalents) in a database.","parameters":{"properties":{)j" +
          kConn + "," + kDB + R"j(},"required":["connection_id"],"type":"object"}}})j",
      R"j({"type":"function","function":{"name":"kelvra_describe_table","description":"Describe columns and metadata for a table.","parameters":{"properties":{)j" +
          kConn + "," + kDB + R"j(,"table":{"description":"Table name","type":"string"}},"required":["connection_id","table"],"type":"object"}}})j",
      R"j({"type":"function","function":{"name":"kelvra_get_schema_context","description":"Compact schema text for LLM context (capped ~4k chars).","parameters":{"properties":{)j" +
          kConn + "," + kDB +
          R"j(,"max_tables":{"description":"Max tables to include (default 40)","type":"integer"}},"required":["connection_id"],"type":"object"}}})j",
      R"j({"type":"function","function":{"name":"kelvra_execute_query","description":"Execute SQL. Default read-only (SELECT/SHOW/EXPLAIN/WITH…SELECT). Writes require mcp.json mode=read_write AND confirm_danger=true (never auto). Default limit 100, max 500.","parameters":{"properties":{"confirm_danger":{"description":"Required for writes when mode=read_write; Agent UI sets this only after user confirms","type":"boolean"},)j" +
          kConn + "," + kDB +
          R"j(,"limit":{"description":"Row limit (default 100, max 500)","type":"integer"},"sql":{"description":"SQL statement","type":"string"}},"required":["connection_id","sql"],"type":"object"}}})j",
      R"j({"type":"function","function":{"name":"kelvra_execute_redis_command","description":"Execute Redis command. Default read-only whitelist. Writes require mode=read_write AND confirm_danger=true. FLUSH*/KEYS/CONFIG always denied.","parameters":{"properties":{"command":{"description":"Single Redis command line","type":"string"},"confirm_danger":{"description":"Required for writes when mode=read_write","type":"boolean"},)j" +
          kConn + "," + kDB + R"j(},"required":["connection_id","command"],"type":"object"}}})j",
  };
  std::vector<ai::OpenAITool> tools = OpenAITools();
  // Has to be an ASSERT: the loop below indexes kWant by the size of tools, so a surplus tool
  // would read past the end of the array.
  ASSERT_EQ(tools.size(), std::size(kWant));
  // The index is printed on failure to tell which tool differs, and EXPECT lets the remaining ones
  // be compared too.
  for (size_t i = 0; i < tools.size(); i++) EXPECT_EQ(json::Encode(tools[i]), kWant[i]) << i;
  ASSERT_EQ(ToolSpecs().size(), tools.size());
  // Index 5 is the sixth tool, the SQL query one; it needs both the connection and the statement,
  // in this order.
  EXPECT_EQ(ToolSpecs()[5].Required, (std::vector<std::string>{"connection_id", "sql"}));
}

}  // namespace
}  // namespace kelvra::aitools
