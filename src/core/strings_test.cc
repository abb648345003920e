/*
 * Checks the string helpers and RandomHex against exact expected results, with much of the weight
 * on input that is not well-formed UTF-8. Tables of cases cover trimming and validation, while
 * single expectations pin the edges of the other helpers. The tests share no state, so they can
 * run in any order.
 */
#include "core/strings.h"

#include "core/random.h"

#include <gtest/gtest.h>

namespace kelvra {
namespace {

TEST(Strings, TrimSpace) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"  \t\n\v\f\r", ""},
      {" a b ", "a b"},
      {"\xE3\x80\x80全角\xE3\x80\x80", "全角"},                  // U+3000
      {"\xC2\xA0nbsp\xC2\xA0", "nbsp"},                        // U+00A0
      {"\xC2\x85nel\xC2\x85", "nel"},                          // U+0085
      {"\xE1\x9A\x80x\xE2\x80\x8A", "x"},                      // U+1680, U+200A
      {"\xE2\x80\xA8\xE2\x80\xA9x\xE2\x80\xAF\xE2\x81\x9F", "x"},  // U+2028 U+2029 U+202F U+205F
      {"\xE2\x80\x8Bzw\xE2\x80\x8B", "\xE2\x80\x8Bzw\xE2\x80\x8B"},  // U+200B is not white space
      {"\xEF\xBB\xBF" "bom", "\xEF\xBB\xBF" "bom"},                // U+FEFF is not either
      {"\xFF x \xFF", "\xFF x \xFF"},                          // invalid bytes stay
      {" \x80", "\x80"},                                       // a lone continuation byte is not space
      {"\xA0 ", "\xA0"},                                       // a lone 0xA0 is not U+00A0
      {"\xE3\x80", "\xE3\x80"},                                // truncated U+3000
      {"a\xC2", "a\xC2"},
  };
  // All rows fail on this same line, so the input is printed to tell which one it was.
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
  EXPECT_EQ(TrimLeftSpace("\xE3\x80\x80 a "), "a ");
  EXPECT_EQ(TrimRightSpace(" a \xE3\x80\x80"), " a");
}

TEST(Strings, IsSpaceAt) {
  // Checked only after a true result; the false cases assert nothing about the length.
  size_t len = 0;
  EXPECT_TRUE(IsSpaceAt("\xE3\x80\x80x", &len));
  EXPECT_EQ(len, 3u);
  EXPECT_TRUE(IsSpaceAt("\xC2\xA0", &len));
  EXPECT_EQ(len, 2u);
  EXPECT_FALSE(IsSpaceAt("", &len));
  EXPECT_FALSE(IsSpaceAt("\xE2\x80\x8B", &len));
  EXPECT_FALSE(IsSpaceAt("\xE2\x80", &len));
}

TEST(Strings, CaseHelpers) {
  EXPECT_EQ(ToLowerASCII("SeLeCT ÄÖ"), "select ÄÖ");
  EXPECT_EQ(ToUpperASCII("select é"), "SELECT é");
  EXPECT_TRUE(EqualFoldASCII("MySQL", "mysql"));
  EXPECT_FALSE(EqualFoldASCII("mysql", "mysq"));
  // The two letters differ in a byte outside ASCII (C3 A9 against C3 89), so no folding applies.
  EXPECT_FALSE(EqualFoldASCII("é", "É"));
  EXPECT_TRUE(StartsWith("abc", "ab"));
  EXPECT_FALSE(StartsWith("a", "ab"));
  EXPECT_TRUE(EndsWith("abc", "bc"));
  EXPECT_FALSE(EndsWith("c", "bc"));
  EXPECT_TRUE(Contains("abc", ""));
  EXPECT_FALSE(Contains("abc", "d"));
}

TEST(Strings, ValidUTF8) {
  struct Case {
    std::string in;
    bool want;
  };
  // F4 8F BF BF is U+10FFFF, the highest code point, and F4 90 80 80 lies just past it. C0 80 and
  // E0 80 80 are overlong forms, ED A0 80 is the surrogate U+D800, and E4 B8 is cut short.
  const Case cases[] = {
      {"", true}, {"ascii", true}, {"中文😀", true}, {"\xF4\x8F\xBF\xBF", true},
      {"\xFF", false}, {"\xC0\x80", false}, {"\xE0\x80\x80", false}, {"\xED\xA0\x80", false},
      {"\xF4\x90\x80\x80", false}, {"\xE4\xB8", false}, {"\x80", false}, {"a\xC3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.in), c.want) << c.in;
}

TEST(Strings, HexSplitJoinReplace) {
  // The explicit length keeps the leading NUL, at which a plain literal would end.
  EXPECT_EQ(HexLower(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(Split("a,,b,", ","), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(Split("a::b", "::"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(Join({}, ","), "");
  EXPECT_EQ(ReplaceAll("a.b.c", ".", "::"), "a::b::c");
  // Matches are taken from the left without overlap: the first two letters become "b" and the
  // third stays.
  EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");
  // An empty pattern matches around whole characters, not bytes, so the three bytes of "中" stay
  // together.
  EXPECT_EQ(ReplaceAll("a中", "", "x"), "xax中x");
  EXPECT_EQ(Split("a中\xff", ""), (std::vector<std::string>{"a", "中", "\xff"}));
  // Unlike the empty text with a "," separator above, which yields one empty piece, this yields
  // none.
  EXPECT_EQ(Split("", ""), (std::vector<std::string>{}));
}

// An error text never carries more than kMaxMessage bytes of an echoed request,
// and is never cut inside a character.
TEST(ClipMessage, CutsLongTextsAtACharacterBoundary) {
  EXPECT_EQ(ClipMessage("SQLite 文件不存在: /tmp/x.db"), "SQLite 文件不存在: /tmp/x.db");
  // The limit is inclusive: a text of exactly kMaxMessage bytes comes back unchanged.
  std::string exact(kMaxMessage, 'a');
  EXPECT_EQ(ClipMessage(exact), exact);
  std::string wide = "表 " + std::string(kMaxMessage + 1000, 'x');
  // The ellipsis comes on top of the limit, so the result is kMaxMessage + 3 bytes long.
  EXPECT_EQ(ClipMessage(wide), wide.substr(0, kMaxMessage) + "…");
  // "中" is three bytes: kMaxMessage - 2 'a' and one "中" straddle the cut.
  std::string straddle = std::string(kMaxMessage - 2, 'a') + "中中";
  std::string clipped = ClipMessage(straddle);
  // Cutting at the limit would keep two of the three bytes of "中", so the whole character goes.
  EXPECT_EQ(clipped, std::string(kMaxMessage - 2, 'a') + "…");
  EXPECT_TRUE(ValidUTF8(clipped));
}

TEST(RandomHex, LowerHexOfTheAskedLength) {
  auto a = RandomHex(32);
  auto b = RandomHex(32);
  // Fatal checks, because the values are dereferenced below.
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  // Two digits per byte: 32 bytes give 64.
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(RandomHex(0).value(), "");
}

TEST(Strings, EscapeHTML) {
  // Existing entities are escaped again ("&amp;" becomes "&amp;amp;"), so escaping twice changes
  // the text.
  EXPECT_EQ(EscapeHTML("<a href='x' title=\"y\">&amp;</a> 中文"),
            "&lt;a href=&#39;x&#39; title=&#34;y&#34;&gt;&amp;amp;&lt;/a&gt; 中文");
}

}  // namespace
}  // namespace kelvra
