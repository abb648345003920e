#pragma once

// What the fuzz targets share: a check that stops the run with a message
// (libFuzzer then keeps the input as a crash), the input as text, and JSON
// texts as a reader gets them back.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json.h"

#define FUZZ_CHECK(cond, ...)                                                   \
  do {                                                                          \
    if (!(cond)) {                                                              \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::fprintf(stderr, __VA_ARGS__);                                        \
      std::fputc('\n', stderr);                                                 \
      std::abort();                                                             \
    }                                                                           \
  } while (0)

namespace kelvra::fuzz {

inline std::string_view Text(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Whether `part` lies inside `whole` (a view taken from it).
inline bool Within(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// The text as a reader of the JSON gets it back (invalid bytes replaced).
inline std::string AsRead(std::string_view s) {
  std::string quoted;
  json::AppendString(&quoted, s);
  auto v = json::ParseWhole(quoted);
  FUZZ_CHECK(v.ok() && v.value().is_string(), "a written string does not read");
  return v.value().as_string();
}

// Encoded JSON in one form: invalid bytes escaped or replaced read the same.
inline std::string Canonical(std::string_view encoded) { return json::Encode(json::ParseWhole(encoded).value()); }

}  // namespace kelvra::fuzz
