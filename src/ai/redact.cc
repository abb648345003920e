#include "ai/redact.h"

#include <re2/re2.h>

#include <memory>
#include <string>

namespace kelvra::ai {

namespace {

struct rule {
  std::unique_ptr<RE2> re;
  std::string rewrite;
};

// Compiled once, never changed.
const std::vector<rule>& rules() {
  static const std::vector<rule> kRules = [] {
    RE2::Options o;
    o.set_log_errors(false);
    std::vector<rule> v;
    auto add = [&](std::vector<rule>* into, const char* pattern, const char* rewrite) {
      into->push_back(rule{std::make_unique<RE2>(pattern, o), rewrite});
    };
    add(&v, "(?s)-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----.*?-----END [A-Z0-9 ]*PRIVATE KEY-----",
        "[REDACTED_PRIVATE_KEY]");
    add(&v, "(?i)((?:mysql|postgres|postgresql|mongodb|redis)://[^:/@\\s]+):[^@\\s]+@", "\\1:[REDACTED]@");
    add(&v, "(?i)\\b(bearer\\s+)[A-Za-z0-9._\\-]+", "\\1[REDACTED]");
    // Project- and organisation-scoped keys carry "-" and "_" after the prefix.
    add(&v, "(?i)\\b(sk-)[A-Za-z0-9][A-Za-z0-9_\\-]{7,}", "\\1[REDACTED]");
    add(&v, "(?i)(password|passwd|pwd)\\s*[=:]\\s*\\S+", "\\1=[REDACTED]");
    return v;
  }();
  return kRules;
}

}  // namespace

std::string RedactSensitive(std::string_view text) {
  std::string s(text);
  if (s.empty()) return s;
  for (const auto& r : rules()) RE2::GlobalReplace(&s, *r.re, r.rewrite);
  return s;
}

std::vector<Message> RedactMessages(const std::vector<Message>& messages) {
  std::vector<Message> out = messages;
  for (auto& m : out) m.Content = RedactSensitive(m.Content);
  return out;
}

}  // namespace kelvra::ai
