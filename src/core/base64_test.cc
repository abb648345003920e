/*
 * Tests both Base64 alphabets in two ways: byte strings of growing length are encoded and decoded
 * back, and a fixed table of good and bad texts is decoded. The round trip starts from the empty
 * string and grows by one byte, so it meets each remainder modulo three and with it every padding
 * case.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

namespace kelvra {
namespace {

TEST(Base64, RoundTripsEveryLengthInBothAlphabets) {
  std::string bytes;
  for (int i = 0; i < 40; i++) {
    for (auto a : {Base64Alphabet::kStandard, Base64Alphabet::kURL}) {
      std::string text = EncodeBase64(bytes, a);
      std::string back;
      ASSERT_TRUE(DecodeBase64(text, a, &back)) << text;
      EXPECT_EQ(back, bytes);
    }
    bytes.push_back(static_cast<char>(0xF8 + i));
  }
  // The bits 11111011 11111111 split into 62, 63 and 60 (1111 filled up with two zeros), so both
  // symbols that differ between the alphabets appear.
  EXPECT_EQ(EncodeBase64("\xfb\xff", Base64Alphabet::kStandard), "+/8=");
  EXPECT_EQ(EncodeBase64("\xfb\xff", Base64Alphabet::kURL), "-_8");
}

TEST(Base64, DecodingRules) {
  const struct {
    const char* text;
    Base64Alphabet alphabet;
    bool ok;
    const char* bytes;
  } kCases[] = {
      {"aGk=", Base64Alphabet::kStandard, true, "hi"},
      {"aG\r\nk=", Base64Alphabet::kStandard, true, "hi"},  // line breaks skipped
      {"aGl=", Base64Alphabet::kStandard, true, "hi"},      // leftover bits ignored
      {"aGk", Base64Alphabet::kStandard, false, ""},        // padding required
      {"a===", Base64Alphabet::kStandard, false, ""},
      {"aG=k", Base64Alphabet::kStandard, false, ""},  // padding inside
      {"aGk=aGk=", Base64Alphabet::kStandard, false, ""},
      {"-_8=", Base64Alphabet::kStandard, false, ""},  // the other alphabet
      {"aGk", Base64Alphabet::kURL, true, "hi"},
      {"aGl", Base64Alphabet::kURL, false, ""},   // stray bits
      {"aGk=", Base64Alphabet::kURL, false, ""},  // no padding in this form
      {"a", Base64Alphabet::kURL, false, ""},
      {"+/8", Base64Alphabet::kURL, false, ""},
      {"", Base64Alphabet::kURL, true, ""},
      {"", Base64Alphabet::kStandard, true, ""},
  };
  // "k" is 36 (100100) and "l" is 37 (100101): after two bytes only the last two bits are left
  // over, so "aGl" differs from "aGk" in a stray bit alone.
  for (const auto& c : kCases) {
    std::string out;
    EXPECT_EQ(DecodeBase64(c.text, c.alphabet, &out), c.ok) << c.text;
    // A failed decode leaves out unspecified, so its content is compared only on success.
    if (c.ok) {
      EXPECT_EQ(out, c.bytes) << c.text;
    }
  }
}

}  // namespace
}  // namespace kelvra
