/*
 * Reads zip archives through libzip, opened read-only. Open copies the entry names once, in
 * archive order, so find searches that list alone, and the position it returns is the libzip index
 * that read expects.
 */
#include "agent/pack.h"

#include <zip.h>

#include <algorithm>

namespace kelvra::agent {

struct ZipArchive::Handle {
  zip_t* z = nullptr;
  ~Handle() {
    // zip_discard closes the archive without writing anything back. The pointer is still null when
    // zip_open failed, and the handle is destroyed on that path too.
    if (z != nullptr) zip_discard(z);
  }
};

ZipArchive::ZipArchive(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
ZipArchive::~ZipArchive() = default;

Result<std::unique_ptr<ZipArchive>> ZipArchive::Open(const std::string& path) {
  int err = 0;
  auto h = std::make_unique<Handle>();
  h->z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (h->z == nullptr) {
    if (err == ZIP_ER_NOENT) return Status::NotFound("open " + path + ": no such file or directory");
    if (err == ZIP_ER_OPEN || err == ZIP_ER_READ) {
      zip_error_t ze;
      zip_error_init_with_code(&ze, err);
      std::string msg = "open " + path + ": " + zip_error_strerror(&ze);
      zip_error_fini(&ze);
      return Status::InvalidArgument(msg);
    }
    return Status::InvalidArgument("zip: not a valid zip file");
  }
  std::unique_ptr<ZipArchive> a(new ZipArchive(std::move(h)));
  zip_int64_t n = zip_get_num_entries(a->h_->z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(a->h_->z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    // A name libzip cannot give is stored as an empty string, since skipping it would shift every
    // later position away from its libzip index.
    a->names_.emplace_back(name ? name : "");
  }
  return a;
}

int64_t ZipArchive::find(std::string_view name) const {
  auto it = std::find(names_.begin(), names_.end(), name);
  return it == names_.end() ? -1 : static_cast<int64_t>(it - names_.begin());
}

Result<std::string> ZipArchive::read(int64_t index, int64_t cap) const {
  zip_file_t* f = zip_fopen_index(h_->z, static_cast<zip_uint64_t>(index), 0);
  if (f == nullptr) return Status::InvalidArgument(std::string("zip: ") + zip_strerror(h_->z));
  std::string out;
  char buf[64 << 10];
  while (static_cast<int64_t>(out.size()) < cap) {
    // Never asks past the cap: with a cap of 100000 and full reads, the first asks for 65536
    // bytes, the second for 34464, and the loop ends.
    zip_int64_t want = std::min<int64_t>(sizeof buf, cap - static_cast<int64_t>(out.size()));
    zip_int64_t got = zip_fread(f, buf, static_cast<zip_uint64_t>(want));
    if (got < 0) {
      std::string msg = std::string("zip: ") + zip_file_strerror(f);
      zip_fclose(f);
      return Status::InvalidArgument(msg);
    }
    if (got == 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  zip_fclose(f);
  return out;
}

}  // namespace kelvra::agent
