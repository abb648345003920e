#include "ai/remote.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "ai/config.h"
#include "ai/remote_internal.h"
#include "core/json.h"
#include "httpstores/http_client.h"
#include "testing/assert_ok.h"
#include "testing/fake_llm.h"
#include "testing/process.h"

namespace kelvra::ai {
namespace {

using testing::FakeLLM;
using testing::FakeTurn;

class RemoteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { httpstores::InitHttpClients(); }
  std::unique_ptr<httpstores::HttpClient> http_ = httpstores::NewCurlHttpClient();
  std::shared_ptr<Context> ctx_ = Context::Background();

  RemoteProvider provider(const FakeLLM& llm, std::string auth = "", std::string key = "sk-test-key-123") {
    std::string protocol = llm.protocol() == FakeLLM::Protocol::kAnthropic  ? "anthropic"
                           : llm.protocol() == FakeLLM::Protocol::kResponses ? "openai-responses"
                                                                              : "openai-chat";
    return RemoteProvider(http_.get(), "label", llm.base_url(), key, "m-1", protocol, auth, true);
  }
};

const std::string* str(const Value& v, std::string_view key) {
  const Value* f = v.find(key);
  return f != nullptr && f->is_string() ? &f->as_string() : nullptr;
}

TEST(ValidateEndpoint, AcceptsHttpsAndPlainHttpOnlyWhenAllowed) {
  const struct {
    std::string_view url;
    bool allow;
    std::string_view want;  // empty: valid
  } kCases[] = {
      {"https://api.example.com/v1", false, ""},
      {"  HTTPS://api.example.com  ", false, ""},
      {"http://127.0.0.1:11434/v1", false, "非 HTTPS Base URL 已拒绝;本地/内网服务请在设置中开启「允许 HTTP」"},
      {"http://127.0.0.1:11434/v1", true, ""},
      {"ftp://files.example.com", true, "Base URL 仅支持 HTTP/HTTPS"},
      {"api.example.com/v1", true, "Base URL 格式无效"},
      {"not a url", true, "Base URL 格式无效"},
      {"https://", true, "Base URL 格式无效"},
      {"", true, "Base URL 格式无效"},
  };
  for (const auto& c : kCases) {
    Status st = validateEndpoint(c.url, c.allow);
    EXPECT_EQ(st.message(), c.want) << "url: " << c.url;
  }
}

TEST(Endpoint, JoinsThePathUnlessTheBaseNamesIt) {
  EXPECT_EQ(endpoint("https://h/v1", "chat/completions"), "https://h/v1/chat/completions");
  EXPECT_EQ(endpoint(" https://h/v1/// ", "/responses"), "https://h/v1/responses");
  EXPECT_EQ(endpoint("https://h/v1/chat/completions/", "chat/completions"), "https://h/v1/chat/completions");
  EXPECT_EQ(anthropicEndpoint("https://h/v1"), "https://h/v1/messages");
  EXPECT_EQ(anthropicEndpoint("https://h/"), "https://h/v1/messages");
  EXPECT_EQ(anthropicEndpoint("https://h/v1/messages"), "https://h/v1/messages");
}

TEST(ProviderDefaults, FollowTheProviderLabelAndProtocol) {
  RemoteProvider a(nullptr, "Anthropic", "", "k", "", "", "", false);
  EXPECT_EQ(a.protocol(), "anthropic");
  EXPECT_EQ(a.authStyle(), "x-api-key");
  EXPECT_EQ(a.baseURL(), "https://api.openai.com/v1");
  EXPECT_EQ(a.model(), "gpt-4o-mini");
  EXPECT_EQ(a.Name(), "anthropic");
  RemoteProvider o(nullptr, "deepseek", " https://x/v1/ ", "k", " m ", " openai-responses ", "", false);
  EXPECT_EQ(o.protocol(), "openai-responses");
  EXPECT_EQ(o.authStyle(), "bearer");
  EXPECT_EQ(o.baseURL(), "https://x/v1");
  EXPECT_EQ(o.model(), "m");
}

TEST(HttpErrMessage, TakesTheProvidersMessage) {
  const struct {
    std::string_view body;
    int status;
    std::string_view want;
  } kCases[] = {
      {R"({"error":{"message":"Incorrect API key provided"}})", 401, "AI 服务 HTTP 401: Incorrect API key provided"},
      {R"({"error":{"message":""},"message":"top level"})", 429, "AI 服务 HTTP 429: top level"},
      {"", 401, "AI 服务 HTTP 401: 未知错误"},
      {"<html>bad gateway</html>", 502, "AI 服务 HTTP 502: 未知错误"},
      {R"({"error":{"message":"x"}})", 200, ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(httpErrMessage(c.body, c.status).message(), c.want) << c.body;
}

TEST(ParseContent, ReadsEachProtocolsAnswer) {
  const struct {
    std::string_view protocol;
    std::string_view body;
    int status;
    std::string_view text;
    std::string_view err;
  } kCases[] = {
      {"anthropic", R"({"content":[{"type":"text","text":" a"},{"type":"tool_use"},{"type":"text","text":"b "}]})", 200,
       " ab ", ""},
      {"anthropic", R"({"content":[]})", 200, "", "AI 服务未返回文本内容"},
      {"anthropic", R"({"content":"x"})", 200, "", "解析 AI 响应失败(HTTP 200)"},
      {"openai-responses", R"({"output_text":"direct","output":[{"content":[{"text":"other"}]}]})", 200, "direct", ""},
      {"openai-responses", R"({"output":[{"content":[{"type":"output_text","text":"a"}]},{"content":[{"text":"b"}]}]})",
       200, "ab", ""},
      {"openai-responses", R"({"output":[]})", 200, "", "AI 服务未返回文本内容"},
      {"openai-chat", R"({"choices":[{"message":{"role":"assistant","content":"  hi \n"}}]})", 200, "hi", ""},
      {"openai-chat", R"({"error":{"message":"quota"},"choices":[]})", 200, "", "AI 服务返回错误: quota"},
      {"openai-chat", R"({"choices":[]})", 200, "", "AI 服务未返回候选结果"},
      {"openai-chat", "not json", 200, "", "解析 AI 响应失败(HTTP 200)"},
      {"openai-chat", R"({"error":{"message":"nope"}})", 500, "", "AI 服务 HTTP 500: nope"},
  };
  for (const auto& c : kCases) {
    auto r = parseContent(c.protocol, c.body, c.status);
    if (c.err.empty()) {
      ASSERT_OK(r);
      EXPECT_EQ(r.value(), c.text) << c.body;
    } else {
      EXPECT_EQ(r.status().message(), c.err) << c.body;
    }
  }
}

class CompleteTest : public RemoteTest, public ::testing::WithParamInterface<FakeLLM::Protocol> {};

// What Complete sends in each protocol, and the SQL it takes from the answer.
TEST_P(CompleteTest, SendsTheProtocolsBodyAndExtractsSQL) {
  FakeLLM llm(GetParam());
  llm.RequireKey("sk-test-key-123");
  llm.Script({FakeTurn::Text("Try:\n```sql\nSELECT 1;\n```")});
  RemoteProvider p = provider(llm);
  ChatReq req;
  req.Action = "generate";
  req.Prompt = "one";
  req.Model = " override ";
  auto res = p.Complete(*ctx_, req);
  ASSERT_OK(res);
  EXPECT_EQ(res->SQL, "SELECT 1;");
  ASSERT_EQ(llm.request_count(), 1u);
  auto r = llm.requests()[0];
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  Value body = llm.body(0);
  ASSERT_NE(str(body, "model"), nullptr);
  EXPECT_EQ(*str(body, "model"), "override");
  switch (GetParam()) {
    case FakeLLM::Protocol::kChat:
      ASSERT_TRUE(body.find("messages")->is_array());
      EXPECT_EQ(body.find("messages")->as_array().size(), 2u);
      EXPECT_EQ(*str(body.find("messages")->as_array()[1], "content"), "one");
      EXPECT_EQ(body.find("max_tokens")->as_int(), 2048);
      EXPECT_EQ(body.find("temperature")->as_double(), 0.2);
      break;
    case FakeLLM::Protocol::kResponses:
      EXPECT_EQ(*str(body, "input"), "one");
      EXPECT_NE(str(body, "instructions")->find("生成一条 mysql 方言"), std::string::npos);
      EXPECT_EQ(body.find("max_output_tokens")->as_int(), 2048);
      EXPECT_EQ(body.find("temperature"), nullptr);
      break;
    case FakeLLM::Protocol::kAnthropic:
      EXPECT_NE(str(body, "system")->find("资深数据库工程师助手"), std::string::npos);
      EXPECT_EQ(*str(body.find("messages")->as_array()[0], "role"), "user");
      EXPECT_EQ(*str(body.find("messages")->as_array()[0], "content"), "one");
      EXPECT_EQ(body.find("max_tokens")->as_int(), 2048);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, CompleteTest,
                         ::testing::Values(FakeLLM::Protocol::kChat, FakeLLM::Protocol::kResponses,
                                           FakeLLM::Protocol::kAnthropic));

TEST_F(RemoteTest, AuthenticationStyles) {
  FakeLLM llm(FakeLLM::Protocol::kChat);
  const struct {
    std::string_view style;
    std::string_view authorization, api_key, version;
  } kCases[] = {
      {"", "Bearer sk-test-key-123", "", ""},
      {"bearer", "Bearer sk-test-key-123", "", ""},
      {"x-api-key", "", "sk-test-key-123", "2023-06-01"},
      {"none", "", "", ""},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    RemoteProvider p = provider(llm, std::string(c.style));
    ASSERT_OK(p.ChatWithTools(*ctx_, "", {}, {}));
    auto r = llm.requests()[i];
    EXPECT_EQ(r.Header("Authorization"), c.authorization) << c.style;
    EXPECT_EQ(r.Header("x-api-key"), c.api_key) << c.style;
    EXPECT_EQ(r.Header("anthropic-version"), c.version) << c.style;
    EXPECT_EQ(r.HasHeader("Authorization"), !c.authorization.empty()) << c.style;
  }
}

TEST_F(RemoteTest, ProviderErrorsNeverCarryTheKey) {
  FakeLLM llm(FakeLLM::Protocol::kAnthropic);
  llm.RequireKey("the-right-key");
  RemoteProvider p = provider(llm, "", "sk-wrong-key-456");
  auto r = p.ChatWithTools(*ctx_, "", {}, {});
  EXPECT_EQ(r.status().message(), "AI 服务 HTTP 401: Incorrect API key provided");
  ChatReq req;
  auto c = p.Complete(*ctx_, req);
  EXPECT_EQ(c.status().message(), "AI 服务 HTTP 401: Incorrect API key provided");
}

TEST_F(RemoteTest, RefusedConnectionIsARequestFailure) {
  testing::RefusingPort port;
  std::string base = "http://127.0.0.1:" + std::to_string(port.port()) + "/v1";
  RemoteProvider p(http_.get(), "openai", base, "k", "", "", "", true);
  auto r = p.ChatWithTools(*ctx_, "", {}, {});
  EXPECT_EQ(r.status().message().rfind("AI 请求失败: Post \"" + base + "/chat/completions\": ", 0), 0u)
      << r.status().message();
  RemoteProvider insecure(http_.get(), "openai", base, "k", "", "", "", false);
  EXPECT_EQ(insecure.ChatWithTools(*ctx_, "", {}, {}).status().message(),
            "非 HTTPS Base URL 已拒绝;本地/内网服务请在设置中开启「允许 HTTP」");
}

// An answer beyond 4 MiB is cut there, so a long reply does not parse.
TEST_F(RemoteTest, RepliesAreReadUpToFourMiB) {
  FakeLLM llm(FakeLLM::Protocol::kChat);
  std::string big = R"({"choices":[{"message":{"role":"assistant","content":")" + std::string(5u << 20, 'x') + R"("}}]})";
  std::string fits = R"({"choices":[{"message":{"role":"assistant","content":")" + std::string(4000000, 'y') + R"("}}]})";
  llm.Script({FakeTurn::Raw(200, big), FakeTurn::Raw(200, fits)});
  RemoteProvider p = provider(llm);
  EXPECT_EQ(p.ChatWithTools(*ctx_, "", {}, {}).status().message(), "解析 AI 响应失败(HTTP 200)");
  auto ok = p.ChatWithTools(*ctx_, "", {}, {});
  ASSERT_OK(ok);
  EXPECT_EQ(ok->Content.size(), 4000000u);
}

// Cancelling the request's context aborts a provider call that is waiting for
// its answer.
TEST_F(RemoteTest, CancelAbortsTheCallInFlight) {
  FakeLLM llm(FakeLLM::Protocol::kChat);
  llm.Script({FakeTurn::Silent()});
  RemoteProvider p = provider(llm);
  auto ctx = Context::Background();
  auto fut = std::async(std::launch::async, [&] { return p.ChatWithTools(*ctx, "", {}, {}).status(); });
  ASSERT_TRUE(llm.http().WaitForRequests(1));
  ctx->Cancel();
  Status st = fut.get();
  EXPECT_EQ(st.code(), Code::kCancelled);
  EXPECT_EQ(st.message(), "AI 请求失败: Post \"" + llm.base_url() + "/chat/completions\": context canceled");
  EXPECT_TRUE(llm.http().WaitForClientsGone(1));
}

// ---- tool turns ----------------------------------------------------------------

std::vector<Message> conversation() {
  Message sys{"system", "rules", {}, "", ""};
  Message sys2{"system", "checkpoint", {}, "", ""};
  Message user{"user", "how many users?", {}, "", ""};
  Message asst{"assistant", "", {}, "", ""};
  asst.ToolCalls = {ToolCall{"c1", "function", {"kelvra_list_tables", R"({"connection_id":"c1"})"}},
                    ToolCall{"c2", "function", {"kelvra_describe_table", "{not json"}}};
  Message t1{"tool", "[\"users\"]", {}, "c1", "kelvra_list_tables"};
  Message t2{"tool", "bad args", {}, "c2", "kelvra_describe_table"};
  return {sys, user, asst, t1, t2, sys2};
}

std::vector<OpenAITool> tools() {
  OpenAITool t;
  t.Function.Name = "kelvra_list_tables";
  t.Function.Description = "List tables";
  auto params = json::ParseWhole(R"({"type":"object","properties":{"connection_id":{"type":"string"}}})");
  t.Function.Parameters = params.value();
  return {t};
}

TEST_F(RemoteTest, ChatCompletionsSendsTheConversationAsItStands) {
  FakeLLM llm(FakeLLM::Protocol::kChat);
  RemoteProvider p = provider(llm);
  ASSERT_OK(p.ChatWithTools(*ctx_, " ", conversation(), tools()));
  Value b = llm.body(0);
  EXPECT_EQ(*str(b, "model"), "m-1");
  EXPECT_EQ(*str(b, "tool_choice"), "auto");
  EXPECT_EQ(b.find("max_tokens")->as_int(), 2048);
  const auto& msgs = b.find("messages")->as_array();
  ASSERT_EQ(msgs.size(), 6u);
  EXPECT_EQ(msgs[2].find("content"), nullptr);  // empty content is left out
  const Value& call2 = msgs[2].find("tool_calls")->as_array()[1];
  EXPECT_EQ(*str(*call2.find("function"), "arguments"), "{not json");
  EXPECT_EQ(*str(msgs[3], "tool_call_id"), "c1");
  const auto& t = b.find("tools")->as_array();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(*str(t[0], "type"), "function");
  EXPECT_EQ(*str(*t[0].find("function"), "name"), "kelvra_list_tables");
}

TEST_F(RemoteTest, AnthropicSplitsSystemTextAndToolBlocks) {
  FakeLLM llm(FakeLLM::Protocol::kAnthropic);
  RemoteProvider p = provider(llm);
  ASSERT_OK(p.ChatWithTools(*ctx_, "", conversation(), tools()));
  Value b = llm.body(0);
  EXPECT_EQ(*str(b, "system"), "rules\ncheckpoint");
  EXPECT_EQ(b.find("max_tokens")->as_int(), 2048);
  EXPECT_EQ(b.find("temperature")->as_double(), 0.2);
  const auto& t = b.find("tools")->as_array();
  EXPECT_EQ(*str(t[0], "name"), "kelvra_list_tables");
  EXPECT_TRUE(t[0].find("input_schema")->is_object());
  const auto& msgs = b.find("messages")->as_array();
  ASSERT_EQ(msgs.size(), 4u);  // user, assistant, and each tool result on its own
  EXPECT_EQ(*str(msgs[0], "content"), "how many users?");
  const auto& blocks = msgs[1].find("content")->as_array();
  ASSERT_EQ(blocks.size(), 2u);  // no text block for empty content
  EXPECT_EQ(*str(blocks[0], "type"), "tool_use");
  EXPECT_EQ(*str(blocks[0], "id"), "c1");
  EXPECT_EQ(*str(*blocks[0].find("input"), "connection_id"), "c1");
  EXPECT_EQ(blocks[1].find("input")->as_object().size(), 0u);  // arguments that do not decode
  for (size_t i : {2u, 3u}) {
    EXPECT_EQ(*str(msgs[i], "role"), "user");
    const auto& res = msgs[i].find("content")->as_array();
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(*str(res[0], "type"), "tool_result");
    EXPECT_EQ(*str(res[0], "tool_use_id"), i == 2 ? "c1" : "c2");
  }
}

TEST_F(RemoteTest, ResponsesSplitsInstructionsAndFunctionItems) {
  FakeLLM llm(FakeLLM::Protocol::kResponses);
  RemoteProvider p = provider(llm);
  ASSERT_OK(p.ChatWithTools(*ctx_, "", conversation(), tools()));
  Value b = llm.body(0);
  EXPECT_EQ(*str(b, "instructions"), "rules\ncheckpoint");
  EXPECT_EQ(b.find("max_output_tokens")->as_int(), 2048);
  EXPECT_EQ(b.find("temperature"), nullptr);
  const auto& t = b.find("tools")->as_array();
  EXPECT_EQ(*str(t[0], "type"), "function");
  EXPECT_EQ(*str(t[0], "name"), "kelvra_list_tables");
  EXPECT_TRUE(t[0].find("parameters")->is_object());
  const auto& in = b.find("input")->as_array();
  ASSERT_EQ(in.size(), 4u);
  EXPECT_EQ(*str(in[0], "role"), "user");
  EXPECT_EQ(*str(in[1], "role"), "assistant");
  const auto& calls = in[1].find("tool_calls")->as_array();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(*str(calls[0], "type"), "function_call");
  EXPECT_EQ(*str(calls[1], "arguments"), "{not json");
  EXPECT_EQ(*str(in[2], "type"), "function_call_output");
  EXPECT_EQ(*str(in[2], "call_id"), "c1");
  EXPECT_EQ(*str(in[3], "output"), "bad args");

  // Instructions go out even when empty.
  ASSERT_OK(p.ChatWithTools(*ctx_, "", {Message{"user", "q", {}, "", ""}}, {}));
  EXPECT_EQ(*str(llm.body(1), "instructions"), "");
}

TEST(ToolTurnReplies, ParseEachProtocol) {
  auto chat = parseToolsTurnChat(
      R"({"choices":[{"finish_reason":"tool_calls","message":{"role":"assistant","content":null,
         "tool_calls":[{"id":"a","type":"function","function":{"name":"t","arguments":"{\"x\":1}"}}]}}]})",
      200);
  ASSERT_OK(chat);
  EXPECT_EQ(chat->Content, "");
  ASSERT_EQ(chat->ToolCalls.size(), 1u);
  EXPECT_EQ(chat->ToolCalls[0].Function.Arguments, R"({"x":1})");
  EXPECT_EQ(chat->RawFinish, "tool_calls");
  EXPECT_EQ(parseToolsTurnChat(R"({"error":{"message":"bad"}})", 200).status().message(), "AI 服务返回错误: bad");
  EXPECT_EQ(parseToolsTurnChat(R"({"choices":[]})", 200).status().message(), "AI 服务未返回候选结果");
  EXPECT_EQ(parseToolsTurnChat("[", 200).status().message(), "解析 AI 响应失败(HTTP 200)");

  auto an = parseToolsTurnAnthropic(
      R"({"content":[{"type":"text","text":" look "},{"type":"tool_use","id":"tu1","name":"t"},
         {"type":"tool_use","id":"tu2","name":"u","input":{"b":2,"a":"x"}}],"stop_reason":"tool_use"})",
      200);
  ASSERT_OK(an);
  EXPECT_EQ(an->Content, "look");
  ASSERT_EQ(an->ToolCalls.size(), 2u);
  EXPECT_EQ(an->ToolCalls[0].Function.Arguments, "{}");
  EXPECT_EQ(an->ToolCalls[0].Type, "function");
  auto args = json::ParseWhole(an->ToolCalls[1].Function.Arguments);
  ASSERT_OK(args);
  EXPECT_EQ(args->find("a")->as_string(), "x");
  EXPECT_EQ(an->RawFinish, "tool_use");
  EXPECT_EQ(parseToolsTurnAnthropic("{", 200).status().message(), "解析 Anthropic 响应失败(HTTP 200)");

  auto re = parseToolsTurnResponses(
      R"({"output":[{"type":"message","content":[{"type":"output_text","text":"a"},{"type":"output_text","text":"b"}]},
         {"type":"function_call","id":"fc_only","name":"t","arguments":""},
         {"type":"function_call","id":"fc","call_id":"call_9","name":"u","arguments":"{\"k\":1}"}]})",
      200);
  ASSERT_OK(re);
  EXPECT_EQ(re->Content, "ab");
  ASSERT_EQ(re->ToolCalls.size(), 2u);
  EXPECT_EQ(re->ToolCalls[0].ID, "fc_only");
  EXPECT_EQ(re->ToolCalls[0].Function.Arguments, "{}");
  EXPECT_EQ(re->ToolCalls[1].ID, "call_9");
  EXPECT_EQ(re->RawFinish, "");
  EXPECT_EQ(parseToolsTurnResponses("x", 200).status().message(), "解析 responses 响应失败(HTTP 200)");
}

// A 200 answer with an error object is an error, not a turn, end to end.
TEST_F(RemoteTest, ChatErrorObjectUnderOkStatus) {
  FakeLLM llm(FakeLLM::Protocol::kChat);
  llm.Script({FakeTurn::Raw(200, R"({"error":{"message":"context length exceeded"}})")});
  RemoteProvider p = provider(llm);
  EXPECT_EQ(p.ChatWithTools(*ctx_, "", {}, {}).status().message(), "AI 服务返回错误: context length exceeded");
}

}  // namespace
}  // namespace kelvra::ai
