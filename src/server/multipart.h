#pragma once

// Reading one file field of a multipart/form-data request body.

#include <optional>
#include <string>
#include <string_view>

namespace kelvra::server {

struct FormFile {
  std::string filename;  // the last path element of the part's file name
  std::string_view data;  // the part's bytes, inside the request body
};

// The first part named `field` that carries a file name, from a body whose
// Content-Type is multipart/form-data with a boundary; nullopt when the type,
// the boundary or the body's framing is wrong, or no such part exists.
std::optional<FormFile> FindFormFile(std::string_view content_type, std::string_view body, std::string_view field);

}  // namespace kelvra::server
