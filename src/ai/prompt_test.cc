#include "ai/prompt.h"

#include <gtest/gtest.h>

#include <string>

#include "ai/stub.h"
#include "core/strings.h"

namespace kelvra::ai {
namespace {

TEST(BuildMessages, SystemAndUserText) {
  ChatReq r;
  r.Action = "Generate";
  r.Database = "shop";
  r.Driver = "postgres";
  r.Schema = "  t(a int)  ";
  r.Prompt = " list users ";
  r.SQL = " SELECT 1 ";
  auto m = BuildMessages(r);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].Role, "system");
  EXPECT_EQ(m[0].Content,
            "你是资深数据库工程师助手,服务于数据库客户端 Kelvra。回答使用中文,SQL 代码放在 ```sql 代码块中。\n"
            "根据用户描述生成一条 postgres 方言的 SQL。只输出可执行 SQL 与极简说明。\n当前数据库: shop(postgres)\n"
            "当前数据库结构:\nt(a int)");
  EXPECT_EQ(m[1].Role, "user");
  EXPECT_EQ(m[1].Content, "list users\n\nSQL:\nSELECT 1");
}

TEST(BuildMessages, UserTextVariants) {
  const struct {
    std::string prompt, sql, error, want;
  } kCases[] = {
      {"", "", "", "你好"},
      {"", "", " boom ", "\n\n报错:\nboom"},
      {"", "SELECT 1", "", "SQL:\nSELECT 1"},
      {"why", "SELECT 1", "bad", "why\n\nSQL:\nSELECT 1\n\n报错:\nbad"},
  };
  for (const auto& c : kCases) {
    ChatReq r;
    r.Prompt = c.prompt;
    r.SQL = c.sql;
    r.Error = c.error;
    EXPECT_EQ(BuildMessages(r)[1].Content, c.want);
  }
}

TEST(BuildMessages, InstructionsAndSchemaCut) {
  EXPECT_EQ(actionInstruction("DIALECT", ""), "把用户给出的 SQL 转换为 mysql 方言,保持语义一致。");
  EXPECT_EQ(actionInstruction("", "x"), "回答用户关于数据库 / SQL 的问题。");
  EXPECT_EQ(actionInstruction("ask", "x").rfind("回答用户关于当前数据库", 0), 0u);
  ChatReq r;
  r.Schema = std::string(5000, 's');
  std::string sys = BuildMessages(r)[0].Content;
  EXPECT_TRUE(EndsWith(sys, "\n当前数据库结构:\n" + std::string(4000, 's')));
  EXPECT_EQ(sys.find("当前数据库:"), std::string::npos);
}

TEST(ExtractSQL, FirstFencedSqlBlock) {
  const struct {
    std::string_view in, want;
  } kCases[] = {
      {"a\n```sql\nSELECT 1;\n```\n```sql\nSELECT 2;\n```", "SELECT 1;"},
      {"```sql  \n  SELECT\n  2\n```", "SELECT\n  2"},
      {"```SQL\nSELECT 3\n```", ""},
      {"```\nSELECT 4\n```", ""},
      {"no block", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(extractSQL(c.in), c.want) << c.in;
}

TEST(Stub, TemplatesByAction) {
  auto answer = [](std::string action, std::string sql = "", std::string prompt = "") {
    ChatReq r;
    r.Action = std::move(action);
    r.SQL = std::move(sql);
    r.Prompt = std::move(prompt);
    return chatStub(r);
  };
  auto opt = answer("optimize", "select * from t");
  EXPECT_EQ(opt.SQL, "select id /* TODO: 显式列 */ from t\nLIMIT 100;");
  EXPECT_EQ(opt.Content, "## 优化建议\n\n1. 避免不必要的全表扫描\n2. 显式列出列名\n3. 加合理 LIMIT\n\n```sql\n" + opt.SQL + "\n```");
  EXPECT_EQ(answer("optimize").SQL, "SELECT id, name FROM users WHERE status = 1 LIMIT 100;");
  EXPECT_EQ(answer("dialect", "SELECT `a` FROM `t`").SQL, "SELECT \"a\" FROM \"t\"");
  EXPECT_EQ(answer("Generate", "", "top users").SQL,
            "-- 根据描述生成（mysql / your_db）\n-- 需求: top users\nSELECT *\nFROM `your_db`.some_table\nWHERE 1=1\nLIMIT 100;");
  EXPECT_EQ(answer("sample").SQL, "SELECT id, name, created_at\nFROM `your_db`.users\nORDER BY id DESC\nLIMIT 20;");
  EXPECT_EQ(answer("fix").SQL, "SELECT 1 AS ok;");
  EXPECT_NE(answer("fix").Content.find("原错误：`未知错误`"), std::string::npos);
  EXPECT_EQ(answer("ask", "", "x?").Content,
            "离线体验无法回答「x?」。请在设置 → 大模型配置 AI 供应商；如需试写 SQL，可切换为「生成 SQL」。");
  EXPECT_EQ(answer("ask").SQL, "");
  EXPECT_NE(answer("explain").Content.find("在 **mysql** 上执行"), std::string::npos);
  EXPECT_EQ(answer("explain").SQL, "");
  EXPECT_EQ(answer("nope").Content, "未知 AI 动作。可用：ask / generate / explain / optimize / fix / dialect / sample");
  EXPECT_EQ(NewStubProvider()->Name(), "stub");
}

}  // namespace
}  // namespace kelvra::ai
