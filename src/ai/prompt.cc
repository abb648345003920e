/*
 * Turns a one-shot request into a system and a user message and takes the SQL back out of the
 * answer. BuildMessages puts the fixed role text and the action's instruction first, then adds the
 * database and schema when they are present. The role text asks for SQL in a fenced block tagged
 * sql, and extractSQL looks for just that fence, so the two have to change together.
 */
#include "ai/prompt.h"

#include <re2/re2.h>

#include <string>

#include "core/format.h"
#include "core/strings.h"

namespace kelvra::ai {

namespace {

constexpr size_t kMaxSchemaBytes = 4000;

// Used for both the instruction and the database line, so the two name the same dialect.
std::string driverText(std::string_view driver) { return driver.empty() ? std::string("mysql") : std::string(driver); }

}  // namespace

std::string actionInstruction(std::string_view action, std::string_view driver) {
  std::string a = ToLowerASCII(action);
  std::string d = driverText(driver);
  if (a == "ask") {
    return "回答用户关于当前数据库、数据或 SQL 的问题；只有用户明确要求编写 SQL 时才给出 SQL。你没有调用数据库工具，不要声称已经查询或修改数据。";
  }
  if (a == "fix") return "根据报错信息修复用户给出的 SQL,指出错误原因并给出修正后的完整 SQL。";
  if (a == "sample") return "为当前库生成一条有代表性的示例查询 SQL。";
  if (a == "dialect") return Fmt("把用户给出的 SQL 转换为 %s 方言,保持语义一致。", {d});
  if (a == "explain") return "逐部分解释用户给出的 SQL:访问路径、索引使用、潜在代价。";
  if (a == "generate") return Fmt("根据用户描述生成一条 %s 方言的 SQL。只输出可执行 SQL 与极简说明。", {d});
  if (a == "optimize") return "审查用户给出的 SQL 并给出优化版本:索引建议、重写建议、说明理由。";
  return "回答用户关于数据库 / SQL 的问题。";
}

std::vector<Message> BuildMessages(const ChatReq& req) {
  std::string system =
      "你是资深数据库工程师助手,服务于数据库客户端 Kelvra。回答使用中文,SQL 代码放在 ```sql 代码块中。\n" +
      actionInstruction(req.Action, req.Driver);
  if (!req.Database.empty()) system += Fmt("\n当前数据库: %s(%s)", {req.Database, driverText(req.Driver)});
  std::string_view schema = TrimSpace(req.Schema);
  // Tested after trimming, so a schema of white space alone gets no heading.
  if (!schema.empty()) {
    system += "\n当前数据库结构:\n";
    // substr stops at the end of the text, so a shorter schema goes in whole.
    system += schema.substr(0, kMaxSchemaBytes);
  }

  std::string_view prompt = TrimSpace(req.Prompt);
  std::string_view sql = TrimSpace(req.SQL);
  std::string_view err = TrimSpace(req.Error);
  std::string user(prompt);
  if (!sql.empty()) {
    // The blank line is added only after a prompt, so a request with SQL alone starts at its
    // "SQL:" label.
    if (!user.empty()) user += "\n\n";
    user += "SQL:\n";
    user += sql;
  }
  if (!err.empty()) {
    user += "\n\n报错:\n";
    user += err;
  }
  if (user.empty()) user = "你好";

  std::vector<Message> out(2);
  out[0].Role = "system";
  out[0].Content = std::move(system);
  out[1].Role = "user";
  out[1].Content = std::move(user);
  return out;
}

std::string extractSQL(std::string_view text) {
  // Compiled once. (?s) lets the dot cross lines and the lazy match stops at the first closing
  // fence. A block holding "SELECT 1;" on its own line gives "SELECT 1;", while one that is never
  // closed gives nothing.
  static const RE2 kBlock("(?s)```sql\\s*\\n(.*?)```");
  std::string body;
  if (!RE2::PartialMatch(text, kBlock, &body)) return "";
  return std::string(TrimSpace(body));
}

}  // namespace kelvra::ai
