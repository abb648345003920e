/*
 * Turns a manifest and its Markdown chapters into finished pages at start-up and answers requests
 * from them. New fills the page map, the reading order and the search index; Serve then picks a
 * redirect, the index, an asset or a page from the path. Only the page template is evaluated per
 * request, so a missing chapter stops the start while a malformed template shows up as a 500
 * answer.
 */
#include "docs/docs.h"

#include <kainjow/mustache.hpp>

#include <utility>

#include "core/json.h"
#include "core/strings.h"
#include "docs/render.h"

namespace kelvra::docs {
namespace {

namespace mustache = kainjow::mustache;

constexpr std::string_view kHTML = "text/html; charset=utf-8";

// `p` as a rooted path with "." and ".." elements resolved and duplicate
// slashes removed; ".." at the root stays at the root.
std::string cleanRooted(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // For "/x/../docs.css" the parts are "", "x", ".." and "docs.css"; "x" is pushed and popped
  // again, which leaves "/docs.css".
  while (pos <= p.size()) {
    size_t slash = p.find('/', pos);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view part = p.substr(pos, slash - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = slash + 1;
  }
  std::string out;
  for (std::string_view part : parts) {
    out += '/';
    out.append(part);
  }
  return out.empty() ? "/" : out;
}

std::string_view contentTypeFor(std::string_view path) {
  if (EndsWith(path, ".css")) return "text/css; charset=utf-8";
  if (EndsWith(path, ".js")) return "application/javascript; charset=utf-8";
  if (EndsWith(path, ".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// `message` is escaped because it can quote template text; `what` goes in as it is, so pass only
// fixed text there.
Answer errorPage(std::string_view what, std::string_view message) {
  Answer a;
  a.status = 500;
  a.headers = {{"Content-Type", std::string(kHTML)}};
  a.body = "<!doctype html><html><head><meta charset=\"utf-8\"><title>error</title></head><body>" +
           std::string(what) + EscapeHTML(message) + "</body></html>";
  return a;
}

mustache::data navData(const NavLink& l) {
  mustache::data d;
  d.set("Slug", l.Slug);
  d.set("Title", l.Title);
  return d;
}

}  // namespace

Result<std::unique_ptr<Handler>> Handler::New(const EmbeddedFiles& files) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Handler> h(new Handler(files));

  auto manifest = files.Find("content/manifest.json");
  if (!manifest) return Status::NotFound("docs: manifest.json 缺失: file does not exist");
  Status st = json::Bind(*manifest, &h->manifest_);
  if (!st.ok()) return Status::InvalidArgument("docs: manifest.json 解析失败: " + st.message());

  auto tmpl = files.Find("template.html");
  if (!tmpl) return Status::NotFound("docs: template.html 缺失: file does not exist");
  // The text is only stored here; syntax errors surface in ServePage.
  h->template_ = std::string(*tmpl);

  std::vector<SearchEntry> index;
  for (const GroupDef& g : h->manifest_.Groups) {
    for (const PageDef& def : g.Pages) {
      auto md = files.Find("content/" + def.File);
      if (!md) return Status::NotFound("docs: 缺少内容文件 " + def.File);
      auto html = renderMarkdown(*md);
      if (!html.ok()) return Status::Internal("docs: 渲染失败 " + def.File + ": " + html.status().message());
      Page p;
      p.Slug = def.Slug;
      p.Title = def.Title;
      p.Group = g.Name;
      p.Updated = def.Updated;
      // One call returns the HTML with anchors and fills the TOC, which keeps the ids in both
      // identical.
      p.HTML = injectHeadingIDs(html.value(), &p.TOC);
      // This must run before the slug is appended, while order_.back() is still the preceding
      // page. The order runs across groups, so the first page of a group links back to the last
      // page of the group before it.
      if (!h->order_.empty()) {
        const Page& before = h->pages_.at(h->order_.back());
        p.Prev = NavLink{before.Slug, before.Title};
      }
      h->order_.push_back(def.Slug);
      // Slugs must be unique across groups: the map holds one page per slug, while order_ gets an
      // entry for each manifest line.
      h->pages_[def.Slug] = std::move(p);
      index.push_back({def.Slug, def.Title, g.Name, plainText(*md)});
    }
  }
  // Next links need a second pass because the following page does not exist yet in the first.
  // Writing i + 1 < size() also keeps an empty site from wrapping the unsigned size() - 1.
  for (size_t i = 0; i + 1 < h->order_.size(); ++i) {
    const Page& after = h->pages_.at(h->order_[i + 1]);
    h->pages_.at(h->order_[i]).Next = NavLink{after.Slug, after.Title};
  }
  h->search_index_ = json::Encode(index);
  return h;
}

// std::less<> lets the map be searched with a string_view without building a string. The pointer
// stays valid as long as the Handler, since the map no longer changes after New.
const Page* Handler::FindPage(std::string_view slug) const {
  auto it = pages_.find(slug);
  return it == pages_.end() ? nullptr : &it->second;
}

Answer Handler::Serve(std::string_view path) const {
  std::string_view p = trimSlashes(path);
  if (p.empty()) {
    Answer a;
    a.status = 302;
    a.headers = {{"Location", "/docs/" + (order_.empty() ? std::string() : order_.front())}};
    return a;
  }
  if (p == "search-data.json") return ServeSearchIndex();
  // The asset path keeps what follows "assets", trailing slash included.
  std::string_view rest = path.substr(path.find_first_not_of('/'));
  // Dropping six characters keeps the slash: "assets/docs.css" becomes "/docs.css". `rest` is not
  // trimmed at the end, unlike `p`.
  if (StartsWith(rest, "assets/")) return ServeAsset(rest.substr(6));
  // Without a further slash find gives npos and substr takes the whole text; "mcp/anything" gives
  // "mcp".
  return ServePage(p.substr(0, p.find('/')));
}

Answer Handler::ServeSearchIndex() const {
  Answer a;
  a.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  a.body = search_index_;
  return a;
}

Answer Handler::ServeAsset(std::string_view path) const {
  Answer a;
  std::string clean = cleanRooted("/" + std::string(path));
  // Whole ".." elements are gone by now, so this catches names such as "a..b.css".
  if (Contains(clean, "..")) {
    a.status = 400;
    return a;
  }
  auto data = files_.Find("assets" + clean);
  if (!data) {
    a.status = 404;
    return a;
  }
  a.headers = {{"Cache-Control", "public, max-age=3600"}, {"Content-Type", std::string(contentTypeFor(clean))}};
  a.body = std::string(*data);
  return a;
}

Answer Handler::ServePage(std::string_view slug) const {
  const Page* page = FindPage(slug);
  if (page == nullptr) {
    Answer a;
    a.status = 404;
    a.headers = {{"Content-Type", std::string(kHTML)}};
    const std::string first = order_.empty() ? std::string() : order_.front();
    a.body =
        "<!doctype html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>404 · Kelvra 文档</title>\n<link rel=\"stylesheet\" href=\"/docs/assets/docs.css\">\n</head>\n"
        "<body class=\"not-found\">\n<main class=\"not-found-box\">\n<h1>404</h1>\n<p>文档页面不存在或已被移动。</p>\n"
        "<p><a class=\"button\" href=\"/docs/" +
        EscapeHTML(first) + "\">返回文档首页</a></p>\n</main>\n</body>\n</html>\n";
    return a;
  }

  // The object carries error state that is read again after rendering, so each request has its own
  // and concurrent calls share none.
  mustache::mustache tmpl(template_);
  if (!tmpl.is_valid()) return errorPage("template error: ", tmpl.error_message());

  mustache::data groups{mustache::data::type::list};
  for (const GroupDef& g : manifest_.Groups) {
    mustache::data pages{mustache::data::type::list};
    for (const PageDef& def : g.Pages) {
      mustache::data pd;
      pd.set("file", def.File);
      pd.set("slug", def.Slug);
      pd.set("title", def.Title);
      // An unset key makes a template section on it render nothing, which hides the date label
      // too.
      if (!def.Updated.empty()) pd.set("updated", def.Updated);
      pd.set("active", def.Slug == page->Slug);
      pages.push_back(pd);
    }
    mustache::data gd;
    gd.set("name", g.Name);
    gd.set("pages", pages);
    groups.push_back(gd);
  }
  mustache::data man;
  man.set("productVersion", manifest_.ProductVersion);
  man.set("groups", groups);

  mustache::data toc{mustache::data::type::list};
  for (const TocItem& t : page->TOC) {
    mustache::data td;
    td.set("id", t.ID);
    // The template library has no number type, so the level is passed as text.
    td.set("level", std::to_string(t.Level));
    td.set("text", t.Text);
    toc.push_back(td);
  }

  mustache::data pd;
  pd.set("Slug", page->Slug);
  pd.set("Title", page->Title);
  pd.set("Group", page->Group);
  if (!page->Updated.empty()) pd.set("Updated", page->Updated);
  if (page->Prev) pd.set("Prev", navData(*page->Prev));
  if (page->Next) pd.set("Next", navData(*page->Next));
  pd.set("TOC", toc);

  mustache::data d;
  d.set("Manifest", man);
  d.set("Page", pd);
  d.set("TOC", toc);
  // This is finished HTML, so the template has to insert it with triple braces; double braces
  // would escape the markup.
  d.set("Content", page->HTML);

  std::string body = tmpl.render(d);
  if (!tmpl.is_valid()) return errorPage("render error: ", tmpl.error_message());

  Answer a;
  a.headers = {{"Content-Type", std::string(kHTML)}, {"Cache-Control", "no-cache"}};
  a.body = std::move(body);
  return a;
}

}  // namespace kelvra::docs
