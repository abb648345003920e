#pragma once

// The process's environment and home directory, read once in main and passed
// down to whatever needs them: no code below main reads the environment
// itself.

#include <map>
#include <string>
#include <string_view>

namespace kelvra {

struct Config {
  std::map<std::string, std::string, std::less<>> env;  // every variable
  std::string home;                                     // home directory, empty when unknown
  std::string temp_dir = "/tmp";                        // TMPDIR when set, else /tmp

  // The variable's value trimmed of white space; empty when unset.
  std::string Get(std::string_view name) const;
  // The raw value; empty when unset.
  std::string Raw(std::string_view name) const;
};

// Reads the process environment, the home directory ($HOME, else the
// password database) and the directory for temporary files.
Config LoadConfig();

}  // namespace kelvra
