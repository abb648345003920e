// The RESP2/RESP3 reply parser, fed what a server sends. The first byte sets
// the size of the pieces the bytes arrive in. Checks: the replies and the
// error are the same whether the bytes come at once or piece by piece; a
// command encoded from the input's words parses back as those words.

#include <string>
#include <vector>

#include "check.h"
#include "core/strings.h"
#include "redis/resp.h"

namespace {

using namespace kelvra;
using redis::Reply;

void describe(const Reply& r, std::string* out) {
  out->push_back(static_cast<char>('a' + static_cast<int>(r.kind)));
  out->append(std::to_string(r.str.size()));
  out->push_back(':');
  out->append(r.str);
  out->append(std::to_string(r.integer));
  out->push_back(',');
  out->append(std::to_string(r.dbl));
  out->push_back(r.boolean ? 't' : 'f');
  out->push_back('[');
  for (const Reply& e : r.elems) describe(e, out);
  out->push_back(']');
}

// Every reply the parser gives for `bytes` fed in pieces of `piece` bytes
// (0: at once), then "E" and the error if one came.
std::string parseAll(std::string_view bytes, size_t piece) {
  redis::RespParser p;
  std::string out;
  size_t fed = 0;
  for (;;) {
    Reply r;
    auto got = p.Next(&r);
    if (!got.ok()) {
      out += "E" + got.status().message();
      return out;
    }
    if (got.value()) {
      describe(r, &out);
      out.push_back('\n');
      continue;
    }
    if (fed == bytes.size()) return out;
    size_t n = piece == 0 ? bytes.size() : std::min(piece, bytes.size() - fed);
    p.Feed(bytes.data() + fed, n);
    fed += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  std::string_view bytes = fuzz::Text(data + 1, size - 1);
  const std::string whole = parseAll(bytes, 0);
  const std::string pieces = parseAll(bytes, piece);
  FUZZ_CHECK(whole == pieces, "at once:\n%s\nin pieces of %zu:\n%s", whole.c_str(), piece, pieces.c_str());

  std::vector<std::string> args = Split(bytes, std::string_view("\0", 1));
  std::string cmd;
  redis::AppendCommand(&cmd, args);
  redis::RespParser p;
  p.Feed(cmd.data(), cmd.size());
  Reply r;
  auto got = p.Next(&r);
  FUZZ_CHECK(got.ok() && got.value(), "an encoded command does not parse");
  FUZZ_CHECK(r.kind == Reply::Kind::kArray && r.elems.size() == args.size(), "an encoded command parses as %zu words",
             r.elems.size());
  for (size_t i = 0; i < args.size(); ++i) FUZZ_CHECK(r.elems[i].str == args[i], "word %zu differs", i);
  FUZZ_CHECK(p.buffered() == 0, "bytes left after the command");
  return 0;
}
