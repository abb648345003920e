#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/status.h"

namespace kelvra {

// One argument of Fmt: a text, a whole number, a floating-point number or a
// Status (whose message is used).
class FmtArg {
 public:
  FmtArg(std::string_view s) : kind_(Kind::kText), text_(s) {}  // NOLINT
  FmtArg(const std::string& s) : kind_(Kind::kText), text_(s) {}  // NOLINT
  FmtArg(const char* s) : kind_(Kind::kText), text_(s) {}  // NOLINT
  template <typename I, typename = std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>>
  FmtArg(I i) : kind_(Kind::kInt), int_(static_cast<int64_t>(i)) {}  // NOLINT
  FmtArg(bool b) : kind_(Kind::kText), text_(b ? "true" : "false") {}  // NOLINT
  FmtArg(double d) : kind_(Kind::kDouble), double_(d) {}  // NOLINT
  FmtArg(const Status& s) : kind_(Kind::kText), text_(s.message()) {}  // NOLINT

  // The value in its default text form (%s, %v, %d, %w all use it).
  void AppendTo(std::string* out) const;
  // The value as a double-quoted Go-style string literal (%q).
  void AppendQuoted(std::string* out) const;

 private:
  enum class Kind { kText, kInt, kDouble };
  Kind kind_;
  std::string_view text_;
  int64_t int_ = 0;
  double double_ = 0;
};

// Fills a message pattern: %s, %d, %v and %w take the next argument in its
// default text form, %q quotes it, %% is a percent sign. Missing arguments
// leave the verb as it is.
std::string Fmt(std::string_view pattern, std::initializer_list<FmtArg> args);

// %q quoting of one text: double quotes, with \" \\ \a \b \f \n \r \t \v,
// \x hex for other ASCII controls and for invalid UTF-8 bytes, \u (or \U)
// for non-printable characters beyond ASCII (U+00A0, U+200B, ...).
std::string Quote(std::string_view s);

// A Status with `wrapped`'s code and the message Fmt(pattern, ...): the one way
// a message is wrapped around a cause ("数据库: %w"), keeping cancellation and
// deadline expiry recognisable.
Status Wrapf(const Status& wrapped, std::string_view pattern, std::initializer_list<FmtArg> args);

// The default text form of a floating-point number (what %v writes): the
// shortest text that reads back as the same value, in exponent form
// ("1.234567e+06", "1e-05") when the decimal exponent is below -4 or at least
// 6, else in plain decimals ("100000", "0.0001"); "NaN", "+Inf", "-Inf".
void AppendFloatText(std::string* out, double d);

}  // namespace kelvra
