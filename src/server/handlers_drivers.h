#pragma once

// The driver provisioning endpoints: GET /api/drivers/status, POST
// /api/drivers/install and POST /api/drivers/import.

#include "server/router.h"
#include "server/services.h"

namespace kelvra::server {

// Registered only when services.drivers is set.
void RegisterDriverRoutes(Router& r, const Services& s);

}  // namespace kelvra::server
