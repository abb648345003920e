/*
 * Pins the limits and text rules of the conversation bookkeeping with small inputs whose results
 * can be worked out by hand. Conversations are built with msg, and tool calls are added to the
 * message afterwards where a test needs them. The trimming cases use bodies of known size ending
 * in a digit, so the surviving messages can be told apart. Expected values rest on the defaults in
 * kBudget, so changing those means working the numbers out again.
 */
#include "ai/harness.h"

#include <gtest/gtest.h>

#include <string>

#include "core/strings.h"

namespace kelvra::ai {
namespace {

// Leaves ToolCalls empty, so the message counts as "null" in the estimate and pairs with no tool
// result.
Message msg(std::string role, std::string content, std::string call_id = "") {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.ToolCallID = std::move(call_id);
  return m;
}

TEST(RoundBudget, DefaultsAndCap) {
  const struct {
    int64_t in;
    int want;
  } kCases[] = {{0, 8}, {-3, 8}, {1, 1}, {12, 12}, {16, 16}, {50, 16}};
  for (const auto& c : kCases) EXPECT_EQ(RoundBudget(c.in), c.want) << c.in;
}

TEST(EstimateTokens, CountsEveryPart) {
  EXPECT_EQ(EstimateTokens({}), 0);
  // 8 bytes of content + "null" + 8 = 20 -> 5
  EXPECT_EQ(EstimateTokens({msg("user", "12345678")}), 5);
  Message a = msg("assistant", "");
  a.ToolCalls = {ToolCall{"id", "function", {"n", "{}"}}};
  // {"id":"id","type":"function","function":{"name":"n","arguments":"{}"}} in a list
  std::string calls = R"([{"id":"id","type":"function","function":{"name":"n","arguments":"{}"}}])";
  // Content, call id and name are empty here, so only the encoded calls and the flat 8 bytes
  // count.
  EXPECT_EQ(EstimateTokens({a}), static_cast<int64_t>(calls.size() + 8) / 4);
}

TEST(TrimMessages, KeepsShortConversationsAndTheLastFourOfLongOnes) {
  std::vector<Message> shortConv = {msg("system", "s"), msg("user", "u"), msg("tool", "orphan", "x")};
  auto kept = TrimMessages(shortConv, kBudget);
  ASSERT_EQ(kept.size(), 2u);  // the unpaired tool result goes even when nothing is trimmed
  EXPECT_EQ(kept[1].Content, "u");

  std::string big(4000, 'x');  // about 1000 tokens each
  // One such message is 4001 + 4 + 8 = 4013 bytes. Ten of them come to about 10,030 tokens, above
  // the limit of 7200, so the list is trimmed.
  std::vector<Message> longConv = {msg("system", "sys"), msg("user", big + "0")};
  for (int i = 1; i < 10; ++i) longConv.push_back(msg(i % 2 ? "assistant" : "user", big + std::to_string(i)));
  // A system message at the very end shows that trimming gathers these at the front in their own
  // order.
  longConv.push_back(msg("system", "checkpoint"));
  auto trimmed = TrimMessages(longConv, kBudget);
  // Two system messages and the last four of the others.
  ASSERT_EQ(trimmed.size(), 6u);
  EXPECT_EQ(trimmed[0].Content, "sys");
  EXPECT_EQ(trimmed[1].Content, "checkpoint");
  EXPECT_EQ(trimmed[2].Content, big + "6");
  EXPECT_EQ(trimmed[5].Content, big + "9");

  // The last four are kept even when they alone exceed the budget.
  std::string huge(40000, 'y');
  // One of these is 40,013 bytes, about 10,000 tokens, and so exceeds the limit of 7200 alone.
  std::vector<Message> hugeConv;
  for (int i = 0; i < 6; ++i) hugeConv.push_back(msg("user", huge + std::to_string(i)));
  auto hugeKept = TrimMessages(hugeConv, kBudget);
  ASSERT_EQ(hugeKept.size(), 4u);
  // The six messages are numbered 0 to 5, so the last four begin with 2.
  EXPECT_EQ(hugeKept[0].Content, huge + "2");
  EXPECT_TRUE(TrimMessages({}, kBudget).empty());
}

TEST(EnsureToolPairing, DropsResultsWithoutTheirCall) {
  Message a = msg("assistant", "");
  a.ToolCalls = {ToolCall{"c1", "function", {"t", "{}"}}};
  auto out = ensureToolPairing({msg("tool", "early", "c1"), a, msg("tool", "ok", "c1"), msg("tool", "none", ""),
                                msg("tool", "other", "c2"), msg("user", "u")});
  // The result with an empty id and the one naming "c2" are dropped; the call itself and the user
  // message stay.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].Content, "early");  // pairing looks at ids, not at order
  EXPECT_EQ(out[2].Content, "ok");
  EXPECT_EQ(out[3].Content, "u");
}

TEST(ToolCallFingerprint, CollapsesSpacing) {
  // The tab becomes a blank, and the two line feeds with the blank after them become a single one.
  EXPECT_EQ(ToolCallFingerprint(" t ", "{\"a\":\t1,\n\n \"b\": 2}"), "t\n{\"a\": 1, \"b\": 2}");
  EXPECT_EQ(ToolCallFingerprint("t", "{\"a\":1}"), ToolCallFingerprint("t", "{\"a\":1}"));
  // Spacing is collapsed but never removed or added, so a blank on one side only still makes a
  // difference.
  EXPECT_NE(ToolCallFingerprint("t", "{\"a\":1}"), ToolCallFingerprint("t", "{\"a\": 1}"));
  EXPECT_EQ(collapseSpace("a\u3000\u00a0b"), "a b");  // Unicode white space
}

TEST(TruncateRunes, CountsCodePoints) {
  // A text of exactly n characters stays unmarked. The Chinese case is cut after two characters,
  // which are six bytes, so counting bytes would fail it.
  const struct {
    std::string_view in;
    size_t n;
    std::string_view want;
  } kCases[] = {
      {"  a   b  ", 10, "a b"},
      {"abcdef", 3, "abc…"},
      {"abc", 3, "abc"},
      {"数据库连接", 2, "数据…"},
      {"", 5, ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(truncateRunes(c.in, c.n), c.want) << c.in;
}

TEST(Identifiers, PrefixAndSixteenHexDigits) {
  auto run = NewRunID();
  auto sess = NewSessionID();
  // Both results are checked before value() is called on them.
  ASSERT_TRUE(run.ok() && sess.ok());
  for (auto [id, prefix] : {std::pair{run.value(), std::string("run_")}, std::pair{sess.value(), std::string("sess_")}}) {
    ASSERT_TRUE(StartsWith(id, prefix)) << id;
    std::string hex = id.substr(prefix.size());
    EXPECT_EQ(hex.size(), 16u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  // A second call has to draw new randomness; two equal draws of 64 bits are too unlikely to
  // disturb the test.
  EXPECT_NE(NewRunID().value(), run.value());
}

}  // namespace
}  // namespace kelvra::ai
