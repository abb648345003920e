#pragma once

// The user documentation under /docs, built once from files compiled into the
// program: a page template, a style sheet, a script, the Markdown chapters and
// a manifest that orders them. New renders every chapter, anchors its
// headings, collects its table of contents and builds the search index; a page
// request then only fills the template. A Handler never changes after New, so
// any number of threads may use it at once.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/embedded.h"
#include "core/json.h"
#include "core/result.h"

namespace kelvra::docs {

// The files of the documentation: "template.html", "assets/..." and
// "content/manifest.json" with the chapters it names under "content/".
EmbeddedFiles Files();

struct PageDef {
  std::string File;     // file name under content/
  std::string Slug;     // URL name
  std::string Title;
  std::string Updated;  // date text, may be empty

  template <typename V>
  static void describe(V& v) {
    v.field("file", &PageDef::File);
    v.field("slug", &PageDef::Slug);
    v.field("title", &PageDef::Title);
    v.field("updated", &PageDef::Updated, json::Omit::kEmpty);
  }
};

struct GroupDef {
  std::string Name;
  std::vector<PageDef> Pages;

  template <typename V>
  static void describe(V& v) {
    v.field("name", &GroupDef::Name);
    v.field("pages", &GroupDef::Pages);
  }
};

struct Manifest {
  std::string ProductVersion;  // shown as the version badge
  std::vector<GroupDef> Groups;

  template <typename V>
  static void describe(V& v) {
    v.field("productVersion", &Manifest::ProductVersion);
    v.field("groups", &Manifest::Groups);
  }
};

struct TocItem {
  std::string ID;  // anchor, "sec-N"
  int Level = 2;   // 2 or 3
  std::string Text;

  template <typename V>
  static void describe(V& v) {
    v.field("id", &TocItem::ID);
    v.field("level", &TocItem::Level);
    v.field("text", &TocItem::Text);
  }
};

struct NavLink {
  std::string Slug;
  std::string Title;
};

struct Page {
  std::string Slug;
  std::string Title;
  std::string Group;  // the group's name
  std::string Updated;
  std::string HTML;   // the rendered chapter with heading anchors
  std::vector<TocItem> TOC;
  std::optional<NavLink> Prev;  // absent for the first page in reading order
  std::optional<NavLink> Next;  // absent for the last
};

struct SearchEntry {
  std::string Slug;
  std::string Title;
  std::string Group;
  std::string Text;  // plain text of the chapter, at most 6000 bytes

  template <typename V>
  static void describe(V& v) {
    v.field("slug", &SearchEntry::Slug);
    v.field("title", &SearchEntry::Title);
    v.field("group", &SearchEntry::Group);
    v.field("text", &SearchEntry::Text);
  }
};

using Answer = FileAnswer;

class Handler {
 public:
  // Builds the site from `files`. Fails with "docs: manifest.json 缺失: ",
  // "docs: manifest.json 解析失败: ", "docs: template.html 缺失: ",
  // "docs: 缺少内容文件 <file>" or "docs: 渲染失败 <file>: " and the cause;
  // the program does not start then.
  static Result<std::unique_ptr<Handler>> New(const EmbeddedFiles& files);

  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // GET /docs (path empty) and GET /docs/*path (path with its leading "/"):
  // the redirect to the first page when the path is empty after removing
  // slashes, the search index, an asset under "assets/", or the page named by
  // the path's first segment (the rest is ignored).
  Answer Serve(std::string_view path) const;

  // The page of `slug` filled into the template (the template is parsed again
  // for every request), or the 404 page.
  Answer ServePage(std::string_view slug) const;
  // `path` is what follows "assets" in the URL. It is cleaned as a rooted path
  // (so it cannot climb above the folder); a name still holding ".." is
  // refused with 400, a missing file is 404, both with empty bodies.
  Answer ServeAsset(std::string_view path) const;
  Answer ServeSearchIndex() const;

  const Manifest& manifest() const { return manifest_; }
  const std::vector<std::string>& order() const { return order_; }
  // nullptr for an unknown slug.
  const Page* FindPage(std::string_view slug) const;
  const std::string& search_index() const { return search_index_; }

 private:
  explicit Handler(const EmbeddedFiles& files) : files_(files) {}

  EmbeddedFiles files_;
  Manifest manifest_;
  std::map<std::string, Page, std::less<>> pages_;
  std::vector<std::string> order_;  // slugs in reading order
  std::string search_index_;        // encoded JSON array of SearchEntry
  std::string template_;
};

}  // namespace kelvra::docs
