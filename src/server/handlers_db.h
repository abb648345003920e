#pragma once

// The database endpoints under /api/db.

#include "server/router.h"
#include "server/services.h"

namespace kelvra::server {

void RegisterDBRoutes(Router& r, const Services& s);

}  // namespace kelvra::server
