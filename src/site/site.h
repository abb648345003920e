#pragma once

// The product's one-page site at /, /home and /index.html, with its style
// sheet under /site/assets/. The page is served byte for byte as compiled in:
// no templating and no script. A Handler never changes after New.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/embedded.h"
#include "core/result.h"

namespace kelvra::site {

// The files of the site: "template.html" and "assets/...".
EmbeddedFiles Files();

using Answer = FileAnswer;

class Handler {
 public:
  // Fails with "site: template.html 缺失: " and the cause; the program does
  // not start then.
  static Result<std::unique_ptr<Handler>> New(const EmbeddedFiles& files);

  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // The page, with "Cache-Control" "no-cache".
  Answer ServePage() const;
  // `file` is the capture after /site/assets (one leading "/" is dropped). A
  // name holding ".." is refused with 400 and a missing file is 404, both
  // with empty bodies.
  Answer ServeAsset(std::string_view file) const;

 private:
  Handler(const EmbeddedFiles& files, std::string page) : files_(files), page_(std::move(page)) {}

  EmbeddedFiles files_;
  std::string page_;
};

}  // namespace kelvra::site
