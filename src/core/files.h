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

// The user's home directory: `home_env` (the HOME variable as set) when it is
// not empty, else the home directory of the user's account; empty when
// neither is known.
std::string UserHome(std::string_view home_env);

// The directory of the program's own files, "<home>/.kelvra". Fails with
// "$HOME is not defined" when the home directory is unknown (empty).
Result<std::string> KelvraDir(std::string_view home);
Result<std::string> ReadFile(const std::string& path);

// Reads a file that must be private to this user (a secret): opened without
// following a symbolic link, and refused unless it is a regular file owned by
// the effective user with mode 0600. NotFound when it does not exist;
// PermissionDenied with the reason ("是符号链接", "不是普通文件",
// "属于用户 1001", "权限为 0644") when it is refused; another error when it
// cannot be read.
Result<std::string> ReadPrivateFile(const std::string& path);

// Sets a directory owned by this user to mode 0700 when it has another mode.
// A directory that is missing, someone else's or a symbolic link is left as it
// is (OK).
Status RestrictOwnDir(const std::string& dir);

}  // namespace kelvra
