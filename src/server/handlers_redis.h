#pragma once

// The Redis key browser's endpoints under /api/db/redis.

#include "server/router.h"
#include "server/services.h"

namespace kelvra::server {

void RegisterRedisRoutes(Router& r, const Services& s);

}  // namespace kelvra::server
