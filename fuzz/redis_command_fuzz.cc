// The Redis console's command splitter and the read-only check built on it.
// Checks: words are never empty; words of valid UTF-8, written with a
// backslash before every quote, backslash and blank, split back into the same
// words; the read-only check names the verb the console would run, and
// denies every command the console asks to confirm.

#include <string>
#include <vector>

#include "aitools/readonly.h"
#include "check.h"
#include "core/strings.h"
#include "redis/command.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvra;
  std::string_view text = fuzz::Text(data, size);
  std::vector<std::string> words = redis::splitRedisCmd(text);
  for (const std::string& w : words) FUZZ_CHECK(!w.empty(), "an empty word");

  aitools::RedisVerdict v = aitools::CheckRedisReadOnly(text);
  std::vector<std::string> trimmed = redis::splitRedisCmd(TrimSpace(text));
  if (trimmed.empty()) {
    FUZZ_CHECK(v.Verb.empty() && !v.Error.ok(), "no words, yet verb [%s]", v.Verb.c_str());
  } else {
    const std::string verb = ToUpperASCII(trimmed[0]);
    FUZZ_CHECK(v.Verb == verb, "verb [%s], the console runs [%s]", v.Verb.c_str(), verb.c_str());
    if (redis::isRedisDangerousCommand(verb)) FUZZ_CHECK(!v.Error.ok(), "%s passes as read-only", verb.c_str());
  }

  // The input as a list of words separated by NUL bytes, written escaped.
  if (!ValidUTF8(text)) return 0;
  std::vector<std::string> want;
  for (const std::string& w : Split(text, std::string_view("\0", 1))) {
    if (!w.empty()) want.push_back(w);
  }
  std::string line;
  for (const std::string& w : want) {
    if (!line.empty()) line.push_back(' ');
    for (char c : w) {
      if (c == '\\' || c == '"' || c == '\'' || c == ' ' || c == '\t' || c == '\n') line.push_back('\\');
      line.push_back(c);
    }
  }
  std::vector<std::string> got = redis::splitRedisCmd(line);
  FUZZ_CHECK(got == want, "escaped words split into %zu words, not %zu: [%s]", got.size(), want.size(), line.c_str());
  return 0;
}
