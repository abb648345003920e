#pragma once

// The tool runtime's argument readers and excerpts, for this folder and its
// tests.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/value.h"

namespace kelvra::aitools {

// A missing or null value gives `def`; an integer is taken (one beyond the
// 64-bit range gives 0); a floating-point number is cut toward zero; a text
// gives its leading decimal integer (after blanks, with a sign) when that is
// non-zero, else `def`; any other value gives `def`.
int64_t argInt(const Value& args, std::string_view name, int64_t def);

// True for true, a non-zero number, "true" in any letter case, or "1".
bool argBool(const Value& args, std::string_view name);

// White-space runs collapsed to one blank and the ends trimmed; longer than
// `n` bytes: the first n bytes and "…".
std::string truncate(std::string_view text, size_t n);

}  // namespace kelvra::aitools
