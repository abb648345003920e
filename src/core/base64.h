// Base64 in its two alphabets: the standard one ("+/", padded) and the
// URL-safe one ("-_", unpadded).

#pragma once

#include <string>
#include <string_view>

namespace kelvra {

enum class Base64Alphabet { kStandard, kURL };

// kStandard pads with "="; kURL writes no padding.
std::string EncodeBase64(std::string_view bytes, Base64Alphabet alphabet);

// kStandard: padding required, line breaks (CR, LF) skipped as the usual
// decoders do, bits left over in the last symbol ignored.
// kURL: strict: no padding, no line breaks, no stray bits in the last symbol.
// False (with *out unspecified) on any character outside the alphabet or a
// missing or misplaced padding.
bool DecodeBase64(std::string_view text, Base64Alphabet alphabet, std::string* out);

}  // namespace kelvra
