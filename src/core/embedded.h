#pragma once

// Files compiled into the program (see kelvra_embed in cmake/kelvra.cmake):
// read-only bytes looked up by their path relative to the embedded folder.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvra {

struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

// A set of files by path. Holds views: the bytes must outlive the set (the
// generated tables are static; tests keep their own strings alive).
class EmbeddedFiles {
 public:
  EmbeddedFiles() = default;
  EmbeddedFiles(const EmbeddedFile* files, size_t n);

  // The bytes of the file at exactly this path, or nullopt.
  std::optional<std::string_view> Find(std::string_view path) const;
  // Adds or replaces a file.
  void Set(std::string_view path, std::string_view data);
  void Remove(std::string_view path);

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
};

// An HTTP answer served from embedded files (status, headers, body), copied
// onto the response by the server as it is.
struct FileAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

}  // namespace kelvra
