// The JSON reader every request body, file and peer answer goes through.
// Checks: the strict reading agrees with the first-value reading; what the
// writer makes of a value is valid UTF-8 with <, > and & escaped and no raw
// control byte, reads back whole, and writes again to the same text, compact
// or indented.

#include <string>

#include "check.h"
#include "core/json.h"
#include "core/strings.h"

namespace {

std::string encode(const kelvra::Value& v, int indent) {
  std::string out;
  kelvra::json::Writer w(&out, indent);
  w.Write(v);
  return out;
}

// The double -0 is written -0, which reads back as the integer 0: the same
// number, written once more as 0. Both texts are mapped alike, so that a "-0"
// inside a string stays comparable.
std::string zeroUnsigned(std::string s) {
  for (size_t at = s.find("-0"); at != std::string::npos; at = s.find("-0", at + 1)) {
    bool starts = at == 0 || s[at - 1] == '[' || s[at - 1] == ',' || s[at - 1] == ':';
    bool ends = at + 2 == s.size() || s[at + 2] == ']' || s[at + 2] == ',' || s[at + 2] == '}';
    if (starts && ends) s.erase(at, 1);
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvra;
  std::string_view text = fuzz::Text(data, size);
  auto first = json::ParseFirst(text);
  auto whole = json::ParseWhole(text);
  if (whole.ok()) {
    FUZZ_CHECK(first.ok(), "ParseFirst failed where ParseWhole read: %s", first.status().message().c_str());
  }
  if (!first.ok()) {
    FUZZ_CHECK(!first.status().message().empty(), "a failure without a message");
    return 0;
  }
  const std::string once = encode(first.value(), 0);
  if (whole.ok()) FUZZ_CHECK(encode(whole.value(), 0) == once, "the two readings differ");
  FUZZ_CHECK(ValidUTF8(once), "written JSON is not UTF-8: %s", once.c_str());
  for (char c : once) {
    FUZZ_CHECK(c != '<' && c != '>' && c != '&' && static_cast<unsigned char>(c) >= 0x20,
               "unescaped byte 0x%02x in %s", static_cast<unsigned char>(c), once.c_str());
  }
  auto again = json::ParseWhole(once);
  FUZZ_CHECK(again.ok(), "written JSON does not read back: %s\n%s", again.status().message().c_str(), once.c_str());
  const std::string twice = encode(again.value(), 0);
  FUZZ_CHECK(zeroUnsigned(twice) == zeroUnsigned(once), "written twice differs:\n%s\n%s", once.c_str(), twice.c_str());
  auto indented = json::ParseWhole(encode(first.value(), 2));
  FUZZ_CHECK(indented.ok() && zeroUnsigned(encode(indented.value(), 0)) == zeroUnsigned(once),
             "the indented form reads differently");
  return 0;
}
