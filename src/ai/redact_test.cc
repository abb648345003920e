#include "ai/redact.h"

#include <gtest/gtest.h>

namespace kelvra::ai {
namespace {

TEST(RedactSensitive, MasksEachKindOfSecret) {
  const struct {
    std::string_view in, want;
  } kCases[] = {
      {"mysql://app:s3cr3t@db:3306/x", "mysql://app:[REDACTED]@db:3306/x"},
      {"use POSTGRESQL://u:p%40ss@h/db now", "use POSTGRESQL://u:[REDACTED]@h/db now"},
      {"redis://:pw@h:6379", "redis://:pw@h:6379"},  // no user name: left alone
      {"Authorization: Bearer abc.DEF_123-x", "Authorization: Bearer [REDACTED]"},
      {"key sk-abcdef1234567890 here", "key sk-[REDACTED] here"},
      {"key sk-proj-AbC_12345678 here", "key sk-[REDACTED] here"},
      {"task-abcdefgh123", "task-abcdefgh123"},
      {"sk-short", "sk-short"},
      {"password: hunter2 next", "password=[REDACTED] next"},
      {"PWD=x;other", "PWD=[REDACTED]"},
      {"db_passwd = abc", "db_passwd=[REDACTED]"},
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIB\nabc\n-----END RSA PRIVATE KEY-----\nafter",
       "[REDACTED_PRIVATE_KEY]\nafter"},
      {"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----"},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(RedactSensitive(c.in), c.want) << c.in;
}

TEST(RedactMessages, MasksContentButNotToolArguments) {
  Message m;
  m.Role = "assistant";
  m.Content = "password=abc";
  m.ToolCalls = {ToolCall{"c", "function", {"t", R"({"password":"abc"})"}}};
  auto out = RedactMessages({m});
  EXPECT_EQ(out[0].Content, "password=[REDACTED]");
  EXPECT_EQ(out[0].ToolCalls[0].Function.Arguments, R"({"password":"abc"})");
}

}  // namespace
}  // namespace kelvra::ai
