#pragma once

// The documentation and product-site routes. They sit outside /api, so they
// need no access token.

#include "server/router.h"
#include "server/services.h"

namespace kelvra::server {

// GET /docs and GET /docs/*path; registered only when s.docs is set.
void RegisterDocsRoutes(Router& r, const Services& s);
// GET /, /home, /index.html and /site/assets/*file; registered only when
// s.site is set.
void RegisterSiteRoutes(Router& r, const Services& s);

}  // namespace kelvra::server
