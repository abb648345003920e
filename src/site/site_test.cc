#include "site/site.h"

#include <string>

#include "core/strings.h"
#include "gtest/gtest.h"

namespace kelvra::site {
namespace {

std::string header(const Answer& a, std::string_view name) {
  for (const auto& [k, v] : a.headers) {
    if (k == name) return v;
  }
  return "";
}

TEST(ProductSite, PageIsTheEmbeddedFileAsIs) {
  EmbeddedFiles files = Files();
  auto h = Handler::New(files);
  ASSERT_TRUE(h.ok()) << h.status().message();
  Answer a = h.value()->ServePage();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(header(a, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(header(a, "Cache-Control"), "no-cache");
  EXPECT_EQ(a.body, std::string(*files.Find("template.html")));
  EXPECT_EQ(a.body.find("{{"), std::string::npos) << "the page holds no template placeholders";
}

TEST(ProductSite, Assets) {
  auto h = Handler::New(Files());
  ASSERT_TRUE(h.ok()) << h.status().message();
  const struct {
    const char* file;
    int status;
    const char* type;
  } kCases[] = {
      {"/site.css", 200, "text/css; charset=utf-8"},
      {"site.css", 200, "text/css; charset=utf-8"},
      {"/../template.html", 400, ""},
      {"/a..b.css", 400, ""},
      {"/x.png", 404, ""},
      {"//site.css", 404, ""},  // only one leading slash is dropped
  };
  for (const auto& c : kCases) {
    Answer a = h.value()->ServeAsset(c.file);
    EXPECT_EQ(a.status, c.status) << c.file;
    EXPECT_EQ(header(a, "Content-Type"), c.type) << c.file;
    if (c.status == 200) {
      EXPECT_EQ(header(a, "Cache-Control"), "public, max-age=3600") << c.file;
      EXPECT_FALSE(a.body.empty());
    } else {
      EXPECT_EQ(a.body, "") << c.file;
    }
  }
  EmbeddedFiles other;
  other.Set("template.html", "<p>");
  other.Set("assets/logo.png", "png");
  auto h2 = Handler::New(other);
  ASSERT_TRUE(h2.ok());
  EXPECT_EQ(header(h2.value()->ServeAsset("/logo.png"), "Content-Type"), "application/octet-stream");
}

TEST(ProductSite, MissingPageStopsTheStart) {
  auto h = Handler::New(EmbeddedFiles());
  ASSERT_FALSE(h.ok());
  EXPECT_TRUE(StartsWith(h.status().message(), "site: template.html 缺失: ")) << h.status().message();
}

}  // namespace
}  // namespace kelvra::site
