/*
 * Loads and saves the AI settings. Loading starts from the environment's values and lays non-empty
 * fields of the config file over them, with the API key taken from the key store if it has one.
 * Saving splits them again: the key goes to the store, the rest to the file.
 */
#include "ai/config.h"

#include <string>

#include "ai/keystore.h"
#include "core/files.h"
#include "core/json.h"

namespace kelvra::ai {

// Seven characters are the least that show a prefix: "abcdefg" gives "abc***", while "abcdef"
// gives "***".
std::string Config::MaskedKey() const {
  if (APIKey.empty()) return "";
  if (APIKey.size() > 6) return APIKey.substr(0, 3) + "***";
  return "***";
}

Result<std::string> KelvraDir(std::string_view home) {
  if (home.empty()) return Status::Internal("$HOME is not defined");
  return std::string(home) + "/.kelvra";
}

Config LoadConfig(const Environment& env) {
  Config c;
  c.Provider = env.provider;
  c.BaseURL = env.base_url;
  c.APIKey = env.api_key;
  c.Model = env.model;

  auto dir = KelvraDir(env.home);
  if (dir.ok()) {
    auto data = ReadFile(dir.value() + "/" + std::string(kConfigFileName));
    Config file;
    // If the file is missing or does not parse, the environment's values stand and the key store
    // is not asked.
    if (data.ok() && json::Bind(data.value(), &file).ok()) {
      if (env.keys != nullptr) {
        auto stored = env.keys->Lookup();
        if (stored.ok() && !stored.value().empty()) file.APIKey = stored.value();
      }
      auto take = [](std::string* into, const std::string& from) {
        if (!from.empty()) *into = from;
      };
      take(&c.Provider, file.Provider);
      take(&c.BaseURL, file.BaseURL);
      take(&c.APIKey, file.APIKey);
      take(&c.Model, file.Model);
      take(&c.Protocol, file.Protocol);
      take(&c.AuthStyle, file.AuthStyle);
      // A flag has no empty state, so the file's value is taken as it is.
      c.AllowInsecureHTTP = file.AllowInsecureHTTP;
    }
  }
  // Decided after merging, so a key from either source selects "openai".
  if (c.Provider.empty()) c.Provider = c.APIKey.empty() ? "stub" : "openai";
  return c;
}

Status SaveConfig(const Environment& env, const Config& cfg) {
  KELVRA_ASSIGN_OR_RETURN(std::string dir, KelvraDir(env.home));
  KELVRA_RETURN_IF_ERROR(EnsurePrivateDir(dir));
  // An empty key leaves the stored one untouched.
  if (!cfg.APIKey.empty()) {
    if (env.keys == nullptr) return Status::Internal("no key store");
    // Stored before the file is written, so a failure here leaves the old file in place.
    KELVRA_RETURN_IF_ERROR(env.keys->Store(cfg.APIKey));
  }
  Config file = cfg;
  file.APIKey.clear();
  return WritePrivateFile(dir + "/" + std::string(kConfigFileName), json::Encode(file, 2));
}

}  // namespace kelvra::ai
