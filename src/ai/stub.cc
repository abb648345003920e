/*
 * Answers assistant requests from fixed texts filled with the request's own fields, without
 * calling a model. The provider hands each request to chatStub, which trims the SQL and prompt,
 * puts defaults in place of empty fields and picks a branch by action. Branches that produce a
 * statement return it twice, inside the readable text and alone in the SQL field. Nothing is kept
 * between calls, so equal requests get equal answers.
 */
#include "ai/stub.h"

#include <string>

#include "core/format.h"
#include "core/strings.h"

namespace kelvra::ai {

namespace {

std::string orDefault(std::string_view s, std::string_view fallback) {
  return s.empty() ? std::string(fallback) : std::string(s);
}

std::string optimizedSQL(std::string_view sql) {
  std::string s = orDefault(sql, "SELECT id, name FROM users WHERE status = 1 LIMIT 100;");
  if (Contains(ToUpperASCII(s), "SELECT *")) {
    size_t star = s.find('*');
    if (star != std::string::npos) s.replace(star, 1, "id /* TODO: 显式列 */");
  }
  s = std::string(TrimSpace(s));
  if (!Contains(ToUpperASCII(s), "LIMIT")) s += "\nLIMIT 100;";
  return s;
}

class stubProvider : public Provider {
 public:
  // The context goes unused, since building the answer waits for nothing that could be cancelled.
  Result<ChatRes> Complete(Context&, const ChatReq& req) override { return chatStub(req); }
  std::string Name() const override { return "stub"; }
};

}  // namespace

ChatRes chatStub(const ChatReq& req) {
  std::string sql(TrimSpace(req.SQL));
  std::string prompt(TrimSpace(req.Prompt));
  // Folding the case lets "Explain" and "explain" reach the same branch.
  std::string action = ToLowerASCII(req.Action);
  std::string driver = orDefault(req.Driver, "mysql");
  std::string database = orDefault(req.Database, "your_db");
  ChatRes r;
  if (action == "ask") {
    r.Content = Fmt("离线体验无法回答「%s」。请在设置 → 大模型配置 AI 供应商；如需试写 SQL，可切换为「生成 SQL」。",
                    {orDefault(prompt, "当前问题")});
  } else if (action == "fix") {
    // The statement comes back unchanged; the answer only sets it beside the error text.
    std::string fixed = orDefault(sql, "SELECT 1 AS ok;");
    r.Content = Fmt("## 修复错误\n\n原错误：`%s`\n\n尝试修正后的 SQL：\n\n```sql\n%s\n```\n\n（stub：请结合真实报错继续调整）",
                    {orDefault(req.Error, "未知错误"), fixed});
    r.SQL = fixed;
  } else if (action == "sample") {
    std::string sample = Fmt("SELECT id, name, created_at\nFROM `%s`.users\nORDER BY id DESC\nLIMIT 20;", {database});
    r.Content = Fmt("## 样例 SQL（%s）\n\n```sql\n%s\n```", {driver, sample});
    r.SQL = sample;
  } else if (action == "dialect") {
    // Only the identifier quotes change: `id` becomes "id", and the rest of the statement stays.
    std::string converted = ReplaceAll(orDefault(sql, "SELECT * FROM dual"), "`", "\"");
    r.Content = Fmt("## 方言转换 → PostgreSQL 风格（示例）\n\n```sql\n%s\n```", {converted});
    r.SQL = converted;
  } else if (action == "explain") {
    r.Content = Fmt(
        "## 解释 SQL\n\n```sql\n%s\n```\n\n- 这是一条在 **%s** 上执行的查询。\n- 建议检查 WHERE 条件是否走索引，避免 "
        "`SELECT *` 拉取过大结果集。\n- （stub 回复）",
        {orDefault(sql, "SELECT 1"), driver});
  } else if (action == "generate") {
    std::string what = orDefault(prompt, "示例查询");
    // The arguments fill the placeholders in order, so the database is passed twice, once for the
    // heading and once for the table name.
    std::string generated = Fmt("-- 根据描述生成（%s / %s）\n-- 需求: %s\nSELECT *\nFROM `%s`.some_table\nWHERE 1=1\nLIMIT 100;",
                                {driver, database, what, database});
    r.Content = Fmt("已根据「%s」生成 SQL（stub，可替换为真实模型）。\n\n```sql\n%s\n```", {what, generated});
    r.SQL = generated;
  } else if (action == "optimize") {
    std::string optimized = optimizedSQL(sql);
    r.Content = Fmt("## 优化建议\n\n1. 避免不必要的全表扫描\n2. 显式列出列名\n3. 加合理 LIMIT\n\n```sql\n%s\n```", {optimized});
    r.SQL = optimized;
  } else {
    // An unknown action is answered with the list of valid ones, not with an error, so Complete
    // still succeeds.
    r.Content = "未知 AI 动作。可用：ask / generate / explain / optimize / fix / dialect / sample";
  }
  return r;
}

std::unique_ptr<Provider> NewStubProvider() { return std::make_unique<stubProvider>(); }

}  // namespace kelvra::ai
