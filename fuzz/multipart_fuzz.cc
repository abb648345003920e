// The multipart/form-data reader of uploads. Even first byte: the input is
// a Content-Type, a NUL byte and a body, read as they come. Odd: the input is
// a boundary, a file name, a NUL-separated pair of part contents and the
// body is built from them as a client builds it; then the file must come back
// exactly. Checks: a file found is a piece of the body and its name has no
// path separator; a well-formed upload gives back its file's name and bytes.

#include <string>
#include <vector>

#include "check.h"
#include "core/strings.h"
#include "server/multipart.h"

namespace {

using namespace kelvra;

void checkFound(const std::optional<server::FormFile>& f, std::string_view body) {
  if (!f) return;
  FUZZ_CHECK(fuzz::Within(f->data, body), "the file's bytes are not in the body");
  FUZZ_CHECK(f->filename.find_first_of("/\\") == std::string::npos, "file name with a path: %s",
             f->filename.c_str());
}

bool boundaryChars(std::string_view b) {
  if (b.empty() || b.size() > 70 || b.back() == ' ') return false;
  for (char c : b) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

void checkBuilt(std::string_view input) {
  std::vector<std::string> parts = Split(input, std::string_view("\0", 1));
  if (parts.size() < 4) return;
  const std::string& boundary = parts[0];
  const std::string& filename = parts[1];
  const std::string& other = parts[2];
  const std::string& file = parts[3];
  const std::string delim = "--" + boundary;
  if (!boundaryChars(boundary) || Contains(other, delim) || Contains(file, delim)) return;
  if (filename.find_first_of("\r\n") != std::string::npos) return;
  std::string quoted_name;
  for (char c : filename) {
    if (c == '"' || c == '\\') quoted_name.push_back('\\');
    quoted_name.push_back(c);
  }
  std::string body = "preamble\r\n" + delim + "\r\n";
  body += "Content-Disposition: form-data; name=\"note\"\r\n\r\n" + other + "\r\n" + delim + "\r\n";
  body += "Content-Disposition: form-data; name=\"file\"; filename=\"" + quoted_name + "\"\r\n";
  body += "Content-Type: application/zip\r\n\r\n" + file + "\r\n" + delim + "--\r\n";
  const std::string type = "multipart/form-data; boundary=\"" + boundary + "\"";
  auto f = server::FindFormFile(type, body, "file");
  FUZZ_CHECK(f.has_value(), "the file of a well-formed upload was not found:\n%s", body.c_str());
  checkFound(f, body);
  FUZZ_CHECK(f->data == file, "the file's bytes differ:\n%s", body.c_str());
  size_t slash = filename.find_last_of("/\\");
  const std::string want = slash == std::string::npos ? filename : filename.substr(slash + 1);
  FUZZ_CHECK(f->filename == want, "file name [%s], sent [%s]", f->filename.c_str(), filename.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input = fuzz::Text(data + 1, size - 1);
  if (data[0] % 2 == 1) {
    checkBuilt(input);
    return 0;
  }
  size_t nul = input.find('\0');
  if (nul == std::string_view::npos) return 0;
  std::string_view type = input.substr(0, nul), body = input.substr(nul + 1);
  for (std::string_view field : {"file", ""}) checkFound(server::FindFormFile(type, body, field), body);
  return 0;
}
