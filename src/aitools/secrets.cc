#include "aitools/secrets.h"

#include <cstdint>

#include "core/strings.h"

namespace kelvra::aitools {
namespace {

constexpr std::string_view kMarker = "kv1.";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard alphabet with padding; line breaks (CR, LF) are skipped, as the
// usual decoders do; bits left over in the last symbol are ignored. False on
// any other character or a missing or misplaced padding.
bool decodeBase64Std(std::string_view in, std::string* out) {
  std::string clean;
  clean.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return false;
  out->clear();
  out->reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int pad = 0;
    if (last && clean[i + 3] == '=') pad = clean[i + 2] == '=' ? 2 : 1;
    uint32_t acc = 0;
    for (int k = 0; k < 4 - pad; k++) {
      int v = base64Value(clean[i + k]);
      if (v < 0) return false;
      acc |= static_cast<uint32_t>(v) << (18 - 6 * k);
    }
    out->push_back(static_cast<char>(acc >> 16));
    if (pad < 2) out->push_back(static_cast<char>((acc >> 8) & 0xFF));
    if (pad < 1) out->push_back(static_cast<char>(acc & 0xFF));
  }
  return true;
}

// Query-component unescaping: "+" is a blank, "%XX" a byte; false on a "%"
// not followed by two hexadecimal digits.
bool unescapeQueryComponent(std::string_view in, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    if (c == '+') {
      out->push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = HexDigitValue(in[i + 1]);
      int lo = HexDigitValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out->push_back(c);
    }
  }
  return true;
}

}  // namespace

std::string DecodeSecret(std::string_view stored) {
  if (stored.empty()) return {};
  if (stored.size() <= 3 || !StartsWith(stored, kMarker)) return std::string(stored);
  std::string raw;
  if (!decodeBase64Std(stored.substr(kMarker.size()), &raw)) return std::string(stored);
  std::string plain;
  if (!unescapeQueryComponent(raw, &plain)) return raw;
  return plain;
}

}  // namespace kelvra::aitools
