#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra {

// Unicode white space (the White_Space property: ASCII blanks, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) trimmed from
// both ends. Invalid UTF-8 is never white space.
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);
// Whether the UTF-8 sequence at s[0..] is white space; `len` gets its length.
bool IsSpaceAt(std::string_view s, size_t* len);

std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
bool Contains(std::string_view s, std::string_view part);

bool ValidUTF8(std::string_view s);
// Lower-case hexadecimal of the bytes.
std::string HexLower(std::string_view bytes);
// The value of one hexadecimal digit (either case); -1 for any other byte.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "host:port", or "[host]:port" when the host contains ':' (an IPv6 address).
std::string JoinHostPort(std::string_view host, int64_t port);

// An error text as the client gets it: a message longer than kMaxMessage
// bytes (a piece of the request or the server's echo of it inside) is cut at
// a character boundary and ends in "…".
inline constexpr size_t kMaxMessage = 16 * 1024;
std::string ClipMessage(std::string_view msg);

// Splits at every occurrence of sep (empty pieces kept).
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
// Text safe inside HTML content and quoted attributes: & < > " ' become
// &amp; &lt; &gt; &#34; &#39;.
std::string EscapeHTML(std::string_view s);

}  // namespace kelvra
