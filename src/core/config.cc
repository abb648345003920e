/*
 * Turns the process environment into a Config. LoadConfig fills the map first, because the home
 * and temporary directories are then looked up in it.
 */
#include "core/config.h"

#include "core/files.h"
#include "core/strings.h"

extern char** environ;

namespace kelvra {

std::string Config::Get(std::string_view name) const {
  auto it = env.find(name);
  if (it == env.end()) return {};
  return std::string(TrimSpace(it->second));
}

std::string Config::Raw(std::string_view name) const {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

Config LoadConfig() {
  Config cfg;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    // The first '=' splits, so "A=b=c" gives A the value "b=c"; emplace keeps the first of
    // repeated names.
    cfg.env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  cfg.home = UserHome(cfg.Raw("HOME"));
  if (std::string tmp = cfg.Raw("TMPDIR"); !tmp.empty()) cfg.temp_dir = tmp;
  return cfg;
}

}  // namespace kelvra
