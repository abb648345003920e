/*
 * Pins the exact text produced by message formatting, quoting, status wrapping and floating-point
 * output. Three of the tests walk a table of results or inputs with the expected text, so a new
 * case is one more row. The wrapping test checks codes and messages step by step, because there
 * the code matters as much as the text.
 */
#include "core/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace kelvra {
namespace {

TEST(Format, Verbs) {
  struct Case {
    std::string got;
    std::string want;
  };
  // The edge rows cover too few arguments, an unknown verb that leaves "a" for the next one, a
  // lone percent sign at the end and a negative zero. The smallest int64_t is written as a
  // subtraction because its magnitude does not fit the type as a positive literal.
  const Case cases[] = {
      {Fmt("连接失败: %w", {Status::Unavailable("refused")}), "连接失败: refused"},
      {Fmt("%s=%d (%v)", {"port", 5432, true}), "port=5432 (true)"},
      {Fmt("%q", {"a\"b"}), "\"a\\\"b\""},
      {Fmt("100%% done", {}), "100% done"},
      {Fmt("%s and %s", {"one"}), "one and %s"},
      {Fmt("%d", {int64_t{-9223372036854775807 - 1}}), "-9223372036854775808"},
      {Fmt("%x %s", {"a"}), "%x a"},
      {Fmt("trailing %", {"a"}), "trailing %"},
      {Fmt("%v|%v|%v|%v", {1.5, 1e6, 1e-5, 100000.0}), "1.5|1e+06|1e-05|100000"},
      {Fmt("%v %v %v", {std::nan(""), std::numeric_limits<double>::infinity(), -0.0}), "NaN +Inf -0"},
      {Fmt("%q", {42}), "\"42\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, Quote) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The row of control bytes passes an explicit length, since its leading NUL would otherwise end
  // the string at once. E4 B8 is a three-byte character without its last byte, and both bytes are
  // escaped singly.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {"back\\slash", "\"back\\\\slash\""},
      {std::string("\x00\x07\x1b\x7f", 4), "\"\\x00\\a\\x1b\\x7f\""},
      {"中文 é", "\"中文 é\""},
      {"\xff" "x", "\"\\xffx\""},
      {"\xE4\xB8", "\"\\xe4\\xb8\""},
      {"nb\xC2\xA0sp", "\"nb\\u00a0sp\""},
      {"zw\xE2\x80\x8B", "\"zw\\u200b\""},
      {"\xF3\xB0\x80\x80", "\"\\U000f0000\""},
      {"😀", "\"😀\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(Format, WrapfKeepsTheCode) {
  Status cancelled = Status::Cancelled("context canceled");
  Status w = Wrapf(cancelled, "查询失败: %w", {cancelled});
  EXPECT_EQ(w.code(), Code::kCancelled);
  EXPECT_EQ(w.message(), "查询失败: context canceled");
  // The outer call passes only "y", so the inner message disappears while the code survives both
  // layers.
  Status d = Wrapf(Wrapf(Status::DeadlineExceeded("context deadline exceeded"), "a: %w", {"x"}), "b: %s", {"y"});
  EXPECT_EQ(d.code(), Code::kDeadlineExceeded);
  EXPECT_EQ(d.message(), "b: y");
  // Wrapping success still reports a failure.
  Status ok = Wrapf(Status(), "oops %s", {"x"});
  EXPECT_FALSE(ok.ok());
  EXPECT_EQ(ok.message(), "oops x");
}

TEST(FloatText, ShortestWithExponentOutsideMinus4To5) {
  struct Case {
    double d;
    const char* want;
  };
  // Rows lie on both sides of each switch: 0.0001 and 100000 stay plain, 1e-05 and 1e+06 use an
  // exponent.
  const Case cases[] = {
      {1234567.0, "1.234567e+06"},
      {0.00001, "1e-05"},
      {100000.0, "100000"},
      {0.0001, "0.0001"},
      {123456.7, "123456.7"},
      {1e6, "1e+06"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {-0.000012345, "-1.2345e-05"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {0.0, "0"},
      {-2.5, "-2.5"},
      {3.0, "3"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendFloatText(&out, c.d);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace kelvra
