/*
 * Looks up embedded bytes by exact path in a map that owns its keys but only views the data.
 */
#include "core/embedded.h"

namespace kelvra {

EmbeddedFiles::EmbeddedFiles(const EmbeddedFile* files, size_t n) {
  // Set overwrites, so of two entries with the same path the later one wins.
  for (size_t i = 0; i < n; ++i) Set(files[i].path, files[i].data);
}

std::optional<std::string_view> EmbeddedFiles::Find(std::string_view path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

void EmbeddedFiles::Set(std::string_view path, std::string_view data) { files_[std::string(path)] = data; }

void EmbeddedFiles::Remove(std::string_view path) {
  auto it = files_.find(path);
  if (it != files_.end()) files_.erase(it);
}

}  // namespace kelvra
