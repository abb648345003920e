#pragma once

// Reading zip archives (offline driver packs), for this folder only. The zip
// library stays inside pack.cc.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kelvra::agent {

class ZipArchive {
 public:
  // "open PATH: no such file or directory" for a missing file,
  // "zip: not a valid zip file" for anything else unreadable.
  static Result<std::unique_ptr<ZipArchive>> Open(const std::string& path);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // Entry names in archive order.
  const std::vector<std::string>& names() const { return names_; }
  // The index of an entry, -1 when absent.
  int64_t find(std::string_view name) const;
  // At most `cap` bytes of the entry's content (a larger entry is cut, so
  // its digest cannot match); the declared size is not trusted.
  Result<std::string> read(int64_t index, int64_t cap) const;

 private:
  struct Handle;
  explicit ZipArchive(std::unique_ptr<Handle> h);
  std::unique_ptr<Handle> h_;
  std::vector<std::string> names_;
};

}  // namespace kelvra::agent
