/*
 * Checks FindFormFile against one body full of near misses and against a table of inputs that must
 * give nothing.
 */
#include "server/multipart.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvra::server {
namespace {

TEST(FormFile, FindsTheNamedFilePart) {
  // The first part has the right name but no file name and must be passed over. The second has a
  // lower-case header name, and its data contains --b0x, which only looks like a delimiter.
  const std::string body =
      "preamble\r\n--b0\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nnot a file\r\n"
      "--b0\r\ncontent-disposition: form-data; name=\"file\"; filename=\"C:\\\\dir\\\\pack \\\"1\\\".zip\"\r\n"
      "Content-Type: application/zip\r\n\r\nPK\r\n--b0x inside\r\n--b0--\r\n";
  auto f = FindFormFile("multipart/form-data; boundary=\"b0\"", body, "file");
  ASSERT_TRUE(f.has_value());
  // Unescaping gives C:\dir\pack "1".zip, of which the last path element remains.
  EXPECT_EQ(f->filename, "pack \"1\".zip");
  EXPECT_EQ(f->data, "PK\r\n--b0x inside");

  const struct {
    const char* name;
    // The first three rows reuse the good body, so their content type alone causes the miss.
    std::string content_type, body;
  } kMissing[] = {
      {"not multipart", "application/json", body},
      {"no boundary", "multipart/form-data", body},
      {"other boundary", "multipart/form-data; boundary=zz", body},
      {"unterminated part", "multipart/form-data; boundary=b0",
       "--b0\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.zip\"\r\n\r\nPK"},
      {"only a value", "multipart/form-data; boundary=b0",
       "--b0\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nx\r\n--b0--\r\n"},
      {"empty", "multipart/form-data; boundary=b0", ""},
  };
  for (const auto& c : kMissing) EXPECT_FALSE(FindFormFile(c.content_type, c.body, "file").has_value()) << c.name;
}

}  // namespace
}  // namespace kelvra::server
