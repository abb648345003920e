/*
 * Byte-level string helpers that keep no state and do not consult the locale. Trimming works from
 * both ends with separate matchers: IsSpaceAt reads a white-space character forwards and
 * spaceSuffix reads one backwards, so the two must accept the same set. Case conversion touches
 * ASCII letters only. ValidUTF8 is the base for charLen, which lets Split and ReplaceAll step
 * through text by character when given an empty pattern, even if the text is malformed.
 */
#include "core/strings.h"

#include <cstdint>

namespace kelvra {
namespace {

// The range from '\t' to '\r' also takes in line feed, vertical tab and form feed.
bool isASCIISpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the white-space sequence that ends `s`, 0 when `s` does not end in
// one. Every multi-byte white-space character is matched by its exact bytes, so
// a stray continuation byte never counts.
size_t spaceSuffix(std::string_view s) {
  size_t n = s.size();
  if (n == 0) return 0;
  // Counts from the end, so b(1) is the last byte; the size must be checked before a larger offset
  // is used.
  auto b = [&](size_t from_end) { return static_cast<unsigned char>(s[n - from_end]); };
  if (isASCIISpace(b(1))) return 1;
  // U+0085 and U+00A0.
  if (n >= 2 && b(2) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (n >= 3) {
    unsigned char c0 = b(3), c1 = b(2), c2 = b(1);
    if (c0 == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
    if (c0 == 0xE2 && c1 == 0x80 &&
        (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) && c2 >= 0x80)
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    if (c0 == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
    if (c0 == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

}  // namespace

// Writes `*len` only when it returns true. It accepts the same characters as spaceSuffix; a change
// to one set belongs in the other, or TrimSpace would treat the two ends differently.
bool IsSpaceAt(std::string_view s, size_t* len) {
  if (s.empty()) return false;
  auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) {
    if (!isASCIISpace(c)) return false;
    *len = 1;
    return true;
  }
  if (c == 0xC2) {
    if (s.size() >= 2 && (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xA0)) {
      *len = 2;
      return true;
    }
    return false;
  }
  if (s.size() < 3) return false;
  unsigned char c1 = static_cast<unsigned char>(s[1]), c2 = static_cast<unsigned char>(s[2]);
  bool sp = (c == 0xE1 && c1 == 0x9A && c2 == 0x80) ||
            (c == 0xE2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) ||
            (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) || (c == 0xE3 && c1 == 0x80 && c2 == 0x80);
  if (sp) *len = 3;
  return sp;
}

std::string_view TrimLeftSpace(std::string_view s) {
  // Each match sets this to at least 1, so the loop shortens the view every time and ends.
  size_t len = 0;
  while (IsSpaceAt(s, &len)) s.remove_prefix(len);
  return s;
}

std::string_view TrimRightSpace(std::string_view s) {
  while (size_t n = spaceSuffix(s)) s.remove_suffix(n);
  return s;
}

std::string_view TrimSpace(std::string_view s) { return TrimRightSpace(TrimLeftSpace(s)); }

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Bytes outside A-Z must match exactly, so accented letters of different case are unequal.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// substr clamps its length, so an `s` shorter than the prefix just compares unequal.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The size test comes first because the subtraction would wrap around for a longer suffix.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool ValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 are refused as lead bytes: they could only start overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      // Only the second byte has a narrowed range. Here it rules out overlong forms: E0 80 80
      // fails because 0x80 is below 0xA0.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      // Keeps the result at or below U+10FFFF.
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // i + need is the index of the sequence's last byte, so a sequence cut off by the end of the
    // input is invalid.
    if (i + need >= n) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k <= need; k++)
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    i += need + 1;
  }
  return true;
}

std::string HexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); i++) {
    // Without the cast, a byte from 0x80 up could be negative where char is signed, and would
    // index before kDigits. 0xAF gives 10 and 15, hence "af".
    auto c = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[c >> 4];
    out[2 * i + 1] = kDigits[c & 15];
  }
  return out;
}

namespace {

// Length of the UTF-8 character at s[i]: its sequence when valid, else 1.
size_t charLen(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  // Validates exactly the n bytes the lead byte announces. Falling back to 1 means callers always
  // advance and keep malformed bytes as pieces of their own.
  if (n > 1 && i + n <= s.size() && ValidUTF8(s.substr(i, n))) return n;
  return 1;
}

}  // namespace

// Empty pieces are kept: "a,,b" split at "," gives "a", "" and "b". An empty `s` gives one empty
// piece, but none when `sep` is empty too.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {  // one piece per character
    for (size_t i = 0; i < s.size();) {
      size_t n = charLen(s, i);
      out.emplace_back(s.substr(i, n));
      i += n;
    }
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) break;
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

std::string ClipMessage(std::string_view msg) {
  if (msg.size() <= kMaxMessage) return std::string(msg);
  // The message is longer than the limit here, so msg[end] is a valid index and shows whether the
  // cut falls inside a character.
  size_t end = kMaxMessage;
  // Back to the first byte of a character (never a continuation byte).
  while (end > 0 && (static_cast<unsigned char>(msg[end]) & 0xC0) == 0x80) --end;
  std::string out(msg.substr(0, end));
  out += "…";
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {  // `to` before every character and at the end
    for (size_t i = 0; i < s.size();) {
      size_t n = charLen(s, i);
      out.append(to);
      out.append(s.substr(i, n));
      i += n;
    }
    out.append(to);
    return out;
  }
  // The search resumes after the match in the source, so inserted text is not searched again:
  // "aaa" with "aa" replaced by "b" gives "ba".
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string JoinHostPort(std::string_view host, int64_t port) {
  std::string out;
  // A colon in the host means an IPv6 literal, which needs brackets to set it apart from the port:
  // "::1" and 80 give "[::1]:80".
  if (Contains(host, ":")) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  return out + ":" + std::to_string(port);
}

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // One pass over the input, so the ampersands of inserted entities are not escaped again.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace kelvra
