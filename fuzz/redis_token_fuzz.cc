// The key browser's resume token, as a client sends it back. Checks: a token
// that decodes gives a position whose own token, when it stays within the
// 4096 bytes a token may hold, decodes to the same position; the browse
// pattern of any text holds that text.

#include <string>

#include "check.h"
#include "core/json.h"
#include "core/strings.h"
#include "redis/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvra;
  const std::string token(fuzz::Text(data, size));
  redis::keyScanPosition pos;
  if (redis::decodeKeyToken(token, &pos)) {
    const std::string again = redis::encodeKeyToken(pos);
    // Invalid UTF-8 comes back as U+FFFD, three bytes for one: the position
    // may outgrow what a token holds.
    if (json::Encode(pos).size() > 4096) return 0;
    redis::keyScanPosition back;
    FUZZ_CHECK(redis::decodeKeyToken(again, &back), "a position's own token does not decode: %s", again.c_str());
    FUZZ_CHECK(json::Encode(back) == json::Encode(pos), "the token changes the position:\n%s\n%s",
               json::Encode(pos).c_str(), json::Encode(back).c_str());
  }
  const std::string pattern = redis::redisBrowsePattern(token);
  FUZZ_CHECK(Contains(pattern, token), "the pattern lost the text");
  return 0;
}
