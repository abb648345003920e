/*
 * Checks the site's handler against the files compiled into the program and against small sets
 * built in the tests. The page must match the stored bytes and keep its links and the order of its
 * sections; assets must give the right status, type and caching. header picks one header out of an
 * Answer for these checks.
 */
#include "site/site.h"

#include <string>

#include "core/strings.h"
#include "gtest/gtest.h"

namespace kelvra::site {
namespace {

// An absent header reads as an empty string, which lets the asset table expect "" for answers
// without a type.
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

// The rest of the system links to these sections and pages.
TEST(ProductSite, PageOffersTheSectionsAndLinks) {
  auto h = Handler::New(Files());
  ASSERT_TRUE(h.ok()) << h.status().message();
  const std::string page = h.value()->ServePage().body;
  const char* kLinks[] = {"href=\"/site/assets/site.css\"", "href=\"/home\"",          "href=\"#features\"",
                          "href=\"#drivers\"",               "href=\"#security\"",      "href=\"#download\"",
                          "href=\"/docs\"",                  "href=\"/docs/quickstart\"", "href=\"/docs/mcp\"",
                          "href=\"/docs/drivers\"",          "href=\"/docs/faq\"",      "href=\"/docs/security\""};
  for (const char* l : kLinks) EXPECT_NE(page.find(l), std::string::npos) << l;
  // Sections in order: why, features, AI and MCP, drivers, security, download, questions.
  size_t at = 0;
  for (const char* id : {"id=\"why\"", "id=\"features\"", "id=\"ai\"", "id=\"drivers\"", "id=\"security\"",
                         "id=\"download\"", "id=\"faq\""}) {
    // Searching from the previous match makes the order count: an id that stands earlier in the
    // page is not found.
    size_t next = page.find(id, at);
    ASSERT_NE(next, std::string::npos) << id << " missing or out of order";
    at = next;
  }
  EXPECT_NE(page.find("<details open>"), std::string::npos) << "the first question is open";
  EXPECT_EQ(page.find("<script"), std::string::npos) << "the page has no script";
  // Documentation links open in a new tab.
  for (size_t pos = page.find("href=\"/docs"); pos != std::string::npos; pos = page.find("href=\"/docs", pos + 1)) {
    // The slice runs from href to the end of the tag, so target must come after href to be seen.
    size_t end = page.find('>', pos);
    EXPECT_NE(page.substr(pos, end - pos).find("target=\"_blank\""), std::string::npos) << page.substr(pos, 40);
  }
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
  // //site.css loses one slash and is looked up as assets//site.css, a name the set does not hold.
  // a..b.css is refused because the test is for two dots anywhere, not for a parent directory.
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
  // A small set reaches the branch for names not ending in .css, which get
  // application/octet-stream whatever they hold.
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
  // The set is empty, so New finds no page; the cause after the prefix is left open.
  EXPECT_TRUE(StartsWith(h.status().message(), "site: template.html 缺失: ")) << h.status().message();
}

}  // namespace
}  // namespace kelvra::site
