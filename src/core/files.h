#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "core/status.h"

namespace kelvra {

// Creates the directory (and its parents) with mode 0700 when missing.
Status EnsurePrivateDir(const std::string& dir);
// Writes `data` to `path` with mode 0600, replacing the file atomically: a
// temporary file in the same directory, fsync, rename. The temporary file is
// named by `temp_pattern`, whose one "*" becomes a random string (default
// ".<name>.tmp-*"); it is removed on every failure, and the old file stays
// untouched unless the rename happened.
Status WritePrivateFile(const std::string& path, std::string_view data, std::string_view temp_pattern = {});

// The directory of the program's own files, "<home>/.kelvra". Fails with
// "$HOME is not defined" when the home directory is unknown (empty).
Result<std::string> KelvraDir(std::string_view home);
Result<std::string> ReadFile(const std::string& path);

}  // namespace kelvra
