#pragma once

// The data-tool endpoints: table DDL, object search, query export and table
// dump.

#include "server/router.h"
#include "server/services.h"

namespace kelvra::server {

// POST /api/db/ddl, /api/db/search and /api/db/export, in that order.
void RegisterDataRoutes(Router& r, const Services& s);
// POST /api/db/dump (registered later in the route table).
void RegisterDumpRoute(Router& r, const Services& s);

}  // namespace kelvra::server
