/*
 * Copies the status, headers and body that the documentation and site handlers produce into the
 * response, through raw handler pointers that must outlive the router.
 */
#include "server/handlers_docs.h"

#include "core/embedded.h"
#include "docs/docs.h"
#include "site/site.h"

namespace kelvra::server {
namespace {

void writeAnswer(ResponseWriter& w, const FileAnswer& a) {
  for (const auto& [name, value] : a.headers) w.SetHeader(name, value);
  w.SetStatus(a.status);
  w.body() = a.body;
}

}  // namespace

void RegisterDocsRoutes(Router& r, const Services& s) {
  if (s.docs == nullptr) return;
  const docs::Handler* d = s.docs;
  // The bare path has its own route and asks for the empty path; the wildcard route passes on what
  // it captured.
  r.GET("/docs", [d](Request&, ResponseWriter& w) { writeAnswer(w, d->Serve("")); });
  r.GET("/docs/*path", [d](Request& req, ResponseWriter& w) { writeAnswer(w, d->Serve(req.Param("path"))); });
}

void RegisterSiteRoutes(Router& r, const Services& s) {
  if (s.site == nullptr) return;
  const site::Handler* h = s.site;
  // One closure serves three paths, so they answer alike.
  auto page = [h](Request&, ResponseWriter& w) { writeAnswer(w, h->ServePage()); };
  r.GET("/", page);
  r.GET("/home", page);
  r.GET("/index.html", page);
  r.GET("/site/assets/*file", [h](Request& req, ResponseWriter& w) { writeAnswer(w, h->ServeAsset(req.Param("file"))); });
}

}  // namespace kelvra::server
