#pragma once

#include <cstddef>
#include <string>

#include "core/result.h"

namespace kelvra {

// `n` bytes from the operating system's cryptographic random source, written
// as 2n lower-case hexadecimal digits.
Result<std::string> RandomHex(size_t n);

}  // namespace kelvra
