#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "core/status.h"

namespace kelvra {

// Creates the directory (and its parents) with mode 0700 when missing.
Status EnsurePrivateDir(const std::string& dir);
// Writes `data` to `path` with mode 0600, replacing the file atomically: a
// temporary file in the same directory, fsync, rename.
Status WritePrivateFile(const std::string& path, std::string_view data);
Result<std::string> ReadFile(const std::string& path);

}  // namespace kelvra
