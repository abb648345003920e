/*
 * Converts between bytes and Base64 text in the standard and the URL alphabet. Encoding takes
 * three bytes at a time into four symbols; decoding collects six bits per symbol and emits a byte
 * whenever eight are there. The standard form is padded and may contain line breaks, while the URL
 * form is unpadded and checked more strictly.
 */
#include "core/base64.h"

#include <cstdint>

namespace kelvra {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Returns -1 for a character outside the chosen alphabet, which includes "=", so padding in a URL
// text or in the middle of a standard one is rejected.
int symbolValue(char c, Base64Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (alphabet == Base64Alphabet::kURL ? '-' : '+')) return 62;
  if (c == (alphabet == Base64Alphabet::kURL ? '_' : '/')) return 63;
  return -1;
}

}  // namespace

std::string EncodeBase64(std::string_view bytes, Base64Alphabet alphabet) {
  const char* table = alphabet == Base64Alphabet::kURL ? kURL : kStandard;
  const bool pad = alphabet == Base64Alphabet::kStandard;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(table[(v >> s) & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes are left, and the missing ones count as zero bits. The single byte "A" (65)
    // gives the symbols 16 and 16, "QQ", and "==" when padded.
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out.push_back(table[v >> 18]);
    out.push_back(table[(v >> 12) & 63]);
    if (rest == 2) out.push_back(table[(v >> 6) & 63]);
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

bool DecodeBase64(std::string_view text, Base64Alphabet alphabet, std::string* out) {
  const bool standard = alphabet == Base64Alphabet::kStandard;
  std::string clean;
  if (standard) {
    clean.reserve(text.size());
    for (char c : text) {
      if (c != '\r' && c != '\n') clean.push_back(c);
    }
    if (clean.size() % 4 != 0) return false;
    size_t pad = 0;
    // The length is a non-zero multiple of 4 here, so the second to last character exists.
    if (!clean.empty() && clean.back() == '=') pad = clean[clean.size() - 2] == '=' ? 2 : 1;
    clean.resize(clean.size() - pad);
    text = clean;
  } else if (text.size() % 4 == 1) {
    return false;
  }
  out->clear();
  out->reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = symbolValue(c, alphabet);
    if (v < 0) return false;
    // Old bits fall off the top of acc harmlessly, as at most the low 12 are still needed.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Bits left after the last byte must be zero in the URL form: "QQ" decodes to "A", "QR" leaves a
  // 1 and fails, yet the standard form accepts "QR==". On failure out may hold a partial result.
  return standard || (acc & ((1u << bits) - 1)) == 0;
}

}  // namespace kelvra
