/*
 * Converts Markdown with cmark-gfm and does its other work by scanning strings, without a second
 * parse. injectHeadingIDs looks for h2 and h3 tags without attributes, the form renderMarkdown
 * writes, so it belongs after that step. plainText starts from the Markdown itself and needs
 * neither of the two. Calls share no state except the one-time registration of cmark's extensions.
 */
#include "docs/render.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/strings.h"

namespace kelvra::docs {
namespace {

constexpr size_t kSearchTextBytes = 6000;

// Deleter for unique_ptr, so that the early returns of renderMarkdown release the parser as well.
struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
// Freeing the document node frees the whole tree below it.
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};

// The characters whose runs plainText turns into one blank.
bool isMarkupChar(char c) { return c == '#' || c == '>' || c == '*' || c == '_' || c == '-' || c == '|'; }

// Replaces every run from one `delim` to the next (across lines) by one
// blank; an opening `delim` without a closing one is left as it is.
std::string dropDelimited(std::string_view s, std::string_view delim) {
  // With "`" as delim, "a`b`c" has open 1 and close 3: "a" and a blank are written, pos becomes 4
  // and the rest "c" follows, giving "a c".
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t open = s.find(delim, pos);
    if (open == std::string_view::npos) break;
    size_t close = s.find(delim, open + delim.size());
    if (close == std::string_view::npos) break;
    out.append(s.substr(pos, open - pos));
    out += ' ';
    pos = close + delim.size();
  }
  out.append(s.substr(pos));
  return out;
}

// The end of a link "[text](target)" starting at s[i] == '[', or npos.
size_t linkEnd(std::string_view s, size_t i) {
  // For "[a](b)c" and i = 0 the bracket closes at 2, '(' stands at 3 and ')' at 5, so the result
  // is 6, the index just behind the link.
  size_t close = s.find(']', i + 1);
  if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != '(') return std::string_view::npos;
  size_t paren = s.find(')', close + 2);
  return paren == std::string_view::npos ? paren : paren + 1;
}

// Replaces images "![alt](src)" and links "[text](href)" by one blank.
std::string dropLinks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    // An image's '!' goes together with its link. If no link follows, start is dropped and the '!'
    // is copied like other text.
    if (s[i] == '!' && i + 1 < s.size() && s[i + 1] == '[') start = i + 1;
    if (s[start] == '[') {
      size_t end = linkEnd(s, start);
      if (end != std::string_view::npos) {
        out += ' ';
        i = end;
        continue;
      }
    }
    out += s[i];
    ++i;
  }
  return out;
}

// A '<' without a later '>' and the pair "<>" are kept as text; "a<b>c" becomes "ac".
std::string stripTags(std::string_view html) {
  std::string out;
  size_t i = 0;
  while (i < html.size()) {
    if (html[i] == '<') {
      size_t close = html.find('>', i + 1);
      if (close != std::string_view::npos && close > i + 1) {
        i = close + 1;
        continue;
      }
    }
    out += html[i];
    ++i;
  }
  return out;
}

}  // namespace

Result<std::string> renderMarkdown(std::string_view markdown) {
  static std::once_flag registered;
  // The lookup by name below finds an extension only once it is registered; call_once keeps
  // concurrent first calls from registering twice.
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });

  // Without CMARK_OPT_UNSAFE raw HTML and javascript: links are dropped.
  const int options = CMARK_OPT_DEFAULT | CMARK_OPT_HARDBREAKS;
  std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(options));
  if (!parser) return Status::Internal("cmark parser");
  for (const char* name : {"table", "strikethrough", "tasklist"}) {
    cmark_syntax_extension* ext = cmark_find_syntax_extension(name);
    if (ext == nullptr || !cmark_parser_attach_syntax_extension(parser.get(), ext)) {
      return Status::Internal(std::string("cmark extension ") + name);
    }
  }
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, NodeFree> doc(cmark_parser_finish(parser.get()));
  if (!doc) return Status::Internal("cmark parse");
  // The extension list belongs to the parser, so the parser has to live until the HTML is written.
  // Without the list the renderer would not know the extensions' own nodes.
  char* html = cmark_render_html(doc.get(), options, cmark_parser_get_syntax_extensions(parser.get()));
  if (html == nullptr) return Status::Internal("cmark render");
  std::string out(html);
  free(html);  // cmark's default allocator is malloc
  return out;
}

std::string injectHeadingIDs(std::string_view html, std::vector<TocItem>* toc) {
  std::string out;
  out.reserve(html.size() + 256);
  size_t pos = 0;
  int n = 0;
  while (true) {
    size_t open = std::string_view::npos;
    // Checking the digit and the '>' passes over tags such as hr, head or h1, and over headings
    // that already carry attributes.
    for (size_t at = html.find("<h", pos); at != std::string_view::npos; at = html.find("<h", at + 2)) {
      if (at + 4 <= html.size() && (html[at + 2] == '2' || html[at + 2] == '3') && html[at + 3] == '>') {
        open = at;
        break;
      }
    }
    if (open == std::string_view::npos) break;
    // The content runs to the next closing h2 or h3 tag.
    size_t close = std::string_view::npos;
    for (size_t at = html.find("</h", open + 4); at != std::string_view::npos; at = html.find("</h", at + 3)) {
      if (at + 5 <= html.size() && (html[at + 3] == '2' || html[at + 3] == '3') && html[at + 4] == '>') {
        close = at;
        break;
      }
    }
    // A heading that is never closed ends the loop; it and the text behind it are copied
    // unchanged.
    if (close == std::string_view::npos) break;
    const char level = html[open + 2];
    std::string_view inner = html.substr(open + 4, close - open - 4);
    std::string id = "sec-" + std::to_string(++n);
    out.append(html.substr(pos, open - pos));
    out += "<h";
    out += level;
    out += " id=\"" + id + "\">";
    out.append(inner);
    // The closing tag is written anew with the opening tag's level, whichever of the two levels
    // the found one had.
    out += "</h";
    out += level;
    out += '>';
    // Skips the five bytes of the closing tag, so the next search starts behind this heading.
    pos = close + 5;
    if (toc) toc->push_back({id, level == '3' ? 3 : 2, std::string(TrimSpace(stripTags(inner)))});
  }
  out.append(html.substr(pos));
  return out;
}

// Example: "# A *b*" drops the leading '#' and blank, keeps "A", turns the blank and '*' into one
// blank, keeps "b" and loses the final blank: "A b".
std::string plainText(std::string_view markdown) {
  // Fenced blocks first, so that their backticks do not pair as code spans.
  std::string s = dropLinks(dropDelimited(dropDelimited(markdown, "```"), "`"));
  std::string out;
  out.reserve(s.size());
  bool blank = true;  // drops leading white space and collapses runs
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 0;
    if (isMarkupChar(s[i]) || IsSpaceAt(std::string_view(s).substr(i), &len)) {
      // A markup character skips the IsSpaceAt call and leaves len at 0; it is one byte long.
      // White space may be longer, which is why its length is asked for.
      if (len == 0) len = 1;
      if (!blank) out += ' ';
      blank = true;
      i += len;
      continue;
    }
    out += s[i];
    blank = false;
    ++i;
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.size() > kSearchTextBytes) out.resize(kSearchTextBytes);
  return out;
}

}  // namespace kelvra::docs
