// The documentation's Markdown rendering. Checks: the HTML holds only the
// tags and attributes that Markdown itself produces (raw HTML never passes),
// and no link or image points at a script or a local file; every h2 and h3
// gets an anchor and one table-of-contents entry; the search text keeps its
// bound.

#include <algorithm>
#include <string>
#include <vector>

#include "check.h"
#include "core/strings.h"
#include "docs/render.h"

namespace {

using namespace kelvra;

// Names are compared exactly, so an upper-case or empty name fails. Closing tags are looked up in
// this list too.
constexpr std::string_view kTags[] = {"p",  "h1",    "h2",    "h3",    "h4", "h5", "h6",     "blockquote",
                                      "ul", "ol",    "li",    "pre",   "code", "hr", "br",   "em",
                                      "strong", "del", "a",   "img",   "table", "thead", "tbody", "tr",
                                      "th", "td",    "input"};
// One list serves all tags: an attribute allowed here passes on whichever tag carries it.
constexpr std::string_view kAttrs[] = {"href", "src", "alt", "title", "align", "type", "checked", "disabled",
                                       "start", "class", "id"};

bool in(std::string_view word, const std::string_view* list, size_t n) {
  return std::find(list, list + n, word) != list + n;
}

// A link target a browser would run or read from the user's machine.
bool unsafeURL(std::string_view url) {
  // Trimming and lower-casing first lets " JavaScript:x" match the "javascript:" prefix.
  std::string u = ToLowerASCII(TrimSpace(url));
  if (StartsWith(u, "data:")) {
    // Of the data: URLs only these four image types pass, matched by prefix, so
    // "data:image/png;base64,..." is accepted and "data:image/svg+xml" is not.
    return !(StartsWith(u, "data:image/png") || StartsWith(u, "data:image/gif") ||
             StartsWith(u, "data:image/jpeg") || StartsWith(u, "data:image/webp"));
  }
  return StartsWith(u, "javascript:") || StartsWith(u, "vbscript:") || StartsWith(u, "file:");
}

// Jumps from one '<' to the next and ignores the text between, so a literal '<' in text must
// arrive escaped or it is taken for a tag and fails. Quoted values are skipped whole, so a '<' or
// '>' inside one does not confuse the scan.
void checkHTML(std::string_view html) {
  size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    if (html.substr(i, 4) == "<!--") {
      constexpr std::string_view kOmitted = "<!-- raw HTML omitted -->";
      FUZZ_CHECK(html.substr(i, kOmitted.size()) == kOmitted, "a comment in the HTML: %.60s", html.data() + i);
      i += kOmitted.size();
      continue;
    }
    size_t j = i + 1;
    if (j < html.size() && html[j] == '/') ++j;
    size_t name_start = j;
    while (j < html.size() && ((html[j] >= 'a' && html[j] <= 'z') || (html[j] >= '0' && html[j] <= '9'))) ++j;
    std::string_view tag = html.substr(name_start, j - name_start);
    FUZZ_CHECK(in(tag, kTags, std::size(kTags)), "tag <%.*s> in the HTML: %.60s", static_cast<int>(tag.size()),
               tag.data(), html.data() + i);
    for (;;) {
      while (j < html.size() && html[j] == ' ') ++j;
      FUZZ_CHECK(j < html.size(), "a tag that does not end: %.60s", html.data() + i);
      if (html[j] == '>') break;
      // Both exits leave j on the '>', which the step to i = j + 1 relies on.
      if (html.substr(j, 2) == "/>") {
        ++j;
        break;
      }
      // An unexpected byte gives an empty name, which the list refuses, so the loop either
      // advances or aborts.
      size_t an = j;
      while (j < html.size() && html[j] >= 'a' && html[j] <= 'z') ++j;
      std::string_view attr = html.substr(an, j - an);
      FUZZ_CHECK(in(attr, kAttrs, std::size(kAttrs)), "attribute [%.*s] in the HTML: %.60s",
                 static_cast<int>(attr.size()), attr.data(), html.data() + i);
      FUZZ_CHECK(html.substr(j, 2) == "=\"", "an attribute without a quoted value: %.60s", html.data() + i);
      size_t end = html.find('"', j + 2);
      FUZZ_CHECK(end != std::string_view::npos, "an attribute value that does not end");
      std::string_view value = html.substr(j + 2, end - j - 2);
      if (attr == "href" || attr == "src") {
        FUZZ_CHECK(!unsafeURL(value), "unsafe link target [%.*s]", static_cast<int>(value.size()), value.data());
      }
      // For <a href="x">, the name spans 3 to 6, the value is at 9, end is 10, and j lands on the
      // '>' at 11.
      j = end + 1;
    }
    i = j + 1;
  }
}

// Counts matches that do not overlap. The part must not be empty, or the search would never move
// on.
size_t count(std::string_view s, std::string_view part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string_view::npos; at = s.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view md = fuzz::Text(data, size);
  auto html = docs::renderMarkdown(md);
  FUZZ_CHECK(html.ok(), "rendering failed: %s", html.status().message().c_str());
  checkHTML(html.value());
  std::vector<docs::TocItem> toc;
  const std::string anchored = docs::injectHeadingIDs(html.value(), &toc);
  // Counted before anchoring, because a heading that has gained an id no longer matches the bare
  // "<h2>" or "<h3>".
  const size_t headings = count(html.value(), "<h2>") + count(html.value(), "<h3>");
  FUZZ_CHECK(toc.size() == headings, "%zu headings, %zu entries", headings, toc.size());
  for (size_t k = 0; k < toc.size(); ++k) {
    // One counter runs across both levels in table order: entry 0 must be sec-1, entry 1 sec-2.
    const std::string id = "sec-" + std::to_string(k + 1);
    FUZZ_CHECK(toc[k].ID == id && Contains(anchored, " id=\"" + id + "\">"), "heading %zu has no anchor %s", k,
               id.c_str());
  }
  FUZZ_CHECK(docs::plainText(md).size() <= 6000, "search text past its bound");
  return 0;
}
