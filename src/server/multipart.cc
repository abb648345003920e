/*
 * Finds an uploaded file in a multipart/form-data body by walking from one delimiter line to the
 * next. FindFormFile takes the boundary from the Content-Type, then reads each part's headers
 * until one has the wanted name and a file name. The same parameter splitter serves the
 * Content-Type and the Content-Disposition lines. The file's bytes are returned as a view into the
 * body, so the body must outlive the result.
 */
#include "server/multipart.h"

#include <vector>

#include "core/strings.h"

namespace kelvra::server {
namespace {

// The parameters of a header value such as `form-data; name="file"; filename="a.zip"`
// (names lower-cased, quoted values unescaped); the value before the first ';' in *kind.
std::vector<std::pair<std::string, std::string>> headerParams(std::string_view v, std::string* kind) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t semi = v.find(';');
  *kind = ToLowerASCII(TrimSpace(v.substr(0, semi)));
  size_t i = semi == std::string_view::npos ? v.size() : semi + 1;
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == ';')) ++i;
    size_t eq = v.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string name = ToLowerASCII(TrimSpace(v.substr(i, eq - i)));
    i = eq + 1;
    std::string value;
    if (i < v.size() && v[i] == '"') {
      ++i;
      while (i < v.size() && v[i] != '"') {
        // A backslash is dropped and the character after it kept, even a quote: \"1\" becomes "1".
        // A backslash at the very end has nothing to escape and stays.
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value += v[i++];
      }
      // With an unclosed quote this moves i one past the end; the loops test i < v.size(), so
      // parsing simply stops.
      ++i;  // closing quote
      while (i < v.size() && v[i] != ';') ++i;
    } else {
      size_t end = v.find(';', i);
      if (end == std::string_view::npos) end = v.size();
      value = std::string(TrimSpace(v.substr(i, end - i)));
      i = end;
    }
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// The first parameter of that name wins. An absent one and an empty one both give "", which is why
// hasParam exists.
std::string param(const std::vector<std::pair<std::string, std::string>>& ps, std::string_view name) {
  for (const auto& [k, v] : ps) {
    if (k == name) return v;
  }
  return "";
}

// Tells filename="" from no filename at all: the former still marks a file part.
bool hasParam(const std::vector<std::pair<std::string, std::string>>& ps, std::string_view name) {
  for (const auto& p : ps) {
    if (p.first == name) return true;
  }
  return false;
}

// The next delimiter line at or after `from`: "\r\n--boundary" followed by
// "--" or by optional blanks and a line break (anything else is part data).
size_t findDelimiter(std::string_view body, const std::string& next, size_t from) {
  for (;;) {
    size_t at = body.find(next, from);
    if (at == std::string_view::npos) return at;
    size_t after = at + next.size();
    if (body.substr(after, 2) == "--") return at;
    while (after < body.size() && (body[after] == ' ' || body[after] == '\t')) ++after;
    if (body.substr(after, 2) == "\r\n") return at;
    // A false hit, such as "\r\n--b0x" for the boundary b0, is part data; the search resumes one
    // byte further on.
    from = at + 1;
  }
}

}  // namespace

std::optional<FormFile> FindFormFile(std::string_view content_type, std::string_view body, std::string_view field) {
  std::string kind;
  auto ct = headerParams(content_type, &kind);
  if (kind != "multipart/form-data") return std::nullopt;
  const std::string boundary = param(ct, "boundary");
  if (boundary.empty()) return std::nullopt;
  const std::string delim = "--" + boundary;
  // The first delimiter may open the body or follow a preamble line.
  size_t pos = StartsWith(body, delim) ? 0 : body.find("\r\n" + delim);
  if (pos == std::string_view::npos) return std::nullopt;
  // Steps over the line break so that pos stands on the delimiter's first dash, where the loop
  // expects it.
  if (pos != 0) pos += 2;
  const std::string next = "\r\n" + delim;
  for (;;) {
    pos += delim.size();
    if (body.substr(pos, 2) == "--") return std::nullopt;  // closing delimiter
    size_t line_end = body.find("\r\n", pos);
    if (line_end == std::string_view::npos) return std::nullopt;
    // Searches from the line break that ends the delimiter line, so a part without headers is
    // found too; its head is then empty.
    size_t head_end = body.find("\r\n\r\n", line_end);
    if (head_end == std::string_view::npos) return std::nullopt;
    // Keeps the line break of the last header line but not the blank line after it.
    std::string_view head = body.substr(line_end + 2, head_end + 2 - (line_end + 2));
    size_t data_start = head_end + 4;
    size_t data_end = findDelimiter(body, next, data_start);
    if (data_end == std::string_view::npos) return std::nullopt;
    std::string name, filename;
    bool has_filename = false;
    size_t hp = 0;
    while (hp < head.size()) {
      size_t e = head.find("\r\n", hp);
      if (e == std::string_view::npos) e = head.size();
      std::string_view line = head.substr(hp, e - hp);
      hp = e + 2;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (!EqualFoldASCII(TrimSpace(line.substr(0, colon)), "Content-Disposition")) continue;
      std::string disp;
      auto ps = headerParams(line.substr(colon + 1), &disp);
      if (disp != "form-data") continue;
      name = param(ps, "name");
      has_filename = hasParam(ps, "filename");
      filename = param(ps, "filename");
    }
    // A plain value with the wanted name does not end the search; a later part may carry the file.
    if (name == field && has_filename) {
      // Cuts at either kind of slash, whichever system the client ran on: C:\dir\a.zip becomes
      // a.zip.
      size_t slash = filename.find_last_of("/\\");
      if (slash != std::string::npos) filename = filename.substr(slash + 1);
      return FormFile{filename, body.substr(data_start, data_end - data_start)};
    }
    // data_end is at the line break before the next delimiter; two bytes on are its dashes.
    pos = data_end + 2;
  }
}

}  // namespace kelvra::server
