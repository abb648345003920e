/*
 * Turns typed arguments into message text. Fmt walks a pattern and lets each verb take the next
 * FmtArg, which appends itself either plain or quoted. Both ways to a quoted text end in
 * appendQuoted, which decodes UTF-8 character by character and escapes what is not printable.
 * Floating-point values get their shortest digits from the standard library, but the layout is
 * done here. Wrapf uses Fmt to put a new message on the code of an existing Status.
 */
#include "core/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace kelvra {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the byte
// there does not start a valid sequence.
size_t decodeRune(std::string_view s, size_t i, uint32_t* r) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  size_t n = s.size() - i;
  unsigned char c = b(0);
  if (c < 0x80) {
    *r = c;
    return 1;
  }
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, so two-byte leads begin at 0xC2. C3 A9
  // gives (0x03 << 6) | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF) {
    if (n < 2 || (b(1) & 0xC0) != 0x80) return 0;
    *r = (uint32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3) return 0;
    // After E0 a second byte below A0 would be an overlong form; after ED one above 9F would
    // encode a surrogate (U+D800 to U+DFFF).
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (b(1) < lo || b(1) > hi || (b(2) & 0xC0) != 0x80) return 0;
    *r = (uint32_t(c & 0x0F) << 12) | (uint32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4) return 0;
    // After F0 a second byte below 90 would be overlong; after F4 one above 8F would exceed
    // U+10FFFF.
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (b(1) < lo || b(1) > hi || (b(2) & 0xC0) != 0x80 || (b(3) & 0xC0) != 0x80) return 0;
    *r = (uint32_t(c & 0x07) << 18) | (uint32_t(b(1) & 0x3F) << 12) | (uint32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    return 4;
  }
  return 0;
}

// Whether a character is shown as it is inside a quoted text: letters, marks,
// numbers, punctuation, symbols and the ASCII blank. Controls, other spaces,
// format characters, private-use characters and non-characters are escaped.
bool isPrint(uint32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r < 0x7F) return true;
  switch (r) {
    case 0x00A0: case 0x00AD: case 0x061C: case 0x06DD: case 0x070F: case 0x180E:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
    case 0xFEFF: case 0xFFFE: case 0xFFFF: case 0x110BD: case 0xE0001:
      return false;
    default:
      break;
  }
  if (r >= 0x0600 && r <= 0x0605) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0x1D173 && r <= 0x1D17A) return false;
  if (r >= 0xE0020 && r <= 0xE007F) return false;
  if (r >= 0xF0000) return false;
  // The last two code points of each plane, such as U+1FFFE and U+1FFFF, are non-characters; the
  // mask ignores the plane and the lowest bit.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

void appendQuoted(std::string* out, std::string_view s) {
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    uint32_t r = 0;
    size_t len = decodeRune(s, i, &r);
    // A bad sequence uses up one byte only, so decoding resumes at the very next byte and a
    // truncated character gives one \x escape per byte.
    if (len == 0) {
      auto c = static_cast<unsigned char>(s[i]);
      out->append("\\x");
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 15]);
      i++;
      continue;
    }
    if (r == '"' || r == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(r));
    } else if (isPrint(r)) {
      out->append(s.substr(i, len));
    } else if (r < 0x80) {
      switch (r) {
        case '\a': out->append("\\a"); break;
        case '\b': out->append("\\b"); break;
        case '\f': out->append("\\f"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        case '\v': out->append("\\v"); break;
        default:
          out->append("\\x");
          out->push_back(kHex[r >> 4]);
          out->push_back(kHex[r & 15]);
      }
    } else {
      char buf[16];
      // The longest result, \U and eight digits, takes ten characters plus the terminator.
      int n = r < 0x10000 ? std::snprintf(buf, sizeof buf, "\\u%04x", r) : std::snprintf(buf, sizeof buf, "\\U%08x", r);
      out->append(buf, static_cast<size_t>(n));
    }
    i += len;
  }
  out->push_back('"');
}

}  // namespace

void AppendFloatText(std::string* out, double d) {
  if (std::isnan(d)) {
    out->append("NaN");
    return;
  }
  if (std::isinf(d)) {
    out->append(d > 0 ? "+Inf" : "-Inf");
    return;
  }
  // The shortest round-trip digits in exponent form; the plain form is laid
  // out from the same digits for decimal exponents -4..5.
  char sci[40];
  // The longest shortest-form double, such as -2.2250738585072014e-308, has 24 characters, so the
  // buffer suffices and no error check is needed.
  auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  std::string_view s(sci, r.ptr - sci);
  size_t e = s.find('e');
  std::string_view es = s.substr(e + 1);
  // from_chars accepts a minus sign but not a plus sign.
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  int exp = 0;
  std::from_chars(es.data(), es.data() + es.size(), exp);
  if (exp < -4 || exp >= 6) {
    out->append(s);
    return;
  }
  std::string_view mant = s.substr(0, e);
  if (!mant.empty() && mant[0] == '-') {
    out->push_back('-');
    mant.remove_prefix(1);
  }
  char digits[24];
  size_t n = 0;
  // Without the point at most 17 significant digits remain.
  for (char c : mant) {
    if (c != '.') digits[n++] = c;
  }
  // 0.00012 arrives as 1.2e-04: after "0." come 4 - 1 = 3 zeros and then the digits 12.
  if (exp < 0) {
    out->append("0.");
    out->append(static_cast<size_t>(-exp - 1), '0');
    out->append(digits, n);
    return;
  }
  // Digits before the point: 123456.7 has exponent 5, so six digits go before it and the 7 after.
  // 100000 has the single digit 1 and is padded with five zeros.
  size_t whole = static_cast<size_t>(exp) + 1;
  if (n <= whole) {
    out->append(digits, n);
    out->append(whole - n, '0');
  } else {
    out->append(digits, whole);
    out->push_back('.');
    out->append(digits + whole, n - whole);
  }
}

void FmtArg::AppendTo(std::string* out) const {
  switch (kind_) {
    case Kind::kText:
      out->append(text_);
      break;
    case Kind::kInt: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, int_);
      out->append(buf, static_cast<size_t>(r.ptr - buf));
      break;
    }
    case Kind::kDouble:
      AppendFloatText(out, double_);
      break;
  }
}

// Numbers are rendered first and then quoted as text, so 42 becomes "42" with the quotes.
void FmtArg::AppendQuoted(std::string* out) const {
  if (kind_ == Kind::kText) {
    appendQuoted(out, text_);
    return;
  }
  std::string tmp;
  AppendTo(&tmp);
  appendQuoted(out, tmp);
}

std::string Fmt(std::string_view pattern, std::initializer_list<FmtArg> args) {
  std::string out;
  out.reserve(pattern.size() + 16 * args.size());
  auto next = args.begin();
  size_t i = 0;
  while (i < pattern.size()) {
    size_t pct = pattern.find('%', i);
    // A percent sign that ends the pattern has no verb and is copied with the rest.
    if (pct == std::string_view::npos || pct + 1 >= pattern.size()) {
      out.append(pattern.substr(i));
      break;
    }
    out.append(pattern.substr(i, pct - i));
    char verb = pattern[pct + 1];
    i = pct + 2;
    switch (verb) {
      case '%':
        out.push_back('%');
        break;
      case 's':
      case 'd':
      case 'v':
      case 'w':
      case 'q':
        // Surplus arguments are ignored, while a verb without an argument stays visible in the
        // message.
        if (next == args.end()) {
          out.push_back('%');
          out.push_back(verb);
        } else if (verb == 'q') {
          (next++)->AppendQuoted(&out);
        } else {
          (next++)->AppendTo(&out);
        }
        break;
      // An unknown verb consumes no argument, so the next known verb still gets the one it would
      // have had.
      default:
        out.push_back('%');
        out.push_back(verb);
        break;
    }
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  appendQuoted(&out, s);
  return out;
}

// Only the code is taken from `wrapped`; its message appears in the result only when the caller
// also passes it in args.
Status Wrapf(const Status& wrapped, std::string_view pattern, std::initializer_list<FmtArg> args) {
  std::string msg = Fmt(pattern, args);
  // Wrapping success would lose the failure being reported; keep it one.
  if (wrapped.ok()) return Status::Internal(std::move(msg));
  return wrapped.WithMessage(std::move(msg));
}

}  // namespace kelvra
