/*
 * Checks the documentation site at three levels: the Markdown helpers on literal text, the
 * built-in site through one shared Handler, and a small invented file set for escaping and
 * failures. The built-in tests go from reading order and search index to routes and rendered
 * pages. Their expectations repeat slugs, titles and template fragments, so a change to the
 * embedded documents or the template may have to be repeated here.
 */
#include "docs/docs.h"

#include <string>
#include <vector>

#include "core/json.h"
#include "core/strings.h"
#include "docs/render.h"
#include "gtest/gtest.h"

namespace kelvra::docs {
namespace {

// A missing header gives "", so the route table can write "" for a header that must be absent.
// With duplicate names the first one counts.
std::string header(const Answer& a, std::string_view name) {
  for (const auto& [k, v] : a.headers) {
    if (k == name) return v;
  }
  return "";
}

const Handler& builtIn() {
  // The site is rendered once and shared by the tests, which works because they only read it. The
  // check is an EXPECT because ASSERT returns without a value and would not compile in a lambda
  // that returns one.
  static const std::unique_ptr<Handler> h = [] {
    auto r = Handler::New(Files());
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? std::move(r.value()) : nullptr;
  }();
  return *h;
}

TEST(HeadingAnchors, NumbersH2AndH3TogetherAndCollectsTheTOC) {
  std::vector<TocItem> toc;
  // Only bare h2 and h3 tags take a number, from one shared counter: the h2 with a class and the
  // h4 are passed over, so the last h2 is sec-3 and not sec-4.
  std::string html = injectHeadingIDs(
      "<h1>Title</h1>\n<h2>连接 <code>ssl</code></h2>\n<p>x</p>\n<h3>A &amp; B</h3>\n"
      "<h2 class=\"kept\">not bare</h2>\n<h2>two\nlines </h2>\n<h4>deep</h4>\n",
      &toc);
  EXPECT_EQ(html,
            "<h1>Title</h1>\n<h2 id=\"sec-1\">连接 <code>ssl</code></h2>\n<p>x</p>\n<h3 id=\"sec-2\">A &amp; B</h3>\n"
            "<h2 class=\"kept\">not bare</h2>\n<h2 id=\"sec-3\">two\nlines </h2>\n<h4>deep</h4>\n");
  ASSERT_EQ(toc.size(), 3u);
  const struct {
    const char* id;
    int level;
    // TOC text loses its inner tags and outer blanks but keeps entities and inner line breaks, so
    // "&amp;" stays encoded.
    const char* text;
  } kWant[] = {{"sec-1", 2, "连接 ssl"}, {"sec-2", 3, "A &amp; B"}, {"sec-3", 2, "two\nlines"}};
  for (size_t i = 0; i < toc.size(); ++i) {
    EXPECT_EQ(toc[i].ID, kWant[i].id) << i;
    EXPECT_EQ(toc[i].Level, kWant[i].level) << i;
    EXPECT_EQ(toc[i].Text, kWant[i].text) << i;
  }
}

TEST(Markdown, ExtensionsOnRawHTMLOff) {
  // One text holds all the constructs, so the checks below search for fragments and do not depend
  // on the HTML between them.
  auto html = renderMarkdown(
      "## 标题\n\n第一行\n第二行\n\n| a | b |\n|---|:-:|\n| 1 | 2 |\n\n~~旧~~\n\n- [x] 完成\n- [ ] 未完成\n\n"
      "<script>alert(1)</script>\n\n行内 <b>粗</b> [点我](javascript:alert(1))\n\n```json\n{\"a\": 1}\n```\n");
  ASSERT_TRUE(html.ok()) << html.status().message();
  const std::string& h = html.value();
  EXPECT_NE(h.find("<h2>标题</h2>"), std::string::npos) << "headings carry no ids of their own";
  EXPECT_NE(h.find("第一行<br />\n第二行"), std::string::npos) << "a single line break is a hard break";
  EXPECT_NE(h.find("<table>"), std::string::npos);
  EXPECT_NE(h.find("<th align=\"center\">b</th>"), std::string::npos);
  EXPECT_NE(h.find("<del>旧</del>"), std::string::npos);
  EXPECT_NE(h.find("<input type=\"checkbox\" checked=\"\" disabled=\"\" /> 完成"), std::string::npos);
  EXPECT_NE(h.find("<code class=\"language-json\">"), std::string::npos);
  // The tag is searched without its closing bracket, so a script tag with attributes would be
  // found too.
  EXPECT_EQ(h.find("<script"), std::string::npos) << h;
  EXPECT_EQ(h.find("<b>"), std::string::npos) << h;
  EXPECT_EQ(h.find("javascript:"), std::string::npos) << h;
}

TEST(SearchText, DropsCodeLinksAndMarkup) {
  // Each case isolates one rule. Code spans, fences, links and images vanish together with their
  // text, while emphasis loses just its marks; hyphens, table bars and runs of white space
  // collapse to one space.
  const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {"## 标题\n\n正文 **粗体** 与 _斜体_", "标题 正文 粗体 与 斜体"},
      {"前\n```sql\nSELECT 1;\n```\n后", "前 后"},
      {"运行 `kelvra` 即可", "运行 即可"},
      {"见 [快速开始](/docs/quickstart) 与 ![图](a.png) 。", "见 与 。"},
      {"> 注意：| a | b |\n|---|---|", "注意： a b"},
      {"read-only   模式\t\n\n下一段", "read only 模式 下一段"},
      {"未闭合 ```代码", "未闭合 `代码"},  // no closing fence: two backticks pair as an empty span
      {"[不是链接] (x)", "[不是链接] (x)"},
  };
  for (const auto& c : kCases) EXPECT_EQ(plainText(c.in), c.want) << c.in;

  std::string longText;
  for (int i = 0; i < 4000; ++i) longText += "文";  // 12000 bytes
  std::string cut = plainText(longText);
  // Each character takes three bytes, so the limit of 6000 falls exactly after the 2000th and no
  // character is split here.
  EXPECT_EQ(cut.size(), 6000u);
}

TEST(DocsSite, ReadingOrderAndNeighbours) {
  const Handler& h = builtIn();
  const std::vector<std::string> want = {"intro",    "quickstart", "interface", "connect", "drivers", "workbench",
                                         "results",  "redis",      "security",  "ai",      "mcp",     "faq"};
  EXPECT_EQ(h.order(), want);
  // The later lines dereference this result, so a missing first page has to end the test here.
  ASSERT_NE(h.FindPage("intro"), nullptr);
  EXPECT_FALSE(h.FindPage("intro")->Prev.has_value());
  EXPECT_EQ(h.FindPage("intro")->Next->Slug, "quickstart");
  EXPECT_EQ(h.FindPage("connect")->Prev->Slug, "interface") << "previous links cross group borders";
  EXPECT_EQ(h.FindPage("mcp")->Next->Slug, "faq") << "faq follows mcp although its file is numbered 11";
  EXPECT_EQ(h.FindPage("mcp")->Next->Title, "常见问题");
  EXPECT_FALSE(h.FindPage("faq")->Next.has_value());
  EXPECT_EQ(h.FindPage("faq")->Group, "参考");
  // Walking the expected slugs also proves that each name in the order leads to a stored page.
  for (const std::string& slug : want) {
    const Page* p = h.FindPage(slug);
    ASSERT_NE(p, nullptr) << slug;
    EXPECT_FALSE(p->TOC.empty()) << slug << ": every chapter has sections";
    for (const TocItem& t : p->TOC) EXPECT_TRUE(t.Level == 2 || t.Level == 3) << slug;
  }
}

TEST(DocsSite, SearchIndexHasOneEntryPerPageInOrder) {
  const Handler& h = builtIn();
  auto v = json::ParseFirst(h.search_index());
  ASSERT_TRUE(v.ok()) << v.status().message();
  ASSERT_TRUE(v.value().is_array());
  const auto& entries = v.value().as_array();
  ASSERT_EQ(entries.size(), 12u);
  for (size_t i = 0; i < entries.size(); ++i) {
    const Value& e = entries[i];
    ASSERT_TRUE(e.is_object());
    // The object is read by position as well as by name, which fixes the number of keys and puts
    // "slug" first and "text" last.
    ASSERT_EQ(e.as_object().size(), 4u);
    EXPECT_EQ(e.as_object()[0].first, "slug");
    EXPECT_EQ(e.as_object()[3].first, "text");
    EXPECT_EQ(e.find("slug")->as_string(), h.order()[i]);
    EXPECT_EQ(e.find("title")->as_string(), h.FindPage(h.order()[i])->Title);
    std::string text = e.find("text")->as_string();
    EXPECT_FALSE(text.empty());
    // A character cut at the 6000-byte boundary is encoded as U+FFFD.
    while (EndsWith(text, "\xEF\xBF\xBD")) text.resize(text.size() - 3);
    EXPECT_LE(text.size(), 6000u) << h.order()[i];
    EXPECT_EQ(text.find("```"), std::string::npos) << "code fences never reach the index";
  }
  Answer a = h.Serve("/search-data.json");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(header(a, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(a.body, h.search_index());
}

TEST(DocsSite, Routes) {
  const Handler& h = builtIn();
  // Empty strings in the header columns demand that the header is absent; an empty body_start
  // accepts whatever body comes.
  const struct {
    const char* path;
    int status;
    const char* location;    // Location header
    const char* type;        // Content-Type
    const char* cache;       // Cache-Control
    const char* body_start;  // prefix of the body
  } kCases[] = {
      {"", 302, "/docs/intro", "", "", ""},
      {"/", 302, "/docs/intro", "", "", ""},
      {"//", 302, "/docs/intro", "", "", ""},
      {"/intro", 200, "", "text/html; charset=utf-8", "no-cache", "<!doctype html>"},
      {"/mcp/anything/else", 200, "", "text/html; charset=utf-8", "no-cache", "<!doctype html>"},
      {"/faq/", 200, "", "text/html; charset=utf-8", "no-cache", "<!doctype html>"},
      {"/nope", 404, "", "text/html; charset=utf-8", "", "<!doctype html>"},
      {"/assets/docs.css", 200, "", "text/css; charset=utf-8", "public, max-age=3600", "/*"},
      {"/assets/docs.js", 200, "", "application/javascript; charset=utf-8", "public, max-age=3600", "//"},
      {"/assets/./docs.css", 200, "", "text/css; charset=utf-8", "public, max-age=3600", "/*"},
      {"/assets//docs.css", 200, "", "text/css; charset=utf-8", "public, max-age=3600", "/*"},
      {"/assets/none.css", 404, "", "", "", ""},
      {"/assets/a..b.css", 400, "", "", "", ""},
      {"/assets/..docs.css", 400, "", "", "", ""},
      // Parent steps are resolved first, so they never leave the folder.
      {"/assets/../template.html", 404, "", "", "", ""},
      {"/assets/../../content/manifest.json", 404, "", "", "", ""},
      {"/assets/x/../docs.css", 200, "", "text/css; charset=utf-8", "public, max-age=3600", "/*"},
  };
  for (const auto& c : kCases) {
    // "/assets/../template.html" reaches the asset step as "/../template.html", is cleaned to
    // "/template.html" and looked up as "assets/template.html". No such file exists, hence 404,
    // although "template.html" itself is in the set.
    Answer a = h.Serve(c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(header(a, "Location"), c.location) << c.path;
    EXPECT_EQ(header(a, "Content-Type"), c.type) << c.path;
    EXPECT_EQ(header(a, "Cache-Control"), c.cache) << c.path;
    EXPECT_TRUE(StartsWith(a.body, c.body_start)) << c.path << ": " << a.body.substr(0, 80);
    // The prefix test above passes for any body when the prefix is empty, so emptiness is checked
    // separately. The path filter leaves out "/nope", whose 404 carries an HTML page.
    if (c.status >= 400 && std::string_view(c.path).find("assets") != std::string_view::npos) {
      EXPECT_EQ(a.body, "") << c.path << ": asset failures have empty bodies";
    }
  }
  // Only the first segment selects the page, so the extra one must not alter a byte of the body.
  EXPECT_EQ(h.Serve("/mcp/anything").body, h.Serve("/mcp").body);
}

TEST(DocsSite, NotFoundPageLinksBackToTheFirstPage) {
  Answer a = builtIn().Serve("/no-such-page");
  EXPECT_EQ(a.status, 404);
  EXPECT_NE(a.body.find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_NE(a.body.find("<title>404 · Kelvra 文档</title>"), std::string::npos);
  EXPECT_NE(a.body.find("href=\"/docs/assets/docs.css\""), std::string::npos);
  EXPECT_NE(a.body.find("<h1>404</h1>"), std::string::npos);
  EXPECT_NE(a.body.find("文档页面不存在或已被移动。"), std::string::npos);
  EXPECT_NE(a.body.find("<a class=\"button\" href=\"/docs/intro\">返回文档首页</a>"), std::string::npos) << a.body;
}

TEST(DocsSite, PageFillsTheTemplate) {
  Answer a = builtIn().Serve("/mcp");
  ASSERT_EQ(a.status, 200);
  const std::string& b = a.body;
  // The fragments cover each source of a page: title, date and version from the manifest,
  // neighbours from the reading order, and anchors from the rendered chapter. The active link and
  // a plain one show that only the current page is marked in the navigation.
  const char* kWant[] = {
      "<title>MCP 接入 · Kelvra 文档</title>",
      "<h1 class=\"page-title\">MCP 接入</h1>",
      "更新于 2026-10-15",
      "v0.1</span>",
      "<a href=\"/docs/mcp\" class=\"active\" aria-current=\"page\">MCP 接入</a>",
      "<a href=\"/docs/intro\">产品介绍</a>",
      "<span>安全与 AI</span>",
      "href=\"/docs/ai\" rel=\"prev\"",
      "href=\"/docs/faq\" rel=\"next\"",
      "<li class=\"toc-l2\"><a href=\"#sec-1\" data-id=\"sec-1\">",
      "<h2 id=\"sec-1\">",
      "href=\"/home\"",
      "href=\"/docs/quickstart\"",
      "/docs/assets/docs.css",
      "/docs/assets/docs.js",
  };
  // EXPECT lets the loop go on, so one run reports all missing fragments.
  for (const char* w : kWant) EXPECT_NE(b.find(w), std::string::npos) << w;
  Answer first = builtIn().Serve("/intro");
  EXPECT_NE(first.body.find("<span class=\"pager-link empty\"></span>"), std::string::npos)
      << "the first page has an empty placeholder for its previous link";
  EXPECT_EQ(first.body.find("rel=\"prev\""), std::string::npos);
}

// A small documentation set for the failure and escaping paths.
class DocsFiles : public ::testing::Test {
 protected:
  // Tests change files_ after this and then call New themselves, so each starts from a complete,
  // valid set.
  void SetUp() override {
    files_.Set("content/manifest.json", manifest_);
    files_.Set("template.html", template_);
    files_.Set("content/a.md", "## 一\n\n### 二\n\n## 三 <x>\n");
    files_.Set("content/b.md", "正文\n");
    files_.Set("assets/logo.svg", "<svg/>");
    files_.Set("assets/font.woff2", "w");
  }
  // The group name and first title contain characters that HTML must escape. Only the second page
  // has a date, so both the present and the absent case are covered.
  std::string manifest_ =
      R"({"productVersion":"9","groups":[{"name":"G & H","pages":[{"file":"a.md","slug":"a","title":"<A>"},)"
      R"({"file":"b.md","slug":"b","title":"B","updated":"2026-01-02"}]}]})";
  // Bars separate the values, so an absent one shows as an empty field at a known place.
  std::string template_ =
      "{{Page.Title}}|{{Page.Group}}|{{#Page.Updated}}u={{Page.Updated}}{{/Page.Updated}}|"
      "{{#TOC}}{{id}}:{{level}} {{/TOC}}|{{#Page.Next}}next={{Slug}}{{/Page.Next}}|{{{Content}}}";
  EmbeddedFiles files_;
};

TEST_F(DocsFiles, EscapesEverythingButTheContent) {
  auto h = Handler::New(files_);
  ASSERT_TRUE(h.ok()) << h.status().message();
  Answer a = h.value()->Serve("/a");
  // The empty third field is the missing date. Title and group are escaped by double braces, while
  // the triple braces let the chapter's tags through.
  EXPECT_EQ(a.body,
            "&lt;A&gt;|G &amp; H||sec-1:2 sec-2:3 sec-3:2 |next=b|"
            "<h2 id=\"sec-1\">一</h2>\n<h3 id=\"sec-2\">二</h3>\n<h2 id=\"sec-3\">三 <!-- raw HTML omitted --></h2>\n");
  // The last page has a date but no headings and no next page, which leaves two empty fields
  // before the content.
  EXPECT_EQ(h.value()->Serve("/b").body, "B|G &amp; H|u=2026-01-02|||<p>正文</p>\n");
}

TEST_F(DocsFiles, AssetTypesByExtension) {
  auto h = Handler::New(files_);
  ASSERT_TRUE(h.ok()) << h.status().message();
  // ServeAsset is called directly, so the argument starts with the slash that Serve would have
  // kept.
  EXPECT_EQ(header(h.value()->ServeAsset("/logo.svg"), "Content-Type"), "image/svg+xml");
  EXPECT_EQ(header(h.value()->ServeAsset("/font.woff2"), "Content-Type"), "application/octet-stream");
}

TEST_F(DocsFiles, BrokenFilesStopTheStart) {
  const struct {
    const char* path;
    const char* content;  // nullptr removes the file
    const char* want_prefix;
  } kCases[] = {
      {"content/manifest.json", nullptr, "docs: manifest.json 缺失: "},
      {"content/manifest.json", "{\"groups\": 5}", "docs: manifest.json 解析失败: "},
      {"content/manifest.json", "{", "docs: manifest.json 解析失败: "},
      {"template.html", nullptr, "docs: template.html 缺失: "},
      {"content/b.md", nullptr, "docs: 缺少内容文件 b.md"},
  };
  for (const auto& c : kCases) {
    // Each case damages its own copy, so one broken file cannot hide the error of the next.
    EmbeddedFiles f = files_;
    if (c.content) f.Set(c.path, c.content); else f.Remove(c.path);
    // The last case fails after the first chapter has already rendered; New still returns only the
    // error and no partial site.
    auto h = Handler::New(f);
    ASSERT_FALSE(h.ok()) << c.path;
    EXPECT_TRUE(StartsWith(h.status().message(), c.want_prefix)) << h.status().message();
  }
}

TEST_F(DocsFiles, TemplateFailuresAnswerAnErrorPage) {
  // The section is opened but not closed, which the parser rejects. New succeeds all the same
  // because it only stores the text.
  files_.Set("template.html", "{{#open}}<{{Page.Title}}>");
  auto h = Handler::New(files_);
  ASSERT_TRUE(h.ok()) << "the template is parsed per request, not at start-up";
  Answer a = h.value()->Serve("/a");
  EXPECT_EQ(a.status, 500);
  EXPECT_NE(a.body.find("<title>error</title>"), std::string::npos);
  // The quotes around the section name arrive as &#34;, which shows that the parser's message was
  // escaped before it entered the page.
  EXPECT_NE(a.body.find("template error: Unclosed section &#34;open&#34;"), std::string::npos) << a.body;
}

}  // namespace
}  // namespace kelvra::docs
