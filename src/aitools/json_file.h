#pragma once

// The lists this folder keeps in JSON files under ~/.kelvra.

#include <string>
#include <string_view>
#include <vector>

#include "core/files.h"
#include "core/format.h"
#include "core/json.h"
#include "core/result.h"

namespace kelvra::aitools {

// The list saved in `path` (empty when the file does not exist yet); a file
// that cannot be read as one fails with "<file_name>: <why>".
template <class T>
Result<std::vector<T>> LoadJSONList(const std::string& path, std::string_view file_name) {
  auto text = ReadFile(path);
  if (!text.ok()) {
    if (text.status().code() == Code::kNotFound) return std::vector<T>{};
    return text.status();
  }
  std::vector<T> list;
  auto parsed = json::ParseWhole(text.value());
  Status st = parsed.ok() ? json::BindField(parsed.value(), std::string(), &list) : parsed.status();
  if (!st.ok()) return Wrapf(st, std::string(file_name) + ": %w", {st});
  return list;
}

}  // namespace kelvra::aitools
