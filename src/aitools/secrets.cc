/*
 * Turns a stored secret back into plain text by undoing two layers in order, first Base64 and then
 * percent-encoding. DecodeSecret has no error result: when a layer does not decode, it returns the
 * text as it stood before that layer.
 */
#include "aitools/secrets.h"

#include <cstdint>

#include "core/base64.h"
#include "core/strings.h"

namespace kelvra::aitools {
namespace {

constexpr std::string_view kMarker = "kv1.";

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
      // Both digits must lie inside the text: "%41" passes and gives 4 * 16 + 1 = 65, "A", while
      // "%4" fails.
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
  if (!DecodeBase64(stored.substr(kMarker.size()), Base64Alphabet::kStandard, &raw)) return std::string(stored);
  std::string plain;
  // The failed attempt wrote only to plain, so raw is still whole here.
  if (!unescapeQueryComponent(raw, &plain)) return raw;
  return plain;
}

}  // namespace kelvra::aitools
