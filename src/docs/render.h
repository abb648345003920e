#pragma once

// The documentation's text processing, used by docs.cc and its tests only:
// Markdown to HTML, heading anchors with the table of contents, and the plain
// text of a chapter for the search index.

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "docs/docs.h"

namespace kelvra::docs {

// CommonMark with the table, strikethrough and task-list extensions; a single
// line break inside a paragraph becomes <br />; raw HTML is not passed through
// (it becomes an "omitted" comment) and unsafe link targets are emptied.
// Headings come out as bare <h2>/<h3> without ids.
Result<std::string> renderMarkdown(std::string_view markdown);

// Gives every <h2>/<h3> written without attributes an id "sec-N" (N counts h2
// and h3 together from 1, in document order) and appends one TocItem per
// heading: level 3 for h3, else 2, and the heading's inner HTML with the tags
// removed and surrounding white space trimmed.
std::string injectHeadingIDs(std::string_view html, std::vector<TocItem>* toc);

// The chapter's Markdown reduced to searchable text: fenced code blocks, code
// spans, images and links (visible text included) and every run of # > * _ - |
// each become one blank; white space collapses to single blanks; at most the
// first 6000 bytes are kept.
std::string plainText(std::string_view markdown);

}  // namespace kelvra::docs
