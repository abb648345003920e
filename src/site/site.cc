/*
 * Answers requests for the site from files compiled into the program: New copies the page and
 * fails without it, so ServePage has no error case, while ServeAsset looks its file up by name.
 */
#include "site/site.h"

#include "core/strings.h"

namespace kelvra::site {

Result<std::unique_ptr<Handler>> Handler::New(const EmbeddedFiles& files) {
  auto page = files.Find("template.html");
  if (!page) return Status::NotFound("site: template.html 缺失: file does not exist");
  return std::unique_ptr<Handler>(new Handler(files, std::string(*page)));
}

Answer Handler::ServePage() const {
  Answer a;
  a.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-cache"}};
  a.body = page_;
  return a;
}

Answer Handler::ServeAsset(std::string_view file) const {
  Answer a;
  if (StartsWith(file, "/")) file.remove_prefix(1);
  if (Contains(file, "..")) {
    a.status = 400;
    return a;
  }
  // site.css becomes assets/site.css, while template.html, stored without the prefix, is not found
  // here.
  auto data = files_.Find("assets/" + std::string(file));
  if (!data) {
    a.status = 404;
    return a;
  }
  a.headers = {{"Cache-Control", "public, max-age=3600"},
               {"Content-Type", EndsWith(file, ".css") ? "text/css; charset=utf-8" : "application/octet-stream"}};
  a.body = std::string(*data);
  return a;
}

}  // namespace kelvra::site
