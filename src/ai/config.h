#pragma once

// The AI provider settings: ai.json in ~/.kelvra (indented, mode 0600, without
// the API key, which goes to the KeyStore), with defaults from the
// KELVRA_AI_* variables read once at start-up.

#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "core/status.h"

namespace kelvra::httpstores {
class HttpClient;
}  // namespace kelvra::httpstores

namespace kelvra::ai {

class KeyStore;

// What the assistant reaches beyond a request, built once in main: the home
// directory, the KELVRA_AI_* variables as read at start-up (each trimmed), the
// key store and the HTTP client for provider calls. Collaborators are not
// owned and outlive every request.
struct Environment {
  std::string home;  // empty when unknown
  std::string provider;
  std::string base_url;
  std::string api_key;
  std::string model;
  KeyStore* keys = nullptr;
  httpstores::HttpClient* http = nullptr;
};

struct Config {
  std::string Provider;  // "openai", "anthropic", "stub" or any other label
  std::string BaseURL;
  std::string APIKey;  // never written into the file
  std::string Model;
  std::string Protocol;   // "openai-chat", "openai-responses" or "anthropic"
  std::string AuthStyle;  // "bearer", "x-api-key" or "none"
  bool AllowInsecureHTTP = false;

  // "" without a key, "***" for 1 to 6 bytes, else the first 3 bytes and "***".
  std::string MaskedKey() const;

  template <typename V>
  static void describe(V& v) {
    v.field("provider", &Config::Provider);
    v.field("baseURL", &Config::BaseURL);
    v.field("apiKey", &Config::APIKey, json::Omit::kEmpty);
    v.field("model", &Config::Model);
    v.field("protocol", &Config::Protocol, json::Omit::kEmpty);
    v.field("authStyle", &Config::AuthStyle, json::Omit::kEmpty);
    v.field("allowInsecureHttp", &Config::AllowInsecureHTTP, json::Omit::kEmpty);
  }
};

inline constexpr std::string_view kConfigFileName = "ai.json";

// The settings in effect; never fails. The environment's values start; a
// readable, decodable ai.json replaces each string field it has non-empty and
// sets AllowInsecureHTTP; the key store's key counts as the file's key and wins
// over one still written in the file. An empty provider then becomes "openai"
// with a key, else "stub".
Config LoadConfig(const Environment& env);

// Creates ~/.kelvra (0700), puts a non-empty key into the key store, and writes
// ai.json without the key (indented by two spaces, mode 0600, replaced through
// a temporary file). Errors are returned as they are ("$HOME is not defined"
// without a home directory).
Status SaveConfig(const Environment& env, const Config& cfg);

// "$HOME is not defined" or `home`/.kelvra.
Result<std::string> KelvraDir(std::string_view home);

}  // namespace kelvra::ai
